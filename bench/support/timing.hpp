// Timing figures the benchmark programs share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace zel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The sample at quantile `q` (0 to 1) of `samples`, by rank; 0 for none.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
    return samples[std::min(samples.size() - 1, rank)];
}

inline double median(std::vector<double> samples) { return quantile(std::move(samples), 0.5); }

// The median time of `runs` calls of `f`, in milliseconds.
template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(ms_since(start));
    }
    return median(std::move(times));
}

}  // namespace zel::bench
