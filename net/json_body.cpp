/*
 * Checks and buffers a JSON request body, turning each failure into a response that can be sent as
 * it is. read_json_body checks the content type with is_json_content_type, buffers the body, then
 * parses it. A missing or non-JSON content type gives 415; a body that cannot be buffered gives
 * 413 or 400; an unparsable document gives 400. json_shape_rejection supplies the later 422.
 */
#include "net/json_body.hpp"

#include <nlohmann/json.hpp>


namespace zel::net {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_json_content_type(std::string_view ct) {
    // Parameters after ';' are cut off and spaces and tabs are trimmed, so "application/json ;
    // charset=utf-8" compares as "application/json".
    ct = trim(ct.substr(0, ct.find(';')));
    size_t slash = ct.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = trim(ct.substr(0, slash)), sub = trim(ct.substr(slash + 1));
    if (!iequals(type, "application")) return false;
    if (iequals(sub, "json")) return true;
    // The size check refuses a bare "+json" subtype, while "vnd.api+json" matches on its last five
    // characters, compared case-insensitively.
    return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

asio::awaitable<std::expected<nlohmann::json, Response>> read_json_body(Request& req, const json::ParseOptions& options) {
    auto ct = req.headers.get("content-type");
    if (!ct || !is_json_content_type(*ct))
        co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    auto body = co_await req.read_body(json_body_limit);
    // The too_large flag alone decides between 413 and 400; every other buffering failure is
    // reported as 400.
    if (!body) {
        co_return std::unexpected(
            Response::text(body.error().too_large ? 413 : 400, "Failed to buffer the request body: " + body.error().reason));
    }
    auto value = json::parse(*body, options);
    if (!value)
        co_return std::unexpected(
            Response::text(400, "Failed to parse the request body as JSON: " + value.error().message()));
    co_return std::move(*value);
}

Response json_shape_rejection(std::string_view error) {
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(error));
}

}  // namespace zel::net
