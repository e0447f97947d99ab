// A reclaim pass killed for real: a forked child reopens the log, runs one timer pass and is SIGKILLed by the
// sync observer just before or just after each sync the pass makes; the parent drops what a power loss would
// drop, reopens the log and finds every frame above the published snapshot in it, readable, and the log writable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "reclaim_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using reclaimtest::Rig;

// Forty segments below the snapshot: a pass frees them in two rounds of at most 32, each ending in a directory sync.
constexpr uint64_t FRAMES = 120;
constexpr uint64_t SNAPSHOT = 110;
constexpr int64_t MAX_SYNCS = 16;  // the bound only ends the loop

TEST(ReclaimCrash, KilledAtAnySyncOfAPassLosesNothingAboveTheSnapshot) {
  waltest::quiet_logs();
  for (int phase : {LEDGER_SYNC_PHASE_BEFORE, LEDGER_SYNC_PHASE_AFTER}) {
    bool ran_through = false;
    int kills = 0;
    for (int64_t n = 0; n < MAX_SYNCS && !ran_through; n++) {
      SCOPED_TRACE(std::string(phase == LEDGER_SYNC_PHASE_BEFORE ? "before" : "after") + " sync " + std::to_string(n));
      Rig r;
      r.open();
      ASSERT_TRUE(r.write(FRAMES));
      r.close();
      waltest::PowerLoss loss(r.dir.path);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        loss.arm_child();
        r.wal = walengine::open_wal(r.e());
        if (!r.wal) _exit(4);
        wal_replay(r.wal.get(), nullptr, nullptr);
        LedgerEngine* e = r.e();
        e->wal = r.wal.get();
        e->wal_opened.store(1);
        engine_publish_batch_seq(e, FRAMES);
        engine_applied_watermark_jump(e, FRAMES);
        r.snapshot(SNAPSHOT);
        waltest::arm_kill_at_sync(n, phase);
        engine_wal_reclaim_step(e);
        _exit(wal_reclaimed_through(r.wal.get(), 0) != 0 ? 3 : 5);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        // The pass made fewer than n + 1 syncs: it ran to its end, and freed something.
        ASSERT_EQ(WEXITSTATUS(status), 3);
        ran_through = true;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        kills++;
      }
      loss.apply();
      r.open();
      waltest::LaneRead read = waltest::read_lane(r.wal.get(), 0, true);
      EXPECT_FALSE(read.failed) << read.reason;
      std::set<uint64_t> seqs;
      for (const auto& f : read.frames)
        seqs.insert(f.header.batch_seq);
      for (uint64_t s = SNAPSHOT + 1; s <= FRAMES; s++)
        EXPECT_EQ(seqs.count(s), 1u) << "frame " << s;
      wal_replay(r.wal.get(), nullptr, nullptr);
      r.written = FRAMES;
      EXPECT_TRUE(r.holds_from(SNAPSHOT + 1));
      uint32_t append_status = 0;
      EXPECT_EQ(waltest::append(r.wal.get(), 0, reclaimtest::FRAME_BYTES, FRAMES + 1, &append_status), FRAMES + 1)
          << "status " << append_status;
    }
    EXPECT_TRUE(ran_through) << "the pass ended within the bound";
    EXPECT_GE(kills, 2) << "both rounds of the pass sync, and a kill landed at each";
  }
}

}  // namespace
