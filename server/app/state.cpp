/*
 * Builds the one AppState at start-up. Each store that needs a location is constructed from a
 * directory in the configuration, and the rest start default. The finished value is then assembled
 * member by member.
 */
#include "server/app/state.hpp"

namespace zel::server {

// --- AppState ---------------------------------------------------------------

AppState AppState::create(ServerConfig config, asio::any_io_executor adapter_ex) {
    // Every store that reads `config` is built here, before the aggregate below moves `config`
    // into its member. The designated initialisers must also follow the declaration order of
    // AppState.
    AdapterEventSink sink;
    AdapterSupervisor adapter(config, std::move(sink), AdapterHostOptions{.executor = std::move(adapter_ex)});
    auto extensions = ExtensionRegistry::load(config.extension_roots(), config.roots.config_dir, config.extensions_dir);
    auto stoa = StoaStore::with_cache_dir(config.roots.cache_dir);
    ConversationStore conversations(config.roots.data_dir);
    FocusedWindowStore focused_window;
    HostUiStore host_ui;
    ShellOutputStore shell_output(config.roots.data_dir);
    auto ui_selection = UiSelectionStore::with_cache_dir(config.roots.cache_dir);
    // The list revision is held through a shared_ptr, so every copy of this AppState counts up the
    // same atomic, starting at 0.
    return AppState{
        .adapter = std::move(adapter),
        .extensions = std::move(extensions),
        .stoa = std::move(stoa),
        .config = std::move(config),
        .conversations = std::move(conversations),
        .focused_window = std::move(focused_window),
        .host_ui = std::move(host_ui),
        .shell_output = std::move(shell_output),
        .ui_selection = std::move(ui_selection),
        .turn_projections = TurnProjectionStore(),
        .transcript_stream = transcript_stream::TranscriptStreamHub(),
        .composer = ComposerSyncStore(),
        .conversation_list_revision = std::make_shared<std::atomic<uint64_t>>(0),
        .ipc_clients = events::IpcClientStore(),
        .agent_edits = edits::AgentEditLedger(),
        .inline_edits = edits::InlineAgentEditLedger(),
        .sidebar = host::SidebarIpcStore(),
    };
}

}  // namespace zel::server
