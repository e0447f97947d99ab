// The log's layout epoch: every move of frames within or out of a segment ring (compaction, suffix truncation,
// reset to a snapshot) bumps it, so that a reader keeping a cursor between calls knows to reopen it; appends,
// rolls and reclaim alone leave it where it was.
#include <gtest/gtest.h>

#include <string>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

constexpr uint32_t BIG = 4000;  // a few frames fill a 16 KiB segment

std::unique_ptr<NodeConfig> small_ring(const std::string& dir, uint32_t segments) {
  auto config = make_config(dir);
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  config->wal_segment_count = segments;
  return config;
}

TEST(WalLayoutEpoch, AppendsRollsAndReclaimLeaveIt) {
  quiet_logs();
  TempDir dir;
  auto config = small_ring(dir.path, 64);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal_layout_epoch(nullptr), 0u);
  uint64_t epoch = wal_layout_epoch(wal.get());
  for (uint64_t i = 1; i <= 20; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  ASSERT_GT(wal->lanes[0].active, 1u) << "the lane rolled";
  wal_reclaim_segments(wal.get(), 8);
  ASSERT_GT(wal_reclaimed_through(wal.get(), 0), 0u);
  EXPECT_EQ(wal_layout_epoch(wal.get()), epoch);
}

TEST(WalLayoutEpoch, EveryRingMoveBumpsIt) {
  struct Case {
    const char* what;
    uint32_t segments;
    uint64_t frames;  // written before the move
    // Moves the ring; false when the move did not happen.
    bool (*move)(WalState* wal, uint64_t* next_seq);
  } cases[] = {
      {"suffix truncation", 64, 12,
       [](WalState* wal, uint64_t*) {
         pthread_rwlock_wrlock(&wal->lanes[0].write_lock);
         int rc = wal_truncate_suffix(wal, 0, 7);
         pthread_rwlock_unlock(&wal->lanes[0].write_lock);
         return rc == 0;
       }},
      {"reset to a snapshot", 64, 12, [](WalState* wal, uint64_t*) { return wal_reset_to_snapshot(wal, 500) == 0; }},
      {"ring compaction", 4, 4,
       [](WalState* wal, uint64_t* next_seq) {
         // Reclaimed leading slots are reused once the ring is full: appends compact it.
         uint64_t compactions = wal->counters.ring_compactions.load();
         for (int i = 0; i < 40 && wal->counters.ring_compactions.load() == compactions; i++) {
           wal_reclaim_segments(wal, *next_seq - 1);
           if (append(wal, 0, BIG, *next_seq) != *next_seq) return false;
           (*next_seq)++;
         }
         return wal->counters.ring_compactions.load() > compactions;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quiet_logs();
    TempDir dir;
    auto config = small_ring(dir.path, c.segments);
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    uint64_t next_seq = 1;
    for (; next_seq <= c.frames; next_seq++)
      ASSERT_EQ(next_seq, append(wal.get(), 0, BIG, next_seq));
    uint64_t epoch = wal_layout_epoch(wal.get());
    ASSERT_TRUE(c.move(wal.get(), &next_seq));
    EXPECT_GT(wal_layout_epoch(wal.get()), epoch);
  }
}

}  // namespace
