// With storage encryption on, a seq written again after a failed write, a failed sync (and the restart that
// follows it) or a truncation is never sealed under the cipher counter (term, segment, seq) its first attempt
// used: the two attempts' keystreams differ, the seqs stay contiguous and the frame reads back, also after a
// reopen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

constexpr uint32_t LEN = 4000;  // two frames to a 16 KiB segment: the third rolls
constexpr uint64_t FAILED_INDEX = 100, RETRY_INDEX = 200;

std::unique_ptr<NodeConfig> sealed_config(const std::string& dir) {
  auto config = make_config(dir);
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  config->wal_segment_count = 16;
  config->storage_encryption_enabled = 1;
  snprintf(config->storage_encryption_key_hex, sizeof(config->storage_encryption_key_hex), "%s",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  return config;
}

struct Reset {
  ~Reset() {
    g_ledger_sync_observer = nullptr;
    wal_fault_injection_reset();
  }
};

// One sealing: its counter input and the keystream it produced (ciphertext XOR plaintext).
struct Sealing {
  uint64_t number_a = 0, number_b = 0;
  std::vector<uint8_t> keystream;
};

Sealing sealing_of(const uint8_t* frame, uint64_t segment_id, uint64_t index) {
  WalFrameHeader h;
  EXPECT_EQ(0, wal_frame_header_decode(frame, WAL_FRAME_HEADER_SIZE, &h));
  std::vector<uint8_t> plain(h.payload_len);
  fill_payload(plain.data(), h.payload_len, 0, index);
  Sealing s;
  s.number_a = wal_seal_number_a(h.term, segment_id);
  s.number_b = h.batch_seq;
  for (uint32_t i = 0; i < h.payload_len; i++) s.keystream.push_back(frame[WAL_FRAME_HEADER_SIZE + i] ^ plain[i]);
  return s;
}

// The frame with this seq as it lies in the lane's segment files, sealed.
bool stored_sealing(WalState* wal, uint64_t seq, uint64_t index, Sealing* out) {
  const WalLane& lane = wal->lanes[0];
  for (uint32_t s = 0; s < lane.seg_count; s++) {
    const WalSegmentSlot& slot = lane.slots[s];
    if (slot.fd < 0 || slot.first_seq == 0) continue;
    for (uint64_t off = WAL_SEGMENT_HEADER_SIZE; off + WAL_FRAME_HEADER_SIZE <= slot.write_offset;) {
      std::vector<uint8_t> frame(WAL_FRAME_HEADER_SIZE);
      if (pread(slot.fd, frame.data(), frame.size(), off_t(off)) != (ssize_t)frame.size()) break;
      WalFrameHeader h;
      if (wal_frame_header_decode(frame.data(), frame.size(), &h) != 0) break;
      if (h.batch_seq == seq) {
        frame.resize(WAL_FRAME_HEADER_SIZE + h.payload_len);
        if (pread(slot.fd, frame.data() + WAL_FRAME_HEADER_SIZE, h.payload_len,
                  off_t(off + WAL_FRAME_HEADER_SIZE)) != (ssize_t)h.payload_len) {
          return false;
        }
        *out = sealing_of(frame.data(), slot.segment_id, index);
        return true;
      }
      off += wal_frame_aligned_size(h.payload_len, 32);
    }
  }
  return false;
}

// The frames 1..n read back in order, the last one holding the retried payload.
void expect_reads_back(WalState* wal, uint64_t n) {
  LaneRead r = read_lane(wal, 0, true);
  ASSERT_FALSE(r.failed) << r.reason;
  ASSERT_EQ(n, r.frames.size());
  for (uint64_t i = 0; i < n; i++) EXPECT_EQ(i + 1, r.frames[i].header.batch_seq);
  std::vector<uint8_t> want(LEN);
  fill_payload(want.data(), LEN, 0, RETRY_INDEX);
  EXPECT_EQ(want, r.frames[n - 1].payload);
}

void expect_fresh_counter(const Sealing& first, const Sealing& retry) {
  EXPECT_EQ(first.number_b, retry.number_b);  // the same seq, written again
  EXPECT_NE(first.number_a, retry.number_a) << "counter (" << first.number_a << ", " << first.number_b << ") reused";
  EXPECT_TRUE(first.keystream != retry.keystream) << "two plaintexts under one keystream";
}

// A failed frame write gives its seq back; the next frame takes it. Mid-segment, and as the first frame of a
// segment the failed write had just rolled onto.
TEST(WalSealCounter, ASeqGivenBackAfterAFailedWriteIsSealedUnderAFreshCounter) {
  for (uint64_t written_before : {1u, 2u}) {
    quiet_logs();
    Reset reset;
    TempDir dir;
    auto config = sealed_config(dir.path);
    uint64_t seq = written_before + 1;
    {
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal);
      for (uint64_t i = 1; i <= written_before; i++) ASSERT_EQ(i, append(wal.get(), 0, LEN, i));
      g_wal_test_faults.pwrite_fail_errno = EIO;
      uint32_t status = 0;
      EXPECT_EQ(0u, append(wal.get(), 0, LEN, FAILED_INDEX, &status));
      EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
      g_wal_test_faults.pwrite_fail_errno = 0;
      const WalLane& lane = wal->lanes[0];
      Sealing failed = sealing_of(lane.frame_buf, lane.slots[lane.active].segment_id, FAILED_INDEX);
      ASSERT_EQ(seq, failed.number_b);
      ASSERT_EQ(seq, append(wal.get(), 0, LEN, RETRY_INDEX));
      Sealing retry;
      ASSERT_TRUE(stored_sealing(wal.get(), seq, RETRY_INDEX, &retry));
      expect_fresh_counter(failed, retry);
      expect_reads_back(wal.get(), seq);
    }
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    wal_replay(wal.get(), nullptr, nullptr);
    expect_reads_back(wal.get(), seq);
  }
}

// The observer keeps the frame as it lay in the file when its sync fails; the WAL cuts it and stays latched,
// so the seq is written again only after a restart, still under the same term.
Sealing g_cut;
uint64_t g_cut_offset = 0, g_cut_segment = 0;
int capture_and_veto(int fd, int kind, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE || kind != LEDGER_SYNC_FDATASYNC) return 0;
  std::vector<uint8_t> frame(WAL_FRAME_HEADER_SIZE + LEN);
  if (pread(fd, frame.data(), frame.size(), off_t(g_cut_offset)) != (ssize_t)frame.size()) return 1;
  g_cut = sealing_of(frame.data(), g_cut_segment, FAILED_INDEX);
  return 1;
}

TEST(WalSealCounter, ASeqCutAfterAFailedSyncIsSealedUnderAFreshCounterAfterTheRestart) {
  quiet_logs();
  Reset reset;
  TempDir dir;
  auto config = sealed_config(dir.path);
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    ASSERT_EQ(1u, append(wal.get(), 0, LEN, 1));
    const WalLane& lane = wal->lanes[0];
    g_cut_offset = lane.slots[lane.active].write_offset;
    g_cut_segment = lane.slots[lane.active].segment_id;
    g_cut = Sealing{};
    g_ledger_sync_observer = capture_and_veto;
    uint32_t status = 0;
    EXPECT_EQ(0u, append(wal.get(), 0, LEN, FAILED_INDEX, &status));
    g_ledger_sync_observer = nullptr;
    EXPECT_EQ(uint32_t(ERR_DISK_WRITE), status);
    ASSERT_EQ(2u, g_cut.number_b);
    EXPECT_TRUE(wal->unhealthy.load());
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  wal_replay(wal.get(), nullptr, nullptr);
  ASSERT_EQ(2u, append(wal.get(), 0, LEN, RETRY_INDEX));
  Sealing retry;
  ASSERT_TRUE(stored_sealing(wal.get(), 2, RETRY_INDEX, &retry));
  expect_fresh_counter(g_cut, retry);
  expect_reads_back(wal.get(), 2);
}

// A truncation cuts sealed frames; their seqs are written again in the same term.
TEST(WalSealCounter, ASeqCutByATruncationIsSealedUnderAFreshCounter) {
  quiet_logs();
  Reset reset;
  TempDir dir;
  auto config = sealed_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(1u, append(wal.get(), 0, LEN, 1));
  ASSERT_EQ(2u, append(wal.get(), 0, LEN, FAILED_INDEX));
  Sealing cut;
  ASSERT_TRUE(stored_sealing(wal.get(), 2, FAILED_INDEX, &cut));
  pthread_rwlock_wrlock(&wal->lanes[0].write_lock);
  ASSERT_EQ(0, wal_truncate_suffix(wal.get(), 0, 2));
  pthread_rwlock_unlock(&wal->lanes[0].write_lock);
  ASSERT_EQ(2u, append(wal.get(), 0, LEN, RETRY_INDEX));
  Sealing retry;
  ASSERT_TRUE(stored_sealing(wal.get(), 2, RETRY_INDEX, &retry));
  expect_fresh_counter(cut, retry);
  expect_reads_back(wal.get(), 2);
}

}  // namespace
