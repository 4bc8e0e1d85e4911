// Readers of the values the host sends: the notification object of an event's
// argument list and the loose string and integer members of its params.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zel::server::host {

// The first argument when it is an object; nothing for an empty list, any
// other first argument or a binary event.
std::optional<nlohmann::json> payload_to_object(const nlohmann::json& args, bool binary);
// The member trimmed of Unicode white space when it is a string not blank.
std::optional<std::string> string_field(const nlohmann::json& object, std::string_view key);
// The first of `keys` whose member `string_field` reads; keys of another
// type or blank are passed over.
std::optional<std::string> first_string_field(const nlohmann::json& object, std::span<const std::string_view> keys);
inline std::optional<std::string> first_string_field(const nlohmann::json& object,
                                                     std::initializer_list<std::string_view> keys) {
    return first_string_field(object, std::span<const std::string_view>(keys.begin(), keys.size()));
}
// The member as a signed 64-bit integer: an integral JSON number in range, or
// a string holding an optional sign and decimal digits only (trimmed).
std::optional<int64_t> int_field(const nlohmann::json& object, std::string_view key);

}  // namespace zel::server::host
