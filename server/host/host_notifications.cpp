#include "server/host/host_notifications.hpp"

#include <string>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "server/host/focused_window.hpp"
#include "server/host/host_payloads.hpp"
#include "server/host/host_status.hpp"
#include "server/host/inline_decisions.hpp"
#include "server/host/mentions.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;

// The working directory of "sidebar.cwd.set", or the project of
// "sidebar.project.opened" (its resolved path first): the project root.
Result<> update_root_from(const HostHandles& host, const Json& params, std::initializer_list<std::string_view> keys) {
    if (auto path = first_string_field(params, keys)) return update_project_root(host, *path);
    return {};
}

// The chosen action of one notification; its failure, if any.
asio::awaitable<Result<>> dispatch(Handles host, const std::string& method, Json params) {
    if (method == "sidebar.window.focused") co_return process_focused_window(*host, params);
    if (method == "sidebar.mention") {
        auto inserted = co_await process_mention(host, std::move(params));
        if (!inserted) co_return fail(std::move(inserted.error()));
        co_return Result<>{};
    }
    if (method == "sidebar.cwd.set") co_return update_root_from(*host, params, {"cwd"});
    if (method == "sidebar.project.opened") co_return update_root_from(*host, params, {"resolved_path", "path"});
    if (method == "sidebar.agentEdits.decide") {
        co_await publish_inline_agent_decision(host, std::move(params));
        co_return Result<>{};
    }
    if (method == "sidebar.agentEdits.documentState.get") {
        co_await publish_inline_agent_document_state(host, std::move(params));
        co_return Result<>{};
    }
    log::warn(kSidebarLog, "ignored sidebar RPC notification", {{"method", method}});
    co_return Result<>{};
}

asio::awaitable<void> notification_worker(AsyncReceiver<HostNotification> inbox, std::weak_ptr<const HostHandles> weak) {
    for (;;) {
        auto next = co_await inbox.receive();
        if (!next) co_return;
        auto host = weak.lock();
        if (!host) co_return;
        co_await process_rpc_notification(std::move(host), std::move(next->args), next->binary);
    }
}

}  // namespace

asio::awaitable<void> process_rpc_notification(Handles host, Json args, bool binary) {
    Result<> outcome;
    if (auto notification = payload_to_object(args, binary); !notification) {
        outcome = fail("sidebar RPC notification payload is not an object");
    } else if (auto method = string_field(*notification, "method"); !method) {
        outcome = fail("missing RPC method");
    } else {
        auto params_it = notification->find("params");
        Json params = params_it != notification->end() && params_it->is_object() ? std::move(*params_it) : Json::object();
        outcome = co_await dispatch(std::move(host), *method, std::move(params));
    }
    if (!outcome)
        log::warn(kSidebarLog, "sidebar RPC notification processing failed", {{"error", outcome.error().message()}});
}

NotificationSender start_notification_worker(asio::any_io_executor ex, std::weak_ptr<const HostHandles> host) {
    auto [sender, receiver] = make_async_queue<HostNotification>(kNotificationQueueLimit);
    spawn(ex, notification_worker(std::move(receiver), std::move(host)), "sidebar IPC notifications");
    return std::move(sender);
}

asio::awaitable<void> queue_notification(NotificationSender sender, Json args, bool binary) {
    HostNotification notification{std::move(args), binary};
    // False only when the worker is gone (shutdown): nothing left to do.
    (void)co_await sender.send(std::move(notification));
}

}  // namespace zel::server::host
