// The process table as /proc shows it: a process's state and parent, its
// start time, and whether the process a shell record names still runs.
#include "brine_framework/proc_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace zel::brine {
namespace {

// How far a process's start time may lie from its record's creation time and
// still be the process the record names: the boot time in /proc/stat has whole
// seconds, and the record is made just after the start.
constexpr uint64_t kStartSlackMs = 2000;

// The fields of /proc/{pid}/stat after the command name, which is the text up
// to the last ")" and may itself hold parentheses and spaces. The first one
// is the state letter (field 3 of the file).
std::optional<std::vector<std::string>> proc_stat_fields(uint32_t pid) {
    auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    size_t i = close + 1;
    while (i < text->size()) {
        while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
        size_t j = i;
        while (j < text->size() && !std::isspace(static_cast<unsigned char>((*text)[j]))) ++j;
        if (j > i) fields.emplace_back(*text, i, j - i);
        i = j;
    }
    return fields;
}

template <class Int>
std::optional<Int> parse_int(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The boot time, in seconds since the epoch ("btime" of /proc/stat).
std::optional<uint64_t> boot_time_s() {
    auto text = fs::read_file("/proc/stat");
    if (!text) return std::nullopt;
    const std::string_view all(*text);
    size_t at = 0;
    while (at < all.size()) {
        const auto eol = std::min(all.find('\n', at), all.size());
        const auto line = all.substr(at, eol - at);
        if (line.starts_with("btime ")) {
            auto value = line.substr(6);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
            return parse_int<uint64_t>(value);
        }
        at = eol + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcStat> linux_proc_stat(uint32_t pid) {
    auto fields = proc_stat_fields(pid);
    if (!fields || fields->size() < 2 || (*fields)[0].empty()) return std::nullopt;
    auto ppid = parse_int<int64_t>((*fields)[1]);
    if (!ppid) return std::nullopt;
    return ProcStat{.pid = pid, .ppid = *ppid, .state_letter = (*fields)[0][0]};
}

std::optional<uint64_t> linux_proc_start_ms(uint32_t pid) {
    // Field 22 of the file, "starttime", in clock ticks after boot; the list
    // starts at field 3.
    auto fields = proc_stat_fields(pid);
    if (!fields || fields->size() < 20) return std::nullopt;
    auto ticks = parse_int<uint64_t>((*fields)[19]);
    auto boot = boot_time_s();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || hz <= 0) return std::nullopt;
    return *boot * 1000 + *ticks * 1000 / static_cast<uint64_t>(hz);
}

// Alive unless /proc (or, without /proc, signal 0) says gone or zombie.
bool process_alive(uint32_t pid) {
    std::error_code ec;
    if (std::filesystem::is_directory("/proc", ec)) {
        auto stat = linux_proc_stat(pid);
        return stat && stat->state_letter != 'Z' && stat->state_letter != 'X';
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the process under `pid` is the one a record made at `created_at_ms`
// names, and not a later process that was given the same id.
bool process_started_with_record(uint32_t pid, Millis created_at_ms) {
    const auto started = linux_proc_start_ms(pid);
    if (!started) return false;
    const Millis start = *started;
    const Millis gap = start > created_at_ms ? start - created_at_ms : created_at_ms - start;
    return gap <= kStartSlackMs;
}

}  // namespace zel::brine
