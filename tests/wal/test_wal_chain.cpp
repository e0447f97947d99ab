// The lane hash chain: the first step from a zero head, equal heads for equal frames on two logs, the two
// modes, heads from the ring and a ring slot overwritten, boot replay recomputing the head a live log had,
// a replay start the chain was not seeded for, and the rewind of a cut tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// Members are destroyed in reverse order, so the WAL closes first, then the config it was opened
// with goes, and the directory last. Keep the declarations in this order.
struct ChainLog {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal;
  explicit ChainLog(uint32_t mode) {
    quiet_logs();
    config = make_config(dir.path);
    config->wal_chain_mode = mode;
    wal = open_wal(config.get());
    EXPECT_TRUE(wal);
  }
  // The old state is released before the same directory is opened again; assigning straight from
  // open_wal would have two WALs on it for a moment. Nothing is replayed here, so a caller that
  // wants the chain back must replay itself.
  void reopen() {
    wal.reset();
    wal = open_wal(config.get());
    EXPECT_TRUE(wal);
  }
};

// Reads lane 0 and expects its head to be known. EXPECT does not stop the test, so with a paused
// chain the caller goes on with whatever the buffer holds and the recorded failure tells why.
std::vector<uint8_t> head_of(WalState* wal, uint64_t* seq = nullptr) {
  std::vector<uint8_t> h(WAL_CHAIN_HEAD_BYTES);
  uint64_t s = 0;
  EXPECT_EQ(1, wal_chain_head(wal, 0, &s, h.data()));
  if (seq != nullptr) *seq = s;
  return h;
}

TEST(WalChain, FirstStepHashesAZeroHeadAndEqualLogsHoldEqualHeads) {
  ChainLog a(1), b(1);
  uint64_t seq = 9;
  std::vector<uint8_t> genesis = head_of(a.wal.get(), &seq);
  EXPECT_EQ(0u, seq);
  EXPECT_EQ(std::vector<uint8_t>(32, 0), genesis);
  ASSERT_EQ(1u, append(a.wal.get(), 0, 100, 1));
  // A header built by hand to match the one the log wrote for the append above. Each field that
  // enters the hash must agree with that append, or the heads differ although the chain is right.
  WalFrameHeader h{};
  h.batch_seq = 1;
  h.global_seq = 1;
  h.ledger_id = 7;
  h.count = 1;
  h.frame_type = WAL_FRAME_TYPE_DATA;
  std::vector<uint8_t> payload(100);
  // Lane 0 and index 1 repeat the arguments of the append, which gives the same 100 bytes.
  fill_payload(payload.data(), 100, 0, 1);
  uint8_t zero[32] = {0}, want[32];
  wal_chain_step(1, zero, &h, payload.data(), 100, want);
  EXPECT_EQ(std::vector<uint8_t>(want, want + 32), head_of(a.wal.get(), &seq));
  EXPECT_EQ(1u, seq);
  // Log a already holds frame 1, so it continues at 2, while b starts at 1 and needs the special
  // length 100 there. From 2 on both use 50 + i, so frame 2 has 52 bytes and frame 20 has 70.
  for (uint64_t i = 2; i <= 20; i++) ASSERT_EQ(i, append(a.wal.get(), 0, 50 + uint32_t(i), i));
  for (uint64_t i = 1; i <= 20; i++) ASSERT_EQ(i, append(b.wal.get(), 0, i == 1 ? 100 : 50 + uint32_t(i), i));
  EXPECT_EQ(head_of(a.wal.get()), head_of(b.wal.get()));
}

TEST(WalChain, ModesAgreeOnEmptyPayloadsAndDifferOtherwise) {
  WalFrameHeader h{};
  h.batch_seq = 3;
  h.global_seq = 3;
  h.lane = 1;
  uint8_t prev[32] = {1, 2, 3}, m1[32], m2[32];
  // The modes differ only in how the payload enters the step. With a null payload of length 0
  // nothing is left to tell them apart.
  wal_chain_step(1, prev, &h, nullptr, 0, m1);
  wal_chain_step(2, prev, &h, nullptr, 0, m2);
  EXPECT_EQ(0, memcmp(m1, m2, 32));
  uint8_t body[5] = {9, 8, 7, 6, 5};
  wal_chain_step(1, prev, &h, body, 5, m1);
  wal_chain_step(2, prev, &h, body, 5, m2);
  EXPECT_NE(0, memcmp(m1, m2, 32));
  h.lane = 2;  // the lane takes part
  uint8_t other[32];
  // m1 now holds the mode 1 result for the same previous head and body with lane 1, so the lane is
  // the only input that changed.
  wal_chain_step(1, prev, &h, body, 5, other);
  EXPECT_NE(0, memcmp(m1, other, 32));
}

TEST(WalChain, HeadsFromTheRingAndAnOverwrittenSlot) {
  ChainLog log(2);
  WalState* wal = log.wal.get();
  std::vector<std::vector<uint8_t>> heads;
  for (uint64_t i = 1; i <= 8; i++) {
    ASSERT_EQ(i, append(wal, 0, 64, i));
    // Taken right after each append, while this frame is still the newest, to have a reference for
    // the ring lookups below.
    heads.push_back(head_of(wal));
  }
  for (uint64_t i = 1; i <= 8; i++) {
    uint8_t h[32];
    ASSERT_EQ(1, wal_chain_head_at(wal, 0, i, h)) << i;
    EXPECT_EQ(heads[i - 1], std::vector<uint8_t>(h, h + 32)) << i;
  }
  uint8_t h[32];
  EXPECT_EQ(0, wal_chain_head_at(wal, 0, 9, h));
  uint8_t seeded[32];
  // A pattern no lookup may return: a ring read that ignored the seq stored in the slot would hand
  // out these bytes as the head of seq 3.
  memset(seeded, 0x5A, sizeof(seeded));
  wal_chain_seed(wal, 0, 3 + WAL_CHAIN_RING_ENTRIES, seeded);  // lands in seq 3's ring slot
  EXPECT_EQ(0, wal_chain_head_at(wal, 0, 3, h));
  EXPECT_EQ(1, wal_chain_head_at(wal, 0, 4, h));
  EXPECT_EQ(0, wal_chain_head(log.wal.get(), 1, nullptr, nullptr));  // no such lane
}

TEST(WalChain, BootReplayRecomputesTheLiveHead) {
  ChainLog log(1);
  for (uint64_t i = 1; i <= 30; i++) ASSERT_EQ(i, append(log.wal.get(), 0, 200, i));
  uint64_t live_seq = 0;
  std::vector<uint8_t> live = head_of(log.wal.get(), &live_seq);
  log.reopen();
  // No callback is needed, since reading the frames back is enough to move the chain forward.
  wal_replay(log.wal.get(), nullptr, nullptr);
  uint64_t seq = 0;
  EXPECT_EQ(live, head_of(log.wal.get(), &seq));
  EXPECT_EQ(live_seq, seq);
  // The chain must also go on from the recomputed head, not just report it: the next append takes
  // seq 31 and the head follows.
  ASSERT_EQ(31u, append(log.wal.get(), 0, 200, 31));
  head_of(log.wal.get(), &seq);
  EXPECT_EQ(31u, seq);
  // A replay that skips frames the chain was not seeded for leaves it paused, never wrong.
  log.reopen();
  wal_replay_from(log.wal.get(), 10, 0, nullptr, nullptr);
  EXPECT_EQ(0, wal_chain_head(log.wal.get(), 0, nullptr, nullptr));
}

TEST(WalChain, RewindTakesTheHeadBeforeTheCutFromTheRing) {
  ChainLog log(1);
  WalState* wal = log.wal.get();
  for (uint64_t i = 1; i <= 10; i++) ASSERT_EQ(i, append(wal, 0, 80, i));
  // Copied before the rewind, so the expected value does not depend on what the rewind does to the
  // ring.
  uint8_t at6[32];
  ASSERT_EQ(1, wal_chain_head_at(wal, 0, 6, at6));
  wal_chain_rewind(wal, 0, 6);
  uint64_t seq = 0;
  EXPECT_EQ(std::vector<uint8_t>(at6, at6 + 32), head_of(wal, &seq));
  EXPECT_EQ(6u, seq);
  // Seq 0 stands before the first frame, so the target is the all-zero start head, not the hash of
  // a frame.
  wal_chain_rewind(wal, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(32, 0), head_of(wal, &seq));
  EXPECT_EQ(0u, seq);
}

TEST(WalChain, ATornTailCutAtBootLeavesTheChainAtTheLastKeptFrame) {
  ChainLog log(1);
  for (uint64_t i = 1; i <= 10; i++) ASSERT_EQ(i, append(log.wal.get(), 0, 100, i));
  uint8_t at9[32];
  ASSERT_EQ(1, wal_chain_head_at(log.wal.get(), 0, 9, at9));
  // A copy, because the lanes and their path buffers go away with the reset below.
  std::string seg = log.wal->lanes[0].slots[0].path;
  log.wal.reset();
  // A 100-byte payload makes a frame that occupies 512 bytes after the 64-byte segment header. The
  // cut at 64 + 9 * 512 + 100 = 4772 keeps nine whole frames and the first 100 bytes of the tenth.
  ASSERT_EQ(0, truncate(seg.c_str(), 64 + 9 * 512 + 100));
  log.wal = open_wal(log.config.get());
  ASSERT_TRUE(log.wal);
  EXPECT_EQ(9u, wal_replay(log.wal.get(), nullptr, nullptr));
  uint64_t seq = 0;
  EXPECT_EQ(std::vector<uint8_t>(at9, at9 + 32), head_of(log.wal.get(), &seq));
  EXPECT_EQ(9u, seq);
}

TEST(WalChain, PauseObservationGrowsAndWarnsOnSchedule) {
  ChainLog log(1);
  WalState* wal = log.wal.get();
  // With no lane paused the answer is 0 and no watch starts, otherwise the 5000 below would not
  // count from the pause.
  EXPECT_EQ(0u, wal_chain_pause_observe(wal, 1000));
  wal_chain_pause(wal, 0);
  EXPECT_EQ(0u, wal_chain_pause_observe(wal, 1000));  // starts the watch
  EXPECT_EQ(5000u, wal_chain_pause_observe(wal, 6000));
  EXPECT_EQ(0u, wal->chain_pause_warned_ms.load());
  // The watch began at 1000, so 301000 is exactly five minutes later and gives the first warning;
  // the 5000 ms seen before gave none.
  EXPECT_EQ(300000u, wal_chain_pause_observe(wal, 301000));
  EXPECT_EQ(301000u, wal->chain_pause_warned_ms.load());
  // One millisecond short of 30 minutes after the last warning; the call at 1800000 hits the limit
  // exactly and warns again.
  wal_chain_pause_observe(wal, 301000 + 1799999);
  EXPECT_EQ(301000u, wal->chain_pause_warned_ms.load());  // not again within 30 minutes
  wal_chain_pause_observe(wal, 301000 + 1800000);
  EXPECT_EQ(301000u + 1800000u, wal->chain_pause_warned_ms.load());
  uint8_t zero[32] = {0};
  // Seeding ends the pause. The next observation then reports 0 and the start time is clear, so a
  // later pause is timed from its own beginning.
  wal_chain_seed(wal, 0, 0, zero);
  EXPECT_EQ(0u, wal_chain_pause_observe(wal, 9000000));
  EXPECT_EQ(0u, wal->chain_pause_start_ms.load());
}

}  // namespace
