// A counterfeit drive for tests: a FUSE filesystem holding one file, "disk", of the claimed size,
// whose bytes are kept in memory modulo a smaller real size, as the controller of a fake flash
// drive wraps addresses past its real capacity onto lower ones. Attached to a loop device it is
// a block device that can carry a real filesystem.
//
//   ravlen_fake_drive --claimed=BYTES [--real=BYTES] [--beyond=wrap|zeros|errors] [--cache=BYTES]
//                     [--eio=START:LENGTH]... [--write-eio=START:LENGTH]... [--flip=BYTE:BIT]...
//                     [FUSE options] MOUNTPOINT
//
// --real       bytes really stored (default: all of the claim); address A lives at A mod real
// --beyond     what happens at addresses past the real size: "wrap" (the default) stores them
//              modulo the real size; "zeros" drops the writes and reads zeros; "errors" drops
//              the writes and fails the reads with EIO
// --cache      the controller keeps a copy of the last BYTES written (whole writes, by address)
//              and answers reads from it, whatever its storage holds
// --eio        reads touching these physical bytes fail with EIO (a cell that no longer reads)
// --write-eio  writes touching them fail with EIO and store nothing
// --flip       this physical bit reads back inverted
// The file "control" takes the same faults at run time, one per line: "eio START LENGTH",
// "write-eio START LENGTH", "flip BYTE BIT", or "clear 0 0" to drop them all.
//
// Every open file uses direct I/O, so no kernel cache between the loop device and this program
// hides a wrap.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Drive {
    std::uint64_t claimed = 0;
    std::uint64_t real = 0;
    std::uint8_t* cells = nullptr;
    std::mutex lock;  // guards the fault lists
    std::vector<std::pair<std::uint64_t, std::uint64_t>> eio;  // [start, end)
    std::vector<std::pair<std::uint64_t, std::uint64_t>> write_eio;
    std::vector<std::pair<std::uint64_t, int>> flips;
    enum class Beyond { wrap, zeros, errors } beyond = Beyond::wrap;
    std::uint64_t cache_limit = 0;
    std::deque<std::pair<std::uint64_t, std::vector<char>>> cache;  // oldest first; under `lock`
    std::uint64_t cached = 0;
};

Drive drive;

std::uint64_t physical(std::uint64_t address) { return address % drive.real; }

// Bytes of [address, address + n) below the real size when addresses past it are not wrapped.
std::size_t stored_part(std::uint64_t address, std::size_t n) {
    if (drive.beyond == Drive::Beyond::wrap) return n;
    if (address >= drive.real) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, drive.real - address));
}

void remember(std::uint64_t address, const char* buf, std::size_t n) {
    if (drive.cache_limit == 0) return;
    drive.cache.emplace_back(address, std::vector<char>(buf, buf + n));
    drive.cached += n;
    while (drive.cached > drive.cache_limit && !drive.cache.empty()) {
        drive.cached -= drive.cache.front().second.size();
        drive.cache.pop_front();
    }
}

// Lays the cached copies over a read of [address, address + n), newest last; true when they
// cover it all.
bool overlay_cache(std::uint64_t address, char* buf, std::size_t n) {
    std::vector<bool> covered;
    if (!drive.cache.empty()) covered.assign(n, false);
    for (const auto& [at, data] : drive.cache) {
        const std::uint64_t from = std::max(at, address);
        const std::uint64_t to = std::min<std::uint64_t>(at + data.size(), address + n);
        if (from >= to) continue;
        std::memcpy(buf + (from - address), data.data() + (from - at), to - from);
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(from - address),
                  covered.begin() + static_cast<std::ptrdiff_t>(to - address), true);
    }
    return !covered.empty() && std::all_of(covered.begin(), covered.end(), [](bool b) { return b; });
}

bool touches(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t where, std::size_t len) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return where < r.second && r.first < where + len; });
}

// Calls fn(address, physical, length) for each piece of [address, address + n) that is
// contiguous in the real storage.
template <typename Fn>
void for_each_piece(std::uint64_t address, std::size_t n, Fn fn) {
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t where = physical(address + done);
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, drive.real - where));
        fn(done, where, len);
        done += len;
    }
}

bool add_fault(const std::string& kind, std::uint64_t a, std::uint64_t b) {
    std::lock_guard<std::mutex> hold(drive.lock);
    if (kind == "eio" && b > 0) {
        drive.eio.emplace_back(a, a + b);
    } else if (kind == "write-eio" && b > 0) {
        drive.write_eio.emplace_back(a, a + b);
    } else if (kind == "clear") {
        drive.eio.clear();
        drive.write_eio.clear();
        drive.flips.clear();
    } else if (kind == "flip" && b < 8) {
        drive.flips.emplace_back(a, static_cast<int>(b));
    } else {
        return false;
    }
    return true;
}

int fd_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    std::memset(st, 0, sizeof(*st));
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, "/disk") == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(drive.claimed);
    } else if (std::strcmp(path, "/control") == 0) {
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int fd_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    for (const char* name : {".", "..", "disk", "control"}) fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fd_open(const char* path, struct fuse_file_info* fi) {
    if (std::strcmp(path, "/disk") != 0 && std::strcmp(path, "/control") != 0) return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fd_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    if (std::strcmp(path, "/disk") != 0) return -EACCES;
    const auto start = static_cast<std::uint64_t>(offset);
    if (start >= drive.claimed) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, drive.claimed - start));
    std::lock_guard<std::mutex> hold(drive.lock);
    bool failed = false;
    const std::size_t stored = stored_part(start, n);
    for_each_piece(start, stored, [&](std::size_t at, std::uint64_t where, std::size_t len) {
        failed = failed || touches(drive.eio, where, len);
        std::memcpy(buf + at, drive.cells + where, len);
        for (const auto& [byte, bit] : drive.flips) {
            if (byte >= where && byte < where + len) buf[at + (byte - where)] ^= static_cast<char>(1 << bit);
        }
    });
    std::memset(buf + stored, 0, n - stored);
    if (stored < n && drive.beyond == Drive::Beyond::errors) failed = true;
    if (overlay_cache(start, buf, n)) failed = false;
    return failed ? -EIO : static_cast<int>(n);
}

int fd_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    if (std::strcmp(path, "/control") == 0) {
        std::istringstream lines(std::string(buf, size));
        std::string kind;
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        while (lines >> kind >> a >> b) {
            if (!add_fault(kind, a, b)) return -EINVAL;
        }
        return static_cast<int>(size);
    }
    if (std::strcmp(path, "/disk") != 0) return -EACCES;
    const auto start = static_cast<std::uint64_t>(offset);
    if (start >= drive.claimed) return -ENOSPC;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, drive.claimed - start));
    std::lock_guard<std::mutex> hold(drive.lock);
    bool failed = false;
    for_each_piece(start, n, [&](std::size_t, std::uint64_t where, std::size_t len) {
        failed = failed || touches(drive.write_eio, where, len);
    });
    if (failed) return -EIO;
    for_each_piece(start, stored_part(start, n), [&](std::size_t at, std::uint64_t where, std::size_t len) {
        std::memcpy(drive.cells + where, buf + at, len);
    });
    remember(start, buf, n);
    return static_cast<int>(n);
}

int fd_truncate(const char*, off_t, struct fuse_file_info*) { return 0; }
int fd_fsync(const char*, int, struct fuse_file_info*) { return 0; }

void* fd_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 3600;
    conn->max_write = 1 << 20;
    return nullptr;
}

bool parse_size(const char* text, std::uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

bool parse_pair(const char* text, std::uint64_t& a, std::uint64_t& b) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return false;
    return parse_size(std::string(text, colon).c_str(), a) && parse_size(colon + 1, b);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> fuse_args{argv[0]};
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        bool ok = true;
        if (arg.rfind("--claimed=", 0) == 0) {
            ok = parse_size(argv[i] + 10, drive.claimed);
        } else if (arg.rfind("--real=", 0) == 0) {
            ok = parse_size(argv[i] + 7, drive.real);
        } else if (arg.rfind("--cache=", 0) == 0) {
            ok = parse_size(argv[i] + 8, drive.cache_limit);
        } else if (arg == "--beyond=wrap" || arg == "--beyond=zeros" || arg == "--beyond=errors") {
            drive.beyond = arg == "--beyond=wrap" ? Drive::Beyond::wrap
                           : arg == "--beyond=zeros" ? Drive::Beyond::zeros
                                                     : Drive::Beyond::errors;
        } else if (arg.rfind("--eio=", 0) == 0) {
            ok = parse_pair(argv[i] + 6, a, b);
            faults.push_back({"eio", {a, b}});
        } else if (arg.rfind("--write-eio=", 0) == 0) {
            ok = parse_pair(argv[i] + 12, a, b);
            faults.push_back({"write-eio", {a, b}});
        } else if (arg.rfind("--flip=", 0) == 0) {
            ok = parse_pair(argv[i] + 7, a, b);
            faults.push_back({"flip", {a, b}});
        } else {
            fuse_args.push_back(argv[i]);
        }
        if (!ok) {
            std::fprintf(stderr, "ravlen_fake_drive: bad option %s\n", argv[i]);
            return 2;
        }
    }
    if (drive.real == 0 || drive.real > drive.claimed) drive.real = drive.claimed;
    if (drive.claimed == 0) {
        std::fprintf(stderr, "ravlen_fake_drive: needs --claimed=BYTES\n");
        return 2;
    }
    for (const auto& [kind, values] : faults) {
        if (!add_fault(kind, values.first, values.second)) {
            std::fprintf(stderr, "ravlen_fake_drive: bad %s fault\n", kind.c_str());
            return 2;
        }
    }
    // Pages are only taken as they are written, so a large real size costs what is used.
    void* cells = ::mmap(nullptr, drive.real, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (cells == MAP_FAILED) {
        std::perror("ravlen_fake_drive: mmap");
        return 1;
    }
    drive.cells = static_cast<std::uint8_t*>(cells);

    struct fuse_operations ops {};
    ops.getattr = fd_getattr;
    ops.readdir = fd_readdir;
    ops.open = fd_open;
    ops.read = fd_read;
    ops.write = fd_write;
    ops.truncate = fd_truncate;
    ops.fsync = fd_fsync;
    ops.init = fd_init;
    return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &ops, nullptr);
}
