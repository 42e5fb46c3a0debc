// Decoders of the features basic, music processing, audio curation and battery.

#include "bytes.hpp"
#include "text.hpp"
#include "tovra/protocol/events.hpp"

namespace tovra::protocol {

namespace {

// Wraps a decode error so it converts to Decoded<E>; the decoders use it for length and value
// failures, while a plain std::nullopt is returned for packets they do not map.
template <class E>
Decoded<E> fail(Error e) {
    return std::unexpected(e);
}

template <class E, class V>
Decoded<E> event(V&& v) {
    // The first std::in_place selects the success value of Decoded<E>, and the second constructs
    // the event inside that value from v.
    return Decoded<E>(std::in_place, std::in_place, std::forward<V>(v));
}

// The text up to the first zero byte (or the whole payload).
std::string text_until_nul(Bytes payload) {
    // Stops at the first zero byte, so 'A' 'B' 0 'C' yields the text of 'A' 'B'; a payload with no
    // zero byte, or an empty one, is taken whole.
    std::size_t len = 0;
    while (len < payload.size() && payload[len] != 0) {
        ++len;
    }
    return utf8_lossy(payload.first(len));
}

// A count byte m followed by m bytes; TooShort need m + 1 otherwise.
std::expected<std::vector<std::uint8_t>, Error> counted_list(Bytes payload) {
    if (payload.empty()) {
        return std::unexpected(Error::too_short(1, 0));
    }
    const std::size_t m = payload[0];
    // Needs m + 1 bytes: {2, 7, 9} gives {7, 9}, {3, 7} fails with need 4 and have 2, and {0}
    // gives an empty list; bytes after the m listed ones are ignored.
    if (payload.size() <= m) {
        return std::unexpected(Error::too_short(m + 1, payload.size()));
    }
    return std::vector<std::uint8_t>(payload.begin() + 1,
                                     payload.begin() + 1 + static_cast<std::ptrdiff_t>(m));
}

}  // namespace

namespace features::basic {

Decoded<BasicEvent> decode(PacketType type, std::uint8_t number, Bytes payload) {
    using E = BasicEvent;
    // Only notification number 0 is decoded, as a charger status from its first byte; other
    // notification numbers return nothing rather than an error.
    if (type == PacketType::notification) {
        if (number != 0) {
            return std::nullopt;
        }
        if (payload.empty()) {
            return fail<E>(Error::too_short(1, 0));
        }
        return event<E>(E::ChargerStatus{payload[0]});
    }
    // Packet types other than response and notification are not decoded by this feature.
    if (type != PacketType::response) {
        return std::nullopt;
    }
    switch (number) {
        case 0:
            if (payload.empty()) {
                return fail<E>(Error::too_short(1, 0));
            }
            return event<E>(E::ApiVersion{payload[0]});
        // Replies numbered 1 and 2 share one page parser; the flag passed with the page is true
        // only for number 1.
        case 1:
        case 2: {
            auto page = SupportedFeaturesPage::parse(payload);
            if (!page) {
                return fail<E>(page.error());
            }
            return event<E>(E::FeaturesPage{std::move(*page), number == 1});
        }
        case 3:
            return event<E>(E::SerialNumber{text_until_nul(payload)});
        case 4:
            return event<E>(E::Variant{text_until_nul(payload)});
        case 5:
            return event<E>(E::ApplicationVersion{text_until_nul(payload)});
        // An empty reply is accepted here and carries no feature byte, instead of failing as too
        // short.
        case 7:
            return event<E>(E::NotificationRegistered{
                payload.empty() ? std::nullopt : std::optional<std::uint8_t>(payload[0])});
        case 8:
            return event<E>(E::NotificationUnregistered{});
        // Replies 12 and 13 both carry a transport info record, so both go through
        // TransportInfo::parse.
        case 12:
        case 13: {
            auto info = TransportInfo::parse(payload);
            if (!info) {
                return fail<E>(info.error());
            }
            return event<E>(E::TransportInfo{*info});
        }
        // Unmapped reply numbers, such as 6, yield nothing rather than an error.
        default:
            return std::nullopt;
    }
}

}  // namespace features::basic

namespace features::music_processing {

Decoded<EqEvent> decode(PacketType type, std::uint8_t number, Bytes payload) {
    using E = EqEvent;
    const bool response = type == PacketType::response;
    const bool notification = type == PacketType::notification;
    const std::size_t n = payload.size();

    // Reply 0 and notification 0 carry the same enabled byte; only 0 and 1 are accepted, and
    // anything larger is malformed instead of being read as true.
    if ((response && number == 0) || (notification && number == 0)) {
        if (n == 0) {
            return fail<E>(Error::too_short(1, 0));
        }
        if (payload[0] > 1) {
            return fail<E>(Error::malformed(malformed::eq_state_unknown));
        }
        return event<E>(E::Enabled{payload[0] == 1});
    }
    // The current preset set arrives as reply 2 or as notification 1, with the same one-byte
    // layout.
    if ((response && number == 2) || (notification && number == 1)) {
        if (n == 0) {
            return fail<E>(Error::too_short(1, 0));
        }
        return event<E>(E::CurrentSet{payload[0]});
    }
    if (response && number == 1) {
        auto ids = counted_list(payload);
        if (!ids) {
            return fail<E>(ids.error());
        }
        return event<E>(E::Presets{std::move(*ids)});
    }
    if (notification && number == 2) {
        auto bands = counted_list(payload);
        if (!bands) {
            return fail<E>(bands.error());
        }
        return event<E>(E::UserSetChanged{std::move(*bands)});
    }
    if (response && number == 4) {
        if (n == 0) {
            return fail<E>(Error::too_short(1, 0));
        }
        return event<E>(E::BandCount{payload[0]});
    }
    if (response && number == 5) {
        // Without both header bytes the error asks for one byte more than present: n = 0 reports
        // need 1, n = 1 reports need 2.
        if (n < 2) {
            return fail<E>(Error::too_short(n + 1, n));
        }
        const std::uint8_t first = payload[0];
        const std::uint8_t last = payload[1];
        // Rejecting last < first keeps count at least 1, since the subtraction below is done in
        // size_t and would otherwise wrap.
        if (last < first) {
            return fail<E>(Error::malformed(malformed::end_band_before_start));
        }
        // Each band takes 7 bytes after the 2-byte header: bands 0..4 give count 5 and need 2 + 35
        // = 37 bytes; trailing bytes past that are ignored.
        const std::size_t count = std::size_t{last} - first + 1;
        const std::size_t need = 2 + 7 * count;
        if (n < need) {
            return fail<E>(Error::too_short(need, n));
        }
        E::Bands bands{first, last, {}};
        bands.bands.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Lengths were checked above, so each band parses.
            bands.bands.push_back(
                *Band::parse(static_cast<std::uint8_t>(first + i), payload.subspan(2 + 7 * i, 7)));
        }
        return event<E>(std::move(bands));
    }
    return std::nullopt;
}

}  // namespace features::music_processing

namespace features::audio_curation {

namespace {

// How a payload turns into the event value, and, through minimum_bytes, how many bytes it must
// have.
enum class Shape : std::uint8_t { none, ac_state, one, tri, two, five, mode, gain };

// One table entry: kind is cast to AcKind for the event, and a shape of none marks a number that
// is not decoded.
struct Row {
    std::uint8_t kind;
    Shape shape;
};

// Kind and shape by response number (0..47) and by notification number (0..24).
constexpr Row R(std::uint8_t kind, Shape shape) {
    return {kind, shape};
}
constexpr Row NONE{0, Shape::none};

// Indexed by response number; every kind present in both tables has the same shape in both, for
// example kind 2 is mode as reply 3 and as notification 1.
constexpr Row responses[48] = {
    R(0, Shape::ac_state),
    NONE,
    R(1, Shape::one),
    R(2, Shape::mode),
    NONE,  // 0..4
    R(3, Shape::gain),
    NONE,
    R(5, Shape::one),
    R(6, Shape::two),
    NONE,  // 5..9
    R(7, Shape::two),
    NONE,
    R(8, Shape::tri),
    R(9, Shape::one),
    NONE,  // 10..14
    R(10, Shape::one),
    NONE,
    R(11, Shape::five),
    R(12, Shape::two),
    NONE,  // 15..19
    R(13, Shape::two),
    NONE,
    R(14, Shape::tri),
    R(15, Shape::tri),
    NONE,  // 20..24
    R(17, Shape::tri),
    R(18, Shape::tri),
    NONE,
    R(19, Shape::one),
    NONE,  // 25..29
    R(20, Shape::tri),
    R(21, Shape::tri),
    NONE,
    R(4, Shape::gain),
    R(22, Shape::tri),  // 30..34
    R(23, Shape::tri),
    NONE,
    R(24, Shape::one),
    R(25, Shape::tri),
    R(26, Shape::tri),  // 35..39
    NONE,
    R(29, Shape::one),
    R(30, Shape::one),
    NONE,
    R(32, Shape::five),  // 40..44
    R(31, Shape::one),
    NONE,
    R(33, Shape::two),  // 45..47
};

// Indexed by notification number; kinds 16, 27 and 28 appear only here, while reply kinds such as
// 1 and 29 have no notification entry.
constexpr Row notifications[25] = {
    R(0, Shape::ac_state), R(2, Shape::mode), R(3, Shape::gain),
    R(6, Shape::two),      R(7, Shape::two),  // 0..4
    R(9, Shape::one),      R(10, Shape::one), R(11, Shape::five),
    R(12, Shape::two),     R(13, Shape::two),  // 5..9
    R(15, Shape::tri),     R(16, Shape::two), R(18, Shape::tri),
    R(19, Shape::one),     R(21, Shape::tri),  // 10..14
    R(4, Shape::gain),     R(23, Shape::tri), R(24, Shape::one),
    R(26, Shape::tri),     R(27, Shape::two),  // 15..19
    R(28, Shape::two),     R(30, Shape::one), R(32, Shape::five),
    R(31, Shape::one),     R(33, Shape::two),  // 20..24
};

// The fewest bytes a shape reads; for mode and gain this is the 4-byte minimum the records header
// gives for Mode and Gain, which decode relies on before dereferencing their parse results.
constexpr std::size_t minimum_bytes(Shape s) {
    switch (s) {
        case Shape::ac_state:
        case Shape::two:
            return 2;
        case Shape::five:
            return 5;
        case Shape::mode:
        case Shape::gain:
            return 4;
        default:
            return 1;
    }
}

}  // namespace

Decoded<AcEvent> decode(PacketType type, std::uint8_t number, Bytes payload) {
    Row row = NONE;
    // A number past either table, or any other packet type, leaves row as NONE and yields nothing.
    if (type == PacketType::response && number < std::size(responses)) {
        row = responses[number];
    } else if (type == PacketType::notification && number < std::size(notifications)) {
        row = notifications[number];
    }
    if (row.shape == Shape::none) {
        return std::nullopt;
    }
    const std::size_t min = minimum_bytes(row.shape);
    // Checked once for every shape: notification 7, a five-byte shape, with a 4-byte payload fails
    // with need 5 and have 4; extra bytes are ignored except by the Mode and Gain parsers.
    if (payload.size() < min) {
        return std::unexpected(Error::too_short(min, payload.size()));
    }
    AcEvent ev;
    ev.kind = static_cast<AcKind>(row.kind);
    switch (row.shape) {
        case Shape::ac_state:
            ev.value = AcStateValue{payload[0], TriState{payload[1]}};
            break;
        case Shape::one:
            ev.value = AcEvent::OneByte{payload[0]};
            break;
        case Shape::tri:
            ev.value = TriState{payload[0]};
            break;
        case Shape::two:
            ev.value = AcEvent::TwoBytes{payload[0], payload[1]};
            break;
        case Shape::five:
            ev.value =
                AcEvent::FiveBytes{payload[0], payload[1], payload[2], payload[3], payload[4]};
            break;
        case Shape::mode:
            ev.value = *Mode::parse(payload);
            break;
        case Shape::gain:
            ev.value = *Gain::parse(payload);
            break;
        case Shape::none:
            break;
    }
    // The explicit optional makes the success value of Decoded<AcEvent> hold the event.
    return std::optional<AcEvent>(std::move(ev));
}

}  // namespace features::audio_curation

namespace features::battery {

Decoded<BatteryEvent> decode(PacketType type, std::uint8_t number, Bytes payload) {
    using E = BatteryEvent;
    // Battery notifications are not decoded, only replies 0 and 1.
    if (type != PacketType::response) {
        return std::nullopt;
    }
    if (number == 0) {
        // The supported battery types are copied byte for byte; an empty reply gives an empty
        // list.
        return event<E>(E::Supported{{payload.begin(), payload.end()}});
    }
    if (number != 1) {
        return std::nullopt;
    }
    // Levels come as (battery type, level) pairs, so an odd length is malformed; an empty reply
    // gives no readings, and bytes 1, 64, 2, 80 give readings {1, 64} and {2, 80}.
    if (payload.size() % 2 != 0) {
        return fail<E>(Error::malformed(malformed::battery_levels_odd));
    }
    E::Levels levels;
    levels.readings.reserve(payload.size() / 2);
    for (std::size_t i = 0; i < payload.size(); i += 2) {
        levels.readings.push_back({payload[i], payload[i + 1]});
    }
    return event<E>(std::move(levels));
}

}  // namespace features::battery

}  // namespace tovra::protocol
