// Request logging, the outermost layer: a "request" span with method, uri and
// version; DEBUG events when a request starts and finishes and when a streamed
// body ends; an ERROR "response failed" for every 5xx answer.
#pragma once

#include <chrono>
#include <string>

#include "net/http.hpp"

namespace zel::net {

inline constexpr std::string_view request_log_target = "zel_server::http";

class RequestLog {
public:
    explicit RequestLog(const Request& req);
    // The response head is ready.
    void response(unsigned status);
    // A streamed body was fully written.
    void end_of_stream(unsigned status);

private:
    const std::string& span();

    const Request& req_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point responded_;
    std::string span_;
};

}  // namespace zel::net
