#include "framework/pipeline/received_update.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "framework/transport/json_codec.hpp"
#include "pipeline/raw_updates.hpp"

namespace {

namespace json = boost::json;
using framework::pipeline::find_update_ids;
using framework::pipeline::read_received;
using framework::pipeline::unreadable_body;

struct IdCase {
  const char* name;
  std::string body;
  std::vector<std::int64_t> ids;
};

TEST(FindUpdateIds, TakesOnlyIntegersThatFollowTheKey) {
  const std::vector<IdCase> cases = {
      {"one", R"({"update_id":5})", {5}},
      {"several, in order", R"([{"update_id":1},{"update_id":3},{"update_id":2}])", {1, 3, 2}},
      {"whitespace around the colon", "{\"update_id\" \t:\r\n 7}", {7}},
      {"zero", R"({"update_id":0})", {0}},
      // The next offset is one past an id: a negative one would count from the end, and there is
      // none past the largest.
      {"negative", R"({"update_id":-3},{"update_id":6})", {6}},
      {"the largest int64", R"({"update_id":9223372036854775807})", {}},
      {"cut after the colon", R"({"update_id":)", {}},
      {"no colon", R"({"update_id" 5})", {}},
      {"a string value", R"({"update_id":"9"})", {}},
      {"a fraction", R"({"update_id":1.5})", {}},
      {"an exponent", R"({"update_id":2e3},{"update_id":4E1})", {}},
      {"out of range", R"({"update_id":99999999999999999999})", {}},
      {"escaped key inside a user's text",
       R"({"update_id":4,"message":{"text":"look: {\"update_id\":99}"}})",
       {4}},
      {"a longer key", R"({"update_ids":8,"my_update_id":9})", {}},
      {"none", R"({"ok":true,"result":[]})", {}},
      {"not JSON at all", "<html>502 Bad Gateway</html>", {}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(find_update_ids(test.body), test.ids) << test.name << ": " << test.body;
  }
}

TEST(UnreadableBody, IsKeptUnderTheHighestIdFound) {
  const std::string body =
      R"({"ok":true,"result":[{"update_id":3},{"update_id":9},{"update_id":5},)";
  const auto entry = unreadable_body(body, "not JSON");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->update_id, 9);
  EXPECT_EQ(entry->raw, body);
  EXPECT_EQ(entry->unreadable_reason, "not JSON");
  EXPECT_FALSE(entry->update);
  EXPECT_FALSE(entry->chat);

  EXPECT_FALSE(unreadable_body(R"({"ok":true,"result":[{"message":)", "not JSON"));
}

TEST(ReadReceived, AReadableUpdateKeepsItsJsonAndChat) {
  const json::value raw = pipeline_test::message_json(12, 777, "hello");
  const auto received = read_received(raw);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->update_id, 12);
  EXPECT_EQ(received->chat, 777);
  // Compares parsed values, not text, so the order of keys and the spacing of the stored JSON do
  // not matter.
  EXPECT_EQ(json::parse(received->raw), raw);
  ASSERT_TRUE(received->update && received->update->message);
  EXPECT_EQ(received->update->message->text, "hello");
  EXPECT_FALSE(received->unreadable_reason);

  // A pre-checkout query belongs to no chat.
  const auto query = read_received(pipeline_test::pre_checkout_json(13, 777));
  ASSERT_TRUE(query && query->update);
  EXPECT_TRUE(query->update->pre_checkout_query);
  EXPECT_FALSE(query->chat);
}

TEST(ReadReceived, AnUpdateWithAnIdThatCannotBeReadIsKeptAsUnreadable) {
  // The id is fine but the message has no date and no chat, so only the typed reading fails. The
  // reason has to name the path, update.message.
  const json::value raw = json::parse(R"({"update_id":2,"message":{"message_id":9,"text":"x"}})");
  const auto received = read_received(raw);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->update_id, 2);
  EXPECT_FALSE(received->update);
  EXPECT_FALSE(received->chat);
  EXPECT_EQ(json::parse(received->raw), raw);
  ASSERT_TRUE(received->unreadable_reason);
  EXPECT_NE(received->unreadable_reason->find("update.message"), std::string::npos)
      << *received->unreadable_reason;
}

TEST(ReadReceived, NumbersThatAreNoFiniteDoubleAreStoredAsJsonThatReadsBack) {
  // 1e400 reads as an infinity, and 0e400 as NaN (Boost.JSON 1.81); written out plainly they
  // would be "Infinity" and "NaN", which no parser takes, and the update would be unreadable
  // when it is resumed after a restart.
  const std::string text = R"(Infinity "Infinity" \"-NaN)";
  // The words Infinity and NaN inside the user's text, next to quotes and a backslash, must
  // survive: only numbers may be rewritten, not the contents of strings.
  json::value raw = pipeline_test::message_json(21, 777, text);
  raw.as_object()["views"] = json::parse("[1e400,-93685E808,0.5]");
  raw.as_object()["ratio"] = json::parse("-0e400");
  const auto received = read_received(raw);
  ASSERT_TRUE(received && received->update);

  boost::system::error_code parse_error;
  const json::value stored = json::parse(received->raw, parse_error);
  ASSERT_FALSE(parse_error) << received->raw;
  // Infinities compare equal to themselves, so they must read back with their sign. NaN equals
  // nothing, itself included, which is why ratio is expected as null below.
  EXPECT_EQ(stored.at("views"), raw.at("views"));
  EXPECT_TRUE(stored.at("ratio").is_null());
  EXPECT_EQ(framework::transport::parse_update(stored).message->text, text);
}

TEST(ReadReceived, AnUpdateWithoutAUsableIdIsDropped) {
  for (const char* raw :
       {R"({"message":{"message_id":9}})", R"({"update_id":"7"})", R"({"update_id":1.5})",
        R"({"update_id":-4})", R"([{"update_id":1}])", "42"}) {
    EXPECT_FALSE(read_received(json::parse(raw))) << raw;
  }
}

}  // namespace
