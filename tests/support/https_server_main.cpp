// The test HTTPS server as a program of its own, for end-to-end tests whose peers live
// outside the program under test:
//   tamri-test-https-server <cert-dir> <serve-dir>
// makes the test CA in <cert-dir> (ca.pem), serves the files of <serve-dir> by path
// (a missing file answers 404), writes the port to <cert-dir>/port once it listens,
// and runs until its standard input closes or it is terminated. A line on its standard
// input
//   stall <path> <bytes>
// makes it answer <path> from then on with the file's first <bytes> bytes and then hang
// until it ends (a transfer that is still running when its client quits); it answers
// "ok" on its standard output.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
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
    std::istringstream words(line);
    std::string verb, path;
    std::size_t bytes = 0;
    if (!(words >> verb >> path >> bytes) || verb != "stall" || path.empty() || path.front() != '/') {
      std::cout << "error: " << line << std::endl;
      continue;
    }
    std::ifstream file(std::filesystem::path(argv[2]) / path.substr(1), std::ios::binary);
    std::ostringstream body;
    body << file.rdbuf();
    tamri::test::Route route;
    route.body = body.str();
    route.stall_after = bytes;
    server.set(path, route);
    std::cout << "ok" << std::endl;
  }
  return 0;
}
