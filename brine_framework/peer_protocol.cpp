// The KLV peer's messages (see peer_protocol.hpp).
#include "brine_framework/peer_protocol.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <limits>

#include "base/fs.hpp"
#include "base/notifier.hpp"
#include "base/text.hpp"
#include "brine_framework/native_store.hpp"
#include "sio/client_url.hpp"

namespace zel::brine {

using nlohmann::json;

namespace {

// Appended to a base URL that does not already end with it, to reach the socket endpoint.
constexpr std::string_view kSocketSuffix = "/klv_ws/socket.io";
// The only method handle_peer_request serves.
constexpr std::string_view kShellInputMethod = "klv.shell.input";

// Text that came from a shell's spawn or its record file may hold stray
// bytes; the wire takes UTF-8 only.
std::string utf8(std::string_view s) { return text::valid_utf8(s) ? std::string(s) : text::lossy_utf8(s); }

// Rebuilds the value, passing strings and object keys through utf8. Numbers, booleans and null are
// returned unchanged. If two keys become equal after lossy conversion, the one visited later
// overwrites the other.
json sanitized(const json& value) {
    if (value.is_string()) return utf8(value.get_ref<const std::string&>());
    if (value.is_array()) {
        json out = json::array();
        for (const auto& v : value) out.push_back(sanitized(v));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [k, v] : value.items()) out[utf8(k)] = sanitized(v);
        return out;
    }
    return value;
}

json strings(const std::vector<std::string>& items) {
    json out = json::array();
    for (const auto& s : items) out.push_back(utf8(s));
    return out;
}

json optional_text(const std::optional<std::string>& s) { return s ? json(utf8(*s)) : json(nullptr); }

// Values above the largest uint64_t are capped to it.
uint64_t clamp_ms(Millis ms) {
    return ms > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(ms);
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 as a dotted quad.
    if (!host.starts_with("127.")) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

json success_reply(json data) { return json{{"ok", true}, {"data", std::move(data)}}; }

// A request field read from the record's object or array form.
struct InputParams {
    std::string shell_id;
    std::string data;
    bool append_newline = false;
    // With the defaults, a request that gives only a shell id writes empty data with no newline
    // and no end-of-file.
    bool eof = false;
};

// Reads the params record: an object with the listed keys, or an array of
// the fields in order (trailing ones default, more is an error).
std::optional<InputParams> read_input_params(const json& value) {
    // source is type-checked in both forms but is not stored in the result.
    InputParams p;
    auto text = [](const json& v, std::string& out) {
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
    auto flag = [](const json& v, bool& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    };
    std::string source;
    if (value.is_object()) {
        auto id = value.find("shell_id");
        // shell_id is required. Every other key is optional, but one of the wrong type rejects the
        // whole request. Unknown keys are ignored.
        if (id == value.end() || !text(*id, p.shell_id)) return std::nullopt;
        if (auto it = value.find("data"); it != value.end() && !text(*it, p.data)) return std::nullopt;
        if (auto it = value.find("append_newline"); it != value.end() && !flag(*it, p.append_newline))
            return std::nullopt;
        if (auto it = value.find("eof"); it != value.end() && !flag(*it, p.eof)) return std::nullopt;
        if (auto it = value.find("source"); it != value.end() && !text(*it, source)) return std::nullopt;
        return p;
    }
    if (value.is_array()) {
        // Positions are shell_id, data, append_newline, eof, source. For example, ["brn_1_2_3_4",
        // "ls", true] gives data "ls" with a newline and eof false.
        if (value.empty() || value.size() > 5) return std::nullopt;
        if (!text(value[0], p.shell_id)) return std::nullopt;
        if (value.size() > 1 && !text(value[1], p.data)) return std::nullopt;
        if (value.size() > 2 && !flag(value[2], p.append_newline)) return std::nullopt;
        if (value.size() > 3 && !flag(value[3], p.eof)) return std::nullopt;
        if (value.size() > 4 && !text(value[4], source)) return std::nullopt;
        return p;
    }
    return std::nullopt;
}

// The request record: "method" (string) and "params" (required).
std::optional<InputParams> read_input_request(const json& value) {
    // The method's value is not checked here; handle_peer_request checks it before calling.
    if (!value.is_object()) return std::nullopt;
    auto method = value.find("method");
    auto params = value.find("params");
    if (method == value.end() || !method->is_string() || params == value.end()) return std::nullopt;
    return read_input_params(*params);
}

}  // namespace

// HMAC-SHA256 keyed by the secret over kKlvTokenLabel, with the 32-byte digest passed to
// hex_bytes. The same secret always yields the same token.
std::string derive_api_token(std::string_view secret) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(kKlvTokenLabel.data()), kKlvTokenLabel.size(), md, &len);
    return hex_bytes(std::string_view(reinterpret_cast<const char*>(md), len));
}

json klv_peer_auth(std::string_view api_token, std::string_view runtime_id, std::string_view pid) {
    return json{{"role", "peer"},
                {"api_token", std::string(api_token)},
                {"runtime_id", std::string(runtime_id)},
                {"pid", std::string(pid)}};
}

Result<std::string> klv_socket_url(std::string_view base_url) {
    std::string url(base_url);
    while (url.ends_with('/')) url.pop_back();
    if (!url.ends_with(kSocketSuffix)) url += kSocketSuffix;
    auto parsed = sio::parse_client_url(url);
    if (!parsed) return fail(std::move(parsed.error()).context("invalid KLV socket URL " + text::redact_userinfo(url)));
    if (!parsed->tls && !is_loopback_host(parsed->host))
        return fail("refusing a plain-text KLV connection to non-loopback host " + parsed->host +
                    " (use https:// or wss://)");
    return url;
}

// Has no id, as a JSON-RPC notification carries none.
json KlvJsonRpcNotification::to_json() const { return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}; }

// All text goes through utf8. The record's env is not sent: only env_keys and the redacted
// overrides are. Each timestamp is sent twice, as seconds and as milliseconds. For example,
// created_at_ms 1500 gives created_at 1.5.
json shell_payload_value(const BrineNativeShellRecord& r) {
    // Our wire objects sort their keys; the record's own order is for meta.json.
    json caps(capabilities_to_json(r.capabilities));
    json overrides = json::object();
    for (const auto& [k, v] : redacted_env_overrides(r.env_overrides)) overrides[utf8(k)] = utf8(v);
    return json{
        {"id", utf8(r.id)},
        {"spec_id", utf8(r.spec_id)},
        {"backend", utf8(r.backend)},
        {"command", strings(r.command)},
        {"cwd", r.cwd ? json(fs::path_text(*r.cwd)) : json(nullptr)},
        {"pid", r.pid},
        {"status", std::string(status_name(r.status))},
        {"exit_code", r.exit_code ? json(*r.exit_code) : json(nullptr)},
        {"label", utf8(r.label)},
        {"subgroups", strings(r.subgroups)},
        {"record_path", fs::path_text(r.record_path)},
        {"stdout_log", fs::path_text(r.stdout_log)},
        {"stderr_log", fs::path_text(r.stderr_log)},
        {"io_metadata_log", r.io_metadata_log ? json(fs::path_text(*r.io_metadata_log)) : json(nullptr)},
        {"pty_mode", r.pty_mode ? json(std::string(pty_mode_name(*r.pty_mode))) : json(nullptr)},
        {"autostart", r.autostart},
        {"ui", sanitized(r.ui)},
        {"debug", sanitized(r.debug)},
        {"log_codecs", sanitized(r.log_codecs)},
        {"runtime_id", optional_text(r.runtime_id)},
        {"app_id", optional_text(r.app_id)},
        {"parent_shell_id", optional_text(r.parent_shell_id)},
        {"is_app_worker", r.is_app_worker},
        {"capabilities", std::move(caps)},
        {"adopted", r.adopted},
        {"created_at", double(clamp_ms(r.created_at_ms)) / 1000.0},
        {"updated_at", double(clamp_ms(r.updated_at_ms)) / 1000.0},
        {"created_at_ms", clamp_ms(r.created_at_ms)},
        {"updated_at_ms", clamp_ms(r.updated_at_ms)},
        {"env_keys", strings(r.env_keys)},
        {"env_overrides", std::move(overrides)},
    };
}

KlvJsonRpcNotification lifecycle_notification(const BrineNativeLifecycleEvent& event) {
    std::string method;
    switch (event.kind) {
        case BrineNativeLifecycleKind::Spawned: method = "klv.shell.spawned"; break;
        case BrineNativeLifecycleKind::Updated: method = "klv.shell.updated"; break;
        case BrineNativeLifecycleKind::Exited: method = "klv.shell.exited"; break;
    }
    return {std::move(method), json{{"shell", shell_payload_value(event.record)}}};
}

// The chunk's bytes go through utf8, so output that is not valid UTF-8 is converted lossily before
// sending.
KlvJsonRpcNotification output_chunk_notification(const BrineNativeOutputChunk& chunk) {
    return {"klv.logs.chunk",
            json{{"shell_id", utf8(chunk.shell_id)},
                 {"stream", chunk.stream == BrineNativeOutputStream::Stdout ? "stdout" : "stderr"},
                 {"chunk", utf8(chunk.bytes)},
                 {"dropped_before", chunk.dropped_before}}};
}

// Binary frames and empty arrays give nothing. A non-empty array gives its first element, and any
// other value is returned as is.
std::optional<json> first_payload_value(const json& args, bool binary) {
    if (binary) return std::nullopt;
    if (args.is_array()) {
        if (args.empty()) return std::nullopt;
        return args[0];
    }
    return args;
}

// Accepts {"shell_ids": [...]} or an array wrapping exactly one array. One non-string id rejects
// the whole payload. Duplicates collapse, so [["a", "b", "a"]] gives {a, b}, and an empty id array
// gives an empty set rather than nothing.
std::optional<std::set<std::string>> read_subscriptions(const std::optional<json>& payload) {
    if (!payload) return std::nullopt;
    const json* ids = nullptr;
    if (payload->is_object()) {
        auto it = payload->find("shell_ids");
        if (it == payload->end()) return std::nullopt;
        ids = &*it;
    } else if (payload->is_array()) {
        if (payload->size() != 1) return std::nullopt;
        ids = &(*payload)[0];
    } else {
        return std::nullopt;
    }
    if (!ids->is_array()) return std::nullopt;
    std::set<std::string> out;
    for (const auto& id : *ids) {
        if (!id.is_string()) return std::nullopt;
        out.insert(id.get<std::string>());
    }
    return out;
}

json peer_error_reply(std::string_view code, std::string_view error) {
    return json{{"ok", false}, {"code", std::string(code)}, {"error", utf8(error)}};
}

// Checks the method, then the params, then the id's form, then runs eof or write, and finally maps
// any failure to an error code.
json handle_peer_request(const std::optional<json>& payload, const PeerShellInputOps& ops) {
    if (!payload) return peer_error_reply("invalid_request", kInvalidRequest);
    std::string method;
    if (payload->is_object()) {
        if (auto it = payload->find("method"); it != payload->end() && it->is_string()) method = it->get<std::string>();
    }
    // A payload without a string method gives an empty method, which is reported as unsupported.
    if (method != kShellInputMethod)
        return peer_error_reply("method_not_found", std::string(kUnsupportedRequest) + method);
    auto params = read_input_request(*payload);
    if (!params) return peer_error_reply("invalid_request", kInvalidRequest);

    // Only ids of the form the framework makes reach the manager, and so the
    // runtime store's paths; any other id names no shell.
    if (!valid_shell_id(params->shell_id))
        return peer_error_reply("not_found", "native shell " + params->shell_id + " not found or not live");

    // When eof is set, data and append_newline are not used.
    auto written = params->eof ? ops.eof(params->shell_id)
                               : ops.write(params->shell_id, params->data, params->append_newline);
    if (written) {
        json data(input_result_to_json(*written));
        return success_reply(sanitized(data));
    }

    // The code depends on what is known about the shell. If the lookup itself fails, the code is
    // "peer_error"; if the shell is unknown, it is "not_found". For a known shell, a message
    // containing one of the phrases gives "not_owner", and any other message gives "write_failed".
    const std::string& message = written.error().message();
    auto known = ops.get_shell(params->shell_id);
    if (!known) return peer_error_reply("peer_error", message);
    if (!*known) return peer_error_reply("not_found", message);
    for (std::string_view phrase : {"not live", "does not expose", "unavailable"}) {
        if (message.find(phrase) != std::string::npos) return peer_error_reply("not_owner", message);
    }
    return peer_error_reply("write_failed", message);
}

// ---- commands to the client thread -------------------------------------------

Result<> PeerClientHandle::send(PeerClientCommand::Kind kind, KlvJsonRpcNotification notification,
                                std::string_view what, std::chrono::steady_clock::duration limit) const {
    // A one-slot channel carries the single reply. A failed try_send means the thread is gone.
    // After waiting up to limit, the code tells a timeout apart from the thread closing.
    auto [reply, answer] = make_channel<Result<>>(1);
    PeerClientCommand command{kind, std::move(notification), std::move(reply)};
    if (sender_.try_send(std::move(command)) != ChannelSend::sent) return fail("KLV peer client thread is closed");
    // wake_ may be unset. When it is set, the client thread is notified so it sees the queued
    // command.
    if (wake_) wake_->notify();
    auto result = answer.recv_for(limit);
    if (result) return std::move(*result);
    if (answer.timed_out()) return fail("KLV peer client thread did not answer " + std::string(what) + " in time");
    return fail("KLV peer client thread closed before " + std::string(what) + " completed");
}

Result<> PeerClientHandle::disconnect() const {
    // Waits up to 10 s for the thread to report the disconnect.
    return send(PeerClientCommand::Kind::Disconnect, {}, "disconnect", std::chrono::seconds(10));
}

Result<> PeerClientHandle::emit(KlvJsonRpcNotification notification) const {
    // Allows 5 s beyond kEmitLimit for the thread's answer.
    return send(PeerClientCommand::Kind::Emit, std::move(notification), "emit", kEmitLimit + std::chrono::seconds(5));
}

}  // namespace zel::brine
