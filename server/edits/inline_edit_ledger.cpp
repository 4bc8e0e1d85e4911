#include "server/edits/inline_edit_ledger.hpp"

#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/text_hash.hpp"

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

// A source as one text that keeps its fields apart: each absent field is a
// 0 byte, each present one a 1 byte, its length and its bytes.
std::string source_key(const InlineEditSource& s) {
    std::string key;
    for (const auto* field : {&s.conversation_id, &s.session_id, &s.thread_id, &s.project_path}) {
        if (!*field) {
            key.push_back('\0');
            continue;
        }
        key.push_back('\1');
        key += std::to_string((*field)->size());
        key.push_back(':');
        key += **field;
    }
    return key;
}

Json source_json(const InlineEditSource& s) {
    return Json{
        {"conversationId", json::optional_text(s.conversation_id)},
        {"sessionId", json::optional_text(s.session_id)},
        {"threadId", json::optional_text(s.thread_id)},
        {"projectPath", json::optional_text(s.project_path)},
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

// The records in ledger order, with indexes by source and edit id, by source,
// by document and by edit id, so each operation touches only the records it
// names. `store` and `erase` alone change them, and keep them in step.
struct InlineAgentEditLedger::Inner {
    struct Entry {
        uint64_t seq = 0;  // ledger order; kept when a publish replaces the record
        std::string source_key;
        InlineAgentEditRecord record;
    };
    using Entries = std::list<Entry>;
    using Pos = Entries::iterator;
    // Some of the records, in ledger order.
    using Subset = std::map<uint64_t, Pos>;

    std::mutex lock;
    uint64_t ledger_revision = 0;
    uint64_t next_seq = 0;
    Entries entries;
    TextMap<Pos> by_source_and_id;  // source_key + edit id
    TextMap<Subset> by_source;
    TextMap<Subset> by_uri;
    TextMap<Subset> by_edit_id;

    void bump() { ledger_revision = saturating_increment(ledger_revision); }

    static void index(TextMap<Subset>& map, const std::string& key, Pos pos) { map[key].emplace(pos->seq, pos); }

    static void unindex(TextMap<Subset>& map, const std::string& key, uint64_t seq) {
        auto it = map.find(key);
        if (it == map.end()) return;
        it->second.erase(seq);
        if (it->second.empty()) map.erase(it);
    }

    static const Subset* subset(const TextMap<Subset>& map, std::string_view key) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }

    // Stores a record in the place of the one with its source and edit id,
    // else at the end.
    void store(InlineAgentEditRecord record) {
        std::string skey = source_key(record.source);
        std::string key = skey + record.edit_id;
        if (auto found = by_source_and_id.find(key); found != by_source_and_id.end()) {
            Pos pos = found->second;
            if (pos->record.uri != record.uri) {
                unindex(by_uri, pos->record.uri, pos->seq);
                pos->record = std::move(record);
                index(by_uri, pos->record.uri, pos);
            } else {
                pos->record = std::move(record);
            }
            return;
        }
        Pos pos = entries.insert(entries.end(), Entry{next_seq++, std::move(skey), std::move(record)});
        by_source_and_id.emplace(std::move(key), pos);
        index(by_source, pos->source_key, pos);
        index(by_uri, pos->record.uri, pos);
        index(by_edit_id, pos->record.edit_id, pos);
    }

    void erase(Pos pos) {
        by_source_and_id.erase(pos->source_key + pos->record.edit_id);
        unindex(by_source, pos->source_key, pos->seq);
        unindex(by_uri, pos->record.uri, pos->seq);
        unindex(by_edit_id, pos->record.edit_id, pos->seq);
        entries.erase(pos);
    }

    void erase_source(const InlineEditSource& source) {
        const Subset* doomed = subset(by_source, source_key(source));
        if (!doomed) return;
        Subset copy = *doomed;  // erasing changes the index walked
        for (auto& [seq, pos] : copy) erase(pos);
    }

    // The records a filter matches, in ledger order, looked up through an
    // index when the filter names an edit id or a document.
    std::vector<Pos> matching(const RecordFilter& filter) {
        std::vector<Pos> out;
        if (filter.edit_id || filter.uri) {
            const Subset* candidates = filter.edit_id ? subset(by_edit_id, *filter.edit_id) : subset(by_uri, *filter.uri);
            if (candidates)
                for (const auto& [seq, pos] : *candidates)
                    if (filter.matches(pos->record)) out.push_back(pos);
        } else {
            for (Pos pos = entries.begin(); pos != entries.end(); ++pos)
                if (filter.matches(pos->record)) out.push_back(pos);
        }
        return out;
    }

    // The document-state reply for `uri`: the records of that document that
    // the params' filters match, and the same edits grouped by source.
    Json document_state_from_records(const std::string& uri, const Json& params) const {
        RecordFilter filter(params);
        Json edits = Json::array();
        std::map<InlineEditSource, Json> by_source_order;
        if (const Subset* candidates = subset(by_uri, uri)) {
            for (const auto& [seq, pos] : *candidates) {
                const auto& record = pos->record;
                if (!filter.matches(record)) continue;
                edits.push_back(record.edit);
                auto [slot, fresh] = by_source_order.try_emplace(record.source, Json::array());
                slot->second.push_back(record.edit);
            }
        }
        Json sources = Json::array();
        for (auto& [source, source_edits] : by_source_order) {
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
            {"projectPath", json::optional_text(string_from_object(params, {"projectPath", "project_path"}))},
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
    if (const auto* candidates = Inner::subset(inner_->by_edit_id, *edit_id)) {
        for (const auto& [seq, pos] : *candidates) {
            auto& r = pos->record;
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
    size_t before = inner_->entries.size();
    if (uris.empty()) {
        for (auto pos : inner_->matching(filter)) inner_->erase(pos);
    } else {
        // Gathered first: a URI listed twice must not erase a record twice.
        Inner::Subset doomed;
        for (const auto& uri : uris) {
            if (const auto* candidates = Inner::subset(inner_->by_uri, uri))
                for (const auto& [seq, pos] : *candidates)
                    if (filter.matches(pos->record)) doomed.emplace(seq, pos);
        }
        for (auto& [seq, pos] : doomed) inner_->erase(pos);
    }
    size_t removed = before - inner_->entries.size();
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
    for (auto pos : inner_->matching(filter)) edits.push_back(pos->record.edit);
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
