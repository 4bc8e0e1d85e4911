/*
 * Splits a Socket.IO client URL into whether TLS is used, the host, the port and the target of the
 * WebSocket request. The scheme sets TLS and the default port, the authority gives host and port,
 * and the path and query become the target with the Engine.IO parameters appended.
 */
#include "sio/client_url.hpp"

#include <charconv>

#include "base/text.hpp"

namespace zel::sio {

Result<ClientUrl> parse_client_url(std::string_view url) {
    // Each failure quotes the URL through text::redact_userinfo.
    auto bad = [&](std::string_view why) {
        return fail("invalid socket.io URL \"" + text::redact_userinfo(url) + "\": " + std::string(why));
    };
    ClientUrl out;
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return bad("no scheme");
    const std::string scheme = text::ascii_lower(url.substr(0, scheme_end));
    if (scheme == "http" || scheme == "ws")
        out.tls = false;
    else if (scheme == "https" || scheme == "wss")
        out.tls = true;
    else
        return bad("the scheme is not http, https, ws or wss");
    out.port = out.tls ? 443 : 80;

    std::string_view rest = url.substr(scheme_end + 3);
    // The fragment is cut before the authority is split, so a '#' ends the host, port or path.
    rest = rest.substr(0, rest.find('#'));
    const size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path_query = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");

    std::string_view port_text;
    // For "[::1]:8080" the host becomes "::1" without its brackets and the port text "8080".
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed IPv6 address");
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("junk after the IPv6 address");
            port_text = after.substr(1);
        }
    } else {
        // Without brackets the first colon splits host and port; "host:" leaves the port text
        // empty, so the default port stays.
        const size_t colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return bad("no host");
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole text must be digits from 1 to 65535; "80x", "0" and "70000" all fail.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
            return bad("bad port");
        out.port = static_cast<unsigned short>(value);
    }

    const size_t q = path_query.find('?');
    std::string path(path_query.substr(0, q));
    std::string_view query = q == std::string_view::npos ? "" : path_query.substr(q + 1);
    if (path.empty() || path == "/") path = "/socket.io/";
    out.target = path + "?";
    if (!query.empty()) {
        out.target += query;
        // A '&' keeps the query apart from the Engine.IO parameters: "/?a=1" becomes
        // "/socket.io/?a=1&EIO=4&transport=websocket".
        if (!query.ends_with('&')) out.target += '&';
    }
    out.target += "EIO=4&transport=websocket";
    return out;
}

}  // namespace zel::sio
