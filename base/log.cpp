/*
 * Keeps one process-wide logger and level filter in a function-local State. init or set_filter
 * parses a filter and installs it, enabled answers whether a level and target pass it, and event
 * formats and writes one line. The filter is read under a shared lock and replaced under an
 * exclusive one. An atomic floor lets enabled reject low levels without locking. event does no
 * filtering of its own, so the header's level helpers call enabled first.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/text.hpp"

namespace zel::log {
namespace {

struct Filter {
    Level fallback = Level::info;
    // Target directives; the longest matching target wins.
    std::vector<std::pair<std::string, Level>> targets;

    // Example: given http=debug and http::client=warn, "http::client::pool" matches both and takes
    // warn from the longer name, while "httpd" matches neither and gets the fallback. Because of
    // `>=`, a later directive for the same name wins.
    Level level_for(std::string_view target) const {
        Level best = fallback;
        size_t best_len = 0;
        for (const auto& [name, level] : targets) {
            bool match = target == name ||
                         (target.size() > name.size() && target.starts_with(name) &&
                          target.substr(name.size()).starts_with("::"));
            if (match && name.size() >= best_len) {
                best = level;
                best_len = name.size();
            }
        }
        return best;
    }
};

std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    // A blank filter is refused, so SPDLOG_LEVEL set to spaces falls back to info.
    if (trim(text).empty()) return std::nullopt;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        // When no comma remains, pos jumps past the end, so the last part is read once and the
        // loop stops.
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(part);
            // One bad part rejects the whole filter. A bare level sets the fallback, and the last
            // such level wins.
            if (!level) return std::nullopt;
            f.fallback = *level;
        } else {
            std::string_view target = trim(part.substr(0, eq));
            auto level = parse_level(trim(part.substr(eq + 1)));
            if (target.empty() || !level) return std::nullopt;
            f.targets.emplace_back(std::string(target), *level);
        }
    }
    return f;
}

struct State {
    std::shared_mutex mutex;
    Filter filter;
    // Fast path: the lowest level any directive enables.
    std::atomic<int> floor{static_cast<int>(Level::info)};
    std::shared_ptr<spdlog::logger> logger;
};

State& state() {
    static State s;
    return s;
}

std::shared_ptr<spdlog::logger> make_logger() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("zel", std::move(sink));
    // Only %v follows the time stamp, because event writes the level into the text itself.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    // Trace level lets every line through spdlog, since filtering happens before event, and each
    // line is flushed at once.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        // Names are padded to five characters so the columns after them line up.
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
        case Level::off: break;
    }
    return "";
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (char c : v)
        if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t' || c == '\r') return true;
    return false;
}

void append_value(std::string& out, std::string_view v) {
    if (!needs_quotes(v)) {
        out += v;
        return;
    }
    // Example: the value "a b" is written quoted, while "GET" is written bare.
    out += text::quoted(v);
}

void install(Filter f) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    Level floor = f.fallback;
    // The floor is the lowest level any directive admits. off is the highest Level, so a filter of
    // only off puts every level below the floor.
    for (const auto& [_, level] : f.targets) floor = std::min(floor, level);
    s.filter = std::move(f);
    s.floor.store(static_cast<int>(floor), std::memory_order_relaxed);
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
    static const std::map<std::string_view, Level> names = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"warning", Level::warn}, {"err", Level::error},
        {"error", Level::error}, {"critical", Level::error}, {"off", Level::off},
    };
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

void init() {
    auto& s = state();
    {
        std::unique_lock lock(s.mutex);
        // A second init keeps the existing logger but rereads SPDLOG_LEVEL.
        if (!s.logger) s.logger = make_logger();
    }
    const char* env = std::getenv("SPDLOG_LEVEL");
    std::optional<Filter> f = env ? parse_filter(env) : std::nullopt;
    install(f ? std::move(*f) : Filter{});
}

bool set_filter(std::string_view filter) {
    auto f = parse_filter(filter);
    if (!f) return false;
    install(std::move(*f));
    return true;
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (static_cast<int>(level) < s.floor.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(s.mutex);
    Level min = s.filter.level_for(target);
    // This is also false before init, when there is no logger.
    return min != Level::off && level >= min && s.logger;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
           std::string_view span) {
    auto& s = state();
    std::string line;
    line.reserve(64 + message.size());
    line += level_name(level);
    line += ' ';
    if (!span.empty()) {
        line += span;
        line += ": ";
    }
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        append_value(line, f.value);
    }
    std::shared_ptr<spdlog::logger> logger;
    {
        std::shared_lock lock(s.mutex);
        // The pointer is copied under the lock and used after it, so the write does not hold the
        // mutex.
        logger = s.logger;
    }
    // Every line goes to spdlog at info, because the real level is already in the text.
    if (logger) logger->log(spdlog::level::info, "{}", line);
}

}  // namespace zel::log
