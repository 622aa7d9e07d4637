// The page's one capability, resolved: the window "main" of the program's own page may
// call the default core commands, the updater's, process restart and the link opener
// within its address scope; nothing else of the shell.
#include "shell/permissions.h"

#include <initializer_list>

#include "json/json.h"
#include "shell/assets.h"

namespace tamri::shell {

// Settles which plug-in commands a window may call and which addresses may go out to the desktop.
// build_table files the fixed grants under the keys made here, and resolved keeps that table for
// the whole run. check looks a key up and then compares the window's label through glob_match;
// url_admitted puts addresses through the same matcher against scope 1, the number check returns
// for the opener's command. NoticeLinks works apart from the table, comparing an address exactly
// with links gathered from the licence list.
std::string plugin_command_key(std::string_view plugin, std::string_view command) {
  std::string key = "plugin:";
  key += plugin;
  key += '|';
  key += command;
  return key;
}

namespace {

// Matches a bracket list at pattern[p] (just after '['); returns the index past ']'
// or npos when the list is unterminated (then '[' is an ordinary character).
std::size_t match_bracket(std::string_view pattern, std::size_t p, char c, bool& matched) {
  bool negate = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
  if (negate) ++p;
  bool found = false;
  bool first = true;
  // A ']' in first place, also right after the negation mark, is a member and not the end: "[]a]"
  // matches ']' or 'a'.
  while (p < pattern.size() && (pattern[p] != ']' || first)) {
    first = false;
    char lo = pattern[p];
    // A '-' makes a range only with a member on both sides. In "[a-c]" the step is 3 characters,
    // while in "[a-]" the '-' stands for itself.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      if (c >= lo && c <= pattern[p + 2]) found = true;
      p += 3;
    } else {
      if (c == lo) found = true;
      ++p;
    }
  }
  // The caller's matched flag stays untouched here, so the return value has to be looked at first.
  if (p >= pattern.size()) return std::string_view::npos;
  matched = found != negate;
  return p + 1;
}

}  // namespace

// Runs without recursion: a mismatch goes back to the last '*' and lets it take one character
// more. With "*.b" and "a.c.b" the star first takes nothing, then "a", fails at 'c', and ends up
// holding "a.c".
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p, ++t;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        auto next = match_bracket(pattern, p + 1, text[t], matched);
        // A closed list that does not match falls through to the backtracking below, and so does
        // an unterminated one unless the text has a '[' here.
        if (next != std::string_view::npos) {
          if (matched) {
            p = next, ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p, ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p, ++t;
        continue;
      }
    }
    // Reached on a mismatch and also when the pattern ends before the text. Without an earlier '*'
    // there is nothing left to retry.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up and trailing stars are skipped, so "ab*" takes "ab" while "ab?" does not.
  return p == pattern.size();
}

namespace {

PermissionTable build_table() {
  struct PluginGrants {
    std::string_view plugin;
    std::initializer_list<std::string_view> commands;
  };
  // core:default, updater:default, process:allow-restart and opener:allow-open-url.
  static const PluginGrants grants[] = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"opener", {"open_url"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  PermissionTable table;
  for (const auto& g : grants)
    for (auto command : g.commands) {
      // Each listed command is granted to the local page in window "main" alone, with no scope;
      // only the opener's command gets one, and its number must match the key filled in scopes
      // below and the one url_admitted looks up.
      CommandGrant grant{true, {"main"}, {}, std::nullopt};
      if (g.plugin == "opener" && command == "open_url") grant.scope = 1;
      table.granted[plugin_command_key(g.plugin, command)].push_back(std::move(grant));
    }
  // The slash before the star closes the host name: a longer host that merely begins with one of
  // these does not match, nor does the bare host without its slash.
  table.scopes[1] = GrantScope{{
                                   "https://" + std::string(kPrivacySiteHost) + "/*",
                                   "https://" + std::string(kFinnishSiteHost) + "/*",
                                   "https://" + std::string(kInternationalSiteHost) + "/*",
                                   "x-apple.systempreferences:*",
                                   "mailto:*",
                               },
                               {}};
  return table;
}

// One matching window pattern is enough; a grant with an empty window list applies to no window.
bool grant_applies(const CommandGrant& grant, bool local_page, std::string_view window_label) {
  if (grant.local_only && !local_page) return false;
  for (const auto& w : grant.windows)
    if (glob_match(w, window_label)) return true;
  return false;
}

}  // namespace

const PermissionTable& PermissionTable::resolved() {
  // Built by the first call, which create_context makes on its own thread; C++ lets concurrent
  // first calls wait for that one build. The reference stays valid until the program exits.
  static const PermissionTable table = build_table();
  return table;
}

std::optional<std::optional<std::uint64_t>> PermissionTable::check(std::string_view key, bool local_page,
                                                                   std::string_view window_label) const {
  // Refusals come before grants, so a key in both maps is refused. They are matched by local_only
  // alone, not by the window's label.
  if (auto it = refused.find(key); it != refused.end())
    for (const auto& grant : it->second)
      if (!grant.local_only || local_page) return std::nullopt;
  auto it = granted.find(key);
  if (it == granted.end()) return std::nullopt;
  // The first grant that applies decides. Returning its scope fills the outer optional even when
  // the scope is empty, so "plugin:app|version" is allowed without a scope, whereas the nullopt
  // below means refused.
  for (const auto& grant : it->second)
    if (grant_applies(grant, local_page, window_label)) return grant.scope;
  return std::nullopt;
}

bool PermissionTable::url_admitted(std::string_view url, bool names_application) const {
  auto it = scopes.find(1);
  if (it == scopes.end()) return false;
  // Deny patterns are tried first, so an address that both lists match is refused.
  for (const auto& pattern : it->second.deny)
    if (glob_match(pattern, url)) return false;
  // No allow entry names an application, so a call that names one is admitted by none.
  if (names_application) return false;
  for (const auto& pattern : it->second.allow)
    if (glob_match(pattern, url)) return true;
  return false;
}

namespace {

// The projects of the notices screen's media entries: the type face, the flags, the icons.
constexpr std::string_view kMediaSources[] = {
    "https://github.com/m4rc1e/mavenproFont",
    "https://github.com/lipis/flag-icons",
    "https://github.com/google/material-design-icons",
};

// The public code-hosting service whose SSH form some packages declare.
constexpr std::string_view kSshHost = "github.com";

// An address as the web view asks for it: a bare host gets the "/" of its root.
std::string as_requested(std::string_view url) {
  auto scheme = url.find("://");
  std::string text(url);
  if (scheme != std::string_view::npos && url.find('/', scheme + 3) == std::string_view::npos) text += '/';
  return text;
}

// Returns a view into the argument's characters, so it must not outlive them; repository_link
// copies it at once. Text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<std::string> repository_link(std::string_view repository) {
  std::string url(trimmed(repository));
  if (url.starts_with("git://")) url = "https://" + url.substr(6);
  const std::string ssh = "git@" + std::string(kSshHost) + ":";
  if (url.starts_with(ssh)) url = "https://" + std::string(kSshHost) + "/" + url.substr(ssh.size());
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
  return url;
}

std::set<std::string, std::less<>> notice_links(std::string_view licence_list) {
  std::set<std::string, std::less<>> links;
  // These go in before the list is parsed, so the early return for an unreadable list still
  // carries them.
  for (auto source : kMediaSources) links.insert(as_requested(source));
  auto list = json::parse(licence_list);
  if (!list || !list->is_object()) return links;
  for (const char* group : {"app", "ui"}) {
    auto packages = list->find(group);
    if (packages == list->end() || !packages->is_array()) continue;
    // An entry of the wrong shape is skipped by itself and the remaining packages still count.
    // Repositories shared by several packages collapse in the set.
    for (const auto& package : *packages) {
      if (!package.is_object()) continue;
      auto repository = package.find("repository");
      if (repository == package.end() || !repository->is_string()) continue;
      if (auto link = repository_link(repository->get_ref<const std::string&>())) links.insert(as_requested(*link));
    }
  }
  return links;
}

bool NoticeLinks::admits(std::string_view url) const {
  // The result is kept for the run, even when the list could not be read. No lock guards this
  // first fill, so calls belong on one thread; the shell makes them from its WebKit handlers on
  // the main thread.
  if (!links_) links_ = notice_links(assets_.get("/licences.json").value_or(std::string()));
  return links_->contains(url);
}

// This text and the two below are not yet quoted as JSON; ReplyHandle::reject_text does that on
// the way to the page.
std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }
std::string url_refused_text(std::string_view url, std::optional<std::string_view> with) {
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) {
    text += " with ";
    text += *with;
  }
  return text;
}

}  // namespace tamri::shell
