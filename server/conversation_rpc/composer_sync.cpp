/*
 * Keeps, in memory, who may write each conversation's draft and which writes are stale.
 * ComposerSyncState does the work on plain maps, and ComposerSyncStore runs each call under one
 * mutex in a shared block, so copies of a store share the same state. A client draft or selection
 * write passes two gates in order: the author, epoch and sequence check, then sequence acceptance.
 * A claim passes only the second. Each socket is tracked twice: socket_conversations names the one
 * conversation it last claimed, while socket_holds and holders count every conversation it
 * claimed, which release_socket and forget use to decide which entries may go.
 */
#include "server/conversation_rpc/composer_sync.hpp"

#include <chrono>
#include <limits>

namespace zel::server {
namespace {

// Epochs and revisions stop at the top rather than wrap: a wrapped epoch
// would make an ancient write look current again.
uint64_t bump(uint64_t value) { return value == std::numeric_limits<uint64_t>::max() ? value : value + 1; }

// Clearing both ids and bumping the epoch makes any write still carrying the old epoch fail the
// currency check, even if the same socket and client claim again later, since that claim bumps the
// epoch once more.
void revoke_author(ComposerSyncSnapshot& entry) {
    entry.author_socket_id.reset();
    entry.author_client_id.reset();
    entry.author_epoch = bump(entry.author_epoch);
}

}  // namespace

// --- ComposerSyncState ------------------------------------------------------

bool ComposerSyncState::accept_client_sequence(const std::string& client_id, uint64_t sequence) {
    // operator[] creates a zero record for an unseen client, even for sequence 0, so that client's
    // first nonzero sequence is accepted.
    uint64_t& last = client_sequences[client_id];
    if (sequence == 0) return true;
    // Example: with last at 5, sequences 3 and 5 are refused, and 6 is accepted and becomes last.
    if (sequence <= last) return false;
    last = sequence;
    return true;
}

bool ComposerSyncState::snapshot_author_write_is_current(const std::string& conversation_id,
                                                         const std::string& socket_id, const std::string& client_id,
                                                         uint64_t sequence, uint64_t epoch) const {
    auto it = conversations.find(conversation_id);
    if (it == conversations.end()) return false;
    const auto& entry = it->second;
    if (entry.author_socket_id != socket_id || entry.author_client_id != client_id) return false;
    // An epoch of 0 is refused outright, so a client that sends 0 never matches, whatever the
    // entry holds.
    if (entry.author_epoch == 0 || entry.author_epoch != epoch) return false;
    auto seq = client_sequences.find(client_id);
    // A client with no record counts as 0. The check only reads: the sequence is recorded later by
    // accept_client_sequence, and this test guarantees that it will then pass.
    uint64_t last = seq == client_sequences.end() ? 0 : seq->second;
    return sequence > last;
}

bool ComposerSyncState::may_claim_without_metadata(const std::string& socket_id,
                                                   const std::string& conversation_id) const {
    auto hold = socket_holds.find(socket_id);
    if (hold == socket_holds.end()) return true;
    const auto& held = hold->second.without_metadata;
    // Example: a socket already holding 1024 such conversations may still re-claim any of them,
    // but not a 1025th.
    return held.size() < kMaxClaimsWithoutMetadata || held.contains(conversation_id);
}

std::optional<ComposerSyncSnapshot> ComposerSyncState::claim_author(const std::string& conversation_id,
                                                                    const std::string& socket_id,
                                                                    const std::string& client_id, uint64_t sequence,
                                                                    ComposerSelection selection, bool has_metadata) {
    // A refused sequence returns before anything else changes, so a stale claim leaves authorship,
    // holds and counters untouched.
    if (!accept_client_sequence(client_id, sequence)) return std::nullopt;
    // Claiming here gives up the socket's authorship of the conversation it
    // claimed before, if it still holds it.
    auto [previous, inserted] = socket_conversations.try_emplace(socket_id, conversation_id);
    // The old conversation is revoked only if this socket still authors it. Another socket may
    // have claimed it since, and its authorship must stay.
    if (!inserted && previous->second != conversation_id) {
        if (auto old = conversations.find(previous->second);
            old != conversations.end() && old->second.author_socket_id == socket_id)
            revoke_author(old->second);
        previous->second = conversation_id;
    }
    auto& hold = socket_holds[socket_id];
    hold.clients.insert(client_id);
    // The set insert reports whether the conversation is new for this socket, so holders counts
    // each socket once per conversation however often it claims.
    if (hold.conversations.insert(conversation_id).second) ++holders[conversation_id];
    // Once recorded without metadata, a conversation stays in that set for the socket even if a
    // later claim has metadata.
    if (!has_metadata) hold.without_metadata.insert(conversation_id);

    auto& entry = conversations[conversation_id];
    // A re-claim by the same socket and client keeps the epoch, so its in-flight writes stay
    // valid; any other claimant bumps it. Example: at epoch 3, a repeat claim keeps 3, and a claim
    // from another client makes it 4, so writes stamped 3 are refused.
    if (entry.author_socket_id != socket_id || entry.author_client_id != client_id)
        entry.author_epoch = bump(entry.author_epoch);
    entry.author_socket_id = socket_id;
    entry.author_client_id = client_id;
    entry.origin_client_id = client_id;
    entry.selection = selection;
    // Every accepted claim bumps the selection revision, even when the selection is unchanged.
    entry.selection_revision = bump(entry.selection_revision);
    entry.client_sequence = sequence;
    // The caller gets a copy of the entry, not a reference into the locked map.
    return entry;
}

std::optional<ComposerSyncSnapshot> ComposerSyncState::note_draft(const std::string& conversation_id,
                                                                  const std::string& socket_id,
                                                                  const std::string& client_id, uint64_t sequence,
                                                                  uint64_t epoch,
                                                                  std::optional<ComposerSelection> selection,
                                                                  uint64_t draft_revision) {
    if (!snapshot_author_write_is_current(conversation_id, socket_id, client_id, sequence, epoch)) return std::nullopt;
    if (!accept_client_sequence(client_id, sequence)) return std::nullopt;
    // The entry exists, since the currency check just found it, so operator[] inserts nothing
    // here.
    auto& entry = conversations[conversation_id];
    // An older draft than the one recorded changes nothing here, though its
    // sequence is spent: the client must not send it again.
    if (draft_revision >= entry.draft_revision) {
        // An equal revision also passes, so a resend of the same revision under a new sequence
        // still updates origin, sequence and selection.
        entry.draft_revision = draft_revision;
        entry.origin_client_id = client_id;
        entry.client_sequence = sequence;
        if (selection) {
            entry.selection = selection;
            entry.selection_revision = bump(entry.selection_revision);
        }
    }
    // The entry is returned even when the draft was ignored, so the caller sees the revision
    // actually recorded.
    return entry;
}

std::optional<ComposerSyncSnapshot> ComposerSyncState::note_selection(const std::string& conversation_id,
                                                                      const std::string& socket_id,
                                                                      const std::string& client_id, uint64_t sequence,
                                                                      uint64_t epoch, ComposerSelection selection) {
    if (!snapshot_author_write_is_current(conversation_id, socket_id, client_id, sequence, epoch)) return std::nullopt;
    if (!accept_client_sequence(client_id, sequence)) return std::nullopt;
    auto& entry = conversations[conversation_id];
    entry.origin_client_id = client_id;
    entry.selection = selection;
    entry.selection_revision = bump(entry.selection_revision);
    entry.client_sequence = sequence;
    return entry;
}

// No author or sequence check applies. The entry is created if missing, and any client author
// loses authorship.
ComposerSyncSnapshot ComposerSyncState::note_server_draft(const std::string& conversation_id,
                                                          ComposerSelection selection, uint64_t draft_revision) {
    auto& entry = conversations[conversation_id];
    // Taking the max keeps the draft revision from ever going down.
    entry.draft_revision = std::max(entry.draft_revision, draft_revision);
    revoke_author(entry);
    entry.origin_client_id.reset();
    entry.selection = selection;
    entry.selection_revision = bump(entry.selection_revision);
    // A client sequence of 0 together with a cleared origin marks that the server, not a client,
    // wrote last.
    entry.client_sequence = 0;
    return entry;
}

// Sequence records are keyed by client id alone, so a client that claimed through this socket
// starts again from 0 wherever it writes. The hold's conversations stay, so the entries remain
// held.
void ComposerSyncState::remove_socket(const std::string& socket_id) {
    if (auto hold = socket_holds.find(socket_id); hold != socket_holds.end()) {
        for (const auto& client : hold->second.clients) client_sequences.erase(client);
        hold->second.clients.clear();
    }
    if (auto it = socket_conversations.find(socket_id); it != socket_conversations.end()) {
        if (auto entry = conversations.find(it->second);
            entry != conversations.end() && entry->second.author_socket_id == socket_id)
            revoke_author(entry->second);
        socket_conversations.erase(it);
    }
}

std::vector<std::string> ComposerSyncState::release_socket(const std::string& socket_id) {
    // Authorship is revoked first, so entries this socket authored can count as unauthored below.
    remove_socket(socket_id);
    std::vector<std::string> unheld;
    auto hold = socket_holds.find(socket_id);
    if (hold == socket_holds.end()) return unheld;
    for (const auto& id : hold->second.conversations) {
        auto count = holders.find(id);
        // Each held conversation loses one holder; while other sockets still hold it, it is
        // neither erased from holders nor reported.
        if (count == holders.end() || --count->second > 0) continue;
        holders.erase(count);
        // Only entries without an author are reported. The list includes conversations with
        // metadata too, so the caller must choose which to forget.
        if (auto entry = conversations.find(id); entry != conversations.end() && !entry->second.author_socket_id)
            unheld.push_back(id);
    }
    socket_holds.erase(hold);
    return unheld;
}

void ComposerSyncState::forget(const std::vector<std::string>& conversation_ids) {
    for (const auto& id : conversation_ids) {
        // An id that gained a holder since release_socket reported it is skipped, and so is an
        // entry someone authors again.
        if (holders.contains(id)) continue;
        if (auto entry = conversations.find(id); entry != conversations.end() && !entry->second.author_socket_id)
            conversations.erase(entry);
    }
}

// --- ComposerSyncStore ------------------------------------------------------

ComposerSyncStore::ComposerSyncStore() : shared_(std::make_shared<Shared>()) {}

bool ComposerSyncStore::may_claim_without_metadata(std::string_view socket_id,
                                                   std::string_view conversation_id) const {
    // The views become strings only once the lock is held, because the state's methods take
    // std::string keys.
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.may_claim_without_metadata(std::string(socket_id), std::string(conversation_id));
}

ComposerWrite ComposerSyncStore::claim_author(std::string_view conversation_id, std::string_view socket_id,
                                              std::string_view client_id, uint64_t client_sequence, uint64_t anchor,
                                              uint64_t focus, bool has_metadata) const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.claim_author(std::string(conversation_id), std::string(socket_id), std::string(client_id),
                                       client_sequence, ComposerSelection{anchor, focus}, has_metadata);
}

ComposerWrite ComposerSyncStore::note_draft(std::string_view conversation_id, std::string_view socket_id,
                                            std::string_view client_id, uint64_t client_sequence,
                                            uint64_t author_epoch, std::optional<ComposerSelection> selection,
                                            uint64_t draft_revision) const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.note_draft(std::string(conversation_id), std::string(socket_id), std::string(client_id),
                                     client_sequence, author_epoch, selection, draft_revision);
}

ComposerWrite ComposerSyncStore::note_selection(std::string_view conversation_id, std::string_view socket_id,
                                                std::string_view client_id, uint64_t client_sequence,
                                                uint64_t author_epoch, uint64_t anchor, uint64_t focus) const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.note_selection(std::string(conversation_id), std::string(socket_id), std::string(client_id),
                                         client_sequence, author_epoch, ComposerSelection{anchor, focus});
}

bool ComposerSyncStore::author_write_is_current(std::string_view conversation_id, std::string_view socket_id,
                                                std::string_view client_id, uint64_t client_sequence,
                                                uint64_t author_epoch) const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.snapshot_author_write_is_current(std::string(conversation_id), std::string(socket_id),
                                                           std::string(client_id), client_sequence, author_epoch);
}

ComposerSyncSnapshot ComposerSyncStore::note_server_draft(std::string_view conversation_id, uint64_t anchor,
                                                          uint64_t focus, uint64_t draft_revision) const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.note_server_draft(std::string(conversation_id), ComposerSelection{anchor, focus},
                                            draft_revision);
}

void ComposerSyncStore::remove_socket(std::string_view socket_id) const {
    std::lock_guard lock(shared_->state_lock);
    shared_->state.remove_socket(std::string(socket_id));
}

std::vector<std::string> ComposerSyncStore::release_socket(std::string_view socket_id) const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.release_socket(std::string(socket_id));
}

void ComposerSyncStore::forget(const std::vector<std::string>& conversation_ids) const {
    std::lock_guard lock(shared_->state_lock);
    shared_->state.forget(conversation_ids);
}

// The snapshot is copied under the lock, so a caller never reads the map after the lock is
// released.
std::optional<ComposerSyncSnapshot> ComposerSyncStore::snapshot(std::string_view conversation_id) const {
    std::lock_guard lock(shared_->state_lock);
    auto& conversations = shared_->state.conversations;
    auto it = conversations.find(std::string(conversation_id));
    if (it == conversations.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ComposerSyncStore::owner_socket_id(std::string_view conversation_id) const {
    // This reads through snapshot, so it takes the state lock once. It answers nothing both when
    // there is no entry and when the entry has no author.
    auto entry = snapshot(conversation_id);
    if (!entry) return std::nullopt;
    return entry->author_socket_id;
}

size_t ComposerSyncStore::size() const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->state.conversations.size();
}

// The gate is a separate mutex from state_lock, so a holder can still call the locking methods
// without deadlock.
std::unique_lock<std::mutex> ComposerSyncStore::mutation_guard() const {
    return std::unique_lock(shared_->mutation_gate);
}

std::string ComposerSyncStore::next_operation_id() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // fetch_add is atomic, so two ids made in the same millisecond still differ by n. Adding 1
    // makes the first id end in 1.
    uint64_t n = shared_->operations.fetch_add(1) + 1;
    // A clock before the epoch gives a negative count, which is written as 0.
    return "mention_" + std::to_string(ms < 0 ? 0 : ms) + "_" + std::to_string(n);
}

// --- JSON -------------------------------------------------------------------

void merge_composer_snapshot(nlohmann::json& object, const ComposerSyncSnapshot& snapshot) {
    // The stored revision is read leniently: an unsigned number, or a signed one that is not
    // negative. A negative number, a float or any other type counts as 0.
    uint64_t stored = 0;
    if (auto it = object.find("draft_revision"); it != object.end()) {
        if (it->is_number_unsigned())
            stored = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
            stored = static_cast<uint64_t>(it->get<int64_t>());
    }
    // Example: a stored 7 and a snapshot revision of 5 write 7, so merging never lowers the
    // revision in the object.
    object["draft_revision"] = std::max(stored, snapshot.draft_revision);
    object["selection_revision"] = snapshot.selection_revision;
    object["client_sequence"] = snapshot.client_sequence;
    object["author_epoch"] = snapshot.author_epoch;
    // With no selection or client ids in the snapshot, existing keys in the object are left as
    // they are, not erased.
    if (snapshot.selection)
        object["draft_selection"] = {{"anchor", snapshot.selection->anchor}, {"focus", snapshot.selection->focus}};
    if (snapshot.origin_client_id) object["origin_client_id"] = *snapshot.origin_client_id;
    if (snapshot.author_client_id) object["author_client_id"] = *snapshot.author_client_id;
}

}  // namespace zel::server
