// File helpers shared by the stores: whole-file reads, atomic replacement of
// state files, creation of private data folders, resolved paths and paths as
// text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::fs {

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically: a unique temporary file in the same
// folder is written, flushed and renamed over the old one, so readers see
// either the old or the new content, never a mix. `mode` applies to the new
// file from its creation. Temporary files that an earlier, killed replace of
// the same path left behind (older than half a minute) are removed.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates `path` and every missing parent; folders created here get `mode`
// (0700 for user data), existing ones keep theirs. An existing folder is fine.
Result<> create_dirs(const std::filesystem::path& path, unsigned mode = 0700);

// `path` with every symbolic link, "." and ".." resolved (realpath(3)); the
// path must exist.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

// `path` as UTF-8 text for messages and records; bytes that are not UTF-8
// become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace zel::fs
