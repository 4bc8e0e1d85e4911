// The frames of the transcript WebSocket (/ws/transcript): every message in
// either direction is one binary frame, a version byte (1), a flags byte (0
// plain, 1 gzip; client frames are always plain) and the MessagePack encoding
// of [tag, payload]. These functions are the only readers and writers of the
// format; the hub and the session build and read frames through them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "server/conversations/projection_cursors.hpp"
#include "server/projection/projection_types.hpp"

namespace zel::server::transcript_stream {

using Json = nlohmann::json;

// Tags of [tag, payload].
namespace tag {
inline constexpr uint64_t hello = 1;                // client: the first frame of a session
inline constexpr uint64_t hello_reply = 2;          // server
inline constexpr uint64_t window_request = 3;       // client
inline constexpr uint64_t window_card_recipes = 4;  // server: window response, every card whole
inline constexpr uint64_t window_card_delta = 5;    // server: window response, only what changed
inline constexpr uint64_t event = 6;                // server: a conversation notification
inline constexpr uint64_t shell_window = 7;         // client: a window of captured shell output
inline constexpr uint64_t task_result = 8;          // server: the answer to tag 7
inline constexpr uint64_t error = 255;              // server
}  // namespace tag

inline constexpr uint8_t frame_version = 1;
inline constexpr uint8_t flag_plain = 0;
inline constexpr uint8_t flag_gzip = 1;
// Compressible server bodies of at least this many bytes go out gzipped to
// clients that asked for it; smaller ones gain too little to pay for it.
inline constexpr size_t gzip_threshold = 32768;
// Client bodies may nest this deep.
inline constexpr size_t client_max_depth = 1024;

// One server frame waiting in a client's queue. The value is shared: an
// event goes to every follower of a conversation, and each follower's writer
// encodes it on its own thread, none of them copying it.
struct OutboundFrame {
    std::shared_ptr<const Json> value;  // [tag, payload]
    bool compressible = false;          // the writer may gzip it
    bool close_after_send = false;      // the writer stops after sending it
};

// The first frame of a session.
struct TranscriptHello {
    std::string client_id;  // trimmed, 1..160 bytes
    std::optional<std::string> conversation_id;
    bool supports_gzip = false;
};

using TranscriptWindowAction = TranscriptWindowMode;

// A window request (tag 3): the store's window record, its numbers clamped
// (absent ones take the protocol's defaults: 75 cards, a shift of 20, 2 MiB),
// and the id its answer carries. The client id is the session's, set when
// the window is asked for.
struct TranscriptWindowRequest : TranscriptCardWindowRequest {
    std::string request_id;
};

// A shell output window request (tag 7): the payload goes whole to the shell
// output store, which reads its own keys.
struct ShellWindowRequest {
    std::string request_id;  // as sent (untrimmed), or empty
    Json payload;            // null when the frame had none
};

// --- Bytes ------------------------------------------------------------------

// The value of one client message: the checks of the two header bytes, then
// MessagePack (nesting up to 1024 levels; bytes after the first value are
// ignored; binary and extension values refused).
Result<Json> decode_client_frame(std::span<const uint8_t> bytes);
Result<Json> decode_client_frame(std::string_view bytes);

// One server frame: MessagePack of `value`, gzipped (flags 1, level 1) when
// `allow_gzip` and the encoding is at least `gzip_threshold` bytes.
Result<std::string> encode_server_frame(const Json& value, bool allow_gzip);

// The same in two steps, for a writer that compresses away from its I/O
// thread: the plain frame (flags 0), whether its body reaches the gzip
// threshold, and the gzipped frame (flags 1) made from the plain one.
Result<std::string> encode_plain_frame(const Json& value);
bool reaches_gzip_threshold(std::string_view plain_frame);
Result<std::string> gzip_frame(std::string_view plain_frame);

// --- Values -----------------------------------------------------------------

// [tag, payload].
Json tagged_frame(uint64_t tag, Json payload);

struct TaggedFrameView {
    uint64_t tag = 0;
    const Json* payload = nullptr;  // inside the value given to split_tagged_frame
};
// The tag and payload of a [tag, payload] array.
Result<TaggedFrameView> split_tagged_frame(const Json& value);

// The payload's map, or "transcript frame payload must be an object".
Result<const Json*> object(const Json& payload);

// The text under `key` trimmed of Unicode white space, when it is a string
// and something is left.
std::optional<std::string> optional_string(const Json& map, std::string_view key);

Result<TranscriptHello> parse_hello(const Json& value);
Result<TranscriptWindowRequest> parse_window_request(const Json& value);
// A tag 7 frame: an array of any length whose first element is 7.
std::optional<ShellWindowRequest> parse_shell_window_request(const Json& value);

// What the projection is asked for this request of this client.
ProjectionWindowRequest projection_request(const std::string& client_id, const TranscriptWindowRequest& request);

// --- Server frames ----------------------------------------------------------

// [2, {"protocol", "server_epoch", "client_id", "gzip"}].
OutboundFrame hello_reply_frame(const std::string& server_epoch, const TranscriptHello& hello);

// [4 or 5, window response]: from the request, the projection's transfer and
// live snapshot (as JSON), and the conversation's stream sequence.
OutboundFrame window_response_frame(const TranscriptWindowRequest& request,
                                    const TranscriptProjectionTransfer& transfer, Json live_projection,
                                    uint64_t stream_sequence);

// [6, {"sequence", "method", "params"}].
Json event_frame(uint64_t sequence, std::string_view method, Json params);

// [8, {"request_id", "result"}] or [8, {"request_id", "error"}].
OutboundFrame task_result_frame(const std::string& request_id, Result<Json> outcome);

// [255, {"request_id", "code", "message", "fatal"}]: an error answering a
// request (or none, null); the writer stops after it when it is fatal.
OutboundFrame queued_error_frame(const std::optional<std::string>& request_id, std::string_view code,
                                 std::string_view message, bool fatal);

// [255, {"code", "message", "fatal": true}]: the form written straight to the
// socket before a session is attached, and the form of the hub's notices.
Json fatal_error_value(std::string_view code, std::string_view message);

}  // namespace zel::server::transcript_stream
