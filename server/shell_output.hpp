// Captured shell output under each conversation directory.
#pragma once

#include <filesystem>
#include <memory>

namespace zel::server {

class ShellOutputStore {
public:
    explicit ShellOutputStore(std::filesystem::path data_dir);

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
