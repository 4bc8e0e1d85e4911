// Reading a JSON request body the one way every JSON route does: a JSON
// content type (415), at most 2 MiB (413), one well-formed document (400).
// Rejections are plain-text responses ready to send.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "base/json.hpp"
#include "net/http.hpp"

namespace zel::net {

inline constexpr size_t json_body_limit = 2097152;


// Whether a Content-Type names JSON: application/json or application/*+json,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The body as JSON, or the rejection to answer with. `options` can ask for
// repeated keys (typed records refuse those); nesting past 128 levels is
// refused like any malformed body (400).
asio::awaitable<std::expected<nlohmann::json, Response>> read_json_body(Request& req,
                                                                         const json::ParseOptions& options = {});

// The 422 answer for a body that is JSON but not the record a route expects.
Response json_shape_rejection(std::string_view error);

}  // namespace zel::net
