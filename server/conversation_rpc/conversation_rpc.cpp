/*
 * Builds the "/rpc/conversations" method table from the method groups and wraps each handler so it
 * runs against one shared set of handles. It gives every connecting socket that table and a
 * disconnect step that releases what the socket held, on the blocking pool. It also defines the
 * parameter readers, the conversation id checks and the meta reply that the method files call. The
 * handles travel as a shared pointer copied into each lambda and coroutine, so they stay alive for
 * as long as any call or socket uses them.
 */
#include "server/conversation_rpc/conversation_rpc.hpp"

#include <limits>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversation_rpc/draft_methods.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

// Handles is taken by value, so the coroutine frame keeps its own reference to the shared handles
// across every suspension of the handler.
asio::awaitable<Outcome> run_method(Handles handles, Handler handler, rpc::Call& call) {
    co_return co_await handler(*handles, call);
}

// The socket's composer authorship and window cursors go with it. Nothing
// here can be reported to anyone, so failures end quietly.
asio::awaitable<void> on_leave(Handles handles, sio::Socket socket) {
    // The id is copied out first so the blocking job owns a plain string and the socket itself
    // stays on this thread.
    std::string client_id = socket.id();
    auto job = [handles, client_id] { release_client(*handles, client_id); };
    try {
        co_await zel::blocking(std::move(job));
    } catch (...) {
    }
}

asio::awaitable<void> on_connect(Handles handles, std::shared_ptr<const rpc::MethodTable> methods,
                                 sio::Socket socket) {
    rpc::serve(socket, std::move(methods));
    // Only the handles are captured here, not the method table; each disconnect starts `on_leave`
    // with its own copy of the pointer.
    socket.on_disconnect([handles = std::move(handles)](sio::Socket s, sio::DisconnectReason) {
        return on_leave(handles, std::move(s));
    });
    co_return;
}

}  // namespace

// --- The table and the namespace ------------------------------------------------

void add_method(rpc::MethodTable& table, const Handles& handles, std::string name, Handler handler) {
    // `insert_or_assign` means a later call with the same name replaces the earlier handler rather
    // than failing.
    table.insert_or_assign(std::move(name),
                           [handles, handler](rpc::Call& call) { return run_method(handles, handler, call); });
}

rpc::MethodTable conversation_methods(const Handles& handles) {
    rpc::MethodTable table;
    // The order of the groups matters only when two share a method name: the group added last
    // wins.
    add_list_methods(table, handles);
    add_lifecycle_methods(table, handles);
    add_send_methods(table, handles);
    return table;
}

void release_client(const ConversationRpcHandles& handles, const std::string& client_id) {
    release_composer(handles, client_id);
    // The cursors are only a cache of where the client's windows stood.
    (void)handles.conversations.clear_transcript_projections_for_client(client_id);
}

sio::ConnectHandler conversations_namespace(Handles handles, std::shared_ptr<const rpc::MethodTable> methods) {
    // The connect payload is ignored; every socket gets the same table and handles.
    return [handles = std::move(handles), methods = std::move(methods)](sio::Socket socket, std::optional<sio::Json>) {
        return on_connect(handles, methods, std::move(socket));
    };
}

// --- Parameter readers ------------------------------------------------------------

std::optional<std::string_view> optional_str(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    // The view points into `object`'s string, so it is valid only while that Json lives unchanged.
    return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string> optional_owned(const Json& object, std::string_view key) {
    auto text = optional_str(object, key);
    // An empty string counts as absent, so "" and a missing key both give nullopt.
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string> string_from_map(const Json& object, std::string_view key) {
    return json::usable_text(object, key);
}

std::optional<Json> optional_map(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    if (!value || !value->is_object()) return std::nullopt;
    return *value;
}

std::optional<int64_t> optional_i64(const Json& object, std::string_view outer, std::string_view inner) {
    const Json* nested = json::member(object, outer);
    if (!nested) return std::nullopt;
    const Json* value = json::member(*nested, inner);
    return value ? json::signed_integer(*value) : std::nullopt;
}

bool adapter_bool(const Json& value, std::string_view key) {
    const Json* flag = json::member(value, key);
    return flag && flag->is_boolean() && flag->get<bool>();
}

std::optional<bool> optional_bool(const Json& object, std::string_view key) {
    const Json* flag = json::member(object, key);
    if (!flag || !flag->is_boolean()) return std::nullopt;
    return flag->get<bool>();
}

// --- Conversation ids --------------------------------------------------------------

std::expected<std::string, RpcError> stored_conversation_id(std::string_view requested) {
    auto id = safe_conversation_id(requested);
    if (!id) return std::unexpected(invalid_params(id.error().message()));
    return std::move(*id);
}

std::expected<ConversationMeta, RpcError> existing_conversation_meta(const ConversationStore& conversations,
                                                                     std::string_view requested) {
    // Called only before returning, while `requested` is still alive; for example, "abc" with
    // nothing stored gives "Conversation not found: abc".
    auto not_found = [&] { return internal_rpc_error("Conversation not found: " + std::string(requested)); };
    // The empty id would be read as the stored "unknown".
    if (requested.empty()) return std::unexpected(not_found());
    auto id = stored_conversation_id(requested);
    if (!id) return std::unexpected(std::move(id.error()));
    // A read failure becomes -32603 with the store's error, while an empty optional (no such
    // conversation) becomes the not-found error.
    auto meta = conversations.load_meta_if_exists(*id);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    if (!*meta) return std::unexpected(not_found());
    return std::move(**meta);
}

// --- Errors and replies --------------------------------------------------------------

std::expected<Json, RpcError> meta_json(const ConversationMeta& meta) {
    try {
        Json object = meta_to_json(meta);
        // Both members are set after `meta_to_json`, so they override any member of the same name
        // the record produced.
        object["active_view"] = "conversation";
        object["transport"] = "rpc";
        return object;
    } catch (const Json::exception& e) {
        return std::unexpected(internal_rpc_error(e));
    }
}

}  // namespace zel::server::conversation_rpc
