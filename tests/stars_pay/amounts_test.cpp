#include "stars_pay/amounts.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "framework/errors.hpp"

namespace {

using stars_pay::expand_payment_message;
using stars_pay::format_double;
using stars_pay::parse_amount_text;
using stars_pay::parse_digit_text;
using stars_pay::parse_payload_amount;
using stars_pay::stars_price;

struct TextCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

TEST(ParseAmountText, ReadsWholeNumbersAsCallbackDataCarriesThem) {
  const TextCase cases[] = {
      {"500", 500},
      {"0100", 100},
      {"  100 ", 100},
      {"\t7\n", 7},
      {"\u00a0\u30005\u2003", 5},  // Unicode white space around it
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"1_000", 1000},
      {"1_0_0", 100},
      {"٥٠٠", 500},  // Arabic-Indic digits
      {"१२", 12},    // Devanagari digits
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"99.5", std::nullopt},
      {"100|200", std::nullopt},
      {"1__000", std::nullopt},
      {"_100", std::nullopt},
      {"100_", std::nullopt},
      {"1 000", std::nullopt},
      {"+-5", std::nullopt},
      {"²", std::nullopt},  // a digit, but not a decimal digit
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_amount_text(text), expected) << "text: '" << text << "'";
  }
}

TEST(ParseDigitText, AcceptsOnlyDecimalDigitCharacters) {
  const TextCase cases[] = {
      {"500", 500},
      {"007", 7},
      {"0", 0},
      {"٥٠٠", 500},
      {"௧௦", 10},  // Tamil digits
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"12.5", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1_000", std::nullopt},
      {"1 000", std::nullopt},
      {" 500", std::nullopt},
      {"500 ", std::nullopt},
      {"сто", std::nullopt},
      {"²", std::nullopt},  // superscript two
      {"①", std::nullopt},  // circled one
      {"5²", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_digit_text(text), expected) << "text: '" << text << "'";
  }
}

struct PriceCase {
  std::int64_t amount;
  host::Rate rate;
  std::int64_t expected;
};

TEST(StarsPrice, FloorDividesByTheRate) {
  const PriceCase cases[] = {
      {500, host::Rate::whole(2), 250},
      {100, host::Rate::whole(3), 33},
      {5, host::Rate::whole(2), 2},
      {1, host::Rate::whole(2), 0},
      {-7, host::Rate::whole(2), -4},  // toward minus infinity
      {7, host::Rate::whole(-2), -4},
      {-7, host::Rate::whole(-2), 3},
      {0, host::Rate::whole(2), 0},
      {100, host::Rate::fractional(1.5), 66},
      {1, host::Rate::fractional(0.1), 9},  // the double nearest 0.1 is slightly above it
      {3, host::Rate::fractional(0.1), 29},
      {2, host::Rate::fractional(2.0), 1},
      {-1, host::Rate::fractional(1.5), -1},
      {std::numeric_limits<std::int64_t>::max(), host::Rate::whole(1),
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [amount, rate, expected] : cases) {
    EXPECT_EQ(stars_price(amount, rate), expected)
        << amount << " at " << stars_pay::format_rate(rate);
  }
}

TEST(StarsPrice, FailsForAZeroRateAndAQuotientOutOfRange) {
  // Integer division by zero is undefined in C++ and the double one yields infinity, so neither
  // would raise an exception by itself.
  EXPECT_THROW(stars_price(100, host::Rate::unchecked(std::int64_t{0})), framework::Error);
  EXPECT_THROW(stars_price(100, host::Rate::unchecked(0.0)), framework::Error);
  // -2^63 / -1 is 2^63, one more than int64 holds.
  EXPECT_THROW(stars_price(std::numeric_limits<std::int64_t>::min(), host::Rate::whole(-1)),
               framework::Error);
  EXPECT_THROW(stars_price(std::numeric_limits<std::int64_t>::max(), host::Rate::fractional(0.5)),
               stars_pay::PriceOutOfRange);
  // The largest int64 is 2^63 - 1, whose nearest double is 2^63, so even a rate of 1.0 leaves the
  // range, while whole(1) returns the amount unchanged.
  EXPECT_THROW(stars_price(std::numeric_limits<std::int64_t>::max(), host::Rate::fractional(1.0)),
               stars_pay::PriceOutOfRange);
}

// Neither bytes nor code points are counted: "Пополнение" is 20 bytes in UTF-8 but 10 units, and 💳
// is one code point but a surrogate pair, so 2.
TEST(TelegramLength, CountsUtf16CodeUnits) {
  EXPECT_EQ(stars_pay::telegram_length(""), 0u);
  EXPECT_EQ(stars_pay::telegram_length("500 ₽"), 5u);
  EXPECT_EQ(stars_pay::telegram_length("Пополнение"), 10u);
  EXPECT_EQ(stars_pay::telegram_length("⭐ 5"), 3u);
  EXPECT_EQ(stars_pay::telegram_length("💳"), 2u) << "outside the Basic Multilingual Plane";
}

TEST(ExpandPaymentMessage, ReplacesTheAmountFieldOnly) {
  EXPECT_EQ(expand_payment_message("Пополнение на {amount} ₽", 500),
            "Пополнение на 500 ₽");
  EXPECT_EQ(expand_payment_message("{amount}/{amount}", -3), "-3/-3");
  EXPECT_EQ(expand_payment_message("{{amount}} = {amount}", 7), "{amount} = 7");
  EXPECT_EQ(expand_payment_message("no field", 7), "no field");
  EXPECT_EQ(expand_payment_message("{amount:>5}|{amount:x}", 255), "  255|ff");
  EXPECT_EQ(expand_payment_message("{amount:0>255}", 7).size(), 255U);
  EXPECT_EQ(expand_payment_message("{amount:00005}", 7), "00007");
  // As a character, 500 would be the lone byte 0xF4: no UTF-8.
  for (const char* broken :
       {"{}", "{0}", "{sum}", "{amount", "amount}", "{amount} }", "{ {amount}", "{amount:c}",
        "{amount:>3c}", "{amount:>256}", "{amount:9>2147483647}", "{amount:0000000000300}"}) {
    EXPECT_THROW(expand_payment_message(broken, 7), framework::Error) << broken;
  }
}

TEST(InvoicePayload, IsTheAmountAndStars) {
  EXPECT_EQ(stars_pay::invoice_payload(500), "500_stars");
  EXPECT_EQ(stars_pay::invoice_payload(7), "7_stars");
  EXPECT_EQ(stars_pay::invoice_payload(-5), "-5_stars");
}

TEST(ParsePayloadAmount, ReadsTheFirstPieceAsADecimalNumber) {
  const std::
      pair<const char*, double>
          cases
              [] =
                  {
                      {"500_stars", 500.0}, {"500", 500.0},     {"99.5_x_y", 99.5},
                      {" 12 _stars", 12.0}, {"-3_stars", -3.0}, {"+3", 3.0},
                      {".5_stars", 0.5},    {"5._stars", 5.0},  {"1e3_stars", 1000.0},
                      {"2.5E-1", 0.25},     {"1e-400", 0.0},  // underflows to zero, still a number
                      {"٥٠٠_stars", 500.0},
                  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(parse_payload_amount(payload), expected) << payload;
  }
}

TEST(ParsePayloadAmount, RefusesEverythingElseWithAValueError) {
  for (const char* payload :
       {"", "_stars", "abc_stars", "inf_stars", "nan_stars", "infinity", "1e999_stars", "-1e999",
        "0x10_stars", "1e", "e5", ".", "1.2.3", "12abc", "1 2", "--1", "\xff_stars"}) {
    EXPECT_THROW(parse_payload_amount(payload), framework::ValueError) << payload;
  }
}

TEST(CreditableAmount, IsThePayloadsPositiveAmountPaidInStars) {
  EXPECT_EQ(stars_pay::creditable_amount("500_stars", "XTR"), 500.0);
  EXPECT_EQ(stars_pay::creditable_amount("0.01_stars", "XTR"), 0.01);
  EXPECT_EQ(stars_pay::creditable_amount("1e16_stars", "XTR"), 1e16);
}

TEST(CreditableAmount, RefusesWhatTheBotsInvoicesNeverCarry) {
  const std::pair<const char*, const char*> cases[] = {
      {"-100_stars", "XTR"}, {"0_stars", "XTR"},    {"-0_stars", "XTR"},  {"1e-400", "XTR"},
      {"abc_stars", "XTR"},  {"nan", "XTR"},        {"500_stars", "USD"}, {"500_stars", "xtr"},
      {"500_stars", ""},     {"500_stars", "XTR "}, {"-5_stars", "RUB"},
  };
  for (const auto& [payload, currency] : cases) {
    EXPECT_THROW(stars_pay::creditable_amount(payload, currency), framework::ValueError)
        << payload << " " << currency;
  }
}

TEST(FormatDouble, WritesTheShortestTextThatReadsBack) {
  // Fixed notation covers 0.0001 up to just below 1e16; beyond that the exponent has a sign and at
  // least two digits, as in 1e-05. Whole values keep ".0".
  const std::pair<double, const char*> cases[] = {
      {500.0, "500.0"},
      {99.5, "99.5"},
      {0.1, "0.1"},
      {2.0, "2.0"},
      {1.5, "1.5"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.6, "123456789012345.6"},
      {1.2345e20, "1.2345e+20"},
      {1e100, "1e+100"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_double(value), expected);
  }
}

// The form follows the kind of rate, not its value: whole(2) is "2", fractional(2.0) is "2.0".
TEST(FormatRate, WritesWholeRatesAsDigits) {
  EXPECT_EQ(stars_pay::format_rate(host::Rate::whole(2)), "2");
  EXPECT_EQ(stars_pay::format_rate(host::Rate::fractional(1.5)), "1.5");
  EXPECT_EQ(stars_pay::format_rate(host::Rate::fractional(2.0)), "2.0");
}

}  // namespace
