/*
 * Builds a block device with false capacity out of stacked layers: a child process serves a FUSE
 * file, a loop device is attached to that file, and optionally ext4 is formatted and mounted on
 * the loop device. Creation checks the host, clears what dead test processes left, then builds the
 * layers from the bottom up, recording each in a member as it succeeds. Teardown reads those
 * members and takes the layers down from the top, so it also serves a setup that stopped halfway.
 * The query methods work on the mounted files, and faults go in through the FUSE control file.
 */
#include "simulated_drive.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ravlen::testing {
namespace {

namespace fs = std::filesystem;

const char* const WORK_PREFIX = "ravlen_simdrive_";

// Runs a tool and waits for it; returns its exit status, with its output in `out`.
int run_tool(const std::vector<std::string>& args, std::string* out = nullptr) {
    int pipe_fds[2];
    // The close-on-exec flag keeps the pipe's own descriptors out of the tool. The copies dup2
    // makes on 1 and 2 don't carry the flag, so output and errors both reach the parent.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Output is drained to end of file before waitpid; waiting first could hang on a tool that had
    // filled the pipe. If fork failed, no writer remains and the read ends at once.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
    if (out) *out = text;
    // A tool killed by a signal gives -1, so it can't pass for success; one that could not be
    // started gives 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For steps that have to succeed: any status but 0 becomes an exception carrying the command and
// its output.
void must(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string text;
    if (run_tool(args, &text) != 0) {
        std::string command;
        for (const std::string& a : args) command += a + " ";
        throw std::runtime_error("simulated drive: " + command + "failed: " + text);
    }
    if (out) *out = text;
}

// Asks a shell because "command -v" is a shell builtin, not a program that execvp could run.
bool has_tool(const char* name) { return run_tool({"sh", "-c", std::string("command -v ") + name}) == 0; }

std::string daemon_path() { return std::string(RAVLEN_BINARY_DIR) + "/bin/ravlen_fake_drive"; }

// A directory on which something is mounted reports another device number than its parent.
bool is_mount_point(const std::string& path) {
    struct stat here {};
    struct stat parent {};
    return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

// Unmounts, trying a lazy unmount when the plain one is refused.
void unmount(const std::string& path) {
    if (run_tool({"umount", path}) != 0) run_tool({"umount", "-l", path});
}

// Detaches every loop device whose backing file lies under `dir`.
void detach_loops_under(const std::string& dir) {
    std::string listing;
    if (run_tool({"losetup", "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE"}, &listing) != 0) return;
    std::istringstream lines(listing);
    std::string name;
    std::string back;
    while (lines >> name >> back) {
        // Callers pass the folder with its trailing slash, so a sibling whose name merely starts
        // the same does not match.
        if (back.rfind(dir, 0) == 0) run_tool({"losetup", "-d", name});
    }
}

// A test process that died (a crash, a kill) leaves its drive behind; its work folder names it.
void clear_leftovers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(WORK_PREFIX, 0) != 0) continue;
        // atol stops at the underscore after the process id: "ravlen_simdrive_4242_ab12CD" gives
        // 4242.
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(WORK_PREFIX)));
        // Signal 0 only tests for existence. Only ESRCH proves the owner gone; EPERM, for example,
        // means it runs under another user. Zero and negative numbers are skipped because kill
        // would take them as process groups.
        if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        const std::string dir = entry.path().string();
        // Top layer first: the filesystem holds the loop device, and the loop device holds the
        // file in the FUSE mount.
        unmount(dir + "/fs");
        detach_loops_under(dir + "/fuse/");
        unmount(dir + "/fuse");
        fs::remove_all(dir, ec);
    }
}

}  // namespace

std::unique_ptr<SimulatedDrive> SimulatedDrive::create(const SimulatedDriveOptions& options, std::string& why_not) {
    if (::geteuid() != 0) {
        why_not = "the simulated drive needs root (loop devices, mounts)";
        return nullptr;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not = "no usable /dev/fuse";
        return nullptr;
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        why_not = "no loop devices (/dev/loop-control)";
        return nullptr;
    }
    for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount"}) {
        if (!has_tool(tool)) {
            why_not = std::string("missing tool ") + tool;
            return nullptr;
        }
    }
    // A missing FUSE program is a build problem rather than a limit of the host, so it throws
    // instead of returning null, which would let a test skip.
    if (::access(daemon_path().c_str(), X_OK) != 0) throw std::runtime_error("not built: " + daemon_path());
    clear_leftovers();
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<SimulatedDrive> drive(new SimulatedDrive);
    try {
        drive->set_up(options);
    } catch (...) {
        drive->tear_down();
        throw;
    }
    return drive;
}

void SimulatedDrive::set_up(const SimulatedDriveOptions& options) {
    // The process id in the name is what clear_leftovers later reads to tell whether the owner
    // still lives. mkdtemp replaces the X characters in place.
    std::string templ = (fs::temp_directory_path() / (WORK_PREFIX + std::to_string(::getpid()) + "_XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("simulated drive: mkdtemp failed");
    work_dir_ = templ;
    fuse_dir_ = work_dir_ + "/fuse";
    fs_dir_ = work_dir_ + "/fs";
    fs::create_directory(fuse_dir_);
    fs::create_directory(fs_dir_);

    const std::string log = work_dir_ + "/daemon.log";
    // With -f the program stays in the foreground, so the forked pid remains that of the process
    // serving the drive, and tear_down can signal and reap it. -s makes it serve requests on one
    // thread.
    std::vector<std::string> args = {daemon_path(), "-f", "-s", "--claimed=" + std::to_string(options.claimed)};
    if (options.real) args.push_back("--real=" + std::to_string(options.real));
    args.push_back("--beyond=" + options.beyond);
    if (options.cache) args.push_back("--cache=" + std::to_string(options.cache));
    args.push_back(fuse_dir_);
    daemon_ = ::fork();
    if (daemon_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test process
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (daemon_ < 0) throw std::runtime_error("simulated drive: fork failed");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The child mounts at its own pace, so poll until the mount shows and the disk file answers;
    // losetup needs that file.
    while (!(is_mount_point(fuse_dir_) && fs::exists(fuse_dir_ + "/disk"))) {
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            // The child has just been reaped, so its pid may be reused; -1 keeps tear_down from
            // signalling a stranger.
            daemon_ = -1;
            std::ifstream in(log);
            throw std::runtime_error("simulated drive: the FUSE program ended: " +
                                     std::string(std::istreambuf_iterator<char>(in), {}));
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("simulated drive: FUSE mount timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fuse_mounted_ = true;

    // losetup prints the device it picked, followed by a newline that must go before the name can
    // serve as a path.
    must({"losetup", "--find", "--show", fuse_dir_ + "/disk"}, &loop_);
    while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
    if (!options.filesystem) return;
    // No journal: a journal in the middle of the disk would lie in the wrapped part.
    must({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E", "lazy_itable_init=0", "-m", "0", loop_});
    must({"mount", "-t", "ext4", loop_, fs_dir_});
    fs_mounted_ = true;
}

// Undoes set_up in reverse order. Each member is reset once handled, so the second call, from the
// destructor after create caught a failure, finds no layer left to undo.
void SimulatedDrive::tear_down() noexcept {
    if (fs_mounted_) unmount(fs_dir_);
    fs_mounted_ = false;
    if (!loop_.empty()) run_tool({"losetup", "-d", loop_});
    loop_.clear();
    if (fuse_mounted_) unmount(fuse_dir_);
    fuse_mounted_ = false;
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        int status = 0;
        // Allows 250 waits of 20 ms, about 5 seconds, for a normal exit. Once the child is reaped,
        // the next waitpid returns -1 rather than 0, so the SIGKILL branch is skipped.
        for (int i = 0; i < 250 && ::waitpid(daemon_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (::waitpid(daemon_, &status, WNOHANG) == 0) {
            ::kill(daemon_, SIGKILL);
            ::waitpid(daemon_, &status, 0);
        }
    }
    daemon_ = -1;
    if (!work_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(work_dir_, ec);
    }
}

SimulatedDrive::~SimulatedDrive() { tear_down(); }

std::vector<std::string> SimulatedDrive::files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs_dir_)) {
        const std::string name = entry.path().filename().string();
        if (name != "lost+found") names.push_back(name);
    }
    return names;
}

void SimulatedDrive::fault(const std::string& line) const {
    std::ofstream control(fuse_dir_ + "/control");
    control << line << "\n";
    // The FUSE program rejects a bad line by failing the write, and the buffered text is only
    // written here. Left to the destructor, that error would go unseen. A failed open is caught by
    // the same test.
    control.flush();
    if (!control) throw std::runtime_error("simulated drive: fault refused: " + line);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> SimulatedDrive::drive_ranges(const std::string& path,
                                                                                std::uint64_t start,
                                                                                std::uint64_t length) const {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("simulated drive: cannot open " + path);
    constexpr unsigned MAX_EXTENTS = 512;
    // The extent array follows the header in the same block, so both are allocated together and
    // zeroed; fm_extent_count tells the kernel how many entries fit.
    std::vector<std::uint8_t> buffer(sizeof(fiemap) + MAX_EXTENTS * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = start;
    map->fm_length = length;
    // Flushing first matters because ext4 delays allocation: data not yet written out has no final
    // place on the device.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = MAX_EXTENTS;
    const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("simulated drive: FIEMAP failed on " + path);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    const std::uint64_t end = start + length;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& e = map->fm_extents[i];
        // The kernel returns whole extents that overlap the request, so each is clipped. With
        // start 4096, length 100 and an extent at logical 0, physical 1048576, length 8192, the
        // clip is 4096 to 4196 and the range [1052672, 1052772).
        const std::uint64_t from = std::max<std::uint64_t>(start, e.fe_logical);
        const std::uint64_t to = std::min<std::uint64_t>(end, e.fe_logical + e.fe_length);
        if (from < to) ranges.emplace_back(e.fe_physical + (from - e.fe_logical), e.fe_physical + (to - e.fe_logical));
    }
    return ranges;
}

std::uint64_t SimulatedDrive::drive_address(const std::string& path, std::uint64_t position) const {
    // A single byte lies in at most one extent; a hole or a position past the end yields none and
    // throws. The result is an address in the claimed size, so on a wrapping drive it must be
    // reduced modulo the real size before being passed to fault().
    const auto ranges = drive_ranges(path, position, 1);
    if (ranges.size() != 1) throw std::runtime_error("simulated drive: no place for that byte of " + path);
    return ranges[0].first;
}

}  // namespace ravlen::testing
