// What the page may call of the shell's own plug-in commands, and which addresses the
// link opener may hand to the desktop. Built once, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamri::shell {

class AssetProvider;

// The maker's sites that the link opener admits.
inline constexpr std::string_view kPrivacySiteHost = "privacy.tamri.com";
inline constexpr std::string_view kFinnishSiteHost = "www.tamri.fi";
inline constexpr std::string_view kInternationalSiteHost = "www.tamri.com";

struct CommandGrant {
  bool local_only = true;             // matches only the program's own page
  std::vector<std::string> windows;   // window-label glob patterns
  std::vector<std::string> webviews;  // web-view-label glob patterns
  std::optional<std::uint64_t> scope;
};

struct GrantScope {
  std::vector<std::string> allow;  // "url" patterns
  std::vector<std::string> deny;
};

// "plugin:" + plug-in + "|" + command.
std::string plugin_command_key(std::string_view plugin, std::string_view command);

// Glob match of the whole text: "*" any run (including "/"), "?" one character,
// "[...]" one character of the list ("[!...]" none of it). Case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> refused;
  std::map<std::uint64_t, GrantScope> scopes;
  bool checks_own_commands = false;

  // The program's table: its one capability resolved.
  static const PermissionTable& resolved();

  // The access check of one plug-in command key. Nothing when refused; otherwise the
  // scope handed to the command (nullopt inside when the grant has none).
  std::optional<std::optional<std::uint64_t>> check(std::string_view key, bool local_page,
                                                     std::string_view window_label) const;

  // The link opener's address check: admitted only by an allow entry of scope 1, and
  // never when the call names an application to open with.
  bool url_admitted(std::string_view url, bool names_application) const;
};

// The addresses of the notices screen's source links, which the page opens in a new window
// when the link opener refuses them: the projects of the three media entries and the
// repository links of the licence list that the program ships ("/licences.json" among the
// page's files). The shell hands these to the system browser and no others.
class NoticeLinks {
 public:
  explicit NoticeLinks(const AssetProvider& assets) : assets_(assets) {}
  // Whether `url` (as the web view asks for it) is one of the links; the list is read on
  // the first call. A list that cannot be read admits only the media entries' projects.
  bool admits(std::string_view url) const;

 private:
  const AssetProvider& assets_;
  mutable std::optional<std::set<std::string, std::less<>>> links_;
};

// The link that the notices screen makes of a package's repository address: "git://"
// becomes "https://", the SSH form of the code-hosting service its https address; only
// an http or https address is a link.
std::optional<std::string> repository_link(std::string_view repository);

// The links of a licence list text and of the media entries, each in the form the web
// view asks for (a bare host gets its "/").
std::set<std::string, std::less<>> notice_links(std::string_view licence_list);

// Refusal texts the page receives (as JSON strings).
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);
std::string url_refused_text(std::string_view url, std::optional<std::string_view> with);

}  // namespace tamri::shell
