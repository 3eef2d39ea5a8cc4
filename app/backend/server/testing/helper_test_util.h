#pragma once
// Shared by the tests of the elevated raw scan and its helper.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "io/raw_stream.h"
#include "scan_pipeline/scan_pipeline.h"

namespace ravlen::testing {

// A fresh folder for one test, removed with everything in it when the object goes.
class TestFolder {
public:
    TestFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ravlen_test_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TestFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// What a deep raw scan finds in `image` when run in this process, in the order found.
inline std::vector<FoundFile> deep_scan_records(const std::string& image) {
    std::vector<FoundFile> records;
    const auto keep = [&records](FoundFile record) { records.push_back(std::move(record)); };
    RawScanCallbacks callbacks;
    callbacks.on_metadata_file = keep;
    callbacks.on_carved_file = keep;
    auto stream = open_file_raw_stream(image);
    scan_raw_device(image, *stream, "deep", callbacks);
    return records;
}

}  // namespace ravlen::testing
