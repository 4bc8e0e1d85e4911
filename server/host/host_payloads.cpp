/*
 * Reads loosely typed values out of host payloads. The notification object is taken only from a
 * non-binary list whose first item is an object. Strings are trimmed, and a blank one counts as
 * absent. Integers come from JSON numbers or from decimal text. Every reader answers nothing
 * rather than failing, so a caller only has to check for a value.
 */
#include "server/host/host_payloads.hpp"

#include <charconv>

#include "base/text.hpp"

namespace zel::server::host {

std::optional<nlohmann::json> payload_to_object(const nlohmann::json& args, bool binary) {
    if (binary || !args.is_array() || args.empty() || !args.front().is_object()) return std::nullopt;
    return args.front();
}

std::optional<std::string> string_field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    // Trimming comes before the blank check, so "   " reads as nothing and " a " reads as "a".
    std::string_view text = text::trim_white_space(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> first_string_field(const nlohmann::json& object, std::span<const std::string_view> keys) {
    for (auto key : keys)
        if (auto value = string_field(object, key)) return value;
    return std::nullopt;
}

std::optional<int64_t> int_field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) {
        // An unsigned value above the signed range has no reading.
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return it->get<int64_t>();
    }
    if (!it->is_string()) return std::nullopt;
    std::string_view text = text::trim_white_space(it->get_ref<const std::string&>());
    // One optional sign: from_chars takes a leading "-" but not a "+", so a
    // "+" is dropped first, and must not leave a second sign behind.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse gives nothing, as does a value beyond the int64 range: " +42 " trims to
    // "+42", then drops the sign and reads 42. "12abc" stops short of the end and is refused, "+"
    // alone leaves empty text that from_chars refuses, and "+-5" was already refused above.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace zel::server::host
