// A small program that makes every call the hardening guards, for
// release_hardening.py to judge as built by the release configuration: string and
// memory calls into a buffer of known size (checked by _FORTIFY_SOURCE), a char array on
// the stack (the stack protector) and a stack allocation of run-time size (stack clash
// protection).
#include <alloca.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  char name[64];
  const auto count = static_cast<std::size_t>(argc);
  std::snprintf(name, count * 8, "%s", argv[0]);
  std::memcpy(name, argv[0], std::strlen(argv[0]) % sizeof name);
  if (::read(STDIN_FILENO, name, count) < 0) return 1;
  auto* scratch = static_cast<char*>(alloca(count * 65536));
  std::memset(scratch, 0, count * 65536);
  std::puts(name);
  return scratch[count];
}
