/*
 * Tests the JSON-RPC layer by reading request ids, responses, notifications and incoming requests
 * from parsed JSON or decoded MessagePack, then writing them back as JSON text, MessagePack bytes
 * or an order-keeping JSON value. Most tests are case tables looped under SCOPED_TRACE, so a
 * failing row names its own input. Accepted rows are checked by writing the value read back out,
 * which pins the reader's shape rules and the writer's field order at once. Refused rows are
 * checked by the exact error message the reader returns. Two small helpers build byte vectors from
 * int lists and print them as spaced hex, so MessagePack mismatches show readably.
 */
#include "jsonrpc/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zel::jsonrpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Json::parse throws on malformed text, so every literal passed here must be well-formed JSON;
// refusals in these tests come from the readers, never from this parser.
Json parse(const std::string& text) { return Json::parse(text); }

// Two lowercase hex digits per byte, separated by single spaces and with no trailing space, e.g.
// {0xcd, 0x01} gives "cd 01"; used both in traces and for exact byte comparisons.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        // b is an unsigned byte, so b >> 4 and b & 15 are each in 0..15 and always index inside
        // the 16-digit table.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Lets case tables mix hex values and character literals in one list; the cast keeps only the low
// byte, so each value must lie in 0..255 to mean what it shows.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// --- Request ids ------------------------------------------------------------

TEST(JsonRpcRequestId, ReadsFromJsonTextAndWritesBackUnchanged) {
    // An accepted row must come back as the very same text through both write_json and
    // to_ordered_json, so the id keeps its form, not just its value.
    struct Case {
        const char* text;
        bool accepted;
    };
    // The numeric rows bound the accepted range at the signed 64-bit limits, one past either end
    // being refused; numbers written in float form such as 7.0 or 1e3 are refused even when whole.
    // Strings, including the empty one, and null are accepted; booleans, arrays and objects are
    // not.
    const Case cases[] = {
        {"-7", true},
        {"\"7\"", true},
        {"0", true},
        {"null", true},
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"\"\"", true},
        {"7.0", false},
        {"1e3", false},
        {"1.5", false},
        {"9223372036854775808", false},
        {"18446744073709551616", false},
        {"-9223372036854775809", false},
        {"true", false},
        {"[1]", false},
        {"{\"id\":1}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = read_request_id(parse(c.text));
        if (c.accepted) {
            // The message is streamed only if the assertion fails, and the ASSERT stops this case
            // before *id is dereferenced when no id was read.
            ASSERT_TRUE(id.has_value()) << id.error().message();
            EXPECT_EQ(write_json(*id), c.text);
            EXPECT_EQ(to_ordered_json(*id).dump(), c.text);
        } else {
            ASSERT_FALSE(id.has_value());
            // Every refusal, whatever the input type, carries this one fixed message naming the
            // untagged RequestId enum.
            EXPECT_EQ(id.error().message(), "data did not match any variant of untagged enum RequestId");
        }
    }
}

// The number 7 and the string "7" read to unequal ids, each reachable through its own accessor, so
// the reader never turns one form into the other.
TEST(JsonRpcRequestId, KeepsTheFormOfTheValue) {
    auto number = read_request_id(parse("7"));
    auto text = read_request_id(parse("\"7\""));
    ASSERT_TRUE(number && text);
    EXPECT_EQ(number->as_int(), 7);
    EXPECT_EQ(*text->text(), "7");
    EXPECT_NE(*number, *text);
    EXPECT_TRUE(read_request_id(parse("null"))->is_null());
}

// Json::from_msgpack decodes the bytes first, so these rows test how the reader treats each
// decoded MessagePack type: integers of several widths, a string, nil, floats, a bool and bin
// data. Accepted rows also require write_msgpack to give back the input bytes exactly, so the
// writer must choose the same encoding the row uses.
TEST(JsonRpcRequestId, ReadsFromDecodedMessagePack) {
    struct Case {
        Bytes msgpack;
        // std::nullopt marks a row whose decoded value must be refused as an id.
        std::optional<std::string> json;  // nothing: rejected
    };
    const Case cases[] = {
        {bytes_of({0xf9}), "-7"},
        {bytes_of({0xcd, 0x01, 0x2c}), "300"},
        {bytes_of({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), "-9223372036854775808"},
        {bytes_of({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "9223372036854775807"},
        {bytes_of({0xa1, '7'}), "\"7\""},
        {bytes_of({0xc0}), "null"},
        {bytes_of({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},     // INT64_MAX + 1
        {bytes_of({0xcb, 0x40, 0x1c, 0, 0, 0, 0, 0, 0}), std::nullopt},  // float64 7.0
        {bytes_of({0xca, 0x40, 0xe0, 0, 0}), std::nullopt},              // float32 7.0
        {bytes_of({0xc3}), std::nullopt},
        {bytes_of({0xc4, 0x01, '7'}), std::nullopt},  // bin
    };
    for (const auto& c : cases) {
        // Raw bytes print poorly in a trace, so each row is labelled with its hex form.
        SCOPED_TRACE(hex(c.msgpack));
        // Both accepted-row checks below compare the id read with the input, one as JSON text and
        // one as the re-encoded bytes.
        auto id = read_request_id(Json::from_msgpack(c.msgpack));
        if (c.json) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(write_json(*id), *c.json);
            EXPECT_EQ(write_msgpack(*id), c.msgpack);
        } else {
            EXPECT_FALSE(id.has_value());
        }
    }
}

// Five ids differing in form or value must hash as five set members, which would fail if 7 and "7"
// or Null and "" collided as equal.
TEST(JsonRpcRequestId, EqualityAndHashingFollowFormAndValue) {
    std::unordered_set<RequestId> ids{RequestId(7), RequestId("7"), RequestId(Null{}), RequestId(-7), RequestId("")};
    EXPECT_EQ(ids.size(), 5u);
    // Lookups use differently typed constructor arguments (std::int64_t against int, std::string
    // against const char*) and must still find the one member made from the other type.
    EXPECT_EQ(ids.count(RequestId(std::int64_t{7})), 1u);
    EXPECT_EQ(ids.count(RequestId(std::string("7"))), 1u);
    EXPECT_EQ(ids.count(RequestId(Null{})), 1u);
    EXPECT_EQ(ids.count(RequestId(8)), 0u);
    EXPECT_EQ(ids.count(RequestId("8")), 0u);
}

// --- Writers ---------------------------------------------------------------

TEST(JsonRpcWrite, ExactJsonText) {
    // Each row pairs text produced by a writer with the exact text expected, byte for byte.
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
    };
    const Case cases[] = {
        {"request without params", write_json(Request::make(1, "extension.get_plan")),
         R"({"jsonrpc":"2.0","id":1,"method":"extension.get_plan"})"},
        {"request with null params", write_json(Request::make(1, "m", Json(nullptr))),
         R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})"},
        {"request params sorted", write_json(Request::make("a\"b", "m", parse(R"({"z":1,"a":{"y":[1,2],"b":"é"}})"))),
         R"({"jsonrpc":"2.0","id":"a\"b","method":"m","params":{"a":{"b":"é","y":[1,2]},"z":1}})"},
        {"success", write_json(SuccessResponse::make(-7, parse(R"({"ok":true,"count":2})"))),
         R"({"jsonrpc":"2.0","id":-7,"result":{"count":2,"ok":true}})"},
        {"success null result and id", write_json(SuccessResponse::make(Null{}, nullptr)),
         R"({"jsonrpc":"2.0","id":null,"result":null})"},
        {"error without data", write_json(ErrorResponse::make("r1", RpcError::make(-32603, "store failed"))),
         R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32603,"message":"store failed"}})"},
        {"error with data", write_json(ErrorResponse::make(2, RpcError::make(-32000, "x", parse(R"({"b":1,"a":0})")))),
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"x","data":{"a":0,"b":1}}})"},
        {"version helper", write_json(ErrorResponse::make(3, invalid_jsonrpc_version())),
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
        {"method helper", write_json(ErrorResponse::make(4, unsupported_method("conversation.nope"))),
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Unsupported method: conversation.nope"}})"},
        {"notification", write_json(Notification{"2.0", "event.x", parse("[1]")}),
         R"({"jsonrpc":"2.0","method":"event.x","params":[1]})"},
        {"notification without params", write_json(Notification{"2.0", "event.x", std::nullopt}),
         R"({"jsonrpc":"2.0","method":"event.x"})"},
        {"control characters escaped", write_json(SuccessResponse::make("\n", "\t\x01")),
         R"({"jsonrpc":"2.0","id":"\n","result":"\t\u0001"})"},
    };
    // The written texts were produced while the table was built, so this loop only compares; a
    // writer that threw would end the test before any trace is set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

TEST(JsonRpcWrite, InvalidUtf8IsReplacedNotThrown) {
    // Both the id and the result hold a byte that cannot start a UTF-8 sequence.
    auto text = write_json(SuccessResponse::make(std::string("a\xff"), std::string("b\xfe")));
    // Each bad byte becomes the three-byte UTF-8 replacement character U+FFFD, and the call
    // returns text instead of throwing.
    EXPECT_EQ(text, "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\",\"result\":\"b\xef\xbf\xbd\"}");
}

TEST(JsonRpcWrite, MessagePackOfASmallRequest) {
    // 83 map of 3, a7 "jsonrpc", a3 "2.0", a2 "id", 01, a6 "method", a4 "ping"
    EXPECT_EQ(hex(write_msgpack(Request::make(1, "ping"))),
              "83 a7 6a 73 6f 6e 72 70 63 a3 32 2e 30 a2 69 64 01 a6 6d 65 74 68 6f 64 a4 70 69 6e 67");
    // 84 map of 4; id -200 as int16 d1 ff 38; a6 "params" then {"a": nil}
    EXPECT_EQ(hex(write_msgpack(Request::make(-200, "m", parse(R"({"a":null})")))),
              "84 a7 6a 73 6f 6e 72 70 63 a3 32 2e 30 a2 69 64 d1 ff 38 a6 6d 65 74 68 6f 64 a1 6d "
              "a6 70 61 72 61 6d 73 81 a1 61 c0");
    // Null id is nil; a present null params is nil under its key.
    EXPECT_EQ(hex(write_msgpack(Request::make(Null{}, "m", Json(nullptr)))),
              "84 a7 6a 73 6f 6e 72 70 63 a3 32 2e 30 a2 69 64 c0 a6 6d 65 74 68 6f 64 a1 6d "
              "a6 70 61 72 61 6d 73 c0");
}

// The three outputs of one record must agree, so a change to the key order in one writer shows up
// here as a mismatch with the others.
TEST(JsonRpcWrite, MessagePackAndOrderedJsonMatchTheJsonText) {
    // Decoding the MessagePack into an order-keeping value must give back the
    // JSON text byte for byte, and so must the ordered value.
    const Json nested = parse(R"({"z":[1,-2,{"y":null,"b":"ü"}],"a":1.5,"m":18446744073709551615})");
    // One record's three renderings side by side, all produced from the same value.
    struct Forms {
        std::string name;
        Bytes msgpack;
        std::string text;
        OrderedJson value;
    };
    std::vector<Forms> records;
    // A generic lambda, so one helper accepts every message type whose writers exist for JSON
    // text, MessagePack and OrderedJson alike.
    auto add = [&](std::string name, const auto& record) {
        records.push_back({std::move(name), write_msgpack(record), write_json(record), to_ordered_json(record)});
    };
    // The nested value carries a float, a non-ASCII string, a null and 18446744073709551615, the
    // largest unsigned 64-bit value, which lies above any signed 64-bit id and must survive the
    // MessagePack path unchanged.
    add("request", Request::make("x-1", "m", nested));
    // 4294967296 is one past the largest unsigned 32-bit value, so the id needs a full 64-bit
    // integer encoding.
    add("request no params", Request::make(4294967296LL, "m"));
    add("success", SuccessResponse::make(Null{}, nested));
    add("error", ErrorResponse::make(-1, RpcError::make(-32602, "bad", nested)));
    add("error no data", ErrorResponse::make(1, RpcError::make(-32601, "nope")));
    add("response", Response(SuccessResponse::make(9, nullptr)));
    add("notification", Notification{"2.0", "event.y", nested});
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        // OrderedJson keeps keys in the order they were decoded, so this compares the order of
        // keys in the MessagePack maps with the order in the JSON text, not only the content.
        EXPECT_EQ(OrderedJson::from_msgpack(r.msgpack).dump(), r.text);
        EXPECT_EQ(r.value.dump(), r.text);
    }
}

TEST(JsonRpcWrite, MessagePackRoundTripThroughTheReaders) {
    // An error with data goes out as MessagePack and comes back through read_response, which must
    // give a Response equal to the original.
    auto error = ErrorResponse::make("r", RpcError::make(-32000, "adapter stdout closed", parse(R"({"k":[1]})")));
    auto back = read_response(Json::from_msgpack(write_msgpack(error)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Response(error));

    // The smallest signed 64-bit value is spelled -9223372036854775807LL - 1 because
    // 9223372036854775808 has no signed 64-bit literal to negate.
    auto success = SuccessResponse::make(-9223372036854775807LL - 1, parse(R"({"a":[true,null]})"));
    back = read_response(Json::from_msgpack(write_msgpack(success)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Response(success));
}

// --- Response reader --------------------------------------------------------

TEST(JsonRpcResponse, ReadsByShapeAndWritesBack) {
    // A Case holds the reply given to read_response and what write_json must make of it.
    struct Case {
        const char* input;
        const char* written;  // nullptr: the whole reply is refused
    };
    // Reading goes by shape: a result key makes a success and any error beside it is ignored;
    // otherwise error must be an object with an integer code and a string message, or an array of
    // two or three items with optional data. Data that is null is dropped, unknown keys are
    // ignored, jsonrpc must be a string but its value is not checked, and the id follows the
    // RequestId rules.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{"b":1,"a":2}})", R"({"jsonrpc":"2.0","id":1,"result":{"a":2,"b":1}})"},
        {R"({"jsonrpc":"2.0","id":1,"result":null})", R"({"jsonrpc":"2.0","id":1,"result":null})"},
        // Both keys: a success, the error is dropped, even a malformed one.
        {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})", R"({"jsonrpc":"2.0","id":1,"result":1})"},
        {R"({"jsonrpc":"2.0","id":1,"result":1,"error":5})", R"({"jsonrpc":"2.0","id":1,"result":1})"},
        // The version is not compared here.
        {R"({"jsonrpc":"1.0","id":"a","result":[]})", R"({"jsonrpc":"1.0","id":"a","result":[]})"},
        {R"({"id":null,"extra":1,"jsonrpc":"","result":0})", R"({"jsonrpc":"","id":null,"result":0})"},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"gone","data":null}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"gone"}})"},
        {R"({"jsonrpc":"2.0","id":2,"error":{"data":{"x":1},"message":"m","code":7,"more":true}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":7,"message":"m","data":{"x":1}}})"},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":9223372036854775807,"message":"m"}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":9223372036854775807,"message":"m"}})"},
        {R"({"jsonrpc":"2.0","id":2,"error":[-32603,"m"]})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"m"}})"},
        {R"({"jsonrpc":"2.0","id":2,"error":[-32603,"m",[1]]})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"m","data":[1]}})"},
        {R"({"jsonrpc":"2.0","id":2,"error":[-32603,"m",null]})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"m"}})"},
        // Refused as a whole.
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000}})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":{"message":"m"}})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":1.5,"message":"m"}})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":1.0,"message":"m"}})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":"x","message":"m"}})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":9223372036854775808,"message":"m"}})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":5}})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":[1]})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":[1,"m",null,4]})", nullptr},
        {R"({"jsonrpc":"2.0","id":2,"error":null})", nullptr},
        {R"({"jsonrpc":"2.0","id":7.0,"result":1})", nullptr},
        {R"({"jsonrpc":"2.0","result":1})", nullptr},
        {R"({"id":1,"result":1})", nullptr},
        {R"({"jsonrpc":2.0,"id":1,"result":1})", nullptr},
        {R"({"jsonrpc":"2.0","id":1})", nullptr},
        {R"(["2.0",1,null])", nullptr},
        {R"("2.0")", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Each refused reply below fails as a whole, with no partial response to inspect.
        auto response = read_response(parse(c.input));
        if (c.written) {
            ASSERT_TRUE(response.has_value()) << response.error().message();
            EXPECT_EQ(write_json(*response), c.written);
        } else {
            ASSERT_FALSE(response.has_value());
            // Every refusal gives this one message naming the untagged Response enum, whatever
            // part of the reply was at fault.
            EXPECT_EQ(response.error().message(), "data did not match any variant of untagged enum Response");
        }
    }
}

TEST(JsonRpcResponse, TellsSuccessFromErrorAndKeepsTheId) {
    // Response is a std::variant, so holds_alternative tells which shape the reader chose.
    auto success = read_response(parse(R"({"jsonrpc":"2.0","id":"7","result":null})"));
    ASSERT_TRUE(success.has_value());
    ASSERT_TRUE(std::holds_alternative<SuccessResponse>(*success));
    EXPECT_TRUE(std::get<SuccessResponse>(*success).result.is_null());
    EXPECT_EQ(response_id(*success), RequestId("7"));

    auto error = read_response(parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32009,"message":"m","data":null}})"));
    ASSERT_TRUE(error.has_value());
    ASSERT_TRUE(std::holds_alternative<ErrorResponse>(*error));
    // The reply's "data":null is read as no data, so it equals an error made without any.
    EXPECT_EQ(std::get<ErrorResponse>(*error).error, RpcError::make(-32009, "m"));
    // response_id gives the id from either alternative, here the number 7 as opposed to the string
    // "7" above.
    EXPECT_EQ(response_id(*error), RequestId(7));
}

// --- Notification reader ------------------------------------------------------

TEST(JsonRpcNotification, ReadsOrRefuses) {
    // A Case either succeeds, holding the text written back, or fails, holding the exact error
    // message.
    struct Case {
        const char* input;
        std::string expected;  // the record written back, or the error message
        bool ok;
    };
    // Notifications ignore an id key and unknown keys, treat null params as absent, and do not
    // compare the version. Errors name the missing field or the type found; when jsonrpc is a
    // boolean and method is missing, the type of jsonrpc is the one reported.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"event.transcript_record","params":{"b":1,"a":2}})",
         R"({"jsonrpc":"2.0","method":"event.transcript_record","params":{"a":2,"b":1}})", true},
        {R"({"jsonrpc":"2.0","method":"m","params":null})", R"({"jsonrpc":"2.0","method":"m"})", true},
        {R"({"jsonrpc":"2.0","method":"m"})", R"({"jsonrpc":"2.0","method":"m"})", true},
        {R"({"jsonrpc":"2.0","method":"m","params":[1,"x"]})", R"({"jsonrpc":"2.0","method":"m","params":[1,"x"]})", true},
        {R"({"id":3,"extra":{"k":1},"method":"m","jsonrpc":"1.0"})", R"({"jsonrpc":"1.0","method":"m"})", true},
        {R"({"method":"m"})", "missing field `jsonrpc`", false},
        {R"({"jsonrpc":"2.0"})", "missing field `method`", false},
        {R"({"jsonrpc":5,"method":"m"})", "invalid type: integer `5`, expected a string", false},
        {R"({"jsonrpc":"2.0","method":null})", "invalid type: null, expected a string", false},
        {R"({"jsonrpc":2.0,"method":"m"})", "invalid type: floating point `2.0`, expected a string", false},
        {R"({"jsonrpc":"2.0","method":["m"]})", "invalid type: sequence, expected a string", false},
        {R"({"jsonrpc":true})", "invalid type: boolean `true`, expected a string", false},
        {R"("event")", "invalid type: string \"event\", expected struct Notification", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // A bare string fails with a message naming struct Notification, since it is neither a map
        // nor a sequence.
        auto notification = read_notification(parse(c.input));
        if (c.ok) {
            ASSERT_TRUE(notification.has_value()) << notification.error().message();
            EXPECT_EQ(write_json(*notification), c.expected);
        } else {
            ASSERT_FALSE(notification.has_value());
            EXPECT_EQ(notification.error().message(), c.expected);
        }
    }
}

// --- Incoming requests of the RPC namespaces ------------------------------------

TEST(JsonRpcIncomingRequest, ReadsMapsAndSequences) {
    // A Case lists the fields expected after reading, the id kept as JSON text so numbers, strings
    // and null compare the same way.
    struct Case {
        const char* input;
        const char* jsonrpc;
        std::string id;  // as written in JSON
        const char* method;
        const char* params;
    };
    // Absent params read as an empty object, so params is always an object on success. Besides a
    // map, a positional array of jsonrpc, id, method and optional params is accepted.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"conversation.get","params":{"conversation_id":"c"}})", "2.0", "1",
         "conversation.get", R"({"conversation_id":"c"})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"conversation.list"})", "2.0", "\"a\"", "conversation.list", "{}"},
        {R"({"jsonrpc":"2.0","id":null,"method":"m","params":{},"other":[1]})", "2.0", "null", "m", "{}"},
        // The version is compared by the dispatcher, not here.
        {R"({"jsonrpc":"1.0","id":-3,"method":"m"})", "1.0", "-3", "m", "{}"},
        {R"(["2.0",5,"m",{"k":true}])", "2.0", "5", "m", R"({"k":true})"},
        {R"(["2.0","x","m"])", "2.0", "\"x\"", "m", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto request = read_incoming_request(parse(c.input));
        ASSERT_TRUE(request.has_value()) << request.error().message();
        EXPECT_EQ(request->jsonrpc, c.jsonrpc);
        // write_json gives the id in its JSON form, so 1 and "1" stay distinct here.
        EXPECT_EQ(write_json(request->id), c.id);
        EXPECT_EQ(request->method, c.method);
        ASSERT_TRUE(request->params.is_object());
        EXPECT_EQ(request->params.dump(), c.params);
    }
}

TEST(JsonRpcIncomingRequest, RefusesBrokenPayloads) {
    struct Case {
        const char* input;
        const char* message;
    };
    // Unlike a notification, null params are refused here, as are arrays and strings, because a
    // request's params must be a map. An array needs three or four items: two gives a length error
    // naming four, five asks for fewer.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"m"})", "missing field `id`"},
        {R"({"id":1,"method":"m"})", "missing field `jsonrpc`"},
        {R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})", "invalid type: null, expected a map"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1]})", "invalid type: sequence, expected a map"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","params":"p"})", "invalid type: string \"p\", expected a map"},
        {R"({"jsonrpc":"2.0","id":7.0,"method":"m"})", "data did not match any variant of untagged enum RequestId"},
        {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})",
         "data did not match any variant of untagged enum RequestId"},
        {R"({"jsonrpc":2,"id":1,"method":"m"})", "invalid type: integer `2`, expected a string"},
        {R"({"jsonrpc":"2.0","id":1,"method":false})", "invalid type: boolean `false`, expected a string"},
        {R"(["2.0",1])", "invalid length 2, expected struct IncomingRequest with 4 elements"},
        {R"([])", "invalid length 0, expected struct IncomingRequest with 4 elements"},
        {R"(["2.0",1,"m",{},5])", "invalid length 5, expected fewer elements in array"},
        {R"(["2.0",1,"m",null])", "invalid type: null, expected a map"},
        {R"(["2.0",true,"m"])", "data did not match any variant of untagged enum RequestId"},
        {R"([2,1,"m"])", "invalid type: integer `2`, expected a string"},
        {R"("rpc")", "invalid type: string \"rpc\", expected struct IncomingRequest"},
        {R"(null)", "invalid type: null, expected struct IncomingRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto request = read_incoming_request(parse(c.input));
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().message(), c.message);
    }
}

// The second argument to read_incoming_request is the decoder's list of keys it saw more than
// once.
TEST(JsonRpcIncomingRequest, RepeatedKeysFromTheDecoder) {
    // The decoded object holds one value per key; the decoder names the keys
    // that came more than once. Only the request's own fields count.
    struct Case {
        const char* input;
        std::vector<std::string> repeated;
        const char* message;  // nullptr: the request reads
    };
    // Only jsonrpc, id, method and params count, matched by exact name, so "x", "Id" and "id " are
    // ignored; a repeated field is reported before a missing one such as id, and a sequence is
    // never affected.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"m"})", {"id"}, "duplicate field `id`"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m"})", {"jsonrpc"}, "duplicate field `jsonrpc`"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m"})", {"method"}, "duplicate field `method`"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", {"params"}, "duplicate field `params`"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","x":1})", {"x", "method"}, "duplicate field `method`"},
        // Before any other fault of the object, as the reader meets it first.
        {R"({"jsonrpc":"2.0","method":"m"})", {"method"}, "duplicate field `method`"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","x":1})", {"x"}, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"m"})", {"Id", "id "}, nullptr},
        // A sequence has no keys to repeat.
        {R"(["2.0",1,"m"])", {"id"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // c.repeated stands for what the decoder reported while building this object.
        auto request = read_incoming_request(parse(c.input), c.repeated);
        if (!c.message) {
            EXPECT_TRUE(request.has_value()) << request.error().message();
            continue;
        }
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().message(), c.message);
    }
}

TEST(JsonRpcIncomingRequest, ReadsTheMessagePackPayload) {
    // {"jsonrpc":"2.0","id":-1,"method":"m","params":{"a":1}} as the MessagePack
    // parser hands it over, and the same with a float64 id.
    const Bytes good = bytes_of({0x84, 0xa7, 'j', 's', 'o', 'n', 'r', 'p', 'c', 0xa3, '2', '.', '0', 0xa2, 'i', 'd', 0xff,
                                 0xa6, 'm', 'e', 't', 'h', 'o', 'd', 0xa1, 'm', 0xa6, 'p', 'a', 'r', 'a', 'm', 's', 0x81,
                                 0xa1, 'a', 0x01});
    // The bytes decode to a map whose id is a one-byte negative integer, so the request reads with
    // id -1 and params {"a":1}.
    auto request = read_incoming_request(Json::from_msgpack(good));
    ASSERT_TRUE(request.has_value()) << request.error().message();
    // IncomingRequest compares as a whole, so all four fields are checked at once.
    EXPECT_EQ(*request, (IncomingRequest{"2.0", RequestId(-1), "m", parse(R"({"a":1})")}));

    Bytes float_id = good;
    // Offset 16 holds the one-byte id value: 1 byte of map header, 8 for the key jsonrpc, 4 for
    // "2.0" and 3 for the key id come before it.
    float_id.erase(float_id.begin() + 16);
    const Bytes f64_one = bytes_of({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0});
    // The nine bytes of f64_one take the place of that one byte, so only the id's encoding
    // changes.
    float_id.insert(float_id.begin() + 16, f64_one.begin(), f64_one.end());
    request = read_incoming_request(Json::from_msgpack(float_id));
    ASSERT_FALSE(request.has_value());
    // A float id is refused with the same message as a JSON 7.0, whatever value it holds.
    EXPECT_EQ(request.error().message(), "data did not match any variant of untagged enum RequestId");
}

}  // namespace
}  // namespace zel::jsonrpc
