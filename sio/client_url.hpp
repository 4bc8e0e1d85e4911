// The Socket.IO client's URL: where to connect and what to ask for there.
// Plain text work, apart from the client so that it can be tested alone.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::sio {

struct ClientUrl {
    bool tls = false;
    std::string host;  // IPv6 literals without their brackets
    unsigned short port = 80;
    // Path and query of the WebSocket request: the caller's path (the
    // Engine.IO path, "/socket.io/" when none is given) and query, with
    // "EIO=4&transport=websocket" appended.
    std::string target;
};

// Reads "http://", "https://", "ws://" or "wss://" URLs; a fragment is
// dropped. Fails on any other scheme, a missing host, or a bad port.
Result<ClientUrl> parse_client_url(std::string_view url);

}  // namespace zel::sio
