// Failures a test asks for: an error answer in place of the real one, and a connection closed
// without an answer, neither of which carries the call out; and a getUpdates answer whose body
// cannot be parsed.

#include "emulator/emulator.hpp"

#include <regex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

namespace emulator {
namespace {

using testing::Answer;
using testing::RawAnswer;
using testing::EmulatorTest;

class FailureInjectionTest : public EmulatorTest {
protected:
  // Returns the answer whatever its status, but throws if the connection closes without one.
  Answer send() { return bot_.call("sendMessage", {{"chat_id", kUser}, {"text", "hi"}}); }
};

TEST_F(FailureInjectionTest, InjectedErrorsReplaceTheAnswerAndChangeNothing) {
  // The name is spelled with a capital S on purpose of matching in any letter case, and the 2
  // covers exactly the two calls of the loop.
  emulator_.fail_next("SendMessage", 429, "Too Many Requests: retry after 3", 2);
  for (int i = 0; i < 2; ++i) {
    const Answer limited = send();
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.error_code(), 429);
    EXPECT_EQ(limited.description(), "Too Many Requests: retry after 3");
    EXPECT_EQ(limited.retry_after, "3");
    // fail_next is given no delay of its own, so this 3 has to be taken from the description.
    EXPECT_EQ(limited.body.at("parameters").at("retry_after").as_int64(), 3);
  }
  EXPECT_TRUE(emulator_.messages(kUser).empty());
  EXPECT_TRUE(bot_.call("getMe").ok()) << "other methods are not affected";
  // Both failures are used up, so the third call is carried out and leaves the only message.
  EXPECT_TRUE(send().ok());
  EXPECT_EQ(emulator_.messages(kUser).size(), 1u);

  const auto requests = emulator_.requests("sendMessage");
  // Refused calls are recorded too: two with their error code, then the accepted one without.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].error_code, 429);
  EXPECT_FALSE(requests[2].error_code.has_value());
}

TEST_F(FailureInjectionTest, InjectedPollingErrorKeepsTheUpdates) {
  emulator_.send_text(kUser, "kept");
  emulator_.fail_next("getUpdates", 502, "Bad Gateway");
  // The failed poll neither hands out nor confirms the update, so the next one still gets it.
  EXPECT_EQ(bot_.call("getUpdates").status, 502u);
  EXPECT_EQ(poll().size(), 1u);
}

// Every "update_id": N in a text, in order.
std::vector<std::int64_t> scanned_update_ids(const std::string& text) {
  // Built once and reused, since constructing a regex is costly. Group 1 holds the digits alone.
  static const std::regex kUpdateId(R"re("update_id"\s*:\s*(\d+))re");
  std::vector<std::int64_t> ids;
  // The iterator refers into text without copying it, so text must outlive the loop. A
  // default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kUpdateId);
       it != std::sregex_iterator(); ++it) {
    ids.push_back(std::stoll((*it)[1].str()));
  }
  return ids;
}

TEST_F(FailureInjectionTest, UnreadableUpdatesBodyStillNamesEveryUpdateAndKeepsThem) {
  // Arms two corruptions. The empty poll that follows must not spend one, or the second raw call
  // would come back readable.
  emulator_.corrupt_next_updates_body(2);
  EXPECT_TRUE(poll().empty()) << "an answer without updates stays readable and uses up nothing";
  emulator_.send_text(kUser, "one");
  emulator_.send_text(kUser, "two");

  // Neither call passes an offset, so nothing is confirmed between them and both must name the
  // same updates.
  const RawAnswer unreadable[] = {bot_.call_raw("getUpdates", {{"timeout", 0}}),
                                  bot_.call_raw("getUpdates", {{"timeout", 0}})};
  const auto updates = poll();  // readable again, and the same updates: none was confirmed
  ASSERT_EQ(updates.size(), 2u);
  const std::vector<std::int64_t> ids{updates[0].at("update_id").as_int64(),
                                      updates[1].at("update_id").as_int64()};
  for (const RawAnswer& answer : unreadable) {
    EXPECT_EQ(answer.status, 200u);
    boost::system::error_code parse_error;
    // This overload reports failure through parse_error instead of throwing, so the loop can check
    // it.
    boost::json::parse(answer.body, parse_error);
    EXPECT_TRUE(parse_error) << answer.body;
    EXPECT_EQ(scanned_update_ids(answer.body), ids);
  }
  // Two updates in each of three answers, two unreadable and one readable, make 6; the empty poll
  // adds none.
  EXPECT_EQ(emulator_.delivery_stats().deliveries, 6u) << "unreadable answers hand out too";
}

TEST_F(FailureInjectionTest, DroppedConnectionAnswersNothingAndDoesNothing) {
  emulator_.drop_connection_next("sendMessage");
  // With no answer to read, the client throws, so there is no status to check.
  EXPECT_THROW(send(), boost::system::system_error);
  EXPECT_TRUE(emulator_.messages(kUser).empty());
  const auto dropped = emulator_.requests("sendMessage");
  ASSERT_EQ(dropped.size(), 1u);
  // The call is recorded although it was not carried out, and the two flags tell it from an
  // answered one.
  EXPECT_TRUE(dropped[0].dropped);
  EXPECT_FALSE(dropped[0].answered);

  EXPECT_TRUE(send().ok()) << "the next call, on a new connection, goes through";
  // The first connection was closed by the drop, so the client had to open a second.
  EXPECT_EQ(bot_.http().connections_opened(), 2);
}

}  // namespace
}  // namespace emulator
