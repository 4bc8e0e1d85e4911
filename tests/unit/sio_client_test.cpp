// The Socket.IO client against our own server in the same process: what
// must hold under the sanitizers (every task ends, nothing keeps the client
// alive after disconnect() or a failed connect), and the bounds that refuse
// at once. The client against the npm server is tests/integration/test_sio_client.py.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "net/server.hpp"
#include "sio/client.hpp"
#include "sio/client_url.hpp"
#include "sio/server.hpp"

namespace zel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sio::Json;

TEST(SioClientUrl, ReadsSchemesHostsPortsAndQueries) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        unsigned short port;
        const char* target;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8089/ui_ipc_ws/socket.io/?app_id=file_editor_cm6&source=appserver", false, "127.0.0.1",
         8089, "/ui_ipc_ws/socket.io/?app_id=file_editor_cm6&source=appserver&EIO=4&transport=websocket"},
        {"https://host.example/x/", true, "host.example", 443, "/x/?EIO=4&transport=websocket"},
        {"WSS://host.example:9443/socket.io/#frag", true, "host.example", 9443,
         "/socket.io/?EIO=4&transport=websocket"},
        {"ws://[::1]:3000/p?a=1&", false, "::1", 3000, "/p?a=1&EIO=4&transport=websocket"},
        {"http://localhost", false, "localhost", 80, "/socket.io/?EIO=4&transport=websocket"},
        {"http://localhost?q=1", false, "localhost", 80, "/socket.io/?q=1&EIO=4&transport=websocket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = sio::parse_client_url(c.url);
        ASSERT_TRUE(url) << url.error().full();
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
    for (const char* bad : {"ftp://host/", "host:80/socket.io/", "http://:80/", "http://host:0/", "http://host:70000/",
                            "http://host:8x/", "http://[::1/", "http://user@host/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sio::parse_client_url(bad));
    }
}

// Our server on 127.0.0.1 with a "/host" namespace: "echo" acknowledges with
// its argument; "hold" acknowledges after args[1] ms; "kick" makes the
// server leave the socket; "ask" makes the server ask the client back and
// acknowledges with the client's answer; "outlast" races the socket's
// departure against args[0] ms and acknowledges "stayed" when the time ran
// out first, or counts a departure in `departures_seen` when it came.
class SioClientLife : public testing::TestWithParam<sio::ParserKind> {
protected:
    void SetUp() override {
        sio::ServerOptions options;
        options.parser = GetParam();
        io_server_ = std::make_shared<sio::Server>(io_.get_executor(), options);
        io_server_->add_namespace("/host", [](sio::Socket s, std::optional<Json>) { return on_host(std::move(s)); });
        http_ = std::make_unique<net::Server>(
            io_.get_executor(),
            [io = io_server_](net::Request& req) -> asio::awaitable<net::Response> {
                co_return co_await io->handle(req);
            });
        ASSERT_TRUE(http_->bind("127.0.0.1", 0));
        asio::co_spawn(io_, http_->run(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        http_->shutdown();
        io_server_->close_all();
        work_.reset();
        std::this_thread::sleep_for(50ms);
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    static asio::awaitable<void> on_host(sio::Socket socket) {
        socket.on("echo", [](sio::Socket, Json args, sio::AckSender ack) -> asio::awaitable<void> {
            (void)ack.send(args.empty() ? Json() : args[0]);
            co_return;
        });
        socket.on("hold", [](sio::Socket, Json args, sio::AckSender ack) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(args.at(1).get<int>()));
            co_await t.async_wait(asio::use_awaitable);
            (void)ack.send(args[0]);
        });
        socket.on("kick", [](sio::Socket s, Json, sio::AckSender) -> asio::awaitable<void> {
            s.disconnect();
            co_return;
        });
        socket.on("ask", [](sio::Socket s, Json args, sio::AckSender ack) -> asio::awaitable<void> {
            auto answer = co_await s.emit_with_ack("question", args.empty() ? Json() : args[0]);
            (void)ack.send(answer ? *answer : Json(answer.error().message()));
        });
        socket.on("outlast", [](sio::Socket s, Json args, sio::AckSender ack) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(args.at(0).get<int>()));
            auto first = co_await (s.until_gone() || t.async_wait(asio::use_awaitable));
            if (first.index() == 0) {
                ++departures_seen;
                // Once gone, the wait completes at once.
                co_await s.until_gone();
                ++departures_seen;
            } else {
                (void)ack.send(Json("stayed"));
            }
        });
        co_return;
    }

    static inline std::atomic<int> departures_seen{0};

    sio::ClientOptions options(std::string nsp = "/host") {
        sio::ClientOptions o;
        o.url = "http://127.0.0.1:" + std::to_string(http_->local_port()) + "/socket.io/";
        o.nsp = std::move(nsp);
        o.parser = GetParam();
        return o;
    }

    // Runs `task` on the io_context and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Whether everything holding `sentinel` besides the test let go in time:
    // the client and its tasks are gone.
    static bool released(const std::shared_ptr<int>& sentinel, std::chrono::milliseconds limit = 3000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (sentinel.use_count() > 1) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::shared_ptr<sio::Server> io_server_;
    std::unique_ptr<net::Server> http_;
    std::vector<std::thread> threads_;
};

// A client that is connected, reconnects once after the server let it go,
// answers the server and then disconnects: afterwards nothing of it is left.
TEST_P(SioClientLife, DisconnectEndsEveryTask) {
    auto sentinel = std::make_shared<int>(0);
    auto connects = std::make_shared<std::atomic<int>>(0);
    auto o = options();
    o.reconnect_delay = 50ms;
    {
        sio::Client client(io_.get_executor(), o);
        client.on_connect([sentinel, connects](sio::Client) -> asio::awaitable<void> {
            ++*connects;
            co_return;
        });
        client.on("question", [sentinel](sio::Client, Json args, bool, sio::ClientAck ack) -> asio::awaitable<void> {
            Json answer = Json::array({"answer", args});
            (void)ack.send(std::move(answer));
            co_return;
        });
        ASSERT_TRUE(run(client.connect()));
        EXPECT_TRUE(client.connected());
        EXPECT_FALSE(client.id().empty());

        auto echoed = run(client.emit_with_ack("echo", Json::array({Json{{"n", 1}}}), 2000ms));
        ASSERT_TRUE(echoed) << echoed.error().full();
        EXPECT_EQ(echoed->args, Json::array({Json{{"n", 1}}}));

        auto asked = run(client.emit_with_ack("ask", Json::array({7}), 2000ms));
        ASSERT_TRUE(asked) << asked.error().full();
        EXPECT_EQ(asked->args, Json::array({Json::array({"answer", Json::array({7})})}));

        const std::string first_id = client.id();
        ASSERT_TRUE(client.emit("kick", Json::array()));
        for (int i = 0; i < 300 && (*connects < 2 || !client.connected()); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(*connects, 2);
        EXPECT_NE(client.id(), first_id);

        run(client.disconnect());
        EXPECT_FALSE(client.connected());
        EXPECT_EQ(client.emit("echo", Json::array()).error().message(), sio::Client::not_connected);
    }
    EXPECT_TRUE(released(sentinel));
}

// The ends that come without a connection: a refused first attempt, a
// disconnect() during the wait between attempts, a client never connected.
TEST_P(SioClientLife, NothingLingersWithoutALink) {
    {
        auto sentinel = std::make_shared<int>(0);
        auto o = options("/nowhere");  // refused: unknown namespace
        {
            sio::Client client(io_.get_executor(), o);
            client.on_connect([sentinel](sio::Client) -> asio::awaitable<void> { co_return; });
            auto r = run(client.connect());
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Invalid namespace");
            EXPECT_FALSE(run(client.connect()));  // once only
        }
        EXPECT_TRUE(released(sentinel)) << "refused connect";
    }
    {
        auto sentinel = std::make_shared<int>(0);
        auto o = options();
        o.reconnect_delay = 60s;
        {
            sio::Client client(io_.get_executor(), o);
            client.on_close([sentinel](sio::Client, std::string) -> asio::awaitable<void> { co_return; });
            ASSERT_TRUE(run(client.connect()));
            ASSERT_TRUE(client.emit("kick", Json::array()));
            for (int i = 0; i < 300 && client.connected(); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_FALSE(client.connected());
            const auto t0 = std::chrono::steady_clock::now();
            run(client.disconnect());
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
        }
        EXPECT_TRUE(released(sentinel, 1000ms)) << "disconnect while waiting to reconnect";
    }
    {
        auto sentinel = std::make_shared<int>(0);
        {
            sio::Client client(io_.get_executor(), options());
            client.on_error([sentinel](sio::Client, Error) -> asio::awaitable<void> { co_return; });
        }
        EXPECT_EQ(sentinel.use_count(), 1) << "never connected";
    }
}

// The bounds refuse at once, and the link stays usable.
TEST_P(SioClientLife, BoundsRefuseAtOnce) {
    auto o = options();
    o.max_pending_acks = 2;
    o.max_queued_bytes = 4096;
    o.max_message_bytes = 2048;
    sio::Client client(io_.get_executor(), o);
    ASSERT_TRUE(run(client.connect()));

    // Two acknowledgements held by the server; a third is refused at once.
    auto held1 = asio::co_spawn(io_, client.emit_with_ack("hold", Json::array({1, 300}), 3000ms), asio::use_future);
    auto held2 = asio::co_spawn(io_, client.emit_with_ack("hold", Json::array({2, 300}), 3000ms), asio::use_future);
    std::this_thread::sleep_for(50ms);
    auto refused = run(client.emit_with_ack("echo", Json::array({3}), 3000ms));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), sio::Client::too_many_acks);
    EXPECT_EQ(held1.get()->args, Json::array({1}));
    EXPECT_EQ(held2.get()->args, Json::array({2}));

    // A message bigger than the send buffer is refused whole.
    auto big = client.emit("echo", Json::array({std::string(8192, 'x')}));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), sio::Client::send_buffer_full);

    // An acknowledgement that comes after its time is dropped; the next
    // call gets its own.
    auto late = run(client.emit_with_ack("hold", Json::array({"late", 200}), 50ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), sio::Client::ack_timed_out);
    auto next = run(client.emit_with_ack("hold", Json::array({"next", 300}), 2000ms));
    ASSERT_TRUE(next) << next.error().full();
    EXPECT_EQ(next->args, Json::array({"next"}));
    EXPECT_TRUE(client.connected());

    // A message past the read limit drops the link; what was awaited on it
    // fails then, not at its time limit.
    auto reply_too_big = run(client.emit_with_ack("echo", Json::array({std::string(3000, 'y')}), 5000ms));
    ASSERT_FALSE(reply_too_big);
    EXPECT_EQ(reply_too_big.error().message(), sio::Client::link_lost);
    EXPECT_FALSE(client.connected());
    run(client.disconnect());
}

// Work raced against the socket's departure: it runs on while the socket
// stays (a wait given up leaves nothing that a later departure trips over),
// and is given up when the client leaves.
TEST_P(SioClientLife, WorkRacedAgainstTheDepartureEndsWhenTheClientLeaves) {
    departures_seen = 0;
    sio::Client client(io_.get_executor(), options());
    ASSERT_TRUE(run(client.connect()));
    for (int i = 0; i < 20; ++i) {
        auto stayed = run(client.emit_with_ack("outlast", Json::array({5}), 2000ms));
        ASSERT_TRUE(stayed) << stayed.error().full();
        EXPECT_EQ(stayed->args, Json::array({"stayed"}));
    }
    EXPECT_EQ(departures_seen, 0);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.emit("outlast", Json::array({60000})));
    std::this_thread::sleep_for(100ms);
    run(client.disconnect());
    for (int i = 0; i < 300 && departures_seen < 6; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(departures_seen, 6);
}

INSTANTIATE_TEST_SUITE_P(Parsers, SioClientLife, testing::Values(sio::ParserKind::json, sio::ParserKind::msgpack),
                         [](const auto& info) { return info.param == sio::ParserKind::json ? "json" : "msgpack"; });

}  // namespace
}  // namespace zel
