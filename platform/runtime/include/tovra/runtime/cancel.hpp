#pragma once
// Cancellation tokens: cancel() wakes every task waiting in cancelled() and cancels every child
// token; cancelling a child leaves its parent alone. Copies share one token.

#include "tovra/runtime/detail/wait.hpp"

namespace tovra::rt {

class CancellationToken {
  public:
    CancellationToken() : node_(std::make_shared<Node>()) {}

    void cancel() const { cancel_node(node_); }
    bool is_cancelled() const {
        std::lock_guard lock(node_->mutex);
        return node_->cancelled;
    }
    // Tasks waiting on this very token: lets a test wait until a task has reached its wait.
    std::size_t waiting() const {
        std::lock_guard lock(node_->mutex);
        return node_->waiters.size();
    }

    // A token cancelled with this one (already cancelled if this one is).
    CancellationToken child_token() const {
        CancellationToken child;
        bool cancelled = false;
        {
            std::lock_guard lock(node_->mutex);
            std::erase_if(node_->children,
                          [](const std::weak_ptr<Node>& w) { return w.expired(); });
            cancelled = node_->cancelled;
            if (!cancelled) {
                node_->children.push_back(child.node_);
            }
        }
        if (cancelled) {
            child.cancel();
        }
        return child;
    }

    struct Node {
        std::mutex mutex;
        bool cancelled = false;
        detail::WaiterList<std::monostate> waiters;
        std::vector<std::weak_ptr<Node>> children;
    };

    struct Source {
        using value_type = std::monostate;
        std::shared_ptr<Node> node;
        detail::Registration<std::monostate> reg{};

        void arm(const Executor&, detail::Claim& claim, detail::Deliver<std::monostate> deliver) {
            std::unique_lock lock(node->mutex);
            if (claim.taken()) {
                return;
            }
            if (node->cancelled) {
                if (claim.take()) {
                    lock.unlock();
                    deliver(std::monostate{});
                }
                return;
            }
            reg.enlist(node->waiters, claim, deliver);
        }
        void disarm() { reg.disarm(node->mutex, node->waiters); }
    };

    // Completes once the token is cancelled.
    Task<void> cancelled() const;
    Source cancelled_source() const { return Source{node_}; }

  private:
    static void cancel_node(const std::shared_ptr<Node>& node) {
        std::vector<detail::Deliver<std::monostate>> wake;
        std::vector<std::weak_ptr<Node>> children;
        {
            std::lock_guard lock(node->mutex);
            if (node->cancelled) {
                return;
            }
            node->cancelled = true;
            wake = node->waiters.pop_all_claimed();
            children.swap(node->children);
        }
        for (auto& d : wake) {
            d(std::monostate{});
        }
        for (auto& w : children) {
            if (auto c = w.lock()) {
                cancel_node(c);
            }
        }
    }

    std::shared_ptr<Node> node_;
};

}  // namespace tovra::rt
