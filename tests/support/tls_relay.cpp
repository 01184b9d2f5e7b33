/*
 * Ends TLS for a test in front of a plain server on the loopback address. The constructor limits
 * the protocol version, makes the certificate and queues the first accept, and only then starts
 * the one thread that runs all the network work. Each accepted connection becomes a Link, which
 * shakes hands, connects to the plain port and copies bytes both ways until either side ends. The
 * accessors read values that are fixed before the thread starts, so they need no lock.
 */
#include "support/tls_relay.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Buffer = std::array<char, 16 << 10>;

struct Certificate {
  std::string Pem;
  std::string SubjectHash;
  std::string KeyPin;
};

// The pin of the public key as curl takes it: the SHA-256 of its DER, in base64.
std::string KeyPinOf(EVP_PKEY* key) {
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it is freed below.
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) throw std::runtime_error("cannot write the public key");
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der, static_cast<size_t>(size), digest.data());
  OPENSSL_free(der);
  // Base64 turns each 3 bytes or part of them into 4 characters: 32 bytes make 4 * 11 = 44, and
  // one more place holds the null that EVP_EncodeBlock adds.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> text{};
  const int written = EVP_EncodeBlock(text.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return "sha256//" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(written));
}

Certificate UseSelfSignedCertificate(SSL_CTX* tls) {
  constexpr long kDay = 24 * 60 * 60;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  X509* x509 = certificate.get();
  const auto* host = reinterpret_cast<const unsigned char*>("127.0.0.1");
  // A client that checks an address against the certificate looks at its alternative names alone, which only
  // a certificate of version 3 holds: one that trusts the certificate then reaches the relay.
  const std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> address(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"), X509_EXTENSION_free);
  // The chain stops at the first failure, so a null key or certificate is never used. The
  // signature covers the fields as they stand, so X509_sign comes after all that set one. The
  // validity runs from a day ago to a day ahead, which leaves room for a clock that is a little
  // off. The context takes its own references to the certificate and key, so both may be freed
  // here.
  const bool made =
      key && x509 && X509_set_version(x509, X509_VERSION_3) &&
      ASN1_INTEGER_set(X509_get_serialNumber(x509), 1) && X509_gmtime_adj(X509_getm_notBefore(x509), -kDay) &&
      X509_gmtime_adj(X509_getm_notAfter(x509), kDay) &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC, host, -1, -1, 0) &&
      X509_set_issuer_name(x509, X509_get_subject_name(x509)) && X509_set_pubkey(x509, key.get()) &&
      address && X509_add_ext(x509, address.get(), -1) && X509_sign(x509, key.get(), EVP_sha256()) &&
      SSL_CTX_use_certificate(tls, x509) && SSL_CTX_use_PrivateKey(tls, key.get());
  if (!made) throw std::runtime_error("cannot make a self-signed certificate");
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), x509) != 1)
    throw std::runtime_error("cannot write the certificate");
  // BIO_get_mem_data points into the BIO's own memory, without a closing null, so the text is
  // copied by its size before `out` goes.
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // Eight hex digits and a null; the padding matters, as a hash of 0x1a2b must read "00001a2b" to
  // match a file name.
  std::array<char, 9> hash{};
  std::snprintf(hash.data(), hash.size(), "%08lx", X509_subject_name_hash(x509));
  return {std::string(data, static_cast<size_t>(size)), hash.data(), KeyPinOf(key.get())};
}

// One client's connection. No list holds it: the handlers that wait on its sockets share its
// ownership, so it goes, and closes both sockets, once the last of them is done.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(tcp::socket accepted, asio::ssl::context& tls)
      : plain_(accepted.get_executor()), secure_(std::move(accepted), tls) {}

  void Start(const tcp::endpoint& target) {
    secure_.async_handshake(asio::ssl::stream_base::server,
                            [this, self = shared_from_this(), target](ErrorCode error) {
                              // On a failed handshake or connect no new handler is queued, so the
                              // link ends here. The connect blocks the relay's thread until the
                              // target answers.
                              if (error || plain_.connect(target, error)) return;
                              Pump(secure_, plain_, inward_);
                              Pump(plain_, secure_, outward_);
                            });
  }

 private:
  // Reads a piece, writes all of it, and only then reads again, so the buffer is never refilled
  // while it is being sent; 40 KiB take at least three turns. The two directions run at once and
  // so need a buffer each. The references stay valid because they name members of the link that
  // `self` keeps alive.
  template <class From, class To>
  void Pump(From& from, To& to, Buffer& buffer) {
    from.async_read_some(
        asio::buffer(buffer), [&, self = shared_from_this()](ErrorCode read_error, size_t count) {
          // The end of the input counts as an error too. Closing both sockets makes the other
          // direction's pending work fail, which lets go of the link.
          if (read_error) return self->Close();
          asio::async_write(to, asio::buffer(buffer, count), [&, self](ErrorCode write_error, size_t) {
            if (write_error) return self->Close();
            self->Pump(from, to, buffer);
          });
        });
  }

  void Close() {
    ErrorCode ignored;
    plain_.close(ignored);
    secure_.next_layer().close(ignored);
  }

  // Declared before `secure_`, as it takes its executor from the accepted socket that `secure_`
  // then moves from.
  tcp::socket plain_;
  asio::ssl::stream<tcp::socket> secure_;
  Buffer inward_;
  Buffer outward_;
};

}  // namespace

class TlsRelay::Impl {
 public:
  Impl(int plain_port, Only version)
      : target_(asio::ip::address_v4::loopback(), static_cast<uint16_t>(plain_port)) {
    SSL_CTX* tls = tls_.native_handle();
    if (version != Only::kAnyVersion) {
      const int number = version == Only::kTls11 ? TLS1_1_VERSION : TLS1_2_VERSION;
      // TLS 1.1 signs with SHA-1, which OpenSSL takes at its lowest security level alone.
      if (version == Only::kTls11) SSL_CTX_set_security_level(tls, 0);
      if (SSL_CTX_set_min_proto_version(tls, number) != 1 || SSL_CTX_set_max_proto_version(tls, number) != 1)
        throw std::runtime_error("cannot limit the relay's protocol version");
    }
    certificate_ = UseSelfSignedCertificate(tls);
    // An accept must be pending before the thread starts, since run() returns at once when there
    // is no work.
    AcceptNext();
    thread_ = std::jthread([this] { io_.run(); });
  }

  // Makes run() return; the thread, declared last, is then destroyed and joined first, while all
  // that its handlers use still exists.
  ~Impl() { io_.stop(); }

  int Port() const { return port_; }
  const Certificate& Shown() const { return certificate_; }

 private:
  void AcceptNext() {
    acceptor_.async_accept([this](ErrorCode error, tcp::socket accepted) {
      if (!error) std::make_shared<Link>(std::move(accepted), tls_)->Start(target_);
      // Queued again after a failed accept as well, so one error does not end the relay.
      AcceptNext();
    });
  }

  const tcp::endpoint target_;
  Certificate certificate_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  // Port 0 lets the system choose, so the real port is read back from the acceptor, which must be
  // declared first.
  const int port_ = acceptor_.local_endpoint().port();
  std::jthread thread_;
};

TlsRelay::TlsRelay(int plain_port, Only version) : impl_(std::make_unique<Impl>(plain_port, version)) {}

TlsRelay::~TlsRelay() = default;

int TlsRelay::Port() const { return impl_->Port(); }

std::string TlsRelay::CertificatePem() const { return impl_->Shown().Pem; }

std::string TlsRelay::SubjectHash() const { return impl_->Shown().SubjectHash; }

std::string TlsRelay::KeyPin() const { return impl_->Shown().KeyPin; }

}  // namespace qv::test
