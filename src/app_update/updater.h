// The program's self-updater: reads a release document from the feed endpoints, and
// replaces the program's executable with a download whose minisign signature verifies
// against the key compiled into the build and whose own version marker is the offered,
// newer version. The old executable stays untouched unless the new one is complete,
// verified and on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"

namespace tamri::app_update {

// The check asks the endpoints in order. The first one that answers with a release
// document that reads decides: the release when it is newer, none otherwise. Without
// one, the check fails with one of the texts below: whatever else the others answered,
// a server error on any endpoint leaves the release unknown (kServerError); so does no
// server answering at all (kServerUnreached); and when every endpoint that answered did
// so without a release document (a 404, another refusal, a document that does not
// read), none is published (kNoValidRelease), even if others were not reached.
//
// No release is published: every answer came without a release document that reads.
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
// The start of the check's error when no endpoint's server answered at all (no network,
// an unknown name, a refused connection, a TLS failure, a time-out); ": " and the first
// endpoint's reason follow.
inline constexpr std::string_view kServerUnreached = "Could not reach the update server";
// The start of the check's error when an endpoint's server answered with a server error
// (a 5xx status) or asked to be asked less often (429); ": " and the first such status
// with its reason phrase follow ("503 Service Unavailable"). It takes precedence over
// the other failures: the server that could not answer may hold the release.
inline constexpr std::string_view kServerError = "The update server answered with an error";
// The largest program an update may bring.
inline constexpr std::uint64_t kMaxProgramSize = 256 * 1024 * 1024;

// The feed's release document: {"version", "notes"?, "url", "signature"}, "url" an HTTPS
// address of the program file and "signature" the text of its minisign signature file.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

expected<Release, std::string> parse_release(std::string_view text);

// How the updater reaches the network.
class UpdateTransport {
 public:
  struct Answer {
    long status = 0;
    std::string body;
  };
  // Why a GET brought no body to read.
  struct Failure {
    // True when the server did answer, but with more than a release document may hold;
    // false when no answer came at all.
    bool answered = false;
    // The client's text.
    std::string message;
  };
  virtual ~UpdateTransport() = default;
  // One GET with the whole body.
  virtual expected<Answer, Failure> get(const std::string& url) = 0;
  // One GET whose body streams: `on_start` once with the announced length (if any),
  // which stops the download before its body by answering false, then `on_bytes` for
  // each piece, which stops it by answering false. A status outside 200 to 299 is an
  // error.
  virtual expected<void, std::string> download(const std::string& url,
                                               const std::function<bool(std::optional<std::uint64_t>)>& on_start,
                                               const std::function<bool(std::span<const std::uint8_t>)>& on_bytes) = 0;
};

// The system package manager's record of the files it installed.
class PackageFiles {
 public:
  virtual ~PackageFiles() = default;
  // The package (or packages) that installed the file at `path`, an absolute path without
  // links; none when no package did, or there is no record to ask.
  virtual std::optional<std::string> owner(const std::filesystem::path& path) const = 0;
};

// dpkg's record, asked through dpkg-query.
std::shared_ptr<const PackageFiles> dpkg_package_files();

struct UpdaterSettings {
  // The Base64 of the public key file's text; empty: every install is refused.
  std::string pubkey;
  std::string current_version;
  // The executable that an install replaces.
  std::filesystem::path target;
  // The largest download taken: a larger announced length is refused before the body,
  // a body that grows past it is stopped.
  std::uint64_t max_download = kMaxProgramSize;
  // Whether a download is written to a file without a name, given the target's name
  // only once it is installed; false writes a named file beside the target from the
  // start, as on file systems without such files.
  bool unnamed_download = true;
  // Who installed the target: a package's program is never replaced.
  std::shared_ptr<const PackageFiles> packages = dpkg_package_files();
};

// Piece length, and the announced total when the server gave a usable one.
using ChunkCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
using FinishCallback = std::function<void()>;

// A download that is complete, verified and flushed, waiting beside the target: a file
// without a name (or, where the file system has none, a named one). Dropped without an
// install, it is gone.
class VerifiedDownload {
 public:
  // `file`: the open download; `named`: its name when it has one.
  VerifiedDownload(int file, std::filesystem::path named, std::filesystem::path target)
      : fd_(file), named_(std::move(named)), target_(std::move(target)) {}
  VerifiedDownload(VerifiedDownload&& other) noexcept;
  VerifiedDownload& operator=(VerifiedDownload&&) = delete;
  VerifiedDownload(const VerifiedDownload&) = delete;
  ~VerifiedDownload();

  // Gives the file the target's name, replacing the old program in one step.
  expected<void, std::string> install() &&;

 private:
  void discard();

  int fd_ = -1;
  std::filesystem::path named_;
  std::filesystem::path target_;
};

class Updater {
 public:
  // The release offered when its version is above the program's own; none otherwise.
  // Fails as the texts at the top of this file say: kServerError or kServerUnreached with
  // the reason when nothing is known about releases, kNoValidRelease when none is
  // published.
  expected<std::optional<Release>, std::string> check();
  // Downloads the release's file, at most `max_download` bytes of it, and keeps it only
  // when its signature verifies and it is a program for this machine whose version
  // marker names the offered version, newer than the running one. A target that is not
  // this user's to replace (replaceable_by_user) is refused before anything is asked for.
  // Leftover downloads of this program beside the target are removed first.
  expected<VerifiedDownload, std::string> download(const Release& release, const ChunkCallback& on_chunk,
                                                   const FinishCallback& on_finish);
  expected<void, std::string> download_and_install(const Release& release, const ChunkCallback& on_chunk,
                                                   const FinishCallback& on_finish);

 private:
  friend class UpdaterBuilder;
  Updater(UpdaterSettings settings, std::vector<std::string> endpoints, std::shared_ptr<UpdateTransport> transport)
      : settings_(std::move(settings)), endpoints_(std::move(endpoints)), transport_(std::move(transport)) {}

  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  std::shared_ptr<UpdateTransport> transport_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterSettings settings, std::vector<std::string> endpoints,
                 std::shared_ptr<UpdateTransport> transport)
      : settings_(std::move(settings)), endpoints_(std::move(endpoints)), transport_(std::move(transport)) {}
  // Replaces the endpoint list; refuses any endpoint that is not HTTPS.
  expected<void, std::string> endpoints(std::vector<std::string> urls);
  // Fails without endpoints.
  expected<Updater, std::string> build() const;
  // An updater that only downloads and installs releases found earlier; it needs no
  // endpoints.
  Updater installer() const;

 private:
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  std::shared_ptr<UpdateTransport> transport_;
};

// Whether this user may replace the program file `target`: the folder holding its real
// path must be writable (the install renames the new file over it), and the file itself
// too, asked with the ids the rename runs with. Whoever runs it (root, who may write
// anywhere, too), a file that a package installed, or that lies in a system folder
// (system_folder), is not replaced either: its package manager, or the administrator
// who put it there, updates it. Refuses, saying why, a program that is not the user's.
expected<void, std::string> replaceable_by_user(const std::filesystem::path& target, const PackageFiles& packages);

// The system folder that the absolute path `real` (without links) lies in: /usr (with
// /usr/local), /opt, or /bin or /sbin where they are not links into /usr; none for any
// other path.
std::optional<std::filesystem::path> system_folder(const std::filesystem::path& real);

// The program's updater builder: the configured endpoints and key, this program's
// version and executable.
UpdaterBuilder configured_updater_builder(std::shared_ptr<UpdateTransport> transport);

// The executable's path, recorded at start-up (after an update replaces it,
// /proc/self/exe names the old, unlinked file).
void record_executable_path();
std::filesystem::path executable_path();

}  // namespace tamri::app_update
