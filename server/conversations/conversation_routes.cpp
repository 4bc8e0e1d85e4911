#include "server/conversations/conversation_routes.hpp"

#include <nlohmann/json.hpp>

#include "net/json_body.hpp"

namespace zel::server::conversation_routes {
namespace {

using net::Request;
using net::Response;
using Json = nlohmann::json;
template <class T>
using Awaitable = net::asio::awaitable<T>;

// A failed store call: 500 with {"error": <outermost message>, "ok": false}.
Response store_error(const Error& e) {
    std::string body = "{\"error\":";
    body += Json(e.message()).dump(-1, ' ', false, Json::error_handler_t::replace);
    body += ",\"ok\":false}";
    return Response::json(std::move(body), 500);
}

template <class T>
Response json_reply(const Result<T>& text) {
    if (!text) return store_error(text.error());
    return Response::json(*text);
}

// The path's conversation id; one made of dots only would name the
// conversations folder or its parent and is refused before the store.
std::expected<std::string, Response> path_id(const Request& req) {
    std::string id(req.param("conversation_id").value_or(""));
    if (!validate_safe_conversation_id(sanitize_conversation_id(id)))
        return std::unexpected(Response::text(400, "Invalid URL: invalid conversation id"));
    return id;
}

// A POST body as JSON text: a JSON content type (415) and at most 2 MiB (413).
Awaitable<std::expected<std::string, Response>> read_json_text(Request& req) {
    auto ct = req.headers.get("content-type");
    if (!ct || !net::is_json_content_type(*ct))
        co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    auto body = co_await req.read_body(net::json_body_limit);
    if (!body) {
        co_return std::unexpected(Response::text(body.error().too_large ? 413 : 400,
                                                 "Failed to buffer the request body: " + body.error().reason));
    }
    co_return std::move(*body);
}

}  // namespace

net::Router routes(ConversationStore store) {
    net::Router router;

    router.get("/api/conversations", [store](Request&) -> Awaitable<Response> {
        auto list = store.list();
        if (!list) co_return store_error(list.error());
        co_return json_reply(summaries_json_text(*list));
    });

    router.post("/api/conversations", [store](Request& req) -> Awaitable<Response> {
        auto body = co_await read_json_text(req);
        if (!body) co_return std::move(body.error());
        std::vector<std::string> duplicates;
        auto value = parse_json_noting_duplicates(*body, &duplicates);
        if (!value) co_return Response::text(400, "Failed to parse the request body as JSON: " + value.error().message());
        auto request = create_request_from_json(*value, duplicates);
        if (!request) co_return net::json_shape_rejection(request.error().message());
        auto meta = store.create(*request);
        if (!meta) co_return store_error(meta.error());
        co_return json_reply(meta_json_text(*meta));
    });

    router.get("/api/conversations/{conversation_id}/meta", [store](Request& req) -> Awaitable<Response> {
        auto id = path_id(req);
        if (!id) co_return std::move(id.error());
        auto meta = store.load_meta(*id);
        if (!meta) co_return store_error(meta.error());
        co_return json_reply(meta_json_text(*meta));
    });

    router.get("/api/conversations/{conversation_id}/transcript", [store](Request& req) -> Awaitable<Response> {
        auto id = path_id(req);
        if (!id) co_return std::move(id.error());
        auto rows = store.read_transcript(*id);
        if (!rows) co_return store_error(rows.error());
        std::string out = "[";
        for (size_t i = 0; i < rows->size(); ++i) {
            if (i) out += ',';
            auto text = compact_json_text((*rows)[i]);
            if (!text) co_return store_error(text.error());
            out += *text;
        }
        out += ']';
        co_return Response::json(std::move(out));
    });

    router.post("/api/conversations/{conversation_id}/transcript", [store](Request& req) -> Awaitable<Response> {
        auto id = path_id(req);
        if (!id) co_return std::move(id.error());
        auto body = co_await net::read_json_body(req);
        if (!body) co_return std::move(body.error());
        auto row = store.append_transcript(*id, std::move(*body));
        if (!row) co_return store_error(row.error());
        co_return json_reply(compact_json_text(*row));
    });

    return router;
}

}  // namespace zel::server::conversation_routes
