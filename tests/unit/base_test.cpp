// The shared primitives: the depth-limited JSON reader, the notifier and the
// blocking pool's error path.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/msgpack.hpp"
#include "base/notifier.hpp"
#include "tests/unit/run_coroutine.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace base_test {
namespace {

using namespace zel;


// depth opening brackets followed by depth closing ones, so depth 3 gives "[[[]]]": empty arrays
// nested exactly that deep.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The MessagePack counterpart: depth one-element array headers wrapping a single nil, so depth 2
// is two headers and then the nil.
std::vector<uint8_t> nested_msgpack(size_t depth) {
    std::vector<uint8_t> out(depth, 0x91);  // fixarray of one element
    out.push_back(0xc0);                     // nil
    return out;
}

TEST(JsonReader, RefusesNestingPastTheLimitInBothFormats) {
    struct Case {
        size_t depth;
        bool ok;
    };
    // 128 is the deepest accepted and 129 the first refused in both readers. 60000 checks a
    // refusal far past the limit.
    for (Case c : {Case{1, true}, Case{128, true}, Case{129, false}, Case{60000, false}}) {
        auto text = zel::json::parse(nested_arrays(c.depth));
        EXPECT_EQ(text.has_value(), c.ok) << "json depth " << c.depth;
        auto packed = nested_msgpack(c.depth);
        auto mp = json::parse_msgpack(packed);
        EXPECT_EQ(mp.has_value(), c.ok) << "msgpack depth " << c.depth;
        if (!c.ok) {
            // Both formats must report the same wording.
            EXPECT_EQ(text.error().message(), "nesting depth exceeds 128");
            EXPECT_EQ(mp.error().message(), "nesting depth exceeds 128");
        }
    }
    // Objects count as levels too.
    std::string deep_objects;
    // 200 levels of {"a": closed by 200 braces, well past 128.
    for (int i = 0; i < 200; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(200, '}');
    EXPECT_FALSE(zel::json::parse(deep_objects));
}

TEST(JsonReader, ReportsSyntaxErrorsWithoutTheLibraryTag) {
    auto r = json::parse("{\"a\": }");
    ASSERT_FALSE(r);
    // The message must begin directly with the position text. After that, trailing text after a
    // complete value, empty input and the two-byte input named trailing must all be refused.
    EXPECT_TRUE(r.error().message().starts_with("parse error at line 1, column 7: syntax error while parsing value")) << r.error().message();
    EXPECT_FALSE(zel::json::parse("[1] x"));
    EXPECT_FALSE(zel::json::parse(""));
    const std::vector<uint8_t> trailing{0x01, 0x02};
    EXPECT_FALSE(json::parse_msgpack(trailing));
}

TEST(JsonReader, NotesRepeatedKeys) {
    struct Case {
        const char* text;
        bool top_only;
        std::vector<std::string> expected;
    };
    // A key repeated three times is reported once. A repeat inside a nested object counts unless
    // top_level_duplicates_only is set. The same key in sibling objects of an array, or in a
    // parent and its child, is no repeat, since each object is checked on its own.
    const Case cases[] = {
        {R"({"a":1,"b":2})", false, {}},
        {R"({"a":1,"a":2,"b":1,"a":3})", false, {"a"}},
        {R"({"x":{"k":1,"k":2}})", false, {"k"}},
        {R"({"x":{"k":1,"k":2}})", true, {}},
        {R"([{"k":1},{"k":2}])", false, {}},
        {R"({"k":{"k":1}})", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> dups;
        json::ParseOptions options;
        // Repeated names are collected through this pointer while the parse itself still succeeds.
        options.duplicate_keys = &dups;
        options.top_level_duplicates_only = c.top_only;
        ASSERT_TRUE(json::parse(c.text, options)) << c.text;
        EXPECT_EQ(dups, c.expected) << c.text;
    }
    // The same in MessagePack: {"a":1,"a":2}.
    const std::vector<uint8_t> packed{0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02};
    std::vector<std::string> dups;
    json::ParseOptions options;
    options.duplicate_keys = &dups;
    ASSERT_TRUE(json::parse_msgpack(packed, options));
    EXPECT_EQ(dups, std::vector<std::string>{"a"});
}

using zel::test::run_until_done;

// The lambda's int return type gives blocking a result type, though the lambda never returns. The
// exception it throws on the pool must reach this awaiting coroutine, which catches it and returns
// its text, so the test compares strings.
asio::awaitable<std::string> throwing_job() {
    auto job = []() -> int { throw std::runtime_error("disk on fire"); };
    try {
        co_await blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return e.what();
    }
    co_return "no exception";
}

// Headers written apart for a spliced value must be the ones the writers
// put in front of the same entries, at every width boundary.
TEST(MessagePack, HeadersAreTheWritersOwnAtEveryWidth) {
    // Each pair of sizes straddles a point where the writer's header changes width.
    for (size_t n : {0u, 1u, 15u, 16u, 255u, 256u, 65535u, 65536u}) {
        SCOPED_TRACE(n);
        nlohmann::json array = nlohmann::json::array();
        nlohmann::json object = nlohmann::json::object();
        for (size_t i = 0; i < n; ++i) {
            array.push_back(nullptr);
            object[std::to_string(i)] = nullptr;
        }
        std::string packed_array, packed_object;
        nlohmann::json::to_msgpack(array, packed_array);
        nlohmann::json::to_msgpack(object, packed_object);
        std::string header;
        msgpack::append_array_header(header, n);
        // The array's header is the packed text minus its last n bytes, one per null element, so n
        // = 16 strips 16 bytes. Map keys vary in length, so the map is compared only over the
        // header's own length.
        EXPECT_EQ(header, packed_array.substr(0, packed_array.size() - n));
        header.clear();
        msgpack::append_map_header(header, n);
        EXPECT_EQ(header, packed_object.substr(0, header.size()));
        // The map's entries start right after it: the first key's own header.
        if (n) {
            EXPECT_EQ(packed_object[header.size()], static_cast<char>(0xa1)) << "first key \"0\"";
        }
    }
}

TEST(BlockingPool, CarriesAJobsExceptionBackToTheCaller) {
    asio::io_context io;
    EXPECT_EQ(run_until_done(io, throwing_job()), "disk on fire");
    auto answer = [] { return 42; };
    // A job that returns normally comes back through blocking as its plain value.
    EXPECT_EQ(run_until_done(io, blocking(std::move(answer))), 42);
}

// The first wait returns true at once because the earlier notify was kept. The second has nothing
// pending and gives false after 20ms. The third is woken from another thread about 20ms in, well
// before its 5s limit, and the join comes after that wait.
asio::awaitable<std::vector<bool>> notifier_cases(std::shared_ptr<Notifier> n) {
    std::vector<bool> out;
    n->notify();  // kept for the next wait
    out.push_back(co_await n->wait_for(std::chrono::seconds(5)));
    out.push_back(co_await n->wait_for(std::chrono::milliseconds(20)));  // nothing pending
    std::thread other([n] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n->notify();
    });
    out.push_back(co_await n->wait_for(std::chrono::seconds(5)));
    other.join();
    co_return out;
}

TEST(Notifier, KeepsOneWakeAndTimesOut) {
    asio::io_context io;
    auto n = Notifier::make();
    EXPECT_EQ(run_until_done(io, notifier_cases(n)), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace base_test
