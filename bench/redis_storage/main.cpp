// redis_storage_bench: the Redis conversation storage two ways against a real Redis, to choose
// between them: hiredis's async context on the event loop (host::RedisConversationStorage, the
// bot's) and a blocking context on a thread of its own (ThreadedRedisStorage, here only). For
// each way, operation and number of chats, that many coroutines on one event loop (one thread,
// as the bot's) each work on a conversation of their own, one operation after another, until the
// operations are shared out. Printed: operations per second, this process's CPU per operation
// (user + system, the storage thread's included) and Redis's (INFO cpu). The figures are printed,
// never judged: the exit code is 1 only when an operation failed.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "host/redis_conversation_storage.hpp"
#include "host/redis_url.hpp"
#include "threaded_redis_storage.hpp"

namespace {

namespace asio = boost::asio;

struct Options {
  std::string url;
  std::size_t operations = 50'000;  // per run, shared among the chats
  std::vector<std::size_t> chats{1, 64};
  std::vector<std::string> ways{"event-loop", "thread"};
  std::vector<std::string> operations_run{"get_state", "update_data"};
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Redis's own CPU so far (used_cpu_user + used_cpu_sys of INFO cpu), in seconds.
double redis_cpu_seconds(redisContext& probe) {
  auto* reply = static_cast<redisReply*>(redisCommand(&probe, "INFO cpu"));
  if (reply == nullptr || reply->type != REDIS_REPLY_STRING)
    throw std::runtime_error("INFO cpu failed");
  const std::string info(reply->str, reply->len);
  freeReplyObject(reply);
  double total = 0;
  for (const char* field : {"used_cpu_user:", "used_cpu_sys:"}) {
    const auto at = info.find(field);
    if (at != std::string::npos)
      total += std::stod(info.substr(at + std::char_traits<char>::length(field)));
  }
  return total;
}

struct Figures {
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double redis_cpu_seconds = 0;
  std::size_t failed = 0;
};

asio::awaitable<void> one_chat(framework::BaseStorage& storage, framework::StorageKey key,
                               const std::string& operation, std::size_t& remaining,
                               std::size_t& failed) {
  for (std::int64_t step = 0; remaining > 0; ++step) {
    --remaining;
    try {
      if (operation == "get_state") {
        co_await storage.get_state(key);
      } else {
        boost::json::object data{{"amount", step}, {"message_id", 10}};
        co_await storage.update_data(key, std::move(data));
      }
    } catch (const std::exception& error) {
      if (failed++ == 0) spdlog::error("{} failed: {}", operation, error.what());
    }
  }
}

asio::awaitable<void> prepare_chat(framework::BaseStorage& storage, framework::StorageKey key) {
  co_await storage.set_state(key, "StarsPay:entering_amount");
  boost::json::object data{{"amount", 150}};
  co_await storage.set_data(key, std::move(data));
}

Figures measure(asio::io_context& io, framework::BaseStorage& storage, redisContext& probe,
                const std::string& operation, std::size_t chats, std::size_t operations) {
  std::vector<framework::StorageKey> keys;
  for (std::size_t chat = 0; chat < chats; ++chat) {
    keys.push_back({.bot_id = 1,
                    .chat_id = static_cast<std::int64_t>(chat) + 1,
                    .user_id = static_cast<std::int64_t>(chat) + 1});
  }
  // Connected, and every conversation there, before the clock starts.
  for (const auto& key : keys) asio::co_spawn(io, prepare_chat(storage, key), asio::detached);
  io.restart();
  io.run();

  Figures figures;
  std::size_t remaining = operations;
  const double redis_before = redis_cpu_seconds(probe);
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  for (const auto& key : keys) {
    asio::co_spawn(io, one_chat(storage, key, operation, remaining, figures.failed),
                   asio::detached);
  }
  io.restart();
  io.run();
  figures.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  figures.cpu_seconds = process_cpu_seconds() - cpu_before;
  figures.redis_cpu_seconds = redis_cpu_seconds(probe) - redis_before;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const char* url = std::getenv("STARS_TEST_REDIS_URL")) options.url = url;
  CLI::App app{"The Redis conversation storage on the event loop and on a thread of its own"};
  app.add_option("--url", options.url, "the Redis server (default: STARS_TEST_REDIS_URL)");
  app.add_option("--operations", options.operations, "operations per run, shared among the chats");
  app.add_option("--chats", options.chats, "numbers of chats at once")->delimiter(',');
  app.add_option("--ways", options.ways, "event-loop, thread")->delimiter(',');
  app.add_option("--operation", options.operations_run, "get_state, update_data")->delimiter(',');
  CLI11_PARSE(app, argc, argv);
  if (options.url.empty()) {
    std::cerr << "no Redis: give --url, or start the test servers with "
                 "`eval \"$(bash scripts/servers.sh start)\"`\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);

  const host::RedisAddress address = host::parse_redis_url(options.url);
  const std::unique_ptr<redisContext, void (*)(redisContext*)> probe(
      redisConnect(address.host.c_str(), address.port), &redisFree);
  if (!probe || probe->err != 0) {
    std::cerr << "cannot connect to " << address.describe() << "\n";
    return 2;
  }

  std::size_t failed = 0;
  std::cout << fmt::format("{:<11} {:<12} {:>5} {:>11} {:>13} {:>15}\n", "way", "operation",
                           "chats", "ops/s", "CPU µs/op", "Redis CPU µs/op");
  for (const auto& operation : options.operations_run) {
    for (const std::size_t chats : options.chats) {
      for (const auto& way : options.ways) {
        asio::io_context io;
        const std::string prefix = fmt::format("bench:{}:{}", ::getpid(), way);
        std::shared_ptr<framework::BaseStorage> storage;
        if (way == "thread") {
          storage =
              std::make_shared<bench::ThreadedRedisStorage>(address, prefix, std::chrono::hours(1));
        } else {
          host::RedisStorageOptions storage_options{.key_prefix = prefix,
                                                    .ttl = std::chrono::hours(1)};
          storage = std::make_shared<host::RedisConversationStorage>(io.get_executor(), address,
                                                                     std::move(storage_options));
        }
        const Figures figures = measure(io, *storage, *probe, operation, chats, options.operations);
        failed += figures.failed;
        const auto per_operation = [&](double seconds) {
          return seconds * 1e6 / static_cast<double>(options.operations);
        };
        std::cout << fmt::format(
            "{:<11} {:<12} {:>5} {:>11.0f} {:>12.1f} {:>15.1f}\n", way, operation, chats,
            static_cast<double>(options.operations) / figures.wall_seconds,
            per_operation(figures.cpu_seconds), per_operation(figures.redis_cpu_seconds));
      }
    }
  }
  if (failed > 0) std::cout << failed << " operations failed\n";
  return failed > 0 ? 1 : 0;
}
