#pragma once
// Managed state: at most one value per type, registered at start-up and handed to commands by
// type. Safe to use from any thread.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tovra::shell {

class StateRegistry {
  public:
    // Registers the value; answers false (and keeps the first) when the type is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The registered value of type T, or null when none is managed.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace tovra::shell
