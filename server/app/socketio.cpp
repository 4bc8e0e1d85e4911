#include "server/app/socketio.hpp"

#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/events/approval_response.hpp"
#include "server/events/event_handles.hpp"
#include "server/events/ipc_namespace.hpp"
#include "server/extensions/settings_rpc.hpp"
#include "server/host/host_handles.hpp"
#include "server/rpc/rpc.hpp"
#include "server/ui_rpc/agent_diff_review.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::socketio {
namespace {

namespace asio = boost::asio;

// A namespace's connect handler that serves "rpc" from `methods`.
sio::ConnectHandler rpc_namespace(std::shared_ptr<const rpc::MethodTable> methods) {
    return [methods = std::move(methods)](sio::Socket socket, std::optional<sio::Json>) -> asio::awaitable<void> {
        rpc::serve(socket, methods);
        co_return;
    };
}

// The UI handles hold the host's handles, which hold these decisions: weak,
// or neither would ever be freed.
asio::awaitable<rpc::Outcome> accept_agent_diff(std::weak_ptr<const ui_rpc::UiRpcHandles> ui, sio::Json params) {
    auto handles = ui.lock();
    if (!handles) co_return std::unexpected(rpc::internal_rpc_error("the UI namespace is gone"));
    co_return co_await ui_rpc::project_agent_diff_accept(*handles, params);
}

asio::awaitable<rpc::Outcome> reject_agent_diff(std::weak_ptr<const ui_rpc::UiRpcHandles> ui, sio::Json params) {
    auto handles = ui.lock();
    if (!handles) co_return std::unexpected(rpc::internal_rpc_error("the UI namespace is gone"));
    co_return co_await ui_rpc::project_agent_diff_reject(*handles, params);
}

}  // namespace

SocketIo make_server(asio::any_io_executor ex, const ServerConfig& config) {
    sio::ServerOptions options;
    options.parser =
        config.socketio_serializer == SocketIoSerializer::MessagePack ? sio::ParserKind::msgpack : sio::ParserKind::json;
    return std::make_shared<sio::Server>(std::move(ex), options);
}

events::Handles register_socket_namespaces(const SocketIo& io, const AppState& state) {
    io->add_namespace("/", [](sio::Socket, std::optional<sio::Json>) -> asio::awaitable<void> { co_return; });
    io->add_namespace("/appserver", [stoa = state.stoa](sio::Socket s, std::optional<sio::Json>) {
        return stoa::register_appserver_namespace(std::move(s), stoa);
    });
    auto conversation_handles =
        std::make_shared<const conversation_rpc::ConversationRpcHandles>(conversation_rpc::ConversationRpcHandles{
            .conversations = state.conversations,
            .shell_output = state.shell_output,
            .turn_projections = state.turn_projections,
            .transcript_stream = state.transcript_stream,
            .extensions = state.extensions,
            .adapter = state.adapter,
            .composer = state.composer,
            .list_revision = state.conversation_list_revision,
            .ui_selection = state.ui_selection,
            .config = state.config,
            .io = io,
        });
    // The host sidebar client's view of the state, shared by the UI
    // namespace, the adapter event paths and the link's own handlers.
    auto host = std::make_shared<const host::HostHandles>(host::HostHandles{
        .sidebar = state.sidebar,
        .host_ui = state.host_ui,
        .focused_window = state.focused_window,
        .ui_selection = state.ui_selection,
        .conversations = state.conversations,
        .composer = state.composer,
        .agent_edits = state.agent_edits,
        .inline_edits = state.inline_edits,
        .framework_url = framework_url_from_env(),
        .io = io,
    });
    // One value shared by the adapter event fan-out, the approval response
    // and "/ipc"; built before the namespaces that use it.
    auto event_handles = std::make_shared<const events::EventHandles>(events::EventHandles{
        .conversation = conversation_handles,
        .adapter_events = state.adapter.events(),
        .ipc_clients = state.ipc_clients,
        .agent_edits = state.agent_edits,
        .inline_edits = state.inline_edits,
        .host = host,
    });
    io->add_namespace("/ipc", events::register_ipc_namespace(event_handles));
    // One table for "/rpc/conversations": the namespace's own methods and the
    // approval response.
    rpc::MethodTable conversation_table = conversation_rpc::conversation_methods(conversation_handles);
    events::add_approval_methods(conversation_table, event_handles);
    auto conversation_methods = std::make_shared<const rpc::MethodTable>(std::move(conversation_table));
    io->add_namespace(std::string(conversation_rpc::namespace_path),
                      conversation_rpc::conversations_namespace(conversation_handles, std::move(conversation_methods)));
    auto settings_services = std::make_shared<const settings::SettingsServices>(settings::SettingsServices{
        state.adapter, state.extensions, state.config, state.conversations, state.ui_selection});
    io->add_namespace("/rpc/settings", rpc_namespace(std::make_shared<const rpc::MethodTable>(
                                           settings::settings_methods(std::move(settings_services)))));
    auto ui_handles = std::make_shared<const ui_rpc::UiRpcHandles>(ui_rpc::UiRpcHandles{
        .conversations = state.conversations,
        .ui_selection = state.ui_selection,
        .host_ui = state.host_ui,
        .focused_window = state.focused_window,
        .config = state.config,
        .agent_edits = state.agent_edits,
        .inline_edits = state.inline_edits,
        .io = io,
        .host = host,
    });
    io->add_namespace(std::string(ui_rpc::namespace_path),
                      rpc_namespace(std::make_shared<const rpc::MethodTable>(ui_rpc::ui_methods(ui_handles))));
    // A decision in the host's editor is the web client's accept or reject,
    // under the same review locks. Filled before the first link to the host.
    std::weak_ptr<const ui_rpc::UiRpcHandles> ui = ui_handles;
    host->decisions->accept = [ui](sio::Json params) { return accept_agent_diff(ui, std::move(params)); };
    host->decisions->reject = [ui](sio::Json params) { return reject_agent_diff(ui, std::move(params)); };
    return event_handles;
}

}  // namespace zel::server::socketio
