// Block devices on Linux: exclusive O_DIRECT access, and which whole disk a path lies on.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/errors.h"
#include "platform/device_open.h"
#include "platform/unique_fd.h"
#include "block_probe/block_device.h"
#include "drive_storage/fd_io.h"

namespace ravlen::drive_detail {
namespace {

class LinuxBlockDevice final : public BlockIo {
public:
    LinuxBlockDevice(std::string path, UniqueFd fd, std::uint64_t size)
        : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    Bytes read(std::uint64_t offset, std::size_t n) override {
        const AlignedBuffer buffer = aligned_buffer(n, PROBE_BLOCK);
        const std::size_t done = read_into(fd_.get(), path_, offset, buffer.get(), n, false);
        return Bytes(buffer.get(), buffer.get() + done);
    }

    void write(std::uint64_t offset, ByteView data) override {
        const AlignedBuffer buffer = aligned_buffer(data.size(), PROBE_BLOCK);
        std::memcpy(buffer.get(), data.data(), data.size());
        write_all(fd_.get(), path_, offset, ByteView(buffer.get(), data.size()));
    }

    void sync() override {
        if (::fdatasync(fd_.get()) != 0) throw_os_error(errno, path_);
    }

private:
    std::string path_;
    UniqueFd fd_;
    std::uint64_t size_;
};

std::string read_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The whole disk that a device number belongs to: its parent when it is a partition.
dev_t disk_of(dev_t device) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path node = fs::canonical("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                                            std::to_string(minor(device)), ec);
    if (ec || !fs::exists(node / "partition", ec)) return device;
    unsigned parent_major = 0;
    unsigned parent_minor = 0;
    char colon = 0;
    std::istringstream in(read_line(node.parent_path() / "dev"));
    if (in >> parent_major >> colon >> parent_minor && colon == ':') return makedev(parent_major, parent_minor);
    return device;
}

// The device number a path stands for: a device node's own, else that of its filesystem.
std::optional<dev_t> device_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
}

}  // namespace

std::unique_ptr<BlockIo> open_block_device(const std::string& device) {
    // O_EXCL on a block device: refused while a filesystem on it (or a partition of it) is
    // mounted or another program holds it exclusively.
    // A user without rights to the device is asked by the disk manager (platform/device_open.h).
    UniqueFd fd = open_device(device, O_RDWR | O_DIRECT | O_EXCL);
    std::uint64_t size = 0;
    if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) throw_os_error(errno, device);
    return std::make_unique<LinuxBlockDevice>(device, std::move(fd), size);
}

}  // namespace ravlen::drive_detail

namespace ravlen {

std::string block_device_refusal(const std::string& device) {
    using drive_detail::disk_of;
    struct stat st {};
    if (device.empty() || ::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return device + " is not a block device.";
    }
    const dev_t disk = disk_of(st.st_rdev);
    struct stat root {};
    if (::stat("/", &root) == 0 && disk_of(root.st_dev) == disk) return device + " is the system disk.";
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // "36 35 98:0 /mnt1 /mnt2 rw ... - ext3 /dev/root rw": the third field is major:minor.
        std::istringstream fields(line);
        std::string id, parent, numbers, root_path, mount_point;
        if (!(fields >> id >> parent >> numbers >> root_path >> mount_point)) continue;
        unsigned mj = 0;
        unsigned mn = 0;
        char colon = 0;
        std::istringstream pair(numbers);
        if (!(pair >> mj >> colon >> mn) || colon != ':') continue;
        if (disk_of(makedev(mj, mn)) == disk) return device + " holds a mounted filesystem (" + mount_point + ").";
    }
    return "";
}

bool on_same_disk(const std::string& a, const std::string& b) {
    const auto da = drive_detail::device_of(a);
    const auto db = drive_detail::device_of(b);
    return da && db && drive_detail::disk_of(*da) == drive_detail::disk_of(*db);
}

}  // namespace ravlen
