// connect, disconnect, connected_headsets, discover and pair.
#include "commands/connection.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/expected.h"
#include "api/command_error.h"
#include "logging/log.h"
#include "protocol/headset_model.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "runtime/watch.h"
#include "session/forward.h"
#include "transport/transport_error.h"

namespace tamri::commands {
namespace {

// Carries out the page's connection commands: finding headsets, pairing them, opening a session
// and ending it. A discovery stores the device keys that pairing later demands, and connecting
// turns a link into a session whose record the update commands share through AppState. The route,
// dongle or Bluetooth, is read from the device id alone. State locks are released before waits on
// links, sessions or tasks, so whatever was checked under a lock may have changed afterwards and
// is checked again where it matters.
constexpr const char* kLogTarget = "tamri_app_lib::commands";
using logging::display;
using logging::field;

using LinkResult = expected<transport::OpenedLink, transport::TransportError>;

using api::fail;

// A Bluetooth session reopens its link through the same side that opened it.
std::shared_ptr<session::LinkConnector> bluetooth_connector(std::shared_ptr<BluetoothSide> bluetooth) {
  // The lambda holds its own reference to the Bluetooth side, so a session can still reopen its
  // link after the command that created the connector has returned.
  return session::reconnect_bluetooth([bluetooth](std::string device_id) -> boost::asio::awaitable<LinkResult> {
    return bluetooth->open_link(std::move(device_id));
  });
}

// The JSON value of a session record, from the record's own writer.
expected<json::OrderedValue, std::string> session_info_value(const protocol::SessionInfo& info) {
  auto text = TAMRI_TRY(protocol::session_info_json(info));
  // Parsing runs with exceptions off: bad text yields a discarded value, which the next line turns
  // into an ordinary error.
  auto value = json::OrderedValue::parse(text, nullptr, false);
  if (value.is_discarded()) return unexpected(std::string("the session record is not JSON"));
  return value;
}

}  // namespace

// Reporting the adapter as missing makes discover and connected_headsets skip their Bluetooth
// steps, so the failures below are met mainly by connect and pair.
boost::asio::awaitable<AdapterState> NoBluetooth::adapter_state() { co_return AdapterState::Missing; }
boost::asio::awaitable<expected<std::vector<DiscoveredDevice>, std::string>> NoBluetooth::list_paired_headsets() {
  co_return unexpected(std::string("no Bluetooth adapter"));
}
expected<void, transport::TransportError> NoBluetooth::pair_device(const std::string&) {
  return unexpected(transport::TransportError::connect_failed("no Bluetooth adapter"));
}
boost::asio::awaitable<LinkResult> NoBluetooth::open_link(std::string) {
  co_return unexpected(transport::TransportError::device_unreachable("no Bluetooth adapter"));
}

bool is_dongle_route(std::string_view device_id) {
  constexpr std::string_view kPrefix = "dongle:";
  // Both parts must hold: the seven characters "dongle:" and, from index 7 on, text that parses as
  // a Bluetooth address. An id with the prefix but no valid address is handled as a plain
  // Bluetooth id.
  return device_id.size() >= kPrefix.size() && device_id.substr(0, kPrefix.size()) == kPrefix &&
         protocol::parse_bt_address(device_id.substr(kPrefix.size())).has_value();
}

// ---- connect ----

boost::asio::awaitable<expected<transport::OpenedLink, api::CommandError>> ConnectionCommands::open_bluetooth(
    const std::string& device_id) {
  // The attempts run under one overall limit; the last failure is kept outside them so
  // that the limit's answer can still name it.
  auto last_error = std::make_shared<std::optional<transport::TransportError>>();
  // Everything arrives as parameters instead of captures, because parameters are copied into the
  // coroutine's frame while captures would stay behind in the lambda object.
  auto attempts = [](std::shared_ptr<BluetoothSide> bluetooth, std::string device_id, ConnectionOptions options,
                     std::shared_ptr<std::optional<transport::TransportError>> last) -> boost::asio::awaitable<LinkResult> {
    for (std::uint32_t attempt = 1; attempt <= options.bluetooth_attempts; ++attempt) {
      auto link = co_await bluetooth->open_link(device_id);
      if (link) co_return std::move(*link);
      TLOG_INFO("RFCOMM connect attempt failed", field("attempt", attempt),
                display("error", transport::transport_error_text(link.error())));
      *last = link.error();
      // Pauses fall between attempts only: with 3 attempts there are two, and the last failure is
      // returned without delay.
      if (attempt < options.bluetooth_attempts) co_await runtime::sleep_for(options.bluetooth_pause);
    }
    co_return unexpected(**last);
  };
  // Two layers come back: the outer one is empty when the overall limit ran out, the inner one
  // holds the link or the last attempt's error.
  auto outcome = co_await runtime::timeout(options_.bluetooth_limit, attempts(bluetooth_, device_id, options_, last_error));
  if (outcome) {
    if (*outcome) co_return std::move(**outcome);
    co_return unexpected(api::transport_error_code("connect", outcome->error()));
  }
  // The limit ran out. The detail stays empty if it did so before any attempt had failed, for
  // example while the first was still opening.
  std::optional<std::string> detail;
  if (*last_error) detail = transport::transport_error_text(**last_error);
  co_return unexpected(api::log_command_failure("connect", "device_unreachable", std::move(detail)));
}

// Unlike the Bluetooth route, this one has no overall limit here; the number of attempts and the
// pauses between them bound the retries.
boost::asio::awaitable<expected<transport::OpenedLink, api::CommandError>> ConnectionCommands::open_dongle(
    session::LinkConnector& connector, const std::string& device_id) {
  std::optional<transport::TransportError> last;
  for (std::uint32_t attempt = 1; attempt <= options_.dongle_attempts; ++attempt) {
    auto link = co_await connector.open(device_id, false);
    if (link) co_return std::move(*link);
    const std::string text = transport::transport_error_text(link.error());
    // A refusal is an answer, not a missed contact, so it ends the retries at once and is returned
    // as it is. Other kinds of error are kept and tried again.
    if (link.error().kind == transport::TransportError::Kind::Refused) {
      TLOG_WARN("dongle tunnel connect refused", display("error", text));
      co_return unexpected(api::transport_error_code("connect", link.error()));
    }
    TLOG_INFO("dongle tunnel connect attempt failed", field("attempt", attempt), display("error", text));
    last = link.error();
    if (attempt < options_.dongle_attempts) co_await runtime::sleep_for(options_.dongle_pause);
  }
  co_return unexpected(api::transport_error_code("connect", *last));
}

// The order matters: refuse during an update, stop the old session, clear its record, open the
// link, start the session, wait until it is ready, and only then write the new record. A failure
// after the old session was taken does not bring that session back.
boost::asio::awaitable<ConnectionCommands::Result> ConnectionCommands::connect(api::App& app, AppState& state,
                                                                                session::SessionManager& sessions,
                                                                                DongleSide& dongles,
                                                                                std::string device_id,
                                                                                std::string device_name) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const bool dongle_route = is_dongle_route(device_id);
  {
    // The block limits the guard's life, so the lock is free again before the waits that follow.
    auto fields = co_await state.lock();
    if (upgrade_busy(*fields)) co_return fail(api::log_command_failure("connect", "upgrade_in_progress"));
  }
  if (dongle_route && dongles.is_upgrade_running())
    co_return fail(api::log_command_failure("connect", "upgrade_in_progress"));

  // The old session is taken out of the manager and stopped before the new link is opened, so the
  // two do not compete for the same headset.
  if (auto previous = co_await sessions.take_current_session()) {
    co_await session::stop_session(std::move(*previous), options_.stop_wait);
  }
  {
    auto fields = co_await state.lock();
    fields->connected_headset.reset();
  }

  // Each attempt gets its own number, which tags its status events and later tells this session
  // apart from one that a concurrent connect installed.
  const std::uint64_t session_id = session_counter_.fetch_add(1);
  auto& sink = app.events();
  session::emit_session_status(sink, session_id, device_id, session::SessionState::connecting());

  auto connector = dongle_route ? dongles.dongle_connector() : bluetooth_connector(bluetooth_);
  auto link = co_await (dongle_route ? open_dongle(*connector, device_id) : open_bluetooth(device_id));
  if (!link) {
    // The page has already been told "connecting" under this number, so a failed link needs a
    // closing status as well; no session exists yet that could send it.
    session::emit_session_status(sink, session_id, device_id, session::SessionState::lost(link.error().code(), false));
    co_return fail(std::move(link).error());
  }

  auto handle = session::start_session(executor, session_id, device_id, device_name, std::move(*link),
                                       std::move(connector), options_.session_options(device_id));
  session::spawn_state_forwarder(executor, app.event_sink(), handle);
  // These are copied out first because the handle is moved into the session manager two lines
  // below, while the ready wait still needs both.
  auto status = handle.status;
  auto device_state = handle.device_state;
  // Another connect may have installed its session while this one was opening its link. The later
  // arrival wins, and the displaced session is stopped here.
  if (auto displaced = co_await sessions.replace_current(std::move(handle))) {
    co_await session::stop_session(std::move(*displaced), options_.stop_wait);
  }

  auto waited =
      co_await runtime::timeout(options_.ready_limit, session::wait_session_ready(std::move(status), std::move(device_state)));
  // Starts out as a timeout and is overwritten only if the wait finished within the limit, so one
  // test covers both the limit and a session that failed by itself.
  expected<session::SessionInfoPtr, session::SessionError> ready = unexpected(session::SessionError::timeout());
  if (waited) ready = std::move(*waited);
  if (!ready) {
    // Takes the session only if it still has this number; a newer connect's session is left
    // running.
    if (auto ours = co_await sessions.take_session_if(session_id)) {
      co_await session::stop_session(std::move(*ours), options_.stop_wait);
    }
    co_return fail(api::api_error_code("connect", ready.error()));
  }

  const protocol::SessionInfo& info = **ready;
  ConnectedHeadset record = headset_record_from_info(info);
  const bool gated = info.firmware_gate && info.firmware_gate->blocked;
  TLOG_INFO("connected", field("device", record.name), field("fw", record.firmware_version),
            field("battery", record.battery_percent), field("gated", gated));

  auto fields = co_await state.lock();
  // The session may have been replaced or taken by a disconnect during the ready wait. In that
  // case the record is left untouched and the caller gets not_connected, although the headset had
  // become ready.
  const bool current = co_await sessions.holds_session(session_id);
  if (!current) {
    fields.unlock();
    co_return fail(api::api_error_code("connect", session::SessionError::not_connected()));
  }
  fields->connected_headset = std::move(record);
  const protocol::SessionInfo copy = info;
  // Released before the JSON is written and parsed, which needs no shared state.
  fields.unlock();
  auto value = session_info_value(copy);
  if (!value) co_return unexpected(api::Failure(std::move(value).error()));
  co_return std::move(*value);
}

// ---- disconnect and connected_headsets ----

boost::asio::awaitable<ConnectionCommands::Result> ConnectionCommands::disconnect(AppState& state,
                                                                                   session::SessionManager& sessions) {
  // First clears the question, the record and the update entry under the lock, then waits for the
  // update task without it, and stops the session last, so that the task can still use the link
  // while it winds down.
  std::optional<UpgradeTask> task;
  {
    auto fields = co_await state.lock();
    {
      // Taken while the state lock is held, so the order is state first, then the question; code
      // that takes them the other way round could deadlock with this.
      auto pending = co_await fields->pending_confirm->lock();
      pending->reset();
    }
    clear_headset_record(*fields);
    // Moving the task out leaves no entry in the state and lets the wait below run without the
    // lock.
    task = std::exchange(fields->upgrade_task, std::nullopt);
  }
  bool task_stuck = false;
  if (task) {
    task->abort_notify.notify_one();
    if (task->join.valid()) {
      // The notify asks the task to end by itself. If it has not done so within the limit it is
      // aborted, but the session is still stopped, and the failure is reported only at the end.
      auto joined = co_await runtime::timeout(options_.upgrade_task_wait, task->join.join());
      if (!joined) {
        task->join.abort();
        task_stuck = true;
      }
    }
    task.reset();
  }
  if (auto current = co_await sessions.take_current_session()) {
    co_await session::stop_session(std::move(*current), options_.stop_wait);
  }
  if (task_stuck) co_return fail(api::log_command_failure("disconnect", "upgrade_task_did_not_stop"));
  co_return json::OrderedValue(nullptr);
}

// Bluetooth trouble does not fail this command: with the adapter off or the paired query failing,
// the paired list stays empty and headsets reached through a dongle are still listed.
boost::asio::awaitable<ConnectionCommands::Result> ConnectionCommands::connected_headsets(DongleSide& dongles) {
  const auto dongle_headsets = dongles.connected_dongle_headsets();
  std::vector<DiscoveredDevice> paired;
  const auto adapter = co_await bluetooth_->adapter_state();
  if (adapter != AdapterState::On) {
    TLOG_DEBUG("connected_headsets: no PC Bluetooth",
               field("problem", adapter == AdapterState::Missing ? "bluetooth_missing" : "bluetooth_off"));
  } else {
    auto listed = co_await bluetooth_->list_paired_headsets();
    if (listed) {
      paired = std::move(*listed);
    } else {
      TLOG_WARN("connected_headsets: the paired pass failed", display("error", listed.error()));
    }
  }
  // Paired devices whose name matches no known headset model, such as a mouse, are dropped here.
  // Dongle headsets join later and do not pass through this test.
  std::vector<DiscoveredDevice> models;
  for (auto& device : paired)
    if (protocol::model_from_bt_name(device.name)) models.push_back(std::move(device));
  auto merged = merge_device_lists(std::move(models), {});
  auto all = dedupe_devices(std::move(merged), dongle_headsets);
  std::vector<DiscoveredDevice> connected;
  // Filtered after the merge, so the connected flag tested is that of the combined entry.
  for (auto& device : all)
    if (device.connected) connected.push_back(std::move(device));
  co_return to_json(connected);
}

// ---- discover and pair ----

boost::asio::awaitable<ConnectionCommands::Result> ConnectionCommands::discover(api::App& app, AppState& state,
                                                                                 DongleSide& dongles) {
  // With the adapter on, the page first gets the paired and dongle headsets with scanning true,
  // then the full list with scanning false. Without it, only the second kind is sent.
  auto found = [&app](const std::vector<DiscoveredDevice>& devices, bool scanning) {
    json::OrderedValue payload = json::OrderedValue::object();
    payload["devices"] = to_json(devices);
    payload["scanning"] = scanning;
    (void)emit_json(app.events(), "discovery://found", payload);  // a failed send is dropped
  };

  const auto dongle_headsets = dongles.connected_dongle_headsets();
  const auto adapter = co_await bluetooth_->adapter_state();
  std::vector<DiscoveredDevice> final_list;
  if (adapter != AdapterState::On) {
    const char* problem = adapter == AdapterState::Missing ? "bluetooth_missing" : "bluetooth_off";
    // A missing or disabled adapter is an error only when no dongle has anything to offer.
    if (dongle_headsets.empty()) co_return fail(api::log_command_failure("discover", problem));
    TLOG_INFO("no PC Bluetooth; listing dongle headsets only", field("problem", problem));
    final_list = dedupe_devices({}, dongle_headsets);
    found(final_list, false);
  } else {
    // Counts the two paths, paired query and inquiry. One success is enough: if the paired query
    // fails and the inquiry works, successes is 1, the failure is logged and the list is returned.
    int successes = 0;
    std::vector<std::string> failures;
    std::vector<DiscoveredDevice> paired;
    auto listed = co_await bluetooth_->list_paired_headsets();
    if (listed) {
      ++successes;
      paired = std::move(*listed);
    } else {
      failures.push_back("paired: " + listed.error());
    }
    found(dedupe_devices(paired, dongle_headsets), true);

    std::vector<DiscoveredDevice> nearby;
    auto bluetooth = bluetooth_;
    const auto executor = co_await boost::asio::this_coro::executor;
    // The inquiry blocks its thread, so it runs on the blocking pool. Joining it as a separate
    // task turns its cancellation or failure into a value that can be listed beside the other
    // path's error.
    auto job = runtime::spawn(executor,
                              [](std::shared_ptr<BluetoothSide> bluetooth)
                                  -> boost::asio::awaitable<std::vector<DiscoveredDevice>> {
                                auto scan = [bluetooth] { return bluetooth->inquiry_scan(); };
                                co_return co_await runtime::run_blocking(std::move(scan));
                              }(bluetooth));
    auto inquiry = co_await job.join();
    if (inquiry) {
      ++successes;
      nearby = std::move(*inquiry);
    } else {
      failures.push_back("unpaired: " + (inquiry.error().cancelled() ? std::string("the inquiry was cancelled")
                                                                    : inquiry.error().detail));
    }
    auto merged = merge_device_lists(std::move(paired), std::move(nearby));
    final_list = dedupe_devices(std::move(merged), dongle_headsets);
    if (successes == 0) {
      std::string detail;
      // Two failures are joined with a semicolon, as in "paired: x; unpaired: y".
      for (const auto& f : failures) detail += (detail.empty() ? "" : "; ") + f;
      co_return fail(api::log_command_failure("discover", "discovery_failed", std::move(detail)));
    }
    if (!failures.empty()) {
      json::OrderedValue list = failures;
      TLOG_WARN("some discovery paths failed", display("failures", json::dump(list)));
    }
    json::OrderedValue names = discovery::pair_state_name(final_list);
    TLOG_INFO("discovery finished", field("count", final_list.size()), display("devices", json::dump(names)));
    found(final_list, false);
  }
  {
    // Replaces the whole set, so pair accepts only devices from the latest list. A discovery that
    // failed returned earlier and leaves the previous set in force.
    auto fields = co_await state.lock();
    std::set<std::string> keys;
    for (const auto& device : final_list) keys.insert(device_key(device.id));
    fields->last_discovery = std::move(keys);
  }
  co_return to_json(final_list);
}

namespace {

// What a pairing ended with: paired, the transport's error, or the text of the pairing
// job's own failure.
using PairOutcome = expected<expected<void, transport::TransportError>, std::string>;
using PairWatch = runtime::WatchReceiver<std::optional<PairOutcome>>;

}  // namespace

// Lets several pair calls for one headset share a single pairing. The mutex is a plain blocking
// one, so it guards only short map operations and must not be held across a co_await.
struct PairingsUnderWay {
  std::mutex mutex;
  std::map<std::string, PairWatch> running;  // by device key
};

// The table is shared with the pairing tasks, which erase their entries when they end, possibly
// after this object is gone.
ConnectionCommands::ConnectionCommands(std::shared_ptr<BluetoothSide> bluetooth, ConnectionOptions options)
    : bluetooth_(std::move(bluetooth)), options_(std::move(options)), pairings_(std::make_shared<PairingsUnderWay>()) {}

namespace {

// One pairing of a headset, on the blocking pool; its outcome goes to everyone waiting
// for it. The pairing is no longer under way once its outcome is out, or once it ended
// without one (the program is stopping).
boost::asio::awaitable<void> run_pairing(std::shared_ptr<BluetoothSide> bluetooth, std::string device_id,
                                         std::shared_ptr<PairingsUnderWay> pairings, std::string key,
                                         runtime::WatchSender<std::optional<PairOutcome>> done) {
  // Removes the entry from the destructor, so it also disappears when the coroutine is destroyed
  // before reaching its end; otherwise later calls would join a pairing that no longer runs.
  struct Forget {
    Forget(std::shared_ptr<PairingsUnderWay> pairings, std::string key)
        : pairings(std::move(pairings)), key(std::move(key)) {}
    ~Forget() {
      std::lock_guard lock(pairings->mutex);
      pairings->running.erase(key);
    }
    std::shared_ptr<PairingsUnderWay> pairings;
    std::string key;
  };
  std::optional<Forget> forget;
  forget.emplace(std::move(pairings), std::move(key));
  const auto executor = co_await boost::asio::this_coro::executor;
  auto job = runtime::spawn(executor,
                            [](std::shared_ptr<BluetoothSide> bluetooth, std::string id)
                                -> boost::asio::awaitable<expected<void, transport::TransportError>> {
                              auto pair = [bluetooth, id] { return bluetooth->pair_device(id); };
                              co_return co_await runtime::run_blocking(std::move(pair));
                            }(std::move(bluetooth), std::move(device_id)));
  auto joined = co_await job.join();
  // Cancellation is the starting value; a finished job replaces it with its result, and a job that
  // failed in another way with the failure's text.
  PairOutcome outcome = unexpected(std::string("the pairing was cancelled"));
  if (joined) outcome = std::move(*joined);
  else if (!joined.error().cancelled()) outcome = unexpected(joined.error().detail);
  // The entry goes before the outcome is sent. In the other order, a caller that saw a failure and
  // retried at once could find the old entry and receive the old failure again.
  forget.reset();
  done.send(std::move(outcome));
}

}  // namespace

// Either starts a pairing or joins the one already running for the same key, then waits for the
// shared outcome, so each caller gets the same answer.
boost::asio::awaitable<ConnectionCommands::Result> ConnectionCommands::pair(AppState& state, std::string device_id) {
  if (is_dongle_route(device_id))
    co_return fail(api::log_command_failure("pair", "invalid_argument", "device_id: a dongle route needs no pairing"));
  const std::string key = device_key(device_id);
  {
    auto fields = co_await state.lock();
    if (!fields->last_discovery.count(key)) co_return fail(api::log_command_failure("pair", "device_not_discovered"));
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<PairWatch> done;
  {
    // Lookup and insertion share one lock; two simultaneous calls for a headset therefore cannot
    // both start a pairing. The block ends before the first wait.
    std::lock_guard lock(pairings_->mutex);
    if (auto running = pairings_->running.find(key); running != pairings_->running.end()) {
      done.emplace(running->second);
      TLOG_INFO("the headset is being paired already; waiting for that pairing", field("device", device_id));
    } else {
      // The empty starting value means "not finished"; the table keeps one receiver for later
      // callers to copy, and this call keeps another.
      auto [tx, rx] = runtime::watch<std::optional<PairOutcome>>(std::nullopt);
      pairings_->running.emplace(key, rx);
      done.emplace(std::move(rx));
      runtime::spawn(executor, run_pairing(bluetooth_, device_id, pairings_, key, std::move(tx)));
    }
  }
  std::optional<PairOutcome> outcome;
  for (;;) {
    // The value is read before waiting, since the outcome may already have been published by the
    // time this call gets here.
    const auto published = done->borrow_and_update();
    if (*published) {
      outcome = **published;
      break;
    }
    auto changed = co_await done->changed();
    if (!changed) break;  // the pairing ended without an outcome
  }
  if (!outcome) outcome = unexpected(std::string("the pairing was cancelled"));
  // The outer layer is a pairing job that failed or was cancelled, reported as internal; the inner
  // one is the transport's own refusal, reported as pair_failed.
  if (!*outcome) co_return fail(api::log_command_failure("pair", "internal", outcome->error()));
  if (!**outcome)
    co_return fail(api::log_command_failure("pair", "pair_failed", transport::transport_error_text((*outcome)->error())));
  co_return json::OrderedValue(nullptr);
}

// Each handler holds a reference to the commands object, keeping it alive as long as the
// dispatcher keeps the handler. The descriptors after each lambda stand in the order of its
// parameters, so both must be changed together.
void register_connection_commands(api::Dispatcher& dispatcher, std::shared_ptr<ConnectionCommands> commands) {
  using api::AppContext;
  using api::Arg;
  using api::State;
  dispatcher.add_async(
      "discover",
      [commands](api::App& app, AppState& state, DongleSide& dongles) { return commands->discover(app, state, dongles); },
      AppContext{}, State<AppState>{"state"}, State<DongleSide>{"dongles"});
  dispatcher.add_async(
      "pair", [commands](AppState& state, std::string device_id) { return commands->pair(state, std::move(device_id)); },
      State<AppState>{"state"}, Arg<std::string>{"device_id"});
  dispatcher.add_async(
      "connect",
      [commands](api::App& app, AppState& state, session::SessionManager& sessions, DongleSide& dongles,
                 std::string device_id, std::string device_name) {
        return commands->connect(app, state, sessions, dongles, std::move(device_id), std::move(device_name));
      },
      AppContext{}, State<AppState>{"state"}, State<session::SessionManager>{"sessions"},
      State<DongleSide>{"dongles"}, Arg<std::string>{"device_id"}, Arg<std::string>{"device_name"});
  dispatcher.add_async(
      "disconnect",
      [commands](AppState& state, session::SessionManager& sessions) { return commands->disconnect(state, sessions); },
      State<AppState>{"state"}, State<session::SessionManager>{"sessions"});
  dispatcher.add_async(
      "connected_headsets", [commands](DongleSide& dongles) { return commands->connected_headsets(dongles); },
      State<DongleSide>{"dongles"});
}

}  // namespace tamri::commands
