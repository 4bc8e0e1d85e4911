// The adapter child's wire framing: outgoing requests become frames, and the
// child's output stream becomes envelope values, one per frame.
//
// Two framings, chosen once per child start by ZEL_RS_ADAPTER_CODEC:
// MessagePack maps back to back (no separator, no length prefix), the
// default, or JSON lines (one object and "\n"). A frame is at most 32 MiB in
// either direction (the line feed of a JSON line not counted).
//
// Plain functions over bytes: no I/O, no locks; a decoder's only state is its
// buffer and its scan position. Decoding is incremental: a MessagePack frame
// that arrives in many pieces is scanned once, piece by piece, and parsed once
// when its last byte is in; a JSON line is searched for its end only in the
// bytes that are new.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "base/env.hpp"

namespace zel::adapter_protocol {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The largest frame, in bytes.
inline constexpr std::size_t frame_limit = 33554432;
// The most a frame's decoded value may hold in memory (`json::footprint`):
// four times the byte limit. A frame of large texts costs about its size; one
// of many tiny items costs up to eighty times it, and is refused.
inline constexpr std::size_t frame_memory_limit = 4 * frame_limit;
// Input is taken in pieces of this size; the limit is checked after each.
inline constexpr std::size_t feed_piece = 65536;
// Deepest nesting of arrays and objects a frame may have. Every reader of a
// frame is bounded by these before anything recurses over it: JSON lines go
// through the shared depth-limited reader (iterative), MessagePack frames are
// scanned without recursion first and built (one call per level) only when
// they passed. What recurses afterwards is nlohmann's copy, comparison and
// dump of the value, once per level. At 1024 levels all of it stays under
// 256 KiB of stack in a Release build and 1 MiB in a Debug build; the tests
// run it on a 2 MiB stack (the smallest default a thread gets here) and on the
// blocking pool.
inline constexpr std::size_t json_depth_limit = 128;
inline constexpr std::size_t msgpack_depth_limit = 1024;

inline constexpr std::string_view codec_variable = "ZEL_RS_ADAPTER_CODEC";

class Codec {
public:
    enum Kind : std::uint8_t { MessagePack, Json };

    constexpr Codec(Kind kind = MessagePack) : kind_(kind) {}

    // Reads ZEL_RS_ADAPTER_CODEC: unset or not UTF-8 gives MessagePack,
    // exactly "messagepack" or "json" pick one; any other value fails with
    // "invalid ZEL_RS_ADAPTER_CODEC: {value}".
    static Result<Codec> from_env(const EnvLookup& env = process_env);

    Kind kind() const { return kind_; }
    // "messagepack" or "json", as the child's environment carries it.
    std::string_view name() const { return kind_ == Json ? "json" : "messagepack"; }

    // The bytes of one frame. MessagePack: a map of jsonrpc, id, method and
    // params (left out when absent), integers in their shortest form, other
    // numbers as 64-bit floats, object keys ascending. JSON: the compact text
    // in the same member order, then "\n". Fails with "adapter frame exceeds
    // byte limit", or with the writer's message for a text that is not UTF-8.
    Result<Bytes> encode(const jsonrpc::Request& request) const;

    bool operator==(const Codec&) const = default;

private:
    Kind kind_;
};

// What one feed produced: the envelopes completed, in stream order, and the
// error that stopped the stream, if any. Envelopes completed before the error
// are kept so that no reply that arrived whole is lost; after an error the
// decoder must not be fed again.
struct Decoded {
    std::vector<Json> values;
    std::optional<Error> error;
};

class Decoder {
public:
    explicit Decoder(Codec codec, std::size_t memory_limit = frame_memory_limit);

    // Consumes all the bytes. Errors: "adapter frame exceeds byte limit",
    // "adapter frame exceeds memory limit" (a MessagePack frame whose value
    // would hold more than `memory_limit`, refused before any of it is built;
    // a JSON line fails with the reader's "document exceeds memory limit"
    // once what it built passes the limit),
    // "expected adapter envelope map" (a frame that is not an object, or a
    // MessagePack frame that does not start with a map marker), or the
    // parser's message for a malformed frame, a value outside the JSON model
    // (binary, extension, a non-string key, text that is not UTF-8) or nesting
    // beyond the limit.
    Decoded feed(std::span<const std::uint8_t> bytes);
    Decoded feed(std::string_view bytes);

    // Bytes of an unfinished frame held for the next feed.
    std::size_t buffered() const { return buffer_.size(); }
    // Bytes examined by the MessagePack scanner so far; each byte of the
    // stream is examined once, however it is split.
    std::size_t scanned() const { return scanned_; }

    struct Level {
        std::uint32_t left;  // items still to come at this level
        bool map;            // a map: even items are keys
    };

private:
    void extract_json(Decoded& out);
    void extract_msgpack(Decoded& out);

    Codec codec_;
    std::size_t memory_limit_;
    Bytes buffer_;
    // JSON: where the search for the next line feed resumes.
    std::size_t searched_ = 0;
    // MessagePack: the scan position in the frame at the front of `buffer_`
    // and the containers open there.
    std::size_t position_ = 0;
    std::vector<Level> open_;
    // What the value of the frame scanned so far will hold in memory.
    std::size_t cost_ = 0;
    bool in_frame_ = false;
    std::size_t scanned_ = 0;
};

}  // namespace zel::adapter_protocol
