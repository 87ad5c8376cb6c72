#include "emulator/certificate.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace emulator {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* pointer) const noexcept { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

void expect(bool done, const char* step) {
  if (!done) throw std::runtime_error(std::string("cannot make a certificate: ") + step);
}

std::string pem_of(const std::function<int(BIO*)>& write, const char* what) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  expect(bio != nullptr && write(bio.get()) == 1, what);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Extensions by their OpenSSL config text, as `openssl req -addext` takes them.
void add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  expect(extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1,
         "adding an extension");
}

}  // namespace

PemCertificate self_signed_certificate(std::string_view ip_address, std::chrono::seconds lifetime) {
  const std::string address(ip_address);
  // Checked here: OpenSSL's own refusal would only say that the extension failed.
  const std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> parsed(
      a2i_IPADDRESS(address.c_str()));
  if (!parsed) {
    throw std::invalid_argument("not an IP address: '" + address + "'");
  }

  const Key key(EVP_EC_gen("P-256"));
  const Certificate certificate(X509_new());
  expect(key != nullptr && certificate != nullptr, "allocating");
  X509* x509 = certificate.get();
  expect(X509_set_version(x509, X509_VERSION_3) == 1, "setting the version");
  // A random serial: a client that caches certificates by issuer and serial must not confuse two
  // runs' certificates.
  expect(ASN1_INTEGER_set_int64(X509_get_serialNumber(x509),
                                static_cast<std::int64_t>(std::random_device{}() & 0x7fffffff) +
                                    1) == 1,
         "setting the serial number");
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), static_cast<long>(lifetime.count()));
  expect(X509_set_pubkey(x509, key.get()) == 1, "setting the key");
  X509_NAME* name = X509_get_subject_name(x509);
  expect(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1,
                                    0) == 1,
         "setting the name");
  expect(X509_set_issuer_name(x509, name) == 1, "setting the issuer");
  // Host name checks read the subjectAltName, never the common name, for an address.
  add_extension(x509, NID_subject_alt_name, "IP:" + address);
  add_extension(x509, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(x509, NID_ext_key_usage, "serverAuth");
  expect(X509_sign(x509, key.get(), EVP_sha256()) > 0, "signing");

  return {
      pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, x509); }, "writing the certificate"),
      pem_of(
          [&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          },
          "writing the key")};
}

}  // namespace emulator
