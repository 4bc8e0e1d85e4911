#include "server/host/host_notifications.hpp"

#include <boost/system/error_code.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "server/host/focused_window.hpp"
#include "server/host/host_payloads.hpp"
#include "server/host/host_status.hpp"
#include "server/host/inline_decisions.hpp"
#include "server/host/mentions.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;

// The notifications whose latest report stands for those before it: each
// only sets a value that the next report of its kind sets again whole.
constexpr std::string_view kFocusMethod = "sidebar.window.focused";
constexpr std::string_view kCwdMethod = "sidebar.cwd.set";
constexpr std::string_view kProjectOpenedMethod = "sidebar.project.opened";

bool reports_project_root(std::string_view method) { return method == kCwdMethod || method == kProjectOpenedMethod; }

// The working directory of "sidebar.cwd.set", or the project of
// "sidebar.project.opened" (its resolved path first): the project root.
std::optional<std::string> reported_project_root(std::string_view method, const Json& params) {
    if (method == kCwdMethod) return first_string_field(params, {"cwd"});
    return first_string_field(params, {"resolved_path", "path"});
}

// The chosen action of one notification; its failure, if any.
asio::awaitable<Result<>> dispatch(Handles host, const std::string& method, Json params) {
    if (method == kFocusMethod) co_return process_focused_window(*host, params);
    if (method == "sidebar.mention") {
        auto inserted = co_await process_mention(host, std::move(params));
        if (!inserted) co_return fail(std::move(inserted.error()));
        co_return Result<>{};
    }
    if (reports_project_root(method)) {
        if (auto path = reported_project_root(method, params)) co_return update_project_root(*host, *path);
        co_return Result<>{};
    }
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

// The notification as the worker reads it: its method and params, or why it
// has none.
struct ReadNotification {
    std::string method;
    Json params;
};

Result<ReadNotification> read_notification(const Json& args, bool binary) {
    auto notification = payload_to_object(args, binary);
    if (!notification) return fail("sidebar RPC notification payload is not an object");
    auto method = string_field(*notification, "method");
    if (!method) return fail("missing RPC method");
    auto params_it = notification->find("params");
    Json params = params_it != notification->end() && params_it->is_object() ? std::move(*params_it) : Json::object();
    return ReadNotification{std::move(*method), std::move(params)};
}

asio::awaitable<void> handle_notification(Handles host, Result<ReadNotification> notification) {
    Result<> outcome;
    if (!notification) outcome = fail(std::move(notification.error()));
    else outcome = co_await dispatch(std::move(host), notification->method, std::move(notification->params));
    if (!outcome)
        log::warn(kSidebarLog, "sidebar RPC notification processing failed", {{"error", outcome.error().message()}});
}

// What a waiting notification is to the queue: owed its action, or a report
// of a value that a later report of the same kind may stand in for. The two
// kinds set values apart from each other.
enum class Latest { owed, focused_window, project_root };

struct WaitingNotification {
    Result<ReadNotification> notification;
    Latest latest = Latest::owed;
    // A report that records nothing (another app's window, one that lost the
    // focus or shows no conversation; a root report without a path) leaves
    // the value reported before it.
    bool records = false;
};

WaitingNotification waiting_notification(Result<ReadNotification> notification) {
    WaitingNotification out;
    if (notification && notification->method == kFocusMethod) {
        out.latest = Latest::focused_window;
        out.records = records_focused_window(notification->params);
    } else if (notification && reports_project_root(notification->method)) {
        out.latest = Latest::project_root;
        out.records = reported_project_root(notification->method, notification->params).has_value();
    }
    out.notification = std::move(notification);
    return out;
}

}  // namespace

// One link's notifications between its reader and its worker. The reader
// only ever adds (never waits); the worker takes them in order.
class NotificationInbox {
public:
    NotificationHanded add(WaitingNotification next) {
        std::optional<size_t> overrun;
        std::deque<WaitingNotification> dropped;
        bool flooded = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return NotificationHanded::closed;
            if (next.latest != Latest::owed) {
                // The reports after the last owed notification hold one of
                // each kind; a later one takes its kind's place, and keeps
                // its value when it records none.
                for (auto it = waiting_.rbegin(); it != waiting_.rend() && it->latest != Latest::owed; ++it) {
                    if (it->latest != next.latest) continue;
                    if (next.records || !it->records) *it = std::move(next);
                    return NotificationHanded::queued;
                }
            } else if (owed_ >= kOwedNotificationLimit) {
                // The host floods its own link: what waits goes with it.
                closed_ = flooded = true;
                dropped.swap(waiting_);
                owed_ = 0;
            } else if (++owed_ >= kNotificationQueueLimit && !overrun_) {
                overrun_ = true;
                overrun = owed_;
            }
            if (!closed_) waiting_.push_back(std::move(next));
        }
        wake_->notify();
        if (flooded) return NotificationHanded::flooded;
        if (overrun)
            log::warn(kSidebarLog, "sidebar RPC notifications arrive faster than they are handled",
                      {{"waiting", std::to_string(*overrun)}});
        return NotificationHanded::queued;
    }

    // The next notification if one waits; `finished` tells that none will
    // come.
    std::optional<WaitingNotification> take(bool& finished) {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            finished = senders_gone_ || closed_;
            return std::nullopt;
        }
        std::optional<WaitingNotification> next(std::move(waiting_.front()));
        waiting_.pop_front();
        if (next->latest == Latest::owed) --owed_;
        if (waiting_.empty()) overrun_ = false;
        return next;
    }

    asio::awaitable<boost::system::error_code> wait() { return wake_->wait(); }

    // The last sender is gone: what waits is still handled.
    void senders_gone() {
        {
            std::lock_guard lock(mutex_);
            senders_gone_ = true;
        }
        wake_->notify();
    }

    // The worker is gone: what waits is dropped, later adds are refused.
    void close() {
        std::deque<WaitingNotification> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(waiting_);
            owed_ = 0;
        }
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<WaitingNotification> waiting_;  // guarded by mutex_
    size_t owed_ = 0;                          // guarded by mutex_; the owed ones in waiting_
    bool overrun_ = false;                     // guarded by mutex_; warned since waiting_ was last empty
    bool senders_gone_ = false;                // guarded by mutex_
    bool closed_ = false;                      // guarded by mutex_
    const std::shared_ptr<Notifier> wake_ = Notifier::make();
};

// Shared by the copies of one sender; the last one going tells the worker.
struct NotificationSenderHold {
    explicit NotificationSenderHold(std::shared_ptr<NotificationInbox> in) : inbox(std::move(in)) {}
    NotificationSenderHold(const NotificationSenderHold&) = delete;
    NotificationSenderHold& operator=(const NotificationSenderHold&) = delete;
    ~NotificationSenderHold() { inbox->senders_gone(); }

    const std::shared_ptr<NotificationInbox> inbox;
};

namespace {

asio::awaitable<void> notification_worker(std::shared_ptr<NotificationInbox> inbox,
                                          std::weak_ptr<const HostHandles> weak) {
    // However the worker ends (also when its task is dropped unrun), the
    // reader's later notifications are refused rather than kept for nobody.
    struct CloseOnExit {
        NotificationInbox& inbox;
        ~CloseOnExit() { inbox.close(); }
    } close_on_exit{*inbox};
    for (;;) {
        bool finished = false;
        auto next = inbox->take(finished);
        if (!next) {
            if (finished) co_return;
            if (co_await inbox->wait()) co_return;  // the wait was cancelled
            continue;
        }
        auto host = weak.lock();
        if (!host) co_return;
        co_await handle_notification(std::move(host), std::move(next->notification));
    }
}

}  // namespace

asio::awaitable<void> process_rpc_notification(Handles host, Json args, bool binary) {
    co_await handle_notification(std::move(host), read_notification(args, binary));
}

NotificationHanded NotificationSender::send(Json args, bool binary) const {
    if (!hold_) return NotificationHanded::closed;
    return hold_->inbox->add(waiting_notification(read_notification(args, binary)));
}

bool NotificationSender::closed() const { return !hold_ || hold_->inbox->closed(); }

size_t NotificationSender::waiting() const { return hold_ ? hold_->inbox->size() : 0; }

NotificationSender start_notification_worker(asio::any_io_executor ex, std::weak_ptr<const HostHandles> host) {
    auto inbox = std::make_shared<NotificationInbox>();
    spawn(ex, notification_worker(inbox, std::move(host)), "sidebar IPC notifications");
    return NotificationSender(std::make_shared<NotificationSenderHold>(std::move(inbox)));
}

}  // namespace zel::server::host
