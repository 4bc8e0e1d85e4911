// The native process framework's one handle: `BrineNativeManager`.
//
// A manager owns the table of live native shells, their output subscriptions,
// the asynchronous stdout readers, the lifecycle broadcast, the reactor thread
// that reads registered output and reaps children, the runtime store and the
// framework environment, and the slot of the parent peer connection. Copies
// are equal handles to the same manager; the framework's threads end (and are
// joined) when the last copy goes, so drop the last copy on a blocking-pool
// thread, never on an I/O thread.
//
// Operations whose names end in `_blocking` make blocking calls (files,
// process start, waits of up to about a second): run them on the blocking
// pool. The asynchronous ones run on the caller's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "brine_framework/channels.hpp"
#include "brine_framework/native_env.hpp"
#include "brine_framework/native_store.hpp"
#include "brine_framework/proc_table.hpp"
#include "brine_framework/shell_record.hpp"
#include "brine_framework/shell_spec.hpp"

namespace zel::brine {

namespace detail {
struct ManagerCore;
struct PeerSlot;
struct NativeShellEntry;
struct InputWriter;
struct AsyncDirectOutput;
}  // namespace detail

enum class BrineNativeLifecycleKind { Spawned = 0, Updated = 1, Exited = 2 };

struct BrineNativeLifecycleEvent {
    BrineNativeLifecycleKind kind = BrineNativeLifecycleKind::Spawned;
    std::string shell_id;
    BrineNativeShellRecord record;
};

// How many lifecycle events a receiver may fall behind before it loses the
// oldest.
inline constexpr size_t kLifecycleCapacity = 1024;

struct BrineNativePipeState {
    std::string shell_id;
    std::string backend;
    uint32_t pid = 0;
    BrineNativeShellStatus status = BrineNativeShellStatus::Running;
    BrineNativeShellCapabilities capabilities;
    bool stdin_open = false;
    uint64_t stdout_log_bytes = 0;
    uint64_t stderr_log_bytes = 0;
};

enum class BrineNativeOutputStream { Stdout = 0, Stderr = 1 };
// "Stdout" or "Stderr".
std::string_view output_stream_name(BrineNativeOutputStream stream);

struct BrineNativeOutputChunk {
    std::string shell_id;
    BrineNativeOutputStream stream = BrineNativeOutputStream::Stdout;
    std::string bytes;  // one read, at most 65,536 bytes
    uint64_t dropped_before = 0;
};

// One subscriber's bounded queue of output chunks for one shell and stream.
class BrineNativeOutputSubscription {
public:
    BrineNativeOutputSubscription() = default;
    BrineNativeOutputSubscription(ChannelReceiver<BrineNativeOutputChunk> receiver)
        : receiver_(std::move(receiver)) {}

    // The next chunk; nothing once the subscriber was cut off (after the
    // chunks queued before that) or cancelled. Blocks the calling thread.
    std::optional<BrineNativeOutputChunk> recv() { return receiver_.recv(); }
    // As `recv`, with a time limit (nothing and `timed_out()` when it passes).
    std::optional<BrineNativeOutputChunk> recv_for(std::chrono::steady_clock::duration limit) {
        return receiver_.recv_for(limit);
    }
    bool timed_out() const { return receiver_.timed_out(); }
    // Ends a waiting `recv` from another thread.
    ChannelCanceller<BrineNativeOutputChunk> cancel_sender() const { return receiver_.canceller(); }

private:
    ChannelReceiver<BrineNativeOutputChunk> receiver_;
};

// A write of bytes to a shell's stdin that starts without waiting, for I/O
// threads. From its first byte until its last it holds the shell's input, so
// no other write lands inside it.
class BrineNativeInputWrite {
public:
    BrineNativeInputWrite(std::shared_ptr<detail::InputWriter> input, std::string bytes);
    BrineNativeInputWrite(BrineNativeInputWrite&&) noexcept;
    BrineNativeInputWrite& operator=(BrineNativeInputWrite&&) = delete;
    // Lets the input go; bytes not yet written are not.
    ~BrineNativeInputWrite();

    // Writes what the input takes at once, never waiting (another write
    // under way counts as no room): true when every byte is written.
    Result<bool> write_now();
    // Writes the rest, waiting for the input and for room (blocking).
    Result<> finish_blocking();

private:
    std::shared_ptr<detail::InputWriter> input_;
    std::string bytes_;
    size_t written_ = 0;
    bool held_ = false;
};

// What a spawn starts.
struct NativeSpawnRequest {
    std::vector<std::string> command;
    std::string label;
    std::string spec_id;
    std::vector<std::string> subgroups;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> log_dir;
    EnvMap env;
    BrineNativePtyMode pty_mode = BrineNativePtyMode::Interactive;
};

// Values that go into the record unchanged.
struct SpawnRecordMetadata {
    EnvMap env_overrides;
    nlohmann::json ui = nlohmann::json::object();
    nlohmann::json debug = nlohmann::json::object();
    nlohmann::json log_codecs = nlohmann::json::object();
    std::optional<std::string> parent_shell_id;
};

// The caller's overrides of a shellspec.
struct ShellspecSpawnOptions {
    std::optional<std::string> label;
    std::optional<std::string> spec_id;
    std::optional<std::vector<std::string>> subgroups;
    EnvMap env;
    std::optional<nlohmann::json> ui;
    std::optional<nlohmann::json> debug;
    std::optional<std::string> parent_shell_id;
};

// A probe's time limit: 30 s for a timeout that is not finite or not
// positive, else the timeout, at most a day.
std::chrono::nanoseconds readiness_timeout(double seconds);

class BrineNativeManager {
public:
    // Store from the map (its error as is), environment with the store's
    // secret, the parent peer when the map asks for one.
    static Result<BrineNativeManager> try_with_env_map(const EnvMap& vars);
    static BrineNativeManager with_store_and_env_options(BrineNativeStore store, BrineNativeEnv env,
                                                         bool peer_option);

    BrineNativeManager(const BrineNativeManager&) = default;
    BrineNativeManager(BrineNativeManager&&) noexcept = default;
    BrineNativeManager& operator=(const BrineNativeManager&) = default;
    BrineNativeManager& operator=(BrineNativeManager&&) noexcept = default;
    ~BrineNativeManager();

    const BrineNativeStore& store() const;
    const BrineNativeEnv& env() const;

    // Lifecycle events sent from now on.
    BroadcastReceiver<BrineNativeLifecycleEvent> subscribe_lifecycle() const;

    // ---- shell table -------------------------------------------------------
    Result<std::string> next_shell_id() const;
    // An earlier entry under the same id is replaced and released.
    Result<> insert_entry(const std::string& id, detail::NativeShellEntry entry) const;
    Result<std::optional<BrineNativeShellRecord>> get_shell(std::string_view id) const;
    Result<std::optional<BrineNativePipeState>> get_pipe_state(std::string_view id) const;
    Result<std::string> live_shell_backend(std::string_view id) const;
    void publish_lifecycle(BrineNativeLifecycleKind kind, BrineNativeShellRecord record) const;
    Result<> mark_record_exited(const BrineNativeShellRecord& record, std::optional<int32_t> exit_code) const;

    // Helpers of the spawning backends.
    EnvMap merged_child_env(const EnvMap& vars) const;
    static std::shared_ptr<detail::InputWriter> boxed_writer(UniqueFd fd);
    static Result<> set_nonblocking(int fd);
    static std::string infer_backend_from_flags(bool uses_pty, bool uses_pipes);

    // ---- output ------------------------------------------------------------
    Result<std::optional<BrineNativeOutputSubscription>> subscribe_output(std::string_view id,
                                                                          BrineNativeOutputStream stream,
                                                                          size_t capacity) const;
    // The shell's stdout reader, made on first use on `ex`; it is bound to
    // that executor's io_context, which must outlive the manager.
    Result<std::shared_ptr<detail::AsyncDirectOutput>> async_stdout_output(std::string_view id,
                                                                           const boost::asio::any_io_executor& ex) const;
    // Waits for the shell's stdout, reads up to `max_chunks` reads of 64 KiB,
    // logs them and hands them to subscribers; an empty list is the end.
    boost::asio::awaitable<Result<std::vector<std::string>>> read_stdout_available(std::string id,
                                                                                   size_t max_chunks) const;

    // ---- input and termination ----------------------------------------------
    Result<bool> write_blocking(std::string_view id, std::string_view bytes) const;
    Result<> write_to_pipe_blocking(std::string_view id, std::string_view bytes) const;
    // A write to the shell's stdin to start on an I/O thread; fails as
    // `write_to_pipe_blocking` does for a shell that is gone or has no stdin.
    Result<BrineNativeInputWrite> input_write(std::string_view id, std::string bytes) const;
    Result<BrineShellInputResult> write_to_shell_blocking(std::string_view id, std::string_view bytes,
                                                          bool append_newline) const;
    Result<bool> send_stdin_eof_blocking(std::string_view id) const;
    Result<BrineShellInputResult> send_shell_eof_blocking(std::string_view id) const;
    Result<bool> terminate_shell_blocking(std::string_view id) const;
    Result<> terminate_shell_strict_blocking(std::string_view id) const;
    boost::asio::awaitable<Result<>> terminate_shell(std::string id) const;
    // Undoes a start that failed after its child began: SIGKILL, wait (at
    // most `limit`) until the reactor has reaped it, then remove the entry,
    // so the caller can fall back without leaving a second child behind.
    Result<> discard_shell_blocking(std::string_view id, std::chrono::milliseconds limit) const;

    // ---- spawning ------------------------------------------------------------
    Result<BrineNativeShellRecord> spawn_proc_with_metadata_blocking(NativeSpawnRequest request,
                                                                     SpawnRecordMetadata metadata) const;
    Result<BrineNativeShellRecord> spawn_pipe_with_metadata_blocking(NativeSpawnRequest request,
                                                                     SpawnRecordMetadata metadata) const;
    Result<BrineNativeShellRecord> spawn_pty_with_metadata_blocking(NativeSpawnRequest request,
                                                                    SpawnRecordMetadata metadata) const;
    Result<BrineNativeShellRecord> spawn_rendered_shellspec_with_options_blocking(
        RenderedShellSpec spec, std::optional<std::filesystem::path> log_dir, ShellspecSpawnOptions options) const;
    Result<BrineNativeShellRecord> spawn_rendered_shellspec_with_log_dir_blocking(
        RenderedShellSpec spec, std::optional<std::filesystem::path> log_dir) const;

    // ---- internals shared by the framework's own files ------------------------
    detail::ManagerCore& core() const { return *core_; }
    const std::shared_ptr<detail::PeerSlot>& peer_slot() const { return peer_; }
    // A handle to the same manager whose peer slot is a new, empty one: what
    // the peer's own threads hold, so they never keep the peer alive.
    BrineNativeManager with_detached_peer_slot() const;

private:
    BrineNativeManager(std::shared_ptr<detail::ManagerCore> core, std::shared_ptr<detail::PeerSlot> peer)
        : core_(std::move(core)), peer_(std::move(peer)) {}

    std::shared_ptr<detail::ManagerCore> core_;
    // Declared after `core_` so it is released first: the peer's threads hold
    // handles to the core and end when the peer is dropped.
    std::shared_ptr<detail::PeerSlot> peer_;
};

// Applies a terminal mode: raw (cfmakeraw, applied at once) or unchanged.
Result<> apply_pty_mode(int fd, BrineNativePtyMode mode);

}  // namespace zel::brine
