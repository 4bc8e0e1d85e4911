// Who may write a conversation's draft: per conversation the composer's
// author (socket and client id), an authorship epoch that moves whenever the
// author changes, the last accepted selection and revision counters; per
// client the highest write sequence accepted, so a late or repeated write is
// refused. Memory only: after a restart nobody authors anything and every
// counter starts at 0.
//
// Locking. Each operation holds the state mutex for its whole run and calls
// out to nothing meanwhile. The mutation gate guards no data: a caller that
// must keep a group of steps together (the author check, the meta.json write
// and note_draft of a draft write; a server-side mention) holds it around
// them, taken before the conversation store's lock or the state mutex and
// never across an await.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/conversations/conversation_meta.hpp"

namespace zel::server {

// One conversation's composer bookkeeping; readers get copies.
struct ComposerSyncSnapshot {
    std::optional<ComposerSelection> selection;
    std::optional<std::string> author_socket_id;
    std::optional<std::string> author_client_id;
    std::optional<std::string> origin_client_id;
    uint64_t author_epoch = 0;
    uint64_t selection_revision = 0;
    uint64_t draft_revision = 0;
    uint64_t client_sequence = 0;

    bool operator==(const ComposerSyncSnapshot&) const = default;
};

struct ComposerSyncState {
    std::unordered_map<std::string, ComposerSyncSnapshot> conversations;
    std::unordered_map<std::string, std::string> socket_conversations;  // socket -> conversation last claimed
    std::unordered_map<std::string, std::string> socket_clients;        // socket -> client id it claimed with
    std::unordered_map<std::string, uint64_t> client_sequences;         // client -> highest accepted sequence

    // Accepts sequence 0 always (leaving the record as it was); any other
    // only above the client's last, which it then becomes.
    bool accept_client_sequence(const std::string& client_id, uint64_t sequence);
    // Whether a write by this socket and client at this epoch and sequence is
    // the current author's and fresh. Changes nothing; sequence 0 never passes.
    bool snapshot_author_write_is_current(const std::string& conversation_id, const std::string& socket_id,
                                          const std::string& client_id, uint64_t sequence, uint64_t epoch) const;
};

// The outcome of a checked client write: the conversation's snapshot after
// it, or nothing when the write was stale (refused, nothing recorded).
using ComposerWrite = std::optional<ComposerSyncSnapshot>;

class ComposerSyncStore {
public:
    ComposerSyncStore();

    // Any client may claim; a claim by the current author keeps the epoch.
    ComposerWrite claim_author(std::string_view conversation_id, std::string_view socket_id,
                               std::string_view client_id, uint64_t client_sequence, uint64_t anchor,
                               uint64_t focus) const;
    // A draft write by the author. A revision below the recorded one changes
    // nothing but still consumes the sequence.
    ComposerWrite note_draft(std::string_view conversation_id, std::string_view socket_id,
                             std::string_view client_id, uint64_t client_sequence, uint64_t author_epoch,
                             std::optional<ComposerSelection> selection, uint64_t draft_revision) const;
    ComposerWrite note_selection(std::string_view conversation_id, std::string_view socket_id,
                                 std::string_view client_id, uint64_t client_sequence, uint64_t author_epoch,
                                 uint64_t anchor, uint64_t focus) const;
    bool author_write_is_current(std::string_view conversation_id, std::string_view socket_id,
                                 std::string_view client_id, uint64_t client_sequence, uint64_t author_epoch) const;
    // A draft the server wrote itself: revokes the author.
    ComposerSyncSnapshot note_server_draft(std::string_view conversation_id, uint64_t anchor, uint64_t focus,
                                           uint64_t draft_revision) const;
    // The socket left: its client's sequence record goes, and its authorship.
    void remove_socket(std::string_view socket_id) const;

    // Nothing when the conversation was never claimed nor written by the server.
    std::optional<ComposerSyncSnapshot> snapshot(std::string_view conversation_id) const;
    std::optional<std::string> owner_socket_id(std::string_view conversation_id) const;

    // Holds the mutation gate until the lock is dropped.
    std::unique_lock<std::mutex> mutation_guard() const;
    // "mention_{unix_ms}_{n}", n counting from 1 in this process.
    std::string next_operation_id() const;

private:
    struct Shared {
        std::mutex state_lock;
        ComposerSyncState state;
        std::mutex mutation_gate;
        std::atomic<uint64_t> operations{0};
    };
    std::shared_ptr<Shared> shared_;
};

// Writes the snapshot's public fields into `object` (a reply or a meta
// object): the four counters always ("draft_revision" the larger of the
// object's and the snapshot's), the selection, origin and author client only
// when set. The author's socket id never leaves the server.
void merge_composer_snapshot(nlohmann::json& object, const ComposerSyncSnapshot& snapshot);

}  // namespace zel::server
