// Engine.IO v4 framing: packets as they travel in WebSocket frames and in
// long-polling bodies. Plain functions over bytes, no I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zel::sio::eio {

enum class PacketType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

struct Packet {
    PacketType type = PacketType::message;
    // Only a message can be binary; its data are then the raw bytes.
    bool binary = false;
    std::string data;

    bool operator==(const Packet&) const = default;
};

// A WebSocket message: text frames carry the type digit and the data; a binary
// frame is a binary message, its bytes only (no type byte in v4).
Result<Packet> decode_frame(std::string frame, bool binary);
// The text of a text packet: type digit + data. Not for binary messages.
std::string encode_text(const Packet& packet);

// A long-polling body: packets joined by the record separator 0x1e; a binary
// message is written as "b" + base64 of its bytes.
Result<std::vector<Packet>> decode_payload(std::string_view body);
// Appends one packet to a body under construction (separator included).
void append_to_payload(std::string& body, const Packet& packet);
void append_to_payload(std::string& body, PacketType type, bool binary, std::string_view data);
// The same for a packet whose data are `parts` end to end.
void append_to_payload(std::string& body, PacketType type, bool binary, std::span<const std::string_view> parts);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace zel::sio::eio
