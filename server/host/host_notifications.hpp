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
// may be waiting for one) and the host's pings. A report whose latest value
// stands for those before it (the focused window, the project root of
// "sidebar.cwd.set" and "sidebar.project.opened") waits as one per kind
// among the reports with nothing owed after them. Every other notification
// is owed its action and waits in order; past this many owed, a warning says
// the host sends them faster than they are handled.
inline constexpr std::size_t kNotificationQueueLimit = 256;
// The bound of what waits: a notification past this many owed is refused and
// the link's waiting ones are dropped, and the link's handler drops the host
// that flooded it (see sidebar_ipc.cpp).
inline constexpr std::size_t kOwedNotificationLimit = 4096;

// What became of a notification handed to the worker.
enum class NotificationHanded {
    queued,   // it waits (or a later report stands for it)
    flooded,  // past the bound: refused, what waited dropped, later ones refused
    closed,   // the worker is gone (or flooded before): nothing of it is kept
};

class NotificationInbox;
struct NotificationSenderHold;

// The handle the link's "rpc.notify" handler feeds; copies share it. The
// worker learns when the last copy goes.
class NotificationSender {
public:
    NotificationSender() = default;

    // Hands one notification (the event's arguments) to the worker without
    // waiting.
    NotificationHanded send(nlohmann::json args, bool binary) const;
    // Whether the worker is gone (or this handle is empty).
    bool closed() const;
    // How many notifications wait for their turn (for tests and reports).
    std::size_t waiting() const;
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
