/*
 * Simulates the HID layer for tests: fake dongles are plugged in, enumerated, opened, written to
 * and read from, all through one shared State guarded by a single mutex and condition variable.
 * plug, unplug and replug build and retire nodes, which are hidraw-like paths each carrying one or
 * more collections. SimApi snapshots the present nodes and opens them as SimDevice handles, each
 * registering an inbox in the State. Writes are logged and answered by a per-collection responder
 * whose replies land in inboxes, where reads wait for them. Tests inject reports, set faults and
 * wait on the written log.
 */
#include "tovra/dongle_sim/simulator.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tovra::dongle_sim {

namespace {

using dongle_hid::HidError;

// Gives the HID usage that DeviceInfo reports for a collection; the values match the usages
// standard_descriptor passes to collection_descriptor (1, 4, 5), so enumeration and descriptor
// agree. The trailing 0 is reached only for a value outside the enum.
constexpr std::uint16_t usage_of(Collection c) {
    switch (c) {
        case Collection::Update:
            return 1;
        case Collection::Control:
            return 4;
        case Collection::Tunnel:
            return 5;
    }
    return 0;
}

// Appends one HID short item: the low two bits of the prefix give the data size (1 → one byte, 2 →
// two, 3 → four), then the value little-endian. Example: value 254 gives {tag|1, 0xFE}; value
// 0x1234 gives {tag|2, 0x34, 0x12}.
void put_item(Bytes& out, std::uint8_t tag, std::uint32_t value) {
    if (value <= 0xFF) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(tag | 1), static_cast<std::uint8_t>(value)});
    } else if (value <= 0xFFFF) {
        out.insert(out.end(), {static_cast<std::uint8_t>(tag | 2), static_cast<std::uint8_t>(value),
                               static_cast<std::uint8_t>(value >> 8)});
    } else {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(tag | 3), static_cast<std::uint8_t>(value),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
                    static_cast<std::uint8_t>(value >> 24)});
    }
}

// Which collection a host report addresses, by its report id.
std::optional<Collection> addressed(std::uint8_t id) {
    // Ids 3 and 5 are the Update collection's feature and output reports, 0x21 and 0x23 the
    // Control and Tunnel output reports, as standard_descriptor declares them. Input ids (6, 0x22,
    // 0x24) and anything else map to nothing.
    switch (id) {
        case 3:
        case 5:
            return Collection::Update;
        case 0x21:
            return Collection::Control;
        case 0x23:
            return Collection::Tunnel;
        default:
            return std::nullopt;
    }
}

}  // namespace

// Builds one vendor-defined application collection: Usage Page 0xFF00, the usage, Collection
// (Application), Logical Minimum 0, Logical Maximum 255 and Report Size 8 bits. Then, for each
// report, Report ID, Report Count in bytes, Usage 1 and a main item, closed by End Collection
// (0xC0).
Bytes collection_descriptor(std::uint16_t usage, std::initializer_list<ReportDecl> reports) {
    Bytes d{0x06, 0x00, 0xFF};
    put_item(d, 0x08, usage);
    d.insert(d.end(), {0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});
    for (const auto& r : reports) {
        put_item(d, 0x84, r.id);
        put_item(d, 0x94, r.bytes);
        d.insert(d.end(), {0x09, 0x01});
        // 0x81, 0x91 and 0xB1 are the Input, Output and Feature main items with one data byte; the
        // 0x02 after them marks the field as data and variable.
        const std::uint8_t main = r.type == ReportType::Input    ? 0x81
                                  : r.type == ReportType::Output ? 0x91
                                                                 : 0xB1;
        d.insert(d.end(), {main, 0x02});
    }
    d.push_back(0xC0);
    return d;
}

// The built-in descriptor of each collection, used unless the dongle's recipe carries its own.
// Sizes are report counts in bytes, not counting the report id.
Bytes standard_descriptor(Collection collection) {
    using enum ReportType;
    switch (collection) {
        case Collection::Update:
            return collection_descriptor(1, {{3, Feature, 62}, {5, Output, 254}, {6, Input, 12}});
        case Collection::Control:
            return collection_descriptor(4, {{0x21, Output, 62}, {0x22, Input, 62}});
        case Collection::Tunnel:
            return collection_descriptor(5, {{0x23, Output, 62}, {0x24, Input, 62}});
    }
    return {};
}

// Everything the simulator shares between tests, SimApi contexts and open handles. Every member is
// read and written under `mutex`, and `changed` wakes blocked reads, stalled writes and
// wait_written.
struct Simulator::State {
    // One enumerable path. It is never erased: unplug only clears `present`, and replug makes new
    // nodes under new numbers.
    struct Node {
        int dongle = 0;
        std::string path;
        std::vector<Collection> collections;
        bool present = true;
    };
    // The per-handle part of an open SimDevice: the node it was opened on and the reports queued
    // for it until read.
    struct Device {
        int node = 0;
        std::deque<Bytes> inbox;
    };
    // `recipe` is kept so replug can rebuild the same nodes; `nodes` lists the node numbers of the
    // latest plug or replug.
    struct Dongle {
        DongleSetup recipe;
        bool present = true;
        std::vector<int> nodes;
        std::map<Collection, Faults> faults;
        std::map<Collection, Responder> responders;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Only grows, so a path of the form sim/hidraw<n> is never reused after a replug.
    int next_node = 0;
    // Indexed by the id plug returns; dongles are never removed.
    std::vector<Dongle> dongles;
    // Keyed by node number; holds the nodes of all plugs and replugs, present or not.
    std::map<int, Node> nodes;
    // Addresses of SimDevice::device_ members, inserted by the SimDevice constructor and erased by
    // its destructor.
    std::set<Device*> devices;
    // Every host write in order, failed ones included with ok false.
    std::vector<Written> log;
    // When set, SimApi::refresh fails instead of enumerating.
    bool refresh_fails = false;

    // at() throws std::out_of_range for an id that plug never returned.
    Dongle& dongle(int id) { return dongles.at(static_cast<std::size_t>(id)); }
    const Dongle& dongle(int id) const { return dongles.at(static_cast<std::size_t>(id)); }

    // A handle stays dead after its dongle is replugged, because replug gives the dongle new node
    // numbers and the handle's node stays absent.
    bool alive(const Device& d) const { return nodes.at(d.node).present; }

    // Searches the dongle's latest nodes for the first one carrying the collection. After unplug
    // those nodes are still listed but absent, so callers check `present` themselves.
    std::optional<int> node_of(int id, Collection c) const {
        for (int n : dongle(id).nodes) {
            const auto& cs = nodes.at(n).collections;
            if (std::find(cs.begin(), cs.end(), c) != cs.end()) {
                return n;
            }
        }
        return std::nullopt;
    }

    // The faults of a node: those of all its collections together.
    Faults node_faults(int n) const {
        // Only the four open, descriptor and read flags are merged here; write-side faults are
        // looked up per target collection in write.
        const auto& node = nodes.at(n);
        Faults f;
        for (auto c : node.collections) {
            auto it = dongle(node.dongle).faults.find(c);
            if (it == dongle(node.dongle).faults.end()) {
                continue;
            }
            f.open_fails = f.open_fails || it->second.open_fails;
            f.throw_on_open = f.throw_on_open || it->second.throw_on_open;
            f.descriptor_unreadable = f.descriptor_unreadable || it->second.descriptor_unreadable;
            f.read_fails = f.read_fails || it->second.read_fails;
        }
        return f;
    }

    // Concatenates the descriptors of the node's collections in the node's order; a descriptor set
    // in the recipe replaces the standard one. The last branch of the choice covers Tunnel.
    Bytes descriptor(int n) const {
        const auto& node = nodes.at(n);
        const auto& recipe = dongle(node.dongle).recipe;
        Bytes out;
        for (auto c : node.collections) {
            const auto& custom = c == Collection::Update    ? recipe.update_descriptor
                                 : c == Collection::Control ? recipe.control_descriptor
                                                            : recipe.tunnel_descriptor;
            const Bytes d = custom ? *custom : standard_descriptor(c);
            out.insert(out.end(), d.begin(), d.end());
        }
        return out;
    }

    // The collection of the node a host report goes to.
    Collection target(int n, std::span<const std::uint8_t> report) const {
        // A report whose first byte names a collection on this node goes there; anything else goes
        // to the node's first collection. Example: on a node with Update and Control, a report
        // starting 0x21 targets Control, one starting 0x22 targets Update. cs is never empty,
        // since plug and replug create nodes only for non-empty collection lists.
        const auto& cs = nodes.at(n).collections;
        if (!report.empty()) {
            if (auto c = addressed(report[0]);
                c && std::find(cs.begin(), cs.end(), *c) != cs.end()) {
                return *c;
            }
        }
        return cs.front();
    }

    // Each open handle on the node gets its own copy. The caller must hold the mutex.
    void deliver_locked(int n, const Bytes& report) {
        for (auto* d : devices) {
            if (d->node == n) {
                d->inbox.push_back(report);
            }
        }
        changed.notify_all();
    }

    // One entry per collection, so a node carrying several collections appears several times with
    // the same path and different usages. Absent dongles are skipped.
    std::vector<dongle_hid::DeviceInfo> list() const {
        std::vector<dongle_hid::DeviceInfo> out;
        for (const auto& d : dongles) {
            if (!d.present) {
                continue;
            }
            for (int n : d.nodes) {
                for (auto c : nodes.at(n).collections) {
                    out.push_back({nodes.at(n).path, d.recipe.vendor_id, d.recipe.product_id,
                                   d.recipe.serial, d.recipe.product, 0xFF00, usage_of(c)});
                }
            }
        }
        return out;
    }

    // Records a host report, answers it through the collection's responder.
    std::expected<std::size_t, HidError> write(Device& device, std::span<const std::uint8_t> report,
                                               ReportType type) {
        // All report handling is under the lock, except the responder call below.
        std::unique_lock lock(mutex);
        // An empty report is refused before any lookup and is not logged.
        if (report.empty()) {
            return std::unexpected(HidError{HidError::Kind::ZeroSizeData, {}});
        }
        const int n = device.node;
        const int id = nodes.at(n).dongle;
        const Collection c = target(n, report);
        // operator[] adds default Faults for a collection that has none. The lambda reads them
        // afresh each time, so a set_faults made during the wait takes effect.
        auto faults = [&] { return dongle(id).faults[c]; };
        // Blocks the writer while stall_writes is set for the target collection; set_faults and
        // unplug notify `changed`, ending the wait.
        changed.wait(lock, [&] { return !alive(device) || !faults().stall_writes; });
        Written w{id, c, type, Bytes(report.begin(), report.end()), true};
        const Faults f = faults();
        // A refused write is still logged, with ok false, and waiters are woken so wait_written
        // sees it.
        if (!alive(device) || f.write_fails) {
            w.ok = false;
            log.push_back(std::move(w));
            changed.notify_all();
            return std::unexpected(HidError{HidError::Kind::Api, alive(device)
                                                                     ? "write failed (simulated)"
                                                                     : "device disconnected"});
        }
        // A copy of the responder is taken so it can run with the lock released: responders such
        // as TunnelDongle's call back into the simulator (inject), which takes this mutex.
        Responder responder;
        if (auto it = dongle(id).responders.find(c); it != dongle(id).responders.end()) {
            responder = it->second;
        }
        // write_count only caps the returned count: a 64-byte report with write_count 10 returns
        // 10, yet all 64 bytes are logged and handed to the responder.
        const std::size_t count =
            f.write_count ? std::min(*f.write_count, report.size()) : report.size();
        // The answers are in the device's inbox by the time anyone can see the write in the
        // log: a test that reacts to the write with a report of its own never gets it ahead
        // of the answer, as a real dongle would answer first.
        std::vector<Bytes> answers;
        if (responder) {
            // While unlocked, other threads may unplug the dongle or change faults, so the node's
            // presence is checked again afterwards.
            lock.unlock();
            answers = responder(w);
            lock.lock();
        }
        // Answers produced while the dongle was unplugged are dropped.
        if (nodes.at(n).present) {
            for (const auto& a : answers) {
                deliver_locked(n, a);
            }
        }
        log.push_back(std::move(w));
        changed.notify_all();
        return count;
    }

    std::expected<std::size_t, HidError> read(Device& device, std::span<std::uint8_t> buffer,
                                              int milliseconds) {
        std::unique_lock lock(mutex);
        // Wakes on disconnect, on a read fault of any of the node's collections, or when a report
        // arrives.
        auto ready = [&] {
            return !alive(device) || node_faults(device.node).read_fails || !device.inbox.empty();
        };
        // A negative timeout waits without limit; 0 only checks what is already there.
        if (milliseconds < 0) {
            changed.wait(lock, ready);
        } else {
            changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
        }
        // Disconnect wins over a read fault, and a fault wins over waiting reports.
        if (!alive(device)) {
            return std::unexpected(HidError{HidError::Kind::Api, "device disconnected"});
        }
        if (node_faults(device.node).read_fails) {
            return std::unexpected(HidError{HidError::Kind::Api, "read failed (simulated)"});
        }
        // A timeout with nothing queued yields 0 bytes, not an error.
        if (device.inbox.empty()) {
            return 0;
        }
        Bytes report = std::move(device.inbox.front());
        device.inbox.pop_front();
        // A report longer than the buffer is cut to fit, and the rest of it is lost.
        const std::size_t n = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return n;
    }
};

namespace {

using State = Simulator::State;

// An open handle. Its device_ member is registered by address in State::devices, so it must stay
// where it is: copying is deleted.
class SimDevice final : public dongle_hid::HidDevice {
  public:
    // Registers the inbox so that deliver_locked and inject reach this handle from now on.
    SimDevice(std::shared_ptr<State> state, int node) : state_(std::move(state)) {
        device_.node = node;
        std::lock_guard lock(state_->mutex);
        state_->devices.insert(&device_);
    }
    // Unregisters under the lock, so no delivery can touch the inbox after destruction.
    ~SimDevice() override {
        std::lock_guard lock(state_->mutex);
        state_->devices.erase(&device_);
    }
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // write sends output reports and send_feature_report sends feature reports; both go through
    // State::write and differ only in the type logged.
    std::expected<std::size_t, HidError> write(std::span<const std::uint8_t> report) override {
        return state_->write(device_, report, ReportType::Output);
    }
    std::expected<std::size_t, HidError> read_timeout(std::span<std::uint8_t> buffer,
                                                      int milliseconds) override {
        return state_->read(device_, buffer, milliseconds);
    }
    std::expected<std::size_t, HidError> send_feature_report(
        std::span<const std::uint8_t> report) override {
        return state_->write(device_, report, ReportType::Feature);
    }
    std::expected<std::size_t, HidError> report_descriptor(
        std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(state_->mutex);
        // Fails for an unplugged node as well as for the descriptor_unreadable fault.
        if (!state_->alive(device_) || state_->node_faults(device_.node).descriptor_unreadable) {
            return std::unexpected(HidError{HidError::Kind::Os, "descriptor unreadable"});
        }
        const Bytes d = state_->descriptor(device_.node);
        const std::size_t n = std::min(d.size(), buffer.size());
        std::copy_n(d.begin(), n, buffer.begin());
        return n;
    }

  private:
    std::shared_ptr<State> state_;
    State::Device device_;
};

// One enumeration context. Several can share a Simulator, each with its own snapshot.
class SimApi final : public dongle_hid::HidApi {
  public:
    explicit SimApi(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Takes a fresh snapshot of the present dongles; devices() keeps returning the last snapshot
    // until the next successful refresh.
    std::expected<void, HidError> refresh() override {
        std::lock_guard lock(state_->mutex);
        if (state_->refresh_fails) {
            return std::unexpected(HidError{HidError::Kind::Api, "enumeration failed (simulated)"});
        }
        devices_ = state_->list();
        return {};
    }

    const std::vector<dongle_hid::DeviceInfo>& devices() const override { return devices_; }

    // Opens the present node with this path. Paths embed unique node numbers, so at most one node
    // matches.
    std::expected<std::unique_ptr<dongle_hid::HidDevice>, HidError> open_path(
        const std::string& path) override {
        int node = -1;
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& [n, rec] : state_->nodes) {
                if (rec.path == path && rec.present) {
                    node = n;
                }
            }
            if (node < 0) {
                return std::unexpected(HidError{HidError::Kind::Open, "no such device: " + path});
            }
            const Faults f = state_->node_faults(node);
            // The exception leaves through the lock_guard, which releases the mutex.
            if (f.throw_on_open) {
                throw std::runtime_error("simulated fault while opening " + path);
            }
            if (f.open_fails) {
                return std::unexpected(HidError{HidError::Kind::Open, "open failed (simulated)"});
            }
        }
        // Built after the lock is released, because the SimDevice constructor takes the same,
        // non-recursive mutex.
        return std::make_unique<SimDevice>(state_, node);
    }

  private:
    std::shared_ptr<State> state_;
    std::vector<dongle_hid::DeviceInfo> devices_;
};

}  // namespace

Simulator::Simulator() : state_(std::make_shared<State>()) {}

Simulator::~Simulator() = default;

// Never fails; every context shares this simulator's state.
std::expected<std::unique_ptr<dongle_hid::HidApi>, HidError> Simulator::new_context() {
    return std::make_unique<SimApi>(state_);
}

// Returns the new dongle's index in State::dongles. Collections are taken in the fixed order
// Update, Control, Tunnel.
int Simulator::plug(DongleSetup recipe) {
    std::lock_guard lock(state_->mutex);
    const int id = static_cast<int>(state_->dongles.size());
    State::Dongle d;
    std::vector<Collection> present;
    for (auto [c, on] : {std::pair{Collection::Update, recipe.update},
                         std::pair{Collection::Control, recipe.control},
                         std::pair{Collection::Tunnel, recipe.tunnel}}) {
        if (on) {
            present.push_back(c);
        }
    }
    // Numbers the node from the shared counter and names its path after that number.
    auto add_node = [&](std::vector<Collection> collections) {
        const int n = state_->next_node++;
        state_->nodes[n] = {id, "sim/hidraw" + std::to_string(n), std::move(collections), true};
        d.nodes.push_back(n);
    };
    // OneNode puts every enabled collection on one node; any other layout gives each its own node.
    // With no collection enabled, the dongle gets no nodes at all.
    if (recipe.layout == Layout::OneNode && !present.empty()) {
        add_node(present);
    } else {
        for (auto c : present) {
            add_node({c});
        }
    }
    // Moved only now, because the loop and the layout check above read the recipe.
    d.recipe = std::move(recipe);
    state_->dongles.push_back(std::move(d));
    return id;
}

// Marks the dongle and its nodes absent but keeps their numbers. The notify lets blocked reads and
// stalled writes return "device disconnected".
void Simulator::unplug(int dongle) {
    std::lock_guard lock(state_->mutex);
    auto& d = state_->dongle(dongle);
    d.present = false;
    for (int n : d.nodes) {
        state_->nodes.at(n).present = false;
    }
    // Without this wake, a read waiting without a timeout would never see the unplug.
    state_->changed.notify_all();
}

// A dongle that is already present is left alone. Otherwise nodes are rebuilt from the recipe
// under new numbers and paths, so handles opened before the unplug stay dead and old paths no
// longer open.
void Simulator::replug(int dongle) {
    std::lock_guard lock(state_->mutex);
    auto& d = state_->dongle(dongle);
    if (d.present) {
        return;
    }
    std::vector<Collection> present;
    for (auto [c, on] : {std::pair{Collection::Update, d.recipe.update},
                         std::pair{Collection::Control, d.recipe.control},
                         std::pair{Collection::Tunnel, d.recipe.tunnel}}) {
        if (on) {
            present.push_back(c);
        }
    }
    d.nodes.clear();
    auto add_node = [&](std::vector<Collection> collections) {
        const int n = state_->next_node++;
        state_->nodes[n] = {dongle, "sim/hidraw" + std::to_string(n), std::move(collections), true};
        d.nodes.push_back(n);
    };
    if (d.recipe.layout == Layout::OneNode && !present.empty()) {
        add_node(present);
    } else {
        for (auto c : present) {
            add_node({c});
        }
    }
    d.present = true;
    state_->changed.notify_all();
}

// Replaces the whole Faults of the collection. The notify releases stalled writes and readers
// waiting on read_fails.
void Simulator::set_faults(int dongle, Collection collection, Faults faults) {
    std::lock_guard lock(state_->mutex);
    state_->dongle(dongle).faults[collection] = faults;
    state_->changed.notify_all();
}

// Replaces any earlier responder for the collection and applies to later writes only.
void Simulator::set_responder(int dongle, Collection collection, Responder responder) {
    std::lock_guard lock(state_->mutex);
    state_->dongle(dongle).responders[collection] = std::move(responder);
}

void Simulator::set_refresh_fails(bool fails) {
    std::lock_guard lock(state_->mutex);
    state_->refresh_fails = fails;
}

// Silently dropped when the dongle lacks the collection or is unplugged. Every open handle on the
// node gets a copy.
void Simulator::inject(int dongle, Collection collection, Bytes report) {
    std::lock_guard lock(state_->mutex);
    auto n = state_->node_of(dongle, collection);
    if (n && state_->nodes.at(*n).present) {
        state_->deliver_locked(*n, report);
    }
}

// Empty for a collection the dongle lacks, and while it is unplugged.
std::optional<std::string> Simulator::path(int dongle, Collection collection) const {
    std::lock_guard lock(state_->mutex);
    auto n = state_->node_of(dongle, collection);
    if (!n || !state_->nodes.at(*n).present) {
        return std::nullopt;
    }
    return state_->nodes.at(*n).path;
}

// Counts the handles on the collection's latest node. After an unplug they still count until they
// are destroyed.
int Simulator::open_devices(int dongle, Collection collection) const {
    std::lock_guard lock(state_->mutex);
    auto n = state_->node_of(dongle, collection);
    return n ? static_cast<int>(std::count_if(state_->devices.begin(), state_->devices.end(),
                                              [&](const auto* d) { return d->node == *n; }))
             : 0;
}

// Returns a copy, so callers can inspect it without holding the lock.
std::vector<Written> Simulator::written() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

// The predicate runs with the mutex held, so it must not call back into the simulator. The result
// is the predicate's value when the wait ends, false at timeout.
bool Simulator::wait_written(const std::function<bool(const std::vector<Written>&)>& pred,
                             std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return pred(state_->log); });
}

// Only successful writes to this dongle's Control collection, in log order. Bytes that fail to
// parse stay in the list as error strings.
std::vector<std::expected<wire::ControlRequest, std::string>> Simulator::control_requests(
    int dongle) const {
    std::vector<std::expected<wire::ControlRequest, std::string>> out;
    for (const auto& w : written()) {
        if (w.dongle == dongle && w.collection == Collection::Control && w.ok) {
            out.push_back(wire::read_control_request(w.bytes));
        }
    }
    return out;
}

}  // namespace tovra::dongle_sim
