// Who may write a conversation's draft: per conversation the composer's
// author (socket and client id), an authorship epoch that moves whenever the
// author changes, the last accepted selection and revision counters; per
// client the highest write sequence accepted, so a late or repeated write is
// refused. Memory only: after a restart nobody authors anything and every
// counter starts at 0.
//
// A socket that claims a conversation holds its entry until it leaves. When
// the last holder has left, an entry of a conversation without metadata
// keeps nothing anyone needs and goes (`release_socket`, then `forget`);
// one with metadata stays, its counters still guarding the stored draft.
// A socket holds at most kMaxClaimsWithoutMetadata entries of conversations
// that had no metadata when it claimed them.
//
// Locking. Each operation holds the state mutex for its whole run and calls
// out to nothing meanwhile. The mutation gate guards no data: a caller that
// must keep a group of steps together (the author check, the meta.json write
// and note_draft of a draft write; a server-side mention) holds it around
// them, taken before the conversation store's lock or the state mutex and
// never across an await. A leaving socket's release, the metadata checks of
// the entries it left unheld and their `forget` run under it too, so no
// claim lands between the check and the drop.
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
#include <unordered_set>
#include <vector>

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

// Conversations without metadata one socket may claim; past it a claim of
// another is refused until the socket reconnects.
inline constexpr size_t kMaxClaimsWithoutMetadata = 1024;

// What a socket's claims left in the store.
struct ComposerSocketHold {
    std::unordered_set<std::string> conversations;     // every conversation it claimed
    std::unordered_set<std::string> without_metadata;  // of those, the ones that had none then
    std::unordered_set<std::string> clients;           // the client ids it claimed with
};

struct ComposerSyncState {
    std::unordered_map<std::string, ComposerSyncSnapshot> conversations;
    std::unordered_map<std::string, std::string> socket_conversations;  // socket -> conversation last claimed
    std::unordered_map<std::string, ComposerSocketHold> socket_holds;
    std::unordered_map<std::string, size_t> holders;                    // conversation -> sockets holding it
    std::unordered_map<std::string, uint64_t> client_sequences;         // client -> highest accepted sequence

    // Accepts sequence 0 always (leaving the record as it was); any other
    // only above the client's last, which it then becomes.
    bool accept_client_sequence(const std::string& client_id, uint64_t sequence);
    // Whether a write by this socket and client at this epoch and sequence is
    // the current author's and fresh. Changes nothing; sequence 0 never passes.
    bool snapshot_author_write_is_current(const std::string& conversation_id, const std::string& socket_id,
                                          const std::string& client_id, uint64_t sequence, uint64_t epoch) const;

    // The store's operations on the state itself (the store locks, then
    // calls these); see ComposerSyncStore.
    bool may_claim_without_metadata(const std::string& socket_id, const std::string& conversation_id) const;
    std::optional<ComposerSyncSnapshot> claim_author(const std::string& conversation_id, const std::string& socket_id,
                                                     const std::string& client_id, uint64_t sequence,
                                                     ComposerSelection selection, bool has_metadata = false);
    std::optional<ComposerSyncSnapshot> note_draft(const std::string& conversation_id, const std::string& socket_id,
                                                   const std::string& client_id, uint64_t sequence, uint64_t epoch,
                                                   std::optional<ComposerSelection> selection,
                                                   uint64_t draft_revision);
    std::optional<ComposerSyncSnapshot> note_selection(const std::string& conversation_id,
                                                       const std::string& socket_id, const std::string& client_id,
                                                       uint64_t sequence, uint64_t epoch, ComposerSelection selection);
    ComposerSyncSnapshot note_server_draft(const std::string& conversation_id, ComposerSelection selection,
                                           uint64_t draft_revision);
    void remove_socket(const std::string& socket_id);
    std::vector<std::string> release_socket(const std::string& socket_id);
    void forget(const std::vector<std::string>& conversation_ids);
};

// The outcome of a checked client write: the conversation's snapshot after
// it, or nothing when the write was stale (refused, nothing recorded).
using ComposerWrite = std::optional<ComposerSyncSnapshot>;

class ComposerSyncStore {
public:
    ComposerSyncStore();

    // Whether the socket may claim a conversation that has no metadata: it
    // holds that one already, or fewer than kMaxClaimsWithoutMetadata such.
    bool may_claim_without_metadata(std::string_view socket_id, std::string_view conversation_id) const;
    // Any client may claim; a claim by the current author keeps the epoch.
    // An accepted claim makes the socket a holder of the entry; one without
    // metadata counts against the socket's bound.
    ComposerWrite claim_author(std::string_view conversation_id, std::string_view socket_id,
                               std::string_view client_id, uint64_t client_sequence, uint64_t anchor,
                               uint64_t focus, bool has_metadata = false) const;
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
    // The socket is gone: its clients' sequence records go, and its
    // authorship. It still holds the entries it claimed.
    void remove_socket(std::string_view socket_id) const;
    // The socket left for good: remove_socket, and it holds nothing more.
    // Answers the conversations whose entries nobody holds or authors now:
    // those without metadata are the caller's to `forget`.
    std::vector<std::string> release_socket(std::string_view socket_id) const;
    // Drops the entries of these conversations that still nobody holds.
    void forget(const std::vector<std::string>& conversation_ids) const;

    // Nothing when the conversation was never claimed nor written by the server.
    std::optional<ComposerSyncSnapshot> snapshot(std::string_view conversation_id) const;
    std::optional<std::string> owner_socket_id(std::string_view conversation_id) const;
    // Conversations with an entry (tests).
    size_t size() const;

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
