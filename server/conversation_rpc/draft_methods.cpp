/*
 * Implements the three shared-composer RPC methods, plus the event builders and the socket release
 * that other files use. Each handler checks its params on the calling coroutine, packs them into a
 * ClientWrite, and hands write_draft or write_selection to answer_off_thread as a blocking job.
 * Both jobs hold the composer's mutation guard across the composer's check and its bookkeeping,
 * and release_composer takes the same guard. An accepted write returns a snapshot that is
 * broadcast to the namespace and echoed back with "ok" and "transport". A refused write returns
 * the composer's current snapshot marked stale, with no broadcast.
 */
#include "server/conversation_rpc/draft_methods.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversation_rpc/lifecycle_methods.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDraftUpdated = "conversation.draft.updated";
constexpr std::string_view kSelectionUpdated = "conversation.draft.selection.updated";
// Built once at static initialization, so the bound it quotes is kMaxClaimsWithoutMetadata as
// compiled.
const std::string kTooManyClaims = "too many conversations without metadata claimed (at most " +
                                   std::to_string(kMaxClaimsWithoutMetadata) + " per socket)";

// The conversation in its stored spelling: the composer store, "conversation.get"
// and both notifications know it by that one.
std::expected<std::string, RpcError> required_conversation_id(const Json& params) {
    auto id = optional_str(params, "conversation_id");
    // A missing or empty id is refused before sanitizing; an error from stored_conversation_id (an
    // id that can name nothing) is passed through unchanged.
    if (!id || id->empty()) return std::unexpected(invalid_params("conversation_id is required"));
    return stored_conversation_id(*id);
}

// The reply is the broadcast event with "ok" and "transport" added; this is applied only after the
// notification has been emitted.
Json accepted(Json params) {
    params["ok"] = true;
    params["transport"] = "rpc";
    return params;
}

// What a client write says about itself.
struct ClientWrite {
    std::string conversation_id;
    std::string socket_id;
    std::string client_id;
    // Absent or not a non-negative integer: 0, through client_write.
    uint64_t client_sequence = 0;
    uint64_t author_epoch = 0;
    std::optional<ComposerSelection> selection;
};

// Every composer check is driven by these fields. A client without "client_id" is keyed by its
// socket id, so one socket sending none acts as one client. A malformed or partial "selection"
// becomes nullopt: draft writes accept that, selection writes refuse it.
ClientWrite client_write(std::string conversation_id, const Json& params, const sio::Socket& socket) {
    ClientWrite out;
    out.conversation_id = std::move(conversation_id);
    out.socket_id = socket.id();
    out.client_id = composer_client_id(params, out.socket_id);
    out.client_sequence = json::non_negative_integer(params, "client_sequence").value_or(0);
    out.author_epoch = json::non_negative_integer(params, "author_epoch").value_or(0);
    out.selection = composer_selection_from_params(params, "selection");
    return out;
}

// A write's outcome as the blocking step leaves it: the snapshot after an
// accepted write (and the metadata for a draft), or the state a stale write
// is answered with.
struct WriteOutcome {
    // Set only when the composer recorded the write; the caller branches on it to choose between
    // broadcast and stale reply.
    std::optional<ComposerSyncSnapshot> accepted;
    // Filled by draft writes alone; selection writes never touch metadata.
    std::optional<ConversationMeta> meta;
    std::optional<ComposerSyncSnapshot> current;  // for a stale answer
};

// The draft write under the mutation gate: the author check, the metadata
// write and the bookkeeping stay together, apart from server-side mentions.
std::expected<WriteOutcome, RpcError> write_draft(const ConversationRpcHandles& h, const ClientWrite& w,
                                                  std::string draft) {
    // The existence read happens before the gate is taken, keeping this blocking load out of the
    // composer's critical section; a missing conversation fails here with nothing written.
    auto exists = require_existing_conversation(h.conversations, w.conversation_id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // Held until return, so it also covers set_draft's file write below.
    auto gate = h.composer.mutation_guard();
    WriteOutcome out;
    // A refused write never reaches set_draft, so no file changes; the caller answers stale from
    // out.current.
    if (!h.composer.author_write_is_current(w.conversation_id, w.socket_id, w.client_id, w.client_sequence,
                                            w.author_epoch)) {
        out.current = h.composer.snapshot(w.conversation_id);
        return out;
    }
    // set_draft stores text and selection and returns the metadata with its new draft_revision,
    // which note_draft then records for this author.
    auto meta = h.conversations.set_draft(w.conversation_id, std::move(draft), w.selection);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    out.accepted = h.composer.note_draft(w.conversation_id, w.socket_id, w.client_id, w.client_sequence,
                                         w.author_epoch, w.selection, meta->draft_revision);
    // If note_draft still refuses after the file was written, meta is filled but the caller
    // answers stale, since it checks accepted first.
    if (!out.accepted) out.current = h.composer.snapshot(w.conversation_id);
    out.meta = std::move(*meta);
    return out;
}

// Whether the conversation has a meta.json: one that cannot be read is
// there all the same. Blocking.
bool has_metadata(const ConversationStore& conversations, const std::string& conversation_id) {
    auto meta = conversations.load_meta_if_exists(conversation_id);
    // A load error (!meta) counts as present, so an unreadable conversation is never treated as
    // unbacked; only a successful load that finds nothing returns false.
    return !meta || meta->has_value();
}

// claim asks for authorship; move shifts the selection of a current author.
enum class SelectionWrite { claim, move };

// Claims and selection moves live in the composer store alone: they need
// no metadata, and touch no file. A claim looks for the metadata only to
// count a conversation without any against the socket's bound.
std::expected<WriteOutcome, RpcError> write_selection(const ConversationRpcHandles& h, const ClientWrite& w,
                                                      SelectionWrite kind, const sio::Socket& socket) {
    const bool claim = kind == SelectionWrite::claim;
    // The metadata probe is blocking and runs before the gate; a move never probes, since backed
    // matters only to a claim.
    const bool backed = claim && has_metadata(h.conversations, w.conversation_id);
    auto gate = h.composer.mutation_guard();
    // Only unbacked claims are bounded per socket; the refusal is an invalid_params error carrying
    // kTooManyClaims.
    if (claim && !backed && !h.composer.may_claim_without_metadata(w.socket_id, w.conversation_id))
        return std::unexpected(invalid_params(std::string(kTooManyClaims)));
    WriteOutcome out;
    // A socket that has left was released already (its release waits for
    // the gate after it is marked gone): what it claimed now nobody would
    // ever release.
    if (claim && !socket.connected()) {
        out.current = h.composer.snapshot(w.conversation_id);
        return out;
    }
    // selection_write refuses a write without a selection before scheduling this job, so
    // *w.selection holds a value here.
    const auto& s = *w.selection;
    // A claim passes no epoch but passes backed; a move passes the author_epoch the client sent.
    out.accepted = claim ? h.composer.claim_author(w.conversation_id, w.socket_id, w.client_id, w.client_sequence,
                                                   s.anchor, s.focus, backed)
                         : h.composer.note_selection(w.conversation_id, w.socket_id, w.client_id, w.client_sequence,
                                                     w.author_epoch, s.anchor, s.focus);
    if (!out.accepted) out.current = h.composer.snapshot(w.conversation_id);
    return out;
}


// Id and size checks run on the calling coroutine, so a bad request never reaches the blocking
// pool; an absent "draft" is written as empty text.
asio::awaitable<Outcome> conversation_draft_set(const ConversationRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    auto id = required_conversation_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto write = client_write(std::move(*id), params, call.socket);
    std::string draft(optional_str(params, "draft").value_or(""));
    if (auto sized = check_draft_size(draft); !sized) co_return std::unexpected(invalid_params(sized.error().message()));

    // The job holds a pointer to handles and copies of write and draft, so it owns its inputs
    // while it runs off-thread; handles must stay alive until the await finishes.
    const ConversationRpcHandles* h = &handles;
    auto job = [h, write, draft = std::move(draft)]() mutable { return write_draft(*h, write, std::move(draft)); };
    auto outcome = co_await answer_off_thread(std::move(job));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // A stale answer carries the current composer state and is sent to this caller only.
    if (!outcome->accepted) co_return stale_composer_write_result(write.conversation_id, outcome->current);

    Json event = draft_updated_event(*outcome->meta, *outcome->accepted);
    // With no server, the write still succeeds and is answered, only not announced.
    if (auto io = handles.server()) emit_rpc_notification_to_namespace(*io, kDraftUpdated, event);
    co_return accepted(std::move(event));
}

asio::awaitable<Outcome> selection_write(const ConversationRpcHandles& handles, rpc::Call& call,
                                         SelectionWrite kind) {
    const Json& params = call.request.params;
    auto id = required_conversation_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto write = client_write(std::move(*id), params, call.socket);
    // Checked here rather than in write_selection, which dereferences the selection
    // unconditionally.
    if (!write.selection) co_return std::unexpected(invalid_params("selection is required"));
    // A claim is refused only for its sequence, never for its epoch.
    if (kind == SelectionWrite::claim) write.author_epoch = 0;

    const ConversationRpcHandles* h = &handles;
    // The socket is captured by value so the job can test connected() under the gate.
    auto job = [h, write, kind, socket = call.socket] { return write_selection(*h, write, kind, socket); };
    auto outcome = co_await answer_off_thread(std::move(job));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (!outcome->accepted) co_return stale_composer_write_result(write.conversation_id, outcome->current);

    // The broadcast and the reply are built from the same accepted snapshot.
    if (auto io = handles.server()) emit_draft_selection_updated(*io, write.conversation_id, *outcome->accepted);
    co_return accepted(draft_selection_updated_event(write.conversation_id, *outcome->accepted));
}

asio::awaitable<Outcome> conversation_draft_selection_set(const ConversationRpcHandles& handles, rpc::Call& call) {
    return selection_write(handles, call, SelectionWrite::move);
}

asio::awaitable<Outcome> conversation_draft_author_claim(const ConversationRpcHandles& handles, rpc::Call& call) {
    return selection_write(handles, call, SelectionWrite::claim);
}

}  // namespace

// merge_composer_snapshot runs last, so any key it writes overrides the ones set above; a metadata
// draft that is absent goes out as "".
Json draft_updated_event(const ConversationMeta& meta, const ComposerSyncSnapshot& snapshot) {
    Json params = Json::object();
    params["conversation_id"] = meta.conversation_id;
    params["draft"] = meta.draft.value_or("");
    params["draft_revision"] = meta.draft_revision;
    params["selection_revision"] = snapshot.selection_revision;
    params["client_sequence"] = snapshot.client_sequence;
    merge_composer_snapshot(params, snapshot);
    return params;
}

Json draft_selection_updated_event(std::string_view conversation_id, const ComposerSyncSnapshot& snapshot) {
    Json params = Json::object();
    params["conversation_id"] = conversation_id;
    merge_composer_snapshot(params, snapshot);
    return params;
}

Json stale_composer_write_result(std::string_view conversation_id, const std::optional<ComposerSyncSnapshot>& current) {
    // With no snapshot, a default-constructed ComposerSyncSnapshot supplies the fields.
    Json out = draft_selection_updated_event(conversation_id, current.value_or(ComposerSyncSnapshot{}));
    out["ok"] = true;
    out["stale"] = true;
    out["transport"] = "rpc";
    return out;
}

std::string composer_client_id(const Json& params, const std::string& socket_id) {
    // Whatever string_from_map yields nothing for falls back to the socket id.
    if (auto id = string_from_map(params, "client_id")) return std::move(*id);
    return socket_id;
}

std::optional<ComposerSelection> composer_selection_from_params(const Json& params, std::string_view key) {
    // Guards find() against params that are not an object.
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_object()) return std::nullopt;
    auto anchor = json::non_negative_integer(*it, "anchor");
    auto focus = json::non_negative_integer(*it, "focus");
    // Both ends are required: {"anchor": 3} alone, or a negative focus, gives nullopt rather than
    // a half selection.
    if (!anchor || !focus) return std::nullopt;
    return ComposerSelection{*anchor, *focus};
}

std::expected<void, RpcError> require_existing_conversation(const ConversationStore& conversations,
                                                            std::string_view conversation_id) {
    // The id is sanitized first, so an id that names nothing fails as invalid params without
    // touching the store.
    auto id = stored_conversation_id(conversation_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto meta = conversations.load_meta_if_exists(*id);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    // The message quotes the id as the caller spelled it, not the stored spelling.
    if (!*meta) return std::unexpected(invalid_params("Conversation not found: " + std::string(conversation_id)));
    return {};
}

void release_composer(const ConversationRpcHandles& handles, const std::string& socket_id) {
    // The gate keeps the release from landing between a draft write's author
    // check and its bookkeeping, and a claim between the checks and the drop.
    auto gate = handles.composer.mutation_guard();
    std::vector<std::string> unneeded;
    // release_socket returns the conversations this socket held; those that still have metadata
    // keep their composer entries, the rest are collected for forgetting.
    for (auto& id : handles.composer.release_socket(socket_id))
        if (!has_metadata(handles.conversations, id)) unneeded.push_back(std::move(id));
    // Called even when the list is empty.
    handles.composer.forget(unneeded);
}

void emit_draft_selection_updated(const sio::Server& io, std::string_view conversation_id,
                                  const ComposerSyncSnapshot& snapshot) {
    emit_rpc_notification_to_namespace(io, kSelectionUpdated, draft_selection_updated_event(conversation_id, snapshot));
}

void add_draft_methods(rpc::MethodTable& table, const Handles& handles) {
    // Each method name is bound to its handler with the shared handles.
    add_method(table, handles, "conversation.draft.set", conversation_draft_set);
    add_method(table, handles, "conversation.draft.selection.set", conversation_draft_selection_set);
    add_method(table, handles, "conversation.draft.author.claim", conversation_draft_author_claim);
}

}  // namespace zel::server::conversation_rpc
