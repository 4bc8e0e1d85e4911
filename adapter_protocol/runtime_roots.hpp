// Records shared with the extension adapter.
#pragma once

#include <filesystem>

namespace zel::adapter_protocol {

// The four working directories handed to the adapter and reported by the
// health route, in this order.
struct RuntimeRoots {
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path config_dir;
    std::filesystem::path static_dir;
};

}  // namespace zel::adapter_protocol
