/*
 * Builds the runtime store from three inputs: a base directory, a repository fingerprint and a
 * secret. Each is taken from the given map when present; otherwise it is computed, or, for the
 * secret, loaded or generated. The runtime id derived from the secret names the runtime folder,
 * whose three subfolders are created. Shell ids are validated here too, and that check is the only
 * way an id becomes a record path. The file also sweeps old temporaries of record writes and
 * derives log and metadata paths beside a record.
 */
#include "brine_framework/native_store.hpp"

#include "base/fs.hpp"

#include <sys/stat.h>

#include <system_error>

namespace zel::brine {
namespace {

// A base directory from the map goes through user expansion and absolutization. Without one,
// klv_base_dir() decides.
Result<std::filesystem::path> base_dir_from(const EnvMap& vars) {
    if (auto v = map_value(vars, "CAIRN_BASE_DIR")) {
        auto expanded = expand_user(*v);
        if (!expanded) return fail(std::move(expanded.error()));
        return absolutize_path(*expanded);
    }
    return klv_base_dir();
}

// A secret given in the map is persisted, replacing any stored one, then used. Otherwise a stored
// secret is used, or a fresh one is generated and persisted. A failed load is an error, distinct
// from no stored secret.
Result<std::string> secret_from(const EnvMap& vars, const std::filesystem::path& base, const std::string& fingerprint) {
    if (auto given = map_value(vars, "CAIRN_SECRET")) {
        ZEL_TRY(persist_secret(base, fingerprint, *given));
        return *given;  // as passed, untrimmed
    }
    auto stored = load_stored_secret(base, fingerprint);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    auto fresh = generate_secret();
    if (!fresh) return fail(std::move(fresh.error()));
    ZEL_TRY(persist_secret(base, fingerprint, *fresh));
    return *fresh;
}

// Names of the temporaries a record write makes beside meta.json.
bool is_record_temp(const std::string& name) {
    // The first form matches any suffix after the prefix; the second must match exactly.
    return name.starts_with("meta.json.tmp-") || name == "meta.record.json.tmp";
}

}  // namespace

Result<BrineNativeStore> BrineNativeStore::from_env_map(const EnvMap& vars) {
    auto base = base_dir_from(vars);
    if (!base) return fail(std::move(base.error()));
    std::string fingerprint;
    // A fingerprint from the map is used verbatim, without validation.
    if (auto v = map_value(vars, "CAIRN_REPO_FINGERPRINT")) {
        fingerprint = *v;
    } else {
        auto computed = klv_repo_fingerprint();
        if (!computed) return fail(std::move(computed.error()));
        fingerprint = std::move(*computed);
    }
    // The secret is resolved last, because it is stored under the base directory and the
    // fingerprint.
    auto secret = secret_from(vars, *base, fingerprint);
    if (!secret) return fail(std::move(secret.error()));
    return from_base_fingerprint_secret(std::move(*base), std::move(fingerprint), std::move(*secret));
}

Result<BrineNativeStore> BrineNativeStore::from_base_fingerprint_secret(std::filesystem::path base, std::string fingerprint,
                                                                        std::string secret) {
    BrineNativeStore s;
    // The first 16 hex characters of the SHA-256 digest, so the same secret always yields the same
    // runtime id and folder.
    s.runtime_id = sha256_hex(secret).substr(0, 16);
    s.runtime_dir = base / "runtimes" / fingerprint / s.runtime_id;
    s.meta_dir = s.runtime_dir / "meta";
    s.logs_dir = s.runtime_dir / "logs";
    s.sockets_dir = s.runtime_dir / "sockets";
    for (const auto* dir : {&s.meta_dir, &s.logs_dir, &s.sockets_dir}) {
        if (auto r = fs::create_dirs(*dir, 0700); !r) {
            return fail(std::move(r.error()).context("failed to create KLV store dir " + fs::path_text(*dir)));
        }
    }
    // Lies under the fingerprint folder, beside every runtime id folder, not inside one.
    s.secret_file = base / "runtimes" / fingerprint / "secret";
    s.secret = std::move(secret);
    s.repo_fingerprint = std::move(fingerprint);
    s.base_dir = std::move(base);
    return s;
}

std::optional<std::filesystem::path> BrineNativeStore::record_path_for(std::string_view id) const {
    if (!valid_shell_id(id)) return std::nullopt;
    return meta_dir / std::string(id) / "meta.json";
}

size_t BrineNativeStore::remove_stray_record_temps(std::chrono::seconds min_age) const {
    size_t removed = 0;
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::directory_iterator shells(meta_dir, ec), end;
    // A listing error ends the sweep quietly. A shell folder that cannot be listed is skipped.
    for (; !ec && shells != end; shells.increment(ec)) {
        std::error_code inner;
        if (!shells->is_directory(inner)) continue;
        std::filesystem::directory_iterator files(shells->path(), inner);
        for (; !inner && files != end; files.increment(inner)) {
            if (!is_record_temp(files->path().filename().native())) continue;
            std::error_code fe;
            auto mtime = std::filesystem::last_write_time(files->path(), fe);
            // Files whose time cannot be read are kept, as are files younger than min_age. For
            // example, with min_age 30 s, a 10 s old temporary stays.
            if (fe || now - mtime < min_age) continue;
            if (std::filesystem::remove(files->path(), fe)) ++removed;
        }
    }
    return removed;
}

// After "brn_", the id must be four non-empty digit runs joined by exactly three underscores. For
// example, "brn_17_42_0_1" passes. "brn_17__0_1" fails on the underscore that follows an empty
// run, "brn_1_2_3_4_" fails on its fourth underscore, and "brn_1_2_3" ends with two groups.
bool valid_shell_id(std::string_view id) {
    if (!id.starts_with("brn_")) return false;
    id.remove_prefix(4);
    int groups = 0;
    size_t run = 0;
    for (char c : id) {
        if (c >= '0' && c <= '9') {
            ++run;
        } else if (c == '_' && run > 0 && groups < 3) {
            ++groups;
            run = 0;
        } else {
            return false;
        }
    }
    return groups == 3 && run > 0;
}

std::optional<std::string> sibling_log_path(const std::filesystem::path& record_path, std::string_view shell_id,
                                            std::string_view suffix) {
    // meta.json -> <id> -> meta -> runtime dir
    // A path that is empty or only a root has no parent; a single relative
    // name has the empty path as its parent.
    auto dir = record_path;
    // For example, "/r/meta/brn_1_2_3_4/meta.json" with suffix "stdout.log" gives
    // "/r/logs/brn_1_2_3_4.stdout.log".
    for (int i = 0; i < 3; ++i) {
        if (!dir.has_relative_path()) return std::nullopt;
        dir = dir.parent_path();
    }
    return fs::path_text(dir / "logs" / (std::string(shell_id) + "." + std::string(suffix)));
}

std::filesystem::path io_metadata_path_for(const std::filesystem::path& dir, std::string_view shell_id) {
    return dir / (std::string(shell_id) + ".io_metadata.jsonl");
}

uint64_t file_len(const std::filesystem::path& path) {
    struct stat st{};
    // stat follows symlinks. A missing file returns 0, the same as an empty one.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace zel::brine
