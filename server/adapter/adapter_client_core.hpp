// Inside the adapter client (not for callers): the state a client shares with
// its writer task and its output readers, and the entry points of the readers.
//
//   adapter_client.cpp   start, requests, the pending table, the writer, shutdown
//   adapter_output.cpp   the stdout reader (replies and notifications) and the
//                        stderr reader
//   adapter_brine.cpp    the pipe transport of the native process framework:
//                        its start, its reader and its end
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "adapter_protocol/adapter_codec.hpp"
#include "base/notifier.hpp"
#include "base/process.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/adapter/adapter_client.hpp"

namespace zel::server {

// A slot that carries one value from one sender to one waiter. Completions
// are posted to the waiter's own executor, so the sender (a reader on another
// thread) never runs the waiter's code; the wait is cancellable per operation,
// which the `||` of awaitable operators relies on.
template <class T>
class Oneshot {
public:
    enum class Outcome { value, closed, cancelled };

    // False when a value was set already or the slot was closed.
    bool set(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_ || closed_) return false;
            value_.emplace(std::move(value));
        }
        notifier_->notify();
        return true;
    }
    // The sender gives up without a value.
    void close() {
        {
            std::lock_guard lock(mutex_);
            if (value_ || closed_) return;
            closed_ = true;
        }
        notifier_->notify();
    }

    boost::asio::awaitable<Outcome> wait() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (value_) co_return Outcome::value;
                if (closed_) co_return Outcome::closed;
            }
            if (co_await notifier_->wait()) co_return Outcome::cancelled;
        }
    }
    // The value, once `wait` said there is one.
    T take() {
        std::lock_guard lock(mutex_);
        return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    bool closed_ = false;
    std::shared_ptr<Notifier> notifier_ = Notifier::make();
};

// What a request waits for: the adapter's result or error reply, or the
// failure that kept its frame from going out.
using AdapterReply = std::variant<AdapterJson, jsonrpc::RpcError, Error>;
using AdapterReplySlot = Oneshot<AdapterReply>;

// Where the writer reports how a job went. A request's frame that fails, or
// that the writer never takes, completes the request's reply slot with the
// failure; one that goes out reports nothing. So a request waits on its reply
// slot alone, and a frame written wakes nobody. The closing of stdin reports
// to no one.
class AdapterWriteDone {
public:
    AdapterWriteDone() = default;
    explicit AdapterWriteDone(std::shared_ptr<AdapterReplySlot> reply) : reply_(std::move(reply)) {}

    void set(Result<> written) {
        if (reply_ && !written) reply_->set(std::move(written.error()));
    }
    // The writer task ended before it wrote the frame.
    void close() {
        if (reply_) reply_->set(Error("writer task ended").context("adapter writer task failed"));
    }

private:
    std::shared_ptr<AdapterReplySlot> reply_;
};

// One frame waiting for the writer, or the request to close stdin.
struct AdapterWriteJob {
    adapter_protocol::Bytes frame;
    // The bytes of the frame already written (by the enqueueing caller, when
    // the pipe took only part of it at once).
    std::size_t written = 0;
    bool close = false;
    AdapterWriteDone done;
};

// A child that the native process framework runs as a pipe shell: frames go
// to its stdin through the framework, and the framework ends it. Set on the
// client at its start, before any task runs; none for a direct child.
class AdapterPipeTransport {
public:
    virtual ~AdapterPipeTransport() = default;
    // Starts writing the bytes whole to the shell's stdin, without waiting:
    // the outcome when the write ended at once (as it does while the pipe has
    // room), nothing when it was left open for `finish_write`.
    virtual std::optional<Result<>> start_write(std::string bytes) = 0;
    // Finishes the write `start_write` left open (on the blocking pool).
    virtual boost::asio::awaitable<Result<>> finish_write() = 0;
    // The client has finished: the shell is stopped in the background, so a
    // replacement never runs next to it.
    virtual void retire(const boost::asio::any_io_executor& ex) = 0;
    // The pipe side of the shutdown: the shell is terminated and its end
    // awaited within `limit`. Never fails; failures are logged.
    virtual boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit) = 0;
};

struct AdapterClient::Core : std::enable_shared_from_this<Core> {
    Core(boost::asio::any_io_executor e, adapter_protocol::Codec c, AdapterEventSink s, AdapterClientLimits l)
        : ex(std::move(e)), codec(c), sink(std::move(s)), limits(l) {}

    const boost::asio::any_io_executor ex;
    const adapter_protocol::Codec codec;
    const AdapterEventSink sink;
    const AdapterClientLimits limits;
    std::atomic<std::int64_t> next_id{1};

    // ---- pending requests

    // Records a request before its frame is written, so its reply always
    // finds it. Fails once the client has finished (with -32000 and the
    // reason), when the table is at its bound, and when `caller` (not
    // empty) holds its share of the table already.
    Result<> record_pending(const jsonrpc::RequestId& id, std::shared_ptr<AdapterReplySlot> slot,
                            const std::string& caller);
    // Forgets a request whose frame failed or whose caller gave up.
    void forget(const jsonrpc::RequestId& id);
    // The slot of a reply's request, taken out of the table; none for an
    // id that is not pending. Every reply counts as the child answering.
    std::shared_ptr<AdapterReplySlot> take_pending(const jsonrpc::RequestId& id);
    bool is_finished() const;

    // Starts the task that finishes the client when the child answers
    // nothing for the silence limit while requests wait; once, at the start.
    void start_watchdog();

    // ---- writing

    // Queues a frame and makes sure a writer task runs; fails when the queue
    // is at its byte bound.
    Result<> enqueue(std::shared_ptr<AdapterWriteJob> job);
    // Queues the closing of stdin after every frame queued before; never
    // refused.
    std::shared_ptr<AdapterWriteJob> enqueue_close();

    // ---- the end

    // The client is done: fail what waits with -32000 and the reason (later
    // requests fail at once with the same), and stop a child that still runs
    // (SIGTERM, then SIGKILL after a grace period). The first reason stays.
    void finish(const std::string& reason);

    // The child and the parent's end of its stdin; once, at the start,
    // before any task runs.
    void adopt(process::Child child, boost::asio::posix::stream_descriptor in);
    std::optional<process::Child> child_copy() const;
    // Takes the child out for shutdown; the client no longer stops it.
    std::optional<process::Child> take_child();

    // The pipe shell's transport; once, at the start, before any task runs.
    void adopt_pipe(std::shared_ptr<AdapterPipeTransport> transport) { pipe = std::move(transport); }
    const std::shared_ptr<AdapterPipeTransport>& pipe_transport() const { return pipe; }

private:
    // The time left before the child counts as hung (zero or less: it is);
    // none once the client has finished.
    std::optional<std::chrono::steady_clock::duration> silence_left() const;
    static boost::asio::awaitable<void> watch(std::weak_ptr<Core> weak);

    void start_writer_locked(bool& start);
    bool write_at_once(const std::shared_ptr<AdapterWriteJob>& job);
    static boost::asio::awaitable<void> writer(std::shared_ptr<Core> self);
    boost::asio::awaitable<void> write_batch(std::vector<std::shared_ptr<AdapterWriteJob>>& batch);
    void close_stdin();
    static boost::asio::awaitable<void> retire(process::Child child);

    struct Pending {
        std::shared_ptr<AdapterReplySlot> slot;
        // The client it is made for; empty for the server's own.
        std::string caller;
    };
    // Takes a request out of the table and gives its caller's place back.
    std::shared_ptr<AdapterReplySlot> erase_pending_locked(
        std::unordered_map<jsonrpc::RequestId, Pending>::iterator it);

    mutable std::mutex pending_mutex;
    std::unordered_map<jsonrpc::RequestId, Pending> pending;
    // Places each caller holds in `pending`; a caller with none has no entry.
    std::unordered_map<std::string, std::size_t> pending_by_caller;
    std::optional<std::string> finished;
    // The last reply, or the recording of a request into an empty table.
    std::chrono::steady_clock::time_point quiet_since = std::chrono::steady_clock::now();

    // Frames go out through one writer at a time, in queue order, so frames
    // never interleave: the task, which runs while the queue has jobs, or the
    // caller that found it idle and the queue empty and writes its frame at
    // once (`writer_running` is set meanwhile).
    std::mutex write_mutex;
    std::deque<std::shared_ptr<AdapterWriteJob>> writes;
    // Frame bytes queued or in the batch being written.
    std::size_t unwritten_bytes = 0;
    bool writer_running = false;
    // Touched only by the writer (and by the start, before any); its
    // descriptor is non-blocking, so a write at once never waits.
    std::optional<boost::asio::posix::stream_descriptor> stdin_pipe;

    std::shared_ptr<AdapterPipeTransport> pipe;
    boost::asio::awaitable<void> write_pipe_batch(std::vector<std::shared_ptr<AdapterWriteJob>>& batch);

    // The direct child until shutdown takes it out; retired once.
    mutable std::mutex child_mutex;
    std::optional<process::Child> child;
    bool retired = false;
};

// The readers of the child's output, each a task of its own until the stream
// ends. The stdout reader finishes the client when its output ends or breaks.
boost::asio::awaitable<void> read_adapter_stdout(std::shared_ptr<AdapterClient::Core> core,
                                                 boost::asio::posix::stream_descriptor out);
boost::asio::awaitable<void> read_adapter_stderr(AdapterEventSink sink, boost::asio::posix::stream_descriptor err);
// Handles the envelopes one read completed, as every transport's reader does;
// false when the stream failed (the client is then finished).
boost::asio::awaitable<bool> handle_adapter_output(AdapterClient::Core& core, adapter_protocol::Decoded decoded);

// "adapter RPC error {code}: {message}".
std::string adapter_rpc_error_text(const jsonrpc::RpcError& e);
// An I/O error as the rest of the host reports it.
Error adapter_io_error(const boost::system::error_code& ec);
// The params of the event that reports a failed or broken output stream.
AdapterJson adapter_error_params(const Error& e);

}  // namespace zel::server
