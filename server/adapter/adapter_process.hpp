// The extension adapter child: the event sink that keeps what it reports, the
// client that starts it and matches requests with replies, and the supervisor
// that holds the single adapter, starts it on first use and shuts it down.
//
// One adapter serves every extension. Requests may come from any task at any
// time; each gets the next id, is recorded as pending before its frame is
// written, and completes when the reply with its id arrives. When the child's
// output ends or breaks, every pending request fails with -32000 and the
// reason, the client is finished (later requests fail at once), the child is
// terminated, and the supervisor starts a fresh adapter on the next use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/adapter_protocol.hpp"
#include "base/result.hpp"
#include "server/config/config.hpp"

namespace zel::server {

using AdapterJson = nlohmann::json;

// ---- Events -------------------------------------------------------------------

// A notification of the adapter other than a live or transcript event, or
// one of the host's own status events ("adapter.stdout.closed", ...).
struct AdapterOtherEvent {
    std::string method;
    AdapterJson params;

    bool operator==(const AdapterOtherEvent&) const = default;
};

// One event as lossless subscribers receive it.
struct AdapterCapturedEvent {
    enum class Kind { Live, Transcript, Other };
    Kind kind = Kind::Other;
    // The notification's method; set for Other events only.
    std::string method;
    AdapterJson params;

    bool operator==(const AdapterCapturedEvent&) const = default;
};

// Copies of the three capped logs, oldest first.
struct AdapterEventSnapshot {
    std::vector<AdapterJson> live;
    std::vector<AdapterJson> transcript;
    std::vector<AdapterOtherEvent> other;
};

// {"live": [...], "transcript": [...], "other": [{"method", "params"}...]}.
AdapterJson to_json(const AdapterEventSnapshot& snapshot);

// The receiving end of a lossless subscription: every event published after
// the subscription, in publication order, without limit.
class AdapterEventReceiver {
public:
    AdapterEventReceiver(AdapterEventReceiver&&) noexcept;
    AdapterEventReceiver& operator=(AdapterEventReceiver&&) noexcept;
    ~AdapterEventReceiver();

    // The next event; waits while there is none. Nothing when the sink is
    // gone and the queue is drained, or when the wait is cancelled.
    boost::asio::awaitable<std::optional<AdapterCapturedEvent>> receive();
    // The next event if one is queued.
    std::optional<AdapterCapturedEvent> try_receive();

    struct Queue;

private:
    friend class AdapterEventSink;
    explicit AdapterEventReceiver(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue_;
};

// The adapter's events: three logs capped at 512 entries each (live events,
// transcript records, everything else) and the lossless subscribers. Copies
// share one sink. Pushes never wait and never fail; one lock orders each
// push's log entry and its delivery, so every subscriber sees the events in
// the order the logs hold them.
class AdapterEventSink {
public:
    static constexpr std::size_t log_cap = 512;

    AdapterEventSink();

    void push_live(AdapterJson params) const;
    void push_transcript(AdapterJson params) const;
    void push_other(std::string method, AdapterJson params) const;

    // A new subscriber; events published earlier are not replayed.
    AdapterEventReceiver subscribe_lossless() const;
    AdapterEventSnapshot snapshot() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// ---- Client ---------------------------------------------------------------------

// The child's working directory: the preferred root, else the data, cache or
// config directory, the first that is an existing directory; else the data
// directory even though it does not exist.
std::filesystem::path adapter_working_dir(const std::optional<std::filesystem::path>& preferred_root,
                                          const RuntimeRoots& roots);

// The variables set on top of the inherited environment of the child:
// ZEL_RS_ADAPTER_CODEC, PYTHONPATH (the preferred root first), the Cairn
// settings, the four runtime directories and STOA_SOCKETIO_SERIALIZER.
// `env` is where the server's own ZEL_RS_ADAPTER_CODEC and PYTHONPATH are read.
std::map<std::string, std::string> adapter_env_overrides(const std::optional<std::filesystem::path>& preferred_root,
                                                         const RuntimeRoots& roots, const CairnConfig& cairn,
                                                         SocketIoSerializer serializer, const EnvLookup& env = process_env);

// The parent of the extensions directory; none for the root or an empty path.
std::optional<std::filesystem::path> adapter_preferred_root(const std::filesystem::path& extensions_dir);

// Time limits of the adapter's shutdown.
struct AdapterShutdownLimits {
    // The wait for the reply to "extension.shutdown".
    std::chrono::milliseconds request{5000};
    // The wait for a direct child to exit before it is killed.
    std::chrono::milliseconds exit{5000};
};

// One running adapter child. Shared by the supervisor's slot and every
// request in flight; the child is killed when the last handle goes while it
// still runs.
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
    };

    // Starts `{python_bin} -m stoa_server_rs.adapters.extension_adapter` with
    // piped standard streams, and its stdout and stderr readers on `ex`.
    // Synchronous; does not wait for the child to be ready.
    static Result<std::shared_ptr<AdapterClient>> spawn_direct(const boost::asio::any_io_executor& ex, DirectStart start);

    ~AdapterClient();
    AdapterClient(const AdapterClient&) = delete;
    AdapterClient& operator=(const AdapterClient&) = delete;

    // Sends one request and waits, without a time limit, for its reply's
    // result. Errors: the encoder's, the write's (the child is gone: "Broken
    // pipe"), "adapter RPC error {code}: {message}" for an error reply and
    // for -32000 when the output ended, "adapter response channel closed".
    boost::asio::awaitable<Result<AdapterJson>> request_raw(std::string method, AdapterJson params) const;

    // Converts a parameter record (or takes a JSON value) first; a conversion
    // error fails the request before anything is written.
    template <class Params>
    boost::asio::awaitable<Result<AdapterJson>> request_value(std::string method, const Params& params) const {
        return request_converted(std::move(method), to_params(params));
    }

    // Whether the child's output has ended; requests then fail at once.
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
    boost::asio::awaitable<Result<AdapterJson>> request_converted(std::string method, Result<AdapterJson> params) const;

    std::shared_ptr<Core> core_;
};

// ---- Supervisor -------------------------------------------------------------------

struct AdapterHostOptions {
    // Where the server's ZEL_RS_ADAPTER_CODEC and PYTHONPATH are read.
    EnvLookup env = process_env;
    AdapterShutdownLimits shutdown;
};

class AdapterSupervisor {
public:
    // Starts nothing. A relative extensions directory is made absolute here,
    // so the child's working directory and PYTHONPATH never come out empty.
    AdapterSupervisor(ServerConfig config, AdapterEventSink sink);
    AdapterSupervisor(ServerConfig config, AdapterEventSink sink, AdapterHostOptions options);

    // A copy of the sink, sharing its state.
    AdapterEventSink events() const;

    // The running client, started when there is none or when the last one's
    // output has ended. Fails with the start error, or with "adapter is
    // shutting down" once shutdown has begun.
    boost::asio::awaitable<Result<std::shared_ptr<AdapterClient>>> client() const;

    // Sends "extension.initialize" (every call) and returns its result.
    boost::asio::awaitable<Result<AdapterJson>> initialize_extension(std::string extension_id) const;

    // Sends "extension.reload" when an adapter runs; nothing (and starts
    // nothing) when none does.
    boost::asio::awaitable<Result<std::optional<AdapterJson>>> reload_extensions_if_running(
        AdapterJson enabled_overrides, std::optional<std::vector<std::string>> changed_extension_ids = std::nullopt,
        std::optional<std::string> wait_ready_extension_id = std::nullopt) const;

    // Initializes the extension, then sends "extension.warm_up".
    boost::asio::awaitable<Result<AdapterJson>> warm_up_extensions(std::string extension_id,
                                                                   AdapterJson enabled_overrides) const;

    // Refuses new starts, takes the adapter out of the slot and stops it:
    // "extension.shutdown" (5 s), the child's exit (5 s), then SIGKILL.
    // Completes at once when no adapter runs. Never fails.
    boost::asio::awaitable<void> shutdown() const;

    // The parent of the (absolute) extensions directory.
    const std::optional<std::filesystem::path>& preferred_root() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
