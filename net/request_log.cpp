/*
 * Times one request from construction. The constructor logs the start, response() records when the
 * head is ready and logs latency and status, and end_of_stream() logs the time since response().
 * The span text is built once and shared by every event.
 */
#include "net/request_log.hpp"

#include "base/log.hpp"

namespace zel::net {
namespace {

std::string millis(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

RequestLog::RequestLog(const Request& req) : req_(req), start_(std::chrono::steady_clock::now()) {
    // The enabled check comes first, so the span string is never built while debug logging is off.
    if (log::enabled(log::Level::debug, request_log_target))
        log::event(log::Level::debug, request_log_target, "started processing request", {}, span());
}

const std::string& RequestLog::span() {
    // The span is built on first use and then reused. req_ is a reference, so the Request must
    // outlive this object.
    if (span_.empty()) {
        span_ = "request{method=" + req_.method + " uri=" + req_.target +
                " version=" + (req_.version == 20 ? "HTTP/2.0" : req_.version == 10 ? "HTTP/1.0" : "HTTP/1.1") + "}";
    }
    return span_;
}

void RequestLog::response(unsigned status) {
    responded_ = std::chrono::steady_clock::now();
    // Latency is computed once and shared by both events; duration_cast truncates, so 1.9 ms
    // prints as "1 ms".
    auto latency = millis(responded_ - start_);
    if (log::enabled(log::Level::debug, request_log_target))
        log::event(log::Level::debug, request_log_target, "finished processing request",
                   {{"latency", latency}, {"status", std::to_string(status)}}, span());
    // The error event depends only on the status range 500–599 and the error level, not on whether
    // debug is on.
    if (status >= 500 && status <= 599 && log::enabled(log::Level::error, request_log_target))
        log::event(log::Level::error, request_log_target, "response failed",
                   {{"classification", "Status code: " + std::to_string(status)}, {"latency", latency}}, span());
}

void RequestLog::end_of_stream(unsigned status) {
    if (log::enabled(log::Level::debug, request_log_target))
        log::event(log::Level::debug, request_log_target, "end of stream",
                   {{"stream_duration", millis(std::chrono::steady_clock::now() - responded_)},
                    {"status", std::to_string(status)}},
                   span());
}

}  // namespace zel::net
