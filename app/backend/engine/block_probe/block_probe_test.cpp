/*
 * Runs the block probe against in-memory drive models and checks both its verdict and that the
 * device ends up holding what it held before. Each probing test fills a model, takes a
 * fingerprint, probes through a `BlockIo` adapter and compares fingerprints. The fixture supplies
 * a journal path that the probe and the playback share, so a run cut short by an exception can be
 * undone from the file and the drive alone. The journal's own edge cases are tested with a
 * hand-built journal instead.
 */
#include "block_probe/block_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "core/errors.h"
#include "drive_tester/memory_drive.h"

namespace ravlen::drive_detail {
namespace {

constexpr std::uint64_t MiB = 1048576;

// Derives from nothing, so a handler for `std::exception` or `OsError` lets it through to the
// test's `EXPECT_THROW`.
struct Crash {};  // a pulled plug: nothing after it runs

// A block device over a drive model, which can crash after a number of writes.
class MemoryBlockIo final : public BlockIo {
public:
    MemoryBlockIo(MemoryDrive& drive, std::uint64_t size) : drive_(drive), size_(size) {}
    std::uint64_t size() const override { return size_; }
    Bytes read(std::uint64_t offset, std::size_t n) override { return drive_.read(offset, n); }
    void write(std::uint64_t offset, ByteView data) override {
        // The count is compared before it is raised: with `crash_after` 3, writes 0, 1 and 2 reach
        // the drive and the fourth throws, as does every later one. Without a limit the short
        // circuit leaves `writes` at 0.
        if (crash_after && writes++ >= *crash_after) throw Crash{};
        drive_.write(offset, data);
    }
    // Passes nothing on to the model, so in the write-cache case the probe gets no help from
    // `sync` in emptying the cache.
    void sync() override {}

    std::optional<std::uint64_t> crash_after;
    std::uint64_t writes = 0;

private:
    // Not owned: the drive outlives the adapter, which lets a second adapter open the same
    // contents after a crash.
    MemoryDrive& drive_;
    std::uint64_t size_;
};

// What every readable megabyte of the device holds, as one digest per megabyte.
std::vector<std::size_t> fingerprint(MemoryDrive& drive, std::uint64_t readable) {
    std::vector<std::size_t> out;
    // Reads whole megabytes, so `readable` must be a multiple of `MiB`; 256 MiB gives 256 digests.
    for (std::uint64_t at = 0; at < readable; at += MiB) {
        Bytes b;
        try {
            b = drive.read(at, MiB);
        } catch (const OsError&) {
            b = {0xEE};  // unreadable, before and after
        }
        out.push_back(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    return out;
}

// Fills the device with content of its own (another run's data), as a drive full of files.
void fill(MemoryDrive& drive, std::uint64_t size) {
    Bytes chunk(MiB);
    for (std::uint64_t at = 0; at < size; at += MiB) {
        // The run id differs from the 0x77 that `probe` uses, so the old content belongs to a
        // different run than the probe's own.
        fill_self_describing(chunk.data(), at, MiB, test_run_id(0x33));
        drive.write(at, chunk);
    }
}

struct ProbeRun {
    Json result;
    std::vector<Json> records;
};

class BlockProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side from sharing a journal.
        dir_ = std::filesystem::temp_directory_path() / ("ravlen_block_probe_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        journal_ = dir_ / "probe_journal.bin";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // When the device throws `Crash`, the result and records collected here are lost with the
    // stack; only the journal file and the drive's contents survive for the caller.
    ProbeRun probe(BlockIo& io, FlagCallback should_stop = {}) {
        ProbeRun run;
        FakeClock clock;
        TestControl control{[&](const Json& r) { run.records.push_back(r); }, std::move(should_stop), {}, &clock};
        run.result = run_block_probe(io, "/dev/memory", journal_, test_run_id(0x77), static_cast<std::int64_t>(io.size()),
                                     control);
        return run;
    }

    std::filesystem::path dir_;
    std::filesystem::path journal_;
};

// Each drive shape gives its verdict and estimate, and the device reads back exactly as before.
TEST_F(BlockProbeTest, VerdictsAndTheDeviceLeftAsItWas) {
    struct Case {
        const char* name;
        DriveModel model;
        const char* status;
        std::optional<std::uint64_t> estimate;
    };
    const std::uint64_t size = 256 * MiB;
    // A capacity probe reads only its markers: a flipped bit elsewhere goes unseen and is left
    // as it was.
    DriveModel flipped;
    flipped.flipped_bits = {{100 * MiB + 100, 3}};
    DriveModel unreadable;
    // A single failing byte, at the midpoint of the 256 MiB device.
    unreadable.failing_reads = {{128 * MiB, 128 * MiB + 1}};
    const Case cases[] = {
        {"genuine", {}, "genuine", std::nullopt},
        {"wrap at 1/4", counterfeit(64 * MiB, Beyond::wrap), "fake_capacity", 64 * MiB},
        {"wrap at 1/2", counterfeit(128 * MiB, Beyond::wrap), "fake_capacity", 128 * MiB},
        {"writes past 200 MiB dropped, zeros read", counterfeit(200 * MiB, Beyond::zeros), "fake_capacity", 200 * MiB},
        {"writes past 200 MiB dropped, reads fail", counterfeit(200 * MiB, Beyond::errors), "fake_capacity", 200 * MiB},
        {"wrap at 1/4 behind a 16 MiB write cache", counterfeit(64 * MiB, Beyond::wrap, 16 * MiB), "fake_capacity", 64 * MiB},
        {"a flipped bit between markers", flipped, "genuine", std::nullopt},
        {"an unreadable marker", unreadable, "bad_sectors_found", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDrive drive(c.model);
        fill(drive, size);
        // Where reads past the real capacity fail, only the real part is compared: 200 MiB in that
        // case, the full 256 MiB in the others.
        const std::uint64_t readable = c.model.beyond == Beyond::errors ? c.model.real_bytes : size;
        auto before = fingerprint(drive, readable);
        MemoryBlockIo io(drive, size);
        const ProbeRun run = probe(io);
        EXPECT_EQ(run.result["status"], c.status) << run.result.dump();
        EXPECT_EQ(run.result["real_capacity_estimate"], c.estimate ? Json(*c.estimate) : Json(nullptr));
        EXPECT_EQ(run.result["restored"], true);
        EXPECT_EQ(run.result["reported_device_length"], size);
        EXPECT_FALSE(std::filesystem::exists(journal_));
        EXPECT_LT(run.result["probes_performed"].get<int>(), 200);
        // The ceiling is 256 + 512 = 768 MiB, of which the fill alone takes 256.
        EXPECT_LT(drive.bytes_written(), size + 8 * 64 * MiB);  // the fill, then a few rounds of flush and restore
        EXPECT_EQ(fingerprint(drive, readable), before);
        ASSERT_FALSE(run.records.empty());
        EXPECT_EQ(run.records.back()["phase"], "done");
    }
}

// A crash in the middle of a round leaves the journal; playing it back at the next start puts
// every overwritten block back.
TEST_F(BlockProbeTest, CrashMidProbeIsUndoneAtTheNextStart) {
    // With 0 the very first device write fails, yet the journal must already exist: it has to be
    // on disk before the device is touched.
    for (const std::uint64_t crash_after : {0u, 3u, 20u, 40u}) {
        SCOPED_TRACE(crash_after);
        DriveModel m;
        // On the 256 MiB device, offsets 0, 64, 128 and 192 MiB share one real place.
        m.real_bytes = 64 * MiB;  // a wrap makes the journal's blocks alias each other
        MemoryDrive drive(m);
        const std::uint64_t size = 256 * MiB;
        fill(drive, size);
        const auto before = fingerprint(drive, size);
        MemoryBlockIo io(drive, size);
        io.crash_after = crash_after;
        EXPECT_THROW(probe(io), Crash);
        ASSERT_TRUE(std::filesystem::exists(journal_));

        std::string opened;
        const auto notice = restore_journal(journal_, [&](const std::string& device) -> std::unique_ptr<BlockIo> {
            opened = device;
            // This adapter has no `crash_after`, so the playback's writes all go through.
            return std::make_unique<MemoryBlockIo>(drive, size);
        });
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("was undone"), std::string::npos) << *notice;
        EXPECT_EQ(opened, "/dev/memory");
        EXPECT_FALSE(std::filesystem::exists(journal_));
        EXPECT_EQ(fingerprint(drive, size), before);
    }
}

TEST_F(BlockProbeTest, JournalEdgeCases) {
    // With no journal file there is nothing to undo and no notice.
    EXPECT_FALSE(restore_journal(journal_, [](const std::string&) -> std::unique_ptr<BlockIo> { return nullptr; }));

    MemoryDrive drive;
    ProbeJournal journal{"/dev/memory", 64 * MiB, {{4096, Bytes(4096, 0xAB)}}};
    write_probe_journal(journal_, journal);
    const auto read = read_probe_journal(journal_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->device, "/dev/memory");
    EXPECT_EQ(read->blocks, journal.blocks);
    {
        SCOPED_TRACE("another device size: nothing is written, the journal stays");
        const auto notice = restore_journal(
            journal_, [&](const std::string&) { return std::make_unique<MemoryBlockIo>(drive, 32 * MiB); });
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("another size"), std::string::npos);
        // The next block cuts this same file short, so it must survive here.
        EXPECT_TRUE(std::filesystem::exists(journal_));
        EXPECT_EQ(drive.writes(), 0u);
    }
    {
        SCOPED_TRACE("a cut-off journal is reported, not played back");
        // The device size now matches the journal's 64 MiB, leaving the missing 10 bytes as the
        // only reason to refuse.
        std::filesystem::resize_file(journal_, std::filesystem::file_size(journal_) - 10);
        const auto notice = restore_journal(
            journal_, [&](const std::string&) { return std::make_unique<MemoryBlockIo>(drive, 64 * MiB); });
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("cannot be read"), std::string::npos);
        EXPECT_EQ(drive.writes(), 0u);
    }
}

TEST_F(BlockProbeTest, StopBetweenRoundsLeavesTheDeviceRestored) {
    DriveModel m;
    m.real_bytes = 64 * MiB;
    MemoryDrive drive(m);
    fill(drive, 256 * MiB);
    const auto before = fingerprint(drive, 256 * MiB);
    MemoryBlockIo io(drive, 256 * MiB);
    int rounds = 0;
    // The first call answers false and the second true, so the probe gets past one check before it
    // is told to stop.
    const ProbeRun run = probe(io, [&] { return ++rounds > 1; });
    EXPECT_EQ(run.result["status"], "stopped");
    EXPECT_EQ(fingerprint(drive, 256 * MiB), before);
    EXPECT_FALSE(std::filesystem::exists(journal_));
}

}  // namespace
}  // namespace ravlen::drive_detail
