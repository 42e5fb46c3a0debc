// Feeds random input report sequences to the report decoder, the update machine and the version
// query: no crash, no undefined behaviour, and no action once a protocol has finished.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovra/dongle_dfu/frame.hpp"
#include "tovra/dongle_dfu/machine.hpp"
#include "tovra/dongle_dfu/version.hpp"

using namespace tovra::dongle_dfu;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Checks what one event made a protocol do; answers whether it has finished.
bool checked(const std::vector<Action>& actions, bool finished_before) {
    check(!finished_before || actions.empty());
    bool finished = false;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto& a = actions[i];
        const bool terminal = a.kind == Action::Kind::Done || a.kind == Action::Kind::Fail ||
                              a.kind == Action::Kind::Version;
        // A terminal action comes last, right after Close.
        if (terminal) {
            check(i + 1 == actions.size() && i > 0 && actions[i - 1].kind == Action::Kind::Close);
            finished = true;
        }
        if (a.kind == Action::Kind::Send) {
            check(data_report(a.packet.encode()).has_value());
            if (a.packet.opcode == op::DATA) {
                check(!a.packet.data.empty() && a.packet.data.size() <= MAX_CHUNK + 1);
            }
        }
    }
    return finished;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    // The first bytes size the image; the rest is a sequence of reports and driver events.
    const std::uint32_t total = 1 + ((std::uint32_t{data[0]} << 8 | data[1]) % 2048);
    std::vector<std::uint8_t> image(total);
    for (std::uint32_t i = 0; i < total; ++i) {
        image[i] = static_cast<std::uint8_t>(i);
    }
    UpgradeMachine machine(sync_id_for(image), total);
    VersionQuery query;
    bool machine_done = checked(machine.handle(Event::start()), false);
    bool query_done = checked(query.handle(Event::start()), false);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> chunk;

    std::size_t at = 2;
    while (at < size) {
        const std::uint8_t tag = data[at++];
        Event e;
        switch (tag % 8) {
            case 0: {  // an input report of up to 13 bytes
                const std::size_t len = std::min<std::size_t>(tag >> 3 & 0x0F, size - at);
                const std::span<const std::uint8_t> report(data + at, len);
                at += len;
                (void)parse_response(report);
                auto packet = packet_from_report(report);
                if (!packet) {
                    continue;
                }
                check(packet->data.size() <= 8);
                e = Event::packet_in(std::move(*packet));
                break;
            }
            case 1: {
                auto payload =
                    std::span<const std::uint8_t>(data + at, std::min<std::size_t>(1, size - at));
                at += payload.size();
                e = Event::connect_status(ConnectStatus::from_payload(payload));
                break;
            }
            case 2:
                // The chunk the machine asked for, as the driver reads it.
                if (!chunk) {
                    continue;
                }
                e = Event::chunk(
                    chunk->first + chunk->second == total, chunk->first,
                    std::vector<std::uint8_t>(image.begin() + chunk->first,
                                              image.begin() + chunk->first + chunk->second));
                break;
            case 3:
                e = Event::delay_elapsed();
                break;
            case 4:
                e = Event::last_data_sent();
                break;
            case 5:
                e = Event::reopened();
                break;
            case 6:
                e = Event::abort();
                break;
            default:
                e = Event::start();
                break;
        }
        const auto actions = machine.handle(e);
        for (const auto& a : actions) {
            if (a.kind == Action::Kind::ReadChunk) {
                check(a.length > 0 && a.length <= MAX_CHUNK &&
                      std::uint64_t{a.offset} + a.length <= total);
                chunk = std::pair{a.offset, a.length};
            }
            if (a.kind == Action::Kind::Progress) {
                check(a.offset <= a.length && a.length == total);
            }
        }
        machine_done = checked(actions, machine_done) || machine_done;
        query_done = checked(query.handle(e), query_done) || query_done;
    }
    return 0;
}
