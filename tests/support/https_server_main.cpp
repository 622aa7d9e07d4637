// The test HTTPS server as a program of its own, for end-to-end tests whose peers live
// outside the program under test:
//   tamri-test-https-server <cert-dir> <serve-dir>
// makes the test CA in <cert-dir> (ca.pem), serves the files of <serve-dir> by path
// (a missing file answers 404), writes the port to <cert-dir>/port once it listens,
// and runs until its standard input closes or it is terminated.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "support/https_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <cert-dir> <serve-dir>\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path cert_dir = argv[1];
  tamri::test::TestHttpsServer server(cert_dir, std::filesystem::path(argv[2]));
  {
    std::ofstream port_file(cert_dir / "port.tmp");
    port_file << server.port() << "\n";
  }
  std::filesystem::rename(cert_dir / "port.tmp", cert_dir / "port");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
