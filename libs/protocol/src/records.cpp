/*
 * Decodes the payloads of headset responses and notifications into plain record structs. Each
 * parse checks its minimum length first and returns an Error rather than reading past the span.
 * Text fields go through utf8_lossy, so a bad byte never fails a parse. Paged replies (supported
 * features, statistics) carry a more flag. SupportedFeatures::merge folds successive feature pages
 * together, and StatisticsPage::next_request builds the follow-up request from the last id seen,
 * so a caller repeats the request until it returns nothing.
 */
#include "tovra/protocol/records.hpp"

#include <algorithm>

#include "bytes.hpp"
#include "text.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra::protocol {

// Reads a signed 16-bit field at offset by reinterpreting the be16 result. The size test comes
// first so that size - 2 cannot wrap: with 5 bytes, offset 3 reads bytes 3 and 4, while offset 4
// reports too_short(6, 5).
std::expected<std::int16_t, Error> i16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (bytes.size() < 2 || offset > bytes.size() - 2) {
        return std::unexpected(Error::too_short(offset + 2, bytes.size()));
    }
    return static_cast<std::int16_t>(be16(bytes, offset));
}

std::expected<SupportedFeaturesPage, Error> SupportedFeaturesPage::parse(
    std::span<const std::uint8_t> payload) {
    if (payload.empty()) {
        return std::unexpected(Error::too_short(1, 0));
    }
    // After the flag byte the rest must be whole (id, version) pairs, so an even total means one
    // byte is left over: 5 bytes give two pairs, 4 bytes are malformed, and a single byte is a
    // flag with no features.
    if (payload.size() % 2 == 0) {
        return std::unexpected(Error::malformed(malformed::dangling_feature_id));
    }
    SupportedFeaturesPage page;
    // Only exactly 1 sets more; any other value reads as the last page.
    page.more = payload[0] == 1;
    page.features.reserve(payload.size() / 2);
    for (std::size_t i = 1; i + 1 < payload.size(); i += 2) {
        page.features.push_back({payload[i], payload[i + 1]});
    }
    return page;
}

bool SupportedFeatures::supports(std::uint8_t id) const {
    return version_of(id).has_value();
}

// Linear scan; if an id appears twice, the first entry's version is returned.
std::optional<std::uint8_t> SupportedFeatures::version_of(std::uint8_t id) const {
    for (const auto& f : features) {
        if (f.id == id) {
            return f.version;
        }
    }
    return std::nullopt;
}

// Folds one page into the list: a known id takes the page's version and an unknown one is
// appended. The order of first appearance is kept, and a duplicate id inside one page ends with
// its last version.
void SupportedFeatures::merge(std::span<const FeatureVersion> page) {
    for (const auto& entry : page) {
        auto it = std::find_if(features.begin(), features.end(),
                               [&](const FeatureVersion& f) { return f.id == entry.id; });
        if (it != features.end()) {
            it->version = entry.version;
        } else {
            features.push_back(entry);
        }
    }
}

// Seven-byte layout: frequency at 0-1, raw Q at 2-3, filter type at 4 and signed raw gain at 5-6;
// bytes past the seventh are ignored.
std::expected<Band, Error> Band::parse(std::uint8_t index, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 7) {
        return std::unexpected(Error::too_short(7, bytes.size()));
    }
    Band band;
    band.index = index;
    band.frequency = be16(bytes, 0);
    band.q_raw = be16(bytes, 2);
    // Q is fixed point with 4096 per unit: raw 4096 gives 1.0 and raw 2048 gives 0.5.
    band.q = static_cast<float>(band.q_raw) / 4096.0f;
    band.filter = bytes[4];
    band.gain_raw = static_cast<std::int16_t>(be16(bytes, 5));
    // Gain is in sixtieths of a dB, the same scale set_user_set_gains_req writes: raw -360 gives
    // -6.0 dB.
    band.gain_db = static_cast<float>(band.gain_raw) / 60.0f;
    return band;
}

std::expected<Mode, Error> Mode::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::unexpected(Error::too_short(4, bytes.size()));
    }
    Mode m;
    m.mode = bytes[0];
    m.mode_type = ModeType{bytes[1]};
    m.tri2 = TriState{bytes[2]};
    m.tri3 = TriState{bytes[3]};
    // The fifth and sixth bytes are optional; when they are absent, tri4 and tri5 keep the value a
    // default Mode starts with.
    if (bytes.size() >= 5) {
        m.tri4 = TriState{bytes[4]};
    }
    if (bytes.size() >= 6) {
        m.tri5 = TriState{bytes[5]};
    }
    return m;
}

std::expected<Gain, Error> Gain::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::unexpected(Error::too_short(4, bytes.size()));
    }
    Gain g;
    // The first four bytes are kept verbatim in raw, so mode_type (byte 1) appears in both places.
    std::copy_n(bytes.begin(), 4, g.raw.begin());
    g.mode_type = ModeType{bytes[1]};
    // The detail block needs all 15 bytes: three opaque bytes at 4-6, then four signed 16-bit
    // values at 7, 9, 11 and 13, each in tenths, so raw -25 becomes -2.5. A shorter payload leaves
    // detail unset.
    if (bytes.size() >= 15) {
        Detail d;
        std::copy_n(bytes.begin() + 4, 3, d.bytes.begin());
        for (std::size_t i = 0; i < 4; ++i) {
            d.values[i] =
                static_cast<float>(static_cast<std::int16_t>(be16(bytes, 7 + 2 * i))) / 10.0f;
        }
        g.detail = d;
    }
    return g;
}

std::expected<StatisticsPage, Error> StatisticsPage::parse(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    if (n == 0) {
        return std::unexpected(Error::too_short(1, 0));
    }
    // A page needs the flag byte and a 16-bit category; an empty payload and a 1-2 byte payload
    // report different minimums.
    if (n < 3) {
        return std::unexpected(Error::too_short(3, n));
    }
    StatisticsPage page;
    // Unlike the feature page, any nonzero flag means more pages follow.
    page.more = payload[0] != 0;
    page.category = be16(payload, 1);
    // With six or more bytes, the first entry header sits at 3-5; a payload of up to five bytes
    // carries no entries.
    if (n <= 5) {
        return page;
    }
    page.values.reserve((n - 3) / 3);  // an entry takes at least 3 bytes
    std::uint8_t last_accepted = 0;
    std::size_t at = 3;
    while (true) {
        // An entry needs its id, kind and length bytes; the loop condition below guarantees them.
        const std::uint8_t id = payload[at];
        const std::uint8_t kind = payload[at + 1];
        const std::size_t len = payload[at + 2];
        const std::size_t value_at = at + 3;
        const std::size_t end = value_at + len;
        // Ids must strictly rise. An entry whose id is not above the last accepted one is skipped,
        // and since last_accepted starts at 0, an id of 0 is never kept.
        if (id > last_accepted) {
            StatValue v;
            // A value running past the payload is dropped, but the entry is still kept with an
            // empty value, so it still counts for last_id.
            if (len > 0 && end <= n) {
                v.value.assign(payload.begin() + static_cast<std::ptrdiff_t>(value_at),
                               payload.begin() + static_cast<std::ptrdiff_t>(end));
            }
            v.category = page.category;
            v.id = id;
            v.kind = kind;
            page.values.push_back(std::move(v));
            last_accepted = id;
        }
        // Stops once the value reaches the end or fewer than 3 bytes remain for another header:
        // with n = 10, an entry at 3 with len 2 ends at 8, and the 2 trailing bytes are ignored.
        if (end >= n || n - end < 3) {
            break;
        }
        at = end;
    }
    return page;
}

// Returns the highest accepted id, or 0 for an empty page; because parse keeps ids rising, this is
// the id of the last value.
std::uint8_t StatisticsPage::last_id() const {
    std::uint8_t last = 0;
    for (const auto& v : values) {
        last = std::max(last, v.id);
    }
    return last;
}

// A further request is built only when the page says more follow and at least one entry with a
// nonzero id was kept. It asks for the same category after that id.
std::optional<GaiaPacket> StatisticsPage::next_request() const {
    const std::uint8_t last = last_id();
    if (values.empty() || last == 0 || !more) {
        return std::nullopt;
    }
    return get_all_statistics_in_category_req(category, last);
}

// Same walk as StatisticsPage::parse, but each entry carries its own 16-bit category before id,
// kind and length, giving a 5-byte header. Byte 0 is skipped unread, and ids are not filtered for
// order.
std::expected<std::vector<StatValue>, Error> parse_statistics_values(
    std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    if (n == 0) {
        return std::unexpected(Error::too_short(1, 0));
    }
    std::vector<StatValue> values;
    // One header at 1-5 needs at least six bytes; smaller payloads give an empty list rather than
    // an error.
    if (n <= 5) {
        return values;
    }
    values.reserve((n - 1) / 5);  // an entry takes at least 5 bytes
    std::size_t at = 1;
    while (true) {
        const std::uint16_t category = be16(payload, at);
        const std::uint8_t id = payload[at + 2];
        const std::uint8_t kind = payload[at + 3];
        const std::size_t len = payload[at + 4];
        const std::size_t value_at = at + 5;
        const std::size_t end = value_at + len;
        StatValue v;
        if (len > 0 && end <= n) {
            v.value.assign(payload.begin() + static_cast<std::ptrdiff_t>(value_at),
                           payload.begin() + static_cast<std::ptrdiff_t>(end));
        }
        v.category = category;
        v.id = id;
        v.kind = kind;
        values.push_back(std::move(v));
        // Stops when the value reaches the end or fewer than 5 bytes remain for a header.
        if (end >= n || n - end < 5) {
            break;
        }
        at = end;
    }
    return values;
}

// Picks the known ids from a statistics list. A later value with the same id overwrites an earlier
// one, and unknown ids are ignored.
StreamingStats StreamingStats::from_values(std::span<const StatValue> values) {
    StreamingStats s;
    for (const auto& v : values) {
        const auto& b = v.value;
        switch (v.id) {
            case 1:
                if (!b.empty()) {
                    // Codec values outside 1-7 become 0. An empty value leaves codec as it was,
                    // whereas the fields below are reset to nullopt by an empty or short value.
                    s.codec = (b[0] >= 1 && b[0] <= 7) ? b[0] : 0;
                }
                break;
            case 2:
                s.lossless = b.empty() ? std::nullopt : std::optional<bool>(b[0] != 0);
                break;
            case 3:
                // Bitrate needs four bytes, and rssi and link quality need two each; extra bytes
                // are ignored, and rssi is read as signed.
                s.bitrate = b.size() >= 4 ? std::optional<std::uint32_t>(be32(b, 0)) : std::nullopt;
                break;
            case 4:
                s.rssi = b.size() >= 2
                             ? std::optional<std::int16_t>(static_cast<std::int16_t>(be16(b, 0)))
                             : std::nullopt;
                break;
            case 5:
                s.link_quality =
                    b.size() >= 2 ? std::optional<std::uint16_t>(be16(b, 0)) : std::nullopt;
                break;
            default:
                break;
        }
    }
    return s;
}

// Returns a copy with current_db clamped into [min_db, max(min_db, max_db)]. With min -30 and max
// 0, 5 gives 0 and -40 gives -30; if max_db is below min_db, the result is min_db.
PromptVolume PromptVolume::with_current(std::int8_t value) const {
    PromptVolume p = *this;
    if (value < min_db) {
        p.current_db = min_db;
    } else {
        p.current_db = std::min(value, std::max(min_db, max_db));
    }
    return p;
}

namespace {

// Copies six bytes from at; the caller must have checked that they exist.
BtAddress address_at(std::span<const std::uint8_t> b, std::size_t at) {
    BtAddress a{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 6, a.begin());
    return a;
}

// L bytes from `at`, cut to the bytes present.
std::string name_at(std::span<const std::uint8_t> b, std::size_t at, std::size_t len) {
    // A start past the end yields an empty name rather than an error, and a length running past
    // the end is cut: len 10 with 4 bytes left decodes 4 bytes.
    if (at >= b.size()) {
        return {};
    }
    return utf8_lossy(b.subspan(at, std::min(len, b.size() - at)));
}

}  // namespace

// Layout from offset: state, 24-bit broadcast id, address type, a 6-byte address ending at offset
// + 10, then an optional name length byte at offset + 11 with the name after it.
std::expected<AuracastStatus, Error> AuracastStatus::parse_at(std::span<const std::uint8_t> payload,
                                                              std::size_t offset) {
    const std::size_t n = payload.size();
    if (n < offset + 11) {
        return std::unexpected(Error::too_short(offset + 11, n));
    }
    AuracastStatus s;
    const std::uint8_t state = payload[offset];
    // States above 5 are mapped to 0.
    s.state = state <= 5 ? state : 0;
    s.broadcast_id = be24(payload, offset + 1);
    s.address_type = payload[offset + 4];
    s.address = address_at(payload, offset + 5);
    // The name is read only when its length byte is present; a name cut short by the payload is
    // truncated, not an error.
    if (n > offset + 11) {
        s.name = name_at(payload, offset + 12, payload[offset + 11]);
    }
    return s;
}

// Layout from offset: max prefix length, model length, model bytes, prefix length, prefix bytes. A
// short model is an error, while a missing or short prefix just leaves prefix unset: offset 0 with
// bytes 20, 3, 'A', 'B', 'C', 2, 'x', 'y' gives model "ABC" and prefix "xy".
std::expected<DeviceName, Error> DeviceName::parse_at(std::span<const std::uint8_t> payload,
                                                      std::size_t offset) {
    const std::size_t n = payload.size();
    if (n < offset + 3) {
        return std::unexpected(Error::too_short(offset + 3, n));
    }
    DeviceName d;
    d.max_prefix_bytes = payload[offset];
    const std::size_t model_len = payload[offset + 1];
    // This check also covers the prefix length byte at offset + 2 + model_len, so prefix_at never
    // exceeds n and n - prefix_at cannot wrap.
    if (n < offset + model_len + 3) {
        return std::unexpected(Error::too_short(offset + model_len + 3, n));
    }
    d.model = utf8_lossy(payload.subspan(offset + 2, model_len));
    const std::size_t prefix_len = payload[offset + 2 + model_len];
    const std::size_t prefix_at = offset + 3 + model_len;
    if (prefix_len > 0 && n - prefix_at >= prefix_len) {
        d.prefix = utf8_lossy(payload.subspan(prefix_at, prefix_len));
    }
    return d;
}

}  // namespace tovra::protocol
