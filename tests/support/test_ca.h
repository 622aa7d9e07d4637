// A throw-away certificate authority for HTTPS tests: a CA and a server certificate
// for 127.0.0.1 and localhost, made afresh with OpenSSL and written as PEM files.
#pragma once

#include <filesystem>
#include <string>

#include "core/expected.h"

namespace tamri::test {

struct TestCertificates {
  std::filesystem::path ca_file;      // the CA certificate, for TAMRI_TEST_CA_FILE
  std::filesystem::path cert_file;    // the server certificate
  std::filesystem::path key_file;     // the server's private key
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (which must exist).
expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir);

}  // namespace tamri::test
