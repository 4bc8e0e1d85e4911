#include "server/host/readiness.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/config/config.hpp"

namespace zel::server::ze2_readiness {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kBody = R"({"status":"ready"})";

// C0 controls, DEL and C1 controls. The URL's text goes into the request line
// and the Host header as it stands, so a line break in it would add headers.
bool has_control_character(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        size_t len = text::decode_utf8(s, i, c);
        if (len == 0) {
            c = static_cast<unsigned char>(s[i]);
            len = 1;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
        i += len;
    }
    return false;
}

// Every "//" replaced by "/" in one pass from the left, so "///" becomes "//".
std::string collapse_double_slashes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
    }
    return out;
}

// The piece at `index` when `s` is split on Unicode white space.
std::string_view nth_word(std::string_view s, size_t index) {
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        size_t len = text::decode_utf8(s, i, c);
        bool space = len != 0 && text::is_white_space(c);
        if (len == 0) len = 1;
        if (space && start != std::string_view::npos) {
            if (index-- == 0) return s.substr(start, i - start);
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos && index == 0) return s.substr(start);
    return {};
}

// Socket errors read as the system words them, "Connection refused (os
// error 111)"; resolver errors in their own words.
std::string describe(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value()).message();
    return ec.message();
}

std::string describe_limit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// The sockets of one exchange and the time limit that closes them. The limit's
// handler holds it weakly, so the exchange ends with the report's frame.
struct Exchange {
    explicit Exchange(const asio::any_io_executor& ex) : resolver(ex), socket(ex), deadline(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer deadline;
    bool timed_out = false;
};

asio::awaitable<void> report(ReadinessTarget target, ReportLimits limits, std::shared_ptr<std::atomic<bool>> started) {
    auto outcome = co_await post_ready(std::move(target), limits);
    if (outcome) {
        log::info(kReadinessLog, "posted ZEL-RS semantic readiness to ZE2");
        co_return;
    }
    // A later call may try again.
    started->store(false);
    log::warn(kReadinessLog, "failed to post ZEL-RS semantic readiness to ZE2", {{"error", outcome.error().message()}});
}

}  // namespace

std::string percent_encode_app_id(std::string_view app_id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(app_id.size());
    for (char ch : app_id) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::optional<ReadinessTarget> readiness_target(std::string app_id, std::string_view framework_url) {
    std::string_view trimmed = text::trim_white_space(framework_url);
    if (trimmed.empty() || has_control_character(trimmed)) return std::nullopt;
    // Without a scheme the URL is read as plain HTTP; "https://" gets a second
    // scheme in front and fails on its authority "https:".
    std::string url = trimmed.starts_with(kScheme) ? std::string(trimmed) : std::string(kScheme) + std::string(trimmed);
    std::string_view rest = std::string_view(url).substr(kScheme.size());

    size_t slash = rest.find('/');
    std::string_view authority_as_written = rest.substr(0, slash);
    std::string_view base_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    // Userinfo is refused: its credentials would go nowhere useful and must
    // not reach the Host header.
    std::string_view authority = text::trim_white_space(authority_as_written);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    ReadinessTarget target;
    target.app_id = std::move(app_id);
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && colon > 0) {
        auto port = parse_port(authority.substr(colon + 1));
        if (!port) return std::nullopt;
        target.host = std::string(authority.substr(0, colon));
        target.port = *port;
    } else {
        target.host = std::string(authority);
        target.port = 80;
    }

    while (!base_path.empty() && base_path.front() == '/') base_path.remove_prefix(1);
    while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
    std::string path = base_path.empty() ? std::string() : "/" + std::string(base_path);
    path += "/api/apps/" + percent_encode_app_id(target.app_id) + "/readiness";
    target.path = collapse_double_slashes(path);

    target.host_header = std::string(authority_as_written);
    if (authority_as_written.find(':') == std::string_view::npos) target.host_header += ":" + std::to_string(target.port);
    return target;
}

std::string readiness_request(const ReadinessTarget& target) {
    std::string out;
    out.reserve(160 + target.path.size() + target.host_header.size());
    out += "POST " + target.path + " HTTP/1.1\r\n";
    out += "Host: " + target.host_header + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(kBody.size()) + "\r\n";
    out += "Connection: close\r\n";
    out += "\r\n";
    out += kBody;
    return out;
}

ResponseStatus response_status(std::string_view response) {
    std::string decoded = text::lossy_utf8(response);
    std::string_view line = decoded;
    if (size_t lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    ResponseStatus out;
    out.line = std::string(line);
    // The status is read as an unsigned 16-bit number, the way ports are.
    if (auto status = parse_port(nth_word(line, 1))) out.status = *status;
    return out;
}

Result<void> check_response(std::string_view response) {
    ResponseStatus status = response_status(response);
    if (status.status >= 200 && status.status <= 299) return {};
    return fail("unexpected readiness response status " + std::to_string(status.status) + " (" + status.line + ")");
}

asio::awaitable<Result<void>> post_ready(ReadinessTarget target, ReportLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto x = std::make_shared<Exchange>(ex);

    // One limit for the whole exchange: when it passes, the step in flight is
    // cancelled and fails with the time-out in its words.
    x->deadline.expires_after(limits.total);
    std::weak_ptr<Exchange> weak = x;
    x->deadline.async_wait([weak](boost::system::error_code ec) {
        auto exchange = weak.lock();
        if (ec || !exchange) return;
        exchange->timed_out = true;
        exchange->resolver.cancel();
        boost::system::error_code ignored;
        exchange->socket.close(ignored);
    });
    auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
        std::string why = x->timed_out ? "timed out after " + describe_limit(limits.total) : describe(ec);
        return fail(std::string(step) + " failed: " + why);
    };

    // The host as "{host}:{port}" reads it: an IPv6 literal keeps its brackets
    // in the URL, the resolver wants it without them.
    std::string host = target.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto [resolve_ec, endpoints] = co_await x->resolver.async_resolve(host, std::to_string(target.port), use_tuple);
    if (resolve_ec || x->timed_out) co_return failure("connect", resolve_ec);

    // Each address in turn, as the resolver gave them.
    boost::system::error_code connect_ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        boost::system::error_code ignored;
        x->socket.close(ignored);
        auto [ec] = co_await x->socket.async_connect(entry.endpoint(), use_tuple);
        connect_ec = ec;
        if (!ec || x->timed_out) break;
    }
    if (connect_ec) co_return failure("connect", connect_ec);

    std::string request = readiness_request(target);
    auto [write_ec, written] = co_await asio::async_write(x->socket, asio::buffer(request), use_tuple);
    (void)written;  // all of it, or an error
    if (write_ec) co_return failure("write", write_ec);

    // Until the host closes, but never more than the cap: one byte past it is
    // enough to know the response is too long.
    std::string response;
    std::array<char, 4096> chunk;
    for (;;) {
        size_t room = std::min(chunk.size(), limits.max_response + 1 - response.size());
        auto [ec, n] = co_await x->socket.async_read_some(asio::buffer(chunk.data(), room), use_tuple);
        response.append(chunk.data(), n);
        if (response.size() > limits.max_response) {
            co_return fail("read failed: response longer than " + std::to_string(limits.max_response) + " bytes");
        }
        if (ec == asio::error::eof) break;
        if (ec) co_return failure("read", ec);
    }
    x->deadline.cancel();
    co_return check_response(response);
}

bool ReadinessReporter::post_ready_after_server_started(const asio::any_io_executor& ex, const EnvLookup& env) {
    // Only an app of the host's framework reports; anyone else hears nothing.
    auto raw_id = env("RH_APP_ID");
    if (!raw_id || !text::valid_utf8(*raw_id)) return false;
    std::string_view app_id = text::trim_white_space(*raw_id);
    if (app_id.empty()) return false;

    std::string framework_url = framework_url_from_env(env);
    auto target = readiness_target(std::string(app_id), framework_url);
    if (!target) {
        log::warn(kReadinessLog, "invalid RH framework URL for readiness POST",
                  {{"framework_url", text::redact_userinfo(framework_url)}});
        return false;
    }

    bool expected = false;
    if (!started_->compare_exchange_strong(expected, true)) return false;
    spawn(ex, report(std::move(*target), limits_, started_), "readiness report");
    return true;
}

void post_ready_after_server_started(const asio::any_io_executor& ex) {
    static ReadinessReporter reporter;
    reporter.post_ready_after_server_started(ex);
}

}  // namespace zel::server::ze2_readiness
