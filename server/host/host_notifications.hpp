// The host's notifications ("rpc.notify" on the sidebar link): one at a time,
// in arrival order, apart from the link's reader, so that a handler that
// calls the host gets its acknowledgement.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>

#include "base/async_queue.hpp"
#include "server/host/host_handles.hpp"

namespace zel::server::host {

// Handles one notification (the event's arguments) to the end; every failure
// ends as a log event, nothing is sent back to the host.
boost::asio::awaitable<void> process_rpc_notification(Handles host, nlohmann::json args, bool binary);

// One "rpc.notify" event as the link's reader got it.
struct HostNotification {
    nlohmann::json args;
    bool binary = false;
};

// Notifications of one link waiting for their turn. When the queue is full
// the reader waits for room, so the host's packets pause rather than pile up
// or get lost.
inline constexpr std::size_t kNotificationQueueLimit = 256;

using NotificationSender = AsyncSender<HostNotification>;

// Starts the worker of one link's notifications on `ex` and gives the
// sender that the link's "rpc.notify" handler feeds. The worker ends when
// the last sender is gone (the link and its handlers were dropped) or the
// host handles are. It holds the handles weakly: they hold the link.
NotificationSender start_notification_worker(boost::asio::any_io_executor ex, std::weak_ptr<const HostHandles> host);

// Hands one notification to the worker, waiting for room.
boost::asio::awaitable<void> queue_notification(NotificationSender sender, nlohmann::json args, bool binary);

}  // namespace zel::server::host
