#include "server/host/sidebar_rpc.hpp"

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;

constexpr auto kAckLimit = std::chrono::seconds(5);
// An envelope sits at the top of an acknowledgement value or inside at most
// this many levels of arrays below it.
constexpr int kMaxEnvelopeDepth = 4;
constexpr std::size_t kPreviewBytes = 1024;

std::string request_id_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return "zel-rs-sidebar-" + std::to_string(ms < 0 ? 0 : ms);
}

std::optional<Json> find_envelope(const Json& value, int depth) {
    if (depth > kMaxEnvelopeDepth) return std::nullopt;
    if (value.is_object()) {
        if (value.contains("result") || value.contains("error")) return value;
        auto version = value.find("jsonrpc");
        if (version != value.end() && version->is_string() && version->get_ref<const std::string&>() == "2.0")
            return value;
        // The members of an object are never searched: an envelope under
        // "data" is the host's payload, not its answer.
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (auto found = find_envelope(element, depth + 1)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::string log_preview(const Json& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= kPreviewBytes) return text;
    const std::size_t full = text.size();
    // Cut on a character boundary so the preview stays valid UTF-8.
    std::size_t cut = kPreviewBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "… (" + std::to_string(full) + " bytes)";
    return text;
}

bool rpc_result_explicitly_not_ok(const Json& value) {
    if (!value.is_object()) return false;
    auto ok = value.find("ok");
    return ok != value.end() && ok->is_boolean() && !ok->get<bool>();
}

std::optional<Json> payload_first_value(const sio::AckPayload& payload) {
    // The value is the argument list whole; binary data cannot be read as a
    // JSON-RPC answer.
    if (payload.binary || !payload.args.is_array()) return std::nullopt;
    return payload.args;
}

std::optional<Json> sidebar_rpc_ack_envelope(const Json& ack_value) { return find_envelope(ack_value, 0); }

Result<Json> sidebar_rpc_result(std::string_view method, const Json& ack_value) {
    auto envelope = sidebar_rpc_ack_envelope(ack_value);
    if (!envelope) return fail("sidebar RPC " + std::string(method) + " ack is not a JSON-RPC envelope");
    if (auto error = envelope->find("error"); error != envelope->end()) {
        if (error->is_object()) {
            if (auto message = error->find("message"); message != error->end() && message->is_string()) {
                std::string_view text = text::trim_white_space(message->get_ref<const std::string&>());
                if (!text.empty()) return fail(std::string(text));
            }
        }
        return fail("sidebar RPC " + std::string(method) + " failed");
    }
    if (auto result = envelope->find("result"); result != envelope->end()) return *result;
    return Json(nullptr);
}

asio::awaitable<Result<Json>> sidebar_rpc_call(const sio::Client& client, std::string method, Json params) {
    const std::string request_id = request_id_now();
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = request_id;
    request["method"] = method;
    request["params"] = std::move(params);
    if (log::enabled(log::Level::info, kSidebarLog))
        log::info(kSidebarLog, "sending sidebar IPC RPC request",
                  {{"namespace", std::string(kSidebarNamespace)},
                   {"socket_path", std::string(kSidebarSocketPath)},
                   {"event", std::string(kSidebarRpcEvent)},
                   {"method", method},
                   {"request_id", request_id},
                   {"request", log_preview(request)}});

    Json args = Json::array();
    args.push_back(std::move(request));
    // The client gives each emit an acknowledgement of its own and drops one
    // that comes after the limit; a link that is down fails at once.
    auto ack = co_await client.emit_with_ack(kSidebarRpcEvent, std::move(args), kAckLimit);
    if (!ack) {
        if (ack.error().message() == sio::Client::ack_timed_out) co_return fail("deadline has elapsed");
        co_return fail(std::move(ack.error()));
    }
    auto value = payload_first_value(*ack);
    if (!value) co_return fail("sidebar RPC " + method + " returned no ack payload");
    if (log::enabled(log::Level::info, kSidebarLog))
        log::info(kSidebarLog, "received sidebar IPC RPC ack",
                  {{"namespace", std::string(kSidebarNamespace)},
                   {"socket_path", std::string(kSidebarSocketPath)},
                   {"event", std::string(kSidebarRpcEvent)},
                   {"method", method},
                   {"request_id", request_id},
                   {"ack", log_preview(*value)}});
    co_return sidebar_rpc_result(method, *value);
}

}  // namespace zel::server::host
