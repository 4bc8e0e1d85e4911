// The runtime store: the directory tree that keeps what outlives a process,
// keyed by repository fingerprint and by the runtime id derived from the
// secret, so a restart with the same secret finds its records again.
//
//   runtimes/<fingerprint>/secret
//   runtimes/<fingerprint>/<runtime id>/meta/<shell id>/meta.json
//   runtimes/<fingerprint>/<runtime id>/logs/<shell id>.stdout.log|.stderr.log
//   runtimes/<fingerprint>/<runtime id>/sockets/
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "brine_framework/native_env.hpp"

namespace zel::brine {

struct BrineNativeStore {
    std::string secret;
    std::string runtime_id;  // sha256_hex(secret)[0:16]
    std::string repo_fingerprint;
    std::filesystem::path base_dir;  // always absolute
    std::filesystem::path runtime_dir;
    std::filesystem::path meta_dir;
    std::filesystem::path logs_dir;
    std::filesystem::path sockets_dir;
    std::filesystem::path secret_file;

    // Base directory, fingerprint and secret from the map, then the process;
    // a secret is loaded, or generated and stored, when the map has none.
    static Result<BrineNativeStore> from_env_map(const EnvMap& vars);
    // Names the tree and creates its three folders (0700).
    static Result<BrineNativeStore> from_base_fingerprint_secret(std::filesystem::path base, std::string fingerprint,
                                                                 std::string secret);

    // meta_dir/<id>/meta.json, or nothing when `id` is not a shell id this
    // framework makes: only such ids ever reach a path.
    std::optional<std::filesystem::path> record_path_for(std::string_view id) const;

    // Removes the temporary files of record writes that a killed process
    // left, when at least `min_age` old (a younger one may belong to another
    // live process sharing this runtime). Returns how many were removed.
    size_t remove_stray_record_temps(std::chrono::seconds min_age = std::chrono::seconds(30)) const;
};

// Whether `id` has the form "brn_{ms}_{pid}_{n}_{n}" (ASCII digits).
bool valid_shell_id(std::string_view id);

// runtime dir/logs/<id>.<suffix> for a record at meta/<id>/meta.json, or
// nothing when the record path has fewer than three ancestors.
std::optional<std::string> sibling_log_path(const std::filesystem::path& record_path, std::string_view shell_id,
                                            std::string_view suffix);

std::filesystem::path io_metadata_path_for(const std::filesystem::path& dir, std::string_view shell_id);

// The file's size, or 0 when it cannot be read.
uint64_t file_len(const std::filesystem::path& path);

}  // namespace zel::brine
