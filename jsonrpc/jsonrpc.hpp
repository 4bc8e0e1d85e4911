// JSON-RPC 2.0 envelope records shared by every JSON-RPC speaker of the
// server: the adapter host (requests out, responses and notifications in), the
// RPC namespaces (requests in, responses out as acknowledgements) and the host
// sidebar client.
//
// Readers copy the values they return and so recurse once per level of
// nesting: hand them values from depth-limited decoders only (the Socket.IO
// packet decoders, base/json).
//
// Records are plain values without shared state. Writers give compact JSON
// text, MessagePack, or an ordered JSON value, always with the keys in
// declaration order and absent optional members left out. JSON values carried
// inside a record (params, result, data) are plain nlohmann::json values and
// keep their keys in ascending byte order. Readers take an already decoded
// JSON value and return the whole record or an error; nothing is read in part.
// Framing (JSON lines, MessagePack frames, Socket.IO packets) is the callers'.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace zel::jsonrpc {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The "jsonrpc" of every record the server builds.
inline constexpr std::string_view version = "2.0";

// Error codes the server puts into an RpcError; subsystems define their own
// application codes beside these.
inline constexpr std::int64_t invalid_request_code = -32600;
inline constexpr std::int64_t method_not_found_code = -32601;
inline constexpr std::int64_t invalid_params_code = -32602;
inline constexpr std::int64_t internal_error_code = -32603;
// Requests still pending at the adapter when its output ends.
inline constexpr std::int64_t server_error_code = -32000;

// The null request id.
struct Null {
    bool operator==(const Null&) const = default;
};

// A request id: a text, a signed 64-bit integer or null. Nothing on the wire
// names the form; two ids are equal when form and value are (the text "7" is
// not the integer 7). There is deliberately no default id.
class RequestId {
public:
    using Value = std::variant<std::string, std::int64_t, Null>;

    RequestId(std::string text) : value_(std::move(text)) {}
    RequestId(std::string_view text) : value_(std::string(text)) {}
    RequestId(const char* text) : value_(std::string(text)) {}
    // Any integer type whose every value fits a signed 64-bit integer.
    template <std::integral I>
        requires(!std::same_as<I, bool> && (std::signed_integral<I> || sizeof(I) < sizeof(std::int64_t)))
    RequestId(I number) : value_(static_cast<std::int64_t>(number)) {}
    RequestId(Null) : value_(Null{}) {}

    bool is_text() const { return value_.index() == 0; }
    bool is_int() const { return value_.index() == 1; }
    bool is_null() const { return value_.index() == 2; }
    // The text of a text id, nullptr otherwise.
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    // The number of an integer id, nothing otherwise.
    std::optional<std::int64_t> as_int() const {
        if (auto* n = std::get_if<std::int64_t>(&value_)) return *n;
        return std::nullopt;
    }
    const Value& value() const { return value_; }

    bool operator==(const RequestId&) const = default;

private:
    Value value_;
};

struct Request {
    std::string jsonrpc;
    RequestId id;
    std::string method;
    // Absent: no "params" key is written; a present null is written as null.
    std::optional<Json> params;

    // A request with "jsonrpc" "2.0".
    static Request make(RequestId id, std::string method, std::optional<Json> params = std::nullopt);

    bool operator==(const Request&) const = default;
};

struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;

    static RpcError make(std::int64_t code, std::string message, std::optional<Json> data = std::nullopt);

    bool operator==(const RpcError&) const = default;
};

struct SuccessResponse {
    std::string jsonrpc;
    RequestId id;
    // Always written; null is a valid result.
    Json result;

    // A success with "jsonrpc" "2.0".
    static SuccessResponse make(RequestId id, Json result);

    bool operator==(const SuccessResponse&) const = default;
};

struct ErrorResponse {
    std::string jsonrpc;
    RequestId id;
    RpcError error;

    // An error reply with "jsonrpc" "2.0".
    static ErrorResponse make(RequestId id, RpcError error);

    bool operator==(const ErrorResponse&) const = default;
};

// A reply as read from a peer; the shape tells the two apart.
using Response = std::variant<SuccessResponse, ErrorResponse>;

const RequestId& response_id(const Response& response);

struct Notification {
    std::string jsonrpc;
    std::string method;
    std::optional<Json> params;

    bool operator==(const Notification&) const = default;
};

// A request as the RPC namespaces receive it over Socket.IO. "jsonrpc" is
// read as any text; the namespace's dispatcher compares it with "2.0".
struct IncomingRequest {
    std::string jsonrpc;
    RequestId id;
    std::string method;
    // Always an object; empty when the payload has no params.
    Json params = Json::object();

    bool operator==(const IncomingRequest&) const = default;
};

// -32600 "Invalid JSON-RPC version".
RpcError invalid_jsonrpc_version();
// -32601 "Unsupported method: {method}".
RpcError unsupported_method(std::string_view method);

// --- Writers -------------------------------------------------------------
// Compact JSON text; texts with invalid UTF-8 get U+FFFD, so these never fail.
std::string write_json(const RequestId& id);
std::string write_json(const Request& request);
std::string write_json(const RpcError& error);
std::string write_json(const SuccessResponse& response);
std::string write_json(const ErrorResponse& response);
std::string write_json(const Response& response);
std::string write_json(const Notification& notification);

// MessagePack: one map per record, the same keys in the same order; integers
// in their shortest encoding, null as nil.
std::vector<std::uint8_t> write_msgpack(const RequestId& id);
std::vector<std::uint8_t> write_msgpack(const Request& request);
std::vector<std::uint8_t> write_msgpack(const RpcError& error);
std::vector<std::uint8_t> write_msgpack(const SuccessResponse& response);
std::vector<std::uint8_t> write_msgpack(const ErrorResponse& response);
std::vector<std::uint8_t> write_msgpack(const Response& response);
std::vector<std::uint8_t> write_msgpack(const Notification& notification);

// The record as an ordered JSON value, for callers that embed it in another
// message (a Socket.IO acknowledgement) and encode the whole themselves.
OrderedJson to_ordered_json(const RequestId& id);
OrderedJson to_ordered_json(const Request& request);
OrderedJson to_ordered_json(const RpcError& error);
OrderedJson to_ordered_json(const SuccessResponse& response);
OrderedJson to_ordered_json(const ErrorResponse& response);
OrderedJson to_ordered_json(const Response& response);
OrderedJson to_ordered_json(const Notification& notification);

// For log fields: the id as it is written in JSON (7, "7", null).
std::string to_string(const RequestId& id);

// --- Readers -------------------------------------------------------------
// A string, an integer that fits int64 or null; anything else (floats, 1.0
// included, integers above INT64_MAX, booleans, arrays, objects, bytes) fails
// with "data did not match any variant of untagged enum RequestId".
Result<RequestId> read_request_id(const Json& value);

// A peer's reply: a success when "jsonrpc" is a string, "id" a request id and
// "result" present (null included), otherwise an error reply when "error"
// reads as an RpcError; "jsonrpc" is not compared with "2.0". Fails with
// "data did not match any variant of untagged enum Response".
Result<Response> read_response(const Json& value);

// A peer's notification: "jsonrpc" and "method" strings, "params" optional
// (null reads as absent), other keys ignored.
Result<Notification> read_notification(const Json& value);

// The "rpc" event payload of the RPC namespaces: an object with the keys
// jsonrpc, id, method and optionally params, or an array of those values in
// that order (params may be left out). params must be an object. A decoded
// object keeps one value per key, so the keys that the payload's object held
// more than once come from its decoder (`repeated_keys`); one of the four
// fails with "duplicate field `{key}`", others are ignored like any unknown
// key.
Result<IncomingRequest> read_incoming_request(const Json& payload, std::span<const std::string> repeated_keys = {});

}  // namespace zel::jsonrpc

template <>
struct std::hash<zel::jsonrpc::RequestId> {
    std::size_t operator()(const zel::jsonrpc::RequestId& id) const noexcept;
};
