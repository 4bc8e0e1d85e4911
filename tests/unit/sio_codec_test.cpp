// Engine.IO framing and the two Socket.IO packet parsers, checked against
// bytes captured between the Node client and the Node server.
#include "sio/engine_codec.hpp"
#include "sio/ordered.hpp"
#include "sio/parser.hpp"
#include "tests/support/source_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zel::sio {
namespace {

namespace stdfs = std::filesystem;
using eio::PacketType;

// ---------------------------------------------------------------------------
// Helpers

std::string unhex(std::string_view hex) {
    // Each pair of hex digits becomes one byte, high digit first, so "0a1f" gives the bytes 0x0a
    // and 0x1f. The loop runs while i + 1 < size, so a trailing odd digit is dropped and an empty
    // string gives an empty result. Only hex digits are expected: other characters are not
    // checked.
    std::string out;
    out.reserve(hex.size() / 2);
    // Digits map through c - '0'. For letters, c | 0x20 folds upper case to lower case, so 'A' and
    // 'a' both give 'a' - 'a' + 10 = 10, and 'F' gives 15.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// Writes two lower-case hex digits per byte, high nibble first. It is used in failure messages for
// bodies with control bytes, and to compare MessagePack output with captured hex. The unsigned
// char loop variable keeps bytes above 0x7f from going negative before the shift, so 0xff gives
// "ff" and 0x00 gives "00".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Wraps raw bytes as a JSON binary value. Both decoders are expected to hand binary back in this
// form, whether it came from a JSON attachment or from an inline MessagePack bin.
Json bin(std::initializer_list<uint8_t> bytes) { return Json::binary(std::vector<uint8_t>(bytes)); }

// Fills type, namespace, data and id in that order and value-initialises the trailing member. Both
// data and id default to absent, which is how packets without them are expected to decode.
Packet pk(PacketKind type, std::string nsp, std::optional<Json> data = std::nullopt,
          std::optional<uint64_t> id = std::nullopt) {
    return Packet{type, std::move(nsp), std::move(data), id, {}};
}
// Lets a case write its data as JSON text, close to the wire form. Json::parse throws on malformed
// text, so a typo in a case stops the test with an exception instead of comparing against the
// wrong value.
Packet pk(PacketKind type, std::string nsp, const char* data_json, std::optional<uint64_t> id = std::nullopt) {
    return pk(type, std::move(nsp), std::optional<Json>(Json::parse(data_json)), id);
}

// The byte vector from nlohmann's writer is copied into a std::string so it can serve as a
// WireMessage payload. It can also be concatenated with the hand-built pieces of mp_map and
// mp_array.
std::string msgpack_of(const Json& j) {
    auto bytes = Json::to_msgpack(j);
    return std::string(bytes.begin(), bytes.end());
}

// The flag comes first in WireMessage: false marks a text message and true a binary one, as in
// binary() below.
WireMessage text(std::string s) { return WireMessage{false, std::move(s)}; }
WireMessage binary(std::string bytes) { return WireMessage{true, std::move(bytes)}; }

// Builds a one-line form of a packet for failure output, with the type as its integer value. The
// id and data are added only when present, so a bare disconnect prints as "{type 1, nsp /}" and an
// event adds ", id 0, data [...]".
std::string describe(const Packet& p) {
    std::string s = "{type " + std::to_string(static_cast<int>(p.type)) + ", nsp " + p.nsp;
    if (p.id) s += ", id " + std::to_string(*p.id);
    if (p.data) s += ", data " + p.data->dump();
    return s + "}";
}

// Each field has its own expectation, so a failure names the field that differs. Only the data
// mismatch prints both packets whole, because data is the field too long to read from the bare
// values. Fields other than these four are checked directly by the tests that need them.
void expect_same(const Packet& actual, const Packet& expected, const std::string& where) {
    EXPECT_EQ(actual.type, expected.type) << where;
    EXPECT_EQ(actual.nsp, expected.nsp) << where;
    EXPECT_EQ(actual.id, expected.id) << where;
    EXPECT_EQ(actual.data, expected.data) << where << "\n  actual   " << describe(actual) << "\n  expected "
                                         << describe(expected);
}

// Feeds every message; all but the last must leave the packet incomplete.
Result<Packet> decode_all(ParserKind parser, const std::vector<WireMessage>& messages) {
    // A new decoder per call, so no partial attachment state carries over from one case to the
    // next.
    auto decoder = make_decoder(parser);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // feed yields an error, an empty optional while the packet still waits for messages, or
        // the finished packet.
        auto r = decoder->feed(messages[i]);
        if (!r) return std::unexpected(r.error());
        if (i + 1 < messages.size()) {
            // A packet that finishes early would leave later messages to start a new packet, which
            // is not what a case with several messages describes.
            if (r->has_value()) return fail("packet complete before its last message");
        } else if (!r->has_value()) {
            return fail("packet still incomplete after its last message");
        }
        // Reached only on the last message, which the check above has just shown to hold a packet.
        // An empty message list skips the loop and reaches the failure below.
        if (i + 1 == messages.size()) return std::move(**r);
    }
    return fail("no messages");
}

// Our text against a captured one. nlohmann writes object keys sorted where
// Node keeps insertion order, so bytes must match exactly whenever the captured
// JSON is already in that order, and otherwise the prefix must match exactly
// and the JSON as a value.
void expect_wire_text(const std::string& ours, const std::string& captured) {
    // The JSON part starts at the first '[', '{' or '"'. std::min turns npos into the full length,
    // so a text with no JSON has an empty tail. For example, "3/chat,7[]" splits into "3/chat,7"
    // and "[]", while "1/chat," is all prefix.
    const auto split = [](const std::string& s) { return std::min(s.find_first_of("[{\""), s.size()); };
    const std::size_t a = split(ours), b = split(captured);
    const std::string captured_json = captured.substr(b);
    // The exact byte comparison applies when the captured JSON equals nlohmann's own compact dump
    // of it. A single-key object like {"sid":...} qualifies. {"text":"héllo","n":1} does not,
    // because the dump puts "n" first, so it falls through to comparing the JSON as values.
    if (captured_json.empty() || Json::parse(captured_json).dump() == captured_json) {
        EXPECT_EQ(ours, captured);
        return;
    }
    // The prefix holds the type digit, namespace, attachment count and id, and none of these
    // depends on key order, so it must match byte for byte.
    EXPECT_EQ(ours.substr(0, a), captured.substr(0, b)) << ours;
    EXPECT_EQ(Json::parse(ours.substr(a)), Json::parse(captured_json)) << ours;
}

// ---------------------------------------------------------------------------
// Engine.IO

TEST(SioCodecEngine, FramesFromCaptures) {
    // Each case pairs a frame and its binary flag with the eio::Packet that decoding must give:
    // type, binary flag, then data.
    struct Case {
        std::string frame;
        bool binary;
        eio::Packet packet;
    };
    // The open payload is kept as the packet's data text, not parsed, so the expected data is the
    // same string without the leading "0".
    const std::string open =
        R"({"sid":"awHilSwp63njqPXWAAAA","upgrades":[],"pingInterval":1500,"pingTimeout":1000,"maxPayload":1000000})";
    // In a text frame the first character is the Engine.IO type digit and the rest is the data, so
    // "42/chat,..." becomes a message with data "2/chat,...". A binary frame has no type byte and
    // is always a message whose data is the whole frame.
    const std::vector<Case> cases = {
        {"0" + open, false, {PacketType::open, false, open}},
        {"40", false, {PacketType::message, false, "0"}},
        {R"(42/chat,0["echo",{"text":"héllo","n":1}])", false,
         {PacketType::message, false, R"(2/chat,0["echo",{"text":"héllo","n":1}])"}},
        {"2", false, {PacketType::ping, false, ""}},
        {"3", false, {PacketType::pong, false, ""}},
        {"2probe", false, {PacketType::ping, false, "probe"}},
        {"3probe", false, {PacketType::pong, false, "probe"}},
        {"5", false, {PacketType::upgrade, false, ""}},
        {"6", false, {PacketType::noop, false, ""}},
        {"1", false, {PacketType::close, false, ""}},
        {unhex("010203"), true, {PacketType::message, true, unhex("010203")}},
        {unhex("82a47479706501a36e7370a52f63686174"), true,
         {PacketType::message, true, unhex("82a47479706501a36e7370a52f63686174")}},
    };
    for (const auto& c : cases) {
        auto p = eio::decode_frame(c.frame, c.binary);
        ASSERT_TRUE(p) << c.frame << ": " << p.error().full();
        EXPECT_EQ(*p, c.packet) << c.frame;
        // Only text frames are written back through encode_text. Binary frames are checked on the
        // decode side only.
        if (!c.binary) {
            EXPECT_EQ(eio::encode_text(*p), c.frame);
        }
    }
    // Node's Engine.IO server also takes "b" + base64 in a text frame.
    auto b = eio::decode_frame("bAQID", false);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (eio::Packet{PacketType::message, true, unhex("010203")}));

    // Rejected are an empty frame, a type digit outside the set above, a non-digit type, and a "b"
    // frame whose base64 is cut short.
    for (std::string bad : {"", "7", "x", "bAQ"}) EXPECT_FALSE(eio::decode_frame(bad, false)) << bad;
}

// A polling body joins packets with the 0x1e separator. Text packets are the type digit plus data.
// Binary packets are "b" plus base64 of the bytes, which is how several binary MessagePack frames
// can share one body.
TEST(SioCodecEngine, PollingBodiesFromCaptures) {
    using P = eio::Packet;
    const std::string open =
        R"({"sid":"M6vE2QC-NwGxiWpHAAAA","upgrades":["websocket"],"pingInterval":1500,"pingTimeout":1000,"maxPayload":1000000})";
    struct Case {
        std::string body;
        std::vector<P> packets;
    };
    // Adjacent literals such as "6\x1e" "1" are split on purpose. A C++ hex escape takes every hex
    // digit that follows it, so "\x1e1" would be read as one out-of-range escape instead of the
    // separator followed by '1'.
    const std::vector<Case> cases = {
        {"0" + open, {{PacketType::open, false, open}}},
        {"40", {{PacketType::message, false, "0"}}},
        {R"(40{"sid":"QP4MnK20hRgXsZiSAAAA"})", {{PacketType::message, false, R"(0{"sid":"QP4MnK20hRgXsZiSAAAA"})"}}},
        {"2", {{PacketType::ping, false, ""}}},
        {"3", {{PacketType::pong, false, ""}}},
        {"1", {{PacketType::close, false, ""}}},
        {"6\x1e" "1", {{PacketType::noop, false, ""}, {PacketType::close, false, ""}}},
        {"bg6R0eXBlAKRkYXRh1AAAo25zcKEv",
         {{PacketType::message, true, unhex("83a47479706500a464617461d40000a36e7370a12f")}}},
        {"bg6R0eXBlAKRkYXRhgqNzaWS0OGV2RFlPdmZ3QVZtbnBzakFBQUKjcGlk1AAAo25zcKUvY2hhdA==",
         {{PacketType::message, true,
           unhex("83a47479706500a46461746182a3736964b438657644594f76667741566d6e70736a41414142a3706964d40000a36e7370"
                 "a52f63686174")}}},
        {"42/chat,[\"ask_me\"]\x1e" R"(451-/chat,1["echo",{"_placeholder":true,"num":0}])" "\x1e" "bAQID",
         {{PacketType::message, false, R"(2/chat,["ask_me"])"},
          {PacketType::message, false, R"(51-/chat,1["echo",{"_placeholder":true,"num":0}])"},
          {PacketType::message, true, unhex("010203")}}},
        {"bhKR0eXBlAqRkYXRhkqpzZXJ2ZXJfYXNrKqJpZACjbnNwpS9jaGF0\x1e"
         "bhKJpZAGkdHlwZQOkZGF0YZGCom9rw6RlY2hvxAMBAgOjbnNwpS9jaGF0",
         {{PacketType::message, true,
           unhex("84a47479706502a46461746192aa7365727665725f61736b2aa2696400a36e7370a52f63686174")},
          {PacketType::message, true,
           unhex("84a2696401a47479706503a4646174619182a26f6bc3a46563686fc403010203a36e7370a52f63686174")}}},
        // An empty binary message is a lone "b"; an empty text message a lone "4".
        {"b\x1e" "4", {{PacketType::message, true, ""}, {PacketType::message, false, ""}}},
    };
    for (const auto& c : cases) {
        // The whole body must split into exactly these packets in order, with text and binary
        // flags kept apart.
        auto packets = eio::decode_payload(c.body);
        ASSERT_TRUE(packets) << c.body << ": " << packets.error().full();
        EXPECT_EQ(*packets, c.packets) << c.body;
        std::string body;
        // Appending the packets in order must rebuild the captured body byte for byte, so the
        // separators the appender writes between packets must land exactly where the capture has
        // them.
        for (const auto& p : c.packets) eio::append_to_payload(body, p);
        EXPECT_EQ(body, c.body);
        // The same from each packet's data cut in parts (a frame's head, its
        // shared body, its tail): base64 runs across the seams.
        std::string from_parts;
        for (const auto& p : c.packets) {
            const std::string_view d = p.data;
            // cut is 1 unless the data is empty, and mid is at least cut. For 21 bytes the parts
            // are [0,1), [1,10) and [10,21). For one byte they are "x", "" and "". For empty data
            // all three parts are empty. Part lengths that are not multiples of three make the
            // base64 writer carry leftover bytes from one part into the next.
            const size_t cut = std::min<size_t>(1, d.size()), mid = std::max(cut, d.size() / 2);
            const std::array<std::string_view, 3> parts{d.substr(0, cut), d.substr(cut, mid - cut), d.substr(mid)};
            eio::append_to_payload(from_parts, p.type, p.binary, parts);
        }
        EXPECT_EQ(from_parts, c.body);
    }
}

TEST(SioCodecEngine, RejectsBadPollingBodies) {
    // Each body must fail as a whole. A good packet before the bad one is not returned on its own,
    // as "40\x1e" "7" shows.
    for (std::string_view bad : {
             "",                 // nothing
             "\x1e",             // two empty packets
             "40\x1e",           // trailing separator
             "40\x1e\x1e" "2",   // empty packet inside
             "9",                // unknown type
             "40\x1e" "7",       // unknown type after a good packet
             "bAQ",              // truncated base64
             "bAQIDB",           // truncated base64
             "bAQ=D",            // padding inside
             "bA===",            // too much padding
             "bAQ!D",            // not in the alphabet
             "bAQ-_",            // URL-safe alphabet
         }) {
        // The body is printed as hex because several bodies hold the 0x1e separator, which would
        // not show in a failure message.
        EXPECT_FALSE(eio::decode_payload(bad)) << hex(bad);
    }
}

TEST(SioCodecEngine, Base64) {
    // These are the standard base64 alphabet with '=' padding. The last vector's two bytes encode
    // to "+/8=", which exercises the two symbols beyond letters and digits.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {unhex("fbff"), "+/8="},
    };
    for (const auto& [raw, b64] : vectors) {
        EXPECT_EQ(eio::base64_encode(raw), b64);
        auto back = eio::base64_decode(b64);
        ASSERT_TRUE(back) << b64;
        EXPECT_EQ(*back, raw);
    }
    std::string all;
    // Every byte value from 255 down to 0, so the round trip below covers all 256 inputs to the
    // encoder's table.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
    // n runs over 254, 255 and 256, which leave remainders 2, 0 and 1 when divided by three. The
    // encoding therefore ends with one '=', no padding, and two '=' respectively.
    for (std::size_t n = all.size() - 2; n <= all.size(); ++n) {
        auto back = eio::base64_decode(eio::base64_encode(all.substr(0, n)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, all.substr(0, n));
    }
    // The decoder is strict. It refuses missing padding ("Zg", "Zm9"), padding before or between
    // data, four pad characters alone, a trailing newline, and any byte outside the alphabet.
    // Input is therefore never cut short or skipped over.
    for (std::string_view bad : {"Zg", "Zg=", "Zm9", "=Zm9", "Zm=v", "Z===", "====", "Zm9v\n", "Zm9\xff", "Zm!="})
        EXPECT_FALSE(eio::base64_decode(bad)) << bad;
}

// ---------------------------------------------------------------------------
// JSON text parser

struct TextCase {
    // The Socket.IO text after the Engine.IO "4" has been removed, as it is passed to the JSON
    // decoder.
    std::string wire;  // an Engine.IO message's text, without its "4"
    Packet packet;
    // When false, the case is only decoded, because the encoder writes the same packet in a
    // different form.
    bool from_capture = true;  // our encoder must write it back
};

std::vector<TextCase> text_cases() {
    using K = PacketKind;
    // The wire form is a type digit, then an optional namespace ending in a comma, then an
    // optional decimal id, then JSON data. With no namespace the packet gets "/", as in
    // "2[\"hello\"]". The id may reach UINT64_MAX, and the reject table shows that one more is
    // refused. "0/random" without a comma still decodes, taking the namespace to the end of the
    // text.
    return {
        // Client to server.
        {"0", pk(K::connect, "/")},
        {R"(0/chat,{"token":"secret"})", pk(K::connect, "/chat", R"({"token":"secret"})")},
        {R"(2/chat,0["echo",{"text":"héllo","n":1}])", pk(K::event, "/chat", R"(["echo",{"text":"héllo","n":1}])", 0)},
        {R"(2/chat,["shout",{"seq":1}])", pk(K::event, "/chat", R"(["shout",{"seq":1}])")},
        {R"(2/chat,["ask_me"])", pk(K::event, "/chat", R"(["ask_me"])")},
        {R"(3/chat,0["answer-42"])", pk(K::ack, "/chat", R"(["answer-42"])", 0)},
        {"0/chat2,", pk(K::connect, "/chat2")},
        {R"(2["hello"])", pk(K::event, "/", R"(["hello"])")},
        {"1", pk(K::disconnect, "/")},
        // Server to client.
        {R"(0{"sid":"bmOTkfuXNGPinEUaAAAA"})", pk(K::connect, "/", R"({"sid":"bmOTkfuXNGPinEUaAAAA"})")},
        {R"(0/chat,{"sid":"GtIYySTZw2nzpVQpAAAB"})", pk(K::connect, "/chat", R"({"sid":"GtIYySTZw2nzpVQpAAAB"})")},
        {R"(3/chat,0[{"ok":true,"echo":{"text":"héllo","n":1}}])",
         pk(K::ack, "/chat", R"([{"ok":true,"echo":{"text":"héllo","n":1}}])", 0)},
        {R"(2/chat,0["server_ask",42])", pk(K::event, "/chat", R"(["server_ask",42])", 0)},
        {R"(2/chat,["got_answer","answer-42"])", pk(K::event, "/chat", R"(["got_answer","answer-42"])")},
        {R"(4/chat2,{"message":"Invalid namespace"})", pk(K::connect_error, "/chat2", R"({"message":"Invalid namespace"})")},
        {R"(4/chat,{"message":"unauthorized","data":{"reason":"bad token"}})",
         pk(K::connect_error, "/chat", R"({"message":"unauthorized","data":{"reason":"bad token"}})")},
        {"1/chat,", pk(K::disconnect, "/chat")},
        {"3/chat,7[]", pk(K::ack, "/chat", "[]", 7)},
        {R"(2/chat,18446744073709551615[1,"x"])", pk(K::event, "/chat", R"([1,"x"])", UINT64_MAX)},
        {R"(4"not allowed")", pk(K::connect_error, "/", R"("not allowed")")},
        // Accepted on input, written differently.
        {"0/random", pk(K::connect, "/random"), false},
        {R"(2/chat,[ "a" , {"b" : [1.5, null]} ])", pk(K::event, "/chat", R"(["a",{"b":[1.5,null]}])"), false},
    };
}

TEST(SioCodecJson, DecodesCapturedPackets) {
    // Each case is one text message, so decode_all also requires the packet to finish on that
    // single message.
    for (const auto& c : text_cases()) {
        auto p = decode_all(ParserKind::json, {text(c.wire)});
        ASSERT_TRUE(p) << c.wire << ": " << p.error().full();
        expect_same(*p, c.packet, c.wire);
    }
}

TEST(SioCodecJson, EncodesLikeTheNodeServer) {
    for (const auto& c : text_cases()) {
        if (!c.from_capture) continue;
        // A packet with no binary data must come out as exactly one text message. Its text is then
        // checked against the capture, allowing for key order as described at expect_wire_text.
        auto out = encode(ParserKind::json, c.packet);
        ASSERT_EQ(out.size(), 1u) << c.wire;
        EXPECT_FALSE(out[0].binary);
        expect_wire_text(out[0].data, c.wire);
    }
    // Null data is left out, as JSON.stringify's caller does.
    EXPECT_EQ(encode(ParserKind::json, pk(PacketKind::connect, "/chat", Json(nullptr)))[0].data, "0/chat,");
    // Invalid UTF-8 is replaced rather than thrown on.
    auto out = encode(ParserKind::json, pk(PacketKind::event, "/", Json::array({"ev", std::string("a\xff" "b")})));
    EXPECT_EQ(out[0].data, "2[\"ev\",\"a\xef\xbf\xbd" "b\"]");
}

TEST(SioCodecJson, BinaryAttachmentsFromCaptures) {
    // Client to server: one text message, then the attachment.
    auto p = decode_all(ParserKind::json,
                        {text(R"(51-/chat,1["echo",{"_placeholder":true,"num":0}])"), binary(unhex("010203"))});
    ASSERT_TRUE(p) << p.error().full();
    expect_same(*p, pk(PacketKind::event, "/chat", Json::array({"echo", bin({1, 2, 3})}), 1), "captured binary event");

    // Server to client: the ACK carrying the buffer back.
    auto out = encode(ParserKind::json,
                      pk(PacketKind::ack, "/chat", Json::array({{{"ok", true}, {"echo", bin({1, 2, 3})}}}), 1));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].binary);
    expect_wire_text(out[0].data, R"(61-/chat,1[{"ok":true,"echo":{"_placeholder":true,"num":0}}])");
    EXPECT_EQ(out[1], binary(unhex("010203")));
}

TEST(SioCodecJson, BinaryRoundTrip) {
    // Four binary values, one of them empty, at different depths of arrays and objects.
    const Json data = Json::array({
        "upload",
        {{"a", bin({1})}, {"list", Json::array({bin({2, 3}), {{"deep", bin({})}}, "text"})}},
        bin({255, 0, 254}),
    });
    for (auto kind : {PacketKind::event, PacketKind::ack}) {
        const Packet packet = pk(kind, "/", data, 9);
        auto out = encode(ParserKind::json, packet);
        // Five messages: the text head and one binary message per binary value.
        ASSERT_EQ(out.size(), 5u);
        const char type = kind == PacketKind::event ? '5' : '6';
        // Placeholders are numbered in the order a depth-first, left-to-right walk meets the
        // bytes: "a" is 0, the first element of "list" is 1, "deep" is 2 and the last array
        // element is 3. "4-9" gives four attachments and id 9. The "/" namespace is left out of
        // the text.
        EXPECT_EQ(out[0].data, std::string(1, type) +
                                   R"(4-9["upload",{"a":{"_placeholder":true,"num":0},"list":[{"_placeholder":true,"num":1},)"
                                   R"({"deep":{"_placeholder":true,"num":2}},"text"]},{"_placeholder":true,"num":3}])");
        EXPECT_EQ(out[1], binary(unhex("01")));
        EXPECT_EQ(out[2], binary(unhex("0203")));
        // An empty binary value still takes its own, empty attachment message, so the count and
        // numbering stay aligned.
        EXPECT_EQ(out[3], binary(""));
        EXPECT_EQ(out[4], binary(unhex("ff00fe")));

        // Decoding the encoder's own output must give back the event or ack kind given to it, with
        // the bytes back in place.
        auto back = decode_all(ParserKind::json, out);
        ASSERT_TRUE(back) << back.error().full();
        expect_same(*back, packet, "round trip");
    }

    // One attachment referenced twice, and a decoder reused after a packet.
    auto decoder = make_decoder(ParserKind::json);
    // The count says one attachment, but two placeholders name number 0. Both must receive the
    // same bytes.
    ASSERT_TRUE(decoder->feed(text(R"(51-["x",{"_placeholder":true,"num":0},[{"_placeholder":true,"num":0}]])")));
    // The bytes 'A' and 'B' complete the packet, since only one attachment was announced.
    auto r = decoder->feed(binary("AB"));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->data, Json::array({"x", bin({'A', 'B'}), Json::array({bin({'A', 'B'})})}));
    // After a finished packet the decoder must accept a fresh, unrelated text packet, so its
    // attachment state is cleared once a packet is handed out.
    r = decoder->feed(text(R"(2["next"])"));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->data, Json::array({"next"}));
}

// ---------------------------------------------------------------------------
// MessagePack parser

struct FrameCase {
    // A captured frame as hex, converted with unhex before it is fed.
    std::string hex;
    Packet packet;
};

// Each frame is one binary message holding one whole packet. The last two carry bytes inline and
// must decode to event and ack kinds with bin values and id 1, not to attachment kinds.
std::vector<FrameCase> msgpack_cases() {
    using K = PacketKind;
    // The JSON object shared by the echo event and its ack, parsed again in each case that uses
    // it.
    const auto echo = R"({"text":"héllo","n":1})";
    return {
        {"83a47479706500a464617461d40000a36e7370a12f", pk(K::connect, "/")},
        {"83a47479706500a46461746181a5746f6b656ea6736563726574a36e7370a52f63686174",
         pk(K::connect, "/chat", R"({"token":"secret"})")},
        {"83a47479706500a46461746182a3736964b44a324b413430706f7a414734586a6d4b41414141a3706964d40000a36e7370a12f",
         pk(K::connect, "/", R"({"sid":"J2KA40pozAG4XjmKAAAA"})")},
        {"83a47479706500a46461746182a3736964b4365a505a79754c4975736b56705a555041414142a3706964d40000a36e7370a52f6368"
         "6174",
         pk(K::connect, "/chat", R"({"sid":"6ZPZyuLIuskVpZUPAAAB"})")},
        {"85a47479706502a46461746192a46563686f82a474657874a668c3a96c6c6fa16e01a76f7074696f6e7381a8636f6d7072657373c3"
         "a2696400a36e7370a52f63686174",
         pk(K::event, "/chat", Json::array({"echo", Json::parse(echo)}), 0)},
        {"84a2696400a47479706503a4646174619182a26f6bc3a46563686f82a474657874a668c3a96c6c6fa16e01a36e7370a52f63686174",
         pk(K::ack, "/chat", Json::array({{{"ok", true}, {"echo", Json::parse(echo)}}}), 0)},
        {"84a47479706502a46461746192a573686f757481a373657101a76f7074696f6e7381a8636f6d7072657373c3a36e7370a52f636861"
         "74",
         pk(K::event, "/chat", R"(["shout",{"seq":1}])")},
        {"84a47479706502a46461746191a661736b5f6d65a76f7074696f6e7381a8636f6d7072657373c3a36e7370a52f63686174",
         pk(K::event, "/chat", R"(["ask_me"])")},
        {"83a47479706502a46461746192a46e65777381a373657101a36e7370a52f63686174", pk(K::event, "/chat", R"(["news",{"seq":1}])")},
        {"84a47479706502a46461746192aa7365727665725f61736b2aa2696400a36e7370a52f63686174",
         pk(K::event, "/chat", R"(["server_ask",42])", 0)},
        {"84a47479706503a2696400a46461746191a9616e737765722d3432a36e7370a52f63686174", pk(K::ack, "/chat", R"(["answer-42"])", 0)},
        {"83a47479706502a46461746192aa676f745f616e73776572a9616e737765722d3432a36e7370a52f63686174",
         pk(K::event, "/chat", R"(["got_answer","answer-42"])")},
        {"83a47479706500a464617461d40000a36e7370a62f6368617432", pk(K::connect, "/chat2")},
        {"83a47479706504a36e7370a62f6368617432a46461746181a76d657373616765b1496e76616c6964206e616d657370616365",
         pk(K::connect_error, "/chat2", R"({"message":"Invalid namespace"})")},
        {"83a47479706504a46461746182a76d657373616765ac756e617574686f72697a6564a46461746181a6726561736f6ea962616420746f"
         "6b656ea36e7370a52f63686174",
         pk(K::connect_error, "/chat", R"({"message":"unauthorized","data":{"reason":"bad token"}})")},
        {"84a47479706502a46461746191a46b69636ba76f7074696f6e7381a8636f6d7072657373c3a36e7370a52f63686174",
         pk(K::event, "/chat", R"(["kick"])")},
        {"82a47479706501a36e7370a52f63686174", pk(K::disconnect, "/chat")},
        {"82a47479706501a36e7370a12f", pk(K::disconnect, "/")},
        // Binary inline: bin from Node.
        {"85a47479706502a46461746192a46563686fc403010203a76f7074696f6e7381a8636f6d7072657373c3a2696401a36e7370a52f63"
         "686174",
         pk(K::event, "/chat", Json::array({"echo", bin({1, 2, 3})}), 1)},
        {"84a2696401a47479706503a4646174619182a26f6bc3a46563686fc403010203a36e7370a52f63686174",
         pk(K::ack, "/chat", Json::array({{{"ok", true}, {"echo", bin({1, 2, 3})}}}), 1)},
    };
}

TEST(SioCodecMsgpack, DecodesCapturedFrames) {
    for (const auto& c : msgpack_cases()) {
        // A single binary message per frame. decode_all also requires that the packet finishes on
        // it.
        auto p = decode_all(ParserKind::msgpack, {binary(unhex(c.hex))});
        ASSERT_TRUE(p) << c.hex << ": " << p.error().full();
        expect_same(*p, c.packet, c.hex);
    }
}

// The polling bodies are split by the Engine.IO decoder first. Each resulting packet is fed, flag
// and bytes as they are, to one MessagePack decoder in turn, so the decoder also has to handle
// consecutive packets.
TEST(SioCodecMsgpack, DecodesCapturedPollingBodies) {
    using K = PacketKind;
    const std::vector<std::pair<std::string, std::vector<Packet>>> cases = {
        {"bg6W8bOQdORKgHLYxewT1d7engkExSCHfKIVfydMlgV0sbVG0", {pk(K::connect, "/chat", R"({"token":"secret"})")}},
        {"bg6R0eXBlAKRkYXRhgqNzaWS0bFZETzJCdUU3T290QXhNTkFBQUGjcGlk1AAAo25zcKEv",
         {pk(K::connect, "/", R"({"sid":"lVDO2BuE7OotAxMNAAAA"})")}},
        {"bhKR0eXBlAqRkYXRhkaZhc2tfbWWnb3B0aW9uc4GoY29tcHJlc3PDo25zcKUvY2hhdA==\x1e"
         "bhaR0eXBlAqRkYXRhkqRlY2hvxAMBAgOnb3B0aW9uc4GoY29tcHJlc3PDomlkAaNuc3ClL2NoYXQ=",
         {pk(K::event, "/chat", R"(["ask_me"])"), pk(K::event, "/chat", Json::array({"echo", bin({1, 2, 3})}), 1)}},
    };
    for (const auto& [body, expected] : cases) {
        auto packets = eio::decode_payload(body);
        ASSERT_TRUE(packets) << body;
        ASSERT_EQ(packets->size(), expected.size());
        auto decoder = make_decoder(ParserKind::msgpack);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The eio packet's binary flag and data become the WireMessage directly. A "b" body
            // packet therefore reaches the decoder as the decoded bytes.
            auto r = decoder->feed(WireMessage{(*packets)[i].binary, (*packets)[i].data});
            ASSERT_TRUE(r && r->has_value()) << body;
            expect_same(**r, expected[i], body);
        }
    }
}

TEST(SioCodecMsgpack, EncodesWhatTheCapturedFramesCarry) {
    // Our frames need not equal the captured bytes. Each must be a single binary message that
    // decodes back to the same packet.
    for (const auto& c : msgpack_cases()) {
        auto out = encode(ParserKind::msgpack, c.packet);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(out[0].binary);
        auto back = decode_all(ParserKind::msgpack, out);
        ASSERT_TRUE(back) << c.hex << ": " << back.error().full();
        expect_same(*back, c.packet, c.hex);
    }
    // Without data, our map is byte for byte the one Node writes.
    EXPECT_EQ(hex(encode(ParserKind::msgpack, pk(PacketKind::disconnect, "/chat"))[0].data),
              "82a47479706501a36e7370a52f63686174");
    // Binary stays inline as bin, never as an attachment.
    auto out = encode(ParserKind::msgpack, pk(PacketKind::binary_event, "/", Json::array({"b", bin({1, 2, 3})})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(hex(out[0].data).find("a474797065" "02"), std::string::npos);
    EXPECT_NE(hex(out[0].data).find("c403010203"), std::string::npos);
}

TEST(SioCodecMsgpack, NumbersKeepTheirKind) {
    // notepack's own encoding of [1, 7.5, -1, 2^40, 2^53 + 2] as an EVENT with id 7.
    const std::string frame = unhex(
        "84a47479706502a36e7370a12fa46461746195"
        "01cb401e000000000000ffcf0000010000000000cf0020000000000002a2696407");
    // The expected values come from the test's own description of the frame. Integers must stay
    // integers and 7.5 must stay a float, rather than everything becoming a double.
    auto p = decode_all(ParserKind::msgpack, {binary(frame)});
    ASSERT_TRUE(p) << p.error().full();
    const Json& d = *p->data;
    EXPECT_TRUE(d[0].is_number_integer());
    EXPECT_TRUE(d[1].is_number_float());
    EXPECT_EQ(d[1].get<double>(), 7.5);
    EXPECT_EQ(d[2].get<int64_t>(), -1);
    EXPECT_EQ(d[3].get<uint64_t>(), uint64_t{1} << 40);
    // Read as uint64_t, so a value above 2^53 is compared as an integer and not through a double.
    EXPECT_EQ(d[4].get<uint64_t>(), (uint64_t{1} << 53) + 2);
    EXPECT_EQ(p->id, 7u);

    // A JSON-RPC request through our encoder and back.
    const Json rpc = Json::parse(R"({"jsonrpc":"2.0","id":7,"params":{"x":7.5,"y":0.1,"z":-3}})");
    // These ids cross the MessagePack integer widths. 127 is the largest positive fixint, 128
    // needs one extra byte, 300 needs two, 70000 needs four, and 2^40 needs eight.
    for (uint64_t id : {0ull, 127ull, 128ull, 300ull, 70000ull, 1ull << 40}) {
        auto back = decode_all(ParserKind::msgpack, encode(ParserKind::msgpack, pk(PacketKind::ack, "/rpc", Json::array({rpc}), id)));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id, id);
        const Json& r = (*back->data)[0];
        // The id inside the payload must come back as an integer, and "x" as a float. Comparing
        // the whole object then also requires 0.1 and -3 to round-trip exactly.
        EXPECT_TRUE(r["id"].is_number_integer());
        EXPECT_TRUE(r["params"]["x"].is_number_float());
        EXPECT_EQ(r, rpc);
    }
}

TEST(SioCodecMsgpack, UndefinedNilAndExtensionValues) {
    // data: ["x", ArrayBuffer{1,2,3} (ext 0), undefined, {a: undefined, b: 1}, ext 5 {1,2,3,4}]
    const std::string frame = unhex(
        "83a47479706502a36e7370a12fa46461746195"
        "a178c70300010203d40000"
        "82a161d40000a16201"
        "d60501020304");
    // Decoding the frame covers several cases at once. The ArrayBuffer becomes bin. An undefined
    // array element becomes null. A key whose value is undefined is removed from its object.
    // Another extension type becomes the two-element array [type, bytes].
    auto p = decode_all(ParserKind::msgpack, {binary(frame)});
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(*p->data, Json::array({"x", bin({1, 2, 3}), nullptr, {{"b", 1}}, Json::array({5, bin({1, 2, 3, 4})})}));

    // Sent back, the ArrayBuffer becomes bin, which browsers and Node both read
    // as bytes (ext 0 would reach a browser as [0, bytes]).
    const std::string out = hex(encode(ParserKind::msgpack, *p)[0].data);
    EXPECT_NE(out.find("c403010203"), std::string::npos) << out;
    EXPECT_EQ(out.find("c70300"), std::string::npos) << out;

    // python-socketio writes an absent `data` as nil: no auth, and a plain
    // DISCONNECT.
    for (const char* absent : {R"({"type":0,"nsp":"/","data":null})", R"({"type":1,"nsp":"/chat","data":null})"}) {
        // A nil data entry must leave the packet's data absent, not holding a JSON null.
        auto r = decode_all(ParserKind::msgpack, {binary(msgpack_of(Json::parse(absent)))});
        ASSERT_TRUE(r) << absent << ": " << r.error().full();
        EXPECT_FALSE(r->data) << absent;
    }

    // An undefined id is no id.
    auto q = decode_all(ParserKind::msgpack, {binary(unhex("84a47479706503a36e7370a12fa46461746190a26964d40000"))});
    ASSERT_TRUE(q) << q.error().full();
    EXPECT_FALSE(q->id);
}

// ---------------------------------------------------------------------------
// Rejections: each sequence is accepted up to its last message, which fails.

TEST(SioCodecDecoders, RejectTable) {
    struct Case {
        const char* name;
        ParserKind parser;
        std::vector<WireMessage> messages;
    };
    const auto J = ParserKind::json;
    const auto M = ParserKind::msgpack;
    // Builds the binary message with nlohmann's writer, so these cases are well-formed
    // MessagePack. Only the packet fields break the rules.
    const auto mp = [](const char* json) { return binary(msgpack_of(Json::parse(json))); };
    const std::string placeholder0 = R"({"_placeholder":true,"num":0})";

    // The table shows the rules the decoders keep. Reserved names are refused as event names.
    // Event and ack data must be arrays, and an event needs a first element that is neither an
    // object nor null. Connect data, when present, must be an object, and disconnect takes none.
    // Connect_error takes an object or a string. The attachment count must be 1 to 10 digits
    // followed by a dash. The MessagePack parser refuses types 5 and 6, text messages, and any id
    // that is not a non-negative integer.
    const std::vector<Case> cases = {
        {"empty text", J, {text("")}},
        {"type digit 7", J, {text(R"(7["x"])")}},
        {"type not a digit", J, {text(R"(x["x"])")}},
        {"reserved event connect", J, {text(R"(2["connect"])")}},
        {"reserved event disconnecting", J, {text(R"(2/chat,["disconnecting",1])")}},
        {"reserved event newListener", J, {text(R"(2["newListener"])")}},
        {"reserved event in binary event", J, {text(R"(51-["removeListener",)" + placeholder0 + "]")}},
        {"event data not an array", J, {text(R"(2{"not":"array"})")}},
        {"event data empty array", J, {text("2[]")}},
        {"event name an object", J, {text(R"(2[{"a":1}])")}},
        {"event name null", J, {text("2[null]")}},
        {"event without data", J, {text("2/chat,5")}},
        {"ack data not an array", J, {text("3/chat,0{}")}},
        {"connect data an array", J, {text("0[]")}},
        {"connect data null", J, {text("0null")}},
        {"disconnect with data", J, {text("1/chat,{}")}},
        {"connect_error data a number", J, {text("4/chat,1")}},
        {"invalid JSON", J, {text(R"(2["a")")}},
        {"trailing garbage", J, {text(R"(2["a"]x)")}},
        {"invalid UTF-8 in JSON", J, {text("2[\"a\xff\"]")}},
        {"id overflows 64 bits", J, {text(R"(218446744073709551616["x"])")}},
        {"zero attachments", J, {text(R"(50-["a"])")}},
        {"eleven attachments", J, {text(R"(511-["a"])")}},
        {"attachment count not digits", J, {text(R"(5a-["a"])")}},
        {"attachment count without dash", J, {text(R"(51["a"])")}},
        {"attachment count empty", J, {text(R"(5-["a"])")}},
        {"placeholder out of range", J, {text(R"(51-["a",{"_placeholder":true,"num":1}])"), binary("x")}},
        {"placeholder negative", J, {text(R"(51-["a",{"_placeholder":true,"num":-1}])"), binary("x")}},
        {"placeholder num not a number", J, {text(R"(51-["a",{"_placeholder":true,"num":"0"}])"), binary("x")}},
        {"text while awaiting attachments", J, {text(R"(52-["a",)" + placeholder0 + "]"), binary("x"), text(R"(2["b"])")}},
        {"binary with nothing awaiting", J, {binary(unhex("010203"))}},
        {"binary after a complete packet", J, {text(R"(51-["a",)" + placeholder0 + "]"), binary("x"), binary("y")}},
        {"msgpack type 5", M, {mp(R"({"type":5,"nsp":"/","data":["a"]})")}},
        {"msgpack type 6", M, {mp(R"({"type":6,"nsp":"/","data":["a"],"id":1})")}},
        {"msgpack type negative", M, {mp(R"({"type":-1,"nsp":"/"})")}},
        {"msgpack type a string", M, {mp(R"({"type":"2","nsp":"/","data":["a"]})")}},
        {"msgpack type fractional", M, {mp(R"({"type":2.5,"nsp":"/","data":["a"]})")}},
        {"msgpack type missing", M, {mp(R"({"nsp":"/","data":["a"]})")}},
        {"msgpack nsp a number", M, {mp(R"({"type":2,"nsp":5,"data":["a"]})")}},
        {"msgpack nsp missing", M, {mp(R"({"type":2,"data":["a"]})")}},
        {"msgpack event data an object", M, {mp(R"({"type":2,"nsp":"/","data":{"a":1}})")}},
        {"msgpack event data missing", M, {mp(R"({"type":2,"nsp":"/"})")}},
        {"msgpack ack data undefined", M, {binary(unhex("83a47479706503a36e7370a12fa464617461d40000"))}},
        {"msgpack connect data an array", M, {mp(R"({"type":0,"nsp":"/","data":[]})")}},
        {"msgpack event data null", M, {mp(R"({"type":2,"nsp":"/","data":null})")}},
        {"msgpack disconnect with data", M, {mp(R"({"type":1,"nsp":"/","data":[]})")}},
        {"msgpack connect_error data an array", M, {mp(R"({"type":4,"nsp":"/","data":[1]})")}},
        {"msgpack connect_error data missing", M, {mp(R"({"type":4,"nsp":"/"})")}},
        {"msgpack id negative", M, {mp(R"({"type":2,"nsp":"/","data":["a"],"id":-1})")}},
        {"msgpack id a string", M, {mp(R"({"type":2,"nsp":"/","data":["a"],"id":"1"})")}},
        {"msgpack id fractional", M, {mp(R"({"type":2,"nsp":"/","data":["a"],"id":1.5})")}},
        {"msgpack as a text message", M, {text(R"(2["a"])")}},
        {"msgpack not a map", M, {binary(unhex("a3666f6f"))}},
        {"msgpack garbage byte", M, {binary(unhex("c1"))}},
        {"msgpack empty", M, {binary("")}},
        {"msgpack truncated", M, {binary(unhex("83a47479706502a36e7370a12fa46461746192a1"))}},
        {"msgpack trailing bytes", M, {binary(unhex("82a47479706501a36e7370a12f00"))}},
        {"msgpack huge declared array", M, {binary(unhex("83a47479706502a36e7370a12fa464617461dd7fffffff"))}},
    };
    // Each case gets a fresh decoder. Every message before the last must be accepted, and the last
    // must be refused. When the last one is accepted, the failure shows what it produced.
    for (const auto& c : cases) {
        auto decoder = make_decoder(c.parser);
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            auto r = decoder->feed(c.messages[i]);
            if (i + 1 < c.messages.size()) {
                EXPECT_TRUE(r) << c.name << ": message " << i << " rejected: " << r.error().full();
            } else {
                EXPECT_FALSE(r) << c.name << ": accepted as " << (r && r->has_value() ? describe(**r) : "nothing yet");
            }
        }
    }
}

// MessagePack by hand, for what nlohmann's writer cannot make (a key twice).
std::string mp_str(std::string_view s) { return msgpack_of(Json(std::string(s))); }
// Writes a MessagePack fixmap whose header is 0x80 or'ed with the entry count, so it only holds up
// to 15 entries. Keys are encoded as strings and values are spliced in as ready-made bytes. This
// lets the same key appear twice, which a JSON object cannot hold.
std::string mp_map(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out(1, static_cast<char>(0x80 | entries.size()));
    for (const auto& [k, v] : entries) out += mp_str(k) + v;
    return out;
}
// A fixarray header is 0x90 or'ed with the count, so at most 15 items, each already encoded.
std::string mp_array(const std::vector<std::string>& items) {
    std::string out(1, static_cast<char>(0x90 | items.size()));
    for (const auto& v : items) out += v;
    return out;
}
// The packet map of an event, with type 2, namespace "/" and the given data bytes, in that key
// order.
std::string mp_event(const std::string& data) {
    return mp_map({{"type", msgpack_of(Json(2))}, {"nsp", mp_str("/")}, {"data", data}});
}

TEST(SioCodecDecoders, NestingLimit) {
    // Levels count over the whole decoded value: for the JSON parser the
    // packet's data, for the MessagePack parser the packet map.
    const std::size_t max = max_nesting;
    const auto nested_arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const auto nested_objects = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += R"({"a":)";
        return s + "1" + std::string(n, '}');
    };
    // n one-element MessagePack arrays wrapped around a single final value. Placed inside the
    // event map (level 1) and its data array (level 2), n = max - 2 reaches max and n = max - 1
    // reaches max + 1.
    const auto mp_nested = [](std::size_t n) { return std::string(n, '\x91') + "\xc0"; };
    const std::string placeholder = R"({"_placeholder":true,"num":0})";
    struct Case {
        std::string name;
        ParserKind parser;
        std::vector<WireMessage> messages;
        bool accepted;
    };
    const auto J = ParserKind::json;
    const auto M = ParserKind::msgpack;
    const std::vector<Case> cases = {
        {"json arrays at the limit", J, {text(R"(2["x",)" + nested_arrays(max - 1) + "]")}, true},
        {"json arrays one past", J, {text(R"(2["x",)" + nested_arrays(max) + "]")}, false},
        {"json objects at the limit", J, {text(R"(2["x",)" + nested_objects(max - 1) + "]")}, true},
        {"json objects one past", J, {text(R"(2["x",)" + nested_objects(max) + "]")}, false},
        {"json connect auth one past", J, {text("0" + nested_objects(max + 1))}, false},
        {"json a million levels", J, {text(R"(2["x",)" + nested_arrays(1000000) + "]")}, false},
        {"attachment placed at the limit", J,
         {text(R"(51-["x",)" + std::string(max - 2, '[') + placeholder + std::string(max - 2, ']') + "]"),
          binary("\x01")},
         true},
        {"attachment placed one past", J,
         {text(R"(51-["x",)" + std::string(max - 1, '[') + placeholder + std::string(max - 1, ']') + "]"),
          binary("\x01")},
         false},
        {"msgpack at the limit", M, {binary(mp_event(mp_array({mp_str("x"), mp_nested(max - 2)})))}, true},
        {"msgpack one past", M, {binary(mp_event(mp_array({mp_str("x"), mp_nested(max - 1)})))}, false},
        {"msgpack maps one past", M,
         {binary(mp_event(mp_array({mp_str("x"), [&] {
              std::string s;
              for (std::size_t i = 0; i < max - 1; ++i) s += "\x81\xa1" "a";
              return s + "\xc0";
          }()})))},
         false},
        {"msgpack a million levels", M, {binary(mp_event(mp_array({mp_str("x"), mp_nested(1000000)})))}, false},
    };
    for (const auto& c : cases) {
        auto p = decode_all(c.parser, c.messages);
        EXPECT_EQ(p.has_value(), c.accepted) << c.name << (p ? "" : ": " + p.error().full());
        // What is accepted can be written back: the writers recurse too.
        if (p) {
            // A packet at the limit must also encode without failing, so the writers accept the
            // same depth the readers do.
            EXPECT_FALSE(encode(c.parser, *p).empty()) << c.name;
        }
    }
}

TEST(SioCodecDecoders, RepeatedKeysOfArguments) {
    // A decoded object keeps the last value of a repeated key; the decoder
    // notes the key for objects that are elements of the data array.
    struct Case {
        std::string name;
        ParserKind parser;
        std::vector<WireMessage> messages;
        const char* data;  // as decoded
        std::vector<RepeatedKeys> repeated;
    };
    const auto J = ParserKind::json;
    const auto M = ParserKind::msgpack;
    const auto one = msgpack_of(Json(1));
    const auto two = msgpack_of(Json(2));
    // Each RepeatedKeys entry pairs an index into the data array with the keys that occurred more
    // than once in that element. The event name counts as element 0, so the first argument after
    // "rpc" is 1. An ack has no name, so its first element is 0. Only direct elements of the data
    // array are watched, not nested objects, connect auth, or the packet map's own keys.
    const std::vector<Case> cases = {
        {"json none", J, {text(R"(2["rpc",{"id":1,"method":"m"}])")}, R"(["rpc",{"id":1,"method":"m"}])", {}},
        {"json id twice", J, {text(R"(2["rpc",{"id":1,"method":"m","id":2}])")}, R"(["rpc",{"id":2,"method":"m"}])",
         {{1, {"id"}}}},
        {"json several, each once", J, {text(R"(2["e",1,{"x":1,"y":2,"x":3,"y":4,"x":5}])")},
         R"(["e",1,{"x":5,"y":4}])", {{2, {"x", "y"}}}},
        {"json two arguments", J, {text(R"(2["e",{"a":1,"a":2},{"b":1},{"c":1,"c":2}])")},
         R"(["e",{"a":2},{"b":1},{"c":2}])", {{1, {"a"}}, {3, {"c"}}}},
        {"json nested objects are not watched", J, {text(R"(2["e",{"a":{"b":1,"b":2}},[{"c":1,"c":2}]])")},
         R"(["e",{"a":{"b":2}},[{"c":2}]])", {}},
        {"json ack", J, {text(R"(3/chat,4[{"k":1,"k":2}])")}, R"([{"k":2}])", {{0, {"k"}}}},
        {"json connect auth is no argument", J, {text(R"(0{"t":1,"t":2})")}, R"({"t":2})", {}},
        {"json with an attachment", J,
         {text(R"(51-["rpc",{"a":1,"a":{"_placeholder":true,"num":0}}])"), binary("\x07")}, nullptr, {{1, {"a"}}}},
        {"msgpack none", M, {binary(mp_event(mp_array({mp_str("e"), mp_map({{"a", one}, {"b", two}})})))},
         R"(["e",{"a":1,"b":2}])", {}},
        {"msgpack id twice", M,
         {binary(mp_event(mp_array({mp_str("rpc"), mp_map({{"id", one}, {"method", mp_str("m")}, {"id", two}})})))},
         R"(["rpc",{"id":2,"method":"m"}])", {{1, {"id"}}}},
        {"msgpack nested maps are not watched", M,
         {binary(mp_event(mp_array({mp_str("e"), mp_map({{"a", mp_map({{"b", one}, {"b", two}})}})})))},
         R"(["e",{"a":{"b":2}}])", {}},
        {"msgpack packet map keys are not arguments", M,
         {binary(mp_map({{"type", two}, {"nsp", mp_str("/")}, {"nsp", mp_str("/")},
                         {"data", mp_array({mp_str("e"), mp_map({{"a", one}})})}}))},
         R"(["e",{"a":1}])", {}},
        {"msgpack the last data counts", M,
         {binary(mp_map({{"type", two}, {"nsp", mp_str("/")},
                         {"data", mp_array({mp_str("e"), mp_map({{"a", one}, {"a", two}})})},
                         {"data", mp_array({mp_str("e"), mp_map({{"a", one}})})}}))},
         R"(["e",{"a":1}])", {}},
        {"msgpack data after its repeat", M,
         {binary(mp_map({{"data", mp_array({mp_str("e"), mp_map({{"a", one}})})},
                         {"data", mp_array({mp_str("e"), mp_map({{"a", one}, {"a", two}})})},
                         {"type", two}, {"nsp", mp_str("/")}}))},
         R"(["e",{"a":2}])", {{1, {"a"}}}},
    };
    for (const auto& c : cases) {
        auto p = decode_all(c.parser, c.messages);
        ASSERT_TRUE(p) << c.name << ": " << p.error().full();
        // A null data text skips the value check but still compares the repeated keys.
        if (c.data) {
            EXPECT_EQ(*p->data, Json::parse(c.data)) << c.name;
        }
        EXPECT_EQ(p->repeated_keys, c.repeated) << c.name;
    }
}

TEST(SioCodecDecoders, ReservedEventNames) {
    // The match is exact and case-sensitive: "Connect" and "connected" are not reserved, and
    // neither is an empty name.
    for (auto name : {"connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"})
        EXPECT_TRUE(is_reserved_event(name)) << name;
    for (auto name : {"", "connected", "Connect", "message", "error", "ping"})
        EXPECT_FALSE(is_reserved_event(name)) << name;
}

// An argument encoded once and spliced into an EVENT and an ACK must carry
// what the general encoder would: the same packet once decoded, and for the
// JSON parser the same bytes, whether the text came from the encoder or from
// the caller. The cases cross the MessagePack string-length boundaries in the
// event name and the namespace, and a binary value needs JSON attachments.
TEST(SioCodecSpliced, MatchesTheGeneralEncoder) {
    using K = PacketKind;
    const Json record = {{"message", "h\u00e9llo"}, {"msg_num", 7}, {"ts", "unix_ms:1"}, {"who", "bench"}};
    const Json odd = Json::array({nullptr, -3, 2.5, uint64_t{1} << 40, Json::object(), std::string(300, 'x')});
    const Json with_binary = {{"blob", bin({1, 2, 3})}, {"n", 1}};
    // The lengths cross MessagePack string sizes. A 32-character namespace is one past the 31 a
    // fixstr holds, 256 is one past the str8 limit of 255, and 70000 is past the str16 limit of
    // 65535.
    const std::string nsp32 = "/" + std::string(31, 'n'), event256(256, 'e'), event70k(70000, 'v');
    struct Case {
        std::string nsp;
        std::optional<std::string> event;  // else an ACK
        Json arg;
    };
    const std::vector<Case> cases = {
        {"/appserver", "stoa_message", record}, {"/appserver", std::nullopt, record},
        {"/", "tick", odd},                     {nsp32, event256, odd},
        {"/", event70k, record},                {"/chat", std::nullopt, with_binary},
        {"/chat", "up", with_binary},
    };
    for (auto parser : {ParserKind::json, ParserKind::msgpack}) {
        for (const auto& c : cases) {
            const std::string where = std::string(parser == ParserKind::json ? "json " : "msgpack ") + c.nsp + " " +
                                      (c.event ? c.event->substr(0, 20) : "ack") + " " + c.arg.dump().substr(0, 40);
            // Acks carry id 300, which needs more than one byte in MessagePack. Events go without
            // an id.
            const std::optional<uint64_t> id = c.event ? std::nullopt : std::optional<uint64_t>(300);
            Json data = Json::array();
            if (c.event) data.push_back(*c.event);
            data.push_back(c.arg);
            const Packet general = pk(c.event ? K::event : K::ack, c.nsp, data, id);
            const auto expected = encode(parser, general);

            // Every argument is encoded from its value. Arguments without bytes are also encoded
            // with the caller's own JSON text from dump(), which must give the same wire output.
            std::vector<EncodedArg> encodings{EncodedArg(parser, c.arg)};
            if (c.arg != with_binary) encodings.emplace_back(parser, c.arg, c.arg.dump());
            for (const auto& arg : encodings) {
                // The spliced messages go through the normal decoder. This checks that the
                // namespace, id and event name placed around the ready-made argument are all read
                // back correctly.
                const auto spliced = detail::encode_spliced(c.nsp, id, c.event, arg);
                auto decoded = decode_all(parser, spliced);
                ASSERT_TRUE(decoded) << where << ": " << decoded.error().full();
                expect_same(*decoded, general, where);
                // Only the JSON output must equal the general encoder byte for byte. For
                // MessagePack, matching once decoded is enough.
                if (parser == ParserKind::json) {
                    EXPECT_EQ(spliced, expected) << where;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The real peers' decoders read what we write.

constexpr const char* kPeerScript = R"JS(
const fs = require('fs');
const jsonParser = require('socket.io-parser');
const msgpackParser = require('socket.io-msgpack-parser');
const norm = (v) => {
  if (Buffer.isBuffer(v)) return { $bin: v.toString('hex') };
  if (v instanceof ArrayBuffer) return { $bin: Buffer.from(v).toString('hex') };
  if (Array.isArray(v)) return v.map(norm);
  if (v && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = norm(v[k]);
    return o;
  }
  return v;
};
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (!line) continue;
  const [parser, ...messages] = line.split(' ');
  const decoder = parser === 'msgpack' ? new msgpackParser.Decoder() : new jsonParser.Decoder();
  let packet = null;
  decoder.on('decoded', (p) => { packet = p; });
  try {
    for (const m of messages) {
      const bytes = Buffer.from(m.slice(2), 'hex');
      decoder.add(m[0] === 't' ? bytes.toString('utf8') : bytes);
    }
    if (!packet) { console.log(JSON.stringify({ error: 'incomplete' })); continue; }
    const type = packet.type === 5 ? 2 : packet.type === 6 ? 3 : packet.type;
    console.log(JSON.stringify({ type, nsp: packet.nsp, id: packet.id, data: norm(packet.data) }));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e.message) }));
  }
}
)JS";

// Mirrors norm in the peer script so expectations compare with its output. Bytes become {"$bin":
// lower-case hex}, arrays and objects are walked recursively, and other values pass unchanged.
Json as_peer_json(const Json& j) {
    if (j.is_binary()) {
        const auto& b = j.get_binary();
        return {{"$bin", hex(std::string(b.begin(), b.end()))}};
    }
    if (j.is_array()) {
        Json out = Json::array();
        for (const auto& e : j) out.push_back(as_peer_json(e));
        return out;
    }
    if (j.is_object()) {
        Json out = Json::object();
        for (const auto& [k, v] : j.items()) out[k] = as_peer_json(v);
        return out;
    }
    return j;
}

TEST(SioCodecPeer, NodeDecodersReadOurPackets) {
    const stdfs::path modules = zel::test::source_dir() / "tests" / "peers" / "node_modules";
    // The test is skipped, not failed, when the two parser modules are not installed next to the
    // tests.
    if (!stdfs::exists(modules / "socket.io-parser") || !stdfs::exists(modules / "socket.io-msgpack-parser"))
        GTEST_SKIP() << "peer modules not installed in " << modules;
    // std::system returns 0 only when the command ran and node exited successfully.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not available";

    using K = PacketKind;
    std::vector<std::pair<ParserKind, Packet>> packets;
    for (const auto& c : msgpack_cases()) packets.emplace_back(ParserKind::msgpack, c.packet);
    // Every captured text and MessagePack case is also sent to the peers. An id above 2^53 is
    // skipped for JSON, since the peer would not read it back exactly.
    for (const auto& c : text_cases()) {
        // JavaScript numbers lose ids above 2^53.
        if (!c.packet.id || *c.packet.id <= (uint64_t{1} << 53)) packets.emplace_back(ParserKind::json, c.packet);
    }
    // Binary values at several depths, one of them empty, to exercise the peers' attachment and
    // bin handling.
    const Json mixed = Json::array({"up", {{"a", bin({1})}, {"l", Json::array({bin({2, 3}), {{"d", bin({})}}})}}, bin({255})});
    const std::string long_nsp = "/" + std::string(40, 'n');
    const std::string long_text(70000, 'x');
    // Each parser also gets a long namespace, a 70000-character string and ids of 300, 70000 and
    // 2^40, crossing the same length and integer sizes as above.
    for (auto parser : {ParserKind::json, ParserKind::msgpack}) {
        packets.emplace_back(parser, pk(K::event, "/", mixed, 3));
        packets.emplace_back(parser, pk(K::ack, "/chat", mixed, 4));
        packets.emplace_back(parser, pk(K::event, long_nsp, Json::array({"n", 1.5, -7, uint64_t{1} << 40}), 300));
        packets.emplace_back(parser, pk(K::ack, "/", Json::array({long_text}), 70000));
        packets.emplace_back(parser, pk(K::ack, "/", Json::array(), uint64_t{1} << 40));
    }

    // The process id keeps concurrent runs from sharing files.
    const auto dir = stdfs::temp_directory_path() / ("sio_codec_peer_" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    {
        // The unnamed stream is closed at the end of this statement, and in.txt is closed when the
        // block ends. Both files are therefore complete before node reads them.
        std::ofstream(dir / "peer.js") << kPeerScript;
        std::ofstream in(dir / "in.txt");
        // Each line is the parser name, then each message as "t:" or "b:" followed by hex,
        // separated by spaces. The script splits on spaces, picks text or bytes from the first
        // character, and skips the two-character tag.
        for (const auto& [parser, p] : packets) {
            in << (parser == ParserKind::msgpack ? "msgpack" : "json");
            for (const auto& m : encode(parser, p)) in << ' ' << (m.binary ? "b:" : "t:") << hex(m.data);
            in << '\n';
        }
    }
    // Paths are single-quoted for the shell. NODE_PATH lets require find the installed parsers,
    // and stderr is merged into out.txt.
    const std::string cmd = "NODE_PATH='" + modules.string() + "' node '" + (dir / "peer.js").string() + "' '" +
                            (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::ifstream out(dir / "out.txt");
    std::string line;
    std::size_t n = 0;
    // The script writes one line per input line, in order, so line n belongs to packets[n]. It
    // maps types 5 and 6 back to 2 and 3, so the expected type is taken straight from the packet.
    for (; std::getline(out, line) && n < packets.size(); ++n) {
        const auto& [parser, p] = packets[n];
        Json expected = {{"type", static_cast<int>(p.type)}, {"nsp", p.nsp}};
        // JSON.stringify leaves out undefined properties, so id and data appear in the expectation
        // only when the packet has them.
        if (p.id) expected["id"] = *p.id;
        if (p.data) expected["data"] = as_peer_json(*p.data);
        EXPECT_EQ(Json::parse(line), expected) << (parser == ParserKind::msgpack ? "msgpack " : "json ") << describe(p);
    }
    // Fewer output lines than packets means the peer stopped early. The count check catches this
    // where the loop alone would not.
    EXPECT_EQ(n, packets.size());
    stdfs::remove_all(dir);
}

}  // namespace
}  // namespace zel::sio
