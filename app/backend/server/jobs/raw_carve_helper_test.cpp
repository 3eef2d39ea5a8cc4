#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json_text.h"
#include "server/jobs/elevated_scan.h"
#include "server/jobs/helper_output.h"
#include "server/testing/helper_test_util.h"
#include "support/test_system.h"
#include "support/captured_log.h"
#include "synthetic_sandbox/synthetic_sandbox.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using testing::deep_scan_records;
using testing::TestFolder;

std::vector<std::string> file_lines(const fs::path& path, bool* ends_with_line_feed = nullptr) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (ends_with_line_feed) *ends_with_line_feed = !text.empty() && text.back() == '\n';
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

using testing::CapturedLog;

TEST(RawCarveHelper, CarvesTheSampleImageIntoOneLinePerRecord) {
    const TestFolder folder;
    const std::string image = generate_synthetic_disk_image((folder / "sample disk.img").string());
    const fs::path output = folder / "out.ndjson";
    detail::create_helper_output(output.string());

    ASSERT_EQ(_raw_carve_to_file(image, output.string()), 0);

    const std::vector<FoundFile> expected = deep_scan_records(image);
    bool ends_with_line_feed = false;
    const std::vector<std::string> lines = file_lines(output, &ends_with_line_feed);
    EXPECT_TRUE(ends_with_line_feed);
    ASSERT_EQ(lines.size(), expected.size() + 1);
    ASSERT_GT(expected.size(), 6u);  // the six deleted files and the carver's finds
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Json written = parse_json_text(lines[i]);
        ASSERT_TRUE(written.contains("data_bytes"));
        ASSERT_TRUE(written["data_bytes"].is_string());
        // Read back, the line is the record with every key in its order and its bytes intact.
        const detail::HelperLine read = detail::read_helper_line(lines[i]);
        ASSERT_EQ(read.kind, detail::HelperLine::Record);
        EXPECT_EQ(read.record, expected[i]);
        EXPECT_EQ(lines[i], json_text(written));  // the one JSON layout, pure ASCII
    }
    EXPECT_EQ(lines.back(), "{\"__done__\": true}");
}

// The helper runs as administrator beside the user's own processes, which may swap what lies at
// the output's name while the password prompt is open. It writes only into the regular file of
// the user's that the parent created: never through a link, into a file with a second name, or
// one that belongs to someone else, and it neither creates nor truncates anything.
TEST(RawCarveHelper, OutputSwappedBeforeTheHelperOpensItIsRefused) {
    const TestFolder folder;
    const std::string image = generate_synthetic_disk_image((folder / "sample.img").string());
    const fs::path victim = folder / "victim";
    const fs::path output = folder / "out.ndjson";
    const auto me = static_cast<std::uint32_t>(::getuid());
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::uint32_t owner;
        const char* fatal;  // the end of the logged line
    };
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(victim, output); }, me, "Too many levels of symbolic links: '"},
        {"a link to nothing", [&] { fs::create_symlink(folder / "created", output); }, me,
         "Too many levels of symbolic links: '"},
        {"a second name of a file", [&] { fs::create_hard_link(victim, output); }, me, ": it has 2 links"},
        // Missing: the helper says how it is meant to be called.
        {"nothing", [] {}, me, "'\nUsage: ravlen_engine --raw-carve-to-file DEVICE OUTPUT [OWNER_UID]\n"},
        {"a folder", [&] { fs::create_directory(output); }, me, "Is a directory: '"},
        {"a pipe", [&] { ::mkfifo(output.c_str(), 0600); }, me, "No such device or address: '"},
        {"another user's file", [&] { detail::create_helper_output(output.string()); }, me + 1, ", not "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(victim, "precious");
        c.plant();
        std::vector<std::string> log;
        {
            const CapturedLog captured;
            EXPECT_EQ(_raw_carve_to_file(image, output.string(), c.owner), 1);
            log = captured.snapshot();
        }
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back().starts_with("[raw-carve-helper] fatal: ")) << log.back();
        EXPECT_NE(log.back().find(c.fatal), std::string::npos) << log.back();
        EXPECT_EQ(testing::read_file(victim), "precious");
        EXPECT_FALSE(fs::exists(folder / "created"));
        if (fs::is_regular_file(fs::symlink_status(output)) && !fs::equivalent(output, victim)) {
            EXPECT_EQ(fs::file_size(output), 0u);
        }
        fs::remove_all(output);
    }
    // The parent's own file is taken, and a name already in use is never created over.
    detail::create_helper_output(output.string());
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(detail::create_helper_output(output.string()), OsError);
    fs::create_symlink(victim, folder / "link.ndjson");
    EXPECT_THROW(detail::create_helper_output((folder / "link.ndjson").string()), OsError);
    EXPECT_EQ(_raw_carve_to_file(image, output.string(), me), 0);
    EXPECT_EQ(file_lines(output).back(), "{\"__done__\": true}");
}

TEST(RawCarveHelper, DeviceThatCannotBeOpenedGivesTheErrorLine) {
    const TestFolder folder;
    const fs::path output = folder / "out.ndjson";
    const std::string missing = (folder / "gone.img").string();
    detail::create_helper_output(output.string());

    EXPECT_EQ(_raw_carve_to_file(missing, output.string()), 1);

    const std::vector<std::string> lines = file_lines(output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_json_text(lines[0]),
              Json({{"__error__", "[Errno 2] No such file or directory: '" + missing +
                                      "' [raw-carve build=unmount-v1; unmount attempt: not attempted (path "
                                      "didn't parse as a whole-disk device)]"}}));
}

// A fake diskutil, first on PATH, that logs its arguments and answers as the test says.
class FakeDiskutil : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_ / "bin");
        const char* path = ::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", ((folder_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // `unmount_answer` is shell code run for "unmountDisk".
    void install(const std::string& unmount_answer) {
        const fs::path tool = folder_ / "bin" / "diskutil";
        std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << log_path().string() << "'\n"
                            << "if [ \"$1\" = unmountDisk ]; then " << unmount_answer << "; fi\n";
        fs::permissions(tool, fs::perms::owner_all);
    }
    fs::path log_path() const { return folder_ / "diskutil.log"; }
    std::vector<std::string> calls() const { return file_lines(log_path()); }

    TestFolder folder_;
    std::string saved_path_;
};

TEST_F(FakeDiskutil, WholeDiskIsUnmountedForTheReadAndRemountedAfter) {
    struct Case {
        const char* device;
        const char* unmount_answer;  // empty: no diskutil at all
        std::vector<std::string> calls;
        std::string diagnosis;
    } cases[] = {
        {"/dev/rdisk77", "echo 'Unmount of disk77 failed: at least one volume could not be unmounted'; "
                         "echo \"  it's busy\" >&2; exit 1",
         {"unmountDisk /dev/disk77", "mountDisk /dev/disk77"},
         "rc=1 stdout='Unmount of disk77 failed: at least one volume could not be unmounted' stderr=\"it's busy\""},
        {"/dev/disk77", "printf 'Unmount of all volumes on disk77 was successful\\n\\n'",
         {"unmountDisk /dev/disk77", "mountDisk /dev/disk77"},
         "rc=0 stdout='Unmount of all volumes on disk77 was successful' stderr=''"},
        {"/dev/rdisk77", "", {}, "exception: [Errno 2] No such file or directory: 'diskutil'"},
        {"/dev/rdisk77s1", "exit 0", {}, std::string(detail::NO_UNMOUNT_DIAGNOSIS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " / " + c.unmount_answer);
        fs::remove(log_path());
        fs::remove(folder_ / "bin" / "diskutil");
        if (*c.unmount_answer != '\0') install(c.unmount_answer);
        const fs::path output = folder_ / "out.ndjson";
        fs::remove(output);
        detail::create_helper_output(output.string());

        EXPECT_EQ(_raw_carve_to_file(c.device, output.string()), 1);  // there is no such node here

        EXPECT_EQ(calls(), c.calls);
        const std::vector<std::string> lines = file_lines(output);
        ASSERT_EQ(lines.size(), 1u);
        const std::string error = parse_json_text(lines[0]).at("__error__");
        EXPECT_EQ(error, "[Errno 2] No such file or directory: '" + std::string(c.device) +
                             "' [raw-carve build=unmount-v1; unmount attempt: " + c.diagnosis + "]");
    }
}

TEST_F(FakeDiskutil, FatalFailureWritesNoLastLineAndStillRemounts) {
    install("exit 0");
    const std::string image = generate_synthetic_disk_image((folder_ / "sample.img").string());
    struct Case {
        std::string device;
        std::string output;
        std::string fatal;
    } cases[] = {
        // The output cannot be opened: nothing is read, and no line can be written.
        {"/dev/rdisk77", folder_.path().string(), "[Errno 21] Is a directory: '" + folder_.path().string() + "'"},
        // The device fails during the carve (memory of this process that is not mapped at 0).
        {"/proc/self/mem", (folder_ / "out.ndjson").string(), "[Errno 5] Input/output error: '/proc/self/mem'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        if (!fs::exists(c.device) && c.device.starts_with("/proc")) continue;
        fs::remove(log_path());
        if (!fs::exists(c.output)) detail::create_helper_output(c.output);
        int status = 0;
        std::vector<std::string> log;
        {
            const CapturedLog captured;
            status = _raw_carve_to_file(c.device, c.output);
            log = captured.snapshot();
        }
        EXPECT_EQ(status, 1);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "[raw-carve-helper] fatal: " + c.fatal);
        if (fs::is_regular_file(c.output)) {
            for (const auto& line : file_lines(c.output)) EXPECT_EQ(line.find("__done__"), std::string::npos);
        }
        if (c.device == "/dev/rdisk77") {
            EXPECT_EQ(calls(), (std::vector<std::string>{"unmountDisk /dev/disk77", "mountDisk /dev/disk77"}));
        }
    }
}

TEST(RawCarveHelper, CommandLineDispatch) {
    const char* too_short[][3] = {{"ravlen_engine", "--raw-carve-to-file", "/dev/rdisk4"}};
    EXPECT_EQ(run_helper_mode(1, too_short[0]), std::nullopt);
    EXPECT_EQ(run_helper_mode(3, too_short[0]), std::nullopt);
    const char* other_switch[] = {"ravlen_engine", "--carve", "a", "b"};
    EXPECT_EQ(run_helper_mode(4, other_switch), std::nullopt);

    // A fourth argument that is no user id is refused before anything is done.
    const TestFolder folder;
    const char* bad_owner[] = {"ravlen_engine", "--raw-carve-to-file", "/dev/null", (folder / "x").c_str(), "me"};
    {
        const CapturedLog captured;
        EXPECT_EQ(run_helper_mode(5, bad_owner), 1);
        EXPECT_EQ(captured.snapshot().back(), "[raw-carve-helper] fatal: the owner's user id is not a number: me");
    }
    EXPECT_FALSE(fs::exists(folder / "x"));

    // Both programs, with the owner and one argument too many (ignored). The launcher matters on macOS: the
    // helper's command line names the running program, which in the packaged app is the
    // launcher, and it must carve rather than open a window or serve.
    const std::string image = generate_synthetic_disk_image((folder / "sample.img").string());
    const std::size_t expected_lines = deep_scan_records(image).size() + 1;
    int programs_run = 0;
    for (const char* program : {"ravlen_engine", "ravlen_launcher"}) {
        SCOPED_TRACE(program);
        const fs::path path = fs::path(RAVLEN_BINARY_DIR) / "bin" / program;
        if (!fs::exists(path)) continue;
        ++programs_run;
        const fs::path output = folder / (std::string(program) + ".ndjson");
        detail::create_helper_output(output.string());
        const ProcessResult run = run_process(
            {path.string(), "--raw-carve-to-file", image, output.string(), std::to_string(::getuid()), "extra"},
            {.timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(run.ok()) << run.out << run.err;
        const std::vector<std::string> lines = file_lines(output);
        ASSERT_EQ(lines.size(), expected_lines);
        EXPECT_EQ(lines.back(), "{\"__done__\": true}");
    }
    if (programs_run == 0) GTEST_SKIP() << "the programs are not built";
}

TEST(RawCarveHelper, QuotedLiterals) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"plain text", "'plain text'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"both\"", "'it\\'s \"both\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\there\nnew\rret", "'tab\\there\\nnew\\rret'"},
        {std::string("bell\x07 nul\0 del\x7f", 15), "'bell\\x07 nul\\x00 del\\x7f'"},
        {"\xC3\xA9t\xC3\xA9", "'\xC3\xA9t\xC3\xA9'"},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(detail::quoted_literal(text), literal) << text;
}

}  // namespace
}  // namespace ravlen
