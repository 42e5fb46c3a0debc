#pragma once
// The writer of one link: takes frames in order and sends each under a time limit; the first
// failure ends it and is reported once, tagged with the link's generation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/transport.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::session {

struct WriteJob {
    transport::Bytes bytes;
    std::optional<tovra::rt::oneshot::Sender<transport::Result<>>> reply;
};

struct WriterFailed {
    std::string error;
    std::uint64_t generation = 0;
};

// "5s", "22s", "250ms", "1.5s".
std::string debug_duration(tovra::rt::Duration d);

tovra::rt::JoinHandle<void> spawn_writer(tovra::rt::Runtime& runtime,
                                         tovra::rt::Duration write_timeout,
                                         tovra::rt::mpsc::Receiver<WriteJob> jobs,
                                         std::shared_ptr<transport::Transport> transport,
                                         tovra::rt::mpsc::UnboundedSender<WriterFailed> failures,
                                         std::uint64_t generation);

}  // namespace tovra_app_lib::session
