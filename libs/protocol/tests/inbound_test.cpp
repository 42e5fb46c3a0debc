/*
 * Checks decode_inbound, which turns one received GaiaPacket into device events. These cover
 * legacy API replies, V3 errors and acknowledgements, and typed events for the basic,
 * music-processing, battery, multipoint and audio-curation features. Packets that are passed
 * through become Unknown, and payloads that can't be parsed become Malformed, which carries the
 * original packet. The helpers expect exactly one event per packet and pull nested variant
 * alternatives out by recording gtest failures rather than throwing. The audio-curation part is
 * table driven: each row gives the feature 8 response and notification numbers and a payload
 * shape, and every unlisted number is checked too.
 */
#include <gtest/gtest.h>

#include "tovra/protocol/events.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra::protocol {
namespace {

using B = std::vector<std::uint8_t>;
using DE = DeviceEvent;

// Records and events are plain values the device model can hold, copy and compare.
static_assert(
    std::is_default_constructible_v<DeviceEvent> && std::is_default_constructible_v<PacketKey> &&
    std::is_default_constructible_v<BasicEvent> && std::is_default_constructible_v<EqEvent> &&
    std::is_default_constructible_v<AcEvent> && std::is_default_constructible_v<StatsEvent> &&
    std::is_default_constructible_v<TovraEvent> && std::is_default_constructible_v<BatteryEvent>);

// Expects exactly one event. If the result is empty it returns a default event, so the failing
// test goes on instead of calling front() on an empty vector.
DeviceEvent only(const GaiaPacket& p) {
    auto events = decode_inbound(p);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? DeviceEvent{} : std::move(events.front());
}

DeviceEvent v3(std::uint16_t command, B payload) {
    return only(v3_packet(command, std::move(payload)));
}

// Returns alternative T of the event, or a default T after recording a failure that shows the
// actual variant index.
template <class T>
T as(const DeviceEvent& e) {
    const T* t = std::get_if<T>(&e.value);
    EXPECT_NE(t, nullptr) << "event variant " << e.value.index();
    return t ? *t : T{};
}

// Does a two-level lookup for feature events that wrap their own variant, such as BasicEvent or
// EqEvent.
template <class Outer, class T>
T inner(const DeviceEvent& e) {
    const Outer o = as<Outer>(e);
    const T* t = std::get_if<T>(&o.value);
    EXPECT_NE(t, nullptr) << "inner variant " << o.value.index();
    return t ? *t : T{};
}

// Malformed events must echo the packet's vendor, command and payload unchanged, and only the
// error is returned for comparison.
Error malformed_error(const DeviceEvent& e, const GaiaPacket& p) {
    const auto m = as<DE::Malformed>(e);
    EXPECT_EQ(m.vendor_id, p.vendor_id);
    EXPECT_EQ(m.command_id, p.command_id);
    EXPECT_EQ(m.payload, p.payload);
    return m.error;
}

Error malformed_v3(std::uint16_t command, B payload) {
    const auto p = v3_packet(command, std::move(payload));
    return malformed_error(only(p), p);
}

// For vendor 0x000A reply 0x8300, the first payload byte is a status. Status 0 followed by three
// bytes gives version 1.2.3. A non-zero status gives a refusal that names request 0x0300, which is
// the reply id without bit 15.
TEST(Inbound, LegacyApiVersion) {
    const auto ack = [](B payload) { return GaiaPacket{std::move(payload), 0x000A, 0x8300}; };
    EXPECT_EQ(as<DE::LegacyApiVersion>(only(ack({0, 1, 2, 3}))), (DE::LegacyApiVersion{1, 2, 3}));
    EXPECT_EQ(as<DE::LegacyApiRefused>(only(ack({5}))), (DE::LegacyApiRefused{0x0300, 5}));
    EXPECT_EQ(malformed_error(only(ack({0, 1})), ack({0, 1})), Error::too_short(4, 2));
    EXPECT_EQ(malformed_error(only(ack({})), ack({})), Error::too_short(1, 0));

    // A request id, a different reply id and a foreign vendor are all passed on as Unknown.
    for (const GaiaPacket& p : {GaiaPacket{{1}, 0x000A, 0x0300}, GaiaPacket{{1}, 0x000A, 0x8301},
                                GaiaPacket{{0, 1, 2, 3}, 0x0001, 0x8300}}) {
        EXPECT_EQ(as<DE::Unknown>(only(p)).packet, p);
    }
}

TEST(Inbound, ErrorsAcksAndUnknowns) {
    // 0x0B83 is feature 5, error type, number 3, so the error keys to (5, 3). Status byte 6 is
    // named incorrect_state, and an empty payload gives raw 0xFF.
    EXPECT_EQ(as<DE::V3Error>(v3(0x0B83, {6})), (DE::V3Error{PacketKey::v3(5, 3), V3Status{6}}));
    EXPECT_EQ(as<DE::V3Error>(v3(0x0B83, {6})).status.name(), "incorrect_state");
    EXPECT_EQ(as<DE::V3Error>(v3(0x0B83, {})).status.raw, 0xFF);
    EXPECT_EQ(as<DE::V3Error>(v3(0xFFFF, {})).key, PacketKey::v3(127, 127));

    // Unclaimed responses of the decoded features acknowledge a set command.
    const std::pair<std::uint16_t, PacketKey> acks[] = {
        {0x0B03, PacketKey::v3(5, 3)},  // SET_EQ_SET
        {0x0F00, PacketKey::v3(7, 0)},  // SET_MULTIPOINT
        {0x1101, PacketKey::v3(8, 1)},  // SET_AC_STATE
        {0x0106, PacketKey::v3(0, 6)},   {0x1903, PacketKey::v3(12, 3)},
        {0x1B02, PacketKey::v3(13, 2)},  {0x3F01, PacketKey::v3(31, 1)},  // SET_PROMPT_VOLUME
        {0x3F0E, PacketKey::v3(31, 14)},                                  // SET_NAME
    };
    // Each response id with no decoder of its own gives an Ack keyed by feature and number, with
    // the type bits dropped.
    for (const auto& [command, key] : acks) {
        EXPECT_EQ(as<DE::Ack>(v3(command, {})).key, key) << std::hex << command;
    }
    // Upgrade replies, unknown features (ids up to 127), headset commands and unclaimed
    // notifications are passed on whole.
    for (std::uint16_t command : {0x0D00, 0x1300, 0x4100, 0x7F00, 0xFF00, 0xFF7F, 0x0A03, 0x3E01,
                                  0x0E81, 0x1A80, 0x1880, 0x3E86}) {
        // Every packet gets the same two-byte payload so the whole packet can be compared.
        const auto p = v3_packet(command, {1, 2});
        EXPECT_EQ(as<DE::Unknown>(only(p)).packet, p) << std::hex << command;
    }
}

TEST(Inbound, Basic) {
    using E = BasicEvent;
    // Feature 0 response 0 carries the API version and notification 0 (0x0080) the charger status.
    // Both need one byte.
    EXPECT_EQ((inner<E, E::ApiVersion>(v3(0x0100, {3})).value), 3);
    EXPECT_EQ(malformed_v3(0x0100, {}), Error::too_short(1, 0));
    EXPECT_EQ((inner<E, E::ChargerStatus>(v3(0x0080, {1})).value), 1);
    EXPECT_EQ(malformed_v3(0x0080, {}), Error::too_short(1, 0));

    // A page is a more-pages flag followed by (feature, version) byte pairs. 0x0101 is the first
    // page and 0x0102 a later one, and a trailing feature id with no version is malformed.
    const auto first = inner<E, E::FeaturesPage>(v3(0x0101, {1, 0, 1, 5, 2}));
    EXPECT_TRUE(first.first);
    EXPECT_TRUE(first.page.more);
    EXPECT_EQ(first.page.features, (std::vector<FeatureVersion>{{0, 1}, {5, 2}}));
    EXPECT_FALSE((inner<E, E::FeaturesPage>(v3(0x0102, {0})).first));
    EXPECT_EQ(malformed_v3(0x0102, {1, 0}), Error::malformed(malformed::dangling_feature_id));

    // Text fields stop at the first NUL, so the 'C' after it is dropped.
    EXPECT_EQ((inner<E, E::SerialNumber>(v3(0x0103, {'A', 'B', 0, 'C'})).text), "AB");
    EXPECT_EQ((inner<E, E::Variant>(v3(0x0104, {})).text), "");
    // Invalid UTF-8 is replaced with U+FFFD. 0xC3 followed by '(' is not a valid sequence, and the
    // cut-off E2 82 becomes one more replacement.
    EXPECT_EQ(
        (inner<E, E::ApplicationVersion>(v3(0x0105, {'v', '3', 0xC3, 0x28, 0xE2, 0x82})).text),
        "v3\xEF\xBF\xBD(\xEF\xBF\xBD");
    // The feature byte in the registration reply is optional.
    EXPECT_EQ((inner<E, E::NotificationRegistered>(v3(0x0107, {8})).feature), 8);
    EXPECT_EQ((inner<E, E::NotificationRegistered>(v3(0x0107, {})).feature), std::nullopt);
    inner<E, E::NotificationUnregistered>(v3(0x0108, {}));
    // Transport info is a key byte and a big-endian 32-bit value, so 0 0 1 0 reads as 256. Both
    // 0x010C and 0x010D decode this way, and 4 bytes fall short of the 5 needed.
    EXPECT_EQ((inner<E, E::TransportInfo>(v3(0x010C, {3, 0, 0, 1, 0})).info),
              (TransportInfo{3, 256}));
    EXPECT_EQ((inner<E, E::TransportInfo>(v3(0x010D, {7, 0, 0, 0, 4})).info),
              (TransportInfo{7, 4}));
    EXPECT_EQ(malformed_v3(0x010C, {7, 0, 0, 0}), Error::too_short(5, 4));
}

TEST(Inbound, MusicProcessing) {
    using E = EqEvent;
    // For feature 5, the enabled state arrives as response 0x0B00 or notification 0x0A80. Values
    // other than 0 and 1 are malformed.
    EXPECT_TRUE((inner<E, E::Enabled>(v3(0x0B00, {1})).on));
    EXPECT_FALSE((inner<E, E::Enabled>(v3(0x0A80, {0})).on));
    EXPECT_EQ(malformed_v3(0x0B00, {2}), Error::malformed(malformed::eq_state_unknown));
    EXPECT_EQ(malformed_v3(0x0A80, {}), Error::too_short(1, 0));

    // Presets are a count followed by that many ids. Bytes after them are ignored, and missing
    // ones give too_short(count + 1, size).
    EXPECT_EQ((inner<E, E::Presets>(v3(0x0B01, {3, 1, 2, 63, 9})).ids), (B{1, 2, 63}));
    EXPECT_EQ(malformed_v3(0x0B01, {3, 1, 2}), Error::too_short(4, 3));
    EXPECT_EQ((inner<E, E::CurrentSet>(v3(0x0B02, {63})).set), 63);
    EXPECT_EQ((inner<E, E::CurrentSet>(v3(0x0A81, {5})).set), 5);
    EXPECT_EQ((inner<E, E::BandCount>(v3(0x0B04, {10})).count), 10);
    // The user-set change notification returns the bytes after the first one as bands, so a lone
    // byte gives none.
    EXPECT_EQ((inner<E, E::UserSetChanged>(v3(0x0A82, {2, 4, 7})).bands), (B{4, 7}));
    EXPECT_EQ((inner<E, E::UserSetChanged>(v3(0x0A82, {0})).bands), B{});
    EXPECT_EQ(malformed_v3(0x0A82, {}), Error::too_short(1, 0));

    // Two bands: 1 kHz, q 1.0, filter 3, gain −2 dB; 16 kHz, q 0.5, gain +1.5 dB.
    const B band0{0x03, 0xE8, 0x10, 0x00, 0x03, 0xFF, 0x88};
    const B band1{0x3E, 0x80, 0x08, 0x00, 0x01, 0x00, 0x5A};
    B payload{0, 1};
    payload.insert(payload.end(), band0.begin(), band0.end());
    payload.insert(payload.end(), band1.begin(), band1.end());
    payload.push_back(0xEE);  // ignored
    // Each 7-byte band is a u16 frequency, a u16 raw q, a filter byte and a signed i16 gain in
    // 1/60 dB. The raw q is divided by 4096, so 0x1000 gives 1.0 and 0x0800 gives 0.5. For gain,
    // 0xFF88 = −120 gives −2.0 and 0x005A = 90 gives 1.5.
    const auto bands = inner<E, E::Bands>(v3(0x0B05, payload));
    EXPECT_EQ(bands.first, 0);
    EXPECT_EQ(bands.last, 1);
    ASSERT_EQ(bands.bands.size(), 2u);
    EXPECT_EQ(bands.bands[0], (Band{0, 1000, 1.0f, 0x1000, 3, -2.0f, -120}));
    EXPECT_EQ(bands.bands[1], (Band{1, 16000, 0.5f, 0x0800, 1, 1.5f, 90}));

    // last before first is malformed. first 0 and last 1 need 2 + 2×7 = 16 bytes, so 12 bytes
    // fail.
    EXPECT_EQ(malformed_v3(0x0B05, {2, 1}), Error::malformed(malformed::end_band_before_start));
    B short_payload{0, 1};
    short_payload.resize(12);
    EXPECT_EQ(malformed_v3(0x0B05, short_payload), Error::too_short(16, 12));
    EXPECT_EQ(malformed_v3(0x0B05, {}), Error::too_short(1, 0));
    EXPECT_EQ(malformed_v3(0x0B05, {0}), Error::too_short(2, 1));
    EXPECT_EQ(as<DE::Ack>(v3(0x0B06, {})).key, PacketKey::v3(5, 6));  // SET_USER_SET_GAINS
}

TEST(Inbound, BandAndGainRecords) {
    // A band record is 7 bytes. i16_at reads a big-endian signed value at an offset and needs
    // offset + 2 bytes.
    EXPECT_EQ(Band::parse(0, B(6, 0)).error(), Error::too_short(7, 6));
    EXPECT_EQ(i16_at(B{0xFF, 0x9C}, 0), -100);
    EXPECT_EQ(i16_at(B{0xFF, 0x9C}, 1).error(), Error::too_short(3, 2));

    // In a mode record, byte 0 is the mode and byte 1 the mode type, followed by tri-states. A
    // tri-state of 1 reads as on, and 7 keeps its raw value as other. tri4 and tri5 are absent in
    // a 4-byte record and present in a 6-byte one. Mode type 3 is recognised but 9 is not.
    const auto mode = Mode::parse(B{2, 3, 1, 7});
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->mode_type.type(), 3);
    EXPECT_EQ(mode->tri2.value(), TriState::Value::on);
    EXPECT_EQ(mode->tri3.value(), TriState::Value::other);
    EXPECT_EQ(mode->tri3.raw, 7);
    EXPECT_FALSE(mode->tri4);
    EXPECT_FALSE(mode->tri5);
    const auto longer = Mode::parse(B{2, 9, 0, 0, 0, 1});
    EXPECT_EQ(longer->mode_type.type(), std::nullopt);
    EXPECT_EQ(longer->tri4, TriState{0});
    EXPECT_EQ(longer->tri5, TriState{1});

    // A 14-byte gain parses with no detail. At 15 bytes, the detail takes bytes 4–6 raw and four
    // big-endian signed values in tenths from byte 7, so 0x8000 = −32768 gives −3276.8.
    const auto short_gain = Gain::parse(B{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    ASSERT_TRUE(short_gain);
    EXPECT_FALSE(short_gain->detail);
    const auto gain =
        Gain::parse(B{1, 2, 3, 4, 5, 6, 7, 0x00, 0x64, 0xFF, 0x9C, 0x00, 0x00, 0x80, 0x00});
    ASSERT_TRUE(gain && gain->detail);
    EXPECT_EQ(gain->mode_type.type(), 2);
    EXPECT_EQ(gain->detail->bytes, (std::array<std::uint8_t, 3>{5, 6, 7}));
    EXPECT_EQ(gain->detail->values, (std::array<float, 4>{10.0f, -10.0f, 0.0f, -3276.8f}));
}

TEST(Inbound, BatteryAndMultipoint) {
    using E = BatteryEvent;
    // Battery levels are (type, level) pairs, so an odd byte count is malformed.
    EXPECT_EQ((inner<E, E::Supported>(v3(0x1B00, {0, 1})).types), (B{0, 1}));
    EXPECT_EQ((inner<E, E::Supported>(v3(0x1B00, {})).types), B{});
    EXPECT_EQ((inner<E, E::Levels>(v3(0x1B01, {0, 100, 1, 50})).readings),
              (std::vector<BatteryReading>{{0, 100}, {1, 50}}));
    EXPECT_EQ(malformed_v3(0x1B01, {0, 100, 1}), Error::malformed(malformed::battery_levels_odd));

    // Multipoint state is feature 7 notification 0, and only 0 and 1 are accepted.
    EXPECT_TRUE(as<DE::Multipoint>(v3(0x0E80, {1})).enabled);
    EXPECT_FALSE(as<DE::Multipoint>(v3(0x0E80, {0})).enabled);
    EXPECT_EQ(malformed_v3(0x0E80, {2}), Error::malformed(malformed::multipoint_unknown));
    EXPECT_EQ(malformed_v3(0x0E80, {}), Error::too_short(1, 0));
}

// The audio-curation table: kind, response number, notification number (−1: none), shape.
enum Shape { ac_state, one, tri, two, five, mode, gain };
// Rows go in AcKind enumerator order, since kind is cast straight to AcKind.
struct AcRow {
    int kind, response, notification;
    Shape shape;
};
constexpr AcRow ac_table[] = {
    {0, 0, 0, ac_state}, {1, 2, -1, one},   {2, 3, 1, mode},   {3, 5, 2, gain},
    {4, 33, 15, gain},   {5, 7, -1, one},   {6, 8, 3, two},    {7, 10, 4, two},
    {8, 12, -1, tri},    {9, 13, 5, one},   {10, 15, 6, one},  {11, 17, 7, five},
    {12, 18, 8, two},    {13, 20, 9, two},  {14, 22, -1, tri}, {15, 23, 10, tri},
    {16, -1, 11, two},   {17, 25, -1, tri}, {18, 26, 12, tri}, {19, 28, 13, one},
    {20, 30, -1, tri},   {21, 31, 14, tri}, {22, 34, -1, tri}, {23, 35, 16, tri},
    {24, 37, 17, one},   {25, 38, -1, tri}, {26, 39, 18, tri}, {27, -1, 19, two},
    {28, -1, 20, two},   {29, 41, -1, one}, {30, 42, 21, one}, {31, 45, 23, one},
    {32, 44, 22, five},  {33, 47, 24, two},
};

// Gives the fewest payload bytes each shape needs. One byte fewer must give too_short(min, min −
// 1).
std::size_t minimum(Shape s) {
    switch (s) {
        case ac_state:
        case two:
            return 2;
        case five:
            return 5;
        case mode:
        case gain:
            return 4;
        default:
            return 1;
    }
}

// Builds the event expected from a payload of exactly the shape's length, using Mode::parse and
// Gain::parse for the structured shapes.
AcEvent expected_ac(const AcRow& row, const B& p) {
    AcEvent e;
    e.kind = static_cast<AcKind>(row.kind);
    switch (row.shape) {
        case ac_state:
            e.value = AcStateValue{p[0], TriState{p[1]}};
            break;
        case one:
            e.value = AcEvent::OneByte{p[0]};
            break;
        case tri:
            e.value = TriState{p[0]};
            break;
        case two:
            e.value = AcEvent::TwoBytes{p[0], p[1]};
            break;
        case five:
            e.value = AcEvent::FiveBytes{p[0], p[1], p[2], p[3], p[4]};
            break;
        case mode:
            e.value = *Mode::parse(p);
            break;
        case gain:
            e.value = *Gain::parse(p);
            break;
    }
    return e;
}

TEST(Inbound, AudioCurationTable) {
    // Sized one past the largest response number (47) and notification number (24) in the table.
    bool claimed_response[48] = {};
    bool claimed_notification[25] = {};
    for (const auto& row : ac_table) {
        for (const auto& [type, number] : {std::pair{PacketType::response, row.response},
                                           std::pair{PacketType::notification, row.notification}}) {
            if (number < 0) {
                continue;
            }
            (type == PacketType::response ? claimed_response : claimed_notification)[number] = true;
            // For example, kind 3 response 5 gives (8 << 9) | 0x100 | 5 = 0x1105.
            const auto command = v3_command_id(8, type, static_cast<std::uint8_t>(number));
            SCOPED_TRACE(testing::Message()
                         << "kind " << row.kind << " command 0x" << std::hex << command);
            const std::size_t min = minimum(row.shape);
            B payload;
            // The payload is first byte 1, then 0x21, 0x22 and so on. It is built one byte too
            // long and cut back to min.
            for (std::size_t i = 0; i < min + 1; ++i) {
                payload.push_back(static_cast<std::uint8_t>(i == 0 ? 1 : 0x20 + i));
            }
            payload.resize(min);
            EXPECT_EQ(as<AcEvent>(v3(command, payload)), expected_ac(row, payload));
            payload.push_back(0x77);  // one byte beyond the shape is ignored
            EXPECT_EQ(as<AcEvent>(v3(command, payload)).kind, static_cast<AcKind>(row.kind));
            payload.resize(min - 1);
            EXPECT_EQ(malformed_v3(command, payload), Error::too_short(min, min - 1));
        }
    }
    // Every other response is an acknowledgement; every other notification is unknown.
    for (std::uint8_t n = 0; n < 128; ++n) {
        if (n >= 48 || !claimed_response[n]) {
            EXPECT_TRUE(std::holds_alternative<DE::Ack>(
                v3(v3_command_id(8, PacketType::response, n), {}).value))
                << int(n);
        }
        if (n >= 25 || !claimed_notification[n]) {
            EXPECT_TRUE(std::holds_alternative<DE::Unknown>(
                v3(v3_command_id(8, PacketType::notification, n), {1, 2, 3, 4, 5}).value))
                << int(n);
        }
    }
    // Named kinds used by the device model.
    const auto current = as<AcEvent>(v3(0x1081, {2, 1, 0, 1}));
    EXPECT_EQ(current.kind, AcKind::CurrentMode);
    EXPECT_EQ(std::get<Mode>(current.value).mode, 2);
    EXPECT_FALSE(std::get<Mode>(current.value).tri4);
    EXPECT_EQ(malformed_v3(0x1103, {2, 1, 0}), Error::too_short(4, 3));
    EXPECT_EQ(as<AcEvent>(v3(0x1112, {0, 4})).kind, AcKind::LeakthroughGainStep);
}

}  // namespace
}  // namespace tovra::protocol
