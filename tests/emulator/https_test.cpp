// The emulator over HTTPS: the same Bot API behind a TLS handshake with the certificate it made
// or was given, and nothing for a client that does not trust that certificate or speaks plain
// HTTP to it.

#include "emulator/emulator.hpp"

#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "emulator/certificate.hpp"
#include "support.hpp"

namespace emulator {
namespace {

using testing::Answer;
using testing::HttpClient;
using testing::HttpsClient;

EmulatorOptions https_options(PemCertificate certificate = {}) {
  EmulatorOptions options;
  options.tls = std::move(certificate);
  return options;
}

TEST(HttpsTest, ServesTheBotApiOnKeepAliveConnectionsWithItsThrowAwayCertificate) {
  Emulator emulator(https_options());
  emulator.start();
  EXPECT_EQ(emulator.base_url(), "https://127.0.0.1:" + std::to_string(emulator.port()));
  const std::string certificate = emulator.certificate_pem();
  ASSERT_NE(certificate.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << certificate;

  HttpsClient client(emulator.port(), certificate);
  const std::string api = "/bot" + emulator.options().token + "/";
  for (int call = 0; call < 2; ++call) {
    const Answer me = client.get(api + "getMe");
    ASSERT_TRUE(me.ok());
    EXPECT_EQ(me.result().at("username").as_string(), emulator.options().bot_username);
  }
  EXPECT_EQ(client.connections_opened(), 1);
  EXPECT_EQ(emulator.requests("getMe").size(), 2u);
}

TEST(HttpsTest, ServesTheCertificateItIsGivenAndNoOther) {
  const PemCertificate given = self_signed_certificate();
  Emulator emulator(https_options(given));
  emulator.start();
  EXPECT_EQ(emulator.certificate_pem(), given.certificate);
  const std::string api = "/bot" + emulator.options().token + "/";

  HttpsClient trusting(emulator.port(), given.certificate);
  EXPECT_TRUE(trusting.get(api + "getMe").ok());
  HttpsClient trusting_another(emulator.port(), self_signed_certificate().certificate);
  EXPECT_THROW(trusting_another.get(api + "getMe"), boost::system::system_error);
  HttpClient plain(emulator.port());
  EXPECT_THROW(plain.get(api + "getMe"), boost::system::system_error);
  EXPECT_EQ(emulator.requests("getMe").size(), 1u);
}

}  // namespace
}  // namespace emulator
