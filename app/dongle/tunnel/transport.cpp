#include "dongle/tunnel/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "dongle/tunnel/link.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle::tunnel {

namespace rt = tovra::rt;
namespace tunnel2 = tovra::dongle_protocol::tunnel2;

namespace {

constexpr std::string_view transport_log = "tovra_app_lib::dongle::tunnel";

void note_no_accept() {
    tovra::log::warn(transport_log, "dongle tunnel: no TX_ACCEPTED; asking STATUS TX");
}

void note_tx_failed(std::uint8_t failure) {
    tovra::log::warn(transport_log, "dongle tunnel: the dongle's TX failed",
                     {{"failure", std::to_string(failure)}});
}

// The counters of one split, or why the window refused it.
std::expected<std::vector<tunnel2::Report>, tunnel2::SendBlock> split_frame(
    Session& session, std::span<const std::uint8_t> frame, bool& present) {
    auto w = session.tx.lock();
    present = w->has_value();
    if (!present) {
        return std::vector<tunnel2::Report>{};
    }
    return (*w)->send(frame);
}

}  // namespace

TunnelTransport::TunnelTransport(std::shared_ptr<Session> session, std::shared_ptr<Link> link,
                                 rt::mpsc::Receiver<Inbound> inbound, std::size_t max_frame,
                                 TransportTimings timings)
    : session_(std::move(session)),
      link_(std::move(link)),
      inbound_(std::optional<rt::mpsc::Receiver<Inbound>>(std::move(inbound))),
      max_frame_(max_frame),
      timings_(timings) {}

TunnelTransport::~TunnelTransport() {
    session_->end();
}

transport::Result<std::shared_ptr<Link>> TunnelTransport::link() {
    auto link = *link_.lock();
    if (!link) {
        return std::unexpected(closed_err());
    }
    return link;
}

std::optional<rt::mpsc::Receiver<Inbound>> TunnelTransport::take_inbound() {
    return std::exchange(*inbound_.lock(), std::nullopt);
}

transport::Result<> TunnelTransport::fail(transport::TransportError error) {
    session_->end();
    return std::unexpected(std::move(error));
}

rt::Task<transport::Result<>> TunnelTransport::send(std::span<const std::uint8_t> frame) {
    return send_frame(std::vector<std::uint8_t>(frame.begin(), frame.end()));
}

rt::Task<transport::Result<>> TunnelTransport::send_frame(std::vector<std::uint8_t> frame) {
    if (session_->is_ended()) {
        co_return std::unexpected(closed_err());
    }
    // Too large for the tunnel is the caller's mistake, not the link's: the session stays up.
    if (frame.size() > max_frame_) {
        co_return std::unexpected(transport::TransportError::send_failed(fmt::format(
            "GAIA frame of {} bytes over the tunnel limit {}", frame.size(), max_frame_)));
    }
    auto permit = co_await send_lock_.acquire();
    auto link = this->link();
    if (!link) {
        co_return std::unexpected(link.error());
    }
    if (session_->is_ended()) {
        co_return std::unexpected(closed_err());
    }
    auto pump = (*link)->pump();
    if (!pump) {
        co_return std::unexpected(pump.error());
    }
    bool present = false;
    auto reports = split_frame(*session_, frame, present);
    if (!present) {
        co_return std::unexpected(closed_err());
    }
    const bool batched = session_->batch.lock()->has_value();
    if (!reports && reports.error() == tunnel2::SendBlock::NoGrant && batched) {
        // A stream session's grant may have moved on without an event: the TX page says, once.
        auto read = (*link)->tx_page(session_);
        auto page = co_await std::move(read);
        if (!page) {
            co_return fail(page.error());
        }
        {
            auto w = session_->tx.lock();
            if (w->has_value() && page->next_counter == (*w)->next) {
                (*w)->grant_end = std::max((*w)->grant_end, page->grant_end);
            }
        }
        reports = split_frame(*session_, frame, present);
        if (!present) {
            co_return std::unexpected(closed_err());
        }
    }
    if (!reports) {
        co_return fail(transport::TransportError::send_failed(
            "dongle tunnel: " + std::string(tunnel2::name(reports.error()))));
    }

    // All fragments are queued at once and their writes awaited in order: a fragment queued only
    // after the previous write completed would wait out the pump's read slice each time.
    const auto start = rt::Clock::now();
    std::vector<rt::Task<dongle::WriteResult>> writes;
    writes.reserve(reports->size());
    for (const auto& report : *reports) {
        const auto encoded = tunnel2::encode(tunnel2::Direction::HostToDongle, report);
        writes.push_back((*pump)->queue(dongle::Report(encoded.begin(), encoded.end())));
    }
    pump->reset();
    for (auto& write : writes) {
        auto wrote = co_await std::move(write);
        if (!wrote) {
            co_return fail(link_err(wrote.error()));
        }
    }

    const auto deadline = start + timings_.accept_wait;
    const auto left = std::max<rt::Duration>(deadline - rt::Clock::now(), rt::Duration::zero());
    auto accepted = co_await rt::timeout(left, wait_accepted());
    if (accepted) {
        if (*accepted) {
            co_return transport::Result<>{};
        }
        co_return fail(closed_err());
    }
    auto asked = rescue(*link);
    co_return co_await std::move(asked);
}

rt::Task<transport::Result<>> TunnelTransport::rescue(std::shared_ptr<Link> link) {
    note_no_accept();
    const auto nonce = random_nonce();
    auto request =
        link->ctrl(session_->identity,
                   payload::status_request(nonce, payload::page::TX, session_->identity.ticket));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return fail(reply.error());
    }
    const auto head = payload::decode_status_head(reply->payload);
    if (!head || head->nonce != nonce || head->page != payload::page::TX) {
        co_return fail(
            transport::TransportError::send_failed("dongle tunnel: bad STATUS TX reply"));
    }
    // A refused page says nothing about the message: it stays unaccepted.
    if (head->status == 0) {
        const auto page = payload::decode_tx(reply->payload);
        if (!page) {
            co_return fail(
                transport::TransportError::send_failed("dongle tunnel: short STATUS TX"));
        }
        if (page->state == payload::TX_STATE_FAILED) {
            note_tx_failed(page->failure);
        } else if (page->accepted) {
            session_->on_accepted(page->accepted->counter, page->grant_end,
                                  page->state == payload::TX_STATE_DRAINED, page->revision);
        }
    }
    if (session_->in_flight()) {
        co_return fail(transport::TransportError::send_failed("dongle tunnel: frame not accepted"));
    }
    co_return transport::Result<>{};
}

rt::Task<transport::Result<>> TunnelTransport::wait_accepted() {
    auto progress = session_->subscribe();
    while (true) {
        if (!session_->in_flight()) {
            co_return transport::Result<>{};
        }
        if (session_->is_ended()) {
            co_return std::unexpected(closed_err());
        }
        auto changed = co_await progress.changed();
        if (!changed) {
            co_return std::unexpected(closed_err());
        }
    }
}

rt::Task<transport::Result<>> TunnelTransport::disconnect() {
    auto link = std::exchange(*link_.lock(), nullptr);
    if (!link) {
        co_return transport::Result<>{};
    }
    auto close = link->send_close(session_->identity);
    co_await std::move(close);
    session_->end();
    link->clear_current(session_.get());
    // An upgrade lease or another holder may keep the link; the last one shuts it.
    if (link.use_count() == 1) {
        auto shut = link->shut();
        co_await std::move(shut);
    }
    co_return transport::Result<>{};
}

}  // namespace tovra_app_lib::dongle::tunnel
