#pragma once
// What the firmware suites share: the command layer's error shape and the manifest paths the
// firmware host serves.

#include <nlohmann/json.hpp>
#include <string>

namespace tovra_app_lib::firmware::testing {

using Json = nlohmann::ordered_json;

inline Json error(std::string code, Json detail = nullptr) {
    return Json{{"code", std::move(code)}, {"detail", std::move(detail)}};
}

inline const std::string release_hqz703 = "/fw/hqz703/firmware-manifest.json";
inline const std::string release_hqz40 = "/fw/hqz40/firmware-manifest.json";

}  // namespace tovra_app_lib::firmware::testing
