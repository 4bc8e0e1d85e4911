// Starting native shells on their three backends: files, records, streams,
// the environment and working directory a child gets, and failed spawns.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brine_framework/shell_record.hpp"
#include "brine_shell_test_support.hpp"
#include "brine_test_support.hpp"
#include "test_files.hpp"

namespace zel::test {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_spawn_test {
namespace {

using namespace shells;

using brine::BrineNativeLifecycleEvent;
using brine::BrineNativeLifecycleKind;
using brine::BrineNativePtyMode;
using brine::BrineNativeShellCapabilities;

BrineNativeShellCapabilities caps(bool in_write, bool in_eof, bool out_log, bool err_log, bool out_sub, bool err_sub,
                                  bool read, bool terminate, bool resize) {
    return {in_write, in_eof, out_log, err_log, out_sub, err_sub, read, terminate, resize};
}

// Each backend gets one spawn with every request and metadata field set. The test then checks the
// returned record, the stored record, file modes, pipe state and each backend's own I/O.
// Capability rows: Proc has no stdin writing, reading or resizing; Pipe lacks only resizing; Pty
// lacks the stderr flags and alone can resize.
TEST(BrineSpawn, EachBackendRecordsFilesStreamsAndAnnouncesTheShell) {
    struct Case {
        Backend backend;
        std::vector<std::string> command;
        BrineNativeShellCapabilities caps;
    };
    // Proc writes to both streams and then execs sleep, so its child is still running through the
    // checks. Pipe writes to stderr and then becomes cat, so input written later is echoed back.
    // Pty runs bare cat.
    const Case cases[] = {
        {Backend::Proc, {"/bin/sh", "-c", "echo out; echo err >&2; exec sleep 30"},
         caps(false, false, true, true, true, true, false, true, false)},
        {Backend::Pipe, {"/bin/sh", "-c", "echo err >&2; exec cat"},
         caps(true, true, true, true, true, true, true, true, false)},
        {Backend::Pty, {"cat"}, caps(true, true, true, false, true, false, true, true, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(backend_name(c.backend));
        // A fresh fixture per case keeps each backend's store, logs and table separate.
        ShellFixture fx;
        // Subscribing before the spawn keeps the Spawned event from being sent before anyone
        // listens.
        auto events = fx.manager->subscribe_lifecycle();
        // Whoever hears of a new shell can already find it in the table.
        std::atomic<int> seen_in_table{-1};
        // The listener takes the first event within 5s and, under the table's mutex, checks that
        // the shell is already an entry. No event, or an event that is not a lifecycle event,
        // leaves -1, which fails the check after the spawn.
        std::thread listener([&] {
            auto got = events.recv_for(5s);
            auto* event = std::get_if<BrineNativeLifecycleEvent>(&got);
            if (!event) return;
            auto& tables = *fx.manager->core().tables;
            std::lock_guard lock(tables.state_mutex);
            // Stores 1 only when the event is Spawned and its id is in the table, and 0 otherwise.
            seen_in_table = event->kind == BrineNativeLifecycleKind::Spawned &&
                            tables.state.entries.contains(event->shell_id);
        });

        auto req = ShellFixture::request(c.command);
        // With this label the record is expected to carry app_id "demo" and is_app_worker.
        req.label = "app-worker:demo";
        req.subgroups = {"group-a", "group-b"};
        req.cwd = fx.dir;
        req.env = {{"ZEL_SHELL_VAR", "1"}};
        // Set for every backend, but only the Pty record keeps a terminal mode.
        req.pty_mode = BrineNativePtyMode::Raw;
        SpawnRecordMetadata meta;
        meta.env_overrides = {{"ZEL_SHELL_VAR", "1"}};
        meta.ui = {{"icon", "x"}};
        meta.debug = {{"trace", true}};
        meta.log_codecs = {{"stdout", "text"}};
        // Has the valid id form but names no running shell.
        meta.parent_shell_id = "brn_1_2_3_4";
        // The two readings bracket the spawn, so created_at_ms must fall between them.
        const auto before = brine::now_ms();
        auto spawned = fx.spawn(c.backend, req, meta);
        const auto after = brine::now_ms();
        // Joined before any ASSERT can return, so the thread never outlives the fixture it reads.
        listener.join();
        ASSERT_TRUE(spawned) << spawned.error().full();
        const auto& r = *spawned;
        EXPECT_EQ(seen_in_table, 1);

        EXPECT_TRUE(brine::valid_shell_id(r.id)) << r.id;
        EXPECT_EQ(r.backend, backend_name(c.backend));
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.label, "app-worker:demo");
        // The fixture's request helper sets this spec id; this test does not.
        EXPECT_EQ(r.spec_id, "test-spec");
        EXPECT_EQ(r.subgroups, req.subgroups);
        EXPECT_EQ(r.cwd, fx.dir);
        EXPECT_EQ(r.status, BrineNativeShellStatus::Running);
        EXPECT_FALSE(r.exit_code);
        // True although this test never sets it.
        EXPECT_TRUE(r.autostart);
        ASSERT_GT(r.pid, 0u);
        EXPECT_TRUE(pid_running(pid_t(r.pid)));
        EXPECT_EQ(r.capabilities, c.caps);
        EXPECT_EQ(r.pty_mode, c.backend == Backend::Pty ? std::optional(BrineNativePtyMode::Raw) : std::nullopt);
        EXPECT_EQ(r.record_path, fx.store.meta_dir / r.id / "meta.json");
        EXPECT_EQ(r.stdout_log, fx.store.logs_dir / (r.id + ".stdout.log"));
        EXPECT_EQ(r.stderr_log, fx.store.logs_dir / (r.id + ".stderr.log"));
        EXPECT_EQ(r.io_metadata_log, fx.store.logs_dir / (r.id + ".io_metadata.jsonl"));
        // The io metadata path is recorded at spawn, but the file itself is not created then.
        EXPECT_FALSE(std::filesystem::exists(*r.io_metadata_log)) << "only recorded, never created";
        // A new record has not yet been updated, so both timestamps match.
        EXPECT_EQ(r.created_at_ms, r.updated_at_ms);
        EXPECT_TRUE(r.created_at_ms >= before && r.created_at_ms <= after);
        EXPECT_EQ(r.runtime_id, fx.store.runtime_id);
        EXPECT_EQ(r.app_id, "demo");
        EXPECT_TRUE(r.is_app_worker);
        EXPECT_EQ(r.ui, meta.ui);
        EXPECT_EQ(r.debug, meta.debug);
        EXPECT_EQ(r.log_codecs, meta.log_codecs);
        EXPECT_EQ(r.env_overrides, meta.env_overrides);
        EXPECT_EQ(r.parent_shell_id, "brn_1_2_3_4");
        EXPECT_EQ(r.env.at("ZEL_SHELL_VAR"), "1");
        // The framework adds its run id to every child's environment.
        EXPECT_EQ(r.env.at("CAIRN_RUN_ID"), fx.manager->env().run_id);
        // The key list covers the whole environment, including the variables the framework adds.
        EXPECT_EQ(r.env_keys, brine::sorted_env_keys(r.env));

        // Logs and record are private from their creation.
        for (const auto& p : {r.stdout_log, r.stderr_log, r.record_path}) {
            EXPECT_TRUE(std::filesystem::exists(p)) << p;
            // Each file must already have mode 0600 when the spawn returns.
            EXPECT_EQ(mode_of(p), 0600) << p;
        }
        // Reading the record back from disk shows it was written with the same identity, status
        // and capabilities.
        auto stored = stored_record(r.record_path);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->id, r.id);
        EXPECT_EQ(stored->pid, r.pid);
        EXPECT_EQ(stored->backend, r.backend);
        EXPECT_EQ(stored->status, BrineNativeShellStatus::Running);
        EXPECT_EQ(stored->capabilities, c.caps);
        auto known = fx.shell(r.id);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->pid, r.pid);

        // The outer optional says the shell is known and the inner one says it has a pipe. Proc
        // has no pipe, so its inner value is empty.
        auto pipe_state = fx.manager->get_pipe_state(r.id);
        ASSERT_TRUE(pipe_state);
        EXPECT_EQ(pipe_state->has_value(), c.backend != Backend::Proc);
        if (*pipe_state) {
            // No EOF has been sent yet, so stdin is still open.
            EXPECT_TRUE((*pipe_state)->stdin_open);
        }

        switch (c.backend) {
            case Backend::Proc:
                // Both streams reach their logs through the reactor.
                EXPECT_TRUE(eventually([&] { return slurp(r.stdout_log) == "out\n"; })) << slurp(r.stdout_log);
                EXPECT_TRUE(eventually([&] { return slurp(r.stderr_log) == "err\n"; })) << slurp(r.stderr_log);
                // Proc has no stdin writing capability, so a write must fail.
                EXPECT_FALSE(fx.manager->write_blocking(r.id, "x").has_value());
                break;
            case Backend::Pipe:
                EXPECT_TRUE(eventually([&] { return slurp(r.stderr_log) == "err\n"; })) << slurp(r.stderr_log);
                ASSERT_TRUE(fx.manager->write_to_pipe_blocking(r.id, "ping\n"));
                // cat echoes the written line back on stdout.
                EXPECT_EQ(fx.read_output(r.id, "ping\n", 3000ms, 50ms), "ping\n");
                break;
            case Backend::Pty:
                ASSERT_TRUE(fx.manager->write_to_pipe_blocking(r.id, "ping\n"));
                EXPECT_EQ(fx.read_output(r.id, "ping\n", 3000ms, 50ms), "ping\n");
                // A terminal merges stderr into its one output stream, so the stderr log stays
                // empty.
                EXPECT_EQ(std::filesystem::file_size(r.stderr_log), 0u) << "a terminal has one output";
                break;
        }
    }
}

// An empty command is rejected for every backend before any file, folder or table entry is made.
TEST(BrineSpawn, AnEmptyCommandCreatesNothing) {
    ShellFixture fx;
    for (Backend b : kBackends) {
        SCOPED_TRACE(backend_name(b));
        auto req = ShellFixture::request({});
        // This nested folder must not appear, which proves the check runs before log folders are
        // created.
        req.log_dir = fx.dir / "never" / "logs";
        auto r = fx.spawn(b, req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("native ") + backend_name(b) + " command cannot be empty");
        EXPECT_FALSE(std::filesystem::exists(fx.dir / "never"));
    }
    // After all three attempts, the store folders and the shell table are still empty.
    EXPECT_TRUE(std::filesystem::is_empty(fx.store.meta_dir));
    EXPECT_TRUE(std::filesystem::is_empty(fx.store.logs_dir));
    EXPECT_TRUE(fx.manager->core().tables->state.entries.empty());
}

// A child that cannot start leaves its two empty logs and nothing else.
TEST(BrineSpawn, AMissingWorkingDirectoryFailsTheStartAndLeavesEmptyLogs) {
    ShellFixture fx;
    // This snapshot of child processes is compared at the end to show that no failed start left a
    // child behind.
    const auto children = own_children();
    for (Backend b : kBackends) {
        SCOPED_TRACE(backend_name(b));
        auto req = ShellFixture::request({"/bin/echo", "hi"});
        req.cwd = fx.dir / "missing";
        // Each backend gets its own log folder, so one backend's logs cannot satisfy another's
        // checks.
        req.log_dir = fx.dir / (std::string("logs-") + backend_name(b));
        auto r = fx.spawn(b, req);
        ASSERT_FALSE(r);
        const std::string prefix = std::string("failed to spawn native ") + backend_name(b) + " shell ";
        ASSERT_TRUE(r.error().message().starts_with(prefix)) << r.error().full();
        // The shell id is the message's suffix. The id is assigned before the start fails.
        const std::string id = r.error().message().substr(prefix.size());
        EXPECT_TRUE(brine::valid_shell_id(id)) << id;
        // The full error carries the system's reason for the missing working directory.
        EXPECT_NE(r.error().full().find("No such file or directory"), std::string::npos) << r.error().full();
        // Both logs exist and are empty, so they were created before the failed start.
        for (const char* suffix : {".stdout.log", ".stderr.log"}) {
            const auto log = *req.log_dir / (id + suffix);
            ASSERT_TRUE(std::filesystem::exists(log)) << log;
            EXPECT_EQ(std::filesystem::file_size(log), 0u);
        }
        // A failed start writes no record folder.
        EXPECT_FALSE(std::filesystem::exists(fx.store.meta_dir / id));
    }
    EXPECT_TRUE(fx.manager->core().tables->state.entries.empty());
    EXPECT_EQ(own_children(), children);
}

// Arguments reach the program as given: no splitting, no expansion.
TEST(BrineSpawn, ArgumentsArriveWholeAndTheWorkingDirectoryApplies) {
    ShellFixture fx;
    struct Case {
        std::vector<std::string> command;
        bool in_dir;
        std::string out;
    };
    const Case cases[] = {
        {{"printf", "%s|", "a b", "", "$HOME", "c"}, false, "a b||$HOME|c|"},
        {{"pwd"}, true, fx.dir.string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.front());
        auto req = ShellFixture::request(c.command);
        if (c.in_dir) req.cwd = fx.dir;
        auto r = fx.spawn(Backend::Proc, req);
        ASSERT_TRUE(r) << r.error().full();
        // Waiting for the exit makes the output complete and the exit code available.
        ASSERT_TRUE(fx.exited_within(r->id));
        EXPECT_TRUE(eventually([&] { return slurp(r->stdout_log) == c.out; })) << slurp(r->stdout_log);
        EXPECT_EQ(fx.shell(r->id)->exit_code, 0);
    }
}

// The child has the server's environment, the framework's variables over it
// and the shell's own over those.
TEST(BrineSpawn, AShellVariableReplacesAFrameworkVariable) {
    // Set before the fixture is built. ScopedEnv restores the variable when the test ends.
    ScopedEnv process_env;
    process_env.set("ZEL_TEST_INHERITED", "from-server");
    ShellFixture fx;
    const std::string framework_run_id = fx.manager->env().run_id;
    ASSERT_FALSE(framework_run_id.empty());
    struct Case {
        brine::EnvMap env;
        std::string out;
    };
    // Rows: no shell variables, so the framework's run id and the server's variable come through.
    // The shell's CAIRN_RUN_ID overrides the framework's value. The shell's ZEL_TEST_INHERITED
    // overrides the server's value.
    const Case cases[] = {
        {{}, framework_run_id + "|from-server"},
        {{{"CAIRN_RUN_ID", "shell-own"}}, "shell-own|from-server"},
        {{{"ZEL_TEST_INHERITED", "shell-wins"}}, framework_run_id + "|shell-wins"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // Single quotes leave expansion to the child's shell. printf adds no newline, so the log
        // must match the row exactly.
        auto req = ShellFixture::request({"/bin/sh", "-c", "printf '%s|%s' \"$CAIRN_RUN_ID\" \"$ZEL_TEST_INHERITED\""});
        req.env = c.env;
        auto r = fx.spawn(Backend::Proc, req);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_TRUE(eventually([&] { return slurp(r->stdout_log) == c.out; })) << slurp(r->stdout_log);
    }
}

TEST(BrineSpawn, LogDirectoryUnderHomeOrTheWorkingDirectory) {
    ShellFixture fx;
    // HOME is pointed into the temp folder so that "~" expands there.
    ScopedEnv env;
    env.set("HOME", (fx.dir / "home").string());
    const auto old_cwd = std::filesystem::current_path();
    // Changing the process's working directory makes a relative log folder resolve under fx.dir.
    std::filesystem::current_path(fx.dir);
    struct Case {
        std::string log_dir;
        std::filesystem::path lands;
    };
    const Case cases[] = {
        {"~/x/logs", fx.dir / "home" / "x" / "logs"},
        {"rel/logs", fx.dir / "rel" / "logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_dir);
        auto req = ShellFixture::request({"/bin/echo", "hi"});
        req.log_dir = c.log_dir;
        auto r = fx.spawn(Backend::Proc, req);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->stdout_log, c.lands / (r->id + ".stdout.log"));
        EXPECT_EQ(r->io_metadata_log, c.lands / (r->id + ".io_metadata.jsonl"));
        EXPECT_TRUE(std::filesystem::exists(r->stdout_log));
        // A created log folder has mode 0700.
        EXPECT_EQ(mode_of(c.lands), 0700);
        // The record stays in the store whatever the logs' folder.
        EXPECT_EQ(r->record_path, fx.store.meta_dir / r->id / "meta.json");
        EXPECT_TRUE(eventually([&] { return slurp(r->stdout_log) == "hi\n"; }));
    }
    // Restores the original directory for later tests in the same process.
    std::filesystem::current_path(old_cwd);
}

// Raw: bytes pass as written, no echo, no line editing, no newline
// translation. Interactive: the terminal echoes and edits lines.
TEST(BrineSpawn, TerminalModesRawAndInteractive) {
    ShellFixture fx;
    struct Case {
        BrineNativePtyMode mode;
        std::string out;
    };
    // "\x7f" is the terminal's erase character.
    const Case cases[] = {
        {BrineNativePtyMode::Raw, "ab\x7f" "c\n"},
        {BrineNativePtyMode::Interactive, "ab\b \bc\r\nac\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(brine::pty_mode_name(c.mode));
        auto req = ShellFixture::request({"cat"});
        req.pty_mode = c.mode;
        auto r = fx.spawn(Backend::Pty, req);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->pty_mode, c.mode);
        ASSERT_TRUE(fx.manager->write_to_pipe_blocking(r->id, "ab\x7f" "c\n"));
        EXPECT_EQ(fx.read_output(r->id, c.out, 3000ms, 150ms), c.out);
    }
}

// A spawn that fails once its child runs takes the child down: killed,
// reaped, and nothing of it left in the table or the store.
TEST(BrineSpawn, AFailedRecordWriteLeavesNoChildBehind) {
    ShellFixture fx;
    auto store = fx.store;
    // A regular file where the meta folder should be makes the record write fail after the child
    // has started.
    store.meta_dir = fx.dir / "meta-is-a-file";
    { std::ofstream(store.meta_dir) << "x"; }
    // A second manager built on the broken store; the fixture's own manager is untouched.
    auto manager = ShellFixture::make_manager(store);
    const auto children = own_children();
    for (Backend b : kBackends) {
        SCOPED_TRACE(backend_name(b));
        auto req = ShellFixture::request({"sleep", "30"});
        brine::NativeSpawnRequest copy = req;
        // Calls the broken-store manager directly instead of going through the fixture.
        auto r = b == Backend::Proc   ? manager.spawn_proc_with_metadata_blocking(copy, {})
                 : b == Backend::Pipe ? manager.spawn_pipe_with_metadata_blocking(copy, {})
                                      : manager.spawn_pty_with_metadata_blocking(copy, {});
        ASSERT_FALSE(r);
        // An unchanged set of children shows that the started child was killed and reaped.
        EXPECT_EQ(own_children(), children) << "the child was killed and reaped";
    }
    // The failed spawns left no entry in this manager's table.
    EXPECT_TRUE(manager.core().tables->state.entries.empty());
}

}  // namespace
}  // namespace brine_spawn_test
}  // namespace zel::test
