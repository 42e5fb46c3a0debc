/*
 * These tests check preset list validation and the file-backed preset store behind eq_presets_get
 * and eq_presets_set. Validation bounds list length, ids, names, gains and models, and reports the
 * first failing check. The store keeps one JSON file in the app's data folder. A file that cannot
 * be parsed is moved aside whole, to ".bad" and then to numbered names, and a file that cannot be
 * read is left in place, with saves refused. Saves go through a temporary file, and concurrent
 * saves and loads must never expose a partial list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "headset/preset_store.hpp"
#include "tovra/log/log.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace tovra_app_lib {
namespace {

namespace fs = std::filesystem;
using tovra::test_support::read_all;
using tovra::test_support::TempDir;
using tovra::test_support::write_file;

// The application handle as the store sees it: only the data directory is used.
class TestApp : public tovra::test_support::FakeApp {
  public:
    // The data folder may be an error string, which lets a test simulate a failing folder
    // resolver.
    explicit TestApp(std::expected<fs::path, std::string> data_dir) {
        folders().data = std::move(data_dir);
    }
};

UserPreset preset(std::string id, std::string name = "Bass",
                  std::vector<float> gains = {1.5F, -2.0F}, std::string model = "HQZ40") {
    // The fixed createdAt keeps serialized output byte-for-byte predictable.
    return UserPreset{std::move(id), std::move(name), std::move(gains), 1700000000000,
                      std::move(model)};
}

std::string reason(const std::vector<UserPreset>& list) {
    auto r = presets_store::validate(list);
    // Success maps to "ok", so tables can compare success and failure with one string.
    return r ? "ok" : r.error();
}

TEST(PresetValidation, Limits) {
    std::vector<UserPreset> many;
    // 200 presets pass, and the 201st fails the list-length limit.
    for (int i = 0; i < 200; ++i) many.push_back(preset("p" + std::to_string(i)));
    EXPECT_EQ(reason(many), "ok");
    many.push_back(preset("p200"));
    EXPECT_EQ(reason(many), "201 presets (max 200)");

    struct Case {
        std::vector<UserPreset> list;
        std::string reason;
    };
    const std::string name64(64, 'n');
    std::string umlauts64;
    // Each "ä" is two bytes in UTF-8, so this 128-byte name passes while the 65-character name
    // below fails. The name limit therefore counts characters, not bytes.
    for (int i = 0; i < 64; ++i) umlauts64 += "ä";
    // " a" and "a" are distinct ids, while an all-space id or name is refused. Gains must be 1 to
    // 16 values within ±12 dB, and NaN is refused. Model names match case-insensitively after
    // trimming.
    const Case cases[] = {
        {{}, "ok"},
        {{preset("a"), preset(" a")}, "ok"},
        {{preset("a"), preset("b"), preset("a")}, R"(bad or duplicate id "a")"},
        {{preset("   ")}, R"(bad or duplicate id "   ")"},
        {{preset("a", name64), preset("b", umlauts64), preset("c", "  spaced  ")}, "ok"},
        {{preset("a", name64 + "x")}, R"(bad name ")" + name64 + "x\""},
        {{preset("a", "   ")}, R"(bad name "   ")"},
        {{preset("a", "line\nbreak\t\"q\"")}, "ok"},
        {{preset("a", "\n")}, R"(bad name "\n")"},
        {{preset("a", "n", {12.0F, -12.0F})}, "ok"},
        {{preset("a", "n", {12.01F})}, R"(bad gains in "a")"},
        {{preset("a", "n", {})}, R"(bad gains in "a")"},
        {{preset("a", "n", std::vector<float>(16, 0.0F))}, "ok"},
        {{preset("a", "n", std::vector<float>(17, 0.0F))}, R"(bad gains in "a")"},
        {{preset("a", "n", {std::nanf("")})}, R"(bad gains in "a")"},
        {{preset("a", "n", {1.0F}, "hqz40"), preset("b", "n", {1.0F}, " HQZ70.3 ")}, "ok"},
        {{preset("a", "n", {1.0F}, "HQZ70")}, R"(unknown model "HQZ70")"},
        // The checks run in order: the id before the name before the gains before the model.
        {{preset("", "", {}, "x")}, R"(bad or duplicate id "")"},
        {{preset("a", "", {}, "x")}, R"(bad name "")"},
        {{preset("a", "n", {}, "x")}, R"(bad gains in "a")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(reason(c.list), c.reason);
    }
}

class PresetFiles : public ::testing::Test {
  protected:
    TempDir tmp;
    // The nested data folder does not exist until a save or put() creates it.
    fs::path data = tmp.path / "data" / "com.tovra.desktop";
    fs::path file = data / "eq_presets.json";
    fs::path bad = data / "eq_presets.json.bad";
    TestApp app{data};
    // One store is shared by every call in a test, including the concurrent ones.
    PresetStore store;

    void put(const std::string& bytes) {
        fs::create_directories(data);
        write_file(file, bytes);
    }
    // On failure, the failed expectation records the error code and the text is empty, so a
    // following comparison also fails.
    std::string get_text() {
        auto r = eq_presets_get(app, store);
        EXPECT_TRUE(r) << (r ? "" : r.error().code);
        return r ? r->dump() : "";
    }
};

TEST_F(PresetFiles, SetThenGetThroughTheFile) {
    tovra::log::Capture logs;
    // A missing file answers an empty list without logging anything.
    EXPECT_EQ(get_text(), "[]");  // no file yet
    EXPECT_TRUE(logs.records().empty());

    // A preset without a model was read with the legacy model and is stored with it.
    auto read = tovra::device::read_presets(
        nlohmann::json::parse(R"([{"id":"x","name":"Mine","gains":[0.1,-2]}])"));
    ASSERT_TRUE(read);
    auto list = *read;
    list.push_back(preset("y"));
    auto set = eq_presets_set(app, store, list);
    ASSERT_TRUE(set) << set.error().code;
    EXPECT_TRUE(set->is_null());
    EXPECT_EQ(read_all(file), UserPreset::serialize_list_pretty(list));
    EXPECT_NE(read_all(file).find("\"model\": \"HQZ70.3\""), std::string::npos);
    // Saves write through a .tmp file; none may be left once a save succeeds.
    EXPECT_FALSE(fs::exists(data / "eq_presets.json.tmp"));
    EXPECT_EQ(tovra::device::read_presets(*eq_presets_get(app, store)), list);

    // An empty list writes the literal "[]" rather than removing the file.
    ASSERT_TRUE(eq_presets_set(app, store, {}));
    EXPECT_EQ(read_all(file), "[]");
    EXPECT_EQ(get_text(), "[]");
}

TEST_F(PresetFiles, RefusedListLeavesTheFileAlone) {
    ASSERT_TRUE(eq_presets_set(app, store, {preset("a")}));
    const auto before = read_all(file);
    std::vector<UserPreset> many(201, preset("a"));
    auto r = eq_presets_set(app, store, many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_argument");
    // Validation failures carry the "presets: " prefix and leave the stored file untouched.
    EXPECT_EQ(r.error().detail, "presets: 201 presets (max 200)");
    r = eq_presets_set(app, store, {preset("a", "n", {1.0F}, "HQZ70")});
    EXPECT_EQ(r.error().detail, R"(presets: unknown model "HQZ70")");
    EXPECT_EQ(read_all(file), before);
}

// A file that is not JSON, and one that is JSON but does not read as a list of presets, are
// both set aside whole before anything can overwrite them.
TEST_F(PresetFiles, BadFilesAreSetAsideAndNothingIsLost) {
    const std::string good =
        R"({"id":"keep","name":"Keep me","gains":[1.0],"createdAt":1,"model":"HQZ40"})";
    // The cases are: empty or blank text, a truncated list, trailing text, an embedded NUL byte, a
    // non-numeric or missing gains field, a duplicated key, and an object in place of a list.
    const std::string cases[] = {
        "",
        "  \n",
        "[" + good + ",",
        "[" + good + "] trailing",
        "[" + good + "]" + '\0',
        "[" + good + "]" + '\0' + "[]",
        "[" + good + R"(, {"id":"b","name":"B","gains":"loud"}])",
        "[" + good + R"(, {"id":"b","name":"B"}])",
        "[" + good + R"(, {"id":"b","name":"B","gains":[1],"name":"C"}])",
        R"({"presets":[)" + good + "]}",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        // Removing the earlier aside file lets each case land at the unnumbered .bad name.
        fs::remove(bad);
        put(content);
        tovra::log::Capture logs;
        EXPECT_EQ(get_text(), "[]");
        const auto warned = logs.matching("eq presets malformed", presets_store::kLogTarget);
        ASSERT_EQ(warned.size(), 1U);
        EXPECT_EQ(warned[0].field("path"), file.string());
        EXPECT_EQ(warned[0].field("moved_to"), bad.string());
        // A malformed file is moved, not copied, so the next save cannot overwrite it.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_all(bad), content);

        // The next save writes a fresh file; the set-aside one keeps every byte.
        ASSERT_TRUE(eq_presets_set(app, store, {preset("new")}));
        EXPECT_EQ(read_all(bad), content);
        EXPECT_EQ(tovra::device::parse_presets(read_all(file)),
                  std::vector<UserPreset>{preset("new")});
    }
}

// Text that is not UTF-8, a JSON value that is no list, a list whose entry does not read: each
// is set aside byte for byte, and a second damaged file never replaces the first one set aside.
TEST_F(PresetFiles, DamagedFilesInARowAreEachKept) {
    const std::string contents[] = {
        "[{\"id\":\"a\",\"name\":\"\xff\",\"gains\":[1],\"createdAt\":1,\"model\":\"HQZ40\"}]",
        "{}",
        R"([{"id":"a","name":"A","gains":[1],"createdAt":1,"model":"HQZ40"},{"id":"b"}])",
    };
    std::vector<fs::path> kept;
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        put(content);
        tovra::log::Capture logs;
        EXPECT_EQ(get_text(), "[]");
        const auto warned = logs.matching("eq presets malformed", presets_store::kLogTarget);
        ASSERT_EQ(warned.size(), 1U);
        const fs::path moved_to = *warned[0].field("moved_to");
        EXPECT_EQ(moved_to,
                  kept.empty() ? bad : fs::path(bad.string() + "." + std::to_string(kept.size())));
        EXPECT_FALSE(fs::exists(file));
        kept.push_back(moved_to);
        ASSERT_TRUE(eq_presets_set(app, store, {preset("new")}));
        // Every earlier aside file must still hold its exact bytes after later damage and saves.
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(read_all(kept[i]), contents[i]);
        fs::remove(file);
    }
}

// Whichever comes first to a damaged file, a save or a read, sets it aside byte for byte under
// the next numbered name before anything is written; the save then stores its list.
TEST_F(PresetFiles, ADamagedFileMetFirstByASaveOrAReadIsSetAsideWhole) {
    const std::string damaged[] = {
        "[{\"id\":\"a\",\"name\":\"\xc3\x28\",\"gains\":[1],\"createdAt\":1,\"model\":\"HQZ40\"}]",
        R"({"id":"a","name":"A","gains":[1],"createdAt":1,"model":"HQZ40"})",
        R"([{"id":"a","name":"A","gains":[1],"crea)",
    };
    std::size_t n = 0;
    for (const bool save_first : {true, false}) {
        for (const auto& content : damaged) {
            SCOPED_TRACE(std::string(save_first ? "save: " : "read: ") + content);
            // n counts across both passes, so the six aside names run .bad, .bad.1 through .bad.5
            // without reuse.
            const fs::path aside = n == 0 ? bad : fs::path(bad.string() + "." + std::to_string(n));
            ++n;
            put(content);
            tovra::log::Capture logs;
            if (save_first) {
                // A save meeting damage first still moves the file aside, then writes its own
                // list.
                ASSERT_TRUE(eq_presets_set(app, store, {preset("new")}));
                EXPECT_EQ(read_all(file), UserPreset::serialize_list_pretty({preset("new")}));
            } else {
                // A read meeting damage first moves the file aside and leaves no file behind.
                EXPECT_EQ(get_text(), "[]");
                EXPECT_FALSE(fs::exists(file));
            }
            const auto warned = logs.matching("eq presets malformed", presets_store::kLogTarget);
            ASSERT_EQ(warned.size(), 1U);
            EXPECT_EQ(warned[0].level, tovra::log::Level::warn);
            EXPECT_EQ(warned[0].field("path"), file.string());
            EXPECT_EQ(warned[0].field("moved_to"), aside.string());
            EXPECT_EQ(read_all(aside), content);
        }
    }
}

TEST_F(PresetFiles, AFileThatCannotBeReadIsNeverReplaced) {
    // A link to itself fails to open for every user, root included.
    fs::create_directories(data);
    // The link points at its own name, so opening it fails with a symlink loop.
    fs::create_symlink(file.filename(), file);
    tovra::log::Capture logs;
    EXPECT_EQ(get_text(), "[]");
    auto warned = logs.matching("eq presets unreadable", presets_store::kLogTarget);
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("path"), file.string());
    // The save refuses because the existing file could not be read, and the link is left as it
    // was.
    auto r = eq_presets_set(app, store, {preset("new")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "presets_save_failed");
    EXPECT_EQ(r.error().detail, "read " + file.string() + ": Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), file.filename());

    // Permission bits do not stop root, so this part runs only for other users.
    if (::geteuid() != 0) {
        fs::remove(file);
        put("[]");
        fs::permissions(file, fs::perms::none);
        EXPECT_EQ(get_text(), "[]");
        r = eq_presets_set(app, store, {preset("new")});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail, "read " + file.string() + ": Permission denied");
        // Read permission is restored so the unchanged content can be checked.
        fs::permissions(file, fs::perms::owner_read);
        EXPECT_EQ(read_all(file), "[]");
    }

    // A directory where the file belongs stays; the save's rename fails on it.
    fs::remove(file);
    // A directory at the file's path makes the read log a warning with an error field, and makes
    // the save's rename fail, so the directory remains.
    fs::create_directories(file);
    const auto earlier = logs.matching("eq presets unreadable", presets_store::kLogTarget).size();
    EXPECT_EQ(get_text(), "[]");
    warned = logs.matching("eq presets unreadable", presets_store::kLogTarget);
    ASSERT_EQ(warned.size(), earlier + 1);
    EXPECT_TRUE(warned.back().field("error").has_value());
    EXPECT_FALSE(eq_presets_set(app, store, {preset("new")}));
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(PresetFiles, GetAnswersEachPresetsKeysInTheRecordsOrder) {
    ASSERT_TRUE(
        eq_presets_set(app, store, {preset("a"), preset("b", "Treble", {12.0F}, "HQZ70.3")}));
    // Keys come out in the order id, name, gains, createdAt, model, and whole gains keep a ".0".
    EXPECT_EQ(get_text(),
              R"([{"id":"a","name":"Bass","gains":[1.5,-2.0],"createdAt":1700000000000,)"
              R"("model":"HQZ40"},{"id":"b","name":"Treble","gains":[12.0],)"
              R"("createdAt":1700000000000,"model":"HQZ70.3"}])");
}

TEST_F(PresetFiles, SaveFailures) {
    // The temporary file cannot be written: the old file stays as it was.
    ASSERT_TRUE(eq_presets_set(app, store, {preset("old")}));
    const auto before = read_all(file);
    // A directory at the temporary path makes the write fail before the rename, so the old file is
    // kept.
    fs::create_directories(data / "eq_presets.json.tmp");
    auto r = eq_presets_set(app, store, {preset("new")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "presets_save_failed");
    EXPECT_NE(r.error().detail->find("eq_presets.json.tmp"), std::string::npos)
        << *r.error().detail;
    EXPECT_EQ(read_all(file), before);

    // The data directory cannot be made (a file stands where a folder belongs).
    write_file(tmp.path / "blocker", "x");
    // The data folder's parent is a regular file, so creating the folder fails with "Not a
    // directory".
    TestApp blocked{tmp.path / "blocker" / "data"};
    r = eq_presets_set(blocked, store, {preset("new")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "presets_save_failed");
    EXPECT_EQ(r.error().detail,
              "create directory " + (tmp.path / "blocker" / "data").string() + ": Not a directory");
}

TEST_F(PresetFiles, ResolverFailureIsInternal) {
    TestApp broken{std::unexpected(std::string("no home directory"))};
    auto g = eq_presets_get(broken, store);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().code, "internal");
    // The resolver's message is passed through as the detail of an internal error.
    EXPECT_EQ(g.error().detail, "no home directory");
    auto s = eq_presets_set(broken, store, {preset("a")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "internal");
}

// Saves and loads from many threads: every load sees one whole list that some save wrote.
TEST_F(PresetFiles, ConcurrentSavesAndLoads) {
    std::vector<std::vector<UserPreset>> lists;
    for (int t = 0; t < 4; ++t) {
        std::vector<UserPreset> l;
        // The four lists hold 1, 11, 21 and 31 presets (i runs to t*10), so a torn write shows as
        // a list matching none of them.
        for (int i = 0; i <= t * 10; ++i)
            l.push_back(preset("t" + std::to_string(t) + "-" + std::to_string(i)));
        lists.push_back(l);
    }
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // torn counts failed saves, failed loads, and loads that match no list any thread
                // saved.
                if (!eq_presets_set(app, store, lists[t])) ++torn;
                auto got = eq_presets_get(app, store);
                if (!got) {
                    ++torn;
                    continue;
                }
                auto read = tovra::device::read_presets(*got);
                if (!read || std::find(lists.begin(), lists.end(), *read) == lists.end()) ++torn;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    // No .bad file means no load ever met a damaged file during the concurrent saves.
    EXPECT_FALSE(fs::exists(bad));
}

}  // namespace
}  // namespace tovra_app_lib
