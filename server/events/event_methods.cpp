/*
 * Maps adapter event types to "conversation." notification methods through a constant table of 40
 * pairs kept sorted by type. A lookup normalizes the type and then binary-searches the table. Some
 * types share a method: assistant_end and assistant_finalize both map to
 * conversation.message.final, and likewise the two reasoning types.
 */
#include "server/events/event_methods.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/text.hpp"

namespace zel::server::events {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Sorted by event type, so a lookup is a binary search.
constexpr std::array<Row, 40> kMethods{{
    {"activity", "conversation.activity"},
    {"approval", "conversation.approval.request"},
    {"approval_handoff", "conversation.approval.handoff"},
    {"assistant_delta", "conversation.message.delta"},
    {"assistant_end", "conversation.message.final"},
    {"assistant_finalize", "conversation.message.final"},
    {"command_result", "conversation.command.result"},
    {"context_compacted", "conversation.context.compacted"},
    {"diff", "conversation.diff"},
    {"diff_declined", "conversation.diff.declined"},
    {"draft_selection_update", "conversation.draft.selection.updated"},
    {"draft_update", "conversation.draft.updated"},
    {"error", "conversation.error"},
    {"list_updated", "conversation.list.updated"},
    {"mention_insert", "conversation.mention.inserted"},
    {"message", "conversation.user.message"},
    {"meta_updated", "conversation.meta.updated"},
    {"mode", "conversation.mode.changed"},
    {"plan", "conversation.plan"},
    {"plan_state", "conversation.plan.state"},
    {"plan_update", "conversation.plan.update"},
    {"preview_updated", "conversation.preview.updated"},
    {"reasoning_delta", "conversation.reasoning.delta"},
    {"reasoning_end", "conversation.reasoning.final"},
    {"reasoning_finalize", "conversation.reasoning.final"},
    {"search", "conversation.search"},
    {"shell_begin", "conversation.command.begin"},
    {"shell_delta", "conversation.command.delta"},
    {"shell_end", "conversation.command.end"},
    {"status", "conversation.status"},
    {"subagent_end", "conversation.subagent.end"},
    {"subagent_start", "conversation.subagent.start"},
    {"thought", "conversation.thought"},
    {"token_count", "conversation.token.updated"},
    {"tool_begin", "conversation.tool.begin"},
    {"tool_delta", "conversation.tool.delta"},
    {"tool_end", "conversation.tool.end"},
    {"tool_interaction", "conversation.tool.interaction"},
    {"view", "conversation.view"},
    {"warning", "conversation.warning"},
}};

// Compilation fails if an added row breaks the order, which lower_bound depends on.
static_assert(std::ranges::is_sorted(kMethods, {}, &Row::first));

}  // namespace

std::optional<std::string_view> notification_method_for_event_type(std::string_view event_type) {
    // For example "  Tool_Begin " becomes "tool_begin", which maps to conversation.tool.begin.
    std::string type = text::ascii_lower(text::trim_white_space(event_type));
    // A blank type returns nothing without searching.
    if (type.empty()) return std::nullopt;
    auto it = std::ranges::lower_bound(kMethods, std::string_view(type), {}, &Row::first);
    // lower_bound lands on the first row not less than the type, so an exact match is still
    // required: "tool" lands on "tool_begin" and is refused.
    if (it == kMethods.end() || it->first != type) return std::nullopt;
    return it->second;
}

bool should_skip_adapter_event_type(std::string_view event_type) {
    // "message" also has a row in the table; this check is separate from that lookup.
    return text::iequals_ascii(text::trim_white_space(event_type), "message");
}

}  // namespace zel::server::events
