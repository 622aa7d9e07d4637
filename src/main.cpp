// Entry point of the desktop companion application.
#include <cstdio>

int main() {
  std::fprintf(stderr, "tamri app started\n");
  return 0;
}
