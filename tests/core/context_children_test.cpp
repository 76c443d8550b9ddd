// A child context dropped without being ended must leave nothing behind in
// its parent (nor, for a deadline, on the deadline thread): a long session
// that makes one per work connection would otherwise grow without bound.
#include <gtest/gtest.h>

#include <malloc.h>

#include <fstream>

#include "core/async.hpp"

namespace orb {
namespace {

// Live memory: what the allocator keeps from a peak (the deadline thread's
// queue while it catches up) goes back to the system first.
long resident_bytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

enum class Kind { cancel, deadline };

void make_and_drop(const Context& parent, Kind kind, int n) {
  for (int i = 0; i < n; ++i) {
    auto child = kind == Kind::cancel ? parent.with_cancel() : parent.with_timeout(std::chrono::hours(1));
    ASSERT_FALSE(child.done());
  }
  // Deadline timers are stopped on the deadline thread: let it catch up.
  auto marker = Context::background().with_timeout(1ms);
  ASSERT_TRUE(marker.wait_blocking(60s));
}

TEST(ContextChildren, AMillionDroppedChildrenKeepMemoryFlat) {
  constexpr int kWarmUp = 100'000, kMany = 1'000'000;
  // Every leaked child would hold a context state and a callback in its
  // parent (and a timer): hundreds of bytes each, so hundreds of megabytes
  // for a million.
  constexpr long kAllowedGrowth = 48L << 20;
  const struct {
    const char* name;
    bool background_parent;
    Kind kind;
  } cases[] = {
      {"children of the background", true, Kind::cancel},
      {"children of a cancellable parent", false, Kind::cancel},
      {"children with a deadline", false, Kind::deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = c.background_parent ? Context::background() : Context::background().with_cancel();
    make_and_drop(parent, c.kind, kWarmUp);
    long before = resident_bytes();
    make_and_drop(parent, c.kind, kMany);
    long grown = resident_bytes() - before;
    EXPECT_LT(grown, kAllowedGrowth) << "grew by " << (grown >> 20) << " MiB";
    // The parent still works: cancelling it ends a child made now.
    auto child = parent.with_cancel();
    parent.cancel();
    EXPECT_EQ(child.done(), !c.background_parent);
  }
}

}  // namespace
}  // namespace orb
