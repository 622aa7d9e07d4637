// HTTPS exchanges over libcurl's multi interface, each transfer on a thread of the
// runtime's network pool, so that its loop can watch stalls and cancellation at a finer
// grain than libcurl's own low-speed check (whole seconds) allows. Transfers reuse connections, TLS sessions and the
// parsed CA store of the ones before them.
#include "platform/https_client.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/ascii.h"
#include "core/expected.h"
#include "json/json.h"
#include "platform/stall_watch.h"
#include "runtime/blocking.h"

namespace tamri::platform {

struct HttpsClient::Config {
  HttpsClientOptions options;
  // Test seams: PEM text of one more trusted CA, and origin -> local origin.
  std::string extra_ca_pem;
  std::vector<std::pair<std::string, std::string>> url_map;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a parsed CA store is used before the bundle is read again.
constexpr long kCaStoreKeptSeconds = 24 * 60 * 60;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

expected<void, std::string> global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return unexpected(std::string(curl_easy_strerror(code)));
  return {};
}

// True for an absolute https address with a host, as libcurl reads addresses.
bool valid_https_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool ok = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK)
      ok = std::string_view(scheme) == "https" && host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return ok;
}

#ifdef TAMRI_TEST_SEAMS
expected<std::string, std::string> read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return unexpected("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

expected<void, std::string> load_seams(const Environment& env, HttpsClient::Config& config) {
  if (auto ca = env.get("TAMRI_TEST_CA_FILE"); ca && !ca->empty()) {
    auto text = read_text_file(*ca);
    if (!text) return unexpected("TAMRI_TEST_CA_FILE: " + text.error());
    config.extra_ca_pem = std::move(*text);
  }
  if (auto map = env.get("TAMRI_TEST_URL_MAP"); map && !map->empty()) {
    auto text = read_text_file(*map);
    if (!text) return unexpected("TAMRI_TEST_URL_MAP: " + text.error());
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object())
      return unexpected("TAMRI_TEST_URL_MAP: " + *map + " is not a JSON object of origins");
    for (const auto& [from, to] : parsed->items()) {
      if (!to.is_string()) return unexpected("TAMRI_TEST_URL_MAP: the origin " + from + " maps to no text");
      config.url_map.emplace_back(from, to.get<std::string>());
    }
  }
  return {};
}
#endif

// What transfers with the same trust keep between them: the TLS sessions (and resolved
// names) of a share handle, and idle multi handles, each holding its open connections
// and the CA store it parsed. Transfers trusting different CAs never meet here: a
// connection or TLS session checked against one set of CAs is never reused by a
// transfer that trusts another.
class TrustedSessions {
 public:
  static TrustedSessions& for_trust(const std::string& extra_ca_pem) {
    static std::mutex mutex;
    // Kept for the whole run (never destroyed, so no transfer can outlive it).
    static auto* by_trust = new std::map<std::string, std::unique_ptr<TrustedSessions>, std::less<>>();
    std::lock_guard lock(mutex);
    auto& slot = (*by_trust)[extra_ca_pem];
    if (!slot) slot.reset(new TrustedSessions());
    return *slot;
  }

  CURLSH* share() const { return share_; }

  // A multi handle for one transfer: an idle one when there is one.
  CURLM* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  // Back after its transfer, with the handle removed; a few are kept.
  void give_back(CURLM* multi) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kIdleKept) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  // Transfers mostly come one after another; concurrent ones beyond this start afresh.
  static constexpr std::size_t kIdleKept = 2;

  TrustedSessions() {
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &TrustedSessions::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &TrustedSessions::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<TrustedSessions*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<TrustedSessions*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

// True when libcurl was built with both a CA bundle and a CA folder: it then parses the
// bundle for every new connection, as it keeps a parsed store only for a bundle alone.
bool ca_folder_beside_bundle() {
  static const bool both = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->age >= CURLVERSION_SEVENTH && info->cainfo && *info->cainfo && info->capath &&
           *info->capath;
  }();
  return both;
}

// Adds the test CA to the store of each new TLS context.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// One exchange: the easy handle, its multi loop and what the callbacks gather.
class Transfer {
 public:
  Transfer(std::shared_ptr<const HttpsClient::Config> config, HttpsRequest request, StreamHandlers handlers,
           std::optional<std::size_t> max_body)
      : config_(std::move(config)),
        request_(std::move(request)),
        handlers_(std::move(handlers)),
        max_body_(max_body) {}

  // Any thread: no handler runs after this returns, and the loop ends soon.
  void cancel() {
    std::lock_guard lock(handler_mutex_);
    cancelled_ = true;
    if (CURLM* multi = multi_.load()) curl_multi_wakeup(multi);
  }

  expected<HttpsResponse, HttpsError> run();

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static int on_socket(void* self, curl_socket_t, curlsocktype);
  static int on_request(void* self, char*, char*, int, int);
  bool deliver_head();
  // Whether the head just read is the final answer's (not an interim one, nor a
  // redirect that is followed).
  bool final_head() const;
  bool deliver_chunk(std::span<const std::uint8_t> chunk);
  expected<HttpsResponse, HttpsError> fail(HttpsError::Kind kind, std::string message) {
    return unexpected(HttpsError{kind, std::move(message)});
  }
  std::string failure_text(CURLcode result) const;

  std::shared_ptr<const HttpsClient::Config> config_;
  HttpsRequest request_;
  StreamHandlers handlers_;
  std::optional<std::size_t> max_body_;  // set: fetch mode, the body is kept

  CURL* easy_ = nullptr;
  std::atomic<CURLM*> multi_{nullptr};
  std::mutex handler_mutex_;
  bool cancelled_ = false;  // guarded by handler_mutex_

  HttpsResponse response_;
  bool head_delivered_ = false;
  std::optional<HttpsError> stop_reason_;
  // True while a connection is being set up (TCP and TLS), which the connect time-out
  // bounds: the stall watch starts only once a request goes out.
  bool setting_up_ = true;
  // Set when the options ask for one; fed with every byte of the answer (head and body).
  std::optional<StallWatch> stall_;
  // libcurl's text for the transfer. It keeps the first text written, and some steps
  // write one without failing (reading the peer's address once the connection is up, a
  // moment after the peer may have closed it): what the buffer held when a request went
  // out did not end the transfer.
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string setup_note_;
};

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (t->stall_ && n > 0) t->stall_->progress(Clock::now());
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: a redirect or an interim answer came before; start afresh.
    t->response_.headers.clear();
    t->response_.reason.clear();
    auto rest = trim(line);
    auto space = rest.find(' ');
    if (space != std::string_view::npos) {
      rest.remove_prefix(space + 1);
      auto second = rest.find(' ');
      if (second != std::string_view::npos) t->response_.reason = std::string(trim(rest.substr(second + 1)));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response_.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  } else if (trim(line).empty() && !t->head_delivered_ && t->final_head()) {
    // The final answer's head is complete: it is handed over now, before any of its body
    // arrives, so that a receiver can judge the status and the length first.
    if (!t->deliver_head()) return 0;
  }
  return n;
}

bool Transfer::final_head() const {
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return false;  // an interim answer
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  return !(redirect && config_->options.max_redirects > 0 && response_.header("Location"));
}

bool Transfer::deliver_head() {
  if (head_delivered_) return true;
  head_delivered_ = true;
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  response_.status = static_cast<int>(code);
  if (max_body_) {
    // A body announced longer than the bound is refused at the head, as a receiver of
    // stream() refuses it: read on, it would hold the request for as long as a server
    // that stalls after its first bytes likes.
    const bool has_body = request_.method != "HEAD" && code != 204 && code != 304;
    if (auto announced = response_.content_length(); has_body && announced && *announced > *max_body_) {
      stop_reason_ = HttpsError{HttpsError::Kind::TooLarge, fmt::format("the response body exceeds {} bytes", *max_body_)};
      return false;
    }
    return true;
  }
  if (!handlers_.on_head) return true;
  std::lock_guard lock(handler_mutex_);
  if (cancelled_) return false;
  if (!handlers_.on_head(response_)) {
    stop_reason_ = HttpsError{HttpsError::Kind::Stopped, "the transfer was stopped by its receiver"};
    return false;
  }
  return true;
}

bool Transfer::deliver_chunk(std::span<const std::uint8_t> chunk) {
  if (max_body_) {
    if (response_.body.size() + chunk.size() > *max_body_) {
      stop_reason_ = HttpsError{HttpsError::Kind::TooLarge,
                                fmt::format("the response body exceeds {} bytes", *max_body_)};
      return false;
    }
    response_.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  }
  if (!handlers_.on_chunk) return true;
  std::lock_guard lock(handler_mutex_);
  if (cancelled_) return false;
  if (!handlers_.on_chunk(chunk)) {
    stop_reason_ = HttpsError{HttpsError::Kind::Stopped, "the transfer was stopped by its receiver"};
    return false;
  }
  return true;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (t->stall_ && n > 0) t->stall_->progress(Clock::now());
  if (!t->deliver_head()) return 0;
  if (n == 0) return 0;
  if (!t->deliver_chunk({reinterpret_cast<const std::uint8_t*>(data), n})) return 0;
  return n;
}

// A new socket: a connection is being set up (again, after a redirect to another host).
int Transfer::on_socket(void* self, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(self)->setting_up_ = true;
  return CURL_SOCKOPT_OK;
}

// The connection is up and the request is about to go out: the stall watch starts.
int Transfer::on_request(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->setup_note_ = t->error_buffer_;
  t->setting_up_ = false;
  if (t->stall_) t->stall_->start(Clock::now());
  return CURL_PREREQFUNC_OK;
}

// Every transfer running in the process, so that quitting can end them all and wait
// for their threads to let go of the program's state.
struct LiveTransfers {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<Transfer*> running;
  bool closed = false;
};

LiveTransfers& live_transfers() {
  static LiveTransfers* live = new LiveTransfers;  // never destroyed: threads may outlive exit
  return *live;
}

// A transfer's place in the list for as long as it runs; none once quitting has begun.
class LiveEntry {
 public:
  explicit LiveEntry(Transfer* transfer) : transfer_(transfer) {
    auto& live = live_transfers();
    std::lock_guard lock(live.mutex);
    admitted_ = !live.closed;
    if (admitted_) live.running.insert(transfer_);
  }
  ~LiveEntry() {
    if (!admitted_) return;
    auto& live = live_transfers();
    std::lock_guard lock(live.mutex);
    live.running.erase(transfer_);
    live.changed.notify_all();
  }
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;
  bool admitted() const { return admitted_; }

 private:
  Transfer* transfer_;
  bool admitted_ = false;
};

// What ended the transfer: libcurl's own text for it, or, when its buffer holds only a
// note from setting up a connection that then went out (say the peer's address that
// could no longer be read because the peer had closed the connection), the failure's
// name and the system's reason.
std::string Transfer::failure_text(CURLcode result) const {
  const std::string_view text(error_buffer_);
  if (!text.empty() && (setup_note_.empty() || text != setup_note_)) return std::string(text);
  std::string out = curl_easy_strerror(result);
  long os_error = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
    out += ": " + std::error_code(static_cast<int>(os_error), std::generic_category()).message();
  return out;
}

expected<HttpsResponse, HttpsError> Transfer::run() {
  const LiveEntry entry(this);
  if (!entry.admitted()) return fail(HttpsError::Kind::Stopped, "the program is quitting");
  if (auto init = global_init(); !init) return fail(HttpsError::Kind::Transfer, init.error());
  const auto& options = config_->options;
  if (!valid_https_url(request_.url))
    return fail(HttpsError::Kind::InvalidUrl, "not a valid https address: " + request_.url);

  TrustedSessions& sessions = TrustedSessions::for_trust(config_->extra_ca_pem);
  struct Handles {
    TrustedSessions& sessions;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    ~Handles() {
      if (multi && easy) curl_multi_remove_handle(multi, easy);
      if (easy) curl_easy_cleanup(easy);
      if (multi) sessions.give_back(multi);
      curl_slist_free_all(headers);
    }
  } handles{sessions};
  handles.easy = curl_easy_init();
  handles.multi = sessions.take();
  if (!handles.easy || !handles.multi) return fail(HttpsError::Kind::Transfer, "libcurl could not start a transfer");
  easy_ = handles.easy;

  CURL* e = handles.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // The parsed CA store stays with the multi handle for the connections that follow.
  // The system's bundle holds the same CAs as its folder, so the bundle alone is trusted.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, kCaStoreKeptSeconds);
  if (ca_folder_beside_bundle()) curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
#endif
  if (CURLSH* share = sessions.share()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!config_->extra_ca_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&config_->extra_ca_pem));
  }
  for (const auto& [name, value] : request_.headers)
    handles.headers = curl_slist_append(handles.headers, (name + ": " + value).c_str());
  if (handles.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, handles.headers);
  if (request_.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request_.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (!request_.body.empty() || request_.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request_.body.c_str());
    if (request_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_request);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

  curl_multi_add_handle(handles.multi, e);
  multi_.store(handles.multi);
  struct ClearMulti {
    std::atomic<CURLM*>& multi;
    std::mutex& mutex;
    ~ClearMulti() {
      std::lock_guard lock(mutex);
      multi.store(nullptr);
    }
  } clear_multi{multi_, handler_mutex_};

  if (options.stall_timeout) stall_.emplace(*options.stall_timeout);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(handles.multi, &running); mc != CURLM_OK)
      return fail(HttpsError::Kind::Transfer, curl_multi_strerror(mc));
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(handles.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    {
      std::lock_guard lock(handler_mutex_);
      if (cancelled_) return fail(HttpsError::Kind::Stopped, "the transfer was cancelled");
    }
    auto wait = std::chrono::milliseconds(200);
    if (stall_ && !setting_up_) {
      const auto now = Clock::now();
      if (stall_->stalled(now))
        return fail(HttpsError::Kind::Stalled,
                    fmt::format("nothing received for {} ms", stall_->limit().count()));
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(stall_->left(now)));
      wait = std::max(wait, std::chrono::milliseconds(1));
    }
    if (CURLMcode mc = curl_multi_poll(handles.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK)
      return fail(HttpsError::Kind::Transfer, curl_multi_strerror(mc));
  }

  if (stop_reason_) return unexpected(std::move(*stop_reason_));
  {
    std::lock_guard lock(handler_mutex_);
    if (cancelled_) return fail(HttpsError::Kind::Stopped, "the transfer was cancelled");
  }
  if (result != CURLE_OK) return fail(HttpsError::Kind::Transfer, failure_text(result));
  // An answer without a body still has its head handed over.
  if (!deliver_head()) {
    if (stop_reason_) return unexpected(std::move(*stop_reason_));
    return fail(HttpsError::Kind::Stopped, "the transfer was cancelled");
  }
  return std::move(response_);
}

// The transfer waits on the network pool, never on a thread of its own: however many
// tasks ask at once, their transfers share the pool's bounded threads, and a system that
// refuses a thread is a failed transfer.
boost::asio::awaitable<expected<HttpsResponse, HttpsError>> run_on_network(std::shared_ptr<Transfer> transfer) {
  try {
    co_return co_await runtime::run_network(
        [transfer] { return transfer->run(); },
        [](std::error_code why) -> expected<HttpsResponse, HttpsError> {
          return unexpected(HttpsError{HttpsError::Kind::Transfer, "no thread for the transfer: " + why.message()});
        });
  } catch (...) {
    // The awaiting task is cancelled: the transfer must not call into it any more.
    transfer->cancel();
    throw;
  }
}

}  // namespace

bool end_all_transfers(std::chrono::milliseconds limit) {
  auto& live = live_transfers();
  std::unique_lock lock(live.mutex);
  live.closed = true;
  for (Transfer* transfer : live.running) transfer->cancel();
  return live.changed.wait_for(lock, limit, [&] { return live.running.empty(); });
}

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

std::optional<std::uint64_t> HttpsResponse::content_length() const {
  auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

std::string status_text(int code) {
  static const std::pair<int, std::string_view> phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [known, phrase] : phrases)
    if (known == code) return fmt::format("{} {}", code, phrase);
  return fmt::format("{} <unknown status code>", code);
}

expected<HttpsClient, std::string> HttpsClient::create(HttpsClientOptions options) {
  TAMRI_TRY(global_init());
  auto config = std::make_shared<Config>();
#ifdef TAMRI_TEST_SEAMS
  const Environment& env = options.environment ? *options.environment : process_environment();
  TAMRI_TRY(load_seams(env, *config));
#endif
  config->options = std::move(options);
  return HttpsClient(std::move(config));
}

std::string HttpsClient::effective_url(std::string_view url) const {
  for (const auto& [from, to] : config_->url_map) {
    if (url.substr(0, from.size()) != from) continue;
    const std::string_view rest = url.substr(from.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
      return to + std::string(rest);
  }
  return std::string(url);
}

expected<HttpsResponse, HttpsError> HttpsClient::fetch_blocking(HttpsRequest request, std::size_t max_body) const {
  request.url = effective_url(request.url);
  return Transfer(config_, std::move(request), {}, max_body).run();
}

expected<HttpsResponse, HttpsError> HttpsClient::stream_blocking(HttpsRequest request, StreamHandlers handlers) const {
  request.url = effective_url(request.url);
  return Transfer(config_, std::move(request), std::move(handlers), std::nullopt).run();
}

boost::asio::awaitable<expected<HttpsResponse, HttpsError>> HttpsClient::fetch(HttpsRequest request,
                                                                                std::size_t max_body) {
  request.url = effective_url(request.url);
  return run_on_network(std::make_shared<Transfer>(config_, std::move(request), StreamHandlers{}, max_body));
}

boost::asio::awaitable<expected<HttpsResponse, HttpsError>> HttpsClient::stream(HttpsRequest request,
                                                                                 StreamHandlers handlers) {
  request.url = effective_url(request.url);
  return run_on_network(
      std::make_shared<Transfer>(config_, std::move(request), std::move(handlers), std::nullopt));
}

}  // namespace tamri::platform
