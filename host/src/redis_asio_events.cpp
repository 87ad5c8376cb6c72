#include "redis_asio_events.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <hiredis/async.h>

namespace host::redis {

namespace {

AsioEvents& from(void* events) { return *static_cast<AsioEvents*>(events); }

}  // namespace

AsioEvents::AsioEvents(redisAsyncContext& context, const boost::asio::any_io_executor& executor)
    : context_(&context), descriptor_(executor, context.c.fd) {}

void AsioEvents::attach(redisAsyncContext& context, const boost::asio::any_io_executor& executor) {
  auto events = std::make_shared<AsioEvents>(context, executor);
  events->owned_by_hooks_ = events;
  context.ev.data = events.get();
  context.ev.addRead = &AsioEvents::add_read;
  context.ev.delRead = &AsioEvents::del_read;
  context.ev.addWrite = &AsioEvents::add_write;
  context.ev.delWrite = &AsioEvents::del_write;
  context.ev.cleanup = &AsioEvents::cleanup;
  // hiredis learns that a non-blocking connect completed when the socket turns writable.
  events->write_wanted_ = true;
  events->wait_writable();
}

void AsioEvents::add_read(void* events) {
  AsioEvents& self = from(events);
  self.read_wanted_ = true;
  // Inside redisAsyncHandleRead hiredis asks again before it has handed out the replies it read;
  // whether any is still outstanding is known once it returns.
  if (!self.reading_) self.wait_readable_if_needed();
}

void AsioEvents::del_read(void* events) { from(events).read_wanted_ = false; }

void AsioEvents::add_write(void* events) {
  AsioEvents& self = from(events);
  self.write_wanted_ = true;
  const bool connected =
      self.context_ != nullptr && (self.context_->c.flags & REDIS_CONNECTED) != 0;
  // Asked again while writing: the socket took only part of it.
  if (!connected || self.writing_) {
    self.wait_writable();
  } else {
    self.post_write();
  }
}

void AsioEvents::del_write(void* events) { from(events).write_wanted_ = false; }

void AsioEvents::cleanup(void* events) {
  AsioEvents& self = from(events);
  // Dropped after detach has returned: a wait still pending holds a reference of its own.
  const std::shared_ptr<AsioEvents> last = std::move(self.owned_by_hooks_);
  self.detach();
}

void AsioEvents::detach() {
  context_ = nullptr;
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
  // hiredis closes the socket itself, right after this.
  descriptor_.release();
}

bool AsioEvents::replies_outstanding() const {
  return context_ != nullptr && context_->replies.head != nullptr;
}

void AsioEvents::wait_readable_if_needed() {
  if (waiting_readable_ || !read_wanted_ || !replies_outstanding()) return;
  waiting_readable_ = true;
  descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                           self->waiting_readable_ = false;
                           if (error || self->context_ == nullptr || !self->read_wanted_) return;
                           self->reading_ = true;
                           redisAsyncHandleRead(self->context_);  // may free the context
                           self->reading_ = false;
                           self->wait_readable_if_needed();
                         });
}

void AsioEvents::wait_writable() {
  if (waiting_writable_ || context_ == nullptr) return;
  waiting_writable_ = true;
  descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                           self->waiting_writable_ = false;
                           if (error || self->context_ == nullptr || !self->write_wanted_) return;
                           self->writing_ = true;
                           redisAsyncHandleWrite(self->context_);  // may free the context
                           self->writing_ = false;
                           // A connect still in progress (a spurious wake-up) asks for nothing.
                           if (self->context_ != nullptr &&
                               (self->context_->c.flags & REDIS_CONNECTED) == 0) {
                             self->wait_writable();
                           }
                         });
}

void AsioEvents::post_write() {
  if (write_posted_ || waiting_writable_) return;
  write_posted_ = true;
  boost::asio::post(descriptor_.get_executor(), [self = shared_from_this()] {
    self->write_posted_ = false;
    if (self->context_ == nullptr || !self->write_wanted_) return;
    self->writing_ = true;
    redisAsyncHandleWrite(self->context_);  // may free the context
    self->writing_ = false;
  });
}

bool closed_while_idle(const redisAsyncContext& context) {
  char byte = 0;
  const ssize_t peeked = ::recv(context.c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  // 0: the server closed it. More: bytes no command asked for, which hiredis would take for the
  // reply of the next one.
  return true;
}

}  // namespace host::redis
