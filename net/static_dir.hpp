// Serves the files of one folder below a URL prefix: content type by
// extension, Last-Modified / If-Modified-Since, single byte ranges, a folder's
// index.html (after redirecting "dir" to "dir/"), 64 KiB reads on the blocking
// pool, and nothing outside the folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace zel::net {

// Content type for a file name by its extension; "application/octet-stream"
// when unknown.
std::string_view guess_content_type(std::string_view file_name);

// A handler for requests whose path is `prefix` or begins with `prefix` + "/".
// A relative `root` is taken relative to the working directory at each request.
Handler static_dir(std::filesystem::path root, std::string prefix);

}  // namespace zel::net
