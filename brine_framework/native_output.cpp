// Output subscriptions and the asynchronous stdout reader.
//
// Subscribers get bounded queues that are never waited on: one that falls
// behind is cut off (and counted), so a slow reader can never stall the
// reactor or the stdout reader.
#include "brine_framework/native_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>

#include "base/async.hpp"

namespace zel::brine {

using detail::AsyncDirectOutput;

namespace detail {

namespace {

constexpr auto kLogFlushInterval = std::chrono::milliseconds(250);

std::string shell_error(std::string_view id, std::string_view what) {
    return "native shell " + std::string(id) + " " + std::string(what);
}

void lower_subscriber_count(std::atomic<uint64_t>& count, uint64_t by) {
    uint64_t current = count.load();
    while (!count.compare_exchange_weak(current, current > by ? current - by : 0)) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Subscribers

void broadcast_output_batch(SharedTables& tables, const std::string& shell_id, BrineNativeOutputStream stream,
                            std::vector<std::string> chunks) {
    if (chunks.empty() || tables.subscriber_count.load() == 0) return;
    auto& subs = tables.subscriptions;
    std::lock_guard lock(subs.mutex);
    OutputKey key{shell_id, stream};
    auto found = subs.subscribers.find(key);
    if (found == subs.subscribers.end()) return;
    auto& list = found->second;
    uint64_t& dropped = subs.dropped[key];

    // The last subscriber takes the chunks themselves; the others get copies.
    uint64_t cut = 0;
    std::vector<BrineNativeOutputChunk> batch;
    for (size_t i = 0; i < list.size();) {
        const bool last = i + 1 == list.size();
        batch.clear();
        batch.reserve(chunks.size());
        for (auto& bytes : chunks)
            batch.push_back(BrineNativeOutputChunk{shell_id, stream, last ? std::move(bytes) : bytes, dropped});
        const auto sent = list[i].sender.try_send_all(batch);
        if (sent == ChannelSend::sent) {
            ++i;
            continue;
        }
        // A full queue is a subscriber that fell behind; a closed one simply
        // went away, which is not counted.
        if (sent == ChannelSend::full) ++dropped;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        ++cut;
    }
    if (list.empty()) subs.subscribers.erase(found);
    if (cut > 0) lower_subscriber_count(tables.subscriber_count, cut);
}

// ---------------------------------------------------------------------------
// Reading a non-blocking descriptor

FdChunks read_fd_chunks(int fd, size_t max_chunks) {
    thread_local std::vector<char> buffer(kReadChunkBytes);
    const size_t limit = max_chunks == 0 ? 1 : max_chunks;
    FdChunks out;
    size_t reads = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), kReadChunkBytes);
        if (n > 0) {
            out.chunks.emplace_back(buffer.data(), static_cast<size_t>(n));
            if (static_cast<size_t>(n) < kReadChunkBytes || ++reads >= limit) return out;
            continue;
        }
        if (n == 0) return out;
        if (errno == EINTR) {
            // A retry counts toward the limit, but an empty list would read
            // as the end of the output, so only bytes already read stop it.
            if (++reads >= limit && !out.chunks.empty()) return out;
            continue;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !out.chunks.empty()) return out;
        out.error = errno;
        out.chunks.clear();
        return out;
    }
}

Result<std::vector<std::string>> read_fd_available(int fd, size_t max_chunks) {
    auto got = read_fd_chunks(fd, max_chunks);
    if (got.error != 0) return fail(Error::from_errno(got.error));
    return std::move(got.chunks);
}

// ---------------------------------------------------------------------------
// The asynchronous reader

Result<> AsyncOutputLog::flush_if_due(bool force) {
    if (pending_bytes == 0) return {};
    const auto now = Clock::now();
    if (!force && pending_bytes < kLogBufferBytes && now - last_flush < kLogFlushInterval) return {};
    // A log that cannot be written stops itself (one line on standard error)
    // and the output goes on unlogged, so there is no error to hand back.
    writer.flush();
    pending_bytes = 0;
    last_flush = now;
    return {};
}

AsyncDirectOutput::AsyncDirectOutput(std::string id, asio::posix::stream_descriptor descriptor, OutputLog writer,
                                     std::shared_ptr<SharedTables> shared)
    : shell_id(std::move(id)),
      fd(std::move(descriptor)),
      log{std::move(writer)},
      tables(std::move(shared)) {}

asio::awaitable<Result<>> AsyncDirectOutput::write_chunks_to_log(
    std::shared_ptr<const std::vector<std::string>> chunks) {
    auto guard = co_await log_lock.lock();
    if (!guard) co_return fail("native async output lock wait cancelled");
    // A burst that stays in the writer's buffer, with no flush due, is
    // appended in place: no file is touched. Anything else writes the file,
    // which happens on the blocking pool, never on an I/O thread; the lock
    // keeps the bursts of concurrent readers whole and in order. A log that
    // cannot be written stops itself and the output goes on, so there is
    // nothing to hand back.
    size_t total = 0;
    for (const auto& chunk : *chunks) total += chunk.size();
    if (log.writer.fits_in_buffer(total) && log.pending_bytes + total < kLogBufferBytes &&
        Clock::now() - log.last_flush < kLogFlushInterval) {
        for (const auto& chunk : *chunks) log.writer.append(chunk);
        log.pending_bytes += total;
        co_return Result<>{};
    }
    auto self = shared_from_this();
    auto job = [self, chunks]() mutable {
        for (const auto& chunk : *chunks) {
            self->log.writer.append(chunk);
            self->log.pending_bytes += chunk.size();
        }
        (void)self->log.flush_if_due(false);
        // Let go here: the pool drops the job only after resuming the
        // caller, and the reader must go (with its final flush) when the
        // manager does.
        self.reset();
    };
    co_await zel::blocking(std::move(job));
    co_return Result<>{};
}

asio::awaitable<Result<std::vector<std::string>>> AsyncDirectOutput::read_available(size_t max_chunks) {
    auto self = shared_from_this();
    for (;;) {
        boost::system::error_code ec;
        co_await fd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(Error(ec.message()).context("native async stdout readiness failed"));
        auto got = read_fd_chunks(fd.native_handle(), max_chunks);
        if (got.error == EAGAIN || got.error == EWOULDBLOCK) continue;
        if (got.error != 0) co_return fail(Error::from_errno(got.error));
        if (got.chunks.empty()) co_return std::vector<std::string>();
        auto chunks = std::make_shared<const std::vector<std::string>>(std::move(got.chunks));
        auto logged = co_await write_chunks_to_log(chunks);
        if (!logged) co_return fail(std::move(logged.error()));
        if (tables->subscriber_count.load() != 0) broadcast_output_batch(*tables, shell_id, stream, *chunks);
        co_return *chunks;
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The manager's output operations

Result<std::optional<BrineNativeOutputSubscription>> BrineNativeManager::subscribe_output(
    std::string_view id, BrineNativeOutputStream stream, size_t capacity) const {
    using Reply = std::optional<BrineNativeOutputSubscription>;
    if (capacity == 0) return fail("native output subscription capacity must be greater than zero");
    auto& t = *core_->tables;
    {
        std::lock_guard lock(t.state_mutex);
        auto it = t.state.entries.find(id);
        if (it == t.state.entries.end()) return Reply();
        const auto& caps = it->second.record.capabilities;
        const bool exposed = stream == BrineNativeOutputStream::Stdout ? caps.stdout_subscribe : caps.stderr_subscribe;
        if (!exposed)
            return fail(detail::shell_error(id, "does not expose " + std::string(output_stream_name(stream)) +
                                                    " subscription"));
    }
    auto [sender, receiver] = make_channel<BrineNativeOutputChunk>(capacity);
    {
        std::lock_guard lock(t.subscriptions.mutex);
        t.subscriptions.subscribers[detail::OutputKey{std::string(id), stream}].push_back(
            detail::OutputSubscriber{std::move(sender)});
        t.subscriber_count.fetch_add(1);
    }
    return Reply(BrineNativeOutputSubscription(std::move(receiver)));
}

Result<std::shared_ptr<AsyncDirectOutput>> BrineNativeManager::async_stdout_output(
    std::string_view id, const boost::asio::any_io_executor& ex) const {
    auto& core = *core_;
    {
        std::lock_guard lock(core.async_mutex);
        if (auto it = core.async_outputs.find(id); it != core.async_outputs.end()) return it->second;
    }
    std::shared_ptr<detail::DirectOutput> output;
    std::filesystem::path log_path;
    {
        std::lock_guard lock(core.tables->state_mutex);
        auto it = core.tables->state.entries.find(id);
        if (it == core.tables->state.entries.end()) return fail(detail::shell_error(id, "not found or not live"));
        const auto& entry = it->second;
        if (entry.record.status == BrineNativeShellStatus::Exited) return fail(detail::shell_error(id, "is not running"));
        if (!entry.output) return fail(detail::shell_error(id, "does not expose stdout output"));
        output = entry.output;
        log_path = entry.record.stdout_log;
    }
    UniqueFd duplicate;
    {
        std::lock_guard lock(output->mutex);
        // Bytes the direct side logged go to the file first, so the reader's
        // own log continues after them.
        if (output->pending_bytes != 0) {
            output->log.flush();
            output->pending_bytes = 0;
            output->last_flush = detail::Clock::now();
        }
        duplicate.reset(::fcntl(output->reader.get(), F_DUPFD_CLOEXEC, 0));
        if (!duplicate) return fail(Error::from_errno(errno).context("failed to duplicate native stdout fd"));
    }
    ZEL_TRY(set_nonblocking(duplicate.get()));
    boost::asio::posix::stream_descriptor descriptor(ex);
    boost::system::error_code ec;
    descriptor.assign(duplicate.get(), ec);
    if (ec) return fail(Error(ec.message()).context("failed to attach native stdout AsyncFd"));
    duplicate.release();
    auto writer = detail::OutputLog::open(log_path, false);
    if (!writer) return fail(std::move(writer.error()).context("failed to open stdout log " + log_path.string()));
    auto made = std::make_shared<AsyncDirectOutput>(std::string(id), std::move(descriptor), std::move(*writer),
                                                    core.tables);
    std::lock_guard lock(core.async_mutex);
    // Another caller may have made one meanwhile: theirs is kept, so every
    // reader of the shell shares one descriptor and one log.
    auto [it, inserted] = core.async_outputs.try_emplace(std::string(id), made);
    return it->second;
}

boost::asio::awaitable<Result<std::vector<std::string>>> BrineNativeManager::read_stdout_available(
    std::string id, size_t max_chunks) const {
    // The handle is needed only to find the reader; the wait holds the reader
    // alone, so a manager dropped meanwhile is never ended (its reactor
    // joined) on this I/O thread.
    auto ex = co_await boost::asio::this_coro::executor;
    auto reader = async_stdout_output(id, ex);
    if (!reader) co_return fail(std::move(reader.error()));
    auto output = std::move(*reader);
    co_return co_await output->read_available(max_chunks);
}

}  // namespace zel::brine
