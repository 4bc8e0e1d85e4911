#include "server/edits/inline_edit_ledger.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "server/edits/agent_edit_ledger.hpp"

namespace zel::server::edits {

namespace {

using Json = nlohmann::json;

constexpr const char* kStaleMessage = "knownRevision does not match current edit revision";

// --- reading parameters -------------------------------------------------------

std::optional<std::string> uri_param(const Json& params) { return string_from_object(params, {"uri"}); }

// An edit's own id (in a published edit object, and in decide's params).
std::optional<std::string> edit_id_param(const Json& object) {
    return string_from_object(object, {"editId", "edit_id", "id"});
}

// The edit id as a filter also answers to the tracked diff's id.
std::optional<std::string> edit_id_filter_param(const Json& params) {
    return string_from_object(params, {"editId", "edit_id", "diffId", "diff_id", "id"});
}

std::optional<std::string> hunk_id_of(const Json& hunk) { return string_from_object(hunk, {"hunkId", "hunk_id", "id"}); }

std::optional<uint64_t> integer_param(const Json& params, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (auto n = json::non_negative_integer(params, key)) return n;
    }
    return std::nullopt;
}

// The texts of `uris`, trimmed, blanks left out; any other value is no list.
std::vector<std::string> uri_list(const Json& params) {
    std::vector<std::string> out;
    if (!params.is_object()) return out;
    auto it = params.find("uris");
    if (it == params.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (auto text = json::usable_text(element)) out.push_back(std::move(*text));
    }
    return out;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

uint64_t saturating_increment(uint64_t n) { return n == std::numeric_limits<uint64_t>::max() ? n : n + 1; }

// --- records --------------------------------------------------------------------

struct InlineAgentEditRecord {
    InlineEditSource source;  // from the publish call's params, not the edit
    std::string uri;
    std::string edit_id;
    uint64_t revision = 0;
    Json edit;  // what readers receive
};

// What a request's params select: a document, an edit id and the source
// fields they carry. Absent parts do not filter.
struct RecordFilter {
    std::optional<std::string> uri;
    std::optional<std::string> edit_id;
    InlineEditSource source;

    explicit RecordFilter(const Json& params)
        : uri(uri_param(params)), edit_id(edit_id_filter_param(params)), source(inline_source_from_params(params)) {}

    static bool field_matches(const std::optional<std::string>& wanted, const std::optional<std::string>& have) {
        return !wanted || (have && *have == *wanted);
    }

    bool matches_source(const InlineEditSource& s) const {
        return field_matches(source.conversation_id, s.conversation_id) &&
               field_matches(source.session_id, s.session_id) && field_matches(source.thread_id, s.thread_id) &&
               field_matches(source.project_path, s.project_path);
    }

    bool matches(const InlineAgentEditRecord& r) const {
        return field_matches(uri, r.uri) && field_matches(edit_id, r.edit_id) && matches_source(r.source);
    }
};

Json source_json(const InlineEditSource& s) {
    return Json{
        {"conversationId", optional_text(s.conversation_id)},
        {"sessionId", optional_text(s.session_id)},
        {"threadId", optional_text(s.thread_id)},
        {"projectPath", optional_text(s.project_path)},
    };
}

// An edit checked and completed before the ledger is locked; only its
// revision may still depend on the ledger (the publish call's revision).
struct PreparedEdit {
    std::string uri;
    std::string edit_id;
    Json edit;
};

Result<PreparedEdit> prepare_edit(const Json& element, const Json& params, const InlineEditSource& source) {
    if (!element.is_object()) return fail("each edit must be an object");
    auto uri = uri_param(element);
    if (!uri) uri = uri_param(params);
    if (!uri) return fail("edit.uri is required");
    auto edit_id = edit_id_param(element);
    if (!edit_id) return fail("edit.editId is required");

    Json edit = element;
    auto put_source = [&edit](const char* key, const std::optional<std::string>& value) {
        if (value) edit[key] = *value;
    };
    put_source("conversationId", source.conversation_id);
    put_source("sessionId", source.session_id);
    put_source("threadId", source.thread_id);
    put_source("projectPath", source.project_path);
    edit["uri"] = *uri;
    edit["editId"] = *edit_id;
    if (!edit.contains("state")) edit["state"] = "pending";
    if (auto hunks = edit.find("hunks"); hunks != edit.end() && hunks->is_array()) {
        for (auto& hunk : *hunks) {
            if (!hunk.is_object()) continue;
            if (auto id = hunk_id_of(hunk)) hunk["hunkId"] = *id;
            if (!hunk.contains("state")) hunk["state"] = "pending";
        }
    }
    return PreparedEdit{std::move(*uri), std::move(*edit_id), std::move(edit)};
}

}  // namespace

InlineEditSource inline_source_from_params(const Json& params) {
    return InlineEditSource{
        string_from_object(params, {"conversationId", "conversation_id"}),
        string_from_object(params, {"sessionId", "session_id"}),
        string_from_object(params, {"threadId", "thread_id"}),
        string_from_object(params, {"projectPath", "project_path"}),
    };
}

// The records in ledger order (a sequence number given when a record is
// first stored and kept when a publish replaces it), with indexes by source
// and edit id, by document and by edit id, kept in step by `store` and
// `erase` alone.
struct InlineAgentEditLedger::Inner {
    using Seqs = std::set<uint64_t>;

    std::mutex lock;
    uint64_t ledger_revision = 0;
    uint64_t next_seq = 0;
    std::map<uint64_t, InlineAgentEditRecord> records;
    // Ordered by source first, so one source's records are one range.
    std::map<std::pair<InlineEditSource, std::string>, uint64_t> by_source_and_id;
    std::map<std::string, Seqs, std::less<>> by_uri;
    std::map<std::string, Seqs, std::less<>> by_edit_id;

    void bump() { ledger_revision = saturating_increment(ledger_revision); }

    static void unindex(std::map<std::string, Seqs, std::less<>>& index, const std::string& key, uint64_t seq) {
        auto it = index.find(key);
        if (it == index.end()) return;
        it->second.erase(seq);
        if (it->second.empty()) index.erase(it);
    }

    // Stores a record in the place of the one with its source and edit id,
    // else at the end.
    void store(InlineAgentEditRecord record) {
        auto key = std::pair{record.source, record.edit_id};
        if (auto found = by_source_and_id.find(key); found != by_source_and_id.end()) {
            uint64_t seq = found->second;
            auto& old = records.at(seq);
            if (old.uri != record.uri) {
                unindex(by_uri, old.uri, seq);
                by_uri[record.uri].insert(seq);
            }
            old = std::move(record);
            return;
        }
        uint64_t seq = next_seq++;
        by_source_and_id.emplace(std::move(key), seq);
        by_uri[record.uri].insert(seq);
        by_edit_id[record.edit_id].insert(seq);
        records.emplace(seq, std::move(record));
    }

    void erase(uint64_t seq) {
        auto it = records.find(seq);
        if (it == records.end()) return;
        const auto& r = it->second;
        by_source_and_id.erase(std::pair{r.source, r.edit_id});
        unindex(by_uri, r.uri, seq);
        unindex(by_edit_id, r.edit_id, seq);
        records.erase(it);
    }

    void erase_source(const InlineEditSource& source) {
        std::vector<uint64_t> doomed;
        for (auto it = by_source_and_id.lower_bound(std::pair{source, std::string()});
             it != by_source_and_id.end() && it->first.first == source; ++it)
            doomed.push_back(it->second);
        for (uint64_t seq : doomed) erase(seq);
    }

    const Seqs* seqs(const std::map<std::string, Seqs, std::less<>>& index, std::string_view key) const {
        auto it = index.find(key);
        return it == index.end() ? nullptr : &it->second;
    }

    // The records a filter matches, in ledger order, looked up through an
    // index when the filter names a document or an edit id.
    std::vector<uint64_t> matching(const RecordFilter& filter) const {
        std::vector<uint64_t> out;
        auto take = [&](uint64_t seq) {
            if (filter.matches(records.at(seq))) out.push_back(seq);
        };
        if (filter.edit_id || filter.uri) {
            const Seqs* candidates = filter.edit_id ? seqs(by_edit_id, *filter.edit_id) : seqs(by_uri, *filter.uri);
            if (candidates)
                for (uint64_t seq : *candidates) take(seq);
        } else {
            for (const auto& [seq, record] : records) take(seq);
        }
        return out;
    }

    // The document-state reply for `uri`: the records of that document that
    // the params' filters match, and the same edits grouped by source.
    Json document_state_from_records(const std::string& uri, const Json& params) const {
        RecordFilter filter(params);
        Json edits = Json::array();
        std::map<InlineEditSource, Json> by_source;
        if (const Seqs* candidates = seqs(by_uri, uri)) {
            for (uint64_t seq : *candidates) {
                const auto& record = records.at(seq);
                if (!filter.matches(record)) continue;
                edits.push_back(record.edit);
                auto [slot, fresh] = by_source.try_emplace(record.source, Json::array());
                slot->second.push_back(record.edit);
            }
        }
        Json sources = Json::array();
        for (auto& [source, source_edits] : by_source) {
            Json entry = source_json(source);
            entry["edits"] = std::move(source_edits);
            sources.push_back(std::move(entry));
        }
        return document_state_reply(uri, params, false, std::move(sources), std::move(edits));
    }

    Json document_state_reply(const std::string& uri, const Json& params, bool not_modified, Json sources,
                              Json edits) const {
        return Json{
            {"ok", true},
            {"uri", uri},
            {"projectPath", optional_text(string_from_object(params, {"projectPath", "project_path"}))},
            {"ledgerRevision", ledger_revision},
            {"notModified", not_modified},
            {"sources", std::move(sources)},
            {"edits", std::move(edits)},
            {"transport", "rpc"},
        };
    }
};

InlineAgentEditLedger::InlineAgentEditLedger() : inner_(std::make_shared<Inner>()) {}

Result<Json> InlineAgentEditLedger::publish(const Json& params) const {
    InlineEditSource source = inline_source_from_params(params);
    bool replace = params.is_object() && params.contains("replace") && params["replace"] == true;
    const Json* edits = nullptr;
    if (params.is_object()) {
        auto it = params.find("edits");
        if (it != params.end() && it->is_array()) edits = &*it;
    }
    if (!edits) return fail("edits is required");

    // Everything that can fail happens here, before the lock: a publish that
    // fails has changed nothing, not even the revision.
    std::vector<PreparedEdit> prepared;
    prepared.reserve(edits->size());
    for (const auto& element : *edits) {
        auto edit = prepare_edit(element, params, source);
        if (!edit) return fail(std::move(edit.error()));
        prepared.push_back(std::move(*edit));
    }

    std::lock_guard guard(inner_->lock);
    inner_->bump();
    const uint64_t revision = inner_->ledger_revision;
    if (replace) inner_->erase_source(source);

    uint64_t accepted = 0, visible = 0;
    Json affected = Json::array();
    std::set<std::string_view> seen_uris;
    for (auto& p : prepared) {
        // A publisher's own revision is kept; an edit without one (or with a
        // negative or fractional one) takes this call's ledger revision.
        uint64_t edit_revision = json::non_negative_integer(p.edit, "revision").value_or(revision);
        p.edit["revision"] = edit_revision;
        const Json& state = p.edit["state"];
        if (state.is_string() && state.get_ref<const std::string&>() == "accepted") ++accepted;
        else ++visible;
        if (seen_uris.insert(p.uri).second) affected.push_back(p.uri);
        inner_->store(InlineAgentEditRecord{source, p.uri, p.edit_id, edit_revision, std::move(p.edit)});
    }

    Json reply = source_json(source);
    reply["ok"] = true;
    reply["ledgerRevision"] = revision;
    reply["acceptedCount"] = accepted;
    reply["visibleCount"] = visible;
    reply["affectedUris"] = std::move(affected);
    reply["transport"] = "rpc";
    return reply;
}

Result<Json> InlineAgentEditLedger::decide(const Json& params) const {
    auto decision = string_from_object(params, {"decision"});
    if (!decision) return fail("decision is required");
    std::string decided;
    if (*decision == "accept" || *decision == "accepted") decided = "accepted";
    else if (*decision == "reject" || *decision == "rejected") decided = "rejected";
    else return fail("decision must be accept or reject");
    auto uri = uri_param(params);
    auto edit_id = edit_id_param(params);
    if (!edit_id) return fail("editId is required");
    auto hunk_id = string_from_object(params, {"hunkId", "hunk_id"});
    auto known_revision = integer_param(params, {"knownRevision", "known_revision"});
    RecordFilter source_filter(params);

    std::lock_guard guard(inner_->lock);
    InlineAgentEditRecord* record = nullptr;
    if (const auto* candidates = inner_->seqs(inner_->by_edit_id, *edit_id)) {
        for (uint64_t seq : *candidates) {
            auto& r = inner_->records.at(seq);
            if ((!uri || r.uri == *uri) && source_filter.matches_source(r.source)) {
                record = &r;
                break;
            }
        }
    }
    if (!record) return fail("edit not found");

    inner_->bump();
    const uint64_t revision = inner_->ledger_revision;
    // A decision made on an older revision of the edit is not applied: the
    // user saw something else than what is stored now.
    bool stale = known_revision && *known_revision != record->revision;
    const std::string state = stale ? "stale" : decided;
    auto mark = [&](Json& object) {
        object["state"] = state;
        if (stale) object["message"] = kStaleMessage;
        else object.erase("message");
    };
    record->revision = revision;
    record->edit["revision"] = revision;
    mark(record->edit);
    if (hunk_id) {
        if (auto hunks = record->edit.find("hunks"); hunks != record->edit.end() && hunks->is_array()) {
            for (auto& hunk : *hunks) {
                if (hunk.is_object() && hunk_id_of(hunk) == hunk_id) mark(hunk);
            }
        }
    }
    return inner_->document_state_from_records(record->uri, params);
}

Result<Json> InlineAgentEditLedger::clear(const Json& params) const {
    RecordFilter filter(params);
    auto uris = uri_list(params);

    std::lock_guard guard(inner_->lock);
    size_t before = inner_->records.size();
    std::vector<uint64_t> doomed;
    if (uris.empty()) {
        doomed = inner_->matching(filter);
    } else {
        for (const auto& uri : uris) {
            if (const auto* candidates = inner_->seqs(inner_->by_uri, uri))
                for (uint64_t seq : *candidates)
                    if (filter.matches(inner_->records.at(seq))) doomed.push_back(seq);
        }
    }
    for (uint64_t seq : doomed) inner_->erase(seq);  // a URI listed twice erases nothing twice
    size_t removed = before - inner_->records.size();
    if (removed > 0) inner_->bump();
    return Json{
        {"ok", true},
        {"ledgerRevision", inner_->ledger_revision},
        {"removedCount", removed},
        {"transport", "rpc"},
    };
}

Result<Json> InlineAgentEditLedger::list(const Json& params) const {
    RecordFilter filter(params);
    std::lock_guard guard(inner_->lock);
    Json edits = Json::array();
    for (uint64_t seq : inner_->matching(filter)) edits.push_back(inner_->records.at(seq).edit);
    size_t count = edits.size();
    return Json{
        {"ok", true},
        {"ledgerRevision", inner_->ledger_revision},
        {"edits", std::move(edits)},
        {"count", count},
        {"transport", "rpc"},
    };
}

Result<Json> InlineAgentEditLedger::document_state(const Json& params) const {
    auto uri = uri_param(params);
    if (!uri) return fail("uri is required");
    auto known = integer_param(params, {"knownLedgerRevision", "known_ledger_revision"});

    std::lock_guard guard(inner_->lock);
    if (known && *known >= inner_->ledger_revision)
        return inner_->document_state_reply(*uri, params, true, Json::array(), Json::array());
    return inner_->document_state_from_records(*uri, params);
}

}  // namespace zel::server::edits
