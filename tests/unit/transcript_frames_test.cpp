// Tests for the transcript socket's frames: the header checks and MessagePack
// rules of client frames, the hello and window request rules with their
// clamps, shell output window requests, and the bytes of server frames
// (compact integers, float64, the uint8 error tag, gzip at 32768 bytes).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/gzip.hpp"
#include "server/transcript_stream/transcript_frames.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace transcript_frames_test {
namespace {

using nlohmann::json;
using namespace zel::server;
using namespace zel::server::transcript_stream;
using Bytes = std::vector<uint8_t>;

// Copies each character of `s` as an unsigned byte, so string literals and encoded frames can be
// compared with hand-written byte lists.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A client message: the two header bytes, then `body`.
Bytes message(std::initializer_list<uint8_t> header, const Bytes& body) {
    // The header bytes go first and the body follows unchanged; the tests pass version then flags,
    // with {1, 0} as the plain form.
    Bytes out(header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// nlohmann's MessagePack writer picks the smallest form for each integer, so a case that needs
// another form, such as a signed int8, writes its bytes by hand.
Bytes msgpack(const json& v) { return json::to_msgpack(v); }

// Turns a result into "<ok>" on success or its error message, so one string column can hold both
// outcomes; the "1024 levels" case relies on this to expect success without giving a value.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

// --- Client frames --------------------------------------------------------------

TEST(TranscriptFrames, DecodeChecksHeaderThenMessagePack) {
    // When `value` is set the decode must succeed and equal it; otherwise only the text from
    // error_of is compared with `error`.
    struct Case {
        const char* name;
        Bytes input;
        std::optional<json> value;  // expected value, or
        std::string error;          // expected error
    };
    // Each 0x91 opens a MessagePack array of one element, so 1024 of them followed by one nil
    // (0xc0) nest that nil exactly 1024 arrays deep, and 1025 of them cross the limit by one.
    Bytes nested_ok(1024, 0x91), nested_deep(1025, 0x91);
    nested_ok.push_back(0xc0);
    nested_deep.push_back(0xc0);
    // A frame needs at least three bytes, so a valid header alone is still too short; version 1 is
    // the only one accepted; any nonzero flags byte is refused before the body is looked at, which
    // the garbage-body case shows; once one complete value is read, the bytes after it are
    // ignored.
    const Case cases[] = {
        {"empty", {}, std::nullopt, "transcript frame is too short"},
        {"one byte", {1}, std::nullopt, "transcript frame is too short"},
        {"header only", {1, 0}, std::nullopt, "transcript frame is too short"},
        {"version 2", {2, 0, 0xc0}, std::nullopt, "unsupported transcript frame version"},
        {"version 0", {0, 0, 0xc0}, std::nullopt, "unsupported transcript frame version"},
        {"gzip flag", message({1, 1}, msgpack(json::array({1, {}}))), std::nullopt,
         "compressed client frames are not supported"},
        {"gzip flag, garbage body", {1, 1, 0xff, 0xff}, std::nullopt, "compressed client frames are not supported"},
        {"other flags", {1, 2, 0xc0}, std::nullopt, "compressed client frames are not supported"},
        {"null body", {1, 0, 0xc0}, json(nullptr), ""},
        {"trailing bytes ignored", {1, 0, 0x92, 0x03, 0x80, 0xc1, 0xc1}, json::array({3, json::object()}), ""},
        {"int8-encoded 5 is 5", {1, 0, 0xd0, 0x05}, json(5), ""},
        {"1024 levels", message({1, 0}, nested_ok), std::nullopt, "<ok>"},
        {"1025 levels", message({1, 0}, nested_deep), std::nullopt, "nesting depth exceeds 1024"},
    };
    // Value cases must decode and match; error cases compare messages, where "<ok>" means success
    // with the value left unchecked.
    for (const auto& c : cases) {
        auto r = decode_client_frame(c.input);
        if (c.value) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.value) << c.name;
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.name;
        }
    }
}

// Each input is well formed up to a MessagePack feature with no JSON counterpart (binary data, an
// extension type, a non-string map key) or it ends early, and each must fail instead of yielding a
// value.
TEST(TranscriptFrames, DecodeRefusesWhatJsonCannotHold) {
    const std::pair<const char*, Bytes> cases[] = {
        {"bin8", {1, 0, 0x92, 0x03, 0xc4, 0x01, 0x00}},
        {"fixext1", {1, 0, 0x92, 0x03, 0xd4, 0x01, 0x00}},
        {"map with an integer key", {1, 0, 0x81, 0x01, 0x02}},
        {"truncated string", {1, 0, 0xa5, 'a', 'b'}},
    };
    // Only the failure is checked here; the messages for these inputs are not pinned.
    for (const auto& [name, input] : cases) EXPECT_FALSE(decode_client_frame(input)) << name;
}

TEST(TranscriptFrames, SplitTaggedFrame) {
    struct Case {
        json value;
        std::string error;  // "" for a frame
    };
    // A tagged frame must be an array of exactly two elements whose first element is a
    // non-negative integer; 1.0 and -1 count as not an integer, and the payload may be any JSON
    // value, a string included.
    const Case cases[] = {
        {json(nullptr), "transcript frame must be a tagged tuple"},
        {json::object({{"tag", 1}}), "transcript frame must be a tagged tuple"},
        {json::array({1}), "transcript frame must contain tag and payload"},
        {json::array({1, {}, 3}), "transcript frame must contain tag and payload"},
        {json::array({"1", {}}), "transcript frame tag must be an integer"},
        {json::array({-1, {}}), "transcript frame tag must be an integer"},
        {json::array({1.0, {}}), "transcript frame tag must be an integer"},
        {json::array({255, "payload"}), ""},
    };
    // An empty string stands for success, so successes and failures share one comparison.
    for (const auto& c : cases) {
        auto r = split_tagged_frame(c.value);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.value.dump();
    }
    // A second pass checks the parts: the tag comes back as unsigned 255 and the payload is the
    // second element.
    const json frame = json::array({255, "payload"});
    auto ok = split_tagged_frame(frame);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->tag, 255u);
    EXPECT_EQ(*ok->payload, "payload");
}

// Wraps a payload under tag 1, the hello tag; any other first tag fails with "first frame must be
// client hello".
json hello_with(json payload) { return json::array({1, std::move(payload)}); }

TEST(TranscriptFrames, HelloRules) {
    // 160 bytes is the longest client_id accepted and 161 the shortest refused.
    const std::string id160(160, 'x'), id161(161, 'x');
    std::string wide160;  // 80 two-byte characters: counted in bytes, not characters
    // Each "\xc3\xa9" is one two-byte UTF-8 character, so 80 of them make 160 bytes; appending "a"
    // makes 161 bytes from only 81 characters, which must still be refused.
    for (int i = 0; i < 80; ++i) wide160 += "\xc3\xa9";
    // The id and gzip fields are checked only when `error` is empty; the defaults describe a hello
    // with no conversation and no gzip.
    struct Case {
        const char* name;
        json frame;
        std::string error;  // "" when it passes
        std::string client_id = "";
        std::optional<std::string> conversation_id = std::nullopt;
        bool gzip = false;
    };
    // protocol must be the integer 1 (1.0 and "1" fail); client_id is trimmed before the blank and
    // length checks, so " " + 160 bytes + " " (162 bytes) passes as 160, and Unicode spaces trim
    // too; a blank or non-string conversation_id becomes absent instead of failing; supports_gzip
    // is true only for boolean true, so 1 and "true" give false.
    const Case cases[] = {
        {"window request first", json::array({3, {{"protocol", 1}, {"client_id", "c"}}}),
         "first frame must be client hello"},
        {"payload not a map", json::array({1, json::array({1})}), "transcript frame payload must be an object"},
        {"no protocol, no client id", hello_with(json::object()), "unsupported transcript protocol"},
        {"protocol 2", hello_with({{"protocol", 2}, {"client_id", "c"}}), "unsupported transcript protocol"},
        {"protocol 1.0", hello_with({{"protocol", 1.0}, {"client_id", "c"}}), "unsupported transcript protocol"},
        {"protocol \"1\"", hello_with({{"protocol", "1"}, {"client_id", "c"}}), "unsupported transcript protocol"},
        {"client id blank", hello_with({{"protocol", 1}, {"client_id", "   "}}), "client_id is required"},
        {"client id a number", hello_with({{"protocol", 1}, {"client_id", 7}}), "client_id is required"},
        {"client id 161 bytes", hello_with({{"protocol", 1}, {"client_id", id161}}), "client_id is too long"},
        {"client id 161 bytes of two-byte characters", hello_with({{"protocol", 1}, {"client_id", wide160 + "a"}}),
         "client_id is too long"},
        {"client id 160 bytes", hello_with({{"protocol", 1}, {"client_id", " " + id160 + " "}}), "", id160},
        {"trimmed, Unicode spaces too",
         hello_with({{"protocol", 1}, {"client_id", "\xc2\xa0 abc \xe3\x80\x80"}, {"conversation_id", "  c1 "},
                     {"supports_gzip", true}}),
         "", "abc", "c1", true},
        {"blank conversation, gzip 1",
         hello_with({{"protocol", 1}, {"client_id", "abc"}, {"conversation_id", " "}, {"supports_gzip", 1}}), "",
         "abc"},
        {"conversation a number, gzip \"true\"",
         hello_with({{"protocol", 1}, {"client_id", "abc"}, {"conversation_id", 3}, {"supports_gzip", "true"}}), "",
         "abc"},
    };
    for (const auto& c : cases) {
        auto r = parse_hello(c.frame);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.name;
        // Field checks run only for cases meant to pass that did pass, so a failing case does not
        // also report field mismatches.
        if (!r || !c.error.empty()) continue;
        EXPECT_EQ(r->client_id, c.client_id) << c.name;
        EXPECT_EQ(r->conversation_id, c.conversation_id) << c.name;
        EXPECT_EQ(r->supports_gzip, c.gzip) << c.name;
    }
}

// 0x92 opens the two-element frame, 0x01 is tag 1 and 0x82 a map of two pairs; protocol goes in as
// 0xd0 0x01, the int8 form of 1, which the parser must treat like a plain 1.
TEST(TranscriptFrames, HelloFromBytesAcceptsAnySignedFormOfOne) {
    // [1, {"protocol": int8 1, "client_id": "c"}], as a client library that
    // writes every integer signed sends it.
    Bytes body = {0x92, 0x01, 0x82};
    // 0xa8 is the fixstr header for the 8 bytes of "protocol".
    for (uint8_t b : bytes_of("\xa8protocol")) body.push_back(b);
    body.insert(body.end(), {0xd0, 0x01});
    // The literal is split because 'c' is a hex digit: written as one literal, "\xa9c…" and
    // "\xa1c" would swallow the 'c' into the escape; 0xa9 and 0xa1 are the fixstr headers for 9
    // and 1 bytes.
    for (uint8_t b : bytes_of("\xa9" "client_id" "\xa1" "c")) body.push_back(b);
    auto value = decode_client_frame(message({1, 0}, body));
    ASSERT_TRUE(value) << value.error().message();
    auto hello = parse_hello(*value);
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(hello->client_id, "c");
}

// Starts from a valid tail request (request_id r1, conversation c1) and applies `payload` over it:
// a null value removes that key and any other value replaces or adds it, so each case states only
// what it changes.
json window_with(json payload) {
    json base = {{"request_id", "r1"}, {"conversation_id", "c1"}, {"action", "tail"}};
    for (auto& [k, v] : payload.items()) {
        if (v.is_null())
            base.erase(k);
        else
            base[k] = v;
    }
    return json::array({3, base});
}

// Tag 3 is the only window tag and other tags are named in the error; then the payload must be an
// object, then request_id, conversation_id and action are checked in that order, so a frame with a
// blank request_id and no conversation_id reports only request_id; action is compared
// case-sensitively after trimming, and the error shows the trimmed text.
TEST(TranscriptFrames, WindowRequestErrorsInTheirOrder) {
    const std::pair<json, std::string> cases[] = {
        {json::array({1, {}}), "unsupported client frame tag: 1"},
        {json::array({8, {}}), "unsupported client frame tag: 8"},
        {json::array({3, "x"}), "transcript frame payload must be an object"},
        {json::array({3, json::object()}), "request_id is required"},
        {window_with({{"request_id", "  "}, {"conversation_id", nullptr}}), "request_id is required"},
        {window_with({{"conversation_id", nullptr}, {"action", nullptr}}), "conversation_id is required"},
        {window_with({{"action", nullptr}}), "action is required"},
        {window_with({{"action", 4}}), "action is required"},
        {window_with({{"action", "Tail"}}), "invalid projection action: Tail"},
        {window_with({{"action", " sideways "}}), "invalid projection action: sideways"},
        {window_with({{"known", {{"cards", json::array()}}}}), ""},
    };
    for (const auto& [frame, error] : cases) {
        auto r = parse_window_request(frame);
        EXPECT_EQ(r ? std::string() : r.error().message(), error) << frame.dump();
    }
}

// Defaults are window 75, shift 20 and max_bytes 2097152; zero is raised to 1; window is capped at
// 200 and max_bytes at 8388608; shift is capped at the final window, so 50 over a window of 30
// gives 30 and the default 20 over a window of 10 gives 10; negative, fractional and string values
// are ignored and the defaults used; values exactly at the caps pass unchanged.
TEST(TranscriptFrames, WindowRequestFieldsAndClamps) {
    struct Case {
        json payload;
        uint64_t window, shift, max_bytes;
    };
    const Case cases[] = {
        {json::object(), 75, 20, 2097152},
        {{{"window_cards", 0}, {"shift_cards", 0}, {"max_bytes", 0}}, 1, 1, 1},
        {{{"window_cards", 500}, {"max_bytes", 9000000}}, 200, 20, 8388608},
        {{{"window_cards", 30}, {"shift_cards", 50}}, 30, 30, 2097152},
        {{{"window_cards", 10}}, 10, 10, 2097152},
        {{{"window_cards", -3}, {"shift_cards", -3}, {"max_bytes", -3}}, 75, 20, 2097152},
        {{{"window_cards", 7.5}, {"shift_cards", 2.5}, {"max_bytes", 1.5}}, 75, 20, 2097152},
        {{{"window_cards", "10"}, {"shift_cards", "5"}, {"max_bytes", "5"}}, 75, 20, 2097152},
        {{{"window_cards", 200}, {"shift_cards", 199}, {"max_bytes", 8388608}}, 200, 199, 8388608},
    };
    for (const auto& c : cases) {
        auto r = parse_window_request(window_with(c.payload));
        ASSERT_TRUE(r) << c.payload.dump() << ": " << r.error().message();
        EXPECT_EQ(r->window_cards, c.window) << c.payload.dump();
        EXPECT_EQ(r->shift_cards, c.shift) << c.payload.dump();
        EXPECT_EQ(r->max_bytes, c.max_bytes) << c.payload.dump();
    }

    // Actions are trimmed of spaces, tabs and newlines before matching.
    const std::pair<const char*, TranscriptWindowAction> actions[] = {
        {"tail", TranscriptWindowAction::tail},
        {" older ", TranscriptWindowAction::older},
        {"newer", TranscriptWindowAction::newer},
        {"\tcurrent\n", TranscriptWindowAction::current},
    };
    for (const auto& [text, action] : actions) {
        // request_id and conversation_id lose only their outer spaces, so " a b " becomes "a b"
        // with the inner space kept.
        auto r = parse_window_request(window_with({{"action", text}, {"request_id", " r9 "}, {"conversation_id", " a b "}}));
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->action, action) << text;
        EXPECT_EQ(r->request_id, "r9");
        EXPECT_EQ(r->conversation_id, "a b");
    }
}

TEST(TranscriptFrames, KnownCards) {
    // An entry needs a non-blank string id and a non-negative integer version; the id is trimmed
    // and elements after the second are ignored; short entries, numeric or blank ids, negative or
    // fractional versions and non-arrays are skipped; a repeated id keeps its later version, which
    // leaves {a: 3, b: 2}.
    json entries = json::array({
        json::array({"a", 1}),
        json::array({"  b  ", 2, "extra"}),
        json::array({"only-id"}),
        json::array({5, 1}),
        json::array({"   ", 1}),
        json::array({"neg", -1}),
        json::array({"frac", 1.5}),
        "not an entry",
        json::array({"a", 3}),  // a later entry for "a" wins
    });
    auto r = parse_window_request(window_with({{"known", {{"start_card", 12}, {"cards", entries}}}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->known_start_card, 12u);
    EXPECT_EQ(r->known_cards, (std::map<std::string, uint64_t>{{"a", 3}, {"b", 2}}));

    struct Case {
        const char* name;
        json known;
        std::string error;
        std::optional<uint64_t> start;
        size_t cards;
    };
    // `full` holds 256 entries, the largest list accepted, and `over` 257.
    json full = json::array(), over = json::array();
    for (int i = 0; i < 257; ++i) {
        json entry = json::array({"card" + std::to_string(i), i});
        if (i < 256) full.push_back(entry);
        over.push_back(entry);
    }
    // The size limit counts raw entries before any are skipped, so 257 nulls fail even though none
    // would be kept.
    json over_of_junk = json::array();
    for (int i = 0; i < 257; ++i) over_of_junk.push_back(nullptr);
    // A `known` that is not an object is ignored without error; cards that are not an array give
    // no cards while start_card is still read; a negative or fractional start_card is left absent.
    const Case cases[] = {
        {"256 entries", {{"cards", full}}, "", std::nullopt, 256},
        {"257 entries", {{"cards", over}}, "known card list is too large", std::nullopt, 0},
        {"257 skipped entries count too", {{"cards", over_of_junk}}, "known card list is too large", std::nullopt, 0},
        {"known not a map", json::array({full}), "", std::nullopt, 0},
        {"cards not an array", {{"start_card", 0}, {"cards", {{"a", 1}}}}, "", 0, 0},
        {"negative start", {{"start_card", -1}}, "", std::nullopt, 0},
        {"fractional start", {{"start_card", 2.5}}, "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto req = parse_window_request(window_with({{"known", c.known}}));
        EXPECT_EQ(req ? std::string() : req.error().message(), c.error) << c.name;
        if (!req) continue;
        EXPECT_EQ(req->known_start_card, c.start) << c.name;
        EXPECT_EQ(req->known_cards.size(), c.cards) << c.name;
    }
}

// A shell request is any array whose first element is the integer 7 ("7" and 7.0 do not count),
// with any number of further elements; payload is the second element or null when there is none,
// and request_id is copied untrimmed only when the payload is an object with a string request_id,
// otherwise it is "".
TEST(TranscriptFrames, ShellWindowRequests) {
    struct Case {
        json value;
        bool shell;
        std::string request_id = "";
        json payload = nullptr;
    };
    const Case cases[] = {
        {json::array({7}), true},
        {json::array({7, {{"request_id", " r1 "}, {"output_id", "o"}}}), true, " r1 ",
         {{"request_id", " r1 "}, {"output_id", "o"}}},
        {json::array({7, {{"request_id", 5}}}), true, "", {{"request_id", 5}}},
        {json::array({7, "text", "extra"}), true, "", "text"},
        {json::array({7, {{"request_id", "x"}}, 1, 2}), true, "x", {{"request_id", "x"}}},
        {json::array({3, {}, "extra"}), false},
        {json::array({"7", {}}), false},
        {json::array({7.0, {}}), false},
        {json::array(), false},
        {json::object({{"7", 1}}), false},
    };
    for (const auto& c : cases) {
        auto r = parse_shell_window_request(c.value);
        EXPECT_EQ(r.has_value(), c.shell) << c.value.dump();
        // `!c.shell` also guards the field checks when a non-shell case wrongly parses as shell;
        // the mismatch is already reported above.
        if (!r || !c.shell) continue;
        EXPECT_EQ(r->request_id, c.request_id) << c.value.dump();
        EXPECT_EQ(r->payload, c.payload) << c.value.dump();
    }
    // A three-element frame that is not a shell request stays an error.
    EXPECT_EQ(error_of(parse_window_request(json::array({3, {}, "extra"}))),
              "transcript frame must contain tag and payload");
}

// --- Server frames --------------------------------------------------------------

Bytes encoded(const json& value, bool gzip = false) {
    // A failed encode is reported as a test failure and yields empty bytes, so the caller's
    // comparison fails too instead of reading a missing value.
    auto r = encode_server_frame(value, gzip);
    EXPECT_TRUE(r) << r.error().message();
    return r ? bytes_of(*r) : Bytes();
}

TEST(TranscriptFrames, ServerFrameBytes) {
    struct Case {
        const char* name;
        json value;
        Bytes bytes;
    };
    // Each frame is the header {1, 0} then the smallest integer forms: 255 is above the fixint
    // range 0..127 so it takes uint8 (0xcc), 300 is 0x012c in uint16, -200 is below int8's -128 so
    // it takes int16, and 2^32 needs uint64; floats always take float64, even a whole 2.0; map
    // keys come out in ascending order.
    const Case cases[] = {
        {"error tag as uint8", tagged_frame(255, json::object()), {1, 0, 0x92, 0xcc, 0xff, 0x80}},
        {"tag 2 as fixint", tagged_frame(2, json::object()), {1, 0, 0x92, 0x02, 0x80}},
        {"tag 8 as fixint", tagged_frame(8, json::object()), {1, 0, 0x92, 0x08, 0x80}},
        {"1.5 as float64", json(1.5), {1, 0, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
        {"2.0 stays a float64", json(2.0), {1, 0, 0xcb, 0x40, 0, 0, 0, 0, 0, 0, 0}},
        {"300 as uint16", json(300), {1, 0, 0xcd, 0x01, 0x2c}},
        {"-1 as negative fixint", json(-1), {1, 0, 0xff}},
        {"-200 as int16", json(-200), {1, 0, 0xd1, 0xff, 0x38}},
        {"2^32 as uint64", json(uint64_t{1} << 32), {1, 0, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"keys ascending", json{{"b", 1}, {"a", true}}, {1, 0, 0x82, 0xa1, 'a', 0xc3, 0xa1, 'b', 0x01}},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.bytes) << c.name;

    // Binary data has no JSON form, so a frame holding it must fail to encode.
    json binary = json::binary({1, 2});
    EXPECT_FALSE(encode_server_frame(tagged_frame(6, {{"x", binary}}), false)) << "no JSON holds binary";
}

// [6, {"s": text}] whose MessagePack body is exactly `size` bytes.
json body_of_size(size_t size) {
    // Encoded size of a tag-6 frame whose "s" string has n characters.
    auto probe = [](size_t n) { return json::to_msgpack(tagged_frame(6, {{"s", std::string(n, 'x')}})).size(); };
    // From 256 to 65535 characters the string takes a 3-byte str16 header, so the overhead is a
    // constant 8 bytes (array, tag, map, the key "s" and that header); every size used here leaves
    // its string in that range.
    size_t overhead = probe(1000) - 1000;  // the same header size for 256..65535 characters
    json value = tagged_frame(6, {{"s", std::string(size - overhead, 'x')}});
    // Confirms the constant-overhead assumption for this exact size.
    EXPECT_EQ(probe(size - overhead), size);
    return value;
}

TEST(TranscriptFrames, GzipFromThe32768thByteOnlyWhenAllowed) {
    struct Case {
        size_t body;
        bool allow;
        uint8_t flags;
    };
    // 32767 bytes stays plain and 32768 is the first size compressed; disallowing gzip keeps even
    // a 32768-byte body plain; 300 is well under the threshold.
    const Case cases[] = {{32767, true, 0}, {32768, true, 1}, {32768, false, 0}, {60000, true, 1}, {300, true, 0}};
    for (const auto& c : cases) {
        json value = body_of_size(c.body);
        Bytes frame = encoded(value, c.allow);
        // At least four bytes so the header and the first two body bytes can be indexed below.
        ASSERT_GE(frame.size(), 4u);
        EXPECT_EQ(frame[0], 1) << c.body;
        EXPECT_EQ(frame[1], c.flags) << c.body << (c.allow ? " allowed" : " not allowed");
        std::string body(frame.begin() + 2, frame.end());
        if (c.flags == 1) {
            // 0x1f 0x8b are the two magic bytes every gzip stream begins with.
            EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x1f);
            EXPECT_EQ(static_cast<uint8_t>(body[1]), 0x8b);
            EXPECT_LT(body.size(), c.body) << "level 1 still shrinks a run of one letter";
            auto plain = zel::gzip::decompress(body);
            ASSERT_TRUE(plain) << plain.error().message();
            body = *plain;
        }
        // Whether sent plain or decompressed, the body must have exactly the requested size and
        // decode back to the same value.
        EXPECT_EQ(body.size(), c.body);
        EXPECT_EQ(json::from_msgpack(body), value);
    }
}

TEST(TranscriptFrames, WindowResponse) {
    TranscriptWindowRequest request;
    request.request_id = "r1";
    request.conversation_id = "a b";
    TranscriptProjectionTransfer transfer;
    // Position fields go to "projection", except raw_total_count, which goes under "frame".
    transfer.position = {.start_card = 3, .end_card = 5, .total_cards = 9, .window_cards = 2, .shift_cards = 1,
                         .revision = 4, .raw_total_count = 17, .at_start = false, .at_tail = false};
    // Each ordered card is card_id, card_index and version, as the expected "ordered_cards" shows.
    transfer.ordered_cards = {{"c3", 3, 1}, {"c4", 4, 2}};
    transfer.removed_card_ids = {"c1"};
    transfer.runtime_state = {json{{"role", "status"}}};
    transfer.card_recipes = false;  // the client knew both cards: an empty delta

    // The third argument becomes "live_projection" and the fourth "stream_sequence"; with
    // card_recipes false the frame is tag 5, "card_delta", with empty cards, upsert_count 0, and
    // card_count 2 from ordered_cards.
    auto frame = window_response_frame(request, transfer, json{{"revision", 7}}, 12);
    // Window responses may be gzipped; the error and hello replies below may not.
    EXPECT_TRUE(frame.compressible);
    EXPECT_FALSE(frame.close_after_send);
    json expected = json::array({5,
                                 {{"request_id", "r1"},
                                  {"conversation_id", "a b"},
                                  {"projection",
                                   {{"unit", "transcript_card"},
                                    {"start_card", 3},
                                    {"end_card", 5},
                                    {"total_cards", 9},
                                    {"window_cards", 2},
                                    {"shift_cards", 1},
                                    {"card_count", 2},
                                    {"at_start", false},
                                    {"at_tail", false},
                                    {"revision", 4}}},
                                  {"ordered_cards",
                                   {{{"card_id", "c3"}, {"card_index", 3}, {"version", 1}},
                                    {{"card_id", "c4"}, {"card_index", 4}, {"version", 2}}}},
                                  {"removed_card_ids", {"c1"}},
                                  {"cards", json::array()},
                                  {"runtime_state", {{{"role", "status"}}}},
                                  {"live_projection", {{"revision", 7}}},
                                  {"stream_sequence", 12},
                                  {"frame",
                                   {{"format", "card_delta"},
                                    {"card_count", 2},
                                    {"upsert_count", 0},
                                    {"raw_total_count", 17},
                                    {"complete", true}}},
                                  {"transport", "stream"}}});
    EXPECT_EQ(*frame.value, expected);

    TranscriptCardRecipe recipe;
    recipe.card_id = "c3";
    recipe.card_index = 3;
    recipe.version = 1;
    recipe.family = "message";
    transfer.cards = {recipe};
    transfer.card_recipes = true;
    // With card recipes the same call switches to tag 4, format "card_recipes" and an upsert_count
    // of 1, one per recipe.
    auto full = window_response_frame(request, transfer, json::object(), 0);
    EXPECT_EQ((*full.value)[0], 4);
    EXPECT_EQ((*full.value)[1]["frame"]["format"], "card_recipes");
    EXPECT_EQ((*full.value)[1]["frame"]["upsert_count"], 1);
    EXPECT_EQ((*full.value)[1]["cards"][0]["card_id"], "c3");
}

TEST(TranscriptFrames, ErrorAndAnswerFrames) {
    // A missing request_id is sent as JSON null, and a non-fatal error leaves the connection open.
    auto queued = queued_error_frame(std::nullopt, "binary_required", "text", false);
    EXPECT_EQ(*queued.value,
              json::array({255, {{"request_id", nullptr}, {"code", "binary_required"}, {"message", "text"},
                                 {"fatal", false}}}));
    EXPECT_FALSE(queued.compressible);
    EXPECT_FALSE(queued.close_after_send);
    auto fatal = queued_error_frame(std::string("r1"), "x", "y", true);
    EXPECT_EQ((*fatal.value)[1]["request_id"], "r1");
    EXPECT_TRUE(fatal.close_after_send) << "the writer stops after a fatal error";
    // The direct fatal form omits request_id entirely, where the queued form holds null.
    EXPECT_EQ(fatal_error_value("c", "m"), json::array({255, {{"code", "c"}, {"message", "m"}, {"fatal", true}}}))
        << "the direct form has no request_id";

    // Tag 8 carries a shell result; its request_id is echoed untrimmed.
    auto ok = task_result_frame(" r ", json{{"text", "t"}});
    EXPECT_EQ(*ok.value, json::array({8, {{"request_id", " r "}, {"result", {{"text", "t"}}}}}));
    zel::Error error("shell window exceeds byte limit");
    error.context("reading output o1");
    // The failure text is "Shell output window failed: " followed by the context and then the
    // message, joined by ": ".
    auto failed = task_result_frame("", zel::fail(error));
    EXPECT_EQ((*failed.value)[1],
              json({{"request_id", ""},
                    {"error", "Shell output window failed: reading output o1: shell window exceeds byte limit"}}));

    TranscriptHello hello{"abc", std::nullopt, false};
    // The reply is tag 2 with protocol 1 and the given epoch, and it echoes client_id and the gzip
    // choice from the hello.
    auto reply = hello_reply_frame("42-1000", hello);
    EXPECT_EQ(*reply.value,
              json::array({2, {{"protocol", 1}, {"server_epoch", "42-1000"}, {"client_id", "abc"}, {"gzip", false}}}));
    EXPECT_FALSE(reply.compressible);
}

}  // namespace
}  // namespace transcript_frames_test
