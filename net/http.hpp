// HTTP requests, responses and handlers as plain values: what routes and
// layers see. The transport that fills them (Beast) stays in server.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace zel::net {

namespace asio = boost::asio;

class WebSocket;

// Header list with case-insensitive lookup; keeps arrival order.
class Headers {
public:
    // First value of `name`, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    // Replaces every value of `name` with one.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
    bool contains(std::string_view name) const { return get(name).has_value(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    size_t size() const { return items_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

inline bool iequals(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }
// Whether a comma-separated header value such as "keep-alive, Upgrade" lists
// `token` (compared without case).
bool has_token(std::string_view list, std::string_view token);

// Why a body could not be read.
struct BodyError {
    bool too_large = false;
    std::string reason;  // "length limit exceeded" when too large
};

// Reads the body that follows a request head; implemented by the transport.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual asio::awaitable<std::expected<std::string, BodyError>> read_all(size_t limit) = 0;
};

// Tells when the client behind a request goes away; implemented by the
// transport.
class PeerWatch {
public:
    virtual ~PeerWatch() = default;
    // Completes with true once the client has closed or reset the
    // connection, with false as soon as it can no longer tell (bytes arrived:
    // the client is alive and sends its next request).
    virtual asio::awaitable<bool> closed() = 0;
};

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the raw request target, e.g. "/a%20b?x=1"
    unsigned version = 11;  // 10, 11 or 20 (HTTP/2)
    Headers headers;
    std::string remote;  // peer address as text
    // Route parameters, percent-decoded, filled by the router.
    std::vector<std::pair<std::string, std::string>> params;
    BodySource* body = nullptr;
    PeerWatch* peer = nullptr;  // null for requests made without a connection

    std::string_view path() const;   // target before '?'
    std::string_view query() const;  // after '?', without it
    std::optional<std::string_view> param(std::string_view name) const;
    // "Connection: upgrade" with "Upgrade: websocket".
    bool is_websocket_upgrade() const;
    // Reads the whole body, at most `limit` bytes (inclusive).
    asio::awaitable<std::expected<std::string, BodyError>> read_body(size_t limit);
    // Completes when the client closes or resets the connection while the
    // handler runs, so a handler that waits (a long poll) can stop waiting:
    // `co_await (wake.wait() || req.peer_closed())`. Cancellable by `||`. Call
    // it on the handler's executor after the body was read: unread bytes, like
    // a pipelined next request, mean a live client and it never completes.
    // Without a connection (a request made in a test) it never completes.
    asio::awaitable<void> peer_closed();
};

// A response body produced piece by piece (large files, generated output).
// A body of known size goes out with Content-Length; one of unknown size with
// chunked transfer coding (to HTTP/1.0 clients: delimited by the close). A
// failure part way ends the connection so the client never takes a cut-off
// body for a whole one.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Total number of bytes the stream yields, when known in advance.
    virtual std::optional<uint64_t> size() const = 0;
    // The next piece; an empty string once everything was yielded.
    virtual asio::awaitable<Result<std::string>> next() = 0;
};

// Takes over an upgraded connection; runs until the socket is done with.
using UpgradeHandler = std::function<asio::awaitable<void>(WebSocket)>;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<BodyStream> stream;  // when set, sent instead of `body`
    UpgradeHandler upgrade;              // when set, the connection becomes a WebSocket

    static Response empty(unsigned status);
    static Response text(unsigned status, std::string body,
                         std::string_view content_type = "text/plain; charset=utf-8");
    static Response json(std::string body, unsigned status = 200);
    static Response redirect(unsigned status, std::string location);
};

// Whether a response with `status` goes without a body whatever its headers
// say (1xx, 204, 304).
inline bool body_forbidden(unsigned status) { return status < 200 || status == 204 || status == 304; }

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Why a request cannot become a WebSocket (method, Connection, Upgrade,
// Sec-WebSocket-Version 13, Sec-WebSocket-Key), as the standard refusal of a
// WebSocket route; nothing when it can.
std::optional<Response> websocket_upgrade_refusal(const Request& req);

// Decodes %XX escapes; malformed escapes stay as they are.
std::string percent_decode(std::string_view in);
// Whether `s` is well-formed UTF-8.
using text::valid_utf8;

// "Sun, 06 Nov 1994 08:49:37 GMT" and back (IMF-fixdate; the two obsolete
// forms are accepted when parsing).
std::string http_date(std::chrono::system_clock::time_point t);
// The current time as a "date" header value, made once a second per thread.
const std::string& cached_http_date();
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s);

}  // namespace zel::net
