#pragma once

// Throw-away certificates for serving HTTPS on this machine: made in process with OpenSSL, so a
// test or a load run needs no files and no tool, and never reused, so none is worth stealing.

#include <chrono>
#include <string>
#include <string_view>

namespace emulator {

struct PemCertificate {
  std::string certificate;  // PEM; also what a client loads to trust it
  std::string private_key;  // PEM, unencrypted
};

// A self-signed certificate for one IP address (subjectAltName IP:address, and the address as
// its common name), valid from now for `lifetime`, with a fresh P-256 key. A client verifies it
// only when told to trust this very certificate. Throws std::runtime_error when OpenSSL fails,
// std::invalid_argument when `ip_address` is not an IPv4 or IPv6 address.
PemCertificate self_signed_certificate(std::string_view ip_address = "127.0.0.1",
                                       std::chrono::seconds lifetime = std::chrono::hours(24));

}  // namespace emulator
