#include "server/shell_output.hpp"

namespace zel::server {

struct ShellOutputStore::Inner {
    std::filesystem::path data_dir;
};

ShellOutputStore::ShellOutputStore(std::filesystem::path data_dir) : inner_(std::make_shared<Inner>()) {
    inner_->data_dir = std::move(data_dir);
}

}  // namespace zel::server
