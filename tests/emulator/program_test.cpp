// The bot-api-emulator program: it announces its address, serves the Bot API and the control
// API (over HTTPS with --tls, its certificate written out for a client to trust), and exits
// cleanly on SIGTERM.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace emulator {
namespace {

using testing::Answer;
using testing::HttpClient;
using testing::HttpsClient;

// The program on a free port, killed if a test leaves it running.
class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override { start({}); }

  // Starts the program with these arguments after "--port 0" and reads the address it announces.
  void start(std::vector<std::string> extra) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<std::string> arguments{BOT_API_EMULATOR_PATH, "--port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);

    output_ = fdopen(pipe_ends[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, output_), nullptr) << "the program said nothing";
    announced_ = line;
    const auto colon = announced_.rfind(':');
    ASSERT_NE(colon, std::string::npos) << announced_;
    port_ = static_cast<unsigned short>(std::stoi(announced_.substr(colon + 1)));
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) fclose(output_);
  }

  // Sends SIGTERM and returns the exit status.
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  std::string announced_;  // "listening on http://127.0.0.1:PORT"
  unsigned short port_ = 0;
};

// Started by each test, with its own arguments.
class TlsProgramTest : public ProgramTest {
protected:
  void SetUp() override {}
};

TEST_F(ProgramTest, ControlApiDrivesAPaymentAndSigtermStopsIt) {
  EXPECT_EQ(announced_, "listening on http://127.0.0.1:" + std::to_string(port_) + "\n");
  HttpClient control(port_);
  HttpClient bot(port_);
  const std::string api = "/bot123456:TEST-TOKEN/";

  ASSERT_TRUE(control.post_json("/control/send_text", {{"user_id", 7}, {"text", "/start"}}).ok());
  const Answer updates = bot.get(api + "getUpdates");
  ASSERT_EQ(updates.result().as_array().size(), 1u);
  const std::int64_t next = updates.result().as_array()[0].at("update_id").as_int64() + 1;

  const Answer invoice = bot.post_json(api + "sendInvoice", testing::stars_invoice(7, "p-7"));
  ASSERT_TRUE(invoice.ok()) << invoice.description();
  const auto invoice_id = invoice.result().at("message_id").as_int64();

  auto payment = std::async(std::launch::async, [&] {
    HttpClient payer(port_);
    return payer.post_json("/control/pay", {{"user_id", 7}, {"message_id", invoice_id}});
  });
  const Answer query = bot.post_json(api + "getUpdates", {{"offset", next}, {"timeout", 10}});
  ASSERT_EQ(query.result().as_array().size(), 1u);
  const auto& pre_checkout = query.result().as_array()[0].at("pre_checkout_query");
  ASSERT_TRUE(bot.post_json(api + "answerPreCheckoutQuery",
                            {{"pre_checkout_query_id", pre_checkout.at("id")}, {"ok", true}})
                  .ok());
  const Answer paid = payment.get();
  ASSERT_TRUE(paid.ok()) << paid.description();
  EXPECT_TRUE(paid.result().at("ok").as_bool());

  const Answer messages = control.get("/control/messages?chat_id=7");
  const auto& chat = messages.result().as_array();
  ASSERT_EQ(chat.size(), 3u);  // /start, the invoice, the payment
  EXPECT_EQ(chat[2].at("successful_payment").at("invoice_payload").as_string(), "p-7");

  const Answer requests = control.get("/control/requests?method=sendInvoice");
  ASSERT_EQ(requests.result().as_array().size(), 1u);
  EXPECT_EQ(requests.result().as_array()[0].at("params").at("payload").as_string(), "p-7");

  const int status = terminate();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProgramTest, ControlApiDropsAPaymentsUpdateAndRefundsOutside) {
  HttpClient control(port_);
  HttpClient bot(port_);
  const std::string api = "/bot123456:TEST-TOKEN/";
  ASSERT_TRUE(control.post_json("/control/add_user", {{"id", 7}}).ok());
  const Answer invoice = bot.post_json(api + "sendInvoice", testing::stars_invoice(7, "p-7"));
  ASSERT_TRUE(invoice.ok()) << invoice.description();

  auto payment = std::async(std::launch::async, [&] {
    HttpClient payer(port_);
    return payer.post_json(
        "/control/pay",
        {{"user_id", 7}, {"message_id", invoice.result().at("message_id")}, {"drop_update", true}});
  });
  const Answer query = bot.post_json(api + "getUpdates", {{"timeout", 10}});
  ASSERT_EQ(query.result().as_array().size(), 1u);
  const auto& update = query.result().as_array()[0];
  ASSERT_TRUE(bot.post_json(api + "answerPreCheckoutQuery",
                            {{"pre_checkout_query_id", update.at("pre_checkout_query").at("id")},
                             {"ok", true}})
                  .ok());
  const Answer paid = payment.get();
  ASSERT_TRUE(paid.ok()) << paid.description();
  const auto charge = paid.result().at("telegram_payment_charge_id");
  const std::int64_t next = update.at("update_id").as_int64() + 1;
  EXPECT_TRUE(bot.post_json(api + "getUpdates", {{"offset", next}}).result().as_array().empty())
      << "the successful_payment was dropped";

  const Answer refunded = control.post_json(
      "/control/refund_outside", {{"user_id", 7}, {"telegram_payment_charge_id", charge}});
  ASSERT_TRUE(refunded.ok()) << refunded.description();
  const Answer updates = bot.post_json(api + "getUpdates", {{"offset", next}});
  ASSERT_EQ(updates.result().as_array().size(), 1u);
  EXPECT_EQ(updates.result()
                .as_array()[0]
                .at("message")
                .at("refunded_payment")
                .at("telegram_payment_charge_id"),
            charge);
  const Answer ledger = bot.get(api + "getStarTransactions");
  EXPECT_EQ(ledger.result().at("transactions").as_array().size(), 2u) << "the payment, its refund";
  EXPECT_EQ(control
                .post_json("/control/refund_outside",
                           {{"user_id", 7}, {"telegram_payment_charge_id", charge}})
                .status,
            400u)
      << "refunded already";
}

TEST_F(ProgramTest, ControlApiReportsMisuse) {
  HttpClient control(port_);
  const Answer no_button =
      control.post_json("/control/press", {{"user_id", 7}, {"message_id", 1}, {"data", "x"}});
  EXPECT_EQ(no_button.status, 400u);
  EXPECT_FALSE(no_button.description().empty());
  EXPECT_EQ(control.get("/control/nothing").status, 404u);
}

TEST_F(TlsProgramTest, ServesHttpsWithTheCertificateItWritesOut) {
  const std::string certificate_file = (std::filesystem::temp_directory_path() /
                                        ("emulator-ca-" + std::to_string(getpid()) + ".pem"))
                                           .string();
  start({"--tls", "--tls-certificate-out", certificate_file});
  if (HasFatalFailure()) return;
  EXPECT_EQ(announced_, "listening on https://127.0.0.1:" + std::to_string(port_) + "\n");
  std::ifstream file(certificate_file);
  const std::string certificate{std::istreambuf_iterator<char>(file), {}};
  std::filesystem::remove(certificate_file);

  HttpsClient bot(port_, certificate);
  const Answer me = bot.get("/bot123456:TEST-TOKEN/getMe");
  EXPECT_TRUE(me.ok());
  const int status = terminate();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace emulator
