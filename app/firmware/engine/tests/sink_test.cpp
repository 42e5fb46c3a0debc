// The upgrade events the sink sends to the page, its log records and the confirmation slot.

#include "firmware/engine/sink.hpp"

#include <gtest/gtest.h>

#include "tovra/log/log.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace tovra_app_lib {
namespace {

namespace dfu = gaia_runtime::dfu;
namespace vmu = tovra::protocol::vmu;
namespace rt = tovra::rt;

// Notes what the confirmation slot held when each confirm event went out.
class SlotWatchingApp final : public tovra::test_support::FakeApp {
  public:
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event == "upgrade://confirm") {
            auto guard = slot->try_lock();
            seen.push_back(guard ? **guard : std::nullopt);
        }
        return FakeApp::emit_ordered(event, payload);
    }
    // Shuts the runtime down in this destructor body, before slot and seen are destroyed. Runtime
    // work that reaches emit_ordered therefore cannot touch them once they are gone, which it
    // could if shutdown were left to the base destructor.
    ~SlotWatchingApp() override { shutdown_runtime(); }

    // Shared with the sink built in Fixture, so the sink writes the same slot that emit_ordered
    // reads.
    std::shared_ptr<ConfirmSlot> slot = std::make_shared<ConfirmSlot>();
    std::vector<std::optional<vmu::ConfirmKind>> seen;
};

// Awaits each emit before starting the next, so the sink handles the events in list order, one at
// a time.
rt::Task<void> emit_all(std::shared_ptr<ShellUpgradeSink> sink, std::vector<dfu::DfuEvent> events) {
    for (auto& e : events) co_await sink->emit(std::move(e));
}

struct Fixture {
    void emit(std::vector<dfu::DfuEvent> events) {
        (void)app.runtime().block_on(emit_all(sink, std::move(events)));
    }
    SlotWatchingApp app;
    // Declared after app, so app is already constructed when the sink takes app and its slot.
    std::shared_ptr<ShellUpgradeSink> sink = std::make_shared<ShellUpgradeSink>(app, app.slot);
    // Captures log records from fixture construction onward; the tests query them with matching.
    tovra::log::Capture log;
};

// Builds a progress event against a total of 1000 bytes, with bytes_sent set to percent times 10;
// progress(5) gives 50 of 1000 at 5 percent.
dfu::DfuEvent progress(std::uint32_t percent) {
    return dfu::DfuEvent{dfu::DfuEvent::Progress{percent * 10, 1000, percent}};
}

TEST(ShellUpgradeSink, ProgressGoesOutWheneverThePercentageChanges) {
    Fixture f;
    // An event is dropped only when its percentage equals the one before it. The second 0 and the
    // second 5 vanish, while the drop from 5 to 3 still goes out because it is a change.
    f.emit({progress(0), progress(0), progress(5), progress(5), progress(3), progress(100)});
    EXPECT_EQ(f.app.payload_texts("upgrade://progress"),
              (std::vector<std::string>{R"({"bytes_sent":0,"total":1000,"percent":0})",
                                        R"({"bytes_sent":50,"total":1000,"percent":5})",
                                        R"({"bytes_sent":30,"total":1000,"percent":3})",
                                        R"({"bytes_sent":1000,"total":1000,"percent":100})"}));
}

TEST(ShellUpgradeSink, OutcomesStagesAndTheirLogRecords) {
    Fixture f;
    f.app.refuse_emits(1);  // a delivery failure changes nothing
    f.emit({dfu::DfuEvent{dfu::DfuEvent::Stage{"rebooting"}},
            dfu::DfuEvent{dfu::DfuEvent::Failed{"user_aborted", std::nullopt}},
            dfu::DfuEvent{dfu::DfuEvent::Failed{"device_error", "0x0042"}},
            dfu::DfuEvent{dfu::DfuEvent::Completed{}}});
    EXPECT_EQ(f.app.payload_texts("upgrade://phase"),
              std::vector<std::string>{R"({"stage":"rebooting"})"});
    EXPECT_EQ(f.app.payload_texts("upgrade://error"),
              (std::vector<std::string>{R"({"reason":"user_aborted","detail":null})",
                                        R"({"reason":"device_error","detail":"0x0042"})"}));
    EXPECT_EQ(f.app.payload_texts("upgrade://state"),
              std::vector<std::string>{R"({"state":"completed"})"});

    auto cancelled = f.log.matching("firmware upgrade cancelled by the user");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].level, tovra::log::Level::info);
    // Optional details appear in log fields as None or Some with the string quoted, as in the
    // device_error record below.
    EXPECT_EQ(cancelled[0].field("detail"), "None");
    auto failed = f.log.matching("firmware upgrade failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, tovra::log::Level::error);
    EXPECT_EQ(failed[0].field("reason"), "device_error");
    EXPECT_EQ(failed[0].field("detail"), "Some(\"0x0042\")");
    // Stage changes are logged under their own message, with the stage name in the stage field.
    EXPECT_EQ(f.log.matching("upgrade stage")[0].field("stage"), "rebooting");
    EXPECT_EQ(f.log.matching("firmware upgrade completed").size(), 1u);
}

TEST(ShellUpgradeSink, TheSlotHoldsTheQuestionBeforeThePageHearsIt) {
    Fixture f;
    f.emit({dfu::DfuEvent{dfu::DfuEvent::AskConfirm{vmu::ConfirmKind::BatteryLow}}});
    // BatteryLow was already in the slot when the confirm event went out, so the sink writes the
    // slot before it emits.
    EXPECT_EQ(f.app.seen,
              (std::vector<std::optional<vmu::ConfirmKind>>{vmu::ConfirmKind::BatteryLow}));
    // The kind goes to the page in snake_case, so BatteryLow becomes "battery_low".
    EXPECT_EQ(f.app.payload_texts("upgrade://confirm"),
              std::vector<std::string>{R"({"kind":"battery_low"})"});
}

}  // namespace
}  // namespace tovra_app_lib
