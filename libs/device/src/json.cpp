#include "tovra/device/json.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tovra::device {

Json f32_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    // The shortest text of the float, read back as a double: the writer's shortest form of that
    // double is the same text, so 0.1f is written 0.1 and not 0.10000000149011612.
    // from_chars, unlike strtod, ignores the locale's decimal separator.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return Json(d);
}

Json address_json(const std::array<std::uint8_t, 6>& a) {
    Json j = Json::array();
    for (auto b : a) j.push_back(b);
    return j;
}

}  // namespace tovra::device
