// Conversation ids: the sanitized form that names a conversation's folder,
// the check that keeps an id inside the conversations folder, and new ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::server {

// An id is one folder name, so it is no longer than a file name may be.
inline constexpr size_t kMaxConversationIdBytes = 255;

// Letters, digits, "-", "." and "_" stay; every other character (each
// non-ASCII one too) becomes one "_"; "_" at either end is trimmed; an empty
// result is "unknown".
std::string sanitize_conversation_id(std::string_view id);
// Succeeds for an id in sanitized form that is not made of dots only and is
// at most kMaxConversationIdBytes long; fails with "invalid conversation id"
// otherwise.
Result<> validate_safe_conversation_id(std::string_view id);
// The sanitized form of `raw`, refused ("invalid conversation id") when it
// could not name a conversation folder: dots only, or too long.
Result<std::string> safe_conversation_id(std::string_view raw);
// A new id "conv_{unix_ms}_{pid}"; ids of one process never repeat (a second
// id in the same millisecond takes the next millisecond).
std::string allocate_conversation_id();

}  // namespace zel::server
