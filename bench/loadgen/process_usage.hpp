#pragma once

// What a running process has used so far, read from /proc while it still exists (once it has
// been reaped, /proc no longer knows it).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace loadgen {

struct ProcessUsage {
  double cpu_seconds = 0;                       // user + system
  double user_seconds = 0;                      // in the program itself
  double system_seconds = 0;                    // in the kernel on its behalf: sockets, syncs
  std::optional<std::int64_t> peak_memory_kib;  // VmHWM, the peak resident set
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcessUsage> read_process_usage(pid_t pid);

// Several processes read at one moment, by pid; a process that is gone is left out.
using UsageReadings = std::map<pid_t, ProcessUsage>;
UsageReadings read_usages(const std::vector<pid_t>& pids);

// What one process used between two readings, its peak memory as of the later one; nothing
// without a later reading. A process missing from `before` started in between and counts whole.
std::optional<ProcessUsage> used_between(const UsageReadings& before, const UsageReadings& after,
                                         pid_t pid);
// The same summed over every process of `after`, peak memories added up.
ProcessUsage total_used_between(const UsageReadings& before, const UsageReadings& after);

// User + system CPU seconds of this process, all threads.
double own_cpu_seconds();

struct CpuTicks {
  std::int64_t user = 0;    // utime
  std::int64_t system = 0;  // stime
};

// utime and stime, in clock ticks, from the text of /proc/PID/stat.
std::optional<CpuTicks> cpu_ticks_from_stat(std::string_view stat);
// VmHWM in KiB from the text of /proc/PID/status.
std::optional<std::int64_t> peak_memory_from_status(std::string_view status);

}  // namespace loadgen
