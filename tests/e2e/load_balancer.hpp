#pragma once

// nginx in front of several bot processes, as an operator runs it: one listening port, each
// request sent to the next process in turn, and to another one when a process is gone.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "loopback.hpp"

namespace e2e {

class LoadBalancer {
public:
  // Starts nginx on a port of its own, which it is handed, passing every request to the loopback
  // `backends`; waits until it answers. Throws, with nginx's own words, when it cannot start.
  LoadBalancer(const std::filesystem::path& directory, const std::vector<std::uint16_t>& backends);
  ~LoadBalancer();
  LoadBalancer(const LoadBalancer&) = delete;
  LoadBalancer& operator=(const LoadBalancer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const;
  // The requests nginx passed on, one line each: "STATUS BACKEND" (the access log).
  [[nodiscard]] std::vector<std::string> passed() const;
  // nginx's worker process, which serves the requests, for what it uses.
  [[nodiscard]] pid_t pid() const;

private:
  std::filesystem::path directory_;
  HeldPort port_;
  std::unique_ptr<ChildProcess> nginx_;
};

}  // namespace e2e
