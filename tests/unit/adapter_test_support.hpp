// What the adapter tests share: taking the events a receiver holds, running
// an io_context until something has happened, and the numbers events carry.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

#include "server/adapter/adapter_process.hpp"

namespace zel::server {

inline std::vector<AdapterCapturedEvent> drain(AdapterEventReceiver& r) {
    std::vector<AdapterCapturedEvent> out;
    while (auto e = r.try_receive()) out.push_back(std::move(*e));
    return out;
}

// 0, 1, ..., n - 1.
inline std::vector<int> count_up(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(i);
    return out;
}

// Runs the io_context until `done` holds or the limit passes.
template <class F>
bool run_until(boost::asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zel::server
