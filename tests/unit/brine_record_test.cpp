// Shell records: the exact bytes of meta.json, reading records back with
// their defaults, liveness and errors, and writers that race.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brine_framework/shell_record.hpp"
#include "brine_test_support.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_record_test {
namespace {

using namespace zel::brine;
using nlohmann::json;
using zel::test::slurp;
using zel::test::spit;
using zel::test::TempDir;

// Builds one fully populated record under the runtime root rt; the fixed id, pid and timestamps
// let the written bytes be compared exactly, and only the record and log paths depend on rt.
BrineNativeShellRecord sample_record(const std::filesystem::path& rt) {
    BrineNativeShellRecord r;
    r.id = "brn_1700000000123_42_0_1";
    r.backend = "pipe";
    r.command = {"node", "adapter.js"};
    r.cwd = "/work/p";
    // The CAIRN_RUN_ID entry here is what the writer copies into "run_id"; the second half of
    // MetaJsonBytesArePinnedAndPrivate clears env to show the null case.
    r.env = {{"CAIRN_RUN_ID", "run-7"}, {"CAIRN_SECRET", "hunter2"}};
    r.env_keys = {"CAIRN_RUN_ID", "CAIRN_SECRET"};
    // Mixes a plain PATH with keys in upper, lower and mixed case; the expected bytes show the
    // last three written as "[redacted]" and PATH kept, and keys sorted with upper-case letters
    // before lower-case ones.
    r.env_overrides = {{"PATH", "/bin"}, {"CAIRN_SECRET", "hunter2"}, {"gh_token", "t"}, {"DbPassword", "p"}};
    r.pid = 4242;
    r.status = BrineNativeShellStatus::Running;
    r.label = "app-worker: calc";
    r.spec_id = "adapter";
    r.subgroups = {"calc"};
    r.record_path = rt / "meta/brn_1700000000123_42_0_1/meta.json";
    r.stdout_log = rt / "logs/brn_1700000000123_42_0_1.stdout.log";
    r.stderr_log = rt / "logs/brn_1700000000123_42_0_1.stderr.log";
    r.pty_mode = BrineNativePtyMode::Raw;
    // The keys are given as "z" then "a" but come out "a" then "z" in the file, because
    // nlohmann::json objects keep their keys sorted.
    r.ui = {{"z", 1}, {"a", json::array()}};
    r.log_codecs = {{"stdout", "utf8"}};
    r.runtime_id = "0123456789abcdef";
    r.app_id = "calc";
    r.capabilities.stdin_write = true;
    r.capabilities.stdout_log = true;
    r.capabilities.stderr_log = true;
    r.is_app_worker = true;
    // Written twice: as milliseconds, and as seconds in "created_at", where 1700000000123 becomes
    // 1700000000.123 and 1700000001500 becomes 1700000001.5 with its trailing zeros dropped.
    r.created_at_ms = 1700000000123;
    r.updated_at_ms = 1700000001500;
    return r;
}

// Pins meta.json byte for byte: key order, two-space indentation, no trailing newline, null for
// unset optional members, and all nine capability flags written out even when false.
TEST(BrineRecord, MetaJsonBytesArePinnedAndPrivate) {
    TempDir t;
    const auto rt = t.path() / "rt";
    auto rec = sample_record(rt);
    // A zero umask keeps the process mask from narrowing the modes checked below, so the 0600 file
    // and 0700 directory come from persist_record itself; the mask is process-wide, so it is
    // restored right after the write.
    const mode_t old_mask = ::umask(0);
    auto written = persist_record(rec, rec.record_path);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().full();
    const std::string r = rt.string();
    // Also derived rather than copied: uses_pipes is true and uses_pty and uses_dtach are false
    // for backend "pipe", and launcher_pid is this test process's own pid.
    const std::string expected = std::string("{\n") +
        "  \"id\": \"brn_1700000000123_42_0_1\",\n"
        "  \"spec_id\": \"adapter\",\n"
        "  \"backend\": \"pipe\",\n"
        "  \"command\": [\n    \"node\",\n    \"adapter.js\"\n  ],\n"
        "  \"cwd\": \"/work/p\",\n"
        "  \"pid\": 4242,\n"
        "  \"status\": \"running\",\n"
        "  \"exit_code\": null,\n"
        "  \"label\": \"app-worker: calc\",\n"
        "  \"subgroups\": [\n    \"calc\"\n  ],\n"
        "  \"record_path\": \"" + r + "/meta/brn_1700000000123_42_0_1/meta.json\",\n"
        "  \"stdout_log\": \"" + r + "/logs/brn_1700000000123_42_0_1.stdout.log\",\n"
        "  \"stderr_log\": \"" + r + "/logs/brn_1700000000123_42_0_1.stderr.log\",\n"
        "  \"io_metadata_log\": null,\n"
        "  \"pty_mode\": \"raw\",\n"
        "  \"autostart\": true,\n"
        "  \"ui\": {\n    \"a\": [],\n    \"z\": 1\n  },\n"
        "  \"debug\": {},\n"
        "  \"log_codecs\": {\n    \"stdout\": \"utf8\"\n  },\n"
        "  \"created_at_ms\": 1700000000123,\n"
        "  \"updated_at_ms\": 1700000001500,\n"
        "  \"created_at\": 1700000000.123,\n"
        "  \"updated_at\": 1700000001.5,\n"
        "  \"run_id\": \"run-7\",\n"
        "  \"launcher_pid\": " + std::to_string(::getpid()) + ",\n"
        "  \"env_keys\": [\n    \"CAIRN_RUN_ID\",\n    \"CAIRN_SECRET\"\n  ],\n"
        "  \"env_overrides\": {\n"
        "    \"CAIRN_SECRET\": \"[redacted]\",\n"
        "    \"DbPassword\": \"[redacted]\",\n"
        "    \"PATH\": \"/bin\",\n"
        "    \"gh_token\": \"[redacted]\"\n"
        "  },\n"
        "  \"uses_pty\": false,\n"
        "  \"uses_pipes\": true,\n"
        "  \"uses_dtach\": false,\n"
        "  \"runtime_id\": \"0123456789abcdef\",\n"
        "  \"signature\": null,\n"
        "  \"app_id\": \"calc\",\n"
        "  \"parent_shell_id\": null,\n"
        "  \"is_app_worker\": true,\n"
        "  \"capabilities\": {\n"
        "    \"stdin_write\": true,\n    \"stdin_eof\": false,\n    \"stdout_log\": true,\n"
        "    \"stderr_log\": true,\n    \"stdout_subscribe\": false,\n    \"stderr_subscribe\": false,\n"
        "    \"output_read\": false,\n    \"terminate\": false,\n    \"resize\": false\n"
        "  }\n"
        "}";
    EXPECT_EQ(slurp(rec.record_path), expected);
    EXPECT_EQ(zel::test::mode_of(rec.record_path), 0600);
    // The directory that persist_record created for the record gets the same owner-only treatment
    // as the file.
    EXPECT_EQ(zel::test::mode_of(rec.record_path.parent_path()), 0700);
    EXPECT_EQ(rec.env_overrides.at("CAIRN_SECRET"), "hunter2") << "only the stored copy is redacted";

    // Without CAIRN_RUN_ID in env, run_id is null.
    rec.env.clear();
    // Makes this write strictly newer than the stored one, so the freshness rule shown in
    // AnOlderRecordNeverReplacesANewerOne cannot keep the first file in place.
    rec.updated_at_ms += 1;
    ASSERT_TRUE(persist_record(rec, rec.record_path));
    EXPECT_NE(slurp(rec.record_path).find("\"run_id\": null,"), std::string::npos);
}

// Bytes that are not UTF-8 in the label, in a ui value and in an override value do not fail the
// write; each comes back as the replacement character EF BF BD, including the lone lead byte C3.
TEST(BrineRecord, InvalidUtf8IsReplacedNotFatal) {
    TempDir t;
    auto rec = sample_record(t.path() / "rt");
    rec.label = "bad \xff label";
    rec.ui = {{"k", "\xfe"}};
    rec.env_overrides = {{"X", "\xc3"}};
    auto written = persist_record(rec, rec.record_path);
    ASSERT_TRUE(written) << written.error().full();
    auto back = load_persisted_record(rec.record_path);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->label, "bad \xef\xbf\xbd label");
    EXPECT_EQ(back->ui.at("k"), "\xef\xbf\xbd");
    EXPECT_EQ(back->env_overrides.at("X"), "\xef\xbf\xbd");
}

TEST(BrineRecord, RoundTripAdoptsTheShell) {
    TempDir t;
    auto rec = sample_record(t.path() / "rt");
    // Loading checks that the stored pid is alive; using this process's own pid is what lets the
    // Running status survive.
    rec.pid = static_cast<uint32_t>(::getpid());  // alive
    // A negative exit code is stored and read back as written.
    rec.exit_code = -3;
    ASSERT_TRUE(persist_record(rec, rec.record_path));
    auto back = load_persisted_record(rec.record_path);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->status, BrineNativeShellStatus::Running);
    EXPECT_EQ(back->exit_code, -3);
    EXPECT_EQ(back->command, rec.command);
    EXPECT_EQ(back->cwd, rec.cwd);
    EXPECT_EQ(back->stdout_log, rec.stdout_log);
    EXPECT_EQ(back->ui, rec.ui);
    EXPECT_EQ(back->pty_mode, BrineNativePtyMode::Raw);
    EXPECT_EQ(back->created_at_ms, rec.created_at_ms);
    EXPECT_EQ(back->updated_at_ms, rec.updated_at_ms);
    // env is not written, only env_keys, so a loaded record has an empty env, and env_overrides
    // holds the redacted text, not the original values.
    EXPECT_TRUE(back->env.empty());
    EXPECT_EQ(back->env_overrides.at("CAIRN_SECRET"), "[redacted]");
    EXPECT_TRUE(back->adopted);
    // Only the two log capabilities survive adoption.
    BrineNativeShellCapabilities logs_only;
    logs_only.stdout_log = logs_only.stderr_log = true;
    EXPECT_EQ(back->capabilities, logs_only);
}

// A record holding only its id is filled in from that id and from where the file sits: spec_id and
// label copy the id, the backend is "proc", autostart is true, and pid 0 means Exited.
TEST(BrineRecord, MinimalRecordGetsItsDefaults) {
    TempDir t;
    const auto rt = t.path() / "rt";
    const auto path = rt / "meta/brn_1_2_3_4/meta.json";
    spit(path, R"({"id": "brn_1_2_3_4"})");
    auto r = load_persisted_record(path);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->spec_id, "brn_1_2_3_4");
    EXPECT_EQ(r->label, "brn_1_2_3_4");
    EXPECT_EQ(r->backend, "proc");
    EXPECT_TRUE(r->autostart);
    EXPECT_EQ(r->status, BrineNativeShellStatus::Exited);
    EXPECT_EQ(r->pid, 0u);
    EXPECT_EQ(r->record_path, path);
    // Log paths are derived from the record's location: from rt/meta/brn_1_2_3_4/meta.json the
    // reader goes up to rt and uses rt/logs/<id>.stdout.log.
    EXPECT_EQ(r->stdout_log, rt / "logs/brn_1_2_3_4.stdout.log");
    EXPECT_EQ(r->stderr_log, rt / "logs/brn_1_2_3_4.stderr.log");
    EXPECT_EQ(r->capabilities, BrineNativeShellCapabilities{});
    EXPECT_EQ(r->app_id, std::nullopt);
    EXPECT_FALSE(r->is_app_worker);
    EXPECT_TRUE(r->env.empty());
    EXPECT_TRUE(r->adopted);

    // Too few ancestors: relative log names.
    TempDir cwd_dir;
    spit(cwd_dir.path() / "meta.json", R"({"id": "brn_1_2_3_4"})");
    // Changes the process-wide working directory so that the path has no parent directories at
    // all; it is restored before any assertion can end the test early.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(cwd_dir.path());
    auto shallow = load_persisted_record("meta.json");
    std::filesystem::current_path(old);
    ASSERT_TRUE(shallow) << shallow.error().full();
    EXPECT_EQ(shallow->stdout_log, "brn_1_2_3_4.stdout.log");
    EXPECT_EQ(shallow->stderr_log, "brn_1_2_3_4.stderr.log");
}

// Each case appends members after "id" and checks how one stored value is read, or which fallback
// replaces it.
TEST(BrineRecord, StoredValuesAndTheirFallbacks) {
    TempDir t;
    const auto path = t.path() / "rt/meta/x/meta.json";
    struct Case {
        const char* name;
        std::string extra;  // members after "id"
        std::function<void(const BrineNativeShellRecord&)> check;
    };
    const Case cases[] = {
        {"created_at seconds", R"("created_at_ms": 0, "created_at": 1.5, "updated_at": 2.25)",
         [](const auto& r) {
             // A zero created_at_ms gives way to the seconds field: 1.5 s becomes 1500 ms;
             // updated_at_ms is absent, so 2.25 s gives 2250 ms.
             EXPECT_EQ(r.created_at_ms, Millis(1500));
             EXPECT_EQ(r.updated_at_ms, Millis(2250));
         }},
        {"negative created_at", R"("created_at": -1.5)", [](const auto& r) { EXPECT_EQ(r.created_at_ms, Millis(0)); }},
        {"env overrides", R"("env_overrides": {"a": 1, "b": null, "c": true, "d": [1], "e": {}, "f": "x", "g": 2.5})",
         [](const auto& r) {
             // Non-string override values become text: numbers and booleans print as JSON (1,
             // true, 2.5) and null becomes the empty string, while the array d and the object e
             // are dropped.
             EXPECT_EQ(r.env_overrides, (EnvMap{{"a", "1"}, {"b", ""}, {"c", "true"}, {"f", "x"}, {"g", "2.5"}}));
         }},
        {"backend from flags", R"("uses_pty": true, "uses_pipes": true)", [](const auto& r) { EXPECT_EQ(r.backend, "pipe"); }},
        {"pty flag", R"("uses_pty": true, "backend": null)", [](const auto& r) { EXPECT_EQ(r.backend, "pty"); }},
        {"app worker label", R"("label": "app-worker: notes ")",
         [](const auto& r) {
             // The "app-worker: " label prefix marks a worker and supplies app_id, here "notes"
             // with its trailing blank trimmed.
             EXPECT_EQ(r.app_id, "notes");
             EXPECT_TRUE(r.is_app_worker);
         }},
        {"app worker subgroup", R"("subgroups": ["grp", "app-worker"], "app_id": null)",
         [](const auto& r) {
             // With app_id null, an "app-worker" entry in subgroups marks a worker, and app_id
             // comes from the other subgroup, "grp".
             EXPECT_EQ(r.app_id, "grp");
             EXPECT_TRUE(r.is_app_worker);
         }},
        {"running without pid", R"("status": "running", "pid": 0)",
         [](const auto& r) { EXPECT_EQ(r.status, BrineNativeShellStatus::Exited); }},
        {"trailing text ignored", R"("autostart": false} trailing {not json)",
         [](const auto& r) { EXPECT_FALSE(r.autostart); }},
        {"unknown keys ignored", R"("future": [1, 2], "ui": {"k": {"k": 1, "k": 2}})",
         [](const auto& r) { EXPECT_TRUE(r.ui.contains("k")); }},
    };
    for (const auto& c : cases) {
        // Every case shares the same opening, so each case lists only the members it is about.
        std::string text = std::string(R"({"id": "x", )") + c.extra;
        if (!text.ends_with("json)")) text += "}";
        spit(path, text);
        auto r = load_persisted_record(path);
        // The case name goes into the failure message, so a failing row can be identified.
        ASSERT_TRUE(r) << c.name << ": " << r.error().full();
        c.check(*r);
    }
}

// Every parse failure carries the same outer message naming the path; where a case gives a cause,
// it must be the last entry of the error chain.
TEST(BrineRecord, UnreadableRecords) {
    TempDir t;
    const auto path = t.path() / "meta.json";
    struct Case {
        const char* text;
        const char* cause;  // innermost message, or "" to skip
    };
    // For the numeric cases, 4294967296 is one past the largest 32-bit unsigned pid and 2147483648
    // one past the largest 32-bit signed exit code; -1 is not a valid pid either.
    const Case cases[] = {
        {"  \n", "empty persisted shell record"},
        {R"({"spec_id": "s"})", "missing field `id`"},
        {R"({"id": "x", "label": "a", "label": "b"})", "duplicate field `label`"},
        {R"({"id": "x", "pty_mode": "cooked"})", ""},
        {R"({"id": "x", "status": "sleeping"})", ""},
        {R"({"id": "x", "pid": 4294967296})", ""},
        {R"({"id": "x", "pid": -1})", ""},
        {R"({"id": "x", "exit_code": 2147483648})", ""},
        {R"({"id": "x", "autostart": null})", ""},
        {R"({"id": "x", "command": "ls"})", ""},
        {R"({"id": 5})", ""},
        {R"({"id": "x", "capabilities": {"resize": 1}})", ""},
        {R"({"id": "x")", ""},
        {"[]", ""},
    };
    for (const auto& c : cases) {
        spit(path, c.text);
        auto r = load_persisted_record(path);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), "failed to parse native record " + path.string()) << c.text;
        // An empty cause string skips the inner check for that case.
        if (*c.cause) {
            EXPECT_EQ(r.error().chain().back(), c.cause) << c.text;
        }
    }
    // A file that cannot be opened fails with "read" instead of "parse", so callers can tell a
    // missing record from a malformed one.
    auto missing = load_persisted_record(t.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to read native record " + (t.path() / "none.json").string());
}

// The array form is positional (id, spec_id, backend, command, cwd, pid), and only the id is
// required; a null in the cwd slot gives nullopt.
TEST(BrineRecord, ArrayFormNeedsOnlyTheId) {
    auto only_id = parse_persisted_record_from_str(R"(["brn_1_2_3_4"])");
    ASSERT_TRUE(only_id) << only_id.error().full();
    EXPECT_EQ(only_id->id, "brn_1_2_3_4");
    auto more = parse_persisted_record_from_str(R"(["x", "spec", "pty", ["sh"], null, 7])");
    ASSERT_TRUE(more) << more.error().full();
    EXPECT_EQ(more->spec_id, "spec");
    EXPECT_EQ(more->backend, "pty");
    EXPECT_EQ(more->command, std::vector<std::string>{"sh"});
    EXPECT_EQ(more->cwd, std::nullopt);
    EXPECT_EQ(more->pid, 7u);
}

TEST(BrineRecord, EndedAndZombieProcessesLoadAsExited) {
    TempDir t;
    const auto path = t.path() / "rt/meta/brn_1_2_3_4/meta.json";
    // Writes a running record with the given pid and returns the status it loads with; value()
    // throws if loading fails.
    auto load_with_pid = [&](pid_t pid) {
        spit(path, R"({"id": "brn_1_2_3_4", "status": "running", "pid": )" + std::to_string(pid) + "}");
        return load_persisted_record(path).value().status;
    };
    EXPECT_EQ(load_with_pid(::getpid()), BrineNativeShellStatus::Running);

    // The child exits at once; it is used below first as a zombie and then after it has been
    // reaped.
    pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    // Wait until it has exited but leave it unreaped.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child in the process table, so the pid still
    // exists; loading must still report it as Exited.
    ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(load_with_pid(zombie), BrineNativeShellStatus::Exited);
    // Once the child is reaped the pid no longer exists, and the record still loads as Exited.
    ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
    EXPECT_EQ(load_with_pid(zombie), BrineNativeShellStatus::Exited);
}

TEST(BrineRecord, AnOlderRecordNeverReplacesANewerOne) {
    TempDir t;
    auto rec = sample_record(t.path() / "rt");
    rec.updated_at_ms = 2000;
    rec.status = BrineNativeShellStatus::Exited;
    ASSERT_TRUE(persist_record(rec, rec.record_path));
    // The stale copy is older and says Running; persist_record still reports success, but the file
    // keeps the 2000 ms version.
    auto stale = rec;
    stale.updated_at_ms = 1000;
    stale.status = BrineNativeShellStatus::Running;
    ASSERT_TRUE(persist_record(stale, rec.record_path));
    EXPECT_EQ(parse_persisted_record_from_str(slurp(rec.record_path))->updated_at_ms, 2000u);

    // Many writers of one record, in no particular order: the newest stays,
    // and no temporary file is left behind.
    std::vector<std::thread> writers;
    // Thread i writes 3000 + (i*7)%16; since 7 and 16 share no factor, the sixteen threads cover
    // offsets 0 to 15 once each, and i = 9 gives 63 % 16 = 15, hence the expected 3015.
    for (int i = 0; i < 16; ++i) {
        writers.emplace_back([&, i] {
            auto mine = rec;
            mine.updated_at_ms = 3000 + Millis((i * 7) % 16);
            for (int k = 0; k < 5; ++k) EXPECT_TRUE(persist_record(mine, rec.record_path));
        });
    }
    for (auto& w : writers) w.join();
    auto final_record = parse_persisted_record_from_str(slurp(rec.record_path));
    ASSERT_TRUE(final_record);
    EXPECT_EQ(final_record->updated_at_ms, 3015u);
    size_t files = 0;
    // Counts every entry in the record directory; exactly one, meta.json, must remain.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(rec.record_path.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(BrineRecord, EnumsCapabilitiesAndInputResultJson) {
    EXPECT_EQ(status_from_json("running").value(), BrineNativeShellStatus::Running);
    EXPECT_EQ(status_from_json("exited").value(), BrineNativeShellStatus::Exited);
    // Status words are matched exactly, so the capitalized word is refused.
    EXPECT_FALSE(status_from_json("Running"));
    EXPECT_EQ(pty_mode_from_json("interactive").value(), BrineNativePtyMode::Interactive);
    EXPECT_FALSE(pty_mode_from_json("cooked"));
    // A pty mode must be a JSON string; a number is refused.
    EXPECT_FALSE(pty_mode_from_json(1));

    BrineNativeShellCapabilities caps;
    caps.terminate = true;
    // Capabilities serialize as all nine flags in a fixed order, whether set or not.
    EXPECT_EQ(capabilities_to_json(caps).dump(),
              R"({"stdin_write":false,"stdin_eof":false,"stdout_log":false,"stderr_log":false,)"
              R"("stdout_subscribe":false,"stderr_subscribe":false,"output_read":false,"terminate":true,"resize":false})");
    // Reading ignores unknown keys such as "other", and any flag that is absent stays false.
    auto read = capabilities_from_json(json{{"resize", true}, {"other", 1}});
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->resize);
    EXPECT_FALSE(read->terminate);
    // The second argument lists keys already seen, so meeting "resize" again is refused with the
    // duplicate-field message.
    auto dup = capabilities_from_json(json{{"resize", true}}, {"resize"});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `resize`");

    // Aggregate order is shell_id, backend, accepted, bytes_written, newline_appended, eof_sent,
    // which matches the order of the JSON keys.
    BrineShellInputResult in{"brn_1_2_3_4", "pipe", true, 6, true, false};
    EXPECT_EQ(input_result_to_json(in).dump(),
              R"({"shell_id":"brn_1_2_3_4","backend":"pipe","accepted":true,"bytes_written":6,)"
              R"("newline_appended":true,"eof_sent":false})");
}

}  // namespace
}  // namespace brine_record_test
