// The helper mode of the elevated raw scan: the engine started with
// "--raw-carve-to-file DEVICE OUTPUT" carves the device into OUTPUT, one JSON line per record.
// Nothing here is tied to one system: on macOS it reads a whole-disk node that it may read
// because it runs as administrator (after unmounting the disk, so that the volume's driver
// lets go of it), elsewhere it carves whatever image or device node it is given.

#include <charconv>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/base64.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/utf8_path.h"
#include "device_scanner/device_scanner.h"
#include "device_scanner/disk_tools.h"
#include "io/raw_stream.h"
#include "scan_pipeline/scan_pipeline.h"
#include "server/jobs/elevated_scan.h"
#include "server/jobs/helper_output.h"

namespace ravlen {
namespace detail {
namespace {

constexpr std::chrono::seconds DISK_MOUNT_TIMEOUT{30};
// The disk needs a moment after unmounting before its raw node opens.
constexpr std::chrono::milliseconds AFTER_UNMOUNT_PAUSE{500};

// `diskutil unmountDisk /dev/{disk}`, and what came of it.
std::string unmount_disk(const std::string& disk) {
    const std::vector<std::string> command{"diskutil", "unmountDisk", "/dev/" + disk};
    try {
        const ProcessResult result = run_process(command, {.timeout = DISK_MOUNT_TIMEOUT});
        if (result.timed_out) {
            return "exception: diskutil unmountDisk /dev/" + disk + " timed out after " +
                   std::to_string(DISK_MOUNT_TIMEOUT.count()) + " seconds";
        }
        return unmount_diagnosis(result);
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
}

// `diskutil mountDisk /dev/{disk}`; whatever happens, the helper ends as it would have.
void remount_disk(const std::string& disk) {
    try {
        run_process({"diskutil", "mountDisk", "/dev/" + disk}, {.timeout = DISK_MOUNT_TIMEOUT});
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string quoted_literal(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string unmount_diagnosis(const ProcessResult& result) {
    return "rc=" + std::to_string(result.exit_code) + " stdout=" + quoted_literal(trim(result.out)) +
           " stderr=" + quoted_literal(trim(result.err));
}

const std::string_view HELPER_USAGE =
    "Usage: ravlen_engine --raw-carve-to-file DEVICE OUTPUT [OWNER_UID]\n"
    "Carves DEVICE (a disk image or a device node) into OUTPUT, one JSON object per line. OUTPUT must "
    "exist beforehand as an empty regular file with mode 0600 owned by the user OWNER_UID (the user "
    "running the helper when not given), for example: install -m 600 /dev/null OUTPUT";

std::string helper_error_text(std::string_view error, std::string_view diagnosis) {
    return std::string(error) + " [raw-carve build=unmount-v1; unmount attempt: " + std::string(diagnosis) + "]";
}

std::string helper_record_line(const FoundFile& record) {
    std::string line;
    const auto data = record.find("data_bytes");
    if (data != record.end() && data->is_binary()) {
        FoundFile copy = record;
        copy["data_bytes"] = base64_encode(bytes_of(record));
        line = json_text(copy);
    } else {
        line = json_text(record);
    }
    line += '\n';
    return line;
}

}  // namespace detail

int _raw_carve_to_file(const std::string& device_path, const std::string& output_path,
                       std::optional<std::uint32_t> owner) {
    const std::optional<std::string> disk = whole_disk_of_device_path(device_path);
    std::string diagnosis(detail::NO_UNMOUNT_DIAGNOSIS);
    if (disk) {
        diagnosis = detail::unmount_disk(*disk);
        std::this_thread::sleep_for(detail::AFTER_UNMOUNT_PAUSE);
    }

    int status = 1;
    try {
        // Each line goes out in one write, unbuffered, so that the parent sees it at once.
        detail::HelperOutputFile output(output_path, owner ? owner : detail::current_user_id());
        std::unique_ptr<RawStream> stream;
        try {
            stream = open_raw_stream(device_path);
        } catch (const std::exception& e) {
            output.write(json_text(Json{{"__error__", detail::helper_error_text(e.what(), diagnosis)}}) + "\n");
        }
        if (stream) {
            const auto write = [&output](FoundFile record) { output.write(detail::helper_record_line(record)); };
            RawScanCallbacks callbacks;
            callbacks.on_metadata_file = write;
            callbacks.on_carved_file = write;
            callbacks.should_stop = [] { return false; };
            scan_raw_device(device_path, *stream, "deep", callbacks);
            output.write(json_text(Json{{"__done__", true}}) + "\n");
            status = 0;
        }
    } catch (const NotFoundError& e) {
        // Most likely started by hand: say how the helper mode is meant to be called.
        log_line(std::string("[raw-carve-helper] fatal: ") + e.what() + "\n" + std::string(detail::HELPER_USAGE));
    } catch (const std::exception& e) {
        log_line(std::string("[raw-carve-helper] fatal: ") + e.what());
    } catch (...) {
        log_line("[raw-carve-helper] fatal: unknown error");
    }

    if (disk) detail::remount_disk(*disk);
    return status;
}

std::optional<int> run_helper_mode(int argc, const char* const* argv) {
    if (argc < 4 || argv[1] != RAW_CARVE_SWITCH) return std::nullopt;
    std::optional<std::uint32_t> owner;
    if (argc >= 5) {
        const std::string_view text = argv[4];
        std::uint32_t uid = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            log_line("[raw-carve-helper] fatal: the owner's user id is not a number: " + std::string(text));
            return 1;
        }
        owner = uid;
    }
    return _raw_carve_to_file(argv[2], argv[3], owner);
}

}  // namespace ravlen
