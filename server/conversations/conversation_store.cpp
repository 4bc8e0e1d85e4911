#include "server/conversations/conversation_store.hpp"

#include "base/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "server/conversations/shell_output.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kLog = "zel_server::conversation_store";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCardByteLimit = 1048576;
constexpr size_t kReadChunk = 1 << 20;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// --- small file helpers -----------------------------------------------------

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool path_exists(const stdfs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

Error os_error(int err, std::string message) { return std::move(Error::from_errno(err).context(std::move(message))); }

Error caused(std::string cause, std::string message) { return std::move(Error(std::move(cause)).context(std::move(message))); }

std::string path_text(const stdfs::path& p) { return p.string(); }

// Reads lines from a file through a buffer, from any offset.
class LineReader {
public:
    explicit LineReader(int fd, size_t chunk = 65536) : fd_(fd), chunk_(chunk) {}

    void seek(uint64_t offset) {
        pos_ = offset;
        buf_.clear();
        head_ = 0;
        scanned_ = 0;
    }
    uint64_t position() const { return pos_; }

    // The next line without its "\n"; `consumed` is its length with the
    // terminator. False at the end of the file; errno set on a read error.
    bool next(std::string_view& line, uint64_t& consumed, int& err) {
        err = 0;
        for (;;) {
            const char* start = buf_.data() + head_;
            size_t avail = buf_.size() - head_;
            if (const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_)) {
                size_t len = static_cast<const char*>(nl) - start;
                line = std::string_view(start, len);
                consumed = len + 1;
                head_ += len + 1;
                pos_ += len + 1;
                scanned_ = 0;
                return true;
            }
            scanned_ = avail;
            if (eof_at_ == pos_ + avail) {
                if (avail == 0) return false;
                line = std::string_view(start, avail);
                consumed = avail;
                head_ += avail;
                pos_ += avail;
                scanned_ = 0;
                return true;
            }
            // Keep the partial line and read more after it.
            buf_.erase(0, head_);
            head_ = 0;
            size_t old = buf_.size();
            buf_.resize(old + chunk_);
            ssize_t n;
            do {
                n = ::pread(fd_, buf_.data() + old, chunk_, static_cast<off_t>(pos_ + old));
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                err = errno;
                buf_.resize(old);
                return false;
            }
            buf_.resize(old + static_cast<size_t>(n));
            if (n == 0) eof_at_ = pos_ + old;
        }
    }

private:
    int fd_;
    size_t chunk_;
    std::string buf_;
    size_t head_ = 0;
    size_t scanned_ = 0;  // bytes after head_ known to hold no line feed
    uint64_t pos_ = 0;
    uint64_t eof_at_ = kMax;
};

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

bool is_blank(std::string_view line) {
    for (char c : line) {
        auto b = static_cast<unsigned char>(c);
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) continue;
        if (b < 0x80) return false;
        return trim_unicode_white_space(line).empty();
    }
    return true;
}

// --- UTF-8 and JSON text ----------------------------------------------------

using text::ascii_lower;
using text::iequals_ascii;
using text::lossy_utf8;

bool utf8_valid(std::string_view s) { return text::valid_utf8(s); }

// JSON text in nlohmann's layout: compact (indent < 0) or pretty with
// `indent` spaces per level; strings must be UTF-8.
class JsonWriter {
public:
    JsonWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

    bool string(std::string_view s) {
        out_ += '"';
        size_t run = 0;
        bool ascii = true;
        for (size_t i = 0; i < s.size(); ++i) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                if (c >= 0x80) ascii = false;
                continue;
            }
            out_.append(s.data() + run, i - run);
            run = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 15];
                }
            }
        }
        out_.append(s.data() + run, s.size() - run);
        out_ += '"';
        return ascii || utf8_valid(s);
    }

    bool value(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::object: {
                if (v.empty()) {
                    out_ += "{}";
                    return true;
                }
                out_ += '{';
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out_ += ',';
                    first = false;
                    newline(level + 1);
                    if (!string(it.key())) return false;
                    out_ += indent_ >= 0 ? ": " : ":";
                    if (!value(it.value(), level + 1)) return false;
                }
                newline(level);
                out_ += '}';
                return true;
            }
            case Json::value_t::array: {
                if (v.empty()) {
                    out_ += "[]";
                    return true;
                }
                out_ += '[';
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out_ += ',';
                    first = false;
                    newline(level + 1);
                    if (!value(item, level + 1)) return false;
                }
                newline(level);
                out_ += ']';
                return true;
            }
            case Json::value_t::string: return string(v.get_ref<const std::string&>());
            case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return true;
            case Json::value_t::null: out_ += "null"; return true;
            case Json::value_t::number_integer: number(v.get<int64_t>()); return true;
            case Json::value_t::number_unsigned: number(v.get<uint64_t>()); return true;
            case Json::value_t::discarded: return true;
            default: out_ += v.dump(); return true;  // floats and binary: nlohmann's own form
        }
    }

    template <class N>
    void number(N n) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }

    void newline(int level) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(static_cast<size_t>(level * indent_), ' ');
    }

private:
    std::string& out_;
    int indent_;
};

// Writes a record's keys in the order they are given, at level 1.
class RecordWriter {
public:
    RecordWriter(std::string& out, int indent) : out_(out), w_(out, indent), indent_(indent) { out_ += '{'; }

    void key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        w_.newline(1);
        w_.string(k);
        out_ += indent_sep();
    }
    void str(std::string_view k, std::string_view v) {
        key(k);
        ok_ &= w_.string(v);
    }
    void opt_str(std::string_view k, const std::optional<std::string>& v) {
        if (v) str(k, *v);
    }
    void u64(std::string_view k, uint64_t v) {
        key(k);
        w_.number(v);
    }
    void opt_u64(std::string_view k, const std::optional<uint64_t>& v) {
        if (v) u64(k, *v);
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out_ += v ? "true" : "false";
    }
    void json(std::string_view k, const Json& v) {
        key(k);
        ok_ &= w_.value(v, 1);
    }
    void selection(std::string_view k, const ComposerSelection& s) {
        key(k);
        out_ += '{';
        w_.newline(2);
        w_.string("anchor");
        out_ += indent_sep();
        w_.number(s.anchor);
        out_ += ',';
        w_.newline(2);
        w_.string("focus");
        out_ += indent_sep();
        w_.number(s.focus);
        w_.newline(1);
        out_ += '}';
    }
    bool finish() {
        if (first_) {
            out_ += '}';
        } else {
            w_.newline(0);
            out_ += '}';
        }
        return ok_;
    }
private:
    const char* indent_sep() const { return indent_ >= 0 ? ": " : ":"; }

    std::string& out_;
    JsonWriter w_;
    bool first_ = true;
    bool ok_ = true;
    int indent_ = -1;
};

bool write_meta_fields(RecordWriter& w, const ConversationMeta& m) {
    w.str("conversation_id", m.conversation_id);
    w.opt_str("title", m.title);
    w.opt_str("agent_type", m.agent_type);
    w.opt_str("extension_id", m.extension_id);
    w.opt_str("thread_id", m.thread_id);
    w.opt_str("provider_session_id", m.provider_session_id);
    w.opt_str("cwd", m.cwd);
    w.opt_str("label", m.label);
    w.opt_str("alias", m.alias);
    w.boolean("pinned", m.pinned);
    w.opt_u64("pinned_order", m.pinned_order);
    w.json("pending_approvals", m.pending_approvals);
    w.u64("pending_approvals_revision", m.pending_approvals_revision);
    if (m.last_preview) w.json("last_preview", *m.last_preview);
    w.str("status", m.status);
    w.str("created_at", m.created_at);
    w.str("updated_at", m.updated_at);
    w.json("settings", m.settings);
    w.opt_str("draft", m.draft);
    w.u64("draft_revision", m.draft_revision);
    if (m.draft_selection) w.selection("draft_selection", *m.draft_selection);
    w.u64("ask_user_msg_counter", m.ask_user_msg_counter);
    w.u64("next_transcript_order_id", m.next_transcript_order_id);
    w.opt_u64("transcript_line_count", m.transcript_line_count);
    w.opt_str("forked_from_conversation_id", m.forked_from_conversation_id);
    w.opt_str("forked_from_provider_session_id", m.forked_from_provider_session_id);
    return true;
}

bool append_meta(std::string& out, const ConversationMeta& m, int indent, const ConversationSummary* summary) {
    RecordWriter w(out, indent);
    write_meta_fields(w, m);
    if (summary) {
        w.opt_str("integrity", summary->integrity);
        w.opt_str("integrity_error", summary->integrity_error);
    }
    return w.finish();
}

std::string clean_parser_message(std::string_view w) {
    if (w.starts_with("[json.exception.")) {
        size_t close = w.find("] ");
        if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    return std::string(w);
}

// --- record reading ----------------------------------------------------------

const char* type_word(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::number_integer: return "integer";
        case Json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

Error type_error(std::string_view key, const Json& v, std::string_view expected) {
    std::string msg = "invalid type for field `";
    msg.append(key);
    msg += "`: ";
    msg += type_word(v);
    msg += ", expected ";
    msg.append(expected);
    return Error(std::move(msg));
}

class FieldReader {
public:
    explicit FieldReader(const Json& obj) : obj_(obj) {}

    const Json* find(std::string_view key) const {
        auto it = obj_.find(key);
        return it == obj_.end() ? nullptr : &*it;
    }
    Result<> opt_str(std::string_view key, std::optional<std::string>& out) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return {};
        if (!v->is_string()) return fail(type_error(key, *v, "a string"));
        out = v->get<std::string>();
        return {};
    }
    Result<> req_str(std::string_view key, std::string& out) const {
        const Json* v = find(key);
        if (!v) return fail("missing field `" + std::string(key) + "`");
        if (!v->is_string()) return fail(type_error(key, *v, "a string"));
        out = v->get<std::string>();
        return {};
    }
    static Result<uint64_t> as_u64(std::string_view key, const Json& v) {
        if (v.is_number_unsigned()) return v.get<uint64_t>();
        if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
        return fail(type_error(key, v, "u64"));
    }
    Result<> u64(std::string_view key, uint64_t& out) const {
        const Json* v = find(key);
        if (!v) return {};
        auto n = as_u64(key, *v);
        if (!n) return fail(std::move(n.error()));
        out = *n;
        return {};
    }
    Result<> opt_u64(std::string_view key, std::optional<uint64_t>& out) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return {};
        auto n = as_u64(key, *v);
        if (!n) return fail(std::move(n.error()));
        out = *n;
        return {};
    }
    Result<> boolean(std::string_view key, bool& out) const {
        const Json* v = find(key);
        if (!v) return {};
        if (!v->is_boolean()) return fail(type_error(key, *v, "a boolean"));
        out = v->get<bool>();
        return {};
    }
    Result<> object(std::string_view key, Json& out) const {
        const Json* v = find(key);
        if (!v) return {};
        if (!v->is_object()) return fail(type_error(key, *v, "a map"));
        out = *v;
        return {};
    }

private:
    const Json& obj_;
};


constexpr std::array<std::string_view, 26> kMetaKeys = {
    "conversation_id", "title", "agent_type", "extension_id", "thread_id", "provider_session_id", "cwd", "label",
    "alias", "pinned", "pinned_order", "pending_approvals", "pending_approvals_revision", "last_preview", "status",
    "created_at", "updated_at", "settings", "draft", "draft_revision", "draft_selection", "ask_user_msg_counter",
    "next_transcript_order_id", "transcript_line_count", "forked_from_conversation_id",
    "forked_from_provider_session_id",
};

constexpr std::array<std::string_view, 10> kCreateKeys = {
    "conversation_id", "title", "agent_type", "extension_id", "thread_id", "cwd", "label", "alias", "pinned",
    "settings",
};

template <size_t N>
Result<> refuse_duplicates(const std::vector<std::string>& dups, const std::array<std::string_view, N>& known) {
    for (const auto& d : dups)
        if (std::find(known.begin(), known.end(), d) != known.end()) return fail("duplicate field `" + d + "`");
    return {};
}

Result<ConversationMeta> meta_from_json(const Json& value) {
    if (!value.is_object()) return fail(std::string("invalid type: ") + type_word(value) + ", expected struct ConversationMeta");
    FieldReader r(value);
    ConversationMeta m;
    ZEL_TRY(r.req_str("conversation_id", m.conversation_id));
    ZEL_TRY(r.opt_str("title", m.title));
    ZEL_TRY(r.opt_str("agent_type", m.agent_type));
    ZEL_TRY(r.opt_str("extension_id", m.extension_id));
    ZEL_TRY(r.opt_str("thread_id", m.thread_id));
    ZEL_TRY(r.opt_str("provider_session_id", m.provider_session_id));
    ZEL_TRY(r.opt_str("cwd", m.cwd));
    ZEL_TRY(r.opt_str("label", m.label));
    ZEL_TRY(r.opt_str("alias", m.alias));
    ZEL_TRY(r.boolean("pinned", m.pinned));
    ZEL_TRY(r.opt_u64("pinned_order", m.pinned_order));
    ZEL_TRY(r.object("pending_approvals", m.pending_approvals));
    ZEL_TRY(r.u64("pending_approvals_revision", m.pending_approvals_revision));
    if (const Json* v = r.find("last_preview"); v && !v->is_null()) m.last_preview = *v;
    ZEL_TRY(r.req_str("status", m.status));
    ZEL_TRY(r.req_str("created_at", m.created_at));
    ZEL_TRY(r.req_str("updated_at", m.updated_at));
    ZEL_TRY(r.object("settings", m.settings));
    ZEL_TRY(r.opt_str("draft", m.draft));
    ZEL_TRY(r.u64("draft_revision", m.draft_revision));
    if (const Json* v = r.find("draft_selection"); v && !v->is_null()) {
        if (!v->is_object()) return fail(type_error("draft_selection", *v, "struct ComposerSelection"));
        FieldReader s(*v);
        const Json* anchor = s.find("anchor");
        const Json* focus = s.find("focus");
        if (!anchor) return fail("missing field `anchor`");
        if (!focus) return fail("missing field `focus`");
        auto a = FieldReader::as_u64("anchor", *anchor);
        if (!a) return fail(std::move(a.error()));
        auto f = FieldReader::as_u64("focus", *focus);
        if (!f) return fail(std::move(f.error()));
        m.draft_selection = ComposerSelection{*a, *f};
    }
    ZEL_TRY(r.u64("ask_user_msg_counter", m.ask_user_msg_counter));
    ZEL_TRY(r.u64("next_transcript_order_id", m.next_transcript_order_id));
    ZEL_TRY(r.opt_u64("transcript_line_count", m.transcript_line_count));
    ZEL_TRY(r.opt_str("forked_from_conversation_id", m.forked_from_conversation_id));
    ZEL_TRY(r.opt_str("forked_from_provider_session_id", m.forked_from_provider_session_id));
    return m;
}

// --- store internals ----------------------------------------------------------

bool only_dots(std::string_view id) {
    return !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
}

// The sanitized id, refused when it would name the conversations folder or
// its parent.
Result<std::string> safe_id(std::string_view raw) {
    std::string id = sanitize_conversation_id(raw);
    if (only_dots(id)) return fail("invalid conversation id");
    return id;
}

std::optional<std::string> text_of(const Json& row, std::string_view key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    std::string_view t = trim_unicode_white_space(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The first `max_chars` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view s, size_t max_chars) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < max_chars) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

// --- ids and helpers ----------------------------------------------------------

std::string sanitize_conversation_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (size_t i = 0; i < id.size();) {
        auto b = static_cast<unsigned char>(id[i]);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_') {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        out += '_';
        if (b < 0x80) {
            ++i;
            continue;
        }
        // One "_" per encoded character; a stray byte counts as one.
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
        if (i + len > id.size() || !utf8_valid(id.substr(i, len))) len = 1;
        i += len;
    }
    size_t begin = out.find_first_not_of('_');
    if (begin == std::string::npos) return "unknown";
    size_t end = out.find_last_not_of('_');
    return out.substr(begin, end - begin + 1);
}

Result<> validate_safe_conversation_id(std::string_view id) {
    if (sanitize_conversation_id(id) != id || only_dots(id)) return fail("invalid conversation id");
    return {};
}

std::string allocate_conversation_id() {
    static std::atomic<int64_t> last{0};
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (now < 0) now = 0;
    int64_t prev = last.load();
    int64_t next;
    do {
        next = std::max(now, prev + 1);
    } while (!last.compare_exchange_weak(prev, next));
    return "conv_" + std::to_string(next) + "_" + std::to_string(::getpid());
}

std::optional<std::string> nonempty_owned(std::string_view text) {
    std::string_view t = trim_unicode_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string timestamp_text(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    if (ms < 0) ms = 0;
    return "unix_ms:" + std::to_string(ms);
}

std::string now_timestamp() { return timestamp_text(std::chrono::system_clock::now()); }

ConversationMeta default_meta(std::string conversation_id) {
    ConversationMeta m;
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
    if (!settings.is_object()) settings = Json::object();
    settings[std::string(key)] = std::move(*t);
}

void set_conversation_extension(ConversationMeta& meta, const std::optional<std::string>& value) {
    if (!value) return;
    auto t = nonempty_owned(*value);
    if (!t) return;
    meta.extension_id = *t;
    meta.agent_type = *t;
    set_string_setting(meta.settings, "agent", t);
}

void sync_meta_from_settings(ConversationMeta& meta) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (!meta.settings.is_object()) return std::nullopt;
        auto it = meta.settings.find(key);
        if (it == meta.settings.end() || !it->is_string()) return std::nullopt;
        return nonempty_owned(it->get_ref<const std::string&>());
    };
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
    for (std::string_view key : {"thread_id", "threadId", "provider_session_id", "session_id"}) {
        if (auto t = text_of(row, key)) {
            meta.thread_id = *t;
            meta.provider_session_id = std::move(*t);
            break;
        }
    }
    auto lowered = [&](std::string_view key) {
        auto it = row.find(key);
        if (it == row.end() || !it->is_string()) return std::string();
        return ascii_lower(trim_unicode_white_space(it->get_ref<const std::string&>()));
    };
    std::string role = lowered("role"), type = lowered("type");
    if (auto status = text_of(row, "status")) {
        meta.status = std::move(*status);
    } else if (role == "error" || type == "error") {
        meta.status = "error";
    } else if (role == "debug_raw" || type == "debug_raw") {
        // unchanged
    } else {
        meta.status = "active";
    }
    bool assistant = role == "assistant" || type == "assistant_end" || type == "assistant_finalize";
    if (assistant || role == "user" || type == "message") {
        auto text = text_of(row, "text");
        if (!text) text = text_of(row, "message");
        if (text) {
            Json preview = Json::object();
            std::optional<std::string> source;
            for (std::string_view key : {"id", "item_id", "card_id"})
                if ((source = text_of(row, key))) break;
            if (source) preview["source_id"] = std::move(*source);
            preview["text"] = first_chars(*text, 400);
            preview["type"] = assistant ? "assistant" : "message";
            meta.last_preview = std::move(preview);
        }
    }
}

void stamp_pending_approval_revision(Json& descriptor, uint64_t revision) {
    if (!descriptor.is_object()) return;
    descriptor["pending_approvals_revision"] = revision;
    auto it = descriptor.find("render_event");
    if (it != descriptor.end() && it->is_object()) (*it)["pending_approvals_revision"] = revision;
}

// --- JSON forms -----------------------------------------------------------------

Result<std::string> meta_file_text(const ConversationMeta& meta) {
    std::string out;
    out.reserve(1024);
    if (!append_meta(out, meta, 2, nullptr))
        return fail(caused("invalid UTF-8 in a string", "failed to serialize conversation meta"));
    return out;
}

Result<std::string> meta_json_text(const ConversationMeta& meta) {
    std::string out;
    out.reserve(512);
    if (!append_meta(out, meta, -1, nullptr))
        return fail(caused("invalid UTF-8 in a string", "failed to serialize conversation meta"));
    return out;
}

Result<std::string> summaries_json_text(const std::vector<ConversationSummary>& list) {
    std::string out = "[";
    out.reserve(list.size() * 512 + 2);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        if (!append_meta(out, list[i].meta, -1, &list[i]))
            return fail(caused("invalid UTF-8 in a string", "failed to serialize conversation list"));
    }
    out += ']';
    return out;
}

Result<std::string> compact_json_text(const Json& value) {
    std::string out;
    JsonWriter w(out, -1);
    if (!w.value(value, 0)) return fail("invalid UTF-8 in a string");
    return out;
}

Json meta_to_json(const ConversationMeta& m) {
    Json j = Json::object();
    j["conversation_id"] = m.conversation_id;
    auto opt = [&](const char* k, const std::optional<std::string>& v) {
        if (v) j[k] = *v;
    };
    opt("title", m.title);
    opt("agent_type", m.agent_type);
    opt("extension_id", m.extension_id);
    opt("thread_id", m.thread_id);
    opt("provider_session_id", m.provider_session_id);
    opt("cwd", m.cwd);
    opt("label", m.label);
    opt("alias", m.alias);
    j["pinned"] = m.pinned;
    if (m.pinned_order) j["pinned_order"] = *m.pinned_order;
    j["pending_approvals"] = m.pending_approvals;
    j["pending_approvals_revision"] = m.pending_approvals_revision;
    if (m.last_preview) j["last_preview"] = *m.last_preview;
    j["status"] = m.status;
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
    j["settings"] = m.settings;
    opt("draft", m.draft);
    j["draft_revision"] = m.draft_revision;
    if (m.draft_selection) j["draft_selection"] = {{"anchor", m.draft_selection->anchor}, {"focus", m.draft_selection->focus}};
    j["ask_user_msg_counter"] = m.ask_user_msg_counter;
    j["next_transcript_order_id"] = m.next_transcript_order_id;
    if (m.transcript_line_count) j["transcript_line_count"] = *m.transcript_line_count;
    opt("forked_from_conversation_id", m.forked_from_conversation_id);
    opt("forked_from_provider_session_id", m.forked_from_provider_session_id);
    return j;
}

Json summary_to_json(const ConversationSummary& s) {
    Json j = meta_to_json(s.meta);
    if (s.integrity) j["integrity"] = *s.integrity;
    if (s.integrity_error) j["integrity_error"] = *s.integrity_error;
    return j;
}

Result<Json> parse_json_noting_duplicates(std::string_view text, std::vector<std::string>* duplicate_keys) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark");
    std::set<std::string> seen;
    Json::parser_callback_t cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
        if (ev == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (!seen.insert(k).second &&
                std::find(duplicate_keys->begin(), duplicate_keys->end(), k) == duplicate_keys->end())
                duplicate_keys->push_back(k);
        }
        return true;
    };
    try {
        if (duplicate_keys) return Json::parse(text.begin(), text.end(), cb);
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail(clean_parser_message(e.what()));
    }
}

Result<ConversationMeta> parse_meta(std::string_view text) {
    std::vector<std::string> dups;
    auto value = parse_json_noting_duplicates(text, &dups);
    if (!value) return fail(std::move(value.error()));
    ZEL_TRY(refuse_duplicates(dups, kMetaKeys));
    return meta_from_json(*value);
}

Result<ConversationMeta> read_meta(const stdfs::path& path) {
    auto text = fs::read_file(path);
    if (!text) return fail(std::move(text.error().context("failed to read conversation meta " + path_text(path))));
    if (!utf8_valid(*text))
        return fail(caused("stream did not contain valid UTF-8", "failed to read conversation meta " + path_text(path)));
    auto meta = parse_meta(*text);
    if (!meta) return fail(std::move(meta.error().context("invalid conversation meta " + path_text(path))));
    return meta;
}

Result<> write_meta_unlocked(const stdfs::path& root, const ConversationMeta& meta) {
    ZEL_TRY(validate_safe_conversation_id(meta.conversation_id));
    stdfs::path dir = root / meta.conversation_id;
    if (auto r = fs::create_dirs(dir, 0700); !r)
        return fail(std::move(r.error().context("failed to create conversation dir " + path_text(dir))));
    auto text = meta_file_text(meta);
    if (!text) return fail(std::move(text.error()));
    if (auto r = fs::write_file_atomic(dir / "meta.json", *text); !r)
        return fail(std::move(r.error().context("failed to write conversation meta")));
    return {};
}

Result<CreateConversationRequest> create_request_from_json(const Json& value,
                                                           const std::vector<std::string>& duplicate_keys) {
    if (!value.is_object())
        return fail(std::string("invalid type: ") + type_word(value) + ", expected struct CreateConversationRequest");
    ZEL_TRY(refuse_duplicates(duplicate_keys, kCreateKeys));
    FieldReader r(value);
    CreateConversationRequest q;
    ZEL_TRY(r.opt_str("conversation_id", q.conversation_id));
    ZEL_TRY(r.opt_str("title", q.title));
    ZEL_TRY(r.opt_str("agent_type", q.agent_type));
    ZEL_TRY(r.opt_str("extension_id", q.extension_id));
    ZEL_TRY(r.opt_str("thread_id", q.thread_id));
    ZEL_TRY(r.opt_str("cwd", q.cwd));
    ZEL_TRY(r.opt_str("label", q.label));
    ZEL_TRY(r.opt_str("alias", q.alias));
    ZEL_TRY(r.boolean("pinned", q.pinned));
    ZEL_TRY(r.object("settings", q.settings));
    return q;
}

uint64_t count_transcript_lines(const stdfs::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return 0;
    LineReader reader(f.fd, kReadChunk);
    std::string_view line;
    uint64_t consumed = 0, count = 0;
    int err = 0;
    while (reader.next(line, consumed, err)) {
        if (!is_blank(line)) {
            if (!utf8_valid(line)) return 0;
            ++count;
        }
    }
    return err ? 0 : count;
}

// --- transcript index -----------------------------------------------------------

namespace {

// Builds the index entry of a transcript from the whole file.
Result<TranscriptLineIndex> build_line_index(const stdfs::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return fail(os_error(errno, "failed to open transcript " + path_text(path)));
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return fail_errno(errno);
    TranscriptLineIndex entry;
    entry.file_size = static_cast<uint64_t>(st.st_size);
    std::string buf(kReadChunk, '\0');
    size_t have = 0;
    uint64_t base = 0;  // file offset of buf[0]
    TranscriptRowKeys keys;
    std::string parse_error;
    auto handle = [&](uint64_t offset, std::string_view line) -> Result<> {
        if (is_blank(line)) return {};
        line = strip_line_end(line);
        if (!TranscriptRowKeys::parse(line, keys, &parse_error))
            return fail(caused(parse_error, "invalid transcript JSONL row in " + path_text(path)));
        uint64_t n = entry.row_offsets.size();
        entry.transcript_cards.apply_keys(n, keys);
        if (keys.order_id) entry.order_id_floor = std::max(entry.order_id_floor, sat_add(*keys.order_id, 1));
        entry.row_offsets.push_back(offset);
        return {};
    };
    for (;;) {
        uint64_t remaining = entry.file_size - std::min(entry.file_size, base + have);
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - have, remaining));
        ssize_t n = 0;
        if (want > 0) {
            do {
                n = ::read(f.fd, buf.data() + have, want);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return fail(os_error(errno, "failed to read transcript " + path_text(path)));
        }
        have += static_cast<size_t>(n);
        bool eof = n == 0 || base + have >= entry.file_size;
        size_t pos = 0;
        while (pos < have) {
            const void* nl = std::memchr(buf.data() + pos, '\n', have - pos);
            if (!nl) break;
            size_t end = static_cast<const char*>(nl) - buf.data();
            ZEL_TRY(handle(base + pos, std::string_view(buf.data() + pos, end - pos)));
            pos = end + 1;
        }
        if (eof) {
            if (pos < have) ZEL_TRY(handle(base + pos, std::string_view(buf.data() + pos, have - pos)));
            break;
        }
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, have - pos);
            base += pos;
            have -= pos;
        }
        if (have == buf.size()) buf.resize(buf.size() * 2);
    }
    return entry;
}

// Rows [from, rows) of a transcript read without the index, skipping rows
// that do not parse: the count of rows and one more than the largest
// order_id among those from `from` on.
std::pair<uint64_t, uint64_t> tolerant_scan(const stdfs::path& path, uint64_t from) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return {0, 0};
    LineReader reader(f.fd, kReadChunk);
    std::string_view line;
    uint64_t consumed = 0, count = 0, floor = 0;
    int err = 0;
    TranscriptRowKeys keys;
    while (reader.next(line, consumed, err)) {
        if (is_blank(line)) continue;
        if (count >= from && TranscriptRowKeys::parse(strip_line_end(line), keys, nullptr) && keys.order_id)
            floor = std::max(floor, sat_add(*keys.order_id, 1));
        ++count;
    }
    return {count, floor};
}

}  // namespace

Result<std::pair<std::vector<TranscriptCardRecipe>, std::vector<Json>>> read_indexed_card_recipes(
    const stdfs::path& transcript, const TranscriptLineIndex& line_index, const std::vector<uint64_t>& card_numbers,
    const std::vector<uint64_t>& runtime_state_rows, uint64_t max_bytes) {
    const auto& cards = line_index.transcript_cards;
    std::vector<IndexedCardRecipe> recipes;
    recipes.reserve(card_numbers.size());
    for (uint64_t number : card_numbers) {
        auto recipe = cards.indexed_recipe(number);
        if (!recipe) return fail("transcript card index missing card " + std::to_string(number));
        recipes.push_back(std::move(*recipe));
    }
    std::vector<uint64_t> rows = runtime_state_rows;
    for (const auto& r : recipes)
        for (const auto& e : r.events)
            if (e.is_row()) rows.push_back(e.row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    std::unordered_map<uint64_t, std::pair<Json, uint64_t>> kept;
    kept.reserve(rows.size());
    if (!rows.empty()) {
        Fd f(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC));
        if (f.fd < 0) return fail(os_error(errno, "failed to open transcript " + path_text(transcript)));
        LineReader reader(f.fd);
        for (uint64_t row : rows) {
            if (row >= line_index.row_offsets.size())
                return fail("transcript line index out of bounds: " + std::to_string(row));
            uint64_t offset = line_index.row_offsets[row];
            if (offset != reader.position()) reader.seek(offset);
            std::string_view line;
            uint64_t consumed = 0;
            int err = 0;
            if (!reader.next(line, consumed, err)) {
                if (err) return fail(os_error(err, "failed to read transcript " + path_text(transcript)));
                return fail(caused("unexpected end of file", "failed to read transcript " + path_text(transcript)));
            }
            std::string_view text = strip_line_end(line);
            Json value;
            try {
                value = Json::parse(text.begin(), text.end());
            } catch (const Json::exception& e) {
                return fail(caused(clean_parser_message(e.what()), "invalid transcript JSONL row in " + path_text(transcript)));
            }
            kept.emplace(row, std::make_pair(std::move(value), consumed));
        }
    }

    std::vector<TranscriptCardRecipe> out;
    out.reserve(recipes.size());
    uint64_t total = 0;
    auto over_budget = [&]() {
        return fail("card projection exceeds max_bytes (" + std::to_string(total) + " > " + std::to_string(max_bytes) +
                    "); increase the projection byte budget");
    };
    for (auto& recipe : recipes) {
        uint64_t card_bytes = 0;
        std::vector<Json> events;
        events.reserve(recipe.events.size());
        uint64_t per_event = 256 + recipe.card_id.size() + (recipe.parent_card_id ? recipe.parent_card_id->size() : 0);
        for (const auto& event : recipe.events) {
            Json value;
            uint64_t size = 0;
            if (event.is_row()) {
                auto it = kept.find(event.row);
                if (it == kept.end()) return fail("transcript line value missing: " + std::to_string(event.row));
                value = std::move(it->second.first);
                size = it->second.second;
                kept.erase(it);
                if (auto r = ShellOutputStore::project_legacy(transcript, event.row, value); !r) return fail(std::move(r.error()));
                if (value.is_object() && value.contains("shell_output")) {
                    auto text = compact_json_text(value);
                    size = text ? text->size() : size;
                }
            } else {
                value = *event.synthetic;
                auto text = compact_json_text(value);
                size = text ? text->size() : 0;
            }
            events.push_back(apply_projection_metadata(std::move(value), recipe.card_id, recipe.card_index,
                                                       recipe.version, event.op, recipe.parent_card_id));
            card_bytes = sat_add(card_bytes, sat_add(size, per_event));
        }
        std::string family = recipe.family;
        if (card_bytes > kCardByteLimit) {
            Json error = {
                {"role", "error"},
                {"message", "Transcript card " + std::to_string(recipe.card_index) +
                                " was omitted because its stored payload is " + std::to_string(card_bytes) +
                                " bytes, above the " + std::to_string(kCardByteLimit) + " byte per-card safety limit."},
                {"error_type", "transcript_projection"},
                {"code", "projection_card_too_large"},
                {"source", "transcript_projection"},
                {"original_bytes", card_bytes},
                {"max_bytes", kCardByteLimit},
            };
            error = apply_projection_metadata(std::move(error), recipe.card_id, recipe.card_index, recipe.version,
                                              CardOp::create, recipe.parent_card_id);
            auto text = compact_json_text(error);
            card_bytes = text ? text->size() : 0;
            events.clear();
            events.push_back(std::move(error));
            family = "error";
        }
        total = sat_add(total, card_bytes);
        if (total > max_bytes) return over_budget();
        TranscriptCardRecipe card;
        card.card_id = std::move(recipe.card_id);
        card.card_index = recipe.card_index;
        card.version = recipe.version;
        card.family = std::move(family);
        card.parent_card_id = std::move(recipe.parent_card_id);
        card.events = std::move(events);
        out.push_back(std::move(card));
    }
    std::vector<Json> runtime;
    runtime.reserve(runtime_state_rows.size());
    for (uint64_t row : runtime_state_rows) {
        auto it = kept.find(row);
        if (it == kept.end()) return fail("transcript runtime-state line missing: " + std::to_string(row));
        total = sat_add(total, it->second.second);
        if (total > max_bytes) return over_budget();
        runtime.push_back(std::move(it->second.first));
        kept.erase(it);
    }
    return std::make_pair(std::move(out), std::move(runtime));
}

// --- the store ------------------------------------------------------------------

struct ConversationStore::Inner {
    stdfs::path data_dir;
    stdfs::path root;
    std::mutex lock;  // the store lock

    std::mutex index_lock;
    std::unordered_map<std::string, TranscriptLineIndex> index;

    std::mutex projections_lock;
    std::map<std::pair<std::string, std::string>, TranscriptProjectionCursor, std::less<>> projections;
    std::function<std::chrono::steady_clock::time_point()> clock;

    std::shared_ptr<std::mutex> shell_lock;

    stdfs::path meta_path(const std::string& id) const { return root / id / "meta.json"; }
    stdfs::path transcript_path(const std::string& id) const { return root / id / "transcript.jsonl"; }

    // Makes the conversation's index entry describe the file; the row count.
    Result<uint64_t> total_count(const std::string& id, const stdfs::path& path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno, "failed to stat transcript " + path_text(path)));
        std::lock_guard guard(index_lock);
        auto it = index.find(id);
        if (it != index.end() && it->second.file_size == static_cast<uint64_t>(st.st_size))
            return it->second.row_count();
        auto built = build_line_index(path);
        if (!built) return fail(std::move(built.error()));
        auto& slot = index[id];
        slot = std::move(*built);
        return slot.row_count();
    }

    // Brings a record's transcript counters up to the file: rows the record
    // does not know of (a crash between a row and its record, a lost
    // meta.json, a writer outside the store) lift the next order id above
    // their own and the line count to the file's.
    void reconcile_counters(const std::string& id, ConversationMeta& meta) {
        stdfs::path path = transcript_path(id);
        if (!path_exists(path)) return;
        uint64_t known = meta.transcript_line_count.value_or(0);
        uint64_t count = 0, floor = 0;
        auto counted = total_count(id, path);
        if (counted) {
            count = *counted;
            if (count <= known) return;
            std::lock_guard guard(index_lock);
            auto it = index.find(id);
            if (it == index.end()) return;
            const auto& entry = it->second;
            if (known == 0) {
                floor = entry.order_id_floor;
            } else {
                Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                if (f.fd >= 0) {
                    LineReader reader(f.fd);
                    TranscriptRowKeys keys;
                    for (uint64_t row = known; row < count; ++row) {
                        reader.seek(entry.row_offsets[row]);
                        std::string_view line;
                        uint64_t consumed = 0;
                        int err = 0;
                        if (!reader.next(line, consumed, err)) break;
                        if (TranscriptRowKeys::parse(strip_line_end(line), keys, nullptr) && keys.order_id)
                            floor = std::max(floor, sat_add(*keys.order_id, 1));
                    }
                }
            }
        } else {
            log::warn(kLog, "transcript could not be indexed; counting its rows without the index",
                      {{"error", counted.error().full()}, {"path", path_text(path)}});
            std::tie(count, floor) = tolerant_scan(path, known);
            if (count <= known) return;
        }
        meta.next_transcript_order_id = std::max(meta.next_transcript_order_id, floor);
        meta.transcript_line_count = count;
    }

    // The stored record, or a fresh one (seeded from an existing transcript)
    // that is not written here.
    Result<ConversationMeta> load_or_default(const std::string& id) {
        stdfs::path path = meta_path(id);
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            auto meta = default_meta(id);
            reconcile_counters(id, meta);
            return meta;
        }
        return read_meta(path);
    }

    // Tells the index about rows just written: `expected_size` is the file's
    // length before the write, `first_offset` where the first row begins.
    void record_appended(const std::string& id, uint64_t expected_size, uint64_t first_offset,
                         const std::vector<uint64_t>& lengths, const Json* rows) {
        std::lock_guard guard(index_lock);
        auto it = index.find(id);
        if (it == index.end()) return;
        auto& entry = it->second;
        if (entry.file_size != expected_size) {
            index.erase(it);
            return;
        }
        uint64_t offset = first_offset;
        for (size_t i = 0; i < lengths.size(); ++i) {
            uint64_t n = entry.row_offsets.size();
            entry.row_offsets.push_back(offset);
            auto keys = TranscriptRowKeys::from_json(rows[i]);
            entry.transcript_cards.apply_keys(n, keys);
            if (keys.order_id) entry.order_id_floor = std::max(entry.order_id_floor, sat_add(*keys.order_id, 1));
            offset = sat_add(offset, sat_add(lengths[i], 1));
        }
        entry.file_size = offset;
    }

    void advance_tail_projections(const std::string& id) {
        uint64_t cards;
        {
            std::lock_guard guard(index_lock);
            auto it = index.find(id);
            if (it == index.end()) return;
            cards = it->second.transcript_cards.card_count();
        }
        std::lock_guard guard(projections_lock);
        for (auto& [key, cursor] : projections) {
            if (key.second != id || !cursor.follows_tail) continue;
            cursor.start = cards > cursor.window ? cards - cursor.window : 0;
            cursor.revision = sat_add(cursor.revision, 1);
        }
    }

    std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    // Writes rows to the transcript in one write, after giving a torn last
    // line its newline; the file is cut back to its old length on failure.
    // Returns (old length, offset of the first row).
    Result<std::pair<uint64_t, uint64_t>> write_rows(const stdfs::path& dir, const std::vector<std::string>& texts) {
        if (auto r = fs::create_dirs(dir, 0700); !r)
            return fail(std::move(r.error().context("failed to create conversation dir " + path_text(dir))));
        stdfs::path path = dir / "transcript.jsonl";
        Fd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (f.fd < 0) return fail(os_error(errno, "failed to open transcript for append"));
        struct stat st{};
        if (::fstat(f.fd, &st) != 0) return fail(os_error(errno, "failed to open transcript for append"));
        uint64_t size = static_cast<uint64_t>(st.st_size);
        bool torn = false;
        if (size > 0) {
            char last = '\n';
            if (::pread(f.fd, &last, 1, static_cast<off_t>(size - 1)) == 1) torn = last != '\n';
        }
        std::string buf;
        size_t total = torn ? 1 : 0;
        for (const auto& t : texts) total += t.size() + 1;
        buf.reserve(total);
        if (torn) buf += '\n';
        for (const auto& t : texts) {
            buf += t;
            buf += '\n';
        }
        ssize_t n;
        do {
            n = ::write(f.fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(buf.size())) {
            int err = n < 0 ? errno : EIO;
            if (::ftruncate(f.fd, static_cast<off_t>(size)) != 0)
                log::warn(kLog, "failed to cut a transcript back after a failed append",
                          {{"error", Error::from_errno(errno).full()}, {"path", path_text(path)}});
            return fail(os_error(err, "failed to append transcript row"));
        }
        return std::make_pair(size, size + (torn ? 1 : 0));
    }

    // After rows are in the file: index, count, cursors. Failures here are
    // logged; the rows are stored whatever happens to the index.
    void after_rows_written(const std::string& id, uint64_t old_size, uint64_t first_offset,
                            const std::vector<uint64_t>& lengths, const Json* rows, bool count) {
        record_appended(id, old_size, first_offset, lengths, rows);
        if (count) {
            if (auto r = total_count(id, transcript_path(id)); !r)
                log::warn(kLog, "transcript row stored but the transcript could not be indexed",
                          {{"conversation_id", id}, {"error", r.error().full()}});
        }
        advance_tail_projections(id);
    }

    Result<std::pair<uint64_t, uint64_t>> update_cursor(std::string_view client_id, std::string_view conversation_id,
                                                        TranscriptWindowMode mode, uint64_t window, uint64_t shift,
                                                        uint64_t max_start, std::optional<uint64_t> known_start) {
        std::lock_guard guard(projections_lock);
        auto t = now();
        for (auto it = projections.begin(); it != projections.end();) {
            if (t - it->second.last_touched > std::chrono::seconds(3600)) it = projections.erase(it);
            else ++it;
        }
        auto key = std::make_pair(std::string(client_id), std::string(conversation_id));
        auto it = projections.find(key);
        if (it == projections.end()) {
            TranscriptProjectionCursor c;
            c.start = known_start ? std::min(*known_start, max_start) : max_start;
            c.follows_tail = c.start >= max_start;
            it = projections.emplace(std::move(key), c).first;
        }
        auto& c = it->second;
        c.window = window;
        c.shift = shift;
        c.last_touched = t;
        uint64_t current = c.follows_tail ? max_start : std::min(c.start, max_start);
        uint64_t start = current;
        switch (mode) {
            case TranscriptWindowMode::tail: start = max_start; break;
            case TranscriptWindowMode::older: start = current > shift ? current - shift : 0; break;
            case TranscriptWindowMode::newer: start = std::min(max_start, sat_add(current, shift)); break;
            case TranscriptWindowMode::current: start = current; break;
        }
        c.start = start;
        c.follows_tail = start >= max_start;
        c.revision = sat_add(c.revision, 1);
        return std::make_pair(c.start, c.revision);
    }

    // Conversation folders under the root, in directory order; `on_meta` is
    // called with the folder name and meta.json path of each that has one.
    Result<> each_conversation(const std::function<Result<>(const std::string&, const stdfs::path&)>& on_meta) {
        DIR* d = ::opendir(root.c_str());
        if (!d) return fail(os_error(errno, "failed to read conversations directory"));
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) return fail_errno(errno);
                break;
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            bool dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st{};
                if (::lstat((root / name).c_str(), &st) != 0) return fail_errno(errno);
                dir = S_ISDIR(st.st_mode);
            }
            if (!dir) continue;
            stdfs::path meta = root / name / "meta.json";
            struct stat st{};
            if (::stat(meta.c_str(), &st) != 0) continue;
            ZEL_TRY(on_meta(std::string(name), meta));
        }
        return {};
    }
};

ConversationStore::ConversationStore(std::filesystem::path data_dir) : inner_(std::make_shared<Inner>()) {
    inner_->root = data_dir / "conversations";
    inner_->shell_lock = ShellOutputStore::lock_for_data_dir(data_dir);
    inner_->data_dir = std::move(data_dir);
}

const stdfs::path& ConversationStore::root() const { return inner_->root; }

void ConversationStore::set_clock(std::function<std::chrono::steady_clock::time_point()> clock) const {
    std::lock_guard guard(inner_->projections_lock);
    inner_->clock = std::move(clock);
}

// --- lifecycle --------------------------------------------------------------------

Result<std::optional<ConversationMeta>> ConversationStore::load_meta_if_exists(std::string_view conversation_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    stdfs::path path = in.meta_path(*id);
    if (!path_exists(path)) return std::optional<ConversationMeta>();
    auto meta = read_meta(path);
    if (!meta) return fail(std::move(meta.error()));
    return std::optional<ConversationMeta>(std::move(*meta));
}

Result<ConversationMeta> ConversationStore::load_meta(std::string_view conversation_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    stdfs::path path = in.meta_path(*id);
    if (path_exists(path)) return read_meta(path);
    auto meta = in.load_or_default(*id);
    if (!meta) return meta;
    ZEL_TRY(write_meta_unlocked(in.root, *meta));
    return meta;
}

Result<ConversationMeta> ConversationStore::create(const CreateConversationRequest& request) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    std::string id;
    if (request.conversation_id) {
        auto safe = safe_id(*request.conversation_id);
        if (!safe) return fail(std::move(safe.error()));
        id = std::move(*safe);
        // Creating a conversation that exists gives it back untouched: its
        // counters, approvals and draft must survive a repeated create.
        if (stdfs::path path = in.meta_path(id); path_exists(path)) return read_meta(path);
    } else {
        do {
            id = allocate_conversation_id();
        } while (path_exists(in.root / id));
    }
    auto loaded = in.load_or_default(id);
    if (!loaded) return loaded;
    ConversationMeta meta = std::move(*loaded);
    meta.title = request.title;
    meta.settings = request.settings.is_object() ? request.settings : Json::object();
    set_conversation_extension(meta, request.extension_id ? request.extension_id : request.agent_type);
    if (request.thread_id) {
        meta.thread_id = request.thread_id;
        meta.provider_session_id = request.thread_id;
        meta.status = "active";
    }
    if (request.cwd) {
        meta.cwd = request.cwd;
        set_string_setting(meta.settings, "cwd", request.cwd);
    }
    if (request.label) {
        meta.label = request.label;
        set_string_setting(meta.settings, "label", request.label);
    }
    if (request.alias) {
        meta.alias = request.alias;
        set_string_setting(meta.settings, "alias", request.alias);
    }
    if (request.pinned) meta.pinned = true;
    sync_meta_from_settings(meta);
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return meta;
}

Result<std::vector<ConversationSummary>> ConversationStore::list() const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    std::vector<ConversationSummary> out;
    if (!path_exists(in.root)) return out;
    auto r = in.each_conversation([&](const std::string& name, const stdfs::path& path) -> Result<> {
        ConversationSummary s;
        auto meta = read_meta(path);
        if (meta) {
            s.meta = std::move(*meta);
        } else {
            log::debug(kLog, "conversation meta unreadable; listed as corrupt",
                       {{"error", meta.error().full()}, {"path", path_text(path)}});
            s.meta.conversation_id = lossy_utf8(name);
            s.meta.status = "corrupt";
            s.integrity = "corrupt";
            s.integrity_error = meta.error().full();
            struct stat st{};
            std::string stamp;
            if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
                int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
                stamp = "unix_ms:" + std::to_string(ms);
            } else {
                stamp = now_timestamp();
            }
            s.meta.created_at = stamp;
            s.meta.updated_at = std::move(stamp);
        }
        out.push_back(std::move(s));
        return {};
    });
    if (!r) return fail(std::move(r.error()));
    std::stable_sort(out.begin(), out.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
        if (a.meta.pinned != b.meta.pinned) return a.meta.pinned;
        if (a.meta.pinned) {
            uint64_t ao = a.meta.pinned_order.value_or(kMax), bo = b.meta.pinned_order.value_or(kMax);
            if (ao != bo) return ao < bo;
        }
        return a.meta.updated_at > b.meta.updated_at;
    });
    return out;
}

Result<bool> ConversationStore::delete_conversation(std::string_view conversation_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    stdfs::path dir = in.root / *id;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    if (ec) return fail(caused(ec.message() + " (os error " + std::to_string(ec.value()) + ")",
                               "failed to delete conversation " + path_text(dir)));
    {
        std::lock_guard g(in.index_lock);
        in.index.erase(*id);
    }
    {
        std::lock_guard g(in.projections_lock);
        for (auto it = in.projections.begin(); it != in.projections.end();) {
            if (it->first.second == *id) it = in.projections.erase(it);
            else ++it;
        }
    }
    return true;
}

// --- transcript ---------------------------------------------------------------------

Result<std::vector<Json>> ConversationStore::read_transcript(std::string_view conversation_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    stdfs::path path = in.transcript_path(*id);
    std::vector<Json> rows;
    if (!path_exists(path)) return rows;
    auto text = fs::read_file(path);
    if (!text) return fail(std::move(text.error().context("failed to read transcript " + path_text(path))));
    if (!utf8_valid(*text))
        return fail(caused("stream did not contain valid UTF-8", "failed to read transcript " + path_text(path)));
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (is_blank(line)) continue;
        try {
            rows.push_back(Json::parse(line.begin(), line.end()));
        } catch (const Json::exception& e) {
            return fail(caused(clean_parser_message(e.what()), "invalid transcript JSONL row"));
        }
    }
    return rows;
}

namespace {

void stamp_row(Json& row, const ConversationMeta& meta, uint64_t order_id) {
    if (!row.contains("conversation_id")) row["conversation_id"] = meta.conversation_id;
    if (!row.contains("order_id")) row["order_id"] = order_id;
    if (!row.contains("ts")) row["ts"] = now_timestamp();
}

}  // namespace

Result<Json> ConversationStore::append_transcript(std::string_view conversation_id, Json row) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    bool had_meta = path_exists(in.meta_path(*id));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return fail(std::move(loaded.error()));
    ConversationMeta meta = std::move(*loaded);
    if (!row.is_object()) return fail("transcript entry must be a JSON object");
    if (had_meta) in.reconcile_counters(*id, meta);
    stdfs::path dir = in.root / meta.conversation_id;

    uint64_t order_id = meta.next_transcript_order_id;
    meta.next_transcript_order_id = sat_add(order_id, 1);
    uint64_t lines = meta.transcript_line_count ? *meta.transcript_line_count
                                                : count_transcript_lines(dir / "transcript.jsonl");
    meta.transcript_line_count = sat_add(lines, 1);
    meta.updated_at = now_timestamp();
    stamp_row(row, meta, order_id);
    update_meta_from_transcript_entry(meta, row);

    auto text = compact_json_text(row);
    if (!text) return fail(std::move(text.error()));
    std::vector<std::string> texts;
    texts.push_back(std::move(*text));
    auto written = in.write_rows(dir, texts);
    if (!written) return fail(std::move(written.error()));

    std::vector<uint64_t> lengths{texts[0].size()};
    in.after_rows_written(meta.conversation_id, written->first, written->second, lengths, &row, true);
    ZEL_TRY(write_meta_unlocked(in.root, meta));

    std::lock_guard index_guard(in.index_lock);
    auto it = in.index.find(meta.conversation_id);
    if (it != in.index.end() && it->second.row_count() > 0) {
        const auto& entry = it->second;
        if (auto md = entry.transcript_cards.event_metadata(entry.row_count() - 1))
            return apply_projection_metadata(std::move(row), md->card_id, md->card_index, md->version, md->op,
                                             md->parent_card_id);
    }
    return row;
}

Result<std::vector<Json>> ConversationStore::append_transcript_batch(std::string_view conversation_id,
                                                                     std::vector<Json> rows) const {
    if (rows.empty()) return rows;
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    bool had_meta = path_exists(in.meta_path(*id));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return fail(std::move(loaded.error()));
    ConversationMeta meta = std::move(*loaded);
    for (const auto& row : rows)
        if (!row.is_object()) return fail("transcript entry must be a JSON object");
    if (had_meta) in.reconcile_counters(*id, meta);
    stdfs::path dir = in.root / meta.conversation_id;

    uint64_t lines = meta.transcript_line_count ? *meta.transcript_line_count
                                                : count_transcript_lines(dir / "transcript.jsonl");
    for (auto& row : rows) {
        uint64_t order_id = meta.next_transcript_order_id;
        meta.next_transcript_order_id = sat_add(order_id, 1);
        stamp_row(row, meta, order_id);
        update_meta_from_transcript_entry(meta, row);
    }
    meta.transcript_line_count = sat_add(lines, rows.size());
    meta.updated_at = now_timestamp();

    std::vector<std::string> texts;
    std::vector<uint64_t> lengths;
    texts.reserve(rows.size());
    lengths.reserve(rows.size());
    for (const auto& row : rows) {
        auto text = compact_json_text(row);
        if (!text) return fail(std::move(text.error()));
        lengths.push_back(text->size());
        texts.push_back(std::move(*text));
    }
    auto written = in.write_rows(dir, texts);
    if (!written) return fail(std::move(written.error()));
    in.after_rows_written(meta.conversation_id, written->first, written->second, lengths, rows.data(), false);
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return rows;
}

Result<ConversationMeta> ConversationStore::update_meta(std::string_view conversation_id,
                                                        const ConversationMetaUpdate& update) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return loaded;
    ConversationMeta meta = std::move(*loaded);
    if (update.settings && update.settings->is_object()) {
        if (!meta.settings.is_object()) meta.settings = Json::object();
        for (auto it = update.settings->begin(); it != update.settings->end(); ++it) {
            const Json& v = it.value();
            if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()))
                meta.settings.erase(it.key());
            else
                meta.settings[it.key()] = v;
        }
    }
    if (update.thread_id) {
        meta.thread_id = update.thread_id;
        meta.provider_session_id = update.thread_id;
        meta.status = "active";
    }
    if (update.title) meta.title = update.title;
    if (update.draft) meta.draft = update.draft;
    if (update.extension_id) set_conversation_extension(meta, update.extension_id);
    else if (update.agent_type) set_conversation_extension(meta, update.agent_type);
    if (update.cwd) {
        meta.cwd = update.cwd;
        set_string_setting(meta.settings, "cwd", update.cwd);
    }
    if (update.label) {
        meta.label = update.label;
        set_string_setting(meta.settings, "label", update.label);
    }
    if (update.alias) {
        meta.alias = update.alias;
        set_string_setting(meta.settings, "alias", update.alias);
    }
    if (update.pinned) {
        meta.pinned = *update.pinned;
        if (!*update.pinned) meta.pinned_order.reset();
    }
    sync_meta_from_settings(meta);
    meta.updated_at = now_timestamp();
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return meta;
}

// --- pending approvals ----------------------------------------------------------------

namespace {

void fill_descriptor(Json& d, const std::string& request_id, const ConversationMeta& meta, const std::string& now) {
    d["request_id"] = request_id;
    if (!d.contains("conversation_id")) d["conversation_id"] = meta.conversation_id;
    if (!d.contains("status")) d["status"] = "pending";
    if (!d.contains("created_at")) d["created_at"] = now;
    d["updated_at"] = now;
}

std::string trimmed_text(const Json& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return {};
    return std::string(trim_unicode_white_space(it->get_ref<const std::string&>()));
}

bool requestor_matches(const Json& d, const std::string& conversation_id, std::string_view requestor,
                       std::string_view method) {
    if (!d.is_object()) return false;
    std::string m = trimmed_text(d, "request_method");
    if (m.empty() || !iequals_ascii(m, method)) return false;
    std::string who = d.contains("requestor_id") ? trimmed_text(d, "requestor_id") : trimmed_text(d, "requestorId");
    if (who.empty()) who = conversation_id;
    return who == requestor;
}

}  // namespace

Result<ConversationMeta> ConversationStore::upsert_pending_approval(std::string_view conversation_id,
                                                                    std::string_view request_id,
                                                                    Json descriptor) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return loaded;
    ConversationMeta meta = std::move(*loaded);
    std::string rid(trim_unicode_white_space(request_id));
    if (rid.empty()) return fail("request_id is required");
    if (!descriptor.is_object()) descriptor = Json::object();
    std::string now = now_timestamp();
    fill_descriptor(descriptor, rid, meta, now);
    meta.pending_approvals_revision = sat_add(meta.pending_approvals_revision, 1);
    stamp_pending_approval_revision(descriptor, meta.pending_approvals_revision);
    if (!meta.pending_approvals.is_object()) meta.pending_approvals = Json::object();
    meta.pending_approvals[rid] = std::move(descriptor);
    meta.updated_at = std::move(now);
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return meta;
}

Result<std::pair<ConversationMeta, std::vector<Json>>> ConversationStore::replace_pending_approval_for_requestor(
    std::string_view conversation_id, std::string_view request_id, std::string_view requestor_id,
    std::string_view request_method, Json descriptor) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return fail(std::move(loaded.error()));
    ConversationMeta meta = std::move(*loaded);
    std::string rid(trim_unicode_white_space(request_id));
    std::string who(trim_unicode_white_space(requestor_id));
    std::string method(trim_unicode_white_space(request_method));
    if (rid.empty()) return fail("request_id is required");
    if (who.empty()) return fail("requestor_id is required");
    if (method.empty()) return fail("request_method is required");
    if (!meta.pending_approvals.is_object()) meta.pending_approvals = Json::object();
    std::vector<std::string> keys;
    for (auto it = meta.pending_approvals.begin(); it != meta.pending_approvals.end(); ++it)
        if (it.key() != rid && requestor_matches(it.value(), meta.conversation_id, who, method)) keys.push_back(it.key());
    std::vector<Json> removed;
    for (const auto& k : keys) {
        removed.push_back(std::move(meta.pending_approvals[k]));
        meta.pending_approvals.erase(k);
    }
    if (!descriptor.is_object()) descriptor = Json::object();
    std::string now = now_timestamp();
    descriptor["request_id"] = rid;
    descriptor["requestor_id"] = who;
    fill_descriptor(descriptor, rid, meta, now);
    meta.pending_approvals_revision = sat_add(meta.pending_approvals_revision, 1);
    stamp_pending_approval_revision(descriptor, meta.pending_approvals_revision);
    meta.pending_approvals[rid] = std::move(descriptor);
    meta.updated_at = std::move(now);
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return std::make_pair(std::move(meta), std::move(removed));
}

Result<std::optional<Json>> ConversationStore::remove_pending_approval(std::string_view conversation_id,
                                                                       std::string_view request_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return fail(std::move(loaded.error()));
    ConversationMeta meta = std::move(*loaded);
    std::string rid(trim_unicode_white_space(request_id));
    if (!meta.pending_approvals.is_object()) return std::optional<Json>();
    auto it = meta.pending_approvals.find(rid);
    if (it == meta.pending_approvals.end() || !it->is_object()) return std::optional<Json>();
    Json removed = std::move(*it);
    meta.pending_approvals.erase(it);
    meta.pending_approvals_revision = sat_add(meta.pending_approvals_revision, 1);
    meta.updated_at = now_timestamp();
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return std::optional<Json>(std::move(removed));
}

Result<std::optional<std::pair<std::string, Json>>> ConversationStore::find_pending_approval(
    std::string_view request_id) const {
    using Found = std::optional<std::pair<std::string, Json>>;
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    std::string rid(trim_unicode_white_space(request_id));
    if (rid.empty() || !path_exists(in.root)) return Found();
    Found found;
    auto r = in.each_conversation([&](const std::string&, const stdfs::path& path) -> Result<> {
        if (found) return {};
        auto meta = read_meta(path);
        if (!meta) {
            log::warn(kLog, "skipping unreadable conversation meta while searching approvals",
                      {{"error", meta.error().full()}, {"path", path_text(path)}});
            return {};
        }
        if (!meta->pending_approvals.is_object()) return {};
        auto it = meta->pending_approvals.find(rid);
        if (it != meta->pending_approvals.end() && it->is_object())
            found = std::make_pair(std::move(meta->conversation_id), *it);
        return {};
    });
    if (!r) return fail(std::move(r.error()));
    return found;
}

Result<uint64_t> ConversationStore::next_ask_user_msg_id(std::string_view conversation_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return fail(std::move(loaded.error()));
    ConversationMeta meta = std::move(*loaded);
    uint64_t value = meta.ask_user_msg_counter;
    meta.ask_user_msg_counter = sat_add(value, 1);
    meta.updated_at = now_timestamp();
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return value;
}

// --- pins and drafts --------------------------------------------------------------------

Result<std::vector<std::string>> ConversationStore::set_pinned_conversations(
    const std::vector<std::string>& conversation_ids) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    std::vector<std::string> pinned;
    if (!path_exists(in.root)) return pinned;
    std::vector<ConversationMeta> records;
    auto r = in.each_conversation([&](const std::string&, const stdfs::path& path) -> Result<> {
        auto meta = read_meta(path);
        if (!meta) {
            log::warn(kLog, "skipping unreadable conversation meta while pinning",
                      {{"error", meta.error().full()}, {"path", path_text(path)}});
            return {};
        }
        records.push_back(std::move(*meta));
        return {};
    });
    if (!r) return fail(std::move(r.error()));
    std::set<std::string> known;
    for (const auto& m : records) known.insert(m.conversation_id);
    for (const auto& raw : conversation_ids) {
        std::string id = sanitize_conversation_id(raw);
        if (known.contains(id) && std::find(pinned.begin(), pinned.end(), id) == pinned.end()) pinned.push_back(id);
    }
    std::string now = now_timestamp();
    for (auto& m : records) {
        auto pos = std::find(pinned.begin(), pinned.end(), m.conversation_id);
        if (pos != pinned.end()) {
            m.pinned = true;
            m.pinned_order = static_cast<uint64_t>(pos - pinned.begin());
        } else {
            m.pinned = false;
            m.pinned_order.reset();
        }
        m.updated_at = now;
        ZEL_TRY(write_meta_unlocked(in.root, m));
    }
    return pinned;
}

Result<ConversationMeta> ConversationStore::set_draft(std::string_view conversation_id, std::string draft,
                                                      std::optional<ComposerSelection> selection) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto loaded = in.load_or_default(*id);
    if (!loaded) return loaded;
    ConversationMeta meta = std::move(*loaded);
    meta.draft = std::move(draft);
    meta.draft_revision = sat_add(meta.draft_revision, 1);
    if (selection) meta.draft_selection = selection;
    meta.updated_at = now_timestamp();
    ZEL_TRY(write_meta_unlocked(in.root, meta));
    return meta;
}

// --- fork ---------------------------------------------------------------------------------

namespace {

// Copies the transcript rows with the new conversation id; the number of rows
// and the next order id.
Result<std::pair<uint64_t, uint64_t>> copy_transcript_for_fork(const stdfs::path& source, const stdfs::path& target_dir,
                                                               const std::string& new_id) {
    if (!path_exists(source)) return std::make_pair(uint64_t{0}, uint64_t{0});
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(os_error(errno, "failed to open source transcript " + path_text(source)));
    stdfs::path target = target_dir / "transcript.jsonl";
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.fd < 0) return fail(os_error(errno, "failed to create fork transcript " + path_text(target)));
    std::string buf;
    auto flush = [&]() -> Result<> {
        size_t done = 0;
        while (done < buf.size()) {
            ssize_t n = ::write(out.fd, buf.data() + done, buf.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno, "failed to write fork transcript row"));
            }
            done += static_cast<size_t>(n);
        }
        buf.clear();
        return {};
    };
    LineReader reader(in.fd, kReadChunk);
    std::string_view line;
    uint64_t consumed = 0, count = 0, next = 0;
    int err = 0;
    while (reader.next(line, consumed, err)) {
        if (is_blank(line)) continue;
        std::string_view text = strip_line_end(line);
        Json row;
        try {
            row = Json::parse(text.begin(), text.end());
        } catch (const Json::exception& e) {
            return fail(caused(clean_parser_message(e.what()), "invalid source transcript JSONL row"));
        }
        if (row.is_object()) {
            if (auto so = row.find("shell_output"); so != row.end() && so->is_object()) (*so)["conversation_id"] = new_id;
            row["conversation_id"] = new_id;
            if (auto o = row.find("order_id"); o != row.end()) {
                if (o->is_number_unsigned()) next = std::max(next, sat_add(o->get<uint64_t>(), 1));
                else if (o->is_number_integer() && o->get<int64_t>() >= 0)
                    next = std::max(next, sat_add(static_cast<uint64_t>(o->get<int64_t>()), 1));
            }
        }
        auto compact = compact_json_text(row);
        if (!compact) return fail(std::move(compact.error().context("failed to write fork transcript row")));
        buf += *compact;
        buf += '\n';
        ++count;
        if (buf.size() >= kReadChunk) ZEL_TRY(flush());
    }
    if (err) return fail(os_error(err, "failed to read source transcript row"));
    ZEL_TRY(flush());
    return std::make_pair(count, std::max(next, count));
}

Result<> copy_shell_output(const stdfs::path& source_dir, const stdfs::path& target_dir) {
    stdfs::path from = source_dir / "shell-output";
    struct stat st{};
    if (::stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    stdfs::path to = target_dir / "shell-output";
    ZEL_TRY(fs::create_dirs(to, 0700));
    std::error_code ec;
    for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        if (!stdfs::is_regular_file(status)) continue;
        stdfs::copy_file(it->path(), to / it->path().filename(), stdfs::copy_options::none, ec);
        if (ec) break;
    }
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return {};
}

}  // namespace

Result<ConversationMeta> ConversationStore::fork_from(const ForkRequest& request) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    std::string source_id = sanitize_conversation_id(request.source_conversation_id);
    std::string new_id;
    if (request.conversation_id) {
        new_id = sanitize_conversation_id(*request.conversation_id);
    } else {
        do {
            new_id = allocate_conversation_id();
        } while (path_exists(in.root / new_id));
    }
    ZEL_TRY(validate_safe_conversation_id(source_id));
    ZEL_TRY(validate_safe_conversation_id(new_id));
    if (source_id == new_id) return fail("fork target conversation id must differ from source");
    stdfs::path source_meta = in.meta_path(source_id);
    if (!path_exists(source_meta)) return fail("source conversation does not exist: " + source_id);
    stdfs::path target_dir = in.root / new_id;
    struct stat st{};
    if (::lstat(target_dir.c_str(), &st) == 0) return fail("target conversation already exists: " + new_id);
    auto source = read_meta(source_meta);
    if (!source) return fail(std::move(source.error()));
    std::string now = now_timestamp();
    std::optional<std::string> session = nonempty_owned(request.provider_session_id);
    if (!session) session = source->provider_session_id;
    if (!session) session = source->thread_id;
    if (!session) return fail("fork provider_session_id is required");
    if (auto r = fs::create_dirs(target_dir, 0700); !r)
        return fail(std::move(r.error().context("failed to create conversation dir " + path_text(target_dir))));

    // From here on a failure removes the half-made conversation.
    auto attempt = [&]() -> Result<ConversationMeta> {
        std::pair<uint64_t, uint64_t> copied;
        {
            std::lock_guard shell(*in.shell_lock);
            auto c = copy_transcript_for_fork(in.transcript_path(source_id), target_dir, new_id);
            if (!c) return fail(std::move(c.error()));
            copied = *c;
            ZEL_TRY(copy_shell_output(in.root / source_id, target_dir));
        }
        ConversationMeta meta = *source;
        meta.conversation_id = new_id;
        if (request.title) meta.title = request.title;
        else if (source->title) meta.title = "Fork of " + *source->title;
        else meta.title.reset();
        meta.thread_id = session;
        meta.provider_session_id = session;
        meta.forked_from_conversation_id = source_id;
        meta.forked_from_provider_session_id =
            source->provider_session_id ? source->provider_session_id : source->thread_id;
        meta.status = "active";
        meta.created_at = now;
        meta.updated_at = now;
        meta.pinned = false;
        meta.pinned_order.reset();
        meta.pending_approvals = Json::object();
        meta.pending_approvals_revision = 0;
        meta.draft.reset();
        meta.draft_selection.reset();
        meta.draft_revision = 0;
        meta.ask_user_msg_counter = 0;
        meta.transcript_line_count = copied.first;
        meta.next_transcript_order_id = copied.second;
        if (request.settings && request.settings->is_object()) {
            meta.settings = *request.settings;
            sync_meta_from_settings(meta);
        }
        ZEL_TRY(write_meta_unlocked(in.root, meta));
        return meta;
    };
    auto result = attempt();
    if (!result) {
        std::error_code ec;
        stdfs::remove_all(target_dir, ec);
        if (ec)
            log::warn(kLog, "failed to remove a half-made fork",
                      {{"error", ec.message()}, {"path", path_text(target_dir)}});
    }
    return result;
}

// --- windows --------------------------------------------------------------------------------

Result<TranscriptChunk> ConversationStore::read_transcript_range(std::string_view conversation_id, bool from_tail,
                                                                 uint64_t offset, uint64_t max_entries,
                                                                 uint64_t max_bytes) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    stdfs::path path = in.transcript_path(*id);
    TranscriptChunk chunk;
    if (!path_exists(path)) return chunk;
    auto counted = in.total_count(*id, path);
    if (!counted) return fail(std::move(counted.error()));
    std::lock_guard index_guard(in.index_lock);
    auto it = in.index.find(*id);
    if (it == in.index.end()) return fail("transcript index missing after rebuild");
    const auto& entry = it->second;
    uint64_t total = entry.row_count();
    uint64_t limit = max_entries == 0 ? 1 : max_entries;
    uint64_t budget = max_bytes == 0 ? 1 : max_bytes;
    uint64_t start = from_tail ? (total > limit ? total - limit : 0) : std::min(offset, total);
    chunk.start = start;
    chunk.total = total;
    if (start >= total) return chunk;
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return fail(os_error(errno, "failed to open transcript " + path_text(path)));
    LineReader reader(f.fd);
    reader.seek(entry.row_offsets[start]);
    uint64_t bytes = 0;
    while (chunk.rows.size() < limit && start + chunk.rows.size() < total) {
        std::string_view line;
        uint64_t consumed = 0;
        int err = 0;
        if (!reader.next(line, consumed, err)) {
            if (err) return fail(os_error(err, "failed to read transcript " + path_text(path)));
            break;
        }
        line = strip_line_end(line);
        if (is_blank(line)) continue;
        bytes = sat_add(bytes, sat_add(line.size(), 1));
        if (!chunk.rows.empty() && bytes > budget) break;
        chunk.rows.emplace_back(line);
    }
    return chunk;
}

Result<std::pair<uint64_t, uint64_t>> ConversationStore::update_projection_cursor(
    std::string_view client_id, std::string_view conversation_id, TranscriptWindowMode mode, uint64_t window,
    uint64_t shift, uint64_t max_start, std::optional<uint64_t> known_start) const {
    return inner_->update_cursor(client_id, conversation_id, mode, window, shift, max_start, known_start);
}

Result<> ConversationStore::clear_transcript_projections_for_client(std::string_view client_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.projections_lock);
    for (auto it = in.projections.begin(); it != in.projections.end();) {
        if (it->first.first == client_id) it = in.projections.erase(it);
        else ++it;
    }
    return {};
}

std::optional<TranscriptProjectionCursor> ConversationStore::projection_cursor(std::string_view client_id,
                                                                               std::string_view conversation_id) const {
    auto& in = *inner_;
    std::lock_guard guard(in.projections_lock);
    auto it = in.projections.find(std::make_pair(std::string(client_id), std::string(conversation_id)));
    if (it == in.projections.end()) return std::nullopt;
    return it->second;
}

Result<> ConversationStore::with_transcript_index(std::string_view conversation_id,
                                                  const std::function<void(const TranscriptLineIndex*)>& fn) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    stdfs::path path = in.transcript_path(*id);
    if (path_exists(path)) {
        auto counted = in.total_count(*id, path);
        if (!counted) return fail(std::move(counted.error()));
    }
    std::lock_guard index_guard(in.index_lock);
    auto it = in.index.find(*id);
    fn(it == in.index.end() ? nullptr : &it->second);
    return {};
}

Result<TranscriptCardWindow> ConversationStore::read_card_window(const TranscriptCardWindowRequest& request) const {
    auto& in = *inner_;
    std::lock_guard guard(in.lock);
    auto id = safe_id(request.conversation_id);
    if (!id) return fail(std::move(id.error()));
    stdfs::path path = in.transcript_path(*id);
    bool has_file = path_exists(path);
    if (has_file) {
        auto counted = in.total_count(*id, path);
        if (!counted) return fail(std::move(counted.error()));
    }
    uint64_t cards = 0;
    {
        std::lock_guard index_guard(in.index_lock);
        auto it = in.index.find(*id);
        if (it != in.index.end()) cards = it->second.transcript_cards.card_count();
    }
    uint64_t window = std::max<uint64_t>(request.window, 1);
    uint64_t shift = std::clamp<uint64_t>(request.shift, 1, window);
    TranscriptCardWindow out;
    out.card_count = cards;
    out.max_start = cards > window ? cards - window : 0;
    auto moved = in.update_cursor(request.client_id, *id, request.mode, window, shift, out.max_start, request.known_start);
    if (!moved) return fail(std::move(moved.error()));
    out.start = moved->first;
    out.revision = moved->second;
    out.end = std::min(cards, sat_add(out.start, window));
    out.at_start = out.start == 0;
    out.at_tail = out.start >= out.max_start;
    std::lock_guard index_guard(in.index_lock);
    auto it = in.index.find(*id);
    if (it == in.index.end()) return out;
    auto selection = it->second.transcript_cards.select(out.start, window);
    auto read = read_indexed_card_recipes(path, it->second, selection.cards, selection.runtime_state_rows,
                                          request.max_bytes);
    if (!read) return fail(std::move(read.error()));
    out.cards = std::move(read->first);
    out.runtime_state_rows = std::move(read->second);
    return out;
}

}  // namespace zel::server
