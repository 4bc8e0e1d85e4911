/*
 * Filters and stores adapter transcript records. persist_adapter_transcript_records takes live
 * records: each is resolved to its conversation, dropped by the skip rule or stripped of the
 * hydration marker, given captured shell output and sanitized, then grouped into runs of
 * consecutive records of one conversation, each run stored through the live projection.
 * persist_import_transcript_batch applies the same per-record steps to an import batch but stores
 * everything with one conversation-store append and stops at the first capture failure.
 */
#include "server/events/transcript_records.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/events/event_values.hpp"
#include "server/projection/card_size_policy.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;
using jsonrpc::RpcError;

// Erased from every kept row before it is stored, so the marker never reaches the transcript.
constexpr std::string_view kHydratedHistory = "_hydrated_history";

}  // namespace

bool should_skip_adapter_transcript_entry(const Json& entry) {
    if (!entry.is_object()) return false;
    auto role = entry.find("role");
    if (role == entry.end() || !role->is_string()) return false;
    // Role " User " counts as a user record; any other role, or a non-string one, is kept.
    if (!text::iequals_ascii(text::trim_white_space(role->get_ref<const std::string&>()), "user")) return false;
    auto hydrated = entry.find(kHydratedHistory);
    // A marker that is not a boolean is ignored, and the user record is skipped.
    if (hydrated != entry.end() && hydrated->is_boolean()) return !hydrated->get<bool>();
    return true;
}

std::expected<StoredTranscriptRecords, RpcError> persist_adapter_transcript_records(
    const conversation_rpc::ConversationRpcHandles& handles, std::vector<Json> entries) {
    StoredTranscriptRecords out;
    std::string run_id;
    std::vector<Json> run;
    // std::exchange empties the buffer even when the append fails, so a failed run's rows are
    // dropped, not carried into the next run; `count` is taken before that move.
    auto store_run = [&] {
        if (run.empty()) return;
        const std::size_t count = run.size();
        auto stored = handles.turn_projections.append_transcript_rows_and_acknowledge(handles.conversations, run_id,
                                                                                      std::exchange(run, {}));
        if (!stored) {
            out.failures.push_back(rpc::internal_rpc_error(stored.error()));
            return;
        }
        out.runs.push_back(StoredTranscriptRun{run_id, count, std::move(stored->second)});
    };
    for (Json& entry : entries) {
        // Entries without a usable conversation object are dropped without a failure.
        auto named = adapter_conversation_object(std::move(entry));
        if (!named) continue;
        if (should_skip_adapter_transcript_entry(named->event)) continue;
        auto id = guarded_conversation_id(named->conversation_id);
        if (!id) {
            out.failures.push_back(std::move(id.error()));
            continue;
        }
        Json& row = named->event;
        row.erase(kHydratedHistory);
        if (auto captured = handles.shell_output.capture(*id, row); !captured) {
            out.failures.push_back(rpc::internal_rpc_error(captured.error()));
            continue;
        }
        sanitize_transcript_card_entry(row);
        // A change of conversation flushes the run so far: ids A, A, B, A give three appends, A
        // with 2 rows, B with 1, A with 1.
        if (*id != run_id) {
            store_run();
            run_id = std::move(*id);
        }
        run.push_back(std::move(row));
    }
    // Flushes the last run, which the loop leaves buffered.
    store_run();
    return out;
}

std::expected<void, RpcError> persist_import_transcript_batch(const conversation_rpc::ConversationRpcHandles& handles,
                                                              Json params) {
    auto batch_id = json::usable_text(params, "conversation_id");
    if (!batch_id) return std::unexpected(rpc::internal_rpc_error("import transcript batch is missing conversation_id"));
    auto records = params.find("records");
    if (records == params.end() || !records->is_array())
        return std::unexpected(rpc::internal_rpc_error("import transcript batch is missing records"));
    auto id = guarded_conversation_id(*batch_id);
    if (!id) return std::unexpected(std::move(id.error()));

    std::vector<Json> rows;
    rows.reserve(records->size());
    for (Json& record : *records) {
        if (!record.is_object()) continue;
        // The batch's id decides where the row goes; a row that names another
        // conversation keeps saying so.
        if (!record.contains("conversation_id")) record["conversation_id"] = *batch_id;
        if (should_skip_adapter_transcript_entry(record)) continue;
        record.erase(kHydratedHistory);
        // Returns at the first failure; rows prepared so far are discarded because the append
        // comes only after the loop.
        if (auto captured = handles.shell_output.capture(*id, record); !captured)
            return std::unexpected(rpc::internal_rpc_error(captured.error()));
        sanitize_transcript_card_entry(record);
        rows.push_back(std::move(record));
    }
    // A batch whose records were all skipped or non-objects writes nothing and succeeds.
    if (rows.empty()) return {};
    if (auto stored = handles.conversations.append_transcript_batch(*id, std::move(rows)); !stored)
        return std::unexpected(rpc::internal_rpc_error(stored.error()));
    return {};
}

}  // namespace zel::server::events
