// Tests for transcript sessions over a real loopback socket, with the hub
// publishing as the conversation RPC will: events reach the followers of a
// conversation, a window request moves the client to its conversation, events
// published during a projection come before its answer, and a client that
// stops reading is dropped without pinning the session or its queue.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/gzip.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "server/transcript_stream/transcript_session.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/unit/test_waits.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace transcript_session_test {
namespace {

namespace asio = boost::asio;
namespace net = zel::net;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace zel::server;
using namespace zel::server::transcript_stream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zel::test::eventually;

// A transcript socket client: the shared raw client, upgraded, with the
// frames of the transcript protocol (a version byte, a flags byte, then a
// MessagePack [tag, payload]).
class WsClient : public zel::test::RawClient {
public:
    // The upgrade to the transcript path runs in the constructor, so a refused upgrade throws with
    // the server's reason and no half-made client is ever returned to a test.
    explicit WsClient(uint16_t port, int receive_buffer = 0) : RawClient(port, receive_buffer) {
        std::string refusal;
        if (!upgrade("/ws/transcript", &refusal)) throw std::runtime_error("refused: " + refusal);
    }

    // Builds a client frame of version byte, flags byte and MessagePack body, and sends it as
    // opcode 2 (binary); the flags byte is always 0 here, so client frames are never compressed.
    void send_frame_value(const json& value) {
        auto body = json::to_msgpack(value);
        std::string bytes("\x01\x00", 2);
        bytes.append(body.begin(), body.end());
        send_ws_frame(2, bytes);
    }

    // The next server frame: flags and [tag, payload].
    struct Frame {
        // -1 marks a frame that was never filled from the wire.
        int flags = -1;
        json value;
        // Returns -1 instead of throwing when the body is not an array.
        int tag() const { return value.is_array() ? value[0].get<int>() : -1; }
        const json& payload() const { return value[1]; }
    };
    // Returns nothing when no message arrives within `quiet`, when the message is not binary
    // (opcode 2), or when it is shorter than the two header bytes.
    std::optional<Frame> read_frame(std::chrono::milliseconds quiet = 3000ms) {
        auto m = read_ws_message(quiet);
        if (!m || m->opcode != 2 || m->payload.size() < 2) return std::nullopt;
        Frame f;
        f.flags = static_cast<uint8_t>(m->payload[1]);
        std::string body = m->payload.substr(2);
        // Flags value 1 marks a gzip body, which is inflated before MessagePack decoding.
        if (f.flags == 1) body = zel::gzip::decompress(body).value();
        f.value = json::from_msgpack(body);
        return f;
    }

    // Tag 1 is the hello; the conversation and the gzip wish are sent only when given, so their
    // absence is what the server sees by default.
    void hello(const std::string& client_id, std::optional<std::string> conversation = std::nullopt,
               bool gzip = false) {
        json payload = {{"protocol", 1}, {"client_id", client_id}};
        if (conversation) payload["conversation_id"] = *conversation;
        if (gzip) payload["supports_gzip"] = true;
        send_frame_value(json::array({1, payload}));
    }

    // Tag 3 is a window request; `action` defaults to "tail", and tests pass other spellings to
    // get an invalid_request error.
    void window(const std::string& request_id, const std::string& conversation, const std::string& action = "tail") {
        send_frame_value(json::array({3, {{"request_id", request_id}, {"conversation_id", conversation}, {"action", action}}}));
    }
};

// A window function the tests steer: it records each request and answers
// with a one-card window, or as `behaviour` says.
struct FakeProjection {
    // answer replies normally, fail returns a zel error, throw_ throws from inside the window
    // function, and wait blocks until `release` is set.
    enum class Mode { answer, fail, throw_, wait };
    std::atomic<Mode> mode{Mode::answer};
    // Counted before the mode switch, so a test can see that a waiting projection has started even
    // while it is still blocked.
    std::atomic<int> entered{0};
    std::atomic<size_t> padding{0};  // bytes of text in the live snapshot
    // One promise per fixture; the shared future lets every waiting call block on it, and setting
    // it twice throws std::future_error.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    TranscriptWindowFn fn() {
        return [this](const ProjectionWindowRequest& request) -> zel::Result<TranscriptWindowResult> {
            ++entered;
            switch (mode.load()) {
                case Mode::fail: {
                    zel::Error e("transcript index lock poisoned");
                    e.context("projection of " + request.conversation_id);
                    return zel::fail(e);
                }
                case Mode::throw_: throw std::runtime_error("projection task broke");
                case Mode::wait: released.wait(); break;
                case Mode::answer: break;
            }
            TranscriptWindowResult out;
            out.transfer.position.total_cards = 1;
            out.transfer.position.end_card = 1;
            // The card id carries the request's conversation text, so an answer shows which
            // spelling reached the projection, for example "card-conv 1".
            out.transfer.ordered_cards = {{"card-" + request.conversation_id, 0, 1}};
            // `padding` sets the snapshot size; 40000 bytes is large enough to be gzipped for a
            // client that asked, while 100 bytes is not.
            out.live_projection = {{"revision", 0}, {"padding", std::string(padding.load(), 'p')}};
            return out;
        };
    }
};

class TranscriptSession : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel runs of this binary from sharing a data
        // directory.
        data_dir_ = std::filesystem::temp_directory_path() / ("zel-session-" + std::to_string(::getpid()));
        TranscriptSessionHandles handles{hub_, ShellOutputStore(data_dir_), true, projection_.fn()};
        // Short limits keep the hello-timeout and stalled-writer tests fast: a silent client is
        // cut after 500 ms, a write that cannot finish after 300 ms.
        handles.hello_timeout = 500ms;
        handles.write_timeout = 300ms;
        auto router = std::make_shared<net::Router>(routes(handles));
        server_ = std::make_unique<net::Server>(io_.get_executor(), [router](net::Request& req) {
            return router->handle(req);
        });
        // Port 0 lets the system pick a free port, which local_port then reports to the clients.
        ASSERT_TRUE(server_->bind("127.0.0.1", 0));
        port_ = server_->local_port();
        zel::spawn(io_.get_executor(), server_->run(), "test server");
        // Two threads run the context, matching the concurrency hint of 2 given to `io_`.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        try {
            // Unblocks any projection still waiting in Mode::wait so the server can shut down; if
            // the test already released it, set_value throws future_error, which is ignored.
            projection_.release.set_value();
        } catch (const std::future_error&) {
        }
        server_->shutdown();
        // Gives running sessions a moment to finish closing before the context is stopped and its
        // threads joined.
        std::this_thread::sleep_for(50ms);
        io_.stop();
        for (auto& t : threads_) t.join();
        std::filesystem::remove_all(data_dir_);
    }

    // A client that said hello and read the reply.
    std::unique_ptr<WsClient> attached(const std::string& client_id, std::optional<std::string> conversation,
                                       int receive_buffer = 0, bool gzip = false) {
        // `receive_buffer` is passed through to the raw client; 0 means no value is set, while the
        // stalled-client test passes 4096.
        auto client = std::make_unique<WsClient>(port_, receive_buffer);
        client->hello(client_id, conversation, gzip);
        auto reply = client->read_frame();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(reply && reply->tag() == 2) << "no hello reply";
        return client;
    }

    // The hub routes an event by its conversation_id member, so this is the smallest payload that
    // reaches a follower.
    json event(const std::string& conversation, int n) { return {{"conversation_id", conversation}, {"n", n}}; }

    TranscriptStreamHub hub_;
    FakeProjection projection_;
    std::filesystem::path data_dir_;
    asio::io_context io_{2};
    std::unique_ptr<net::Server> server_;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

TEST_F(TranscriptSession, EventsFollowTheConversationOfTheLastValidRequest) {
    // The hello names A, so the client follows A before any window request.
    auto client = attached("c", "A");
    hub_.publish("m", event("A", 1));
    auto first = client->read_frame();
    ASSERT_TRUE(first);
    // Tag 6 is an event; its sequence counts from 1 for this client's conversation.
    EXPECT_EQ(first->value, json::array({6, {{"sequence", 1}, {"method", "m"}, {"params", event("A", 1)}}}));

    // A request that fails the rules changes nothing.
    client->window("r0", "B", "Tail");
    // The "Tail" spelling is refused as invalid_request, and the next publish to A still arrives,
    // showing the client stayed on A.
    auto refused = client->read_frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload()["code"], "invalid_request");
    hub_.publish("m", event("A", 2));
    auto still_a = client->read_frame();
    ASSERT_TRUE(still_a);
    EXPECT_EQ(still_a->payload()["params"]["n"], 2);

    // A valid one moves the client to B, even when its projection fails.
    projection_.mode = FakeProjection::Mode::fail;
    // The request is valid, so the client moves to B before the projection fails.
    client->window("r1", "B");
    auto failed = client->read_frame();
    ASSERT_TRUE(failed);
    // Tag 255 is an error; the message is the error's context text, request_id echoes the request,
    // and fatal false keeps the socket open.
    EXPECT_EQ(failed->value, json::array({255, {{"request_id", "r1"}, {"code", "projection_failed"},
                                                {"message", "projection of B"}, {"fatal", false}}}))
        << "the error's own message, without its causes";
    // A is published first, so reading B's event first proves A's event was never sent to this
    // client.
    hub_.publish("m", event("A", 3));
    hub_.publish("m", event("B", 4));
    auto b = client->read_frame();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->payload()["params"], event("B", 4)) << "A's event must not arrive once the client follows B";
    // The sequence restarts at 1 after the move, although this client had already received two
    // events from A.
    EXPECT_EQ(b->payload()["sequence"], 1);
}

TEST_F(TranscriptSession, EventsPublishedDuringAProjectionComeBeforeItsAnswer) {
    auto client = attached("c", std::nullopt);
    projection_.mode = FakeProjection::Mode::wait;
    client->window("r1", "conv 1");
    // Waits until the projection is blocked inside the window function, so the publish below is
    // guaranteed to happen during the projection.
    ASSERT_TRUE(eventually([&] { return projection_.entered.load() == 1; }, 2000ms));
    hub_.publish("m", event("conv_1", 1));  // the store's spelling of the same conversation
    // Releasing only after the publish makes the event strictly earlier than the answer.
    projection_.release.set_value();

    auto ev = client->read_frame();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->tag(), 6);
    auto answer = client->read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tag(), 4);
    EXPECT_EQ(answer->payload()["request_id"], "r1");
    EXPECT_EQ(answer->payload()["conversation_id"], "conv 1") << "the request's own text";
    // The answer's stream_sequence is 1, the event published while the projection ran, so it is
    // read after the projection returns rather than before it.
    EXPECT_EQ(answer->payload()["stream_sequence"], 1) << "read after the projection";
    EXPECT_EQ(answer->payload()["ordered_cards"][0]["card_id"], "card-conv 1");
}

TEST_F(TranscriptSession, ProjectionFailuresAndBadFramesLeaveTheSessionServing) {
    auto client = attached("c", std::nullopt);
    // An exception from the projection yields projection_task_failed, carrying the exception's
    // what() text.
    projection_.mode = FakeProjection::Mode::throw_;
    client->window("r1", "A");
    auto task_failed = client->read_frame();
    ASSERT_TRUE(task_failed);
    EXPECT_EQ(task_failed->payload(), json({{"request_id", "r1"}, {"code", "projection_task_failed"},
                                            {"message", "projection task broke"}, {"fatal", false}}));

    // Opcode 1 is a text frame; binary_required is the expected reply.
    client->send_ws_frame(1, "{\"not\": \"binary\"}");
    // The flags byte here is 1, so the frame claims a compressed body and is refused as
    // invalid_frame.
    client->send_ws_frame(2, std::string("\x01\x01\xc0", 3));
    // A second hello after attaching is an unknown tag once the session is running.
    client->send_frame_value(json::array({1, {{"protocol", 1}, {"client_id", "c"}}}));
    const char* expected[][2] = {
        {"binary_required", "Transcript WebSocket accepts binary MessagePack frames only"},
        {"invalid_frame", "compressed client frames are not supported"},
        {"invalid_request", "unsupported client frame tag: 1"},
    };
    // The three errors come back in send order, each with a null request_id because no request
    // could be read.
    for (const auto& [code, message] : expected) {
        auto f = client->read_frame();
        ASSERT_TRUE(f) << code;
        EXPECT_EQ(f->payload(), json({{"request_id", nullptr}, {"code", code}, {"message", message}, {"fatal", false}}));
    }

    projection_.mode = FakeProjection::Mode::answer;
    client->window("r2", "A");
    auto ok = client->read_frame();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->tag(), 4);
    // Flags 0: the hello did not ask for gzip, so no frame to this client is compressed.
    EXPECT_EQ(ok->flags, 0) << "no gzip without the hello asking";
}

TEST_F(TranscriptSession, GzipOnlyForLargeCompressibleFramesOfClientsThatAskedForIt) {
    auto gzip = attached("gz", "A", 0, true);
    auto plain = attached("plain", "A");
    struct Case {
        WsClient* client;
        size_t padding;
        int flags;
    };
    // Only the gzip client with 40000 bytes of padding gets flags 1; the small frame and the plain
    // client both stay uncompressed.
    const Case cases[] = {{gzip.get(), 40000, 1}, {gzip.get(), 100, 0}, {plain.get(), 40000, 0}};
    for (const auto& c : cases) {
        projection_.padding = c.padding;
        c.client->window("r", "A");
        auto answer = c.client->read_frame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->tag(), 4);
        EXPECT_EQ(answer->flags, c.flags) << c.padding;
        EXPECT_EQ(answer->payload()["live_projection"]["padding"].get<std::string>().size(), c.padding);
    }
    // Both clients follow A, so both receive this 40000-byte event.
    hub_.publish("m", {{"conversation_id", "A"}, {"text", std::string(40000, 't')}});
    auto event = gzip->read_frame();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->tag(), 6);
    EXPECT_EQ(event->flags, 1) << "events are compressible";
    // The plain client receives the same large event uncompressed.
    EXPECT_EQ(plain->read_frame()->flags, 0);
    // Error frames never are, however large their message.
    gzip->window("r", "A", std::string(40000, 'x'));
    // The 40000-character action is echoed in the error message, so the frame is large, yet error
    // frames stay at flags 0.
    auto error = gzip->read_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload()["code"], "invalid_request");
    EXPECT_GT(error->payload()["message"].get<std::string>().size(), 40000u);
    EXPECT_EQ(error->flags, 0);
}

TEST_F(TranscriptSession, HelloFailuresCloseTheSocket) {
    struct Case {
        const char* name;
        std::function<void(WsClient&)> send;
        std::string code, message;
    };
    // The last case sends nothing and relies on the 500 ms hello limit set in SetUp to close the
    // socket.
    const Case cases[] = {
        {"text first", [](WsClient& c) { c.send_ws_frame(1, "hello"); }, "hello_required",
         "First frame must be binary hello"},
        {"window request first",
         [](WsClient& c) { c.window("r", "A"); }, "invalid_hello", "first frame must be client hello"},
        {"too short", [](WsClient& c) { c.send_ws_frame(2, std::string("\x01\x00", 2)); }, "invalid_hello",
         "transcript frame is too short"},
        {"nothing within the hello time limit", [](WsClient&) {}, "", ""},
    };
    for (const auto& c : cases) {
        // A fresh client per case, because every case ends with the server closing the socket.
        WsClient client(port_);
        c.send(client);
        // An empty code means no error frame is expected before the close, only the close itself.
        if (!c.code.empty()) {
            auto f = client.read_frame();
            ASSERT_TRUE(f) << c.name;
            // Hello errors carry no request_id and fatal true, unlike the errors of a running
            // session.
            EXPECT_EQ(f->value, json::array({255, {{"code", c.code}, {"message", c.message}, {"fatal", true}}})) << c.name;
        }
        EXPECT_TRUE(client.ws_closed_within(3000ms)) << c.name;
    }
    // None of the refused clients ever attached to the hub.
    EXPECT_EQ(hub_.client_count(), 0u);
}

TEST_F(TranscriptSession, AMessageOverTheReadLimitEndsTheSession) {
    auto client = attached("big", std::nullopt);
    // Confirms the session is attached to the hub first, so the later count of 0 proves it
    // detached.
    ASSERT_EQ(hub_.client_count(), 1u);
    // Announcing one byte more than 64 MiB is enough: the header is refused.
    client->send_ws_frame(2, "", transcript_read_limit + 1);
    EXPECT_TRUE(client->ws_closed_within(3000ms));
    // The close alone is not enough; the hub count must also fall back to 0.
    EXPECT_TRUE(eventually([&] { return hub_.client_count() == 0; }, 2000ms)) << "the session detached";
}

TEST_F(TranscriptSession, AClientThatStopsReadingIsDroppedWithoutPinningTheSession) {
    // A tiny receive buffer: the writer blocks after a few frames.
    auto client = attached("stalled", "A", 4096);
    // 100 events of 128 KiB each, about 12.5 MiB, far exceed the 4096-byte receive buffer, so the
    // server's writes soon stall.
    const std::string big(128 * 1024, 'x');
    for (int i = 0; i < 100; ++i) hub_.publish("m", {{"conversation_id", "A"}, {"text", big}});
    // Text messages make the session queue error frames; the queue fills and
    // the session waits for room, reading nothing more.
    for (int i = 0; i < 300; ++i) client->send_ws_frame(1, "x");

    // The write time limit (300 ms here) ends the writer: its queue closes,
    // the waiting session is released, sees the socket gone and detaches.
    EXPECT_TRUE(eventually([&] { return hub_.client_count() == 0; }, 5000ms))
        << "the session is still pinned by a writer that cannot write";
    // Publishing to A again after the detach exercises the hub once no follower of A is left,
    // before checking that the socket was closed.
    hub_.publish("m", {{"conversation_id", "A"}, {"text", "after"}});
    EXPECT_TRUE(client->ws_closed_within(5000ms));
}

}  // namespace
}  // namespace transcript_session_test
