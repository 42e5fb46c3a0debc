/*
 * Holds the headset's known state and turns each incoming event into state changes, follow-up
 * requests and change notices. DeviceState::apply copies the state and runs a Reducer visitor over
 * the event, which mutates slices, queues DeviceActions and collects one-off updates. apply then
 * derives anc.active and diffs the copy, so each changed slice is announced once, followed by the
 * one-off updates. The begin_auracast_* calls reset Auracast fields before a command and return
 * the same kind of diff. merge_source keeps scanned sources unique and ordered by signal strength.
 */
#include "tovra/device/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "tovra/protocol/requests.hpp"

namespace tovra::device {
namespace {

using namespace tovra::protocol;

// Combines lambdas into one visitor so that std::visit picks an overload per alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Feature number compared against AcState values; states for other features are ignored.
constexpr std::uint8_t AC_NOISE_CONTROL = 1;

// True when USER_EQ_SET is among the device's listed sets.
bool has_user_set(const EqState& eq) {
    return std::find(eq.presets.begin(), eq.presets.end(), USER_EQ_SET) != eq.presets.end();
}

// Reads all bands of the user set when the band count is known.
void refresh_user_set(const EqState& eq, std::vector<DeviceAction>& actions) {
    // A count of zero is skipped because count minus one would wrap; a count of 5 reads bands 0 to
    // 4. Nothing is read unless the user set is listed.
    if (eq.band_count && *eq.band_count != 0 && has_user_set(eq))
        actions.push_back(DeviceAction::read_user_set_configuration(0, *eq.band_count - 1));
}

std::optional<std::uint8_t> battery_percent(const std::vector<BatteryLevel>& levels) {
    // Prefers the battery of type 0 and skips 0xFF levels. For example, {type 1: 80, type 0: 0xFF}
    // gives 80 from the second pass, and all-0xFF levels give no percent.
    for (const auto& l : levels)
        if (l.battery_type == 0 && l.level != 0xFF) return l.level;
    for (const auto& l : levels)
        if (l.level != 0xFF) return l.level;
    return std::nullopt;
}

std::optional<AncMode> active_mode(const AncState& anc) {
    // An empty enabled compares unequal to both false and true, so while enabled is unknown the
    // mode decides. For example, unset enabled with TRANSPARENCY_MODE gives Transparency, and
    // enabled false gives Off whatever the mode.
    if (anc.enabled == false) return AncMode::Off;
    if (anc.mode) return *anc.mode == TRANSPARENCY_MODE ? AncMode::Transparency : AncMode::Anc;
    if (anc.enabled == true) return AncMode::Anc;
    return std::nullopt;
}

// Visitor over DeviceEvent alternatives, built once per apply call. It writes into the state and
// appends to the caller's update and action lists.
class Reducer {
  public:
    Reducer(DeviceState& s, std::vector<DeviceUpdate>& extra, std::vector<DeviceAction>& actions)
        : s_(s), extra_(extra), actions_(actions) {}

    void operator()(DeviceEvent::LegacyApiVersion& e) {
        s_.info.api_version = ApiVersion{e.protocol_version, e.api_major, e.api_minor};
    }
    void operator()(BasicEvent& e) {
        // Each basic alternative goes to its own basic overload; alternatives without one reach
        // the catch-all and change nothing.
        std::visit([this](auto& v) { basic(v); }, e.value);
    }
    void operator()(BatteryEvent& e) {
        std::visit(
            Overloaded{
                [this](BatteryEvent::Supported& v) { s_.battery.supported = std::move(v.types); },
                [this](BatteryEvent::Levels& v) { levels(v.readings); },
            },
            e.value);
    }
    void operator()(AcEvent& e) { audio_curation(e); }
    void operator()(EqEvent& e) {
        std::visit([this](auto& v) { eq(v); }, e.value);
    }
    void operator()(DeviceEvent::Multipoint& e) { s_.multipoint = e.enabled; }
    void operator()(StatsEvent& e) {
        std::visit(Overloaded{
                       [this](StatsEvent::Page& v) {
                           // While a statistics page asks for more, another read is queued with
                           // the page's last id and category, so pages chain until one makes no
                           // further request.
                           if (v.page.next_request())
                               actions_.push_back(DeviceAction::read_statistics_page(
                                   v.page.last_id(), v.page.category));
                       },
                       [this](StatsEvent::Streaming& v) { s_.streaming = v.stats; },
                       [](auto&) {},
                   },
                   e.value);
    }
    void operator()(TovraEvent& e) {
        std::visit([this](auto& v) { vendor(v); }, e.value);
    }
    void operator()(DeviceEvent::V3Error& e) { refusal(e); }
    // Legacy refusal, acknowledgements, malformed and unknown packets change nothing.
    void operator()(auto&) {}

  private:
    void basic(BasicEvent::FeaturesPage& v) {
        // The first page clears the list, so a fresh read replaces old features. Later pages merge
        // in, and each page marked more requests the next.
        if (v.first) s_.info.features.features.clear();
        s_.info.features.merge(v.page.features);
        if (v.page.more) actions_.push_back(DeviceAction::read_next_feature_page());
    }
    void basic(BasicEvent::SerialNumber& v) { s_.info.serial_number = std::move(v.text); }
    void basic(BasicEvent::Variant& v) { s_.info.variant = std::move(v.text); }
    void basic(BasicEvent::ApplicationVersion& v) {
        // The version is extracted before text is moved from, since the move leaves v.text
        // unspecified. firmware_version becomes empty when no version is found.
        const auto triple = extract_semver(v.text);
        s_.info.firmware_version = triple ? std::optional<std::string>(*triple) : std::nullopt;
        s_.info.app_version_raw = std::move(v.text);
    }
    // Only value 1 counts as charging; any other value sets false.
    void basic(BasicEvent::ChargerStatus& v) { s_.info.charging = v.value == 1; }
    void basic(auto&) {}

    void levels(const std::vector<BatteryReading>& readings) {
        auto& levels = s_.battery.levels;
        for (const auto& r : readings) {
            // A reading updates the stored entry of the same battery type or appends a new one, so
            // types seen earlier stay listed. percent is recomputed after every batch.
            auto it = std::find_if(levels.begin(), levels.end(), [&](const BatteryLevel& l) {
                return l.battery_type == r.battery;
            });
            if (it != levels.end())
                it->level = r.level;
            else
                levels.push_back(BatteryLevel{r.battery, r.level});
        }
        s_.battery.percent = battery_percent(levels);
    }

    void audio_curation(const AcEvent& e) {
        auto& anc = s_.anc;
        switch (e.kind) {
            case AcKind::AcState:
                // Each case reads its payload only when the variant holds the expected
                // alternative; a mismatched payload is ignored.
                if (const auto* v = std::get_if<AcStateValue>(&e.value);
                    v && v->feature == AC_NOISE_CONTROL) {
                    // TriState values other than off and on leave enabled unchanged.
                    if (v->state.value() == TriState::Value::off) anc.enabled = false;
                    if (v->state.value() == TriState::Value::on) anc.enabled = true;
                }
                break;
            case AcKind::ModesCount:
                if (const auto* v = std::get_if<AcEvent::OneByte>(&e.value)) anc.modes_count = *v;
                break;
            case AcKind::CurrentMode:
                if (const auto* v = std::get_if<Mode>(&e.value)) anc.mode = v->mode;
                break;
            case AcKind::LeakthroughGainConfiguration:
                // The fourth byte is reinterpreted as signed, so 0xF6 gives -10; the other bytes
                // are copied in order.
                if (const auto* v = std::get_if<AcEvent::FiveBytes>(&e.value))
                    anc.leakthrough_config = LeakthroughConfig{
                        (*v)[0], (*v)[1], (*v)[2], static_cast<std::int8_t>((*v)[3]), (*v)[4]};
                break;
            case AcKind::LeakthroughGainStep:
                // Only the second byte is kept as the step.
                if (const auto* v = std::get_if<AcEvent::TwoBytes>(&e.value))
                    anc.leakthrough_step = (*v)[1];
                break;
            default:
                break;
        }
    }

    void eq(EqEvent::Enabled& v) {
        auto& eq = s_.eq;
        // Enabling from off or unknown re-selects a pending set the device has not confirmed. For
        // example, pending 2 with selected 1 queues select_eq_set(2).
        const auto old = eq.present;
        eq.present = v.on;
        if (v.on && old != true && eq.pending_set && eq.selected != eq.pending_set)
            actions_.push_back(DeviceAction::select_eq_set(*eq.pending_set));
        // Any change of presence, either way, also rereads the user set.
        if (old != v.on) refresh_user_set(eq, actions_);
    }
    void eq(EqEvent::Presets& v) { s_.eq.presets = std::move(v.ids); }
    void eq(EqEvent::CurrentSet& v) {
        auto& eq = s_.eq;
        // The device confirming the pending set clears it, so a later Enabled event will not send
        // it again.
        if (eq.pending_set == v.set) eq.pending_set.reset();
        const auto old = eq.selected;
        eq.selected = v.set;
        if (old != v.set) refresh_user_set(eq, actions_);
    }
    void eq(EqEvent::BandCount& v) {
        auto& eq = s_.eq;
        const auto old = eq.band_count;
        eq.band_count = v.count;
        // A new count changes the range refresh_user_set reads.
        if (old != v.count) refresh_user_set(eq, actions_);
    }
    void eq(EqEvent::Bands& v) {
        auto& bands = s_.eq.bands;
        // Each band replaces the stored band of the same index or is appended. The list is then
        // stably sorted by index, whatever order the bands arrive in.
        for (auto& b : v.bands) {
            auto it = std::find_if(bands.begin(), bands.end(),
                                   [&](const Band& x) { return x.index == b.index; });
            if (it != bands.end())
                *it = b;
            else
                bands.push_back(b);
        }
        std::stable_sort(bands.begin(), bands.end(),
                         [](const Band& x, const Band& y) { return x.index < y.index; });
    }
    void eq(EqEvent::UserSetChanged& v) {
        if (v.bands.empty() || !has_user_set(s_.eq)) return;
        // Reads one range covering all changed indexes: {4, 1, 3} reads 1 to 4, including band 2.
        const auto [lo, hi] = std::minmax_element(v.bands.begin(), v.bands.end());
        actions_.push_back(DeviceAction::read_user_set_configuration(*lo, *hi));
    }

    void vendor(TovraEvent::PromptVolume& v) { s_.prompt_volume = v.volume; }
    void vendor(TovraEvent::PromptVolumeChanged& v) {
        // Without a known range, a change notice triggers a full read instead; otherwise only the
        // current value is updated.
        if (!s_.prompt_volume)
            actions_.push_back(DeviceAction::read_prompt_volume());
        else
            s_.prompt_volume = s_.prompt_volume->with_current(v.current_db);
    }
    void vendor(TovraEvent::BroadcastState& v) {
        s_.auracast.supported = v.supported;
        // scanning is forced off when unsupported, and the stored status is kept when the event
        // carries none.
        s_.auracast.scanning = v.supported && v.scanning;
        if (v.status) s_.auracast.status = std::move(v.status);
    }
    void vendor(TovraEvent::ScanState& v) {
        // Only value 1 means scanning; value 3 also sets the scan_failed error.
        s_.auracast.scanning = v.value == 1;
        if (v.value == 3) s_.auracast.error = "scan_failed";
    }
    void vendor(TovraEvent::SourceFound& v) {
        auracast::merge_source(s_.auracast.sources, std::move(v.source));
    }
    void vendor(TovraEvent::StatusChanged& v) {
        // A status change implies support, so supported is set true.
        s_.auracast.supported = true;
        s_.auracast.status = std::move(v.status);
    }
    void vendor(TovraEvent::Info& v) { s_.auracast.info = std::move(v.info); }
    void vendor(TovraEvent::Name& v) {
        s_.name = std::move(v.name);
        // A name read answer counts as success for a pending name change.
        name_change_answered(true);
    }
    void vendor(TovraEvent::NameChanged& v) {
        s_.name = std::move(v.name);
        name_change_answered(v.success);
    }

    void name_change_answered(bool success) {
        // Reports only while a change is pending, and clears the flag, so one change yields one
        // result.
        if (!s_.name_change_pending) return;
        s_.name_change_pending = false;
        extra_.push_back(DeviceUpdate{DeviceUpdate::NameChangeResult{success}});
    }

    void refusal(const DeviceEvent::V3Error& e) {
        // Only V3 keys are handled; other refusals change nothing.
        const auto* key = std::get_if<PacketKey::V3>(&e.key.value);
        if (!key) return;
        const auto status = e.status.name();
        // Every V3 refusal is announced, whatever its feature; only vendor-feature refusals then
        // change state. text reads command_, the id, an underscore and the status name.
        extra_.push_back(DeviceUpdate{
            DeviceUpdate::CommandRejected{key->feature, key->id, std::string(status)}});
        if (key->feature != feature_id::vendor) return;
        auto text = fmt::format("command_{}_{}", key->id, status);
        auto& au = s_.auracast;
        switch (key->id) {
            case 13:  // name read
            case 14:  // name prefix set
                name_change_answered(false);
                return;
            case 0:  // prompt volume read
            case 1:  // prompt volume set: show the value the headset kept
                // The unchanged value produces no diff, so the slice is sent again explicitly.
                if (s_.prompt_volume)
                    extra_.push_back(
                        DeviceUpdate{DeviceUpdate::PromptVolumeSlice{s_.prompt_volume}});
                return;
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:  // Auracast scan, join, code, leave and state
                // Not-supported statuses, or any refusal of command 7, mark Auracast unsupported
                // and stop scanning.
                if (e.status.raw == V3Status::feature_not_supported ||
                    e.status.raw == V3Status::command_not_supported || key->id == 7) {
                    au.scanning = false;
                    au.supported = false;
                }
                au.error = std::move(text);
                return;
            case 8:
            case 9:
            case 10:
                // Resets info to a default-constructed record.
                au.info = AuracastInfo{};
                au.error = std::move(text);
                return;
            default:
                au.error = std::move(text);
                return;
        }
    }

    // References borrowed for one apply call; the Reducer is only used within it.
    DeviceState& s_;
    std::vector<DeviceUpdate>& extra_;
    std::vector<DeviceAction>& actions_;
};

}  // namespace

std::string_view DeviceUpdate::type() const {
    // Words are indexed by variant alternative, so the word at position i names alternative i.
    static constexpr std::array<std::string_view, 11> words = {
        "info",           "battery",      "anc",  "eq",       "multipoint",
        "streaming",      "promptVolume", "name", "auracast", "nameChangeResult",
        "commandRejected"};
    return words[value.index()];
}

protocol::GaiaPacket DeviceAction::to_packet() const {
    // ReadPromptVolume breaks out of the switch to the shared return. The statistics request takes
    // b before a.
    switch (kind) {
        case Kind::SelectEqSet:
            return set_eq_set_req(a);
        case Kind::ReadUserSetConfiguration:
            return get_user_set_configuration_req(a, static_cast<std::uint8_t>(b));
        case Kind::ReadNextFeaturePage:
            return v3_packet(command::GET_SUPPORTED_FEATURES_NEXT);
        case Kind::ReadStatisticsPage:
            return get_all_statistics_in_category_req(b, a);
        case Kind::ReadPromptVolume:
            break;
    }
    return v3_packet(command::GET_PROMPT_VOLUME);
}

ApplyResult DeviceState::apply(DeviceEvent event) {
    // The copy is the baseline for diff. The event is taken by value so the Reducer can move
    // payloads out of it.
    const DeviceState before = *this;
    std::vector<DeviceUpdate> extra;
    ApplyResult result;
    std::visit(Reducer(*this, extra, result.actions), event.value);
    // active is derived after every event, so it follows any change to enabled or mode without
    // needing an event of its own.
    anc.active = active_mode(anc);
    result.updates = diff(before, *this);
    // One-off updates come after the slice updates.
    for (auto& u : extra) result.updates.push_back(std::move(u));
    return result;
}

std::vector<DeviceUpdate> DeviceState::slices() const {
    // Nine slices in the same order as the first nine type words.
    return {DeviceUpdate{info},
            DeviceUpdate{battery},
            DeviceUpdate{anc},
            DeviceUpdate{eq},
            DeviceUpdate{DeviceUpdate::Multipoint{multipoint}},
            DeviceUpdate{DeviceUpdate::Streaming{streaming}},
            DeviceUpdate{DeviceUpdate::PromptVolumeSlice{prompt_volume}},
            DeviceUpdate{DeviceUpdate::Name{name}},
            DeviceUpdate{auracast}};
}

std::vector<DeviceUpdate> diff(const DeviceState& before, const DeviceState& after) {
    std::vector<DeviceUpdate> out;
    // Each slice is compared whole. An unchanged slice gives no update, and the output order is
    // fixed.
    if (before.info != after.info) out.push_back(DeviceUpdate{after.info});
    if (before.battery != after.battery) out.push_back(DeviceUpdate{after.battery});
    if (before.anc != after.anc) out.push_back(DeviceUpdate{after.anc});
    if (before.eq != after.eq) out.push_back(DeviceUpdate{after.eq});
    if (before.multipoint != after.multipoint)
        out.push_back(DeviceUpdate{DeviceUpdate::Multipoint{after.multipoint}});
    if (before.streaming != after.streaming)
        out.push_back(DeviceUpdate{DeviceUpdate::Streaming{after.streaming}});
    if (before.prompt_volume != after.prompt_volume)
        out.push_back(DeviceUpdate{DeviceUpdate::PromptVolumeSlice{after.prompt_volume}});
    if (before.name != after.name) out.push_back(DeviceUpdate{DeviceUpdate::Name{after.name}});
    if (before.auracast != after.auracast) out.push_back(DeviceUpdate{after.auracast});
    return out;
}

std::vector<DeviceUpdate> DeviceState::begin_auracast_scan() {
    const DeviceState before = *this;
    // Clears old results before a scan; returns no update when sources and error were already
    // empty.
    auracast.sources.clear();
    auracast.error.reset();
    return diff(before, *this);
}

std::vector<DeviceUpdate> DeviceState::begin_auracast_join(const AuracastSource& source) {
    const DeviceState before = *this;
    auracast.error.reset();
    // Shows the chosen source as syncing at once, before any device status arrives.
    auracast.status =
        AuracastStatus{source.name, source.broadcast_id, source.address,
                       static_cast<std::uint8_t>(AuracastState::Syncing), source.address_type};
    return diff(before, *this);
}

std::vector<DeviceUpdate> DeviceState::begin_auracast_set_code() {
    const DeviceState before = *this;
    // Only the error is cleared before a code is sent.
    auracast.error.reset();
    return diff(before, *this);
}

namespace auracast {
void merge_source(std::vector<AuracastSource>& sources, AuracastSource source) {
    // A source is identified by broadcast id plus address, and a match is replaced in place.
    auto it = std::find_if(sources.begin(), sources.end(), [&](const AuracastSource& s) {
        return s.broadcast_id == source.broadcast_id && s.address == source.address;
    });
    if (it != sources.end())
        *it = std::move(source);
    else
        sources.push_back(std::move(source));
    // Strongest rssi first, so -40 comes before -70. The sort is stable, so sources with equal
    // rssi keep their order.
    std::stable_sort(
        sources.begin(), sources.end(),
        [](const AuracastSource& x, const AuracastSource& y) { return x.rssi > y.rssi; });
}
}  // namespace auracast

}  // namespace tovra::device
