// What the adapter child is started with: its working directory and the
// variables set on top of the server's environment. Pure functions of the
// configuration (and, for the directory, of what exists on disk).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "adapter_protocol/adapter_protocol.hpp"
#include "server/config/config.hpp"

namespace zel::server {

// The Python module the adapter child runs (`python -m`).
inline constexpr const char* adapter_module = "stoa_server_rs.adapters.extension_adapter";

// The parent of the extensions directory; none for the root or an empty path.
std::optional<std::filesystem::path> adapter_preferred_root(const std::filesystem::path& extensions_dir);

// The child's working directory: the preferred root, else the data, cache or
// config directory, the first that is an existing directory; else the data
// directory even though it does not exist.
std::filesystem::path adapter_working_dir(const std::optional<std::filesystem::path>& preferred_root,
                                          const RuntimeRoots& roots);

// The variables set on top of the inherited environment of the child:
// ZEL_RS_ADAPTER_CODEC, PYTHONPATH (the preferred root first), the Cairn
// settings, the four runtime directories and STOA_SOCKETIO_SERIALIZER.
// `env` is where the server's own ZEL_RS_ADAPTER_CODEC and PYTHONPATH are read.
std::map<std::string, std::string> adapter_env_overrides(const std::optional<std::filesystem::path>& preferred_root,
                                                         const RuntimeRoots& roots, const CairnConfig& cairn,
                                                         SocketIoSerializer serializer, const EnvLookup& env = process_env);

}  // namespace zel::server
