#pragma once
// Dongles played in-process under the HID library seam: attached dongles by serial number, each
// with its update, control and tunnel collections and their report descriptors, in either node
// layout; plugged and unplugged at run time; faults set per collection; a record of every report
// the host wrote. Devices behave as hidraw nodes do: every open device of a node gets its own copy
// of each input report from the moment it was opened, reads wait up to their timeout, and a node
// that goes away fails every later call on devices opened before.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovra/dongle_hid/hid.hpp"
#include "tovra/dongle_sim/wire.hpp"

namespace tovra::dongle_sim {

using Bytes = std::vector<std::uint8_t>;

enum class Collection : std::uint8_t { Update, Control, Tunnel };

enum class Layout : std::uint8_t {
    NodeEach,  // one hidraw node per collection
    OneNode,   // one node holding the three top-level collections under one path
};

enum class ReportType : std::uint8_t { Input, Output, Feature };

struct ReportDecl {
    std::uint8_t id = 0;
    ReportType type = ReportType::Input;
    std::uint32_t bytes = 0;  // data bytes, without the report id
};

// One top-level application collection of the vendor page with 8-bit fields for each report.
Bytes collection_descriptor(std::uint16_t usage, std::initializer_list<ReportDecl> reports);
// The dongle's own: update (usage 1: feature 3 of 62, output 5 of 254, input 6 of 12), control
// (usage 4: output 0x21 and input 0x22 of 62), tunnel (usage 5: output 0x23, input 0x24 of 62).
Bytes standard_descriptor(Collection collection);

struct DongleSetup {
    std::optional<std::string> serial = "MD01-0123456789AB";  // none: the device has no serial
    std::optional<std::string> product = "Mosker Dongle";
    Layout layout = Layout::NodeEach;
    bool update = true;
    bool control = true;
    bool tunnel = true;
    std::uint16_t vendor_id = 0x0A12;
    std::uint16_t product_id = 0x4007;
    // A collection's descriptor in place of its standard one.
    std::optional<Bytes> update_descriptor;
    std::optional<Bytes> control_descriptor;
    std::optional<Bytes> tunnel_descriptor;
};

// Faults of one collection. Opening, descriptor reads and input reads concern the node: in the
// one-node layout a fault set on any of its collections applies. Writes concern the collection
// the report id addresses.
struct Faults {
    bool open_fails = false;
    bool throw_on_open = false;  // an exception out of the library call, as faulty code would
    bool descriptor_unreadable = false;
    std::optional<std::size_t> write_count;  // writes report this many bytes as written
    bool write_fails = false;
    bool read_fails = false;
    bool stall_writes = false;  // writes wait until the stall is lifted or the dongle goes away
};

struct Written {
    int dongle = 0;
    Collection collection = Collection::Update;
    ReportType type = ReportType::Output;  // Output (write) or Feature (feature report)
    Bytes bytes;
    bool ok = true;  // false: the write failed (fault or unplugged)
};

// Answers what the host writes to one collection: the returned reports go to the host as input
// reports on that collection's node. Called on the writing thread, without the simulator's lock.
using Responder = std::function<std::vector<Bytes>(const Written&)>;

class Simulator final : public dongle_hid::HidLibrary {
  public:
    Simulator();
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    std::expected<std::unique_ptr<dongle_hid::HidApi>, dongle_hid::HidError> new_context() override;

    // Attaches a dongle; it is listed from the next refresh. Gives its handle.
    int plug(DongleSetup recipe);
    // Detaches it: gone from the next refresh, devices opened on it fail from now on.
    void unplug(int dongle);
    // Attaches an unplugged dongle again under its handle, with new nodes (as a device that
    // re-enumerates after a reboot); its responders and faults stay.
    void replug(int dongle);

    void set_faults(int dongle, Collection collection, Faults faults);
    void set_responder(int dongle, Collection collection, Responder responder);
    void set_refresh_fails(bool fails);
    // One input report to every device open now on the node that carries the collection.
    void inject(int dongle, Collection collection, Bytes report);

    // The path of the collection's node, or none while it is not attached.
    std::optional<std::string> path(int dongle, Collection collection) const;
    // Devices open now on the node that carries the collection.
    int open_devices(int dongle, Collection collection) const;

    std::vector<Written> written() const;
    // Waits until the record satisfies `pred`; false when `limit` passed first.
    bool wait_written(const std::function<bool(const std::vector<Written>&)>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The dongle's control reports as requests, read by the simulator's own codec.
    std::vector<std::expected<wire::ControlRequest, std::string>> control_requests(
        int dongle) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tovra::dongle_sim
