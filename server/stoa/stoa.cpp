// The message log's HTTP API, its WebSocket and the "/appserver" namespace.
#include "server/stoa/stoa.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/json_body.hpp"
#include "net/websocket.hpp"

namespace zel::server::stoa {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using net::Request;
using net::Response;
using Clock = std::chrono::steady_clock;
using Kind = StoaSubscription::Kind;

constexpr std::string_view kStoaTarget = "zel_server::stoa";
constexpr std::string_view kBothRequired = "Both 'who' and 'message' are required";
// The long poll answers a timeout on this grid from its start, as it always
// has.
constexpr auto kPollTick = std::chrono::milliseconds(500);
constexpr uint64_t kDefaultWaitMs = 180000;
constexpr uint64_t kMaxWaitMs = 600000;

// --- Replies -----------------------------------------------------------------------

Response json_reply(const json& body, unsigned status = 200) { return Response::json(body.dump(), status); }

// {"error": text} plus the members of `extra`, keys in ascending order.
Response route_error(unsigned status, std::string_view error, json extra = json::object()) {
    extra["error"] = error;
    return json_reply(extra, status);
}

// A store failure shows only its outermost message.
Response store_error(const Error& e) { return route_error(500, e.message()); }

std::string now_ts() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return "unix_ms:" + std::to_string(std::max<int64_t>(ms, 0));
}

// --- Request records ---------------------------------------------------------------
//
// The readers follow the conventions of the other typed JSON routes: unknown
// keys are ignored, a key given twice is refused, null stands for an absent
// optional field, and the fields may come as an array in declaration order.

// How the readers name an unexpected value.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded: return "null";
        case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
    }
    return "value";
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string at(std::string_view path, const std::string& message) { return std::string(path) + ": " + message; }

std::expected<std::string, std::string> read_string(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

std::expected<int64_t, std::string> read_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
        return static_cast<int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::unexpected(invalid_type(v, "i64"));
}

std::expected<std::optional<uint64_t>, std::string> read_optional_u64(const json& v) {
    if (v.is_null()) return std::optional<uint64_t>();
    if (v.is_number_unsigned()) return std::optional<uint64_t>(v.get<uint64_t>());
    if (v.is_number_integer()) return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
    return std::unexpected(invalid_type(v, "u64"));
}

// A JSON body: the document and, for an object, its members in the order
// sent, repeats included. The typed readers below go through the members in
// that order, so that of several faults the first one sent is reported.
struct Body {
    json value;
    std::vector<std::pair<std::string, json>> members;
};

asio::awaitable<std::expected<Body, Response>> read_body(Request& req) {
    Body body;
    zel::json::ParseOptions options;
    options.top_level_members = &body.members;
    auto value = co_await net::read_json_body(req, options);
    if (!value) co_return std::unexpected(std::move(value.error()));
    body.value = std::move(*value);
    co_return body;
}

Response shape_error(const std::string& message) { return net::json_shape_rejection(message); }

std::string invalid_length(size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

// An array with more elements than the record has fields is refused like
// trailing input.
Response trailing_elements() {
    return Response::text(400, "Failed to parse the request body as JSON: trailing characters");
}

struct MessageIn {
    std::string who;
    std::string message;
};

std::expected<MessageIn, Response> read_message_in(const Body& body) {
    const json& v = body.value;
    MessageIn in;
    if (v.is_array()) {
        if (v.size() < 2)
            return std::unexpected(shape_error(invalid_length(v.size(), "struct MessageIn with 2 elements")));
        auto who = read_string(v[0]);
        if (!who) return std::unexpected(shape_error(at("[0]", who.error())));
        auto message = read_string(v[1]);
        if (!message) return std::unexpected(shape_error(at("[1]", message.error())));
        if (v.size() > 2) return std::unexpected(trailing_elements());
        return MessageIn{std::move(*who), std::move(*message)};
    }
    if (!v.is_object()) return std::unexpected(shape_error(invalid_type(v, "struct MessageIn")));
    std::optional<std::string> who, message;
    for (const auto& [key, value] : body.members) {
        std::optional<std::string>* slot = key == "who" ? &who : key == "message" ? &message : nullptr;
        if (!slot) continue;
        if (*slot) return std::unexpected(shape_error("duplicate field `" + key + "`"));
        auto text = read_string(value);
        if (!text) return std::unexpected(shape_error(at(key, text.error())));
        *slot = std::move(*text);
    }
    if (!who) return std::unexpected(shape_error("missing field `who`"));
    if (!message) return std::unexpected(shape_error("missing field `message`"));
    return MessageIn{std::move(*who), std::move(*message)};
}

struct AwaitIn {
    int64_t after_msg_num = 0;
    std::optional<std::string> from_who;
    std::optional<uint64_t> timeout_ms;
};

std::expected<AwaitIn, Response> read_await_in(const Body& body) {
    const json& v = body.value;
    AwaitIn in;
    if (v.is_array()) {
        if (v.size() < 3)
            return std::unexpected(shape_error(invalid_length(v.size(), "struct AwaitIn with 3 elements")));
        auto after = read_i64(v[0]);
        if (!after) return std::unexpected(shape_error(at("[0]", after.error())));
        auto who = read_optional_string(v[1]);
        if (!who) return std::unexpected(shape_error(at("[1]", who.error())));
        auto timeout = read_optional_u64(v[2]);
        if (!timeout) return std::unexpected(shape_error(at("[2]", timeout.error())));
        if (v.size() > 3) return std::unexpected(trailing_elements());
        return AwaitIn{*after, std::move(*who), *timeout};
    }
    if (!v.is_object()) return std::unexpected(shape_error(invalid_type(v, "struct AwaitIn")));
    bool seen_after = false, seen_who = false, seen_timeout = false;
    for (const auto& [key, value] : body.members) {
        bool* seen = key == "after_msg_num" ? &seen_after
                     : key == "from_who"    ? &seen_who
                     : key == "timeout_ms"  ? &seen_timeout
                                            : nullptr;
        if (!seen) continue;
        if (*seen) return std::unexpected(shape_error("duplicate field `" + key + "`"));
        *seen = true;
        if (key == "after_msg_num") {
            auto n = read_i64(value);
            if (!n) return std::unexpected(shape_error(at(key, n.error())));
            in.after_msg_num = *n;
        } else if (key == "from_who") {
            auto who = read_optional_string(value);
            if (!who) return std::unexpected(shape_error(at(key, who.error())));
            in.from_who = std::move(*who);
        } else {
            auto ms = read_optional_u64(value);
            if (!ms) return std::unexpected(shape_error(at(key, ms.error())));
            in.timeout_ms = *ms;
        }
    }
    if (!seen_after) return std::unexpected(shape_error("missing field `after_msg_num`"));
    return in;
}

// A decimal number as the query and path readers take it: an optional sign
// ('-' only when signed), then digits.
enum class NumberError { empty, invalid_digit, overflow };

std::expected<uint64_t, NumberError> parse_decimal(std::string_view s, bool allow_minus, bool& negative) {
    negative = false;
    if (s.empty()) return std::unexpected(NumberError::empty);
    if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return std::unexpected(NumberError::invalid_digit);
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-' && allow_minus) {
        negative = true;
        s.remove_prefix(1);
    }
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(NumberError::invalid_digit);
        unsigned d = static_cast<unsigned>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::unexpected(NumberError::overflow);
        n = n * 10 + d;
    }
    return n;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    auto n = parse_decimal(s, true, negative);
    if (!n) return std::nullopt;
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (*n > max + 1) return std::nullopt;
        return *n == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*n);
    }
    if (*n > max) return std::nullopt;
    return static_cast<int64_t>(*n);
}

// A form-encoded query component: '+' is a space, then %XX escapes.
std::string form_decode(std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return net::percent_decode(plus);
}

// The list query: an optional unsigned `limit`; other keys are ignored.
std::expected<std::optional<uint64_t>, Response> read_messages_query(std::string_view query) {
    auto refuse = [](std::string_view why) {
        return std::unexpected(Response::text(400, "Failed to deserialize query string: " + std::string(why)));
    };
    std::optional<uint64_t> limit;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) != "limit") continue;
        if (limit) return refuse("duplicate field `limit`");
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        bool negative = false;
        auto n = parse_decimal(value, false, negative);
        if (!n) {
            switch (n.error()) {
                case NumberError::empty: return refuse("cannot parse integer from empty string");
                case NumberError::invalid_digit: return refuse("invalid digit found in string");
                case NumberError::overflow: break;
            }
            return refuse("number too large to fit in target type");
        }
        limit = *n;
    }
    return limit;
}

// The record number of the path, or the 400 answer.
std::expected<int64_t, Response> path_number(const Request& req) {
    std::string raw(req.param("msg_num").value_or(""));
    if (auto n = parse_i64(raw)) return *n;
    return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`"));
}

// Whether `record` is what a long poll for records after `after` from `who`
// waits for.
bool awaited(const json& record, int64_t after, const std::optional<std::string>& who) {
    auto num = record.find("msg_num");
    if (num == record.end()) return false;
    std::optional<int64_t> n;
    if (num->is_number_unsigned()) {
        if (num->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            n = static_cast<int64_t>(num->get<uint64_t>());
    } else if (num->is_number_integer()) {
        n = num->get<int64_t>();
    }
    if (!n || *n <= after) return false;
    if (!who) return true;
    auto author = record.find("who");
    return author != record.end() && author->is_string() && author->get_ref<const std::string&>() == *who;
}

// --- Handlers ----------------------------------------------------------------------

asio::awaitable<Response> api_get_messages(StoaStore store, Request& req) {
    auto limit = read_messages_query(req.query());
    if (!limit) co_return std::move(limit.error());
    auto job = [store, limit = *limit] { return store.read_records_json(limit); };
    auto text = co_await blocking(std::move(job));
    if (!text) co_return store_error(text.error());
    co_return Response::json(std::move(*text));
}

asio::awaitable<Response> api_post_message(StoaStore store, Request& req) {
    auto body = co_await read_body(req);
    if (!body) co_return std::move(body.error());
    auto in = read_message_in(*body);
    if (!in) co_return std::move(in.error());
    auto who = text::normalized_nonempty(std::move(in->who));
    auto message = text::normalized_nonempty(std::move(in->message));
    if (!who || !message) co_return route_error(400, kBothRequired);
    json record = {{"message", std::move(*message)}, {"ts", now_ts()}, {"who", std::move(*who)}};
    auto job = [store, record = std::move(record)]() mutable { return store.append_record(std::move(record)); };
    auto stored = co_await blocking(std::move(job));
    if (!stored) co_return store_error(stored.error());
    co_return json_reply(*stored, 201);
}

asio::awaitable<Response> api_get_message_by_num(StoaStore store, Request& req) {
    auto n = path_number(req);
    if (!n) co_return std::move(n.error());
    auto job = [store, num = *n] { return store.find_record(num); };
    auto found = co_await blocking(std::move(job));
    if (!found) co_return store_error(found.error());
    if (!*found) co_return route_error(404, "Message " + std::to_string(*n) + " not found");
    co_return json_reply(**found);
}

asio::awaitable<Response> api_delete_message_by_num(StoaStore store, Request& req) {
    auto n = path_number(req);
    if (!n) co_return std::move(n.error());
    auto job = [store, num = *n] { return store.delete_records(num); };
    auto removed = co_await blocking(std::move(job));
    if (!removed) co_return store_error(removed.error());
    if (*removed == 0) co_return route_error(404, "Message " + std::to_string(*n) + " not found");
    co_return json_reply(json{{"deleted", *n}, {"ok", true}});
}

// The long poll: the first record after `after_msg_num` (from `from_who`),
// found in the file at once or announced on the store's channel later. It
// sleeps until a record is sent, the store's shared check finds the file
// changed by another program, its time is up, its client leaves, or the store
// closes at shutdown (answered like the time limit).
asio::awaitable<Response> api_await_message(StoaStore store, Request& req) {
    auto body = co_await read_body(req);
    if (!body) co_return std::move(body.error());
    auto in = read_await_in(*body);
    if (!in) co_return std::move(in.error());
    const int64_t after = in->after_msg_num;
    const std::optional<std::string> who = text::normalized_nonempty(std::move(in->from_who));
    const uint64_t limit_ms = std::clamp<uint64_t>(in->timeout_ms.value_or(kDefaultWaitMs), 1, kMaxWaitMs);
    const auto ticks = static_cast<int64_t>((limit_ms + kPollTick.count() - 1) / kPollTick.count());
    const auto deadline = Clock::now() + ticks * kPollTick;
    auto timeout = [&] { return route_error(408, "timeout", json{{"after_msg_num", after}}); };

    // Subscribed before the first look, so nothing appended in between is lost.
    auto ex = co_await asio::this_coro::executor;
    auto sub = store.subscribe_with_changes(ex);
    auto first = [store, after, who] { return store.first_after(after, who); };
    auto scan = co_await blocking(std::move(first));
    if (!scan) co_return store_error(scan.error());
    if (scan->found) co_return json_reply(*scan->found);
    uint64_t reloads = scan->reloads;
    asio::steady_timer expiry(ex, deadline);
    for (;;) {
        bool missed = false, changed = false;
        while (auto item = sub.try_next()) {
            switch (item->kind) {
                case Kind::record:
                    if (awaited(item->published->record, after, who)) co_return json_reply(item->published->record);
                    break;
                case Kind::lagged: missed = true; break;
                case Kind::changed: changed = true; break;
                case Kind::closed: co_return timeout();
            }
        }
        if (missed || changed) {
            // After missed announcements the file is searched in any case;
            // otherwise only when the store re-read it since our last look.
            std::optional<uint64_t> unless = missed ? std::nullopt : std::optional<uint64_t>(reloads);
            auto look = [store, after, who, unless] { return store.first_after(after, who, unless); };
            auto found = co_await blocking(std::move(look));
            if (!found) co_return store_error(found.error());
            if (found->found) co_return json_reply(*found->found);
            reloads = found->reloads;
            continue;
        }
        if (Clock::now() >= deadline) co_return timeout();
        auto woken = sub.wait();
        auto expired = expiry.async_wait(use_tuple);
        auto gone = req.peer_closed();
        auto which = co_await (std::move(woken) || std::move(expired) || std::move(gone));
        // A client that left reads no answer; ending here gives its
        // connection back now rather than at the next record or the deadline.
        if (which.index() == 2) co_return timeout();
    }
}

// --- WebSocket ---------------------------------------------------------------------

// Ignores what the client sends; its close, or the end of the connection,
// ends the subscription and with it the writer.
asio::awaitable<void> websocket_reader(net::WebSocket ws, StoaSubscription sub) {
    for (;;) {
        auto msg = co_await ws.read();
        if (!msg) break;
    }
    sub.cancel();
}

// Sends each new record as one text frame, its line in the file.
asio::awaitable<void> websocket_loop(net::WebSocket ws, StoaStore store) {
    auto sub = store.subscribe();
    zel::spawn(ws.executor(), websocket_reader(ws, sub), "stoa websocket reader");
    for (;;) {
        auto item = co_await sub.next();
        if (item.kind == Kind::closed) break;
        if (item.kind == Kind::lagged) continue;  // a slow client loses what it missed
        if (!co_await ws.write(item.published->line, false)) break;
    }
    sub.cancel();
    ws.abort();
}

asio::awaitable<Response> websocket_endpoint(StoaStore store, Request& req) {
    if (auto refusal = net::websocket_upgrade_refusal(req)) co_return std::move(*refusal);
    Response res = Response::empty(101);
    res.upgrade = [store](net::WebSocket ws) { return websocket_loop(std::move(ws), store); };
    co_return res;
}

// --- Socket.IO fan-out --------------------------------------------------------------

// Records on their way to every "/appserver" socket as "stoa_message". The
// store's relay queues them in file order on the appending thread; a drain
// broadcasts them, one drainer at a time, so every socket gets them in that
// order. An "/appserver" handler that appended drains on its own socket's
// thread as soon as it resumes there (it must resume there for its
// acknowledgement anyway), so the broadcast costs no wake-up of another
// thread, and its own socket is written from the thread it lives on. Records
// from anyone else (HTTP posts) are drained on the Socket.IO server's
// executor.
class SocketioFanout : public std::enable_shared_from_this<SocketioFanout> {
public:
    // Past this many records waiting for a drain the oldest are dropped.
    static constexpr size_t capacity = 256;

    explicit SocketioFanout(std::weak_ptr<sio::Server> io) : io_(std::move(io)) {}

    // Set on a blocking-pool thread while an "/appserver" handler appends:
    // the handler takes the drain, the relay posts none.
    struct Claim {
        std::shared_ptr<SocketioFanout> fanout;  // what to drain, once the relay queued a record
        // The record as the broadcast sends it, for the handler's
        // acknowledgement to share.
        std::shared_ptr<const sio::EncodedArg> encoded;
    };
    static thread_local Claim* claim;

    // The store's relay: on the appending thread, in file order. The record
    // is encoded here, once for every socket and the acknowledgement, and
    // off the I/O threads; the JSON parser takes the record's line as it is.
    void relay(const std::shared_ptr<const StoaPublished>& published) {
        auto io = io_.lock();
        if (!io) return;
        const auto parser = io->parser();
        auto encoded = std::make_shared<const sio::EncodedArg>(
            parser, published->record, parser == sio::ParserKind::json ? std::string_view(published->line) : "");
        uint64_t dropped = 0;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(encoded);
            while (pending_.size() > capacity) {
                pending_.pop_front();
                ++dropped;
            }
        }
        if (dropped)
            log::warn(kStoaTarget, "ZEL-RS stoa Socket.IO fanout lagged", {{"count", std::to_string(dropped)}});
        if (claim) {
            claim->fanout = shared_from_this();
            claim->encoded = std::move(encoded);
            return;
        }
        asio::post(io->executor(), [self = shared_from_this()] { self->drain(); });
    }

    // Broadcasts every queued record in order, from any thread. A drain that
    // finds another running leaves its records to it, so no thread waits.
    void drain() {
        {
            std::lock_guard lock(mutex_);
            if (draining_) return;
            draining_ = true;
        }
        for (;;) {
            std::deque<std::shared_ptr<const sio::EncodedArg>> batch;
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty()) {
                    draining_ = false;
                    return;
                }
                batch.swap(pending_);
            }
            for (const auto& encoded : batch) broadcast(*encoded);
        }
    }

private:
    void broadcast(const sio::EncodedArg& encoded) const {
        auto io = io_.lock();
        if (!io) return;
        auto ns = io->of("/appserver");
        if (!ns) return;
        try {
            if (auto sent = ns->broadcast("stoa_message", encoded); !sent)
                log::warn(kStoaTarget, "failed to emit ZEL-RS stoa_message", {{"error", sent.error().message()}});
        } catch (const std::exception& e) {
            // A record that cannot be sent must not stop the ones after it.
            log::warn(kStoaTarget, "failed to emit ZEL-RS stoa_message", {{"error", e.what()}});
        }
    }

    std::weak_ptr<sio::Server> io_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<const sio::EncodedArg>> pending_;  // guarded by mutex_
    bool draining_ = false;                                       // guarded by mutex_
};

thread_local SocketioFanout::Claim* SocketioFanout::claim = nullptr;

// An append made for an "/appserver" handler: the stored record, the fan-out
// its handler drains and the record as encoded for the sockets.
struct ClaimedAppend {
    Result<json> stored;
    std::shared_ptr<SocketioFanout> fanout;
    std::shared_ptr<const sio::EncodedArg> encoded;
};

ClaimedAppend append_claiming_drain(const StoaStore& store, json record) {
    SocketioFanout::Claim claim;
    SocketioFanout::claim = &claim;
    ClaimedAppend out{store.append_record(std::move(record)), nullptr, nullptr};
    SocketioFanout::claim = nullptr;
    out.fanout = std::move(claim.fanout);
    out.encoded = std::move(claim.encoded);
    return out;
}

// --- Socket.IO ---------------------------------------------------------------------

json ack_error(std::string_view text) { return json{{"__error", text}}; }

asio::awaitable<void> sio_get_log_messages(StoaStore store, sio::Json args, sio::AckSender ack) {
    if (!ack.wanted()) co_return;
    std::optional<uint64_t> limit;
    if (!args.empty() && args[0].is_object()) {
        if (auto it = args[0].find("limit"); it != args[0].end()) limit = coerce_usize(*it);
    }
    auto job = [store, limit] { return store.read_records(limit); };
    auto records = co_await blocking(std::move(job));
    // A client that left is not told; the failed acknowledgement is dropped.
    if (records)
        (void)ack.send(json(std::move(*records)));
    else
        (void)ack.send(ack_error(records.error().message()));
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

asio::awaitable<void> sio_post_log_message(StoaStore store, sio::Json args, sio::AckSender ack) {
    std::optional<std::string> who, message;
    if (!args.empty() && args[0].is_object()) {
        who = text::normalized_nonempty(text_member(args[0], "who"));
        message = text::normalized_nonempty(text_member(args[0], "message"));
    }
    if (!who || !message) {
        if (ack.wanted()) (void)ack.send(ack_error(kBothRequired));
        co_return;
    }
    json record = {{"message", std::move(*message)}, {"ts", now_ts()}, {"who", std::move(*who)}};
    auto job = [store, record = std::move(record)]() mutable {
        return append_claiming_drain(store, std::move(record));
    };
    auto appended = co_await blocking(std::move(job));
    if (appended.fanout) appended.fanout->drain();
    auto& stored = appended.stored;
    if (!ack.wanted()) co_return;
    if (!stored)
        (void)ack.send(ack_error(stored.error().message()));
    else if (appended.encoded)
        (void)ack.send(*appended.encoded);
    else
        (void)ack.send(*stored);
}

}  // namespace

net::Router routes(StoaStore store) {
    net::Router router;
    router.get("/api/messages", [store](Request& req) { return api_get_messages(store, req); });
    router.post("/api/messages", [store](Request& req) { return api_post_message(store, req); });
    router.get("/api/messages/{msg_num}", [store](Request& req) { return api_get_message_by_num(store, req); });
    router.del("/api/messages/{msg_num}", [store](Request& req) { return api_delete_message_by_num(store, req); });
    router.post("/api/messages/await", [store](Request& req) { return api_await_message(store, req); });
    router.get("/ws", [store](Request& req) { return websocket_endpoint(store, req); });
    return router;
}

boost::asio::awaitable<void> register_appserver_namespace(sio::Socket socket, StoaStore store) {
    socket.on("get_log_messages", [store](sio::Socket, sio::Json args, sio::AckSender ack) {
        return sio_get_log_messages(store, std::move(args), std::move(ack));
    });
    socket.on("post_log_message", [store](sio::Socket, sio::Json args, sio::AckSender ack) {
        return sio_post_log_message(store, std::move(args), std::move(ack));
    });
    co_return;
}

void start_socketio_fanout(std::shared_ptr<sio::Server> io, StoaStore store) {
    auto fanout = std::make_shared<SocketioFanout>(io);
    store.set_relay([fanout](const std::shared_ptr<const StoaPublished>& published) { fanout->relay(published); });
}

}  // namespace zel::server::stoa
