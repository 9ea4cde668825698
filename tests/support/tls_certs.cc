/*
 * Makes a temporary directory and runs openssl shell commands in it. The commands create two
 * self-signed EC authorities, then a key and signing request for localhost, which the first
 * authority signs with the subjectAltName from server.ext. The accessors return paths inside the
 * directory, and the destructor deletes it.
 */
#include "support/tls_certs.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

void Run(const std::string& dir, const std::string& cmd) {
  // Each command runs inside dir_ with all its output discarded; any nonzero exit throws, naming
  // the command.
  const std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// An unencrypted P-256 key (-nodes), so the server reads it without a passphrase.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCertificates::TestCertificates() {
  char tmpl[] = "/tmp/nbtest-tls-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // This extension file is passed to the signing step through -extfile; it puts "localhost" into
  // the certificate's subjectAltName.
  std::ofstream(dir_ + "/server.ext") << "subjectAltName=DNS:localhost\n";
  Run(dir_, std::string("openssl req -x509 ") + kNewKey +
                " -keyout ca.key -out ca.pem -days 2 -subj '/CN=natsbridge test CA'");
  Run(dir_, std::string("openssl req -x509 ") + kNewKey +
                " -keyout other-ca.key -out other-ca.pem -days 2 -subj '/CN=unrelated CA'");
  Run(dir_, std::string("openssl req ") + kNewKey +
                " -keyout server.key -out server.csr -subj '/CN=localhost'");
  // -CAcreateserial creates a serial number file next to the CA files. Every certificate is valid
  // for 2 days.
  Run(dir_,
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile server.ext");
}

TestCertificates::~TestCertificates() {
  const std::string cmd = "rm -rf '" + dir_ + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::string TestCertificates::ServerTlsBlock() const {
  // The paths are quoted because the block is pasted into the nats-server config through
  // NatsServerOptions::config.
  return "tls { cert_file: \"" + serverCert() + "\", key_file: \"" + serverKey() + "\" }";
}

}  // namespace testsupport
