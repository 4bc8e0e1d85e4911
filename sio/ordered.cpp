#include "sio/ordered.hpp"

namespace zel::sio::detail {
namespace {

bool holds_binary(const nlohmann::ordered_json& v) {
    if (v.is_binary()) return true;
    if (v.is_structured())
        for (const auto& item : v)
            if (holds_binary(item)) return true;
    return false;
}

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

}  // namespace

std::vector<WireMessage> encode_ordered(ParserKind parser, std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const nlohmann::ordered_json& arg) {
    const int type = event ? static_cast<int>(PacketKind::event) : static_cast<int>(PacketKind::ack);
    if (parser == ParserKind::json && holds_binary(arg)) {
        // Attachments need the general encoder; the argument's key order is
        // not kept in that rare case.
        Packet p;
        p.type = static_cast<PacketKind>(type);
        p.nsp = std::string(nsp);
        p.id = id;
        Json data = Json::array();
        if (event) data.push_back(std::string(*event));
        data.push_back(Json(arg));
        p.data = std::move(data);
        return encode(parser, p);
    }
    WireMessage msg;
    if (parser == ParserKind::json) {
        msg.binary = false;
        std::string& out = msg.data;
        out += static_cast<char>('0' + type);
        if (nsp != "/") {
            out += nsp;
            out += ',';
        }
        if (id) out += std::to_string(*id);
        out += '[';
        if (event) {
            out += nlohmann::json(std::string(*event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ',';
        }
        out += arg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ']';
        return {std::move(msg)};
    }
    msg.binary = true;
    std::string& out = msg.data;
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
    out += static_cast<char>(0x90 | (event ? 2 : 1));
    if (event) put_str(out, *event);
    std::vector<uint8_t> packed = nlohmann::ordered_json::to_msgpack(arg);
    out.append(reinterpret_cast<const char*>(packed.data()), packed.size());
    return {std::move(msg)};
}

}  // namespace zel::sio::detail
