// The non-destructive capacity probe of a block device: rounds of saved, written, read and
// restored blocks (see block_probe.h).
#include "block_probe/block_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "core/errors.h"
#include "platform/user_paths.h"
#include "block_probe/block_device.h"

namespace ravlen::drive_detail {
namespace {

// Finds how much of a block device really stores data, and keeps the original blocks recoverable
// meanwhile. probe_block_device turns away unsuitable devices, opens the rest and hands them to
// BlockProbe, whose sweep brackets the capacity between a good and a bad marker and whose narrow
// closes that bracket. Both go through round, which must have its journal on disk before it writes
// and may delete it only after restore_blocks has compared the blocks. A journal that outlives its
// round is played back by restore_journal through the same restore_blocks.
constexpr char JOURNAL_MAGIC[8] = {'R', 'V', 'P', 'R', 'O', 'B', 'E', '1'};
// Largest piece of the flush region. Every piece is one write and one journal entry, so a 16 MiB
// region makes 16 of each.
constexpr std::size_t FLUSH_WRITE = 1048576;

// Most significant byte first, whatever the machine's own order: 258 becomes six zero bytes, then
// 1 and 2. get_u64 relies on this order.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads eight bytes without a length check; read_probe_journal makes sure beforehand that they are
// there.
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// A write may take fewer bytes than offered, so the loop goes on from where the last one ended and
// retries after a signal. A return of 0 counts as a failure, reported as EIO when errno is clear;
// otherwise the loop could spin forever.
void write_all(int fd, const std::string& data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_os_error(errno ? errno : EIO, path);
        done += static_cast<std::size_t>(n);
    }
}

// The highest power of two not above v (v > 0).
std::uint64_t floor_pow2(std::uint64_t v) { return std::bit_floor(v); }

// 10000 becomes 8192, and a value below PROBE_BLOCK becomes 0.
std::uint64_t align_down(std::uint64_t v) { return v / PROBE_BLOCK * PROBE_BLOCK; }

// One write the round makes: its offset and the data.
struct Planned {
    std::uint64_t offset;
    Bytes data;
};

// One object serves one run, since the counters, the bracket and the result are set up only at
// construction. The device, the run id and the control are held by reference and must outlive it.
class BlockProbe {
public:
    BlockProbe(BlockIo& io, const std::string& device, const std::filesystem::path& journal_path, const RunId& run_id,
               std::int64_t claimed_bytes, const TestControl& control)
        : io_(io), device_(device), journal_path_(journal_path), run_id_(run_id), control_(control) {
        size_ = align_down(io.size());
        // 256 MiB gives a region of 16 MiB; 1 GiB would give 64 MiB and is capped at 32 MiB. Below
        // 16 blocks the result is 0, and run turns such a device away.
        flush_bytes_ = std::min<std::uint64_t>(PROBE_FLUSH_BYTES, align_down(size_ / 16));
        result_ = {{"status", "genuine"},
                   {"method", "probe_raw"},
                   {"claimed_bytes", claimed_bytes > 0 ? static_cast<std::uint64_t>(claimed_bytes) : io.size()},
                   {"real_capacity_estimate", nullptr},
                   {"reported_device_length", io.size()},
                   {"probes_performed", 0},
                   {"bad_sectors", Json::array()},
                   {"restored", true},
                   {"error", nullptr}};
    }

    // OsError and std::runtime_error become an error result, and the final event is still emitted.
    // Other exception types pass through; one thrown between the journal's writing and its removal
    // leaves the file for restore_journal.
    Json run() {
        try {
            if (size_ < 16 * PROBE_BLOCK) throw std::runtime_error("The device is too small to probe.");
            sweep();
        } catch (const OsError& e) {
            fail(e.what());
        } catch (const std::runtime_error& e) {
            fail(e.what());
        }
        emit("done");
        return result_;
    }

private:
    void fail(const std::string& message) {
        if (result_["status"] != "error") {
            result_["status"] = "error";
            result_["error"] = message;
        }
    }

    void emit(const char* phase) {
        control_.emit(Json{{"phase", phase},
                           {"round", rounds_},
                           {"probes_performed", probes_},
                           {"low", lo_},
                           {"high", hi_},
                           {"device_bytes", size_},
                           {"status", result_["status"]}});
    }

    // Asked only between rounds, when the device is already restored, so a stop leaves nothing to
    // undo. Waiting out the pause first lets a stop requested during it take effect before another
    // round begins.
    bool stop_now() {
        control_.wait_while_paused();
        if (!control_.stop_requested()) return false;
        result_["status"] = "stopped";
        return true;
    }

    // The markers of a round with their guards: for a marker at m, a guard at m less the highest
    // power of two not above m, where a controller ignoring its high address bits puts m. No
    // guard where that place lies in the flush region (the flush overwrites a marker put there)
    // or is a marker itself.
    std::vector<std::uint64_t> with_guards(const std::vector<std::uint64_t>& markers) {
        guard_of_.clear();
        const std::set<std::uint64_t> own(markers.begin(), markers.end());
        std::vector<std::uint64_t> all(markers);
        for (const std::uint64_t m : markers) {
            // A marker at 96 MiB has its guard at 96 - 64 = 32 MiB. A marker at a power of two
            // gives 0, which lies in the flush region, so it gets none.
            const std::uint64_t g = align_down(m - floor_pow2(m));
            if (g < flush_bytes_ || own.contains(g)) continue;
            guard_of_[m] = g;
            all.push_back(g);
        }
        // round writes in this order, so a guard is written before the marker above it. A marker
        // that wraps then lands on top of its guard: the marker itself reads back well, and the
        // damaged guard gives it away.
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }

    // A marker is good when it and its guard read back intact.
    bool good(const std::map<std::uint64_t, bool>& intact, std::uint64_t m) const {
        const auto guard = guard_of_.find(m);
        return intact.at(m) && (guard == guard_of_.end() || intact.at(guard->second));
    }

    // Runs one round: saves every block it will write, writes the markers and the flush region,
    // reads the markers back, restores. Returns which markers read back intact (a marker whose
    // block could not even be read before is not written and counts as bad).
    std::map<std::uint64_t, bool> round(const std::vector<std::uint64_t>& markers) {
        ++rounds_;
        std::vector<Planned> plan;
        // Plan order is also write order. The markers must come first, or the flush pieces could
        // neither push them out of a cache nor overwrite one that wrapped to a low address.
        for (const std::uint64_t m : markers) plan.push_back({m, _marker_bytes(m, run_id_)});
        for (std::uint64_t at = 0; at < flush_bytes_; at += FLUSH_WRITE) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(FLUSH_WRITE, flush_bytes_ - at));
            Bytes data(n);
            fill_self_describing(data.data(), at, n, run_id_);
            plan.push_back({at, std::move(data)});
        }

        // Saving finishes before the first write. On a wrapping device two offsets can name one
        // place, and a block read after such a write would record probe data as the original.
        ProbeJournal journal{device_, io_.size(), {}};
        std::map<std::uint64_t, bool> intact;
        std::vector<Planned> writes;
        for (Planned& p : plan) {
            try {
                journal.blocks.emplace_back(p.offset, io_.read(p.offset, p.data.size()));
                writes.push_back(std::move(p));
            } catch (const OsError&) {
                // An unreadable marker block is bad as it is; an unreadable flush region ends the probe.
                if (p.offset >= flush_bytes_) {
                    // Markers and guards lie at flush_bytes_ or above, which tells them from flush
                    // pieces. This block gets neither a journal entry nor a write, so the restore
                    // leaves it alone too.
                    intact[p.offset] = false;
                    continue;
                }
                throw;
            }
        }
        // From here until the removal below, the file on disk can undo the round. If it cannot be
        // written, the exception leaves before the device is changed.
        write_probe_journal(journal_path_, journal);
        emit("saved");

        // A failed write or sync is held here until the restore has run, then thrown as the
        // round's error. A failed read of one marker only makes that marker bad.
        std::optional<std::string> failure;
        try {
            for (const Planned& p : writes) io_.write(p.offset, p.data);
            io_.sync();
            for (const std::uint64_t m : markers) {
                if (intact.contains(m)) continue;
                ++probes_;
                try {
                    intact[m] = _verify_marker(io_.read(m, PROBE_BLOCK), m, run_id_);
                } catch (const OsError&) {
                    intact[m] = false;
                }
            }
        } catch (const OsError& e) {
            failure = e.what();
        }
        // Whatever happened, the saved blocks go back before anything else.
        const std::vector<std::uint64_t> differing = restore_blocks(io_, journal);
        // Throwing before the removal keeps the journal, and ends the probe so that no later round
        // replaces it under the same path.
        if (!differing.empty()) {
            result_["restored"] = false;
            throw std::runtime_error("The device's original data could not be restored at offset " +
                                     std::to_string(differing.front()) + "; the saved copy is kept in " +
                                     journal_path_.string() + ".");
        }
        std::error_code ec;
        std::filesystem::remove(journal_path_, ec);
        // Set ahead of the throw so that a round whose writes failed still reports its count.
        result_["probes_performed"] = probes_;
        if (failure) throw std::runtime_error(*failure);
        emit("round");
        return intact;
    }

    // On 256 MiB the markers are 32, 64 and 128 MiB and the last block. If the device wraps at 64
    // MiB, the marker at 32 MiB is good and the one at 64 MiB reads back flush data, so narrow
    // starts with 32 to 64 MiB.
    void sweep() {
        std::vector<std::uint64_t> markers;
        for (std::uint64_t p = std::max<std::uint64_t>(2 * flush_bytes_, PROBE_BLOCK); p < size_ - PROBE_BLOCK; p *= 2) {
            // Twice the flush region need not be a power of two: on 100 MiB it is 12.5 MiB, so the
            // markers start at 8 MiB, still above the 6.25 MiB region.
            p = floor_pow2(p);
            if (p >= flush_bytes_) markers.push_back(p);
        }
        markers.push_back(size_ - PROBE_BLOCK);
        markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
        if (stop_now()) return;
        const auto intact = round(with_guards(markers));

        // The last good marker with only good markers below it, and the first bad one.
        lo_ = flush_bytes_;
        std::uint64_t first_bad = 0;  // 0: none, since no marker lies at 0
        bool bad_below_good = false;
        for (const std::uint64_t m : markers) {
            // In the 64 MiB wrap, the last block and its guard both land at 64 MiB less 4096. The
            // marker reads back well but the guard does not; judged without the guard, it would
            // look like a good place above damaged ones.
            if (!good(intact, m)) {
                // If the lowest marker is already bad, lo_ keeps the end of the flush region as
                // its value.
                if (first_bad == 0) first_bad = m;
            } else if (first_bad != 0) {
                bad_below_good = true;
            } else {
                lo_ = m;
            }
        }
        if (bad_below_good) {
            // A bad marker with good ones above it: no capacity limit, damaged places.
            for (const std::uint64_t m : markers) {
                if (!good(intact, m)) result_["bad_sectors"].push_back(m);
            }
            result_["status"] = "bad_sectors_found";
            return;
        }
        if (first_bad == 0) return;  // genuine
        hi_ = first_bad;
        narrow();
    }

    // A round cuts the bracket to about a 33rd, and its markers lie strictly inside, so the loop
    // ends. Between 32 and 64 MiB they are about 1 MiB apart at first; with a wrap at 64 MiB, hi_
    // ends at 67108864. A stop leaves the estimate null.
    void narrow() {
        while (hi_ - lo_ > PROBE_BLOCK) {
            if (stop_now()) return;
            std::vector<std::uint64_t> mids;
            const std::uint64_t span = hi_ - lo_;
            for (std::size_t i = 1; i <= NARROW_MARKERS; ++i) {
                // Dividing first keeps the product within the span. For a bracket of 8192 bytes
                // the step is 248: i up to 16 rounds down to lo_ and is dropped, while 17 to 32
                // give lo_ + 4096, kept once.
                const std::uint64_t m = align_down(lo_ + span / (NARROW_MARKERS + 1) * i);
                if (m > lo_ && m < hi_ && (mids.empty() || mids.back() != m)) mids.push_back(m);
            }
            if (mids.empty()) {
                for (std::uint64_t m = lo_ + PROBE_BLOCK; m < hi_; m += PROBE_BLOCK) mids.push_back(m);
            }
            const auto intact = round(with_guards(mids));
            for (const std::uint64_t m : mids) {
                if (!good(intact, m)) {
                    // The markers ascend, so hi_ takes the lowest bad one and lo_ holds the good
                    // one before it; results further up no longer matter.
                    hi_ = m;
                    break;
                }
                lo_ = m;
            }
        }
        result_["status"] = "fake_capacity";
        // Offsets count from 0, so the first bad offset is also the number of bytes in front of
        // it.
        result_["real_capacity_estimate"] = hi_;
    }

    BlockIo& io_;
    const std::string device_;
    const std::filesystem::path journal_path_;
    const RunId& run_id_;
    const TestControl& control_;
    std::uint64_t size_ = 0;
    std::uint64_t flush_bytes_ = 0;
    // lo_ and hi_ stay 0 until the first round is judged, and its events report them so. While
    // narrowing, lo_ is below hi_ and both are multiples of PROBE_BLOCK.
    std::uint64_t lo_ = 0;
    std::uint64_t hi_ = 0;
    std::int64_t rounds_ = 0;
    std::int64_t probes_ = 0;
    std::map<std::uint64_t, std::uint64_t> guard_of_;  // marker -> its guard, this round
    Json result_;
};

}  // namespace

// Layout: magic, name length, name, device size, block count, then offset, length and bytes for
// each block, with eight bytes per number. read_probe_journal walks the same order, so the two
// must change together.
void write_probe_journal(const std::filesystem::path& path, const ProbeJournal& journal) {
    std::string data(JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
    put_u64(data, journal.device.size());
    data += journal.device;
    put_u64(data, journal.device_size);
    put_u64(data, journal.blocks.size());
    for (const auto& [offset, bytes] : journal.blocks) {
        put_u64(data, offset);
        put_u64(data, bytes.size());
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // An error here is not reported by itself; without the folder, the open below fails and
    // throws.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const std::string temp = path.string() + ".new";
    // The journal holds raw device contents, so only its owner may read it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno, temp);
    try {
        write_all(fd, data, temp);
        // The contents must be on disk before the rename gives them the final name, or a power cut
        // could leave a journal with the right name and missing data.
        if (::fsync(fd) != 0) throw_os_error(errno, temp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_os_error(errno, path.string());
    // Syncing the folder makes the rename itself survive a power cut. It is skipped without an
    // error if the folder cannot be opened.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::optional<ProbeJournal> read_probe_journal(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t at = 0;
    auto need = [&](std::uint64_t n) {
        // at stays within the data, so the subtraction cannot go below zero. Comparing with what
        // remains also catches a huge damaged length, for which at + n could wrap around.
        if (n > data.size() - at) throw std::runtime_error("damaged probe journal " + path.string());
    };
    need(sizeof JOURNAL_MAGIC);
    if (std::memcmp(p, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) throw std::runtime_error("not a probe journal: " + path.string());
    at += sizeof JOURNAL_MAGIC;
    auto u64 = [&] {
        need(8);
        const std::uint64_t v = get_u64(p + at);
        at += 8;
        return v;
    };
    ProbeJournal journal;
    const std::uint64_t name_length = u64();
    need(name_length);
    journal.device = data.substr(at, name_length);
    at += name_length;
    journal.device_size = u64();
    const std::uint64_t count = u64();
    // The count needs no check of its own: a turn consumes at least 16 bytes, so one that is too
    // large runs out of data and throws.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = u64();
        const std::uint64_t length = u64();
        need(length);
        journal.blocks.emplace_back(offset, Bytes(p + at, p + at + length));
        at += length;
    }
    return journal;
}

// An error at one block is noted and the others are still written, so as much as possible is put
// back. A failed sync is not reported itself; the comparison afterwards decides.
std::vector<std::uint64_t> restore_blocks(BlockIo& io, const ProbeJournal& journal) {
    std::vector<std::uint64_t> differing;
    for (auto it = journal.blocks.rbegin(); it != journal.blocks.rend(); ++it) {
        try {
            io.write(it->first, it->second);
        } catch (const OsError&) {
            differing.push_back(it->first);
        }
    }
    try {
        io.sync();
    } catch (const OsError&) {
    }
    // Blocks that alias one place were all saved before the round wrote anything, so they hold
    // the same original bytes and any order of comparison holds.
    for (const auto& [offset, bytes] : journal.blocks) {
        try {
            if (io.read(offset, bytes.size()) != bytes) differing.push_back(offset);
        } catch (const OsError&) {
            differing.push_back(offset);
        }
    }
    // The write and the comparison can both note one offset. After this, front() is the lowest
    // differing offset, which the callers put in their messages.
    std::sort(differing.begin(), differing.end());
    differing.erase(std::unique(differing.begin(), differing.end()), differing.end());
    return differing;
}

Json run_block_probe(BlockIo& io, const std::string& device, const std::filesystem::path& journal_path,
                     const RunId& run_id, std::int64_t claimed_bytes, const TestControl& control) {
    BlockProbe probe(io, device, journal_path, run_id, claimed_bytes, control);
    return probe.run();
}

}  // namespace ravlen::drive_detail

namespace ravlen {

// A fixed name, so that restore_unfinished_probe finds by default what probe_block_device left
// behind.
std::filesystem::path probe_journal_path() { return state_directory() / "probe_journal.bin"; }

Json probe_block_device(const std::string& device, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                        const FlagCallback& should_stop, const FlagCallback& should_pause) {
    using namespace drive_detail;
    const TestControl control{on_progress, should_stop, should_pause};
    // Used only before the probe starts, when nothing has been written, hence restored is true.
    // claimed_bytes is passed on as given, whereas BlockProbe replaces 0 or less with the device's
    // size.
    auto error = [&](const std::string& message) {
        return Json{{"status", "error"},       {"method", "probe_raw"},   {"claimed_bytes", claimed_bytes},
                    {"real_capacity_estimate", nullptr}, {"reported_device_length", nullptr},
                    {"probes_performed", 0},   {"bad_sectors", Json::array()}, {"restored", true},
                    {"error", message}};
    };
    if (const std::string why = block_device_refusal(device); !why.empty()) return error(why);
    std::unique_ptr<BlockIo> io;
    try {
        io = open_block_device(device);
    } catch (const AccessRefusedError&) {
        return error("\U0001F512 Access to " + device + " was not granted, so nothing was written to it.");
    } catch (const PermissionError&) {
        return error("\U0001F512 Probing " + device + " needs the right to write to it: allow it when the system "
                     "asks for your password, or start Ravlen with sudo, then start the test again.");
    } catch (const OsError& e) {
        return error(e.what());
    }
    // The temporary run id lives until this whole call returns, which BlockProbe needs because it
    // keeps a reference to it.
    return run_block_probe(*io, device, probe_journal_path(), new_run_id(), claimed_bytes, control);
}

std::optional<std::string> restore_unfinished_probe(const std::filesystem::path& journal_path) {
    return drive_detail::restore_journal(journal_path, drive_detail::open_block_device);
}

}  // namespace ravlen

namespace ravlen::drive_detail {

// The journal is deleted only after its blocks were written back and compared equal; the other
// outcomes leave it in place and say why in the notice. The opener is a parameter, so playback
// does not depend on how the device is opened.
std::optional<std::string> restore_journal(const std::filesystem::path& journal_path, const BlockOpener& open) {
    std::optional<ProbeJournal> journal;
    try {
        journal = read_probe_journal(journal_path);
    } catch (const std::runtime_error& e) {
        return std::string("An unfinished drive probe left a journal that cannot be read (") + e.what() +
               "); it was left in place.";
    }
    if (!journal) return std::nullopt;
    const std::string& device = journal->device;
    try {
        std::unique_ptr<BlockIo> io = open(device);
        // A device name can pass to another drive after replugging, and playing the blocks onto
        // that one would destroy its data. A different size shows such a swap before anything is
        // written.
        if (io->size() != journal->device_size) {
            return "An unfinished drive probe of " + device + " was not undone: the device there now has another size (" +
                   std::to_string(io->size()) + " bytes instead of " + std::to_string(journal->device_size) +
                   "). The saved blocks are kept in " + journal_path.string() + ".";
        }
        const std::vector<std::uint64_t> differing = restore_blocks(*io, *journal);
        if (!differing.empty()) {
            return "An unfinished drive probe of " + device + " could not be fully undone (offset " +
                   std::to_string(differing.front()) + " differs). The saved blocks are kept in " +
                   journal_path.string() + ".";
        }
    } catch (const OsError& e) {
        return "An unfinished drive probe of " + device + " could not be undone yet: " + e.what() +
               ". The saved blocks are kept in " + journal_path.string() + " and restored at the next start.";
    }
    std::error_code ec;
    std::filesystem::remove(journal_path, ec);
    return "An unfinished drive probe of " + device + " was undone: " + std::to_string(journal->blocks.size()) +
           " saved block(s) were written back and verified.";
}

}  // namespace ravlen::drive_detail
