// The recovery scan's routes: targets, exclusion rules, start, pause and stop, results, preview,
// media streams, sessions and the sample image.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/errors.h"
#include "core/json_text.h"
#include "platform/program.h"
#include "core/text.h"
#include "platform/utf8_path.h"
#include "device_scanner/device_scanner.h"
#include "ignore_list/ignore_list.h"
#include "recovery/preview.h"
#include "server/http/route_table.h"
#include "server/jobs/disk_claims.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/state.h"
#include "synthetic_sandbox/synthetic_sandbox.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;

// A media file up to this size is answered in one piece on a connection that stays open;
// a larger one is streamed from the disk and ends its connection.
constexpr std::uintmax_t WHOLE_ANSWER_LIMIT = 16u << 20;
constexpr std::size_t STREAM_PIECE = 1 << 20;

fs::path sample_image_path() { return scratch_dir() / "sample_recoverable.img"; }

// A record as the page receives it: everything but the in-memory preview bytes.
Json public_record(const FoundFile& record) {
    return record.is_object() ? without_keys(record, {"data_bytes"}) : record;
}

// `"key": value` after the members written so far.
void append_member(std::string& out, std::string_view key, const Json& value) {
    if (out.back() != '{') out += ", ";
    append_json_text(out, Json(key));
    out += ": ";
    append_json_text(out, value);
}

// `"files": [...]`: every record without its preview bytes, written straight from the state
// (caller holds SCAN_LOCK). Copying a large list record by record first would cost more than
// writing it.
void append_public_records(std::string& out) {
    out.reserve(out.size() + SCAN_STATE.found_files.size() * 384 + 64);  // typical record text: 200 to 400 bytes
    out += ", \"files\": [";
    bool first = true;
    for (const FoundFile& record : SCAN_STATE.found_files) {
        if (!first) out += ", ";
        first = false;
        append_json_text_without(out, record, {"data_bytes"});
    }
    out += ']';
}

Reply json_text_reply(std::string body) { return bytes_reply(200, {{"Content-Type", "application/json"}}, std::move(body)); }

// `file_id` as a decimal integer (0 when absent). Text that is no integer throws; a number too
// large for any list is nothing, which no record matches.
std::optional<std::int64_t> file_id(const ApiRequest& request) {
    const std::string text(trim(request.query_value("file_id", "0")));
    std::size_t digits_from = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (text.size() == digits_from || text.find_first_not_of("0123456789", digits_from) != std::string::npos) {
        throw std::invalid_argument("file_id is not a decimal integer: " + text);
    }
    try {
        return std::stoll(text);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

// A copy of the record at `id`, taken under the lock; nothing when no record has that position.
std::optional<FoundFile> record_at(std::optional<std::int64_t> id) {
    std::lock_guard lock(SCAN_LOCK);
    if (!id || *id < 0 || *id >= static_cast<std::int64_t>(SCAN_STATE.found_files.size())) return std::nullopt;
    return SCAN_STATE.found_files[static_cast<std::size_t>(*id)];
}

// The record's `real_path` when it names an existing regular file (links followed), else "".
std::string live_file(const FoundFile& record) {
    const auto it = record.find("real_path");
    if (it == record.end() || !it->is_string()) return "";
    std::error_code ec;
    return fs::is_regular_file(path_from_utf8(it->get<std::string>()), ec) ? it->get<std::string>() : "";
}

// Up to `limit` bytes from the start of a file; empty on a read error.
Bytes read_prefix(const std::string& path, std::size_t limit) {
    const UniqueFile in(open_file(path_from_utf8(path), "rb"));
    if (!in) return {};
    Bytes bytes(limit);
    bytes.resize(std::fread(bytes.data(), 1, limit, in.get()));
    if (std::ferror(in.get())) return {};
    return bytes;
}

Json list_member(const Json& body, const char* key) {
    const Json value = body.value(key, Json::array());
    if (!value.is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
    return value;
}

Reply ping(ApiRequest&) { return json_reply(Json{{"status", "ok"}}); }

Reply drives(ApiRequest&) {
    std::error_code ec;
    if (!fs::exists(sample_image_path(), ec)) generate_synthetic_disk_image(path_to_utf8(sample_image_path()));
    Json list = Json::array();
    for (const DriveTarget& target : DeviceScanner::get_available_targets(path_to_utf8(scratch_dir()))) list.push_back(target);
    return json_reply(Json{{"status", "success"}, {"drives", std::move(list)}});
}

Reply get_ignore_list(ApiRequest&) {
    return json_reply(Json{{"status", "success"}, {"rules", load_ignore_list().to_json()}});
}

Reply post_ignore_list(ApiRequest& request) {
    const Json rules{{"path_substrings", list_member(request.body, "path_substrings")},
                     {"extensions", list_member(request.body, "extensions")}};
    return json_reply(Json{{"status", "success"}, {"rules", save_ignore_list(rules).to_json()}});
}

Reply start_scan(ApiRequest& request) {
    std::string target_path = request.body.value("target_path", std::string());
    const std::string target_name = request.body.value("target_name", std::string("Unknown Drive"));
    std::string mode = request.body.value("mode", std::string("deep"));
    if (mode != "quick") mode = "deep";
    std::error_code ec;
    if (target_path.empty() || !fs::exists(path_from_utf8(target_path), ec)) {
        target_path = path_to_utf8(sample_image_path());
    }
    const DiskClaimAttempt disk = claim_disks(DiskUse::read, {disk_of(target_path)}, "scan");
    if (!disk.claim) {
        return json_reply(Json{{"status", "error"},
                               {"message", "A drive test is writing to this disk: scanning it now would find test data "
                                           "instead of your deleted files. Stop the drive test or let it finish first."}},
                          409);
    }
    // One scan state describes one scan: a second job would mix its records into the first's.
    if (!start_scan_job(target_path, target_name, mode, disk.claim)) {
        return json_reply(Json{{"status", "error"}, {"message", "A scan is already running."}}, 409);
    }
    return json_reply(Json{{"status", "success"}, {"message", "Scan started on " + target_name}});
}

Reply pause_scan(ApiRequest&) { return toggle_pause(SCAN_LOCK, SCAN_STATE); }
Reply stop_scan(ApiRequest&) { return request_stop(SCAN_LOCK, SCAN_STATE); }

Reply results(ApiRequest&) {
    std::string body = R"({"status": "success")";
    {
        std::lock_guard lock(SCAN_LOCK);
        append_member(body, "progress", SCAN_STATE.progress);
        append_member(body, "is_running", SCAN_STATE.is_running);
        append_member(body, "current_path", SCAN_STATE.current_path);
        append_member(body, "target_name", SCAN_STATE.target_name);
        append_member(body, "total_found", SCAN_STATE.found_files.size());
        append_public_records(body);
    }
    body += '}';
    return json_text_reply(std::move(body));
}

Reply preview(ApiRequest& request) {
    const std::optional<std::int64_t> id = file_id(request);
    const std::optional<FoundFile> record = record_at(id);
    if (!record) return json_reply(Json{{"status", "error"}, {"message", "File not found"}}, 404);
    Bytes source;
    if (const ByteView preview = bytes_of(*record); !preview.empty()) {
        source.assign(preview.begin(), preview.end());
    } else if (const std::string path = live_file(*record); !path.empty()) {
        source = read_prefix(path, PREVIEW_READ_BYTES);
    }
    return json_reply(Json{{"status", "success"},
                           {"file", public_record(*record)},
                           {"preview_type", preview_type(record->at("filename").get<std::string>())},
                           {"hex_dump", source.empty() ? hex_dump_placeholder() : hex_dump(source)},
                           {"file_id", *id}});
}

// The type a recovered file is served as. Pictures, sound, video and PDF keep theirs, so the page
// can show and play them; anything a browser would run or render as a document of the engine's
// origin (HTML, SVG, XML, script) goes as plain text, and everything else as bare bytes.
std::string inert_media_type(std::string_view filename) {
    const std::string type = media_type(filename);
    const auto starts = [&](std::string_view prefix) { return type.compare(0, prefix.size(), prefix) == 0; };
    if (type == "image/svg+xml") return "text/plain; charset=utf-8";
    if (starts("image/") || starts("audio/") || starts("video/") || type == "application/pdf") return type;
    if (starts("text/") || type == "application/json") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// GET /api/audio-stream and /api/preview-stream: the record's preview bytes, else its live file.
// The bytes are anybody's: the answer may not be sniffed, run script, or be embedded elsewhere.
Reply media_stream(ApiRequest& request) {
    const std::optional<FoundFile> record = record_at(file_id(request));
    if (!record) {
        // A media element gets a bare 404, without the cross-origin headers.
        request.exchange.send(http::Response{404, {{"Content-Length", "0"}, {"Cache-Control", "no-store"}}, ""});
        return streamed();
    }
    http::Headers headers{{"Content-Type", inert_media_type(record->at("filename").get<std::string>())},
                          {"Accept-Ranges", "none"},
                          {"Content-Security-Policy", "sandbox; default-src 'none'"},
                          {"Cross-Origin-Resource-Policy", "same-origin"}};
    const ByteView preview = bytes_of(*record);
    if (!preview.empty()) return bytes_reply(200, headers, std::string(preview.begin(), preview.end()));
    const std::string path = live_file(*record);
    const UniqueFile in(path.empty() ? nullptr : open_file(path_from_utf8(path), "rb"));
    std::error_code ec;
    const std::uintmax_t size = in ? fs::file_size(path_from_utf8(path), ec) : 0;
    if (!in || ec) return bytes_reply(200, headers, "");
    if (size <= WHOLE_ANSWER_LIMIT) {
        const Bytes bytes = read_prefix(path, static_cast<std::size_t>(size));
        return bytes_reply(200, headers, std::string(bytes.begin(), bytes.end()));
    }
    // Large files go out piece by piece, so memory does not grow with the file.
    http::Headers stream_headers = request.cors;
    stream_headers.insert(stream_headers.end(), headers.begin(), headers.end());
    stream_headers.emplace_back("Content-Length", std::to_string(size));
    if (!request.exchange.start_stream(200, stream_headers)) return streamed();
    std::string piece(STREAM_PIECE, '\0');
    for (std::uintmax_t sent = 0; sent < size;) {
        const std::size_t n = std::fread(piece.data(), 1, piece.size(), in.get());
        if (n == 0 || !request.exchange.write_stream(std::string_view(piece.data(), n))) break;
        sent += n;
    }
    return streamed();
}

Reply export_session(ApiRequest&) {
    std::string body = R"({"status": "success", "session": {)";
    append_member(body, "timestamp", now_seconds());
    {
        std::lock_guard lock(SCAN_LOCK);
        append_member(body, "target_name", SCAN_STATE.target_name);
        append_member(body, "total_found", SCAN_STATE.found_files.size());
        append_public_records(body);
    }
    body += "}}";
    return json_text_reply(std::move(body));
}

Reply load_session(ApiRequest& request) {
    Json files = list_member(request.body, "files");
    const std::size_t count = files.size();
    std::vector<FoundFile> records(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    // A running scan keeps appending to its list; swapping the list under it would mix both.
    if (!replace_results_unless_active(std::move(records))) {
        return json_reply(Json{{"status", "error"},
                               {"message", "A scan is running. Stop it and wait for it to finish before loading a session."}},
                          409);
    }
    return json_reply(Json{{"status", "success"}, {"message", "Loaded " + std::to_string(count) + " files from session!"}});
}

Reply create_sample_drive(ApiRequest&) {
    generate_synthetic_disk_image(path_to_utf8(sample_image_path()));
    return json_reply(Json{{"status", "success"}, {"message", "Synthetic drive image generated!"}});
}

}  // namespace

void register_scan_routes(RouteTable& table) {
    table.add("GET", "/api/ping", ping);
    table.add("GET", "/api/drives", drives);
    table.add("GET", "/api/ignore-list", get_ignore_list);
    table.add("POST", "/api/ignore-list", post_ignore_list);
    table.add("POST", "/api/start-scan", start_scan);
    table.add("POST", "/api/pause-scan", pause_scan);
    table.add("POST", "/api/stop-scan", stop_scan);
    table.add("GET", "/api/results", results);
    table.add("GET", "/api/preview", preview);
    table.add("GET", "/api/audio-stream", media_stream);
    table.add("GET", "/api/preview-stream", media_stream);
    table.add("GET", "/api/export-session", export_session);
    table.add("POST", "/api/load-session", load_session);
    table.add("POST", "/api/create-sample-drive", create_sample_drive);
}

}  // namespace ravlen
