#pragma once
// The capacity probe of a whole block device, non-destructive: every block it overwrites is
// saved first to a journal file outside the device (fsync'ed before the first write), and put
// back and compared byte for byte when the round that wrote it ends. A journal left by a crash
// or a pulled plug is played back by restore_unfinished_probe the next time the engine starts.
//
// Rounds: each round saves its blocks, writes its markers, then writes a flush region larger
// than a controller's write cache so that markers are read back from the flash, not from that
// cache, reads every marker through O_DIRECT, and restores. The first round places markers at
// the powers of two below the device size and at its last block; the following rounds narrow
// the interval between the last good and the first bad marker to one block, with up to
// NARROW_MARKERS markers each. A counterfeit controller either ignores the high address bits
// (writes past its real size, a power of two, land on lower addresses: the marker there, or the
// flush region at address 0, overwrites it) or drops the writes (markers read back as zeros or
// fail). Each narrowing marker at m has a guard marker at m less the highest power of two not
// above m, the place where such a controller would put it.
//
// Not caught: a controller that wraps at a size that is not a power of two; the full test finds
// those.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/found_file.h"
#include "drive_tester/detail.h"

namespace ravlen::drive_detail {

inline constexpr std::uint64_t PROBE_BLOCK = 4096;
inline constexpr std::uint64_t PROBE_FLUSH_BYTES = 33554432;  // 32 MiB, capped at 1/16 of the device
inline constexpr std::size_t NARROW_MARKERS = 32;

// A block device opened for the probe. Offsets and lengths are multiples of PROBE_BLOCK.
class BlockIo {
public:
    virtual ~BlockIo() = default;
    virtual std::uint64_t size() const = 0;
    virtual Bytes read(std::uint64_t offset, std::size_t n) = 0;  // throws OsError
    virtual void write(std::uint64_t offset, ByteView data) = 0;  // throws OsError
    virtual void sync() = 0;                                      // throws OsError
};

// The journal of one round: the device it belongs to and the saved blocks, in the order they
// will be overwritten.
struct ProbeJournal {
    std::string device;
    std::uint64_t device_size = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> blocks;
};

// Writes the journal to `path` (through a temporary name, fsync'ed, then renamed into place and
// the folder fsync'ed). Throws OsError.
void write_probe_journal(const std::filesystem::path& path, const ProbeJournal& journal);
// Reads a journal; none when the file is missing, throws std::runtime_error when it is damaged.
std::optional<ProbeJournal> read_probe_journal(const std::filesystem::path& path);

// Writes the saved blocks back, last saved first, syncs, and reads each back; returns the
// offsets that still differ.
std::vector<std::uint64_t> restore_blocks(BlockIo& io, const ProbeJournal& journal);

using BlockOpener = std::function<std::unique_ptr<BlockIo>(const std::string& device)>;
// Plays back the journal at `path` onto the device it names, opened through `open`; see
// restore_unfinished_probe.
std::optional<std::string> restore_journal(const std::filesystem::path& path, const BlockOpener& open);

// The probe on an opened device. `journal_path` is where each round's journal lives while the
// round runs; `device` names the device in it.
Json run_block_probe(BlockIo& io, const std::string& device, const std::filesystem::path& journal_path,
                     const RunId& run_id, std::int64_t claimed_bytes, const TestControl& control);

}  // namespace ravlen::drive_detail

namespace ravlen {

// "probe_journal.bin" in the per-user state folder.
std::filesystem::path probe_journal_path();

// The raw probe of a block device such as "/dev/sdb" (Linux, root). Refuses a device that is not
// a block device, holds a mounted filesystem, or is the system disk; opens it exclusively.
Json probe_block_device(const std::string& device, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                        const FlagCallback& should_stop, const FlagCallback& should_pause = {});

// Why the device cannot be probed ("" when it can): not a block device, not root, the system
// disk, a mounted filesystem on it. Linux only; elsewhere always a reason.
std::string block_device_refusal(const std::string& device);
// Whether two paths lie on the same whole disk (a device node, a partition, or a folder on a
// mounted filesystem). False when either cannot be resolved.
bool on_same_disk(const std::string& a, const std::string& b);

// Plays back a journal left by a probe that did not finish. Returns a notice for the log and
// the page, or none when there was nothing to restore.
std::optional<std::string> restore_unfinished_probe(const std::filesystem::path& journal_path = probe_journal_path());

}  // namespace ravlen
