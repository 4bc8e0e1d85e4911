// "sidebar.mention": a file reference from the host's editor, inserted into
// a conversation's draft. The web client that authors the conversation's
// composer gets it live ("conversation.mention.inserted"); without one it is
// appended to the stored draft as a text envelope and every client of
// "/rpc/conversations" learns of the new draft.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/host/host_handles.hpp"
#include "sio/server.hpp"

namespace zel::server::host {

// Delivers the mention; {"ok", "queued", "conversation_id", "path",
// "operation_id"} ("queued" true when it went into the stored draft), or the
// reason it went nowhere.
boost::asio::awaitable<Result<nlohmann::json>> process_mention(Handles host, nlohmann::json params);

// The first 20 lines of a string value (CR LF counts as one break), with a
// note of the total past that; nothing for a non-string or empty text.
std::optional<std::string> truncated_content(const nlohmann::json* value);

// U+001E "QUILL_MENTION " {compact JSON record} U+001F; the record holds the
// path, the positive numbers as decimal texts and the content when not empty.
std::string encode_draft_mention_envelope(std::string_view path, std::optional<int64_t> line,
                                          std::optional<int64_t> end_line, std::optional<int64_t> col,
                                          std::optional<int64_t> end_col, const std::optional<std::string>& content);

// `draft`, a blank when it ends in something other than white space, the
// envelope and one blank.
std::string append_mention_to_draft(std::string draft, std::string_view envelope);

// The length the web client's editor measures: UTF-16 code units (a byte
// that is not UTF-8 counts as one replacement character).
std::size_t utf16_length(std::string_view text);

// Sets `key` to the integer when there is one.
void insert_optional_number(nlohmann::json& object, std::string_view key, std::optional<int64_t> value);

// "rpc.notify" {"jsonrpc", "method", "params"} to the one socket `socket_id`
// of `nsp`: whether it was handed to that socket.
bool emit_rpc_notification_to_socket(const sio::Server* io, std::string_view nsp, std::string_view socket_id,
                                     std::string_view method, nlohmann::json params);

}  // namespace zel::server::host
