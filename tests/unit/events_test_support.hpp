// What the unit tests of the adapter event paths share: the handles over a
// real conversation store in a temporary folder, without a Socket.IO server
// (emissions are left out; the integration tests see them on the wire), and
// a way to run one coroutine to its end.
#pragma once

#include "server/events/event_handles.hpp"
#include "server/events/live_forwarding.hpp"
#include "tests/unit/run_coroutine.hpp"
#include "tests/unit/conversation_rpc_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zel::server::events::events_test {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using zel::test::run_alone;

class EventStores : public ::testing::Test {
protected:
    explicit EventStores(AdapterEventSink sink = AdapterEventSink{}) {
        char tmpl[] = "/tmp/zel_events_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        auto rpc = std::make_shared<const conversation_rpc::ConversationRpcHandles>(
            conversation_rpc::test::offline_handles(ConversationStore(dir_), dir_, sink));
        handles_ = std::make_shared<const EventHandles>(
            EventHandles{.conversation = rpc, .adapter_events = sink, .ipc_clients = {}, .agent_edits = {},
                         .inline_edits = {}});
    }
    ~EventStores() override { stdfs::remove_all(dir_); }

    const conversation_rpc::ConversationRpcHandles& rpc() const { return handles_->rpc(); }
    stdfs::path conversation_dir(const std::string& id) const { return dir_ / "conversations" / id; }
    void create(const std::string& id) const { ASSERT_TRUE(rpc().conversations.load_meta(id)); }
    std::vector<Json> rows(const std::string& id) const {
        auto read = rpc().conversations.read_transcript(id);
        EXPECT_TRUE(read) << read.error().full();
        return read ? *read : std::vector<Json>{};
    }
    std::expected<void, RpcError> forward(Json event) {
        return run_alone(forward_adapter_live_event(*handles_, std::move(event)));
    }

    stdfs::path dir_;
    Handles handles_;
};

}  // namespace zel::server::events::events_test
