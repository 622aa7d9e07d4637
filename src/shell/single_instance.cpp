// Single instance: a lock file decides who runs, a Unix socket carries the hand-over,
// peers checked by their user id.
#include "shell/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "core/expected.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"
#include "platform/unique_fd.h"
#include "shell/app_config.h"

namespace tamri::shell {
namespace {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder for the lock and the socket, opened as the program's own (made 0700 when
// missing, through no link but the user's own, narrowed to its owner; where the user's own
// link stands at its name, the folder it leads to as the user set it) and then judged on
// the open descriptor: this user's.
tamri::expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& dir) {
  auto opened = platform::open_private_folder(dir);
  if (!opened) return tamri::unexpected(dir.string() + ": " + opened.error().message());
  struct stat st{};
  if (::fstat(opened->fd(), &st) != 0) return tamri::unexpected(errno_text("stat " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return tamri::unexpected(dir.string() + " is not a folder of this user");
  return dir;
}

// Whether the runtime folder the session names is this user's and closed to others
// (judged on the open folder, which may be reached through links).
bool private_runtime_folder(const std::filesystem::path& dir) {
  auto opened = platform::open_user_folder(dir);
  struct stat st{};
  return opened && ::fstat(opened->fd(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

std::string encode(const HandOver& m) {
  std::string out = m.cwd;
  out += '\0';
  for (const auto& a : m.args) {
    out += a;
    out += '\0';
  }
  return out;
}

HandOver decode(const std::string& bytes) {
  HandOver m;
  std::size_t start = 0;
  bool first = true;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    std::string part = bytes.substr(start, end - start);
    if (first)
      m.cwd = std::move(part);
    else
      m.args.push_back(std::move(part));
    first = false;
    start = end + 1;
  }
  return m;
}

// Connects to a running instance and sends the message; false when none listens.
tamri::expected<bool, std::string> hand_over(const sockaddr_un& addr, const HandOver& message) {
  const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tamri::unexpected(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    return tamri::unexpected(errno_text("connect"));
  }
  if (!peer_is_this_user(fd.get()))
    return tamri::unexpected(std::string("the running instance belongs to another user"));
  std::string bytes = encode(message);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

tamri::expected<std::filesystem::path, std::string> instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && private_runtime_folder(runtime))
    if (auto folder = private_folder(std::filesystem::path(runtime) / std::string(kIdentifier))) return folder;
  // No runtime folder of the session: a folder in the user's own cache folder, which no
  // other user can make first or take away. A shared place such as /tmp would not do:
  // another user could take the name before the first start, or remove their folder
  // between two starts, and each start would then pick another folder.
  std::filesystem::path cache;
  if (const char* xdg_cache = std::getenv("XDG_CACHE_HOME"); xdg_cache && *xdg_cache == '/') {
    cache = xdg_cache;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return tamri::unexpected(std::string("neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME names a folder"));
  }
  return private_folder(cache.lexically_normal() / std::string(kIdentifier));
}

tamri::expected<SingleInstance::Role, std::string> SingleInstance::claim(const std::filesystem::path& folder,
                                                                         const HandOver& message,
                                                                         std::unique_ptr<SingleInstance>* out,
                                                                         SingleInstanceOptions options) {
  const auto socket_path = folder / "instance.sock";
  const auto lock_path = folder / "instance.lock";
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return tamri::unexpected("socket path too long: " + socket_path.string());
  // The lock file: this user's regular file, reached through no link but the user's own.
  // What else is at its name is moved aside.
  auto dir = platform::open_private_folder(folder, platform::Make::No);
  if (!dir) return tamri::unexpected(folder.string() + ": " + dir.error().message());
  auto lock_file =
      platform::open_or_create_moving_aside(*dir, lock_path.filename().string(), O_RDWR, options.on_moved_aside);
  if (!lock_file) return tamri::unexpected("open " + lock_path.string() + ": " + lock_file.error().message());
  // Closing the lock file lets the lock go: every way out but the primary's does.
  platform::UniqueFd lock_fd = std::move(*lock_file);
  const auto deadline = std::chrono::steady_clock::now() + options.reach_timeout;
  for (;;) {
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return tamri::unexpected(errno_text("lock " + lock_path.string()));
    // Another instance holds the lock: it listens, or is about to, or is on its way out.
    const bool handed = TAMRI_TRY(hand_over(addr, message));
    if (handed) return Role::HandedOver;
    if (std::chrono::steady_clock::now() >= deadline) return Role::Unanswered;
    std::this_thread::sleep_for(options.reach_interval);
  }

  // The lock is this start's: no other instance runs, so a socket at the path was left
  // by one that died; what another user left there is moved aside.
  if (auto cleared = platform::clear_socket_name(*dir, socket_path.filename().string(), options.on_moved_aside);
      !cleared)
    return tamri::unexpected("clear " + socket_path.string() + ": " + cleared.error().message());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return tamri::unexpected(errno_text("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return tamri::unexpected(errno_text("bind " + socket_path.string()));
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) != 0) return tamri::unexpected(errno_text("stat " + socket_path.string()));
  if (::listen(fd.get(), 8) != 0) return tamri::unexpected(errno_text("listen " + socket_path.string()));
  out->reset(new SingleInstance(std::move(lock_fd), std::move(fd), socket_path, SocketFile{st.st_dev, st.st_ino},
                                options));
  return Role::Primary;
}

void SingleInstance::service(const std::function<void(HandOver)>& on_hand_over) {
  for (;;) {
    platform::UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) {
      if (errno == EINTR) continue;
      break;
    }
    // A peer of another user is dropped unread.
    if (!peer_is_this_user(peer.get())) continue;
    peers_.push_back(Peer{std::move(peer), {}, std::chrono::steady_clock::now() + options_.read_timeout});
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto it = peers_.begin(); it != peers_.end();) {
    enum class Outcome { Waiting, Complete, Dropped } outcome = Outcome::Waiting;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(it->fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) outcome = Outcome::Complete;
        break;
      }
      if (n == 0) {
        outcome = Outcome::Complete;
        break;
      }
      it->bytes.append(buffer, static_cast<std::size_t>(n));
      if (it->bytes.size() > options_.max_message) {
        outcome = Outcome::Dropped;
        break;
      }
    }
    if (outcome == Outcome::Waiting && now >= it->deadline) outcome = Outcome::Complete;
    if (outcome == Outcome::Waiting) {
      ++it;
      continue;
    }
    std::string bytes = outcome == Outcome::Complete ? std::move(it->bytes) : std::string();
    it = peers_.erase(it);
    on_hand_over(decode(bytes));
  }
}

void SingleInstance::stop_listening() {
  peers_.clear();
  if (fd_) {
    // Still holding the lock: only a socket that is not this instance's own could be
    // at the path, put there by something that ignored the lock; it stays.
    struct stat st{};
    if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_file_.dev &&
        st.st_ino == socket_file_.ino)
      ::unlink(socket_path_.c_str());
    fd_.reset();
  }
}

void SingleInstance::release() {
  stop_listening();
  lock_fd_.reset();  // lets the lock go
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace tamri::shell
