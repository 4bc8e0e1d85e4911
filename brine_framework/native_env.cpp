/*
 * Resolves the framework's settings from a caller's variable map laid over the process
 * environment. It also derives the base directory, the repository fingerprint, the secret file and
 * a new secret, and provides small helpers for time, hex and worker labels.
 * `from_env_map_with_secret` builds a `BrineNativeEnv`, whose `child_env_overlay` passes those
 * settings to children. `klv_repo_fingerprint` computes a fingerprint once and holds it under a
 * mutex, and the overlay reads it back through `held_repo_fingerprint`. Secret loading and writing
 * share the path base/runtimes/{fingerprint}/secret.
 */
#include "brine_framework/native_env.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

namespace zel::brine {
namespace {

// Shared by `derive_app_id` and `derive_is_app_worker`; in both, a label with this prefix is
// checked before any subgroup.
constexpr std::string_view kAppWorkerPrefix = "app-worker:";
// Marks a generated secret; 17 characters, so a secret is 33 in all.
constexpr std::string_view kSecretPrefix = "brine_klv_secret_";
static_assert(kSecretPrefix.size() == 17);

// A map entry wins only when it is non-empty; an empty one falls through to the process variable.
std::optional<std::string> map_or_process(const EnvMap& vars, const char* key) {
    if (auto v = map_value(vars, key)) return v;
    return process_var(key);
}

// The fingerprint computed by this process. It is handed to children through
// their overlay instead of being exported with setenv, which races with any
// thread reading the environment.
std::mutex held_fingerprint_mutex;
// Set at most once, by the first successful computing call of `klv_repo_fingerprint`, and never
// cleared.
std::optional<std::string> held_fingerprint;

Result<std::filesystem::path> current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("failed to read current directory"));
    return cwd;
}

Result<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    // An unset HOME or one that is not valid UTF-8 fails every caller that needs it, such as
    // `klv_base_dir` and `expand_user`.
    if (!home || !text::valid_utf8(home)) {
        return fail(Error("environment variable not found").context("HOME is required to resolve KLV base dir"));
    }
    return std::string(home);
}

}  // namespace

std::optional<std::string> map_value(const EnvMap& vars, const std::string& key) {
    auto it = vars.find(key);
    // An empty value counts as absent, so "KEY=" in the map never hides the process value.
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

BrineNativeEnv BrineNativeEnv::from_env_map_with_secret(const EnvMap& vars, std::string secret) {
    BrineNativeEnv env;
    // The run id is taken from the map, then from the process CAIRN_RUN_ID, and is otherwise
    // generated.
    if (auto run = map_value(vars, "CAIRN_RUN_ID")) {
        env.run_id = *run;
    } else {
        // Here the generated id is used, of the form brine_run_{ms}_{pid}.
        env.run_id = read_env_or_else();
    }
    env.klv_socketio_url = map_or_process(vars, "CAIRN_KLV_SOCKETIO_URL");
    env.rh_framework_url = map_or_process(vars, "RH_FRAMEWORK_URL");
    env.child_extra = klv_child_extra_from_process_env();
    // A falsy map value never turns off a switch the process turned on.
    auto child = map_value(vars, "CAIRN_KLV_CHILD");
    // KLVCHILD is consulted only when the map has no non-empty CAIRN_KLV_CHILD, so a falsy
    // CAIRN_KLV_CHILD in the map hides a truthy KLVCHILD there.
    if (!child) child = map_value(vars, "KLVCHILD");
    if (child && truthy_value(*child)) env.child_extra["CAIRN_KLV_CHILD"] = "1";
    if (auto off = map_value(vars, "CAIRN_DISABLE_KLV_SOCKETIO_PEER"); off && truthy_value(*off)) {
        env.child_extra["CAIRN_DISABLE_KLV_SOCKETIO_PEER"] = "1";
    }
    env.secret = std::move(secret);
    return env;
}

EnvMap BrineNativeEnv::child_env_overlay() const {
    // Starts from the switches, so the explicit keys set below overwrite any entry with the same
    // name.
    EnvMap out = child_extra;
    if (auto fp = held_repo_fingerprint()) out["CAIRN_REPO_FINGERPRINT"] = *fp;
    // Always present, even when the secret is empty.
    out["CAIRN_SECRET"] = secret;
    out["CAIRN_RUN_ID"] = run_id;
    if (klv_socketio_url) out["CAIRN_KLV_SOCKETIO_URL"] = *klv_socketio_url;
    if (rh_framework_url) out["RH_FRAMEWORK_URL"] = *rh_framework_url;
    // try_emplace keeps an existing entry, so every child is marked as a child whether or not this
    // process was one.
    out.try_emplace("CAIRN_KLV_CHILD", "1");
    return out;
}

EnvMap klv_child_extra_from_process_env() {
    EnvMap out;
    if (truthy_env("CAIRN_KLV_CHILD") || truthy_env("KLVCHILD")) out["CAIRN_KLV_CHILD"] = "1";
    if (truthy_env("CAIRN_DISABLE_KLV_SOCKETIO_PEER")) out["CAIRN_DISABLE_KLV_SOCKETIO_PEER"] = "1";
    return out;
}

bool truthy_value(std::string_view value) {
    const std::string v = text::ascii_lower(text::trim_white_space(value));
    // For example, " TRUE " trims and lowers to "true", which counts; "0", "no" and "" do not.
    return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

std::optional<std::string> process_var(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty and non-UTF-8 values are all reported as absent.
    if (!v || !*v || !text::valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool truthy_env(const char* name) {
    auto v = process_var(name);
    return v && truthy_value(*v);
}

std::string read_env_or_else() {
    if (auto v = process_var("CAIRN_RUN_ID")) return *v;
    // For example, 12345 ms and pid 42 give "brine_run_12345_42".
    return "brine_run_" + millis_text(now_ms()) + "_" + std::to_string(::getpid());
}

Result<std::filesystem::path> klv_base_dir() {
    // A value such as "~/x" is expanded against HOME, and a relative result is then joined to the
    // current directory.
    if (auto v = process_var("CAIRN_BASE_DIR")) {
        auto expanded = expand_user(*v);
        if (!expanded) return fail(std::move(expanded.error()));
        return absolutize_path(*expanded);
    }
    auto home = home_dir();
    if (!home) return fail(std::move(home.error()));
    return absolutize_path(std::filesystem::path(*home) / ".cache" / "cairn");
}

Result<std::string> klv_repo_fingerprint() {
    // A fingerprint from the process environment is returned without being held, so
    // `held_repo_fingerprint` stays empty in that case.
    if (auto v = process_var("CAIRN_REPO_FINGERPRINT")) return *v;
    // The lock is held across the computation, so concurrent first callers compute and store only
    // once.
    std::lock_guard lock(held_fingerprint_mutex);
    if (held_fingerprint) return *held_fingerprint;
    std::string fp;
    if (truthy_env("CAIRN_ALLOW_NO_FINGERPRINT")) {
        fp = "standalone_debug";
    } else {
        auto cwd = current_dir();
        if (!cwd) return fail(std::move(cwd.error()));
        // The current directory's path text is hashed, not its contents; the first 16 hex digits
        // are 8 of the 32 digest bytes.
        fp = sha256_hex(fs::path_text(*cwd)).substr(0, 16);
    }
    held_fingerprint = fp;
    return fp;
}

std::optional<std::string> held_repo_fingerprint() {
    std::lock_guard lock(held_fingerprint_mutex);
    return held_fingerprint;
}

std::filesystem::path secret_file_path(const std::filesystem::path& base, std::string_view fingerprint) {
    return base / "runtimes" / std::string(fingerprint) / "secret";
}

Result<std::optional<std::string>> load_stored_secret(const std::filesystem::path& base, std::string_view fingerprint) {
    const auto path = secret_file_path(base, fingerprint);
    struct stat st{};
    // Any stat failure, not only a missing file, reads as "no stored secret" rather than as an
    // error.
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
    const std::string what = "failed to read KLV secret " + fs::path_text(path);
    auto bytes = fs::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()).context(what));
    if (!text::valid_utf8(*bytes)) return fail(Error("stream did not contain valid UTF-8").context(what));
    auto trimmed = text::trim_white_space(*bytes);
    // A file holding only white space counts as no secret.
    if (trimmed.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(trimmed));
}

Result<> persist_secret(const std::filesystem::path& base, std::string_view fingerprint, std::string_view secret) {
    // An empty secret writes nothing and succeeds.
    if (secret.empty()) return {};
    const auto path = secret_file_path(base, fingerprint);
    const auto dir = path.parent_path();
    if (auto r = fs::create_dirs(dir, 0700); !r) {
        return fail(std::move(r.error()).context("failed to create KLV secret dir " + fs::path_text(dir)));
    }
    const std::string what = "failed to write KLV secret " + fs::path_text(path);
    // The new file is created 0600 (O_EXCL on a fresh temporary) and renamed
    // into place, so the secret is never readable by others, not even briefly.
    if (auto r = fs::write_file_atomic(path, secret, 0600); !r) return fail(std::move(r.error()).context(what));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno).context(what));
    // Only the permission bits are compared, and they must be exactly 0600 after the write.
    if ((st.st_mode & 0777) != 0600) return fail(Error("secret file mode is not 0600").context(what));
    return {};
}

Result<std::string> generate_secret() {
    unsigned char bytes[8];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop continues until all 8 arrive. EINTR
    // and a zero return are retried.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return fail(Error::from_errno(errno).context("no secure random bytes for the KLV secret"));
        }
    }
    // The 8 random bytes become 16 hex digits after the 17-character prefix.
    return std::string(kSecretPrefix) + hex_bytes(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Result<std::filesystem::path> expand_user(const std::filesystem::path& path) {
    const std::string s = fs::path_text(path);
    // Only a bare "~" or a leading "~/" is expanded; forms such as "~user/x" pass through
    // unchanged.
    if (s != "~" && !s.starts_with("~/")) return path;
    auto home = home_dir();
    if (!home) return fail(std::move(home.error()));
    if (s == "~") return std::filesystem::path(*home);
    // For example, "~/a/b" becomes $HOME/a/b.
    return std::filesystem::path(*home) / s.substr(2);
}

Result<std::filesystem::path> absolutize_path(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    auto cwd = current_dir();
    if (!cwd) return fail(std::move(cwd.error()));
    return *cwd / path;
}

Millis now_ms() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A clock before the epoch yields 0 rather than wrapping the unsigned value.
    if (ts.tv_sec < 0) return 0;
    // For example, tv_sec 5 and tv_nsec 250000000 give 5000 + 250 = 5250.
    return Millis(ts.tv_sec) * 1000 + Millis(ts.tv_nsec / 1000000);
}

// Digits are built by hand because `Millis` is unsigned __int128, which std::to_string does not
// accept.
std::string millis_text(Millis ms) {
    if (ms == 0) return "0";
    std::string out;
    while (ms > 0) {
        // Digits come out least significant first: 120 yields "021", which the reverse turns into
        // "120".
        out += char('0' + int(ms % 10));
        ms /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // `len` receives the digest size, 32 for SHA-256, so the result is 64 hex digits.
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hex_bytes(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hex_bytes(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The high nibble goes first, so the byte 0xAB becomes "ab".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<std::string> sorted_env_keys(const EnvMap& vars) {
    std::vector<std::string> keys;
    keys.reserve(vars.size());
    for (const auto& [k, v] : vars) keys.push_back(k);  // std::map: already in byte order
    return keys;
}

std::optional<std::string> derive_app_id(std::string_view label, const std::vector<std::string>& subgroups) {
    if (label.starts_with(kAppWorkerPrefix)) {
        // For example, "app-worker: web " gives "web". A blank remainder falls back to the first
        // subgroup.
        auto rest = text::trim_white_space(label.substr(kAppWorkerPrefix.size()));
        if (!rest.empty()) return std::string(rest);
    }
    if (!subgroups.empty()) {
        auto first = text::trim_white_space(subgroups.front());
        if (!first.empty()) return std::string(first);
    }
    return std::nullopt;
}

bool derive_is_app_worker(std::string_view label, const std::vector<std::string>& subgroups) {
    if (label.starts_with(kAppWorkerPrefix)) return true;
    // The prefix alone suffices, even with an empty id. Otherwise the second subgroup, trimmed,
    // must equal "app-worker".
    return subgroups.size() >= 2 && text::trim_white_space(subgroups[1]) == "app-worker";
}

}  // namespace zel::brine
