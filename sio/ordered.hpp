// Internal: encoding of EVENT and ACK packets with a single argument that is
// a record that must keep its declared key order on the wire, or that was
// encoded already (EncodedArg).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sio/parser.hpp"

namespace zel::sio::detail {

// An EVENT when `event` is set (data = [event, arg]), else an ACK (data = [arg]).
std::vector<WireMessage> encode_ordered(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const nlohmann::ordered_json& arg);

// An EVENT or ACK packet as in `encode_ordered`, but for the argument: what
// goes before it and after it. A broadcast sends the argument's bytes between
// them from where they are (a gather write) instead of copying them into
// each packet.
struct SplicedPacket {
    bool binary = false;
    std::string head;
    std::string tail;
};
SplicedPacket splice_around(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                            std::optional<std::string_view> event);

// The same for an argument encoded already, in its own parser.
std::vector<WireMessage> encode_spliced(std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const EncodedArg& arg);

}  // namespace zel::sio::detail
