#include "server/host/mentions.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/conversation_rpc/draft_methods.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/host/host_payloads.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kMentionInserted = "conversation.mention.inserted";
constexpr std::string_view kDraftUpdated = "conversation.draft.updated";
constexpr std::string_view kEnvelopeStart = "\x1eQUILL_MENTION ";
constexpr char kEnvelopeEnd = '\x1f';
constexpr size_t kContentLines = 20;

// What the steps under the composer gate leave for the caller: the reply,
// and for a mention that went into the stored draft, what the clients are
// to be told of it.
struct MentionDone {
    Json result;
    std::optional<ConversationMeta> meta;
    ComposerSyncSnapshot composer;
};

std::optional<std::string> requested_conversation(const Json& params) {
    return first_string_field(params, {"conversation_id", "conversationId"});
}

// The conversation the mention goes to: the one the host names, else the
// one its focused window shows (while it still exists), else the one the
// web client selected. Each passes the store's id guard before its files
// are read; the id the guard gives is the one used from here on.
Result<std::string> target_conversation(const HostHandles& host, const Json& params,
                                        const UiSelectionSnapshot& selection) {
    if (auto requested = requested_conversation(params)) return safe_conversation_id(*requested);
    if (auto focused = host.focused_window.conversation_id()) {
        auto id = safe_conversation_id(*focused);
        if (!id) return fail(std::move(id.error()));
        auto meta = host.conversations.load_meta_if_exists(*id);
        if (!meta) return fail(std::move(meta.error()));
        if (*meta) return std::move(*id);
        log::warn(kSidebarLog, "focused sidebar window conversation is stale; falling back to active conversation",
                  {{"conversation_id", *focused}});
    }
    if (selection.active_conversation) return safe_conversation_id(*selection.active_conversation);
    return fail("no active conversation selected");
}

// Every step up to the draft's bookkeeping, in one go without suspending:
// the composer gate is a plain mutex, held from the author look-up to the
// bookkeeping, so nothing in between may wait. Blocking (meta.json).
Result<MentionDone> mention_steps(const HostHandles& host, const sio::Server* io, const Json& params) {
    // 1.
    auto path = string_field(params, "path");
    if (!path) return fail("missing mention path");
    if (path->find('`') != std::string::npos) return fail("mention path cannot contain backticks");
    // 2 to 6.
    const UiSelectionSnapshot selection = host.ui_selection.snapshot();
    auto target = target_conversation(host, params, selection);
    if (!target) return fail(std::move(target.error()));
    auto meta = host.conversations.load_meta_if_exists(*target);
    if (!meta) return fail(std::move(meta.error()));
    if (!*meta) return fail("conversation not found: " + *target);

    // 7, 8.
    const auto line = int_field(params, "lineNo");
    const auto end_line = int_field(params, "endLineNo");
    const auto col = int_field(params, "col");
    const auto end_col = int_field(params, "endCol");
    auto content_it = params.find("content");
    const auto content = truncated_content(content_it == params.end() ? nullptr : &*content_it);
    const std::string operation_id = host.composer.next_operation_id();

    Json mention = Json::object();
    mention["type"] = "mention_insert";
    mention["path"] = *path;
    mention["operation_id"] = operation_id;
    mention["conversation_id"] = *target;
    insert_optional_number(mention, "lineNo", line);
    insert_optional_number(mention, "endLineNo", end_line);
    insert_optional_number(mention, "col", col);
    insert_optional_number(mention, "endCol", end_col);
    if (content) mention["content"] = *content;

    MentionDone done;
    done.result = Json{{"ok", true}, {"conversation_id", *target}, {"path", *path}, {"operation_id", operation_id}};

    // 9 to 13. The author's editor inserts it at its own caret; an author
    // that has gone gives up its authorship, and the mention goes into the
    // stored draft instead.
    auto gate = host.composer.mutation_guard();
    if (auto owner = host.composer.owner_socket_id(*target)) {
        if (emit_rpc_notification_to_socket(io, conversation_rpc::namespace_path, *owner, kMentionInserted,
                                            std::move(mention))) {
            done.result["queued"] = false;
            return done;
        }
        host.composer.remove_socket(*owner);
    }

    // 14 to 17. Appended to the draft, the caret after it.
    std::string envelope = encode_draft_mention_envelope(*path, line, end_line, col, end_col, content);
    std::string draft = append_mention_to_draft((*meta)->draft.value_or(std::string()), envelope);
    const uint64_t caret = utf16_length(draft);
    auto written = host.conversations.set_draft(*target, std::move(draft), ComposerSelection{caret, caret});
    if (!written) return fail(std::move(written.error()));
    done.composer = host.composer.note_server_draft(*target, caret, caret, written->draft_revision);
    done.meta = std::move(*written);
    done.result["queued"] = true;
    return done;
}

}  // namespace

asio::awaitable<Result<Json>> process_mention(Handles host, Json params) {
    std::shared_ptr<const sio::Server> io = host->server();
    auto job = [host, io, params = std::move(params)]() -> Result<MentionDone> {
        try {
            return mention_steps(*host, io.get(), params);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    auto done = co_await zel::blocking(std::move(job));
    if (!done) co_return fail(std::move(done.error()));
    // 18. Told after the gate is released.
    if (done->meta && io)
        conversation_rpc::emit_rpc_notification_to_namespace(
            *io, kDraftUpdated, conversation_rpc::draft_updated_event(*done->meta, done->composer));
    co_return std::move(done->result);
}

std::optional<std::string> truncated_content(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view text = value->get_ref<const std::string&>();
    // Lines as the editor shows them: a CR right before an LF is part of the
    // break, and a final break starts no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (lines.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < lines.size() && i < kContentLines; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    if (lines.size() > kContentLines) out += fmt::format("\n... (truncated, {} total lines)", lines.size());
    return out;
}

std::string encode_draft_mention_envelope(std::string_view path, std::optional<int64_t> line,
                                          std::optional<int64_t> end_line, std::optional<int64_t> col,
                                          std::optional<int64_t> end_col, const std::optional<std::string>& content) {
    // The record's members keep this order; the web client's parser reads
    // numbers as texts.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["path"] = path;
    auto put = [&record](const char* key, std::optional<int64_t> value) {
        if (value && *value > 0) record[key] = std::to_string(*value);
    };
    put("line", line);
    put("endLine", end_line);
    put("col", col);
    put("endCol", end_col);
    if (content && !content->empty()) record["content"] = *content;
    // Control characters in strings are escaped, so neither separator can
    // occur inside the record.
    std::string out(kEnvelopeStart);
    out += record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += kEnvelopeEnd;
    return out;
}

std::string append_mention_to_draft(std::string draft, std::string_view envelope) {
    if (!draft.empty() && !draft.ends_with(' ') && !draft.ends_with('\n') && !draft.ends_with('\t')) draft += ' ';
    draft += envelope;
    draft += ' ';
    return draft;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        size_t n = text::decode_utf8(text, i, c);
        if (n == 0) {
            ++units;
            ++i;
            continue;
        }
        units += c >= 0x10000 ? 2 : 1;
        i += n;
    }
    return units;
}

void insert_optional_number(Json& object, std::string_view key, std::optional<int64_t> value) {
    if (value) object[std::string(key)] = *value;
}

bool emit_rpc_notification_to_socket(const sio::Server* io, std::string_view nsp, std::string_view socket_id,
                                     std::string_view method, Json params) {
    if (!io) return false;
    auto space = io->of(nsp);
    if (!space) return false;
    auto socket = space->get(socket_id);
    if (!socket) return false;
    jsonrpc::Notification notification{std::string(jsonrpc::version), std::string(method), std::move(params)};
    return socket->emit("rpc.notify", jsonrpc::to_ordered_json(notification)).has_value();
}

}  // namespace zel::server::host
