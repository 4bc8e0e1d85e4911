// The readiness report to the host framework (module `ze2_readiness`). When
// the server runs as an app of the host's framework (RH_APP_ID names it), the
// framework waits for the app to say it is ready: one HTTP/1.1 POST of
// {"status":"ready"} to the framework's readiness endpoint, sent right after
// the listener is bound. Nothing waits for it and nothing it does stops the
// server.
//
// The request is plain text on a plain TCP socket: the framework is reached
// over plain HTTP only, so an https framework URL is refused, never posted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"

namespace zel::server::ze2_readiness {

inline constexpr std::string_view kReadinessLog = "zel_server::ze2_readiness";

// Where the report goes, built from RH_APP_ID and the framework base URL.
struct ReadinessTarget {
    std::string app_id;       // trimmed
    std::string host;         // the trimmed authority before its port
    uint16_t port = 80;
    std::string path;         // base path + "/api/apps/{encoded id}/readiness"
    std::string host_header;  // the authority as written, with ":{port}" when it named none
};

// The target for a trimmed app id and a framework base URL; nothing when the
// URL cannot be used (https, userinfo, a bad port, a control character).
std::optional<ReadinessTarget> readiness_target(std::string app_id, std::string_view framework_url);

// The app id for the request path: A-Z a-z 0-9 - . _ as they are, every other
// byte as %XX in upper-case hexadecimal.
std::string percent_encode_app_id(std::string_view app_id);


// The exact request bytes: the request line, Host, Content-Type,
// Content-Length, Connection: close, an empty line, {"status":"ready"}.
std::string readiness_request(const ReadinessTarget& target);

// A response's first line (decoded lossily, up to the first line feed,
// without its carriage return) and the status number in it (0 when missing
// or unparsable).
struct ResponseStatus {
    uint16_t status = 0;
    std::string line;
};
ResponseStatus response_status(std::string_view response);

// Success for a 2xx status; otherwise the error
// "unexpected readiness response status {status} ({line})".
Result<void> check_response(std::string_view response);

struct ReportLimits {
    // For the whole exchange: resolve, connect, write, and the response up
    // to the host's close. Past it the step in flight fails.
    std::chrono::milliseconds total{std::chrono::seconds(10)};
    // A response longer than this fails the report.
    size_t max_response = 64 * 1024;
};

// The report task's exchange: connect to the target, write the request, read
// the response until the host closes, and check its status. The error says
// which step failed ("connect failed: ...", "write failed: ...",
// "read failed: ...") or quotes the unexpected status line.
boost::asio::awaitable<Result<void>> post_ready(ReadinessTarget target, ReportLimits limits = {});

// One process's readiness report: at most one report in flight, none after a
// success; a failed report lets a later call try again.
class ReadinessReporter {
public:
    explicit ReadinessReporter(ReportLimits limits = {}) : limits_(limits) {}

    // Reads RH_APP_ID and the framework URL, and starts the report as a task
    // of its own on `ex`; true when a report was started. Returns at once.
    bool post_ready_after_server_started(const boost::asio::any_io_executor& ex, const EnvLookup& env = process_env);

private:
    ReportLimits limits_;
    // READY_POST_STARTED: set when a report starts, cleared when it fails.
    // Shared with the running report, which may outlive its caller's frame.
    std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
};

// The start-up's call, once, after the listener is bound: the process-wide
// reporter's report, sent from the environment of the process.
void post_ready_after_server_started(const boost::asio::any_io_executor& ex);

}  // namespace zel::server::ze2_readiness
