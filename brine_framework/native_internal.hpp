// What the framework's own files share behind `BrineNativeManager`: the shell
// table and its entries, the reactor handle, the output subscriptions and the
// log writer. Nothing outside brine_framework/ includes this.
//
// Lock order: `ManagerCore::state_mutex` is never held while an entry's child
// or output mutex or its input's permit is taken, nor while `subscriptions.mutex` or
// `async_mutex` is locked; take the shared handle under the state lock, unlock,
// then lock the handle. The lifecycle broadcast's own lock is taken under it:
// an exit is published under the state lock, so whoever sees a shell exited
// in the table finds its event already sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "brine_framework/channels.hpp"
#include "brine_framework/native_manager.hpp"

namespace zel::brine {
class BrineNativePeer;
}

namespace zel::brine::detail {

using Clock = std::chrono::steady_clock;

// Size of every log writer's buffer and of the flush threshold.
inline constexpr size_t kLogBufferBytes = 262'144;
// One chunk of output, the most one read of an output descriptor hands to
// subscribers as one piece.
inline constexpr size_t kReadChunkBytes = 65'536;
// A log file that reaches this size is renamed to "<name>.1" (replacing an
// older one) and started afresh, so a chatty shell cannot fill the disk.
inline constexpr uint64_t kLogCapBytes = 64ull * 1024 * 1024;

// A buffered, size-capped writer of one output log. A write or flush error
// never stops the output itself: it prints one line on standard error and the
// log stops taking bytes (`failed()`), while readers and subscribers go on.
class OutputLog {
public:
    // No file: takes no bytes and reads as failed (so does a moved-from log);
    // lets a `DirectOutput` be made before its log is opened.
    OutputLog();
    // Opens `path` for writing, created 0600, truncated or appended to.
    static Result<OutputLog> open(const std::filesystem::path& path, bool truncate);

    OutputLog(OutputLog&&) noexcept;
    OutputLog& operator=(OutputLog&&) noexcept;
    ~OutputLog();  // flushes what is buffered, best effort

    void append(std::string_view bytes);
    // The pieces in order, as one append each would take them, but written
    // without copying when they do not fit the buffer.
    void append(std::span<const std::string_view> pieces);
    // Whether appending `n` more bytes stays in the buffer (no file I/O): a
    // caller on an I/O thread may then append in place.
    bool fits_in_buffer(size_t n) const;
    // Writes the buffer to the file (no fsync).
    void flush();
    bool failed() const;
    const std::filesystem::path& path() const;
    // Lowers the rotation size (tests rotate without writing 64 MiB).
    void set_cap_bytes(uint64_t cap);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A shell's input: the write end of its stdin pipe (or a duplicate of a
// terminal master), non-blocking. One write holds the permit for its whole
// frame; a semaphore rather than a mutex, since a write begun without waiting
// on an I/O thread finishes, and lets go, on the blocking pool.
struct InputWriter {
    std::binary_semaphore permit{1};
    UniqueFd fd;
    // Whether `fd` is non-blocking, which writing without waiting needs.
    bool nonblocking = false;
    // Writes every byte (retrying short writes and EINTR, waiting for room
    // while the reader makes progress).
    Result<> write_all(std::string_view bytes);
};

// The spawned process; the reactor watches the same handle.
struct ChildHandle {
    std::mutex mutex;
    process::Child child;
};

// The synchronous output side of a pipe or terminal shell: the source from
// which its asynchronous stdout reader is made.
struct DirectOutput {
    std::mutex mutex;
    std::string shell_id;
    UniqueFd reader;  // non-blocking read end (pipe) or the terminal master
    OutputLog log;
    Clock::time_point last_flush = Clock::now();
    uint64_t pending_bytes = 0;
};

struct NativeShellEntry {
    BrineNativeShellRecord record;
    std::filesystem::path record_path;
    std::shared_ptr<ChildHandle> child;
    std::shared_ptr<InputWriter> stdin_writer;   // pipe and pty, until end of input
    std::shared_ptr<DirectOutput> output;        // pipe and pty
    std::shared_ptr<UniqueFd> resize_fd;         // pty
};

struct NativeManagerState {
    std::map<std::string, NativeShellEntry, std::less<>> entries;
    uint64_t shell_counter = 0;
};

struct OutputSubscriber {
    ChannelSender<BrineNativeOutputChunk> sender;
};

using OutputKey = std::pair<std::string, BrineNativeOutputStream>;

struct OutputSubscriptions {
    std::mutex mutex;
    std::map<OutputKey, std::vector<OutputSubscriber>> subscribers;
    std::map<OutputKey, uint64_t> dropped;
};

// The tables the reactor thread shares with every manager handle.
struct SharedTables {
    std::mutex state_mutex;
    NativeManagerState state;
    OutputSubscriptions subscriptions;
    std::atomic<uint64_t> subscriber_count{0};
    BroadcastSender<BrineNativeLifecycleEvent> lifecycle{kLifecycleCapacity};
};

// Hands bytes read from a shell to its subscribers (never waits on a queue;
// a full subscriber is cut off and counted in `dropped`). The chunks move to
// the last subscriber, so one subscriber costs no copy.
void broadcast_output_batch(SharedTables& tables, const std::string& shell_id, BrineNativeOutputStream stream,
                            std::vector<std::string> chunks);

// The reactor thread: reads registered output descriptors into their logs
// and subscribers, and reaps watched children, on a 25 ms cadence.
class NativeRuntimeReactor {
public:
    explicit NativeRuntimeReactor(std::shared_ptr<SharedTables> tables);
    // Closes the command channel and joins the thread. Streams still open are
    // released with a last best-effort write of their logs.
    ~NativeRuntimeReactor();
    NativeRuntimeReactor(const NativeRuntimeReactor&) = delete;
    NativeRuntimeReactor& operator=(const NativeRuntimeReactor&) = delete;

    // "native runtime reactor stopped" once the thread has ended.
    Result<> watch_child(std::string shell_id, std::shared_ptr<ChildHandle> child);
    Result<> register_log_stream(std::string shell_id, UniqueFd reader, OutputLog log,
                                 BrineNativeOutputStream stream);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The peer connection's slot.
struct PeerSlot {
    PeerSlot() = default;
    PeerSlot(const PeerSlot&) = delete;
    PeerSlot& operator=(const PeerSlot&) = delete;
    // Joins the start thread (one connection attempt, about 5 s at most),
    // then drops the peer, which joins the peer's own threads.
    ~PeerSlot();

    std::mutex mutex;
    std::shared_ptr<BrineNativePeer> peer;
    // The thread making the connection; it holds the slot only weakly.
    std::thread starter;
};

// Starts, in the background, the connection of `manager` to the host's KLV
// server; its construction calls this when the environment asks for a peer.
// The connected peer is stored in `manager.peer_slot()`.
void start_parent_peer(const BrineNativeManager& manager);

struct ManagerCore {
    ManagerCore(BrineNativeStore store, BrineNativeEnv env);
    // Joins the reactor, then kills the shells still running and records
    // their exits (on the blocking pool or a thread of the framework's own:
    // it waits up to 2 s for the killed children).
    ~ManagerCore();

    std::shared_ptr<SharedTables> tables;
    std::mutex async_mutex;
    std::map<std::string, std::shared_ptr<AsyncDirectOutput>, std::less<>> async_outputs;
    BrineNativeStore store;
    BrineNativeEnv env;
    // Last, so it is stopped and joined first.
    std::unique_ptr<NativeRuntimeReactor> reactor;
};

// Whether a manager with the peer option starts the parent peer: the
// environment marks this process as a child of the host's framework
// (CAIRN_KLV_CHILD, else KLVCHILD, truthy) and does not switch the peer off
// (CAIRN_DISABLE_KLV_SOCKETIO_PEER).
bool parent_peer_requested(const BrineNativeEnv& env);

}  // namespace zel::brine::detail
