// A native shell's record: what the manager holds in memory and the meta.json
// file that lets a later manager adopt the shell.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "brine_framework/native_env.hpp"

namespace zel::brine {

enum class BrineNativeShellStatus { Running, Exited };
enum class BrineNativePtyMode { Raw, Interactive };

struct BrineNativeShellCapabilities {
    bool stdin_write = false;
    bool stdin_eof = false;
    bool stdout_log = false;
    bool stderr_log = false;
    bool stdout_subscribe = false;
    bool stderr_subscribe = false;
    bool output_read = false;
    bool terminate = false;
    bool resize = false;
    bool operator==(const BrineNativeShellCapabilities&) const = default;
};

// The answer to a shell input.
struct BrineShellInputResult {
    std::string shell_id;
    std::string backend;
    bool accepted = false;
    uint64_t bytes_written = 0;
    bool newline_appended = false;
    bool eof_sent = false;
};

struct BrineNativeShellRecord {
    std::string id;
    std::string backend;  // "proc", "pipe" or "pty"
    std::vector<std::string> command;
    std::optional<std::filesystem::path> cwd;
    EnvMap env;  // the full overlay; never stored
    std::vector<std::string> env_keys;
    EnvMap env_overrides;
    uint32_t pid = 0;
    BrineNativeShellStatus status = BrineNativeShellStatus::Exited;
    std::optional<int32_t> exit_code;
    std::string label;
    std::string spec_id;
    std::vector<std::string> subgroups;
    std::filesystem::path record_path;
    std::filesystem::path stdout_log;
    std::filesystem::path stderr_log;
    std::optional<std::filesystem::path> io_metadata_log;
    std::optional<BrineNativePtyMode> pty_mode;
    bool autostart = true;
    nlohmann::json ui = nlohmann::json::object();
    nlohmann::json debug = nlohmann::json::object();
    nlohmann::json log_codecs = nlohmann::json::object();
    std::optional<std::string> runtime_id;
    std::optional<std::string> app_id;
    std::optional<std::string> parent_shell_id;
    BrineNativeShellCapabilities capabilities;
    bool is_app_worker = false;
    Millis created_at_ms = 0;
    Millis updated_at_ms = 0;
    bool adopted = false;
};

// The stored form, one member per key of meta.json; nothing means missing
// (or null) in the file.
struct PersistedNativeShellRecord {
    std::string id;
    std::optional<std::string> spec_id;
    std::optional<std::string> backend;
    std::vector<std::string> command;
    std::optional<std::string> cwd;
    std::optional<uint32_t> pid;
    std::optional<BrineNativeShellStatus> status;
    std::optional<int32_t> exit_code;
    std::optional<std::string> label;
    std::vector<std::string> subgroups;
    std::optional<std::string> record_path;
    std::optional<std::string> stdout_log;
    std::optional<std::string> stderr_log;
    std::optional<std::string> io_metadata_log;
    std::optional<BrineNativePtyMode> pty_mode;
    bool autostart = true;
    nlohmann::json ui = nlohmann::json::object();
    nlohmann::json debug = nlohmann::json::object();
    nlohmann::json log_codecs = nlohmann::json::object();
    uint64_t created_at_ms = 0;
    uint64_t updated_at_ms = 0;
    std::optional<double> created_at;
    std::optional<double> updated_at;
    std::optional<std::string> run_id;
    std::optional<uint64_t> launcher_pid;
    std::vector<std::string> env_keys;
    nlohmann::json env_overrides = nlohmann::json::object();  // any values on reading
    bool uses_pty = false;
    bool uses_pipes = false;
    bool uses_dtach = false;
    std::optional<std::string> runtime_id;
    std::optional<std::string> signature;
    std::optional<std::string> app_id;
    std::optional<std::string> parent_shell_id;
    bool is_app_worker = false;
    BrineNativeShellCapabilities capabilities;
};

// Writes the record atomically (0600, folder 0700) under a lock held per
// record path. A record older than the one on disk (smaller updated_at_ms)
// is not written: a late writer never rolls a shell's state back.
Result<> persist_record(const BrineNativeShellRecord& record, const std::filesystem::path& path);
// A record read back for adoption, with what its file says of the process:
// `record.status` is checked against the process table, `stored_status` and
// `stored_pid` are the file's own (a record still "running" on disk whose
// process is gone must be closed there too).
struct StoredShellRecord {
    BrineNativeShellRecord record;
    BrineNativeShellStatus stored_status = BrineNativeShellStatus::Exited;
    uint32_t stored_pid = 0;
};
Result<StoredShellRecord> load_stored_record(const std::filesystem::path& path);
// The record alone.
Result<BrineNativeShellRecord> load_persisted_record(const std::filesystem::path& path);
// The first JSON value of a record file, as an object or a 36-element array.
Result<PersistedNativeShellRecord> parse_persisted_record_from_str(std::string_view text);

// The stored form of a record, secrets in env_overrides redacted.
PersistedNativeShellRecord to_persisted(const BrineNativeShellRecord& record);
// The exact bytes of meta.json: 2-space indent, keys in file order, no
// final newline.
std::string render_persisted_record(const PersistedNativeShellRecord& stored);

// env_overrides as they may be stored or sent: the values of CAIRN_SECRET and
// of names holding SECRET, TOKEN or PASSWORD (any case) become "[redacted]".
EnvMap redacted_env_overrides(const EnvMap& overrides);
inline constexpr std::string_view kRedacted = "[redacted]";

std::string_view status_name(BrineNativeShellStatus status);
Result<BrineNativeShellStatus> status_from_json(const nlohmann::json& value);
std::string_view pty_mode_name(BrineNativePtyMode mode);
Result<BrineNativePtyMode> pty_mode_from_json(const nlohmann::json& value);
nlohmann::ordered_json capabilities_to_json(const BrineNativeShellCapabilities& caps);
// Missing keys are false, unknown keys ignored; `duplicates` are the keys the
// reader saw twice, each an error.
Result<BrineNativeShellCapabilities> capabilities_from_json(const nlohmann::json& value,
                                                            const std::vector<std::string>& duplicates = {});
nlohmann::ordered_json input_result_to_json(const BrineShellInputResult& result);

}  // namespace zel::brine
