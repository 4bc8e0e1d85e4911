/*
 * Builds EVENT and ACK packets with one argument by writing the packet's JSON text or MessagePack
 * around the argument's already-encoded bytes, instead of encoding the whole packet again.
 * splice_around produces the head and tail, and splice_packet joins them with the argument into
 * one message. encode_ordered and encode_spliced choose between that path and encode_general,
 * which builds a full Packet for the general encoder. EncodedArg holds an argument encoded once,
 * in shared bytes, so many packets can carry it.
 */
#include "sio/ordered.hpp"

namespace zel::sio::detail {
namespace {

// Writes a MessagePack string header with a big-endian length, then the bytes: fixstr under 32
// ("nsp" becomes 0xa3 and the three letters), str8 under 256, str16 under 65536, else str32.
void put_str(std::string& out, std::string_view s) {
    size_t n = s.size();
    if (n < 32) {
        out += static_cast<char>(0xa0 | n);
    } else if (n < 256) {
        out += '\xd9';
        out += static_cast<char>(n);
    } else if (n < 65536) {
        out += '\xda';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += '\xdb';
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    out += s;
}

// Writes the smallest MessagePack unsigned integer form: values under 128 take one byte, and 300
// becomes 0xcd 0x01 0x2c.
void put_uint(std::string& out, uint64_t v) {
    if (v < 128) {
        out += static_cast<char>(v);
    } else if (v < 256) {
        out += '\xcc';
        out += static_cast<char>(v);
    } else if (v < 65536) {
        out += '\xcd';
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xff);
    } else if (v <= 0xffffffffULL) {
        out += '\xce';
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    } else {
        out += '\xcf';
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    }
}

template <class J>
bool holds_any_binary(const J& v) {
    if (v.is_binary()) return true;
    if (v.is_structured())
        for (const auto& item : v)
            if (holds_any_binary(item)) return true;
    return false;
}

// The general encoder's packet for the rare argument that needs JSON
// attachments; key order is not kept there.
std::vector<WireMessage> encode_general(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, Json arg) {
    Packet p;
    // data is [event, arg] for an EVENT and [arg] for an ACK, the same layout splice_around
    // writes.
    p.type = event ? PacketKind::event : PacketKind::ack;
    p.nsp = std::string(nsp);
    p.id = id;
    Json data = Json::array();
    if (event) data.push_back(std::string(*event));
    data.push_back(std::move(arg));
    p.data = std::move(data);
    // Returns whatever the general encoder produces for this packet, which may be more than one
    // message.
    return encode(parser, p);
}

WireMessage splice_packet(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                          std::optional<std::string_view> event, std::string_view encoded_arg) {
    SplicedPacket around = splice_around(parser, nsp, id, event);
    WireMessage msg;
    msg.binary = around.binary;
    // Reserves the exact size so the possibly large argument is copied once.
    msg.data.reserve(around.head.size() + encoded_arg.size() + around.tail.size());
    msg.data += around.head;
    msg.data += encoded_arg;
    msg.data += around.tail;
    return msg;
}

}  // namespace

SplicedPacket splice_around(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                            std::optional<std::string_view> event) {
    const int type = event ? static_cast<int>(PacketKind::event) : static_cast<int>(PacketKind::ack);
    SplicedPacket packet;
    std::string& out = packet.head;
    if (parser == ParserKind::json) {
        out += static_cast<char>('0' + type);
        // The default namespace "/" is left out, and any other is followed by a comma. With nsp
        // "/chat", id 7 and event "msg", the head is the type digit, "/chat,7[" and "\"msg\",",
        // and the tail is "]".
        if (nsp != "/") {
            out += nsp;
            out += ',';
        }
        if (id) out += std::to_string(*id);
        out += '[';
        if (event) {
            // The event name is JSON-escaped, and invalid UTF-8 is replaced rather than throwing.
            out += nlohmann::json(std::string(*event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ',';
        }
        packet.tail = "]";
        return packet;
    }
    packet.binary = true;
    // A fixmap header whose count matches the keys written below: type, nsp, data, and id when
    // present.
    out += static_cast<char>(0x80 | (id ? 4 : 3));
    put_str(out, "type");
    put_uint(out, static_cast<uint64_t>(type));
    put_str(out, "nsp");
    put_str(out, nsp);
    if (id) {
        put_str(out, "id");
        put_uint(out, *id);
    }
    put_str(out, "data");
    // data is a fixarray of two elements with an event and one without; the argument's MessagePack
    // bytes become its last element, so nothing follows them and the tail stays empty.
    out += static_cast<char>(0x90 | (event ? 2 : 1));
    if (event) put_str(out, *event);
    return packet;
}

std::vector<WireMessage> encode_ordered(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const nlohmann::ordered_json& arg) {
    // JSON with binary values needs attachments, which the splice cannot express, so it takes the
    // general path and loses key order.
    if (parser == ParserKind::json && holds_any_binary(arg)) return encode_general(parser, nsp, id, event, Json(arg));
    std::string encoded;
    if (parser == ParserKind::json) {
        encoded = arg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        // MessagePack carries binary values itself, so this path never needs attachments;
        // ordered_json keeps the declared key order in both encodings.
        nlohmann::ordered_json::to_msgpack(arg, encoded);
    }
    std::vector<WireMessage> messages;
    messages.push_back(splice_packet(parser, nsp, id, event, encoded));
    return messages;
}

std::vector<WireMessage> encode_spliced(std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const EncodedArg& arg) {
    // An argument that cannot be spliced goes through the general encoder with its stored value.
    if (!arg.spliceable()) return encode_general(arg.parser(), nsp, id, event, arg.value());
    std::vector<WireMessage> messages;
    messages.push_back(splice_packet(arg.parser(), nsp, id, event, arg.bytes()));
    return messages;
}

}  // namespace zel::sio::detail

namespace zel::sio {

EncodedArg::EncodedArg(ParserKind parser, const Json& arg, std::string_view json_text) : parser_(parser) {
    // Text supplied by the caller is taken as the argument's JSON as is; an empty one means none
    // was given.
    if (parser == ParserKind::json && !json_text.empty()) {
        bytes_ = std::make_shared<const std::string>(json_text);
    } else if (parser == ParserKind::json && detail::holds_any_binary(arg)) {
        // An argument holding binary values keeps only its Json value for the general path, and
        // bytes_ stays null.
        general_ = arg;
    } else if (parser == ParserKind::json) {
        bytes_ = std::make_shared<const std::string>(arg.dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
        std::string bytes;
        Json::to_msgpack(arg, bytes);
        bytes_ = std::make_shared<const std::string>(std::move(bytes));
    }
}

EncodedArg::EncodedArg(ParserKind parser, std::string bytes)
    : parser_(parser), bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

// The text is stored unchecked as already-encoded JSON.
EncodedArg EncodedArg::from_json_text(std::string text) { return EncodedArg(ParserKind::json, std::move(text)); }

EncodedArg EncodedArg::from_msgpack(std::string bytes) { return EncodedArg(ParserKind::msgpack, std::move(bytes)); }

const std::string& EncodedArg::bytes() const {
    // Returned when no bytes are held, as after the binary JSON branch of the constructor.
    static const std::string none;
    return bytes_ ? *bytes_ : none;
}

}  // namespace zel::sio
