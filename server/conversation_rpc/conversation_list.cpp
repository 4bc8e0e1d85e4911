#include "server/conversation_rpc/conversation_list.hpp"

#include <utility>

#include "base/msgpack.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kItems = "items";

asio::awaitable<Outcome> list_method(const ConversationRpcHandles& handles, rpc::Call&) {
    const ConversationRpcHandles* h = &handles;
    auto job = [h] { return conversation_list(*h); };
    try {
        co_return co_await zel::blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(internal_rpc_error(std::current_exception()));
    }
}

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every member of the list object but "items", with `extra` set over them
// (but over "items").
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
    head.erase(kItems);
    return head;
}

// The members of `head`, each written by `member(part, it)`, in ascending
// key order as in every map of this namespace: those that sort before
// "items", then those after it, so "items" can be spliced between.
// The parts are written before the list's buffer is sized, so it is sized
// once: it holds every conversation's summary, and each growth copies them
// all.
template <class Member>
std::pair<std::string, std::string> members_around_items(const Json& head, Member member) {
    std::string before, after;
    for (auto it = head.begin(); it != head.end(); ++it) member(it.key() < kItems ? before : after, it);
    return {std::move(before), std::move(after)};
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
    object[kItems] = std::move(items);
    return object;
}

void append_conversation_list_text(std::string& out, const ListSnapshot& list, const Json& extra) {
    auto [before, after] = members_around_items(list_head(list, extra), [](std::string& part, const auto& it) {
        part += json_text(Json(it.key()));
        part += ':';
        part += json_text(it.value());
        part += ',';
    });
    size_t items = 0;
    for (const auto& entry : list.items) items += entry->json.size() + 1;
    // Braces, the key "items" and its brackets, and an envelope's closing.
    out.reserve(out.size() + before.size() + after.size() + items + 32);
    out += '{';
    out += before;
    out += "\"items\":[";
    for (size_t i = 0; i < list.items.size(); ++i) {
        if (i) out += ',';
        out += list.items[i]->json;
    }
    out += ']';
    if (!after.empty()) {
        out += ',';
        out.append(after, 0, after.size() - 1);
    }
    out += '}';
}

void append_conversation_list_msgpack(std::string& out, const ListSnapshot& list, const Json& extra) {
    const Json head = list_head(list, extra);
    auto [before, after] = members_around_items(head, [](std::string& part, const auto& it) {
        Json::to_msgpack(Json(it.key()), part);
        Json::to_msgpack(it.value(), part);
    });
    size_t items = 0;
    for (const auto& entry : list.items) items += entry->msgpack.size();
    // The map's and the array's headers (5 bytes at most each) and the key "items".
    out.reserve(out.size() + before.size() + after.size() + items + 16);
    msgpack::append_map_header(out, head.size() + 1);
    out += before;
    Json::to_msgpack(Json(std::string(kItems)), out);
    msgpack::append_array_header(out, list.items.size());
    for (const auto& entry : list.items) out += entry->msgpack;
    out += after;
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
