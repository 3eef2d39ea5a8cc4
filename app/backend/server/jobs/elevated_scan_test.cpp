/*
 * Drives the parent side of the elevated raw scan from end to end. The text tests check shell and
 * AppleScript quoting, the sorting of helper lines and the tailing of a growing file. The fixture
 * tests then run whole scans in which a prompt runner plays the administrator prompt and appends
 * lines to the launch's output file, while the scan reads them into SCAN_STATE and sends events to
 * a queue in SSE_CLIENTS. Both globals are shared with the scan and are touched under SCAN_LOCK,
 * and each case starts from one file already found, so expected totals are one higher than the
 * helper's records.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json_text.h"
#include "platform/program.h"
#include "server/jobs/elevated_scan.h"
#include "server/jobs/job_events.h"
#include "server/jobs/state.h"
#include "server/testing/helper_test_util.h"
#include "server/testing/server_test_util.h"
#include "synthetic_sandbox/synthetic_sandbox.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::deep_scan_records;
using testing::TestFolder;

// Anchored at the source tree, so the recorded tool answers are found whatever directory the tests
// run from.
const fs::path TESTDATA = fs::path(RAVLEN_SOURCE_DIR) / "app/backend/engine/device_scanner/testdata";

// Opens and closes the file on each call, so the text is flushed and visible to a reader at once.
// Binary mode keeps the newlines exactly as given.
void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Takes the lock itself because prompt runners poll this while the scan is adding files.
std::size_t found_count() {
    std::lock_guard lock(SCAN_LOCK);
    return SCAN_STATE.found_files.size();
}

// Words made only of characters harmless to a shell stay bare, and others get single quotes. A
// quote inside has to close the string, appear in double quotes and reopen it, so it's becomes
// 'it' then "'" then 's'. The empty word needs '' or the argument would vanish from the command
// line.
TEST(ElevatedScanText, ShellQuoting) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/rdisk4", "/dev/rdisk4"},
        {"--raw-carve-to-file", "--raw-carve-to-file"},
        {"A-z_0@%+=:,./9", "A-z_0@%+=:,./9"},
        {"", "''"},
        {"/Users/me/My Files", "'/Users/me/My Files'"},
        {"it's", "'it'\"'\"'s'"},
        {"$HOME `id` ;|&*?~", "'$HOME `id` ;|&*?~'"},
        {"new\nline", "'new\nline'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    };
    for (const auto& [word, quoted] : cases) {
        // Pins the exact spelling, since an output that reads back correctly could still differ
        // from what the command line tests expect.
        EXPECT_EQ(detail::shell_quote(word), quoted) << word;
        // A real shell reads the quoted word back as the word itself.
        const ProcessResult echoed = run_process({"sh", "-c", "printf %s " + quoted});
        EXPECT_EQ(echoed.out, word);
    }
    // The arguments are positional: program, flag, device, output file, user id. Only the two
    // words that need quotes get them.
    EXPECT_EQ(detail::helper_command("/Applications/Ravlen Pro.app/ravlen", "/dev/rdisk4", "/Users/o'neil/x.ndjson", 501),
              "'/Applications/Ravlen Pro.app/ravlen' --raw-carve-to-file /dev/rdisk4 '/Users/o'\"'\"'neil/x.ndjson' 501");
}

// Inside an AppleScript string only the backslash and the double quote are special. Single quotes
// must pass unchanged, as they belong to the shell quoting already inside the command.
TEST(ElevatedScanText, AppleScriptString) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\\b", "a\\\\b"},
        {"\\\"", "\\\\\\\""},  // the backslash is doubled first, so the quote's own backslash stays single
        {"'x'\"'\"'y'", "'x'\\\"'\\\"'y'"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(detail::applescript_escape(text), escaped) << text;
    // The whole shell command travels as one string within a single -e argument, so osascript is
    // started with three words and no shell of its own.
    EXPECT_EQ(detail::osascript_args("'/A B/ravlen' --raw-carve-to-file /dev/rdisk4 /x"),
              (std::vector<std::string>{"osascript", "-e",
                                        "do shell script \"'/A B/ravlen' --raw-carve-to-file /dev/rdisk4 /x\" with "
                                        "administrator privileges"}));
}

// Blank lines, broken JSON and JSON that is not an object are skipped, so stray output cannot end
// a scan. Only a true __done__ ends it; with false the object is an ordinary record. An error that
// is not a string is reported as its JSON text, so 5 gives "5". A data_bytes string is decoded
// from base64 (aGk= gives "hi") and becomes empty bytes when it does not decode, while a value of
// another type is left as it is.
TEST(ElevatedScanText, HelperLines) {
    using Kind = detail::HelperLine::Kind;
    const struct {
        std::string line;
        Kind kind;
        Json record;
        std::string error;
    } cases[] = {
        {"", Kind::Skip, nullptr, ""},
        {"  \t\r", Kind::Skip, nullptr, ""},
        {"{\"filename\": \"a.jpg\"", Kind::Skip, nullptr, ""},
        {"[1, 2]", Kind::Skip, nullptr, ""},
        {"\"text\"", Kind::Skip, nullptr, ""},
        {" {\"__done__\": true} ", Kind::Done, nullptr, ""},
        {"{\"__error__\": \"boom\"}", Kind::Error, nullptr, "boom"},
        {"{\"__error__\": 5}", Kind::Error, nullptr, "5"},
        {"{\"__done__\": false}", Kind::Record, Json{{"__done__", false}}, ""},
        {"{\"filename\": \"a\", \"data_bytes\": \"aGk=\", \"size\": 2}", Kind::Record,
         Json{{"filename", "a"}, {"data_bytes", byte_string(to_bytes("hi"))}, {"size", 2}}, ""},
        {"{\"data_bytes\": \"not base64!\"}", Kind::Record, Json{{"data_bytes", byte_string({})}}, ""},
        {"{\"data_bytes\": 7, \"data_runs\": [[8, 100], [2, null]]}", Kind::Record,
         Json{{"data_bytes", 7}, {"data_runs", {{8, 100}, {2, nullptr}}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const detail::HelperLine read = detail::read_helper_line(c.line);
        EXPECT_EQ(read.kind, c.kind);
        // The record is compared only for this kind; the other rows hold nullptr merely to fill
        // the column.
        if (c.kind == Kind::Record) {
            EXPECT_EQ(read.record, c.record);
        }
        EXPECT_EQ(read.error, c.error);
    }
}

// A line is handed over only once its newline has arrived; until then its text is kept and joined
// with what the next read brings.
TEST(ElevatedScanText, TailCompletesUnfinishedLines) {
    const TestFolder folder;
    const std::string path = (folder / "tail.ndjson").string();
    // The file has to exist before the tail is built, as the constructor throws on a missing one,
    // which the last check confirms.
    std::ofstream(path).flush();
    detail::LineTail tail(path);
    std::vector<std::string> lines;

    EXPECT_FALSE(tail.read(lines));
    append(path, "{\"a\": 1}\n{\"b\":");
    EXPECT_TRUE(tail.read(lines));
    // The read is true because one line was completed; the start of the second is held back and
    // not reported.
    EXPECT_EQ(lines, std::vector<std::string>{"{\"a\": 1}"});
    EXPECT_FALSE(tail.read(lines));
    const std::string long_text(200000, 'x');  // longer than one read
    // Completes the held half to {"b": 2}, then adds an empty line, the long line and a new
    // unfinished one.
    append(path, " 2}\n\n" + long_text + "\n{\"c\"");
    EXPECT_TRUE(tail.read(lines));
    // read() adds to the vector without clearing it, so the first line from the earlier read is
    // still in front. The empty line is passed on too; dropping it is left to read_helper_line.
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}", "", long_text}));
    // Hands out the unfinished text once and then has nothing, so a last line without a newline
    // cannot be counted twice.
    EXPECT_EQ(tail.rest(), "{\"c\"");
    EXPECT_EQ(tail.rest(), std::nullopt);
    EXPECT_THROW(detail::LineTail((folder / "missing").string()), OsError);
}

// The parent side in a world of its own: a private home, fake diskutil, mount and ps programs
// first on PATH that answer from files the test writes, a scan event listener, and a stand-in
// for the administrator prompt.
class ElevatedScan : public ::testing::Test {
protected:
    void SetUp() override {
        // The space in the name forces quoting of the output path in the helper's command line.
        home_ = folder_ / "home dir";
        fs::create_directories(home_);
        fs::create_directories(folder_ / "bin");
        // Answers only for exactly these arguments and only when the test has written the file;
        // otherwise it exits with 1, like a failing tool. The other two follow the same pattern.
        write_tool("diskutil", "[ \"$*\" = 'info -plist /' ] && [ -f " + answer("boot.plist") + " ] && exec cat " +
                                   answer("boot.plist") + "\nexit 1\n");
        write_tool("mount", "[ -f " + answer("mounts.txt") + " ] && exec cat " + answer("mounts.txt") + "\nexit 1\n");
        // Tied to this process's own id, so a query about another process fails.
        write_tool("ps", "[ \"$*\" = '-p " + std::to_string(::getpid()) + " -o comm=' ] && [ -f " + answer("ps.txt") +
                             " ] && exec cat " + answer("ps.txt") + "\nexit 1\n");
        // Saved before the variables are replaced, so TearDown can put them back.
        saved_path_ = getenv_or_empty("PATH");
        saved_home_ = getenv_or_empty("HOME");
        ::setenv("PATH", ((folder_ / "bin").string() + ":" + saved_path_).c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);

        {
            // Resets the global state, which would otherwise carry over from an earlier test in
            // the same process.
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE = ScanState();
            SCAN_STATE.is_running = true;
            // The one file already found. Scans must add behind it, so an untouched list has size
            // 1 and the first helper record makes it 2.
            SCAN_STATE.found_files.push_back(Json{{"filename", "from the walk"}});
            // A recognisable value, so the progress event can be shown to carry the current map.
            SCAN_STATE.sector_map.fill(1);
            SSE_CLIENTS.push_back(events_);
        }
    }
    // The runner goes first because the tests' lambdas capture locals by reference, and those are
    // gone by now. The queue is removed by pointer, leaving other listeners in place.
    void TearDown() override {
        set_prompt_runner({});
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::setenv("HOME", saved_home_.c_str(), 1);
        std::lock_guard lock(SCAN_LOCK);
        std::erase(SSE_CLIENTS, events_);
    }

    static std::string getenv_or_empty(const char* name) {
        const char* value = ::getenv(name);
        // Building a std::string from a null pointer is undefined, so an unset variable becomes an
        // empty one.
        return value != nullptr ? value : "";
    }
    // Quoted for use inside the fake tools' scripts, which holds as long as the folder's path has
    // no single quote.
    std::string answer(const std::string& name) const { return "'" + (folder_ / name).string() + "'"; }
    void write_tool(const std::string& name, const std::string& body) {
        // The temporary stream closes at the end of this statement. A script still open for
        // writing can be refused by the system when it is started.
        std::ofstream(folder_ / "bin" / name) << "#!/bin/sh\n" << body;
        fs::permissions(folder_ / "bin" / name, fs::perms::owner_all);
    }
    void set_answer(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }
    void set_answer_from(const std::string& name, const std::string& recorded) {
        fs::copy_file(TESTDATA / recorded, folder_ / name, fs::copy_options::overwrite_existing);
    }

    // Every event sent so far.
    std::vector<Json> events() {
        std::vector<Json> out;
        // Takes events off the queue without waiting, so each call returns just those sent since
        // the one before. Loops over cases rely on this to see their own events alone.
        while (const EventPtr event = events_->pop_for(0ms)) {
            // An event may carry only its serialised text; it is parsed so both forms compare
            // alike.
            out.push_back(event->data().is_null() ? parse_json_text(*event->text()) : event->data());
        }
        return out;
    }
    std::vector<FoundFile> found_files() {
        std::lock_guard lock(SCAN_LOCK);
        return SCAN_STATE.found_files;
    }
    // The output files left in the state folder.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // A missing state folder sets ec and ends the loop at once, so the result is empty both
        // when the folder was never made and when it was cleaned.
        for (fs::directory_iterator it(home_ / ".ravlen_ipc", ec), end; !ec && it != end; it.increment(ec)) {
            out.push_back(it->path());
        }
        return out;
    }

    TestFolder folder_;
    fs::path home_;
    std::string saved_path_;
    std::string saved_home_;
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
};

Json error_event(std::string_view message) { return Json{{"type", "error"}, {"message", message}}; }

TEST_F(ElevatedScan, RefusesTheStartupDiskAndFskitDrivesWithoutAPrompt) {
    set_answer_from("boot.plist", "diskutil_info_plist_root.xml");  // the system runs from disk3
    set_answer_from("mounts.txt", "mount_fskit.txt");               // disk4 and disk6 through FSKit
    int prompts = 0;
    set_prompt_runner([&prompts](const HelperLaunch&) { ++prompts; });

    const std::pair<const char*, std::string_view> cases[] = {
        {"/dev/rdisk3", detail::STARTUP_DISK_MESSAGE},
        {"/dev/disk3", detail::STARTUP_DISK_MESSAGE},
        {"/dev/rdisk4", detail::FSKIT_MESSAGE},
        {"/dev/rdisk6", detail::FSKIT_MESSAGE},
    };
    // Raw and buffered device names must be refused alike, each with exactly one error event and
    // no progress event before it.
    for (const auto& [raw_path, message] : cases) {
        SCOPED_TRACE(raw_path);
        _run_elevated_raw_scan(raw_path);
        EXPECT_EQ(events(), std::vector<Json>{error_event(message)});
    }
    EXPECT_EQ(prompts, 0);
    // The refusal comes before the output file is prepared, so not even the state folder appears.
    EXPECT_FALSE(fs::exists(home_ / ".ravlen_ipc"));
    EXPECT_EQ(found_count(), 1u);
}

TEST_F(ElevatedScan, RecordsArriveWhileTheHelperWritesThem) {
    set_answer_from("boot.plist", "diskutil_info_plist_root.xml");
    set_answer_from("mounts.txt", "mount_fskit.txt");  // disk5 is mounted, but not through FSKit
    set_answer("ps.txt", "/Applications/Ravlen Recovery Pro.app/Contents/MacOS/ravlen_launcher\n");
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.stop_requested = true;  // the elevated pass runs to its end all the same
    }
    const FoundFile first{{"filename", "Carved_Image_0.jpg"}, {"size", 5}, {"data_bytes", byte_string(to_bytes("hello"))}};
    const FoundFile second{{"filename", "report.doc"}, {"size", 4096}, {"data_bytes", byte_string({})},
                           {"data_runs", {{8, 100}, {2, nullptr}}}};

    HelperLaunch seen;
    bool first_arrived_while_running = false;
    bool half_line_waited = false;
    // Runs in place of the prompt, while the scan is tailing the output file. What it observes is
    // kept in flags and checked after the scan returns.
    set_prompt_runner([&](const HelperLaunch& launch) {
        seen = launch;
        append(launch.output_path, detail::helper_record_line(first));
        // Two means the earlier file plus this record, seen before the helper has finished.
        first_arrived_while_running = eventually([] { return found_count() == 2; });
        // Half a line, long enough unfinished for the reader to meet it several times.
        const std::string line = detail::helper_record_line(second);
        append(launch.output_path, line.substr(0, line.size() / 2));
        std::this_thread::sleep_for(3 * TAIL_POLL_INTERVAL);
        half_line_waited = found_count() == 2;
        // The record line already ends in a newline, so the extra one makes an empty line. That,
        // the blanks, the broken text and the array are all skipped before the done line.
        append(launch.output_path, line.substr(line.size() / 2) + "\n   \nnot json\n[1]\n{\"__done__\": true}\n");
    });

    _run_elevated_raw_scan("/dev/rdisk5");

    EXPECT_TRUE(first_arrived_while_running);
    EXPECT_TRUE(half_line_waited);
    const std::vector<FoundFile> found = found_files();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[1], first);
    EXPECT_EQ(found[2], second);

    const std::vector<Json> sent = events();
    // One progress event and one per record; a scan that ends with the done line sends no error.
    ASSERT_EQ(sent.size(), 3u);
    std::vector<int> all_reached(100, 1);
    EXPECT_EQ(sent[0], Json({{"type", "progress"},
                             {"progress", 0},
                             {"current_path", detail::REQUESTING_ADMIN_TEXT},
                             {"found_count", 1},
                             {"scanned_files_count", 0},
                             {"sector_map", all_reached}}));
    // The event leaves out data_bytes and data_runs, which stay in found_files. The total includes
    // the file found earlier, hence 2 for the first record.
    EXPECT_EQ(sent[1], Json({{"type", "file_found"}, {"file", {{"filename", "Carved_Image_0.jpg"}, {"size", 5}}}, {"total", 2}}));
    EXPECT_EQ(sent[2], Json({{"type", "file_found"}, {"file", {{"filename", "report.doc"}, {"size", 4096}}}, {"total", 3}}));

    // The helper was asked to write into a new file in the state folder, gone now.
    const std::string state_folder = (home_ / ".ravlen_ipc").string();
    EXPECT_TRUE(std::regex_match(seen.output_path, std::regex(state_folder + "/raw_scan_[0-9]{13}\\.ndjson")))
        << seen.output_path;
    EXPECT_EQ(seen.device_path, "/dev/rdisk5");
    // The program is the path ps reported, and the closing number is the user id that the helper
    // can check the output file's owner against.
    EXPECT_EQ(seen.shell_command, "'/Applications/Ravlen Recovery Pro.app/Contents/MacOS/ravlen_launcher' "
                                  "--raw-carve-to-file /dev/rdisk5 '" + seen.output_path + "' " +
                                  std::to_string(::getuid()));
    EXPECT_EQ(seen.prompt_args, detail::osascript_args(seen.shell_command));
    EXPECT_TRUE(leftovers().empty());
}

// Records read before a failure are kept, yet the scan still ends in one error event. Without an
// error line the message is that permission was not granted, even if records came. A final record
// lacking only its newline is still counted, and a record after an error line is ignored.
TEST_F(ElevatedScan, EveryEndOtherThanTheDoneLineIsReported) {
    const std::string record = detail::helper_record_line(FoundFile{{"filename", "kept.png"}});
    const std::string not_granted(detail::NOT_GRANTED_MESSAGE);
    const struct {
        const char* what;
        std::string written;  // by the stand-in helper
        bool prompt_fails;
        std::size_t records;
        std::string message;
    } cases[] = {
        {"prompt cancelled", "", false, 0, not_granted},
        {"osascript missing", "", true, 0, not_granted},
        {"helper failed during its scan", record + record, false, 2, not_granted},
        {"last line cut short", record + record.substr(0, record.size() - 1), false, 2, not_granted},
        {"device refused", "{\"__error__\": \"[Errno 1] Operation not permitted: '/dev/rdisk5' [raw-carve build=x]\"}\n",
         false, 0, "\U0001F512 Raw sector scan couldn't start: [Errno 1] Operation not permitted: '/dev/rdisk5' "
                   "[raw-carve build=x]"},
        {"error after records", record + "{\"__error__\": \"late\"}\n" + record, false, 1,
         "\U0001F512 Raw sector scan couldn't start: late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(SCAN_LOCK);
            // Drops the previous case's records, back to the single file from SetUp.
            SCAN_STATE.found_files.resize(1);
        }
        set_prompt_runner([&c](const HelperLaunch& launch) {
            append(launch.output_path, c.written);
            // Thrown after the write, as when the prompt program cannot be started; the scan must
            // turn it into an event and not let it escape.
            if (c.prompt_fails) throw NotFoundError(2, "[Errno 2] No such file or directory: 'osascript'");
        });

        _run_elevated_raw_scan("/dev/rdisk5");

        EXPECT_EQ(found_count(), 1 + c.records);
        const std::vector<Json> sent = events();
        // A progress event, one event per record and the error: with two records that makes four.
        ASSERT_EQ(sent.size(), 2 + c.records);
        EXPECT_EQ(sent.front()["current_path"], detail::REQUESTING_ADMIN_TEXT);
        EXPECT_EQ(sent.back(), error_event(c.message));
        EXPECT_TRUE(leftovers().empty());
    }
}

// The ps answer is trimmed and used only when it is an absolute path. A bare name, an empty answer
// or a failing ps falls back to this program's own path.
TEST_F(ElevatedScan, EngineProgramPath) {
    const std::pair<const char*, std::string> cases[] = {
        {"/Applications/Ravlen Recovery Pro.app/Contents/MacOS/ravlen_launcher \n",
         "/Applications/Ravlen Recovery Pro.app/Contents/MacOS/ravlen_launcher"},
        {"ravlen_engine\n", executable_path().string()},  // not a path the elevated shell could start
        {"\n", executable_path().string()},
        {nullptr, executable_path().string()},  // ps fails
    };
    for (const auto& [ps_answer, path] : cases) {
        // Removing the old answer makes the fake ps fail, which is what the null case relies on.
        fs::remove(folder_ / "ps.txt");
        if (ps_answer != nullptr) set_answer("ps.txt", ps_answer);
        EXPECT_EQ(engine_program_path(), path);
    }
    EXPECT_TRUE(executable_path().is_absolute());
}

// The whole hand-over with the real helper, through both prompts: the administrator prompt's
// stand-in runs the quoted command line in a shell, pkexec's runs its command without pkexec
// (which would only add the rights); either starts the engine program in helper mode on the
// sample image.
TEST_F(ElevatedScan, EngineHelperThroughEitherPrompt) {
    const fs::path engine = fs::path(RAVLEN_BINARY_DIR) / "bin" / "ravlen_engine";
    if (!fs::exists(engine)) GTEST_SKIP() << "the engine program is not built";
    // Makes the administrator prompt's command name the built engine instead of this test program.
    set_answer("ps.txt", engine.string() + "\n");
    // The space, apostrophe and double quotes in the name exercise both layers of quoting at once.
    const std::string image = generate_synthetic_disk_image((home_ / "it's a \"sample\".img").string());
    const std::vector<FoundFile> expected = deep_scan_records(image);

    for (const Elevation how : {Elevation::AdministratorPrompt, Elevation::Pkexec}) {
        SCOPED_TRACE(how == Elevation::Pkexec ? "pkexec" : "administrator prompt");
        {
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE.found_files.resize(1);
        }
        std::vector<std::string> prompt;
        set_prompt_runner([&prompt, &engine](const HelperLaunch& launch) {
            prompt = launch.prompt_args;
            if (launch.prompt_args.front() == "pkexec") {
                // The test program has no engine beside it; the built one stands in.
                std::vector<std::string> command{engine.string()};
                // Skips pkexec and the program path; the flag, image, output file and user id are
                // passed on unchanged.
                command.insert(command.end(), launch.prompt_args.begin() + 2, launch.prompt_args.end());
                run_process(command, {.timeout = std::chrono::seconds(60)});
                return;
            }
            // What osascript would hand to the shell: the AppleScript string read back.
            const std::string& script = launch.prompt_args.at(2);
            const std::string prefix = "do shell script \"", suffix = "\" with administrator privileges";
            // A failed assertion here leaves only the lambda, so no helper runs and the counts
            // checked after the scan fail as well.
            ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(suffix));
            std::string command;
            for (std::size_t i = prefix.size(); i < script.size() - suffix.size(); ++i) {
                // Undoes applescript_escape: a backslash is dropped and the character behind it
                // taken as it is, so an escaped backslash yields one.
                if (script[i] == '\\') ++i;
                command += script[i];
            }
            run_process({"sh", "-c", command}, {.timeout = std::chrono::seconds(60)});
        });

        run_elevated_helper_scan(image, how);

        if (how == Elevation::Pkexec) {
            // pkexec starts the engine program beside this one by its absolute path, the one the
            // package's polkit action names; the output's owner is this user.
            ASSERT_EQ(prompt.size(), 6u);
            EXPECT_EQ(prompt[0], "pkexec");
            EXPECT_EQ(prompt[1], detail::pkexec_program());
            EXPECT_EQ(prompt[3], image);
            EXPECT_EQ(prompt[5], std::to_string(::getuid()));
        }
        std::vector<FoundFile> found = found_files();
        ASSERT_EQ(found.size(), expected.size() + 1);
        // Removes the file from SetUp, leaving the helper's records to be compared in order and in
        // full, contents included.
        found.erase(found.begin());
        EXPECT_EQ(found, expected);
        const std::vector<Json> sent = events();
        // The extra event is the progress one, so no further event was sent besides the records.
        EXPECT_EQ(sent.size(), expected.size() + 1);
        for (const auto& event : sent) EXPECT_NE(event["type"], "error") << event;
        EXPECT_TRUE(leftovers().empty());
    }
}

}  // namespace
}  // namespace ravlen
