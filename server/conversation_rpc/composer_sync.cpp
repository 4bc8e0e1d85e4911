#include "server/conversation_rpc/composer_sync.hpp"

#include <chrono>
#include <limits>

namespace zel::server {
namespace {

// Epochs and revisions stop at the top rather than wrap: a wrapped epoch
// would make an ancient write look current again.
uint64_t bump(uint64_t value) { return value == std::numeric_limits<uint64_t>::max() ? value : value + 1; }

void revoke_author(ComposerSyncSnapshot& entry) {
    entry.author_socket_id.reset();
    entry.author_client_id.reset();
    entry.author_epoch = bump(entry.author_epoch);
}

}  // namespace

// --- ComposerSyncState ------------------------------------------------------

bool ComposerSyncState::accept_client_sequence(const std::string& client_id, uint64_t sequence) {
    uint64_t& last = client_sequences[client_id];
    if (sequence == 0) return true;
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
    if (entry.author_epoch == 0 || entry.author_epoch != epoch) return false;
    auto seq = client_sequences.find(client_id);
    uint64_t last = seq == client_sequences.end() ? 0 : seq->second;
    return sequence > last;
}

// --- ComposerSyncStore ------------------------------------------------------

ComposerSyncStore::ComposerSyncStore() : shared_(std::make_shared<Shared>()) {}

ComposerWrite ComposerSyncStore::claim_author(std::string_view conversation_id, std::string_view socket_id,
                                              std::string_view client_id, uint64_t client_sequence, uint64_t anchor,
                                              uint64_t focus) const {
    std::lock_guard lock(shared_->state_lock);
    auto& state = shared_->state;
    std::string conversation(conversation_id), socket(socket_id), client(client_id);
    if (!state.accept_client_sequence(client, client_sequence)) return std::nullopt;

    // Claiming here gives up the socket's authorship of the conversation it
    // claimed before, if it still holds it.
    auto [previous, inserted] = state.socket_conversations.try_emplace(socket, conversation);
    if (!inserted && previous->second != conversation) {
        if (auto old = state.conversations.find(previous->second);
            old != state.conversations.end() && old->second.author_socket_id == socket)
            revoke_author(old->second);
        previous->second = conversation;
    }
    state.socket_clients[socket] = client;

    auto& entry = state.conversations[conversation];
    if (entry.author_socket_id != socket || entry.author_client_id != client)
        entry.author_epoch = bump(entry.author_epoch);
    entry.author_socket_id = socket;
    entry.author_client_id = client;
    entry.origin_client_id = client;
    entry.selection = ComposerSelection{anchor, focus};
    entry.selection_revision = bump(entry.selection_revision);
    entry.client_sequence = client_sequence;
    return entry;
}

ComposerWrite ComposerSyncStore::note_draft(std::string_view conversation_id, std::string_view socket_id,
                                            std::string_view client_id, uint64_t client_sequence,
                                            uint64_t author_epoch, std::optional<ComposerSelection> selection,
                                            uint64_t draft_revision) const {
    std::lock_guard lock(shared_->state_lock);
    auto& state = shared_->state;
    std::string conversation(conversation_id), client(client_id);
    if (!state.snapshot_author_write_is_current(conversation, std::string(socket_id), client, client_sequence,
                                                author_epoch))
        return std::nullopt;
    if (!state.accept_client_sequence(client, client_sequence)) return std::nullopt;
    auto& entry = state.conversations[conversation];
    if (draft_revision >= entry.draft_revision) {
        entry.draft_revision = draft_revision;
        entry.origin_client_id = client;
        entry.client_sequence = client_sequence;
        if (selection) {
            entry.selection = selection;
            entry.selection_revision = bump(entry.selection_revision);
        }
    }
    return entry;
}

ComposerWrite ComposerSyncStore::note_selection(std::string_view conversation_id, std::string_view socket_id,
                                                std::string_view client_id, uint64_t client_sequence,
                                                uint64_t author_epoch, uint64_t anchor, uint64_t focus) const {
    std::lock_guard lock(shared_->state_lock);
    auto& state = shared_->state;
    std::string conversation(conversation_id), client(client_id);
    if (!state.snapshot_author_write_is_current(conversation, std::string(socket_id), client, client_sequence,
                                                author_epoch))
        return std::nullopt;
    if (!state.accept_client_sequence(client, client_sequence)) return std::nullopt;
    auto& entry = state.conversations[conversation];
    entry.origin_client_id = client;
    entry.selection = ComposerSelection{anchor, focus};
    entry.selection_revision = bump(entry.selection_revision);
    entry.client_sequence = client_sequence;
    return entry;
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
    auto& entry = shared_->state.conversations[std::string(conversation_id)];
    entry.draft_revision = std::max(entry.draft_revision, draft_revision);
    revoke_author(entry);
    entry.origin_client_id.reset();
    entry.selection = ComposerSelection{anchor, focus};
    entry.selection_revision = bump(entry.selection_revision);
    entry.client_sequence = 0;
    return entry;
}

void ComposerSyncStore::remove_socket(std::string_view socket_id) const {
    std::lock_guard lock(shared_->state_lock);
    auto& state = shared_->state;
    std::string socket(socket_id);
    if (auto it = state.socket_clients.find(socket); it != state.socket_clients.end()) {
        state.client_sequences.erase(it->second);
        state.socket_clients.erase(it);
    }
    if (auto it = state.socket_conversations.find(socket); it != state.socket_conversations.end()) {
        if (auto entry = state.conversations.find(it->second);
            entry != state.conversations.end() && entry->second.author_socket_id == socket)
            revoke_author(entry->second);
        state.socket_conversations.erase(it);
    }
}

std::optional<ComposerSyncSnapshot> ComposerSyncStore::snapshot(std::string_view conversation_id) const {
    std::lock_guard lock(shared_->state_lock);
    auto& conversations = shared_->state.conversations;
    auto it = conversations.find(std::string(conversation_id));
    if (it == conversations.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ComposerSyncStore::owner_socket_id(std::string_view conversation_id) const {
    auto entry = snapshot(conversation_id);
    if (!entry) return std::nullopt;
    return entry->author_socket_id;
}

std::unique_lock<std::mutex> ComposerSyncStore::mutation_guard() const {
    return std::unique_lock(shared_->mutation_gate);
}

std::string ComposerSyncStore::next_operation_id() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    uint64_t n = shared_->operations.fetch_add(1) + 1;
    return "mention_" + std::to_string(ms < 0 ? 0 : ms) + "_" + std::to_string(n);
}

// --- JSON -------------------------------------------------------------------

void merge_composer_snapshot(nlohmann::json& object, const ComposerSyncSnapshot& snapshot) {
    uint64_t stored = 0;
    if (auto it = object.find("draft_revision"); it != object.end()) {
        if (it->is_number_unsigned())
            stored = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
            stored = static_cast<uint64_t>(it->get<int64_t>());
    }
    object["draft_revision"] = std::max(stored, snapshot.draft_revision);
    object["selection_revision"] = snapshot.selection_revision;
    object["client_sequence"] = snapshot.client_sequence;
    object["author_epoch"] = snapshot.author_epoch;
    if (snapshot.selection)
        object["draft_selection"] = {{"anchor", snapshot.selection->anchor}, {"focus", snapshot.selection->focus}};
    if (snapshot.origin_client_id) object["origin_client_id"] = *snapshot.origin_client_id;
    if (snapshot.author_client_id) object["author_client_id"] = *snapshot.author_client_id;
}

}  // namespace zel::server
