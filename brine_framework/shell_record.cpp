/*
 * Converts shell records to and from meta.json. A live record is narrowed to the persisted form by
 * to_persisted and rendered with keys in kRecordKeys order. persist_record writes it atomically
 * under a per-path lock and keeps an existing file whose updated_at_ms is later. Parsing accepts
 * an object or a positional array in the same key order, rejects repeated known keys, and
 * type-checks each member with the read_* helpers; members that are left out keep their defaults.
 * load_stored_record then fills what the file left out (spec id, label, backend, log paths,
 * milliseconds from seconds) and marks the shell running only while its pid is alive.
 */
#include "brine_framework/shell_record.hpp"

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "brine_framework/native_store.hpp"
#include "brine_framework/proc_table.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace zel::brine {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The keys of meta.json in file order; the array form follows it too.
constexpr std::array<std::string_view, 36> kRecordKeys = {
    "id",          "spec_id",       "backend",      "command",      "cwd",           "pid",
    "status",      "exit_code",     "label",        "subgroups",    "record_path",   "stdout_log",
    "stderr_log",  "io_metadata_log", "pty_mode",   "autostart",    "ui",            "debug",
    "log_codecs",  "created_at_ms", "updated_at_ms", "created_at",  "updated_at",    "run_id",
    "launcher_pid", "env_keys",     "env_overrides", "uses_pty",    "uses_pipes",    "uses_dtach",
    "runtime_id",  "signature",     "app_id",       "parent_shell_id", "is_app_worker", "capabilities"};

// Same order as capability_fields(): entry i here names member i there, and that order is also the
// key order of capabilities_to_json.
constexpr std::array<std::string_view, 9> kCapabilityKeys = {
    "stdin_write", "stdin_eof", "stdout_log", "stderr_log", "stdout_subscribe",
    "stderr_subscribe", "output_read", "terminate", "resize"};

// Member pointers let one loop read or write all nine flags.
std::array<bool BrineNativeShellCapabilities::*, 9> capability_fields() {
    using C = BrineNativeShellCapabilities;
    return {&C::stdin_write, &C::stdin_eof, &C::stdout_log, &C::stderr_log, &C::stdout_subscribe,
            &C::stderr_subscribe, &C::output_read, &C::terminate, &C::resize};
}

// For example, field_error("pid", "a string") gives: invalid type for field `pid`: expected a
// string.
std::string field_error(std::string_view key, std::string_view expected) {
    return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

// Readers of one member. A member that is absent, or null where the key
// allows null, leaves the target as it is.
Result<> read_text(const json& obj, std::string_view key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    // Both absence and null leave out unchanged, so an explicit null cannot clear a value that is
    // already set.
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(field_error(key, "a string"));
    out = it->get<std::string>();
    return {};
}

// Unlike read_text, a null fails here, as it is not an array. Elements are appended to out.
Result<> read_texts(const json& obj, std::string_view key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (!it->is_array()) return fail(field_error(key, "a sequence of strings"));
    for (const auto& v : *it) {
        if (!v.is_string()) return fail(field_error(key, "a sequence of strings"));
        out.push_back(v.get<std::string>());
    }
    return {};
}

// A null fails as not a boolean; only absence keeps the default.
Result<> read_bool(const json& obj, std::string_view key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (!it->is_boolean()) return fail(field_error(key, "a boolean"));
    out = it->get<bool>();
    return {};
}

// Any non-object, null included, fails; the object is copied whole, without checking its contents.
Result<> read_object(const json& obj, std::string_view key, json& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (!it->is_object()) return fail(field_error(key, "a map"));
    out = *it;
    return {};
}

// nullable decides whether a null is skipped or fails. A value above max fails; for example, a pid
// of 4294967296 exceeds the uint32 limit.
Result<> read_unsigned(const json& obj, std::string_view key, bool nullable, uint64_t max, std::optional<uint64_t>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || (nullable && it->is_null())) return {};
    auto v = zel::json::non_negative_integer(*it);
    if (!v || *v > max) return fail(field_error(key, "an unsigned integer in range"));
    out = *v;
    return {};
}

// Integers pass is_number too and are converted to double.
Result<> read_number(const json& obj, std::string_view key, std::optional<double>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number()) return fail(field_error(key, "a number"));
    out = it->get<double>();
    return {};
}

// duplicates lists the keys the parser saw repeated. Only repeats of known keys fail, so a
// repeated unknown key passes.
Result<PersistedNativeShellRecord> read_record_object(const json& obj, const std::vector<std::string>& duplicates) {
    for (const auto& key : duplicates) {
        for (auto known : kRecordKeys) {
            if (key == known) return fail("duplicate field `" + key + "`");
        }
    }
    PersistedNativeShellRecord r;
    std::optional<std::string> id;
    ZEL_TRY(read_text(obj, "id", id));
    // read_text left id empty, so it was absent or null. A null is reported as a type error and
    // absence as a missing field.
    if (!id) {
        if (obj.contains("id")) return fail(field_error("id", "a string"));
        return fail("missing field `id`");
    }
    r.id = *id;
    ZEL_TRY(read_text(obj, "spec_id", r.spec_id));
    ZEL_TRY(read_text(obj, "backend", r.backend));
    ZEL_TRY(read_texts(obj, "command", r.command));
    ZEL_TRY(read_text(obj, "cwd", r.cwd));
    std::optional<uint64_t> wide;
    // pid may be null. Values above uint32 fail, so the cast below cannot truncate.
    ZEL_TRY(read_unsigned(obj, "pid", true, std::numeric_limits<uint32_t>::max(), wide));
    if (wide) r.pid = static_cast<uint32_t>(*wide);
    if (auto it = obj.find("status"); it != obj.end() && !it->is_null()) {
        auto s = status_from_json(*it);
        if (!s) return fail(std::move(s.error()));
        r.status = *s;
    }
    if (auto it = obj.find("exit_code"); it != obj.end() && !it->is_null()) {
        // Must fit in int32; for example, 2147483648 fails.
        auto v = zel::json::signed_integer(*it);
        if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
            return fail(field_error("exit_code", "a 32-bit integer"));
        }
        r.exit_code = static_cast<int32_t>(*v);
    }
    ZEL_TRY(read_text(obj, "label", r.label));
    ZEL_TRY(read_texts(obj, "subgroups", r.subgroups));
    ZEL_TRY(read_text(obj, "record_path", r.record_path));
    ZEL_TRY(read_text(obj, "stdout_log", r.stdout_log));
    ZEL_TRY(read_text(obj, "stderr_log", r.stderr_log));
    ZEL_TRY(read_text(obj, "io_metadata_log", r.io_metadata_log));
    if (auto it = obj.find("pty_mode"); it != obj.end() && !it->is_null()) {
        auto m = pty_mode_from_json(*it);
        if (!m) return fail(std::move(m.error()));
        r.pty_mode = *m;
    }
    ZEL_TRY(read_bool(obj, "autostart", r.autostart));
    ZEL_TRY(read_object(obj, "ui", r.ui));
    ZEL_TRY(read_object(obj, "debug", r.debug));
    ZEL_TRY(read_object(obj, "log_codecs", r.log_codecs));
    // wide is reused across fields, so it is reset first. The millisecond times are not nullable:
    // a null fails, and absence gives 0.
    wide.reset();
    ZEL_TRY(read_unsigned(obj, "created_at_ms", false, std::numeric_limits<uint64_t>::max(), wide));
    r.created_at_ms = wide.value_or(0);
    wide.reset();
    ZEL_TRY(read_unsigned(obj, "updated_at_ms", false, std::numeric_limits<uint64_t>::max(), wide));
    r.updated_at_ms = wide.value_or(0);
    // Kept as seconds; load_stored_record uses them only when the millisecond field is 0.
    ZEL_TRY(read_number(obj, "created_at", r.created_at));
    ZEL_TRY(read_number(obj, "updated_at", r.updated_at));
    ZEL_TRY(read_text(obj, "run_id", r.run_id));
    ZEL_TRY(read_unsigned(obj, "launcher_pid", true, std::numeric_limits<uint64_t>::max(), r.launcher_pid));
    ZEL_TRY(read_texts(obj, "env_keys", r.env_keys));
    ZEL_TRY(read_object(obj, "env_overrides", r.env_overrides));
    ZEL_TRY(read_bool(obj, "uses_pty", r.uses_pty));
    ZEL_TRY(read_bool(obj, "uses_pipes", r.uses_pipes));
    ZEL_TRY(read_bool(obj, "uses_dtach", r.uses_dtach));
    ZEL_TRY(read_text(obj, "runtime_id", r.runtime_id));
    ZEL_TRY(read_text(obj, "signature", r.signature));
    ZEL_TRY(read_text(obj, "app_id", r.app_id));
    ZEL_TRY(read_text(obj, "parent_shell_id", r.parent_shell_id));
    ZEL_TRY(read_bool(obj, "is_app_worker", r.is_app_worker));
    // Unlike most members, a null here fails, because capabilities_from_json requires an object.
    if (auto it = obj.find("capabilities"); it != obj.end()) {
        auto caps = capabilities_from_json(*it);
        if (!caps) return fail(std::move(caps.error()));
        r.capabilities = *caps;
    }
    return r;
}

// Missing, non-finite, zero or negative input gives 0. Otherwise the value is truncated; for
// example, 1.5 s gives 1500 and 0.0004 s gives 0. Values at or above 2^128 ms saturate to all
// ones.
Millis seconds_to_millis(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return 0;
    const long double ms = static_cast<long double>(*seconds) * 1000.0L;
    const long double limit = std::ldexp(1.0L, 128);
    if (ms >= limit) return ~Millis(0);
    return static_cast<Millis>(ms);
}

// Strings stay as they are, null becomes empty text, and booleans become true or false. Numbers
// become their JSON text, so 3 gives "3".
std::string override_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

// Saturates at the uint64 maximum instead of wrapping.
uint64_t clamp_u64(Millis ms) {
    return ms > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ms);
}

// One lock per record path, so two writers of the same shell take turns and
// the newer-record check below sees the other's result.
std::shared_ptr<std::mutex> record_lock(const std::filesystem::path& path) {
    // The table holds the mutexes only weakly; a mutex lives while some writer holds the pointer
    // returned.
    static std::mutex table_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    auto& slot = table[path.native()];
    // Callers that overlap on one path share a single mutex; once every holder has let it go, the
    // next caller gets a new one.
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    // Drop entries whose records nobody is writing, so the table stays small.
    if (table.size() > 64) std::erase_if(table, [](const auto& e) { return e.second.expired(); });
    return held;
}

// A free-form object as written: keys in byte order, any invalid UTF-8 in
// its strings replaced rather than thrown over.
ordered_json free_form(const json& value) {
    // Round-trips through text: the dump with replace turns invalid UTF-8 into U+FFFD. Parsing
    // from the map-backed json dump gives keys already in byte order.
    return ordered_json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// Any value other than Running reads as exited.
std::string_view status_name(BrineNativeShellStatus status) {
    return status == BrineNativeShellStatus::Running ? "running" : "exited";
}

namespace {

// A two-valued enum stored as one of its two names.
template <class Enum>
Result<Enum> enum_from_json(const json& value, std::string_view what, std::pair<std::string_view, Enum> first,
                            std::pair<std::string_view, Enum> second) {
    // The match is exact; for example, "Running" fails as an unknown variant.
    if (!value.is_string()) return fail("invalid type: expected a " + std::string(what) + " string");
    const auto& s = value.get_ref<const std::string&>();
    if (s == first.first) return first.second;
    if (s == second.first) return second.second;
    return fail("unknown variant `" + s + "`, expected `" + std::string(first.first) + "` or `" +
                std::string(second.first) + "`");
}

}  // namespace

Result<BrineNativeShellStatus> status_from_json(const json& value) {
    return enum_from_json(value, "status", std::pair{std::string_view("running"), BrineNativeShellStatus::Running},
                          std::pair{std::string_view("exited"), BrineNativeShellStatus::Exited});
}

std::string_view pty_mode_name(BrineNativePtyMode mode) { return mode == BrineNativePtyMode::Raw ? "raw" : "interactive"; }

Result<BrineNativePtyMode> pty_mode_from_json(const json& value) {
    return enum_from_json(value, "pty mode", std::pair{std::string_view("raw"), BrineNativePtyMode::Raw},
                          std::pair{std::string_view("interactive"), BrineNativePtyMode::Interactive});
}

// Keys come out in kCapabilityKeys order, not byte order.
ordered_json capabilities_to_json(const BrineNativeShellCapabilities& caps) {
    ordered_json out = ordered_json::object();
    const auto fields = capability_fields();
    for (size_t i = 0; i < fields.size(); ++i) out[std::string(kCapabilityKeys[i])] = caps.*fields[i];
    return out;
}

// An absent flag keeps its default, and a null flag fails in read_bool.
Result<BrineNativeShellCapabilities> capabilities_from_json(const json& value, const std::vector<std::string>& duplicates) {
    if (!value.is_object()) return fail(field_error("capabilities", "a map"));
    for (const auto& key : duplicates) {
        for (auto known : kCapabilityKeys) {
            if (key == known) return fail("duplicate field `" + key + "`");
        }
    }
    BrineNativeShellCapabilities caps;
    const auto fields = capability_fields();
    for (size_t i = 0; i < fields.size(); ++i) ZEL_TRY(read_bool(value, kCapabilityKeys[i], caps.*fields[i]));
    return caps;
}

// Keys are written in exactly this order.
ordered_json input_result_to_json(const BrineShellInputResult& r) {
    ordered_json out = ordered_json::object();
    out["shell_id"] = r.shell_id;
    out["backend"] = r.backend;
    out["accepted"] = r.accepted;
    out["bytes_written"] = r.bytes_written;
    out["newline_appended"] = r.newline_appended;
    out["eof_sent"] = r.eof_sent;
    return out;
}

// Names are compared through an ASCII upper-case copy. Any name containing SECRET, TOKEN or
// PASSWORD, for example db_password, gets kRedacted as its value; other values are kept.
EnvMap redacted_env_overrides(const EnvMap& overrides) {
    EnvMap out = overrides;
    for (auto& [name, value] : out) {
        const std::string upper = [&] {
            std::string u = name;
            for (char& c : u) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
            return u;
        }();
        if (upper.find("SECRET") != std::string::npos || upper.find("TOKEN") != std::string::npos ||
            upper.find("PASSWORD") != std::string::npos) {
            value = std::string(kRedacted);
        }
    }
    return out;
}

// Times are stored twice, as clamped milliseconds and as seconds in a double; 1500 ms gives 1.5.
// launcher_pid is the writing process. uses_pty and uses_pipes follow from backend. signature is
// not set here.
PersistedNativeShellRecord to_persisted(const BrineNativeShellRecord& rec) {
    PersistedNativeShellRecord s;
    s.id = rec.id;
    s.spec_id = rec.spec_id;
    s.backend = rec.backend;
    s.command = rec.command;
    if (rec.cwd) s.cwd = fs::path_text(*rec.cwd);
    s.pid = rec.pid;
    s.status = rec.status;
    s.exit_code = rec.exit_code;
    s.label = rec.label;
    s.subgroups = rec.subgroups;
    s.record_path = fs::path_text(rec.record_path);
    s.stdout_log = fs::path_text(rec.stdout_log);
    s.stderr_log = fs::path_text(rec.stderr_log);
    if (rec.io_metadata_log) s.io_metadata_log = fs::path_text(*rec.io_metadata_log);
    s.pty_mode = rec.pty_mode;
    s.autostart = rec.autostart;
    s.ui = rec.ui;
    s.debug = rec.debug;
    s.log_codecs = rec.log_codecs;
    s.created_at_ms = clamp_u64(rec.created_at_ms);
    s.updated_at_ms = clamp_u64(rec.updated_at_ms);
    s.created_at = static_cast<double>(rec.created_at_ms) / 1000.0;
    s.updated_at = static_cast<double>(rec.updated_at_ms) / 1000.0;
    // The run id is copied only when the record's environment carries that variable.
    if (auto it = rec.env.find("CAIRN_RUN_ID"); it != rec.env.end()) s.run_id = it->second;
    s.launcher_pid = static_cast<uint64_t>(::getpid());
    s.env_keys = rec.env_keys;
    s.env_overrides = json::object();
    // Overrides are redacted before they reach the file.
    for (const auto& [k, v] : redacted_env_overrides(rec.env_overrides)) s.env_overrides[k] = v;
    s.uses_pty = rec.backend == "pty";
    s.uses_pipes = rec.backend == "pipe";
    s.uses_dtach = false;
    s.runtime_id = rec.runtime_id;
    s.app_id = rec.app_id;
    s.parent_shell_id = rec.parent_shell_id;
    s.is_app_worker = rec.is_app_worker;
    s.capabilities = rec.capabilities;
    return s;
}

// Key order matches kRecordKeys, so a positional array read back lines up with these keys.
std::string render_persisted_record(const PersistedNativeShellRecord& s) {
    ordered_json o = ordered_json::object();
    o["id"] = s.id;
    o["spec_id"] = text_or_null(s.spec_id);
    o["backend"] = text_or_null(s.backend);
    o["command"] = s.command;
    o["cwd"] = text_or_null(s.cwd);
    // Unset optionals are written as null rather than left out.
    o["pid"] = s.pid ? ordered_json(*s.pid) : ordered_json(nullptr);
    o["status"] = s.status ? ordered_json(status_name(*s.status)) : ordered_json(nullptr);
    o["exit_code"] = s.exit_code ? ordered_json(*s.exit_code) : ordered_json(nullptr);
    o["label"] = text_or_null(s.label);
    o["subgroups"] = s.subgroups;
    o["record_path"] = text_or_null(s.record_path);
    o["stdout_log"] = text_or_null(s.stdout_log);
    o["stderr_log"] = text_or_null(s.stderr_log);
    o["io_metadata_log"] = text_or_null(s.io_metadata_log);
    o["pty_mode"] = s.pty_mode ? ordered_json(pty_mode_name(*s.pty_mode)) : ordered_json(nullptr);
    o["autostart"] = s.autostart;
    // Free-form objects keep their keys in byte order.
    o["ui"] = free_form(s.ui);
    o["debug"] = free_form(s.debug);
    o["log_codecs"] = free_form(s.log_codecs);
    o["created_at_ms"] = s.created_at_ms;
    o["updated_at_ms"] = s.updated_at_ms;
    o["created_at"] = s.created_at ? ordered_json(*s.created_at) : ordered_json(nullptr);
    o["updated_at"] = s.updated_at ? ordered_json(*s.updated_at) : ordered_json(nullptr);
    o["run_id"] = text_or_null(s.run_id);
    o["launcher_pid"] = s.launcher_pid ? ordered_json(*s.launcher_pid) : ordered_json(nullptr);
    o["env_keys"] = s.env_keys;
    o["env_overrides"] = free_form(s.env_overrides);
    o["uses_pty"] = s.uses_pty;
    o["uses_pipes"] = s.uses_pipes;
    o["uses_dtach"] = s.uses_dtach;
    o["runtime_id"] = text_or_null(s.runtime_id);
    o["signature"] = text_or_null(s.signature);
    o["app_id"] = text_or_null(s.app_id);
    o["parent_shell_id"] = text_or_null(s.parent_shell_id);
    o["is_app_worker"] = s.is_app_worker;
    o["capabilities"] = capabilities_to_json(s.capabilities);
    // Indented by two spaces; invalid UTF-8 in any string is replaced instead of throwing.
    return o.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<PersistedNativeShellRecord> parse_persisted_record_from_str(std::string_view text) {
    // Whitespace-only text fails before parsing.
    if (text::trim_white_space(text).empty()) return fail("empty persisted shell record");
    std::vector<std::string> duplicates;
    zel::json::ParseOptions options;
    options.strict = false;  // what follows the record is not examined
    options.duplicate_keys = &duplicates;
    options.top_level_duplicates_only = true;
    auto parsed = zel::json::parse(text, options);
    auto outer = [](Error e) { return fail(std::move(e).context("failed to parse persisted shell record")); };
    if (!parsed) return outer(std::move(parsed.error()));
    json obj;
    // Element i takes the key kRecordKeys[i], and a shorter array leaves the rest absent; a
    // 6-element array fills id through pid. More than 36 or zero elements fail.
    if (parsed->is_array()) {
        if (parsed->size() > kRecordKeys.size()) {
            return outer(Error("invalid length " + std::to_string(parsed->size()) + ", expected 36 elements"));
        }
        if (parsed->empty()) return outer(Error("invalid length 0, expected 36 elements"));
        obj = json::object();
        for (size_t i = 0; i < parsed->size(); ++i) obj[std::string(kRecordKeys[i])] = (*parsed)[i];
    } else if (parsed->is_object()) {
        obj = std::move(*parsed);
    } else {
        return outer(Error("invalid type: expected a shell record"));
    }
    auto record = read_record_object(obj, duplicates);
    if (!record) return outer(std::move(record.error()));
    return record;
}

// The directory is created with mode 0700 and the file is written with 0600. The bytes are
// rendered before the lock is taken. Under the lock, a readable stored record with a strictly
// later updated_at_ms is kept, and the call still succeeds. Equal times, or an unreadable or
// unparsable file, are overwritten.
Result<> persist_record(const BrineNativeShellRecord& record, const std::filesystem::path& path) {
    if (auto dir = path.parent_path(); !dir.empty()) {
        if (auto r = fs::create_dirs(dir, 0700); !r) {
            return fail(std::move(r.error()).context("failed to create record dir " + fs::path_text(dir)));
        }
    }
    const std::string bytes = render_persisted_record(to_persisted(record));
    auto lock_holder = record_lock(path);
    std::lock_guard lock(*lock_holder);
    if (auto existing = fs::read_file(path)) {
        auto stored = parse_persisted_record_from_str(*existing);
        if (stored && Millis(stored->updated_at_ms) > record.updated_at_ms) return {};
    }
    if (auto r = fs::write_file_atomic(path, bytes, 0600); !r) {
        return fail(std::move(r.error()).context("failed to write record " + fs::path_text(path)));
    }
    return {};
}

// Keeps only the rebuilt record; the stored status and pid are dropped.
Result<BrineNativeShellRecord> load_persisted_record(const std::filesystem::path& path) {
    auto stored = load_stored_record(path);
    if (!stored) return fail(std::move(stored.error()));
    return std::move(stored->record);
}

Result<StoredShellRecord> load_stored_record(const std::filesystem::path& path) {
    auto bytes = fs::read_file(path);
    // Invalid UTF-8 is turned into a read error, so it gets the same context as a failed read.
    if (bytes && !text::valid_utf8(*bytes)) bytes = fail("stream did not contain valid UTF-8");
    if (!bytes) return fail(std::move(bytes.error()).context("failed to read native record " + fs::path_text(path)));
    auto stored = parse_persisted_record_from_str(*bytes);
    if (!stored) return fail(std::move(stored.error()).context("failed to parse native record " + fs::path_text(path)));
    auto& s = *stored;

    BrineNativeShellRecord r;
    r.id = s.id;
    // A stored 0 ms falls back to the seconds field.
    r.created_at_ms = s.created_at_ms != 0 ? Millis(s.created_at_ms) : seconds_to_millis(s.created_at);
    r.updated_at_ms = s.updated_at_ms != 0 ? Millis(s.updated_at_ms) : seconds_to_millis(s.updated_at);
    r.spec_id = s.spec_id.value_or(s.id);
    r.label = s.label.value_or(s.id);
    // Falls back in order: the stored backend, then the pipe flag, then the pty flag, else "proc".
    r.backend = s.backend ? *s.backend : s.uses_pipes ? "pipe" : s.uses_pty ? "pty" : "proc";
    r.record_path = s.record_path ? std::filesystem::path(*s.record_path) : path;
    // Falls back in order: the stored path, then sibling_log_path, then a relative
    // "<id>.<suffix>", for example "abc.stdout.log".
    auto log_path = [&](const std::optional<std::string>& stored_log, std::string_view suffix) {
        if (stored_log) return std::filesystem::path(*stored_log);
        if (auto sibling = sibling_log_path(path, s.id, suffix)) return std::filesystem::path(*sibling);
        return std::filesystem::path(s.id + "." + std::string(suffix));
    };
    r.stdout_log = log_path(s.stdout_log, "stdout.log");
    r.stderr_log = log_path(s.stderr_log, "stderr.log");
    r.subgroups = s.subgroups;
    r.app_id = s.app_id ? s.app_id : derive_app_id(r.label, r.subgroups);
    r.is_app_worker = s.is_app_worker || derive_is_app_worker(r.label, r.subgroups);
    r.pid = s.pid.value_or(0);
    // Running only if the file says running, the pid is nonzero and process_alive agrees. Only the
    // pid is checked here, not the start time.
    const bool running = s.status == BrineNativeShellStatus::Running && r.pid > 0 && process_alive(r.pid);
    r.status = running ? BrineNativeShellStatus::Running : BrineNativeShellStatus::Exited;
    // Array and object overrides are dropped; every other value becomes text.
    for (const auto& [k, v] : s.env_overrides.items()) {
        if (v.is_array() || v.is_object()) continue;
        r.env_overrides[k] = override_text(v);
    }
    // Only the two log capabilities are carried over; the rest keep their defaults.
    r.capabilities.stdout_log = s.capabilities.stdout_log;
    r.capabilities.stderr_log = s.capabilities.stderr_log;
    r.adopted = true;
    r.command = s.command;
    if (s.cwd) r.cwd = std::filesystem::path(*s.cwd);
    r.exit_code = s.exit_code;
    if (s.io_metadata_log) r.io_metadata_log = std::filesystem::path(*s.io_metadata_log);
    r.pty_mode = s.pty_mode;
    r.autostart = s.autostart;
    r.ui = s.ui;
    r.debug = s.debug;
    r.log_codecs = s.log_codecs;
    r.env_keys = s.env_keys;
    r.runtime_id = s.runtime_id;
    r.parent_shell_id = s.parent_shell_id;
    // Alongside the rebuilt record, keeps the status and pid as stored; a missing status counts as
    // exited and a missing pid as 0.
    return StoredShellRecord{std::move(r), s.status.value_or(BrineNativeShellStatus::Exited), s.pid.value_or(0)};
}

}  // namespace zel::brine
