#pragma once
// The application handle that command bodies and services receive: emit events to the page,
// resolve per-user directories, reach managed state and the runtime, exit or restart.

#include <concepts>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tovra/shell/state.hpp"

namespace tovra::rt {
class Runtime;
}

namespace tovra::shell {

// Per-user directories named after the application identifier ("com.tovra.desktop"), the resource
// directory and the user's download directory (XDG user-dirs). Each answers an error text when
// the directory cannot be determined.
class PathResolver {
  public:
    virtual ~PathResolver() = default;
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> app_cache_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> download_dir() const = 0;
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Sends the event to every page of the application; any thread. Answers false when it could
    // not be queued (the application is ending).
    virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
    // The same for records whose key order is fixed: the payload keeps its order on the wire.
    template <class J>
    requires std::same_as<J, nlohmann::ordered_json>
    bool emit(std::string_view event, const J& payload) { return emit_ordered(event, payload); }
    virtual bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
        return emit(event, nlohmann::json(payload));
    }
    virtual StateRegistry& state() = 0;
    virtual const PathResolver& paths() const = 0;
    virtual rt::Runtime& runtime() = 0;
    // Ends the process with this exit code (an explicit code is never guarded).
    virtual void exit(int code) = 0;
    // Starts the application anew and ends this process.
    virtual void restart() = 0;
};

}  // namespace tovra::shell
