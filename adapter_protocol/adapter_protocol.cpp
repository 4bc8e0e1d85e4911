#include "adapter_protocol/adapter_protocol.hpp"

#include <cstdint>
#include <cstring>

namespace zel::adapter_protocol {
namespace {

constexpr std::string_view invalid_path = "path contains invalid UTF-8 characters";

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
