// The https path against servers on this machine: the client must refuse a certificate it cannot
// verify, trust one only through its CA file and then only for the address it names, and must
// not fall back to plain http.

#include "framework/transport/api_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "emulator/certificate.hpp"
#include "framework/errors.hpp"
#include "scripted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using framework::transport::BotApiClient;
using Awaitable = asio::awaitable<void>;

// Serves on 127.0.0.1 over TLS with a self-signed certificate and counts what gets through.
class SelfSignedServer {
public:
  // The port is bound here, but connections are accepted only once the io_context runs. By default
  // each server gets a certificate from its own call.
  explicit SelfSignedServer(asio::io_context& io,
                            emulator::PemCertificate pem = emulator::self_signed_certificate())
      : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), pem_(std::move(pem)) {
    context_.use_certificate_chain(asio::buffer(pem_.certificate));
    context_.use_private_key(asio::buffer(pem_.private_key), ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string base_url() const {
    return "https://127.0.0.1:" + std::to_string(port());
  }
  [[nodiscard]] const std::string& certificate() const { return pem_.certificate; }
  // Completed handshakes only. Zero shows that the client gave up before any request could be
  // sent.
  [[nodiscard]] int handshakes() const noexcept { return handshakes_; }
  // Closes just the listener. Sessions already accepted end by themselves after one exchange or an
  // error.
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

  // Handles one request and returns, which destroys the stream and closes its socket.
  Awaitable serve(tcp::socket socket) {
    boost::system::error_code error;
    ssl::stream<tcp::socket> stream(std::move(socket), context_);
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    // Reached only after the client's closing handshake message, which a client that rejects the
    // certificate does not send.
    ++handshakes_;
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    http::response<http::string_body> response{http::status::ok, 11};
    // The true result stands for a successful delete_webhook, the one call these tests make.
    response.body() = R"({"ok":true,"result":true})";
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  emulator::PemCertificate pem_;
  ssl::context context_{ssl::context::tls_server};
  int handshakes_ = 0;
};

// A file removed at the end of the test.
class TempFile {
public:
  explicit TempFile(const std::string& contents) {
    // mkstemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tls-test-XXXXXX").string();
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
    // Only the name is needed from here on; the stream below opens the file again.
    close(descriptor);
    path_ = pattern;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // A copy would delete the file while the other object still refers to it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

// Makes one API call and returns the error text, or an empty string on success. Only
// framework::Error is turned into text; another exception passes through run_to_completion and
// fails the test.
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

// No CA file is given, so the self-signed certificate has nothing to vouch for it. The two text
// checks tell a verification failure apart from a refused connection or a timeout.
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

// The CA file makes the certificate trusted, and only for the address it was issued to: the
// host name check stays on.
TEST(TlsTest, CaFileTrustsItsCertificateForItsAddressOnly) {
  struct Case {
    const char* certificate_for;
    bool accepted;
  };
  for (const Case c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.certificate_for);
    asio::io_context io;
    SelfSignedServer server(io, emulator::self_signed_certificate(c.certificate_for));
    const TempFile ca_file(server.certificate());
    BotApiClient client(io.get_executor(), {.token = "1:secret",
                                            .base_url = server.base_url(),
                                            .ca_file = ca_file.path(),
                                            .connect_timeout = std::chrono::seconds(5)});
    const std::string failure = failure_of(io, client, [&] { server.stop(); });
    if (c.accepted) {
      EXPECT_EQ(failure, "");
      // Exactly one: the call succeeded over a single verified connection, with no second attempt.
      EXPECT_EQ(server.handshakes(), 1);
    } else {
      EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
      EXPECT_EQ(server.handshakes(), 0);
    }
  }
}

// Trusting another certificate is no reason to trust this one.
TEST(TlsTest, CaFileOfAnotherCertificateIsRefused) {
  asio::io_context io;
  SelfSignedServer server(io);
  // Comes from a separate call, so the file holds a valid certificate that is not the one the
  // server presents.
  const TempFile ca_file(emulator::self_signed_certificate().certificate);
  BotApiClient client(io.get_executor(), {.token = "1:secret",
                                          .base_url = server.base_url(),
                                          .ca_file = ca_file.path(),
                                          .connect_timeout = std::chrono::seconds(5)});
  const std::string failure = failure_of(io, client, [&] { server.stop(); });
  EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
  EXPECT_EQ(server.handshakes(), 0);
}

TEST(TlsTest, CaFileThatCannotBeLoadedIsRefusedAtConstruction) {
  const TempFile not_pem("not a certificate\n");
  for (const std::string& path : {std::string("/nonexistent/ca.pem"), not_pem.path()}) {
    SCOPED_TRACE(path);
    asio::io_context io;
    try {
      BotApiClient client(
          io.get_executor(),
          {.token = "1:secret", .base_url = "https://127.0.0.1:1", .ca_file = path});
      ADD_FAILURE() << "no error";
    } catch (const framework::Error& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

// The peer speaks plain HTTP and would answer any request with success. A TLS greeting does not
// parse as an HTTP request and is not recorded, so an empty request list shows that the client did
// not retry without TLS.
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
