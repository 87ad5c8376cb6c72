#pragma once

// The event hooks of a hiredis async context (redisAsyncContext's ev.addRead, delRead, addWrite,
// delWrite and cleanup) on a Boost.Asio descriptor, so that hiredis runs on the caller's executor
// without a thread of its own. hiredis 0.14 has no Asio adapter; this is one.
//
// - Writes: hiredis asks to write after each command it buffers. Once connected, the write is
//   posted rather than waited for, so that the commands of every coroutine that runs before the
//   event loop comes round go out together in one write; only a write the socket could not take
//   whole waits for the socket to drain. While connecting, the descriptor is waited on until it
//   is writable, which is how a non-blocking connect completes.
// - Reads: waited for only while hiredis has replies outstanding. An idle connection leaves
//   nothing pending on the executor, so an event loop with nothing else to do returns (the bot
//   stops on SIGTERM without closing the storage first). A server that closes an idle
//   connection is noticed by closed_while_idle() before the next command.
// - Cleanup: hiredis calls it when it frees the context, just before it closes the socket; the
//   descriptor gives the socket back (release) so that it is closed once, by hiredis, and the
//   waits still pending end as cancelled.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

struct redisAsyncContext;

namespace host::redis {

class AsioEvents : public std::enable_shared_from_this<AsioEvents> {
public:
  // Installs the hooks on `context`, whose socket is connecting or connected, on `executor`.
  // The hooks own the adapter until hiredis calls cleanup.
  static void attach(redisAsyncContext& context, const boost::asio::any_io_executor& executor);

  AsioEvents(redisAsyncContext& context, const boost::asio::any_io_executor& executor);
  AsioEvents(const AsioEvents&) = delete;
  AsioEvents& operator=(const AsioEvents&) = delete;

private:
  static void add_read(void* events);
  static void del_read(void* events);
  static void add_write(void* events);
  static void del_write(void* events);
  static void cleanup(void* events);

  [[nodiscard]] bool replies_outstanding() const;
  void wait_readable_if_needed();
  void wait_writable();
  void post_write();
  void detach();

  redisAsyncContext* context_;  // null once hiredis has freed it
  boost::asio::posix::stream_descriptor descriptor_;
  bool read_wanted_ = false;
  bool write_wanted_ = false;
  bool waiting_readable_ = false;
  bool waiting_writable_ = false;
  bool write_posted_ = false;
  bool reading_ = false;  // inside redisAsyncHandleRead
  bool writing_ = false;  // inside redisAsyncHandleWrite
  // The reference hiredis holds through ev.data, dropped by cleanup.
  std::shared_ptr<AsioEvents> owned_by_hooks_;
};

// Whether the server closed the connected `context`'s socket, or sent something unasked, while no
// reply was outstanding (the read is not waited for then). Only meaningful then.
bool closed_while_idle(const redisAsyncContext& context);

}  // namespace host::redis
