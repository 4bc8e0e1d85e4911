// The asynchronous stdout reader of a pipe or terminal shell, and the
// non-blocking read it is built on. Internal to brine_framework/ (and its
// tests): it brings in Asio's descriptor and channel headers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"
#include "brine_framework/native_internal.hpp"

namespace zel::brine::detail {

namespace asio = boost::asio;

// The stdout log of the asynchronous reader, flushed in bursts: once 262,144
// bytes are pending or 250 ms after the last flush, checked as chunks arrive.
struct AsyncOutputLog {
    OutputLog writer;
    Clock::time_point last_flush = Clock::now();
    uint64_t pending_bytes = 0;

    Result<> flush_if_due(bool force);
};

// A shell's stdout as a descriptor of the asynchronous runtime. One per shell
// for the manager's life; handed out shared.
struct AsyncDirectOutput : std::enable_shared_from_this<AsyncDirectOutput> {
    AsyncDirectOutput(std::string id, asio::posix::stream_descriptor descriptor, OutputLog writer,
                      std::shared_ptr<SharedTables> shared);

    // Waits until stdout is readable, reads up to `max_chunks` reads, logs
    // them and hands them to subscribers; an empty list is the end.
    asio::awaitable<Result<std::vector<std::string>>> read_available(size_t max_chunks);
    // Appends the chunks to the log (on the blocking pool, under `log_lock`).
    asio::awaitable<Result<>> write_chunks_to_log(std::shared_ptr<const std::vector<std::string>> chunks);

    std::string shell_id;
    asio::posix::stream_descriptor fd;
    AsyncMutex log_lock;
    AsyncOutputLog log;  // only under `log_lock`
    std::shared_ptr<SharedTables> tables;
    BrineNativeOutputStream stream = BrineNativeOutputStream::Stdout;
};

// What one pass of non-blocking reads gave: the chunks, and the error number
// that ended it (0 at a short read, at the limit or at end of file).
struct FdChunks {
    std::vector<std::string> chunks;
    int error = 0;
};
FdChunks read_fd_chunks(int fd, size_t max_chunks);

// Reads up to `max_chunks` reads of 65,536 bytes from a non-blocking
// descriptor (a limit of 0 reads once). Stops at a short read or the end
// (possibly with no chunks); with nothing available it fails with the
// would-block error.
Result<std::vector<std::string>> read_fd_available(int fd, size_t max_chunks);

}  // namespace zel::brine::detail
