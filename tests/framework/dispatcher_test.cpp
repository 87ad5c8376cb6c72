#include "framework/dispatcher.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "framework/keyboard.hpp"
#include "framework/magic_filter.hpp"
#include "framework/memory_storage.hpp"
#include "framework/router.hpp"
#include "framework/state.hpp"
#include "framework/testing/recording_bot.hpp"
#include "support/run_awaitable.hpp"
#include "updates.hpp"

namespace framework::tests {

using stars::testing::run_awaitable;
namespace {

using boost::asio::awaitable;
using types::CallbackQuery;
using types::Message;

// Part of the storage keys the tests expect, so the harness's bot and those keys must use the same
// value.
constexpr std::int64_t kBotId = 777000;

// The group name becomes the prefix of the stored text: `Flow::waiting` is kept as "Flow:waiting".
struct Flow : StatesGroup<"Flow"> {
  FRAMEWORK_STATE(waiting);
  FRAMEWORK_STATE(done);
};

// Values a pipeline step supplies to handlers, as the host's session would be.
struct Session {
  std::int64_t user_id = 0;
  std::string language;
};
struct Journal {
  // Not owned. Copies of a `Journal` append to the same vector, which must outlive them, and
  // handlers dereference the pointer without a null check.
  std::vector<std::string>* lines = nullptr;
};

struct ReportedError {
  std::int64_t update_id = 0;
  // Keeps the exception alive after the feed has returned, so a test can rethrow it to check its
  // type and text.
  std::exception_ptr error;
};

// Rethrowing is how the text behind an `exception_ptr` is reached. The pointer must not be null,
// since rethrowing a null one is undefined.
std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<not a std::exception>";
  }
}

// A dispatcher over one router, with the error handler recording what it is given.
struct Harness {
  Harness() {
    dispatcher.include_router(router);
    // The callback captures `this`, so a harness must stay where it was built: a copy or a
    // moved-to object would still report into the first one's `errors`.
    dispatcher.on_error([this](const types::Update& update, std::exception_ptr error) {
      errors.push_back({update.update_id, std::move(error)});
    });
  }

  // Runs the coroutine to its end before returning, so tests can look at `ran` and `errors`
  // straight away. An exception that the dispatcher lets through comes out of this call.
  UpdateOutcome feed(types::Update update) {
    return run_awaitable(dispatcher.feed_update(bot, std::move(update)));
  }

  // A handler that notes its name when it runs.
  template <class Event>
  auto noting(std::string name) {
    // The name is captured by copy because the router keeps the handler long after `noting` has
    // returned. The captured `this` ties the handler to the life of the harness.
    return [this, name](const Event&) -> awaitable<void> {
      ran.push_back(name);
      co_return;
    };
  }

  // Writes straight to the storage, without an update or an `FSMContext`, to set up the state a
  // test starts from.
  void store_state(StorageKey key, const State& state) {
    run_awaitable(storage->set_state(key, state.state()));
  }

  // Must stay declared above `dispatcher`, whose initializer uses it: members are initialized in
  // declaration order. Tests also read it directly to see what handlers stored.
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  Dispatcher dispatcher{storage};
  std::shared_ptr<Router> router = std::make_shared<Router>("test");
  testing::RecordingBot bot{kBotId};
  // Names from `noting` handlers in the order they ran; tests that loop over cases clear it
  // between feeds.
  std::vector<std::string> ran;
  std::vector<ReportedError> errors;
};

// Each test gets a new harness, so handlers, stored states and recorded errors do not leak from
// one test to another.
class DispatcherTest : public ::testing::Test, protected Harness {};

TEST_F(DispatcherTest, FirstPassingHandlerInRegistrationOrderRunsAlone) {
  router->callback_query.register_(noting<CallbackQuery>("exact"), F.data == "stars_amount|100");
  router->callback_query.register_(noting<CallbackQuery>("prefix"),
                                   F.data.startswith("stars_amount|"));
  router->callback_query.register_(noting<CallbackQuery>("later prefix"),
                                   F.data.startswith("stars_"));
  router->callback_query.register_(noting<CallbackQuery>("any"));
  router->callback_query.register_(noting<CallbackQuery>("after any"), F.data == "never");

  struct Case {
    std::optional<std::string> data;
    const char* handler;
  };
  const Case cases[] = {
      {"stars_amount|100", "exact"},
      {"stars_amount|500", "prefix"},
      {"stars_custom", "later prefix"},
      {"never", "any"},
      {"other", "any"},
      {std::nullopt, "any"},
  };
  std::int64_t update_id = 1;
  for (const auto& [data, handler] : cases) {
    SCOPED_TRACE(data.value_or("<absent>"));
    ran.clear();
    EXPECT_EQ(feed(callback_update(update_id++, callback_query(data))), UpdateOutcome::handled);
    EXPECT_EQ(ran, std::vector<std::string>{handler});
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(DispatcherTest, ChildRoutersAreTriedAfterTheParentsOwnHandlers) {
  auto first_child = std::make_shared<Router>("first child");
  auto grandchild = std::make_shared<Router>("grandchild");
  auto second_child = std::make_shared<Router>("second child");

  router->callback_query.register_(noting<CallbackQuery>("parent"), F.data == "p");
  router->include_router(first_child).include_router(second_child);
  // Registered after the children were included, and still tried before them.
  router->callback_query.register_(noting<CallbackQuery>("parent late"), F.data == "late");
  first_child->callback_query.register_(noting<CallbackQuery>("first child"), F.data == "c1");
  first_child->include_router(grandchild);
  grandchild->callback_query.register_(noting<CallbackQuery>("grandchild"), F.data == "g");
  second_child->callback_query.register_(noting<CallbackQuery>("second child"));

  struct Case {
    const char* data;
    const char* handler;
  };
  const Case cases[] = {
      {"p", "parent"},     {"late", "parent late"}, {"c1", "first child"},
      {"g", "grandchild"}, {"zzz", "second child"},
  };
  std::int64_t update_id = 1;
  for (const auto& [data, handler] : cases) {
    SCOPED_TRACE(data);
    ran.clear();
    EXPECT_EQ(feed(callback_update(update_id++, callback_query(data))), UpdateOutcome::handled);
    EXPECT_EQ(ran, std::vector<std::string>{handler});
  }
}

TEST_F(DispatcherTest, ARouterFilterPassesOverTheRouterAndItsChildren) {
  // Only messages from chat 10 reach `guarded` and its child; the others go on to `after`.
  auto guarded = std::make_shared<Router>("guarded");
  auto guarded_child = std::make_shared<Router>("guarded child");
  auto after = std::make_shared<Router>("after");
  guarded->message.filter(
      [](const Message& event, const HandlerContext&) { return event.chat.id == 10; });
  guarded->message.register_(
      noting<Message>("guarded"),
      [](const Message& event, const HandlerContext&) { return event.text == "own"; });
  guarded_child->message.register_(noting<Message>("guarded child"));
  guarded->include_router(guarded_child);
  // Callback queries have no router filter there.
  guarded->callback_query.register_(noting<CallbackQuery>("guarded callback"));
  after->message.register_(noting<Message>("after"));
  router->include_router(guarded).include_router(after);

  struct Case {
    std::int64_t chat;
    const char* text;
    const char* handler;
  };
  const Case cases[] = {{10, "own", "guarded"},
                        {10, "other", "guarded child"},
                        {11, "own", "after"},
                        {11, "other", "after"}};
  std::int64_t update_id = 1;
  for (const auto& [chat, text, handler] : cases) {
    SCOPED_TRACE(std::to_string(chat) + " " + text);
    ran.clear();
    EXPECT_EQ(feed(message_update(update_id++, message(chat, 1, text))), UpdateOutcome::handled);
    EXPECT_EQ(ran, std::vector<std::string>{handler});
  }
  ran.clear();
  feed(callback_update(update_id++, callback_query("x", 1, 11)));
  EXPECT_EQ(ran, std::vector<std::string>{"guarded callback"});
}

TEST_F(DispatcherTest, TakesTellsWhetherPropagationWouldRunAHandlerWithoutRunningIt) {
  auto child = std::make_shared<Router>("child");
  router->callback_query.register_(noting<CallbackQuery>("menu"), F.data == "menu");
  child->callback_query.register_(noting<CallbackQuery>("child"), F.data == "deep");
  child->callback_query.filter(
      [](const CallbackQuery& event, const HandlerContext&) { return event.from_user.id == 1; });
  router->include_router(child);

  const types::Update update;
  // Built by hand because `takes` is called here without the dispatcher. The filters in this test
  // look at the event alone, so an empty update and empty optionals are enough.
  const HandlerContext context(update, bot, std::nullopt, std::nullopt);
  EXPECT_TRUE(router->takes(callback_query("menu"), context));
  EXPECT_TRUE(router->takes(callback_query("deep", 1), context));
  // The data passes the handler's own filter for user 2 as well, so the refusal can come only from
  // the router filter on user 1.
  EXPECT_FALSE(router->takes(callback_query("deep", 2), context)) << "the child's router filter";
  EXPECT_FALSE(router->takes(callback_query("other"), context));
  EXPECT_FALSE(router->takes(message(10, 1, "menu"), context)) << "no message handler";
  // `takes` evaluates filters but must not start a handler, even where it answers true.
  EXPECT_TRUE(ran.empty());
}

TEST_F(DispatcherTest, UpdateWithoutPassingHandlerIsUnhandled) {
  router->message.register_(noting<Message>("message"));
  router->callback_query.register_(noting<CallbackQuery>("callback"), F.data == "menu");

  struct Case {
    const char* what;
    types::Update update;
    UpdateOutcome outcome;
  };
  // "menu " with a trailing space checks that the comparison is exact. The last row carries an id
  // and no event at all, which must count as unhandled and not as an error.
  const Case cases[] = {
      {"message", message_update(1, message(10, 1, "hi")), UpdateOutcome::handled},
      {"callback that passes", callback_update(2, callback_query("menu")), UpdateOutcome::handled},
      {"callback that fails the filter", callback_update(3, callback_query("menu ")),
       UpdateOutcome::unhandled},
      {"pre-checkout without handlers", pre_checkout_update(4, pre_checkout_query(1)),
       UpdateOutcome::unhandled},
      {"update of a kind not handled", types::Update{.update_id = 5}, UpdateOutcome::unhandled},
  };
  for (const auto& [what, update, outcome] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(feed(update), outcome);
  }
  // Two of the five updates were handled, so exactly two names appear, in feeding order.
  EXPECT_EQ(ran, (std::vector<std::string>{"message", "callback"}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(DispatcherTest, HandlerParametersAreFilledByTypeAfterTheEvent) {
  std::vector<std::string> lines;
  dispatcher.add_middleware([&](const types::Update& update, HandlerContext& context,
                                const auto& next) -> awaitable<void> {
    lines.push_back("session step in");
    context.set(Session{.user_id = update.callback_query->from_user.id, .language = "en"});
    co_await next();
    lines.push_back("session step out");
  });
  dispatcher.add_middleware(
      [&](const types::Update&, HandlerContext& context, const auto& next) -> awaitable<void> {
        lines.push_back("journal step in");
        context.set(Journal{.lines = &lines});
        co_await next();
        lines.push_back("journal step out");
      });

  std::optional<StorageKey> seen_key;
  router->callback_query.register_([&](const CallbackQuery& query, FSMContext& state,
                                       const Session& session, Journal journal) -> awaitable<void> {
    journal.lines->push_back("handler " + query.id + " " + query.data.value_or("") + " " +
                             std::to_string(session.user_id) + " " + session.language);
    seen_key = state.key();
    co_await state.set_state(Flow::waiting);
  });

  EXPECT_EQ(feed(callback_update(3, callback_query("menu", 42, 10))), UpdateOutcome::handled);

  EXPECT_EQ(lines, (std::vector<std::string>{"session step in", "journal step in",
                                             "handler query-1 menu 42 en", "journal step out",
                                             "session step out"}));
  const StorageKey expected{.bot_id = kBotId, .chat_id = 10, .user_id = 42};
  EXPECT_EQ(seen_key, expected);
  EXPECT_EQ(run_awaitable(storage->get_state(expected)), "Flow:waiting");
}

TEST_F(DispatcherTest, LaterPipelineStepReplacesAValueOfTheSameType) {
  dispatcher.add_middleware(
      [](const types::Update&, HandlerContext& context, const auto& next) -> awaitable<void> {
        context.set(Session{.user_id = 1, .language = "default"});
        co_await next();
      });
  // Runs after the first step and sets the same type, so the handler must see "ru" and not
  // "default".
  dispatcher.add_middleware(
      [](const types::Update&, HandlerContext& context, const auto& next) -> awaitable<void> {
        context.set(Session{.user_id = 1, .language = "ru"});
        co_await next();
      });
  std::string language;
  router->message.register_([&](const Message&, const Session& session) -> awaitable<void> {
    language = session.language;
    co_return;
  });

  EXPECT_EQ(feed(message_update(1, message(10, 1, "hi"))), UpdateOutcome::handled);
  EXPECT_EQ(language, "ru");
}

TEST_F(DispatcherTest, MissingHandlerValueFailsTheUpdateAndIsReported) {
  bool handler_ran = false;
  // No middleware sets a `Session` here, so this parameter cannot be filled and the body must not
  // be entered.
  router->message.register_([&](const Message&, const Session&) -> awaitable<void> {
    handler_ran = true;
    co_return;
  });

  // Declared outside because the assignment happens inside the `EXPECT_NO_THROW` statement.
  UpdateOutcome outcome{};
  EXPECT_NO_THROW(outcome = feed(message_update(9, message(10, 1, "hi"))));
  EXPECT_EQ(outcome, UpdateOutcome::failed);
  EXPECT_FALSE(handler_ran);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].update_id, 9);
  EXPECT_THROW(std::rethrow_exception(errors[0].error), Error);
  // The report has to name the missing type, so that a forgotten pipeline step can be traced.
  EXPECT_THAT(what_of(errors[0].error), ::testing::HasSubstr("Session"));
}

// A handler that takes a value no step supplies is found before the first update, wherever it
// is registered.
TEST_F(DispatcherTest, CheckHandlersNamesAHandlerWhoseValueNoStepSupplies) {
  struct Case {
    const char* what;
    bool session_supplied;
    std::function<void(Router& child)> register_handlers;
    const char* problem;  // none: the check passes
    const char* type = nullptr;
  };
  const Case cases[] = {
      {"the conversation only", false,
       [](Router& child) {
         child.message.register_([](const Message&, FSMContext&) -> awaitable<void> { co_return; });
       },
       nullptr},
      {"a value supplied", true,
       [](Router& child) {
         child.callback_query.register_([](const CallbackQuery&, FSMContext&,
                                           const Session&) -> awaitable<void> { co_return; });
       },
       nullptr},
      {"a value not supplied, in a child router", false,
       [](Router& child) {
         child.message.register_([](const Message&) -> awaitable<void> { co_return; });
         child.message.register_(
             [](const Message&, const Session&) -> awaitable<void> { co_return; });
       },
       "router 'child': message handler 2 takes a ", "Session"},
      {"one supplied, one not", true,
       [](Router& child) {
         child.pre_checkout_query.register_([](const PreCheckoutQuery&, const Session&,
                                               Journal) -> awaitable<void> { co_return; });
       },
       "router 'child': pre-checkout query handler 1 takes a ", "Journal"},
  };
  for (const auto& [what, session_supplied, register_handlers, problem, type] : cases) {
    SCOPED_TRACE(what);
    Dispatcher checked(std::make_shared<MemoryStorage>());
    if (session_supplied) {
      checked.add_middleware(
          [](const types::Update&, HandlerContext& context, const auto& next) -> awaitable<void> {
            context.set(Session{});
            co_await next();
          },
          supplies<Session>());
    }
    auto parent = std::make_shared<Router>("parent");
    auto child = std::make_shared<Router>("child");
    register_handlers(*child);
    parent->include_router(child);
    checked.include_router(parent);
    if (problem == nullptr) {
      EXPECT_NO_THROW(checked.check_handlers());
      continue;
    }
    try {
      checked.check_handlers();
      ADD_FAILURE() << "the check passed";
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(problem));
      EXPECT_THAT(error.what(), ::testing::HasSubstr(type));
    }
  }
}

// A step that calls next() twice would run the handler twice, and send its answers twice.
TEST_F(DispatcherTest, ASecondNextFromOneStepFailsTheUpdateAndTheHandlerRunsOnce) {
  dispatcher.add_middleware([](const types::Update&, HandlerContext&,
                               const auto& next) -> awaitable<void> { co_await next(); });
  dispatcher.add_middleware(
      [](const types::Update&, HandlerContext&, const auto& next) -> awaitable<void> {
        co_await next();
        co_await next();
      });
  int runs = 0;
  router->message.register_([&](const Message&) -> awaitable<void> {
    ++runs;
    co_return;
  });

  EXPECT_EQ(feed(message_update(4, message(10, 1, "hi"))), UpdateOutcome::failed);
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_THAT(what_of(errors[0].error), ::testing::HasSubstr("step 2 called next() a second time"));
  EXPECT_EQ(feed(message_update(5, message(10, 1, "again"))), UpdateOutcome::failed);
  EXPECT_EQ(runs, 2);
}

// Catches by reference, so a type derived from `Expected` matches as well. As a plain function per
// type, it can be stored in a case table as a pointer.
template <class Expected>
bool holds(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Expected&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(DispatcherErrorTest, OrdinaryErrorIsReportedAndTheNextUpdateIsHandled) {
  struct Case {
    const char* what;
    bool in_middleware;
    // Throws when called; the same callable is used by the middleware or by the handler, as
    // `in_middleware` selects.
    std::function<void()> raise;
    bool (*is_expected_type)(const std::exception_ptr&);
    const char* text;
  };
  const Case cases[] = {
      {"framework error", false, [] { throw Error("storage is down"); }, holds<Error>,
       "storage is down"},
      {"telegram error", false,
       [] { throw TelegramError(400, "Bad Request: message to delete not found"); },
       holds<TelegramError>, "Bad Request: message to delete not found"},
      {"standard error", false, [] { throw std::out_of_range("index 3"); },
       holds<std::out_of_range>, "index 3"},
      {"error in a pipeline step", true, [] { throw Error("no session"); }, holds<Error>,
       "no session"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    // A new harness per case keeps the expected error count at one.
    Harness harness;
    harness.dispatcher.add_middleware(
        [&](const types::Update& update, HandlerContext&, const auto& next) -> awaitable<void> {
          // Throwing before `next()` means the handler is never reached. When `in_middleware` is
          // false, the same "boom" text passes on and the handler throws instead.
          if (test_case.in_middleware && update.message->text == "boom") test_case.raise();
          co_await next();
        });
    harness.router->message.register_([&](const Message& message) -> awaitable<void> {
      if (message.text == "boom") test_case.raise();
      harness.ran.push_back(*message.text);
      co_return;
    });

    EXPECT_EQ(harness.feed(message_update(7, message(10, 1, "boom"))), UpdateOutcome::failed);
    // Fed to the same harness after the failure, to show that the error ended just the update that
    // raised it.
    EXPECT_EQ(harness.feed(message_update(8, message(10, 1, "fine"))), UpdateOutcome::handled);

    EXPECT_EQ(harness.ran, std::vector<std::string>{"fine"});
    ASSERT_EQ(harness.errors.size(), 1U);
    EXPECT_EQ(harness.errors[0].update_id, 7);
    EXPECT_TRUE(test_case.is_expected_type(harness.errors[0].error));
    EXPECT_EQ(what_of(harness.errors[0].error), test_case.text);
  }
}

TEST(DispatcherErrorTest, DefaultErrorHandlerKeepsTheFailureInside) {
  Dispatcher dispatcher(std::make_shared<MemoryStorage>());
  dispatcher.on_error({});  // an empty handler leaves the default in place
  auto router = std::make_shared<Router>();
  router->message.register_([](const Message&) -> awaitable<void> {
    // With no error handler installed by the test, the failure must still end as an outcome and
    // not as an exception from `feed_update`.
    throw Error("handler failed");
    // Never reached, but it makes the lambda a coroutine, so the error is raised while the handler
    // is awaited and not when it is called.
    co_return;
  });
  dispatcher.include_router(router);
  testing::RecordingBot bot;
  UpdateOutcome outcome{};
  EXPECT_NO_THROW(outcome = run_awaitable(
                      dispatcher.feed_update(bot, message_update(1, message(10, 1, "hi")))));
  EXPECT_EQ(outcome, UpdateOutcome::failed);
}

TEST(DispatcherErrorTest, CancellationPropagatesAndIsNotReported) {
  // Cancellation is raised once in each place, since both lie on the path where ordinary errors
  // are caught and reported.
  for (const bool in_middleware : {false, true}) {
    SCOPED_TRACE(in_middleware ? "in a pipeline step" : "in a handler");
    Harness harness;
    harness.dispatcher.add_middleware(
        [&](const types::Update& update, HandlerContext&, const auto& next) -> awaitable<void> {
          if (in_middleware && update.message->text == "cancel") throw Cancelled{};
          co_await next();
        });
    harness.router->message.register_([&](const Message& message) -> awaitable<void> {
      if (message.text == "cancel") throw Cancelled{};
      harness.ran.push_back(*message.text);
      co_return;
    });

    // Unlike an ordinary error, `Cancelled` is not turned into `UpdateOutcome::failed`; it leaves
    // through `feed`, and the error handler is not told.
    EXPECT_THROW(harness.feed(message_update(1, message(10, 1, "cancel"))), Cancelled);
    EXPECT_TRUE(harness.errors.empty());
    // The dispatcher itself is not broken by a cancelled update.
    EXPECT_EQ(harness.feed(message_update(2, message(10, 1, "next"))), UpdateOutcome::handled);
    EXPECT_EQ(harness.ran, std::vector<std::string>{"next"});
  }
}

// Handlers written as free functions and members, registered and still called directly.
awaitable<void> note_text(const Message& message, Journal journal) {
  journal.lines->push_back("free " + message.text.value_or(""));
  co_return;
}

class Greeter {
public:
  // Leaves two traces, one in the object and one in the state, so a test can tell that both the
  // right object and the right `FSMContext` were used.
  awaitable<void> on_message(const Message& message, FSMContext& state) {
    greeted.push_back(message.text.value_or(""));
    co_await state.set_state(Flow::done);
  }

  std::vector<std::string> greeted;
};

// A filter on the message text; magic filters cover callback data only.
auto text_is(std::string expected) {
  return [expected](const Message& message, const HandlerContext&) {
    return message.text == expected;
  };
}

TEST_F(DispatcherTest, RegisteredHandlersStayCallableDirectly) {
  std::vector<std::string> lines;
  dispatcher.add_middleware(
      [&](const types::Update&, HandlerContext& context, const auto& next) -> awaitable<void> {
        context.set(Journal{.lines = &lines});
        co_await next();
      });
  Greeter greeter;
  int lambda_calls = 0;
  // Captures the counter by reference, so the copy the router holds and this local one count
  // together.
  auto counting = [&lambda_calls](const CallbackQuery&) -> awaitable<void> {
    ++lambda_calls;
    co_return;
  };
  router->message.register_(note_text, text_is("free"));
  // Binds a pointer to `greeter`, which must therefore outlive the feeds below.
  router->message.register_(bind_handler(&greeter, &Greeter::on_message), text_is("hello"));
  router->callback_query.register_(counting);

  // Called directly after registering, each runs once and as it did before.
  MemoryStorage direct_storage;
  // Separate storage and another key keep the direct calls from touching the state that the
  // dispatcher reads and writes later.
  FSMContext direct_state(direct_storage, StorageKey{.bot_id = 1, .chat_id = 2, .user_id = 3});
  std::vector<std::string> direct_lines;
  run_awaitable(note_text(message(2, 3, "free"), Journal{.lines = &direct_lines}));
  run_awaitable(greeter.on_message(message(2, 3, "hello"), direct_state));
  run_awaitable(counting(callback_query("x")));
  EXPECT_EQ(direct_lines, std::vector<std::string>{"free free"});
  EXPECT_EQ(greeter.greeted, std::vector<std::string>{"hello"});
  EXPECT_EQ(lambda_calls, 1);
  EXPECT_EQ(run_awaitable(direct_state.get_state()), "Flow:done");
  // Direct calls bypass the middleware, so nothing may have reached the `Journal` it supplies.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(bot.calls().empty());

  // The registered copies reach the same function, object and captured counter.
  EXPECT_EQ(feed(message_update(1, message(10, 1, "free"))), UpdateOutcome::handled);
  EXPECT_EQ(feed(message_update(2, message(10, 1, "hello"))), UpdateOutcome::handled);
  EXPECT_EQ(feed(callback_update(3, callback_query("x"))), UpdateOutcome::handled);
  EXPECT_EQ(lines, std::vector<std::string>{"free free"});
  // One greeting from the direct call and one from the dispatched update, both in the same object.
  EXPECT_EQ(greeter.greeted, (std::vector<std::string>{"hello", "hello"}));
  EXPECT_EQ(lambda_calls, 2);
  // The dispatched call wrote under the message's own chat 10 and user 1, not under the key used
  // for the direct call.
  EXPECT_EQ(run_awaitable(storage->get_state({.bot_id = kBotId, .chat_id = 10, .user_id = 1})),
            "Flow:done");
}

TEST_F(DispatcherTest, StorageKeyAndChatOfEachUpdateKind) {
  struct Case {
    const char* what;
    types::Update update;
    std::optional<StorageKey> key;
    std::optional<std::int64_t> chat;
  };
  const Case cases[] = {
      {"message: its chat and sender", message_update(1, message(-100200, 5)),
       StorageKey{kBotId, -100200, 5}, -100200},
      {"callback query: the message's chat and the presser",
       callback_update(2, callback_query("x", 6, -100300)), StorageKey{kBotId, -100300, 6},
       -100300},
      {"callback query without a message: the presser",
       callback_update(3, callback_query("x", 7, std::nullopt)), StorageKey{kBotId, 7, 7}, 7},
      {"pre-checkout query: the payer, and no chat", pre_checkout_update(4, pre_checkout_query(8)),
       StorageKey{kBotId, 8, 8}, std::nullopt},
      {"nothing to handle", types::Update{.update_id = 5}, std::nullopt, std::nullopt},
  };

  // The conversation context a handler gets must use the same key.
  std::optional<StorageKey> handed_key;
  router->message.register_([&](const Message&, FSMContext& state) -> awaitable<void> {
    handed_key = state.key();
    co_return;
  });
  router->callback_query.register_([&](const CallbackQuery&, FSMContext& state) -> awaitable<void> {
    handed_key = state.key();
    co_return;
  });
  router->pre_checkout_query.register_(
      [&](const types::PreCheckoutQuery&, FSMContext& state) -> awaitable<void> {
        handed_key = state.key();
        co_return;
      });

  for (const auto& [what, update, key, chat] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Dispatcher::storage_key(bot, update), key);
    EXPECT_EQ(update.chat_id(), chat);
    handed_key.reset();
    feed(update);
    EXPECT_EQ(handed_key, key);
  }
}

TEST(DispatcherStateTest, StateFilterMatchesOnlyTheStoredStateOfTheChatAndUser) {
  struct Case {
    const char* what;
    // When false, the storage stays empty, and neither state filter may match.
    bool store_state;
    types::Update update;
    UpdateOutcome outcome;
  };
  const Case cases[] = {
      {"same chat and user", true, message_update(1, message(10, 1, "500")),
       UpdateOutcome::handled},
      {"another user in the same chat", true, message_update(2, message(10, 2, "500")),
       UpdateOutcome::unhandled},
      {"the same user in another chat", true, message_update(3, message(11, 1, "500")),
       UpdateOutcome::unhandled},
      {"callback query in that chat", true, callback_update(4, callback_query("x", 1, 10)),
       UpdateOutcome::handled},
      {"callback query of another user there", true, callback_update(5, callback_query("x", 2, 10)),
       UpdateOutcome::unhandled},
      {"no stored state", false, message_update(6, message(10, 1, "500")),
       UpdateOutcome::unhandled},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    // State and handlers start anew for each row, so a stored state cannot leak into the "no
    // stored state" case.
    Harness harness;
    if (test_case.store_state) {
      // The one stored state belongs to user 1 in chat 10. Changing either the user or the chat
      // must miss it, while a callback query from the same pair finds it.
      harness.store_state({.bot_id = kBotId, .chat_id = 10, .user_id = 1}, Flow::waiting);
    }
    // A state can be combined with an event filter; both must hold for the handler to run.
    harness.router->message.register_(harness.noting<Message>("message"),
                                      Flow::waiting & ~F.successful_payment);
    harness.router->message.register_(harness.noting<Message>("other state"), Flow::done);
    harness.router->callback_query.register_(harness.noting<CallbackQuery>("callback"),
                                             Flow::waiting);
    EXPECT_EQ(harness.feed(test_case.update), test_case.outcome);
    EXPECT_EQ(harness.ran.size(), test_case.outcome == UpdateOutcome::handled ? 1U : 0U);
  }
}

TEST(DispatcherStateTest, StateIsKeptPerBot) {
  Harness harness;
  harness.router->message.register_(harness.noting<Message>("waiting"), Flow::waiting);
  testing::RecordingBot other_bot(kBotId + 1);
  run_awaitable(harness.storage->set_state({.bot_id = other_bot.id(), .chat_id = 10, .user_id = 1},
                                           Flow::waiting.state()));
  EXPECT_EQ(harness.feed(message_update(1, message(10, 1, "500"))), UpdateOutcome::unhandled);
  EXPECT_EQ(run_awaitable(harness.dispatcher.feed_update(other_bot,
                                                         message_update(2, message(10, 1, "500")))),
            UpdateOutcome::handled);
}

TEST_F(DispatcherTest, StateSetByOneUpdateSteersTheNext) {
  // Sets the state without adding to `ran`, which is why four updates leave three names.
  router->message.register_(
      [](const Message&, FSMContext& state) -> awaitable<void> {
        co_await state.set_state(Flow::waiting);
      },
      text_is("/start"));
  // Stands before the unfiltered fallback, which would otherwise take the message whatever the
  // state is.
  router->message.register_(noting<Message>("amount"), Flow::waiting & ~F.successful_payment);
  router->message.register_(noting<Message>("fallback"));

  // No state is stored yet, so "500" goes to the fallback; after "/start" the same text reaches
  // "amount".
  feed(message_update(1, message(10, 1, "500")));
  feed(message_update(2, message(10, 1, "/start")));
  feed(message_update(3, message(10, 1, "500")));
  auto paid = message(10, 1);
  // The state is still waiting for the fourth update, but the payment fails the negated filter, so
  // it goes to the fallback.
  paid.successful_payment = successful_payment();
  feed(message_update(4, paid));

  EXPECT_EQ(ran, (std::vector<std::string>{"fallback", "amount", "fallback"}));
}

TEST_F(DispatcherTest, EventsReachHandlersBoundToTheBot) {
  const auto keyboard =
      InlineKeyboardBuilder().row({.text = "Back", .callback_data = "back"}).as_markup();
  router->message.register_([keyboard](const Message& message) -> awaitable<void> {
    types::AnswerParams with_keyboard{.reply_markup = keyboard};
    co_await message.answer("echo " + message.text.value_or(""), std::move(with_keyboard));
  });
  router->callback_query.register_([](const CallbackQuery& query) -> awaitable<void> {
    co_await query.message->edit_text("edited");
  });
  router->pre_checkout_query.register_([](const types::PreCheckoutQuery& query) -> awaitable<void> {
    const types::AnswerPreCheckoutParams verdict{.ok = true};
    co_await query.answer(verdict);
  });

  EXPECT_EQ(feed(message_update(1, message(10, 1, "hi"))), UpdateOutcome::handled);
  EXPECT_EQ(feed(callback_update(2, callback_query("x", 1, 20))), UpdateOutcome::handled);
  EXPECT_EQ(feed(pre_checkout_update(3, pre_checkout_query(1))), UpdateOutcome::handled);

  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(bot.methods(),
            (std::vector<std::string>{"sendMessage", "editMessageText", "answerPreCheckoutQuery"}));
  EXPECT_EQ(bot.calls_of<SendMessageParams>().front(),
            (SendMessageParams{.chat_id = 10, .text = "echo hi", .reply_markup = keyboard}));
  EXPECT_EQ(bot.calls_of<EditMessageTextParams>().front(),
            (EditMessageTextParams{.chat_id = 20, .message_id = 50, .text = "edited"}));
  EXPECT_EQ(bot.calls_of<AnswerPreCheckoutQueryParams>().front(),
            (AnswerPreCheckoutQueryParams{.pre_checkout_query_id = "checkout-1", .ok = true}));
}

}  // namespace
}  // namespace framework::tests
