// The process table as /proc shows it. A shell record names a process by pid
// and creation time; a pid alone may by now belong to another process.
#pragma once

#include <cstdint>
#include <optional>

#include "brine_framework/native_env.hpp"

namespace zel::brine {

struct ProcStat {
    uint32_t pid = 0;
    int64_t ppid = 0;
    char state_letter = '?';
};

// /proc/{pid}/stat: the state letter and parent after the last ")".
std::optional<ProcStat> linux_proc_stat(uint32_t pid);
// The process's start time in milliseconds since the epoch (boot time plus
// its start tick); nothing when it cannot be read.
std::optional<uint64_t> linux_proc_start_ms(uint32_t pid);

// Alive unless /proc (or, without /proc, signal 0) says gone or zombie.
bool process_alive(uint32_t pid);
// Whether the process under `pid` started within 2 s of `created_at_ms`: the
// process a record made then names, not a later one given the same pid.
bool process_started_with_record(uint32_t pid, Millis created_at_ms);

}  // namespace zel::brine
