#pragma once
// The parts of the dongle service that its control sessions' live callbacks share with it.

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "dongle/records.hpp"
#include "dongle/service.hpp"

namespace tovra_app_lib::dongle {

struct DongleService::Shared {
    std::mutex targets_mutex;
    std::map<DeviceId, tunnel::TargetView> targets;
    std::mutex live_mutex;
    std::map<DeviceId, live::DongleLive> live;
    std::shared_ptr<EventSink> sink;
    std::mutex stale_mutex;
    std::set<DeviceId> stale;

    void emit(ipc::AppEvent event) const {
        if (sink) sink->emit(std::move(event));
    }
};

}  // namespace tovra_app_lib::dongle
