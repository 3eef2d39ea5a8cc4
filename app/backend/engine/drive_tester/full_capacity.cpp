// The full capacity test: write, flush and verify 256 MiB blocks of self-describing data, then
// re-read a sparse set of checkpoints that would show a later block wrapped onto an earlier one.
// Inside a block, the data written so far is flushed and the earliest data re-read at steps that
// grow with the amount written (1/16 of it, at least CHECK_STEP_MIN), so that a drive storing
// less than it claims is caught soon after the test passes its real size, not only at the end of
// the block that wraps.
//
// How a drive is judged:
// - Addressing error (a place returns data this run wrote for another position): fake capacity.
//   The position where it shows lies near the start of the data and says nothing of the size.
// - Lost tail: a controller that drops writes past its real size answers there with zeros or
//   errors, so from one position S on the data is lost. Units count as lost when they read back
//   as foreign data or their read or write failed. S is the start of the first lost run of at
//   least LOST_RUN_MIN; the drive is fake when lost units make up at least half of everything
//   written from S on and at least lost_tail_min of the data in all. Lost units with mostly
//   intact data after them (a dead region, single bad units) are bad sectors.
// - The estimate of a fake is the amount of test data that still reads back intact (see
//   measure_intact): about S for a lost tail, and for a wrap the real size less what the
//   filesystem keeps in it.
// - No fault and every byte of the free space (less the reserve) written and verified: genuine
//   when what the test could not use is the space that files take plus a filesystem share of at
//   most FILESYSTEM_SHARE_LIMIT of the claim; otherwise inconclusive, or genuine_partial under
//   the user's own limit.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.h"
#include "drive_tester/detail.h"

namespace ravlen::drive_detail {
namespace {

constexpr double PROGRESS_EMIT_INTERVAL = 0.5;
constexpr std::size_t BAD_SECTORS_LIST_CAP = 200;
constexpr double MIB = 1048576.0;
// Largest part of the claim that the filesystem itself may take (its metadata, journal, the
// blocks reserved for root, the partition's offset) for a fully covered test to count as
// covering the drive: room for all of that on a small ext4 volume; a filesystem that spans much
// less of the claim is not the whole drive.
constexpr double FILESYSTEM_SHARE_LIMIT = 0.125;
// Files taking more than this part of the claim leave so much untested that emptying the drive
// is suggested.
constexpr double FILES_SHARE_SUGGEST_EMPTYING = 0.02;
// A lost run this long reaching to the end of the written data ends the test at once.
constexpr std::uint64_t LOST_RUN_MIN = 1048576;
constexpr std::uint64_t INTACT_SAMPLES = 1024;
constexpr std::uint64_t LOST_TAIL_STOP = 2 * VERIFY_BLOCK_SIZE;
// Steps between the checks inside a block: CHECK_STEP_MIN, or 1/CHECK_STEP_DIVISOR of what is
// written. A wrap onto the earliest data shows within about that much past the real size; past
// 16 blocks the step reaches a block and only the checks at the block ends remain.
constexpr std::uint64_t CHECK_STEP_MIN = 16 * 1048576;
constexpr std::uint64_t CHECK_STEP_DIVISOR = 16;

std::uint64_t check_step(std::uint64_t written) {
    const std::uint64_t step = std::max(CHECK_STEP_MIN, written / CHECK_STEP_DIVISOR);
    return (step + CHUNK_SIZE - 1) / CHUNK_SIZE * CHUNK_SIZE;
}

// Least lost data in a lost tail, for `written` bytes: 1/16 of the data, at least 1 MiB, at most
// one verification block; a few bad units at the end stay bad sectors.
std::uint64_t lost_tail_min(std::uint64_t written) {
    return std::max<std::uint64_t>(1048576, std::min<std::uint64_t>(VERIFY_BLOCK_SIZE, written / 16));
}

std::string detail_text(const MismatchExample& example) {
    const std::string head = "expected data for offset " + std::to_string(example.offset) + ", found ";
    if (example.found_offset) {
        return head + "data that actually belongs at offset " + std::to_string(*example.found_offset);
    }
    return head + example.type + " data";
}

Json rate(double bytes, double seconds) {
    if (seconds > 0.001 && bytes > 0) return round1(bytes / MIB / seconds);
    return nullptr;
}

class FullTest {
public:
    FullTest(TestStorage& storage, const RunId& run_id, std::int64_t test_bytes, std::int64_t claimed_bytes,
             bool capped_by_max, bool verify_filler, const TestControl& control)
        : storage_(storage),
          run_id_(run_id),
          test_bytes_(static_cast<std::uint64_t>(test_bytes)),
          claimed_bytes_(claimed_bytes),
          capped_by_max_(capped_by_max),
          control_(control),
          clock_(*control.clock),
          checkpoints_(_choose_checkpoints(test_bytes)) {
        result_ = {{"status", "genuine"},
                   {"method", "full_sequential_verify"},
                   {"claimed_bytes", claimed_bytes},
                   {"tested_bytes", test_bytes},
                   {"verified_bytes", 0},
                   {"files_bytes", 0},
                   {"filesystem_bytes", 0},
                   {"suggest_emptying", false},
                   {"real_capacity_estimate", nullptr},
                   {"checkpoints_total", checkpoints_.size()},
                   {"checkpoints_passed", 0},
                   {"bad_sectors", Json::array()},
                   {"addressing_errors", 0},
                   {"corrupted_sectors", 0},
                   {"altered_sectors", 0},
                   {"first_error", nullptr},
                   {"filler_verified", verify_filler},
                   {"error", nullptr}};
    }

    // What the filesystem holding the test data takes besides the free space, and whether the
    // test covered all of that free space (less the reserve).
    void set_space(const VolumeSpace& space, bool covered_free_space) {
        const std::int64_t claimed = std::max<std::int64_t>(claimed_bytes_, 0);
        files_bytes_ = std::max<std::int64_t>(0, space.used);
        filesystem_bytes_ = std::max<std::int64_t>(0, claimed - files_bytes_ - std::max<std::int64_t>(0, space.free));
        covered_free_space_ = covered_free_space;
        result_["files_bytes"] = files_bytes_;
        result_["filesystem_bytes"] = filesystem_bytes_;
        result_["suggest_emptying"] = static_cast<double>(files_bytes_) > FILES_SHARE_SUGGEST_EMPTYING * static_cast<double>(claimed);
    }

    Json run() {
        start_ = clock_.now();
        last_emit_ = start_;
        {
            StorageCleanup cleanup(storage_);
            try {
                main_pass();
                if (status() != "stopped" && status() != "fake_capacity") final_reread();
                if (status() == "genuine" && lost_tail()) result_["status"] = "fake_capacity";
                if (status() == "fake_capacity") measure_intact();
            } catch (const OsError& e) {
                // A failed flush, or any failure outside one chunk's transfer, ends the test.
                result_["status"] = "error";
                result_["error"] = e.what();
            }
        }
        if (status() == "genuine" && (addressing_ || corrupted_ || altered_)) result_["status"] = "bad_sectors_found";
        if (status() == "genuine" && verified_bytes_ < static_cast<std::uint64_t>(std::max<std::int64_t>(claimed_bytes_, 0))) {
            result_["status"] = capped_by_max_ ? "genuine_partial" : covered_whole_drive() ? "genuine" : "inconclusive";
        }
        result_["write_mb_per_sec"] = rate(static_cast<double>(bytes_written_), write_time_);
        result_["read_mb_per_sec"] = rate(static_cast<double>(bytes_read_), read_time_);
        return result_;
    }

private:
    std::string status() const { return result_["status"].get<std::string>(); }

    // Every byte of the free space less the reserve verified, and the rest of the claim taken by
    // files and a plausible filesystem share.
    bool covered_whole_drive() const {
        if (!covered_free_space_ || verified_bytes_ < test_bytes_ || test_bytes_ == 0) return false;
        return static_cast<double>(filesystem_bytes_) <= FILESYSTEM_SHARE_LIMIT * static_cast<double>(claimed_bytes_);
    }

    // Whether the unit of test data at `position` reads back as written now.
    bool intact_at(std::uint64_t position) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MARKER_SIZE, pos_ - position));
        try {
            return timed_read(position, n) == _self_describing_chunk(position, n, run_id_);
        } catch (const OsError&) {
            return false;
        }
    }

    // What a counterfeit drive really holds is the test data that still reads back intact once
    // it was caught: a wrapping drive keeps only the last data written to each place, a drive
    // that drops writes keeps what came before its limit. INTACT_SAMPLES evenly spaced 4096-byte
    // re-reads over the written data measure that amount the way a read-back of everything
    // would, in a few megabytes of reads; one spacing is taken off, so that the count of samples
    // cannot carry the estimate above the drive's real size. Without any intact sample the
    // estimate found so far (the distance of a moved unit) stays.
    void measure_intact() {
        if (pos_ < MARKER_SIZE) return;
        const std::uint64_t spacing = std::max<std::uint64_t>(MARKER_SIZE, pos_ / INTACT_SAMPLES / MARKER_SIZE * MARKER_SIZE);
        std::uint64_t intact = 0;
        for (std::uint64_t at = 0; at + MARKER_SIZE <= pos_; at += spacing) {
            wait();
            if (control_.stop_requested()) return;
            if (intact_at(at)) ++intact;
        }
        if (intact == 0) return;
        result_["real_capacity_estimate"] = (intact - 1) * spacing;
    }

    bool lost_tail() const {
        return tail_start_ && 2 * lost_in_tail_ >= pos_ - *tail_start_ && lost_bytes_ >= lost_tail_min(pos_);
    }

    void lower_estimate(std::uint64_t estimate) {
        Json& held = result_["real_capacity_estimate"];
        if (held.is_null() || estimate < held.get<std::uint64_t>()) held = estimate;
    }

    // Follows the run of lost units through the verified data in order: a lost unit starts a run
    // unless one is open, an intact (or merely altered) unit closes it.
    void track_lost(std::uint64_t position, std::uint64_t length, bool lost) {
        if (length == 0) return;
        if (!lost) {
            lost_since_.reset();
            return;
        }
        if (!lost_since_) lost_since_ = position;
        lost_bytes_ += length;
        if (tail_start_) {
            lost_in_tail_ += length;
        } else if (position + length - *lost_since_ >= LOST_RUN_MIN) {
            tail_start_ = lost_since_;
            lost_in_tail_ = position + length - *lost_since_;
        }
    }

    void track_chunk(std::uint64_t position, const Classification& c, std::size_t n) {
        // Units absent from the examples read back intact.
        std::uint64_t next = position;
        for (const MismatchExample& e : c.examples) {
            if (e.offset > next) track_lost(next, e.offset - next, false);
            track_lost(e.offset, SECTOR_MARKER_SIZE, e.type == "corrupted");
            next = e.offset + SECTOR_MARKER_SIZE;
        }
        if (position + n > next) track_lost(next, position + n - next, false);
    }

    void wait() { paused_ += control_.wait_while_paused(); }

    std::int64_t index_for(std::uint64_t position) const {
        if (checkpoints_.empty() || test_bytes_ == 0) return 0;
        const double total = static_cast<double>(checkpoints_.size());
        const auto index = static_cast<std::int64_t>(std::floor(static_cast<double>(position) / static_cast<double>(test_bytes_) * total)) + 1;
        return std::min<std::int64_t>(static_cast<std::int64_t>(checkpoints_.size()), index);
    }

    void emit(std::int64_t index, const char* phase, const char* status, bool forced) {
        const double now = clock_.now();
        if (!forced && now - last_emit_ < PROGRESS_EMIT_INTERVAL) return;
        last_emit_ = now;
        const double active = std::max(0.001, now - start_ - paused_);
        control_.emit(Json{{"checkpoint_index", index},
                           {"checkpoints_total", checkpoints_.size()},
                           {"bytes_written", bytes_written_},
                           {"bytes_read", bytes_read_},
                           {"test_bytes", test_bytes_},
                           {"claimed_bytes", claimed_bytes_},
                           {"mb_per_sec", round1(static_cast<double>(bytes_written_) / MIB / active)},
                           {"write_mb_per_sec", rate(static_cast<double>(bytes_written_), write_time_)},
                           {"read_mb_per_sec", rate(static_cast<double>(bytes_read_), read_time_)},
                           {"phase", phase},
                           {"status", status},
                           {"bad_sectors_so_far", result_["bad_sectors"].size()}});
    }

    // Sign of life during one long transfer (only Windows transfers tick).
    TickCallback tick(std::int64_t index, const char* phase) {
        return [this, index, phase](double) {
            if (clock_.now() - last_emit_ >= PROGRESS_EMIT_INTERVAL) emit(index, phase, phase, true);
        };
    }

    void note_failure(std::uint64_t position) {
        result_["bad_sectors"].push_back(position);
        result_["corrupted_sectors"] = ++corrupted_;
    }

    // Timed read; failures propagate to the caller, which knows what they mean.
    Bytes timed_read(std::uint64_t position, std::size_t n, const TickCallback& on_tick = {}) {
        const double t0 = clock_.now();
        Bytes got = storage_.pread(position, n, on_tick);
        read_time_ += clock_.now() - t0;
        bytes_read_ += got.size();
        return got;
    }

    // Folds one classified mismatch into the result; true when it proved an addressing error.
    bool record_mismatch(std::uint64_t position, const Bytes& expected, const Bytes& actual,
                         Classification* all_units = nullptr) {
        const std::size_t units = (expected.size() + SECTOR_MARKER_SIZE - 1) / SECTOR_MARKER_SIZE;
        const Classification c =
            _classify_mismatch(position, expected, actual, run_id_, all_units ? units : DEFAULT_MAX_EXAMPLES);
        result_["addressing_errors"] = addressing_ += c.addressing;
        result_["corrupted_sectors"] = corrupted_ += c.corrupted;
        result_["altered_sectors"] = altered_ += c.altered;
        Json& bad = result_["bad_sectors"];
        const std::size_t listed = std::min(c.examples.size(), DEFAULT_MAX_EXAMPLES);
        for (std::size_t i = 0; i < listed && bad.size() < BAD_SECTORS_LIST_CAP; ++i) {
            bad.push_back(c.examples[i].offset);
        }
        // Test data lies on a 512-byte grid, so only a move by a multiple of 512 can be a place
        // reused; a header bit flipped below that names no place the run wrote.
        bool moved = false;
        for (const MismatchExample& e : c.examples) {
            if (!e.found_offset) continue;
            const std::uint64_t shift = *e.found_offset > e.offset ? *e.found_offset - e.offset : e.offset - *e.found_offset;
            if (shift % SECTOR_MARKER_SIZE != 0) continue;
            moved = true;
            lower_estimate(shift);
        }
        if (result_["first_error"].is_null() && !c.examples.empty()) {
            const MismatchExample& first = c.examples.front();
            result_["first_error"] = {{"offset", first.offset}, {"type", first.type}, {"detail", detail_text(first)}};
        }
        if (all_units) *all_units = c;
        return moved;
    }

    void main_pass() {
        Bytes buffer(CHUNK_SIZE);
        while (pos_ < test_bytes_) {
            wait();
            if (control_.stop_requested()) {
                result_["status"] = "stopped";
                return;
            }
            const std::uint64_t block_start = pos_;
            const std::uint64_t block_end = std::min(pos_ + VERIFY_BLOCK_SIZE, test_bytes_);
            std::set<std::uint64_t> failed;
            while (pos_ < block_end) {
                wait();
                if (control_.stop_requested()) break;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, block_end - pos_));
                fill_self_describing(buffer.data(), pos_, n, run_id_);
                try {
                    const double t0 = clock_.now();
                    storage_.pwrite(pos_, ByteView(buffer.data(), n), tick(index_for(block_start), "writing"));
                    write_time_ += clock_.now() - t0;
                } catch (const OsError&) {
                    failed.insert(pos_);
                    note_failure(pos_);
                }
                pos_ += n;
                bytes_written_ += n;
                emit(index_for(pos_), "writing", "writing", false);
                if (pos_ >= next_check_) {
                    next_check_ = pos_ + check_step(pos_);
                    if (pos_ < block_end && !control_.stop_requested()) {
                        storage_.fsync_at(block_start);
                        if (reread_written_checkpoints()) return;
                        step_starts_.push_back(pos_);
                    }
                }
            }
            if (control_.stop_requested()) {
                result_["status"] = "stopped";  // the partial block is not verified
                return;
            }
            storage_.fsync_at(block_start);
            // A wrap shown by the re-read makes reading the whole block back needless.
            if (reread_written_checkpoints()) return;

            std::uint64_t vpos = block_start;
            while (vpos < block_end) {
                wait();
                if (control_.stop_requested()) break;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, block_end - vpos));
                if (failed.contains(vpos)) {
                    track_lost(vpos, n, true);
                } else {
                    fill_self_describing(buffer.data(), vpos, n, run_id_);
                    try {
                        const Bytes got = timed_read(vpos, n, tick(index_for(vpos), "verifying"));
                        if (got.size() != n || !std::equal(got.begin(), got.end(), buffer.begin())) {
                            const Bytes expected(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                            Classification units;
                            if (record_mismatch(vpos, expected, got, &units)) result_["status"] = "fake_capacity";
                            track_chunk(vpos, units, n);
                        } else {
                            track_lost(vpos, n, false);
                        }
                    } catch (const OsError&) {
                        note_failure(vpos);
                        track_lost(vpos, n, true);
                    }
                }
                vpos += n;
                verified_bytes_ = std::max(verified_bytes_, vpos);
                result_["verified_bytes"] = verified_bytes_;
                emit(index_for(vpos), "verifying", "verifying", false);
                if (status() == "fake_capacity") return;
            }
            // A lost tail this long is past doubt; writing the rest of the claim only loses more.
            if (tail_start_ && lost_since_ == tail_start_ && pos_ - *lost_since_ >= LOST_TAIL_STOP) return;
        }
    }

    // A wrap-around storage reads every block back fine right after writing it; the proof is
    // that earlier data was overwritten. Re-reading the first unit of every step written inside
    // a block (the earliest data, which a wrap overwrites first, most densely sampled) and the
    // checkpoints already written finds it then, instead of only after the whole claimed
    // capacity was written. Only an addressing error is acted on here; any other mismatch is
    // left to the block verification and the final re-read, so nothing is counted twice.
    bool reread_written_checkpoints() {
        for (const std::uint64_t position : step_starts_) {
            if (control_.stop_requested()) return false;
            if (reread_shows_wrap(position, index_for(position))) return true;
        }
        std::int64_t index = 0;
        for (const std::int64_t checkpoint : checkpoints_) {
            ++index;
            if (control_.stop_requested()) return false;
            const std::uint64_t position = static_cast<std::uint64_t>(checkpoint) / SECTOR_MARKER_SIZE * SECTOR_MARKER_SIZE;
            if (reread_shows_wrap(position, index)) return true;
        }
        return false;
    }

    // Whether the unit at `position` now holds data this run wrote for another place. A stop
    // request answers no: the caller's loop sees the stop itself.
    bool reread_shows_wrap(std::uint64_t position, std::int64_t index) {
        if (position >= pos_) return false;
        wait();
        if (control_.stop_requested()) return false;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MARKER_SIZE, pos_ - position));
        Bytes got;
        try {
            got = timed_read(position, n);
        } catch (const OsError&) {
            return false;
        }
        const Bytes expected = _self_describing_chunk(position, n, run_id_);
        if (got == expected) return false;
        if (_classify_mismatch(position, expected, got, run_id_, 0).addressing == 0) return false;
        if (!record_mismatch(position, expected, got)) return false;
        result_["status"] = "fake_capacity";
        emit(index, "verifying", "fake_capacity", true);
        return true;
    }

    void final_reread() {
        std::int64_t index = 0;
        for (const std::int64_t checkpoint : checkpoints_) {
            ++index;
            wait();
            if (control_.stop_requested()) {
                result_["status"] = "stopped";
                break;
            }
            const std::uint64_t position = static_cast<std::uint64_t>(checkpoint) / SECTOR_MARKER_SIZE * SECTOR_MARKER_SIZE;
            if (position >= pos_) break;
            // In a range under 16 KiB a 4096-byte re-read can reach past the data of this run;
            // only what this run wrote is compared.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MARKER_SIZE, pos_ - position));
            Bytes got;
            try {
                got = timed_read(position, n);
            } catch (const OsError&) {
                note_failure(position);
                emit(index, "verifying", "bad_sector", true);
                continue;
            }
            const Bytes expected = _self_describing_chunk(position, n, run_id_);
            if (got == expected) {
                result_["checkpoints_passed"] = ++checkpoints_passed_;
                emit(index, "verifying", "testing", true);
                continue;
            }
            if (record_mismatch(position, expected, got)) {
                result_["status"] = "fake_capacity";
                emit(index, "verifying", "fake_capacity", true);
                break;
            }
            emit(index, "verifying", "bad_sector", true);
        }
        if (status() != "fake_capacity") {
            emit(static_cast<std::int64_t>(checkpoints_.size()), "verifying", "testing", true);
        }
    }

    TestStorage& storage_;
    const RunId& run_id_;
    const std::uint64_t test_bytes_;
    const std::int64_t claimed_bytes_;
    const bool capped_by_max_;
    const TestControl& control_;
    Clock& clock_;
    const std::vector<std::int64_t> checkpoints_;
    Json result_;

    std::uint64_t pos_ = 0;  // end of the written range
    std::uint64_t next_check_ = check_step(0);
    std::vector<std::uint64_t> step_starts_{0};  // where each step checked inside a block begins
    std::uint64_t verified_bytes_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t addressing_ = 0;
    std::uint64_t corrupted_ = 0;
    std::uint64_t altered_ = 0;
    std::uint64_t checkpoints_passed_ = 0;
    std::int64_t files_bytes_ = 0;
    std::int64_t filesystem_bytes_ = 0;
    bool covered_free_space_ = false;
    std::optional<std::uint64_t> lost_since_;  // start of the lost run reaching the verified end
    std::optional<std::uint64_t> tail_start_;  // start of the first lost run of LOST_RUN_MIN
    std::uint64_t lost_in_tail_ = 0;           // lost bytes from there on
    std::uint64_t lost_bytes_ = 0;
    double write_time_ = 0;
    double read_time_ = 0;
    double paused_ = 0;
    double start_ = 0;
    double last_emit_ = 0;
};

}  // namespace

std::vector<std::int64_t> _choose_checkpoints(std::int64_t range, std::int64_t count, std::size_t chunk_size) {
    if (range <= 0) return {0};
    const std::int64_t min_interval = std::max<std::int64_t>(4096, 4 * static_cast<std::int64_t>(chunk_size));
    const std::int64_t effective = std::min(count, std::max<std::int64_t>(4, range / min_interval));
    std::vector<std::int64_t> points;
    for (std::int64_t i = 1; i <= effective; ++i) {
        points.push_back(static_cast<std::int64_t>(static_cast<double>(range) * static_cast<double>(i) / static_cast<double>(effective)));
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    points.back() = range - static_cast<std::int64_t>(MARKER_SIZE);
    std::erase_if(points, [](std::int64_t p) { return p < 0; });
    return points;
}

Json run_full_test(TestStorage& storage, const RunId& run_id, const VolumeSpace& space, std::int64_t claimed_bytes,
                   std::optional<std::int64_t> max_test_bytes, bool verify_filler, const TestControl& control) {
    const std::int64_t usable = std::max<std::int64_t>(0, space.free - FREE_SPACE_RESERVE);
    std::int64_t test_bytes = std::min(claimed_bytes, usable);
    // A cap of 0 or less is no cap.
    const bool has_cap = max_test_bytes && *max_test_bytes > 0;
    if (has_cap) test_bytes = std::min(test_bytes, *max_test_bytes);
    test_bytes = std::max<std::int64_t>(0, test_bytes);
    const bool capped_by_max = has_cap && test_bytes >= *max_test_bytes;
    FullTest test(storage, run_id, test_bytes, claimed_bytes, capped_by_max, verify_filler, control);
    test.set_space(space, !has_cap && test_bytes >= usable);
    return test.run();
}

}  // namespace ravlen::drive_detail

namespace ravlen {

Json test_drive_capacity(const std::string& target_dir, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                         const FlagCallback& should_stop, std::optional<std::int64_t> max_test_bytes,
                         const FlagCallback& should_pause, bool verify_filler) {
    using namespace drive_detail;
    const RunId run_id = new_run_id();
    const VolumeSpace space = volume_space(target_dir);  // a failure here leaves before any file exists
    SegmentedFile storage(target_dir, TEST_FILENAME);
    return run_full_test(storage, run_id, space, claimed_bytes, max_test_bytes, verify_filler,
                         TestControl{on_progress, should_stop, should_pause});
}

}  // namespace ravlen
