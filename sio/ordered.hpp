// Internal: encoding of EVENT and ACK packets with a single argument that is
// a record that must keep its declared key order on the wire, or that was
// encoded already (EncodedArg).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "sio/parser.hpp"

namespace zel::sio::detail {

// An EVENT when `event` is set (data = [event, arg]), else an ACK (data = [arg]).
std::vector<WireMessage> encode_ordered(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const nlohmann::ordered_json& arg);

// The same for an argument encoded already, in its own parser.
std::vector<WireMessage> encode_spliced(std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const EncodedArg& arg);

}  // namespace zel::sio::detail
