#include "base/async.hpp"

#include <sched.h>

#include <thread>

#include "base/log.hpp"

namespace zel {

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned blocking_pool_threads() {
    // Blocking jobs mostly wait on the disk or a child, so the pool keeps a
    // few threads even on a narrow machine.
    return std::max(4u, usable_cpus());
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(blocking_pool_threads());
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
