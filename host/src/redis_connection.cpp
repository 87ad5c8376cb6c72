#include "redis_connection.hpp"

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <hiredis/async.h>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"
#include "host/redis_conversation_storage.hpp"
#include "redis_asio_events.hpp"

namespace host::redis {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void Connection::Batch::bind_cancellation(asio::cancellation_slot slot,
                                          const asio::any_io_executor& executor) {
  if (!slot.is_connected()) return;
  slot.assign([batch = weak_from_this(), executor](asio::cancellation_type) {
    // Posted, not run here: finishing clears the slot, which holds this very handler.
    asio::post(executor, [batch] {
      if (const auto cancelled = batch.lock()) {
        cancelled->finish(
            std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
      }
    });
  });
}

// The connection's login, database and name, ahead of everything else on it. A refusal ends
// the connection, and the calls queued behind it fail with its reason.
class Connection::SetupBatch final : public Batch {
public:
  SetupBatch(std::vector<Command> commands, Link& link) : Batch(std::move(commands)), link_(link) {}

private:
  void hand_over(std::exception_ptr failure, std::vector<Reply> replies) override;

  Link& link_;  // the link this batch is sent on outlives it
};

// One hiredis context (one TCP connection) and the batches awaiting their replies on it, in the
// order they were sent.
class Connection::Link {
public:
  Link(Connection& owner, redisAsyncContext& context) : owner_(owner), context_(&context) {
    context.data = this;
    redisAsyncSetConnectCallback(&context, &Link::on_connect);
    redisAsyncSetDisconnectCallback(&context, &Link::on_disconnect);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // False once the connection has ended or is ending: nothing more can be sent on it.
  [[nodiscard]] bool usable() const noexcept { return !ended_; }
  [[nodiscard]] bool idle() const noexcept { return in_flight_.empty(); }
  [[nodiscard]] bool connected() const noexcept {
    return !ended_ && (context_->c.flags & REDIS_CONNECTED) != 0;
  }
  [[nodiscard]] std::optional<Clock::time_point> oldest_deadline() const {
    if (in_flight_.empty()) return std::nullopt;
    return in_flight_.front()->deadline;
  }
  [[nodiscard]] bool closed_while_idle() const {
    return connected() && idle() && redis::closed_while_idle(*context_);
  }

  void send(const std::shared_ptr<Batch>& batch) {
    std::vector<const char*> arguments;
    std::vector<std::size_t> lengths;
    for (const Command& command : batch->commands) {
      arguments.clear();
      lengths.clear();
      for (const std::string& argument : command) {
        arguments.push_back(argument.data());
        lengths.push_back(argument.size());
      }
      if (redisAsyncCommandArgv(context_, &Link::on_reply, this, static_cast<int>(arguments.size()),
                                arguments.data(), lengths.data()) != REDIS_OK) {
        break;
      }
      ++batch->replies_expected;
    }
    if (batch->replies_expected > 0) in_flight_.push_back(batch);
    if (batch->replies_expected < batch->commands.size()) {
      // Half a MULTI would leave the connection inside the transaction.
      batch->finish(owner_.unavailable("a command could not be queued"));
      abort("a command could not be queued");
    }
  }

  // Closes the connection now (or, inside a hiredis callback, once it returns); every batch in
  // flight on it fails with `reason`.
  void abort(std::string reason) {
    if (ended_) return;
    if (!failure_) failure_ = std::move(reason);
    ended_ = true;
    redisAsyncFree(context_);
  }
  // abort() for a login the server refused: the batches fail as refused, not unreachable.
  void refuse(std::string reason) {
    if (!failure_) login_refused_ = true;
    abort(std::move(reason));
  }

private:
  static Link& from(const redisAsyncContext* context) { return *static_cast<Link*>(context->data); }

  static void on_reply(redisAsyncContext* context, void* reply, void* /*link*/) {
    from(context).deliver(static_cast<const redisReply*>(reply));
  }

  static void on_connect(const redisAsyncContext* context, int status) {
    Link& link = from(context);
    if (status == REDIS_OK) {
      spdlog::info("Connected to Redis at {}", link.owner_.server());
      return;
    }
    // hiredis frees the context right after this, and then runs the callbacks of what was
    // queued with null replies.
    link.ended_ = true;
    if (!link.failure_) link.failure_ = context->errstr;
  }

  static void on_disconnect(const redisAsyncContext* context, int status) {
    Link& link = from(context);
    link.ended_ = true;
    if (status != REDIS_OK) {
      spdlog::warn("Lost the connection to Redis at {}: {}", link.owner_.server(), context->errstr);
    }
  }

  // Replies come in the order the commands were sent, each to the oldest batch still waiting.
  // A null reply means the connection ended before the reply came.
  void deliver(const redisReply* reply) {
    const std::shared_ptr<Batch>& batch = in_flight_.front();
    if (reply == nullptr) {
      batch->lost = true;
      if (!failure_) {
        failure_ = context_->err != 0 ? std::string(context_->errstr) : "the connection was closed";
      }
    } else if (!batch->finished()) {
      batch->replies.push_back(copy_reply(*reply));
    }
    if (++batch->replies_received < batch->replies_expected) return;

    const std::shared_ptr<Batch> done = batch;
    in_flight_.pop_front();
    done->finish(done->lost ? owner_.unavailable(*failure_, login_refused_) : nullptr);
    if (in_flight_.empty()) owner_.on_idle();
  }

  Connection& owner_;
  redisAsyncContext* context_;  // freed by hiredis once ended_
  std::deque<std::shared_ptr<Batch>> in_flight_;
  std::optional<std::string> failure_;
  bool login_refused_ = false;  // failure_ is the server's refusal of the login
  bool ended_ = false;
};

void Connection::SetupBatch::hand_over(std::exception_ptr failure, std::vector<Reply> replies) {
  // A lost connection fails the calls behind this one by itself.
  if (failure) return;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i].is_error()) continue;
    // The command's name only: AUTH's arguments are the password.
    link_.refuse(fmt::format("{} was refused: {}", commands[i].front(), replies[i].text));
    return;
  }
}

Connection::Connection(asio::any_io_executor executor, RedisAddress address,
                       ConnectionOptions options)
    : executor_(std::move(executor)), address_(std::move(address)), options_(std::move(options)),
      server_(address_.describe()), resolver_(executor_), deadline_timer_(executor_) {}

Connection::~Connection() {
  if (link_) link_->abort("the storage was closed");
  for (const auto& batch : waiting_for_address_)
    batch->finish(unavailable("the storage was closed"));
}

std::exception_ptr Connection::unavailable(std::string_view reason, bool login_refused) const {
  std::string text = fmt::format("Redis at {}: {}", server_, reason);
  if (login_refused) return std::make_exception_ptr(framework::StorageUnavailable(std::move(text)));
  return std::make_exception_ptr(RedisUnreachable(std::move(text)));
}

void Connection::start(std::shared_ptr<Batch> batch) {
  asio::dispatch(executor_, [self = shared_from_this(), batch = std::move(batch)]() mutable {
    self->submit(std::move(batch));
  });
}

void Connection::submit(std::shared_ptr<Batch> batch) {
  if (batch->finished()) return;  // cancelled before it could be sent: nothing to send
  batch->deadline = Clock::now() + options_.command_timeout;
  // A server that closed the idle connection (restarted, or its idle timeout) is not an error:
  // the command goes out on a new one.
  if (link_ && link_->closed_while_idle()) link_->abort("closed by the server while idle");
  if (!resolving_ && (!link_ || !link_->usable())) connect();
  if (resolving_) {
    waiting_for_address_.push_back(std::move(batch));
  } else {
    send_or_fail(batch);
  }
  watch_deadlines();
}

void Connection::send_or_fail(const std::shared_ptr<Batch>& batch) {
  if (link_ && link_->usable()) {
    link_->send(batch);
  } else {
    batch->finish(unavailable(last_connect_failure_.value_or("cannot connect")));
  }
}

void Connection::connect() {
  link_.reset();
  boost::system::error_code not_an_address;
  const asio::ip::address address = asio::ip::make_address(address_.host, not_an_address);
  if (!not_an_address) {
    last_connect_failure_ = open_link(address.to_string());
    return;
  }
  // hiredis would resolve the name itself, blocking the event loop for as long as DNS takes.
  resolving_ = true;
  resolver_.async_resolve(
      address_.host, std::to_string(address_.port),
      [weak = weak_from_this()](const boost::system::error_code& error,
                                const asio::ip::tcp::resolver::results_type& results) {
        const auto self = weak.lock();
        if (!self) return;
        self->resolving_ = false;
        if (error || results.empty()) {
          self->last_connect_failure_ =
              fmt::format("cannot resolve {}: {}", self->address_.host, error.message());
        } else {
          self->last_connect_failure_ =
              self->open_link(results.begin()->endpoint().address().to_string());
        }
        auto waiting = std::move(self->waiting_for_address_);
        self->waiting_for_address_.clear();
        for (const auto& batch : waiting) {
          if (!batch->finished()) self->send_or_fail(batch);
        }
        self->watch_deadlines();
      });
}

std::optional<std::string> Connection::open_link(const std::string& ip) {
  redisAsyncContext* context = redisAsyncConnect(ip.c_str(), address_.port);
  if (context == nullptr) return "out of memory";
  if (context->err != 0) {
    std::string reason = context->errstr;
    redisAsyncFree(context);
    return reason;
  }
  link_ = std::make_unique<Link>(*this, *context);
  AsioEvents::attach(*context, executor_);

  std::vector<Command> setup;
  if (address_.password) {
    if (address_.user) {
      setup.push_back({"AUTH", *address_.user, *address_.password});
    } else {
      setup.push_back({"AUTH", *address_.password});
    }
  }
  if (address_.database != 0) setup.push_back({"SELECT", std::to_string(address_.database)});
  if (!options_.client_name.empty()) setup.push_back({"CLIENT", "SETNAME", options_.client_name});
  if (setup.empty()) return std::nullopt;
  auto batch = std::make_shared<SetupBatch>(std::move(setup), *link_);
  batch->deadline = Clock::now() + options_.command_timeout;
  link_->send(batch);
  return std::nullopt;
}

void Connection::watch_deadlines() {
  if (deadline_watched_) return;
  std::optional<Clock::time_point> oldest;
  if (link_) oldest = link_->oldest_deadline();
  if (!waiting_for_address_.empty()) {
    const auto waiting = waiting_for_address_.front()->deadline;
    oldest = oldest ? std::min(*oldest, waiting) : waiting;
  }
  if (!oldest) return;
  deadline_watched_ = true;
  deadline_timer_.expires_at(*oldest);
  deadline_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (!self) return;
    self->deadline_watched_ = false;
    if (!error) self->on_deadline();
    self->watch_deadlines();
  });
}

void Connection::on_deadline() {
  const auto now = Clock::now();
  const std::string reason =
      fmt::format("no answer within {} ms", options_.command_timeout.count());
  if (link_) {
    const auto oldest = link_->oldest_deadline();
    if (oldest && *oldest <= now) {
      spdlog::warn("Redis at {} gave {}; closing the connection", server_, reason);
      link_->abort(reason);
    }
  }
  while (!waiting_for_address_.empty() && waiting_for_address_.front()->deadline <= now) {
    waiting_for_address_.front()->finish(unavailable(reason));
    waiting_for_address_.pop_front();
  }
}

void Connection::on_idle() {
  // Nothing in flight: no deadline to watch, and nothing left pending on the executor.
  if (deadline_watched_) deadline_timer_.cancel();
}

}  // namespace host::redis
