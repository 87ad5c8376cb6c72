#include "emulator/validation.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace emulator {
namespace {

TEST(Utf16Length, CountsCodeUnitsNotBytesOrCodePoints) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},         {"abc", 3},
      {"Привет", 6},                                     // two bytes each in UTF-8, one unit each
      {"€", 1},                                          // three bytes
      {"⭐", 1},                                          // U+2B50, in the basic plane
      {"😀", 2},                                          // U+1F600: a surrogate pair
      {"a😀b", 4},      {std::string("\xFF\xFE", 2), 2},  // not UTF-8: a unit per byte
      {"\xE2\x82", 2},                                   // a cut sequence
  };
  for (const auto& [text, units] : cases) {
    EXPECT_EQ(utf16_length(text), units) << text;
  }
}

TEST(Utf8, RefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("Привет 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  // A continuation byte with no lead byte. The valid start of the string must not end the check
  // early.
  EXPECT_FALSE(is_valid_utf8("abc\x80"));
}

TEST(VisibleText, HtmlMarkupIsRemovedAndWhitespaceTrimmed) {
  struct Case {
    std::string text;
    std::optional<std::string> parse_mode;
    std::string shown;
  };
  // Entities are decoded once, so "&amp;amp;" becomes "&amp;" and not "&", and unknown ones stay.
  // Tags go before the trimming: "<i> </i>" leaves a space, which is then trimmed to nothing.
  const Case cases[] = {
      {"<b>Balance:</b> 5 &lt;XTR&gt;", "HTML", "Balance: 5 <XTR>"},
      {"&#9733; &#x2B50; &amp;amp; &unknown;", "HTML", "★ ⭐ &amp; &unknown;"},
      {"<b>Balance:</b>", std::nullopt, "<b>Balance:</b>"},
      {"*bold*", "MarkdownV2", "*bold*"},
      {"  \n text \t", std::nullopt, "text"},
      {"<i> </i>", "HTML", ""},
  };
  for (const auto& [text, parse_mode, shown] : cases) {
    EXPECT_EQ(visible_text(text, parse_mode), shown) << text;
  }
}

TEST(Params, DecodeFormsQueriesAndJsonAlike) {
  // "+" reads as a space and "%21" as "!". A name without "=" still counts as present.
  const Params form = Params::parse("application/x-www-form-urlencoded", "",
                                    "chat_id=42&text=two+words%21&empty=&flag");
  EXPECT_EQ(form.integer("chat_id"), 42);
  EXPECT_EQ(form.string("text"), "two words!");
  EXPECT_EQ(form.string("empty"), "");
  EXPECT_TRUE(form.has("flag"));

  // Unescaped characters and a stray "%" are taken as they are.
  const Params lenient = Params::parse("", "text=<b>100%</b>", "");
  EXPECT_EQ(lenient.string("text"), "<b>100%</b>");

  // The body wins over the query string.
  const Params merged =
      Params::parse("application/json; charset=utf-8", "chat_id=1&limit=5", R"({"chat_id":2})");
  // Merging works key by key: chat_id is in both and the body's 2 wins, while limit survives from
  // the query string. The charset after the media type does not stop the body being read as JSON.
  EXPECT_EQ(merged.integer("chat_id"), 2);
  EXPECT_EQ(merged.integer("limit"), 5);

  // Valid JSON, but an array has no parameter names.
  EXPECT_THROW(Params::parse("application/json", "", "[1,2]"), ApiException);
}

TEST(Params, ConvertTextTheWayTheBotApiDoes) {
  const Params params(boost::json::parse(R"({
      "number": "-17", "garbage": "12abc", "float": 3.0, "yes": "True", "no": "0",
      "markup": "{\"inline_keyboard\":[]}", "broken": "{nope"})")
                          .as_object());
  EXPECT_EQ(params.integer("number"), -17);
  // Text that is not wholly a number gives 0, not the leading 12. A missing parameter gives no
  // value, so the two can be told apart.
  EXPECT_EQ(params.integer("garbage"), 0);
  EXPECT_EQ(params.integer("float"), 3);
  EXPECT_EQ(params.integer("missing"), std::nullopt);
  EXPECT_EQ(params.boolean("yes"), true);
  EXPECT_EQ(params.boolean("no"), false);
  // The value is a string that itself holds JSON and is parsed a second time. The other argument
  // becomes the description of the 400 error when that fails, as "broken" shows.
  EXPECT_TRUE(params.json("markup", "unparsable")->is_object());
  try {
    (void)params.json("broken", "Bad Request: can't parse it");
    FAIL() << "unparsable JSON was taken";
  } catch (const ApiException& refused) {
    EXPECT_EQ(refused.error(), (ApiError{400, "Bad Request: can't parse it", std::nullopt}));
  }
}

TEST(Params, DoublesOutsideTheIntegerRangeReadAsZero) {
  // Casting such a double to int64 is undefined behaviour, which the sanitizer build stops at.
  const Params params(boost::json::parse(R"({
      "huge": 1e30, "two_to_the_63": 9223372036854775808.0, "tiny": -1e300,
      "lowest": -9223372036854775808.0, "whole": -4096.0})")
                          .as_object());
  EXPECT_EQ(params.integer("huge"), 0);
  // 2^63 is one more than the largest int64, while -2^63 below is exactly the smallest. The
  // accepted range therefore includes its lower bound and excludes its upper one.
  EXPECT_EQ(params.integer("two_to_the_63"), 0);
  EXPECT_EQ(params.integer("tiny"), 0);
  EXPECT_EQ(params.integer("lowest"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(params.integer("whole"), -4096);
}

TEST(ReplyMarkup, EqualKeyboardsNormaliseToEqualJson) {
  const auto spaced = checked_reply_markup(boost::json::parse(
      R"({ "inline_keyboard": [[ {"callback_data": "a", "text": "A", "pay": false} ]] })"));
  const auto compact = checked_reply_markup(
      boost::json::parse(R"({"inline_keyboard":[[{"text":"A","callback_data":"a"}]]})"));
  EXPECT_EQ(spaced.json, compact.json);
  ASSERT_TRUE(spaced.keyboard.has_value());
  EXPECT_EQ(spaced.keyboard->at(0).at(0).callback_data, "a");
}

}  // namespace
}  // namespace emulator
