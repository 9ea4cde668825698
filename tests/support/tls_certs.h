// Throw-away TLS material for one test, made with the openssl command: a
// certificate authority, a server certificate it signed for the host name
// "localhost" only, and a second authority that signed nothing.
#pragma once

#include <string>

namespace testsupport {

class TestCertificates {
 public:
  TestCertificates();   // throws when openssl fails
  ~TestCertificates();  // removes the files
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string otherCaFile() const { return dir_ + "/other-ca.pem"; }
  std::string serverCert() const { return dir_ + "/server.pem"; }
  std::string serverKey() const { return dir_ + "/server.key"; }

  // A nats-server `tls {}` block serving the server certificate.
  std::string ServerTlsBlock() const;

 private:
  std::string dir_;
};

}  // namespace testsupport
