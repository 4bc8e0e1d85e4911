// The "/rpc/conversations" namespace: the handles its methods share, the
// method table, the connect and disconnect handling, and the helpers every
// method file uses (parameter readers, error values, the blocking-pool step,
// the meta reply).
//
// Each group of methods lives in a file of its own and joins the table
// through one `add_*_methods(table, handles)` function, declared here and
// called by `conversation_methods`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/async.hpp"
#include "base/result.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/adapter/adapter_supervisor.hpp"
#include "server/config/config.hpp"
#include "server/conversation_rpc/composer_sync.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/conversations/shell_output.hpp"
#include "server/extensions/extension_registry.hpp"
#include "server/projection/turn_projection.hpp"
#include "server/rpc/rpc.hpp"
#include "server/rpc/rpc_blocking.hpp"
#include "server/rpc/rpc_errors.hpp"
#include "server/transcript_stream/transcript_hub.hpp"
#include "server/ui/ui_stores.hpp"
#include "sio/server.hpp"

namespace zel::server::conversation_rpc {

using Json = nlohmann::json;
using jsonrpc::RpcError;
using rpc::Outcome;
using rpc::internal_rpc_error;
using rpc::invalid_params;
using rpc::rpc_error;
using rpc::with_rpc_transport;

// The conversation list's revision, shared by every copy of the state.
using ListRevision = std::shared_ptr<std::atomic<uint64_t>>;

inline constexpr std::string_view namespace_path = "/rpc/conversations";

// What the conversation methods and emitters use; one shared copy serves
// every request of the namespace.
struct ConversationRpcHandles {
    ConversationStore conversations;
    ShellOutputStore shell_output;
    TurnProjectionStore turn_projections;
    transcript_stream::TranscriptStreamHub transcript_stream;
    ExtensionRegistry extensions;
    AdapterSupervisor adapter;
    ComposerSyncStore composer;
    ListRevision list_revision;
    UiSelectionStore ui_selection;
    ServerConfig config;
    // The Socket.IO server the namespace lives in. Weak: the server owns the
    // namespace, which owns these handles.
    std::weak_ptr<const sio::Server> io;

    // The server while it runs; null once it is gone (shutdown).
    std::shared_ptr<const sio::Server> server() const { return io.lock(); }
};

using Handles = std::shared_ptr<const ConversationRpcHandles>;

// A method of the namespace: the shared handles and the call (request and
// requesting socket; the socket's id is the client id).
using Handler = boost::asio::awaitable<Outcome> (*)(const ConversationRpcHandles&, rpc::Call&);

// Puts `handler` into `table` under `name`.
void add_method(rpc::MethodTable& table, const Handles& handles, std::string name, Handler handler);

// The method groups, each defined in its own file.
void add_list_methods(rpc::MethodTable& table, const Handles& handles);       // conversation_list.cpp
void add_send_methods(rpc::MethodTable& table, const Handles& handles);       // send_methods.cpp
void add_lifecycle_methods(rpc::MethodTable& table, const Handles& handles);  // lifecycle_methods.cpp

// Every method of "/rpc/conversations" by name.
rpc::MethodTable conversation_methods(const Handles& handles);

// The namespace's connect handler: serves "rpc" from `methods` and, when the
// socket leaves, releases its composer authorship and transcript cursors.
sio::ConnectHandler conversations_namespace(Handles handles, std::shared_ptr<const rpc::MethodTable> methods);
// The disconnect step by itself: what the socket with this id held in the
// composer store and the conversation store's cursors is dropped. Blocking
// (metadata checks, the cursor lock), so it runs on the blocking pool.
void release_client(const ConversationRpcHandles& handles, const std::string& client_id);

// --- Parameter readers (none fails) ------------------------------------------

// The value when it is a string (the empty string too).
std::optional<std::string_view> optional_str(const Json& object, std::string_view key);
// A copy when it is a non-empty string (not trimmed).
std::optional<std::string> optional_owned(const Json& object, std::string_view key);
// The string trimmed of Unicode white space, when something is left.
std::optional<std::string> string_from_map(const Json& object, std::string_view key);
// A copy when it is an object (an empty one too).
std::optional<Json> optional_map(const Json& object, std::string_view key);
// object[outer][inner] when it is an integer that fits int64 (floats never).
std::optional<int64_t> optional_i64(const Json& object, std::string_view outer, std::string_view inner);
// value[key] when value is an object and the member a boolean; else false.
bool adapter_bool(const Json& value, std::string_view key);
// params[key] when it is a boolean; nothing for "true" or 1.
std::optional<bool> optional_bool(const Json& object, std::string_view key);

// --- Conversation ids ------------------------------------------------------------

// The stored (sanitized) spelling of the conversation a request names, by
// which the store, the composer, the projection and every notification know
// it. An id that could name no conversation folder ("." and "..", or too
// long) is an invalid parameter: -32602 "invalid conversation id".
std::expected<std::string, RpcError> stored_conversation_id(std::string_view requested);

// The metadata of the conversation a request names, never made on the spot:
// -32603 "Conversation not found: {requested}" when there is none (the empty
// id names none), -32602 for an id `stored_conversation_id` refuses, -32603
// when it cannot be read. Blocking.
std::expected<ConversationMeta, RpcError> existing_conversation_meta(const ConversationStore& conversations,
                                                                     std::string_view requested);

// --- Errors and replies --------------------------------------------------------

// The record as a JSON object with "active_view": "conversation" and
// "transport": "rpc" added.
std::expected<Json, RpcError> meta_json(const ConversationMeta& meta);

// Runs a job returning Result<T> on the blocking pool (the shared step of
// every RPC namespace).
using rpc::run_blocking;

// Runs a job that answers std::expected<T, RpcError> on the blocking pool;
// what it throws becomes -32603.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> answer_off_thread(Job job) {
    try {
        co_return co_await zel::blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(internal_rpc_error(std::current_exception()));
    }
}

}  // namespace zel::server::conversation_rpc
