// A manager over a store in a temporary folder, and the process and record
// checks the tests of native shells share.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "brine_framework/native_internal.hpp"
#include "brine_framework/native_manager.hpp"
#include "brine_framework/shell_record.hpp"
#include "test_waits.hpp"

namespace zel::test::shells {

using namespace std::chrono_literals;
using brine::BrineNativeManager;
using brine::BrineNativeShellRecord;
using brine::BrineNativeShellStatus;
using brine::NativeSpawnRequest;
using brine::SpawnRecordMetadata;

// The three ways a shell can be started; `spawn` dispatches on it, and `kBackends` lets a test
// repeat its body for each one.
enum class Backend { Proc, Pipe, Pty };

// Gives the lowercase name of a backend, for labelling a test case; "?" is returned only for a
// value outside the three enumerators.
inline const char* backend_name(Backend b) {
    switch (b) {
        case Backend::Proc: return "proc";
        case Backend::Pipe: return "pipe";
        case Backend::Pty: return "pty";
    }
    return "?";
}

// Holds each backend exactly once, in declaration order, so a loop over it covers proc, pipe and
// pty.
inline constexpr Backend kBackends[] = {Backend::Proc, Backend::Pipe, Backend::Pty};

// Running: in the process table and not a zombie.
inline bool pid_running(pid_t pid) {
    auto stat = brine::linux_proc_stat(static_cast<uint32_t>(pid));
    // A missing /proc entry means the process is gone; 'Z' (zombie) and 'X' (dead) are still
    // listed but count as not running.
    return stat && stat->state_letter != 'Z' && stat->state_letter != 'X';
}

// The state letter of a process, '?' when /proc has none.
inline char state_of(pid_t pid) {
    auto stat = brine::linux_proc_stat(static_cast<uint32_t>(pid));
    return stat ? stat->state_letter : '?';
}

// A record file exactly as stored (loading folds in liveness and leaves out
// the input capabilities).
inline std::optional<brine::PersistedNativeShellRecord> stored_record(const std::filesystem::path& path) {
    auto text = fs::read_file(path);
    if (!text) return std::nullopt;
    auto parsed = brine::parse_persisted_record_from_str(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Every process whose parent is this one, zombies included.
inline std::set<pid_t> own_children() {
    std::set<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries such as "self" that are not wholly a positive decimal number: either
        // `strtol` stops before the end of the name, or it yields 0.
        if (pid <= 0 || *end != '\0') continue;
        auto stat = brine::linux_proc_stat(static_cast<uint32_t>(pid));
        // Compares against this process's pid, so grandchildren are not included.
        if (stat && stat->ppid == ::getpid()) out.insert(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// Owns a temporary folder, a store rooted at `dir/base` with a fixed fingerprint and secret, and a
// manager built over that store; copying is deleted because the destructor deletes the folder.
class ShellFixture {
public:
    ShellFixture() {
        char tmpl[] = "/tmp/zel-brine-shell-XXXXXX";
        // `mkdtemp` overwrites the trailing XXXXXX in place, which is why the template is a
        // writable local array rather than a literal.
        dir = ::mkdtemp(tmpl);
        auto made = brine::BrineNativeStore::from_base_fingerprint_secret(dir / "base", "0123456789abcdef",
                                                                         "brine_secret_test");
        // Records a test failure with the full error text instead of throwing, so construction
        // continues.
        if (!made) ADD_FAILURE() << made.error().full();
        store = std::move(*made);
        manager.emplace(make_manager(store));
    }
    ~ShellFixture() {
        // The manager is destroyed before the folder is removed, so nothing of it is still in use
        // when its store's files are deleted.
        manager.reset();
        std::error_code ec;
        // The `error_code` overload keeps a failed cleanup from throwing out of a destructor.
        std::filesystem::remove_all(dir, ec);
    }
    ShellFixture(const ShellFixture&) = delete;
    ShellFixture& operator=(const ShellFixture&) = delete;

    static BrineNativeManager make_manager(const brine::BrineNativeStore& store) {
        // Starts from an empty environment map, so only the store's secret reaches the manager.
        auto env = brine::BrineNativeEnv::from_env_map_with_secret({}, store.secret);
        return BrineNativeManager::with_store_and_env_options(store, env, false);
    }

    // Fixes the label and `spec_id`, so every record a test spawns carries the same two values.
    static NativeSpawnRequest request(std::vector<std::string> command) {
        NativeSpawnRequest r;
        r.command = std::move(command);
        r.label = "test shell";
        r.spec_id = "test-spec";
        return r;
    }

    Result<BrineNativeShellRecord> spawn(Backend b, NativeSpawnRequest r, SpawnRecordMetadata m = {}) const {
        switch (b) {
            case Backend::Proc: return manager->spawn_proc_with_metadata_blocking(std::move(r), std::move(m));
            case Backend::Pipe: return manager->spawn_pipe_with_metadata_blocking(std::move(r), std::move(m));
            case Backend::Pty: return manager->spawn_pty_with_metadata_blocking(std::move(r), std::move(m));
        }
        // Reached only for a value outside the three enumerators.
        return fail("no such backend");
    }

    std::optional<BrineNativeShellRecord> shell(const std::string& id) const {
        auto r = manager->get_shell(id);
        // Returns nullopt both when the lookup fails and when no shell has that id.
        if (!r || !*r) return std::nullopt;
        return **r;
    }

    // Polls the recorded status until it reads Exited, giving up after `limit` (3 s by default).
    bool exited_within(const std::string& id, std::chrono::milliseconds limit = 3000ms) const {
        return eventually(
            [&] {
                auto r = shell(id);
                return r && r->status == BrineNativeShellStatus::Exited;
            },
            limit);
    }

    // A duplicate of the shell's direct output descriptor (pipe read end or
    // terminal master), as the asynchronous reader takes it.
    UniqueFd output_fd(const std::string& id) const {
        // The shared pointer is copied while `state_mutex` is held, and the output's own mutex is
        // taken only after that lock is released, so the two locks are never held together.
        std::shared_ptr<brine::detail::DirectOutput> out;
        {
            auto& tables = *manager->core().tables;
            std::lock_guard lock(tables.state_mutex);
            auto it = tables.state.entries.find(id);
            if (it == tables.state.entries.end()) return {};
            out = it->second.output;
        }
        if (!out) return {};
        std::lock_guard lock(out->mutex);
        // The duplicate is close-on-exec, so children spawned later do not inherit it; it can also
        // be closed without affecting the reader's own descriptor.
        return UniqueFd(::fcntl(out->reader.get(), F_DUPFD_CLOEXEC, 0));
    }

    // Reads the shell's direct output until it holds `want` or `limit` passes;
    // then keeps reading for `settle` to catch anything that follows.
    std::string read_output(const std::string& id, std::string_view want, std::chrono::milliseconds limit = 3000ms,
                            std::chrono::milliseconds settle = 0ms) const {
        auto fd = output_fd(id);
        std::string got;
        if (!fd) return got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        bool found = false;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            pollfd p{fd.get(), POLLIN, 0};
            // Rounds the time left up, so that 0.4 ms left becomes a 1 ms poll rather than a 0 ms
            // poll that would return at once and spin.
            const int left = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
            // On a timeout or an interrupted poll, the loop goes back to the deadline check.
            if (::poll(&p, 1, left) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
            // Once `want` appears, the deadline becomes now plus `settle`; with the default 0 ms,
            // the next deadline check ends the loop. For example, `settle` = 200 ms keeps
            // collecting bytes for another 0.2 s.
            if (!found && got.find(want) != std::string::npos) {
                found = true;
                deadline = std::chrono::steady_clock::now() + settle;
            }
        }
        return got;
    }

    std::filesystem::path dir;
    brine::BrineNativeStore store;
    std::optional<BrineNativeManager> manager;
};

}  // namespace zel::test::shells
