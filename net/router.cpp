/*
 * Keeps one Route per pattern text, each a parsed list of segments plus its method handlers.
 * route() and merge() add handlers through route_for. handle() looks for the most specific route
 * matching the path and turns to prefix mounts only when no route matches. It then picks a method
 * handler or answers 405, and percent-decodes parameters before calling the handler.
 */
#include "net/router.hpp"

namespace zel::net {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
    std::vector<std::string_view> out;
    // Only one leading slash is removed, and an empty path gives {""}.
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

Router::Route& Router::route_for(std::string_view pattern) {
    // The search is linear over the exact pattern text, so "/u/{id}" and "/u/{name}" become
    // separate routes of the same shape.
    for (auto& r : routes_)
        if (r.pattern == pattern) return r;
    Route r;
    r.pattern = std::string(pattern);
    for (auto seg : split_path(pattern)) {
        // "{*" is tested before "{" because both start with a brace; "{*path}" yields the name
        // "path".
        if (seg.starts_with("{*") && seg.ends_with('}'))
            r.segments.push_back({SegKind::rest, std::string(seg.substr(2, seg.size() - 3))});
        else if (seg.starts_with('{') && seg.ends_with('}'))
            r.segments.push_back({SegKind::param, std::string(seg.substr(1, seg.size() - 2))});
        else
            r.segments.push_back({SegKind::literal, std::string(seg)});
    }
    routes_.push_back(std::move(r));
    // The reference points into a vector, so it stays valid only until the next route is added.
    return routes_.back();
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    auto& r = route_for(pattern);
    // Duplicate methods are not refused; handle stops at the first exact match, so a later
    // duplicate never runs.
    r.methods.emplace_back(std::string(method), std::move(handler));
    return *this;
}

Router& Router::mount(std::string_view prefix, Handler handler) {
    mounts_.push_back({std::string(prefix), std::move(handler)});
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& r : other.routes_) {
        auto& mine = route_for(r.pattern);
        // Methods from other are appended after this router's own, so for a shared method the
        // existing handler wins.
        for (auto& m : r.methods) mine.methods.push_back(std::move(m));
    }
    // Mounts are tried in insertion order, and the first one whose prefix fits takes the request.
    for (auto& m : other.mounts_) mounts_.push_back(std::move(m));
    return *this;
}

const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>& params) const {
    auto segs = split_path(path);
    const Route* best = nullptr;
    std::vector<SegKind> best_kinds;
    for (const auto& r : routes_) {
        std::vector<std::pair<std::string, std::string>> got;
        std::vector<SegKind> kinds;
        size_t i = 0;
        bool ok = true;
        for (const auto& s : r.segments) {
            if (s.kind == SegKind::rest) {
                if (i >= segs.size()) {
                    ok = false;
                    break;
                }
                // The rest of the raw path, slashes included; it must not be empty.
                const char* begin = segs[i].data();
                // The rest runs from this segment's start to the raw path's end. For
                // "/files/{*p}", "/files/a/b" gives p = "a/b", while "/files/" leaves it empty and
                // does not match.
                std::string_view rest(begin, static_cast<size_t>(path.data() + path.size() - begin));
                if (rest.empty()) {
                    ok = false;
                    break;
                }
                got.emplace_back(s.text, std::string(rest));
                kinds.push_back(SegKind::rest);
                // Setting i to the segment count lets the full-consumption check below pass.
                i = segs.size();
                break;
            }
            if (i >= segs.size()) {
                ok = false;
                break;
            }
            if (s.kind == SegKind::literal) {
                if (segs[i] != s.text) {
                    ok = false;
                    break;
                }
            } else {
                // An empty segment never fills a parameter, so "/users/" does not match
                // "/users/{id}".
                if (segs[i].empty()) {
                    ok = false;
                    break;
                }
                got.emplace_back(s.text, std::string(segs[i]));
            }
            kinds.push_back(s.kind);
            ++i;
        }
        // A pattern must use up every path segment, so "/a" does not match "/a/b".
        if (!ok || i != segs.size()) continue;
        // Literal segments win over parameters, parameters over a rest, at the
        // first position where two matches differ.
        if (!best || kinds < best_kinds) {
            // Kinds compare lexicographically in enum order. "/users/me" gives {literal, literal},
            // which beats {literal, param}. The comparison is strict, so on a tie the earlier
            // route wins.
            best = &r;
            best_kinds = std::move(kinds);
            params = std::move(got);
        }
    }
    return best;
}

asio::awaitable<Response> Router::handle(Request& req) const {
    std::string_view path = req.path();
    std::vector<std::pair<std::string, std::string>> raw;
    const Route* r = match(path, raw);
    if (!r) {
        for (const auto& m : mounts_) {
            // A prefix matches whole segments only: "/api" takes "/api" and "/api/x" but not
            // "/apix". A route that matches the path with another method gets 405 and never
            // reaches a mount.
            if (path == m.prefix || (path.starts_with(m.prefix) && path.substr(m.prefix.size()).starts_with('/')))
                co_return co_await m.handler(req);
        }
        co_return Response::empty(404);
    }
    const Handler* handler = nullptr;
    for (const auto& [method, h] : r->methods) {
        // HEAD takes the first GET only while nothing is chosen; an explicit HEAD found later
        // replaces it and ends the search.
        if (method == req.method || (req.method == "HEAD" && method == "GET" && !handler)) {
            handler = &h;
            if (method == req.method) break;
        }
    }
    if (!handler) {
        std::string allow;
        // Allow lists methods in the order added, so GET then POST gives "GET,HEAD,POST".
        for (const auto& [method, _] : r->methods) {
            if (!allow.empty()) allow += ',';
            allow += method;
            if (method == "GET") allow += ",HEAD";
        }
        Response res = Response::empty(405);
        res.headers.set("allow", std::move(allow));
        co_return res;
    }
    // Parameters are decoded only after a handler is chosen, so 404 and 405 never depend on their
    // encoding.
    req.params.clear();
    for (auto& [name, value] : raw) {
        std::string decoded = percent_decode(value);
        // The check runs on the decoded bytes, and the handler is not called when a parameter
        // fails it.
        if (!valid_utf8(decoded))
            co_return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
        req.params.emplace_back(std::move(name), std::move(decoded));
    }
    co_return co_await (*handler)(req);
}

Handler Router::handler() const {
    return [this](Request& req) { return handle(req); };
}

}  // namespace zel::net
