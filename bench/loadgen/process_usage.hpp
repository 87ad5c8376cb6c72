#pragma once

// What a running process has used so far, read from /proc while it still exists (once it has
// been reaped, /proc no longer knows it).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace loadgen {

struct ProcessUsage {
  double cpu_seconds = 0;                       // user + system
  double user_seconds = 0;                      // in the program itself
  double system_seconds = 0;                    // in the kernel on its behalf: sockets, syncs
  std::optional<std::int64_t> peak_memory_kib;  // VmHWM, the peak resident set
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcessUsage> read_process_usage(pid_t pid);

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
