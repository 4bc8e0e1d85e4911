// The conversation namespace's handles for tests that call its methods
// directly: stores in one folder, no Socket.IO server (nothing is emitted)
// and an adapter that is never started.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc::test {

inline ConversationRpcHandles offline_handles(ConversationStore conversations, const std::filesystem::path& dir,
                                              AdapterEventSink sink = AdapterEventSink{}) {
    ServerConfig config;
    return ConversationRpcHandles{
        .conversations = std::move(conversations),
        .shell_output = ShellOutputStore(dir),
        .turn_projections = TurnProjectionStore(),
        .transcript_stream = transcript_stream::TranscriptStreamHub(),
        .extensions = ExtensionRegistry(),
        .adapter = AdapterSupervisor(config, std::move(sink)),
        .composer = ComposerSyncStore(),
        .list_revision = std::make_shared<std::atomic<uint64_t>>(0),
        .ui_selection = UiSelectionStore::with_cache_dir(dir / "cache"),
        .config = config,
        .io = {},
    };
}

}  // namespace zel::server::conversation_rpc::test
