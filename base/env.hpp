// Reading the process environment through a replaceable lookup, so that
// configuration readers can be driven by a table in tests.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace zel {

// Reads one environment variable as raw bytes; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
inline std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace zel
