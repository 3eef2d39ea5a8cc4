// The engine on Windows (run under Wine): it serves on its own port and the page from a Windows
// path, reports elevation, attaches to an instance that holds the port, takes over, elevated, from
// an idle non-elevated one, and checks the start of a raw quick test.
#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "platform/program.h"
#include "platform/windows_util.h"
#include "recovery/preview.h"
#include "recovery/recovery.h"
#include "server/http/http_server.h"
#include "server/http/route_table.h"
#include "server/jobs/drivetest_job.h"
#include "server/jobs/state.h"
#include "server/lifecycle/access_token.h"
#include "server/lifecycle/lifecycle.h"
#include "server/routes/engine_routes.h"
#include "support/captured_log.h"

namespace ravlen {
namespace {

using namespace std::chrono_literals;

// Generous: under Wine on a loaded machine a connection's thread can take seconds to start.
constexpr double ANSWER_TIMEOUT = 10.0;

http::Header authorization() { return {"Authorization", "Bearer " + engine_token()}; }

std::optional<http::ClientResponse> get(std::uint16_t port, const std::string& path) {
    return http::client_request("127.0.0.1", port, "GET", path, {authorization()}, "", ANSWER_TIMEOUT);
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::uint16_t free_port() {
    auto probe = http::bind_server("127.0.0.1", 0, [](const http::Request&, http::Exchange&) {});
    const std::uint16_t port = probe->port();
    probe->close();
    return port;
}

using testing::CapturedLog;

std::string admin_status_body(bool elevated) {
    return std::string(R"({"status": "success", "is_elevated": )") + (elevated ? "true" : "false") + "}";
}

TEST(EngineWindows, ServesOnItsPortAndASecondInstanceAttaches) {
    CapturedLog log;
    const std::uint16_t port = free_port();
    std::thread([port] { start_server(port); }).detach();  // serves until the test program ends
    ASSERT_TRUE(eventually([&] { return get(port, "/api/admin-status").has_value(); }));
    EXPECT_TRUE(log.has("[*] Ravlen Recovery Server running at " + page_link(port, engine_token())));
    EXPECT_EQ(read_token_file(token_file_path()), engine_token());
    const auto refused = http::client_request("127.0.0.1", port, "GET", "/api/ping", {}, "", ANSWER_TIMEOUT);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    const auto status = get(port, "/api/admin-status");
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, admin_status_body(is_running_elevated()));
    const auto ping = get(port, "/api/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, R"({"status": "ok"})");
    const auto heartbeat = http::client_request("127.0.0.1", port, "POST", "/api/heartbeat", {authorization()}, "",
                                                ANSWER_TIMEOUT);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->body, R"({"status": "ok"})");

    // The port is held by an instance that is as elevated as this one: attach, serve nothing.
    start_server(port);
    EXPECT_TRUE(log.has("[*] Another Ravlen backend already serves port " + std::to_string(port) +
                        "; this window will attach to it."));
}

// The page is served from a folder with a Windows path: backslashes, a drive letter.
TEST(EngineWindows, PageFilesComeFromInsideTheFrontendFolderOnly) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("ravlen_page_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "frontend" / "js");
    std::ofstream(root / "frontend" / "index.html") << "<html>page</html>";
    std::ofstream(root / "frontend" / "js" / "app.js") << "let a = 1;";
    std::ofstream(root / "secret.txt") << "outside";
    auto server = bind_engine("127.0.0.1", 0, nullptr, root / "frontend");
    ASSERT_TRUE(server);
    std::thread serving([&] { server->serve_forever(); });

    // The secret file by its absolute path, as a URL path: /C:/users/.../secret.txt.
    std::string absolute = "/";
    absolute += win::narrow(fs::canonical(root / "secret.txt").generic_wstring());
    const struct {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/", 200, "<html>page</html>"},
        {"/js/app.js", 200, "let a = 1;"},
        {"/js\\app.js", 200, "let a = 1;"},
        {"/../secret.txt", 404, ""},
        {"/..\\secret.txt", 404, ""},
        {"/js\\..\\..\\secret.txt", 404, ""},
        {absolute, 404, ""},
    };
    for (const auto& c : cases) {
        const auto answer = get(server->port(), c.target);
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->status, c.status) << c.target;
        EXPECT_EQ(answer->body, c.body) << c.target;
    }
    server->close();
    serving.join();
    fs::remove_all(root);
}

// The raw quick test is started with a drive letter, and only elevated and with the phrase;
// on a drive that does not exist its job ends with the open error of the volume.
TEST(EngineWindows, RawQuickTestStartChecksTheDriveAndTheConfirmation) {
    if (!is_running_elevated()) GTEST_SKIP() << "the raw test needs an elevated engine (Wine runs as administrator)";
    auto server = bind_engine("127.0.0.1", 0);
    ASSERT_TRUE(server);
    std::thread serving([&] { server->serve_forever(); });
    const auto start = [&](const std::string& target, std::int64_t claimed, const std::string& phrase) {
        Json body = {{"target_dir", target}, {"method", "quick_raw"}, {"claimed_bytes", claimed}};
        if (!phrase.empty()) body["confirm_destructive"] = phrase;
        return http::client_request("127.0.0.1", server->port(), "POST", "/api/drivetest/start",
                                    {{"Content-Type", "application/json"}, authorization()}, json_text(body),
                                    ANSWER_TIMEOUT);
    };
    const struct {
        std::string target;
        std::int64_t claimed;
        std::string phrase;
        int status;
        std::string message;
    } refused[] = {
        {"", 1 << 30, RAW_CONFIRMATION_PHRASE, 400, "Choose a valid drive to test."},
        {"photos\\2024", 1 << 30, RAW_CONFIRMATION_PHRASE, 400, "Choose a valid drive to test."},
        {"\\photos", 1 << 30, RAW_CONFIRMATION_PHRASE, 400, "Choose a valid drive to test."},
        {"E:\\", 0, RAW_CONFIRMATION_PHRASE, 400, "Claimed capacity must be a positive number of bytes."},
        {"E:\\", 1 << 30, "", 400, "Raw testing overwrites the entire drive and requires explicit confirmation."},
        {"E:\\", 1 << 30, "szbku keek hsjsu", 400,
         "Raw testing overwrites the entire drive and requires explicit confirmation."},
    };
    for (const auto& c : refused) {
        const auto answer = start(c.target, c.claimed, c.phrase);
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->status, c.status) << c.target;
        EXPECT_EQ(parse_json_text(answer->body)["message"], c.message) << c.target;
    }

    const auto started = start("q:\\photos", 1 << 30, RAW_CONFIRMATION_PHRASE);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200);
    EXPECT_EQ(parse_json_text(started->body)["message"], "Raw drive test started on q:");
    Json state;
    ASSERT_TRUE(eventually([&] {
        const auto answer = get(server->port(), "/api/drivetest-status");
        if (!answer) return false;
        state = parse_json_text(answer->body);
        return state["is_running"] == false;
    }));
    EXPECT_EQ(state["target_dir"], "q:\\");
    EXPECT_EQ(state["result"]["status"], "error");
    EXPECT_EQ(state["result"]["method"], "quick_raw");
    EXPECT_EQ(state["result"]["error"].get<std::string>().rfind("Could not open \\\\.\\q:: ", 0), 0u)
        << state["result"].dump();
    server->close();
    serving.join();
}

std::optional<http::ClientResponse> post(std::uint16_t port, const std::string& path, const Json& body) {
    return http::client_request("127.0.0.1", port, "POST", path, {{"Content-Type", "application/json"}, authorization()},
                                json_text(body), ANSWER_TIMEOUT);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets an environment variable for one scope (the home folder is %USERPROFILE% on Windows).
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
        if (const wchar_t* old = ::_wgetenv(name)) old_ = old;
        ::_wputenv_s(name, value.c_str());
    }
    ~ScopedEnvironment() { ::_wputenv_s(name_, old_ ? old_->c_str() : L""); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// An engine serving on a port of its own until the scope ends, and a folder removed then.
struct EngineWithFolder {
    EngineWithFolder()
        : root(std::filesystem::temp_directory_path() / ("ravlen_names_" + std::to_string(std::random_device{}()))),
          server(bind_engine("127.0.0.1", 0)),
          serving([this] { server->serve_forever(); }) {}
    ~EngineWithFolder() {
        server->close();
        serving.join();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::uint16_t port() const { return server->port(); }

    const std::filesystem::path root;
    const std::unique_ptr<http::Server> server;
    std::thread serving;
};

std::string percent_encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escape);
    }
    return out;
}

// A folder scan, the preview and stream of what it found and its recovery, with Windows paths
// (records joined with backslashes, files created exclusively in a destination on the same
// drive) and names beyond ASCII in the scanned folder, the file, the home folder and the
// destination: the engine's text is UTF-8 and every name must reach the system intact.
TEST(EngineWindows, FolderScanAndRecoveryWithWindowsPathsAndNamesBeyondAscii) {
    namespace fs = std::filesystem;
    EngineWithFolder engine;
    const std::uint16_t port = engine.port();
    const fs::path source = engine.root / L"Fotos J\u00f6rg";
    const fs::path home = engine.root / L"home \u0419\u043e\u0440\u0433 \u2713";
    fs::create_directories(source / "sub");
    fs::create_directories(home);
    const ScopedEnvironment profile(L"USERPROFILE", home.wstring());
    const std::string photo_name = "stra\xC3\x9F" "e \xE2\x9C\x93.jpg";  // "straße ✓.jpg"
    const char photo_bytes[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00 J\xC3\xB6rg \xFF\xD9";
    const std::string photo(photo_bytes, sizeof photo_bytes - 1);
    std::ofstream(source / L"stra\u00dfe \u2713.jpg", std::ios::binary) << photo;
    std::ofstream(source / "sub" / "notes.txt", std::ios::binary) << "plain notes";

    const std::string source_text = win::narrow(source.wstring());
    ASSERT_EQ(source_text, win::narrow(engine.root.wstring()) + "\\Fotos J\xC3\xB6rg");
    // The state names this scan once its job has started (until then it still describes the last one).
    const std::string target_name = "Fotos J\xC3\xB6rg " + win::narrow(engine.root.filename().wstring());
    const auto started = post(port, "/api/start-scan",
                              {{"target_path", source_text}, {"target_name", target_name}, {"mode", "quick"}});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    Json results;
    ASSERT_TRUE(eventually([&] {
        const auto answer = get(port, "/api/results");
        if (!answer) return false;
        results = parse_json_text(answer->body);
        return results["target_name"] == target_name && results["is_running"] == false;
    }));
    std::map<std::string, std::pair<std::string, std::string>> found;  // name: path, real_path
    std::map<std::string, std::size_t> id_of;
    Json ids = Json::array();
    for (std::size_t i = 0; i < results["files"].size(); ++i) {
        const Json& file = results["files"][i];
        found[file["filename"]] = {file["path"], file["real_path"]};
        id_of[file["filename"]] = i;
        ids.push_back(i);
    }
    EXPECT_EQ(found, (std::map<std::string, std::pair<std::string, std::string>>{
                         {photo_name, {"/" + photo_name, source_text + "\\" + photo_name}},
                         {"notes.txt", {"/sub\\notes.txt", source_text + "\\sub\\notes.txt"}}}));
    ASSERT_EQ(id_of.count(photo_name), 1u) << results.dump();
    const std::string photo_id = std::to_string(id_of[photo_name]);

    // The live file is read for the preview and the media stream.
    const auto preview = get(port, "/api/preview?file_id=" + photo_id);
    ASSERT_TRUE(preview);
    EXPECT_EQ(parse_json_text(preview->body)["hex_dump"], hex_dump(to_bytes(photo)));
    const auto stream = get(port, "/api/preview-stream?file_id=" + photo_id);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->body, photo);

    // "~" is the home folder, itself named beyond ASCII.
    const auto recovered = post(port, "/api/recover", {{"file_ids", ids}, {"custom_path", "~/Gerettet \xE2\x9C\x93"}});
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->status, 200) << recovered->body;
    EXPECT_EQ(parse_json_text(recovered->body)["output_dir"], win::narrow(home.wstring()) + "/Gerettet \xE2\x9C\x93");
    const fs::path destination = home / L"Gerettet \u2713";
    EXPECT_EQ(file_text(destination / L"stra\u00dfe \u2713.jpg"), photo);
    EXPECT_EQ(file_text(destination / "notes.txt"), "plain notes");
    std::vector<std::wstring> written;
    std::error_code ec;
    for (fs::directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
        written.push_back(it->path().filename().wstring());
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::wstring>{L"notes.txt", L"stra\u00dfe \u2713.jpg"}));
}

// The drive test's folder named beyond ASCII: listed for the preview, written and verified.
TEST(EngineWindows, DriveTestInAFolderNamedBeyondAscii) {
    namespace fs = std::filesystem;
    EngineWithFolder engine;
    const fs::path folder = engine.root / L"Pr\u00fcfung \u2713";
    fs::create_directories(folder / "old");
    const std::string folder_text = win::narrow(folder.wstring());

    const auto listed = get(engine.port(), "/api/drivetest/raw-preview?target_dir=" + percent_encoded(folder_text));
    ASSERT_TRUE(listed);
    EXPECT_EQ(parse_json_text(listed->body)["top_level_items"], 1) << listed->body;

    const auto started = post(engine.port(), "/api/drivetest/start",
                              {{"target_dir", folder_text}, {"claimed_bytes", 1 << 20}, {"max_test_bytes", 1 << 20}});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    Json state;
    ASSERT_TRUE(eventually([&] {
        const auto answer = get(engine.port(), "/api/drivetest-status");
        if (!answer) return false;
        state = parse_json_text(answer->body);
        return state["is_running"] == false;
    }, 60s));
    EXPECT_EQ(state["result"]["status"], "genuine") << state.dump();
    EXPECT_EQ(state["result"]["verified_bytes"], 1 << 20) << state.dump();
}

// A disk is a drive on Windows: recovery refuses a destination on the drive that a raw scan reads.
TEST(EngineWindows, WholeDiskIdsAreDrivesAndGuardTheRawSource) {
    namespace fs = std::filesystem;
    const std::string current = detail::_whole_disk_id(".");
    ASSERT_EQ(current.size(), 2u) << current;
    const struct {
        std::string path;
        std::string id;
    } ids[] = {
        {"C:\\Photos\\2024", "C:"}, {"e:\\x", "E:"},   {"\\\\.\\e:", "E:"},
        {"\\\\server\\share\\dir", "\\\\server\\share"}, {"relative\\folder", current},
    };
    for (const auto& c : ids) EXPECT_EQ(detail::_whole_disk_id(c.path), c.id) << c.path;

    const std::string temp = win::narrow(fs::temp_directory_path().wstring());
    const std::string volume = "\\\\.\\" + detail::_whole_disk_id(temp);
    EXPECT_TRUE(is_unsafe_output_dir(temp + "\\Recovered", volume));
    EXPECT_TRUE(is_unsafe_output_dir(temp + "\\not\\yet\\there", volume));
    EXPECT_FALSE(is_unsafe_output_dir(temp + "\\Recovered", "\\\\.\\Q:"));
    EXPECT_FALSE(is_unsafe_output_dir(temp + "\\Recovered", temp));  // a folder scan
    EXPECT_FALSE(is_unsafe_output_dir(temp + "\\Recovered", ""));
}

// An engine whose admin-status says it is not elevated, as a copy started normally would, with
// a token of its own that it keeps in the user's token file.
constexpr const char* OCCUPANT_TOKEN = "occupant-token";

std::unique_ptr<http::Server> non_elevated_engine(std::uint16_t port) {
    auto routes = std::make_shared<RouteTable>();
    register_all_routes(*routes);
    routes->add("GET", "/api/admin-status", [](ApiRequest&) {
        return json_reply(Json{{"status", "success"}, {"is_elevated", false}});
    });
    write_token_file(token_file_path(), OCCUPANT_TOKEN);
    return bind_engine("127.0.0.1", port, routes, {}, OCCUPANT_TOKEN);
}

class Takeover : public ::testing::Test {
protected:
    void SetUp() override {
        if (!is_running_elevated()) GTEST_SKIP() << "a takeover needs an elevated newcomer (Wine runs as administrator)";
        occupant_ = non_elevated_engine(0);
        ASSERT_TRUE(occupant_);
        port_ = occupant_->port();
        serving_ = std::thread([this] { occupant_->serve_forever(); });
        // Ending the occupant's process is closing its server here.
        set_exit_function([this](int) {
            ++exits_;
            occupant_->close();
        });
    }
    void TearDown() override {
        set_exit_function({});
        if (occupant_) occupant_->close();
        if (serving_.joinable()) serving_.join();
    }

    std::unique_ptr<http::Server> occupant_;
    std::uint16_t port_ = 0;
    std::thread serving_;
    std::atomic<int> exits_{0};
};

TEST_F(Takeover, AnElevatedNewcomerDisplacesAnIdleNonElevatedEngine) {
    const auto started = std::chrono::steady_clock::now();
    auto newcomer = try_port_takeover("127.0.0.1", port_);
    ASSERT_TRUE(newcomer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(newcomer->port(), port_);
    EXPECT_EQ(exits_, 1);
    std::thread serve([&] { newcomer->serve_forever(); });
    const auto status = get(port_, "/api/admin-status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, admin_status_body(true));
    newcomer->close();
    serve.join();
}

TEST_F(Takeover, ABusyEngineRefusesAndTheNewcomerAttaches) {
    {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        DRIVE_TEST_STATE.is_running = true;
    }
    EXPECT_EQ(try_port_takeover("127.0.0.1", port_), nullptr);
    {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        DRIVE_TEST_STATE.is_running = false;
    }
    EXPECT_EQ(exits_, 0);
    const auto still = http::client_request("127.0.0.1", port_, "GET", "/api/admin-status",
                                            {{"Authorization", std::string("Bearer ") + OCCUPANT_TOKEN}}, "", ANSWER_TIMEOUT);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);  // still serving
}

}  // namespace
}  // namespace ravlen
