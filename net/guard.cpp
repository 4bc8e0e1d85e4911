/*
 * Carries out the browser-facing Host and Origin checks. split_host_port, bracket and
 * normalize_origin reduce header values and configured names to comparable lower-case forms.
 * guard_allows applies the Host rule first, then the Origin rule, but the Origin rule only for
 * state-changing methods, guarded paths and WebSocket upgrades. guard wraps a handler so that a
 * refused request gets a 403 before the inner handler runs. The listening port is read from the
 * shared atomic on each check.
 */
#include "net/guard.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.hpp"

namespace zel::net {
namespace {

// Splits "host:port" or "[v6]:port" into the host (brackets kept) and port.
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
    // The bracketed IPv6 form keeps its brackets so it compares with bracket() output:
    // "[::1]:8080" gives "[::1]" and "8080", and a missing "]" makes the whole text the host with
    // no port.
    if (hp.starts_with('[')) {
        size_t close = hp.find(']');
        if (close == std::string_view::npos) return {std::string(hp), ""};
        std::string host(hp.substr(0, close + 1));
        std::string_view rest = hp.substr(close + 1);
        return {host, rest.starts_with(':') ? std::string(rest.substr(1)) : ""};
    }
    // The last colon separates the port, so "localhost:3000" gives "localhost" and "3000"; without
    // a colon the port is empty.
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return {std::string(hp), ""};
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    if (host == "[::1]") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// IPv6 literals contain ':' and appear bracketed in Host and Origin, so "::1" becomes "[::1]"
// while an IPv4 literal stays as it is.
std::string bracket(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

}  // namespace

std::string normalize_origin(std::string_view origin) {
    std::string o = text::ascii_lower(origin);
    std::string scheme;
    if (o.starts_with("http://")) scheme = "http";
    else if (o.starts_with("https://")) scheme = "https";
    else return {};
    std::string_view rest = std::string_view(o).substr(scheme.size() + 3);
    rest = rest.substr(0, rest.find('/'));
    auto [host, port] = split_host_port(rest);
    if (host.empty()) return {};
    if (port.empty()) port = scheme == "http" ? "80" : "443";
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return {};
    return scheme + "://" + host + ":" + port;
}

bool guard_allows(const OriginPolicy& policy, const Request& req, std::string* why) {
    if (auto host_header = req.headers.get("host")) {
        // The Host port is dropped and only the name is compared, so any port on an allowed host
        // passes; a request without Host skips this check.
        auto [host, _] = split_host_port(text::ascii_lower(*host_header));
        std::string configured = text::ascii_lower(bracket(policy.host));
        if (!is_loopback_host(host) && host != configured) {
            if (why) *why = "host not allowed";
            return false;
        }
    }
    auto origin = req.headers.get("origin");
    if (!origin) return true;
    bool state_changing = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    bool guarded_path = std::ranges::any_of(policy.guarded_prefixes, [&](const std::string& p) {
        return req.path().starts_with(p);
    }) || std::ranges::any_of(policy.writing_gets, [&](const std::string& p) { return path_matches(p, req.path()); });
    // A safe method passes here only when the path is neither under a guarded prefix nor a
    // state-changing GET route and the request is no WebSocket upgrade.
    if (!state_changing && !guarded_path && !req.is_websocket_upgrade()) return true;

    std::string got = normalize_origin(*origin);
    if (!got.empty()) {
        // Only http origins on the loopback names or the configured host at the current listening
        // port match; with no port pointer the port compared is 0. An origin such as "null"
        // normalizes to empty and is refused.
        std::string port = std::to_string(policy.port ? policy.port->load() : 0);
        for (const std::string& h : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                     text::ascii_lower(bracket(policy.host))}) {
            if (got == "http://" + h + ":" + port) return true;
        }
        for (const auto& extra : policy.extra_origins)
            if (got == normalize_origin(extra)) return true;
    }
    if (why) *why = "origin not allowed";
    return false;
}

bool path_matches(std::string_view pattern, std::string_view path) {
    for (;;) {
        // Compares one '/'-separated segment at a time; the empty segment before a leading '/'
        // matches on both sides.
        size_t ps = pattern.find('/'), qs = path.find('/');
        std::string_view want = pattern.substr(0, ps), got = path.substr(0, qs);
        bool param = want.size() >= 2 && want.front() == '{' && want.back() == '}';
        if (param ? got.empty() : want != got) return false;
        // A match needs both to run out of slashes at the same step: "/api/items/{id}/meta"
        // matches "/api/items/42/meta" but not "/api/items/42", nor "/api/items//meta", since a
        // parameter needs a non-empty segment.
        if (ps == std::string_view::npos || qs == std::string_view::npos) return ps == qs;
        pattern.remove_prefix(ps + 1);
        path.remove_prefix(qs + 1);
    }
}

Handler guard(OriginPolicy policy, Handler inner) {
    // The policy is moved into the returned handler and lives as long as it; each request is
    // checked before the inner handler sees it.
    return [policy = std::move(policy), inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
        std::string why;
        if (!guard_allows(policy, req, &why)) co_return Response::text(403, "Forbidden: " + why);
        co_return co_await inner(req);
    };
}

}  // namespace zel::net
