// The shell on GTK 3 and WebKitGTK: window, page scheme, bridge, events, plug-in
// commands, single instance, link opener, restart and the close and exit guard.
#include "platform/folders.h"
#include "platform/main_thread.h"
#include "platform/set_aside.h"
#include "shell/shell.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "json/json.h"
#include "json/read.h"
#include "logging/log.h"
#include "logging/moved_aside.h"
#include "logging/setup.h"
#include "runtime/thread.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/display_loss.h"
#include "shell/json_text.h"
#include "shell/page_folders.h"
#include "shell/page_watch.h"
#include "shell/page_scripts.h"
#include "shell/permissions.h"
#include "shell/single_instance.h"
#include "shell/window_identity.h"

namespace tamri::shell {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::shell";
using logging::display;
using logging::field;
constexpr const char* kHandlerName = "tamri";
// How long after the page has loaded the program's start counts as settled.
constexpr guint kSettleSeconds = 10;
// The page process's memory limit as the engine's memory pressure sees it (it releases
// caches above a third of it), and how often the engine compares the process with it.
constexpr guint kPageMemoryLimitMb = 100;
constexpr double kPagePollSeconds = 30.0;

// Runs `fn` on the main thread: at once when called there, queued otherwise (never in
// place on another thread, which WebKit would not survive).
template <class F>
void on_main_thread(F fn) {
  platform::run_on_main_thread(std::move(fn));
}

// A fresh secret per run: the bridge script's token (see page_scripts.h).
std::string new_bridge_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
  return token;
}

class PageEvents final : public EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    if (!is_json(payload_json)) return unexpected(std::string("the event payload is not JSON"));
    if (!view_.load()) return unexpected(std::string("no page to receive events"));
    // The receiver takes an event only with this run's token, which only the bridge
    // script holds; the token goes to the program's own page only (the bridge places the
    // receiver there before any page script runs, and no page can redefine its location).
    std::string script = "if (location.protocol === 'app:' && location.host === 'localhost' && window.__TAMRI_EVENT__) "
                         "window.__TAMRI_EVENT__(" + quote_json(token_) + ", " + quote_json(event) + ", " +
                         quote_json(payload_json) + ");";
    on_main_thread([this, script = std::move(script)] {
      if (WebKitWebView* view = view_.load())
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }
  // Main thread only, before the view exists.
  void attach(WebKitWebView* view) { view_.store(view); }
  const std::string& token() const { return token_; }

 private:
  std::atomic<WebKitWebView*> view_{nullptr};
  const std::string token_ = new_bridge_token();
};

PageEvents& events_instance() {
  static PageEvents events;
  return events;
}

// What the shell is started with, built once before the window exists.
struct AppContext {
  const AssetBundle* bundle = nullptr;
  const PermissionTable* permissions = nullptr;
};

bool valid_version(std::string_view v) {
  unsigned major = 0, minor = 0, patch = 0;
  int used = 0;
  std::string text(v);
  return std::sscanf(text.c_str(), "%u.%u.%u%n", &major, &minor, &patch, &used) == 3 &&
         static_cast<std::size_t>(used) == text.size();
}

// The context is made on a thread of its own with an 8 MiB stack; the caller waits.
// Exits the process with code 101 when that fails: nothing of the program runs yet.
AppContext create_context(const AssetBundle* bundle) {
  AppContext context;
  bool ok = false;
  auto thread = runtime::start_thread(
      "app-context",
      [&] {
        if (!valid_version(kVersion)) return;
        context.bundle = bundle ? bundle : &embedded_assets();
        context.permissions = &PermissionTable::resolved();
        ok = true;
      },
      runtime::ThreadOptions{.stack_size = 8u * 1024 * 1024});
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().message().c_str());
    std::exit(101);
  }
  thread->join();
  if (!ok) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(101);
  }
  return context;
}

class ShellImpl final : public Shell, public PluginCommands {
 public:
  ShellImpl(ShellOptions options, AppContext context)
      : options_(std::move(options)),
        context_(context),
        assets_(*context.bundle),
        bridge_(*context.permissions, options_.router, *this) {}

  ~ShellImpl() override {
    if (icon_source_) g_source_remove(icon_source_);
    events_instance().attach(nullptr);
    if (web_context_) g_object_unref(web_context_);
  }

  int run(int argc, char** argv) {
    argv_.assign(argv, argv + argc);
    // A restart starts the file at this path: once an update has replaced the program,
    // /proc/self/exe names the old, unlinked file.
    std::error_code ec;
    executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!claim_single_instance()) return 0;
    set_program_identity();
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(stderr, "cannot open the display\n");
      return 1;
    }
    trace_display_loss();
    set_window_class();
    build_web_context();
    build_window();
    // The page starts loading before the rest of the start: the engine starts the page's
    // processes on threads and processes of its own meanwhile. Nothing of the page is
    // served, and no command of the page reaches the program, before the loop runs.
    webkit_web_view_load_uri(view_, std::string(kEntryUrl).c_str());
    // The set-up hook runs before the loop serves the page's first command.
    if (options_.setup) options_.setup(*this);
    for (const auto& moved : early_moves_) logging::warn_moved_aside(kLogTarget, moved);
    early_moves_.clear();
    for (const auto& error : early_warnings_) TLOG_WARN("single instance unavailable", field("error", error));
    early_warnings_.clear();
    if (storage_refused_) TLOG_WARN("page storage kept for this run only", field("error", *storage_refused_));
    // The window's icon once the loop is idle: decoding its pictures waits until the
    // engine's start of the page has had the thread.
    icon_source_ = g_idle_add_full(G_PRIORITY_LOW, +[](gpointer self) -> gboolean {
                                     auto* shell = static_cast<ShellImpl*>(self);
                                     shell->icon_source_ = 0;
                                     if (!shell->window_) return G_SOURCE_REMOVE;
                                     if (auto icon = set_window_icon(shell->window_); !icon)
                                       TLOG_WARN("window icon not set", field("error", icon.error()));
                                     return G_SOURCE_REMOVE;
                                   },
                                   this, nullptr);

    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // Nothing serves a later start's hand-over from here on (the window and the engine
    // go, then every task ends): one that came now would end and show nothing. It waits
    // for the lock instead, and runs once this one has gone.
    stop_serving_instance();

    if (restart_) restart_now();
    return exit_code_;
  }

  // Shell
  EventEmitter& events() override { return events_instance(); }

  void focus_main_window() override {
    if (!window_) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  void request_exit(std::optional<int> code) override {
    if (options_.guard && options_.guard->refuse_exit(code)) return;
    exit_code_ = code.value_or(0);
    if (loop_) g_main_loop_quit(loop_);
  }

  void request_restart() override {
    restart_ = true;
    request_exit(0);
    if (loop_ && g_main_loop_is_running(loop_)) restart_ = false;  // refused
  }

  // PluginCommands
  bool run(std::string_view plugin, std::string_view command, const Payload& payload,
           std::optional<std::uint64_t>, const ReplyHandle& reply) override {
    if (plugin == "app") return app_command(command, reply);
    if (plugin == "event") return event_command(command, payload, reply);
    if (plugin == "window") return window_command(command, reply);
    if (plugin == "updater") return options_.updater && options_.updater(command, payload, reply);
    if (plugin == "opener" && command == "open_url") {
      open_url(payload, reply);
      return true;
    }
    if (plugin == "process" && command == "restart") {
      reply.resolve("null");
      // After this call's reply has gone out.
      g_idle_add(
          [](gpointer self) -> gboolean {
            static_cast<ShellImpl*>(self)->request_restart();
            return G_SOURCE_REMOVE;
          },
          this);
      return true;
    }
    return false;
  }

 private:
  bool claim_single_instance() {
    // Logging starts in the set-up hook; until then warnings wait (see run()).
    auto folder = instance_folder();
    if (!folder) {
      early_warnings_.push_back(folder.error());
      return true;
    }
    HandOver message{{argv_.begin() + (argv_.empty() ? 0 : 1), argv_.end()}, {}};
    if (char* cwd = g_get_current_dir()) {
      message.cwd = cwd;
      g_free(cwd);
    }
    SingleInstanceOptions options;
    options.on_moved_aside = [this](const platform::MovedAside& moved) { early_moves_.push_back(moved); };
    auto role = SingleInstance::claim(*folder, message, &instance_, std::move(options));
    if (!role) {
      early_warnings_.push_back(role.error());
      return true;
    }
    if (*role == SingleInstance::Role::HandedOver) return false;
    if (*role == SingleInstance::Role::Unanswered) {
      // Logging has not started, and never will in this start.
      std::fprintf(stderr, "another instance is running but did not answer; this start ends\n");
      return false;
    }
    instance_source_ = g_unix_fd_add(
        instance_->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
          static_cast<ShellImpl*>(self)->service_instance();
          return G_SOURCE_CONTINUE;
        },
        this);
    return true;
  }

  void stop_serving_instance() {
    if (!instance_) return;
    if (instance_source_) g_source_remove(instance_source_);
    if (instance_tick_) g_source_remove(instance_tick_);
    instance_source_ = instance_tick_ = 0;
    instance_->stop_listening();
  }

  // Reads what later starts sent, without ever waiting for them on this thread: a start
  // that connects and then says nothing is looked at again every 50 ms until its time
  // is up.
  void service_instance() {
    if (!instance_) return;
    instance_->service([this](HandOver) { focus_main_window(); });
    if (instance_->peers_waiting() && !instance_tick_) {
      instance_tick_ = g_timeout_add(
          50,
          [](gpointer self) -> gboolean {
            auto* shell = static_cast<ShellImpl*>(self);
            shell->instance_->service([shell](HandOver) { shell->focus_main_window(); });
            if (shell->instance_->peers_waiting()) return G_SOURCE_CONTINUE;
            shell->instance_tick_ = 0;
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  void build_web_context() {
    // The page's storage persists under the local data folder across runs; the engine's
    // caches, which it makes again, go to the cache folder. Both are the program's own:
    // made for their owner alone, reached through no link but the user's own and never
    // kept in another user's folder; when they cannot be had so, the page's storage lasts
    // only for this run.
    auto folders = open_page_folders(options_.local_data_dir, options_.cache_dir,
                                     [this](const platform::MovedAside& moved) { early_moves_.push_back(moved); });
    storage_refused_ = std::move(folders.refused);
    WebKitWebsiteDataManager* data =
        storage_refused_ ? webkit_website_data_manager_new_ephemeral()
                         : webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                                           "base-cache-directory", folders.cache.c_str(), nullptr);
    // The engine looks at the page process's memory every kPagePollSeconds and, above a
    // share of its limit, gives back what it can rebuild: dead and decoded resources,
    // compiled code, font and style caches, garbage. The page's idle screens need a
    // fraction of what the engine's default limit lets it keep, so the limit is set low
    // enough that every look gives back (the process is never ended for its size).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
    webkit_memory_pressure_settings_set_poll_interval(pressure, kPagePollSeconds);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                   "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kPageScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<ShellImpl*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

    g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);

    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  // The driver's session drives the one window there is.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                       return static_cast<ShellImpl*>(s)->view_;
                     }),
                     self);
  }

  // What the page gets as window.__TAMRI__.testOptions: always null, except in a
  // test-seam build started with TAMRI_TEST_PAGE_OPTIONS.
  static std::string page_options() {
#ifdef TAMRI_TEST_SEAMS
    const char* raw = std::getenv("TAMRI_TEST_PAGE_OPTIONS");
    auto options = page_test_options(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    if (options) return *options;
    TLOG_WARN("page test options ignored", field("error", options.error()));
#endif
    return "null";
  }

  void build_window() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string options = page_options();
    for (auto source : {kBridgeScript, kLinkOpenerScript}) {
      std::string text(source);
      if (auto at = text.find("@TOKEN@"); at != std::string::npos) text.replace(at, 7, events_instance().token());
      if (auto at = text.find("@TEST_OPTIONS@"); at != std::string::npos) text.replace(at, 14, options);
      WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tamri",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<ShellImpl*>(self)->on_call(value, reply);
                       return TRUE;
                     }),
                     this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    watch_page(view_);
    // window.open reaches the shell's own decision below (which never makes a window)
    // rather than a pop-up blocker's.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
    // The view shows the program's own page and nothing else, and never opens another.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       static_cast<ShellImpl*>(self)->decide_policy(decision, type);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                       static_cast<ShellImpl*>(self)->new_window(action);
                       return nullptr;
                     }),
                     this);
    // Start-up frees much of what it allocated (the page's files, the engine's start);
    // once the page has loaded and its start has settled, the allocator hands the free
    // memory back instead of holding it for the whole run.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* shell = static_cast<ShellImpl*>(self);
                       if (event != WEBKIT_LOAD_FINISHED || shell->trim_scheduled_) return;
                       shell->trim_scheduled_ = true;
                       g_timeout_add_seconds(kSettleSeconds, +[](gpointer) -> gboolean {
                         malloc_trim(0);
                         return G_SOURCE_REMOVE;
                       }, nullptr);
                     }),
                     this);
    // A page's own window.close() is a close request like the title bar's.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* shell = static_cast<ShellImpl*>(self);
                       if (!shell->refuse_close() && shell->window_) gtk_widget_destroy(GTK_WIDGET(shell->window_));
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, std::string(kMainWindow.title).c_str());
    gtk_window_set_default_size(window_, kMainWindow.width, kMainWindow.height);
    GdkGeometry hints{};
    hints.min_width = kMainWindow.min_width;
    hints.min_height = kMainWindow.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, kMainWindow.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_resizable(window_, kMainWindow.resizable);
    gtk_window_set_decorated(window_, kMainWindow.decorations);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<ShellImpl*>(self)->refuse_close();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<ShellImpl*>(self);
                       shell->window_ = nullptr;
                       shell->view_ = nullptr;
                       events_instance().attach(nullptr);
                       // The last window has gone: the application asks to exit.
                       shell->request_exit(std::nullopt);
                     }),
                     this);
    events_instance().attach(view_);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  gboolean refuse_close() { return options_.guard && options_.guard->refuse_close() ? TRUE : FALSE; }

  // An address as a log record shows it: a data address can be megabytes long.
  static std::string shown(std::string uri) {
    if (uri.size() > 200) uri = uri.substr(0, 200) + "...";
    return uri;
  }

  static std::string request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
  }

  void decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Frames of every depth: only addresses of the program's own page load (frames
        // are refused by the page's policy before they get here).
        auto uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        if (is_local_page(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          TLOG_WARN("navigation refused", field("url", shown(uri)));
          webkit_policy_decision_ignore(decision);
        }
        return;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        new_window(webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      default: {
        // What the view cannot show it would save to a file: never.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
            webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return;
      }
    }
  }

  // A link or window.open that asks for a new window: web addresses the link opener's
  // scope admits, and the notices' source links, go to the system browser; nothing else
  // opens, and no window is made.
  void new_window(WebKitNavigationAction* action) {
    auto uri = request_uri(action);
    const bool web = uri.starts_with("http://") || uri.starts_with("https://");
    if (web && (context_.permissions->url_admitted(uri, false) || notice_links_.admits(uri))) {
      if (auto opened = open_in_browser(uri); !opened) TLOG_WARN("link not opened", field("error", opened.error()));
      return;
    }
    TLOG_WARN("new window refused", field("url", shown(uri)));
  }

  // Downloads that a page starts are cancelled before anything is written.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                       WebKitURIRequest* request = webkit_download_get_request(d);
                       const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                       TLOG_WARN("download refused", field("suggested_name", suggested ? suggested : ""),
                                 field("url", shown(uri ? uri : "")));
                       webkit_download_cancel(d);
                       return TRUE;
                     }),
                     nullptr);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_local_page(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = serve_asset(assets_, path ? path : "/");
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, answer.status, answer.status == 200 ? "OK" : "Not Found");
    const std::string media_type = answer.status == 200 ? answer.media_type : std::string("text/plain");
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page sees the header too (the response's own type alone is not a header).
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    if (answer.csp) soup_message_headers_append(headers, "Content-Security-Policy", answer.csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Answers one call and lets go of its reply; main thread only.
  //
  // The answer goes as text, never as a script value: WebKit reads a value handed to a
  // reply under its own message script engine of the moment, and takes the value's text
  // into that engine's string table while the engine the value was made in still owns
  // it. Once the two differ (WebKit makes a new message engine after about ten seconds
  // without a message), the owner frees the text and leaves the table pointing at freed
  // memory, and the next rebuild of that table (at the latest when WebKit tears the
  // engine down) crashes. An error reply carries plain text, so every answer is sent as
  // one: the page reads the Error's message (see reply_text for its marks).
  static void send_reply(WebKitScriptMessageReply* reply, std::string_view name, bool ok, std::string json) {
    const std::string text = reply_text(name, ok, std::move(json));
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(reply);
  }

  void on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The message's value and its script context are WebKit's, and only for this
    // handler: the text is copied out and nothing of them is kept (a hold past WebKit's
    // own release made the shell's release tear down WebKit's whole message engine).
    // The reply alone is held until the answer has gone out (on this thread, see
    // on_main_thread).
    webkit_script_message_reply_ref(reply);
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto call = parse_bridge_message(text ? std::string_view(text) : std::string_view());
    g_free(text);
    // The sink is called exactly once (see ReplyHandle), from any thread.
    ReplyHandle handle(call ? call->name : std::string(), [reply](const std::string& name, bool ok, std::string json) {
      if (g_main_context_is_owner(g_main_context_default())) {
        send_reply(reply, name, ok, std::move(json));
        return;
      }
      on_main_thread([reply, name, ok, json = std::move(json)]() mutable { send_reply(reply, name, ok, std::move(json)); });
    });
    if (!call) {
      handle.reject_text(call.error());
      return;
    }
    // The sender is the frame that posted the message, not whatever address the view
    // reports now: only the bridge script holds the token, and it installs itself only
    // in the main frame of the program's own page. A message without it is treated as
    // from a foreign page.
    const bool from_bridge = call->token == events_instance().token();
    bridge_.call(from_bridge ? kEntryUrl : std::string_view(), kMainWindow.label, std::move(*call), handle);
  }

  bool app_command(std::string_view command, const ReplyHandle& reply) {
    if (command == "version") return reply.resolve(quote_json(kVersion)), true;
    if (command == "name") return reply.resolve(quote_json(kProductName)), true;
    if (command == "identifier") return reply.resolve(quote_json(kIdentifier)), true;
    return false;
  }

  bool event_command(std::string_view command, const Payload& payload, const ReplyHandle& reply) {
    // Listening is kept in the page itself; these only answer for callers that register.
    if (command == "listen") return reply.resolve(std::to_string(++listen_ids_)), true;
    if (command == "unlisten") return reply.resolve("null"), true;
    if (command == "emit") {
      auto invalid = [&reply](std::string_view key, std::string_view why) {
        reply.reject_text(fmt::format("invalid args `{}` for command `emit`: {}", key, why));
        return true;
      };
      const auto args = payload.is_bytes() ? json::Arguments{} : json::read_arguments(payload.json);
      if (auto why = args.refusal("event")) return invalid("event", *why);
      const json::Value* event = json::find_member(args.value, "event");
      if (!event) return invalid("event", "command emit missing required key event");
      auto name = json::read<std::string>(*event);
      if (!name) return invalid("event", name.error().message);
      if (auto why = args.refusal("payload")) return invalid("payload", *why);
      const json::Value* data = json::find_member(args.value, "payload");
      (void)events_instance().emit(*name, data ? json::dump(*data) : "null");
      return reply.resolve("null"), true;
    }
    return false;
  }

  bool window_command(std::string_view command, const ReplyHandle& reply) {
    if (!window_) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    auto flag = [&](bool b) { return reply.resolve(b ? "true" : "false"), true; };
    if (command == "title") return reply.resolve(quote_json(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "")), true;
    if (command == "is_maximized") return flag(gtk_window_is_maximized(window_));
    if (command == "is_minimized") return flag(state & GDK_WINDOW_STATE_ICONIFIED);
    if (command == "is_fullscreen") return flag(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (command == "is_focused") return flag(gtk_window_is_active(window_));
    if (command == "is_visible") return flag(gtk_widget_get_visible(GTK_WIDGET(window_)));
    if (command == "is_resizable") return flag(gtk_window_get_resizable(window_));
    if (command == "is_decorated") return flag(gtk_window_get_decorated(window_));
    if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable") return flag(true);
    if (command == "scale_factor")
      return reply.resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(window_)))), true;
    return false;
  }

  void open_url(const Payload& payload, const ReplyHandle& reply) {
    auto url = admitted_url(payload, *context_.permissions);
    if (!url) {
      reply.reject_text(url.error());
      return;
    }
    if (auto opened = open_in_browser(*url); !opened) {
      reply.reject_text("Failed to open url: " + opened.error());
      return;
    }
    reply.resolve("null");
  }

  // The desktop's default handler, given the address as one argument: no shell.
  static tamri::expected<void, std::string> open_in_browser(std::string address) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), address.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return tamri::unexpected(std::move(text));
    }
    return {};
  }

  [[noreturn]] void restart_now() {
    if (instance_) instance_->release();
    // exec runs no exit handlers: the log's last records go to disk first.
    tamri::logging::flush_log_at_exit();
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(executable_.empty() ? "/proc/self/exe" : executable_.c_str(), args.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    std::exit(1);
  }

  ShellOptions options_;
  AppContext context_;
  AssetProvider assets_;
  NoticeLinks notice_links_{assets_};
  Bridge bridge_;
  std::vector<std::string> argv_;
  std::filesystem::path executable_;
  std::unique_ptr<SingleInstance> instance_;
  guint instance_source_ = 0;  // the watch of the instance's socket
  guint instance_tick_ = 0;
  guint icon_source_ = 0;  // the pending setting of the window's icon
  std::vector<std::string> early_warnings_;
  // What was refused at the program's names and moved aside before logging started.
  std::vector<platform::MovedAside> early_moves_;
  // Why the page's storage folders could not be used, for the log once it is there.
  std::optional<std::string> storage_refused_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;
  bool trim_scheduled_ = false;
  std::uint64_t listen_ids_ = 0;
};

}  // namespace

EventEmitter& page_events() { return events_instance(); }

std::string_view bridge_token() { return events_instance().token(); }

void prepare_engine() {
  // The page is a few mostly still screens: its processes paint them on the CPU. The
  // engine's GPU painting compiles shaders and keeps texture and glyph caches in the page
  // process for the whole run; on a machine whose GL driver works in software that costs
  // tens of megabytes and, on a first start, seconds before the first screen's frames
  // (see the window benchmarks under bench/). A value the user has set stays.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

void read_switches(int argc, char** argv, ShellOptions& options) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
}

int run(int argc, char** argv, ShellOptions options) {
  AppContext context = create_context(options.assets);
  // The program's own local data folder, the one its logs and crash reports use.
  if (options.local_data_dir.empty()) {
    auto local = platform::LinuxFolders().local_data();
    options.local_data_dir = local ? *local : std::filesystem::path(g_get_user_data_dir()) / std::string(kIdentifier);
  }
  if (options.cache_dir.empty()) {
    auto cache = platform::LinuxFolders().cache();
    options.cache_dir = cache ? *cache : std::filesystem::path(g_get_user_cache_dir()) / std::string(kIdentifier);
  }
  ShellImpl shell(std::move(options), context);
  return shell.run(argc, argv);
}

}  // namespace tamri::shell
