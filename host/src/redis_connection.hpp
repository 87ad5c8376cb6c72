#pragma once

// One connection to a Redis server, on the caller's executor: the commands of every coroutine
// go out on it in the order they were given and are answered in that order (pipelined), with no
// thread between the caller and the socket (hiredis's async context on AsioEvents).
//
// - The connection is made when a command needs it (a host name is resolved first, off the
//   event loop) and logs in (AUTH), selects the database (SELECT) and names itself (CLIENT
//   SETNAME) ahead of the first command. Once lost (the server closed it or went away, a login
//   was refused, a command timed out) it is made again for the next command: nothing is retried
//   here, the caller decides.
// - A call's commands go out back to back, so a MULTI ... EXEC of one call never has another
//   call's command inside it.
// - A call whose replies are not all in within the command timeout fails, and so does the
//   connection with everything in flight on it: a server that does not answer one command is
//   not answering the others.
// - Failures to reach the server, and the end of the connection, are framework::StorageUnavailable
//   naming the server (never its password). Error replies are replies: raise_first_error tells
//   what they mean.
// - Cancelling the caller's wait ends the call at once with operation_aborted. Its commands, once
//   sent, are still answered; the replies are dropped and the connection goes on in step.
//
// Used from coroutines on its executor's thread; a call from elsewhere is moved there.

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/redis_url.hpp"
#include "redis_reply.hpp"

namespace host::redis {

struct ConnectionOptions {
  std::chrono::milliseconds command_timeout{5000};
  // Given with CLIENT SETNAME, so that CLIENT LIST shows who a connection is; empty: none.
  std::string client_name;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(boost::asio::any_io_executor executor, RedisAddress address,
             ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the commands back to back and gives their replies in order, error replies among them.
  boost::asio::awaitable<std::vector<Reply>> execute(std::vector<Command> commands) {
    auto initiate = [self = shared_from_this()](auto handler, std::vector<Command> commands) {
      using Handler = decltype(handler);
      auto batch = std::make_shared<TypedBatch<Handler>>(std::move(commands), std::move(handler));
      batch->bind(self->executor_);
      self->start(std::move(batch));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr, std::vector<Reply>)>(
        initiate, boost::asio::use_awaitable, std::move(commands));
  }

  // redis://host:port/db, for texts.
  [[nodiscard]] const std::string& server() const noexcept { return server_; }

  // The commands of one call, from when they are given until their last reply is in or the
  // connection ends.
  class Batch : public std::enable_shared_from_this<Batch> {
  public:
    explicit Batch(std::vector<Command> commands) : commands(std::move(commands)) {}
    virtual ~Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Hands over the replies, or `failure`; only the first call does anything.
    void finish(std::exception_ptr failure) {
      if (finished_) return;
      finished_ = true;
      hand_over(std::move(failure), std::move(replies));
    }
    [[nodiscard]] bool finished() const noexcept { return finished_; }

    std::vector<Command> commands;
    std::vector<Reply> replies;
    std::size_t replies_expected = 0;  // the commands hiredis took
    std::size_t replies_received = 0;  // null ones (the connection ended) included
    bool lost = false;                 // a reply was null
    std::chrono::steady_clock::time_point deadline;

  protected:
    virtual void hand_over(std::exception_ptr failure, std::vector<Reply> replies) = 0;
    // Called on cancellation, from the executor the call is served on.
    void bind_cancellation(boost::asio::cancellation_slot slot,
                           const boost::asio::any_io_executor& executor);

  private:
    bool finished_ = false;
  };

private:
  template <class Handler>
  class TypedBatch;
  class SetupBatch;
  class Link;
  friend class Link;

  void start(std::shared_ptr<Batch> batch);
  void submit(std::shared_ptr<Batch> batch);
  void connect();
  // Starts the connection to `ip`; the reason when it failed at once.
  std::optional<std::string> open_link(const std::string& ip);
  void send_or_fail(const std::shared_ptr<Batch>& batch);
  void watch_deadlines();
  void on_deadline();
  void on_idle();
  // StorageUnavailable for a refused login (AUTH, SELECT), else RedisUnreachable.
  [[nodiscard]] std::exception_ptr unavailable(std::string_view reason,
                                               bool login_refused = false) const;

  boost::asio::any_io_executor executor_;
  RedisAddress address_;
  ConnectionOptions options_;
  std::string server_;
  std::unique_ptr<Link> link_;
  boost::asio::ip::tcp::resolver resolver_;
  bool resolving_ = false;
  std::deque<std::shared_ptr<Batch>> waiting_for_address_;
  std::optional<std::string> last_connect_failure_;
  boost::asio::steady_timer deadline_timer_;
  bool deadline_watched_ = false;
};

template <class Handler>
class Connection::TypedBatch final : public Batch {
public:
  TypedBatch(std::vector<Command> commands, Handler handler)
      : Batch(std::move(commands)), handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void bind(const boost::asio::any_io_executor& executor) {
    bind_cancellation(boost::asio::get_associated_cancellation_slot(handler_), executor);
  }

private:
  void hand_over(std::exception_ptr failure, std::vector<Reply> replies) override {
    boost::asio::get_associated_cancellation_slot(handler_).clear();
    // The caller resumes from its own executor's queue, never inside hiredis's callback.
    auto executor = std::move(*work_);
    work_.reset();
    boost::asio::post(executor, [handler = std::move(handler_), failure = std::move(failure),
                                 replies = std::move(replies)]() mutable {
      std::move(handler)(std::move(failure), std::move(replies));
    });
  }

  // The caller's executor, counted as having work while the call is in flight.
  using TrackedExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  Handler handler_;
  std::optional<TrackedExecutor> work_;
};

}  // namespace host::redis
