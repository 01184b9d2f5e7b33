#pragma once

#include <memory>
#include <string>

namespace qv::test {

// Accepts TLS on a free loopback port, with a fresh self-signed certificate, and passes the plain bytes to
// another loopback port and back.
class TlsRelay {
 public:
  explicit TlsRelay(int plain_port);
  ~TlsRelay();

  int Port() const;
  // The certificate that the relay shows, in PEM.
  std::string CertificatePem() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
