#pragma once
// Which polls of a ready session are due.

#include <optional>
#include <vector>

#include "tovra/runtime/task.hpp"

namespace tovra_app_lib::session::keepalive {

enum class PollKind { Keepalive, LivePoll };

struct Timers {
    std::optional<tovra::rt::Instant> keepalive_at;
    std::optional<tovra::rt::Instant> poll_at;
};

struct Decision {
    std::vector<PollKind> due;  // Keepalive first
    Timers timers;
};

// A poll is due when its timer is unset or reached; its timer then moves one period on. The
// live poll is never due while live polling is off, and its timer is cleared then.
inline Decision decide(tovra::rt::Instant now, Timers timers, bool live_polling,
                       tovra::rt::Duration keepalive_period, tovra::rt::Duration live_period) {
    Decision d{{}, timers};
    if (!timers.keepalive_at || now >= *timers.keepalive_at) {
        d.due.push_back(PollKind::Keepalive);
        d.timers.keepalive_at = now + keepalive_period;
    }
    if (!live_polling) {
        d.timers.poll_at.reset();
    } else if (!timers.poll_at || now >= *timers.poll_at) {
        d.due.push_back(PollKind::LivePoll);
        d.timers.poll_at = now + live_period;
    }
    return d;
}

}  // namespace tovra_app_lib::session::keepalive
