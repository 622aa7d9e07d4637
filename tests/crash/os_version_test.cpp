// The operating-system line: os-release and the kernel release.
#include "crash/os_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamri::crash {
namespace {

TEST(LinuxVersion, PrettyNameAndKernel) {
  // The NAME line comes first and must not be taken for PRETTY_NAME.
  EXPECT_EQ(parse_os_release_pretty_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Single quotes are stripped too, and the last line needs no line feed.
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME='Arch Linux'"), "Arch Linux");
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  // The parser sees \"hi\" inside double quotes and must drop the backslashes.
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME=\"Say \\\"hi\\\"\""), "Say \"hi\"");
  // NAME alone is no fallback.
  EXPECT_EQ(parse_os_release_pretty_name("NAME=x\n"), std::nullopt);
  EXPECT_EQ(linux_version_text("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64");
  EXPECT_EQ(linux_version_text(std::nullopt, std::nullopt), "Linux");
  // The result depends on the machine running the test, so no exact text is expected.
  EXPECT_FALSE(os_version_text().empty());
}

}  // namespace
}  // namespace tamri::crash
