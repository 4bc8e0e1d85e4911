// Server configuration: the environment and six command-line flags turned into
// one read-only ServerConfig at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter_protocol/runtime_roots.hpp"
#include "base/env.hpp"
#include "base/result.hpp"

namespace zel::server {

using adapter_protocol::RuntimeRoots;

enum class SocketIoSerializer { Json, MessagePack };
enum class TranscriptTransport { Stream, Rpc };

// "json" or "msgpack".
std::string_view to_string(SocketIoSerializer s);
// "stream" or "rpc".
std::string_view to_string(TranscriptTransport t);

// Settings handed down by the host's framework; each may be absent or empty.
struct CairnConfig {
    std::optional<std::string> base_dir;
    std::optional<std::string> secret;
    std::optional<std::string> repo_fingerprint;
    std::optional<std::string> secret_fingerprint;
    std::optional<std::string> klv_socketio_server_pid;
    std::optional<std::string> run_id;

    // The (variable, value) pairs to add to a child's environment.
    std::vector<std::pair<std::string, std::string>> env_overrides() const;
};

struct ServerConfig {
    std::string host;
    uint16_t port = 0;
    std::filesystem::path extensions_dir;
    RuntimeRoots roots;
    std::string python_bin;
    CairnConfig cairn;
    SocketIoSerializer socketio_serializer = SocketIoSerializer::MessagePack;
    TranscriptTransport transcript_transport = TranscriptTransport::Stream;

    // Reads the environment and the arguments (without the program name) and
    // creates the data, cache, config and data/extensions directories.
    static Result<ServerConfig> from_env(std::span<const std::string> args, const EnvLookup& env = process_env);

    // The address to bind: "{host}:{port}" parsed as an IP literal and a port.
    struct SocketAddr {
        std::string ip;  // without brackets
        bool v6 = false;
        uint16_t port = 0;
        // "127.0.0.1:12459" or "[::1]:12459".
        std::string to_string() const;
    };
    Result<SocketAddr> socket_addr() const;

    // extensions_dir, then data_dir/extensions unless it is the same path.
    std::vector<std::filesystem::path> extension_roots() const;
};

// A port number as the common unsigned-integer parser reads it: one optional
// "+", then decimal digits up to 65535; the parser's own words on a fault.
Result<uint16_t> parse_port(std::string_view s);

// The host framework's base URL, read from the environment at each call.
std::string framework_url_from_env(const EnvLookup& env = process_env);

// The repository root as fixed at build time (not normalised).
std::filesystem::path default_repo_root();

// The path in `name` when set, else the data default.
std::filesystem::path env_path_or_default(const char* name, const EnvLookup& env = process_env);

}  // namespace zel::server
