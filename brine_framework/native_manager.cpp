// The manager handle: construction, the shell table, lookups, lifecycle
// events and exit marking.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "brine_framework/native_internal.hpp"

namespace zel::brine {

using detail::ManagerCore;
using detail::NativeShellEntry;

namespace {

// Ids are unique across every manager of the process, even two made in the
// same millisecond.
std::atomic<uint64_t> g_shell_ids{0};

// Records that a killed earlier run left "running" are marked exited, so
// nobody waits on or signals a process that is gone (or whose pid another
// process now has). Live ones may belong to another server sharing this
// runtime and are left alone.
void mark_stale_records_exited(const BrineNativeStore& store) {
    std::error_code ec;
    std::filesystem::directory_iterator shells(store.meta_dir, ec), end;
    for (; !ec && shells != end; shells.increment(ec)) {
        const std::string id = shells->path().filename().string();
        auto path = store.record_path_for(id);
        if (!path) continue;
        auto stored = load_stored_record(*path);
        if (!stored || stored->stored_status != BrineNativeShellStatus::Running) continue;
        auto& record = stored->record;
        const uint32_t pid = stored->stored_pid;
        if (pid != 0 && process_alive(pid) && process_started_with_record(pid, record.created_at_ms)) continue;
        record.status = BrineNativeShellStatus::Exited;
        record.exit_code = std::nullopt;
        record.updated_at_ms = now_ms();
        (void)persist_record(record, *path);
    }
}

// How long a manager being dropped waits, in all, for the children it kills.
constexpr auto kDropReapLimit = std::chrono::seconds(2);

// The manager is going and its shells go with it: every child still running
// is killed (with its group), reaped within one shared limit, and its exit
// recorded and published as the reactor records one, so no record is left
// "running" for the next start-up to find. Runs after the reactor is joined:
// nobody else reaps or records any more.
void end_shells_of_dropped_manager(detail::SharedTables& tables) {
    std::map<std::string, NativeShellEntry, std::less<>> entries;
    {
        std::lock_guard lock(tables.state_mutex);
        entries.swap(tables.state.entries);
    }
    std::vector<NativeShellEntry*> killed;
    for (auto& [id, entry] : entries) {
        if (!entry.child || entry.record.status == BrineNativeShellStatus::Exited) continue;
        std::lock_guard lock(entry.child->mutex);
        auto ended = entry.child->child.try_wait();
        if (ended && !*ended) {
            (void)entry.child->child.kill_group(SIGKILL);
            (void)entry.child->child.kill(SIGKILL);
        }
        killed.push_back(&entry);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDropReapLimit;
    for (NativeShellEntry* entry : killed) {
        std::optional<process::ExitStatus> status;
        {
            std::lock_guard lock(entry->child->mutex);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto reaped = entry->child->child.wait_blocking(std::max(left, std::chrono::milliseconds(0)));
            if (reaped) status = *reaped;
        }
        auto& record = entry->record;
        record.status = BrineNativeShellStatus::Exited;
        // A child not reaped in time was still sent the kill: no code known.
        record.exit_code = status ? std::optional<int32_t>(status->signal != 0 ? -1 : status->code) : std::nullopt;
        record.updated_at_ms = now_ms();
        (void)persist_record(record, entry->record_path);
        tables.lifecycle.send(BrineNativeLifecycleEvent{BrineNativeLifecycleKind::Exited, record.id, record});
    }
    // The entries' descriptors and logs are let go of here, outside the lock.
}

bool env_switch(const EnvMap& vars, const char* name) {
    auto it = vars.find(name);
    return it != vars.end() && truthy_value(it->second);
}

}  // namespace

std::string_view output_stream_name(BrineNativeOutputStream stream) {
    return stream == BrineNativeOutputStream::Stdout ? "Stdout" : "Stderr";
}

namespace detail {

ManagerCore::ManagerCore(BrineNativeStore store_in, BrineNativeEnv env_in)
    : tables(std::make_shared<SharedTables>()), store(std::move(store_in)), env(std::move(env_in)) {
    store.remove_stray_record_temps();
    mark_stale_records_exited(store);
    reactor = std::make_unique<NativeRuntimeReactor>(tables);
}

ManagerCore::~ManagerCore() {
    reactor.reset();
    end_shells_of_dropped_manager(*tables);
}

bool parent_peer_requested(const BrineNativeEnv& env) {
    if (env.child_extra.empty()) return false;
    const bool child = env_switch(env.child_extra, "CAIRN_KLV_CHILD") || env_switch(env.child_extra, "KLVCHILD");
    return child && !env_switch(env.child_extra, "CAIRN_DISABLE_KLV_SOCKETIO_PEER");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction and handles

Result<BrineNativeManager> BrineNativeManager::try_with_env_map(const EnvMap& vars) {
    auto store = BrineNativeStore::from_env_map(vars);
    if (!store) return fail(std::move(store.error()));
    auto env = BrineNativeEnv::from_env_map_with_secret(vars, store->secret);
    return with_store_and_env_options(std::move(*store), std::move(env), true);
}

BrineNativeManager BrineNativeManager::with_store_and_env_options(BrineNativeStore store, BrineNativeEnv env,
                                                                  bool peer_option) {
    const bool start_peer = peer_option && detail::parent_peer_requested(env);
    BrineNativeManager manager(std::make_shared<ManagerCore>(std::move(store), std::move(env)),
                               std::make_shared<detail::PeerSlot>());
    if (start_peer) detail::start_parent_peer(manager);
    return manager;
}

BrineNativeManager::~BrineNativeManager() = default;

const BrineNativeStore& BrineNativeManager::store() const { return core_->store; }
const BrineNativeEnv& BrineNativeManager::env() const { return core_->env; }

BroadcastReceiver<BrineNativeLifecycleEvent> BrineNativeManager::subscribe_lifecycle() const {
    return core_->tables->lifecycle.subscribe();
}

BrineNativeManager BrineNativeManager::with_detached_peer_slot() const {
    return BrineNativeManager(core_, std::make_shared<detail::PeerSlot>());
}

// ---------------------------------------------------------------------------
// Shell table

Result<std::string> BrineNativeManager::next_shell_id() const {
    auto& t = *core_->tables;
    std::lock_guard lock(t.state_mutex);
    const uint64_t counter = ++t.state.shell_counter;
    const uint64_t global = g_shell_ids.fetch_add(1) + 1;
    return "brn_" + millis_text(now_ms()) + "_" + std::to_string(::getpid()) + "_" + std::to_string(global) + "_" +
           std::to_string(counter);
}

Result<> BrineNativeManager::insert_entry(const std::string& id, NativeShellEntry entry) const {
    auto& t = *core_->tables;
    {
        std::lock_guard lock(t.state_mutex);
        auto [it, inserted] = t.state.entries.try_emplace(id, std::move(entry));
        if (!inserted) std::swap(it->second, entry);
    }
    // A replaced entry's handles are let go of here, outside the lock.
    return {};
}

Result<std::optional<BrineNativeShellRecord>> BrineNativeManager::get_shell(std::string_view id) const {
    auto& t = *core_->tables;
    {
        std::lock_guard lock(t.state_mutex);
        if (auto it = t.state.entries.find(id); it != t.state.entries.end()) return it->second.record;
    }
    auto path = core_->store.record_path_for(id);
    if (!path) return std::optional<BrineNativeShellRecord>();
    std::error_code ec;
    const auto status = std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(status)) return std::optional<BrineNativeShellRecord>();
    auto record = load_persisted_record(*path);
    if (!record) return fail(std::move(record.error()));
    return std::optional<BrineNativeShellRecord>(std::move(*record));
}

Result<std::optional<BrineNativePipeState>> BrineNativeManager::get_pipe_state(std::string_view id) const {
    auto& t = *core_->tables;
    BrineNativeShellRecord record;
    bool stdin_open = false;
    {
        std::lock_guard lock(t.state_mutex);
        auto it = t.state.entries.find(id);
        if (it == t.state.entries.end()) return std::optional<BrineNativePipeState>();
        const auto& entry = it->second;
        if (entry.record.backend != "pipe" && entry.record.backend != "pty") return std::optional<BrineNativePipeState>();
        record = entry.record;
        stdin_open = entry.stdin_writer != nullptr && record.status == BrineNativeShellStatus::Running;
    }
    BrineNativePipeState state;
    state.shell_id = record.id;
    state.backend = record.backend;
    state.pid = record.pid;
    state.status = record.status;
    state.capabilities = record.capabilities;
    state.stdin_open = stdin_open;
    state.stdout_log_bytes = file_len(record.stdout_log);
    state.stderr_log_bytes = file_len(record.stderr_log);
    return std::optional<BrineNativePipeState>(std::move(state));
}

Result<std::string> BrineNativeManager::live_shell_backend(std::string_view id) const {
    auto& t = *core_->tables;
    std::lock_guard lock(t.state_mutex);
    auto it = t.state.entries.find(id);
    if (it == t.state.entries.end()) return fail("native shell " + std::string(id) + " not found or not live");
    if (it->second.record.status == BrineNativeShellStatus::Exited)
        return fail("native shell " + std::string(id) + " is not running");
    return it->second.record.backend;
}

void BrineNativeManager::publish_lifecycle(BrineNativeLifecycleKind kind, BrineNativeShellRecord record) const {
    BrineNativeLifecycleEvent event{kind, record.id, std::move(record)};
    core_->tables->lifecycle.send(std::move(event));
}

Result<> BrineNativeManager::mark_record_exited(const BrineNativeShellRecord& record,
                                                std::optional<int32_t> exit_code) const {
    auto& t = *core_->tables;
    {
        std::lock_guard lock(t.state_mutex);
        if (auto it = t.state.entries.find(record.id); it != t.state.entries.end()) {
            auto& entry = it->second;
            entry.record.status = BrineNativeShellStatus::Exited;
            entry.record.exit_code = exit_code;
            entry.record.updated_at_ms = now_ms();
            // The table keeps the exit even when the file cannot be written.
            // Published under the state lock, as the reactor does.
            ZEL_TRY(persist_record(entry.record, entry.record_path));
            publish_lifecycle(BrineNativeLifecycleKind::Exited, entry.record);
            return {};
        }
    }
    BrineNativeShellRecord copy = record;
    copy.status = BrineNativeShellStatus::Exited;
    copy.exit_code = exit_code;
    copy.updated_at_ms = now_ms();
    ZEL_TRY(persist_record(copy, copy.record_path));
    publish_lifecycle(BrineNativeLifecycleKind::Exited, std::move(copy));
    return {};
}

// ---------------------------------------------------------------------------
// Helpers of the spawning backends

EnvMap BrineNativeManager::merged_child_env(const EnvMap& vars) const {
    EnvMap out = core_->env.child_env_overlay();
    for (const auto& [name, value] : vars) out[name] = value;
    return out;
}

std::shared_ptr<detail::InputWriter> BrineNativeManager::boxed_writer(UniqueFd fd) {
    auto writer = std::make_shared<detail::InputWriter>();
    writer->fd = std::move(fd);
    writer->nonblocking = writer->fd && set_nonblocking(writer->fd.get()).has_value();
    return writer;
}

Result<> BrineNativeManager::set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail(Error::from_errno(errno));
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::from_errno(errno));
    return {};
}

std::string BrineNativeManager::infer_backend_from_flags(bool uses_pty, bool uses_pipes) {
    if (uses_pipes) return "pipe";
    if (uses_pty) return "pty";
    return "proc";
}

}  // namespace zel::brine
