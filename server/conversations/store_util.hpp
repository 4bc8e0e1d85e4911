// Small helpers shared by the conversation store's modules.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "base/result.hpp"

namespace zel::server::store_util {

// a + b, stopping at the largest value instead of wrapping.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    return a > max - b ? max : a + b;
}

// Whether anything (a file, a folder, a dangling link's target) is at `p`.
inline bool path_exists(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// The operating system's error `err`, with what was being done.
inline Error os_error(int err, std::string message) {
    return std::move(Error::from_errno(err).context(std::move(message)));
}

// `cause` with what was being done.
inline Error caused(std::string cause, std::string message) {
    return std::move(Error(std::move(cause)).context(std::move(message)));
}

}  // namespace zel::server::store_util
