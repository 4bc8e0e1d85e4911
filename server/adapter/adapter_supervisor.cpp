/*
 * Keeps one adapter client in a slot that every copy of the supervisor shares through a shared
 * Inner. The adapter is started lazily on the first call to client(), and again once the previous
 * client reports finished. A start holds the slot's async lock for its whole duration and awaits
 * spawn_adapter on the configured executor. That tries the framework pipe transport when any Cairn
 * setting is present, and uses a direct child otherwise or after that attempt fails. Callers that
 * find a live client read it from the atomic copy without taking the lock. initialize_extension
 * and warm_up_extensions go through client() and may start the adapter;
 * reload_extensions_if_running and shutdown only read or empty the slot.
 */
#include "server/adapter/adapter_supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <system_error>

#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "base/log.hpp"
#include "server/adapter/adapter_log.hpp"
#include "server/adapter/adapter_start.hpp"

namespace zel::server {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Json = AdapterJson;

namespace {

// The time the adapter is given to warm an extension up ("timeout" of
// "extension.warm_up", in seconds).
constexpr double warm_up_seconds = 60.0;

// Leaves an empty or already absolute path unchanged. A relative one is made absolute against the
// current directory and normalized, so "ext/../x" from /srv becomes /srv/x. If the current
// directory cannot be read, the relative path comes back as given rather than failing
// construction.
stdfs::path absolute_dir(const stdfs::path& dir) {
    if (dir.empty() || dir.is_absolute()) return dir;
    std::error_code ec;
    auto abs = stdfs::absolute(dir, ec);
    return ec ? dir : abs.lexically_normal();
}

}  // namespace

// client(), initialize_extension and shutdown copy this pointer into a local first, so the state
// stays alive across their suspensions even if the supervisor they were called on is destroyed.
struct AdapterSupervisor::Inner {
    ServerConfig config;
    AdapterEventSink sink;
    AdapterHostOptions options;
    // Computed once in the constructor from the absolute extensions directory. It is passed to
    // every start and used as the cwd sent with extension.initialize.
    std::optional<stdfs::path> preferred_root;

    // The client slot. Its lock is held across a whole start, which awaits
    // the framework's blocking spawn, so two first requests start one adapter.
    AsyncMutex slot_mutex;
    std::shared_ptr<AdapterClient> client;
    // The client of the slot, published for the callers that find it
    // running: they take it without queueing behind the slot's lock, which
    // every request would otherwise pass through. Written under the lock.
    std::atomic<std::shared_ptr<AdapterClient>> running;
    // Set at the start of shutdown and never cleared. Once set, client() skips its fast path and
    // fails after taking the lock.
    std::atomic<bool> shutting_down{false};

    // Updates the slot and its lock-free copy together; every caller in this file holds slot_mutex
    // while calling it, which keeps the two in step.
    void set_client(std::shared_ptr<AdapterClient> c) {
        client = c;
        running.store(std::move(c));
    }
};

namespace {

// Any of the host framework's settings, even an empty one, asks for the
// framework's pipe transport.
bool wants_brine(const CairnConfig& c) {
    return c.base_dir || c.secret || c.repo_fingerprint || c.secret_fingerprint || c.klv_socketio_server_pid ||
           c.run_id;
}

// Takes the sink and the message by value, so the spawned task owns its own copies after
// spawn_adapter has returned.
asio::awaitable<void> push_fallback(AdapterEventSink sink, std::string error) {
    sink.push_other("adapter.transport.fallback",
                    Json{{"from", "brine_framework"}, {"to", "direct_child"}, {"error", std::move(error)}});
    co_return;
}

// The transport the configuration asks for; a framework start that fails
// falls back to a direct child.
asio::awaitable<Result<std::shared_ptr<AdapterClient>>> spawn_adapter(asio::any_io_executor ex,
                                                                     AdapterClient::DirectStart start) {
    if (wants_brine(start.cairn)) {
        // A copy, because start must stay intact for the direct fallback if the framework spawn
        // fails.
        AdapterClient::DirectStart brine_start = start;
        auto started = co_await AdapterClient::spawn_brine(std::move(brine_start));
        if (started) co_return std::move(*started);
        const std::string error = started.error().message();
        log::warn(adapter_log_target,
                  "falling back to direct extension adapter child after brine_framework spawn failed",
                  {{"error", error}});
        // The event is spawned rather than awaited, so the direct start goes ahead without waiting
        // on the sink.
        auto event = push_fallback(start.sink, error);
        zel::spawn(ex, std::move(event), "adapter fallback event");
    }
    // Reached either with no Cairn setting at all or after the framework spawn failed. A failure
    // here is the start error the caller receives.
    co_return AdapterClient::spawn_direct(ex, std::move(start));
}

}  // namespace

AdapterSupervisor::AdapterSupervisor(ServerConfig config, AdapterEventSink sink)
    : AdapterSupervisor(std::move(config), std::move(sink), AdapterHostOptions{}) {}

AdapterSupervisor::AdapterSupervisor(ServerConfig config, AdapterEventSink sink, AdapterHostOptions options)
    : inner_(std::make_shared<Inner>()) {
    config.extensions_dir = absolute_dir(config.extensions_dir);
    inner_->preferred_root = adapter_preferred_root(config.extensions_dir);
    inner_->config = std::move(config);
    inner_->sink = std::move(sink);
    inner_->options = std::move(options);
}

AdapterEventSink AdapterSupervisor::events() const { return inner_->sink; }

const std::optional<stdfs::path>& AdapterSupervisor::preferred_root() const { return inner_->preferred_root; }

asio::awaitable<Result<std::shared_ptr<AdapterClient>>> AdapterSupervisor::client() const {
    auto inner = inner_;
    // Fast path without the lock. It is skipped once shutdown has begun, so that the locked path
    // below can report the refusal.
    if (!inner->shutting_down) {
        if (auto running = inner->running.load(); running && !running->finished()) co_return running;
    }
    asio::any_io_executor ex = inner->options.executor;
    // With no executor in the options, the adapter runs on the context of whichever caller starts
    // it.
    if (!ex) ex = co_await asio::this_coro::executor;
    std::shared_ptr<AdapterClient> retired;  // released after the lock
    auto lock = co_await inner->slot_mutex.lock();
    // A lock wait that ends without the lock fails the request instead of starting an adapter
    // outside the slot's guard.
    if (!lock) co_return fail("adapter start cancelled");
    if (inner->shutting_down) co_return fail("adapter is shutting down");
    // Rechecked under the lock. A caller that queued behind another caller's start receives that
    // client instead of spawning a second adapter.
    if (inner->client && !inner->client->finished()) co_return inner->client;
    if (inner->client) {
        log::warn(adapter_log_target, "extension adapter has finished; starting a new adapter");
        retired = std::move(inner->client);
        // Dropping the finished client before the start means that, if the new start fails, the
        // slot is left empty and the next call tries again.
        inner->set_client(nullptr);
    }
    const auto& config = inner->config;
    AdapterClient::DirectStart start{
        .python_bin = config.python_bin,
        .preferred_root = inner->preferred_root,
        .roots = config.roots,
        .cairn = config.cairn,
        .serializer = config.socketio_serializer,
        .sink = inner->sink,
        .env = inner->options.env,
        .limits = inner->options.client,
    };
    // The start runs on the adapter's own context: the pipe shell's reader
    // takes the context it is started on.
    auto started = co_await asio::co_spawn(ex, spawn_adapter(ex, std::move(start)), asio::use_awaitable);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Published while the lock is still held, so callers queued on it find the new client at their
    // recheck.
    inner->set_client(*started);
    co_return std::move(*started);
}

asio::awaitable<Result<Json>> AdapterSupervisor::initialize_extension(std::string extension_id,
                                                                      std::string caller) const {
    auto inner = inner_;
    const auto& config = inner->config;
    adapter_protocol::ExtensionInitializeParams params;
    params.extension_id = std::move(extension_id);
    params.extensions_dir = config.extensions_dir;
    params.extensions_dirs = config.extension_roots();
    // The cwd is the preferred root when there is one. Otherwise it is the process's current
    // directory, or the data directory if that cannot be read.
    if (inner->preferred_root) {
        params.cwd = *inner->preferred_root;
    } else {
        std::error_code ec;
        auto here = stdfs::current_path(ec);
        params.cwd = ec ? config.roots.data_dir : here;
    }
    params.data_dir = config.roots.data_dir;
    params.cache_dir = config.roots.cache_dir;
    params.config_dir = config.roots.config_dir;

    // The params are built before the client is fetched; this call may start the adapter.
    auto client = co_await this->client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return co_await (*client)->request_value("extension.initialize", params, std::move(caller));
}

asio::awaitable<Result<std::optional<Json>>> AdapterSupervisor::reload_extensions_if_running(
    Json enabled_overrides, std::optional<std::vector<std::string>> changed_extension_ids,
    std::optional<std::string> wait_ready_extension_id) const {
    std::shared_ptr<AdapterClient> client;
    {
        // The lock is held only to take a snapshot of the slot. A lock that cannot be taken leaves
        // client empty, which is treated as not running.
        auto lock = co_await inner_->slot_mutex.lock();
        if (lock) client = inner_->client;
    }
    // A client whose adapter has gone is not running: it would only fail.
    if (!client || client->finished()) co_return std::optional<Json>{};
    Json params = Json::object();
    params["force"] = true;
    params["enabled_overrides"] = std::move(enabled_overrides);
    // An empty list is left out, the same as an absent one.
    if (changed_extension_ids && !changed_extension_ids->empty()) params["changed_extension_ids"] = *changed_extension_ids;
    if (wait_ready_extension_id) params["wait_ready_extension_id"] = *wait_ready_extension_id;
    auto reply = co_await client->request_raw("extension.reload", std::move(params));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A present value distinguishes a reload that was sent from the not-running case, which
    // returns an empty optional.
    co_return std::optional<Json>(std::move(*reply));
}

asio::awaitable<Result<Json>> AdapterSupervisor::warm_up_extensions(std::string extension_id,
                                                                    Json enabled_overrides) const {
    auto initialized = co_await initialize_extension(std::move(extension_id));
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    // initialize_extension has already started the adapter if it was needed, so this call normally
    // takes the lock-free path.
    auto client = co_await this->client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    Json params = Json::object();
    params["enabled_overrides"] = std::move(enabled_overrides);
    // Sent in seconds: warm_up_seconds is 60.0.
    params["timeout"] = warm_up_seconds;
    co_return co_await (*client)->request_raw("extension.warm_up", std::move(params));
}

asio::awaitable<void> AdapterSupervisor::shutdown() const {
    auto inner = inner_;
    std::shared_ptr<AdapterClient> client;
    // Refused from now on, also to callers queued behind a start in progress.
    inner->shutting_down = true;
    {
        auto lock = co_await inner->slot_mutex.lock();
        // If the lock cannot be taken, the client stays in the slot and is not stopped.
        if (!lock) co_return;
        client = std::move(inner->client);
        inner->set_client(nullptr);
    }
    if (!client) co_return;
    // Awaited after the lock is released, so the stop's time limits never hold up the slot.
    co_await client->shutdown(inner->options.shutdown);
}

}  // namespace zel::server
