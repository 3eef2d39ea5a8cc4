// The block-device probe on a loop device over the simulated counterfeit drive (no filesystem):
// each shape's verdict and estimate, and the device byte for byte as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "block_probe/block_device.h"
#include "block_probe/block_probe.h"
#include "core/errors.h"
#include "simulated_drive.h"

namespace ravlen {
namespace {

using testing::SimulatedDrive;
using testing::SimulatedDriveOptions;

constexpr std::int64_t MiB = 1048576;

std::unique_ptr<SimulatedDrive> make_device(std::uint64_t claimed, std::uint64_t real, const char* beyond,
                                            std::uint64_t cache = 0) {
    std::string why_not;
    auto drive = SimulatedDrive::create(SimulatedDriveOptions{claimed, real, beyond, cache, false}, why_not);
    if (!drive) std::cerr << "skipping: " << why_not << "\n";
    return drive;
}

// Digests of each readable MiB of a device, read past every cache.
std::vector<std::size_t> device_digests(const std::string& device, std::uint64_t readable) {
    auto io = drive_detail::open_block_device(device);
    std::vector<std::size_t> out;
    for (std::uint64_t at = 0; at < readable; at += MiB) {
        const Bytes b = io->read(at, MiB);
        out.push_back(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    return out;
}

// Content of its own on every readable byte of the device, as if full of files.
void fill_device(const std::string& device, std::uint64_t readable) {
    auto io = drive_detail::open_block_device(device);
    Bytes chunk(MiB);
    for (std::uint64_t at = 0; at < readable; at += MiB) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((at / MiB) * 131 + i * 7);
        io->write(at, chunk);
    }
    io->sync();
}

// The block-device probe on a loop device over the simulated drive: the verdict and estimate of
// each shape, and the device byte for byte as it was.
TEST(SimulatedDrive, BlockProbeVerdictsLeaveTheDeviceAsItWas) {
    struct Case {
        const char* name;
        std::uint64_t real;
        const char* beyond;
        std::uint64_t cache;
        const char* status;
    };
    const std::uint64_t claim = 256 * MiB;
    const Case cases[] = {
        {"genuine", 0, "wrap", 0, "genuine"},
        {"wrap at 1/4", claim / 4, "wrap", 0, "fake_capacity"},
        {"wrap at 1/2", claim / 2, "wrap", 0, "fake_capacity"},
        {"writes past 150 MiB dropped, zeros read", 150 * MiB, "zeros", 0, "fake_capacity"},
        {"writes past 150 MiB dropped, reads fail", 150 * MiB, "errors", 0, "fake_capacity"},
        {"wrap at 1/4 behind a 16 MiB write cache", claim / 4, "wrap", 16 * MiB, "fake_capacity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drive = make_device(claim, c.real, c.beyond, c.cache);
        if (!drive) GTEST_SKIP() << "the simulated drive cannot run here";
        const std::uint64_t readable = std::string(c.beyond) == "errors" ? c.real : claim;
        fill_device(drive->device(), readable);
        const auto before = device_digests(drive->device(), readable);
        const Json r = probe_block_device(drive->device(), 0, {}, {});
        EXPECT_EQ(r["status"], c.status) << r.dump();
        if (c.real) {
            EXPECT_EQ(r["real_capacity_estimate"], c.real) << r.dump();
        } else {
            EXPECT_TRUE(r["real_capacity_estimate"].is_null());
        }
        EXPECT_EQ(r["restored"], true);
        EXPECT_EQ(device_digests(drive->device(), readable), before);
        EXPECT_FALSE(std::filesystem::exists(probe_journal_path()));
    }
}

// The engine's start after a probe that died mid-round puts the saved blocks back.
TEST(SimulatedDrive, BlockProbeCutShortIsUndoneAtTheNextStart) {
    struct Pulled {};
    class Failing final : public drive_detail::BlockIo {
    public:
        explicit Failing(std::unique_ptr<drive_detail::BlockIo> inner) : inner_(std::move(inner)) {}
        std::uint64_t size() const override { return inner_->size(); }
        Bytes read(std::uint64_t o, std::size_t n) override { return inner_->read(o, n); }
        void write(std::uint64_t o, ByteView d) override {
            if (++writes_ > 12) throw Pulled{};
            inner_->write(o, d);
        }
        void sync() override { inner_->sync(); }

    private:
        std::unique_ptr<drive_detail::BlockIo> inner_;
        int writes_ = 0;
    };
    const std::uint64_t claim = 512 * MiB;
    auto drive = make_device(claim, claim / 4, "wrap");
    if (!drive) GTEST_SKIP() << "the simulated drive cannot run here";
    fill_device(drive->device(), claim);
    const auto before = device_digests(drive->device(), claim);
    const std::filesystem::path journal = std::filesystem::temp_directory_path() / "ravlen_probe_cut_journal.bin";
    {
        Failing io(drive_detail::open_block_device(drive->device()));
        drive_detail::TestControl control;
        EXPECT_THROW(drive_detail::run_block_probe(io, drive->device(), journal, drive_detail::new_run_id(), 0, control),
                     Pulled);
    }
    EXPECT_NE(device_digests(drive->device(), claim), before);
    const auto notice = restore_unfinished_probe(journal);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("was undone"), std::string::npos) << *notice;
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(device_digests(drive->device(), claim), before);
}

}  // namespace
}  // namespace ravlen
