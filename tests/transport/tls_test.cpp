// The https path against servers on this machine: the client must refuse a certificate it cannot
// verify, and must not fall back to plain http.

#include "framework/transport/api_client.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "framework/errors.hpp"
#include "scripted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using framework::transport::BotApiClient;
using Awaitable = asio::awaitable<void>;

struct PemPair {
  std::string certificate;
  std::string private_key;
};

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A certificate for 127.0.0.1 that no certificate authority signed.
PemPair self_signed_certificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!key || !certificate) throw std::runtime_error("cannot create a test certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_sign(certificate.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, decltype(&BIO_free)> certificate_pem(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_pem(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certificate_pem.get(), certificate.get());
  PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {drain(certificate_pem.get()), drain(key_pem.get())};
}

// Serves one connection over TLS with a self-signed certificate and counts what gets through.
class SelfSignedServer {
public:
  explicit SelfSignedServer(asio::io_context& io)
      : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    const PemPair pem = self_signed_certificate();
    context_.use_certificate_chain(asio::buffer(pem.certificate));
    context_.use_private_key(asio::buffer(pem.private_key), ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] int handshakes() const noexcept { return handshakes_; }
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

private:
  Awaitable accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  Awaitable serve(tcp::socket socket) {
    boost::system::error_code error;
    ssl::stream<tcp::socket> stream(std::move(socket), context_);
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    ++handshakes_;
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = R"({"ok":true,"result":true})";
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  ssl::context context_{ssl::context::tls_server};
  int handshakes_ = 0;
};

std::string failure_of(asio::io_context& io, BotApiClient& client,
                       const std::function<void()>& cleanup) {
  std::string failure;
  // Named: the coroutine reads its captures through the lambda object while it runs.
  const auto call = [&]() -> Awaitable {
    try {
      co_await client.delete_webhook();
    } catch (const framework::Error& error) {
      failure = error.what();
    }
  };
  transport_test::run_to_completion(io, call(), cleanup);
  return failure;
}

TEST(TlsTest, CertificateNoAuthoritySignedIsRefused) {
  asio::io_context io;
  SelfSignedServer server(io);
  BotApiClient client(io.get_executor(),
                      {.token = "1:secret",
                       .base_url = "https://127.0.0.1:" + std::to_string(server.port()),
                       .connect_timeout = std::chrono::seconds(5)});
  const std::string failure = failure_of(io, client, [&] { server.stop(); });
  EXPECT_NE(failure.find("TLS handshake"), std::string::npos) << failure;
  EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
  EXPECT_EQ(server.handshakes(), 0);
}

TEST(TlsTest, HttpsNeverFallsBackToPlainHttp) {
  asio::io_context io;
  transport_test::ScriptedServer server(
      io.get_executor(),
      [](const transport_test::ReceivedRequest&) -> asio::awaitable<transport_test::Reply> {
        co_return transport_test::Reply::ok(true);
      });
  BotApiClient client(io.get_executor(),
                      {.token = "1:secret",
                       .base_url = "https://127.0.0.1:" + std::to_string(server.port()),
                       .connect_timeout = std::chrono::seconds(5)});
  const std::string failure = failure_of(io, client, [&] { server.stop(); });
  EXPECT_NE(failure.find("TLS handshake"), std::string::npos) << failure;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
