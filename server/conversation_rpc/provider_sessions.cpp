/*
 * Carries out fork, interrupt and compact on a conversation's session at the provider, and binds
 * an existing provider session to a conversation with "conversation.resume". Each method loads the
 * stored meta off the event loop and picks the extension from the params, the meta or the first
 * active extension. It then initializes the adapter through initialized_adapter and sends one
 * adapter request. Fork checks its target before the provider is asked, and records the new
 * conversation in the store only after the provider returns a new session id; it then selects the
 * new conversation and announces it to the namespace. Interrupt and compact share control_target,
 * while bind_provider_session turns every failure into a logged {"ok": false} result instead of an
 * error.
 */
#include "server/conversation_rpc/provider_sessions.hpp"

#include <sys/stat.h>

#include <utility>

#include "adapter_protocol/adapter_protocol.hpp"
#include "base/log.hpp"
#include "server/conversation_rpc/agent_context.hpp"
#include "server/conversation_rpc/conversation_log.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversation_rpc/message_send.hpp"
#include "server/conversation_rpc/session_resolution.hpp"
#include "server/conversations/conversation_meta.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

RpcError no_extension() { return internal_rpc_error(std::string_view("No active extension available")); }

// "conversation_id" when it is a string, the empty one too.
std::optional<std::string> conversation_id_param(const Json& params) {
    // An absent or non-string value gives nullopt; an empty string is passed on, and the caller's
    // own id checks deal with it.
    if (auto id = optional_str(params, "conversation_id")) return std::string(*id);
    return std::nullopt;
}

// The fork's target in the store's spelling, refused before the provider is
// asked: once the provider has forked, a target the store then refuses would
// leave a session at the provider that no conversation records.
Result<std::string> checked_fork_target(const ConversationStore& store, const std::string& source_id,
                                        const std::string& wanted) {
    // Both the equality test and the existence test use the sanitized spelling, so a wanted id
    // that sanitizes to the source's id is refused. A refusal from safe_conversation_id is
    // returned unchanged.
    auto target = safe_conversation_id(wanted);
    if (!target) return target;
    if (*target == source_id) return fail("fork target conversation id must differ from source");
    struct stat st{};
    // lstat does not follow links, so any entry at the target path counts as taken: a directory, a
    // file, or a dangling symlink.
    if (::lstat((store.root() / *target).c_str(), &st) == 0) return fail("target conversation already exists: " + *target);
    return target;
}

}  // namespace

asio::awaitable<Outcome> conversation_fork(const ConversationRpcHandles& h, rpc::Call& call) {
    const Json& params = call.request.params;
    // "conversation_id" wins; "source_conversation_id" is read only when the former is absent or
    // not a string.
    auto requested_source = conversation_id_param(params);
    if (!requested_source) {
        if (auto alt = optional_str(params, "source_conversation_id")) requested_source = std::string(*alt);
    }
    if (!requested_source) co_return std::unexpected(invalid_params("conversation_id is required"));
    // This only checks that the requested id is acceptable and discards the converted value. The
    // stored spelling is taken from the loaded meta below.
    if (auto stored = stored_conversation_id(*requested_source); !stored)
        co_return std::unexpected(std::move(stored.error()));
    auto io = h.server();
    if (!io) co_return std::unexpected(internal_rpc_error(std::string_view("server is shutting down")));

    auto load = [store = h.conversations, id = *requested_source] { return store.load_meta_if_exists(id); };
    auto loaded = co_await run_blocking(std::move(load));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // A missing source is refused as invalid params. Nothing is created for it.
    if (!*loaded) co_return std::unexpected(invalid_params("source conversation does not exist"));
    ConversationMeta source = std::move(**loaded);
    const std::string source_id = source.conversation_id;

    auto fallback = [&h] { return default_extension(h); };
    auto extension_id = resolve_extension_id(params, source, fallback);
    if (!extension_id) co_return std::unexpected(no_extension());
    auto session = stored_session(source);
    // Without a stored provider session there is nothing at the provider to fork from, so the
    // request is refused before the adapter is started.
    if (!session) co_return std::unexpected(invalid_params("conversation has no provider session to fork"));

    std::string wanted_target;
    // The target id is chosen in this order: "target_conversation_id", then "new_conversation_id",
    // then a freshly allocated id.
    if (auto t = optional_str(params, "target_conversation_id"))
        wanted_target = std::string(*t);
    else if (auto n = optional_str(params, "new_conversation_id"))
        wanted_target = std::string(*n);
    else
        wanted_target = allocate_conversation_id();
    auto check = [store = h.conversations, source_id, wanted_target] {
        return checked_fork_target(store, source_id, wanted_target);
    };
    std::string target_id;
    {
        // The check runs through blocking, which yields the Result itself and may throw. A thrown
        // exception becomes an internal error, while a refusal from checked_fork_target becomes
        // invalid params carrying its message.
        std::exception_ptr thrown;
        std::optional<Result<std::string>> checked;
        try {
            checked.emplace(co_await blocking(std::move(check)));
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) co_return std::unexpected(internal_rpc_error(thrown));
        if (!*checked) co_return std::unexpected(invalid_params((*checked).error().message()));
        target_id = std::move(**checked);
    }

    auto cwd = resolve_cwd(params, source);
    auto title = optional_owned(params, "title");
    // A "settings" map in the request replaces the source's settings whole; the two are not
    // merged. For example, source {"model":"a","x":1} with params {"model":"b"} gives
    // {"model":"b"}, and then cwd and agent are added.
    Json settings = optional_map(params, "settings").value_or(source.settings.is_object() ? source.settings
                                                                                          : Json::object());
    if (cwd) settings["cwd"] = *cwd;
    // An "agent" already present in the settings is kept. Otherwise the resolved extension is
    // written as the agent.
    if (!settings.contains("agent")) settings["agent"] = *extension_id;
    Json metadata = optional_map(params, "metadata").value_or(Json::object());
    ConversationMetaUpdate texts;
    texts.settings = settings;
    texts.title = title;
    // Title and settings sizes are checked before the adapter is contacted, so an oversized
    // request is refused before the provider has forked anything.
    if (auto sized = check_meta_text_sizes(texts); !sized)
        co_return std::unexpected(invalid_params(sized.error().message()));

    auto client = co_await initialized_adapter(h, *extension_id, call.socket.session_id());
    if (!client) co_return std::unexpected(std::move(client.error()));
    // When the request resolves no cwd, the MCP and devins contexts still get the source's stored
    // cwd, while fork.cwd stays unset.
    const std::optional<std::string> context_cwd = cwd ? cwd : source.cwd;
    adapter_protocol::ConversationForkParams fork;
    fork.extension_id = *extension_id;
    fork.source_conversation_id = source_id;
    fork.conversation_id = target_id;
    fork.provider_session_id = *session;
    if (cwd) fork.cwd = stdfs::path(*cwd);
    fork.settings = settings;
    fork.mcp_context = build_mcp_context(h.config, target_id, settings, context_cwd);
    auto devins = co_await build_devins_context_async(settings, context_cwd);
    if (!devins) co_return std::unexpected(internal_rpc_error(devins.error()));
    fork.devins_context = std::move(*devins);
    fork.metadata = std::move(metadata);
    auto result = co_await (*client)->request_value("conversation.fork", fork, call.socket.session_id());
    if (!result) co_return std::unexpected(internal_rpc_error(result.error()));

    // Either a true "ok" or a true "accepted" counts as success. Otherwise a string "error" from
    // the adapter becomes the message, falling back to "provider fork failed".
    if (!adapter_bool(*result, "ok") && !adapter_bool(*result, "accepted")) {
        std::string message = "provider fork failed";
        if (result->is_object()) {
            if (auto e = result->find("error"); e != result->end() && e->is_string()) message = e->get<std::string>();
        }
        co_return std::unexpected(internal_rpc_error(std::string_view(message)));
    }
    // Without a new session id for the target, the store is not touched and no conversation is
    // recorded.
    auto new_session = adapter_provider_session_id(*result, target_id);
    if (!new_session)
        co_return std::unexpected(internal_rpc_error(std::string_view("provider fork did not return a new session id")));

    ForkRequest request;
    request.source_conversation_id = source_id;
    request.conversation_id = target_id;
    request.provider_session_id = std::move(*new_session);
    request.title = std::move(title);
    request.settings = std::move(settings);
    auto store_fork = [store = h.conversations, request = std::move(request)] { return store.fork_from(request); };
    auto forked = co_await run_blocking(std::move(store_fork));
    if (!forked) co_return std::unexpected(std::move(forked.error()));
    // From here on the id comes from the store's result, so selection, notifications and the reply
    // all use the stored spelling.
    const std::string new_id = forked->conversation_id;
    auto select = [ui = h.ui_selection, id = new_id] { return ui.select(id, std::string("conversation")); };
    auto selected = co_await run_blocking(std::move(select));
    if (!selected) co_return std::unexpected(std::move(selected.error()));

    // The meta update goes out before the list update tagged "forked".
    co_await emit_meta_updated_to_namespace(*io, h, new_id);
    co_await emit_conversation_list_updated(*io, h, "forked", new_id, std::nullopt);

    // The reply is the forked meta plus the source id, the adapter's raw result under
    // "fork_result", and "conversation" as the active view, matching the selection made above.
    auto reply = meta_json(*forked);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    (*reply)["source_conversation_id"] = source_id;
    (*reply)["fork_result"] = std::move(*result);
    (*reply)["active_view"] = "conversation";
    co_return std::move(*reply);
}

namespace {

// What interrupt and compact act on: the conversation's stored record and
// the extension its request resolves to.
asio::awaitable<std::expected<std::pair<ConversationMeta, std::string>, jsonrpc::RpcError>> control_target(
    const ConversationRpcHandles& h, const Json& params) {
    auto requested = conversation_id_param(params);
    if (!requested) co_return std::unexpected(invalid_params("conversation_id is required"));
    // Answered as "conversation.get" answers: nothing is made for an id that
    // names no conversation, the empty one included.
    auto load = [store = h.conversations, id = *requested] { return existing_conversation_meta(store, id); };
    auto meta = co_await answer_off_thread(std::move(load));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    auto fallback = [&h] { return default_extension(h); };
    // The extension is taken from the params, then the stored meta, then the first active
    // extension. If all three give nothing, the request fails with the shared no-extension error.
    auto extension_id = resolve_extension_id(params, *meta, fallback);
    if (!extension_id) co_return std::unexpected(no_extension());
    co_return std::pair{std::move(*meta), std::move(*extension_id)};
}

}  // namespace

asio::awaitable<Outcome> conversation_interrupt(const ConversationRpcHandles& h, rpc::Call& call) {
    const Json& params = call.request.params;
    auto target = co_await control_target(h, params);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // meta and extension_id are references into target, which lives until the coroutine returns.
    auto& [meta, extension_id] = *target;

    auto client = co_await initialized_adapter(h, extension_id, call.socket.session_id());
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Interrupt sends only the extension and conversation ids: no session, cwd or settings.
    adapter_protocol::ConversationControlParams control{extension_id, meta.conversation_id};
    // Unlike send and fork, the request also takes the socket's until_gone alongside the caller
    // id.
    auto result = co_await (*client)->request_value_unless("conversation.interrupt", control, call.socket.session_id(),
                                                           call.socket.until_gone());
    if (!result) co_return std::unexpected(internal_rpc_error(result.error()));

    // A non-object result becomes an empty object. The three fields below overwrite any same-named
    // keys the adapter returned.
    Json reply = result->is_object() ? std::move(*result) : Json::object();
    reply["extension_id"] = extension_id;
    reply["conversation_id"] = meta.conversation_id;
    reply["transport"] = "rpc";
    co_return reply;
}

asio::awaitable<Outcome> conversation_compact(const ConversationRpcHandles& h, rpc::Call& call) {
    const Json& params = call.request.params;
    auto target = co_await control_target(h, params);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto& [meta, extension_id] = *target;
    // A blank provider session is not replaced by the thread: it is the
    // session, and it names nothing.
    auto session = stored_session(meta);
    // A whitespace-only session is refused like a missing one; for example, "  " trims to empty.
    if (!session || text::trim_white_space(*session).empty())
        co_return std::unexpected(invalid_params("No provider session to compact"));
    auto cwd = resolve_cwd(params, meta);

    auto client = co_await initialized_adapter(h, extension_id, call.socket.session_id());
    if (!client) co_return std::unexpected(std::move(client.error()));
    adapter_protocol::ConversationCompactParams compact;
    compact.extension_id = extension_id;
    compact.conversation_id = meta.conversation_id;
    compact.provider_session_id = *session;
    if (cwd) compact.cwd = stdfs::path(*cwd);
    compact.settings = meta.settings.is_object() ? meta.settings : Json::object();
    auto result = co_await (*client)->request_value_unless("conversation.compact", compact, call.socket.session_id(),
                                                           call.socket.until_gone());
    if (!result) co_return std::unexpected(internal_rpc_error(result.error()));
    // Compact insists on an object result, whereas interrupt accepts any result and replaces a
    // non-object with {}.
    if (!result->is_object())
        co_return std::unexpected(internal_rpc_error(std::string_view("Invalid compaction result from extension adapter")));

    Json reply = std::move(*result);
    reply["extension_id"] = extension_id;
    reply["conversation_id"] = meta.conversation_id;
    reply["transport"] = "rpc";
    co_return reply;
}

std::optional<std::string> binding_extension_id(const ConversationRpcHandles& h, std::optional<std::string> extension_id) {
    // An explicit extension id is returned as given, even an empty one. Only its absence falls
    // back to the default.
    if (extension_id) return extension_id;
    return default_extension(h);
}

asio::awaitable<Json> bind_provider_session(const ConversationRpcHandles& h, ConversationMeta meta,
                                            std::string extension_id, std::string binding_id, bool hydrate,
                                            std::string caller) {
    std::optional<std::string> failure;
    Json result;
    // Each step runs only if the previous one succeeded, and the first failure's message is kept
    // in failure.
    if (auto client = co_await initialized_adapter(h, extension_id, caller); !client) {
        failure = client.error().message;
    } else {
        auto devins = co_await build_devins_context_async(meta.settings, meta.cwd);
        if (!devins) {
            failure = devins.error().message();
        } else {
            adapter_protocol::ConversationResumeParams resume;
            resume.extension_id = extension_id;
            resume.conversation_id = meta.conversation_id;
            resume.provider_session_id = std::move(binding_id);
            resume.hydrate_transcript = hydrate;
            // Resume uses only the stored cwd and settings; nothing comes from a request's params.
            if (meta.cwd) resume.cwd = stdfs::path(*meta.cwd);
            resume.settings = meta.settings.is_object() ? meta.settings : Json::object();
            resume.mcp_context = build_mcp_context(h.config, meta.conversation_id, meta.settings, meta.cwd);
            resume.devins_context = std::move(*devins);
            // caller is moved into the request, so it is not used again after this line.
            auto answered = co_await (*client)->request_value("conversation.resume", resume, std::move(caller));
            if (answered)
                result = std::move(*answered);
            else
                failure = answered.error().message();
        }
    }
    // On success the adapter's result is returned exactly as it came, whatever its shape.
    if (!failure) co_return result;
    log::warn(kConversationRpcLog, "provider session binding failed",
              {{"conversation_id", meta.conversation_id}, {"extension_id", extension_id}, {"error", *failure}});
    // The log entry names the conversation, the extension and the error. The caller gets the same
    // message in an {"ok": false, "error"} object.
    co_return Json{{"ok", false}, {"error", *failure}};
}

}  // namespace zel::server::conversation_rpc
