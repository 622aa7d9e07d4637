// At most one running program per user: the first start listens on a Unix socket in
// a private per-user folder; a later start hands its arguments and working directory
// over that socket and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"

namespace tamri::shell {

struct SingleInstanceOptions {
  // How long the running instance waits for a connected peer's message.
  std::chrono::milliseconds read_timeout{1000};
  // Longest hand-over message accepted.
  std::size_t max_message = 64 * 1024;
};

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The private folder for the socket: $XDG_RUNTIME_DIR/<identifier>, else
// /tmp/<identifier>-<uid>. Made with mode 0700; refused unless it is a real folder
// owned by this user and closed to others.
tamri::expected<std::filesystem::path, std::string> instance_folder();

class SingleInstance {
 public:
  enum class Role { Primary, HandedOver };

  // Becomes the running instance (Primary, *out set) or hands `message` to the one
  // that runs (HandedOver). Errors leave the program to run without the guarantee.
  static tamri::expected<Role, std::string> claim(const std::filesystem::path& folder, const HandOver& message,
                                                  std::unique_ptr<SingleInstance>* out,
                                                  SingleInstanceOptions options = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening socket (non-blocking), for the event loop to watch.
  int fd() const { return fd_; }
  // Never blocks: accepts every pending connection (a peer of another user is dropped
  // unread), then reads what the connected peers have sent. A peer that has sent its
  // whole message and closed is handed over; one that has not finished within the read
  // time-out is handed over with what it sent; one that sends too much is handed over without it.
  // Call it when the socket is readable and, while peers_waiting(), every little while.
  void service(const std::function<void(HandOver)>& on_hand_over);
  bool peers_waiting() const { return !peers_.empty(); }
  // Stops listening and removes the socket (before the program re-executes itself).
  void release();

 private:
  SingleInstance(int fd, std::filesystem::path socket_path, SingleInstanceOptions options)
      : fd_(fd), socket_path_(std::move(socket_path)), options_(options) {}
  struct Peer {
    int fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Peer> peers_;
  int fd_;
  std::filesystem::path socket_path_;
  SingleInstanceOptions options_;
};

}  // namespace tamri::shell
