#include "server/host/sidebar_ipc.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "server/host/host_notifications.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kQuery = "?app_id=file_editor_cm6&source=appserver";
constexpr std::string_view kRegisterMethod = "sidebar.register";
constexpr auto kRegistrationWait = std::chrono::seconds(6);
constexpr auto kReconnectDelay = std::chrono::milliseconds(1000);
constexpr auto kReconnectDelayMax = std::chrono::milliseconds(5000);

// The outcome of a link's first registration, as `ensure_client` receives
// it: a value, or word that the sender went away without one.
struct RegistrationOutcome {
    std::mutex mutex;
    std::optional<bool> value;  // guarded by mutex
    bool dropped = false;       // guarded by mutex
    const std::shared_ptr<Notifier> wake = Notifier::make();

    void settle(std::optional<bool> registered) {
        {
            std::lock_guard lock(mutex);
            if (value || dropped) return;
            if (registered) value = registered;
            else dropped = true;
        }
        wake->notify();
    }
};

// The sending end, held by the link's connect handler and each registration
// it starts. Only the first registration of a link sends; the slot going away
// unsent (the link was dropped before any registration ended) tells the
// receiver so.
class RegistrationSlot {
public:
    explicit RegistrationSlot(std::shared_ptr<RegistrationOutcome> outcome) : outcome_(std::move(outcome)) {}
    RegistrationSlot(const RegistrationSlot&) = delete;
    RegistrationSlot& operator=(const RegistrationSlot&) = delete;
    ~RegistrationSlot() {
        if (outcome_) outcome_->settle(std::nullopt);
    }

    void send(bool registered) {
        std::shared_ptr<RegistrationOutcome> taken;
        {
            std::lock_guard lock(mutex_);
            taken = std::move(outcome_);
        }
        if (taken) taken->settle(registered);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<RegistrationOutcome> outcome_;  // guarded by mutex_; empty once sent
};

asio::awaitable<void> register_sidebar_client(sio::Client client, std::shared_ptr<RegistrationSlot> slot) {
    auto result = co_await sidebar_rpc_call(client, std::string(kRegisterMethod), sidebar_registration_params());
    bool registered = false;
    if (!result) {
        log::warn(kSidebarLog, "sidebar.register RPC failed",
                  {{"namespace", std::string(kSidebarNamespace)},
                   {"socket_path", std::string(kSidebarSocketPath)},
                   {"event", std::string(kSidebarRpcEvent)},
                   {"method", std::string(kRegisterMethod)},
                   {"error", result.error().message()}});
    } else if (rpc_result_explicitly_not_ok(*result)) {
        log::warn(kSidebarLog, "sidebar.register RPC returned an unsuccessful result",
                  {{"namespace", std::string(kSidebarNamespace)},
                   {"socket_path", std::string(kSidebarSocketPath)},
                   {"event", std::string(kSidebarRpcEvent)},
                   {"method", std::string(kRegisterMethod)},
                   {"value", log_preview(*result)}});
    } else {
        registered = true;
        log::info(kSidebarLog, "registered ZEL-RS sidebar IPC client",
                  {{"namespace", std::string(kSidebarNamespace)},
                   {"socket_path", std::string(kSidebarSocketPath)},
                   {"event", std::string(kSidebarRpcEvent)},
                   {"method", std::string(kRegisterMethod)},
                   {"value", log_preview(*result)}});
    }
    slot->send(registered);
}

// Connect: the registration waits for its acknowledgement, which this
// link's reader delivers, so it runs as a task of its own.
asio::awaitable<void> on_sidebar_connect(sio::Client client, std::shared_ptr<RegistrationSlot> slot) {
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, register_sidebar_client(std::move(client), std::move(slot)), "sidebar IPC registration");
}

// A host that flooded its link is dropped as a host that went away would be:
// the link is closed and leaves the slot, and after the reconnection delay a
// fresh link (with an empty queue) is opened.
asio::awaitable<void> drop_flooding_host(std::weak_ptr<const HostHandles> weak, sio::Client client) {
    if (auto host = weak.lock()) co_await host->sidebar.clear(client);
    co_await client.disconnect();
    asio::steady_timer delay(co_await asio::this_coro::executor, kReconnectDelay);
    co_await delay.async_wait(asio::use_awaitable);
    if (auto host = weak.lock()) (void)co_await ensure_client(std::move(host));
}

// A notification: handed to the link's worker, so the reader goes on to the
// next packet at once, whatever waits.
asio::awaitable<void> on_sidebar_notify(std::weak_ptr<const HostHandles> host, NotificationSender notifications,
                                        sio::Client client, Json args, bool binary) {
    // Closed when the worker is gone (shutdown, or a flood met before):
    // nothing left to do.
    if (notifications.send(std::move(args), binary) != NotificationHanded::flooded) co_return;
    log::warn(kSidebarLog, "sidebar host flooded its link with notifications; dropping the link and what waited",
              {{"owed", std::to_string(kOwedNotificationLimit)}});
    spawn(co_await asio::this_coro::executor, drop_flooding_host(std::move(host), std::move(client)),
          "sidebar IPC flood drop");
}

asio::awaitable<void> on_sidebar_close(std::string reason) {
    log::info(kSidebarLog, "ZEL-RS sidebar IPC disconnected; awaiting automatic reconnect",
              {{"namespace", std::string(kSidebarNamespace)},
               {"socket_path", std::string(kSidebarSocketPath)},
               {"reason", std::move(reason)}});
    co_return;
}

asio::awaitable<void> on_sidebar_error(Error error) {
    log::warn(kSidebarLog, "sidebar IPC client error", {{"payload", error.full()}});
    co_return;
}

asio::any_io_executor link_executor(const HostHandles& host, asio::any_io_executor fallback) {
    if (auto io = host.server()) return io->executor();
    return fallback;
}

// Steps 2 to 6 of `ensure_client`: one connection attempt.
asio::awaitable<std::optional<sio::Client>> open_sidebar_client(Handles host, asio::any_io_executor ex) {
    sio::ClientOptions options;
    options.url = host->framework_url + std::string(kSidebarSocketPath) + std::string(kQuery);
    options.nsp = std::string(kSidebarNamespace);
    options.parser = sio::ParserKind::json;
    options.reconnect = true;
    options.reconnect_delay = kReconnectDelay;
    options.reconnect_delay_max = kReconnectDelayMax;

    auto outcome = std::make_shared<RegistrationOutcome>();
    auto slot = std::make_shared<RegistrationSlot>(outcome);
    // The handlers hold the host handles weakly: the handles hold the slot
    // that holds this client, which holds its handlers.
    NotificationSender notifications = start_notification_worker(ex, std::weak_ptr<const HostHandles>(host));

    sio::Client client(ex, options);
    client.on_connect([slot](sio::Client c) { return on_sidebar_connect(std::move(c), slot); });
    client.on(std::string(kSidebarNotifyEvent),
              [weak = std::weak_ptr<const HostHandles>(host), notifications = std::move(notifications)](
                  sio::Client c, Json args, bool binary, sio::ClientAck) {
                  return on_sidebar_notify(weak, notifications, std::move(c), std::move(args), binary);
              });
    client.on_close([](sio::Client, std::string reason) { return on_sidebar_close(std::move(reason)); });
    client.on_error([](sio::Client, Error error) { return on_sidebar_error(std::move(error)); });
    // The handler holds the slot from here on; the receiver tells a slot that
    // went away unsent from one still waiting.
    slot.reset();

    auto connected = co_await client.connect();
    if (!connected) {
        co_await host->sidebar.clear();
        log::warn(kSidebarLog, "failed to connect to ZE2 sidebar IPC", {{"error", connected.error().message()}});
        co_return std::nullopt;
    }
    co_await host->sidebar.set(client);

    bool registered_in_time = co_await outcome->wake->wait_for(kRegistrationWait);
    std::optional<bool> value;
    bool dropped = false;
    {
        std::lock_guard lock(outcome->mutex);
        value = outcome->value;
        dropped = outcome->dropped;
    }
    if (!registered_in_time)
        log::warn(kSidebarLog, "initial ZEL-RS sidebar IPC registration timed out");
    else if (dropped)
        log::warn(kSidebarLog, "initial ZEL-RS sidebar IPC registration result was dropped");
    else if (value && !*value)
        log::warn(kSidebarLog, "initial ZEL-RS sidebar IPC registration failed");
    co_return client;
}

}  // namespace

Json sidebar_registration_params() {
    return Json{
        {"role", "iframe"},
        {"app", "zel-rs"},
        {"app_id", "zel-rs"},
        {"appId", "zel-rs"},
        {"client_id", "zel-rs-backend"},
        {"clientId", "zel-rs-backend"},
        {"agentEdits", true},
        {"capabilities", Json::array({"agentEdits", "sidebar.agentEdits", "sidebar.window.focused"})},
    };
}

asio::awaitable<std::optional<sio::Client>> ensure_client(Handles host) {
    if (auto stored = host->sidebar.current()) co_return stored;
    auto ex = link_executor(*host, co_await asio::this_coro::executor);
    SidebarIpcStore::Opener open = [host, ex] { return open_sidebar_client(host, ex); };
    co_return co_await host->sidebar.current_or_open(ex, std::move(open));
}

asio::awaitable<Result<Json>> proxy_sidebar_rpc(Handles host, std::string method, Json params) {
    auto client = co_await ensure_client(std::move(host));
    if (!client) co_return fail("sidebar_unavailable");
    co_return co_await sidebar_rpc_call(*client, std::move(method), std::move(params));
}

}  // namespace zel::server::host
