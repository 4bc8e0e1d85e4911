/*
 * Keeps one registry of transcript stream clients keyed by client id, each with a bounded outbound
 * queue, the conversation it follows and a connection id. attach registers a connection, replacing
 * an earlier one with the same client id and sending it a closing notice; subscribe changes the
 * followed conversation; detach removes a record only while its connection id is still current.
 * publish numbers notifications per conversation and offers one shared frame to every follower's
 * queue, dropping any follower whose queue is full or closed. Both maps sit under one mutex;
 * notices for full queues are delivered later by coroutines on each client's executor, outside the
 * lock.
 */
#include "server/transcript_stream/transcript_hub.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/text.hpp"
#include "server/conversations/conversation_ids.hpp"

namespace zel::server::transcript_stream {
namespace {

namespace asio = boost::asio;

// Sent to a connection when a newer attach with the same client id replaces it.
constexpr std::string_view kSupersededCode = "client_superseded";
constexpr std::string_view kSupersededMessage = "A newer transcript stream connection replaced this client";
// Sent to a follower whose queue was full during publish; it is already out of the registry when
// this arrives.
constexpr std::string_view kOverflowCode = "client_queue_overflow";
constexpr std::string_view kOverflowMessage = "Transcript stream client fell behind and must reconnect";

struct TranscriptStreamClient {
    std::optional<std::string> conversation_id;  // sanitized
    FrameSender sender;
    // Tells reconnections of one client id apart, so detach and subscribe from a replaced
    // connection cannot touch its successor.
    uint64_t connection_id = 0;
    asio::any_io_executor executor;  // where this client's notices wait
};

// Process id and nanoseconds since the epoch, e.g. "123-456"; a clock before the epoch is clamped
// to 0.
std::string make_server_epoch() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

OutboundFrame notice(std::string_view code, std::string_view message) {
    // Fatal and close_after_send, so the writer stops after delivering it; never compressible.
    return OutboundFrame{std::make_shared<const Json>(fatal_error_value(code, message)), false, true};
}

// Waits for room in a client's queue for its last frame; a closed queue (the
// writer is gone) loses it.
asio::awaitable<void> deliver_notice(FrameSender sender, OutboundFrame frame) {
    co_await sender.send(std::move(frame));
}

// Runs detached on the client's executor, so attach and publish never block waiting for queue
// room.
void spawn_notice(const asio::any_io_executor& ex, FrameSender sender, OutboundFrame frame) {
    zel::spawn(ex, deliver_notice(std::move(sender), std::move(frame)), "transcript stream notice");
}

// The conversation a notification belongs to: "conversation_id" when the
// key is there (usable or not), else "conversationId"; trimmed, non-empty.
std::optional<std::string> notification_conversation(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("conversation_id");
    if (it == params.end()) it = params.find("conversationId");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    std::string_view trimmed = text::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    // Trimmed before sanitizing, so padded and unpadded ids route to the same followers.
    return sanitize_conversation_id(trimmed);
}

}  // namespace

// Shared through a pointer, so copies of the hub see one registry and one set of counters.
struct TranscriptStreamHub::Inner {
    std::mutex mutex;
    std::map<std::string, TranscriptStreamClient, std::less<>> clients;  // guarded by mutex
    // Entries are never erased here, so a conversation's numbering continues after its last
    // follower leaves.
    std::map<std::string, uint64_t, std::less<>> sequences;              // guarded by mutex
    std::atomic<uint64_t> next_connection_id{0};
    const std::string server_epoch = make_server_epoch();
};

TranscriptStreamHub::TranscriptStreamHub() : inner_(std::make_shared<Inner>()) {}

const std::string& TranscriptStreamHub::server_epoch() const { return inner_->server_epoch; }

Result<TranscriptAttachment> TranscriptStreamHub::attach(const std::string& client_id,
                                                         const std::optional<std::string>& conversation_id,
                                                         asio::any_io_executor executor) const {
    // Ids start at 1; the atomic counter lets this run outside the mutex.
    const uint64_t connection_id = inner_->next_connection_id.fetch_add(1) + 1;
    // The hub keeps a sender copy for publishing; the receiver goes to the session's writer in the
    // attachment.
    auto [sender, receiver] = make_async_queue<OutboundFrame>(client_queue_capacity);
    TranscriptStreamClient client{
        conversation_id ? std::optional<std::string>(sanitize_conversation_id(*conversation_id)) : std::nullopt,
        sender, connection_id, executor};
    // Declared outside the locked block so the replaced client's sender is released only after the
    // mutex is unlocked.
    std::optional<TranscriptStreamClient> previous;
    {
        std::lock_guard lock(inner_->mutex);
        auto it = inner_->clients.find(client_id);
        if (it != inner_->clients.end()) {
            previous = std::move(it->second);
            it->second = std::move(client);
        } else {
            inner_->clients.emplace(client_id, std::move(client));
        }
        // The notice is queued under the lock, so no event published after
        // the replacement can get in before it.
        if (previous && previous->sender.try_send(notice(kSupersededCode, kSupersededMessage)) == TrySend::full)
            spawn_notice(previous->executor, previous->sender, notice(kSupersededCode, kSupersededMessage));
    }
    // The session gets its own sender too, for frames it answers directly.
    return TranscriptAttachment{std::move(sender), connection_id, std::move(receiver)};
}

void TranscriptStreamHub::detach(std::string_view client_id, uint64_t connection_id) const {
    // Declared before the lock so it is destroyed after the lock is released.
    std::optional<TranscriptStreamClient> removed;
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->clients.find(client_id);
    // A stale connection id means a replaced connection is detaching late; its successor stays.
    if (it == inner_->clients.end() || it->second.connection_id != connection_id) return;
    removed = std::move(it->second);
    inner_->clients.erase(it);
}

Result<> TranscriptStreamHub::subscribe(std::string_view client_id, uint64_t connection_id,
                                        std::string_view conversation_id) const {
    std::string key = sanitize_conversation_id(conversation_id);
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->clients.find(client_id);
    if (it == inner_->clients.end() || it->second.connection_id != connection_id)
        return fail("transcript stream client is no longer current");
    it->second.conversation_id = std::move(key);
    return {};
}

uint64_t TranscriptStreamHub::sequence(std::string_view conversation_id) const {
    std::string key = sanitize_conversation_id(conversation_id);
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->sequences.find(key);
    // 0 for a conversation never published to, so its first event is numbered 1.
    return it == inner_->sequences.end() ? 0 : it->second;
}

void TranscriptStreamHub::publish(std::string_view method, const nlohmann::json& params) const {
    auto key = notification_conversation(params);
    // Notifications with no usable conversation are dropped without using a sequence number.
    if (!key) return;
    // Built before the lock, numbered under it: one value that every
    // follower's queue shares.
    Json value = event_frame(0, method, params);
    std::vector<std::pair<FrameSender, asio::any_io_executor>> fell_behind;
    std::vector<TranscriptStreamClient> removed;  // released after the lock
    {
        std::lock_guard lock(inner_->mutex);
        uint64_t& last = inner_->sequences[*key];
        // Saturates at the maximum instead of wrapping to 0, so numbers never go backwards.
        if (last != std::numeric_limits<uint64_t>::max()) ++last;
        value[1]["sequence"] = last;
        OutboundFrame frame{std::make_shared<const Json>(std::move(value)), true, false};
        for (auto it = inner_->clients.begin(); it != inner_->clients.end();) {
            auto& client = it->second;
            // A client with no conversation never equals the key and receives nothing.
            if (client.conversation_id != *key) {
                ++it;
                continue;
            }
            // Non-blocking, since it runs under the mutex.
            TrySend sent = client.sender.try_send(frame);
            if (sent == TrySend::sent) {
                ++it;
                continue;
            }
            // A full queue earns an overflow notice after the lock; a closed queue is just
            // removed.
            if (sent == TrySend::full) fell_behind.emplace_back(client.sender, client.executor);
            // Moved out so the client's sender is destroyed after the lock is released.
            removed.push_back(std::move(client));
            it = inner_->clients.erase(it);
        }
    }
    // Each notice uses a sender copy taken before the record was moved out.
    for (auto& [sender, executor] : fell_behind)
        spawn_notice(executor, std::move(sender), notice(kOverflowCode, kOverflowMessage));
}

size_t TranscriptStreamHub::client_count() const {
    // Counts every registered client, including those following no conversation.
    std::lock_guard lock(inner_->mutex);
    return inner_->clients.size();
}

}  // namespace zel::server::transcript_stream
