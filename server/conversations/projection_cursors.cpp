/*
 * Keeps a cursor on the conversation's card list for each client and conversation, all behind one
 * mutex. update() creates or moves a cursor by a window mode and bumps its revision. follow_tail()
 * re-pins the tail-following cursors when the card count changes. The clear calls drop cursors
 * when a client or a conversation goes away, and the clock can be replaced so idle expiry can be
 * tested.
 */
#include "server/conversations/projection_cursors.hpp"
#include "server/conversations/store_util.hpp"

#include <algorithm>
#include <limits>

namespace zel::server {

// Matching is exact and case-sensitive; any other name yields no mode.
std::optional<TranscriptWindowMode> window_mode_named(std::string_view name) {
    if (name == "tail") return TranscriptWindowMode::tail;
    if (name == "older") return TranscriptWindowMode::older;
    if (name == "newer") return TranscriptWindowMode::newer;
    if (name == "current") return TranscriptWindowMode::current;
    return std::nullopt;
}
namespace {

using namespace store_util;

constexpr auto kIdleLimit = std::chrono::seconds(3600);

}  // namespace

std::chrono::steady_clock::time_point ProjectionCursors::now() const {
    // An injected clock wins over the steady clock. Callers already hold the mutex.
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::pair<uint64_t, uint64_t> ProjectionCursors::update(std::string_view client_id, std::string_view conversation_id,
                                                        TranscriptWindowMode mode, uint64_t window, uint64_t shift,
                                                        uint64_t max_start, std::optional<uint64_t> known_start) {
    std::lock_guard guard(mutex_);
    auto t = now();
    // Idle cursors expire only here, on each update, under the same lock.
    std::erase_if(cursors_, [&](const auto& item) { return t - item.second.last_touched > kIdleLimit; });
    auto key = std::make_pair(std::string(client_id), std::string(conversation_id));
    auto it = cursors_.find(key);
    if (it == cursors_.end()) {
        TranscriptProjectionCursor c;
        // A new cursor starts at the client's known start clamped to max_start, or at the tail. It
        // follows the tail when it lands on max_start.
        c.start = known_start ? std::min(*known_start, max_start) : max_start;
        c.follows_tail = c.start >= max_start;
        it = cursors_.emplace(std::move(key), c).first;
    }
    auto& c = it->second;
    c.window = window;
    c.shift = shift;
    c.last_touched = t;
    // A tail-following cursor is read as sitting at max_start, so growth since its last move
    // counts; any other start is clamped to max_start. Example: with max_start 100 and start 40,
    // older with shift 30 gives 10, and newer with shift 70 gives 100 and sets follows_tail.
    uint64_t current = c.follows_tail ? max_start : std::min(c.start, max_start);
    uint64_t start = current;
    switch (mode) {
        case TranscriptWindowMode::tail: start = max_start; break;
        case TranscriptWindowMode::older: start = current > shift ? current - shift : 0; break;
        case TranscriptWindowMode::newer: start = std::min(max_start, sat_add(current, shift)); break;
        case TranscriptWindowMode::current: start = current; break;
    }
    c.start = start;
    c.follows_tail = start >= max_start;
    // The revision rises on every call, even when the start does not move.
    c.revision = sat_add(c.revision, 1);
    return {c.start, c.revision};
}

void ProjectionCursors::follow_tail(std::string_view conversation_id, uint64_t card_count) {
    std::lock_guard guard(mutex_);
    for (auto& [key, cursor] : cursors_) {
        if (key.second != conversation_id || !cursor.follows_tail) continue;
        // Example: 120 cards and a window of 20 give start 100; fewer cards than the window give
        // 0. follows_tail stays set.
        cursor.start = card_count > cursor.window ? card_count - cursor.window : 0;
        cursor.revision = sat_add(cursor.revision, 1);
    }
}

void ProjectionCursors::clear_client(std::string_view client_id) {
    std::lock_guard guard(mutex_);
    std::erase_if(cursors_, [&](const auto& item) { return item.first.first == client_id; });
}

void ProjectionCursors::clear_conversation(std::string_view conversation_id) {
    std::lock_guard guard(mutex_);
    std::erase_if(cursors_, [&](const auto& item) { return item.first.second == conversation_id; });
}

std::optional<TranscriptProjectionCursor> ProjectionCursors::get(std::string_view client_id,
                                                                 std::string_view conversation_id) const {
    std::lock_guard guard(mutex_);
    auto it = cursors_.find(std::make_pair(std::string(client_id), std::string(conversation_id)));
    if (it == cursors_.end()) return std::nullopt;
    return it->second;
}

// Taken under the mutex because now() reads clock_ while the other methods hold it.
void ProjectionCursors::set_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard guard(mutex_);
    clock_ = std::move(clock);
}

}  // namespace zel::server
