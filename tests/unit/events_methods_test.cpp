/*
 * Checks the mapping from adapter event types to notification method names, and the one type that
 * is skipped. A type is trimmed of Unicode white space and only ASCII A to Z are lowered, then it
 * must match a table row exactly. Plurals, prefixes, inner spaces and look-alike characters find
 * no row. Several types share a method, such as the end and finalize forms of assistant and
 * reasoning.
 */
#include "server/events/event_methods.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zel::server::events {
namespace {

// Every row of the vocabulary, then the spellings that must (and must not)
// reach a row.
TEST(AdapterEventMethods, TypeTable) {
    // Each row gives a type and its expected method; nullopt means the type must reach no row.
    struct Case {
        std::string type;
        std::optional<std::string> method;
    } cases[] = {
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
        // Trimmed (Unicode white space) and ASCII-lowered first.
        {" DIFF\t", "conversation.diff"},
        {"Diff", "conversation.diff"},
        {"\u3000Shell_Begin\u00a0", "conversation.command.begin"},
        // No row of their own.
        {"shell", std::nullopt},
        {"command", std::nullopt},
        {"diffs", std::nullopt},
        {"tool", std::nullopt},
        {"", std::nullopt},
        {" \t\u3000", std::nullopt},
        {"shell_\xe2\x80\x8b" "begin", std::nullopt},
        // Only A to Z are lowered: the Kelvin sign folds to "k" under
        // Unicode rules, but is no ASCII letter.
        {"to\xe2\x84\xaan_count", std::nullopt},
        {"tool begin", std::nullopt},
    };
    // The lookup result is converted to an optional string so it compares directly with the rows,
    // including the nullopt ones.
    for (const auto& c : cases) {
        auto got = notification_method_for_event_type(c.type);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.method) << "type '" << c.type << "'";
    }
}

// should_skip_adapter_event_type applies the same trimming and ASCII lowering as the lookup, and
// then accepts only "message". That type also has its own row in the table above. Plural, prefixed
// or suffixed forms, other delta types, the empty string and an inner space are not skipped.
TEST(AdapterEventMethods, OnlyTheUserMessageIsSkipped) {
    for (const char* type : {"message", "MESSAGE", " Message\t", "\u3000message"})
        EXPECT_TRUE(should_skip_adapter_event_type(type)) << type;
    for (const char* type : {"messages", "user_message", "message_delta", "assistant_delta", "", "mess age"})
        EXPECT_FALSE(should_skip_adapter_event_type(type)) << type;
}

}  // namespace
}  // namespace zel::server::events
