#include "server/conversation_rpc/conversation_list.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<Outcome> list_method(const ConversationRpcHandles& handles, rpc::Call&) {
    const ConversationRpcHandles* h = &handles;
    auto job = [h] { return conversation_list(*h); };
    try {
        co_return co_await zel::blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(internal_error(std::current_exception()));
    }
}

}  // namespace

Json pinned_conversation_ids(const Json& items) {
    Json ids = Json::array();
    for (const auto& item : items) {
        auto pinned = item.find("pinned");
        auto id = item.find("conversation_id");
        if (pinned == item.end() || !pinned->is_boolean() || !pinned->get<bool>()) continue;
        if (id == item.end() || !id->is_string()) continue;
        ids.push_back(*id);
    }
    return ids;
}

std::expected<Json, RpcError> conversation_list(const ConversationRpcHandles& handles) {
    auto summaries = handles.conversations.list();
    if (!summaries) return std::unexpected(internal_rpc_error(summaries.error()));
    Json items = Json::array();
    try {
        for (const auto& summary : *summaries) items.push_back(summary_to_json(summary));
    } catch (const Json::exception& e) {
        return std::unexpected(internal_rpc_error(e));
    }
    Json pinned = pinned_conversation_ids(items);
    auto selection = handles.ui_selection.snapshot();
    Json active = selection.active_conversation ? Json(*selection.active_conversation) : Json(nullptr);
    Json list = Json::object();
    list["items"] = std::move(items);
    list["active_conversation"] = active;
    list["active_conversation_id"] = std::move(active);
    list["active_view"] = std::move(selection.active_view);
    list["pinned_conversations"] = std::move(pinned);
    list["revision"] = handles.list_revision->load();
    list["transport"] = "rpc";
    return list;
}

void add_list_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "conversation.list", list_method);
}

}  // namespace zel::server::conversation_rpc
