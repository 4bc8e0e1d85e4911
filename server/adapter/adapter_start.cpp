/*
 * Derives how the adapter child is started: the parent of the extensions directory, a working
 * directory that falls back through the runtime directories, and the variables set on the child.
 * Later assignments in the variable map win over earlier ones, so the order of steps decides which
 * source prevails.
 */
#include "server/adapter/adapter_start.hpp"

#include <system_error>

#include "adapter_protocol/adapter_codec.hpp"
#include "base/fs.hpp"

namespace zel::server {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> adapter_preferred_root(const stdfs::path& extensions_dir) {
    stdfs::path dir = extensions_dir;
    // "a/b/" names "a/b": drop trailing separators first.
    while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    if (dir.empty() || !dir.has_relative_path()) return std::nullopt;  // "" or "/"
    // For "ext" this gives an empty path rather than none; adapter_working_dir then skips it
    // because empty paths never count as directories.
    return dir.parent_path();
}

stdfs::path adapter_working_dir(const std::optional<stdfs::path>& preferred_root, const RuntimeRoots& roots) {
    auto is_dir = [](const stdfs::path& p) {
        std::error_code ec;
        // The error_code overload makes an unreadable path count as "not a directory" instead of
        // throwing.
        return !p.empty() && stdfs::is_directory(p, ec);
    };
    if (preferred_root && is_dir(*preferred_root)) return *preferred_root;
    for (const auto* dir : {&roots.data_dir, &roots.cache_dir, &roots.config_dir})
        if (is_dir(*dir)) return *dir;
    return roots.data_dir;
}

std::map<std::string, std::string> adapter_env_overrides(const std::optional<stdfs::path>& preferred_root,
                                                         const RuntimeRoots& roots, const CairnConfig& cairn,
                                                         SocketIoSerializer serializer, const EnvLookup& env) {
    std::map<std::string, std::string> out;
    auto codec = env(adapter_protocol::codec_variable.data());
    out[std::string(adapter_protocol::codec_variable)] =
        codec && adapter_protocol::valid_utf8(*codec) ? *codec : std::string("messagepack");

    if (preferred_root) {
        // The root first, then the server's own entries in their order (empty
        // ones kept). A root with ":" cannot be joined; then, as for a result
        // that is not UTF-8, the inherited value stays as it is.
        std::string joined = preferred_root->native();
        // Checked before the inherited value is appended, so only a colon in the root itself
        // blocks the join.
        bool joinable = joined.find(':') == std::string::npos;
        if (auto inherited = env("PYTHONPATH")) {
            joined += ':';
            joined += *inherited;
        }
        if (joinable && adapter_protocol::valid_utf8(joined)) out["PYTHONPATH"] = std::move(joined);
    }
    // Cairn entries may overwrite the codec and PYTHONPATH set above.
    for (auto& [name, value] : cairn.env_overrides()) out[name] = value;
    // These four and the serializer come last, so a Cairn entry of the same name never reaches the
    // child.
    out["ZEL_RS_DATA_DIR"] = fs::path_text(roots.data_dir);
    out["ZEL_RS_CACHE_DIR"] = fs::path_text(roots.cache_dir);
    out["ZEL_RS_CONFIG_DIR"] = fs::path_text(roots.config_dir);
    out["ZEL_RS_STATIC_DIR"] = fs::path_text(roots.static_dir);
    out["STOA_SOCKETIO_SERIALIZER"] = std::string(to_string(serializer));
    return out;
}

}  // namespace zel::server
