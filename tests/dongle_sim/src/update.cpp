/*
 * Bridges the simulator's Update collection to a DFU responder. Host writes arrive through a
 * responder callback: feature reports go to the link as commands, all other reports as data, and
 * any answers already due are returned from that same call. A forwarder thread polls the link for
 * answers that fall due later and injects them into the simulator. The callback and the thread
 * each hold their own share of one Bridge, so it outlives whichever finishes last. With
 * follows_reboot, a failed read drops the link and unplugs the dongle, and a later successful open
 * replugs it.
 */
#include "tovra/dongle_sim/update.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tovra::dongle_sim {

namespace dfu = tovra::dongle_dfu;
using namespace std::chrono_literals;

// Shared by the responder callback and the forwarder. The plain fields other than link are set in
// the constructor before the thread starts and are only read after that.
struct UpdateDongle::Bridge {
    Simulator* simulator = nullptr;
    int dongle = 0;
    // Held across a write and the answers it collects, and across the forwarder's read and
    // inject, so a due answer is never both returned and injected, nor injected after the log.
    std::mutex mutex;
    std::unique_ptr<dfu::UpgradeLink> link;
    std::atomic<bool> stop{false};
    // Following the responder's reboot: the dongle is unplugged while it is gone.
    bool follows_reboot = false;
    std::shared_ptr<testing::DfuResponder> responder;
    dfu::DeviceId id{};
    // Writes waiting for the lock: the forwarder steps aside for them.
    std::atomic<int> writers{0};
    std::condition_variable writer_done;

    // The answers due now.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        // Stops at the first failed recv or the first empty answer, so only answers already queued
        // are taken. With no link it returns nothing.
        while (link) {
            auto r = link->recv(0ms);
            if (!r || !*r) break;
            out.push_back(std::move(**r));
        }
        return out;
    }
};

UpdateDongle::UpdateDongle(Simulator& simulator, int dongle, testing::DfuScript script)
    : UpdateDongle(simulator, dongle, std::move(script), false) {}

UpdateDongle::UpdateDongle(Simulator& simulator, int dongle, testing::DfuScript script,
                           bool follows_reboot)
    : responder_(std::make_shared<testing::DfuResponder>(script)),
      bridge_(std::make_shared<Bridge>()) {
    bridge_->simulator = &simulator;
    bridge_->dongle = dongle;
    bridge_->follows_reboot = follows_reboot;
    bridge_->responder = responder_;
    bridge_->id = script.id;
    if (auto link = responder_->open(script.id)) bridge_->link = std::move(*link);
    simulator.set_responder(dongle, Collection::Update,
                            [bridge = bridge_](const Written& w) -> std::vector<Bytes> {
                                std::vector<Bytes> answers;
                                // Counted before blocking on the lock so the forwarder's wait
                                // predicate sees a pending writer and lets go of the mutex at its
                                // next turn.
                                ++bridge->writers;
                                {
                                    std::lock_guard lock(bridge->mutex);
                                    --bridge->writers;
                                    if (bridge->link) {
                                        if (w.type == ReportType::Feature) {
                                            (void)bridge->link->send_command(w.bytes);
                                        } else {
                                            (void)bridge->link->send_data(w.bytes);
                                        }
                                        // Collected under the same lock as the write, so the
                                        // forwarder cannot read these answers and inject them as
                                        // well.
                                        answers = bridge->drain();
                                    }
                                }
                                // Notified after the lock is released, so a woken forwarder can
                                // take the mutex at once.
                                bridge->writer_done.notify_all();
                                return answers;
                            });
    // Late answers: injected when they fall due.
    forwarder_ = std::thread([bridge = bridge_] {
        while (!bridge->stop.load()) {
            std::unique_lock lock(bridge->mutex);
            // Yields to any pending writer before touching the link.
            bridge->writer_done.wait(lock, [&] { return bridge->writers.load() == 0; });
            if (!bridge->link) {
                // Without follows_reboot a missing link ends the forwarder, including a link that
                // never opened in the constructor.
                if (!bridge->follows_reboot) return;
                if (auto back = bridge->responder->open(bridge->id)) {
                    bridge->link = std::move(*back);
                    bridge->simulator->replug(bridge->dongle);
                    continue;
                }
                // Released before sleeping so that writes are not held up during the 2 ms retry
                // wait.
                lock.unlock();
                std::this_thread::sleep_for(2ms);
                continue;
            }
            auto r = bridge->link->recv(2ms);
            // A failed read is taken as the responder having gone away.
            if (!r) {
                if (!bridge->follows_reboot) return;
                bridge->link.reset();
                bridge->simulator->unplug(bridge->dongle);
                continue;
            }
            // An empty result means nothing fell due within 2 ms, and the loop tries again.
            if (*r) bridge->simulator->inject(bridge->dongle, Collection::Update, std::move(**r));
        }
    });
}

UpdateDongle::~UpdateDongle() {
    // The forwarder checks stop only at the top of its loop, so the join waits for the current
    // pass to finish. The responder is cleared only after that.
    bridge_->stop.store(true);
    forwarder_.join();
    bridge_->simulator->set_responder(bridge_->dongle, Collection::Update, nullptr);
}

}  // namespace tovra::dongle_sim
