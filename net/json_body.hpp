// Reading a JSON request body the one way every JSON route does: a JSON
// content type (415), at most 2 MiB (413), one well-formed document (400).
// Rejections are plain-text responses ready to send.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "net/http.hpp"

namespace zel::net {

inline constexpr size_t json_body_limit = 2097152;


// Whether a Content-Type names JSON: application/json or application/*+json,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The body as JSON, or the rejection to answer with.
asio::awaitable<std::expected<nlohmann::json, Response>> read_json_body(Request& req);

// Parses `text` as one JSON document; `duplicate_key` is set to the first key
// that appears twice in one object, if any (typed records refuse those).
Result<nlohmann::json> parse_json_document(std::string_view text, std::string* duplicate_key = nullptr);

// The 422 answer for a body that is JSON but not the record a route expects.
Response json_shape_rejection(std::string_view error);

}  // namespace zel::net
