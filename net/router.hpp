// Route table: exact paths with "{name}" segments and a trailing "{*rest}",
// GET routes answering HEAD too, 405 with Allow for a known path with another
// method, and an empty 404 for everything else. There is no fallback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace zel::net {

class Router {
public:
    // Adds `method` for `pattern`. Adding GET also serves HEAD.
    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
    Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
    // Every path below `prefix` (and `prefix` itself) goes to `handler`,
    // whatever the method; the handler answers methods it does not serve.
    Router& mount(std::string_view prefix, Handler handler);
    // Adds every route of `other`.
    Router& merge(Router other);

    // Answers one request.
    asio::awaitable<Response> handle(Request& req) const;
    // The router as a handler; the router must outlive it.
    Handler handler() const;

private:
    enum class SegKind { literal, param, rest };
    struct Segment {
        SegKind kind;
        std::string text;  // literal text or parameter name
    };
    struct Route {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<std::pair<std::string, Handler>> methods;  // in the order added
    };
    struct Mount {
        std::string prefix;
        Handler handler;
    };

    Route& route_for(std::string_view pattern);
    // The best matching route and its raw parameters, or null.
    const Route* match(std::string_view path, std::vector<std::pair<std::string, std::string>>& params) const;

    std::vector<Route> routes_;
    std::vector<Mount> mounts_;
};

}  // namespace zel::net
