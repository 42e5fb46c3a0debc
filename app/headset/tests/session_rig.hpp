#pragma once
// The session's test rig: a runtime, a simulated headset and a connector that opens a real
// socketpair to it for every connect.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "headset/session/session.hpp"
#include "link/transport.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::session::testing {

namespace rt = tovra::rt;
namespace sim = tovra::headset_sim;
using namespace std::chrono_literals;

// A transport over one end of a stream socket.
// `disconnect_delay`: how long its disconnect takes (a slow link going down).
// `writing`: counts the sends inside a socket write.
// `alive`: counts the transports not yet destroyed.
transport::Link socket_link(rt::Runtime& runtime, int fd, rt::Duration disconnect_delay = {},
                            std::shared_ptr<std::atomic<int>> writing = nullptr,
                            std::shared_ptr<std::atomic<int>> alive = nullptr);

class SimConnector final : public transport::Connector {
  public:
    SimConnector(rt::Runtime& runtime, std::shared_ptr<sim::Device> device)
        : runtime_(runtime), device_(std::move(device)) {}
    rt::Task<transport::Result<transport::Link>> connect(std::string device_id,
                                                         bool post_reboot) override;
    // Connects so far, and how many were post-reboot ones.
    int post_reboot_connects() const { return post_reboot_.load(); }
    void set_disconnect_delay(rt::Duration d) { disconnect_delay_ns_ = d.count(); }
    // A send on the latest link is inside a write that waits for the headset to read.
    bool send_stuck() const;
    // Links connected and not yet destroyed: a link outlives its writer, so once an old link is
    // gone, so is anything its writer was still to report.
    int links_alive() const { return alive_->load(); }

  private:
    rt::Runtime& runtime_;
    std::shared_ptr<sim::Device> device_;
    std::atomic<int> post_reboot_{0};
    std::atomic<rt::Duration::rep> disconnect_delay_ns_{0};
    std::shared_ptr<std::atomic<int>> writing_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> host_fd_{-1};
};

// Settings shrunk so that tests run in milliseconds.
SessionConfig fast_config();

struct Rig {
    explicit Rig(sim::Profile profile = sim::Profile::hqz703());
    ~Rig();

    SessionHandle spawn(SessionConfig config = fast_config(),
                        std::string device_id = "00:11:22:33:44:aa");
    // Polls the handle's status until `pred` holds, at most `limit`.
    bool wait_for(const SessionHandle& h, const std::function<bool(const SessionStatus&)>& pred,
                  rt::Duration limit = 30s) const;
    bool wait_status(const SessionHandle& h, SessionStatus::Kind kind,
                     rt::Duration limit = 30s) const;
    // The "session status" log records seen so far, as status words.
    std::vector<std::string> status_trail() const;
    // Runs a task to its end on the runtime.
    template <class T>
    T run(rt::Task<T> task) {
        return *runtime.block_on(std::move(task));
    }
    void close(SessionHandle h, rt::Duration timeout = 2s);

    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<sim::Device> device;
    std::shared_ptr<SimConnector> connector;
    tovra::log::Capture log;
};

}  // namespace tovra_app_lib::session::testing
