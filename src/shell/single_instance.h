// At most one running program per user: the first start takes a lock on a file in a
// private per-user folder, holds it for its whole life and listens on a Unix socket
// beside it; a later start hands its arguments and working directory over that socket
// and ends. The lock, not the socket, decides who runs, so two starts at the same
// moment never both run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "platform/set_aside.h"
#include "platform/unique_fd.h"

namespace tamri::shell {

struct SingleInstanceOptions {
  // How long the running instance waits for a connected peer's message.
  std::chrono::milliseconds read_timeout{1000};
  // Longest hand-over message accepted.
  std::size_t max_message = 64 * 1024;
  // How long a start waits for the instance that holds the lock to listen (it may have
  // taken the lock a moment ago), trying every `reach_interval`.
  std::chrono::milliseconds reach_timeout{5000};
  std::chrono::milliseconds reach_interval{2};
  // Told of what was refused at the lock's or the socket's name and moved aside (a link
  // that another user left there while the folder was open to others, or a file of
  // theirs the user may not open, would otherwise keep every start from the lock).
  platform::OnMovedAside on_moved_aside = {};
};

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The private folder for the lock and the socket: $XDG_RUNTIME_DIR/<identifier> when the
// runtime folder is this user's and closed to others, else <identifier> in the user's
// cache folder ($XDG_CACHE_HOME, else ~/.cache), which no other user can make or remove.
// Made with mode 0700, reached through no link but the user's own, narrowed to its owner
// when it was open to others, and judged on the open folder: refused unless it is this
// user's.
tamri::expected<std::filesystem::path, std::string> instance_folder();

class SingleInstance {
 public:
  // Unanswered: another instance runs (it holds the lock) but took no message within
  // the reach time-out; this start must end all the same.
  enum class Role { Primary, HandedOver, Unanswered };

  // Becomes the running instance (Primary, *out set) or hands `message` to the one
  // that runs (HandedOver). Errors leave the program to run without the guarantee.
  static tamri::expected<Role, std::string> claim(const std::filesystem::path& folder, const HandOver& message,
                                                  std::unique_ptr<SingleInstance>* out,
                                                  SingleInstanceOptions options = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening socket (non-blocking), for the event loop to watch.
  int fd() const { return fd_.get(); }
  // Never blocks: accepts every pending connection (a peer of another user is dropped
  // unread), then reads what the connected peers have sent. A peer that has sent its
  // whole message and closed is handed over; one that has not finished within the read
  // time-out is handed over with what it sent; one that sends too much is handed over without it.
  // Call it when the socket is readable and, while peers_waiting(), every little while.
  void service(const std::function<void(HandOver)>& on_hand_over);
  bool peers_waiting() const { return !peers_.empty(); }
  // Stops listening and removes the socket if it is still this instance's own, but keeps
  // the lock: an instance on its way out takes no hand-over it would never serve, and a
  // start meanwhile waits for the lock (up to its reach time-out) and runs in its place.
  void stop_listening();
  // stop_listening, and lets the lock go (before the program re-executes itself).
  void release();

 private:
  struct SocketFile {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  SingleInstance(platform::UniqueFd lock_fd, platform::UniqueFd fd, std::filesystem::path socket_path,
                 SocketFile socket_file, SingleInstanceOptions options)
      : lock_fd_(std::move(lock_fd)), fd_(std::move(fd)), socket_path_(std::move(socket_path)),
        socket_file_(socket_file), options_(std::move(options)) {}
  struct Peer {
    platform::UniqueFd fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Peer> peers_;
  platform::UniqueFd lock_fd_;  // held for the lock
  platform::UniqueFd fd_;       // the listening socket
  std::filesystem::path socket_path_;
  SocketFile socket_file_;
  SingleInstanceOptions options_;
};

}  // namespace tamri::shell
