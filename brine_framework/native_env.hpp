// The framework's environment: where its files live, which workspace and run
// it serves, the runtime secret, and the variables every child receives.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zel::brine {

// The caller's variable map (the adapter host's environment overrides).
using EnvMap = std::map<std::string, std::string>;
// Milliseconds since the epoch, as wide as the records store them.
using Millis = unsigned __int128;

struct BrineNativeEnv {
    std::string secret;
    std::string run_id;
    std::optional<std::string> klv_socketio_url;
    std::optional<std::string> rh_framework_url;
    // CAIRN_KLV_CHILD and CAIRN_DISABLE_KLV_SOCKETIO_PEER, "1" when on.
    EnvMap child_extra;

    // Settings from the map first, then the process environment; never fails.
    static BrineNativeEnv from_env_map_with_secret(const EnvMap& vars, std::string secret);

    // The variables given to every child; a shell's own are laid over them.
    // Also carries the repository fingerprint this process computed, since
    // the process environment itself is never written.
    EnvMap child_env_overlay() const;
};

// The value of `key` in `vars`; a map value counts only when it is non-empty.
std::optional<std::string> map_value(const EnvMap& vars, const std::string& key);

// The switches as the process environment sets them.
EnvMap klv_child_extra_from_process_env();

// "1", "y", "on", "yes" or "true", trimmed and ignoring ASCII case.
bool truthy_value(std::string_view value);
// A process variable that is set, valid UTF-8, non-empty and truthy.
bool truthy_env(const char* name);
// A process variable that is set, valid UTF-8 and non-empty.
std::optional<std::string> process_var(const char* name);

// CAIRN_RUN_ID from the process, or a new "brine_run_{ms}_{pid}".
std::string read_env_or_else();

// CAIRN_BASE_DIR from the process, else $HOME/.cache/cairn; absolute.
Result<std::filesystem::path> klv_base_dir();

// CAIRN_REPO_FINGERPRINT from the process, "standalone_debug" when allowed,
// else the first 16 hex digits of the current directory's SHA-256. A computed
// value is held for the rest of the process (see `held_repo_fingerprint`).
Result<std::string> klv_repo_fingerprint();
// The fingerprint this process computed, if it did.
std::optional<std::string> held_repo_fingerprint();

std::filesystem::path secret_file_path(const std::filesystem::path& base, std::string_view fingerprint);
// The stored secret, trimmed; nothing when no file or only white space.
Result<std::optional<std::string>> load_stored_secret(const std::filesystem::path& base, std::string_view fingerprint);
// Writes the secret file, private (0600) from its creation, in a 0700 folder.
Result<> persist_secret(const std::filesystem::path& base, std::string_view fingerprint, std::string_view secret);
// A fixed prefix and 16 random hex digits; fails when the kernel gives no
// random bytes, as a secret made of the pid and the time could be guessed.
Result<std::string> generate_secret();

// "~" and "~/rest" against $HOME; anything else unchanged.
Result<std::filesystem::path> expand_user(const std::filesystem::path& path);
// A relative path joined to the current directory, not normalised.
Result<std::filesystem::path> absolutize_path(const std::filesystem::path& path);

Millis now_ms();
std::string millis_text(Millis ms);
std::string sha256_hex(std::string_view bytes);
std::string hex_bytes(std::string_view bytes);
std::vector<std::string> sorted_env_keys(const EnvMap& vars);

// The app id of an "app-worker:{id}" label, else the first subgroup.
std::optional<std::string> derive_app_id(std::string_view label, const std::vector<std::string>& subgroups);
bool derive_is_app_worker(std::string_view label, const std::vector<std::string>& subgroups);

}  // namespace zel::brine
