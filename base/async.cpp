#include "base/async.hpp"

#include <thread>

#include "base/log.hpp"

namespace zel {

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

void stop_blocking_pool() { blocking_pool().join(); }

void report_task_failure(const char* task, std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    log::error("zel_server", "task failed", {{"task", task}, {"error", what}});
}

}  // namespace zel
