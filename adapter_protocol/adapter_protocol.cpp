/*
 * Converts the adapter's request records into JSON objects for the wire. Each to_json fills a
 * Builder field by field under one of three rules: always written, written when an optional holds
 * a value, or written when a container is not empty. Paths and nested records are converted along
 * the way. A path that is not valid UTF-8, here or in any nested record, makes the whole
 * conversion fail with one message.
 */
#include "adapter_protocol/adapter_protocol.hpp"

namespace zel::adapter_protocol {
namespace {

constexpr std::string_view invalid_path = "path contains invalid UTF-8 characters";

// The record builder: one object, fields inserted by their rule and written by
// their type; the first bad path is remembered and fails the conversion at the
// end.
class Builder {
public:
    template <class T>
    void always(const char* key, const T& value) {
        // Assigning by key means a key written twice keeps its last value.
        out_[key] = json_of(value);
    }
    template <class T>
    void present(const char* key, const std::optional<T>& value) {
        if (value) always(key, *value);
    }
    template <class T>
    void not_empty(const char* key, const T& value) {
        // For a Json value, nlohmann's empty() is also true for null, so a null field is left out
        // like an empty one.
        if (!value.empty()) always(key, value);
    }

    // The ids of the conversation requests.
    template <class Record>
    void conversation_ids(const Record& r) {
        always("extension_id", r.extension_id);
        always("conversation_id", r.conversation_id);
    }
    // What the agent of a send, fork or resume runs with.
    template <class Record>
    void agent_context(const Record& r) {
        present("cwd", r.cwd);
        not_empty("settings", r.settings);
        present("mcp_context", r.mcp_context);
        present("devins_context", r.devins_context);
    }

    Result<Json> finish() {
        // Any bad path, however deep, gives this single message, and the partly built object is
        // dropped.
        if (bad_) return fail(std::string(invalid_path));
        return std::move(out_);
    }

private:
    Json json_of(const Json& value) { return value; }
    Json json_of(const std::string& text) { return text; }
    Json json_of(bool flag) { return flag; }
    Json json_of(const Path& path) {
        // The path is still written when its text is not UTF-8; bad_ alone fails the record later,
        // in finish.
        if (!valid_utf8(path.native())) bad_ = true;
        return path.native();
    }
    template <class T>
    Json json_of(const std::vector<T>& items) {
        Json list = Json::array();
        // Each element goes through json_of, so lists of paths or records are checked item by
        // item.
        for (const auto& item : items) list.push_back(json_of(item));
        return list;
    }
    template <class Record>
    Json json_of(const Record& record) {
        // Nested records go through their own to_json. Since finish fails only on paths, a failure
        // here is a bad path too; it sets bad_ and leaves null in its place.
        auto value = to_json(record);
        if (!value) {
            bad_ = true;
            return nullptr;
        }
        return std::move(*value);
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
    // Booleans are always written, so false is sent rather than left out.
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
    b.conversation_ids(r);
    b.always("text", r.text);
    b.present("thread_id", r.thread_id);
    b.present("provider_session_id", r.provider_session_id);
    b.present("turn_id", r.turn_id);
    b.not_empty("attachments", r.attachments);
    b.agent_context(r);
    return b.finish();
}

Result<Json> to_json(const ConversationForkParams& r) {
    Builder b;
    b.conversation_ids(r);
    b.always("source_conversation_id", r.source_conversation_id);
    b.always("provider_session_id", r.provider_session_id);
    b.not_empty("metadata", r.metadata);
    b.agent_context(r);
    return b.finish();
}

Result<Json> to_json(const ConversationResumeParams& r) {
    Builder b;
    b.conversation_ids(r);
    b.always("provider_session_id", r.provider_session_id);
    b.always("hydrate_transcript", r.hydrate_transcript);
    b.agent_context(r);
    return b.finish();
}

Result<Json> to_json(const ConversationCompactParams& r) {
    Builder b;
    b.conversation_ids(r);
    b.always("provider_session_id", r.provider_session_id);
    b.present("cwd", r.cwd);
    // Written always: a null stands for the empty object.
    b.always("settings", r.settings.is_null() ? Json::object() : r.settings);
    return b.finish();
}

Result<Json> to_json(const ConversationControlParams& r) {
    Builder b;
    b.conversation_ids(r);
    // Control requests carry only the two ids.
    return b.finish();
}

Result<Json> to_json(const ExtensionInitializeParams& r) {
    Builder b;
    b.always("extension_id", r.extension_id);
    b.present("extensions_dir", r.extensions_dir);
    b.present("extensions_dirs", r.extensions_dirs);
    b.always("cwd", r.cwd);
    b.always("data_dir", r.data_dir);
    b.always("cache_dir", r.cache_dir);
    b.always("config_dir", r.config_dir);
    b.not_empty("settings", r.settings);
    return b.finish();
}

}  // namespace zel::adapter_protocol
