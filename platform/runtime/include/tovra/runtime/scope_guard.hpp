#pragma once
// Work that must run when a scope ends, including when a task is aborted or the runtime drops
// its frame: the destructor runs the action unless it was dismissed.

#include <utility>

namespace tovra::rt {

template <class F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F action) : action_(std::move(action)) {}
    ScopeGuard(ScopeGuard&& other) noexcept
        : action_(std::move(other.action_)), armed_(other.armed_) {
        other.armed_ = false;
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;
    ~ScopeGuard() {
        if (armed_) {
            action_();
        }
    }

    // The action will not run.
    void dismiss() noexcept { armed_ = false; }
    bool armed() const noexcept { return armed_; }

  private:
    F action_;
    bool armed_ = true;
};

}  // namespace tovra::rt
