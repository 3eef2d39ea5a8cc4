#include "carver/walkers.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(Walkers, Builds) { EXPECT_NE(make_walker(WalkKind::jpeg, {}, 100), nullptr); }

}  // namespace
}  // namespace ravlen
