/*
 * Checks the ignore rules in two groups. The plain tests clean and match rules in memory, while
 * the fixture tests save and load real files in a temporary folder of their own. The fixture
 * clears that folder before a test but does not create it, so a test either makes it first or
 * relies on the save to do so. Failed saves are provoked through the file system itself: a file in
 * the way, a folder at the target and a folder without write permission.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "ignore_list/ignore_list.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;

TEST(IgnoreList, CleaningTrimsLowersAndDropsWhatIsNotARule) {
    const Json raw = Json::parse(R"({
        "extensions": [" .JPG ", "..log", "...", "Tar.GZ", "", "   ", 7, null, ["x"], ". Jpg"],
        "path_substrings": ["  Backups ", "", " \t", 42, {"a": 1}, "/Users/Me/Old Stuff"]
    })");
    const IgnoreRules rules = detail::_clean_rules(raw);
    // The empty third rule comes from "...", which is not blank when trimmed but loses its dots
    // afterwards. The "" and "   " entries are blank at once and vanish. In ". Jpg" the space sits
    // behind the dot, so trimming misses it and it stays in " jpg".
    EXPECT_EQ(rules.extensions, (std::vector<std::string>{"jpg", "log", "", "tar.gz", " jpg"}));
    EXPECT_EQ(rules.path_substrings, (std::vector<std::string>{"Backups", "/Users/Me/Old Stuff"}));
    // Stored form: path pieces first, whatever order the caller used.
    EXPECT_EQ(rules.to_json().begin().key(), "path_substrings");
}

TEST(IgnoreList, CleaningKeepsTheFirst200AfterDroppingNonRules) {
    Json raw = Json::object();
    // Three entries that are dropped come first. If they counted towards the limit, the last rule
    // kept would be p196 instead of p199.
    raw["path_substrings"] = Json::array({"", 5, "  "});
    for (int i = 0; i < 250; ++i) raw["path_substrings"].push_back("p" + std::to_string(i));
    const IgnoreRules rules = detail::_clean_rules(raw);
    ASSERT_EQ(rules.path_substrings.size(), 200u);
    EXPECT_EQ(rules.path_substrings.front(), "p0");
    EXPECT_EQ(rules.path_substrings.back(), "p199");
}

TEST(IgnoreList, OddShapesCleanToNoRules) {
    // The object given for "extensions" matters: looping over it would yield the text "b" as a
    // rule, so its type has to be checked before the loop.
    for (const char* text : {R"([])", R"("text")", R"({})", R"({"path_substrings": "abc", "extensions": {"a": "b"}})",
                             R"({"path_substrings": 3, "extensions": null})"}) {
        EXPECT_EQ(detail::_clean_rules(Json::parse(text)), IgnoreRules{}) << text;
    }
}

TEST(IgnoreList, Matching) {
    // Built directly, without cleaning, so the capital in "/Tmp/" shows that pieces are lowered
    // during matching. Its slashes make it match a whole folder name: "/home/me/tmpfiles/" does
    // not contain "/tmp/".
    const IgnoreRules rules{{"backups", "/Tmp/"}, {"jpg", "tar.gz"}};
    struct Case {
        const char* full_path;
        const char* name;
        bool ignored;
    } cases[] = {
        {"/home/me/Backups/2020/a.txt", "a.txt", true},   // path piece, any case
        {"/home/me/old-BACKUPS.txt", "old-BACKUPS.txt", true},
        {"/home/me/TMP/x.doc", "x.doc", true},
        {"/home/me/tmpfiles/x.doc", "x.doc", false},
        {"/home/me/photo.JPG", "photo.JPG", true},         // extension, any case
        {"/home/me/photo.jpg.bak", "photo.jpg.bak", false},
        {"/home/me/site.tar.gz", "site.tar.gz", false},    // only the last extension counts
        {"/home/me/README", "README", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ignored(c.full_path, c.name, rules), c.ignored) << c.full_path;

    // The rule made only of dots excludes names without a dot and names ending in one.
    const IgnoreRules dots = detail::_clean_rules(Json::parse(R"({"extensions": ["..."]})"));
    // Without a dot the extension is taken as empty, which equals the stored empty rule.
    EXPECT_TRUE(is_ignored("/a/README", "README", dots));
    // The dot is the last character, so the text after it is empty as well.
    EXPECT_TRUE(is_ignored("/a/name.", "name.", dots));
    EXPECT_FALSE(is_ignored("/a/name.txt", "name.txt", dots));
    // This name also has an empty extension, but with no rules there is nothing for it to equal.
    EXPECT_FALSE(is_ignored("/a/b", "b", IgnoreRules{}));
    // Case folding reaches beyond ASCII.
    EXPECT_TRUE(is_ignored("/home/me/ФОТО/x.txt", "x.txt", IgnoreRules{{"фото"}, {}}));
}

// Gives a test its own folder path and removes whatever was put there, even when the test ends
// early.
class IgnoreListFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Ids get reused, so
        // leftovers under the same name are removed first.
        dir_ = fs::temp_directory_path() / ("ravlen_ignore_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // A test that stops while the folder is read-only would otherwise block the removal.
        // Errors are ignored because the folder may not exist.
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path dir_;
};

TEST_F(IgnoreListFile, SaveCreatesTheFolderWritesTheStoredFormAndLoadReadsItBack) {
    // Neither the fixture folder nor the two levels below it exist yet, so the save has to create
    // the whole chain.
    const fs::path path = dir_ / "state" / ".ravlen_ipc" / "ignore_list.json";
    const Json raw = Json::parse(R"({"extensions": [" .LOG"], "path_substrings": [" Élan ", ""]})");
    const IgnoreRules saved = save_ignore_list(raw, path);
    EXPECT_EQ(saved, (IgnoreRules{{"Élan"}, {"log"}}));
    // Compares the exact text: path pieces come first although the input had extensions first, and
    // the accented letter is written as an escape, which loading turns back into the same letter.
    EXPECT_EQ(read(path), R"({"path_substrings": ["\u00c9lan"], "extensions": ["log"]})");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    EXPECT_EQ(load_ignore_list(path), saved);

    // A second save replaces the list as a whole.
    save_ignore_list(Json::parse(R"({"path_substrings": ["x"]})"), path);
    EXPECT_EQ(load_ignore_list(path), (IgnoreRules{{"x"}, {}}));
}

TEST_F(IgnoreListFile, LoadGivesNoRulesForAnythingButAnObject) {
    fs::create_directories(dir_);
    // The second text lacks its closing bracket and brace, so parsing fails; the first and last
    // are valid JSON but not objects.
    const std::pair<const char*, const char*> files[] = {
        {"array.json", R"(["backups"])"},
        {"broken.json", R"({"path_substrings": ["backups")"},
        {"empty.json", ""},
        {"number.json", "12"},
    };
    for (const auto& [name, text] : files) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(dir_ / name) << text;
        EXPECT_EQ(load_ignore_list(dir_ / name), IgnoreRules{}) << name;
    }
    EXPECT_EQ(load_ignore_list(dir_ / "missing.json"), IgnoreRules{});
    EXPECT_EQ(load_ignore_list(dir_), IgnoreRules{});  // a folder, not a file
}

TEST_F(IgnoreListFile, AFailedSaveReportsAndKeepsTheOldList) {
    fs::create_directories(dir_);
    const fs::path path = dir_ / "ignore_list.json";
    save_ignore_list(Json::parse(R"({"path_substrings": ["old"]})"), path);

    // The folder cannot be made: a file stands where it would go.
    std::ofstream(dir_ / "blocker") << "x";
    // Fails while making the folder, before a temporary file is opened.
    EXPECT_THROW(save_ignore_list(Json::object(), dir_ / "blocker" / "ignore_list.json"), OsError);

    // The rename cannot replace a folder that stands at the target path.
    fs::create_directories(dir_ / "taken.json");
    // Here the parent exists, so the temporary file is written in full and only the rename fails;
    // the next check shows that it was cleaned up.
    EXPECT_THROW(save_ignore_list(Json::object(), dir_ / "taken.json"), OsError);
    EXPECT_FALSE(fs::exists(dir_ / "taken.json.tmp"));

    // Root is not held back by permission bits, so the refusal could not be provoked.
    if (::geteuid() != 0) {
        // Without write permission no new file can be created in the folder, so the save stops at
        // opening the temporary file and never reaches the old list.
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(save_ignore_list(Json::parse(R"({"path_substrings": ["new"]})"), path), PermissionError);
        fs::permissions(dir_, fs::perms::owner_all);
    }
    EXPECT_EQ(load_ignore_list(path), (IgnoreRules{{"old"}, {}}));
}

}  // namespace
}  // namespace ravlen
