/*
 * Converts conversation records between ConversationMeta and JSON text, and applies the rules that
 * fold new data into a record. each_field lists a record's fields once. Writing (RecordWriter,
 * meta_to_json), reading (FieldReader) and the duplicate-key check (field_keys) all walk that same
 * list, so a field added there reaches all three. Parsing refuses a byte order mark and duplicated
 * field keys before any field is read, and writing validates the id before a folder is made. The
 * update helpers take values from transcript rows and settings, and the check_* functions bound
 * text, settings and draft sizes.
 */
#include "server/conversations/conversation_meta.hpp"

#include <algorithm>
#include <concepts>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/conversations/json_text.hpp"
#include "server/conversations/store_util.hpp"

namespace zel::server {
namespace {

using namespace store_util;

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using text::ascii_lower;
using text::trim_white_space;

// --- the fields -----------------------------------------------------------------

// Calls `field(key, member)` for each field of the record, in declaration
// order (the order meta.json is written and read in); stops at the first
// failure.
template <class Meta, class Visit>
    requires std::same_as<std::remove_const_t<Meta>, ConversationMeta>
Result<> each_field(Meta& m, Visit&& field) {
    // RecordWriter emits keys in this order, so reordering these lines changes the key order of
    // every meta.json written afterwards; FieldReader looks keys up by name and is not affected.
    ZEL_TRY(field("conversation_id", m.conversation_id));
    ZEL_TRY(field("title", m.title));
    ZEL_TRY(field("agent_type", m.agent_type));
    ZEL_TRY(field("extension_id", m.extension_id));
    ZEL_TRY(field("thread_id", m.thread_id));
    ZEL_TRY(field("provider_session_id", m.provider_session_id));
    ZEL_TRY(field("cwd", m.cwd));
    ZEL_TRY(field("label", m.label));
    ZEL_TRY(field("alias", m.alias));
    ZEL_TRY(field("pinned", m.pinned));
    ZEL_TRY(field("pinned_order", m.pinned_order));
    ZEL_TRY(field("pending_approvals", m.pending_approvals));
    ZEL_TRY(field("pending_approvals_revision", m.pending_approvals_revision));
    ZEL_TRY(field("last_preview", m.last_preview));
    ZEL_TRY(field("status", m.status));
    ZEL_TRY(field("created_at", m.created_at));
    ZEL_TRY(field("updated_at", m.updated_at));
    ZEL_TRY(field("settings", m.settings));
    ZEL_TRY(field("draft", m.draft));
    ZEL_TRY(field("draft_revision", m.draft_revision));
    ZEL_TRY(field("draft_selection", m.draft_selection));
    ZEL_TRY(field("ask_user_msg_counter", m.ask_user_msg_counter));
    ZEL_TRY(field("next_transcript_order_id", m.next_transcript_order_id));
    ZEL_TRY(field("transcript_line_count", m.transcript_line_count));
    ZEL_TRY(field("forked_from_conversation_id", m.forked_from_conversation_id));
    ZEL_TRY(field("forked_from_provider_session_id", m.forked_from_provider_session_id));
    return {};
}

template <class Visit>
Result<> each_field(CreateConversationRequest& q, Visit&& field) {
    // The request list is narrower: counters, timestamps, status, previews and drafts cannot be
    // set through a create request, and refuse_duplicates checks only these keys for requests.
    ZEL_TRY(field("conversation_id", q.conversation_id));
    ZEL_TRY(field("title", q.title));
    ZEL_TRY(field("agent_type", q.agent_type));
    ZEL_TRY(field("extension_id", q.extension_id));
    ZEL_TRY(field("thread_id", q.thread_id));
    ZEL_TRY(field("cwd", q.cwd));
    ZEL_TRY(field("label", q.label));
    ZEL_TRY(field("alias", q.alias));
    ZEL_TRY(field("pinned", q.pinned));
    ZEL_TRY(field("settings", q.settings));
    return {};
}

// The keys of a record's fields, in declaration order.
template <class Record>
const std::vector<std::string_view>& field_keys() {
    // Built once per record type, on the first call, by running each_field over a
    // default-constructed probe with a visitor that only records keys; initialization of a
    // function-local static is thread-safe.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> out;
        Record probe;
        (void)each_field(probe, [&](std::string_view key, const auto&) -> Result<> {
            out.push_back(key);
            return {};
        });
        return out;
    }();
    return keys;
}

// --- record writing ------------------------------------------------------------

// Writes a record's keys in the order they are given, at level 1; each value
// as its type is written, an absent optional left out.
class RecordWriter {
public:
    // The opening brace is written at once; finish must be called to close the record and to learn
    // whether the JsonWriter hit an error.
    RecordWriter(std::string& out, int indent) : out_(out), w_(out, indent) { out_ += '{'; }

    void field(std::string_view k, const std::string& v) {
        key(k);
        w_.string(v);
    }
    void field(std::string_view k, uint64_t v) {
        key(k);
        w_.number(v);
    }
    void field(std::string_view k, bool v) {
        key(k);
        out_ += v ? "true" : "false";
    }
    void field(std::string_view k, const Json& v) {
        key(k);
        w_.value(v, 1);
    }
    // Written by hand as an object at level 2 with anchor before focus, the same two keys that
    // json_value produces.
    void field(std::string_view k, const ComposerSelection& s) {
        key(k);
        out_ += '{';
        w_.newline(2);
        w_.string("anchor");
        w_.key_separator();
        w_.number(s.anchor);
        out_ += ',';
        w_.newline(2);
        w_.string("focus");
        w_.key_separator();
        w_.number(s.focus);
        w_.newline(1);
        out_ += '}';
    }
    template <class T>
    void field(std::string_view k, const std::optional<T>& v) {
        // An unset optional writes nothing, neither its key nor a comma, because key() runs only
        // inside the inner call.
        if (v) field(k, *v);
    }
    // Closes the record; the first failure of any field, if one failed.
    Result<> finish() {
        // A record with no fields stays "{}" with no newline; otherwise the closing brace goes on
        // its own line at level 0.
        if (!first_) w_.newline(0);
        out_ += '}';
        // Errors recorded by the JsonWriter are reported only here, after the whole record has
        // been appended to out.
        if (!w_.ok()) return fail(w_.error());
        return {};
    }

private:
    void key(std::string_view k) {
        // The comma goes before every key except the first, so no trailing comma is written.
        if (!first_) out_ += ',';
        first_ = false;
        w_.newline(1);
        w_.string(k);
        w_.key_separator();
    }

    std::string& out_;
    JsonWriter w_;
    bool first_ = true;
};

// The visitor's result is always success, so every field is visited; the integrity pair is
// appended after all meta fields, and only when a summary is given.
Result<> append_meta(std::string& out, const ConversationMeta& m, int indent, const ConversationSummary* summary) {
    RecordWriter w(out, indent);
    (void)each_field(m, [&](std::string_view key, const auto& value) -> Result<> {
        w.field(key, value);
        return {};
    });
    if (summary) {
        w.field("integrity", summary->integrity);
        w.field("integrity_error", summary->integrity_error);
    }
    return w.finish();
}

// A field's value in the generic JSON form; nothing for an absent optional.
std::optional<Json> json_value(const ComposerSelection& s) { return Json{{"anchor", s.anchor}, {"focus", s.focus}}; }
template <class T>
std::optional<Json> json_value(const T& v) {
    return Json(v);
}
template <class T>
std::optional<Json> json_value(const std::optional<T>& v) {
    // An unset optional gives nullopt, so meta_to_json leaves the key out instead of writing null.
    return v ? json_value(*v) : std::nullopt;
}

// --- record reading ----------------------------------------------------------

const char* type_word(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        // These are the words used in error messages: arrays read as "sequence", objects as "map",
        // and both integer kinds as "integer".
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::number_integer: return "integer";
        case Json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

// For key "pinned" holding a string, this gives "invalid type for field `pinned`: string, expected
// a boolean".
Error type_error(std::string_view key, const Json& v, std::string_view expected) {
    std::string msg = "invalid type for field `";
    msg.append(key);
    msg += "`: ";
    msg += type_word(v);
    msg += ", expected ";
    msg.append(expected);
    return Error(std::move(msg));
}

// Reads each field by its type: a string is required; an absent or null
// optional stays unset; a missing number, flag or object keeps its default.
class FieldReader {
public:
    explicit FieldReader(const Json& obj) : obj_(obj) {}

    Result<> field(std::string_view key, std::string& out) const {
        const Json* v = find(key);
        // A plain string member is required: its key must be present, and a null value is a type
        // error rather than a default.
        if (!v) return fail("missing field `" + std::string(key) + "`");
        if (!v->is_string()) return fail(type_error(key, *v, "a string"));
        out = v->get<std::string>();
        return {};
    }
    Result<> field(std::string_view key, std::optional<std::string>& out) const {
        const Json* v = find(key);
        // Absent and null both leave the optional as it was, which is unset on a freshly built
        // record.
        if (!v || v->is_null()) return {};
        if (!v->is_string()) return fail(type_error(key, *v, "a string"));
        out = v->get<std::string>();
        return {};
    }
    Result<> field(std::string_view key, uint64_t& out) const {
        const Json* v = find(key);
        // A missing number keeps the record's initial value, but a present null reaches as_u64 and
        // fails as a type error.
        if (!v) return {};
        auto n = as_u64(key, *v);
        if (!n) return fail(std::move(n.error()));
        out = *n;
        return {};
    }
    Result<> field(std::string_view key, std::optional<uint64_t>& out) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return {};
        auto n = as_u64(key, *v);
        if (!n) return fail(std::move(n.error()));
        out = *n;
        return {};
    }
    Result<> field(std::string_view key, bool& out) const {
        const Json* v = find(key);
        if (!v) return {};
        if (!v->is_boolean()) return fail(type_error(key, *v, "a boolean"));
        out = v->get<bool>();
        return {};
    }
    Result<> field(std::string_view key, Json& out) const {
        const Json* v = find(key);
        if (!v) return {};
        // Only an object is accepted, so settings given as null or as an array fail instead of
        // resetting the field.
        if (!v->is_object()) return fail(type_error(key, *v, "a map"));
        out = *v;
        return {};
    }
    // Any value.
    Result<> field(std::string_view key, std::optional<Json>& out) const {
        // No type check: any non-null JSON value is kept as it is.
        if (const Json* v = find(key); v && !v->is_null()) out = *v;
        return {};
    }
    Result<> field(std::string_view key, std::optional<ComposerSelection>& out) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return {};
        if (!v->is_object()) return fail(type_error(key, *v, "struct ComposerSelection"));
        // Only find is used on this nested reader; keys other than anchor and focus are ignored,
        // and both must be non-negative integers.
        FieldReader s(*v);
        const Json* anchor = s.find("anchor");
        const Json* focus = s.find("focus");
        if (!anchor) return fail("missing field `anchor`");
        if (!focus) return fail("missing field `focus`");
        auto a = as_u64("anchor", *anchor);
        if (!a) return fail(std::move(a.error()));
        auto f = as_u64("focus", *focus);
        if (!f) return fail(std::move(f.error()));
        out = ComposerSelection{*a, *f};
        return {};
    }

private:
    const Json* find(std::string_view key) const {
        auto it = obj_.find(key);
        return it == obj_.end() ? nullptr : &*it;
    }
    static Result<uint64_t> as_u64(std::string_view key, const Json& v) {
        // Unsigned and non-negative signed integers pass; -1, a float such as 1.0, or any
        // non-number fails with the u64 type error.
        if (v.is_number_unsigned()) return v.get<uint64_t>();
        if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
        return fail(type_error(key, v, "u64"));
    }

    const Json& obj_;
};

// Reads the record's fields from an object.
template <class Record>
Result<> read_fields(const Json& object, Record& record) {
    FieldReader r(object);
    // The lambda returns the reader's result, so each_field stops at the first field that fails.
    return each_field(record, [&](std::string_view key, auto& out) { return r.field(key, out); });
}

// A key the body holds twice is an error when it names a field of the record.
template <class Record>
Result<> refuse_duplicates(const std::vector<std::string>& dups) {
    // A duplicated key that names no field is tolerated, since keys outside the field list are
    // never read.
    const auto& known = field_keys<Record>();
    for (const auto& d : dups)
        if (std::find(known.begin(), known.end(), d) != known.end()) return fail("duplicate field `" + d + "`");
    return {};
}

Result<ConversationMeta> meta_from_json(const Json& value) {
    // Fields are read into a default-constructed record, so missing optional and numeric keys keep
    // ConversationMeta's defaults, and unknown keys are ignored.
    if (!value.is_object()) return fail(std::string("invalid type: ") + type_word(value) + ", expected struct ConversationMeta");
    ConversationMeta m;
    ZEL_TRY(read_fields(value, m));
    return m;
}

// The trimmed text under `key`, a view into the row; nothing when blank.
std::optional<std::string_view> text_of(const Json& row, std::string_view key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    // The result views the row's own string, so it must not outlive row.
    std::string_view t = trim_white_space(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

// The first text of `keys` the row holds, as the record may take it: one
// past kMaxMetaTextBytes is not taken (nothing), since a cut id would name
// nothing and a cut status no state.
std::optional<std::string> record_text_of(const Json& row, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (auto t = text_of(row, key)) {
            // An over-long text ends the search: later keys in the list are not tried, even if
            // they hold a shorter value.
            if (t->size() > kMaxMetaTextBytes) return std::nullopt;
            return std::string(*t);
        }
    }
    return std::nullopt;
}

// The first `max_chars` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view s, size_t max_chars) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < max_chars) {
        auto b = static_cast<unsigned char>(s[i]);
        // Each step follows the lead byte, and a continuation or stray byte counts as one
        // character; "héllo" with max_chars 2 gives "hé" (3 bytes).
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // Clamping keeps a multibyte sequence cut off at the end of s from moving i past the end.
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

// --- time stamps and record rules ------------------------------------------------

std::optional<std::string> nonempty_owned(std::string_view text) {
    // The stored text is the trimmed copy, not the original.
    std::string_view t = trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string timestamp_text(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // A time before the epoch is clamped to 0; 1.5 s after the epoch gives "unix_ms:1500".
    if (ms < 0) ms = 0;
    return "unix_ms:" + std::to_string(ms);
}

std::string now_timestamp() { return timestamp_text(std::chrono::system_clock::now()); }

ConversationMeta default_meta(std::string conversation_id) {
    ConversationMeta m;
    // created_at and updated_at come from one clock reading, so a new record has them equal.
    std::string now = now_timestamp();
    m.conversation_id = std::move(conversation_id);
    m.status = "draft";
    m.created_at = now;
    m.updated_at = std::move(now);
    m.transcript_line_count = 0;
    return m;
}

void set_string_setting(Json& settings, std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    auto t = nonempty_owned(*value);
    if (!t) return;
    // A non-object settings value is replaced by an empty object before the key is set; an absent
    // or blank value leaves settings untouched, whatever its type.
    if (!settings.is_object()) settings = Json::object();
    settings[std::string(key)] = std::move(*t);
}

void set_conversation_extension(ConversationMeta& meta, const std::optional<std::string>& value) {
    if (!value) return;
    auto t = nonempty_owned(*value);
    if (!t) return;
    // The one trimmed value goes to extension_id, agent_type and settings.agent alike;
    // sync_meta_from_settings reads settings.agent back into the first two the same way.
    meta.extension_id = *t;
    meta.agent_type = *t;
    set_string_setting(meta.settings, "agent", t);
}

void set_conversation_thread(ConversationMeta& meta, const std::optional<std::string>& thread_id) {
    if (!thread_id) return;
    // Unlike the extension, the thread id is stored as given without trimming, and status becomes
    // "active".
    meta.thread_id = thread_id;
    meta.provider_session_id = thread_id;
    meta.status = "active";
}

void sync_meta_from_settings(ConversationMeta& meta) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (!meta.settings.is_object()) return std::nullopt;
        auto it = meta.settings.find(key);
        if (it == meta.settings.end() || !it->is_string()) return std::nullopt;
        return nonempty_owned(it->get_ref<const std::string&>());
    };
    // A missing or blank agent keeps the current extension and agent type, but cwd, label and
    // alias are always overwritten and become unset when settings lack them.
    if (auto agent = text("agent")) {
        meta.extension_id = *agent;
        meta.agent_type = std::move(*agent);
    }
    meta.cwd = text("cwd");
    meta.label = text("label");
    meta.alias = text("alias");
}

void update_meta_from_transcript_entry(ConversationMeta& meta, const Json& row) {
    if (!row.is_object()) return;
    // An over-long thread leaves the record's own: a later row may name it.
    if (auto t = record_text_of(row, {"thread_id", "threadId", "provider_session_id", "session_id"})) {
        meta.thread_id = *t;
        meta.provider_session_id = std::move(*t);
    }
    auto lowered = [&](std::string_view key) {
        auto it = row.find(key);
        if (it == row.end() || !it->is_string()) return std::string();
        return ascii_lower(trim_white_space(it->get_ref<const std::string&>()));
    };
    // Both are lowercased and trimmed, so " Assistant " matches "assistant"; a missing or
    // non-string value gives an empty string.
    std::string role = lowered("role"), type = lowered("type");
    // An over-long status counts as none: the row's role and type decide.
    if (auto status = record_text_of(row, {"status"})) {
        meta.status = std::move(*status);
    } else if (role == "error" || type == "error") {
        meta.status = "error";
    } else if (role == "debug_raw" || type == "debug_raw") {
        // unchanged
    } else {
        meta.status = "active";
    }
    // Only assistant, user or message rows update the preview, and the preview type keeps just the
    // assistant/message distinction.
    bool assistant = role == "assistant" || type == "assistant_end" || type == "assistant_finalize";
    if (assistant || role == "user" || type == "message") {
        auto text = text_of(row, "text");
        // A blank or missing "text" falls through to "message".
        if (!text) text = text_of(row, "message");
        if (text) {
            Json preview = Json::object();
            // A preview without its over-long source id still shows its text.
            if (auto source = record_text_of(row, {"id", "item_id", "card_id"}))
                preview["source_id"] = std::move(*source);
            // The cap is 400 characters, not bytes.
            preview["text"] = first_chars(*text, 400);
            preview["type"] = assistant ? "assistant" : "message";
            meta.last_preview = std::move(preview);
        }
    }
}

void stamp_pending_approval_revision(Json& descriptor, uint64_t revision) {
    if (!descriptor.is_object()) return;
    // The same revision goes on the descriptor and, when render_event is an object, on it too; a
    // non-object descriptor is left unchanged.
    descriptor["pending_approvals_revision"] = revision;
    auto it = descriptor.find("render_event");
    if (it != descriptor.end() && it->is_object()) (*it)["pending_approvals_revision"] = revision;
}

// --- JSON forms -----------------------------------------------------------------

Result<std::string> meta_file_text(const ConversationMeta& meta) {
    std::string out;
    out.reserve(1024);
    // This form uses indent 2 and meta_json_text uses -1; both go through append_meta without
    // integrity fields.
    if (auto r = append_meta(out, meta, 2, nullptr); !r)
        return fail(std::move(r.error().context("failed to serialize conversation meta")));
    return out;
}

Result<std::string> meta_json_text(const ConversationMeta& meta) {
    std::string out;
    out.reserve(512);
    if (auto r = append_meta(out, meta, -1, nullptr); !r)
        return fail(std::move(r.error().context("failed to serialize conversation meta")));
    return out;
}

Result<std::string> summaries_json_text(const std::vector<ConversationSummary>& list) {
    std::string out = "[";
    // The reservation is only a size hint; output longer than it is still appended normally.
    out.reserve(list.size() * 512 + 2);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        // Each entry carries its integrity fields, and the first entry that fails aborts the whole
        // list.
        if (auto r = append_meta(out, list[i].meta, -1, &list[i]); !r)
            return fail(std::move(r.error().context("failed to serialize conversation list")));
    }
    out += ']';
    return out;
}

Json meta_to_json(const ConversationMeta& m) {
    Json j = Json::object();
    (void)each_field(m, [&](std::string_view key, const auto& value) -> Result<> {
        // Json is nlohmann::json, whose object keys are kept sorted, so this form does not follow
        // declaration order the way RecordWriter's does.
        if (auto v = json_value(value)) j[std::string(key)] = std::move(*v);
        return {};
    });
    return j;
}

Json summary_to_json(const ConversationSummary& s) {
    Json j = meta_to_json(s.meta);
    if (s.integrity) j["integrity"] = *s.integrity;
    if (s.integrity_error) j["integrity_error"] = *s.integrity_error;
    return j;
}

Result<ConversationMeta> parse_meta(std::string_view text) {
    // The reader skips a byte order mark silently; meta.json must be plain JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark");
    std::vector<std::string> dups;
    // Only top-level duplicate keys are collected; refuse_duplicates fails on those that name a
    // ConversationMeta field, before any field is read.
    auto value = json::parse(text, {.duplicate_keys = &dups, .top_level_duplicates_only = true});
    if (!value) return fail(std::move(value.error()));
    ZEL_TRY(refuse_duplicates<ConversationMeta>(dups));
    return meta_from_json(*value);
}

Result<ConversationMeta> read_meta(const stdfs::path& path) {
    auto text = fs::read_file(path);
    if (!text) return fail(std::move(text.error().context("failed to read conversation meta " + path.string())));
    // Invalid UTF-8 is refused on the raw file, before parsing, with the path in the error.
    if (!text::valid_utf8(*text))
        return fail(caused("stream did not contain valid UTF-8", "failed to read conversation meta " + path.string()));
    auto meta = parse_meta(*text);
    if (!meta) return fail(std::move(meta.error().context("invalid conversation meta " + path.string())));
    return meta;
}

Result<> write_meta_unlocked(const stdfs::path& root, const ConversationMeta& meta) {
    // The id is checked before it is joined to root, so the folder stays directly inside root.
    ZEL_TRY(validate_safe_conversation_id(meta.conversation_id));
    // A record that cannot be written makes no folder either.
    auto text = meta_file_text(meta);
    if (!text) return fail(std::move(text.error()));
    stdfs::path dir = root / meta.conversation_id;
    // The folder is created with mode 0700, so only the owning user can access it.
    if (auto r = fs::create_dirs(dir, 0700); !r)
        return fail(std::move(r.error().context("failed to create conversation dir " + dir.string())));
    // The file is replaced through fs::write_file_atomic and not rewritten in place.
    if (auto r = fs::write_file_atomic(dir / "meta.json", *text); !r)
        return fail(std::move(r.error().context("failed to write conversation meta")));
    return {};
}

namespace {

// The texts a request may put into the record: its own fields and the
// settings entries that stand for them (the record takes its extension, cwd,
// label and alias from there; a title there is the same text to a reader).
Result<> check_settings_text_sizes(const Json& settings) {
    if (!settings.is_object()) return {};
    ZEL_TRY(check_settings_size(settings));
    // Each settings entry is checked against the same limit as the matching record field; a
    // non-string value under these keys is not counted here.
    for (std::string_view key : {"title", "agent", "cwd", "label", "alias"}) {
        auto it = settings.find(key);
        if (it != settings.end() && it->is_string() && it->get_ref<const std::string&>().size() > kMaxMetaTextBytes)
            return fail("settings." + std::string(key) + " is longer than " + std::to_string(kMaxMetaTextBytes) +
                        " bytes");
    }
    return {};
}

}  // namespace

Result<> check_meta_text_size(std::string_view key, const std::optional<std::string>& text) {
    // A text of exactly kMaxMetaTextBytes passes, and so does an unset one.
    if (!text || text->size() <= kMaxMetaTextBytes) return {};
    return fail(std::string(key) + " is longer than " + std::to_string(kMaxMetaTextBytes) + " bytes");
}

Result<> check_settings_size(const Json& settings) {
    // Counted as the record writes it; a value of invalid UTF-8 is refused
    // elsewhere and counts here as its replacement characters.
    const std::size_t size = settings.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    if (size <= kMaxMetaSettingsBytes) return {};
    return fail("settings are longer than " + std::to_string(kMaxMetaSettingsBytes) + " bytes");
}

Result<> check_draft_size(std::string_view draft) {
    if (draft.size() <= kMaxDraftBytes) return {};
    return fail("draft is longer than " + std::to_string(kMaxDraftBytes) + " bytes");
}

Result<> check_meta_text_sizes(const CreateConversationRequest& request) {
    ZEL_TRY(check_meta_text_size("title", request.title));
    ZEL_TRY(check_meta_text_size("agent_type", request.agent_type));
    ZEL_TRY(check_meta_text_size("extension_id", request.extension_id));
    ZEL_TRY(check_meta_text_size("thread_id", request.thread_id));
    ZEL_TRY(check_meta_text_size("cwd", request.cwd));
    ZEL_TRY(check_meta_text_size("label", request.label));
    ZEL_TRY(check_meta_text_size("alias", request.alias));
    // Settings are checked after the request's own fields, so an over-long title is reported
    // before any settings problem.
    return check_settings_text_sizes(request.settings);
}

Result<> check_meta_text_sizes(const ConversationMetaUpdate& update) {
    ZEL_TRY(check_meta_text_size("title", update.title));
    ZEL_TRY(check_meta_text_size("agent_type", update.agent_type));
    ZEL_TRY(check_meta_text_size("extension_id", update.extension_id));
    ZEL_TRY(check_meta_text_size("thread_id", update.thread_id));
    ZEL_TRY(check_meta_text_size("cwd", update.cwd));
    ZEL_TRY(check_meta_text_size("label", update.label));
    ZEL_TRY(check_meta_text_size("alias", update.alias));
    // Only an update can carry a draft, so the draft limit is checked here and not for create
    // requests.
    if (update.draft) ZEL_TRY(check_draft_size(*update.draft));
    if (update.settings) return check_settings_text_sizes(*update.settings);
    return {};
}

Result<CreateConversationRequest> create_request_from_json(const Json& value,
                                                           const std::vector<std::string>& duplicate_keys) {
    if (!value.is_object())
        return fail(std::string("invalid type: ") + type_word(value) + ", expected struct CreateConversationRequest");
    // Duplicate keys are refused before any field is read, and sizes are checked only after every
    // field has been read successfully.
    ZEL_TRY(refuse_duplicates<CreateConversationRequest>(duplicate_keys));
    CreateConversationRequest q;
    ZEL_TRY(read_fields(value, q));
    ZEL_TRY(check_meta_text_sizes(q));
    return q;
}

}  // namespace zel::server
