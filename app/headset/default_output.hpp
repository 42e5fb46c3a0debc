#pragma once
// Where the computer's default audio output goes. This platform does not tell: the route is
// always unknown.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/api_error.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib {

struct DefaultOutput {
    enum class Route { Bluetooth, Dongle, Other, Unknown };
    Route route = Route::Unknown;
    std::string address;  // for Route::Bluetooth only

    // {"route":"bluetooth","address":...}, {"route":"dongle"}, {"route":"other"} or
    // {"route":"unknown"}
    nlohmann::ordered_json to_json() const;
    std::string_view route_name() const;
};

namespace default_output {
// The blocking query of the default route; runs on the blocking pool.
DefaultOutput query();
}  // namespace default_output

// Command default_output: the query on the blocking pool (a failed job counts as unknown); logs
// the route at debug level. Never fails.
tovra::rt::Task<std::expected<nlohmann::ordered_json, ApiError>> default_output_command(
    tovra::rt::Runtime& runtime);

}  // namespace tovra_app_lib
