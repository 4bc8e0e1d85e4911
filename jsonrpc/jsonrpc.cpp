/*
 * Builds and reads JSON-RPC messages (requests, notifications, success and error responses, and
 * their ids) in three written forms: compact JSON text assembled field by field, MessagePack bytes
 * assembled map by map, and OrderedJson values. Writers place fields in a fixed order and leave
 * out an absent optional field rather than writing null. Readers take already decoded Json values
 * and return either the message or an Error whose text follows fixed wording such as "invalid
 * type: …, expected …" or "missing field `…`". An incoming request may be an object or a
 * positional array, and a response is told apart by shape. A std::hash for RequestId closes the
 * file so that ids can key unordered containers.
 */
#include "jsonrpc/jsonrpc.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace zel::jsonrpc {
namespace {

// Merges several lambdas into one callable so that std::visit picks a branch by the alternative
// the id holds. Each lambda's operator() is pulled in, and aggregate initialisation builds the
// struct from the lambda list.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

using Bytes = std::vector<std::uint8_t>;
using value_t = Json::value_t;

// Fixed texts for a value that fits none of a union's forms. The readers return them when an id or
// a reply matches no shape, without saying which part failed.
constexpr std::string_view request_id_mismatch = "data did not match any variant of untagged enum RequestId";
constexpr std::string_view response_mismatch = "data did not match any variant of untagged enum Response";

// --- JSON text ------------------------------------------------------------

// Compact, non-ASCII kept as UTF-8, invalid UTF-8 replaced instead of thrown.
template <class J>
std::string dump(const J& value) {
    // An indent of -1 gives one line with no blanks, and ensure_ascii false keeps characters as
    // UTF-8. The replace handler substitutes bad bytes instead of throwing, so any std::string can
    // be written.
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Quotes and escapes text by dumping it as a JSON string; for example, a"b becomes "a\"b".
void put_text(std::string& out, std::string_view text) { out += dump(Json(std::string(text))); }

// Only the first field of an object passes first=true, so the commas come out right only when
// callers write the fields in order.
void put_key(std::string& out, std::string_view key, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;  // field names never need escaping
    out += "\":";
}

// Writes the id in its own form, so the integer 7 is written as 7 and the text "7" keeps its
// quotes; the two stay distinct on the wire.
void put_id(std::string& out, const RequestId& id) {
    std::visit(Overloaded{
                   [&](const std::string& text) { put_text(out, text); },
                   [&](std::int64_t number) { out += std::to_string(number); },
                   [&](Null) { out += "null"; },
               },
               id.value());
}

// Writes only the members, without braces, so each caller wraps them itself; data appears only
// when set.
void put_error(std::string& out, const RpcError& error) {
    put_key(out, "code", true);
    out += std::to_string(error.code);
    put_key(out, "message");
    put_text(out, error.message);
    if (error.data) {
        put_key(out, "data");
        out += dump(*error.data);
    }
}

// --- MessagePack ------------------------------------------------------------

void pack(Bytes& out, const Json& value) { Json::to_msgpack(value, out); }  // appends

// A fixmap header; records have at most four entries.
void pack_map(Bytes& out, std::size_t entries) { out.push_back(static_cast<std::uint8_t>(0x80 | entries)); }

// Packs text as a MessagePack string by passing it through a Json string value.
void pack_text(Bytes& out, std::string_view text) { pack(out, Json(std::string(text))); }

// Same three forms as put_id, with integers encoded by to_msgpack.
void pack_id(Bytes& out, const RequestId& id) {
    std::visit(Overloaded{
                   [&](const std::string& text) { pack_text(out, text); },
                   [&](std::int64_t number) { pack(out, Json(number)); },
                   [&](Null) { out.push_back(0xc0); },
               },
               id.value());
}

// The map header states the entry count before the entries are written, so the choice of 3 or 2
// must match whether data is packed below.
void pack_error(Bytes& out, const RpcError& error) {
    pack_map(out, error.data ? 3 : 2);
    pack_text(out, "code");
    pack(out, Json(error.code));
    pack_text(out, "message");
    pack_text(out, error.message);
    if (error.data) {
        pack_text(out, "data");
        pack(out, *error.data);
    }
}

// --- Reading ----------------------------------------------------------------

// How the reader's messages name an unexpected value.
std::string describe(const Json& value) {
    // Names the kind of value and quotes scalars: 5 gives integer `5`, 1.5 gives floating point
    // `1.5`, and "x" gives string "x". Arrays and objects are named without their contents.
    switch (value.type()) {
        case value_t::null:
        case value_t::discarded: return "null";
        case value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case value_t::number_integer:
        case value_t::number_unsigned: return "integer `" + dump(value) + "`";
        case value_t::number_float: return "floating point `" + dump(value) + "`";
        case value_t::string: return "string " + dump(value);
        case value_t::array: return "sequence";
        case value_t::object: return "map";
        case value_t::binary: return "byte array";
    }
    // Reached only when the type holds a value that no case names.
    return "value";
}

// For example, the number 3 where text is expected gives "invalid type: integer `3`, expected a
// string".
Error invalid_type(const Json& value, std::string_view expected) {
    return Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// Returns null when the key is absent. find on a non-object returns end, so a non-object also
// gives null.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// is_number_integer is also true for unsigned values, hence the exclusion here. Unsigned values
// are accepted only up to the int64 maximum, and floats give nothing.
std::optional<std::int64_t> as_i64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
    }
    return std::nullopt;
}

// Tries text, then integer, then null. A float such as 1.0, a boolean or a container matches none
// of them.
std::optional<RequestId> request_id_of(const Json& value) {
    if (value.is_string()) return RequestId(value.get_ref<const std::string&>());
    if (auto n = as_i64(value)) return RequestId(*n);
    if (value.is_null()) return RequestId(Null{});
    return std::nullopt;
}

// An optional member: a null value reads as absent.
std::optional<Json> optional_value(const Json* value) {
    // A present null and an absent member collapse to the same empty result, so "data": null is
    // kept as no data and is written back without the key.
    if (!value || value->is_null()) return std::nullopt;
    return *value;
}

// An error object, or an array of code, message and optionally data.
std::optional<RpcError> rpc_error_of(const Json& value) {
    const Json* code = nullptr;
    const Json* message = nullptr;
    const Json* data = nullptr;
    if (value.is_object()) {
        code = member(value, "code");
        message = member(value, "message");
        data = member(value, "data");
    } else if (value.is_array() && (value.size() == 2 || value.size() == 3)) {
        // The array form is positional, [code, message] or [code, message, data]; other lengths
        // were refused above.
        code = &value[0];
        message = &value[1];
        if (value.size() == 3) data = &value[2];
    } else {
        return std::nullopt;
    }
    // Both forms need a code and a text message, and the code must fit int64: -32600 passes, while
    // 1.5 and "-32600" do not.
    if (!code || !message || !message->is_string()) return std::nullopt;
    auto number = as_i64(*code);
    if (!number) return std::nullopt;
    return RpcError{*number, message->get<std::string>(), optional_value(data)};
}

Result<std::string> read_text(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// Any id that fails gives the single untagged-union message, not an invalid-type message naming
// the value.
Result<RequestId> read_id(const Json& value) {
    if (auto id = request_id_of(value)) return std::move(*id);
    return fail(std::string(request_id_mismatch));
}

// params must be an object; the value is returned unchanged.
Result<Json> read_params_object(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    return value;
}

Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }

// The request's own fields; any other key is skipped, repeated or not.
constexpr std::array<std::string_view, 4> incoming_fields = {"jsonrpc", "id", "method", "params"};

Result<IncomingRequest> incoming_from_object(const Json& payload, std::span<const std::string> repeated_keys) {
    // A repeated field comes first, as the reader meets it before the end of
    // the object; then present keys in the order the decoded object lists
    // them (ascending), then missing ones in field order.
    for (const auto& key : repeated_keys)
        if (std::ranges::find(incoming_fields, key) != incoming_fields.end())
            return std::unexpected(duplicate_field(key));
    std::optional<RequestId> id;
    std::optional<std::string> jsonrpc, method;
    // Defaults to an empty object, so a request read without params still carries an object.
    Json params = Json::object();
    // The checks run id, jsonrpc, method, params. If both id and method are wrongly typed, the id
    // error is the one returned.
    if (const Json* v = member(payload, "id")) {
        auto r = read_id(*v);
        if (!r) return std::unexpected(r.error());
        id = std::move(*r);
    }
    if (const Json* v = member(payload, "jsonrpc")) {
        auto r = read_text(*v);
        if (!r) return std::unexpected(r.error());
        jsonrpc = std::move(*r);
    }
    if (const Json* v = member(payload, "method")) {
        auto r = read_text(*v);
        if (!r) return std::unexpected(r.error());
        method = std::move(*r);
    }
    if (const Json* v = member(payload, "params")) {
        auto r = read_params_object(*v);
        if (!r) return std::unexpected(r.error());
        params = std::move(*r);
    }
    // A present field with a wrong type is reported before any missing field, because every
    // present field is read first.
    if (!jsonrpc) return std::unexpected(missing_field("jsonrpc"));
    if (!id) return std::unexpected(missing_field("id"));
    if (!method) return std::unexpected(missing_field("method"));
    return IncomingRequest{std::move(*jsonrpc), std::move(*id), std::move(*method), std::move(params)};
}

// Positional form [jsonrpc, id, method, params?]. Each element is checked as soon as it is
// reached, and a short array reports the length where it stopped: ["2.0", 1] gives "invalid length
// 2, expected struct IncomingRequest with 4 elements".
Result<IncomingRequest> incoming_from_array(const Json& payload) {
    constexpr std::string_view expected = "struct IncomingRequest with 4 elements";
    const std::size_t n = payload.size();
    // An empty array reports length 0.
    if (n < 1) return std::unexpected(invalid_length(0, expected));
    auto jsonrpc = read_text(payload[0]);
    if (!jsonrpc) return std::unexpected(jsonrpc.error());
    if (n < 2) return std::unexpected(invalid_length(1, expected));
    auto id = read_id(payload[1]);
    if (!id) return std::unexpected(id.error());
    if (n < 3) return std::unexpected(invalid_length(2, expected));
    auto method = read_text(payload[2]);
    if (!method) return std::unexpected(method.error());
    Json params = Json::object();
    // A fourth element must be an object; without it, params stays the empty object.
    if (n >= 4) {
        auto r = read_params_object(payload[3]);
        if (!r) return std::unexpected(r.error());
        params = std::move(*r);
    }
    // Extra elements are refused only after the first four have passed, and the whole length is
    // reported, for example 5.
    if (n > 4) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return IncomingRequest{std::move(*jsonrpc), std::move(*id), std::move(*method), std::move(params)};
}

}  // namespace

// --- Constructors -------------------------------------------------------------

Request Request::make(RequestId id, std::string method, std::optional<Json> params) {
    // jsonrpc is always taken from version, so make cannot build a request with a different
    // version text.
    return Request{std::string(version), std::move(id), std::move(method), std::move(params)};
}

RpcError RpcError::make(std::int64_t code, std::string message, std::optional<Json> data) {
    return RpcError{code, std::move(message), std::move(data)};
}

SuccessResponse SuccessResponse::make(RequestId id, Json result) {
    return SuccessResponse{std::string(version), std::move(id), std::move(result)};
}

ErrorResponse ErrorResponse::make(RequestId id, RpcError error) {
    return ErrorResponse{std::string(version), std::move(id), std::move(error)};
}

const RequestId& response_id(const Response& response) {
    return std::visit([](const auto& r) -> const RequestId& { return r.id; }, response);
}

RpcError invalid_jsonrpc_version() { return RpcError::make(invalid_request_code, "Invalid JSON-RPC version"); }

RpcError unsupported_method(std::string_view method) {
    return RpcError::make(method_not_found_code, "Unsupported method: " + std::string(method));
}

// --- JSON text ----------------------------------------------------------------

std::string write_json(const RequestId& id) {
    // The id alone, in the same text it has inside a message; to_string returns this.
    std::string out;
    put_id(out, id);
    return out;
}

std::string write_json(const Request& request) {
    // Fields run jsonrpc, id, method, then params only when set; absent params are left out rather
    // than written as null.
    std::string out = "{";
    put_key(out, "jsonrpc", true);
    put_text(out, request.jsonrpc);
    put_key(out, "id");
    put_id(out, request.id);
    put_key(out, "method");
    put_text(out, request.method);
    if (request.params) {
        put_key(out, "params");
        out += dump(*request.params);
    }
    out += '}';
    return out;
}

std::string write_json(const RpcError& error) {
    std::string out = "{";
    put_error(out, error);
    out += '}';
    return out;
}

std::string write_json(const SuccessResponse& response) {
    std::string out = "{";
    put_key(out, "jsonrpc", true);
    put_text(out, response.jsonrpc);
    put_key(out, "id");
    put_id(out, response.id);
    put_key(out, "result");
    out += dump(response.result);
    out += '}';
    return out;
}

std::string write_json(const ErrorResponse& response) {
    std::string out = "{";
    put_key(out, "jsonrpc", true);
    put_text(out, response.jsonrpc);
    put_key(out, "id");
    put_id(out, response.id);
    put_key(out, "error");
    // put_error writes no braces, so the error object is opened here, and the second closing brace
    // ends the response.
    out += '{';
    put_error(out, response.error);
    out += "}}";
    return out;
}

std::string write_json(const Response& response) {
    // Writes whichever response the variant holds.
    return std::visit([](const auto& r) { return write_json(r); }, response);
}

std::string write_json(const Notification& notification) {
    std::string out = "{";
    put_key(out, "jsonrpc", true);
    put_text(out, notification.jsonrpc);
    put_key(out, "method");
    put_text(out, notification.method);
    if (notification.params) {
        put_key(out, "params");
        out += dump(*notification.params);
    }
    out += '}';
    return out;
}

// --- MessagePack ----------------------------------------------------------------

std::vector<std::uint8_t> write_msgpack(const RequestId& id) {
    Bytes out;
    pack_id(out, id);
    return out;
}

std::vector<std::uint8_t> write_msgpack(const Request& request) {
    Bytes out;
    // 4 entries with params and 3 without, matching the pairs packed below.
    pack_map(out, request.params ? 4 : 3);
    pack_text(out, "jsonrpc");
    pack_text(out, request.jsonrpc);
    pack_text(out, "id");
    pack_id(out, request.id);
    pack_text(out, "method");
    pack_text(out, request.method);
    if (request.params) {
        pack_text(out, "params");
        pack(out, *request.params);
    }
    return out;
}

std::vector<std::uint8_t> write_msgpack(const RpcError& error) {
    Bytes out;
    pack_error(out, error);
    return out;
}

std::vector<std::uint8_t> write_msgpack(const SuccessResponse& response) {
    Bytes out;
    // result is always present, so the count is fixed at 3.
    pack_map(out, 3);
    pack_text(out, "jsonrpc");
    pack_text(out, response.jsonrpc);
    pack_text(out, "id");
    pack_id(out, response.id);
    pack_text(out, "result");
    pack(out, response.result);
    return out;
}

std::vector<std::uint8_t> write_msgpack(const ErrorResponse& response) {
    Bytes out;
    pack_map(out, 3);
    pack_text(out, "jsonrpc");
    pack_text(out, response.jsonrpc);
    pack_text(out, "id");
    pack_id(out, response.id);
    pack_text(out, "error");
    // The error is packed as a nested map, and pack_error writes its header.
    pack_error(out, response.error);
    return out;
}

std::vector<std::uint8_t> write_msgpack(const Response& response) {
    return std::visit([](const auto& r) { return write_msgpack(r); }, response);
}

std::vector<std::uint8_t> write_msgpack(const Notification& notification) {
    Bytes out;
    // 3 entries with params and 2 without, since a notification carries no id.
    pack_map(out, notification.params ? 3 : 2);
    pack_text(out, "jsonrpc");
    pack_text(out, notification.jsonrpc);
    pack_text(out, "method");
    pack_text(out, notification.method);
    if (notification.params) {
        pack_text(out, "params");
        pack(out, *notification.params);
    }
    return out;
}

// --- Ordered JSON values ----------------------------------------------------------

OrderedJson to_ordered_json(const RequestId& id) {
    return std::visit(Overloaded{
                          [](const std::string& text) { return OrderedJson(text); },
                          [](std::int64_t number) { return OrderedJson(number); },
                          [](Null) { return OrderedJson(nullptr); },
                      },
                      id.value());
}

OrderedJson to_ordered_json(const Request& request) {
    // Keys are assigned in the same order the text and MessagePack writers use.
    OrderedJson out = OrderedJson::object();
    out["jsonrpc"] = request.jsonrpc;
    out["id"] = to_ordered_json(request.id);
    out["method"] = request.method;
    // params is converted from Json to OrderedJson, and absent params add no key.
    if (request.params) out["params"] = OrderedJson(*request.params);
    return out;
}

OrderedJson to_ordered_json(const RpcError& error) {
    OrderedJson out = OrderedJson::object();
    out["code"] = error.code;
    out["message"] = error.message;
    if (error.data) out["data"] = OrderedJson(*error.data);
    return out;
}

OrderedJson to_ordered_json(const SuccessResponse& response) {
    OrderedJson out = OrderedJson::object();
    out["jsonrpc"] = response.jsonrpc;
    out["id"] = to_ordered_json(response.id);
    out["result"] = OrderedJson(response.result);
    return out;
}

OrderedJson to_ordered_json(const ErrorResponse& response) {
    OrderedJson out = OrderedJson::object();
    out["jsonrpc"] = response.jsonrpc;
    out["id"] = to_ordered_json(response.id);
    out["error"] = to_ordered_json(response.error);
    return out;
}

OrderedJson to_ordered_json(const Response& response) {
    return std::visit([](const auto& r) { return to_ordered_json(r); }, response);
}

OrderedJson to_ordered_json(const Notification& notification) {
    OrderedJson out = OrderedJson::object();
    out["jsonrpc"] = notification.jsonrpc;
    out["method"] = notification.method;
    if (notification.params) out["params"] = OrderedJson(*notification.params);
    return out;
}

// The same text write_json gives, so an integer id reads 7 and a text id reads "7" with quotes.
std::string to_string(const RequestId& id) { return write_json(id); }

// --- Readers ---------------------------------------------------------------------

Result<RequestId> read_request_id(const Json& value) { return read_id(value); }

// Matches whole shapes rather than reporting a field: jsonrpc must be text, id a valid id, and
// then a result or a well-formed error must be present. Every other case gets the single mismatch
// message.
Result<Response> read_response(const Json& value) {
    if (value.is_object()) {
        const Json* jsonrpc = member(value, "jsonrpc");
        const Json* id_value = member(value, "id");
        std::optional<RequestId> id = id_value ? request_id_of(*id_value) : std::nullopt;
        if (jsonrpc && jsonrpc->is_string() && id) {
            // A reply that has "result" is a success, whatever else it holds.
            if (const Json* result = member(value, "result"))
                return Response(SuccessResponse{jsonrpc->get<std::string>(), std::move(*id), *result});
            // An error value that rpc_error_of refuses, such as {"code":"x"}, falls through to the
            // general mismatch instead of getting its own message.
            if (const Json* error = member(value, "error")) {
                if (auto e = rpc_error_of(*error))
                    return Response(ErrorResponse{jsonrpc->get<std::string>(), std::move(*id), std::move(*e)});
            }
        }
    }
    return fail(std::string(response_mismatch));
}

Result<Notification> read_notification(const Json& value) {
    // Unlike requests, a notification has no array form here, so an array is refused by type.
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Notification"));
    const Json* jsonrpc = member(value, "jsonrpc");
    const Json* method = member(value, "method");
    // Type errors are checked before missing fields, so {"method": 5} reports an invalid integer
    // `5` rather than a missing jsonrpc.
    if (jsonrpc && !jsonrpc->is_string()) return std::unexpected(invalid_type(*jsonrpc, "a string"));
    if (method && !method->is_string()) return std::unexpected(invalid_type(*method, "a string"));
    if (!jsonrpc) return std::unexpected(missing_field("jsonrpc"));
    if (!method) return std::unexpected(missing_field("method"));
    // params may be any JSON value here, not only an object, and null reads as absent.
    return Notification{jsonrpc->get<std::string>(), method->get<std::string>(), optional_value(member(value, "params"))};
}

// repeated_keys lists keys that appeared more than once while decoding. A decoded object keeps one
// value per key, so repeats can be reported only from this list, and only the object form uses it.
Result<IncomingRequest> read_incoming_request(const Json& payload, std::span<const std::string> repeated_keys) {
    if (payload.is_object()) return incoming_from_object(payload, repeated_keys);
    if (payload.is_array()) return incoming_from_array(payload);
    return std::unexpected(invalid_type(payload, "struct IncomingRequest"));
}

}  // namespace zel::jsonrpc

// Hashes the held value with the standard hash for its type; the null form starts at 0 before the
// form is mixed in.
std::size_t std::hash<zel::jsonrpc::RequestId>::operator()(const zel::jsonrpc::RequestId& id) const noexcept {
    using zel::jsonrpc::Null;
    std::size_t h = std::visit(zel::jsonrpc::Overloaded{
                                   [](const std::string& text) { return std::hash<std::string>{}(text); },
                                   [](std::int64_t number) { return std::hash<std::int64_t>{}(number); },
                                   [](Null) { return std::size_t{0}; },
                               },
                               id.value());
    // Mix in the form so that equal-looking ids of different forms spread apart.
    return h ^ (0x9e3779b97f4a7c15ULL + (id.value().index() << 6) + (h >> 2));
}
