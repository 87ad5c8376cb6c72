/*
 * Turns the text of /proc/PID/stat and /proc/PID/status into CPU seconds and peak memory, and
 * compares two sets of readings to get what was used in between. read_usages calls
 * read_process_usage for each pid, which loads both files and hands their text to the two parsers.
 * CPU figures are running totals, so a caller takes one reading before the work and one after, and
 * used_between subtracts them. Unreadable CPU fields drop the whole process, while an unreadable
 * peak only leaves that field empty.
 */
#include "process_usage.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace loadgen {

namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream input(path);
  if (!input) return std::nullopt;
  std::ostringstream text;
  // Copies until end of stream instead of sizing a buffer first, because files in /proc report a
  // size of 0.
  text << input.rdbuf();
  return text.str();
}

// Moves `position` past the number it read, so calls in a row read neighbouring fields. Only
// spaces are skipped, not tabs.
std::optional<std::int64_t> number_at(std::string_view text, std::size_t& position) {
  while (position < text.size() && text[position] == ' ') ++position;
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(text.data() + position, text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;
  position = static_cast<std::size_t>(end - text.data());
  return value;
}

}  // namespace

std::optional<CpuTicks> cpu_ticks_from_stat(std::string_view stat) {
  // "PID (comm) state f4 f5 ...": comm may hold spaces and parentheses, so the fields are
  // counted from the last ')'. utime and stime are fields 14 and 15.
  const auto comm_end = stat.rfind(')');
  if (comm_end == std::string_view::npos) return std::nullopt;
  std::size_t position = comm_end + 1;
  constexpr int kFieldsBeforeUtime = 11;  // state (3) up to cmajflt (13)
  // Each pass skips the spaces before a field and stops at the space after it. For "7 (a) b) S 1
  // ..." the first pass ends just after "S", and the eleventh ends just before utime.
  for (int field = 0; field < kFieldsBeforeUtime; ++field) {
    position = stat.find_first_not_of(' ', position);
    if (position == std::string_view::npos) return std::nullopt;
    position = stat.find(' ', position);
    if (position == std::string_view::npos) return std::nullopt;
  }
  const auto utime = number_at(stat, position);
  // stime is read only after utime has parsed, since it starts where that call left `position`. An
  // empty stime therefore stands for either failure.
  const auto stime = utime ? number_at(stat, position) : std::nullopt;
  if (!stime) return std::nullopt;
  return CpuTicks{.user = *utime, .system = *stime};
}

std::optional<std::int64_t> peak_memory_from_status(std::string_view status) {
  constexpr std::string_view kField = "VmHWM:";
  std::size_t line_start = 0;
  while (line_start < status.size()) {
    // A last line without a newline makes find return npos, which min cuts to the text's end;
    // line_start then passes the end and the loop stops.
    const auto line_end = std::min(status.find('\n', line_start), status.size());
    const std::string_view line = status.substr(line_start, line_end - line_start);
    if (line.starts_with(kField)) {
      // Tabs have to be skipped here because number_at stops at them. "VmHWM:\t  5120 kB" gives
      // 5120, the unit being left unread.
      std::size_t position = line.find_first_not_of(" \t", kField.size());
      if (position == std::string_view::npos) return std::nullopt;
      return number_at(line, position);
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<ProcessUsage> read_process_usage(pid_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid);
  const auto stat = read_text(directory + "/stat");
  const auto status = read_text(directory + "/status");
  // The process can exit between the two reads, so one failure discards both.
  if (!stat || !status) return std::nullopt;
  const auto ticks = cpu_ticks_from_stat(*stat);
  if (!ticks) return std::nullopt;
  // At 100 ticks per second, 250 ticks become 2.5 seconds.
  const auto seconds = [](std::int64_t count) {
    return static_cast<double>(count) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  return ProcessUsage{.cpu_seconds = seconds(ticks->user + ticks->system),
                      .user_seconds = seconds(ticks->user),
                      .system_seconds = seconds(ticks->system),
                      .peak_memory_kib = peak_memory_from_status(*status)};
}

UsageReadings read_usages(const std::vector<pid_t>& pids) {
  UsageReadings readings;
  for (const pid_t pid : pids) {
    if (auto usage = read_process_usage(pid)) readings.emplace(pid, *usage);
  }
  return readings;
}

std::optional<ProcessUsage> used_between(const UsageReadings& before, const UsageReadings& after,
                                         pid_t pid) {
  const auto later = after.find(pid);
  if (later == after.end()) return std::nullopt;
  // Starting from the later reading carries its peak memory over unchanged; a high-water mark
  // cannot be split by subtraction.
  ProcessUsage used = later->second;
  if (const auto earlier = before.find(pid); earlier != before.end()) {
    used.cpu_seconds -= earlier->second.cpu_seconds;
    used.user_seconds -= earlier->second.user_seconds;
    used.system_seconds -= earlier->second.system_seconds;
  }
  return used;
}

ProcessUsage total_used_between(const UsageReadings& before, const UsageReadings& after) {
  ProcessUsage total;
  for (const auto& [pid, reading] : after) {
    // The dereference relies on `pid` coming from `after`, the one map whose lookup can make
    // used_between return nothing.
    const ProcessUsage used = *used_between(before, after, pid);
    total.cpu_seconds += used.cpu_seconds;
    total.user_seconds += used.user_seconds;
    total.system_seconds += used.system_seconds;
    // The total stays empty until some process has a peak: 1000, none and 500 add up to 1500, but
    // all none gives none.
    if (used.peak_memory_kib) {
      total.peak_memory_kib = total.peak_memory_kib.value_or(0) + *used.peak_memory_kib;
    }
  }
  return total;
}

}  // namespace loadgen
