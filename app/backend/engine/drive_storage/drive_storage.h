#pragma once
// Where drive tests keep their data. Every test talks to one TestStorage: a run of segment files
// (the full test), one small file per offset (the file-based probe and spot check), or a raw
// volume (the raw quick test on Windows). Tests of the algorithms put an in-memory drive model
// behind the same interface.
//
// Errors: a failed open, transfer or flush throws OsError (a kind of it for time-outs and denied
// access); callers treat it as a fault at that offset or as the end of the test.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/bytes.h"

namespace ravlen {

// Total, used and free bytes of the filesystem that holds `path` (free: what an unprivileged
// program may use). Throws OsError kinds with the system's description.
struct VolumeSpace {
    std::int64_t total = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;
};
VolumeSpace volume_space(const std::string& path);

}  // namespace ravlen

namespace ravlen::drive_detail {

// One write and one verification read of the full test, the transfer size that suits this
// system's storage: 4 MiB on Windows, 256 KiB elsewhere.
extern const std::size_t CHUNK_SIZE;

// Called with the seconds elapsed while a long transfer is under way (Windows only).
using TickCallback = std::function<void(double)>;

class TestStorage {
public:
    virtual ~TestStorage() = default;
    TestStorage() = default;
    TestStorage(const TestStorage&) = delete;
    TestStorage& operator=(const TestStorage&) = delete;

    virtual void pwrite(std::uint64_t offset, ByteView data, const TickCallback& tick = {}) = 0;
    // Up to n bytes from offset; fewer where the stored data ends.
    virtual Bytes pread(std::uint64_t offset, std::size_t n, const TickCallback& tick = {}) = 0;
    // Makes what was written around `offset` durable on the device.
    virtual void fsync_at(std::uint64_t offset) = 0;
    // Releases every handle; never throws.
    virtual void close() noexcept = 0;
    // Deletes everything this storage created; never throws.
    virtual void remove_all() noexcept = 0;
};

// Closes and removes a storage when the scope that uses it ends, on every path.
class StorageCleanup {
public:
    explicit StorageCleanup(TestStorage& storage) : storage_(storage) {}
    ~StorageCleanup() {
        storage_.close();
        storage_.remove_all();
    }
    StorageCleanup(const StorageCleanup&) = delete;
    StorageCleanup& operator=(const StorageCleanup&) = delete;

private:
    TestStorage& storage_;
};

inline constexpr std::uint64_t FILE_CHUNK_SIZE = 1073741824;  // largest segment file

// "RavlenDriveTest_SAFE_TO_DELETE_{k+1}.tmp" for segment k.
std::string segment_file_name(const std::string& base_name, std::uint64_t index);
// "RavlenDriveTest_SAFE_TO_DELETE_at_{offset}.tmp".
std::string point_file_name(const std::string& base_name, std::uint64_t offset);

// One continuous range of test data as consecutive segment files of at most 1 GiB, created as
// writes reach them. Test files are always new files: an existing file or link at a wanted name
// is left alone and the next free name ("..._1 (2).tmp") taken. Verification reads reach the device, not a cache: on Linux through a second
// descriptor per segment opened with O_DIRECT (or, where the filesystem refuses O_DIRECT, by
// dropping the segment's cached pages after each flush and around each read).
class SegmentedFile final : public TestStorage {
public:
    SegmentedFile(std::string folder, std::string base_name);
    ~SegmentedFile() override;

    void pwrite(std::uint64_t offset, ByteView data, const TickCallback& tick = {}) override;
    Bytes pread(std::uint64_t offset, std::size_t n, const TickCallback& tick = {}) override;
    void fsync_at(std::uint64_t offset) override;
    void close() noexcept override;
    void remove_all() noexcept override;

    // The name wanted for segment `index`; the file takes the next free one when that is taken.
    std::string segment_path(std::uint64_t index) const;

    struct Segment;  // the platform's open handles of one segment
    struct SegmentDeleter {
        void operator()(Segment* segment) const noexcept;
    };

private:
    Segment& open_segment(std::uint64_t index);

    std::string folder_;
    std::string base_name_;
    std::map<std::uint64_t, std::unique_ptr<Segment, SegmentDeleter>> segments_;
    std::map<std::uint64_t, std::string> created_;  // segment index -> the file created for it
};

// One small file per offset, holding only that offset's bytes from position 0, so no file is
// extended past its data and no filesystem has to zero-fill a gap. Keeps nothing open.
class PointFileSet final : public TestStorage {
public:
    PointFileSet(std::string folder, std::string base_name);
    ~PointFileSet() override = default;

    // Writes, flushes and closes the offset's file, then drops its cached pages so that a later
    // read reaches the device.
    void pwrite(std::uint64_t offset, ByteView data, const TickCallback& tick = {}) override;
    // Empty for an offset not written by this set (nothing is created then).
    Bytes pread(std::uint64_t offset, std::size_t n, const TickCallback& tick = {}) override;
    void fsync_at(std::uint64_t) override {}
    void close() noexcept override {}
    void remove_all() noexcept override;

    std::string point_path(std::uint64_t offset) const;

private:
    std::string folder_;
    std::string base_name_;
    std::map<std::uint64_t, std::string> created_;  // offset -> the file created for it
};

// A whole volume opened for raw access (Windows: locked and dismounted).
class RawVolume : public TestStorage {
public:
    // The length that the system reports for the volume, or none when it cannot say.
    virtual std::optional<std::int64_t> get_length() = 0;
    void remove_all() noexcept override {}  // raw tests restore nothing
};

// False where raw volume access does not exist (every platform but Windows).
bool raw_volume_supported();
// Opens the volume of a drive letter such as "E:" for raw access; throws OsError kinds.
std::unique_ptr<RawVolume> open_raw_volume(const std::string& drive_letter);

}  // namespace ravlen::drive_detail
