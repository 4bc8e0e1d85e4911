// The inline agent edit ledger: the agent edits the host's editor shows
// inline, per document, with the conversation and project they came from,
// their hunks and the user's accept or reject decisions. A ledger revision
// counts the changes, so a reader can ask whether anything changed since the
// revision it last saw. In memory only; it starts empty at revision 0.
//
// Every operation takes a JSON object of parameters (read leniently: a text
// parameter is the first of its keys holding a non-blank string, trimmed)
// and answers a JSON object with `ok` true and `transport` "rpc", or an error
// with a one-line message.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace zel::server::edits {

// Where an edit came from. Equal when all four fields are equal (absent only
// equals absent); ordered field by field, absent before any text, texts
// byte-wise.
struct InlineEditSource {
    std::optional<std::string> conversation_id;
    std::optional<std::string> session_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> project_path;

    auto operator<=>(const InlineEditSource&) const = default;
    bool operator==(const InlineEditSource&) const = default;
};

// The source a request's params name (conversationId/conversation_id, ...).
InlineEditSource inline_source_from_params(const nlohmann::json& params);

// A shared handle: copies see one ledger. One mutex guards it for the whole
// of each operation, so a publish, decide or clear is seen whole or not at
// all. Records are indexed by document, edit id and source, so an operation
// costs what it touches, not the size of the ledger.
class InlineAgentEditLedger {
public:
    InlineAgentEditLedger();

    // Stores the `edits` of one source (replacing a record of the same source
    // and edit id in place; with `replace` true first removing the source's
    // other records). Every edit is checked before anything changes, so a
    // publish that fails leaves the ledger and its revision as they were.
    Result<nlohmann::json> publish(const nlohmann::json& params) const;

    // Accepts or rejects one edit (and the named hunk); a `knownRevision` that
    // is not the edit's current one marks it "stale" instead. Answers the
    // document state of the edit's document.
    Result<nlohmann::json> decide(const nlohmann::json& params) const;

    // Removes the records the filters match (all of them with no filter).
    Result<nlohmann::json> clear(const nlohmann::json& params) const;

    // The edit objects the filters match, in ledger order.
    Result<nlohmann::json> list(const nlohmann::json& params) const;

    // One document's edits, grouped by source; `notModified` when the
    // caller's `knownLedgerRevision` is current.
    Result<nlohmann::json> document_state(const nlohmann::json& params) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server::edits
