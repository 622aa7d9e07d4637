// Device-state apply: one decoded event at a time, on the session's own task.
#include "protocol/device_apply.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/encoders.h"

namespace tamri::protocol {

namespace {

// Joins several lambdas into one visitor by inheriting from each and exposing all their call
// operators. Where a visit has no const auto& fallback, a new variant alternative without a case
// fails to compile, which shows where it must be handled.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the compiler deduce the lambda types from Overloaded{...}, as nobody can write those types
// out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using D = DeviceUpdate::Data;

// The explicit items that follow the section diff.
struct Extra {
  // For results that a comparison of old and new state cannot show, such as a rejected command.
  // run appends them after the section diff.
  std::vector<DeviceUpdate> updates;
  // Reads or commands to send next, as plain data. Nothing is sent from here; follow_up_reads
  // turns each one into a packet.
  std::vector<FollowUp> follow_ups;
};

// False while the preset list is still empty, so no user bands are requested before the headset
// has listed the user set.
bool has_user_set(const EqState& eq) {
  return std::find(eq.presets.begin(), eq.presets.end(), kEqUserSet) != eq.presets.end();
}
// Must hold before read_all_bands is called. Zero counts as not known because there is no last
// band to ask for.
bool bands_known(const EqState& eq) { return eq.band_count.has_value() && *eq.band_count != 0; }

void apply_basic(DeviceState& s, const BasicEvent& e, Extra& x) {
  std::visit(Overloaded{
                 [&](const FeaturePageEvent& f) {
                   // Clearing comes before the merge; the other way round, the first page's own
                   // features would be lost.
                   if (f.first) s.info.features.clear();
                   merge_feature_page(s.info.features, f.page.features);
                   // Each page asks for just the next one, so the reading stops at the first page
                   // without more.
                   if (f.page.more) x.follow_ups.emplace_back(NextFeaturesPage{});
                 },
                 [&](const SerialNumber& v) { s.info.serial_number = v.text; },
                 [&](const VariantName& v) { s.info.variant = v.text; },
                 [&](const ApplicationVersion& v) {
                   s.info.app_version_raw = v.text;
                   const auto dotted = find_dotted_version(v.text);
                   // A text without a dotted version clears the earlier firmware_version instead
                   // of leaving one that no longer matches app_version_raw.
                   s.info.firmware_version = dotted ? std::optional<std::string>(std::string(*dotted)) : std::nullopt;
                 },
                 [&](const ChargerState& c) { s.info.charging = c.state == 1; },
                 [](const auto&) {},
             },
             e);
}

// Stores the supported ids, or merges new levels and then works out the one percentage to show.
void apply_battery(DeviceState& s, const BatteryEvent& e) {
  if (const auto* sup = std::get_if<BatterySupported>(&e)) {
    s.battery.supported = sup->ids;
    return;
  }
  auto& levels = s.battery.levels;
  for (const auto& l : std::get<BatteryLevels>(e).levels) {
    auto it = std::find_if(levels.begin(), levels.end(),
                           [&](const BatteryLevel& k) { return k.battery_type == l.battery_type; });
    if (it != levels.end()) {
      it->level = l.level;
    } else {
      levels.push_back(l);
    }
  }
  // Worked out afresh from the merged list, so an old percentage does not survive when no level is
  // known any more.
  s.battery.percent.reset();
  auto headset = std::find_if(levels.begin(), levels.end(), [](const BatteryLevel& k) { return k.battery_type == 0; });
  // Battery type 0 takes precedence whenever its level is known, wherever it stands in the list.
  if (headset != levels.end() && headset->level != 255) {
    s.battery.percent = headset->level;
  } else {
    // Otherwise the first known level in list order is used. With type 0 at 255, type 1 at 255 and
    // type 2 at 80, percent becomes 80.
    auto known = std::find_if(levels.begin(), levels.end(), [](const BatteryLevel& k) { return k.level != 255; });
    if (known != levels.end()) s.battery.percent = known->level;
  }
}

void apply_audio_curation(DeviceState& s, const AudioCurationEvent& e) {
  std::visit(Overloaded{
                 [&](const AcState& v) {
                   if (v.control != audio_curation::kAncControl) return;
                   // Two separate checks, so that a state such as 2 leaves enabled alone instead
                   // of being taken for on or off.
                   if (v.state == 0) s.anc.enabled = false;
                   if (v.state == 1) s.anc.enabled = true;
                 },
                 [&](const AcModesCount& v) { s.anc.modes_count = v.count; },
                 [&](const AcCurrentMode& v) { s.anc.mode = v.mode; },
                 [&](const AcTransparencyConfig& v) { s.anc.leakthrough_config = v.config; },
                 [&](const AcTransparencyStep& v) { s.anc.leakthrough_step = v.step; },
                 [](const AcOther&) {},
             },
             e);
}

// Asks for every band, from 0 to band_count - 1; a count of 5 gives 0 to 4. The count must be set
// and not zero: reading an empty optional is undefined, and 0 - 1 would be cast to 255.
void read_all_bands(const EqState& eq, Extra& x) {
  x.follow_ups.emplace_back(ReadUserBands{0, static_cast<std::uint8_t>(*eq.band_count - 1)});
}

void apply_eq(DeviceState& s, const EqEvent& e, Extra& x) {
  auto& eq = s.eq;
  std::visit(Overloaded{
                 [&](const EqPresets& v) { eq.presets = v.sets; },
                 [&](const EqSelectedSet& v) {
                   // Comes before the early return below, because a pending choice is also
                   // fulfilled when the headset reports the set that was already selected.
                   if (eq.pending_set == v.set) eq.pending_set.reset();
                   // A repeated report stops here, so it does not trigger another read of all
                   // bands.
                   if (eq.selected == v.set) return;
                   eq.selected = v.set;
                   // Another set can mean other band values, so they are read again once both the
                   // count and the user set are known.
                   if (bands_known(eq) && has_user_set(eq)) read_all_bands(eq, x);
                 },
                 [&](const EqBandCount& v) {
                   if (eq.band_count == v.count) return;
                   eq.band_count = v.count;
                   // Covers the case where the set was selected before the count was known and
                   // bands_known held that read back.
                   if (v.count != 0 && has_user_set(eq)) read_all_bands(eq, x);
                 },
                 [&](const EqUserBands& v) {
                   // Updates bands by index and adds new ones, so a reply for bands 2 to 3 leaves
                   // the others in place.
                   for (const auto& band : v.bands) {
                     auto it = std::find_if(eq.bands.begin(), eq.bands.end(),
                                            [&](const EqBand& b) { return b.index == band.index; });
                     if (it != eq.bands.end()) {
                       *it = band;
                     } else {
                       eq.bands.push_back(band);
                     }
                   }
                   // New bands were appended at the end, so the list is put back in index order.
                   std::stable_sort(eq.bands.begin(), eq.bands.end(),
                                    [](const EqBand& a, const EqBand& b) { return a.index < b.index; });
                 },
                 [&](const EqChangedBands& v) {
                   // The empty check also protects the next step: minmax_element on an empty list
                   // returns end iterators, which must not be dereferenced.
                   if (v.bands.empty() || !has_user_set(eq)) return;
                   // One read spans the lowest to the highest changed band. Changed bands 4, 1 and
                   // 3 give a read of 1 to 4, which takes in band 2 as well.
                   const auto [lo, hi] = std::minmax_element(v.bands.begin(), v.bands.end());
                   x.follow_ups.emplace_back(ReadUserBands{*lo, *hi});
                 },
                 [&](const EqPresent& v) {
                   const bool p = v.present;
                   // An unknown presence counts as not present here, so the first report of true
                   // also sends a waiting choice. pending_set stays set until an EqSelectedSet
                   // confirms it.
                   if (eq.present != true && p && eq.pending_set && eq.selected != eq.pending_set)
                     x.follow_ups.emplace_back(SelectPendingSet{*eq.pending_set});
                   // Any change of presence reads the bands again, including from unknown to
                   // false. Both checks need the old value, so eq.present is assigned last.
                   if (eq.present != p && bands_known(eq) && has_user_set(eq)) read_all_bands(eq, x);
                   eq.present = p;
                 },
             },
             e);
}

// The fields one page of a paged read reported, over what the earlier pages gave.
StreamingState merge_streaming(const StreamingState& earlier, const StreamingState& page) {
  StreamingState out = earlier;
  // Unknown means this page had no codec, so the codec from an earlier page is kept.
  if (page.codec != AudioCodec::Unknown) out.codec = page.codec;
  if (page.lossless) out.lossless = page.lossless;
  if (page.bitrate) out.bitrate = page.bitrate;
  if (page.rssi) out.rssi = page.rssi;
  if (page.link_quality) out.link_quality = page.link_quality;
  return out;
}

void apply_statistics(DeviceState& s, const StatisticsEvent& e, Extra& x) {
  if (const auto* page = std::get_if<StatisticsPage>(&e)) {
    // The empty check must come before back(), which is undefined on an empty list. A last id of 0
    // ends the paging even when more is set.
    const bool follows = page->more && !page->records.empty() && page->records.back().id != 0;
    // The next read starts from the last id received: a page ending in id 7 asks for the same
    // category from 7.
    if (follows) x.follow_ups.emplace_back(ReadStatistics{page->category, page->records.back().id});
    if (page->category == 1) {
      // The old flag is moved along before it is overwritten. If page one announces another, page
      // two finds continues true and is merged; if page two is the last, the next page finds it
      // false and starts a new record.
      s.streaming_page_continues = s.streaming_page_follows;
      s.streaming_page_follows = follows;
    }
  } else if (const auto* st = std::get_if<StreamingStatistics>(&e)) {
    // The pages of one read make one record: a later page keeps what the earlier gave.
    if (s.streaming_page_continues && s.streaming) s.streaming = merge_streaming(*s.streaming, st->state);
    else s.streaming = st->state;
  }
}

// Reports the outcome of a name change only while one is pending. Clearing the flag means that a
// NameRead and a NameChanged for the same change give one result, not two.
void add_name_result(DeviceState& s, bool success, Extra& x) {
  if (!s.name_change_pending) return;
  s.name_change_pending = false;
  x.updates.push_back({D{NameChangeResult{success}}});
}

void apply_tamri(DeviceState& s, const TamriEvent& e, Extra& x) {
  auto& a = s.auracast;
  std::visit(Overloaded{
                 [&](const PromptVolumeRead& v) { s.prompt_volume = v.volume; },
                 [&](const PromptVolumeChanged& v) {
                   // Without a known range the level cannot be checked or stored, so the full
                   // volume is read instead.
                   if (!s.prompt_volume) {
                     x.follow_ups.emplace_back(ReadPromptVolume{});
                     return;
                   }
                   auto& pv = *s.prompt_volume;
                   // std::clamp is undefined when the upper bound is below the lower. With min -20
                   // and max -30, hi becomes -20 and the level is held at -20.
                   const std::int8_t hi = std::max(pv.min_db, pv.max_db);
                   pv.current_db = std::clamp(v.current_db, pv.min_db, hi);
                 },
                 [&](const ScanState& v) {
                   a.scanning = v.state == 1;
                   // Only a failed scan writes the error; other states leave an earlier one in
                   // place until something else clears it.
                   if (v.state == 3) a.error = "scan_failed";
                 },
                 [&](const SourceFound& v) {
                   auto it = std::find_if(a.sources.begin(), a.sources.end(), [&](const AuracastSource& k) {
                     return k.broadcast_id == v.source.broadcast_id && k.address == v.source.address;
                   });
                   if (it != a.sources.end()) {
                     *it = v.source;
                   } else {
                     a.sources.push_back(v.source);
                   }
                   // Strongest signal first, so -40 comes before -70. An update can change the
                   // rssi, so the sort also runs when no source was added.
                   std::stable_sort(a.sources.begin(), a.sources.end(),
                                    [](const AuracastSource& l, const AuracastSource& r) { return l.rssi > r.rssi; });
                 },
                 [&](const BroadcastStateEvent& v) {
                   // A broadcast state report is itself taken as proof of support, even if an
                   // earlier rejection had set this to false.
                   a.supported = true;
                   a.status = v.info;
                 },
                 [&](const AuracastStateReply& v) {
                   a.supported = v.supported;
                   if (v.status) {
                     // Scanning counts only when the reply also says the feature is supported.
                     a.scanning = v.supported && v.scanning;
                     a.status = v.status;
                   } else {
                     a.scanning = false;
                   }
                 },
                 [&](const CapabilitiesEvent& v) { a.info = v.caps; },
                 [&](const NameRead& v) {
                   s.name = v.name;
                   // Reading the name back also settles a pending change, and counts as success.
                   add_name_result(s, true, x);
                 },
                 [&](const NameChanged& v) {
                   s.name = v.name;
                   add_name_result(s, v.success, x);
                 },
             },
             e);
}

// Reports every rejection, then for feature kTamri undoes or marks whatever the command id
// concerns. The branches split the ids into ranges, so they must not overlap when a new id is
// added.
void apply_rejected(DeviceState& s, const Rejected& r, Extra& x) {
  x.updates.push_back({D{CommandRejected{r.feature, r.id, r.reason}}});
  if (r.feature != feature::kTamri) return;
  const std::string error = fmt::format("command_{}_{}", r.id, reject_reason_name(r.reason));
  auto& a = s.auracast;
  const std::uint8_t i = r.id;
  // Ids 13 and 14 belong to the name: they end a pending change as failed and leave the auracast
  // error alone. This test must stay ahead of the next one, whose range starts at 15.
  if (i == 13 || i == 14) {
    add_name_result(s, false, x);
  } else if (i >= 15 || i == 11 || i == 12) {
    a.error = error;
  } else if (i >= 8 && i <= 10) {
    // Info becomes a default value instead of staying empty, so a refused capabilities read
    // differs from one not yet answered.
    a.info = AuracastCapabilities{};
    a.error = error;
  } else if (i >= 2 && i <= 7) {
    // Id 7 withdraws support for any reason, ids 2 to 6 only when the feature or command is not
    // supported. Id 3 refused for another reason records just the error.
    if (i == 7 || r.reason == RejectReason::FeatureNotSupported || r.reason == RejectReason::CommandNotSupported) {
      a.scanning = false;
      a.supported = false;
    }
    a.error = error;
  } else if (s.prompt_volume) {  // 0 or 1: the page drops its optimistic value
    // The stored volume did not change, so the section diff would not mention it; it is therefore
    // sent explicitly. The index must match the prompt volume's place in the Data variant.
    x.updates.push_back({D{std::in_place_index<6>, s.prompt_volume}});
  }
}

// Runs one change and returns the section diff followed by the explicit items.
template <class Change>
ApplyResult run(DeviceState& state, Change change) {
  // A full copy, because changed_sections needs the state from before the change to compare with.
  const DeviceState before = state;
  Extra extra;
  change(extra);
  // Derived from the other ANC fields, so it is recomputed after the change but before the
  // comparison. Done later, a change of active would be missing from the diff.
  state.anc.active = derive_anc_active(state.anc);
  ApplyResult out{changed_sections(before, state), std::move(extra.follow_ups)};
  // Appended after the section updates, so a receiver has the new state before it sees a result
  // such as NameChangeResult.
  for (auto& u : extra.updates) out.updates.push_back(std::move(u));
  return out;
}

}  // namespace

// Applies one event in place and returns the updates and follow-ups it caused. The caller must
// send the follow-ups, or paged lists and band values stay incomplete.
ApplyResult apply_device_event(DeviceState& state, const DeviceEvent& event) {
  return run(state, [&](Extra& x) {
    std::visit(Overloaded{
                   [&](const ApiVersionEvent& e) { state.info.api_version = e.version; },
                   [&](const Basic& e) { apply_basic(state, e.event, x); },
                   [&](const Battery& e) { apply_battery(state, e.event); },
                   [&](const AudioCuration& e) { apply_audio_curation(state, e.event); },
                   [&](const Eq& e) { apply_eq(state, e.event, x); },
                   [&](const Multipoint& e) { state.multipoint = e.enabled; },
                   [&](const Statistics& e) { apply_statistics(state, e.event, x); },
                   [&](const Tamri& e) { apply_tamri(state, e.event, x); },
                   [&](const Rejected& e) { apply_rejected(state, e, x); },
                   [](const auto&) {},  // Ack, LegacyRejected, Malformed, Unhandled
               },
               event);
  });
}

// Builds the request packet for one follow-up. There is no fallback case, so a new kind of
// FollowUp must get its packet here before the code compiles.
GaiaPacket follow_up_reads(const FollowUp& follow_up) {
  return std::visit(Overloaded{
                        [](const SelectPendingSet& f) { return encode_select_eq_set(f.set); },
                        [](const ReadUserBands& f) { return encode_read_user_bands(f.start, f.end); },
                        [](const NextFeaturesPage&) { return gaia_request(cmd::kGetSupportedFeaturesNext); },
                        [](const ReadStatistics& f) { return encode_statistics_read(f.category, f.first_statistic_id); },
                        [](const ReadPromptVolume&) { return gaia_request(cmd::kPromptVolumeRead); },
                    },
                    follow_up);
}

// Shows the chosen source as syncing before the headset has reported on it; a later
// BroadcastStateEvent overwrites this status. The change queues no follow-ups, so returning just
// the updates loses nothing.
std::vector<DeviceUpdate> edit_auracast_joining(DeviceState& state, const AuracastSource& source) {
  return run(state, [&](Extra&) {
           state.auracast.status =
               BroadcastInfo{BroadcastStatus::Syncing, source.broadcast_id, source.address_type, source.address,
                             source.name};
           state.auracast.error.reset();
         })
      .updates;
}

// Drops the results of the previous scan, so old sources do not mix with new finds. The scanning
// flag is not set here; it follows the headset's ScanState.
std::vector<DeviceUpdate> edit_auracast_scan_started(DeviceState& state) {
  return run(state, [&](Extra&) {
           state.auracast.sources.clear();
           state.auracast.error.reset();
         })
      .updates;
}

// Goes through run like the other edits, so the cleared error is reported as a normal section
// update.
std::vector<DeviceUpdate> edit_auracast_error_cleared(DeviceState& state) {
  return run(state, [&](Extra&) { state.auracast.error.reset(); }).updates;
}

}  // namespace tamri::protocol
