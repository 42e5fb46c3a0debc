#include "firmware/engine/sink.hpp"

#include <nlohmann/json.hpp>

#include "commands/api_error.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib {

namespace rt = tovra::rt;
namespace dfu = gaia_runtime::dfu;

namespace {

constexpr std::string_view engine_sink_log = "tovra_app_lib::commands";

// Wraps the quoted detail in Some(...), or gives None when there is no detail.
std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

}  // namespace

rt::Task<void> ShellUpgradeSink::emit(dfu::DfuEvent event) {
    using J = nlohmann::ordered_json;
    if (auto* p = std::get_if<dfu::DfuEvent::Progress>(&event.value)) {
        // exchange stores the new percent and returns the previous one. An equal value means the
        // page already shows this percent, so nothing is emitted.
        if (last_percent_.exchange(p->percent) == p->percent) co_return;
        (void)app_->emit(
            "upgrade://progress",
            J{{"bytes_sent", p->bytes_sent}, {"total", p->total}, {"percent", p->percent}});
    } else if (auto* s = std::get_if<dfu::DfuEvent::Stage>(&event.value)) {
        tovra::log::info(engine_sink_log, "upgrade stage", {{"stage", s->stage}});
        (void)app_->emit("upgrade://phase", J{{"stage", s->stage}});
    } else if (auto* a = std::get_if<dfu::DfuEvent::AskConfirm>(&event.value)) {
        {
            // The slot is written, and its lock released, before the page hears the question, so
            // an answer can find the kind already stored.
            auto slot = co_await confirm_slot_->lock();
            *slot = a->kind;
        }
        (void)app_->emit("upgrade://confirm",
                         J{{"kind", std::string(tovra::protocol::vmu::to_string(a->kind))}});
    } else if (std::holds_alternative<dfu::DfuEvent::Completed>(event.value)) {
        tovra::log::info(engine_sink_log, "firmware upgrade completed");
        (void)app_->emit("upgrade://state", J{{"state", "completed"}});
    } else if (auto* f = std::get_if<dfu::DfuEvent::Failed>(&event.value)) {
        // A user abort is logged at info level and every other reason at error level; both still
        // reach the page.
        if (f->reason == "user_aborted") {
            tovra::log::info(engine_sink_log, "firmware upgrade cancelled by the user",
                             {{"detail", debug_optional(f->detail)}});
        } else {
            tovra::log::error(engine_sink_log, "firmware upgrade failed",
                              {{"reason", f->reason}, {"detail", debug_optional(f->detail)}});
        }
        // detail is null unless the failure carries one.
        J payload{{"reason", f->reason}, {"detail", nullptr}};
        if (f->detail) payload["detail"] = *f->detail;
        (void)app_->emit("upgrade://error", payload);
    }
}

}  // namespace tovra_app_lib
