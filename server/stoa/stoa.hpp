// The message log: the JSON-lines log of agent messages, its HTTP API with
// long polling, its WebSocket and the "/appserver" Socket.IO namespace.
//
// The file <cache>/stoa/agent_chat.log.jsonl is the log. Each line is one
// record in compact JSON with its keys in ascending byte order; records this
// server writes hold "message", "msg_num", "ts" and "who". Lines that are
// blank, not JSON (invalid UTF-8 included) or not an object are skipped when
// reading and dropped when the file is rewritten. A rewrite (a delete, or the
// numbering repair that gives every record its position as "msg_num" once a
// record without one shows up) replaces the file atomically.
//
// The store keeps an index of the file (where each record's line lies, its
// number) instead of re-reading the whole file for every operation. The index
// is checked against the file's identity, size and times before every use, so
// lines written by other programs are picked up by the next operation; while
// long polls wait, one shared check does the same every half second and
// tells them when it found the file changed.
//
// Every store operation is blocking file work: call it on the blocking pool
// (`co_await blocking(...)`), never on an I/O thread. Subscriptions and close
// are the exception: they only touch memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/router.hpp"
#include "sio/server.hpp"

namespace zel::server {


// A record as it was published: the value and its line in the file (without
// the "\n").
struct StoaPublished {
    nlohmann::json record;
    std::string line;
};

// Takes a record from the appending thread (see StoaStore::set_relay).
using StoaRelay = std::function<void(const std::shared_ptr<const StoaPublished>&)>;

// One subscriber of the store's channel. The channel keeps the last 256
// records (and at most 16 MiB of them); a subscriber that falls further behind
// loses the oldest and is told how many it missed. Subscribers that ask for
// them are also told when the store found the file changed by another
// program. A subscription is used from one executor; its items are taken by
// one waiter at a time.
class StoaSubscription {
public:
    enum class Kind { record, lagged, changed, closed };
    struct Item {
        Kind kind = Kind::closed;
        std::shared_ptr<const StoaPublished> published;  // for Kind::record
        uint64_t missed = 0;                              // for Kind::lagged
    };

    // The next item if one is ready now. Records come first, then one
    // Kind::changed for any number of changes since the last one, then
    // Kind::closed once the store closed or the subscription was cancelled.
    std::optional<Item> try_next() const;
    // Waits for the next item; Kind::closed also when this wait is cancelled.
    boost::asio::awaitable<Item> next() const;
    // Waits until an item may be ready; false when the wait was cancelled
    // (it can be raced with `||`). Wake-ups may be spurious: check with
    // try_next().
    boost::asio::awaitable<bool> wait() const;
    // Waits until an item may be ready or `limit` passed; true when woken
    // early.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;
    // Ends the subscription from any thread; a waiting next() returns closed.
    void cancel() const;

    struct State;
    explicit StoaSubscription(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Where the first record after a number was looked for.
struct StoaAwaitScan {
    std::optional<nlohmann::json> found;
    // The store's reload count at the scan (see first_after).
    uint64_t reloads = 0;
};

class StoaStore {
public:
    // The log under `<cache_dir>/stoa`; creates the folder (0700) and the file,
    // indexes it and repairs its numbering. Never fails: a failure is logged
    // and retried by the next append.
    static StoaStore with_cache_dir(std::filesystem::path cache_dir);

    // <cache_dir>/stoa/agent_chat.log.jsonl.
    const std::filesystem::path& path() const;

    // Numbers `record` (an object) with the next number, appends its line and
    // publishes it; returns the record as stored.
    Result<nlohmann::json> append_record(nlohmann::json record) const;

    // The records in file order: all of them, or the last `limit` when it is
    // present and not 0.
    Result<std::vector<nlohmann::json>> read_records(std::optional<uint64_t> limit) const;
    // The same records as one JSON array text.
    Result<std::string> read_records_json(std::optional<uint64_t> limit) const;

    // The first record in file order whose "msg_num" is the integer `msg_num`.
    Result<std::optional<nlohmann::json>> find_record(int64_t msg_num) const;
    // Removes every record numbered `msg_num` and rewrites the file; returns
    // how many were removed (0: the file is untouched). Publishes nothing.
    Result<size_t> delete_records(int64_t msg_num) const;

    // The first record in file order whose "msg_num" is an integer above
    // `after` and, when `who` is set, whose "who" is exactly that text. With
    // `unless_reloads` set, the file is only searched when the store has
    // re-read it from disk (another program changed it) since that reload
    // count; otherwise only the index is checked.
    Result<StoaAwaitScan> first_after(int64_t after, const std::optional<std::string>& who,
                                      std::optional<uint64_t> unless_reloads = std::nullopt) const;

    // A new subscriber: it sees every record appended from now on.
    StoaSubscription subscribe() const;
    // A new subscriber that is also told of changes made by other programs.
    // While any such subscriber lives, one shared check looks at the file
    // every half second on `ex` (started here when it is not running).
    // Memory only: callable on an I/O thread.
    StoaSubscription subscribe_with_changes(boost::asio::any_io_executor ex) const;

    // Hands every record appended from now on to `relay` on the appending
    // thread, one at a time in file order, before its append returns: for a
    // listener that must not wait for a subscriber's wake-up. It runs after
    // the store's lock is released, so appends overlap it; it must not block
    // or call the store (a bounded queue or a socket's send buffer is the
    // place for the record). Replaces an earlier relay; none after close.
    void set_relay(StoaRelay relay) const;

    // Shutdown: every subscriber's waits end (Kind::closed once its records
    // are taken), the shared check stops, and later subscribers are closed
    // from the start. Appends still store records; nobody is told of them.
    void close() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server

namespace zel::server::stoa {

// "/api/messages", "/api/messages/{msg_num}", "/api/messages/await" and "/ws".
net::Router routes(StoaStore store);

// The connect handler of "/appserver".
boost::asio::awaitable<void> register_appserver_namespace(sio::Socket socket, StoaStore store);

// From now on, every new record goes to every "/appserver" socket as
// "stoa_message", in file order, straight from the thread that appended it.
void start_socketio_fanout(std::shared_ptr<sio::Server> io, StoaStore store);

// A client-supplied count: a non-negative integer, or a decimal text (white
// space around it and one leading '+' allowed). Anything else gives nothing.
std::optional<uint64_t> coerce_usize(const nlohmann::json& value);

// One record as its line in the file, without the "\n"; fails for a text that
// is not valid UTF-8.
Result<std::string> record_line(const nlohmann::json& record);

// Every record of a log file in file order, skipping the lines a reader
// skips; a missing file has none.
Result<std::vector<nlohmann::json>> read_records_from_path(const std::filesystem::path& path);

}  // namespace zel::server::stoa
