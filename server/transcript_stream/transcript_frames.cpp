/*
 * Reads and writes the transcript stream's binary frames: a version byte, a flags byte, then
 * MessagePack of a [tag, payload] array. Client bytes go through decode_client_frame, then
 * split_tagged_frame and one of the parse functions, which check keys, trim text and clamp numbers
 * into request records. Server values are built by the frame builders and wrapped as shared
 * OutboundFrame values, which a writer later turns into bytes with encode_server_frame or its
 * two-step form. encode_server_frame gzips only the body after the two header bytes, and only once
 * that body reaches gzip_threshold.
 */
#include "server/transcript_stream/transcript_frames.hpp"

#include <algorithm>

#include "base/gzip.hpp"
#include "base/json.hpp"
#include "base/msgpack.hpp"
#include "base/text.hpp"

namespace zel::server::transcript_stream {
namespace {

// A hello must carry exactly this protocol number, and the reply echoes it back.
constexpr uint64_t kProtocol = 1;
constexpr size_t kMaxClientIdBytes = 160;
// Requested window sizes are clamped into 1..200 cards.
constexpr uint64_t kMaxWindowCards = 200;
constexpr uint64_t kDefaultWindowCards = 75;
// The default shift is clamped to the window like any sent value, so with a window of 10 cards an
// absent shift becomes 10, not 20.
constexpr uint64_t kDefaultShiftCards = 20;
// Ceiling and default for max_bytes: 8 MiB and 2 MiB.
constexpr uint64_t kMaxBytes = 8388608;
constexpr uint64_t kDefaultMaxBytes = 2097152;
// A known card list longer than this fails the whole request instead of being cut short.
constexpr size_t kMaxKnownCards = 256;
// Compression level passed to gzip::append_compressed for every gzipped server frame.
constexpr int kGzipLevel = 1;

using json::member;
using json::non_negative_integer;

// Also the error when the key holds a non-string or only white space, since optional_string
// returns nothing in those cases too.
std::unexpected<Error> required(std::string_view key) { return fail(std::string(key) + " is required"); }

// An empty range still yields [] rather than null, so the key is always an array.
Json array_of(const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
}

// The value goes behind a shared pointer to const, so every queue that holds the frame reads one
// immutable copy.
OutboundFrame outbound(Json value, bool compressible, bool close_after_send) {
    return OutboundFrame{std::make_shared<const Json>(std::move(value)), compressible, close_after_send};
}

}  // namespace

// --- Bytes ------------------------------------------------------------------

Result<Json> decode_client_frame(std::span<const uint8_t> bytes) {
    // Two header bytes plus at least one MessagePack byte.
    if (bytes.size() < 3) return fail("transcript frame is too short");
    if (bytes[0] != frame_version) return fail("unsupported transcript frame version");
    // The server may send flag 1, but a client frame with it is refused.
    if (bytes[1] != flag_plain) return fail("compressed client frames are not supported");
    json::ParseOptions options;
    options.max_depth = client_max_depth;
    options.strict = false;
    options.refuse_binary = true;
    return json::parse_msgpack(bytes.subspan(2), options);
}

Result<Json> decode_client_frame(std::string_view bytes) {
    // Views the characters as bytes without copying, then applies the same checks.
    return decode_client_frame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> encode_plain_frame(const Json& value) {
    std::string plain;
    plain.push_back(static_cast<char>(frame_version));
    plain.push_back(static_cast<char>(flag_plain));
    // The MessagePack is appended after the header in one buffer; on failure the partial buffer is
    // dropped and only the error returns.
    if (auto r = msgpack::append(plain, value); !r) return fail(std::move(r.error()));
    return plain;
}

// The threshold counts the body only: a 32768-byte body makes a 32770-byte frame and qualifies, a
// 32767-byte body does not.
bool reaches_gzip_threshold(std::string_view plain_frame) { return plain_frame.size() >= 2 + gzip_threshold; }

// Takes an already plain frame, drops its two header bytes and compresses the rest behind a
// flag_gzip header.
Result<std::string> gzip_frame(std::string_view plain_frame) {
    std::string packed;
    packed.push_back(static_cast<char>(frame_version));
    packed.push_back(static_cast<char>(flag_gzip));
    if (auto r = gzip::append_compressed(packed, plain_frame.substr(2), kGzipLevel); !r)
        return fail(std::move(r.error()));
    return packed;
}

Result<std::string> encode_server_frame(const Json& value, bool allow_gzip) {
    auto plain = encode_plain_frame(value);
    // A failed plain encoding passes through unchanged; a successful one is gzipped only when the
    // client allows it and the body is large enough.
    if (!plain || !allow_gzip || !reaches_gzip_threshold(*plain)) return plain;
    return gzip_frame(*plain);
}

// --- Values -----------------------------------------------------------------

Json tagged_frame(uint64_t tag, Json payload) {
    Json out = Json::array();
    out.push_back(tag);
    out.push_back(std::move(payload));
    return out;
}

// The returned payload pointer points into `value`, so `value` must outlive the view.
Result<TaggedFrameView> split_tagged_frame(const Json& value) {
    if (!value.is_array()) return fail("transcript frame must be a tagged tuple");
    if (value.size() != 2) return fail("transcript frame must contain tag and payload");
    auto tag = non_negative_integer(value[0]);
    if (!tag) return fail("transcript frame tag must be an integer");
    return TaggedFrameView{*tag, &value[1]};
}

Result<const Json*> object(const Json& payload) {
    if (!payload.is_object()) return fail("transcript frame payload must be an object");
    return &payload;
}

std::optional<std::string> optional_string(const Json& map, std::string_view key) {
    return json::usable_text(map, key);
}

Result<TranscriptHello> parse_hello(const Json& value) {
    auto frame = split_tagged_frame(value);
    if (!frame) return fail(std::move(frame.error()));
    if (frame->tag != tag::hello) return fail("first frame must be client hello");
    auto map = object(*frame->payload);
    if (!map) return fail(std::move(map.error()));
    const Json& payload = **map;
    // An absent, negative or non-integer protocol compares unequal to the empty result and fails
    // the same as a wrong number.
    if (non_negative_integer(payload, "protocol") != kProtocol) return fail("unsupported transcript protocol");
    TranscriptHello hello;
    auto client_id = optional_string(payload, "client_id");
    if (!client_id) return required("client_id");
    // The 160-byte limit applies to the trimmed text.
    if (client_id->size() > kMaxClientIdBytes) return fail("client_id is too long");
    hello.client_id = std::move(*client_id);
    hello.conversation_id = optional_string(payload, "conversation_id");
    const Json* gzip = member(payload, "supports_gzip");
    // Only a real boolean true enables gzip; 1 or "true" leave it off.
    hello.supports_gzip = gzip && gzip->is_boolean() && gzip->get<bool>();
    return hello;
}

Result<TranscriptWindowRequest> parse_window_request(const Json& value) {
    auto frame = split_tagged_frame(value);
    if (!frame) return fail(std::move(frame.error()));
    // Any tag but 3 fails here with the tag in the message, so callers route tag 7 elsewhere
    // first.
    if (frame->tag != tag::window_request) return fail("unsupported client frame tag: " + std::to_string(frame->tag));
    auto map = object(*frame->payload);
    if (!map) return fail(std::move(map.error()));
    const Json& payload = **map;

    TranscriptWindowRequest request;
    auto request_id = optional_string(payload, "request_id");
    if (!request_id) return required("request_id");
    auto conversation_id = optional_string(payload, "conversation_id");
    if (!conversation_id) return required("conversation_id");
    auto action_text = optional_string(payload, "action");
    if (!action_text) return required("action");
    auto action = window_mode_named(*action_text);
    // An action name the mode table does not know fails with the name as sent (after trimming).
    if (!action) return fail("invalid projection action: " + *action_text);
    request.request_id = std::move(*request_id);
    request.conversation_id = std::move(*conversation_id);
    request.action = *action;

    auto window = non_negative_integer(payload, "window_cards");
    // A window of 0 becomes 1, 500 becomes 200, and an absent or non-integer value becomes 75.
    request.window_cards = window ? std::clamp<uint64_t>(*window, 1, kMaxWindowCards) : kDefaultWindowCards;
    auto shift = non_negative_integer(payload, "shift_cards").value_or(kDefaultShiftCards);
    // Clamped after the window is settled, so the shift never exceeds it; a shift of 0 becomes 1.
    request.shift_cards = std::clamp<uint64_t>(shift, 1, request.window_cards);
    auto max_bytes = non_negative_integer(payload, "max_bytes");
    // 0 becomes 1, 10 MiB becomes 8388608, and absent becomes 2097152.
    request.max_bytes = max_bytes ? std::clamp<uint64_t>(*max_bytes, 1, kMaxBytes) : kDefaultMaxBytes;

    const Json* known = member(payload, "known");
    // A missing or non-object "known" leaves the request with no known cards rather than failing.
    if (known && known->is_object()) {
        request.known_start_card = non_negative_integer(*known, "start_card");
        const Json* cards = member(*known, "cards");
        if (cards && cards->is_array()) {
            if (cards->size() > kMaxKnownCards) return fail("known card list is too large");
            for (const Json& entry : *cards) {
                // Each entry must be [string id, integer version, ...]; malformed entries are
                // skipped silently and extra elements are ignored.
                if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string()) continue;
                std::string_view card_id = text::trim_white_space(entry[0].get_ref<const std::string&>());
                auto version = non_negative_integer(entry[1]);
                if (card_id.empty() || !version) continue;
                // A repeated card id keeps the version of its last entry.
                request.known_cards.insert_or_assign(std::string(card_id), *version);
            }
        }
    }
    return request;
}

std::optional<ShellWindowRequest> parse_shell_window_request(const Json& value) {
    // Returns no value instead of an error, so a caller can try this parse before
    // parse_window_request without losing the frame.
    if (!value.is_array() || value.empty() || non_negative_integer(value[0]) != tag::shell_window) return std::nullopt;
    ShellWindowRequest request;
    if (value.size() > 1) request.payload = value[1];
    // The id is read only from an object payload and kept as sent, untrimmed.
    if (const Json* id = request.payload.is_object() ? member(request.payload, "request_id") : nullptr;
        id && id->is_string())
        request.request_id = id->get<std::string>();
    return request;
}

ProjectionWindowRequest projection_request(const std::string& client_id, const TranscriptWindowRequest& request) {
    // Starts from the parsed window fields and adds the session's client id, which the wire
    // request never carries.
    ProjectionWindowRequest out = request;
    out.client_id = client_id;
    return out;
}

// --- Server frames ----------------------------------------------------------

OutboundFrame hello_reply_frame(const std::string& server_epoch, const TranscriptHello& hello) {
    Json payload = {{"protocol", kProtocol},
                    {"server_epoch", server_epoch},
                    {"client_id", hello.client_id},
                    {"gzip", hello.supports_gzip}};
    // Neither compressible nor closing.
    return outbound(tagged_frame(tag::hello_reply, std::move(payload)), false, false);
}

OutboundFrame window_response_frame(const TranscriptWindowRequest& request,
                                    const TranscriptProjectionTransfer& transfer, Json live_projection,
                                    uint64_t stream_sequence) {
    const auto& pos = transfer.position;
    const uint64_t card_count = transfer.ordered_cards.size();
    // card_recipes picks both this format name and the tag at the end (4 or 5); the two must
    // agree.
    const char* format = transfer.card_recipes ? "card_recipes" : "card_delta";
    Json payload = Json::object();
    payload["request_id"] = request.request_id;
    payload["conversation_id"] = request.conversation_id;
    payload["projection"] = {{"unit", "transcript_card"},
                             {"start_card", pos.start_card},
                             {"end_card", pos.end_card},
                             {"total_cards", pos.total_cards},
                             {"window_cards", pos.window_cards},
                             {"shift_cards", pos.shift_cards},
                             {"card_count", card_count},
                             {"at_start", pos.at_start},
                             {"at_tail", pos.at_tail},
                             {"revision", pos.revision}};
    payload["ordered_cards"] = array_of(transfer.ordered_cards);
    payload["removed_card_ids"] = transfer.removed_card_ids;
    payload["cards"] = array_of(transfer.cards);
    payload["runtime_state"] = transfer.runtime_state;
    payload["live_projection"] = std::move(live_projection);
    payload["stream_sequence"] = stream_sequence;
    // card_count counts ordered_cards while upsert_count counts cards; "complete" is always true
    // here.
    payload["frame"] = {{"format", format},
                        {"card_count", card_count},
                        {"upsert_count", transfer.cards.size()},
                        {"raw_total_count", pos.raw_total_count},
                        {"complete", true}};
    payload["transport"] = "stream";
    const uint64_t frame_tag = transfer.card_recipes ? tag::window_card_recipes : tag::window_card_delta;
    // Window responses may be gzipped and never close the stream.
    return outbound(tagged_frame(frame_tag, std::move(payload)), true, false);
}

// The hub passes 0 and overwrites the sequence under its lock once the number is known.
Json event_frame(uint64_t sequence, std::string_view method, Json params) {
    Json payload = {{"sequence", sequence}, {"method", method}, {"params", std::move(params)}};
    return tagged_frame(tag::event, std::move(payload));
}

OutboundFrame task_result_frame(const std::string& request_id, Result<Json> outcome) {
    Json payload = {{"request_id", request_id}};
    // The payload carries either "result" or "error", never both; the error text gets a fixed
    // prefix.
    if (outcome)
        payload["result"] = std::move(*outcome);
    else
        payload["error"] = "Shell output window failed: " + outcome.error().full();
    return outbound(tagged_frame(tag::task_result, std::move(payload)), true, false);
}

OutboundFrame queued_error_frame(const std::optional<std::string>& request_id, std::string_view code,
                                 std::string_view message, bool fatal) {
    // A missing request id is sent as an explicit null, so the key is always present.
    Json payload = {{"request_id", request_id ? Json(*request_id) : Json(nullptr)},
                    {"code", code},
                    {"message", message},
                    {"fatal", fatal}};
    // A fatal error also tells the writer to stop after sending it.
    return outbound(tagged_frame(tag::error, std::move(payload)), false, fatal);
}

// Unlike queued_error_frame there is no request_id key, and fatal is always true.
Json fatal_error_value(std::string_view code, std::string_view message) {
    return tagged_frame(tag::error, {{"code", code}, {"message", message}, {"fatal", true}});
}

}  // namespace zel::server::transcript_stream
