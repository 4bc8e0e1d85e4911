// Each client's window on each conversation's cards: where it starts, whether
// it follows the tail, and a revision that changes with every move.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zel::server {

enum class TranscriptWindowMode { tail, older, newer, current };

// The mode a client names: exactly "tail", "older", "newer" or "current".
std::optional<TranscriptWindowMode> window_mode_named(std::string_view name);

// What a client asks of a window of a conversation's cards: the one record
// the store reads a window by, and the projection and the transcript socket
// ask with. The numbers are used as given apart from window and shift (0
// counts as 1, shift at most window); callers clamp their clients' numbers
// first.
struct TranscriptCardWindowRequest {
    std::string client_id;
    std::string conversation_id;
    TranscriptWindowMode action = TranscriptWindowMode::tail;
    uint64_t window_cards = 1;
    uint64_t shift_cards = 1;
    uint64_t max_bytes = 0;
    // Where the client's window stood (a new cursor starts there rather than
    // at the tail), and the card versions it holds by card id: only the
    // selected cards it lacks or holds in another version are read. Empty
    // reads every selected card.
    std::optional<uint64_t> known_start_card = {};
    std::map<std::string, uint64_t> known_cards = {};
};

// One client's window on one conversation's cards.
struct TranscriptProjectionCursor {
    uint64_t start = 0;
    uint64_t window = 0;
    uint64_t shift = 0;
    bool follows_tail = false;
    uint64_t revision = 0;
    std::chrono::steady_clock::time_point last_touched;
};

class ProjectionCursors {
public:
    // Moves the client's cursor (made on first use at `known_start` or the
    // tail); cursors idle for more than an hour are dropped first. Returns the
    // new start and revision.
    std::pair<uint64_t, uint64_t> update(std::string_view client_id, std::string_view conversation_id,
                                         TranscriptWindowMode mode, uint64_t window, uint64_t shift,
                                         uint64_t max_start, std::optional<uint64_t> known_start);
    // Moves the cursors that follow the conversation's tail to its new end.
    void follow_tail(std::string_view conversation_id, uint64_t card_count);
    void clear_client(std::string_view client_id);
    void clear_conversation(std::string_view conversation_id);
    std::optional<TranscriptProjectionCursor> get(std::string_view client_id, std::string_view conversation_id) const;

    // Replaces the monotonic clock (tests).
    void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);

private:
    std::chrono::steady_clock::time_point now() const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, TranscriptProjectionCursor, std::less<>> cursors_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
};

}  // namespace zel::server
