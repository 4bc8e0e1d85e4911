// The readers of the adapter child's output: stdout carries replies and
// notifications in the codec's framing, stderr free text copied line by line.
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <span>

#include "base/async.hpp"
#include "base/log.hpp"
#include "server/adapter/adapter_client_core.hpp"
#include "server/adapter/adapter_log.hpp"

namespace zel::server {
namespace {

namespace asio = boost::asio;
using Json = AdapterJson;
using adapter_protocol::Decoder;
using Core = AdapterClient::Core;

constexpr std::size_t stdout_chunk = 65536;
constexpr std::size_t stderr_chunk = 8192;
// A standard-error "line" longer than this is passed on in parts, so a child
// that never writes a line feed cannot make the reader's buffer grow forever.
constexpr std::size_t stderr_line_limit = 1 << 20;
constexpr std::size_t stderr_event_chars = 4096;

// ---- Standard output ---------------------------------------------------------------

void handle_response(Core& core, jsonrpc::Response response) {
    const jsonrpc::RequestId& id = jsonrpc::response_id(response);
    auto slot = core.take_pending(id);
    if (!slot) {
        log::debug(adapter_log_target, "dropping response for unknown adapter request",
                   {{"id", jsonrpc::to_string(id)}});
        return;
    }
    if (auto* ok = std::get_if<jsonrpc::SuccessResponse>(&response))
        slot->set(std::move(ok->result));
    else
        slot->set(std::move(std::get<jsonrpc::ErrorResponse>(response).error));
}

void handle_notification(Core& core, jsonrpc::Notification n) {
    Json params = n.params ? std::move(*n.params) : Json(nullptr);
    if (n.method == "event.live")
        core.sink.push_live(std::move(params));
    else if (n.method == "event.transcript_record")
        core.sink.push_transcript(std::move(params));
    else
        core.sink.push_other(std::move(n.method), std::move(params));
}

// One decoded envelope: a response when it has "id" and "result" or "error";
// otherwise a notification when it has "method".
Result<> handle_adapter_value(Core& core, const Json& envelope) {
    const bool has_id = envelope.contains("id");
    if (has_id && (envelope.contains("result") || envelope.contains("error"))) {
        auto response = jsonrpc::read_response(envelope);
        if (!response) return fail(std::move(response.error()));
        handle_response(core, std::move(*response));
        return {};
    }
    if (envelope.contains("method")) {
        auto notification = jsonrpc::read_notification(envelope);
        if (!notification) return fail(std::move(notification.error()));
        handle_notification(core, std::move(*notification));
        return {};
    }
    return fail("adapter message is neither response nor notification");
}

void protocol_failed(Core& core, const Error& e) {
    log::warn(adapter_log_target, "adapter protocol stream failed", {{"error", e.message()}});
    core.sink.push_other("adapter.stdout.invalid_frame", adapter_error_params(e));
    core.finish("adapter protocol stream failed");
}

}  // namespace

AdapterJson adapter_error_params(const Error& e) { return AdapterJson{{"error", e.message()}}; }

asio::awaitable<void> read_adapter_stdout(std::shared_ptr<Core> core, asio::posix::stream_descriptor out) {
    Decoder decoder(core->codec);
    std::vector<std::uint8_t> buffer(stdout_chunk);
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (decoder.buffered() > 0)
                core->sink.push_other("adapter.stdout.invalid_frame", Json{{"error", "truncated adapter frame at EOF"}});
            core->sink.push_other("adapter.stdout.closed", Json::object());
            core->finish("adapter stdout closed");
            co_return;
        }
        if (ec) {
            Error e = adapter_io_error(ec);
            log::error(adapter_log_target, "adapter stdout read failed", {{"error", e.message()}});
            core->sink.push_other("adapter.stdout.read_failed", adapter_error_params(e));
            core->finish("adapter stdout read failed");
            co_return;
        }
        auto decoded = decoder.feed(std::span(buffer).first(n));
        if (!co_await handle_adapter_output(*core, std::move(decoded))) co_return;
    }
}

// The envelopes of a chunk in order; the first failure (of an envelope, or of
// the decoder after the envelopes it completed) ends the stream. Before each,
// the reader waits while a lossless subscriber is full: nothing more is read
// meanwhile, so the child is held back by its pipe (see adapter_events.hpp for
// the limit).
asio::awaitable<bool> handle_adapter_output(Core& core, adapter_protocol::Decoded decoded) {
    for (const auto& envelope : decoded.values) {
        co_await core.sink.wait_for_room();
        if (auto r = handle_adapter_value(core, envelope); !r) {
            protocol_failed(core, r.error());
            co_return false;
        }
    }
    if (decoded.error) {
        protocol_failed(core, *decoded.error);
        co_return false;
    }
    co_return true;
}

// ---- Standard error ---------------------------------------------------------------------

namespace {

// Copies a standard-error line to our own standard error and records it.
// Bytes that are not UTF-8 are replaced, so the reader never stops early.
void pass_stderr_line(const AdapterEventSink& sink, std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = adapter_protocol::utf8_lossy(raw);
    std::string copy = "[extension-adapter] " + line + "\n";
    std::fwrite(copy.data(), 1, copy.size(), stderr);
    std::fflush(stderr);
    sink.push_other("adapter.stderr", Json{{"line", std::string(adapter_protocol::utf8_prefix(line, stderr_event_chars))}});
}

}  // namespace

// The child never blocks on a full stderr pipe for long: the reader takes
// every line, waiting only while a lossless subscriber is full (as the stdout
// reader does, within the same stall limit).
asio::awaitable<void> read_adapter_stderr(AdapterEventSink sink, asio::posix::stream_descriptor err) {
    std::string pending;
    std::array<char, stderr_chunk> buffer;
    for (;;) {
        auto [ec, n] = co_await err.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (!pending.empty()) pass_stderr_line(sink, pending);
            sink.push_other("adapter.stderr.closed", Json::object());
            co_return;
        }
        if (ec) {
            Error e = adapter_io_error(ec);
            log::error(adapter_log_target, "adapter stderr read failed", {{"error", e.message()}});
            sink.push_other("adapter.stderr.read_failed", adapter_error_params(e));
            co_return;
        }
        pending.append(buffer.data(), n);
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            co_await sink.wait_for_room();
            pass_stderr_line(sink, std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        while (pending.size() >= stderr_line_limit) {
            co_await sink.wait_for_room();
            pass_stderr_line(sink, std::string_view(pending).substr(0, stderr_line_limit));
            pending.erase(0, stderr_line_limit);
        }
    }
}

}  // namespace zel::server
