// Windows has the raw quick test on a drive letter instead of the block-device probe.
#include "block_probe/block_probe.h"

namespace ravlen {

std::filesystem::path probe_journal_path() { return {}; }

Json probe_block_device(const std::string&, std::int64_t claimed_bytes, const ProgressCallback&, const FlagCallback&,
                        const FlagCallback&) {
    return Json{{"status", "error"},
                {"method", "probe_raw"},
                {"claimed_bytes", claimed_bytes},
                {"real_capacity_estimate", nullptr},
                {"reported_device_length", nullptr},
                {"probes_performed", 0},
                {"bad_sectors", Json::array()},
                {"restored", true},
                {"error", block_device_refusal("")}};
}

std::optional<std::string> restore_unfinished_probe(const std::filesystem::path&) { return std::nullopt; }

}  // namespace ravlen
