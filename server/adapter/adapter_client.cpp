#include "server/adapter/adapter_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>

#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "server/adapter/adapter_client_core.hpp"
#include "server/adapter/adapter_log.hpp"
#include "server/adapter/adapter_start.hpp"

namespace zel::server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = AdapterJson;
using adapter_protocol::Codec;
using boost::system::error_code;
using jsonrpc::RequestId;
using jsonrpc::RpcError;
using Core = AdapterClient::Core;
using WriteJob = AdapterWriteJob;

// The writer takes at most this many frames into one gathered write.
constexpr std::size_t write_batch_frames = 64;
// After the client finishes, a child that is still running gets this long to
// go on SIGTERM before it is killed.
constexpr auto retire_grace = std::chrono::seconds(1);

constexpr std::string_view too_many_requests = "too many adapter requests in flight";
constexpr std::string_view too_many_caller_requests = "too many adapter requests in flight for this client";
constexpr std::string_view write_queue_full = "adapter write queue is full";
constexpr std::string_view write_timed_out = "adapter stdin write timed out";
constexpr std::string_view stopped_answering = "adapter stopped answering requests";

}  // namespace

std::string adapter_rpc_error_text(const RpcError& e) {
    return "adapter RPC error " + std::to_string(e.code) + ": " + e.message;
}

Error adapter_io_error(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
    return Error(ec.message());
}

// ---- Pending requests ----------------------------------------------------------------

Result<> Core::record_pending(const RequestId& id, std::shared_ptr<AdapterReplySlot> slot, const std::string& caller) {
    std::lock_guard lock(pending_mutex);
    if (finished) return fail(adapter_rpc_error_text(RpcError::make(jsonrpc::server_error_code, *finished)));
    if (pending.size() >= limits.pending_requests) return fail(std::string(too_many_requests));
    if (!caller.empty()) {
        // A caller seen for the first time counts 0 here, under any share.
        auto& held = pending_by_caller[caller];
        if (held >= limits.caller_share()) return fail(std::string(too_many_caller_requests));
        ++held;
    }
    if (pending.empty()) quiet_since = std::chrono::steady_clock::now();
    pending[id] = Pending{std::move(slot), caller};
    return {};
}

std::shared_ptr<AdapterReplySlot> Core::erase_pending_locked(
    std::unordered_map<RequestId, Pending>::iterator it) {
    auto slot = std::move(it->second.slot);
    if (!it->second.caller.empty()) {
        auto held = pending_by_caller.find(it->second.caller);
        if (held != pending_by_caller.end() && --held->second == 0) pending_by_caller.erase(held);
    }
    pending.erase(it);
    return slot;
}

void Core::forget(const RequestId& id) {
    std::lock_guard lock(pending_mutex);
    if (auto it = pending.find(id); it != pending.end()) erase_pending_locked(it);
}

std::shared_ptr<AdapterReplySlot> Core::take_pending(const RequestId& id) {
    std::lock_guard lock(pending_mutex);
    quiet_since = std::chrono::steady_clock::now();
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    return erase_pending_locked(it);
}

bool Core::is_finished() const {
    std::lock_guard lock(pending_mutex);
    return finished.has_value();
}

// ---- Silence ------------------------------------------------------------------------------

std::optional<std::chrono::steady_clock::duration> Core::silence_left() const {
    std::lock_guard lock(pending_mutex);
    if (finished) return std::nullopt;
    if (pending.empty()) return limits.silence;
    return quiet_since + limits.silence - std::chrono::steady_clock::now();
}

void Core::start_watchdog() {
    auto task = watch(weak_from_this());
    zel::spawn(ex, std::move(task), "adapter watchdog");
}

// Holds no handle on the client between looks, so a client nobody uses any
// more goes away; ends at its first look after the client finished.
asio::awaitable<void> Core::watch(std::weak_ptr<Core> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::chrono::steady_clock::duration wait;
        {
            auto self = weak.lock();
            if (!self) co_return;
            auto left = self->silence_left();
            if (!left) co_return;
            if (*left <= std::chrono::steady_clock::duration::zero()) {
                log::error(adapter_log_target, "extension adapter answered nothing while requests waited; stopping it",
                           {{"limit_ms", std::to_string(self->limits.silence.count())}});
                self->finish(std::string(stopped_answering));
                co_return;
            }
            wait = *left;
        }
        timer.expires_after(wait);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
    }
}

// ---- Writing ----------------------------------------------------------------------------

Result<> Core::enqueue(std::shared_ptr<WriteJob> job) {
    bool start = false;
    bool now = false;
    {
        std::lock_guard lock(write_mutex);
        const std::size_t size = job->frame.size();
        if (unwritten_bytes > 0 && unwritten_bytes + size > limits.queued_write_bytes)
            return fail(std::string(write_queue_full));
        unwritten_bytes += size;
        // With the writer idle and nothing queued, the frame goes out here
        // while the direct child's pipe has room: no task is started and no
        // thread woken for it, and the frames of a burst still gather behind
        // a writer task once one write has to wait.
        if (!writer_running && writes.empty() && stdin_pipe && stdin_pipe->non_blocking() && !pipe) {
            writer_running = now = true;
        } else {
            writes.push_back(job);
            start_writer_locked(start);
        }
    }
    if (now) start = write_at_once(job);
    if (start) {
        auto task = writer(shared_from_this());
        zel::spawn(ex, std::move(task), "adapter writer");
    }
    return {};
}

std::shared_ptr<WriteJob> Core::enqueue_close() {
    auto job = std::make_shared<WriteJob>();
    job->close = true;
    bool start = false;
    {
        std::lock_guard lock(write_mutex);
        writes.push_back(job);
        start_writer_locked(start);
    }
    if (start) {
        auto task = writer(shared_from_this());
        zel::spawn(ex, std::move(task), "adapter writer");
    }
    return job;
}

void Core::start_writer_locked(bool& start) {
    if (!writer_running) writer_running = start = true;
}

// One non-blocking write of a frame by the caller that holds the writer's
// place; true when a writer task must take over (the rest of the frame, or
// frames queued meanwhile), which keeps the place.
bool Core::write_at_once(const std::shared_ptr<WriteJob>& job) {
    error_code ec;
    const std::size_t n = stdin_pipe->write_some(asio::buffer(job->frame), ec);
    const bool rest = ec == asio::error::would_block || (!ec && n < job->frame.size());
    bool handed_on = true;
    {
        std::lock_guard lock(write_mutex);
        if (rest) {
            job->written = ec ? 0 : n;
            writes.push_front(job);
        } else {
            unwritten_bytes -= job->frame.size();
            if (writes.empty()) writer_running = handed_on = false;
        }
    }
    if (!rest) job->done.set(ec ? Result<>(fail(adapter_io_error(ec))) : Result<>{});
    return handed_on;
}

asio::awaitable<void> Core::writer(std::shared_ptr<Core> self) {
    // Jobs still queued if this task dies: their requests see the closed
    // slot and fail with "adapter writer task failed". Disarmed on the normal
    // way out, where a job queued meanwhile belongs to the next writer task.
    struct CloseLeftovers {
        Core* core;
        ~CloseLeftovers() {
            if (!core) return;
            std::deque<std::shared_ptr<WriteJob>> left;
            {
                std::lock_guard lock(core->write_mutex);
                left.swap(core->writes);
                core->unwritten_bytes = 0;
                core->writer_running = false;
            }
            for (auto& job : left) job->done.close();
        }
    } guard{self.get()};

    for (;;) {
        std::vector<std::shared_ptr<WriteJob>> batch;
        {
            std::lock_guard lock(self->write_mutex);
            while (!self->writes.empty() && batch.size() < write_batch_frames) {
                batch.push_back(std::move(self->writes.front()));
                self->writes.pop_front();
                if (batch.back()->close) break;
            }
            if (batch.empty()) {
                self->writer_running = false;
                guard.core = nullptr;
                co_return;
            }
        }
        std::shared_ptr<WriteJob> close_job;
        if (batch.back()->close) {
            close_job = std::move(batch.back());
            batch.pop_back();
        }
        co_await self->write_batch(batch);
        {
            std::lock_guard lock(self->write_mutex);
            for (auto& job : batch) self->unwritten_bytes -= job->frame.size();
        }
        if (close_job) {
            self->close_stdin();
            close_job->done.set({});
        }
    }
}

// Writes the frames of a batch with one gathered write, within the write
// limit; a frame counts as written when all its bytes went out before a
// failure.
asio::awaitable<void> Core::write_batch(std::vector<std::shared_ptr<WriteJob>>& batch) {
    if (batch.empty()) co_return;
    if (pipe) {
        co_await write_pipe_batch(batch);
        co_return;
    }
    if (!stdin_pipe) {
        for (auto& job : batch) job->done.set(fail(Error::from_errno(EPIPE)));
        co_return;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch.size());
    for (auto& job : batch) buffers.emplace_back(job->frame.data() + job->written, job->frame.size() - job->written);

    asio::steady_timer limit(ex, limits.stdin_write);
    auto write = asio::async_write(*stdin_pipe, buffers, use_tuple);
    auto which = co_await (std::move(write) || limit.async_wait(use_tuple));
    if (which.index() == 1) {
        // A frame may have gone out in part: nothing written after it could be
        // read right, so the client ends here.
        log::error(adapter_log_target, "extension adapter stopped reading its input; stopping it",
                   {{"limit_ms", std::to_string(limits.stdin_write.count())}});
        for (auto& job : batch) job->done.set(fail(std::string(write_timed_out)));
        close_stdin();
        finish(std::string(write_timed_out));
        co_return;
    }
    auto [ec, written] = std::get<0>(which);
    std::size_t offset = 0;
    for (auto& job : batch) {
        offset += job->frame.size() - job->written;
        if (!ec || offset <= written)
            job->done.set({});
        else
            job->done.set(fail(adapter_io_error(ec)));
    }
}

namespace {

// The rest of a pipe shell's write, waiting for room on the blocking pool, as
// a task of its own: the writer waits for it with a time limit, and a write
// that outlives the limit still ends once the stopped shell's pipe breaks.
asio::awaitable<void> pipe_write(std::shared_ptr<AdapterPipeTransport> pipe, std::shared_ptr<Oneshot<Result<>>> done) {
    Result<> written;
    try {
        written = co_await pipe->finish_write();
    } catch (const std::exception& e) {
        written = fail(Error(e.what()).context("adapter pipe writer task failed"));
    }
    done->set(std::move(written));
}

}  // namespace

// The frames of a batch in one write through the framework, within the write
// limit; the framework writes all or fails, so every frame shares the outcome.
// While the shell's pipe has room the write ends at once, on this thread.
asio::awaitable<void> Core::write_pipe_batch(std::vector<std::shared_ptr<WriteJob>>& batch) {
    std::string bytes;
    for (auto& job : batch) bytes.append(reinterpret_cast<const char*>(job->frame.data()), job->frame.size());
    if (auto ended = pipe->start_write(std::move(bytes))) {
        for (auto& job : batch) job->done.set(*ended);
        co_return;
    }
    auto done = std::make_shared<Oneshot<Result<>>>();
    auto task = pipe_write(pipe, done);
    zel::spawn(ex, std::move(task), "adapter pipe writer");

    asio::steady_timer limit(ex, limits.stdin_write);
    auto waited = done->wait();
    auto which = co_await (std::move(waited) || limit.async_wait(use_tuple));
    if (which.index() == 1) {
        log::error(adapter_log_target, "extension adapter stopped reading its input; stopping it",
                   {{"limit_ms", std::to_string(limits.stdin_write.count())}});
        for (auto& job : batch) job->done.set(fail(std::string(write_timed_out)));
        finish(std::string(write_timed_out));
        co_return;
    }
    Result<> outcome = fail(Error("writer task ended").context("adapter pipe writer task failed"));
    if (std::get<0>(which) == Oneshot<Result<>>::Outcome::value) outcome = done->take();
    for (auto& job : batch) job->done.set(outcome);
}

void Core::close_stdin() {
    if (!stdin_pipe) return;
    error_code ignored;
    stdin_pipe->close(ignored);
    stdin_pipe.reset();
}

// ---- The end ------------------------------------------------------------------------------

void Core::finish(const std::string& reason) {
    std::unordered_map<RequestId, Pending> taken;
    std::string why;
    {
        std::lock_guard lock(pending_mutex);
        if (!finished) finished = reason;
        why = *finished;
        taken.swap(pending);
        pending_by_caller.clear();
    }
    for (auto& [id, request] : taken) request.slot->set(RpcError::make(jsonrpc::server_error_code, why));

    std::optional<process::Child> running;
    bool retire_pipe = false;
    {
        std::lock_guard lock(child_mutex);
        if (child && !retired) {
            retired = true;
            running = child;
        } else if (pipe && !retired) {
            retired = retire_pipe = true;
        }
    }
    if (retire_pipe) pipe->retire(ex);
    if (running) {
        auto task = retire(std::move(*running));
        zel::spawn(ex, std::move(task), "adapter retire");
    }
}

asio::awaitable<void> Core::retire(process::Child child) {
    auto ex = co_await asio::this_coro::executor;
    auto gone = child.try_wait();
    if (gone && *gone) co_return;
    (void)child.kill(SIGTERM);
    asio::steady_timer grace(ex, retire_grace);
    auto exited = child.wait();
    auto which = co_await (std::move(exited) || grace.async_wait(use_tuple));
    if (which.index() == 0) co_return;
    (void)child.kill(SIGKILL);
    (void)co_await child.wait();
}

void Core::adopt(process::Child c, asio::posix::stream_descriptor in) {
    error_code ignored;
    in.non_blocking(true, ignored);
    stdin_pipe = std::move(in);
    std::lock_guard lock(child_mutex);
    child = std::move(c);
}

std::optional<process::Child> Core::child_copy() const {
    std::lock_guard lock(child_mutex);
    return child;
}

std::optional<process::Child> Core::take_child() {
    std::lock_guard lock(child_mutex);
    return std::exchange(child, std::nullopt);
}

// ---- Requests ------------------------------------------------------------------------------

namespace {

asio::awaitable<Result<Json>> send_request(std::shared_ptr<Core> core, std::string method, Json params,
                                           std::string caller) {
    const RequestId id(core->next_id.fetch_add(1));
    auto request = jsonrpc::Request::make(id, std::move(method), std::move(params));
    auto frame = core->codec.encode(request);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    auto slot = std::make_shared<AdapterReplySlot>();
    if (auto recorded = core->record_pending(id, slot, caller); !recorded)
        co_return std::unexpected(std::move(recorded.error()));
    // However the request ends (answered, failed, its wait cancelled, its
    // task dropped), its entry leaves the table: a caller that has gone
    // holds no place in it.
    struct Recorded {
        Core& core;
        const RequestId& id;
        ~Recorded() { core.forget(id); }
    } recorded{*core, id};

    auto job = std::make_shared<WriteJob>();
    job->frame = std::move(*frame);
    job->done = AdapterWriteDone(slot);
    if (auto queued = core->enqueue(job); !queued) co_return std::unexpected(std::move(queued.error()));

    // One wait, for the reply or for the failure of the frame's write: the
    // reply is posted straight to this task's executor from the reader.
    auto replied = co_await slot->wait();
    if (replied == AdapterReplySlot::Outcome::cancelled) co_return fail("adapter request cancelled");
    if (replied == AdapterReplySlot::Outcome::closed)
        co_return fail(Error("reply dropped").context("adapter response channel closed"));
    auto outcome = slot->take();
    if (auto* error = std::get_if<RpcError>(&outcome)) co_return fail(adapter_rpc_error_text(*error));
    if (auto* failed = std::get_if<Error>(&outcome)) co_return std::unexpected(std::move(*failed));
    co_return std::move(std::get<Json>(outcome));
}

}  // namespace

// ---- Client ----------------------------------------------------------------------------------

Result<std::shared_ptr<AdapterClient>> AdapterClient::spawn_direct(const asio::any_io_executor& ex, DirectStart start) {
    auto codec = Codec::from_env(start.env);
    if (!codec) return fail(std::move(codec.error()));

    process::Command command;
    command.program = start.python_bin;
    command.args = {"-m", adapter_module};
    command.in = command.out = command.err = process::Stdio::pipe;
    for (auto& [name, value] :
         adapter_env_overrides(start.preferred_root, start.roots, start.cairn, start.serializer, start.env))
        command.env.emplace_back(name, value);
    command.cwd = adapter_working_dir(start.preferred_root, start.roots);

    auto child = process::Child::spawn(command);
    if (!child) return fail(std::move(child.error()).context("failed to spawn extension adapter via " + start.python_bin));

    // From here on a failure drops `child`, which kills and reaps it.
    auto in = child->take_stdin(ex);
    if (!in) return fail("adapter stdin is unavailable");
    auto out = child->take_stdout(ex);
    if (!out) return fail("adapter stdout is unavailable");
    auto err = child->take_stderr(ex);
    if (!err) return fail("adapter stderr is unavailable");
    const pid_t pid = child->id();
    auto core = std::make_shared<Core>(ex, *codec, start.sink, start.limits);
    core->adopt(std::move(*child), std::move(*in));
    core->start_watchdog();
    log::debug(adapter_log_target, "extension adapter started",
               {{"pid", std::to_string(pid)}, {"codec", std::string(codec->name())}});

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

asio::awaitable<Result<Json>> AdapterClient::request_raw(std::string method, Json params, std::string caller) const {
    return send_request(core_, std::move(method), std::move(params), std::move(caller));
}

asio::awaitable<Result<Json>> AdapterClient::request_converted(std::string method, Result<Json> params,
                                                               std::string caller) const {
    if (!params) co_return std::unexpected(std::move(params.error()));
    co_return co_await send_request(core_, std::move(method), std::move(*params), std::move(caller));
}

asio::awaitable<Result<Json>> AdapterClient::request_converted_unless(std::string method, Result<Json> params,
                                                                      std::string caller,
                                                                      asio::awaitable<void> caller_gone) const {
    if (!params) co_return std::unexpected(std::move(params.error()));
    // The loser of the race is cancelled: a request whose caller left forgets
    // its entry, a wait for a caller that stayed is taken off its list.
    auto first =
        co_await (send_request(core_, method, std::move(*params), std::move(caller)) || std::move(caller_gone));
    if (auto* answered = std::get_if<0>(&first)) co_return std::move(*answered);
    log::info(adapter_log_target, "adapter request given up: its caller left", {{"method", method}});
    co_return fail(std::string(caller_left));
}

const asio::any_io_executor& AdapterClient::executor() const { return core_->ex; }

bool AdapterClient::finished() const { return core_->is_finished(); }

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
        auto request = send_request(core, "extension.shutdown", Json::object(), std::string());
        auto which = co_await (std::move(request) || limit.async_wait(use_tuple));
        if (which.index() == 1) {
            log::warn(adapter_log_target, "extension adapter shutdown RPC timed out");
        } else if (auto& reply = std::get<0>(which); !reply) {
            log::warn(adapter_log_target, "extension adapter shutdown RPC failed",
                      {{"error", reply.error().message()}});
        }
    }

    // b. A pipe shell of the native process framework is ended through the
    //    framework, within what is left of the exit limit.
    if (auto pipe = core->pipe_transport()) {
        co_await pipe->shutdown(limits.exit);
        co_return;
    }

    // c. A direct child: close its stdin (many adapters stop on end of input),
    //    give it its limit to exit, then kill it.
    core->enqueue_close();
    auto child = core->take_child();
    if (!child) co_return;
    asio::steady_timer limit(ex, limits.exit);
    auto exited = child->wait();
    auto which = co_await (std::move(exited) || limit.async_wait(use_tuple));
    if (which.index() == 0) {
        if (auto& status = std::get<0>(which); !status)
            log::warn(adapter_log_target, "extension adapter child wait failed", {{"error", status.error().message()}});
        co_return;
    }
    log::warn(adapter_log_target, "extension adapter child did not exit after shutdown; killing");
    if (auto killed = child->kill(SIGKILL); !killed)
        log::warn(adapter_log_target, "failed to kill extension adapter child", {{"error", killed.error().message()}});
    (void)co_await child->wait();
}

}  // namespace zel::server
