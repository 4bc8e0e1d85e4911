// Browser-facing checks in front of every route: a Host header must name a
// loopback address, "localhost" or the configured host (DNS rebinding), and a
// request that can change state (any method but GET, HEAD and OPTIONS, every
// WebSocket upgrade, and the whole Engine.IO endpoint) that carries an Origin
// must come from one of the allowed origins. Requests without Origin (tools,
// the adapter, the host's own clients) pass. Refusals answer 403.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace zel::net {

struct OriginPolicy {
    // The configured bind host (an IP literal).
    std::string host;
    // The port the server listens on; read at each request since port 0 is
    // only known after binding.
    std::shared_ptr<std::atomic<uint16_t>> port;
    // Further allowed origins, e.g. "http://127.0.0.1:8089".
    std::vector<std::string> extra_origins;
    // Paths below which even GET requests must pass the Origin check.
    std::vector<std::string> guarded_prefixes;
    // Routes whose GET changes state (such as creating a record on first
    // read), in the router's pattern form: "/api/items/{id}/meta". A GET
    // or HEAD of a matching path must pass the Origin check too.
    std::vector<std::string> writing_gets;
};

// "scheme://host:port" in lower case with the scheme's default port filled
// in, or empty when `origin` is not an http(s) origin.
std::string normalize_origin(std::string_view origin);

// Whether `path` (raw, as requested) matches `pattern`: literal segments
// equal, a "{name}" segment any non-empty segment.
bool path_matches(std::string_view pattern, std::string_view path);

// Whether the request passes; `why` says what was refused.
bool guard_allows(const OriginPolicy& policy, const Request& req, std::string* why = nullptr);

// Wraps `inner` with the checks.
Handler guard(OriginPolicy policy, Handler inner);

}  // namespace zel::net
