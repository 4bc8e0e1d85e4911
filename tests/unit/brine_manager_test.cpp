// The manager: shell ids, the table and its lookups, exit marking, the
// start-up sweep of stale records, and the reactor's life with the last
// handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/async.hpp"
#include "brine_core_support.hpp"
#include "brine_framework/native_internal.hpp"
#include "brine_framework/native_manager.hpp"
#include "test_files.hpp"
#include "test_waits.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_manager_test {
namespace {

using namespace zel::brine;
using namespace std::chrono_literals;
using zel::UniqueFd;
using zel::test::ManagerFixture;

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

TEST(BrineManager, ShellIdsCountPerManagerAndAcrossTheProcess) {
    ManagerFixture a;
    ManagerFixture b;
    auto first = a.m().next_shell_id();
    auto second = a.m().next_shell_id();
    auto other = b.m().next_shell_id();
    ASSERT_TRUE(first && second && other);
    const auto p1 = split(*first, '_'), p2 = split(*second, '_'), p3 = split(*other, '_');
    ASSERT_EQ(p1.size(), 5u);
    EXPECT_EQ(p1[0], "brn");
    EXPECT_EQ(p1[2], std::to_string(::getpid()));
    EXPECT_EQ(p1[4], "1");
    EXPECT_EQ(p2[4], "2");
    EXPECT_EQ(p3[4], "1");  // each manager counts its own shells from 1
    // The process-wide part goes on across managers.
    EXPECT_EQ(std::stoull(p2[3]), std::stoull(p1[3]) + 1);
    EXPECT_EQ(std::stoull(p3[3]), std::stoull(p2[3]) + 1);
    const auto ms = std::stoull(p1[1]);
    EXPECT_LE(uint64_t(now_ms()) - ms, 5000u);
    for (const auto& id : {*first, *second, *other}) EXPECT_TRUE(valid_shell_id(id)) << id;
}

TEST(BrineManager, PipeStateOfEachKindOfEntry) {
    ManagerFixture f;
    const auto proc = f.insert("proc");
    const auto pipe = f.insert("pipe");
    const auto pty = f.insert("pty");
    const auto closed = f.insert("pipe");
    f.with_entry(closed, [](auto& e) { e.stdin_writer.reset(); });
    const auto exited = f.insert("pipe");
    f.with_entry(exited, [](auto& e) { e.record.status = BrineNativeShellStatus::Exited; });
    {
        std::ofstream(f.store.logs_dir / (pipe + ".stdout.log")) << "twelve bytes";
    }

    struct Case {
        std::string id;
        bool present;
        bool stdin_open;
        BrineNativeShellStatus status;
    };
    const std::vector<Case> cases = {
        {proc, false, false, {}},
        {"brn_1_2_3_4", false, false, {}},
        {pipe, true, true, BrineNativeShellStatus::Running},
        {pty, true, true, BrineNativeShellStatus::Running},
        {closed, true, false, BrineNativeShellStatus::Running},  // input closed, still running
        {exited, true, false, BrineNativeShellStatus::Exited},
    };
    for (const auto& c : cases) {
        auto state = f.m().get_pipe_state(c.id);
        ASSERT_TRUE(state) << state.error().full();
        ASSERT_EQ(state->has_value(), c.present) << c.id;
        if (!c.present) continue;
        EXPECT_EQ((*state)->shell_id, c.id);
        EXPECT_EQ((*state)->stdin_open, c.stdin_open) << c.id;
        EXPECT_EQ((*state)->status, c.status) << c.id;
        EXPECT_EQ((*state)->capabilities, zel::test::all_capabilities());
    }
    auto with_log = f.m().get_pipe_state(pipe);
    EXPECT_EQ((*with_log)->backend, "pipe");
    EXPECT_EQ((*with_log)->stdout_log_bytes, 12u);
    EXPECT_EQ((*with_log)->stderr_log_bytes, 0u);  // missing file
}

TEST(BrineManager, GetShellFromTableThenDisk) {
    ManagerFixture f;
    const auto live = f.insert("pipe");
    f.with_entry(live, [](auto& e) {
        e.record.status = BrineNativeShellStatus::Exited;
        e.record.exit_code = 7;
    });
    auto from_table = f.m().get_shell(live);
    ASSERT_TRUE(from_table && *from_table);
    EXPECT_EQ((*from_table)->status, BrineNativeShellStatus::Exited);
    EXPECT_EQ((*from_table)->exit_code, 7);
    EXPECT_FALSE((*from_table)->adopted);

    // A record an earlier run left on disk.
    const std::string old_id = "brn_1700000000000_1_9_9";
    auto stored = f.record(old_id, "proc", 0);
    stored.exit_code = 4;
    ASSERT_TRUE(persist_record(stored, stored.record_path));
    auto from_disk = f.m().get_shell(old_id);
    ASSERT_TRUE(from_disk) << from_disk.error().full();
    ASSERT_TRUE(*from_disk);
    EXPECT_EQ((*from_disk)->id, old_id);
    EXPECT_EQ((*from_disk)->exit_code, 4);
    EXPECT_TRUE((*from_disk)->adopted);

    // Unknown ids and ids that are no shell id give nothing, even where a
    // file of that name exists.
    std::filesystem::create_directories(f.store.meta_dir / "evil");
    std::ofstream(f.store.meta_dir / "evil" / "meta.json") << "{}";
    for (const std::string id : {"brn_1_2_3_4", "evil", "../meta/evil", "", "brn_1_2_3"}) {
        auto none = f.m().get_shell(id);
        ASSERT_TRUE(none) << id << ": " << none.error().full();
        EXPECT_FALSE(*none) << id;
    }

    // A record that exists but cannot be parsed is an error.
    const std::string broken = "brn_1700000000000_1_9_10";
    std::filesystem::create_directories(f.store.meta_dir / broken);
    std::ofstream(f.store.meta_dir / broken / "meta.json") << "not json";
    EXPECT_FALSE(f.m().get_shell(broken));
}

TEST(BrineManager, LiveShellBackendNamesWhyNot) {
    ManagerFixture f;
    const auto running = f.insert("pty");
    const auto exited = f.insert("pipe");
    f.with_entry(exited, [](auto& e) { e.record.status = BrineNativeShellStatus::Exited; });
    EXPECT_EQ(*f.m().live_shell_backend(running), "pty");
    EXPECT_EQ(f.m().live_shell_backend(exited).error().message(), "native shell " + exited + " is not running");
    EXPECT_EQ(f.m().live_shell_backend("brn_1_2_3_4").error().message(),
              "native shell brn_1_2_3_4 not found or not live");
}

TEST(BrineManager, MarkRecordExitedInTableAndOnDisk) {
    ManagerFixture f;
    auto events = f.m().subscribe_lifecycle();

    // A table shell: the entry itself changes, with no exit code.
    const auto live = f.insert("pipe");
    auto record = *f.m().get_shell(live);
    ASSERT_TRUE(f.m().mark_record_exited(*record, std::nullopt));
    auto after = *f.m().get_shell(live);
    EXPECT_EQ(after->status, BrineNativeShellStatus::Exited);
    EXPECT_FALSE(after->exit_code.has_value());
    EXPECT_GE(after->updated_at_ms, record->updated_at_ms);
    auto ev = zel::test::next_event(events, live, BrineNativeLifecycleKind::Exited);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->record.exit_code.has_value());
    auto on_disk = load_persisted_record(after->record_path);
    ASSERT_TRUE(on_disk) << on_disk.error().full();
    EXPECT_EQ(on_disk->status, BrineNativeShellStatus::Exited);
    EXPECT_FALSE(on_disk->exit_code.has_value());

    // A record known only from disk: its own file changes, the table not.
    const std::string old_id = "brn_1700000000000_1_9_9";
    auto stored = f.record(old_id, "proc", 0);
    ASSERT_TRUE(f.m().mark_record_exited(stored, 9));
    auto disk = load_persisted_record(stored.record_path);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->status, BrineNativeShellStatus::Exited);
    EXPECT_EQ(disk->exit_code, 9);
    EXPECT_TRUE(zel::test::next_event(events, old_id, BrineNativeLifecycleKind::Exited));
    EXPECT_FALSE(f.m().get_pipe_state(old_id)->has_value());

    // A record that cannot be written: the error comes back, the table keeps
    // the exit.
    const auto unwritable = f.insert("pipe");
    std::ofstream(f.dir.path() / "a-file") << "x";
    f.with_entry(unwritable, [&](auto& e) { e.record_path = f.dir.path() / "a-file" / "meta.json"; });
    auto rec = *f.m().get_shell(unwritable);
    EXPECT_FALSE(f.m().mark_record_exited(*rec, 1));
    EXPECT_EQ((*f.m().get_shell(unwritable))->status, BrineNativeShellStatus::Exited);
}

TEST(BrineManager, InsertReplacesAndReleasesTheEarlierEntry) {
    ManagerFixture f;
    auto child = zel::test::spawn_child("sleep", {"30"});
    std::weak_ptr<detail::ChildHandle> first_handle = child.handle;
    const auto id = f.insert("pipe", std::move(child.handle));
    detail::NativeShellEntry replacement;
    replacement.record = f.record(id, "proc");
    replacement.record_path = replacement.record.record_path;
    ASSERT_TRUE(f.m().insert_entry(id, std::move(replacement)));
    EXPECT_TRUE(first_handle.expired());
    EXPECT_EQ(*f.m().live_shell_backend(id), "proc");
    // The replaced child was the last handle's: it is killed and reaped.
    EXPECT_TRUE(zel::test::eventually([&] { return zel::test::process_gone(child.pid); }));
}

TEST(BrineManager, HelpersOfTheSpawningBackends) {
    ManagerFixture f;
    auto env = f.m().merged_child_env({{"CAIRN_RUN_ID", "mine"}, {"EXTRA", "1"}});
    EXPECT_EQ(env["CAIRN_RUN_ID"], "mine");
    EXPECT_EQ(env["EXTRA"], "1");
    EXPECT_EQ(env["CAIRN_SECRET"], "fixture-secret");

    struct Flags {
        bool pty, pipes;
        const char* backend;
    };
    for (auto c : std::vector<Flags>{{false, false, "proc"}, {true, false, "pty"}, {false, true, "pipe"},
                                     {true, true, "pipe"}}) {
        EXPECT_EQ(BrineNativeManager::infer_backend_from_flags(c.pty, c.pipes), c.backend);
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    ASSERT_TRUE(BrineNativeManager::set_nonblocking(r.get()));
    EXPECT_TRUE(::fcntl(r.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(BrineNativeManager::set_nonblocking(-1));
    auto writer = BrineNativeManager::boxed_writer(std::move(w));
    EXPECT_EQ(writer->fd.get(), fds[1]);
}

TEST(BrineManager, WhenTheParentPeerIsStarted) {
    struct Case {
        EnvMap extra;
        bool starts;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{{"KLVCHILD", "true"}}, true},
        {{{"CAIRN_KLV_CHILD", " Yes "}}, true},
        {{{"CAIRN_KLV_CHILD", "0"}, {"KLVCHILD", "on"}}, true},  // the second name when the first is off
        {{{"CAIRN_KLV_CHILD", "0"}}, false},
        {{{"KLVCHILD", ""}}, false},
        {{{"CAIRN_KLV_CHILD", "yes"}, {"CAIRN_DISABLE_KLV_SOCKETIO_PEER", "1"}}, false},
        {{{"KLVCHILD", "1"}, {"CAIRN_DISABLE_KLV_SOCKETIO_PEER", "no"}}, true},
        {{{"CAIRN_DISABLE_KLV_SOCKETIO_PEER", "0"}}, false},
    };
    for (const auto& c : cases) {
        BrineNativeEnv env;
        env.child_extra = c.extra;
        std::string shown;
        for (const auto& [k, v] : c.extra) shown += k + "=" + v + " ";
        EXPECT_EQ(detail::parent_peer_requested(env), c.starts) << shown;
    }
}

TEST(BrineManager, DroppingTheLastHandleJoinsTheReactorAndKillsLiveShells) {
    zel::blocking_pool();  // started first, so its threads do not count below
    const size_t before = zel::test::thread_count();
    auto f = std::make_unique<ManagerFixture>();
    EXPECT_EQ(zel::test::thread_count(), before + 1);  // the reactor
    auto child = zel::test::spawn_child("sleep", {"30"});
    const pid_t pid = child.pid;
    const auto id = f->insert("proc", child.handle);
    ASSERT_TRUE(f->m().core().reactor->watch_child(id, child.handle));
    child.handle.reset();
    std::optional<BrineNativeManager> copy(f->m());  // a second handle keeps everything alive
    f->manager.reset();
    EXPECT_EQ(zel::test::thread_count(), before + 1);
    EXPECT_EQ(::kill(pid, 0), 0);
    const auto started = std::chrono::steady_clock::now();
    copy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(zel::test::thread_count(), before);
    EXPECT_TRUE(zel::test::eventually([&] { return zel::test::process_gone(pid); }));
}

// The shells a dropped manager kills are recorded exited at once, on disk and
// as events, not left "running" for the next start-up to find; a shell that
// had already exited keeps its record.
TEST(BrineManager, DroppingTheLastHandleRecordsTheExitOfTheShellsItKills) {
    auto f = std::make_unique<ManagerFixture>();
    auto rx = f->m().subscribe_lifecycle();
    auto live = zel::test::spawn_child("sleep", {"30"});
    const pid_t pid = live.pid;
    const auto live_id = f->insert("proc", live.handle);
    ASSERT_TRUE(f->m().core().reactor->watch_child(live_id, live.handle));
    live.handle.reset();
    // A pipe shell whose child the reactor has not been told of yet.
    auto piped = zel::test::spawn_child("sleep", {"30"});
    const pid_t piped_pid = piped.pid;
    const auto piped_id = f->insert("pipe", piped.handle);
    piped.handle.reset();
    const auto done_id = f->insert("proc");
    f->with_entry(done_id, [](detail::NativeShellEntry& e) {
        e.record.status = BrineNativeShellStatus::Exited;
        e.record.exit_code = 3;
    });
    const std::string ids[] = {live_id, piped_id, done_id};
    const pid_t pids[] = {pid, piped_pid, 0};
    std::filesystem::path paths[3];
    for (int i = 0; i < 3; ++i) {
        f->with_entry(ids[i], [&](detail::NativeShellEntry& e) {
            e.record.pid = uint32_t(pids[i]);
            paths[i] = e.record_path;
            ASSERT_TRUE(persist_record(e.record, e.record_path));
        });
    }
    // What the file says, not what a load infers from the pid.
    const auto stored = [&](int i) { return parse_persisted_record_from_str(zel::test::slurp(paths[i])); };

    f->manager.reset();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_TRUE(zel::test::process_gone(pids[i]));  // killed and reaped
        auto record = stored(i);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, BrineNativeShellStatus::Exited);
        EXPECT_EQ(record->exit_code, -1);  // ended by a signal
        auto event = zel::test::next_event(rx, ids[i], BrineNativeLifecycleKind::Exited, 1000ms);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->record.exit_code, -1);
    }
    auto done = stored(2);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, BrineNativeShellStatus::Exited);
    EXPECT_EQ(done->exit_code, 3);
}

// Records left "running" by a run that was killed: the process gone, or a
// pid that a later process took, means exited; a live one stays.
TEST(BrineManager, StartupMarksStaleRecordsExited) {
    ManagerFixture f;
    auto dead = zel::test::spawn_child("true", {});
    const uint32_t dead_pid = uint32_t(dead.pid);
    {
        std::lock_guard lock(dead.handle->mutex);
        for (int i = 0; i < 200; ++i) {
            auto st = dead.handle->child.try_wait();
            if (st && *st) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    auto sleeper = zel::test::spawn_child("sleep", {"30"});
    const uint32_t live_pid = uint32_t(sleeper.pid);
    const auto started = linux_proc_start_ms(live_pid);
    ASSERT_TRUE(started);

    struct Case {
        std::string id;
        uint32_t pid;
        Millis created;
        BrineNativeShellStatus status_after;
    };
    const std::vector<Case> cases = {
        {"brn_1700000000000_1_1_1", dead_pid, now_ms(), BrineNativeShellStatus::Exited},
        {"brn_1700000000000_1_1_2", live_pid, Millis(*started + 500), BrineNativeShellStatus::Running},
        {"brn_1700000000000_1_1_3", live_pid, Millis(*started - 3'600'000), BrineNativeShellStatus::Exited},
        {"brn_1700000000000_1_1_4", 0, now_ms(), BrineNativeShellStatus::Exited},
    };
    for (const auto& c : cases) {
        auto r = f.record(c.id, "proc", c.pid);
        r.created_at_ms = c.created;
        r.exit_code = std::nullopt;
        ASSERT_TRUE(persist_record(r, r.record_path));
    }
    // Only shell ids are read: a folder with another name is not touched.
    auto odd = f.record("brn_1700000000000_1_1_5", "proc", 0);
    std::filesystem::create_directories(f.store.meta_dir / "other");
    ASSERT_TRUE(persist_record(odd, f.store.meta_dir / "other" / "meta.json"));
    const auto odd_before = zel::test::slurp(f.store.meta_dir / "other" / "meta.json");

    // What a write killed half-way left beside a record.
    const auto stray = f.store.meta_dir / cases[0].id / "meta.json.tmp-0123abcd";
    std::ofstream(stray) << "{";
    std::filesystem::last_write_time(stray, std::filesystem::file_time_type::clock::now() - 1h);

    f.manager.reset();
    f.start();
    EXPECT_FALSE(std::filesystem::exists(stray));
    for (const auto& c : cases) {
        const auto text = zel::test::slurp(*f.store.record_path_for(c.id));
        auto stored = parse_persisted_record_from_str(text);
        ASSERT_TRUE(stored) << c.id;
        EXPECT_EQ(stored->status, c.status_after) << c.id;
        EXPECT_FALSE(stored->exit_code.has_value()) << c.id;
    }
    EXPECT_EQ(zel::test::slurp(f.store.meta_dir / "other" / "meta.json"), odd_before);
    EXPECT_EQ(::kill(sleeper.pid, 0), 0);  // the live process is left alone
}

}  // namespace
}  // namespace brine_manager_test
