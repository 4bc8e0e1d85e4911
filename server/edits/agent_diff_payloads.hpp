// What a tracked agent diff becomes on its way to the host's sidebar and
// editor and into the inline edit ledger: the sidebar's file-edit notice, the
// inline publish payload with the diff cut into hunks (one per run of changed
// lines, which the editor offers one by one), the clear payload and the
// document-state parameters. Pure functions: each builds a new JSON object.
//
// Optional keys are left out when their value is absent, never written as
// null. A diff with neither `abs` nor `path` has no file URI, and then no
// inline payload at all.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/edits/agent_edit_ledger.hpp"

namespace zel::server::edits {

// "file://" and `abs` (else `path`) with each space written "%20"; nothing
// else is escaped, and a relative path stays relative.
std::optional<std::string> file_uri(const TrackedAgentDiff& diff);

// The params of the host's "sidebar.file.edit" (snake_case keys).
nlohmann::json sidebar_payload(const TrackedAgentDiff& diff);

// The params of InlineAgentEditLedger::publish: one pending edit at revision
// 1 carrying the diff's hunks (or one fallback hunk when it has none).
std::optional<nlohmann::json> inline_publish_payload(const TrackedAgentDiff& diff);

// The params of InlineAgentEditLedger::clear that select this diff's edit.
std::optional<nlohmann::json> inline_clear_payload(const TrackedAgentDiff& diff);

// The params of InlineAgentEditLedger::document_state for the diff's file.
std::optional<nlohmann::json> inline_document_state_params(const TrackedAgentDiff& diff);

// {startLineNumber, startColumn 1, endLineNumber (never before the start),
// endColumn 1}.
nlohmann::json inline_range(uint64_t start_line, uint64_t end_line);

// One side of a hunk header without its sign ("12,4", "7"): the start (0
// read as 1) and the count (1 when missing or unreadable; 0 stays 0), or
// nothing when the start is not a number.
std::optional<std::pair<uint64_t, uint64_t>> parse_range_part(std::string_view text);

// Appends to `hunks` the hunk objects of `diff_text`, numbering them
// "<diff_id>:hunk-<n>" on from `ordinal`, which is advanced.
void inline_hunks_from_diff(std::string_view diff_id, std::string_view diff_text, nlohmann::json& hunks,
                            uint64_t& ordinal);

// "N addition(s), M deletion(s)" from the diff's own counts.
std::string diff_description(const TrackedAgentDiff& diff);

}  // namespace zel::server::edits
