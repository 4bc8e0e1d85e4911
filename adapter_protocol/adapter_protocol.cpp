#include "adapter_protocol/adapter_protocol.hpp"

#include <cstdint>
#include <cstring>

namespace zel::adapter_protocol {
namespace {

constexpr std::string_view invalid_path = "path contains invalid UTF-8 characters";

// Length of the well-formed sequence at s[i]; when ill-formed, the length of
// its maximal valid prefix (at least 1), which one U+FFFD stands for.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& ok) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = false;
    if (b0 < 0x80) {
        ok = true;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 1;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return k;
    }
    ok = true;
    return need;
}

// The record builder: one object, fields inserted by their rule; the first
// bad path is remembered and fails the conversion at the end.
class Builder {
public:
    void always(const char* key, Json value) { out_[key] = std::move(value); }
    void always(const char* key, const std::string& text) { out_[key] = text; }
    void always(const char* key, bool flag) { out_[key] = flag; }
    void always_path(const char* key, const Path& path) { out_[key] = text_of(path); }
    void present(const char* key, const std::optional<std::string>& text) {
        if (text) out_[key] = *text;
    }
    void present(const char* key, const std::optional<Path>& path) {
        if (path) out_[key] = text_of(*path);
    }
    template <class Record>
    void present(const char* key, const std::optional<Record>& record) {
        if (record) nested(key, *record);
    }
    void not_empty(const char* key, const Json& object) {
        if (!object.empty()) out_[key] = object;
    }
    // An object written always: a null stands for the empty object.
    void always_object(const char* key, const Json& object) { out_[key] = object.is_null() ? Json::object() : object; }
    template <class Record>
    void nested(const char* key, const Record& record) {
        auto value = to_json(record);
        if (!value) {
            bad_ = true;
            return;
        }
        out_[key] = std::move(*value);
    }
    template <class Record>
    void list_not_empty(const char* key, const std::vector<Record>& records) {
        if (records.empty()) return;
        Json list = Json::array();
        for (const auto& r : records) {
            auto value = to_json(r);
            if (!value) {
                bad_ = true;
                return;
            }
            list.push_back(std::move(*value));
        }
        out_[key] = std::move(list);
    }
    void paths_present(const char* key, const std::optional<std::vector<Path>>& paths) {
        if (!paths) return;
        Json list = Json::array();
        for (const auto& p : *paths) list.push_back(text_of(p));
        out_[key] = std::move(list);
    }

    Result<Json> finish() {
        if (bad_) return fail(std::string(invalid_path));
        return std::move(out_);
    }

private:
    std::string text_of(const Path& path) {
        const std::string& native = path.native();
        if (!valid_utf8(native)) bad_ = true;
        return native;
    }

    Json out_ = Json::object();
    bool bad_ = false;
};

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        bool ok;
        i += sequence_at(s, i, ok);
        if (!ok) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        bool ok;
        const std::size_t n = sequence_at(s, i, ok);
        if (ok)
            out.append(s.substr(i, n));
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

Result<Json> to_json(const AdapterAttachment& r) {
    Builder b;
    b.always("kind", r.kind);
    b.present("path", r.path);
    b.present("content", r.content);
    b.not_empty("metadata", r.metadata);
    return b.finish();
}

Result<Json> to_json(const McpContext& r) {
    Builder b;
    b.always("conversation_id", r.conversation_id);
    b.present("cwd", r.cwd);
    b.not_empty("requested_servers", r.requested_servers);
    b.not_empty("defaults", r.defaults);
    return b.finish();
}

Result<Json> to_json(const DeveloperInstructionsContext& r) {
    Builder b;
    b.present("effective", r.effective);
    b.present("user", r.user);
    b.always("ze2_enabled", r.ze2_enabled);
    b.present("cwd", r.cwd);
    b.present("template_path", r.template_path);
    b.present("repo_root", r.repo_root);
    b.present("repo_memory_path", r.repo_memory_path);
    b.always("repo_memory_exists", r.repo_memory_exists);
    b.always("repo_memory_truncated", r.repo_memory_truncated);
    return b.finish();
}

Result<Json> to_json(const ConversationSendParams& r) {
    Builder b;
    b.always("extension_id", r.extension_id);
    b.always("conversation_id", r.conversation_id);
    b.always("text", r.text);
    b.present("thread_id", r.thread_id);
    b.present("provider_session_id", r.provider_session_id);
    b.present("turn_id", r.turn_id);
    b.present("cwd", r.cwd);
    b.list_not_empty("attachments", r.attachments);
    b.not_empty("settings", r.settings);
    b.present("mcp_context", r.mcp_context);
    b.present("devins_context", r.devins_context);
    return b.finish();
}

Result<Json> to_json(const ConversationForkParams& r) {
    Builder b;
    b.always("extension_id", r.extension_id);
    b.always("source_conversation_id", r.source_conversation_id);
    b.always("conversation_id", r.conversation_id);
    b.always("provider_session_id", r.provider_session_id);
    b.present("cwd", r.cwd);
    b.not_empty("settings", r.settings);
    b.present("mcp_context", r.mcp_context);
    b.present("devins_context", r.devins_context);
    b.not_empty("metadata", r.metadata);
    return b.finish();
}

Result<Json> to_json(const ConversationResumeParams& r) {
    Builder b;
    b.always("extension_id", r.extension_id);
    b.always("conversation_id", r.conversation_id);
    b.always("provider_session_id", r.provider_session_id);
    b.always("hydrate_transcript", r.hydrate_transcript);
    b.present("cwd", r.cwd);
    b.not_empty("settings", r.settings);
    b.present("mcp_context", r.mcp_context);
    b.present("devins_context", r.devins_context);
    return b.finish();
}

Result<Json> to_json(const ConversationCompactParams& r) {
    Builder b;
    b.always("extension_id", r.extension_id);
    b.always("conversation_id", r.conversation_id);
    b.always("provider_session_id", r.provider_session_id);
    b.present("cwd", r.cwd);
    b.always_object("settings", r.settings);
    return b.finish();
}

Result<Json> to_json(const ConversationControlParams& r) {
    Builder b;
    b.always("extension_id", r.extension_id);
    b.always("conversation_id", r.conversation_id);
    return b.finish();
}

Result<Json> to_json(const ExtensionInitializeParams& r) {
    Builder b;
    b.always("extension_id", r.extension_id);
    b.present("extensions_dir", r.extensions_dir);
    b.paths_present("extensions_dirs", r.extensions_dirs);
    b.always_path("cwd", r.cwd);
    b.always_path("data_dir", r.data_dir);
    b.always_path("cache_dir", r.cache_dir);
    b.always_path("config_dir", r.config_dir);
    b.not_empty("settings", r.settings);
    return b.finish();
}

}  // namespace zel::adapter_protocol
