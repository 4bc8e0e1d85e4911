// Fixtures of the manager, reactor and output tests: a manager over a
// temporary store, real children with their pipe ends as raw descriptors,
// and table entries made by hand the way the spawning backends make them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "brine_framework/native_internal.hpp"
#include "brine_framework/native_manager.hpp"
#include "temp_dir.hpp"

namespace zel::test {

using namespace std::chrono_literals;

// Threads of this process.
inline size_t thread_count() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

// The process is gone (reaped), not merely a zombie.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Pipe {
    UniqueFd read;
    UniqueFd write;

    // Non-blocking read end; `size` raises the pipe's capacity.
    static Pipe make(int size = 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        if (size > 0) ::fcntl(fds[0], F_SETPIPE_SZ, size);
        return p;
    }
    void put(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(write.get(), bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("pipe write failed");
            bytes.remove_prefix(size_t(n));
        }
    }
};

// A child started through base/process with its output pipes taken as raw
// descriptors (the reactor reads them on its own thread, not through Asio).
struct TestChild {
    std::shared_ptr<brine::detail::ChildHandle> handle;
    UniqueFd out;
    UniqueFd err;
    pid_t pid = -1;
};

inline TestChild spawn_child(const std::string& program, std::vector<std::string> args, bool pipes = false) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.in = process::Stdio::null;
    cmd.out = pipes ? process::Stdio::pipe : process::Stdio::null;
    cmd.err = pipes ? process::Stdio::pipe : process::Stdio::null;
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().full());
    TestChild t;
    t.pid = child->id();
    if (pipes) {
        boost::asio::io_context io;
        auto out = child->take_stdout(io.get_executor());
        auto err = child->take_stderr(io.get_executor());
        t.out.reset(out->release());
        t.err.reset(err->release());
        for (int fd : {t.out.get(), t.err.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    t.handle.reset(new brine::detail::ChildHandle{{}, std::move(*child)});
    return t;
}

inline brine::BrineNativeShellCapabilities all_capabilities() {
    return {true, true, true, true, true, true, true, true, false};
}

// A manager over a store in a temporary folder, with no peer.
struct ManagerFixture {
    TempDir dir;
    brine::BrineNativeStore store;
    std::optional<brine::BrineNativeManager> manager;

    ManagerFixture() {
        auto s = brine::BrineNativeStore::from_base_fingerprint_secret(dir.path() / "base", "fp", "fixture-secret");
        if (!s) throw std::runtime_error(s.error().full());
        store = *s;
        start();
    }
    void start() {
        brine::BrineNativeEnv env;
        env.secret = store.secret;
        env.run_id = "run-test";
        manager.emplace(brine::BrineNativeManager::with_store_and_env_options(store, env, false));
    }
    brine::BrineNativeManager& m() { return *manager; }

    // A running record of `backend` the way a spawn makes it, with its files
    // in the store.
    brine::BrineNativeShellRecord record(const std::string& id, const std::string& backend, uint32_t pid = 0) const {
        brine::BrineNativeShellRecord r;
        r.id = id;
        r.backend = backend;
        r.command = {"test"};
        r.pid = pid;
        r.status = brine::BrineNativeShellStatus::Running;
        r.label = id;
        r.spec_id = id;
        r.record_path = *store.record_path_for(id);
        r.stdout_log = store.logs_dir / (id + ".stdout.log");
        r.stderr_log = store.logs_dir / (id + ".stderr.log");
        r.capabilities = all_capabilities();
        r.created_at_ms = brine::now_ms();
        r.updated_at_ms = r.created_at_ms;
        return r;
    }

    // Puts a shell into the table; pipe and pty shells get an input and, when
    // given, a direct output.
    std::string insert(const std::string& backend, std::shared_ptr<brine::detail::ChildHandle> child = nullptr,
                       std::shared_ptr<brine::detail::DirectOutput> output = nullptr,
                       brine::BrineNativeShellCapabilities caps = all_capabilities()) {
        auto id = m().next_shell_id();
        if (!id) throw std::runtime_error(id.error().full());
        brine::detail::NativeShellEntry entry;
        entry.record = record(*id, backend);
        entry.record.capabilities = caps;
        entry.record_path = entry.record.record_path;
        entry.child = std::move(child);
        if (backend != "proc") entry.stdin_writer = brine::BrineNativeManager::boxed_writer(UniqueFd(::dup(2)));
        entry.output = std::move(output);
        auto inserted = m().insert_entry(*id, std::move(entry));
        if (!inserted) throw std::runtime_error(inserted.error().full());
        return *id;
    }

    // Runs `fn` on the table entry of `id` under the table lock.
    void with_entry(const std::string& id, const std::function<void(brine::detail::NativeShellEntry&)>& fn) {
        auto& t = *m().core().tables;
        std::lock_guard lock(t.state_mutex);
        fn(t.state.entries.at(id));
    }
};

// The next lifecycle event of `kind` for `id`, waiting at most `limit`.
inline std::optional<brine::BrineNativeLifecycleEvent> next_event(
    brine::BroadcastReceiver<brine::BrineNativeLifecycleEvent>& rx, const std::string& id,
    brine::BrineNativeLifecycleKind kind, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = rx.recv_for(deadline - std::chrono::steady_clock::now());
        if (auto* ev = std::get_if<brine::BrineNativeLifecycleEvent>(&got)) {
            if (ev->shell_id == id && ev->kind == kind) return *ev;
        } else if (!std::holds_alternative<brine::BroadcastLagged>(got)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace zel::test
