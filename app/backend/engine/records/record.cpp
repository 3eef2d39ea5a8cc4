/*
 * Ranks a record's health label and settles its category. Both go from the specific to the
 * general: an exact label before a search for words, a stored category before a derived one.
 */
#include "records/record.h"

#include <array>
#include <utility>

#include "categorize/categorize.h"
#include "core/text.h"

namespace ravlen {
namespace {

// Every label a source gives, by level.
constexpr std::array<std::pair<std::string_view, HealthRank>, 9> HEALTH_LABELS = {{
    {"100% Recoverable", HealthRank::good},
    {"Intact File", HealthRank::good},
    {"Intact", HealthRank::good},
    {"100% Intact", HealthRank::good},
    {"Verified Intact", HealthRank::good},
    {"Likely Recoverable", HealthRank::likely},
    {"Partially Recoverable", HealthRank::partial},
    {"Metadata Only", HealthRank::poor},
    {"Signature Only \xE2\x80\x94 Unverified", HealthRank::poor},
}};

}  // namespace

HealthRank health_rank(std::string_view health) {
    for (const auto& [label, rank] : HEALTH_LABELS) {
        if (label == health) return rank;
    }
    // Labels of other shapes (a loaded session's, one with a note added) by their words.
    const std::string lower = to_lower(health);
    // The order decides when several words occur, with the better rank tested first. "Partially
    // Recoverable (2 gaps)" misses the table and reaches the "partial" test; an empty or unknown
    // label ends as poor.
    if (lower.find("intact") != std::string::npos || lower.find("100%") != std::string::npos) return HealthRank::good;
    if (lower.find("likely") != std::string::npos) return HealthRank::likely;
    if (lower.find("partial") != std::string::npos) return HealthRank::partial;
    return HealthRank::poor;
}

std::string effective_category(const Record& record) {
    if (!record.category.empty()) return record.category;
    // Tested before the name is looked at, so a folder called "trip.jpg" is not categorized by its
    // ending.
    if (record.is_dir) return "Folder";
    return categorize_file(record.filename);
}

}  // namespace ravlen
