#pragma once
// The writer of one link: takes frames in order and sends each under a time limit; the first
// failure ends it and is reported once, tagged with the link's generation.

#include <cstdint>
#include <memory>
#include <mutex>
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

// A lease's own way to the writer of the link it was granted on, so that each of its frames
// skips the actor. Open while the lease is live on that link; the actor closes it when the lease
// ends or the link goes, and the lease's sends then take the command queue as before.
class LeaseLine {
  public:
    explicit LeaseLine(tovra::rt::mpsc::UnboundedSender<WriteJob> writer)
        : writer_(std::move(writer)) {}
    // The job back once closed or once the writer has ended, for the actor to answer.
    std::optional<WriteJob> submit(WriteJob job);
    void close();

  private:
    std::mutex mutex_;
    std::optional<tovra::rt::mpsc::UnboundedSender<WriteJob>> writer_;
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
