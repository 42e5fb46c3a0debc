// Arbitrary bytes as the feedback relay's answer: the first two bytes pick the status, the rest is
// the body, alone and as the value of "error". A 2xx status accepts the report; any other refuses
// it with a detail that is the status line or a text the body's JSON gave, which the page's JSON
// can carry, and which comes back unchanged when the relay sends it as its "error".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/http_status.hpp"
#include "services/feedback.hpp"
#include "tovra/log/log.hpp"

using namespace tovra_app_lib;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void judge_and_check(long status, std::string_view body) {
    const auto outcome = report::judge(status, body);
    if (status >= 200 && status <= 299) {
        check(outcome.has_value());
        return;
    }
    check(!outcome && outcome.error().code == "report_rejected" && outcome.error().detail);
    const std::string& detail = *outcome.error().detail;
    check(detail == commands::status_line(status) || nlohmann::json::accept(body));
    std::string sent;
    try {
        sent = nlohmann::json({{"error", detail}}).dump();
        (void)outcome.error().to_json().dump();
    } catch (const nlohmann::json::exception&) {
        std::abort();  // a detail the page's JSON cannot carry
    }
    const auto again = report::judge(status, sent);
    check(!again && again.error().detail == detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refusal is logged; nothing is printed.
    (void)tovra::log::install({.filter = *tovra::log::Filter::parse("warn"), .console = false});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = 100 + (data[0] | data[1] << 8) % 500;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    judge_and_check(status, body);
    judge_and_check(status, std::string(R"({"error": )").append(body).append("}"));
    return 0;
}
