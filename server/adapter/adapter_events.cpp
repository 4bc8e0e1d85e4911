#include "server/adapter/adapter_events.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "server/adapter/adapter_log.hpp"

namespace zel::server {
namespace {

namespace asio = boost::asio;
using Json = AdapterJson;
using Clock = std::chrono::steady_clock;

// The approximate memory an event's params hold: a value per node, the text
// of strings and keys, and a map node per member. Walked with a stack of its
// own, so a deep value costs no recursion here.
std::size_t approx_bytes(const Json& root) {
    constexpr std::size_t member_overhead = 48;
    std::size_t total = 0;
    std::vector<const Json*> stack{&root};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        total += sizeof(Json);
        if (v->is_string()) {
            total += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (const auto& [key, item] : v->get_ref<const Json::object_t&>()) {
                total += key.size() + member_overhead;
                stack.push_back(&item);
            }
        } else if (v->is_array()) {
            for (const auto& item : v->get_ref<const Json::array_t&>()) stack.push_back(&item);
        }
    }
    return total;
}

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

// State shared by a sink and its queues: the limits, how many queues are full
// and the producers waiting for them to empty.
struct Pressure {
    explicit Pressure(AdapterLosslessLimits l) : limits(l) {}

    const AdapterLosslessLimits limits;
    std::atomic<std::size_t> full_queues{0};

    std::mutex mutex;
    std::vector<std::shared_ptr<Notifier>> waiting;

    void wake_producers() {
        std::vector<std::shared_ptr<Notifier>> woken;
        {
            std::lock_guard lock(mutex);
            woken = waiting;
        }
        for (auto& n : woken) n->notify();
    }
};

// ---- Subscriber queues ------------------------------------------------------------

struct AdapterEventReceiver::Queue {
    struct Entry {
        AdapterCapturedEvent event;
        std::size_t bytes = 0;
    };

    Queue(std::shared_ptr<Pressure> p, bool may_overrun) : reloadable(may_overrun), pressure(std::move(p)) {}

    // Whether the queue may be overrun (see adapter_events.hpp); a lossless
    // one never is.
    const bool reloadable;

    std::mutex mutex;
    std::deque<Entry> events;
    std::size_t bytes = 0;
    // From reaching the limit until down to three quarters of it; counted in
    // the pressure's full_queues meanwhile (changed under this lock).
    bool full = false;
    Clock::time_point full_since;
    bool receiver_gone = false;
    // No more events: the sink is gone or the queue was overrun.
    bool closed = false;
    std::shared_ptr<Notifier> notifier = Notifier::make();
    const std::shared_ptr<Pressure> pressure;

    const AdapterLosslessLimits& limits() const { return pressure->limits; }

    enum class Pushed { queued, gone, over_hard_limit };

    // Queues the event unless the receiver is gone, or a reloadable queue
    // would pass twice its limit (the caller overruns it then). The sink's
    // lock is held.
    Pushed push(const AdapterCapturedEvent& event, std::size_t size) {
        {
            std::lock_guard lock(mutex);
            if (receiver_gone || closed) return Pushed::gone;
            if (reloadable && (events.size() + 1 > 2 * limits().events || bytes + size > 2 * limits().bytes))
                return Pushed::over_hard_limit;
            events.push_back(Entry{event, size});
            bytes += size;
            if (!full && (events.size() >= limits().events || bytes >= limits().bytes)) {
                full = true;
                full_since = Clock::now();
                pressure->full_queues.fetch_add(1);
            }
        }
        notifier->notify();
        return Pushed::queued;
    }

    // Ends the queue with the Overrun event, once the sink has dropped it (so
    // nothing is pushed after the marker). The events already queued stay, so
    // the receiver loses none of them.
    void overrun(const char* cause) {
        std::size_t queued = 0;
        std::size_t queued_bytes = 0;
        bool was_full = false;
        {
            std::lock_guard lock(mutex);
            if (closed || receiver_gone) return;
            queued = events.size();
            queued_bytes = bytes;
            AdapterCapturedEvent last{AdapterCapturedEvent::Kind::Overrun, {},
                                      Json{{"events", queued}, {"bytes", queued_bytes}}};
            events.push_back(Entry{std::move(last), 0});
            closed = true;
            was_full = leave_full_locked();
        }
        log::error(adapter_log_target, "lossless adapter event subscriber cannot keep up; closing it",
                   {{"cause", cause}, {"queued_events", std::to_string(queued)},
                    {"queued_bytes", std::to_string(queued_bytes)}});
        notifier->notify();
        if (was_full) pressure->wake_producers();
    }

    // The next entry's event; the lock is held. `emptied` tells that the
    // queue stopped being full, so the producers are to be woken.
    AdapterCapturedEvent pop_locked(bool& emptied) {
        Entry entry = std::move(events.front());
        events.pop_front();
        bytes -= entry.bytes;
        if (full && events.size() <= limits().events / 4 * 3 && bytes <= limits().bytes / 4 * 3)
            emptied = leave_full_locked();
        return std::move(entry.event);
    }

    // The lock is held. True when the queue was full.
    bool leave_full_locked() {
        if (!full) return false;
        full = false;
        pressure->full_queues.fetch_sub(1);
        return true;
    }

    void receiver_leaves() {
        bool was_full = false;
        {
            std::lock_guard lock(mutex);
            receiver_gone = true;
            events.clear();
            bytes = 0;
            was_full = leave_full_locked();
        }
        if (was_full) pressure->wake_producers();
    }
};

AdapterEventReceiver::AdapterEventReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
AdapterEventReceiver::AdapterEventReceiver(AdapterEventReceiver&&) noexcept = default;
AdapterEventReceiver& AdapterEventReceiver::operator=(AdapterEventReceiver&& o) noexcept {
    if (this != &o) {
        if (queue_) queue_->receiver_leaves();
        queue_ = std::move(o.queue_);
    }
    return *this;
}
AdapterEventReceiver::~AdapterEventReceiver() {
    if (queue_) queue_->receiver_leaves();
}

std::optional<AdapterCapturedEvent> AdapterEventReceiver::try_receive() {
    std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    return try_receive_within(unlimited);
}

std::optional<AdapterCapturedEvent> AdapterEventReceiver::try_receive_within(std::size_t& budget) {
    bool emptied = false;
    std::optional<AdapterCapturedEvent> event;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->events.empty() || queue_->events.front().bytes > budget) return std::nullopt;
        budget -= queue_->events.front().bytes;
        event = queue_->pop_locked(emptied);
    }
    if (emptied) queue_->pressure->wake_producers();
    return event;
}

asio::awaitable<std::optional<AdapterCapturedEvent>> AdapterEventReceiver::receive() {
    auto queue = queue_;
    for (;;) {
        bool emptied = false;
        std::optional<AdapterCapturedEvent> event;
        {
            std::lock_guard lock(queue->mutex);
            if (!queue->events.empty())
                event = queue->pop_locked(emptied);
            else if (queue->closed)
                co_return std::nullopt;
        }
        if (emptied) queue->pressure->wake_producers();
        if (event) co_return event;
        if (co_await queue->notifier->wait()) co_return std::nullopt;
    }
}

// ---- The sink -----------------------------------------------------------------------------

struct AdapterEventSink::Inner {
    explicit Inner(AdapterLosslessLimits limits) : pressure(std::make_shared<Pressure>(limits)) {}

    std::mutex mutex;
    std::deque<Json> live;
    std::deque<Json> transcript;
    std::deque<AdapterOtherEvent> other;
    std::vector<std::shared_ptr<AdapterEventReceiver::Queue>> subscribers;
    const std::shared_ptr<Pressure> pressure;

    ~Inner() {
        for (auto& q : subscribers) {
            {
                std::lock_guard lock(q->mutex);
                q->closed = true;
                (void)q->leave_full_locked();
            }
            q->notifier->notify();
        }
    }

    template <class Entry>
    static void push_capped(std::deque<Entry>& log, Entry entry) {
        if (log.size() >= log_cap) log.pop_front();
        log.push_back(std::move(entry));
    }

    using Queues = std::vector<std::shared_ptr<AdapterEventReceiver::Queue>>;

    // The lock is held: each subscriber gets a copy, in subscription order.
    // Those whose receiver is gone are dropped; those that would pass twice
    // their limit are dropped and returned, to be overrun after the lock.
    Queues publish_locked(const AdapterCapturedEvent& event) {
        Queues over;
        if (subscribers.empty()) return over;
        const std::size_t size = approx_bytes(event.params);
        std::erase_if(subscribers, [&](const auto& q) {
            switch (q->push(event, size)) {
                case AdapterEventReceiver::Queue::Pushed::queued: return false;
                case AdapterEventReceiver::Queue::Pushed::gone: return true;
                case AdapterEventReceiver::Queue::Pushed::over_hard_limit: break;
            }
            over.push_back(q);
            return true;
        });
        return over;
    }

    // The lock is held: drops and returns the reloadable queues that have
    // been full since `since` or earlier.
    Queues take_full_locked(Clock::time_point since) {
        Queues full;
        std::erase_if(subscribers, [&](const auto& q) {
            if (!q->reloadable) return false;
            std::lock_guard lock(q->mutex);
            if (!q->full || q->full_since > since) return false;
            full.push_back(q);
            return true;
        });
        return full;
    }

    static void overrun(const Queues& queues, const char* cause) {
        for (const auto& q : queues) q->overrun(cause);
    }

    void publish(const AdapterCapturedEvent& event, std::unique_lock<std::mutex>& lock) {
        auto over = publish_locked(event);
        lock.unlock();
        overrun(over, "queue past twice its limit");
    }
};

AdapterEventSink::AdapterEventSink() : AdapterEventSink(AdapterLosslessLimits{}) {}

AdapterEventSink::AdapterEventSink(AdapterLosslessLimits limits) : inner_(std::make_shared<Inner>(limits)) {}

void AdapterEventSink::push_live(Json params) const {
    std::unique_lock lock(inner_->mutex);
    Inner::push_capped(inner_->live, Json(params));
    AdapterCapturedEvent event{AdapterCapturedEvent::Kind::Live, {}, std::move(params)};
    inner_->publish(event, lock);
}

void AdapterEventSink::push_transcript(Json params) const {
    std::unique_lock lock(inner_->mutex);
    Inner::push_capped(inner_->transcript, Json(params));
    AdapterCapturedEvent event{AdapterCapturedEvent::Kind::Transcript, {}, std::move(params)};
    inner_->publish(event, lock);
}

void AdapterEventSink::push_other(std::string method, Json params) const {
    std::unique_lock lock(inner_->mutex);
    Inner::push_capped(inner_->other, AdapterOtherEvent{method, params});
    AdapterCapturedEvent event{AdapterCapturedEvent::Kind::Other, std::move(method), std::move(params)};
    inner_->publish(event, lock);
}

AdapterEventReceiver AdapterEventSink::subscribe_lossless() const { return subscribe(false); }

AdapterEventReceiver AdapterEventSink::subscribe_reloadable() const { return subscribe(true); }

AdapterEventReceiver AdapterEventSink::subscribe(bool reloadable) const {
    auto queue = std::make_shared<AdapterEventReceiver::Queue>(inner_->pressure, reloadable);
    std::lock_guard lock(inner_->mutex);
    inner_->subscribers.push_back(queue);
    return AdapterEventReceiver(std::move(queue));
}

AdapterEventSnapshot AdapterEventSink::snapshot() const {
    std::lock_guard lock(inner_->mutex);
    return AdapterEventSnapshot{
        {inner_->live.begin(), inner_->live.end()},
        {inner_->transcript.begin(), inner_->transcript.end()},
        {inner_->other.begin(), inner_->other.end()},
    };
}

asio::awaitable<void> AdapterEventSink::wait_for_room() const {
    auto inner = inner_;
    auto& pressure = *inner->pressure;
    if (pressure.full_queues.load() == 0) co_return;

    // Registered before the check, so a queue that empties in between still
    // wakes this wait (the notifier keeps a notification for its next wait).
    auto woken = Notifier::make();
    {
        std::lock_guard lock(pressure.mutex);
        pressure.waiting.push_back(woken);
    }
    // A reloadable queue is overrun once it has held this wait up for the
    // whole stall limit: the queues already full when the wait began are
    // judged at its end; one that filled up during the wait gets a limit of
    // its own. A lossless queue is waited for as long as it takes; a wait
    // that lasts past the limit is logged once, and its end too.
    const auto first = Clock::now();
    auto began = first;
    bool told = false;
    while (pressure.full_queues.load() > 0) {
        const auto now = Clock::now();
        if (now >= began + pressure.limits.stall) {
            Inner::Queues stalled;
            {
                std::lock_guard lock(inner->mutex);
                stalled = inner->take_full_locked(began);
            }
            Inner::overrun(stalled, "stalled at its limit");
            began = now;
            if (!told && pressure.full_queues.load() > 0) {
                told = true;
                log::warn(adapter_log_target, "adapter output held back: a lossless event subscriber is full",
                          {{"waited_ms", std::to_string(elapsed_ms(first))}});
            }
            continue;
        }
        co_await woken->wait_for(began + pressure.limits.stall - now);
    }
    if (told) log::info(adapter_log_target, "adapter output goes on", {{"waited_ms", std::to_string(elapsed_ms(first))}});
    std::lock_guard lock(pressure.mutex);
    std::erase(pressure.waiting, woken);
}

Json to_json(const AdapterEventSnapshot& snapshot) {
    Json other = Json::array();
    for (const auto& e : snapshot.other) other.push_back(Json{{"method", e.method}, {"params", e.params}});
    return Json{{"live", Json(snapshot.live)}, {"transcript", Json(snapshot.transcript)}, {"other", std::move(other)}};
}

}  // namespace zel::server
