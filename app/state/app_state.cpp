#include "state/app_state.hpp"

#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib {

namespace rt = tovra::rt;

namespace {

// Clears the flags of preparation `number` when it is still the current one and installed no
// handle.
void end_preparation(AppStateInner& inner, std::uint64_t number) {
    if (inner.preparation == number && !inner.upgrade) {
        inner.preparing = false;
        inner.cancel_requested = false;
    }
}

rt::Task<void> end_preparation_later(AppState& state, std::uint64_t number) {
    auto guard = co_await state.lock();
    end_preparation(*guard, number);
}

}  // namespace

rt::Task<bool> DfuHandle::cancel_and_join(DfuHandle handle, rt::Duration limit) {
    handle.cancel.notify_one();
    if (handle.task.is_finished()) {
        co_return false;
    }
    auto ended = co_await rt::timeout(limit, handle.task.join());
    if (ended) {
        co_return false;
    }
    handle.task.abort();
    co_return true;
}

rt::Task<std::uint64_t> AppStateInner::begin_preparing() {
    upgrade.reset();
    {
        auto slot = co_await confirm_slot->lock();
        slot->reset();
    }
    preparing = true;
    cancel_requested = false;
    co_return ++preparation;
}

PreparingGuard::~PreparingGuard() {
    if (auto guard = state_->try_lock()) {
        end_preparation(**guard, preparation_);
        return;
    }
    // A failed preparation must not stay "preparing" because someone held the lock at this instant:
    // every later update would be refused and the window could never close.
    runtime_->spawn(end_preparation_later(*state_, preparation_));
}

rt::Task<bool> cancel_requested(AppState& state) {
    auto guard = co_await state.lock();
    co_return guard->cancel_requested;
}

bool headset_upgrade_active_now(AppState& state) {
    auto guard = state.try_lock();
    if (!guard) return true;
    return (*guard)->upgrade_running();
}

}  // namespace tovra_app_lib
