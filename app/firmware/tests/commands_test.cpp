// stage_firmware_file and check_firmware as the interface calls them: staging against the update
// record, the firmware check against the HTTPS test host and a live session of the headset
// simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "firmware/client.hpp"
#include "firmware/control.hpp"
#include "session_rig.hpp"
#include "test_common.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace tovra_app_lib::firmware {
namespace {

namespace rt = tovra::rt;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Sixteen MiB, 16,777,216 bytes. The refusal test builds a file of exactly this size, which is
// accepted, and one byte longer, whose refusal names 16777217.
constexpr std::size_t largest_file = 16 * 1024 * 1024;

// Writes the most significant byte first, so 0x01020304 appends 01 02 03 04. The header and
// section length fields are written this way.
void put_be32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Copies the bytes the view covers, so embedded NUL characters are kept when the view was built
// with an explicit length.
Bytes bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}
// "APPUHDR", a version digit, the header length (as given, or the body's), the body.
Bytes header(std::string_view body, char version = '1', std::optional<std::uint32_t> len = {}) {
    Bytes b = bytes_of("APPUHDR");
    b.push_back(static_cast<std::uint8_t>(version));
    // The length field defaults to the body's real size. Passing len makes the field disagree with
    // the body: header("HQZ703AB", '1', 9) declares 9 bytes but carries 8. A header is 12 + body
    // bytes, so header("HQZ703AB") is 20 bytes.
    put_be32(b, len.value_or(static_cast<std::uint32_t>(body.size())));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes section(std::string_view tag, std::size_t size, std::optional<std::uint32_t> len = {}) {
    // A section is an 8-byte tag, a 4-byte length and then size data bytes, 12 + size in all. As
    // in header, len can declare a length other than the bytes actually written.
    Bytes b = bytes_of(tag);
    put_be32(b, len.value_or(static_cast<std::uint32_t>(size)));
    // The filler is i * 31 truncated to a byte (0, 31, 62, …, 248, 23, …), so the data differs
    // from position to position.
    for (std::size_t i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(i * 31));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A header whose body is the variant followed by "rest", a data section and a 16-byte APPUPFTR
// footer section. With the defaults that is 24 + 1012 + 28 = 1064 bytes. The tests expect the
// answered variant to be the eight bytes before "rest".
Bytes valid_file(std::string_view variant = "HQZ703AB", std::size_t data = 1000) {
    return cat({header(std::string(variant) + "rest"), section("PARTDATA", data),
                section("APPUPFTR", 16)});
}

// The digest as the coreutils tool computes it, not the code under test's library.
std::string sha256sum(const Bytes& bytes) {
    // The file lives in a temporary directory that is removed when dir goes out of scope at the
    // end of the function.
    tovra::test_support::TempDir dir;
    const auto file = dir.path / "f.bin";
    // The stream is a temporary, destroyed at the end of this full expression, so the file is
    // flushed and closed before sha256sum reads it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // 64 characters is a hex SHA-256 digest. Reading only that many bytes stops before the two
    // spaces and file name that sha256sum prints after the digest.
    std::string out(64, '\0');
    FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    // If the command cannot be started, the empty string matches no digest, so the comparison
    // fails rather than the test crashing.
    if (!p) return {};
    const auto n = std::fread(out.data(), 1, out.size(), p);
    ::pclose(p);
    // Trims the buffer to what was actually read, so a short output gives a short string instead
    // of trailing NULs.
    out.resize(n);
    return out;
}

// Turns a command result into the JSON the interface would see. A success is its value. An error
// becomes {"code", "detail"}, with a null detail when none is set. That is the same shape and key
// order as testing::error, so the two compare equal.
Json answer(commands::Result r) {
    if (r) return *r;
    Json e;
    e["code"] = r.error().code;
    e["detail"] = r.error().detail ? Json(*r.error().detail) : Json(nullptr);
    return e;
}
using testing::error;
// ordered_json keeps insertion order, so this list also checks the order in which the command
// wrote its keys.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

struct Staging {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    AppState state;
    rt::Notify stop;

    // The destructor body runs before any member is destroyed, so state and stop still exist while
    // the runtime shuts down.
    ~Staging() { runtime.shutdown(); }

    // std::nullopt stands for a request without a raw body. The refusal test expects "not a raw
    // body" for it.
    Json stage(std::optional<Bytes> body) {
        return answer(*runtime.block_on(stage_firmware_file(state, {std::move(body)})));
    }
    // Reads staged_firmware under the state lock. The tests use the result as a pointer: it is
    // tested for presence and dereferenced to the kept bytes.
    StagedFirmware staged() {
        return *runtime.block_on([](AppState& s) -> rt::Task<StagedFirmware> {
            auto g = co_await s.lock();
            co_return g->staged_firmware;
        }(state));
    }
    // An update task that runs until stop is notified.
    void start_update() {
        auto body = [](rt::Notify stop) -> rt::Task<void> { co_await stop.notified(); };
        // The handle's task is the body above, so is_finished stays false until stop is notified.
        DfuHandle handle{{}, {}, runtime.spawn(body(stop))};
        (void)*runtime.block_on([](AppState& s, DfuHandle h) -> rt::Task<int> {
            auto g = co_await s.lock();
            g->upgrade.emplace(std::move(h));
            co_return 0;
        }(state, std::move(handle)));
    }
};

// Each case must answer size, sha256 and variant in that key order, and replace the staged file
// with exactly the bytes sent.
TEST(Staging, AValidFileAnswersItsSizeDigestAndVariantAndIsKept) {
    Staging f;
    // The capture is set up before any staging, so it sees the log record of every case.
    tovra::log::Capture logs;
    struct Case {
        const char* what;
        Bytes file;
        Json variant;
    };
    // The last case's literal is split in two because a hex escape takes every following hex
    // digit: "\xFFCDEFG" would read as the single escape \xFFCDEF followed by G. The expected
    // variants show that NUL bytes are kept as they are and that the invalid 0xFF byte becomes
    // U+FFFD.
    const Case cases[] = {
        {"plain", valid_file(), "HQZ703AB"},
        {"zero bytes kept", valid_file(std::string_view("NAME\0\0\0\0", 8)),
         std::string("NAME\0\0\0\0", 8)},
        {"invalid UTF-8 replaced",
         valid_file("AB\xFF"
                    "CDEFG"),
         "AB\uFFFDCDEFG"},
    };
    // One Staging serves all cases, so each valid file must replace the one staged before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = f.stage(c.file);
        EXPECT_EQ(keys_of(got), (std::vector<std::string>{"size", "sha256", "variant"}));
        EXPECT_EQ(got["size"], c.file.size());
        EXPECT_EQ(got["sha256"], sha256sum(c.file));
        EXPECT_EQ(got["variant"], c.variant);
        ASSERT_TRUE(f.staged());
        EXPECT_EQ(*f.staged(), c.file);
    }
    // One record is expected per staged file, so three in all. Only the first record's fields are
    // compared.
    const auto records = logs.matching("firmware file staged", "tovra_app_lib::commands");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].field("bytes"), std::to_string(cases[0].file.size()));
    EXPECT_EQ(records[0].field("sha256"), sha256sum(cases[0].file));
    EXPECT_EQ(records[0].field("variant"), "HQZ703AB");
}

// A valid file is staged first, and every refusal below must leave it in place.
TEST(Staging, RefusalsCarryTheirTextsAndKeepTheEarlierFile) {
    Staging f;
    const Bytes earlier = valid_file("EARLIER!");
    ASSERT_EQ(f.stage(earlier)["size"], earlier.size());

    const std::string no_header = "no APPUHDR header: not a Qualcomm DFU upgrade file";
    const std::string no_footer = "the file does not end with the APPUPFTR footer";
    // head is 20 bytes: 7 for the tag, 1 for the version, 4 for the length and 8 for the body.
    const Bytes head = header("HQZ703AB");
    // head plus a 6-byte section is 20 + 18 = 38 bytes, so second is "38", the offset at which a
    // second section begins.
    const Bytes one = cat({head, section("PARTDATA", 6)});
    const auto second = std::to_string(one.size());
    Bytes huge_header = bytes_of("APPUHDR1");
    put_be32(huge_header, 0xFFFFFFF4U);  // h + 12 wraps to 0 in 32 bits
    // The overhead is 20 (header) + 12 (PARTDATA tag and length) + 28 (footer with 16 bytes of
    // data) = 60. The data is therefore 16,777,156 bytes, and the file comes to exactly 16 MiB.
    Bytes at_limit = cat({header("HQZ703AB"), section("PARTDATA", largest_file - 20 - 12 - 28),
                          section("APPUPFTR", 16)});
    ASSERT_EQ(at_limit.size(), largest_file);
    Bytes past_limit = at_limit;
    past_limit.push_back(0);
    struct Case {
        const char* what;
        std::optional<Bytes> body;
        Json answer;
    };
    // The length cases probe wrap-around. 0xFFFFFFF4 + 12 is 2^32, which wraps to 0 in 32 bits,
    // both for the header and for a section at offset 38. "5 bytes after the last section" leaves
    // fewer than the 12 bytes a section's tag and length need. All three section cases name offset
    // 38.
    const Case cases[] = {
        {"a JSON body", std::nullopt, error("firmware_file_invalid", "not a raw body")},
        {"one byte past 16 MiB", past_limit,
         error("firmware_file_invalid", "file is 16777217 bytes, more than any firmware image")},
        {"APPUHDRX",
         cat({bytes_of("APPUHDRX"), Bytes{0, 0, 0, 8}, bytes_of("VARIANT!"),
              section("APPUPFTR", 0)}),
         error("firmware_file_invalid", no_header)},
        {"header length 7", cat({header("1234567", '5'), section("APPUPFTR", 0)}),
         error("firmware_file_invalid", no_header)},
        {"header past the end", header("HQZ703AB", '1', 9),
         error("firmware_file_invalid", no_header)},
        {"header length near 2^32", huge_header, error("firmware_file_invalid", no_header)},
        {"header length near 2^32 before a footer",
         cat({huge_header, bytes_of("VARIANT!"), section("APPUPFTR", 0)}),
         error("firmware_file_invalid", no_header)},
        {"only the header", head, error("firmware_file_invalid", no_footer)},
        {"second section 1 byte past the end", cat({one, section("PARTDATA", 3, 4)}),
         error("firmware_file_invalid",
               "section at byte " + second + " runs past the end of the file")},
        {"section length near 2^32", cat({one, section("PARTDATA", 3, 0xFFFFFFF4U)}),
         error("firmware_file_invalid",
               "section at byte " + second + " runs past the end of the file")},
        {"5 bytes after the last section", cat({one, bytes_of("APPUP")}),
         error("firmware_file_invalid",
               "section at byte " + second + " runs past the end of the file")},
        {"last tag not the footer", cat({one, section("APPUPFTX", 0)}),
         error("firmware_file_invalid", no_footer)},
    };
    // Each refusal is also checked to have left the earlier file staged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.stage(c.body), c.answer);
        EXPECT_EQ(*f.staged(), earlier);
    }
    // Exactly 16 MiB is a file like any other.
    const auto got = f.stage(at_limit);
    EXPECT_EQ(got["size"], largest_file);
    EXPECT_EQ(f.staged()->size(), largest_file);
}

TEST(Staging, WhileAnUpdateRunsAValidFileIsRefusedAndAnInvalidOneKeepsItsText) {
    Staging f;
    const Bytes earlier = valid_file("EARLIER!");
    ASSERT_EQ(f.stage(earlier)["size"], earlier.size());
    f.start_update();
    EXPECT_EQ(f.stage(valid_file("NEWFILE!")), error("upgrade_already_running"));
    EXPECT_EQ(f.stage(header("HQZ703AB")),
              error("firmware_file_invalid", "the file does not end with the APPUPFTR footer"));
    EXPECT_EQ(*f.staged(), earlier);
    // A preparation refuses as well.
    f.stop.notify_one();
    (void)*f.runtime.block_on([](AppState& s) -> rt::Task<int> {
        for (;;) {
            auto g = co_await s.lock();
            if (!g->upgrade_running()) break;
            g.unlock();
            co_await rt::sleep(5ms);
        }
        // Starts a preparation with no update task running, so the next refusal comes from the
        // preparation alone.
        auto g = co_await s.lock();
        co_await g->begin_preparing();
        co_return 0;
    }(f.state));
    EXPECT_EQ(f.stage(valid_file("NEWFILE!")), error("upgrade_already_running"));
    EXPECT_EQ(*f.staged(), earlier);
}

// Builds one manifest branch as JSON text. extra is spliced in just before the closing brace, so
// it must begin with a comma, as ,"extra":1 does.
std::string branch(std::string id, std::string version, std::string extra = "") {
    return R"({"id":")" + id + R"(","name":"Name )" + id +
           R"(","description_en":"English","description_fi":"Suomi","description_de":"Deutsch",)" +
           R"("latest_version":")" + version + R"(","firmware_path":"hqz703/)" + id + ".bin\"" +
           extra + "}";
}
// Joins the branches with commas into a "branches" array. The top-level "note" key is extra, and
// the check must cope with it.
std::string manifest(std::vector<std::string> branches) {
    std::string out = R"({"note":"ignored","branches":[)";
    for (std::size_t i = 0; i < branches.size(); ++i) out += (i ? "," : "") + branches[i];
    return out + "]}";
}

using testing::release_hqz40;
using testing::release_hqz703;
// For HQZ70.3 this debug-test path is requested before release_hqz703. In these tests it is not
// served.
const std::string test_hqz703 = "/fw/hqz703/hqz703_firmware-manifest-debug-test.json";

// The application with the firmware host replaced by the test host, and a session manager that
// may hold a live session of the simulated headset (firmware 3.4.0).
struct Check {
    // The rig supplies the runtime the fake app runs on and the simulated headset sessions.
    session::testing::Rig rig;
    tovra::https_host::Host host;
    tovra::test_support::FakeApp app{rig.runtime};
    AppState state;
    session::SessionManager sessions;

    // Points the firmware source at the test host, trusting its CA file. The host's base followed
    // by "/fw/" lines up with the "/fw/..." manifest paths the tests serve.
    Check() {
        auto source = std::make_shared<FirmwareSource>();
        source->base_url = host.base() + "/fw/";
        source->ca_file = host.ca_file();
        app.state().manage(source);
    }
    ~Check() {
        // Any session still installed is taken out and closed, so no live headset session outlasts
        // the test.
        if (auto h = rig.run(sessions.take())) rig.close(std::move(*h));
    }
    // Stores a device with a fixed address and the given name and firmware text. check_firmware
    // reads the model and version from it when no session is live.
    void connected(std::string name, std::string firmware) {
        rig.run([](AppState& s, DeviceInfo d) -> rt::Task<int> {
            auto g = co_await s.lock();
            g->device = std::move(d);
            co_return 0;
        }(state, DeviceInfo{"00:11:22:33:44:aa", std::move(name), "", std::move(firmware), 80}));
    }
    void live_session() {
        auto handle = rig.spawn();
        ASSERT_TRUE(rig.wait_status(handle, session::SessionStatus::Kind::Ready));
        // Installing is expected to return std::nullopt, meaning the session was accepted.
        EXPECT_EQ(rig.run(sessions.install(std::move(handle))), std::nullopt);
    }
    Json check() { return answer(rig.run(check_firmware(app, state, sessions))); }
};

// The HTTPS host has no request at the end, so neither refusal fetched a manifest.
TEST(CheckFirmware, NoDeviceMakesNoRequestAndAnUnknownModelIsNamed) {
    Check f;
    f.host.put(release_hqz703, manifest({branch("stable", "9.0.0")}));
    EXPECT_EQ(f.check(), error("no_device_connected"));
    f.connected("Some Other Headphones", "3.3.0");
    EXPECT_EQ(f.check(), error("unsupported_model", "Some Other Headphones"));
    EXPECT_TRUE(f.host.request_lines().empty());
}

// The answer renames description_en to description and drops the unknown "extra" key, keeping the
// manifest's branch order. The check is true because 3.10.0 is above 3.3.0.
TEST(CheckFirmware, AnswersTheBranchesInOrderWithTheirKeys) {
    Check f;
    f.connected("Tovra HQZ70.3", "3.3.0");
    f.host.put(release_hqz703,
               manifest({branch("stable", "3.3.0", R"(,"extra":1)"), branch("beta", "3.10.0")}));
    const auto got = f.check();
    EXPECT_EQ(keys_of(got),
              (std::vector<std::string>{"branches", "update_available", "current_version"}));
    ASSERT_EQ(got["branches"].size(), 2u);
    const auto& first = got["branches"][0];
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"id", "name", "description", "description_fi",
                                        "description_de", "latest_version", "firmware_path"}));
    EXPECT_EQ(first, (Json{{"id", "stable"},
                           {"name", "Name stable"},
                           {"description", "English"},
                           {"description_fi", "Suomi"},
                           {"description_de", "Deutsch"},
                           {"latest_version", "3.3.0"},
                           {"firmware_path", "hqz703/stable.bin"}}));
    EXPECT_EQ(got["branches"][1]["id"], "beta");
    EXPECT_EQ(got["update_available"], true);
    EXPECT_EQ(got["current_version"], "3.3.0");
    // The debug-test manifest was asked first, then the release one, by the updater's agent.
    auto lines = f.host.request_lines();
    ASSERT_EQ(lines.size(), 2u);
    // A recorded request line is the method and path, a tab, the user agent, a tab, and a field
    // starting with "t=".
    EXPECT_TRUE(lines[0].starts_with("GET " + test_hqz703 + "\tTovraUpdater/1.5.0\tt="))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("GET " + release_hqz703 + "\tTovraUpdater/1.5.0\tt="))
        << lines[1];
}

TEST(CheckFirmware, VersionsDecideWhetherAnUpdateIsAvailable) {
    struct Case {
        const char* current;
        std::vector<std::string> branches;
        bool available;
    };
    // Versions compare numerically piece by piece: 3.10.0 beats 3.9.2, although it sorts lower as
    // text. "V3.10" equals 3.10.0, so there is no update. An empty current version is below 0.0.1.
    // No branches means no update. By the rule stated in the cases, "beta" is 0 and not newer,
    // "4.rc" is 4.0 and newer, and "unknown" is 0 and below 0.0.1.
    const Case cases[] = {
        {"3.9.2", {branch("a", "3.3.0"), branch("b", "3.10.0")}, true},
        {"V3.10", {branch("a", "3.3.0"), branch("b", "3.10.0")}, false},
        {"", {branch("a", "0.0.1")}, true},
        {"3.9.2", {}, false},
        // Version texts that do not parse: their unreadable pieces count as 0.
        {"3.9.2", {branch("a", "beta")}, false},
        {"3.9.2", {branch("a", "4.rc")}, true},
        {"unknown", {branch("a", "0.0.1")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("current ") + c.current);
        // A fresh fixture per case gives each case its own host, device and state.
        Check f;
        f.connected("Tovra HQZ70.3", c.current);
        f.host.put(release_hqz703, manifest(c.branches));
        const auto got = f.check();
        EXPECT_EQ(got["update_available"], c.available) << got.dump();
        EXPECT_EQ(got["current_version"], c.current);
        ASSERT_EQ(got["branches"].size(), c.branches.size());
        // Each branch's version is shown as written.
        for (std::size_t i = 0; i < c.branches.size(); ++i)
            EXPECT_EQ(got["branches"][i]["latest_version"],
                      Json::parse(c.branches[i])["latest_version"]);
    }
}

TEST(CheckFirmware, TheLiveSessionsVersionWinsOverTheStoredOne) {
    Check f;
    f.connected("Tovra HQZ70.3", "3.3.0");
    f.host.put(release_hqz703, manifest({branch("stable", "3.4.0")}));
    EXPECT_EQ(f.check()["update_available"], true);  // no session: the stored 3.3.0
    // The live session reports the simulator's 3.4.0, which now outranks the stored 3.3.0. Equal
    // to the branch, it means no update.
    f.live_session();
    const auto got = f.check();
    EXPECT_EQ(got["current_version"], "3.4.0");
    EXPECT_EQ(got["update_available"], false);
}

TEST(CheckFirmware, AManifestThatCannotBeFetchedIsACheckFailure) {
    Check f;
    f.connected("Tovra HQZ40", "1.0.0");
    f.host.put_status(release_hqz40, "404");
    // The detail carries the status line's code and reason text.
    EXPECT_EQ(f.check(), error("firmware_check_failed", "http status 404 Not Found"));
    EXPECT_EQ(f.host.request_lines().size(), 1u);  // HQZ40 has no debug-test manifest
}

}  // namespace
}  // namespace tovra_app_lib::firmware
