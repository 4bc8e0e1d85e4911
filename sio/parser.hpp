// Socket.IO v5 packets and the two packet parsers the server can speak: the
// default JSON text parser (with binary attachments) and the MessagePack
// parser (one map per packet, always a binary message).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace zel::sio {

using Json = nlohmann::json;

enum class PacketKind : int {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connect_error = 4,
    binary_event = 5,
    binary_ack = 6,
};

// Keys met more than once in one object that is itself an element of a
// packet's data array (an event's or ack's argument). A decoded value keeps
// only the last occurrence, so only the decoder can tell.
struct RepeatedKeys {
    std::size_t index = 0;          // the object's position in `data`
    std::vector<std::string> keys;  // each once, in the order their repeat was met

    bool operator==(const RepeatedKeys&) const = default;
};

struct Packet {
    PacketKind type = PacketKind::event;
    std::string nsp = "/";
    // Absent for CONNECT without auth and for DISCONNECT.
    std::optional<Json> data;
    std::optional<uint64_t> id;
    // Filled by the decoders; ignored by `encode`.
    std::vector<RepeatedKeys> repeated_keys;
};

// One Engine.IO message's payload: text (without the "4" type digit) or bytes.
struct WireMessage {
    bool binary = false;
    std::string data;

    bool operator==(const WireMessage&) const = default;
};

enum class ParserKind { json, msgpack };

// Encodes one packet into the Engine.IO messages that carry it. With the JSON
// parser, binary values inside `data` become attachments (an EVENT or ACK is
// then sent as BINARY_EVENT or BINARY_ACK). Never fails: invalid UTF-8 in
// texts is replaced.
std::vector<WireMessage> encode(ParserKind parser, const Packet& packet);

// An event's or acknowledgement's single argument encoded once for one
// parser, for a value that goes out in several packets (a broadcast and the
// acknowledgement of the same record): each packet splices the bytes in
// rather than encoding the value again.
class EncodedArg {
public:
    // `arg` encoded for `parser`. A caller that holds `arg` as compact JSON
    // text already (`Json::dump()`: valid UTF-8, no binary values) passes it
    // as `json_text`; the JSON parser takes it as it is.
    EncodedArg(ParserKind parser, const Json& arg, std::string_view json_text = {});
    // A value its owner wrote for the JSON parser already (compact JSON text:
    // valid UTF-8, no binary values), taken over without a copy: for large
    // values built once for a broadcast.
    static EncodedArg from_json_text(std::string text);
    // The same for the MessagePack parser: one MessagePack value, written as
    // nlohmann's writer writes it (as `encode` would), taken over.
    static EncodedArg from_msgpack(std::string bytes);

    ParserKind parser() const { return parser_; }
    // False for a value that needs the JSON parser's attachments; packets
    // carrying it go through the general encoder with `value()`.
    bool spliceable() const { return !general_; }
    const std::string& bytes() const;
    // The same bytes, shared: every packet that carries the value (each
    // socket's copy of a broadcast) points at them rather than copying them.
    // Null when not spliceable.
    const std::shared_ptr<const std::string>& shared_bytes() const { return bytes_; }
    const Json& value() const { return *general_; }

private:
    EncodedArg(ParserKind parser, std::string bytes);

    ParserKind parser_;
    std::shared_ptr<const std::string> bytes_;  // compact JSON text, or one MessagePack value
    std::optional<Json> general_;               // set instead of `bytes_` when not spliceable
};

// Nesting of arrays and objects that the decoders accept from a peer, counted
// over the whole decoded value (the MessagePack packet map is one level):
// base/json's bound for all input from outside. Deeper input is a protocol
// error. The decoders build values with their own SAX handler rather than
// base/json's readers, to note repeated keys per argument and to apply the
// MessagePack parser's extension conventions as they go.
inline constexpr std::size_t max_nesting = json::max_depth;

// Reassembles packets from the messages of one session; stateful because a
// JSON-parser packet with attachments spans several messages.
class Decoder {
public:
    virtual ~Decoder() = default;
    // A complete packet, nothing yet (attachments pending), or a protocol
    // error after which the session must be closed.
    virtual Result<std::optional<Packet>> feed(const WireMessage& message) = 0;
};

std::unique_ptr<Decoder> make_decoder(ParserKind parser);

// Event names a peer's decoder rejects; never emit them.
bool is_reserved_event(std::string_view name);

}  // namespace zel::sio
