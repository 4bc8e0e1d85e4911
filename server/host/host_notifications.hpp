// The host's notifications ("rpc.notify" on the sidebar link): one at a time,
// in arrival order, apart from the link's reader, so that a handler that
// calls the host gets its acknowledgement.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>

#include "server/host/host_handles.hpp"

namespace zel::server::host {

// Handles one notification (the event's arguments) to the end; every failure
// ends as a log event, nothing is sent back to the host.
boost::asio::awaitable<void> process_rpc_notification(Handles host, nlohmann::json args, bool binary);

// The notifications of one link waiting for their turn. The link's reader
// hands each over without waiting, whatever waits already: it must go on
// reading the acknowledgements of our own requests (a notification's action
// may be waiting for one) and the host's pings. A run of focus reports with
// nothing between them waits as one, its latest. Every other notification
// is owed its action and waits in order; past this many owed, a warning says
// the host sends them faster than they are handled.
inline constexpr std::size_t kNotificationQueueLimit = 256;
// The bound of what waits: with this many owed, the reader waits for room
// before it reads on. Only a host that floods its own link gets there; its
// acknowledgements then wait behind its notifications.
inline constexpr std::size_t kOwedNotificationLimit = 4096;

class NotificationInbox;
struct NotificationSenderHold;

// The handle the link's "rpc.notify" handler feeds; copies share it. The
// worker learns when the last copy goes.
class NotificationSender {
public:
    NotificationSender() = default;

    // Hands one notification (the event's arguments) to the worker without
    // waiting; false when the worker is gone (nothing of it is kept).
    bool send(nlohmann::json args, bool binary) const;
    // Whether the worker is gone (or this handle is empty).
    bool closed() const;
    // How many notifications wait for their turn (for tests and reports).
    std::size_t waiting() const;
    // Completes once fewer than `kOwedNotificationLimit` owed notifications
    // wait, or the worker is gone. One caller at a time: the link's reader.
    boost::asio::awaitable<void> room() const;
    // Drops this handle.
    void reset() { hold_.reset(); }

private:
    friend NotificationSender start_notification_worker(boost::asio::any_io_executor ex,
                                                        std::weak_ptr<const HostHandles> host);
    explicit NotificationSender(std::shared_ptr<NotificationSenderHold> hold) : hold_(std::move(hold)) {}

    std::shared_ptr<NotificationSenderHold> hold_;
};

// Starts the worker of one link's notifications on `ex` and gives the
// sender that the link's "rpc.notify" handler feeds. The worker ends when
// the last sender is gone (the link and its handlers were dropped) and what
// waited is handled, or when the host handles are gone. It holds the handles
// weakly: they hold the link.
NotificationSender start_notification_worker(boost::asio::any_io_executor ex, std::weak_ptr<const HostHandles> host);

}  // namespace zel::server::host
