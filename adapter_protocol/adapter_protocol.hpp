// The parameter records of the requests the server sends to the extension
// adapter, and their conversion into the JSON objects that travel as params.
//
// A record is never written to the wire as such: `to_json` turns it into a
// generic JSON object (keys in ascending byte order at every level, whatever
// the field order here), and the frame encoder writes that object. Fields
// follow three rules: always written; written when present (an absent optional
// is left out, never null); written when not empty (an empty object or list is
// left out). The conversion fails only on a path that is not UTF-8.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

#include "base/text.hpp"

namespace zel::adapter_protocol {

using Json = nlohmann::json;
using Path = std::filesystem::path;

// One entry of `ConversationSendParams::attachments`.
struct AdapterAttachment {
    std::string kind{};                    // always
    std::optional<Path> path{};            // when present
    std::optional<std::string> content{};  // when present
    Json metadata = Json::object();      // when not empty
};

// The MCP servers handed to the agent of one conversation.
struct McpContext {
    std::string conversation_id{};             // always
    std::optional<Path> cwd{};                 // when present
    Json requested_servers = Json::object();  // when not empty
    Json defaults = Json::object();          // when not empty
};

// The developer instructions composed for one conversation.
struct DeveloperInstructionsContext {
    std::optional<std::string> effective{};  // when present
    std::optional<std::string> user{};       // when present
    bool ze2_enabled = false;              // always
    std::optional<Path> cwd{};               // when present
    std::optional<Path> template_path{};     // when present
    std::optional<Path> repo_root{};         // when present
    std::optional<Path> repo_memory_path{};  // when present
    bool repo_memory_exists = false;       // always
    bool repo_memory_truncated = false;    // always
};

// "conversation.send"
struct ConversationSendParams {
    std::string extension_id{};                                  // always
    std::string conversation_id{};                               // always
    std::string text{};                                          // always
    std::optional<std::string> thread_id{};                      // when present
    std::optional<std::string> provider_session_id{};            // when present
    std::optional<std::string> turn_id{};                        // when present
    std::optional<Path> cwd{};                                   // when present
    std::vector<AdapterAttachment> attachments{};                // when not empty
    Json settings = Json::object();                            // when not empty
    std::optional<McpContext> mcp_context{};                     // when present
    std::optional<DeveloperInstructionsContext> devins_context{};  // when present
};

// "conversation.fork"
struct ConversationForkParams {
    std::string extension_id{};                                  // always
    std::string source_conversation_id{};                        // always
    std::string conversation_id{};                               // always
    std::string provider_session_id{};                           // always
    std::optional<Path> cwd{};                                   // when present
    Json settings = Json::object();                            // when not empty
    std::optional<McpContext> mcp_context{};                     // when present
    std::optional<DeveloperInstructionsContext> devins_context{};  // when present
    Json metadata = Json::object();                            // when not empty
};

// "conversation.resume"
struct ConversationResumeParams {
    std::string extension_id{};                                  // always
    std::string conversation_id{};                               // always
    std::string provider_session_id{};                           // always
    bool hydrate_transcript = false;                           // always
    std::optional<Path> cwd{};                                   // when present
    Json settings = Json::object();                            // when not empty
    std::optional<McpContext> mcp_context{};                     // when present
    std::optional<DeveloperInstructionsContext> devins_context{};  // when present
};

// "conversation.compact"
struct ConversationCompactParams {
    std::string extension_id{};         // always
    std::string conversation_id{};      // always
    std::string provider_session_id{};  // always
    std::optional<Path> cwd{};          // when present
    Json settings = Json::object();   // always, {} when empty
};

// "conversation.interrupt"
struct ConversationControlParams {
    std::string extension_id{};     // always
    std::string conversation_id{};  // always
};

// "extension.initialize"
struct ExtensionInitializeParams {
    std::string extension_id{};                         // always
    std::optional<Path> extensions_dir{};               // when present
    std::optional<std::vector<Path>> extensions_dirs{};  // when present, [] included
    Path cwd{};                                         // always
    Path data_dir{};                                    // always
    Path cache_dir{};                                   // always
    Path config_dir{};                                  // always
    Json settings = Json::object();                   // when not empty
};

// The conversions. Each fails only with "path contains invalid UTF-8
// characters".
Result<Json> to_json(const AdapterAttachment& record);
Result<Json> to_json(const McpContext& record);
Result<Json> to_json(const DeveloperInstructionsContext& record);
Result<Json> to_json(const ConversationSendParams& record);
Result<Json> to_json(const ConversationForkParams& record);
Result<Json> to_json(const ConversationResumeParams& record);
Result<Json> to_json(const ConversationCompactParams& record);
Result<Json> to_json(const ConversationControlParams& record);
Result<Json> to_json(const ExtensionInitializeParams& record);

// UTF-8 helpers the adapter host uses, from base/text.
using text::utf8_prefix;
using text::valid_utf8;
inline std::string utf8_lossy(std::string_view bytes) { return text::lossy_utf8(bytes); }

}  // namespace zel::adapter_protocol
