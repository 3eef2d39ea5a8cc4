// The full capacity test: write, flush and verify 256 MiB blocks of self-describing data, then
// re-read a sparse set of checkpoints that would show a later block wrapped onto an earlier one.
#include <algorithm>
#include <cmath>
#include <set>

#include "common/errors.h"
#include "drive_tester/detail.h"

namespace ravlen::drive_detail {
namespace {

// Minimum gap, in clock seconds, between unforced progress reports. The transfer tick applies the
// same gap.
constexpr double PROGRESS_EMIT_INTERVAL = 0.5;
// Limits how many offsets record_mismatch adds to the list. The sector counters go on growing past
// it, so a long list of mismatches still gives full totals.
constexpr std::size_t BAD_SECTORS_LIST_CAP = 200;
constexpr double MIB = 1048576.0;

// When the foreign data carries a recognisable offset, the text names it, since that shows which
// address overwrote this one. Otherwise it falls back to the mismatch type.
std::string detail_text(const MismatchExample& example) {
    const std::string head = "expected data for offset " + std::to_string(example.offset) + ", found ";
    if (example.found_offset) {
        return head + "data that actually belongs at offset " + std::to_string(*example.found_offset);
    }
    return head + example.type + " data";
}

// Gives null instead of a figure when nothing moved or the time is 1 ms or less, which avoids a
// division by zero and absurd speeds. 268435456 bytes in 2 s gives 128.
Json rate(double bytes, double seconds) {
    if (seconds > 0.001 && bytes > 0) return round1(bytes / MIB / seconds);
    return nullptr;
}

// Holds the state of one test. The status inside result_ steers the flow: main_pass or
// final_reread changes it, and run reads it to decide what follows. Counters and pos_ are not
// reset, so an object serves for a single run. Storage, run id and control are held by reference
// and must outlive it.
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
        // The verdict starts as "genuine" and is replaced only when something speaks against it.
        // Fields that may stay unset begin as null, which record_mismatch relies on to recognise
        // the first error and the first estimate.
        result_ = {{"status", "genuine"},
                   {"method", "full_sequential_verify"},
                   {"claimed_bytes", claimed_bytes},
                   {"tested_bytes", test_bytes},
                   {"verified_bytes", 0},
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

    Json run() {
        start_ = clock_.now();
        last_emit_ = start_;
        {
            // The inner scope ends the cleanup object before the verdict is worked out, and also
            // after a caught OsError.
            StorageCleanup cleanup(storage_);
            try {
                main_pass();
                // Bad sectors alone leave the status at "genuine" here, so the final re-read still
                // takes place.
                if (status() != "stopped" && status() != "fake_capacity") final_reread();
            } catch (const OsError& e) {
                // A failed flush, or any failure outside one chunk's transfer, ends the test.
                result_["status"] = "error";
                result_["error"] = e.what();
            }
        }
        // Damage is judged before coverage. Once this sets "bad_sectors_found", the next check no
        // longer applies, so a short test with errors reports the errors.
        if (status() == "genuine" && (addressing_ || corrupted_ || altered_)) result_["status"] = "bad_sectors_found";
        // A negative claim is raised to 0 before the unsigned cast, as it would otherwise become a
        // huge number. With 10 GiB verified of 64 GiB claimed, the outcome is "genuine_partial" if
        // the caller's cap set the limit and "inconclusive" if free space did.
        if (status() == "genuine" && verified_bytes_ < static_cast<std::uint64_t>(std::max<std::int64_t>(claimed_bytes_, 0))) {
            result_["status"] = capped_by_max_ ? "genuine_partial" : "inconclusive";
        }
        result_["write_mb_per_sec"] = rate(static_cast<double>(bytes_written_), write_time_);
        result_["read_mb_per_sec"] = rate(static_cast<double>(bytes_read_), read_time_);
        return result_;
    }

private:
    std::string status() const { return result_["status"].get<std::string>(); }

    // Collects the time spent paused so that emit can take it out of the overall speed.
    void wait() { paused_ += control_.wait_while_paused(); }

    std::int64_t index_for(std::uint64_t position) const {
        if (checkpoints_.empty() || test_bytes_ == 0) return 0;
        const double total = static_cast<double>(checkpoints_.size());
        // Maps a byte position to a 1-based checkpoint number for display. With 10 checkpoints
        // over 1000 bytes, position 250 gives floor(2.5) + 1 = 3. Position 1000 would give 11,
        // which the min below brings back to 10.
        const auto index = static_cast<std::int64_t>(std::floor(static_cast<double>(position) / static_cast<double>(test_bytes_) * total)) + 1;
        return std::min<std::int64_t>(static_cast<std::int64_t>(checkpoints_.size()), index);
    }

    void emit(std::int64_t index, const char* phase, const char* status, bool forced) {
        const double now = clock_.now();
        if (!forced && now - last_emit_ < PROGRESS_EMIT_INTERVAL) return;
        // Forced reports restart the interval too, so an unforced one right after them is held
        // back.
        last_emit_ = now;
        // The floor of 0.001 keeps the division below valid in the first instant. This time covers
        // verifying as well as writing, so mb_per_sec comes out lower than write_mb_per_sec.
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
        // The phase pointer is kept in the callback, so callers must pass text that outlives the
        // transfer, such as the literals used here. The interval is already checked, hence the
        // forced emit.
        return [this, index, phase](double) {
            if (clock_.now() - last_emit_ >= PROGRESS_EMIT_INTERVAL) emit(index, phase, phase, true);
        };
    }

    // Records a transfer that threw. The whole chunk counts as one corrupted sector, listed by its
    // start offset.
    void note_failure(std::uint64_t position) {
        result_["bad_sectors"].push_back(position);
        result_["corrupted_sectors"] = ++corrupted_;
    }

    // Timed read; failures propagate to the caller, which knows what they mean.
    Bytes timed_read(std::uint64_t position, std::size_t n, const TickCallback& on_tick = {}) {
        const double t0 = clock_.now();
        Bytes got = storage_.pread(position, n, on_tick);
        // Not reached when pread throws, so a failed read adds neither time nor bytes to the read
        // rate. A short read adds the bytes it returned.
        read_time_ += clock_.now() - t0;
        bytes_read_ += got.size();
        return got;
    }

    // Folds one classified mismatch into the result; true when it proved an addressing error.
    bool record_mismatch(std::uint64_t position, const Bytes& expected, const Bytes& actual) {
        const Classification c = _classify_mismatch(position, expected, actual, run_id_);
        // Adds to the running total and stores the new total in the result in one step, so the two
        // stay equal.
        result_["addressing_errors"] = addressing_ += c.addressing;
        result_["corrupted_sectors"] = corrupted_ += c.corrupted;
        result_["altered_sectors"] = altered_ += c.altered;
        Json& bad = result_["bad_sectors"];
        for (std::size_t i = 0; i < c.examples.size() && bad.size() < BAD_SECTORS_LIST_CAP; ++i) {
            bad.push_back(c.examples[i].offset);
        }
        if (c.real_capacity_estimate) {
            Json& held = result_["real_capacity_estimate"];
            // Keeps the smallest estimate over all mismatches, whatever order they are found in.
            if (held.is_null() || *c.real_capacity_estimate < held.get<std::uint64_t>()) held = *c.real_capacity_estimate;
        }
        if (result_["first_error"].is_null() && !c.examples.empty()) {
            const MismatchExample& first = c.examples.front();
            result_["first_error"] = {{"offset", first.offset}, {"type", first.type}, {"detail", detail_text(first)}};
        }
        return c.addressing > 0;
    }

    // Uses one chunk buffer for writing and verifying. Content depends only on offset and run id,
    // so the expected bytes are generated again instead of being kept.
    void main_pass() {
        Bytes buffer(CHUNK_SIZE);
        while (pos_ < test_bytes_) {
            wait();
            if (control_.stop_requested()) {
                result_["status"] = "stopped";
                return;
            }
            const std::uint64_t block_start = pos_;
            // The last block may be shorter: a 600 MiB test has blocks ending at 256, 512 and 600
            // MiB.
            const std::uint64_t block_end = std::min(pos_ + VERIFY_BLOCK_SIZE, test_bytes_);
            // Offsets whose write threw. Verification skips them so that they are not counted
            // twice. The lookup works because both loops start at block_start and advance by the
            // same chunk sizes.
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
                // Advances after a failed write as well, so one bad chunk does not hold up the
                // rest of the block.
                pos_ += n;
                bytes_written_ += n;
                emit(index_for(pos_), "writing", "writing", false);
            }
            if (control_.stop_requested()) {
                result_["status"] = "stopped";  // the partial block is neither flushed nor verified
                return;
            }
            // Must stay between the two loops, so that the block is flushed before it is compared.
            storage_.fsync_at(block_start);

            std::uint64_t vpos = block_start;
            while (vpos < block_end) {
                wait();
                // Sets no status itself. The top of the outer loop does so before the next block,
                // or final_reread after the last one, so the stop flag has to stay raised.
                if (control_.stop_requested()) break;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, block_end - vpos));
                if (!failed.contains(vpos)) {
                    fill_self_describing(buffer.data(), vpos, n, run_id_);
                    try {
                        const Bytes got = timed_read(vpos, n, tick(index_for(vpos), "verifying"));
                        // The size is compared first because std::equal would run past the buffer
                        // if more than a chunk came back. A short read counts as a mismatch.
                        if (got.size() != n || !std::equal(got.begin(), got.end(), buffer.begin())) {
                            const Bytes expected(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                            if (record_mismatch(vpos, expected, got)) result_["status"] = "fake_capacity";
                        }
                    } catch (const OsError&) {
                        note_failure(vpos);
                    }
                }
                vpos += n;
                // Marks how far verification got, including chunks that were skipped or did not
                // match. It measures coverage, not health.
                verified_bytes_ = std::max(verified_bytes_, vpos);
                result_["verified_bytes"] = verified_bytes_;
                emit(index_for(vpos), "verifying", "verifying", false);
                if (status() == "fake_capacity") return;
            }
            // Runs only for a block verified to its end, not after a stop.
            if (vpos >= block_end && reread_written_checkpoints()) return;
        }
    }

    // A wrap-around storage reads every block back fine right after writing it; the proof is
    // that an earlier block was overwritten. Re-reading the checkpoints already written after
    // each block finds it then, instead of only after the whole claimed capacity was written.
    // Only an addressing error is acted on here; any other mismatch is left to the final
    // re-read, so nothing is counted twice.
    bool reread_written_checkpoints() {
        std::int64_t index = 0;
        for (const std::int64_t checkpoint : checkpoints_) {
            ++index;
            // Rounds down to a multiple of SECTOR_MARKER_SIZE.
            const std::uint64_t position = static_cast<std::uint64_t>(checkpoint) / SECTOR_MARKER_SIZE * SECTOR_MARKER_SIZE;
            if (position >= pos_) continue;
            wait();
            if (control_.stop_requested()) return false;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MARKER_SIZE, pos_ - position));
            Bytes got;
            try {
                got = timed_read(position, n);
            } catch (const OsError&) {
                // An unreadable checkpoint is passed over here and counted by the final re-read if
                // it fails again.
                continue;
            }
            const Bytes expected = _self_describing_chunk(position, n, run_id_);
            if (got == expected) continue;
            // This first classification records nothing. Only when it shows an addressing error
            // does record_mismatch classify again and add to the totals.
            if (_classify_mismatch(position, expected, got, run_id_, 0).addressing == 0) continue;
            record_mismatch(position, expected, got);
            result_["status"] = "fake_capacity";
            emit(index, "verifying", "fake_capacity", true);
            return true;
        }
        return false;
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
            // With a zero-byte test the list is just {0} and pos_ is 0, so the loop ends before
            // reading anything.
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
            // Only an addressing error ends the loop. Other damage is recorded and the remaining
            // checkpoints are still read.
            if (record_mismatch(position, expected, got)) {
                result_["status"] = "fake_capacity";
                emit(index, "verifying", "fake_capacity", true);
                break;
            }
            emit(index, "verifying", "bad_sector", true);
        }
        // Closes progress at the full checkpoint count, except after "fake_capacity", which stays
        // the last status reported.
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
    // Taken from control.clock, which the constructor dereferences, so it must not be null.
    Clock& clock_;
    const std::vector<std::int64_t> checkpoints_;
    Json result_;

    std::uint64_t pos_ = 0;  // end of the written range
    std::uint64_t verified_bytes_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t addressing_ = 0;
    std::uint64_t corrupted_ = 0;
    std::uint64_t altered_ = 0;
    std::uint64_t checkpoints_passed_ = 0;
    // Seconds inside successful pwrite calls. Flushes are not timed, so the write rate leaves them
    // out.
    double write_time_ = 0;
    double read_time_ = 0;
    double paused_ = 0;
    double start_ = 0;
    double last_emit_ = 0;
};

}  // namespace

// Spreads checkpoints evenly and moves the last one to MARKER_SIZE before the end. Range 1000000,
// count 10 and chunk 4096 give 100000, 200000 and so on up to 900000, then 995904. A range of 0 or
// less gives {0}. Count must be at least 1, since back() needs an element.
std::vector<std::int64_t> _choose_checkpoints(std::int64_t range, std::int64_t count, std::size_t chunk_size) {
    if (range <= 0) return {0};
    const std::int64_t min_interval = std::max<std::int64_t>(4096, 4 * static_cast<std::int64_t>(chunk_size));
    // Aims for at least four points and no more than count; count wins if it is below four.
    const std::int64_t effective = std::min(count, std::max<std::int64_t>(4, range / min_interval));
    std::vector<std::int64_t> points;
    for (std::int64_t i = 1; i <= effective; ++i) {
        points.push_back(static_cast<std::int64_t>(static_cast<double>(range) * static_cast<double>(i) / static_cast<double>(effective)));
    }
    std::sort(points.begin(), points.end());
    // Tiny ranges truncate to equal points: range 2 in four steps gives 0, 1, 1, 2.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    points.back() = range - static_cast<std::int64_t>(MARKER_SIZE);
    // A range shorter than MARKER_SIZE makes the moved point negative. Range 3000 gives 750, 1500,
    // 2250 and -1096, and the last is dropped.
    std::erase_if(points, [](std::int64_t p) { return p < 0; });
    return points;
}

Json run_full_test(TestStorage& storage, const RunId& run_id, std::int64_t free_bytes, std::int64_t claimed_bytes,
                   std::optional<std::int64_t> max_test_bytes, bool verify_filler, const TestControl& control) {
    // Free space below the reserve leaves 0 usable bytes, not a negative size.
    const std::int64_t usable = std::max<std::int64_t>(0, free_bytes - FREE_SPACE_RESERVE);
    std::int64_t test_bytes = std::min(claimed_bytes, usable);
    // A cap of 0 or less is no cap.
    const bool has_cap = max_test_bytes && *max_test_bytes > 0;
    if (has_cap) test_bytes = std::min(test_bytes, *max_test_bytes);
    test_bytes = std::max<std::int64_t>(0, test_bytes);
    // True only when the cap decided the size. A 10 GiB cap with 50 GiB usable and 64 GiB claimed
    // tests 10 GiB and is capped; with 5 GiB usable it is not.
    const bool capped_by_max = has_cap && test_bytes >= *max_test_bytes;
    FullTest test(storage, run_id, test_bytes, claimed_bytes, capped_by_max, verify_filler, control);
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
    // The temporary TestControl lives until this full expression ends, so the reference held
    // during the test stays valid.
    return run_full_test(storage, run_id, space.free, claimed_bytes, max_test_bytes, verify_filler,
                         TestControl{on_progress, should_stop, should_pause});
}

}  // namespace ravlen
