// Small helpers shared by the conversation store's modules.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>

#include "base/result.hpp"

namespace zel::server::store_util {

// a + b, stopping at the largest value instead of wrapping.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    return a > max - b ? max : a + b;
}

// Gives back the room a table (a vector or string) was sized with beyond what
// it holds, once a quarter of it is unused, keeping a sixteenth more for the
// rows appended next. Copies the contents, so a table sized well is left be.
template <class Table>
void give_back_room(Table& table) {
    const size_t keep = table.size() + table.size() / 16 + 16;
    if (table.capacity() - table.size() <= table.capacity() / 4 || keep >= table.capacity()) return;
    Table fit;
    fit.reserve(keep);
    if constexpr (requires { fit.append(table); })
        fit.append(table);  // text: one copy, no temporary
    else
        fit.insert(fit.end(), std::make_move_iterator(table.begin()), std::make_move_iterator(table.end()));
    table.swap(fit);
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
