// UTF-8 text helpers shared by every module that reads text from outside:
// validation, lossy conversion and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zel::text {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement for
// each maximal invalid prefix, as other UTF-8 decoders print the same bytes.
std::string lossy_utf8(std::string_view s);

// The first `count` code points of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view s, size_t count);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without Unicode white space at either end. A byte that is not part of
// well-formed UTF-8 is not white space, so it stops the trim.
std::string_view trim_white_space(std::string_view s);

// The text trimmed of Unicode white space at both ends, or nothing when it is
// absent or nothing is left. Bytes that are not valid UTF-8 count as text,
// never as white space.
std::optional<std::string> normalized_nonempty(std::optional<std::string> text);

// `s` with ASCII capitals turned into small letters; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Whether two texts are equal when ASCII capitals and small letters count
// as the same.
bool iequals_ascii(std::string_view a, std::string_view b);

// Decodes the well-formed sequence at s[i]: its length, or 0 when the bytes
// there are not well-formed UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& code_point);

// A URL as it may appear in a log or an error: any userinfo between the
// scheme and the last "@" replaced by "***" (up to the last "@", as a password
// may hold a "/" that would end the authority early).
std::string redact_userinfo(std::string_view url);

// The text in double quotes with quotes, backslashes, line feeds, carriage
// returns and tabs escaped: how a log field or an error names a value.
std::string quoted(std::string_view s);

}  // namespace zel::text
