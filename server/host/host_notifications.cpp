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

// The one notification whose latest report stands for those before it.
constexpr std::string_view kFocusMethod = "sidebar.window.focused";

// The working directory of "sidebar.cwd.set", or the project of
// "sidebar.project.opened" (its resolved path first): the project root.
Result<> update_root_from(const HostHandles& host, const Json& params, std::initializer_list<std::string_view> keys) {
    if (auto path = first_string_field(params, keys)) return update_project_root(host, *path);
    return {};
}

// The chosen action of one notification; its failure, if any.
asio::awaitable<Result<>> dispatch(Handles host, const std::string& method, Json params) {
    if (method == kFocusMethod) co_return process_focused_window(*host, params);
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

// What a waiting notification is to the queue: owed its action, or a focus
// report that a later one may stand in for.
enum class WaitingKind { owed, focus_recording, focus_recording_nothing };

struct WaitingNotification {
    Result<ReadNotification> notification;
    WaitingKind kind = WaitingKind::owed;
};

WaitingKind waiting_kind(const Result<ReadNotification>& notification) {
    if (!notification || notification->method != kFocusMethod) return WaitingKind::owed;
    return records_focused_window(notification->params) ? WaitingKind::focus_recording
                                                        : WaitingKind::focus_recording_nothing;
}

}  // namespace

// One link's notifications between its reader and its worker. The reader
// only ever adds (never waits); the worker takes them in order.
class NotificationInbox {
public:
    // False once the worker is gone.
    bool add(WaitingNotification next) {
        std::optional<size_t> overrun;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (next.kind != WaitingKind::owed && !waiting_.empty() && waiting_.back().kind != WaitingKind::owed) {
                // The window the host shows is the one its latest report
                // names; a report that records nothing (another app's
                // window, one that lost the focus, one showing no
                // conversation) leaves the window reported before it.
                if (next.kind == WaitingKind::focus_recording ||
                    waiting_.back().kind == WaitingKind::focus_recording_nothing)
                    waiting_.back() = std::move(next);
                return true;
            }
            if (next.kind == WaitingKind::owed && ++owed_ >= kNotificationQueueLimit && !overrun_) {
                overrun_ = true;
                overrun = owed_;
            }
            waiting_.push_back(std::move(next));
        }
        wake_->notify();
        if (overrun)
            log::warn(kSidebarLog, "sidebar RPC notifications arrive faster than they are handled",
                      {{"waiting", std::to_string(*overrun)}});
        return true;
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
        if (next->kind == WaitingKind::owed && owed_-- >= kOwedNotificationLimit) room_->notify();
        if (waiting_.empty()) overrun_ = false;
        return next;
    }

    // Whether the reader must wait before it reads on.
    bool full() const {
        std::lock_guard lock(mutex_);
        return !closed_ && owed_ >= kOwedNotificationLimit;
    }

    // The worker makes room by handling one notification at a time, each
    // action within its own time limits, or goes and wakes the reader.
    asio::awaitable<void> wait_for_room() {
        for (;;) {
            if (!full()) co_return;
            boost::system::error_code cancelled = co_await room_->wait();
            if (cancelled) co_return;
        }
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
        room_->notify();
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
    const std::shared_ptr<Notifier> room_ = Notifier::make();  // the reader's, when full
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

bool NotificationSender::send(Json args, bool binary) const {
    if (!hold_) return false;
    auto notification = read_notification(args, binary);
    WaitingKind kind = waiting_kind(notification);
    return hold_->inbox->add(WaitingNotification{std::move(notification), kind});
}

bool NotificationSender::closed() const { return !hold_ || hold_->inbox->closed(); }

size_t NotificationSender::waiting() const { return hold_ ? hold_->inbox->size() : 0; }

asio::awaitable<void> NotificationSender::room() const {
    if (hold_) co_await hold_->inbox->wait_for_room();
    co_return;
}

NotificationSender start_notification_worker(asio::any_io_executor ex, std::weak_ptr<const HostHandles> host) {
    auto inbox = std::make_shared<NotificationInbox>();
    spawn(ex, notification_worker(inbox, std::move(host)), "sidebar IPC notifications");
    return NotificationSender(std::make_shared<NotificationSenderHold>(std::move(inbox)));
}

}  // namespace zel::server::host
