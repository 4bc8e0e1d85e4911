/*
 * Implements the conversation lifecycle RPC methods (get, create, update, select, delete, pin
 * order, shell output window, replay chunk) and appends the draft methods to the same table. Each
 * handler parses params on the coroutine, then runs store and UI-selection work as a blocking job
 * through answer_off_thread, which returns an Answer. The handler then turns the metadata into a
 * reply with meta_json. After a change, it awaits the list or meta notification when a server
 * exists. Create and update can also bind a provider session picked in settings, through
 * bind_picked_session, and that step can replace the reply. The UI selection falls back to the
 * splash view whenever the active conversation is found missing or is deleted.
 */
#include "server/conversation_rpc/lifecycle_methods.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/conversation_rpc/conversation_log.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversation_rpc/draft_methods.hpp"
#include "server/conversation_rpc/message_send.hpp"
#include "server/conversation_rpc/provider_sessions.hpp"
#include "server/conversation_rpc/replay_chunks.hpp"
#include "server/conversation_rpc/session_resolution.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/conversations/conversation_meta.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDefaultView = "conversation";
constexpr std::string_view kSplashView = "splash";

// For ids and views, where an empty string must count as absent.
std::optional<std::string> non_empty_str(const Json& params, std::string_view key) {
    auto value = optional_str(params, key);
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
}

// Unlike non_empty_str, this keeps an explicitly empty string as a value.
std::optional<std::string> owned_str(const Json& params, std::string_view key) {
    auto value = optional_str(params, key);
    if (!value) return std::nullopt;
    return std::string(*value);
}

// A soft failure: sent as a normal result with "ok": false, not as an RPC error.
Json not_ok(std::string_view error) { return Json{{"ok", false}, {"error", error}, {"transport", "rpc"}}; }

template <class T>
using Answer = std::expected<T, RpcError>;

// The id a request names, if it names one, passes the same guard as every
// other method's ("invalid conversation id", -32602).
Answer<void> check_named_id(const Json& params) {
    // An absent id passes; a present one is only validated, and its stored spelling is discarded.
    auto wanted = optional_str(params, "conversation_id");
    if (!wanted) return {};
    auto stored = stored_conversation_id(*wanted);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
}


// With no server, nothing is announced and the caller carries on.
asio::awaitable<void> list_updated(const ConversationRpcHandles& handles, std::string reason,
                                   std::optional<std::string> changed, std::optional<std::string> deleted) {
    auto io = handles.server();
    if (!io) co_return;
    co_await emit_conversation_list_updated(*io, handles, std::move(reason), std::move(changed), std::move(deleted));
}

asio::awaitable<void> meta_updated(const ConversationRpcHandles& handles, std::string conversation_id) {
    auto io = handles.server();
    if (!io) co_return;
    co_await emit_meta_updated_to_namespace(*io, handles, std::move(conversation_id));
}

// --- the picked provider session ----------------------------------------------

constexpr std::string_view kNoBindingExtension = "No active extension available for session binding";

// Binds the session the user picked to the conversation through its
// extension and puts the outcome into `reply` as "binding_result". A binding
// the provider refuses, or one that cannot reach it, is part of the answer,
// not an error: the conversation itself is already created or updated. When
// the provider names the session it bound, that session is stored, announced
// and `reply` becomes the stored record; only a failure to store it fails the
// request, since the reply would otherwise claim a binding the metadata lacks.
asio::awaitable<std::expected<void, RpcError>> bind_picked_session(const ConversationRpcHandles& h,
                                                                  const ConversationMeta& meta,
                                                                  std::optional<std::string> extension_id,
                                                                  std::string session, bool hydrate, Json& reply,
                                                                  std::string caller) {
    // Without an extension the binding is reported as failed inside the reply, and the request
    // still succeeds.
    if (!extension_id) {
        log::warn(kConversationRpcLog, "failed to bind picked provider session",
                  {{"conversation_id", meta.conversation_id}, {"error", std::string(kNoBindingExtension)}});
        reply["binding_result"] = Json{{"ok", false}, {"error", kNoBindingExtension}};
        co_return std::expected<void, RpcError>();
    }
    // The outcome comes back as Json rather than an error, so a provider refusal lands in
    // "binding_result" as it is.
    Json outcome = co_await bind_provider_session(h, meta, std::move(*extension_id), std::move(session), hydrate,
                                                  std::move(caller));
    // Only an outcome that names a bound session for this conversation leads to a metadata write.
    if (auto provider_session = adapter_provider_session_id(outcome, meta.conversation_id)) {
        ConversationMetaUpdate update;
        update.thread_id = std::move(provider_session);
        // The store handle, the id and the update are captured by value, so the blocking job does
        // not refer to this coroutine's locals.
        auto store = [conversations = h.conversations, id = meta.conversation_id, update = std::move(update)] {
            return conversations.update_meta(id, update);
        };
        auto stored = co_await run_blocking(std::move(store));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        // The metadata change is announced before the reply is rebuilt from the stored record.
        co_await meta_updated(h, stored->conversation_id);
        auto stored_reply = meta_json(*stored);
        if (!stored_reply) co_return std::unexpected(std::move(stored_reply.error()));
        // Replacing reply drops every key the caller had put in it, which is why
        // conversation_create sets "active_view" only after this returns.
        reply = std::move(*stored_reply);
    }
    // Attached on every path past the extension check, whether or not a session was stored.
    reply["binding_result"] = std::move(outcome);
    co_return std::expected<void, RpcError>();
}

// --- conversation.get ---------------------------------------------------------

struct Loaded {
    // When absent, load_for_get has already built the soft answer and no composer state is read.
    std::optional<ConversationMeta> meta;  // nothing: answered with `soft`
    Json soft;
    std::optional<ComposerSyncSnapshot> composer;
};

Answer<Loaded> load_for_get(const ConversationRpcHandles& h, std::optional<std::string> id,
                            const UiSelectionSnapshot& selection) {
    Loaded out;
    if (id) {
        // An explicit id that names nothing is an error, never a new draft.
        auto meta = existing_conversation_meta(h.conversations, *id);
        if (!meta) return std::unexpected(std::move(meta.error()));
        out.meta = std::move(*meta);
    } else if (!selection.active_conversation) {
        // No active conversation is a soft answer with no composer snapshot.
        out.soft = not_ok("No active conversation");
        return out;
    } else {
        auto meta = h.conversations.load_meta_if_exists(*selection.active_conversation);
        if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
        if (!*meta) {
            // The page would show a conversation that is gone: back to splash.
            auto reset = h.ui_selection.select(std::nullopt, std::string(kSplashView));
            if (!reset) return std::unexpected(internal_rpc_error(reset.error()));
            out.soft = not_ok("Active conversation does not exist");
            return out;
        }
        out.meta = std::move(**meta);
    }
    // Read in the same blocking job as the metadata, keyed by the id the metadata carries.
    out.composer = h.composer.snapshot(out.meta->conversation_id);
    return out;
}

asio::awaitable<Outcome> conversation_get(const ConversationRpcHandles& handles, rpc::Call& call) {
    auto id = non_empty_str(call.request.params, "conversation_id");
    // This snapshot both chooses the conversation and supplies "active_view" for the reply; it is
    // taken before the job, so a reset to splash inside the job ends on the soft path instead.
    auto selection = handles.ui_selection.snapshot();
    const ConversationRpcHandles* h = &handles;
    auto job = [h, id, selection] { return load_for_get(*h, id, selection); };
    auto loaded = co_await answer_off_thread(std::move(job));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!loaded->meta) co_return std::move(loaded->soft);
    auto result = meta_json(*loaded->meta);
    if (!result) co_return std::unexpected(std::move(result.error()));
    // The composer's counters and selection are merged into the metadata reply.
    if (loaded->composer) merge_composer_snapshot(*result, *loaded->composer);
    (*result)["active_view"] = selection.active_view;
    co_return std::move(*result);
}

// --- conversation.create --------------------------------------------------------

Answer<ConversationMeta> create_and_select(const ConversationRpcHandles& h, const CreateConversationRequest& request) {
    auto meta = h.conversations.create(request);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    // The conversation stays created when selecting it fails.
    auto selected = h.ui_selection.select(meta->conversation_id, std::string(kDefaultView));
    if (!selected) return std::unexpected(internal_rpc_error(selected.error()));
    return std::move(*meta);
}

asio::awaitable<Outcome> conversation_create(const ConversationRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    // A named id is checked before any param is read or stored.
    if (auto id = check_named_id(params); !id) co_return std::unexpected(std::move(id.error()));
    Json settings = optional_map(params, "settings").value_or(Json::object());
    // The picked session is taken out of settings before settings is stored with the record.
    auto session = take_session_binding(settings);

    CreateConversationRequest request;
    // Top-level params win over settings, and "extension_id" wins over "agent":
    // {"agent":"a","settings":{"agent":"b"}} gives "a".
    request.extension_id = optional_owned(params, "extension_id");
    if (!request.extension_id) request.extension_id = optional_owned(params, "agent");
    if (!request.extension_id) request.extension_id = string_from_map(settings, "agent");
    request.cwd = optional_owned(params, "cwd");
    if (!request.cwd) request.cwd = string_from_map(settings, "cwd");
    request.label = optional_owned(params, "label");
    if (!request.label) request.label = string_from_map(settings, "label");
    request.alias = optional_owned(params, "alias");
    if (!request.alias) request.alias = string_from_map(settings, "alias");
    // Id, title and agent_type have no settings fallback; an empty string is kept as a value.
    request.conversation_id = owned_str(params, "conversation_id");
    request.title = owned_str(params, "title");
    request.agent_type = owned_str(params, "agent_type");
    request.thread_id = binding_id_from_params(params);
    // An explicit binding id from params wins over the session picked in settings.
    if (!request.thread_id) request.thread_id = session;
    request.pinned = optional_bool(params, "pinned").value_or(false);
    request.settings = std::move(settings);
    // Sizes are checked before any write, so an oversized request creates nothing.
    if (auto sized = check_meta_text_sizes(request); !sized)
        co_return std::unexpected(invalid_params(sized.error().message()));
    // Copied here for the binding step, which prefers what the request asked for over what the
    // record ended up with.
    const std::optional<std::string> asked_extension = request.extension_id;

    const ConversationRpcHandles* h = &handles;
    // The request is captured by value for the blocking job.
    auto job = [h, request] { return create_and_select(*h, request); };
    auto meta = co_await answer_off_thread(std::move(job));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    auto result = meta_json(*meta);
    if (!result) co_return std::unexpected(std::move(result.error()));

    // Only a session picked in settings leads to a binding; an explicit binding id alone is just
    // stored.
    if (session) {
        // The extension the request asked for, else what the new record names.
        std::optional<std::string> extension_id = asked_extension;
        if (!extension_id) extension_id = meta->extension_id;
        if (!extension_id) extension_id = meta->agent_type;
        if (!extension_id) extension_id = string_from_map(meta->settings, "agent");
        // binding_extension_id may return nothing, in which case bind_picked_session logs and
        // reports the failure.
        extension_id = binding_extension_id(handles, std::move(extension_id));
        // Create asks for hydration (true); update passes false.
        auto bound = co_await bind_picked_session(handles, *meta, std::move(extension_id), std::move(*session), true,
                                                  *result, call.socket.session_id());
        if (!bound) co_return std::unexpected(std::move(bound.error()));
        (*result)["active_view"] = kDefaultView;
    }

    std::string id = meta->conversation_id;
    // The list update goes out after any binding, so it follows the metadata the binding may have
    // stored.
    co_await list_updated(handles, "created", std::move(id), std::nullopt);
    co_return std::move(*result);
}

// --- conversation.update --------------------------------------------------------

Answer<ConversationMeta> update_existing(const ConversationRpcHandles& h, const std::string& id,
                                         const ConversationMetaUpdate& update) {
    // The existence check comes first, so update_meta never writes into a conversation that was
    // not created.
    auto exists = require_existing_conversation(h.conversations, id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    auto meta = h.conversations.update_meta(id, update);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    return std::move(*meta);
}

asio::awaitable<Outcome> conversation_update(const ConversationRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    // An empty id would name the store's "unknown" conversation and create it.
    auto id = non_empty_str(params, "conversation_id");
    if (!id) co_return std::unexpected(invalid_params("conversation_id is required"));

    ConversationMetaUpdate update;
    std::optional<std::string> session;
    // Settings are replaced only when the request sends them; the picked session is removed before
    // they are stored.
    if (auto settings = optional_map(params, "settings")) {
        session = take_session_binding(*settings);
        update.settings = std::move(*settings);
    }
    update.thread_id = binding_id_from_params(params);
    // As in create, an explicit binding id wins over the picked session.
    if (!update.thread_id) update.thread_id = session;
    update.agent_type = owned_str(params, "agent_type");
    update.title = owned_str(params, "title");
    update.cwd = owned_str(params, "cwd");
    update.label = owned_str(params, "label");
    update.alias = owned_str(params, "alias");
    // Unlike create, there is no settings fallback: only "extension_id", then "agent".
    update.extension_id = owned_str(params, "extension_id");
    if (!update.extension_id) update.extension_id = owned_str(params, "agent");
    update.pinned = optional_bool(params, "pinned");
    if (auto sized = check_meta_text_sizes(update); !sized)
        co_return std::unexpected(invalid_params(sized.error().message()));

    const ConversationRpcHandles* h = &handles;
    // The id and the update are captured by value for the blocking job.
    auto job = [h, id = *id, update] { return update_existing(*h, id, update); };
    auto meta = co_await answer_off_thread(std::move(job));
    if (!meta) co_return std::unexpected(std::move(meta.error()));

    std::string meta_id = *id;
    // Announced before the binding, which may announce a second metadata change of its own.
    co_await meta_updated(handles, std::move(meta_id));
    auto result = meta_json(*meta);
    if (!result) co_return std::unexpected(std::move(result.error()));

    if (session) {
        // The fallback extension comes from the handles, for when neither params nor the stored
        // record name one.
        auto fallback = [h] { return default_extension(*h); };
        auto extension_id = resolve_extension_id(params, *meta, fallback);
        auto bound = co_await bind_picked_session(handles, *meta, std::move(extension_id), std::move(*session), false,
                                                  *result, call.socket.session_id());
        if (!bound) co_return std::unexpected(std::move(bound.error()));
    }

    std::string changed = *id;
    co_await list_updated(handles, "updated", std::move(changed), std::nullopt);
    co_return std::move(*result);
}

// --- conversation.select --------------------------------------------------------

Answer<std::pair<UiSelectionSnapshot, ConversationMeta>> select_and_load(const ConversationRpcHandles& h,
                                                                         const std::string& id,
                                                                         const std::string& view) {
    // The selection is written before the load, so it stays changed even when the load fails.
    auto selected = h.ui_selection.select(id, view);
    if (!selected) return std::unexpected(internal_rpc_error(selected.error()));
    // The selection stays changed when the conversation is missing; the next
    // "conversation.get" finds it gone and goes back to splash.
    auto meta = h.conversations.load_meta_if_exists(id);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    // A missing conversation is reported through internal_rpc_error here, not through
    // invalid_params as in conversation.get.
    if (!*meta) return std::unexpected(internal_rpc_error("Conversation not found: " + id));
    return std::pair{std::move(*selected), std::move(**meta)};
}

asio::awaitable<Outcome> conversation_select(const ConversationRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    auto id = non_empty_str(params, "conversation_id");
    if (!id) co_return std::unexpected(invalid_params("conversation_id is required"));
    // The id is only validated; the selection is stored in the spelling the caller sent.
    if (auto stored = stored_conversation_id(*id); !stored) co_return std::unexpected(std::move(stored.error()));
    // An absent or empty view becomes "conversation" and is size-checked before the job runs.
    std::string view = non_empty_str(params, "view").value_or(std::string(kDefaultView));
    if (auto sized = check_ui_text_size("view", view); !sized)
        co_return std::unexpected(invalid_params(sized.error().message()));

    const ConversationRpcHandles* h = &handles;
    auto job = [h, id = *id, view] { return select_and_load(*h, id, view); };
    auto selected = co_await answer_off_thread(std::move(job));
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    auto result = meta_json(selected->second);
    if (!result) co_return std::unexpected(std::move(result.error()));
    (*result)["active_view"] = selected->first.active_view;

    std::string changed = *id;
    co_await list_updated(handles, "selected", std::move(changed), std::nullopt);
    co_return std::move(*result);
}

// --- conversation.delete --------------------------------------------------------

Answer<bool> delete_conversation(const ConversationRpcHandles& h, const std::string& id) {
    // false means there was nothing to delete; the reply still has "ok": true, and no list update
    // is sent.
    auto deleted = h.conversations.delete_conversation(id);
    if (!deleted) return std::unexpected(internal_rpc_error(deleted.error()));
    if (!*deleted) return false;
    // Turn projections are dropped only for a conversation that was really deleted.
    h.turn_projections.remove(id);
    auto selection = h.ui_selection.snapshot();
    const auto& active = selection.active_conversation;
    // The active id is compared in both the given and the sanitized spelling, so either form of
    // the selection is cleared.
    if (active && (*active == id || *active == sanitize_conversation_id(id))) {
        auto reset = h.ui_selection.select(std::nullopt, std::string(kSplashView));
        if (!reset) return std::unexpected(internal_rpc_error(reset.error()));
    }
    return true;
}

asio::awaitable<Outcome> conversation_delete(const ConversationRpcHandles& handles, rpc::Call& call) {
    auto id = non_empty_str(call.request.params, "conversation_id");
    if (!id) co_return std::unexpected(invalid_params("conversation_id is required"));
    if (auto stored = stored_conversation_id(*id); !stored) co_return std::unexpected(std::move(stored.error()));
    const ConversationRpcHandles* h = &handles;
    auto job = [h, id = *id] { return delete_conversation(*h, id); };
    auto deleted = co_await answer_off_thread(std::move(job));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    // Only an actual deletion is announced; the reply reports the outcome in "deleted".
    if (*deleted) {
        std::string gone = *id;
        co_await list_updated(handles, "deleted", std::nullopt, std::move(gone));
    }
    co_return Json{{"ok", true}, {"deleted", *deleted}, {"conversation_id", *id}, {"transport", "rpc"}};
}

// --- conversation.pins.set ------------------------------------------------------

asio::awaitable<Outcome> conversation_pins_set(const ConversationRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    // find() is called only on an object, so a non-object params falls through to the error below.
    auto list = params.is_object() ? params.find("pinned_conversations") : params.end();
    if (!params.is_object() || list == params.end() || !list->is_array())
        co_return std::unexpected(invalid_params("pinned_conversations must be a list"));
    std::vector<std::string> ids;
    for (const auto& item : *list) {
        // Non-strings and blank strings are skipped without error and order is kept: ["a", 3, "
        // "] becomes ["a"]. Kept strings are stored untrimmed.
        if (!item.is_string()) continue;
        const auto& text = item.get_ref<const std::string&>();
        if (!text::trim_white_space(text).empty()) ids.push_back(text);
    }
    const ConversationRpcHandles* h = &handles;
    auto job = [h, ids = std::move(ids)]() -> Answer<std::vector<std::string>> {
        // The reply carries the list the store returns, not the list that was sent.
        auto pinned = h->conversations.set_pinned_conversations(ids);
        if (!pinned) return std::unexpected(internal_rpc_error(pinned.error()));
        return std::move(*pinned);
    };
    auto pinned = co_await answer_off_thread(std::move(job));
    if (!pinned) co_return std::unexpected(std::move(pinned.error()));
    // Every successful pin write is announced, even when the order did not change.
    co_await list_updated(handles, "pins_reordered", std::nullopt, std::nullopt);
    co_return Json{{"ok", true}, {"pinned_conversations", *pinned}, {"transport", "rpc"}};
}

// --- shell ------------------------------------------------------------------------

asio::awaitable<Outcome> conversation_shell_exec(const ConversationRpcHandles&, rpc::Call& call) {
    // A soft not_ok naming the called method, never an RPC error.
    co_return not_ok(call.request.method + " is not implemented in ZEL-RS yet");
}

asio::awaitable<Outcome> conversation_shell_output_window(const ConversationRpcHandles& handles, rpc::Call& call) {
    // Only a named id is validated; the full params are forwarded to the shell output window.
    if (auto id = check_named_id(call.request.params); !id) co_return std::unexpected(std::move(id.error()));
    // The window reads output files: on the blocking pool like every read.
    const ConversationRpcHandles* h = &handles;
    auto job = [h, params = call.request.params]() -> Answer<Json> {
        auto window = h->shell_output.window(params);
        if (!window) return std::unexpected(internal_rpc_error(window.error()));
        return std::move(*window);
    };
    co_return co_await answer_off_thread(std::move(job));
}

// --- replay -------------------------------------------------------------------------

asio::awaitable<Outcome> conversation_replay_chunk(const ConversationRpcHandles& handles, rpc::Call& call) {
    // Delegated whole; the socket id goes along with the params.
    co_return co_await conversation_replay_get_chunk(handles.conversations, handles.turn_projections,
                                                     call.request.params, call.socket.id());
}

}  // namespace

// The lifecycle methods are registered first, then add_draft_methods adds the three draft methods.
void add_lifecycle_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "conversation.get", conversation_get);
    add_method(table, handles, "conversation.create", conversation_create);
    add_method(table, handles, "conversation.update", conversation_update);
    add_method(table, handles, "conversation.select", conversation_select);
    add_method(table, handles, "conversation.delete", conversation_delete);
    add_method(table, handles, "conversation.pins.set", conversation_pins_set);
    add_method(table, handles, "conversation.shell.exec", conversation_shell_exec);
    add_method(table, handles, "conversation.shell.output.window", conversation_shell_output_window);
    add_method(table, handles, "conversation.replay.getChunk", conversation_replay_chunk);
    add_draft_methods(table, handles);
}

}  // namespace zel::server::conversation_rpc
