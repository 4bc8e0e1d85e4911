#include "server/events/fanout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/events/event_values.hpp"
#include "server/events/live_forwarding.hpp"
#include "server/events/transcript_records.hpp"
#include "server/extensions/settings_rpc.hpp"
#include "server/rpc/rpc_blocking.hpp"

namespace zel::server::events {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Done = std::expected<void, RpcError>;

// One run of events at a time between the reader and the task: the next
// event, and what the subscription holds queued behind it up to a bound, so
// that consecutive transcript records can be stored together. The reader takes
// the next run only once the task has taken this one, so the subscription's
// own bound and one run are all that wait; the task can wait for the slot and
// a tick together without a race losing an event (a cancelled wait on the
// slot's notifier loses a wake-up at most, never the events).
constexpr std::size_t kRunEvents = 256;
constexpr std::size_t kRunBytes = std::size_t{8} << 20;

// Shell output text waits for the tick up to this many bytes in all; past it,
// it is stored at once (and still forwarded at the tick), so a flood of output
// costs bounded memory and loses nothing.
constexpr std::size_t kUnstoredShellBytes = std::size_t{4} << 20;

}  // namespace

struct AdapterEventFanout::Inbox {
    struct Run {
        std::vector<AdapterCapturedEvent> events;
        // The subscription has ended.
        bool end = false;
    };
    // Set: a run for the task.
    std::optional<Run> slot;
    std::shared_ptr<Notifier> filled = Notifier::make();
    std::shared_ptr<Notifier> taken = Notifier::make();
    // Set by `stop`, which wakes every wait below.
    bool stopped = false;
    std::shared_ptr<Notifier> stop_reader = Notifier::make();
};

namespace {

using Inbox = AdapterEventFanout::Inbox;

asio::awaitable<void> read_events(AdapterEventReceiver receiver, std::shared_ptr<Inbox> inbox) {
    for (;;) {
        auto next = co_await (receiver.receive() || inbox->stop_reader->wait());
        if (inbox->stopped || next.index() == 1) co_return;
        auto event = std::get<0>(std::move(next));
        Inbox::Run run;
        if (event) {
            run.events.push_back(std::move(*event));
            std::size_t budget = kRunBytes;
            while (run.events.size() < kRunEvents) {
                auto more = receiver.try_receive_within(budget);
                if (!more) break;
                run.events.push_back(std::move(*more));
            }
        } else {
            run.end = true;
        }
        const bool end = run.end;
        inbox->slot.emplace(std::move(run));
        inbox->filled->notify();
        if (end) co_return;
        co_await inbox->taken->wait();
        if (inbox->stopped) co_return;
    }
}

std::string_view kind_name(AdapterCapturedEvent::Kind kind) {
    switch (kind) {
        case AdapterCapturedEvent::Kind::Live: return "live";
        case AdapterCapturedEvent::Kind::Transcript: return "transcript";
        case AdapterCapturedEvent::Kind::Other: return "other";
        case AdapterCapturedEvent::Kind::Overrun: return "overrun";
    }
    return "other";
}

// The first tick of the 100 ms grid that began at `start` strictly after `now`.
Clock::time_point next_tick(Clock::time_point start, Clock::time_point now) {
    auto periods = (now - start) / kShellOutputFlushPeriod + 1;
    return start + periods * kShellOutputFlushPeriod;
}

class FanoutTask {
public:
    FanoutTask(Handles handles, std::shared_ptr<Inbox> inbox) : handles_(std::move(handles)), inbox_(std::move(inbox)) {}

    asio::awaitable<void> run() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto start = Clock::now();
        Clock::time_point due{};
        for (;;) {
            if (inbox_->stopped) {
                co_await store_pending();
                co_return;
            }
            if (!pending_.empty() && Clock::now() >= due) {
                co_await flush();
                continue;
            }
            if (run_.empty()) {
                if (!inbox_->slot) {
                    if (pending_.empty()) {
                        co_await inbox_->filled->wait();
                    } else {
                        timer.expires_at(due);
                        co_await (inbox_->filled->wait() || timer.async_wait(use_tuple));
                    }
                    continue;
                }
                auto run = std::move(*inbox_->slot);
                inbox_->slot.reset();
                inbox_->taken->notify();
                if (run.end) {
                    // The sink is gone: buffered output is stored, but its
                    // forwards have nobody to go to.
                    co_await store_pending();
                    (void)pending_.take();
                    co_return;
                }
                run_.assign(std::make_move_iterator(run.events.begin()), std::make_move_iterator(run.events.end()));
                continue;
            }
            AdapterCapturedEvent& next = run_.front();
            if (next.kind == AdapterCapturedEvent::Kind::Live && is_shell_delta(next.params)) {
                Json params = std::move(next.params);
                run_.pop_front();
                bool was_empty = pending_.empty();
                co_await buffer_shell_delta(std::move(params));
                // The next tick, but a whole period after the last forwards:
                // a flush slowed by its store must not bring the next one
                // close behind it.
                if (was_empty && !pending_.empty())
                    due = std::max(next_tick(start, Clock::now()), flushed_ + kShellOutputFlushPeriod);
                continue;
            }
            co_await flush();
            if (next.kind == AdapterCapturedEvent::Kind::Transcript) {
                // The records that follow one another are stored together.
                std::vector<Json> records;
                while (!run_.empty() && run_.front().kind == AdapterCapturedEvent::Kind::Transcript) {
                    records.push_back(std::move(run_.front().params));
                    run_.pop_front();
                }
                log_failure(co_await persist_adapter_transcripts(*handles_, std::move(records)),
                            AdapterCapturedEvent::Kind::Transcript, "");
                continue;
            }
            AdapterCapturedEvent event = std::move(next);
            run_.pop_front();
            auto kind = event.kind;
            std::string method = event.method;
            log_failure(co_await handle_adapter_event(*handles_, std::move(event)), kind, std::move(method));
        }
    }

private:
    static void log_failure(const Done& handled, AdapterCapturedEvent::Kind kind, std::string method) {
        if (handled) return;
        log::warn(kEventsLog, "failed to fan out adapter event",
                  {{"error", handled.error().message},
                   {"kind", std::string(kind_name(kind))},
                   {"method", std::move(method)}});
    }

    // A delta's text waits in its shell's entry until the tick; only past the
    // bound does buffering cost a trip to the blocking pool.
    asio::awaitable<void> buffer_shell_delta(Json raw) {
        auto named = adapter_conversation_object(std::move(raw));
        if (!named) co_return;
        auto id = guarded_conversation_id(named->conversation_id);
        if (!id) {
            // An id the guard refused came from the adapter unchecked: its
            // size is logged, not the text.
            log::warn(kEventsLog, "failed to capture shell output",
                      {{"error", id.error().message},
                       {"conversation_id_bytes", std::to_string(named->conversation_id.size())}});
            co_return;
        }
        if (!needs_shell_capture(named->event)) {
            pending_.put(std::move(*id), std::move(named->event));
            co_return;
        }
        pending_.put_unstored(std::move(*id), std::move(named->event));
        if (pending_.unstored_bytes() >= kUnstoredShellBytes) co_await store_pending();
    }

    // One job stores every shell's waiting text, one append per shell.
    asio::awaitable<void> store_pending() {
        if (!pending_.has_unstored()) co_return;
        const ShellOutputStore* store = &handles_->rpc().shell_output;
        PendingShellOutput* pending = &pending_;
        // The task waits for the job: nothing else touches the entries meanwhile.
        auto job = [store, pending]() -> std::expected<std::vector<PendingShellOutput::Failure>, RpcError> {
            return pending->store(*store);
        };
        auto stored = co_await rpc::run_blocking(std::move(job));
        if (!stored) {
            log::warn(kEventsLog, "failed to capture shell output", {{"error", stored.error().message}});
            co_return;
        }
        for (auto& failure : *stored)
            log::warn(kEventsLog, "failed to capture shell output",
                      {{"error", std::move(failure.message)}, {"conversation_id", std::move(failure.conversation_id)}});
    }

    asio::awaitable<void> flush() {
        if (pending_.empty()) co_return;
        co_await store_pending();
        for (auto& entry : pending_.take()) {
            // Text still unstored here is what a failed job left: its event
            // would be captured again on the way out.
            if (entry.unstored) continue;
            auto forwarded = co_await forward_adapter_live_event(*handles_, std::move(entry.event));
            if (!forwarded)
                log::warn(kEventsLog, "failed to publish shell output revision",
                          {{"error", forwarded.error().message},
                           {"conversation_id", entry.conversation_id},
                           {"shell_output_id", entry.shell_output_id}});
        }
        flushed_ = Clock::now();
    }

    Handles handles_;
    std::shared_ptr<Inbox> inbox_;
    // The rest of the run taken from the inbox, in order.
    std::deque<AdapterCapturedEvent> run_;
    PendingShellOutput pending_;
    // When the last flush had sent its forwards.
    Clock::time_point flushed_{};
};

asio::awaitable<void> run_fanout(Handles handles, std::shared_ptr<Inbox> inbox) {
    FanoutTask task(std::move(handles), std::move(inbox));
    co_await task.run();
}

}  // namespace

// --- pending shell output ---------------------------------------------------------

void PendingShellOutput::put(std::string conversation_id, Json event) {
    std::string shell_output_id = shell_output_id_of(event);
    auto key = std::make_pair(conversation_id, shell_output_id);
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].event = std::move(event);
        return;
    }
    index_.emplace(std::move(key), entries_.size());
    entries_.push_back(Entry{std::move(conversation_id), std::move(shell_output_id), std::move(event), false, {}});
}

void PendingShellOutput::put_unstored(std::string conversation_id, Json event) {
    // The text moves to the entry: the event gets it back, joined, when stored.
    std::string text;
    if (auto delta = event.find("delta"); delta != event.end()) {
        if (delta->is_string()) text = std::move(delta->get_ref<std::string&>());
        event.erase(delta);
    }
    unstored_bytes_ += text.size();
    auto owner = shell_output_owner(event);
    if (owner) {
        auto key = std::make_pair(conversation_id, std::move(*owner));
        if (auto it = owners_.find(key); it != owners_.end()) {
            Entry& entry = entries_[it->second];
            if (!entry.unstored) ++unstored_entries_;
            entry.unstored = true;
            entry.text += text;
            entry.event = std::move(event);
            return;
        }
        owners_.emplace(std::move(key), entries_.size());
    }
    ++unstored_entries_;
    entries_.push_back(Entry{std::move(conversation_id), {}, std::move(event), true, std::move(text)});
}

std::vector<PendingShellOutput::Failure> PendingShellOutput::store(const ShellOutputStore& store) {
    std::vector<Failure> failures;
    for (auto& entry : entries_) {
        if (!entry.unstored) continue;
        entry.unstored = false;
        --unstored_entries_;
        unstored_bytes_ -= entry.text.size();
        entry.event["delta"] = std::exchange(entry.text, {});
        if (auto captured = store.capture(entry.conversation_id, entry.event); !captured) {
            failures.push_back({entry.conversation_id, captured.error().full()});
            // Left out of `take`; a later delta of its shell tries again.
            entry.event = nullptr;
            continue;
        }
        entry.shell_output_id = shell_output_id_of(entry.event);
    }
    return failures;
}

std::vector<PendingShellOutput::Entry> PendingShellOutput::take() {
    index_.clear();
    owners_.clear();
    unstored_entries_ = 0;
    unstored_bytes_ = 0;
    auto entries = std::exchange(entries_, {});
    std::erase_if(entries, [](const Entry& entry) { return entry.event.is_null(); });
    return entries;
}

std::string shell_output_id_of(const Json& event) {
    if (!event.is_object()) return {};
    auto summary = event.find("shell_output");
    if (summary == event.end() || !summary->is_object()) return {};
    auto id = summary->find("id");
    if (id == summary->end() || !id->is_string()) return {};
    return id->get<std::string>();
}

bool is_shell_delta(const Json& event) {
    if (!event.is_object()) return false;
    auto type = event.find("type");
    return type != event.end() && type->is_string() && type->get_ref<const std::string&>() == "shell_delta";
}

std::optional<std::string> conversation_id_from_value(const Json& value) {
    return json::usable_text(value, "conversation_id");
}

// --- the steps ------------------------------------------------------------------------

Step handle_adapter_event(const EventHandles& handles, AdapterCapturedEvent event) {
    switch (event.kind) {
        case AdapterCapturedEvent::Kind::Live:
            co_return co_await forward_adapter_live_event(handles, std::move(event.params));
        case AdapterCapturedEvent::Kind::Transcript: {
            std::vector<Json> records;
            records.push_back(std::move(event.params));
            co_return co_await persist_adapter_transcripts(handles, std::move(records));
        }
        case AdapterCapturedEvent::Kind::Other:
            co_return co_await handle_adapter_other_event(handles, std::move(event.method), std::move(event.params));
        case AdapterCapturedEvent::Kind::Overrun:
            break;
    }
    co_return Done();
}

Step persist_adapter_transcripts(const EventHandles& handles, std::vector<Json> entries) {
    const conversation_rpc::ConversationRpcHandles* rpc = &handles.rpc();
    std::vector<Json>* records = &entries;
    auto job = [rpc, records] { return persist_adapter_transcript_records(*rpc, std::move(*records)); };
    auto stored = co_await rpc::run_blocking(std::move(job));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // A record that failed is reported here; the others were stored and are
    // announced below.
    for (const auto& failure : stored->failures)
        log::warn(kEventsLog, "failed to fan out adapter event",
                  {{"error", failure.message}, {"kind", "transcript"}, {"method", ""}});
    auto io = handles.server();
    if (!io) co_return Done();
    // One record and list update per append, after the projection's changes
    // of its rows.
    for (const auto& run : stored->runs) {
        for (const auto& change : run.changes) conversation_rpc::emit_projection_change(*io, *rpc, change);
        co_await conversation_rpc::emit_meta_and_list_updated_to_namespace(*io, *rpc, run.conversation_id,
                                                                           "meta_changed");
    }
    co_return Done();
}

Step handle_adapter_other_event(const EventHandles& handles, std::string method, Json params) {
    if (method == "event.import_started") {
        forward_import_event(handles, "conversation.import.started", std::move(params));
    } else if (method == "event.import_progress") {
        forward_import_event(handles, "conversation.import.progress", std::move(params));
    } else if (method == "event.import_completed" || method == "event.import_failed") {
        // The imported conversation's record and the list first, so a client
        // that reacts to the end of the import finds it there.
        // An id the store would refuse names no record to announce.
        auto id = conversation_id_from_value(params);
        auto safe = id ? guarded_conversation_id(*id) : std::expected<std::string, RpcError>();
        if (id && safe) {
            if (auto io = handles.server())
                co_await conversation_rpc::emit_meta_and_list_updated_to_namespace(*io, handles.rpc(), *safe,
                                                                                   "meta_changed");
        }
        forward_import_event(handles,
                             method == "event.import_completed" ? "conversation.import.completed"
                                                                : "conversation.import.failed",
                             std::move(params));
    } else if (method == "event.import_transcript_batch") {
        const conversation_rpc::ConversationRpcHandles* rpc = &handles.rpc();
        Json* batch = &params;
        auto job = [rpc, batch] { return persist_import_transcript_batch(*rpc, std::move(*batch)); };
        co_return co_await rpc::run_blocking(std::move(job));
    } else if (method == "event.provider_info_updated") {
        if (auto io = handles.server()) settings::emit_provider_info_updated(*io, std::move(params));
    }
    co_return Done();
}

void forward_import_event(const EventHandles& handles, std::string_view method, Json params) {
    auto io = handles.server();
    if (!io) return;
    conversation_rpc::emit_transcript_notification(*io, handles.rpc(), method, std::move(params));
}

AdapterEventFanout::AdapterEventFanout(std::shared_ptr<Inbox> inbox, asio::any_io_executor strand)
    : inbox_(std::move(inbox)), strand_(std::move(strand)) {}

void AdapterEventFanout::stop() const {
    asio::post(strand_, [inbox = inbox_] {
        inbox->stopped = true;
        inbox->stop_reader->notify();
        inbox->taken->notify();
        inbox->filled->notify();
    });
}

AdapterEventFanout start_adapter_event_fanout(asio::any_io_executor ex, Handles handles) {
    // Lossless: what the task stores (records, approvals, imports) cannot be
    // read back from anywhere, so the adapter waits for it rather than the
    // task missing any.
    auto receiver = handles->adapter_events.subscribe_lossless();
    auto inbox = std::make_shared<Inbox>();
    // The reader and the task share the inbox: one strand keeps them apart.
    asio::any_io_executor strand = asio::make_strand(ex);
    zel::spawn(strand, read_events(std::move(receiver), inbox), "adapter event reader");
    zel::spawn(strand, run_fanout(std::move(handles), inbox), "adapter event fan-out");
    return AdapterEventFanout(std::move(inbox), std::move(strand));
}

}  // namespace zel::server::events
