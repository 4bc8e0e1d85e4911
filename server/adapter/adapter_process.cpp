/*
 * Runs the extension adapter as a child process (`python_bin -m` the adapter module) and talks to
 * it over its three pipes, with the event sink that the adapter's output feeds. A request gets a
 * reply slot in the shared `Core` under a fresh id, then its frame goes to a write queue that one
 * writer task at a time drains into the child's stdin. The stdout reader decodes replies, fills
 * the matching slots and publishes notifications to the sink, while the stderr reader copies lines
 * out and publishes them too. When stdout ends, `finish` fails every waiting request and retires
 * the child. `AdapterSupervisor` keeps one client, starts a new one once the old one's output has
 * ended, and refuses new starts after `shutdown`.
 */
#include "server/adapter/adapter_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/process.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "adapter_protocol/adapter_codec.hpp"

namespace zel::server {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Json = AdapterJson;
using adapter_protocol::Bytes;
using adapter_protocol::Codec;
using adapter_protocol::Decoder;
using boost::system::error_code;
using jsonrpc::RequestId;
using jsonrpc::RpcError;

constexpr std::string_view kTarget = "zel_server::adapter_process";
// Completion token that yields (error_code, result) tuples instead of throwing, so every read and
// write loop below checks `ec` itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* adapter_module = "stoa_server_rs.adapters.extension_adapter";
constexpr std::size_t stdout_chunk = 65536;
constexpr std::size_t stderr_chunk = 8192;
// A standard-error "line" longer than this is passed on in parts, so a child
// that never writes a line feed cannot make the reader's buffer grow forever.
constexpr std::size_t stderr_line_limit = 1 << 20;
// An stderr event carries at most this many characters of a line; the copy to our own stderr gets
// the whole line.
constexpr std::size_t stderr_event_chars = 4096;
// After the output ends, a child that is still running gets this long to go
// on SIGTERM before it is killed.
constexpr auto retire_grace = std::chrono::seconds(1);

// ---- Waiting primitives ---------------------------------------------------------
//
// Completions are posted to the waiter's own executor, so the waker (a reader
// on another thread or io_context) never runs the waiter's code. Waits are
// cancellable per operation (the `||` of awaitable operators relies on it).

// A slot that carries one value from one sender to one waiter.
template <class T>
class Oneshot {
public:
    // `value` once `set` won, `closed` once `close` won, `cancelled` when the waiting operation
    // was cancelled; after a cancelled wait the slot keeps whatever arrives later.
    enum class Outcome { value, closed, cancelled };

    // False when a value was set already or the slot was closed.
    bool set(T value) {
        {
            std::lock_guard lock(mutex_);
            // The first of `set` and `close` decides the slot; a later `set` returns false and its
            // value is discarded.
            if (value_ || closed_) return false;
            value_.emplace(std::move(value));
        }
        // Notified after the lock is released, so the woken waiter's re-check does not block on
        // this mutex.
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

    asio::awaitable<Outcome> wait() {
        // State is checked under the lock before every wait, so a value set before `wait` is seen
        // without waiting, and a wake-up that finds nothing set just loops.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (value_) co_return Outcome::value;
                if (closed_) co_return Outcome::closed;
            }
            // A true result from the notifier means the wait was cancelled.
            if (co_await notifier_->wait()) co_return Outcome::cancelled;
        }
    }
    // The value, once `wait` said there is one.
    T take() {
        std::lock_guard lock(mutex_);
        // `value_` stays engaged (moved from) after this, so a later `set` or `close` still
        // returns without effect.
        return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    bool closed_ = false;
    std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
};

// ---- Small helpers ------------------------------------------------------------------

std::string path_text(const stdfs::path& p) { return adapter_protocol::utf8_lossy(p.native()); }

Error io_error(const error_code& ec) {
    // Operating-system errors keep their errno through `Error::from_errno`; any other category
    // keeps only its message text.
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
    return Error(ec.message());
}

std::string rpc_error_text(const RpcError& e) {
    // For example code -32000 with message "adapter stdout closed" gives "adapter RPC error
    // -32000: adapter stdout closed".
    return "adapter RPC error " + std::to_string(e.code) + ": " + e.message;
}

Json error_params(const Error& e) { return Json{{"error", e.message()}}; }

}  // namespace

// ---- Event sink -----------------------------------------------------------------------

struct AdapterEventReceiver::Queue {
    std::mutex mutex;
    std::deque<AdapterCapturedEvent> events;
    // Set by the receiver's destructor or move assignment; the next publish then drops this queue
    // from the sink.
    bool receiver_gone = false;
    // Set when the sink's last copy is gone; `receive` returns nothing once this is set and the
    // queue is drained.
    bool sender_gone = false;
    std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();

    // False when the receiver is gone.
    bool push(AdapterCapturedEvent event) {
        {
            std::lock_guard lock(mutex);
            // A false result tells `publish_locked` to remove this queue from the subscribers.
            if (receiver_gone) return false;
            events.push_back(std::move(event));
        }
        notifier->notify();
        return true;
    }
};

AdapterEventReceiver::AdapterEventReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
AdapterEventReceiver::AdapterEventReceiver(AdapterEventReceiver&&) noexcept = default;
// Moving into a live receiver abandons its old queue first (marks it receiver-gone) and then takes
// over the other's; events still in the old queue are not delivered to anyone.
AdapterEventReceiver& AdapterEventReceiver::operator=(AdapterEventReceiver&& o) noexcept {
    if (this != &o) {
        if (queue_) {
            std::lock_guard lock(queue_->mutex);
            queue_->receiver_gone = true;
        }
        queue_ = std::move(o.queue_);
    }
    return *this;
}
AdapterEventReceiver::~AdapterEventReceiver() {
    // A moved-from receiver has no queue and gives nothing up.
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    // Queued events are freed at once, since the sink holds the queue until its next publish finds
    // the receiver gone.
    queue_->events.clear();
}

std::optional<AdapterCapturedEvent> AdapterEventReceiver::try_receive() {
    // Requires a receiver that was not moved from; never waits.
    std::lock_guard lock(queue_->mutex);
    if (queue_->events.empty()) return std::nullopt;
    auto event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
}

asio::awaitable<std::optional<AdapterCapturedEvent>> AdapterEventReceiver::receive() {
    // The coroutine holds its own reference, so the queue outlives a suspension even if the
    // receiver is moved or destroyed meanwhile.
    auto queue = queue_;
    for (;;) {
        {
            std::lock_guard lock(queue->mutex);
            if (!queue->events.empty()) {
                auto event = std::move(queue->events.front());
                queue->events.pop_front();
                co_return event;
            }
            // Checked only after the queue is found empty, so every event queued before the sink
            // went is still handed out.
            if (queue->sender_gone) co_return std::nullopt;
        }
        // Cancellation gives the same empty result as a closed, drained queue.
        if (co_await queue->notifier->wait()) co_return std::nullopt;
    }
}

struct AdapterEventSink::Inner {
    // One mutex guards the three logs and the subscriber list together, which is what ties log
    // order to delivery order.
    std::mutex mutex;
    std::deque<Json> live;
    std::deque<Json> transcript;
    std::deque<AdapterOtherEvent> other;
    std::vector<std::shared_ptr<AdapterEventReceiver::Queue>> subscribers;

    // Runs when the last sink copy is gone: each remaining subscriber is marked sender-gone and
    // woken so its pending `receive` can finish.
    ~Inner() {
        for (auto& q : subscribers) {
            {
                std::lock_guard lock(q->mutex);
                q->sender_gone = true;
            }
            q->notifier->notify();
        }
    }

    template <class Entry>
    static void push_capped(std::deque<Entry>& log, Entry entry) {
        // At the cap the oldest entry goes first: with 512 entries a push pops one and the log
        // stays at 512.
        if (log.size() >= log_cap) log.pop_front();
        log.push_back(std::move(entry));
    }

    // The lock is held: each subscriber gets a copy, in subscription order;
    // those whose receiver is gone are dropped.
    void publish_locked(const AdapterCapturedEvent& event) {
        // Each remaining subscriber gets its own copy, in subscription order; subscribers whose
        // receiver is gone are removed in the same pass.
        std::erase_if(subscribers, [&](const auto& q) { return !q->push(event); });
    }
};

// Each sink built here has its own `Inner`; copies of it share that `Inner`.
AdapterEventSink::AdapterEventSink() : inner_(std::make_shared<Inner>()) {}

void AdapterEventSink::push_live(Json params) const {
    std::lock_guard lock(inner_->mutex);
    // The log keeps a copy and the event takes the original; both happen under the one lock, so
    // pushes from different threads reach the log and the subscribers in the same order.
    Inner::push_capped(inner_->live, Json(params));
    AdapterCapturedEvent event{AdapterCapturedEvent::Kind::Live, {}, std::move(params)};
    inner_->publish_locked(event);
}

void AdapterEventSink::push_transcript(Json params) const {
    std::lock_guard lock(inner_->mutex);
    Inner::push_capped(inner_->transcript, Json(params));
    AdapterCapturedEvent event{AdapterCapturedEvent::Kind::Transcript, {}, std::move(params)};
    inner_->publish_locked(event);
}

void AdapterEventSink::push_other(std::string method, Json params) const {
    std::lock_guard lock(inner_->mutex);
    // Method and params are copied into the log, then moved into the published event.
    Inner::push_capped(inner_->other, AdapterOtherEvent{method, params});
    AdapterCapturedEvent event{AdapterCapturedEvent::Kind::Other, std::move(method), std::move(params)};
    inner_->publish_locked(event);
}

AdapterEventReceiver AdapterEventSink::subscribe_lossless() const {
    auto queue = std::make_shared<AdapterEventReceiver::Queue>();
    // Registered under the sink's lock, so the new queue gets exactly the events published after
    // this point and none of the logs' earlier entries.
    std::lock_guard lock(inner_->mutex);
    inner_->subscribers.push_back(queue);
    return AdapterEventReceiver(std::move(queue));
}

AdapterEventSnapshot AdapterEventSink::snapshot() const {
    // Copied under the lock, so the three logs form one consistent moment.
    std::lock_guard lock(inner_->mutex);
    return AdapterEventSnapshot{
        {inner_->live.begin(), inner_->live.end()},
        {inner_->transcript.begin(), inner_->transcript.end()},
        {inner_->other.begin(), inner_->other.end()},
    };
}

Json to_json(const AdapterEventSnapshot& snapshot) {
    Json other = Json::array();
    for (const auto& e : snapshot.other) other.push_back(Json{{"method", e.method}, {"params", e.params}});
    return Json{{"live", Json(snapshot.live)}, {"transcript", Json(snapshot.transcript)}, {"other", std::move(other)}};
}

// ---- Start arguments ---------------------------------------------------------------------

std::optional<stdfs::path> adapter_preferred_root(const stdfs::path& extensions_dir) {
    stdfs::path dir = extensions_dir;
    // "a/b/" names "a/b": drop trailing separators first.
    while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    if (dir.empty() || !dir.has_relative_path()) return std::nullopt;  // "" or "/"
    return dir.parent_path();
}

stdfs::path adapter_working_dir(const std::optional<stdfs::path>& preferred_root, const RuntimeRoots& roots) {
    // A failed status check counts as "not a directory" instead of an error.
    auto is_dir = [](const stdfs::path& p) {
        std::error_code ec;
        return !p.empty() && stdfs::is_directory(p, ec);
    };
    // Preferred root first, then the data, cache and config directories in that order; if none
    // exists the data directory is returned anyway.
    if (preferred_root && is_dir(*preferred_root)) return *preferred_root;
    for (const auto* dir : {&roots.data_dir, &roots.cache_dir, &roots.config_dir})
        if (is_dir(*dir)) return *dir;
    return roots.data_dir;
}

std::map<std::string, std::string> adapter_env_overrides(const std::optional<stdfs::path>& preferred_root,
                                                         const RuntimeRoots& roots, const CairnConfig& cairn,
                                                         SocketIoSerializer serializer, const EnvLookup& env) {
    std::map<std::string, std::string> out;
    auto codec = env(adapter_protocol::codec_variable.data());
    // The inherited codec setting passes through when present and valid UTF-8; otherwise
    // "messagepack" is used.
    out[std::string(adapter_protocol::codec_variable)] =
        codec && adapter_protocol::valid_utf8(*codec) ? *codec : std::string("messagepack");

    if (preferred_root) {
        // The root first, then the server's own entries in their order (empty
        // ones kept). A root with ":" cannot be joined; then, as for a result
        // that is not UTF-8, the inherited value stays as it is.
        std::string joined = preferred_root->native();
        bool joinable = joined.find(':') == std::string::npos;
        if (auto inherited = env("PYTHONPATH")) {
            // For example root "/srv/app" and inherited "/opt/lib" give "/srv/app:/opt/lib"; only
            // the root is checked for ':'.
            joined += ':';
            joined += *inherited;
        }
        if (joinable && adapter_protocol::valid_utf8(joined)) out["PYTHONPATH"] = std::move(joined);
    }
    // Entries applied later win: Cairn's overrides can replace the codec and PYTHONPATH, and the
    // ZEL_RS_* directories and the serializer below replace any Cairn entry of the same name.
    for (auto& [name, value] : cairn.env_overrides()) out[name] = value;
    // Paths that are not UTF-8 are passed with their invalid bytes replaced.
    out["ZEL_RS_DATA_DIR"] = path_text(roots.data_dir);
    out["ZEL_RS_CACHE_DIR"] = path_text(roots.cache_dir);
    out["ZEL_RS_CONFIG_DIR"] = path_text(roots.config_dir);
    out["ZEL_RS_STATIC_DIR"] = path_text(roots.static_dir);
    out["STOA_SOCKETIO_SERIALIZER"] = std::string(to_string(serializer));
    return out;
}

// ---- Client core ----------------------------------------------------------------------------

namespace {

using Outcome = std::variant<Json, RpcError>;
using ReplySlot = Oneshot<Outcome>;

// One frame waiting for the writer, or the request to close stdin.
struct WriteJob {
    Bytes frame;
    bool close = false;
    // Set to success once the frame went out (or stdin was closed), to an error when the write
    // failed, and closed when the writer task ended with the job still queued.
    Oneshot<Result<>> done;
};

}  // namespace

// Shared through `shared_ptr` by the client, the stdout reader, the writer task and
// `send_request`, so it lives as long as any of them.
struct AdapterClient::Core : std::enable_shared_from_this<Core> {
    asio::any_io_executor ex;
    Codec codec;
    AdapterEventSink sink;
    // Atomic so concurrent requests get distinct ids, starting at 1.
    std::atomic<std::int64_t> next_id{1};

    // Pending requests by id, and why the output ended once it has.
    std::mutex pending_mutex;
    std::unordered_map<RequestId, std::shared_ptr<ReplySlot>> pending;
    // Set once, with the first reason; `send_request` checks it under the same mutex as `pending`.
    std::optional<std::string> finished;

    // Frames go out through one writer task at a time, in queue order, so
    // frames never interleave; the task runs while the queue has jobs.
    std::mutex write_mutex;
    std::deque<std::shared_ptr<WriteJob>> writes;
    // Cleared only under `write_mutex` with the queue found empty, so `enqueue` starts a new
    // writer exactly when none will see its job.
    bool writer_running = false;
    // Touched only by the writer task (and by the start, before any).
    std::optional<asio::posix::stream_descriptor> stdin_pipe;

    // The direct child; shutdown takes it out.
    mutable std::mutex child_mutex;
    std::optional<process::Child> child;

    Core(asio::any_io_executor e, Codec c, AdapterEventSink s) : ex(std::move(e)), codec(c), sink(std::move(s)) {}

    // Read under the lock; empty once `shutdown` has taken the child out.
    std::optional<process::Child> child_copy() const {
        std::lock_guard lock(child_mutex);
        return child;
    }

    // ---- writing

    // Queues a job and makes sure a writer task runs.
    void enqueue(std::shared_ptr<WriteJob> job) {
        bool start = false;
        {
            std::lock_guard lock(write_mutex);
            writes.push_back(std::move(job));
            // Whether to start is decided under the lock, but the task is spawned after the lock
            // is released.
            if (!writer_running) writer_running = start = true;
        }
        if (start) {
            auto task = writer(shared_from_this());
            zel::spawn(ex, std::move(task), "adapter writer");
        }
    }

    static asio::awaitable<void> writer(std::shared_ptr<Core> self) {
        // Jobs still queued if this task dies: their requests see the closed
        // slot and fail with "adapter writer task failed".
        struct CloseLeftovers {
            Core* core;
            ~CloseLeftovers() {
                std::deque<std::shared_ptr<WriteJob>> left;
                {
                    std::lock_guard lock(core->write_mutex);
                    left.swap(core->writes);
                    core->writer_running = false;
                }
                for (auto& job : left) job->done.close();
            }
        } guard{self.get()};

        for (;;) {
            std::vector<std::shared_ptr<WriteJob>> batch;
            {
                std::lock_guard lock(self->write_mutex);
                // At most 64 frames per gathered write; a close job ends the batch, so frames
                // queued after it go to a later batch.
                while (!self->writes.empty() && batch.size() < 64) {
                    batch.push_back(std::move(self->writes.front()));
                    self->writes.pop_front();
                    if (batch.back()->close) break;
                }
                if (batch.empty()) {
                    self->writer_running = false;
                    co_return;
                }
            }
            // Frames queued before the close are written first; then stdin is closed and dropped,
            // so every later batch fails with EPIPE.
            if (batch.back()->close) {
                auto close_job = std::move(batch.back());
                batch.pop_back();
                co_await self->write_batch(batch);
                if (self->stdin_pipe) {
                    error_code ignored;
                    self->stdin_pipe->close(ignored);
                    self->stdin_pipe.reset();
                }
                close_job->done.set({});
                continue;
            }
            co_await self->write_batch(batch);
        }
    }

    // Writes the frames of a batch with one gathered write; a frame counts as
    // written when all its bytes went out before a failure.
    asio::awaitable<void> write_batch(std::vector<std::shared_ptr<WriteJob>>& batch) {
        if (batch.empty()) co_return;
        // Without stdin (closed by a close job) every frame fails with EPIPE without a write.
        if (!stdin_pipe) {
            for (auto& job : batch) job->done.set(fail(Error::from_errno(EPIPE)));
            co_return;
        }
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(batch.size());
        for (auto& job : batch) buffers.emplace_back(job->frame.data(), job->frame.size());
        // One gathered write of all the batch's frames in queue order.
        auto [ec, written] = co_await asio::async_write(*stdin_pipe, buffers, use_tuple);
        std::size_t offset = 0;
        for (auto& job : batch) {
            offset += job->frame.size();
            // Frames of 10, 20 and 30 bytes with a failure after 25 bytes: the running offsets are
            // 10, 30 and 60, so the first frame succeeds and the other two get the error.
            if (!ec || offset <= written)
                job->done.set({});
            else
                job->done.set(fail(io_error(ec)));
        }
    }

    // ---- pending requests

    // Fails every pending request with -32000 and the reason; later requests
    // fail at once with the same.
    void fail_all_pending(const std::string& reason) {
        std::unordered_map<RequestId, std::shared_ptr<ReplySlot>> taken;
        {
            std::lock_guard lock(pending_mutex);
            // Only the first reason is kept; later calls still fail whatever has become pending
            // since.
            if (!finished) finished = reason;
            // The map is taken out under the lock and the slots are filled after it is released.
            taken.swap(pending);
        }
        // Each waiter gets code -32000 (`server_error_code`) with the reason as message.
        for (auto& [id, slot] : taken) slot->set(RpcError::make(jsonrpc::server_error_code, reason));
    }

    // ---- the output ended

    // The stdout reader has ended: fail what waits, and stop a child that
    // still runs (SIGTERM, then SIGKILL after a grace period).
    void finish(const std::string& reason) {
        fail_all_pending(reason);
        // Retires a copy and leaves the child in `Core`; after `shutdown` has taken the child out
        // there is nothing to retire.
        if (auto c = child_copy()) {
            auto task = retire(std::move(*c));
            zel::spawn(ex, std::move(task), "adapter retire");
        }
    }

    static asio::awaitable<void> retire(process::Child child) {
        auto ex = co_await asio::this_coro::executor;
        auto gone = child.try_wait();
        // A child that has already exited is not signalled.
        if (gone && *gone) co_return;
        (void)child.kill(SIGTERM);
        asio::steady_timer grace(ex, retire_grace);
        auto exited = child.wait();
        // Index 0 means the child exited within `retire_grace` (one second); otherwise it gets
        // SIGKILL and is reaped.
        auto which = co_await (std::move(exited) || grace.async_wait(use_tuple));
        if (which.index() == 0) co_return;
        (void)child.kill(SIGKILL);
        (void)co_await child.wait();
    }
};

namespace {

// ---- Readers ------------------------------------------------------------------------------

using Core = AdapterClient::Core;

void handle_response(Core& core, jsonrpc::Response response) {
    const RequestId& id = jsonrpc::response_id(response);
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard lock(core.pending_mutex);
        if (auto it = core.pending.find(id); it != core.pending.end()) {
            // The entry is removed under the lock before its slot is filled, so a reply reaches
            // its request at most once.
            slot = std::move(it->second);
            core.pending.erase(it);
        }
    }
    if (!slot) {
        // A reply for an id that was forgotten (its request was cancelled or failed to write) or
        // already failed by `fail_all_pending` ends here.
        log::debug(kTarget, "dropping response for unknown adapter request", {{"id", jsonrpc::to_string(id)}});
        return;
    }
    if (auto* ok = std::get_if<jsonrpc::SuccessResponse>(&response))
        slot->set(std::move(ok->result));
    else
        slot->set(std::move(std::get<jsonrpc::ErrorResponse>(response).error));
}

void handle_notification(Core& core, jsonrpc::Notification n) {
    // A notification without params is passed on with JSON null.
    Json params = n.params ? std::move(*n.params) : Json(nullptr);
    if (n.method == "event.live")
        core.sink.push_live(std::move(params));
    else if (n.method == "event.transcript_record")
        core.sink.push_transcript(std::move(params));
    else
        core.sink.push_other(std::move(n.method), std::move(params));
}

// One decoded envelope: a response when it has "id" and "result" or "error";
// otherwise a notification when it has "method".
Result<> handle_adapter_value(Core& core, const Json& envelope) {
    const bool has_id = envelope.contains("id");
    // {"id":1,"result":{}} is a response; {"id":2,"method":"x"} has no result or error, so it is
    // read as a notification; {"id":1} alone is rejected.
    if (has_id && (envelope.contains("result") || envelope.contains("error"))) {
        auto response = jsonrpc::read_response(envelope);
        if (!response) return fail(std::move(response.error()));
        handle_response(core, std::move(*response));
        return {};
    }
    if (envelope.contains("method")) {
        auto notification = jsonrpc::read_notification(envelope);
        if (!notification) return fail(std::move(notification.error()));
        handle_notification(core, std::move(*notification));
        return {};
    }
    return fail("adapter message is neither response nor notification");
}

// Handles the envelopes of one chunk in order; the first failure (of the
// decoder, after the envelopes it completed, or of an envelope) is returned.
Result<> handle_adapter_chunk(Core& core, Decoder& decoder, std::span<const std::uint8_t> bytes) {
    // Envelopes completed before a decoding error are still handled, in order, before that error
    // is returned.
    auto decoded = decoder.feed(bytes);
    for (const auto& envelope : decoded.values) {
        if (auto r = handle_adapter_value(core, envelope); !r) return r;
    }
    if (decoded.error) return fail(std::move(*decoded.error));
    return {};
}

// Holds the `Core` until stdout ends, which keeps pending requests and the child reachable for
// `finish`.
asio::awaitable<void> read_adapter_stdout(std::shared_ptr<Core> core, asio::posix::stream_descriptor out) {
    Decoder decoder(core->codec);
    std::vector<std::uint8_t> buffer(stdout_chunk);
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), use_tuple);
        // End of file and a zero-byte read both mean the output ended; bytes the decoder still
        // holds belong to an incomplete frame.
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (decoder.buffered() > 0)
                core->sink.push_other("adapter.stdout.invalid_frame", Json{{"error", "truncated adapter frame at EOF"}});
            // Events go out before `finish`, so subscribers see why the output ended no later than
            // waiting requests fail.
            core->sink.push_other("adapter.stdout.closed", Json::object());
            core->finish("adapter stdout closed");
            co_return;
        }
        if (ec) {
            Error e = io_error(ec);
            log::error(kTarget, "adapter stdout read failed", {{"error", e.message()}});
            core->sink.push_other("adapter.stdout.read_failed", error_params(e));
            core->finish("adapter stdout read failed");
            co_return;
        }
        // The first protocol failure ends reading for good; `finish` then fails every waiter and
        // stops the child.
        if (auto r = handle_adapter_chunk(*core, decoder, std::span(buffer).first(n)); !r) {
            log::warn(kTarget, "adapter protocol stream failed", {{"error", r.error().message()}});
            core->sink.push_other("adapter.stdout.invalid_frame", error_params(r.error()));
            core->finish("adapter protocol stream failed");
            co_return;
        }
    }
}

// Copies each standard-error line to our own standard error and records it.
// Bytes that are not UTF-8 are replaced, so the reader never stops early and
// the child never blocks on a full pipe.
void pass_stderr_line(const AdapterEventSink& sink, std::string_view raw) {
    // Drops the carriage return of a CRLF line ending.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = adapter_protocol::utf8_lossy(raw);
    std::string copy = "[extension-adapter] " + line + "\n";
    std::fwrite(copy.data(), 1, copy.size(), stderr);
    std::fflush(stderr);
    // The event holds at most `stderr_event_chars` characters (via `utf8_prefix`).
    sink.push_other("adapter.stderr", Json{{"line", std::string(adapter_protocol::utf8_prefix(line, stderr_event_chars))}});
}

// Holds only a sink copy, not the `Core`, so it never keeps the client state alive.
asio::awaitable<void> read_adapter_stderr(AdapterEventSink sink, asio::posix::stream_descriptor err) {
    std::string pending;
    std::array<char, stderr_chunk> buffer;
    for (;;) {
        auto [ec, n] = co_await err.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (!pending.empty()) pass_stderr_line(sink, pending);
            sink.push_other("adapter.stderr.closed", Json::object());
            co_return;
        }
        if (ec) {
            Error e = io_error(ec);
            log::error(kTarget, "adapter stderr read failed", {{"error", e.message()}});
            sink.push_other("adapter.stderr.read_failed", error_params(e));
            co_return;
        }
        // With "ab\ncd" in `pending`, "ab" is passed on, `start` becomes 3, and "cd" waits for the
        // next chunk.
        pending.append(buffer.data(), n);
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            pass_stderr_line(sink, std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        // With 2.5 MiB and no line feed, two 1 MiB parts are passed on and 0.5 MiB stays pending;
        // a part boundary may split a UTF-8 character, whose bytes are then replaced.
        while (pending.size() >= stderr_line_limit) {
            pass_stderr_line(sink, std::string_view(pending).substr(0, stderr_line_limit));
            pending.erase(0, stderr_line_limit);
        }
    }
}

// ---- Requests --------------------------------------------------------------------------------

void forget(Core& core, const RequestId& id) {
    // Used when a request gives up, so a reply that still arrives is dropped as unknown.
    std::lock_guard lock(core.pending_mutex);
    core.pending.erase(id);
}

asio::awaitable<Result<Json>> send_request(std::shared_ptr<Core> core, std::string method, Json params) {
    const RequestId id(core->next_id.fetch_add(1));
    auto request = jsonrpc::Request::make(id, std::move(method), std::move(params));
    auto frame = core->codec.encode(request);
    // An encoding failure returns before anything is recorded or queued.
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    // Recorded before it is written, so the reply always finds its entry.
    auto slot = std::make_shared<ReplySlot>();
    {
        std::lock_guard lock(core->pending_mutex);
        // After the output has ended, a new request fails at once with the same text a pending one
        // got.
        if (core->finished) co_return fail(rpc_error_text(RpcError::make(jsonrpc::server_error_code, *core->finished)));
        core->pending[id] = slot;
    }

    auto job = std::make_shared<WriteJob>();
    job->frame = std::move(*frame);
    core->enqueue(job);
    auto written = co_await job->done.wait();
    // The frame may still be written after a cancelled wait; its entry is forgotten so the reply
    // is dropped.
    if (written != Oneshot<Result<>>::Outcome::value) {
        forget(*core, id);
        if (written == Oneshot<Result<>>::Outcome::cancelled) co_return fail("adapter request cancelled");
        co_return fail(Error("writer task ended").context("adapter writer task failed"));
    }
    // A failed write removes the entry, since no reply can come for it.
    if (auto r = job->done.take(); !r) {
        forget(*core, id);
        co_return std::unexpected(std::move(r.error()));
    }

    auto replied = co_await slot->wait();
    if (replied == ReplySlot::Outcome::cancelled) {
        forget(*core, id);
        co_return fail("adapter request cancelled");
    }
    if (replied == ReplySlot::Outcome::closed) co_return fail(Error("reply dropped").context("adapter response channel closed"));
    auto outcome = slot->take();
    // An error reply becomes a failed result carrying its code and message as text.
    if (auto* error = std::get_if<RpcError>(&outcome)) co_return fail(rpc_error_text(*error));
    co_return std::move(std::get<Json>(outcome));
}

}  // namespace

// ---- Client ---------------------------------------------------------------------------------------

Result<std::shared_ptr<AdapterClient>> AdapterClient::spawn_direct(const asio::any_io_executor& ex, DirectStart start) {
    // The codec is chosen from the start's environment before anything is spawned, so a bad
    // setting starts no child.
    auto codec = Codec::from_env(start.env);
    if (!codec) return fail(std::move(codec.error()));

    process::Command command;
    command.program = start.python_bin;
    command.args = {"-m", adapter_module};
    // All three standard streams become pipes; stdout and stderr go to the two readers, stdin to
    // the writer.
    command.in = command.out = command.err = process::Stdio::pipe;
    for (auto& [name, value] :
         adapter_env_overrides(start.preferred_root, start.roots, start.cairn, start.serializer, start.env))
        command.env.emplace_back(name, value);
    command.cwd = adapter_working_dir(start.preferred_root, start.roots);

    auto child = process::Child::spawn(command);
    if (!child) return fail(std::move(child.error()).context("failed to spawn extension adapter via " + start.python_bin));

    // From here on a failure drops `child`, which kills and reaps it.
    auto core = std::make_shared<Core>(ex, *codec, start.sink);
    auto in = child->take_stdin(ex);
    if (!in) return fail("adapter stdin is unavailable");
    auto out = child->take_stdout(ex);
    if (!out) return fail("adapter stdout is unavailable");
    auto err = child->take_stderr(ex);
    if (!err) return fail("adapter stderr is unavailable");
    // Set before the client exists, so no request and no writer can run before stdin is in place.
    core->stdin_pipe = std::move(*in);
    core->child = std::move(*child);
    log::debug(kTarget, "extension adapter started",
               {{"pid", std::to_string(core->child->id())}, {"codec", std::string(codec->name())}});

    // The stdout reader owns a `Core` reference; the stderr reader gets only the sink.
    auto stdout_task = read_adapter_stdout(core, std::move(*out));
    zel::spawn(ex, std::move(stdout_task), "adapter stdout reader");
    auto stderr_task = read_adapter_stderr(start.sink, std::move(*err));
    zel::spawn(ex, std::move(stderr_task), "adapter stderr reader");
    return std::shared_ptr<AdapterClient>(new AdapterClient(std::move(core)));
}

AdapterClient::~AdapterClient() {
    // The readers hold the core until the output ends; a child that still
    // runs when the last client handle goes is killed, which ends it.
    if (auto c = core_->child_copy()) (void)c->kill(SIGKILL);
}

asio::awaitable<Result<Json>> AdapterClient::request_raw(std::string method, Json params) const {
    return send_request(core_, std::move(method), std::move(params));
}

asio::awaitable<Result<Json>> AdapterClient::request_converted(std::string method, Result<Json> params) const {
    // A params conversion that failed returns its error without sending anything.
    if (!params) co_return std::unexpected(std::move(params.error()));
    co_return co_await send_request(core_, std::move(method), std::move(*params));
}

bool AdapterClient::finished() const {
    // True once the stdout reader has ended and failed the pending requests.
    std::lock_guard lock(core_->pending_mutex);
    return core_->finished.has_value();
}

std::optional<pid_t> AdapterClient::child_pid() const {
    if (auto c = core_->child_copy()) return c->id();
    return std::nullopt;
}

asio::awaitable<void> AdapterClient::shutdown(AdapterShutdownLimits limits) const {
    auto core = core_;
    auto ex = co_await asio::this_coro::executor;

    // a. Ask the adapter to stop, within its limit.
    {
        asio::steady_timer limit(ex, limits.request);
        auto request = send_request(core, "extension.shutdown", Json::object());
        // When the limit wins, the `||` cancels the request, which forgets its id; either failure
        // is only logged and shutdown goes on.
        auto which = co_await (std::move(request) || limit.async_wait(use_tuple));
        if (which.index() == 1) {
            log::warn(kTarget, "extension adapter shutdown RPC timed out");
        } else if (auto& reply = std::get<0>(which); !reply) {
            log::warn(kTarget, "extension adapter shutdown RPC failed", {{"error", reply.error().message()}});
        }
    }

    // b. A child under the native process framework is terminated through the
    //    framework here, once that transport exists.

    // c. A direct child: close its stdin (many adapters stop on end of input),
    //    give it its limit to exit, then kill it.
    auto close = std::make_shared<WriteJob>();
    close->close = true;
    // Queued after the shutdown request's frame, so that frame is written first; its completion is
    // not awaited.
    core->enqueue(close);

    std::optional<process::Child> child;
    {
        std::lock_guard lock(core->child_mutex);
        // Taken out under the lock: from now on `finish` and the client's destructor no longer see
        // the child, and this coroutine alone waits for it or kills it.
        child = std::move(core->child);
        core->child.reset();
    }
    // A child already taken by an earlier `shutdown` leaves nothing to do.
    if (!child) co_return;
    asio::steady_timer limit(ex, limits.exit);
    auto exited = child->wait();
    // Index 0 means the child exited within `limits.exit`; a failed wait is only logged.
    auto which = co_await (std::move(exited) || limit.async_wait(use_tuple));
    if (which.index() == 0) {
        if (auto& status = std::get<0>(which); !status)
            log::warn(kTarget, "extension adapter child wait failed", {{"error", status.error().message()}});
        co_return;
    }
    log::warn(kTarget, "extension adapter child did not exit after shutdown; killing");
    if (auto killed = child->kill(SIGKILL); !killed)
        log::warn(kTarget, "failed to kill extension adapter child", {{"error", killed.error().message()}});
    (void)co_await child->wait();
}

// ---- Supervisor --------------------------------------------------------------------------------------

struct AdapterSupervisor::Inner {
    ServerConfig config;
    AdapterEventSink sink;
    AdapterHostOptions options;
    std::optional<stdfs::path> preferred_root;

    // The client slot. Starting a direct child does not wait, so a plain lock
    // held across the start serializes starts; a transport whose start awaits
    // (the native process framework) needs an asynchronous lock here.
    std::mutex slot_mutex;
    // Null before the first start and after `shutdown`; may hold a client whose output has ended
    // until the next `client()` call replaces it.
    std::shared_ptr<AdapterClient> client;
    // Once set, `client()` refuses to start or hand out an adapter.
    bool shutting_down = false;
};

namespace {

// For "ext/../extensions" with working directory "/srv/app" the result is "/srv/app/extensions";
// on error the path is returned unchanged.
stdfs::path absolute_dir(const stdfs::path& dir) {
    if (dir.empty() || dir.is_absolute()) return dir;
    std::error_code ec;
    auto abs = stdfs::absolute(dir, ec);
    return ec ? dir : abs.lexically_normal();
}

}  // namespace

AdapterSupervisor::AdapterSupervisor(ServerConfig config, AdapterEventSink sink)
    : AdapterSupervisor(std::move(config), std::move(sink), AdapterHostOptions{}) {}

AdapterSupervisor::AdapterSupervisor(ServerConfig config, AdapterEventSink sink, AdapterHostOptions options)
    : inner_(std::make_shared<Inner>()) {
    // Made absolute before the root is derived, so a relative "extensions" yields its real parent
    // instead of an empty path.
    config.extensions_dir = absolute_dir(config.extensions_dir);
    inner_->preferred_root = adapter_preferred_root(config.extensions_dir);
    inner_->config = std::move(config);
    inner_->sink = std::move(sink);
    inner_->options = std::move(options);
}

// A copy that shares the supervisor's logs and subscribers.
AdapterEventSink AdapterSupervisor::events() const { return inner_->sink; }

const std::optional<stdfs::path>& AdapterSupervisor::preferred_root() const { return inner_->preferred_root; }

asio::awaitable<Result<std::shared_ptr<AdapterClient>>> AdapterSupervisor::client() const {
    auto inner = inner_;
    auto ex = co_await asio::this_coro::executor;
    // Declared before the lock, so it is destroyed after the lock is released; dropping the last
    // handle kills a child that still runs.
    std::shared_ptr<AdapterClient> retired;  // released after the lock
    // Held to the end with no suspension after it (the executor is fetched before), so two callers
    // cannot start two adapters.
    std::lock_guard lock(inner->slot_mutex);
    if (inner->shutting_down) co_return fail("adapter is shutting down");
    // A client whose output has not ended is reused.
    if (inner->client && !inner->client->finished()) co_return inner->client;
    if (inner->client) {
        log::warn(kTarget, "extension adapter output has ended; starting a new adapter");
        retired = std::move(inner->client);
    }
    // The native process framework's transport is chosen here when a Cairn
    // setting is present, with the direct child as its fallback.
    const auto& config = inner->config;
    AdapterClient::DirectStart start{
        .python_bin = config.python_bin,
        .preferred_root = inner->preferred_root,
        .roots = config.roots,
        .cairn = config.cairn,
        .serializer = config.socketio_serializer,
        .sink = inner->sink,
        .env = inner->options.env,
    };
    auto started = AdapterClient::spawn_direct(ex, std::move(start));
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Stored only on a successful start; a failed start leaves the slot empty for the next call to
    // retry.
    inner->client = *started;
    co_return std::move(*started);
}

asio::awaitable<Result<Json>> AdapterSupervisor::initialize_extension(std::string extension_id) const {
    auto inner = inner_;
    const auto& config = inner->config;
    adapter_protocol::ExtensionInitializeParams params;
    params.extension_id = std::move(extension_id);
    params.extensions_dir = config.extensions_dir;
    params.extensions_dirs = config.extension_roots();
    // The adapter's working directory: the preferred root, else this process's current directory,
    // else the data directory.
    if (inner->preferred_root) {
        params.cwd = *inner->preferred_root;
    } else {
        std::error_code ec;
        auto here = stdfs::current_path(ec);
        params.cwd = ec ? config.roots.data_dir : here;
    }
    params.data_dir = config.roots.data_dir;
    params.cache_dir = config.roots.cache_dir;
    params.config_dir = config.roots.config_dir;

    auto client = co_await this->client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // `client()` may start a new adapter, so initialization also serves as a start.
    co_return co_await (*client)->request_value("extension.initialize", params);
}

asio::awaitable<Result<std::optional<Json>>> AdapterSupervisor::reload_extensions_if_running(
    Json enabled_overrides, std::optional<std::vector<std::string>> changed_extension_ids,
    std::optional<std::string> wait_ready_extension_id) const {
    std::shared_ptr<AdapterClient> client;
    {
        // Only reads the slot: no adapter is started, and none running gives an empty result.
        std::lock_guard lock(inner_->slot_mutex);
        client = inner_->client;
    }
    if (!client) co_return std::optional<Json>{};
    Json params = Json::object();
    // Every reload sent from here is forced.
    params["force"] = true;
    params["enabled_overrides"] = std::move(enabled_overrides);
    // An empty list of changed ids is left out of the params.
    if (changed_extension_ids && !changed_extension_ids->empty()) params["changed_extension_ids"] = *changed_extension_ids;
    if (wait_ready_extension_id) params["wait_ready_extension_id"] = *wait_ready_extension_id;
    auto reply = co_await client->request_raw("extension.reload", std::move(params));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::optional<Json>(std::move(*reply));
}

asio::awaitable<Result<Json>> AdapterSupervisor::warm_up_extensions(std::string extension_id,
                                                                    Json enabled_overrides) const {
    auto initialized = co_await initialize_extension(std::move(extension_id));
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    // Called again after initialization; it returns the same client while its output has not
    // ended.
    auto client = co_await this->client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    Json params = Json::object();
    params["enabled_overrides"] = std::move(enabled_overrides);
    // Sent as a number of seconds in the params.
    params["timeout"] = 60.0;
    co_return co_await (*client)->request_raw("extension.warm_up", std::move(params));
}

asio::awaitable<void> AdapterSupervisor::shutdown() const {
    auto inner = inner_;
    std::shared_ptr<AdapterClient> client;
    {
        std::lock_guard lock(inner->slot_mutex);
        // Under the slot lock: later `client()` calls fail, and reload finds no client.
        inner->shutting_down = true;
        client = std::move(inner->client);
        inner->client.reset();
    }
    if (!client) co_return;
    // Awaited after the lock is released, with the host's shutdown limits.
    co_await client->shutdown(inner->options.shutdown);
}

}  // namespace zel::server
