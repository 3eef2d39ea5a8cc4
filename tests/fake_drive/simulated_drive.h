#pragma once
// A simulated counterfeit drive for tests that need a real filesystem on it: the FUSE program
// ravlen_fake_drive serves a file of the claimed size stored modulo the real size; the file is
// attached to a loop device, formatted as ext4 and mounted. Needs root, /dev/fuse, loop devices,
// losetup, mkfs.ext4 and mount. Everything is torn down when the object goes, and leftovers of a
// test process that died are cleared the next time one is made.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ravlen::testing {

struct SimulatedDriveOptions {
    std::uint64_t claimed = 0;
    std::uint64_t real = 0;  // 0: genuine, every address stored
    std::string beyond = "wrap";  // past the real size: "wrap", "zeros" or "errors"
    std::uint64_t cache = 0;      // bytes of the last writes the controller answers reads from
    bool filesystem = true;       // false: only the block device, nothing formatted or mounted
};

class SimulatedDrive {
public:
    // Null with the reason in `why_not` when this machine cannot host one (not root, no FUSE,
    // a tool missing); throws std::runtime_error when setting it up fails for another reason.
    static std::unique_ptr<SimulatedDrive> create(const SimulatedDriveOptions& options, std::string& why_not);
    ~SimulatedDrive();
    SimulatedDrive(const SimulatedDrive&) = delete;
    SimulatedDrive& operator=(const SimulatedDrive&) = delete;

    // The root of the mounted filesystem.
    const std::string& folder() const { return fs_dir_; }
    // The loop device node over the drive.
    const std::string& device() const { return loop_; }
    // Names in the folder besides the filesystem's own lost+found.
    std::vector<std::string> files() const;
    // Arms a fault at run time: "eio START LENGTH", "write-eio START LENGTH", "flip BYTE BIT",
    // "clear 0 0". Positions are bytes of the drive's real storage.
    void fault(const std::string& line) const;
    // Where bytes [start, start + length) of a file on the filesystem lie on the drive, as
    // [first, end) ranges of drive addresses (flushes the file first).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> drive_ranges(const std::string& path, std::uint64_t start,
                                                                      std::uint64_t length) const;
    // The drive address of one byte of a file.
    std::uint64_t drive_address(const std::string& path, std::uint64_t position) const;

private:
    SimulatedDrive() = default;
    void set_up(const SimulatedDriveOptions& options);
    void tear_down() noexcept;

    std::string work_dir_;
    std::string fuse_dir_;
    std::string fs_dir_;
    std::string loop_;
    pid_t daemon_ = -1;
    bool fuse_mounted_ = false;
    bool fs_mounted_ = false;
};

}  // namespace ravlen::testing
