// Structured logging: one line per event on standard output with a UTC time
// stamp, the level, the span context if any, the target, the message and
// key=value fields. The level filter comes from SPDLOG_LEVEL ("info" when unset
// or invalid), in spdlog's syntax: "debug" or "info,http=debug".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zel::log {

enum class Level { trace = 0, debug, info, warn, error, off };

struct Field {
    std::string_view key;
    std::string value;
};

// Installs process-wide logging once, reading the filter from SPDLOG_LEVEL.
void init();
// Replaces the filter; returns false (and keeps the old one) when invalid.
bool set_filter(std::string_view filter);

// Whether an event of this level and target passes the filter; check it before
// building expensive fields.
bool enabled(Level level, std::string_view target);

// Writes one event. `span` is the rendered span context, such as
// "request{method=GET uri=/ version=HTTP/1.1}", or empty.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}, std::string_view span = {});

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::debug, target)) event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::info, target)) event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::warn, target)) event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::error, target)) event(Level::error, target, message, fields);
}

// Parses one level name as SPDLOG_LEVEL spells it ("trace", "debug", "info",
// "warn"/"warning", "err"/"error", "critical", "off").
std::optional<Level> parse_level(std::string_view name);

}  // namespace zel::log
