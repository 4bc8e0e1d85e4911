// One running adapter child: it is started with piped standard streams;
// requests go to its stdin through one writer task, and its stdout is read as
// replies (matched to their requests by id) and notifications (pushed to the
// event sink); its stderr is copied line by line.
//
// Requests may come from any task at any time; each gets the next id, is
// recorded as pending before its frame is written, and completes when the
// reply with its id arrives; a request whose caller stops waiting (its wait
// is cancelled) leaves the table. When the child's output ends or breaks, a
// write to it stalls, or it answers nothing for too long while requests
// wait, every pending request fails with -32000 and the reason, the client
// is finished (later requests fail at once) and the child is terminated.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter_protocol/adapter_protocol.hpp"
#include "base/result.hpp"
#include "server/adapter/adapter_events.hpp"
#include "server/config/config.hpp"

namespace zel::server {

// Time limits of the adapter's shutdown.
struct AdapterShutdownLimits {
    // The wait for the reply to "extension.shutdown".
    std::chrono::milliseconds request{5000};
    // The wait for a direct child to exit before it is killed.
    std::chrono::milliseconds exit{5000};
};

// The bounds of one client's queues and of its writes to the child.
struct AdapterClientLimits {
    // Requests recorded and not yet answered; one more fails at once with
    // "too many adapter requests in flight". A child that stops answering
    // thus makes new requests fail instead of growing the table.
    std::size_t pending_requests = 4096;
    // Of those, what one caller (a client's connection) may hold: a quarter,
    // so a client that floods a silent adapter, and leaves behind requests
    // that must be waited for, leaves room for the others. One more fails at
    // once with "too many adapter requests in flight for this client". The
    // server's own requests (no caller) draw on the whole table.
    std::size_t caller_share() const { return pending_requests / 4 > 0 ? pending_requests / 4 : 1; }
    // Bytes of frames queued for the writer or being written; a frame that
    // would pass it fails at once with "adapter write queue is full". A frame
    // is always taken when nothing else is queued (a frame is at most 32 MiB).
    std::size_t queued_write_bytes = std::size_t{64} << 20;
    // How long one gathered write to the child's stdin may take. A child that
    // stops reading its input for this long is treated as broken: the frames
    // fail with "adapter stdin write timed out" and the client is finished
    // with that reason (a frame may have gone out in part, so the stream
    // cannot be trusted after it).
    std::chrono::milliseconds stdin_write{60000};
    // How long the child may answer nothing while requests wait for it. A
    // child silent for this long (counted from its last reply, or from when
    // the first of the waiting requests was recorded) is treated as hung: the
    // waiting requests fail with "adapter stopped answering requests" and
    // the client is finished with that reason, so the child is stopped and
    // the supervisor starts a new one. Long enough for a dependency install.
    std::chrono::milliseconds silence{std::chrono::minutes(10)};
};

class AdapterClient {
public:
    // What a direct child is started from.
    struct DirectStart {
        std::string python_bin;
        std::optional<std::filesystem::path> preferred_root;
        RuntimeRoots roots;
        CairnConfig cairn;
        SocketIoSerializer serializer = SocketIoSerializer::MessagePack;
        AdapterEventSink sink;
        EnvLookup env = process_env;
        AdapterClientLimits limits{};
    };

    // Starts `{python_bin} -m stoa_server_rs.adapters.extension_adapter` with
    // piped standard streams, and its stdout and stderr readers on `ex`.
    // Synchronous; does not wait for the child to be ready.
    static Result<std::shared_ptr<AdapterClient>> spawn_direct(const boost::asio::any_io_executor& ex, DirectStart start);

    // Starts the same adapter as a pipe shell of the native process framework
    // (from the same arguments): a framework manager made from the child's
    // variables, the "extension_adapter" shellspec (a file below
    // the preferred root, else the built-in one), the spawn and its readiness
    // probe on the blocking pool, then a wait of at most 5 s for the shell's
    // stdin. A failure after the shell started ends it first, so the caller
    // may fall back to a direct child. Its reader runs on the caller's
    // executor.
    static boost::asio::awaitable<Result<std::shared_ptr<AdapterClient>>> spawn_brine(DirectStart start);

    // The child is killed when the last handle goes while it still runs (the
    // supervisor's slot and every request in flight hold one).
    ~AdapterClient();
    AdapterClient(const AdapterClient&) = delete;
    AdapterClient& operator=(const AdapterClient&) = delete;

    // Sends one request and waits for its reply's result. The wait has no
    // time limit of its own (the adapter bounds its own work, and callers race
    // it against theirs; a cancelled wait forgets the request); it ends when
    // the output ends. Errors: the encoder's, the two bounds above, the
    // write's (the child is gone: "Broken pipe"), "adapter RPC error {code}:
    // {message}" for an error reply and for -32000 when the client finished,
    // "adapter response channel closed".
    // `caller` names the client the request is made for (its Engine.IO
    // session), whose share of the in-flight table it takes; empty for the
    // server's own.
    boost::asio::awaitable<Result<AdapterJson>> request_raw(std::string method, AdapterJson params,
                                                            std::string caller = {}) const;

    // Converts a parameter record (or takes a JSON value) first; a conversion
    // error fails the request before anything is written.
    template <class Params>
    boost::asio::awaitable<Result<AdapterJson>> request_value(std::string method, const Params& params,
                                                              std::string caller = {}) const {
        return request_converted(std::move(method), to_params(params), std::move(caller));
    }

    // The same, given up when `caller_gone` completes first: the caller has
    // left, so nobody is left to take the reply. The request leaves the
    // in-flight table at once (a reply that comes later is dropped), and the
    // result is `caller_left`. Only for a request whose reply the server
    // keeps nothing of: one the server records must be waited for.
    template <class Params>
    boost::asio::awaitable<Result<AdapterJson>> request_value_unless(std::string method, const Params& params,
                                                                     std::string caller,
                                                                     boost::asio::awaitable<void> caller_gone) const {
        return request_converted_unless(std::move(method), to_params(params), std::move(caller),
                                        std::move(caller_gone));
    }
    static constexpr std::string_view caller_left = "adapter request given up: its caller left";

    // The executor its output readers and its writer run on. A task there
    // that makes a request is woken by the reader itself when the reply
    // comes, with no other thread in between; a caller that makes several
    // requests in a row does them there in one hop (`co_spawn` onto it).
    const boost::asio::any_io_executor& executor() const;

    // Whether the client has finished; requests then fail at once.
    bool finished() const;
    // The child's process id, while the client still holds the child.
    std::optional<pid_t> child_pid() const;

    // "extension.shutdown" within its limit, then the child's exit within its
    // limit, then SIGKILL. Never fails; every failure is logged.
    boost::asio::awaitable<void> shutdown(AdapterShutdownLimits limits) const;

    struct Core;

private:
    explicit AdapterClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    static Result<AdapterJson> to_params(const AdapterJson& value) { return value; }
    template <class Record>
    static Result<AdapterJson> to_params(const Record& record) {
        return adapter_protocol::to_json(record);
    }
    boost::asio::awaitable<Result<AdapterJson>> request_converted(std::string method, Result<AdapterJson> params,
                                                                  std::string caller) const;
    boost::asio::awaitable<Result<AdapterJson>> request_converted_unless(std::string method,
                                                                         Result<AdapterJson> params,
                                                                         std::string caller,
                                                                         boost::asio::awaitable<void> caller_gone) const;

    std::shared_ptr<Core> core_;
};

}  // namespace zel::server
