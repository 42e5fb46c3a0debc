/*
 * Answers the default_output command: the query runs on the runtime's blocking pool, and its route
 * becomes JSON. The query as shown returns a default-built DefaultOutput, so the route reads
 * unknown.
 */
#include "headset/default_output.hpp"

#include <boost/system/system_error.hpp>
#include <exception>

#include "tovra/log/log.hpp"

namespace tovra_app_lib {

std::string_view DefaultOutput::route_name() const {
    switch (route) {
        case Route::Bluetooth:
            return "bluetooth";
        case Route::Dongle:
            return "dongle";
        case Route::Other:
            return "other";
        case Route::Unknown:
            return "unknown";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

nlohmann::ordered_json DefaultOutput::to_json() const {
    nlohmann::ordered_json j{{"route", route_name()}};
    // The address key is written only for the Bluetooth route.
    if (route == Route::Bluetooth) j["address"] = address;
    return j;
}

DefaultOutput default_output::query() {
    return DefaultOutput{};
}

tovra::rt::Task<std::expected<nlohmann::ordered_json, ApiError>> default_output_command(
    tovra::rt::Runtime& runtime) {
    DefaultOutput out;
    try {
        // The query runs on the blocking pool so it does not hold the runtime's threads.
        out = co_await runtime.spawn_blocking([] { return default_output::query(); });
    } catch (const boost::system::system_error&) {
        throw;  // the task is being aborted
    } catch (const std::exception&) {
        out = DefaultOutput{};  // a failed job counts as the unknown route
    }
    tovra::log::debug("tovra_app_lib::commands", "default output",
                      {{"route", std::string(out.route_name())}});
    co_return out.to_json();
}

}  // namespace tovra_app_lib
