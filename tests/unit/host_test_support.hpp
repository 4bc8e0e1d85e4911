// The host sidebar client's handles over fresh stores in a temporary folder,
// with no Socket.IO server and no link to a host, and a runner for its
// coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "server/host/host_handles.hpp"
#include "temp_dir.hpp"
#include "tests/unit/run_coroutine.hpp"

namespace zel::server::host::test {

class HostFixture : public testing::Test {
protected:
    zel::test::TempDir tmp;
    std::shared_ptr<HostHandles> handles;

    void SetUp() override {
        zel::log::init();
        zel::log::set_filter("info");
        handles = std::make_shared<HostHandles>(HostHandles{
            .sidebar = SidebarIpcStore(),
            .host_ui = HostUiStore(),
            .focused_window = FocusedWindowStore(),
            .ui_selection = UiSelectionStore::with_cache_dir(tmp.path() / "cache"),
            .conversations = ConversationStore(tmp.path() / "data"),
            .composer = ComposerSyncStore(),
            .agent_edits = edits::AgentEditLedger(),
            .inline_edits = edits::InlineAgentEditLedger(),
            .framework_url = "http://127.0.0.1:9",
            .decisions = std::make_shared<AgentDiffDecisions>(),
            .io = {},
        });
    }

    Handles host() const { return handles; }

    // A conversation with its meta.json, holding `draft` when given.
    void create_conversation(const std::string& id, std::optional<std::string> draft = std::nullopt) {
        ASSERT_TRUE(handles->conversations.load_meta(id));
        if (draft) {
            ASSERT_TRUE(handles->conversations.set_draft(id, *draft, std::nullopt));
        }
    }

    template <class T>
    static T run(boost::asio::awaitable<T> task) {
        return zel::test::run_alone(std::move(task));
    }
};

// Standard output while `fn` runs: the log lines it wrote.
template <class F>
std::string logged(F&& fn) {
    testing::internal::CaptureStdout();
    std::forward<F>(fn)();
    return testing::internal::GetCapturedStdout();
}

}  // namespace zel::server::host::test
