// The adapter event fan-out: one long-lived task that takes every event the
// adapter reports, in the order the event sink published it, and turns it
// into stored data and client notifications. Its subscription is lossless:
// while it is behind, the adapter waits. Each event is handled to its end
// (disk writes, projection updates, notifications) before the next is taken;
// transcript records that come one after another are stored together, one
// append per run of one conversation, and announced once per append.
//
// Shell output deltas are buffered, each shell's run of them stored by one
// append and forwarded (the latest delta) at most once per conversation and
// shell per 100 ms tick (and a whole period after the last forwards), and
// always before the next other event, so neither the store nor a client sees
// a shell's end before the output that came ahead of it. Buffered text past a
// bound is stored at once, still forwarded at the tick.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/adapter/adapter_events.hpp"
#include "server/events/event_handles.hpp"

namespace zel::server::events {

// How often buffered shell output is forwarded.
inline constexpr std::chrono::milliseconds kShellOutputFlushPeriod{100};

// The shell output deltas waiting for the next flush: one entry per
// conversation and shell, holding the latest delta, in the order each key
// first arrived. A delta already captured is keyed by its shell output id; one
// whose text is still to be stored by its owner (command) id, which names the
// output the store appends it to, so the text of a shell's deltas waits in one
// entry and is stored by one append.
class PendingShellOutput {
public:
    struct Entry {
        std::string conversation_id;
        // Empty until the entry's first store for a delta put unstored.
        std::string shell_output_id;
        nlohmann::json event;
        // Set while the entry holds text not stored yet: `text` is that of
        // every delta since its last store, in order, and `event` the latest
        // of them.
        bool unstored = false;
        std::string text;
    };
    struct Failure {
        std::string conversation_id;
        std::string message;
    };

    // Keeps a captured delta: it replaces the event of an entry with the same
    // key where that entry stands, or joins the end of the list.
    void put(std::string conversation_id, nlohmann::json event);
    // Keeps a delta whose text is still to be stored: its text joins the
    // text waiting in the entry of the same conversation and owner, and it
    // becomes that entry's event; a delta without an owner has an entry of
    // its own (the store starts an output for it).
    void put_unstored(std::string conversation_id, nlohmann::json event);
    // Stores the waiting text of each entry by one capture of its latest
    // event carrying all of it (blocking: run it on the pool). An entry whose
    // capture fails leaves the list; the failures are returned.
    std::vector<Failure> store(const ShellOutputStore& store);
    // Every entry, in order; the list is empty afterwards.
    std::vector<Entry> take();
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    bool has_unstored() const { return unstored_entries_ > 0; }
    // The bytes of delta text waiting to be stored.
    std::size_t unstored_bytes() const { return unstored_bytes_; }

private:
    using Key = std::pair<std::string, std::string>;
    std::vector<Entry> entries_;
    // By conversation and shell output id, and by conversation and owner.
    std::map<Key, std::size_t> index_;
    std::map<Key, std::size_t> owners_;
    std::size_t unstored_entries_ = 0;
    std::size_t unstored_bytes_ = 0;
};

// The key's shell output id of a captured delta: `shell_output.id` when it is
// a string, else the empty text.
std::string shell_output_id_of(const nlohmann::json& event);

// Whether a live event is buffered as shell output: an object whose `type` is
// exactly "shell_delta" (no trimming, no case folding).
bool is_shell_delta(const nlohmann::json& event);

// `conversation_id` of an object, trimmed, when it is a usable string.
std::optional<std::string> conversation_id_from_value(const nlohmann::json& value);

// The running fan-out. `stop` ends it at its next wait: an event being
// handled is handled to its end, buffered shell output is stored but not
// forwarded. Copies
// share one fan-out; letting go of them does not stop it.
class AdapterEventFanout {
public:
    struct Inbox;
    explicit AdapterEventFanout(std::shared_ptr<Inbox> inbox, boost::asio::any_io_executor strand);
    void stop() const;

private:
    std::shared_ptr<Inbox> inbox_;
    boost::asio::any_io_executor strand_;
};

// Subscribes to the adapter's events at once (so nothing published after the
// call is missed) and starts the task on `ex`. Nothing waits for it; it ends
// when stopped or when the sink goes away.
AdapterEventFanout start_adapter_event_fanout(boost::asio::any_io_executor ex, Handles handles);

// --- the steps, one event each -------------------------------------------------

using Step = boost::asio::awaitable<std::expected<void, RpcError>>;

// One plain event: live events to their forwarding, transcript records to the
// store, other notifications by method.
Step handle_adapter_event(const EventHandles& handles, AdapterCapturedEvent event);
// Transcript records that came one after another: each run of one
// conversation stored by one append, then its projection changes (of the rows
// that retired a live card), one metadata and one list update. A record that
// fails is logged; the others are stored.
Step persist_adapter_transcripts(const EventHandles& handles, std::vector<nlohmann::json> entries);
// Import progress and batches, and provider-info updates; any other method is
// ignored.
Step handle_adapter_other_event(const EventHandles& handles, std::string method, nlohmann::json params);
// One import notification through the transcript transport; never fails.
void forward_import_event(const EventHandles& handles, std::string_view method, nlohmann::json params);

}  // namespace zel::server::events
