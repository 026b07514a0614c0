/*
 * Tests saving and loading the rules list as rules.json in a given folder. They cover the exact
 * indented layout that gets written, reading of other layouts, the error text and chain for each
 * refusal, and the path through rules.json.tmp when that file is replaced, moved or left behind.
 * The fixture gives each test its own folder. It also installs a log destination that keeps warn
 * events, so a test can assert that no warning of a direct-write fallback was logged. save_rules
 * and load_rules take the folder, and the fixture derives the rules.json path from it. Some tests
 * pass placement calls to save_rules so that the replace or the move step fails.
 */
#include "model/rules_file.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "log/log.hpp"
#include "platform/path_text.hpp"
#include "../support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kavlion;
using namespace kavlion::model;

namespace {

// kWebText below writes kId1 in this lower-case hyphenated form, so the byte comparisons hold only
// while the saved id text matches the id as written here.
constexpr const char* kId1 = "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6";
constexpr const char* kId2 = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

// Both parse results are dereferenced unchecked, so every id and listen text passed here must
// parse.
Rule make_rule(const char* id, std::string name, Protocol protocol, const char* listen,
               std::string target, bool enabled) {
    return Rule{*RuleId::parse(id), std::move(name), protocol, *parse_socket_address_v4(listen),
                std::move(target),  enabled};
}

// The two rules differ in every field, including protocol and enabled, so a load that mixed fields
// or swapped rules fails the equality checks.
const Rule kWeb = make_rule(kId1, "web", Protocol::Tcp, "127.0.0.1:8080", "example.com:80", true);
const Rule kDns = make_rule(kId2, "dns", Protocol::Both, "0.0.0.0:53", "10.0.0.1:53", false);

// The text save_rules must write for {kWeb}: two-space indent, keys in field order, and no newline
// after the closing bracket.
const std::string kWebText =
    "[\n"
    "  {\n"
    "    \"id\": \"6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6\",\n"
    "    \"name\": \"web\",\n"
    "    \"protocol\": \"Tcp\",\n"
    "    \"listen\": \"127.0.0.1:8080\",\n"
    "    \"target\": \"example.com:80\",\n"
    "    \"enabled\": true\n"
    "  }\n"
    "]";

// Collects the warn events of the rules file while a test runs.
class WarnCapture : public log::Destination {
  public:
    WarnCapture() = default;
    // Keeps only Warn events, as "target message". The lock is shared with lines(), so a reader
    // never sees the vector mid-push.
    void write(const log::Event& event) override {
        if (event.level != log::Level::Warn) return;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(event.target) + " " + std::string(event.message));
    }
    // Returns a copy taken under the lock, so the caller can inspect it while writes continue.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Members are initialized before the constructor body, so warnings_ exists when it is installed.
// Installing nullptr in the destructor ends capture with the test, so captured warnings come from
// that test only.
class RulesFile : public ::testing::Test {
  protected:
    RulesFile() { log::install(warnings_); }
    ~RulesFile() override { log::install(nullptr); }

    fs::path rules_path() const { return dir() / "rules.json"; }
    const fs::path& dir() const { return folder_.path(); }
    // Error messages embed the path as platform::path_text renders it, so expectations are built
    // from the same rendering.
    std::string shown_path() const { return platform::path_text(rules_path()); }

    // Returns the full error text, or "<loaded>" when the load succeeds, so an unexpected success
    // still shows up as a string mismatch.
    std::string load_error() const {
        auto loaded = load_rules(dir());
        return loaded ? std::string("<loaded>") : loaded.error().full();
    }

    kavlion::test::TempFolder folder_;
    std::shared_ptr<WarnCapture> warnings_ = std::make_shared<WarnCapture>();
};

}  // namespace

// Each case saves, compares the raw bytes with the expected text, then loads and compares rules. A
// writer and reader that agreed on a wrong layout would still fail. The empty list is written as
// "[]" alone.
TEST_F(RulesFile, WritesTheExactLayoutAndReadsItBack) {
    const Rule odd = make_rule(kId2,
                               "a\"b\\c\nd\te\x01"
                               "f\x7f/g 中文名",
                               Protocol::Udp, "192.168.1.10:0", "服务器.例子:443", false);
    const struct {
        std::vector<Rule> rules;
        std::string text;
    } cases[] = {
        {{}, "[]"},
        {{kWeb}, kWebText},
        {{kWeb, kDns},
         "[\n"
         "  {\n"
         "    \"id\": \"6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6\",\n"
         "    \"name\": \"web\",\n"
         "    \"protocol\": \"Tcp\",\n"
         "    \"listen\": \"127.0.0.1:8080\",\n"
         "    \"target\": \"example.com:80\",\n"
         "    \"enabled\": true\n"
         "  },\n"
         "  {\n"
         "    \"id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\n"
         "    \"name\": \"dns\",\n"
         "    \"protocol\": \"Both\",\n"
         "    \"listen\": \"0.0.0.0:53\",\n"
         "    \"target\": \"10.0.0.1:53\",\n"
         "    \"enabled\": false\n"
         "  }\n"
         "]"},
        {{odd},
         "[\n"
         "  {\n"
         "    \"id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\n"
         "    \"name\": \"a\\\"b\\\\c\\nd\\te\\u0001f\x7f/g 中文名\",\n"
         "    \"protocol\": \"Udp\",\n"
         "    \"listen\": \"192.168.1.10:0\",\n"
         "    \"target\": \"服务器.例子:443\",\n"
         "    \"enabled\": false\n"
         "  }\n"
         "]"},
    };
    // Every case writes to the same folder, so each save replaces the file of the case before it.
    for (const auto& c : cases) {
        ASSERT_TRUE(save_rules(dir(), c.rules));
        EXPECT_EQ(kavlion::test::read_file(rules_path()), c.text);
        auto loaded = load_rules(dir());
        ASSERT_TRUE(loaded) << loaded.error().full();
        EXPECT_EQ(*loaded, c.rules);
    }
}

// Reading is lax but writing is fixed. The save that follows the load must produce kWebText
// exactly, which shows the braced upper-case id is read as the same id and written back lower-case
// without braces, and the unknown "comment" key is dropped.
TEST_F(RulesFile, ReadsOtherLayoutsAndRewritesThemInItsOwn) {
    // Compact, keys out of order, an unknown key, the id upper-case in braces,
    // and white space after the array.
    kavlion::test::write_file(rules_path(),
             "[{\"comment\":[1,{\"x\":null}],\"enabled\":true,\"target\":\"example.com:80\","
             "\"listen\":\"127.0.0.1:8080\",\"protocol\":\"Tcp\",\"name\":\"web\","
             "\"id\":\"{6F1C2A4E-8B3D-4C5E-9F60-718293A4B5C6}\"}] \t\r\n");
    auto loaded = load_rules(dir());
    ASSERT_TRUE(loaded) << loaded.error().full();
    ASSERT_TRUE(save_rules(dir(), *loaded));
    EXPECT_EQ(kavlion::test::read_file(rules_path()), kWebText);
}

// A folder without rules.json and a folder that does not exist both load as an empty list. The
// final check shows that loading created neither "not-there" nor any file in dir().
TEST_F(RulesFile, MissingFileOrFolderLoadsEmptyAndCreatesNothing) {
    const fs::path missing = dir() / "not-there";
    for (const fs::path& folder : {dir(), missing}) {
        auto loaded = load_rules(folder);
        ASSERT_TRUE(loaded) << loaded.error().full();
        EXPECT_TRUE(loaded->empty());
    }
    EXPECT_TRUE(fs::is_empty(dir()));
}

// rule1 and rule2 share kId1, and the message names "second", the later of the two. The cases show
// a BOM before "[]" is not skipped (error at column 1), and UTF-16 bytes fail with their own
// prefix, distinct from the parse failures. Duplicate ids get a third prefix.
TEST_F(RulesFile, RefusalsNameTheFileAndTheCause) {
    const std::string rule1 = std::string("{\"id\":\"") + kId1 +
                              "\",\"name\":\"first\",\"protocol\":\"Tcp\",\"listen\":"
                              "\"127.0.0.1:1\",\"target\":\"a:1\",\"enabled\":true}";
    const std::string rule2 = std::string("{\"id\":\"") + kId1 +
                              "\",\"name\":\"second\",\"protocol\":\"Udp\",\"listen\":"
                              "\"127.0.0.1:2\",\"target\":\"b:2\",\"enabled\":false}";
    const std::string path = shown_path();
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "解析配置文件 " + path + " 失败: EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF[]", "解析配置文件 " + path + " 失败: expected value at line 1 column 1"},
        {std::string("\xFF\xFE[\0]\0", 6),
         "读取配置文件 " + path + " 失败: stream did not contain valid UTF-8"},
        {R"({"a":1})", "解析配置文件 " + path +
                           " 失败: invalid type: map, expected a sequence at line 1 column 0"},
        {"[] x", "解析配置文件 " + path + " 失败: trailing characters at line 1 column 4"},
        {"[" + rule1 + "," + rule2 + "]",
         "校验配置文件 " + path + " 失败: 规则 ID 重复: second (" + kId1 + ")"},
    };
    for (const auto& c : cases) {
        kavlion::test::write_file(rules_path(), c.bytes);
        auto loaded = load_rules(dir());
        ASSERT_FALSE(loaded) << c.error;
        EXPECT_EQ(loaded.error().full(), c.error);
        // Each refusal is the prefix with the path over exactly one cause, for example the path
        // line over "stream did not contain valid UTF-8".
        EXPECT_EQ(loaded.error().chain().size(), 2u) << "context over one cause";
    }
}

// Unlike a missing file, an unreadable one must not load as an empty list. Only the prefix and the
// " (os error " marker are checked, because the system's text differs by platform.
TEST_F(RulesFile, UnreadableFileIsAnErrorNotAnEmptyList) {
    fs::create_directory(rules_path());  // a folder where the file should be
    const std::string error = load_error();
    const std::string prefix = "读取配置文件 " + shown_path() + " 失败: ";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
    EXPECT_NE(error.find(" (os error "), std::string::npos) << error;
}

// The first save creates both a and b. The torn rules.json.tmp must be overwritten by the next
// save. Afterwards the folder holds exactly one entry, and the empty warning list shows no save
// fell back to writing rules.json directly.
TEST_F(RulesFile, FirstSaveCreatesTheFolderLaterSavesReplace) {
    const fs::path nested = dir() / "a" / "b";
    ASSERT_TRUE(save_rules(nested, std::vector{kWeb}));
    EXPECT_EQ(kavlion::test::read_file(nested / "rules.json"), kWebText);

    // A leftover of an interrupted save is overwritten and does not stay.
    kavlion::test::write_file(nested / "rules.json.tmp", "[{\"torn");
    ASSERT_TRUE(save_rules(nested, std::vector{kWeb, kDns}));
    ASSERT_TRUE(save_rules(nested, std::vector{kDns}));
    auto loaded = load_rules(nested);
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(*loaded, std::vector{kDns});

    EXPECT_FALSE(fs::exists(nested / "rules.json.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
    EXPECT_TRUE(warnings_->lines().empty()) << "no fallback to a direct write";
}

// copy shares kWeb's id. The save is refused before anything is written: no folder or file appears
// even for "fresh", so dir() stays empty. Unlike a load refusal, the error has no file context
// (chain of one). check_unique_ids accepts an empty list and distinct ids.
TEST_F(RulesFile, DuplicateIdsRefuseTheSaveAndWriteNothing) {
    Rule copy = kDns;
    copy.id = kWeb.id;
    copy.name = "副本";
    const fs::path fresh = dir() / "fresh";
    for (const fs::path& folder : {dir(), fresh}) {
        auto saved = save_rules(folder, std::vector{kWeb, copy});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full(), std::string("规则 ID 重复: 副本 (") + kId1 + ")");
        EXPECT_EQ(saved.error().chain().size(), 1u);
    }
    EXPECT_TRUE(fs::is_empty(dir()));

    EXPECT_TRUE(check_unique_ids({}));
    EXPECT_TRUE(check_unique_ids(std::vector{kWeb, kDns}));
}

TEST_F(RulesFile, FailedTemporaryWriteLeavesTheFileUntouched) {
    ASSERT_TRUE(save_rules(dir(), std::vector{kWeb}));
    // A non-empty folder at rules.json.tmp makes writing the temporary file fail. The blocker
    // child keeps the save from simply removing it.
    fs::create_directories(dir() / "rules.json.tmp" / "blocker");

    auto saved = save_rules(dir(), std::vector{kDns});
    ASSERT_FALSE(saved);
    // The temporary-file failure is reported as the OS error alone, rules.json keeps kWebText, and
    // the blocking folder is left where it was.
    EXPECT_EQ(saved.error().chain().size(), 1u) << "the system's error without context";
    EXPECT_NE(saved.error().full().find(" (os error "), std::string::npos) << saved.error().full();
    EXPECT_EQ(kavlion::test::read_file(rules_path()), kWebText);
    EXPECT_TRUE(fs::is_directory(dir() / "rules.json.tmp" / "blocker"));
}

TEST_F(RulesFile, FailedReplaceReportsAndRemovesTheTemporaryFile) {
    // rules.json exists but cannot be replaced: on Windows held open without delete
    // sharing, on Linux a folder in its place.
#ifdef _WIN32
    ASSERT_TRUE(save_rules(dir(), std::vector{kWeb}));
    // Sharing read but not delete keeps rules.json from being replaced while holder is open. The
    // handle is closed right after the save, before any assertion can end the test.
    const HANDLE holder = CreateFileW(rules_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    auto saved = save_rules(dir(), std::vector{kDns});
    CloseHandle(holder);
    EXPECT_EQ(kavlion::test::read_file(rules_path()), kWebText);
#else
    // A non-empty folder at rules.json's path cannot be renamed over, so the replace fails while
    // something still exists at that path.
    fs::create_directories(rules_path() / "blocker");
    auto saved = save_rules(dir(), std::vector{kDns});
    EXPECT_TRUE(fs::is_directory(rules_path() / "blocker"));
#endif
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain().size(), 1u);
    EXPECT_NE(saved.error().full().find(" (os error "), std::string::npos) << saved.error().full();
    // After a failed replace the temporary file is removed. Since rules.json existed, the empty
    // warning list shows the save did not fall back to a direct write.
    EXPECT_FALSE(fs::exists(dir() / "rules.json.tmp"));
    EXPECT_TRUE(warnings_->lines().empty()) << "the file existed: no direct write";
}

// ReplaceFileW can fail after it has moved rules.json away (ERROR_UNABLE_TO_MOVE_
// REPLACEMENT_2); this machine's cannot, so the seam stands in for it.
TEST_F(RulesFile, ReplaceThatLosesTheOldFileKeepsTheListInTheTemporaryFile) {
    const fs::path aside = dir() / "moved-away";
    // Moves the old rules.json to aside and then reports failure, so the save faces a failed
    // replace after which rules.json is gone.
    const auto replace_losing_old = [&](const fs::path& replaced, const fs::path&)
        -> platform::OsResult<void> {
        fs::rename(replaced, aside);
        return std::unexpected(1177);
    };
    // Always fails, so no move can rescue the save.
    const auto failing_move = [](const fs::path&, const fs::path&) -> platform::OsResult<void> {
        return std::unexpected(5);
    };
    // The default move call, used where the test needs the move after a failed replace to succeed.
    const auto real_move = platform::PlacementCalls{}.move_file_replace;
    const auto rules_tmp = dir() / "rules.json.tmp";

    // The move that follows succeeds: the save does.
    ASSERT_TRUE(save_rules(dir(), std::vector{kDns}));
    ASSERT_TRUE(save_rules(dir(), std::vector{kWeb}, {replace_losing_old, real_move}));
    EXPECT_EQ(kavlion::test::read_file(rules_path()), kWebText);
    EXPECT_FALSE(fs::exists(rules_tmp));

    // The move fails too: the temporary file holds the only copy, stays, and the
    // load reads it.
    fs::remove(aside);
    // With aside removed, the list from this save exists only in rules.json.tmp once both calls
    // fail.
    auto saved = save_rules(dir(), std::vector{kDns, kWeb}, {replace_losing_old, failing_move});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain().size(), 1u);
    EXPECT_FALSE(fs::exists(rules_path()));
    ASSERT_TRUE(fs::exists(rules_tmp));
    // rules.json is absent, so the load falls back to the whole temporary file and returns the
    // list from the failed save.
    auto loaded = load_rules(dir());
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(*loaded, (std::vector{kDns, kWeb}));

    // The next save finds no rules.json: its rename fails, and the direct write
    // puts the list in place before the temporary file goes.
    ASSERT_TRUE(save_rules(dir(), std::vector{kWeb}, {replace_losing_old, failing_move}));
    // The direct write lands the list, and only then is the temporary file removed.
    EXPECT_EQ(kavlion::test::read_file(rules_path()), kWebText);
    EXPECT_FALSE(fs::exists(rules_tmp));
}

// Where rules.json is missing, only a whole temporary file is read; rules.json wins
// whenever it is there.
TEST_F(RulesFile, LoadFallsBackOnlyToAWholeTemporaryFile) {
    // rules.json never exists in the loop. A damaged tmp (missing final bracket, bad UTF-8, empty,
    // or repeated id) yields an empty list, never an error. The repeated-id text is kWebText's
    // object twice: substr(1, size-2) drops both brackets, and substr(1) keeps the closing one.
    const auto rules_tmp = dir() / "rules.json.tmp";
    const struct {
        const char* what;
        std::string tmp;
        bool read;
    } cases[] = {
        {"whole", kWebText, true},
        {"torn", kWebText.substr(0, kWebText.size() - 1), false},
        {"not UTF-8", "[\xff]", false},
        {"empty", "", false},
        {"repeated id",
         "[" + kWebText.substr(1, kWebText.size() - 2) + "," + kWebText.substr(1), false},
    };
    for (const auto& c : cases) {
        kavlion::test::write_file(rules_tmp, c.tmp);
        auto loaded = load_rules(dir());
        ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().full();
        EXPECT_EQ(*loaded, c.read ? std::vector{kWeb} : std::vector<Rule>{}) << c.what;
    }
    // The save makes rules.json hold kDns. Rewriting tmp with kWebText afterwards checks that
    // rules.json still wins while it exists.
    kavlion::test::write_file(rules_tmp, kWebText);
    ASSERT_TRUE(save_rules(dir(), std::vector{kDns}));
    kavlion::test::write_file(rules_tmp, kWebText);
    auto loaded = load_rules(dir());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::vector{kDns});
}

TEST_F(RulesFile, FolderThatCannotBeCreatedIsTheSystemsError) {
    // A regular file where a folder is needed makes creating "file/sub" fail with the OS error
    // alone.
    kavlion::test::write_file(dir() / "file", "x");
    auto saved = save_rules(dir() / "file" / "sub", std::vector{kWeb});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain().size(), 1u);
    EXPECT_NE(saved.error().full().find(" (os error "), std::string::npos) << saved.error().full();
}

// Writing 100000 bytes and then four leaves exactly the four, so the file is truncated. "\r\n"
// comes back unchanged, so no newline translation happens. Unlike save_rules, a missing parent
// folder is an error, with a chain of one.
TEST_F(RulesFile, WriteFileSyncedCreatesAndTruncates) {
    const fs::path path = dir() / "out.bin";
    const std::string big(100000, 'z');
    ASSERT_TRUE(write_file_synced(path, big));
    EXPECT_EQ(kavlion::test::read_file(path), big);
    ASSERT_TRUE(write_file_synced(path, "a\r\nb"));
    EXPECT_EQ(kavlion::test::read_file(path), "a\r\nb");

    auto failed = write_file_synced(dir() / "missing" / "out.bin", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain().size(), 1u);
}
