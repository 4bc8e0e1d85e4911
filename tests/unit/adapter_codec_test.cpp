#include "adapter_protocol/adapter_codec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"

// The sanitizers' count of bytes in use, when they run.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace zel::adapter_protocol {
namespace {

using jsonrpc::Request;

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

EnvLookup env_with(std::optional<std::string> codec) {
    return [codec](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "ZEL_RS_ADAPTER_CODEC") return codec;
        return std::nullopt;
    };
}

// --- Choosing the codec -------------------------------------------------------

TEST(AdapterCodec, ChosenExactlyByTheVariable) {
    struct Case {
        std::optional<std::string> value;
        std::optional<Codec::Kind> kind;  // nullopt: refused
    };
    const Case cases[] = {
        {std::nullopt, Codec::MessagePack}, {"messagepack", Codec::MessagePack}, {"json", Codec::Json},
        {"\xff\xfe", Codec::MessagePack},  // not UTF-8: as if unset
        {"Json", std::nullopt},            {"JSON", std::nullopt},
        {" json", std::nullopt},           {"msgpack", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto codec = Codec::from_env(env_with(c.value));
        if (c.kind) {
            ASSERT_TRUE(codec) << codec.error().full();
            EXPECT_EQ(codec->kind(), *c.kind);
        } else {
            ASSERT_FALSE(codec);
            EXPECT_EQ(codec.error().message(), "invalid ZEL_RS_ADAPTER_CODEC: " + *c.value);
        }
    }
}

// --- Encoding -------------------------------------------------------------------

TEST(AdapterCodec, EncodesRequestsByteForByte) {
    const Json params = Json::parse(R"({"b":1,"a":[true,null,-1,60.0,"x",300,-33,4294967296]})");
    struct Case {
        const char* name;
        Request request;
        const char* msgpack_hex;
        const char* json;
    };
    const Case cases[] = {
        {"no params", Request::make(1, "m"), "83a76a736f6e727063a3322e30a2696401a66d6574686f64a16d",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\n"},
        {"text id, empty object", Request::make("7", "m", Json::object()),
         "84a76a736f6e727063a3322e30a26964a137a66d6574686f64a16da6706172616d7380",
         "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"method\":\"m\",\"params\":{}}\n"},
        {"null id, null params", Request::make(jsonrpc::Null{}, "m", Json(nullptr)),
         "84a76a736f6e727063a3322e30a26964c0a66d6574686f64a16da6706172616d73c0",
         "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"m\",\"params\":null}\n"},
        // Keys ascending, integers shortest, 60.0 as a 64-bit float.
        {"mixed params", Request::make(300, "m", params),
         "84a76a736f6e727063a3322e30a26964cd012ca66d6574686f64a16da6706172616d73"
         "82a16198c3c0ffcb404e000000000000a178cd012cd0dfcf0000000100000000a16201",
         "{\"jsonrpc\":\"2.0\",\"id\":300,\"method\":\"m\",\"params\":{\"a\":[true,null,-1,60.0,\"x\",300,-33,4294967296],"
         "\"b\":1}}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packed = Codec(Codec::MessagePack).encode(c.request);
        ASSERT_TRUE(packed) << packed.error().full();
        EXPECT_EQ(hex(*packed), c.msgpack_hex);
        auto text = Codec(Codec::Json).encode(c.request);
        ASSERT_TRUE(text) << text.error().full();
        EXPECT_EQ(std::string(text->begin(), text->end()), c.json);
    }
}

TEST(AdapterCodec, EncodeRefusesWhatTheWireCannotCarry) {
    for (auto kind : {Codec::MessagePack, Codec::Json}) {
        SCOPED_TRACE(Codec(kind).name());
        EXPECT_FALSE(Codec(kind).encode(Request::make(1, "m", Json{{"k", "\xff"}})));
        EXPECT_FALSE(Codec(kind).encode(Request::make(1, "m", Json::binary({1, 2}))));
    }
}

TEST(AdapterCodec, EncodeHoldsTheFrameLimit) {
    for (auto kind : {Codec::MessagePack, Codec::Json}) {
        SCOPED_TRACE(Codec(kind).name());
        const Codec codec(kind);
        const std::size_t line_feed = kind == Codec::Json ? 1 : 0;
        // Measure the envelope around a big text, then size the text so that
        // the frame is exactly at the limit.
        std::size_t guess = frame_limit - 1000;
        auto probe = codec.encode(Request::make(1, "m", Json(std::string(guess, 'x'))));
        ASSERT_TRUE(probe);
        const std::size_t exact = guess + (frame_limit + line_feed - probe->size());

        auto at_limit = codec.encode(Request::make(1, "m", Json(std::string(exact, 'x'))));
        ASSERT_TRUE(at_limit) << at_limit.error().full();
        EXPECT_EQ(at_limit->size(), frame_limit + line_feed);

        auto over = codec.encode(Request::make(1, "m", Json(std::string(exact + 1, 'x'))));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), "adapter frame exceeds byte limit");
    }
}

// --- Decoding: frame boundaries ----------------------------------------------------

// A stream of several frames of both small and odd shapes, in either codec.
Bytes sample_stream(Codec codec, std::vector<Json>& expected) {
    expected = {
        Json::parse(R"({"jsonrpc":"2.0","id":1,"result":null})"),
        Json::parse(R"({"jsonrpc":"2.0","method":"event.live","params":{"text":"h\u00e9llo \u2603","n":-5,"f":1.25}})"),
        Json::object(),
        Json::parse(R"({"a":[[[]],{}],"big":18446744073709551615,"s":")" + std::string(300, 'y') + R"("})"),
    };
    Bytes out;
    for (const auto& v : expected) {
        if (codec.kind() == Codec::Json) {
            auto text = v.dump() + "\n";
            out.insert(out.end(), text.begin(), text.end());
        } else {
            auto packed = Json::to_msgpack(v);
            out.insert(out.end(), packed.begin(), packed.end());
        }
    }
    return out;
}

TEST(AdapterDecoder, YieldsFramesWhereverTheStreamIsSplit) {
    for (auto kind : {Codec::MessagePack, Codec::Json}) {
        SCOPED_TRACE(Codec(kind).name());
        std::vector<Json> expected;
        const Bytes stream = sample_stream(kind, expected);
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            Decoder decoder(kind);
            auto first = decoder.feed(std::span(stream).first(cut));
            auto second = decoder.feed(std::span(stream).subspan(cut));
            ASSERT_FALSE(first.error) << first.error->full();
            ASSERT_FALSE(second.error) << second.error->full();
            std::vector<Json> got = first.values;
            got.insert(got.end(), second.values.begin(), second.values.end());
            EXPECT_EQ(got, expected);
            EXPECT_EQ(decoder.buffered(), 0u);
        }
        // One byte at a time: a frame appears exactly with its last byte.
        Decoder decoder(kind);
        std::vector<Json> got;
        for (std::uint8_t b : stream) {
            auto fed = decoder.feed(std::span(&b, 1));
            ASSERT_FALSE(fed.error);
            got.insert(got.end(), fed.values.begin(), fed.values.end());
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(AdapterDecoder, JsonLinesSkipBlankLinesAndAcceptCarriageReturns) {
    Decoder decoder(Codec::Json);
    auto fed = decoder.feed("\n   \r\n \t\f\n{\"a\":1}\r\n");
    ASSERT_FALSE(fed.error);
    ASSERT_EQ(fed.values.size(), 1u);
    EXPECT_EQ(fed.values[0], Json({{"a", 1}}));

    auto split = Decoder(Codec::Json);
    EXPECT_TRUE(split.feed("{\"a\":").values.empty());
    EXPECT_EQ(split.feed("2}\n").values, std::vector<Json>{Json({{"a", 2}})});
}

TEST(AdapterDecoder, RefusesBadFramesKeepingTheEnvelopesBeforeThem) {
    const Bytes good_msgpack = Json::to_msgpack(Json{{"id", 1}, {"result", 2}});
    struct Case {
        const char* name;
        Codec codec;
        Bytes bad;
        std::optional<std::string> message;  // nullopt: the parser's own
    };
    auto map_with = [](std::string_view value_hex) { return unhex("81a176" + std::string(value_hex)); };
    const Case cases[] = {
        {"json array", Codec::Json, text_bytes("[1]\n"), "expected adapter envelope map"},
        {"json number", Codec::Json, text_bytes("5\n"), "expected adapter envelope map"},
        {"json text after object", Codec::Json, text_bytes("{} x\n"), std::nullopt},
        {"json two objects", Codec::Json, text_bytes("{}{}\n"), std::nullopt},
        {"json malformed", Codec::Json, text_bytes("{\"a\":}\n"), std::nullopt},
        {"json invalid utf-8", Codec::Json, text_bytes("{\"a\":\"\xff\"}\n"), std::nullopt},
        {"array marker", Codec::MessagePack, unhex("90"), "expected adapter envelope map"},
        {"fixint", Codec::MessagePack, unhex("01"), "expected adapter envelope map"},
        {"nil", Codec::MessagePack, unhex("c0"), "expected adapter envelope map"},
        {"fixstr", Codec::MessagePack, unhex("a161"), "expected adapter envelope map"},
        {"bin at the top", Codec::MessagePack, unhex("c40100"), "expected adapter envelope map"},
        {"bin8 value", Codec::MessagePack, map_with("c4020102"), std::nullopt},
        {"bin32 value", Codec::MessagePack, map_with("c60000000100"), std::nullopt},
        {"fixext value", Codec::MessagePack, map_with("d40100"), std::nullopt},
        {"ext8 value", Codec::MessagePack, map_with("c7010100"), std::nullopt},
        {"never-used marker", Codec::MessagePack, map_with("c1"), std::nullopt},
        {"integer key", Codec::MessagePack, unhex("810102"), std::nullopt},
        {"nested map integer key", Codec::MessagePack, map_with("81c0c0"), std::nullopt},
        {"text not utf-8", Codec::MessagePack, map_with("a2c328"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = c.codec.kind() == Codec::Json ? text_bytes("{\"id\":1,\"result\":2}\n") : good_msgpack;
        stream.insert(stream.end(), c.bad.begin(), c.bad.end());
        Decoder decoder(c.codec);
        auto fed = decoder.feed(stream);
        ASSERT_TRUE(fed.error);
        if (c.message) {
            EXPECT_EQ(fed.error->message(), *c.message);
        } else {
            EXPECT_NE(fed.error->message(), "expected adapter envelope map");
            EXPECT_NE(fed.error->message(), "adapter frame exceeds byte limit");
        }
        ASSERT_EQ(fed.values.size(), 1u);
        EXPECT_EQ(fed.values[0], Json({{"id", 1}, {"result", 2}}));
    }
}

TEST(AdapterDecoder, AcceptsTheWholeJsonValueModel) {
    // float32, the extremes of the integers, empty containers, nil keys' values.
    const Bytes frame = unhex("86a166ca3fc00000a175cfffffffffffffffffa169d38000000000000000a16180a16290a16ec0");
    Decoder decoder(Codec::MessagePack);
    auto fed = decoder.feed(frame);
    ASSERT_FALSE(fed.error) << fed.error->full();
    ASSERT_EQ(fed.values.size(), 1u);
    const Json& v = fed.values[0];
    EXPECT_EQ(v["f"], 1.5);
    EXPECT_EQ(v["u"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(v["i"].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(v["a"], Json::object());
    EXPECT_EQ(v["b"], Json::array());
    EXPECT_TRUE(v["n"].is_null());

    // A key given twice keeps its last value, as other readers do.
    fed = decoder.feed(unhex("82a16101a16102"));
    ASSERT_FALSE(fed.error);
    EXPECT_EQ(fed.values, std::vector<Json>{Json({{"a", 2}})});
    EXPECT_EQ(fed.values[0], Json::from_msgpack(unhex("82a16101a16102")));
}

// --- Decoding: limits -----------------------------------------------------------------

std::string nested_json(std::size_t depth) {
    // depth levels: the envelope object, then arrays.
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}\n";
}

Bytes nested_msgpack(std::size_t depth) {
    Bytes out = unhex("81a161");  // the envelope map, one level
    for (std::size_t i = 1; i + 1 < depth; ++i) out.push_back(0x91);
    out.push_back(0x90);  // the deepest level, empty
    return out;
}

TEST(AdapterDecoder, HoldsTheNestingLimits) {
    struct Case {
        Codec codec;
        std::size_t depth;
        bool accepted;
    };
    const Case cases[] = {
        {Codec::Json, 128, true},
        {Codec::Json, 129, false},
        {Codec::MessagePack, 1024, true},
        {Codec::MessagePack, 1025, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec.name()) + " " + std::to_string(c.depth));
        Decoder decoder(c.codec);
        auto fed = c.codec.kind() == Codec::Json ? decoder.feed(nested_json(c.depth)) : decoder.feed(nested_msgpack(c.depth));
        EXPECT_EQ(!fed.error, c.accepted) << (fed.error ? fed.error->full() : "");
        EXPECT_EQ(fed.values.size(), c.accepted ? 1u : 0u);
    }
}

// A frame nested `depth` levels deep through single-member maps.
Bytes nested_msgpack_maps(std::size_t depth) {
    Bytes out;
    for (std::size_t i = 1; i < depth; ++i) {
        out.push_back(0x81);
        out.push_back(0xa1);
        out.push_back('k');
    }
    out.push_back(0x80);
    return out;
}

// What happens to a decoded frame on its way through the server, each step
// recursing once per level: decoded, copied (to the event logs and every
// subscriber), compared, written out as JSON and MessagePack, freed.
void decode_and_pass_on(const Bytes& frame) {
    Decoder decoder(Codec::MessagePack);
    auto fed = decoder.feed(frame);
    if (fed.error || fed.values.size() != 1) throw std::runtime_error("the frame was refused");
    Json copy = fed.values[0];
    if (copy != fed.values[0]) throw std::runtime_error("the copy differs");
    if (copy.dump().empty() || Json::to_msgpack(copy).empty()) throw std::runtime_error("nothing written");
}

// Runs `fn` on a thread of its own whose stack is `size` bytes, with a guard
// page below it so that an overflow faults at once instead of writing over
// other memory. Returns how much of the stack was used (the stack is filled
// with a pattern first, and the used part is what was written over).
std::size_t stack_used_by(std::size_t size, const std::function<void()>& fn) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
    ::mprotect(mapping, page, PROT_NONE);
    auto* stack = static_cast<unsigned char*>(mapping) + page;
    std::memset(stack, 0xa5, size);

    struct Job {
        const std::function<void()>& fn;
        std::exception_ptr error;
    } job{fn, nullptr};
    auto trampoline = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            j->fn();
        } catch (...) {
            j->error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstack(&attr, stack, size);
    pthread_t thread;
    const int started = ::pthread_create(&thread, &attr, trampoline, &job);
    ::pthread_attr_destroy(&attr);
    if (started == 0) ::pthread_join(thread, nullptr);
    std::size_t untouched = 0;
    while (untouched < size && stack[untouched] == 0xa5) ++untouched;
    ::munmap(mapping, size + page);
    if (started != 0) throw std::runtime_error("pthread_create failed");
    if (job.error) std::rethrow_exception(job.error);
    return size - untouched;
}

TEST(AdapterDecoder, TheDeepestFramesFitASmallThreadStackAndThePoolThreads) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer pads every frame with red zones, several times the
    // stack a release build uses; the measurement means nothing there.
    GTEST_SKIP() << "stack use is measured on release builds";
#endif
    // 2 MiB: what a thread gets here when the stack limit is unlimited, and a
    // quarter of the usual 8 MiB.
    constexpr std::size_t small_stack = std::size_t{2} << 20;
    const Bytes arrays = nested_msgpack(msgpack_depth_limit);
    const Bytes maps = nested_msgpack_maps(msgpack_depth_limit);
    for (const Bytes* frame : {&arrays, &maps}) {
        SCOPED_TRACE(frame == &arrays ? "arrays" : "maps");
        const std::size_t used = stack_used_by(small_stack, [frame] { decode_and_pass_on(*frame); });
        RecordProperty(frame == &arrays ? "stack_bytes_arrays" : "stack_bytes_maps", std::to_string(used));
        EXPECT_LT(used, small_stack / 2);
    }

    // The blocking pool's threads: the same work there, and their stacks are
    // no smaller than the one above.
    boost::asio::io_context io;
    std::size_t pool_stack = 0;
    bool done = false;
    auto on_pool = [&]() -> boost::asio::awaitable<void> {
        auto job = [&] {
            pthread_attr_t attr;
            if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
                ::pthread_attr_getstacksize(&attr, &pool_stack);
                ::pthread_attr_destroy(&attr);
            }
            decode_and_pass_on(arrays);
            decode_and_pass_on(maps);
        };
        co_await zel::blocking(std::move(job));
        done = true;
    };
    boost::asio::co_spawn(io, on_pool(), boost::asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(done);
    EXPECT_GE(pool_stack, small_stack);
}

// A map {"a": <text>} of exactly `size` bytes (str32 for the text).
Bytes msgpack_frame_of(std::size_t size) {
    Bytes out = unhex("81a161db");
    const std::size_t text = size - out.size() - 4;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(text >> (8 * i)));
    out.resize(size, 'z');
    return out;
}

TEST(AdapterDecoder, MessagePackFrameAtTheLimitIsScannedOnceAndOverItIsRefused) {
    const Bytes frame = msgpack_frame_of(frame_limit);
    Decoder decoder(Codec::MessagePack);
    std::vector<Json> got;
    for (std::size_t at = 0; at < frame.size(); at += feed_piece) {
        auto fed = decoder.feed(std::span(frame).subspan(at, std::min(feed_piece, frame.size() - at)));
        ASSERT_FALSE(fed.error) << fed.error->full();
        got.insert(got.end(), fed.values.begin(), fed.values.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["a"].get_ref<const std::string&>().size(), frame_limit - 8);
    EXPECT_EQ(decoder.scanned(), frame.size());

    // One byte more is refused as soon as the header tells the size.
    Decoder over(Codec::MessagePack);
    const Bytes too_big = msgpack_frame_of(frame_limit + 1);
    auto fed = over.feed(std::span(too_big).first(16));
    ASSERT_TRUE(fed.error);
    EXPECT_EQ(fed.error->message(), "adapter frame exceeds byte limit");
}

TEST(AdapterDecoder, ManySmallItemsAcrossPiecesAreEachScannedOnce) {
    Json big = Json::object();
    Json list = Json::array();
    for (int i = 0; i < 400000; ++i) list.push_back(i % 3 == 0 ? Json(i) : Json("v" + std::to_string(i)));
    big["list"] = std::move(list);
    const Bytes frame = Json::to_msgpack(big);
    ASSERT_GT(frame.size(), 40 * feed_piece);
    Decoder decoder(Codec::MessagePack);
    std::vector<Json> got;
    for (std::size_t at = 0; at < frame.size(); at += 4096) {
        auto fed = decoder.feed(std::span(frame).subspan(at, std::min<std::size_t>(4096, frame.size() - at)));
        ASSERT_FALSE(fed.error);
        got.insert(got.end(), fed.values.begin(), fed.values.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(decoder.scanned(), frame.size());
}

TEST(AdapterDecoder, JsonLineOverTheLimitIsRefusedWithThePieceThatCrossesIt) {
    // Exactly the limit without a line feed: still waiting.
    Decoder waiting(Codec::Json);
    const std::string at_limit = "{\"a\":\"" + std::string(frame_limit - 8, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), frame_limit);
    auto fed = waiting.feed(at_limit);
    EXPECT_FALSE(fed.error);
    fed = waiting.feed("\n");
    ASSERT_FALSE(fed.error) << fed.error->full();
    EXPECT_EQ(fed.values.size(), 1u);

    // One byte over, fed in one call with bytes after it: refused after the
    // crossing piece, before the rest is taken in.
    Decoder over(Codec::Json);
    std::string input(frame_limit + 1, 'x');
    input += std::string(3 * feed_piece, 'y');
    fed = over.feed(input);
    ASSERT_TRUE(fed.error);
    EXPECT_EQ(fed.error->message(), "adapter frame exceeds byte limit");
    EXPECT_LE(over.buffered(), frame_limit + feed_piece);

    // A complete line over the limit.
    Decoder line(Codec::Json);
    fed = line.feed(std::string(frame_limit + 1, ' ') + "\n");
    ASSERT_TRUE(fed.error);
    EXPECT_EQ(fed.error->message(), "adapter frame exceeds byte limit");
}

// ---- What a frame costs in memory ----------------------------------------

// Heap bytes in use by the whole process.
std::size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// One frame shape: {"a": [item, item, ...]}, or {"a": {key: nil, ...}} with
// distinct keys, in either codec.
struct TinyItems {
    const char* name;
    Codec::Kind codec;
    std::string item;  // one element's bytes; empty: distinct eight-digit keys
};

std::string eight_digits(std::size_t i) {
    std::string key = std::to_string(i);
    return std::string(8 - key.size(), '0') + key;
}

// The frame of `n` items.
Bytes tiny_items_frame(const TinyItems& shape, std::size_t n) {
    Bytes out;
    auto put = [&](std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    const bool keys = shape.item.empty();
    if (shape.codec == Codec::MessagePack) {
        out = unhex(keys ? "81a161df" : "81a161dd");
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        for (std::size_t i = 0; i < n; ++i) {
            if (!keys) {
                put(shape.item);
            } else {
                out.push_back(0xa8);
                put(eight_digits(i));
                out.push_back(0xc0);
            }
        }
        return out;
    }
    put(keys ? "{\"a\":{" : "{\"a\":[");
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        if (keys) {
            put("\"" + eight_digits(i) + "\":null");
        } else {
            put(shape.item);
        }
    }
    put(keys ? "}}\n" : "]}\n");
    return out;
}

// Each item is one to seventeen bytes on the wire and sixteen to a hundred in
// memory.
const std::vector<TinyItems> tiny_item_shapes = {
    {"msgpack nils", Codec::MessagePack, "\xc0"},
    {"msgpack small integers", Codec::MessagePack, "\x01"},
    {"msgpack empty maps", Codec::MessagePack, "\x80"},
    {"msgpack empty arrays", Codec::MessagePack, "\x90"},
    {"msgpack empty texts", Codec::MessagePack, "\xa0"},
    {"msgpack texts of sixteen bytes", Codec::MessagePack, "\xb0" + std::string(16, 'x')},
    {"msgpack distinct keys", Codec::MessagePack, ""},
    {"json nulls", Codec::Json, "null"},
    {"json small integers", Codec::Json, "0"},
    {"json empty objects", Codec::Json, "{}"},
    {"json empty arrays", Codec::Json, "[]"},
    {"json empty texts", Codec::Json, "\"\""},
    {"json distinct keys", Codec::Json, ""},
};

// Frames of tiny items that fill the byte limit would hold up to 2.5 GiB once
// decoded; they are refused, and nothing of their values is kept. (A JSON
// line is read up to the limit before it is refused: one shape of those.)
TEST(AdapterDecoder, AFrameOfTinyItemsIsRefusedByWhatItsValueWouldHold) {
    for (const auto& shape : tiny_item_shapes) {
        if (shape.codec == Codec::Json && std::string_view(shape.name) != "json empty objects") continue;
        SCOPED_TRACE(shape.name);
        const std::size_t one = tiny_items_frame(shape, 2).size() - tiny_items_frame(shape, 1).size();
        const Bytes frame = tiny_items_frame(shape, (frame_limit - 16) / one);
        ASSERT_LE(frame.size(), frame_limit + 1);

        Decoder decoder(shape.codec);
        const std::size_t before = heap_in_use();
        auto fed = decoder.feed(frame);
        const std::size_t kept = heap_in_use() - before;
        ASSERT_TRUE(fed.error);
        EXPECT_EQ(fed.error->message(), shape.codec == Codec::MessagePack ? "adapter frame exceeds memory limit"
                                                                          : "document exceeds memory limit");
        EXPECT_TRUE(fed.values.empty());
        // The buffer holds the frame's bytes (a MessagePack frame only up to
        // where its cost passed the limit), and nothing more.
        EXPECT_LE(kept, 2 * frame_limit);
    }
}

// Under a small memory limit, every frame that is taken holds no more than
// the limit once decoded, and frames that hold a good part of it are taken.
TEST(AdapterDecoder, AFrameTakenHoldsNoMoreThanTheMemoryLimit) {
    constexpr std::size_t limit = 1 << 20;
    for (const auto& shape : tiny_item_shapes) {
        SCOPED_TRACE(shape.name);
        std::size_t largest = 0;
        bool refused = false;
        for (std::size_t n = 1000; !refused; n += n / 4) {
            SCOPED_TRACE(n);
            const Bytes frame = tiny_items_frame(shape, n);
            Decoder decoder(shape.codec, limit);
            // A first frame as long, of one text, so the buffer needs no room
            // for the second: what the feed adds is the value.
            if (shape.codec == Codec::MessagePack)
                ASSERT_EQ(decoder.feed(msgpack_frame_of(frame.size())).values.size(), 1u);
            else
                ASSERT_TRUE(decoder.feed(std::string(frame.size() - 1, ' ') + "\n").values.empty());

            const std::size_t before = heap_in_use();
            auto fed = decoder.feed(frame);
            const std::size_t held = heap_in_use() - before;
            if (fed.error) {
                EXPECT_NE(fed.error->message().find("exceeds memory limit"), std::string::npos);
                refused = true;
                continue;
            }
            ASSERT_EQ(fed.values.size(), 1u);
            EXPECT_EQ(fed.values[0]["a"].size(), n);
            EXPECT_LE(held, limit);
            largest = std::max(largest, held);
            ASSERT_LT(n, limit);
        }
        EXPECT_GE(largest, limit / 4);
    }
}

TEST(AdapterDecoder, UnfinishedFrameStaysBuffered) {
    Decoder decoder(Codec::MessagePack);
    const Bytes frame = Json::to_msgpack(Json{{"id", 1}, {"result", "done"}});
    auto fed = decoder.feed(std::span(frame).first(frame.size() - 1));
    EXPECT_TRUE(fed.values.empty());
    EXPECT_EQ(decoder.buffered(), frame.size() - 1);
}

}  // namespace
}  // namespace zel::adapter_protocol
