#pragma once

#include <memory>
#include <string>

namespace qv::test {

// Accepts TLS on a free loopback port, with a fresh self-signed certificate, and passes the plain bytes to
// another loopback port and back. It can be made to speak one protocol version alone, as an old or a strict
// server would; TLS 1.1 then comes with the weak algorithms it needs.
class TlsRelay {
 public:
  enum class Only { kAnyVersion, kTls11, kTls12 };

  explicit TlsRelay(int plain_port, Only version = Only::kAnyVersion);
  ~TlsRelay();

  int Port() const;
  // The certificate that the relay shows, in PEM.
  std::string CertificatePem() const;
  // The hash of the certificate's subject, by which a folder of authorities names the file that holds it
  // ("<hash>.0").
  std::string SubjectHash() const;
  // The pin of the certificate's public key: "sha256//" and the digest in base64.
  std::string KeyPin() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
