// top-up-floor: the least CPU this machine needs for one top-up's work, with no bot logic (see
// top_up_floor.hpp). Prints each part and their sum for a top-up's 8.5 calls, 6.5 updates and
// 3 commits.

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "top_up_floor.hpp"

int main(int argc, char** argv) {
  int each_ms = 500;
  CLI::App cli{"The least CPU one top-up's work needs on this machine"};
  cli.add_option("--each-ms", each_ms, "CPU spent measuring each part")
      ->check(CLI::Range(10, 60'000))
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  try {
    const auto scratch =
        std::filesystem::temp_directory_path() / fmt::format("top-up-floor-{}", ::getpid());
    std::filesystem::create_directories(scratch);
    const floor_bench::Floor floor =
        floor_bench::measure_floor(scratch, std::chrono::milliseconds(each_ms));
    std::filesystem::remove_all(scratch);
    const floor_bench::TopUpWork work;
    std::cout << fmt::format("  Bot API round trip with its JSON   {:7.1f} µs  × {}\n",
                             floor.call_us, work.calls)
              << fmt::format("  update parsed                      {:7.1f} µs  × {}\n",
                             floor.update_us, work.updates)
              << fmt::format("  write transaction of an update     {:7.1f} µs  × {}\n",
                             floor.commit_us, work.commits)
              << fmt::format("  floor per top-up                   {:7.3f} ms\n",
                             floor.top_up_ms(work));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "top-up-floor: " << error.what() << '\n';
    return 1;
  }
}
