#include "scan_pipeline/scan_pipeline.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/errors.h"
#include "support/captured_log.h"
#include "support/fs_oracle.h"
#include "synthetic_sandbox/synthetic_sandbox.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1048576;

// An image written to a temporary file (its size is what the pipeline learns from the path).
class TempImage {
public:
    explicit TempImage(const Bytes& data) {
        path_ = (fs::temp_directory_path() / ("ravlen_pipeline_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))).string();
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ~TempImage() { fs::remove(path_); }
    const std::string& path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

// A stream of `size` zero bytes that holds no memory.
class ZeroStream final : public RawStream {
public:
    explicit ZeroStream(std::int64_t size) : size_(size) {}
    std::int64_t seek(std::int64_t offset, int) override { return pos_ = offset; }
    std::int64_t tell() const override { return pos_; }
    Bytes read(std::int64_t n) override {
        const std::int64_t count = std::max<std::int64_t>(0, std::min(n, size_ - pos_));
        pos_ += count;
        return Bytes(static_cast<std::size_t>(count), 0);
    }
    void close() override {}

private:
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

// Everything the callbacks saw, in order.
struct Trace {
    std::vector<std::string> events;  // "meta", "carved" or "progress P BYTES TOTAL"
    std::vector<FoundFile> metadata, carved;

    RawScanCallbacks callbacks() {
        RawScanCallbacks cb;
        cb.on_metadata_file = [this](FoundFile f) {
            events.push_back("meta");
            metadata.push_back(std::move(f));
        };
        cb.on_carved_file = [this](FoundFile f) {
            events.push_back("carved");
            carved.push_back(std::move(f));
        };
        cb.on_progress = [this](std::int64_t p, std::int64_t bytes, std::int64_t total) {
            events.push_back("progress " + std::to_string(p) + " " + std::to_string(bytes) + " " + std::to_string(total));
        };
        return cb;
    }
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind("progress", 0) == 0) out.push_back(e);
        return out;
    }
};

TEST(ScanRawDevice, SampleImageGivesFatRecordsThenCarvedRecordsChunkByChunk) {
    const TempImage image(synthetic_disk_image());
    auto stream = open_file_raw_stream(image.path());
    Trace t;
    const RawScanCounts counts = scan_raw_device(image.path(), *stream, "deep", t.callbacks());

    EXPECT_EQ(counts.fat, static_cast<std::int64_t>(t.metadata.size()));
    EXPECT_EQ(counts.ntfs, 0);
    EXPECT_EQ(counts.carved, static_cast<std::int64_t>(t.carved.size()));
    ASSERT_GE(t.metadata.size(), 6u);
    // Metadata first, then chunk after chunk; each progress call counts everything found so far.
    const auto first_other = std::find_if(t.events.begin(), t.events.end(), [](const auto& e) { return e != "meta"; });
    EXPECT_EQ(static_cast<std::size_t>(first_other - t.events.begin()), t.metadata.size());
    std::int64_t found = counts.fat;
    std::vector<std::string> expected_progress;
    for (auto it = first_other; it != t.events.end(); ++it) {
        if (*it == "carved") {
            ++found;
        } else if (it->rfind("progress", 0) == 0) {
            EXPECT_EQ(std::stoll(it->substr(it->rfind(' ') + 1)), found) << *it;
        }
    }
    for (const auto& e : t.progress()) expected_progress.push_back(e.substr(0, e.rfind(' ')));
    EXPECT_EQ(expected_progress, (std::vector<std::string>{"progress 20 1048576", "progress 40 2097152", "progress 60 3145728",
                                                           "progress 80 4194304", "progress 100 5242880"}));
    for (const auto& r : t.metadata) {
        EXPECT_EQ(r["source_path"], image.path());
        EXPECT_FALSE(r.contains("category"));
    }
    // The sample's deleted files are found by their signatures as well, except the MP3: its tag's
    // size field stops short of the tag, so no audio frame follows where the tag says it ends.
    std::set<std::string> kinds;
    for (const auto& r : t.carved) {
        EXPECT_EQ(r["source_path"], image.path());
        kinds.insert(r["recovery_method"].get<std::string>());
    }
    for (const char* kind : {"Sector Carver (JPEG Image)", "Sector Carver (PNG Image)", "Sector Carver (PDF Document)",
                             "Sector Carver (WAV Audio)"}) {
        EXPECT_TRUE(kinds.count(kind)) << kind;
    }
    EXPECT_FALSE(kinds.count("Sector Carver (MP3 Audio)"));
}

TEST(ScanRawDevice, ProgressPerChunkAgainstTheSourceSize) {
    struct Case {
        const char* name;
        std::int64_t file_size;    // what the path reports
        std::int64_t stream_size;  // what the stream gives
        std::vector<std::string> progress;
    };
    const Case cases[] = {
        {"10 MiB", 10 * MiB, 10 * MiB, {}},
        {"shorter than a chunk", 5000, 5000, {"progress 100 5000 0"}},
        {"stream longer than its size: one more chunk, capped at 100", 3 * MiB / 2, 3 * MiB,
         {"progress 66 1048576 0", "progress 100 2097152 0"}},
    };
    for (const auto& c : cases) {
        const TempImage image(Bytes(static_cast<std::size_t>(c.file_size), 0));
        ZeroStream stream(c.stream_size);
        Trace t;
        scan_raw_device(image.path(), stream, "deep", t.callbacks());
        std::vector<std::string> want = c.progress;
        if (want.empty())
            for (int i = 1; i <= 10; ++i) want.push_back("progress " + std::to_string(10 * i) + " " + std::to_string(i * MiB) + " 0");
        EXPECT_EQ(t.progress(), want) << c.name;
    }
}

TEST(ScanRawDevice, UnknownSizeIsCarvedOver500MiB) {
    ZeroStream stream(600 * MiB);
    Trace t;
    scan_raw_device("/nonexistent/ravlen-device", stream, "deep", t.callbacks());
    const auto progress = t.progress();
    ASSERT_EQ(progress.size(), 500u);
    EXPECT_EQ(progress.back(), "progress 100 524288000 0");
    EXPECT_EQ(progress[249], "progress 50 262144000 0");
}

TEST(ScanRawDevice, QuickModeRunsNoCarve) {
    const Bytes sample = synthetic_disk_image();
    const TempImage image(sample);
    MemoryRawStream stream(sample);
    Trace t;
    const RawScanCounts counts = scan_raw_device(image.path(), stream, "quick", t.callbacks());
    EXPECT_GT(counts.fat, 0);
    EXPECT_EQ(counts.carved, 0);
    EXPECT_TRUE(t.carved.empty());
    EXPECT_TRUE(t.progress().empty());
}

TEST(ScanRawDevice, StopRequests) {
    // During the carve: reading ends before the next chunk, and open carves still arrive. The
    // JPEG's scan (SOI, APP0, SOS, then bytes that hold no marker) is still open when reading stops.
    Bytes data(4 * MiB, 0);
    const Bytes jpeg_start = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                              0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    std::fill(data.begin() + 1000, data.end(), 0x11);
    std::copy(jpeg_start.begin(), jpeg_start.end(), data.begin() + 1000);
    const TempImage image(data);
    MemoryRawStream stream(data);
    Trace t;
    int asked = 0;
    RawScanCallbacks cb = t.callbacks();
    cb.should_stop = [&] { return ++asked > 3; };  // two stage checks, then one chunk
    int pauses = 0;
    cb.wait_while_paused = [&] { ++pauses; };
    scan_raw_device(image.path(), stream, "deep", cb);
    EXPECT_EQ(t.progress(), (std::vector<std::string>{"progress 25 1048576 0"}));
    EXPECT_EQ(pauses, 1);
    ASSERT_EQ(t.carved.size(), 1u);
    EXPECT_EQ(t.carved[0]["filename"], "Carved_Images_3E8.jpg");
    EXPECT_EQ(t.carved[0]["size"], MiB - 1000);

    // During the FAT stage: all its records are delivered, then nothing else runs.
    const Bytes sample = synthetic_disk_image();
    const TempImage sample_image(sample);
    MemoryRawStream sample_stream(sample);
    Trace s;
    RawScanCallbacks scb = s.callbacks();
    scb.should_stop = [] { return true; };
    const RawScanCounts counts = scan_raw_device(sample_image.path(), sample_stream, "deep", scb);
    EXPECT_GT(counts.fat, 0);
    EXPECT_EQ(counts.ntfs + counts.carved, 0);
    EXPECT_EQ(s.events.size(), static_cast<std::size_t>(counts.fat));
}

// A volume whose first sector no filesystem claims: the FAT walk reads it with whatever geometry
// the bytes give, but only when the sector could be a damaged boot sector. The same small FAT
// (one file in its root folder) behind a first sector that is a photo's start lists nothing.
TEST(ScanRawDevice, UnrecognisedFirstSectorIsWalkedAsFatOnlyWhenItMayBeABootSector) {
    struct Case {
        const char* name;
        std::uint8_t first_byte;
        bool signature;
        std::size_t records;
    };
    const Case cases[] = {
        {"photo start", 0xFF, false, 0},
        {"jump, damaged fields", 0xEB, false, 1},
        {"boot signature only", 0xFF, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image(100 * 512, 0);
        image[0] = c.first_byte;
        image[1] = 0xD8;
        image[11] = 0x00, image[12] = 0x02;  // 512 bytes per sector
        image[13] = 1;                       // one sector per cluster
        image[14] = 1;                       // one reserved sector
        image[16] = 1;                       // one FAT
        image[17] = 16;                      // 16 root entries: one sector
        image[19] = 100;                     // 100 sectors
        image[21] = 0x00;                    // no valid media byte: no filesystem is recognised
        image[22] = 1;                       // one sector per FAT
        if (c.signature) image[510] = 0x55, image[511] = 0xAA;
        // FAT12: media and end-of-chain entries, cluster 2 ends its chain.
        image[512] = 0xF8, image[513] = 0xFF, image[514] = 0xFF, image[515] = 0xFF, image[516] = 0x0F;
        const std::string name = "HELLO   TXT";
        std::copy(name.begin(), name.end(), image.begin() + 1024);
        image[1024 + 11] = 0x20;  // archive
        image[1024 + 26] = 2;     // first cluster
        image[1024 + 28] = 5;     // size
        const std::string text = "hello";
        std::copy(text.begin(), text.end(), image.begin() + 1536);

        const TempImage file(image);
        MemoryRawStream stream(image);
        Trace t;
        const RawScanCounts counts = scan_raw_device(file.path(), stream, "quick", t.callbacks());
        EXPECT_EQ(counts.fat, static_cast<std::int64_t>(c.records));
        ASSERT_EQ(t.metadata.size(), c.records);
        if (c.records == 1) {
            EXPECT_EQ(t.metadata[0]["size"], 5);
        }
    }
}

TEST(ScanRawDevice, NtfsStageDeliversWithTheTargetAsSource) {
    test::UnpackedImage ntfs(test::fixture_path("ntfs.img.gz"));
    ASSERT_TRUE(ntfs.ok());
    auto stream = open_file_raw_stream(ntfs.path());
    Trace t;
    const RawScanCounts counts = scan_raw_device("/dev/sdz", *stream, "quick", t.callbacks());
    EXPECT_EQ(counts.fat, 0);
    EXPECT_GT(counts.ntfs, 10);
    for (const auto& r : t.metadata) {
        EXPECT_EQ(r["source_path"], "/dev/sdz");
        EXPECT_TRUE(r.contains("mft_record"));
    }
}

// An MFT in many pieces with more than 20,000 records (made fresh by suite 40): every record
// reaches the caller, however many there are.
TEST(ScanRawDevice, NtfsStageHandsOverTheWholeMft) {
    const std::string gz = test::fixture_path("ntfs_mft.img.gz");
    if (!std::filesystem::exists(gz)) GTEST_SKIP() << gz << " is made by suite 40";
    test::UnpackedImage ntfs(gz);
    ASSERT_TRUE(ntfs.ok());
    auto stream = open_file_raw_stream(ntfs.path());
    std::int64_t highest = 0;
    RawScanCallbacks cb;
    cb.on_metadata_file = [&](FoundFile f) { highest = std::max(highest, f["mft_record"].get<std::int64_t>()); };
    const RawScanCounts counts = scan_raw_device(ntfs.path(), *stream, "quick", cb);
    EXPECT_GT(counts.ntfs, 20000);
    EXPECT_GT(highest, 21000);
}

TEST(ScanRawDevice, MetadataFailuresAreNoticesAndCarveFailuresPropagate) {
    // A failing callback ends the FAT stage (the rest of its list is dropped); NTFS still runs.
    const Bytes sample = synthetic_disk_image();
    const TempImage image(sample);
    MemoryRawStream stream(sample);
    Trace t;
    RawScanCallbacks cb = t.callbacks();
    cb.on_metadata_file = [&](FoundFile f) {
        t.metadata.push_back(std::move(f));
        if (t.metadata.size() == 2) throw std::runtime_error("page went away");
    };
    // The notices are log lines: they reach the engine's log (here a capture), not the terminal.
    std::optional<ravlen::testing::CapturedLog> log(std::in_place);
    const RawScanCounts counts = scan_raw_device(image.path(), stream, "quick", cb);
    EXPECT_EQ(counts.fat, 2);
    EXPECT_EQ(log->snapshot(), std::vector<std::string>{"FAT Parser Notice: page went away"});

    // A source that fails every read: both metadata stages give notices, the carve fails.
    MemoryRawStream broken(sample);
    broken.fail_reads_from(0);
    Trace b;
    log.emplace();
    EXPECT_THROW(scan_raw_device(image.path(), broken, "deep", b.callbacks()), OsError);
    const std::vector<std::string> notices = log->snapshot();
    const auto has_notice = [&](const std::string& start) {
        return std::any_of(notices.begin(), notices.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has_notice("FAT Parser Notice: [Errno 5]")) << ::testing::PrintToString(notices);
    EXPECT_TRUE(has_notice("NTFS Parser Notice: [Errno 5]")) << ::testing::PrintToString(notices);
    EXPECT_TRUE(b.events.empty());
}

}  // namespace
}  // namespace ravlen
