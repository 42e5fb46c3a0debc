// Decoders of the statistics feature and of the maker's vendor feature.

#include "bytes.hpp"
#include "text.hpp"
#include "tovra/protocol/events.hpp"

namespace tovra::protocol {

namespace features::statistics {

namespace {

// Builds each event in place in the list.
template <class T>
void add(std::vector<StatsEvent>& events, T&& value) {
    // emplace_back default-constructs a StatsEvent, and its variant then holds std::decay_t<T>.
    // This way add(events, std::move(c)) stores E::Categories itself, not a reference type.
    events.emplace_back().value.template emplace<std::decay_t<T>>(std::forward<T>(value));
}

}  // namespace

// Only responses are decoded. Other packet types and unknown numbers are declined with nullopt,
// bad payloads give an error, and a good payload gives a list of one or two events.
Decoded<std::vector<StatsEvent>> decode(PacketType type, std::uint8_t number, Bytes payload) {
    using E = StatsEvent;
    using Result = std::vector<StatsEvent>;
    if (type != PacketType::response) {
        return std::nullopt;
    }
    const std::size_t n = payload.size();
    switch (number) {
        case 0: {
            if (n == 0) {
                return std::unexpected(Error::too_short(1, 0));
            }
            // The layout is a "more" byte followed by big-endian 16-bit ids, so any valid length
            // is odd; n=5 is the flag plus two ids.
            if (n % 2 == 0) {
                return std::unexpected(Error::malformed(malformed::statistics_categories_odd));
            }
            E::Categories c;
            c.more = payload[0] != 0;
            // With n=5 the loop reads bytes 1–2 and 3–4, then stops at i=5. Zero ids are skipped,
            // so ids can hold fewer entries than the payload has slots.
            for (std::size_t i = 1; i + 1 < n; i += 2) {
                const std::uint16_t id = be16(payload, i);
                if (id != 0) {
                    c.ids.push_back(id);
                }
            }
            Result events;
            add(events, std::move(c));
            return events;
        }
        case 1: {
            auto page = StatisticsPage::parse(payload);
            if (!page) {
                return std::unexpected(page.error());
            }
            Result events;
            events.reserve(2);
            // The category is read before *page is moved into the event, because the moved-from
            // page is not read again.
            const bool streaming = page->category == 1;
            add(events, E::Page{std::move(*page)});
            if (streaming) {
                // The values are read back from the stored Page event, not from the moved-from
                // page; reserve(2) makes room for the page and the optional streaming event.
                const auto& values = std::get<E::Page>(events.front().value).page.values;
                add(events, E::Streaming{StreamingStats::from_values(values)});
            }
            return events;
        }
        case 2: {
            auto values = parse_statistics_values(payload);
            if (!values) {
                return std::unexpected(values.error());
            }
            Result events;
            add(events, E::Values{std::move(*values)});
            return events;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace features::statistics

namespace features::vendor {

namespace {

// The value is wrapped as a present event in Decoded. fail gives the error branch, and a plain
// std::nullopt return means the packet was declined.
Decoded<TovraEvent> event(auto&& v) {
    return std::optional<TovraEvent>(TovraEvent{std::forward<decltype(v)>(v)});
}

Decoded<TovraEvent> fail(Error e) {
    return std::unexpected(e);
}

// Layout: bytes 0–2 are the big-endian broadcast id, 3 is adv_sid, 4 is the RSSI read as signed, 5
// is the address type, 6–11 are the address, 12 is the name length and 13 onward is the name. The
// caller guarantees at least 13 bytes. The length is clamped to what is left, so with 16 bytes and
// a length byte of 10 only 3 name bytes are read.
AuracastSource scan_result(Bytes p) {
    AuracastSource s;
    s.broadcast_id = be24(p, 0);
    s.adv_sid = p[3];
    s.rssi = static_cast<std::int8_t>(p[4]);
    s.address_type = p[5];
    std::copy_n(p.begin() + 6, 6, s.address.begin());
    const std::size_t len = p[12];
    s.name = utf8_lossy(p.subspan(13, std::min(len, p.size() - 13)));
    return s;
}

// Layout: 0 is capabilities, 1 is auto-join, 2 is has-saved, 3–5 are the saved id, 6 is the
// address type, 7–12 are the address, 13 is the name length and 14 onward is the name. Both
// callers check for 14 bytes, and the name length is clamped like the one in scan_result.
AuracastInfo broadcast_info(Bytes p) {
    AuracastInfo i;
    i.capabilities = p[0];
    i.auto_join = p[1] != 0;
    i.has_saved = p[2] != 0;
    i.saved_broadcast_id = be24(p, 3);
    i.saved_address_type = p[6];
    std::copy_n(p.begin() + 7, 6, i.saved_address.begin());
    const std::size_t len = p[13];
    i.saved_name = utf8_lossy(p.subspan(14, std::min(len, p.size() - 14)));
    return i;
}

}  // namespace

// Responses 0, 7, 8 and 13 and notifications 0–5 are decoded. Every other number, and every type
// other than response or notification, is declined with nullopt.
Decoded<TovraEvent> decode(PacketType type, std::uint8_t number, Bytes payload) {
    using E = TovraEvent;
    const std::size_t n = payload.size();
    if (type == PacketType::response) {
        switch (number) {
            case 0:
                if (n < 4) {
                    return fail(Error::too_short(4, n));
                }
                // Bytes 0, 1 and 3 are reinterpreted as signed values, while byte 2 stays
                // unsigned.
                return event(E::PromptVolume{PromptVolume{
                    static_cast<std::int8_t>(payload[0]), static_cast<std::int8_t>(payload[1]),
                    payload[2], static_cast<std::int8_t>(payload[3])}});
            case 7: {
                if (n == 0) {
                    return fail(Error::too_short(1, 0));
                }
                E::BroadcastState st;
                st.supported = payload[0] != 0;
                // One byte is enough for the supported flag. Payloads of 1 to 12 bytes leave
                // scanning and status at their defaults without an error, and only 13 or more
                // bytes carry the status, which starts at offset 2.
                if (n >= 13) {
                    st.scanning = payload[1] != 0;
                    auto status = AuracastStatus::parse_at(payload, 2);
                    if (!status) {
                        return fail(status.error());
                    }
                    st.status = std::move(*status);
                }
                return event(std::move(st));
            }
            case 8:
                if (n < 14) {
                    return fail(Error::too_short(14, n));
                }
                return event(E::Info{broadcast_info(payload)});
            case 13: {
                // In this response the name starts at offset 0. Notification 5 puts a flag byte
                // first, so its name is parsed from offset 1.
                auto name = DeviceName::parse_at(payload, 0);
                if (!name) {
                    return fail(name.error());
                }
                return event(E::Name{std::move(*name)});
            }
            default:
                return std::nullopt;
        }
    }
    if (type != PacketType::notification) {
        return std::nullopt;
    }
    switch (number) {
        case 0:
            if (n == 0) {
                return fail(Error::too_short(1, 0));
            }
            return event(E::PromptVolumeChanged{static_cast<std::int8_t>(payload[0])});
        case 1:
            if (n == 0) {
                return fail(Error::too_short(1, 0));
            }
            // Scan states outside 1..3 become 0, so a byte of 7 is reported as state 0.
            return event(
                E::ScanState{(payload[0] >= 1 && payload[0] <= 3) ? payload[0] : std::uint8_t{0}});
        case 2:
            if (n < 13) {
                return fail(Error::too_short(13, n));
            }
            return event(E::SourceFound{scan_result(payload)});
        case 3: {
            auto status = AuracastStatus::parse_at(payload, 0);
            if (!status) {
                return fail(status.error());
            }
            return event(E::StatusChanged{std::move(*status)});
        }
        case 4:
            if (n < 14) {
                return fail(Error::too_short(14, n));
            }
            return event(E::Info{broadcast_info(payload)});
        case 5: {
            if (n == 0) {
                return fail(Error::too_short(1, 0));
            }
            auto name = DeviceName::parse_at(payload, 1);
            if (!name) {
                return fail(name.error());
            }
            return event(E::NameChanged{payload[0] != 0, std::move(*name)});
        }
        default:
            return std::nullopt;
    }
}

}  // namespace features::vendor

}  // namespace tovra::protocol
