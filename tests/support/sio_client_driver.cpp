// Drives our Socket.IO client for the integration tests, over stdin/stdout
// JSON lines like the Node peers: each command {"id", "op", ...} is answered
// by one line with the same "id" ("fault" when the command itself was bad).
// Commands run concurrently. Binary values travel as {"$bin": "<hex>"}.
//
//   open       {url, nsp?, parser?: "json"|"msgpack", auth?, reconnect?,
//               reconnect_delay?, reconnect_delay_max?, connect_timeout?,
//               max_pending_acks?}
//              Every event is recorded; one that asks for an acknowledgement
//              is answered with its own arguments, after `ack_delay_ms` when
//              its first argument is an object that has one.
//   connect    {}                        -> {ok} | {error}
//   emit       {event, args, ack_timeout_ms?}
//              -> {ok} | {ack, binary} | {error}; with ack_timeout_ms the
//              acknowledgement is awaited that long
//   state      {}  -> {connected, sid, connects, closes, errors, events, now}
//   disconnect {}  -> {} once disconnect() returned
//   close      {}  exits
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "sio/client.hpp"

namespace asio = boost::asio;
using namespace zel;
using sio::Json;

namespace {

using Clock = std::chrono::steady_clock;
// Every "at", "now" and "ms" value in the replies counts from this moment, so a test compares them
// with each other and not with wall-clock time.
const Clock::time_point started = Clock::now();

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

// Replies come from coroutines on the io thread and, for "close", from the reader thread; this
// lock keeps each reply's line whole.
std::mutex out_mutex;
void reply(const Json& id, Json body) {
    body["id"] = id;
    std::lock_guard lock(out_mutex);
    std::cout << body.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// Two lower-case digits per byte, high nibble first: the bytes {0x0a, 0xff} give "0aff".
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Replaces each binary value at any depth, inside arrays and objects alike, by {"$bin": hex}, so
// it survives being written as JSON text; every other value is kept as it is.
Json to_wire(const Json& value) {
    if (value.is_binary()) return Json{{"$bin", hex(value.get_binary())}};
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(to_wire(v));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [k, v] : value.items()) out[k] = to_wire(v);
        return out;
    }
    return value;
}

// The inverse of to_wire, applied only to an object whose one key is "$bin" holding a string.
// Digits are read in pairs, so a trailing odd digit is dropped: "abc" gives {0xab}. A pair that is
// not hex makes stoi throw, which serve answers with a "fault".
Json from_wire(const Json& value) {
    if (value.is_object() && value.size() == 1 && value.contains("$bin") && value["$bin"].is_string()) {
        const std::string text = value["$bin"].get<std::string>();
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        return Json::binary(std::move(bytes));
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(from_wire(v));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [k, v] : value.items()) out[k] = from_wire(v);
        return out;
    }
    return value;
}

// What the client's handlers saw.
struct Record {
    // The handlers and the "state" command each take this lock before they read or change the
    // fields below.
    std::mutex mutex;
    int connects = 0;
    Json closes = Json::array();
    Json errors = Json::array();
    Json events = Json::array();
};

// Holds at most one client. The Record is created once with the Driver, so counts and events pile
// up across repeated "open" commands.
struct Driver {
    asio::io_context& io;
    std::optional<sio::Client> client;
    // Handlers capture only a weak_ptr to this, so a handler that runs after the Driver is gone
    // records nothing.
    std::shared_ptr<Record> record = std::make_shared<Record>();

    asio::awaitable<Json> open(Json cmd) {
        sio::ClientOptions o;
        o.url = cmd.at("url").get<std::string>();
        o.nsp = cmd.value("nsp", "/");
        // Any "parser" value other than "msgpack" selects JSON.
        o.parser = cmd.value("parser", "json") == "msgpack" ? sio::ParserKind::msgpack : sio::ParserKind::json;
        if (cmd.contains("auth")) o.auth = cmd["auth"];
        o.reconnect = cmd.value("reconnect", true);
        o.reconnect_delay = std::chrono::milliseconds(cmd.value("reconnect_delay", 1000));
        o.reconnect_delay_max = std::chrono::milliseconds(cmd.value("reconnect_delay_max", 5000));
        o.connect_timeout = std::chrono::milliseconds(cmd.value("connect_timeout", 5000));
        o.max_pending_acks = cmd.value("max_pending_acks", size_t{4096});
        // emplace destroys any client from an earlier "open" before it builds the new one.
        client.emplace(io.get_executor(), std::move(o));

        std::weak_ptr<Record> weak = record;
        client->on_connect([weak](sio::Client c) -> asio::awaitable<void> {
            if (auto r = weak.lock()) {
                std::lock_guard lock(r->mutex);
                ++r->connects;
                (void)c;
            }
            co_return;
        });
        client->on_close([weak](sio::Client, std::string reason) -> asio::awaitable<void> {
            if (auto r = weak.lock()) {
                std::lock_guard lock(r->mutex);
                r->closes.push_back(Json{{"at", now_ms()}, {"reason", reason}});
            }
            co_return;
        });
        client->on_error([weak](sio::Client, Error error) -> asio::awaitable<void> {
            if (auto r = weak.lock()) {
                std::lock_guard lock(r->mutex);
                r->errors.push_back(Json{{"at", now_ms()}, {"error", error.full()}});
            }
            co_return;
        });
        // Handlers are registered only for the names listed in the command's "events" array;
        // events with other names get no handler here and so are not recorded.
        for (const auto& name : cmd.value("events", Json::array())) {
            const std::string event = name.get<std::string>();
            client->on(event, [weak, event](sio::Client, Json args, bool binary, sio::ClientAck ack) -> asio::awaitable<void> {
                if (auto r = weak.lock()) {
                    std::lock_guard lock(r->mutex);
                    r->events.push_back(Json{{"at", now_ms()}, {"event", event}, {"args", to_wire(args)},
                                             {"binary", binary}, {"ack", ack.wanted()}});
                }
                if (!ack.wanted()) co_return;
                // With a first argument such as {"ack_delay_ms": 200}, the handler waits 200 ms
                // and then sends every argument back as the acknowledgement.
                if (!args.empty() && args[0].is_object() && args[0].contains("ack_delay_ms")) {
                    asio::steady_timer t(co_await asio::this_coro::executor,
                                         std::chrono::milliseconds(args[0]["ack_delay_ms"].get<int>()));
                    co_await t.async_wait(asio::use_awaitable);
                }
                (void)ack.send(std::move(args));
            });
        }
        co_return Json::object();
    }

    // "open" is the only op accepted before a client exists; any other op gets a "fault" until
    // then.
    asio::awaitable<Json> run(Json cmd) {
        const std::string op = cmd.at("op").get<std::string>();
        if (op == "open") co_return co_await open(std::move(cmd));
        if (!client) co_return Json{{"fault", "no client; open first"}};
        sio::Client c = *client;
        if (op == "connect") {
            auto r = co_await c.connect();
            // An error reply carries both the short message and the full chain.
            if (!r) co_return Json{{"error", r.error().message()}, {"full", r.error().full()}};
            co_return Json{{"ok", true}};
        }
        if (op == "emit") {
            const std::string event = cmd.at("event").get<std::string>();
            Json args = from_wire(cmd.value("args", Json::array()));
            // Without "ack_timeout_ms", emit does not wait for the client; the reply tells only
            // whether the emit call succeeded.
            if (!cmd.contains("ack_timeout_ms")) {
                auto r = c.emit(event, std::move(args));
                if (!r) co_return Json{{"error", r.error().message()}};
                co_return Json{{"ok", true}};
            }
            // "ms" covers the whole wait, a timeout included, so a test can check that the limit
            // it gave was kept.
            const auto t0 = Clock::now();
            auto r = co_await c.emit_with_ack(event, std::move(args),
                                              std::chrono::milliseconds(cmd["ack_timeout_ms"].get<int>()));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            if (!r) co_return Json{{"error", r.error().message()}, {"ms", took}};
            co_return Json{{"ack", to_wire(r->args)}, {"binary", r->binary}, {"ms", took}};
        }
        if (op == "state") {
            std::lock_guard lock(record->mutex);
            co_return Json{{"connected", c.connected()}, {"sid", c.id()},        {"connects", record->connects},
                           {"closes", record->closes},   {"errors", record->errors}, {"events", record->events},
                           {"now", now_ms()}};
        }
        // The reply is sent only after disconnect completes, and it reports how long that took.
        if (op == "disconnect") {
            const auto t0 = Clock::now();
            co_await c.disconnect();
            co_return Json{{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()}};
        }
        co_return Json{{"fault", "unknown op " + op}};
    }

    // Each command gets exactly one reply with its id. Exceptions thrown from at() or get() on a
    // malformed command become a "fault" instead of ending the process.
    asio::awaitable<void> serve(Json cmd) {
        Json id = cmd.value("id", Json());
        Json out;
        try {
            out = co_await run(std::move(cmd));
        } catch (const std::exception& e) {
            out = Json{{"fault", e.what()}};
        }
        reply(id, std::move(out));
    }
};

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Disconnects the client before dropping it. It then releases the work guard, so io.run() returns
// once the remaining tasks finish.
asio::awaitable<void> shut_down(Driver& driver, WorkGuard& work) {
    if (driver.client) co_await driver.client->disconnect();
    driver.client.reset();
    work.reset();
}

}  // namespace

int main() {
    log::init();
    asio::io_context io;
    // Keeps io.run() from returning while stdin is idle, since commands arrive from the reader
    // thread.
    auto work = asio::make_work_guard(io);
    Driver driver{io, std::nullopt};
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            // A line that is not JSON gets no reply, because no id can be read from it.
            Json cmd = Json::parse(line, nullptr, false);
            if (cmd.is_discarded()) continue;
            // "close" is answered at once from this thread and stops the reading. Shutdown is then
            // posted exactly as it is when the input ends.
            if (cmd.value("op", "") == "close") {
                reply(cmd.value("id", Json()), Json::object());
                break;
            }
            // Each command becomes its own coroutine on the io thread, so a slow connect or an
            // awaited acknowledgement does not hold up the commands after it.
            asio::post(io, [&driver, cmd = std::move(cmd)]() mutable {
                zel::spawn(driver.io.get_executor(), driver.serve(std::move(cmd)), "driver command");
            });
        }
        // The end of the input ends the program, leaving the client to go with it.
        asio::post(io, [&] { zel::spawn(io.get_executor(), shut_down(driver, work), "driver shutdown"); });
    });
    // Runs every command and handler on this one thread until shut_down releases the work guard.
    io.run();
    // The reader has already posted the shutdown, which is what let io.run() return, so this join
    // only collects the finished thread.
    reader.join();
    return 0;
}
