// The engine on Windows (run under Wine): it serves on its own port and the page from a Windows
// path, reports elevation, attaches to an instance that holds the port, takes over, elevated, from
// an idle non-elevated one, and checks the start of a raw quick test.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "common/windows_util.h"
#include "server/drivetest_job.h"
#include "server/http_server.h"
#include "server/lifecycle.h"
#include "server/recovery.h"
#include "server/routes.h"
#include "server/state.h"

namespace ravlen {
namespace {

using namespace std::chrono_literals;

// Generous: under Wine on a loaded machine a connection's thread can take seconds to start.
constexpr double ANSWER_TIMEOUT = 10.0;

std::optional<http::ClientResponse> get(std::uint16_t port, const std::string& path) {
    return http::client_request("127.0.0.1", port, "GET", path, {}, "", ANSWER_TIMEOUT);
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

struct CapturedLog {
    CapturedLog() {
        set_log_sink([this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
    }
    ~CapturedLog() { set_log_sink({}); }
    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

std::string admin_status_body(bool elevated) {
    return std::string(R"({"status": "success", "is_elevated": )") + (elevated ? "true" : "false") + "}";
}

TEST(EngineWindows, ServesOnItsPortAndASecondInstanceAttaches) {
    CapturedLog log;
    const std::uint16_t port = free_port();
    std::thread([port] { start_server(port); }).detach();  // serves until the test program ends
    ASSERT_TRUE(eventually([&] { return get(port, "/api/admin-status").has_value(); }));
    EXPECT_TRUE(log.has("[*] Ravlen Recovery Server running at http://localhost:" + std::to_string(port)));

    const auto status = get(port, "/api/admin-status");
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, admin_status_body(is_running_elevated()));
    const auto ping = get(port, "/api/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, R"({"status": "ok"})");
    const auto heartbeat = http::client_request("127.0.0.1", port, "POST", "/api/heartbeat", {}, "", ANSWER_TIMEOUT);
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
                                    {{"Content-Type", "application/json"}}, json_text(body), ANSWER_TIMEOUT);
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
    return http::client_request("127.0.0.1", port, "POST", path, {{"Content-Type", "application/json"}},
                                json_text(body), ANSWER_TIMEOUT);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder scan and the recovery of what it found, with Windows paths: records joined with
// backslashes, files created exclusively in a destination on the same drive (allowed for a
// folder scan).
TEST(EngineWindows, FolderScanAndRecoveryWithWindowsPaths) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("ravlen_scan_" + std::to_string(std::random_device{}()));
    const fs::path source = root / L"Fotos 2024";
    fs::create_directories(source / "sub");
    std::ofstream(source / L"summer notes.txt", std::ios::binary) << "summer notes";
    std::ofstream(source / "sub" / "photo.jpg", std::ios::binary) << "not really a photo";
    auto server = bind_engine("127.0.0.1", 0);
    ASSERT_TRUE(server);
    std::thread serving([&] { server->serve_forever(); });
    const std::uint16_t port = server->port();

    const std::string source_text = win::narrow(source.wstring());
    const auto started = post(port, "/api/start-scan", {{"target_path", source_text}, {"mode", "quick"}});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    Json results;
    ASSERT_TRUE(eventually([&] {
        const auto answer = get(port, "/api/results");
        if (!answer) return false;
        results = parse_json_text(answer->body);
        return results["is_running"] == false;
    }));
    std::map<std::string, std::string> real_paths;
    Json ids = Json::array();
    for (std::size_t i = 0; i < results["files"].size(); ++i) {
        const Json& file = results["files"][i];
        real_paths[file["filename"]] = file["real_path"];
        ids.push_back(i);
    }
    const std::string notes = "summer notes.txt";
    EXPECT_EQ(real_paths, (std::map<std::string, std::string>{{notes, source_text + "\\" + notes},
                                                              {"photo.jpg", source_text + "\\sub\\photo.jpg"}}));

    const fs::path destination = root / L"Recovered files";
    const auto recovered =
        post(port, "/api/recover", {{"file_ids", ids}, {"custom_path", win::narrow(destination.wstring())}});
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->status, 200) << recovered->body;
    EXPECT_EQ(file_text(destination / L"summer notes.txt"), "summer notes");
    EXPECT_EQ(file_text(destination / "photo.jpg"), "not really a photo");
    server->close();
    serving.join();
    std::error_code ec;
    fs::remove_all(root, ec);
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

// An engine whose admin-status says it is not elevated, as a copy started normally would.
std::unique_ptr<http::Server> non_elevated_engine(std::uint16_t port) {
    auto routes = std::make_shared<RouteTable>();
    register_all_routes(*routes);
    routes->add("GET", "/api/admin-status", [](ApiRequest&) {
        return json_reply(Json{{"status", "success"}, {"is_elevated", false}});
    });
    return bind_engine("127.0.0.1", port, routes);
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
    EXPECT_TRUE(get(port_, "/api/admin-status"));  // still serving
}

}  // namespace
}  // namespace ravlen
