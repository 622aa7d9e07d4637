// The operating-system line: os-release on Linux and the Windows registry rules.
#include "crash/os_version.h"

#include <gtest/gtest.h>

#include <map>

namespace tamri::crash {
namespace {

struct FakeRegistry {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::uint32_t, std::less<>> numbers;
  WindowsVersionValues values() const {
    return {[this](std::string_view name) -> std::optional<std::string> {
              auto it = texts.find(name);
              return it == texts.end() ? std::nullopt : std::optional(it->second);
            },
            [this](std::string_view name) -> std::optional<std::uint32_t> {
              auto it = numbers.find(name);
              return it == numbers.end() ? std::nullopt : std::optional(it->second);
            }};
  }
};

TEST(WindowsVersion, AssemblesNameDisplayVersionAndBuild) {
  struct Case {
    FakeRegistry registry;
    std::string expected;
  };
  const Case cases[] = {
      {{{{"ProductName", "Windows 10 Pro"}, {"CurrentBuild", "22631"}, {"DisplayVersion", "23H2"}}, {{"UBR", 4602}}},
       "Windows 11 Pro 23H2 (build 22631.4602)"},
      {{{{"ProductName", "Windows 10 Pro"}, {"CurrentBuild", "19045"}, {"DisplayVersion", "22H2"}}, {}},
       "Windows 10 Pro 22H2 (build 19045)"},
      {{{{"ProductName", "  Windows 10 Home "}, {"CurrentBuild", " +22000 "}}, {{"UBR", 1}}},
       "Windows 10 Home (build 22000.1)"},  // the name is corrected only when it begins with the words
      {{{{"ProductName", "Windows 10 Home"}, {"CurrentBuild", "+22000"}}, {}}, "Windows 11 Home (build 22000)"},
      {{{{"ProductName", "Windows 10 Pro"}, {"CurrentBuild", "22631a"}}, {{"UBR", 5}}}, "Windows 10 Pro"},
      {{{{"ProductName", "Windows 10 Pro"}, {"CurrentBuild", "4294967296"}}, {}}, "Windows 10 Pro"},
      {{{{"ProductName", "Windows Server 2022"}, {"DisplayVersion", ""}}, {}}, "Windows Server 2022"},
      {{{{"CurrentBuild", "22631"}}, {{"UBR", 1}}}, "Windows"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_version_text(c.registry.values()), c.expected);
}

TEST(LinuxVersion, PrettyNameAndKernel) {
  EXPECT_EQ(parse_os_release_pretty_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME='Arch Linux'"), "Arch Linux");
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME=\"Say \\\"hi\\\"\""), "Say \"hi\"");
  EXPECT_EQ(parse_os_release_pretty_name("NAME=x\n"), std::nullopt);
  EXPECT_EQ(linux_version_text("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64");
  EXPECT_EQ(linux_version_text(std::nullopt, std::nullopt), "Linux");
  EXPECT_FALSE(os_version_text().empty());
}

}  // namespace
}  // namespace tamri::crash
