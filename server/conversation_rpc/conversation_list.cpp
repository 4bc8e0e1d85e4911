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

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every member of the list object but "items", with `extra` set over them.
Json list_head(const ListSnapshot& list, const Json& extra) {
    Json active = list.selection.active_conversation ? Json(*list.selection.active_conversation) : Json(nullptr);
    Json pinned = Json::array();
    for (const auto& entry : list.items)
        if (entry->summary.meta.pinned) pinned.push_back(entry->summary.meta.conversation_id);
    Json head = Json::object();
    head["active_conversation"] = active;
    head["active_conversation_id"] = std::move(active);
    head["active_view"] = list.selection.active_view;
    head["pinned_conversations"] = std::move(pinned);
    head["revision"] = list.revision;
    head["transport"] = "rpc";
    for (const auto& [key, value] : extra.items()) head[key] = value;
    return head;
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

std::expected<ListSnapshot, RpcError> conversation_list_snapshot(const ConversationRpcHandles& handles) {
    auto items = handles.conversations.list_shared();
    if (!items) return std::unexpected(internal_rpc_error(items.error()));
    return ListSnapshot{std::move(*items), handles.ui_selection.snapshot(), handles.list_revision->load()};
}

Json conversation_list_json(const ListSnapshot& list, const Json& extra) {
    Json items = Json::array();
    for (const auto& entry : list.items) items.push_back(summary_to_json(entry->summary));
    Json object = list_head(list, extra);
    object["items"] = std::move(items);
    return object;
}

void append_conversation_list_text(std::string& out, const ListSnapshot& list, const Json& extra) {
    Json head = list_head(list, extra);
    head.erase("items");
    // Room for the items, the other members and an envelope's closing.
    size_t size = out.size() + 64;
    for (const auto& entry : list.items) size += entry->json.size() + 1;
    for (const auto& [key, value] : head.items()) size += key.size() + 64;
    out.reserve(size);
    out += '{';
    bool first = true;
    auto key = [&](const std::string& name) {
        if (!first) out += ',';
        first = false;
        out += json_text(Json(name));
        out += ':';
    };
    // The object's keys go in ascending byte order, as every JSON map of
    // this namespace: "items" takes its place among the others.
    bool items_written = false;
    auto write_items = [&] {
        key("items");
        out += '[';
        for (size_t i = 0; i < list.items.size(); ++i) {
            if (i) out += ',';
            out += list.items[i]->json;
        }
        out += ']';
        items_written = true;
    };
    for (auto it = head.begin(); it != head.end(); ++it) {
        if (!items_written && it.key() > "items") write_items();
        key(it.key());
        out += json_text(it.value());
    }
    if (!items_written) write_items();
    out += '}';
}

std::expected<Json, RpcError> conversation_list(const ConversationRpcHandles& handles) {
    auto list = conversation_list_snapshot(handles);
    if (!list) return std::unexpected(std::move(list.error()));
    try {
        return conversation_list_json(*list);
    } catch (const Json::exception& e) {
        return std::unexpected(internal_rpc_error(e));
    }
}

void add_list_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "conversation.list", list_method);
}

}  // namespace zel::server::conversation_rpc
