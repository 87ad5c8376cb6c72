// The bot against an emulator that serves HTTPS with a throw-away certificate: trusted through
// BOT_API_CA_FILE, a whole top-up goes through; not trusted, the bot stops at start without
// sending a request.

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "emulator/certificate.hpp"

namespace e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kUser = 5301;

emulator::EmulatorOptions https_options() {
  emulator::EmulatorOptions options;
  options.tls.emplace();  // a throw-away certificate, made with the emulator
  return options;
}

class HttpsFlowTest : public BotTest {
protected:
  HttpsFlowTest() : BotTest(https_options()) {}

  void SetUp() override {
    BotTest::SetUp();
    add_user(kUser);
  }

  // Writes the certificate into the test's folder; gives the setting that trusts it.
  [[nodiscard]] std::string trusting(const std::string& certificate_pem) const {
    const auto path = directory_.path() / ("ca-" + std::to_string(bot_starts_) + ".pem");
    std::ofstream(path) << certificate_pem;
    return "BOT_API_CA_FILE=" + path.string();
  }
};

TEST_F(HttpsFlowTest, WholeTopUpGoesThroughWithTheCertificateInTheCaFile) {
  ASSERT_THAT(emulator_.base_url(), StartsWith("https://127.0.0.1:"));
  start_bot({trusting(emulator_.certificate_pem())});

  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  EXPECT_EQ(
      next_bot_message(kUser).text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_EQ(balance_of(kUser), "500.00");
  EXPECT_EQ(stop_bot(), 0);
}

TEST_F(HttpsFlowTest, CertificateNotTrustedStopsTheBotAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases{
      {"the system's certificates only", {}},
      {"a CA file of another certificate",
       {trusting(emulator::self_signed_certificate().certificate)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> variables = environment();
    variables.insert(variables.end(), c.extra.begin(), c.extra.end());
    spawn_bot(variables);
    // Restarted by the service manager: a clock not set yet at boot fails every handshake too.
    EXPECT_EQ(bot_->wait_exit(kWait), 75);
    EXPECT_THAT(bot_log(), HasSubstr("BOT_API_URL: the Bot API at "));
    EXPECT_THAT(bot_log(), ContainsRegex("is not reachable yet: POST /bot<redacted>/getMe to "
                                         "127\\.0\\.0\\.1:[0-9]+ failed while performing the "
                                         "TLS handshake: certificate verify failed"));
  }
  // The handshake failed before any request could leave.
  EXPECT_TRUE(emulator_.requests().empty());
}

}  // namespace
}  // namespace e2e
