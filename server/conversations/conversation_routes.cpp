#include "server/conversations/conversation_routes.hpp"

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "net/json_body.hpp"

namespace zel::server::conversation_routes {
namespace {

using net::Request;
using net::Response;
using Json = nlohmann::json;
template <class T>
using Awaitable = net::asio::awaitable<T>;

// Transcript rows go out in pieces of about this much JSON, each read and
// converted on the blocking pool: a transcript of any length is sent holding
// one piece (and the row being converted) at a time.
constexpr size_t kTranscriptPiece = 64 * 1024;

// A failed store call: 500 with {"error": <outermost message>, "ok": false}.
Response store_error(const Error& e) {
    std::string body = "{\"error\":";
    body += Json(e.message()).dump(-1, ' ', false, Json::error_handler_t::replace);
    body += ",\"ok\":false}";
    return Response::json(std::move(body), 500);
}

Response json_reply(const Result<std::string>& text) {
    if (!text) return store_error(text.error());
    return Response::json(*text);
}

// The path's conversation id, refused before the store when it could not
// name a conversation folder (dots only, or longer than a file name).
std::expected<std::string, Response> path_id(const Request& req) {
    std::string id(req.param("conversation_id").value_or(""));
    if (!validate_safe_conversation_id(sanitize_conversation_id(id)))
        return std::unexpected(Response::text(400, "Invalid URL: invalid conversation id"));
    return id;
}

// The rows of a transcript as one JSON array, produced a piece at a time;
// its length is known only at the end (a chunked body). An error after the
// first piece ends the connection, so no client takes a cut-off array for
// a whole one.
class TranscriptBody final : public net::BodyStream {
public:
    TranscriptBody(std::shared_ptr<TranscriptRowReader> reader, std::string first)
        : reader_(std::move(reader)), pending_(std::move(first)) {}

    std::optional<uint64_t> size() const override { return std::nullopt; }

    Awaitable<Result<std::string>> next() override {
        if (!pending_.empty()) co_return std::exchange(pending_, std::string());
        if (finished_) co_return std::string();
        auto read_piece = [reader = reader_]() -> Result<std::string> {
            std::string piece;
            ZEL_TRY(reader->append_rows_json(piece, kTranscriptPiece));
            if (reader->done()) piece += ']';
            return piece;
        };
        auto piece = co_await blocking(std::move(read_piece));
        if (piece && reader_->done()) finished_ = true;
        co_return piece;
    }

private:
    std::shared_ptr<TranscriptRowReader> reader_;
    std::string pending_;
    bool finished_ = false;
};

// Opens a transcript and reads its first piece; errors so far become the
// usual 500 answer. A transcript that fits in one piece is answered whole.
Response transcript_response(const ConversationStore& store, const std::string& id) {
    auto reader = store.open_transcript(id);
    if (!reader) return store_error(reader.error());
    auto shared = std::make_shared<TranscriptRowReader>(std::move(*reader));
    std::string first = "[";
    if (auto r = shared->append_rows_json(first, kTranscriptPiece); !r) return store_error(r.error());
    if (shared->done()) return Response::json(first + ']');
    Response res = Response::json(std::string());
    res.stream = std::make_shared<TranscriptBody>(std::move(shared), std::move(first));
    return res;
}

}  // namespace

net::Router routes(ConversationStore store) {
    net::Router router;

    // Every store call runs on the blocking pool: the store does file work
    // under its locks, which an I/O thread must never wait for.

    router.get("/api/conversations", [store](Request&) -> Awaitable<Response> {
        auto job = [store]() -> Response {
            auto list = store.list();
            if (!list) return store_error(list.error());
            return json_reply(summaries_json_text(*list));
        };
        co_return co_await blocking(std::move(job));
    });

    router.post("/api/conversations", [store](Request& req) -> Awaitable<Response> {
        // A create request is a typed record: a key given twice is refused.
        std::vector<std::string> duplicates;
        json::ParseOptions options{.duplicate_keys = &duplicates, .top_level_duplicates_only = true};
        auto body = co_await net::read_json_body(req, options);
        if (!body) co_return std::move(body.error());
        auto request = create_request_from_json(*body, duplicates);
        if (!request) co_return net::json_shape_rejection(request.error().message());
        auto job = [store, request = std::move(*request)]() -> Response {
            auto meta = store.create(request);
            if (!meta) return store_error(meta.error());
            return json_reply(meta_json_text(*meta));
        };
        co_return co_await blocking(std::move(job));
    });

    router.get("/api/conversations/{conversation_id}/meta", [store](Request& req) -> Awaitable<Response> {
        auto id = path_id(req);
        if (!id) co_return std::move(id.error());
        auto job = [store, id = std::move(*id)]() -> Response {
            auto meta = store.load_meta(id);
            if (!meta) return store_error(meta.error());
            return json_reply(meta_json_text(*meta));
        };
        co_return co_await blocking(std::move(job));
    });

    router.get("/api/conversations/{conversation_id}/transcript", [store](Request& req) -> Awaitable<Response> {
        auto id = path_id(req);
        if (!id) co_return std::move(id.error());
        auto job = [store, id = std::move(*id)]() { return transcript_response(store, id); };
        co_return co_await blocking(std::move(job));
    });

    router.post("/api/conversations/{conversation_id}/transcript", [store](Request& req) -> Awaitable<Response> {
        auto id = path_id(req);
        if (!id) co_return std::move(id.error());
        auto body = co_await net::read_json_body(req);
        if (!body) co_return std::move(body.error());
        auto job = [store, id = std::move(*id), row = std::move(*body)]() mutable -> Response {
            auto stored = store.append_transcript(id, std::move(row));
            if (!stored) return store_error(stored.error());
            return json_reply(compact_json_text(*stored));
        };
        co_return co_await blocking(std::move(job));
    });

    return router;
}

}  // namespace zel::server::conversation_routes
