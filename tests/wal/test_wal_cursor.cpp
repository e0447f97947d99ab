// Lane cursors and frame fetch on a live log: an empty lane, positioning by the index (on the after seq, on
// its successor, or by a scan), peek and skip, a payload damaged after the peek, fetches beyond the tip, stale
// index hints that fall back to a scan, fetches across segments, and the term of seq 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// With the 56-byte frame header this makes 156 bytes, which pads to a 512-byte frame, so seq i
// starts at offset 64 + (i - 1) * 512 while the first segment lasts.
constexpr uint32_t PAYLOAD = 100;

// Members are destroyed in reverse order: the log goes first, then the config it was opened with,
// then the directory holding its segments. Keep this order of declaration.
struct LiveLog {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal;
  explicit LiveLog(uint64_t frames, uint32_t payload = PAYLOAD, uint64_t segment_bytes = 1 << 20) {
    quiet_logs();
    config = make_config(dir.path);
    config->wal_segment_bytes = segment_bytes;
    config->wal_max_payload_bytes = 4096;
    wal = open_wal(config.get());
    EXPECT_TRUE(wal);
    // The loop number serves both as the expected seq and as the payload pattern, so a test can
    // rebuild the bytes of any frame with fill_payload from lane 0 and its seq.
    for (uint64_t i = 1; i <= frames; i++) EXPECT_EQ(i, append(wal.get(), 0, payload, i));
  }
  // A zeroed entry holds seq 0, which matches no appended frame since seqs start at 1. The
  // segments themselves are untouched, so lookups must find frames without the index.
  void clear_index() { memset(wal->lanes[0].seq_index, 0, WAL_SEQ_INDEX_ENTRIES * sizeof(WalSeqIndexEntry)); }
};

TEST(WalCursor, EmptyLaneIsAtTheEnd) {
  LiveLog log(0);
  WalLaneCursor c;
  ASSERT_EQ(0, wal_seq_cursor_open(log.wal.get(), 0, 0, &c));
  // 0 means that nothing is there to read, as opposed to -1 for a failure. A closed cursor gives
  // -1 below, so a caller can tell the two apart.
  EXPECT_EQ(0, wal_seq_cursor_peek(&c, nullptr));
  wal_seq_cursor_close(&c);
  EXPECT_EQ(-1, wal_seq_cursor_peek(&c, nullptr));
  EXPECT_EQ(-1, wal_seq_cursor_open(log.wal.get(), 16, 0, &c));
}

TEST(WalCursor, StreamsEveryFrameInOrderWithVerifiedPayloads) {
  LiveLog log(30);
  WalLaneCursor c;
  ASSERT_EQ(0, wal_seq_cursor_open(log.wal.get(), 0, 0, &c));
  for (uint64_t i = 1; i <= 30; i++) {
    WalFrameHeader h;
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(1, wal_seq_cursor_next(&c, &h, &payload, &len));
    EXPECT_EQ(i, h.batch_seq);
    std::vector<uint8_t> want(PAYLOAD);
    fill_payload(want.data(), PAYLOAD, 0, i);
    ASSERT_EQ(PAYLOAD, len);
    EXPECT_EQ(0, memcmp(want.data(), payload, len));
    // The cursor hands over a heap buffer for each frame, and the caller frees it.
    free(payload);
  }
  WalFrameHeader h;
  EXPECT_EQ(0, wal_seq_cursor_next(&c, &h, nullptr, nullptr));
  wal_seq_cursor_close(&c);
}

TEST(WalCursor, PositionsByIndexBySuccessorOrByScan) {
  LiveLog log(60);
  WalState* wal = log.wal.get();
  struct Case {
    const char* name;
    bool keep_41, keep_42;
  } cases[] = {{"index knows 41", true, true}, {"index knows only 42", false, true}, {"index knows neither", false, false}};
  for (const Case& k : cases) {
    // Both entries are saved before the index is wiped, and written back at the end of the round.
    // Without that the next round's check of entry 41 would fail.
    WalSeqIndexEntry e41 = wal->lanes[0].seq_index[41], e42 = wal->lanes[0].seq_index[42];
    ASSERT_EQ(41u, e41.seq);
    log.clear_index();
    if (k.keep_41) wal->lanes[0].seq_index[41] = e41;
    if (k.keep_42) wal->lanes[0].seq_index[42] = e42;
    uint64_t index_opens = wal->lanes[0].cursor_index_opens.load();
    WalLaneCursor c;
    ASSERT_EQ(0, wal_seq_cursor_open(wal, 0, 41, &c)) << k.name;
    WalFrameHeader h;
    ASSERT_EQ(1, wal_seq_cursor_peek(&c, &h)) << k.name;
    EXPECT_EQ(42u, h.batch_seq) << k.name;
    // The counter rises by one when either entry could place the cursor and stays put when the
    // open had to scan, so the test sees which path was taken and not just that seq 42 came out.
    EXPECT_EQ(k.keep_41 || k.keep_42 ? index_opens + 1 : index_opens, wal->lanes[0].cursor_index_opens.load())
        << k.name;
    // Put the positions back for the next case.
    wal->lanes[0].seq_index[41] = e41;
    wal->lanes[0].seq_index[42] = e42;
    wal_seq_cursor_close(&c);
  }
}

TEST(WalCursor, PeekTwiceThenSkip) {
  LiveLog log(5);
  WalLaneCursor c;
  ASSERT_EQ(0, wal_seq_cursor_open(log.wal.get(), 0, 2, &c));
  WalFrameHeader a, b;
  ASSERT_EQ(1, wal_seq_cursor_peek(&c, &a));
  // A second peek returns the same frame, because only skip or next moves the cursor on.
  ASSERT_EQ(1, wal_seq_cursor_peek(&c, &b));
  EXPECT_EQ(3u, a.batch_seq);
  EXPECT_EQ(a.batch_seq, b.batch_seq);
  EXPECT_EQ(8u, c.prefix_len);
  EXPECT_EQ(0, wal_seq_cursor_verify_peeked(&c));
  EXPECT_EQ(0, wal_seq_cursor_skip(&c));
  // Skip consumes the peeked frame, so a second skip without a new peek is refused instead of
  // silently dropping seq 4.
  EXPECT_EQ(-1, wal_seq_cursor_skip(&c));
  ASSERT_EQ(1, wal_seq_cursor_peek(&c, &b));
  EXPECT_EQ(4u, b.batch_seq);
  wal_seq_cursor_close(&c);
}

TEST(WalCursor, PayloadDamagedAfterPeekFailsAndMovesOn) {
  LiveLog log(5);
  std::string seg = log.wal->lanes[0].slots[0].path;
  WalLaneCursor c;
  ASSERT_EQ(0, wal_seq_cursor_open(log.wal.get(), 0, 1, &c));
  WalFrameHeader h;
  ASSERT_EQ(1, wal_seq_cursor_peek(&c, &h));
  ASSERT_EQ(2u, h.batch_seq);
  int fd = open(seg.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t junk = 0xEE;
  // The byte lies past the 64-byte segment header, the 512-byte frame of seq 1 and the header of
  // seq 2, at 64 + 512 + 56 + 50 = 682. That is payload byte 50, so the header already peeked
  // stays valid and only a payload check can notice.
  ASSERT_EQ(1, pwrite(fd, &junk, 1, 64 + 512 + WAL_FRAME_HEADER_SIZE + 50));
  close(fd);
  EXPECT_EQ(-1, wal_seq_cursor_verify_peeked(&c));
  uint8_t* payload = nullptr;
  // The failed call still steps over the damaged frame and leaves the payload pointer null. The
  // following call therefore returns seq 3 and not the same error again.
  EXPECT_EQ(-1, wal_seq_cursor_next(&c, &h, &payload, nullptr));
  EXPECT_EQ(nullptr, payload);
  ASSERT_EQ(1, wal_seq_cursor_next(&c, &h, &payload, nullptr));
  EXPECT_EQ(3u, h.batch_seq);
  free(payload);
  wal_seq_cursor_close(&c);
}

TEST(WalFetch, BeyondTheTipFailsAtOnce) {
  LiveLog log(5);
  uint64_t before = log.wal->lanes[0].fetch_beyond_tip.load();
  EXPECT_EQ(-1, wal_fetch_frame(log.wal.get(), 0, 6, nullptr, nullptr, nullptr));
  EXPECT_EQ(before + 1, log.wal->lanes[0].fetch_beyond_tip.load());
  // The start value is not 0, so the check below proves that the call wrote the term of seq 0.
  uint64_t term = 7;
  EXPECT_EQ(0, wal_fetch_term(log.wal.get(), 0, 0, &term));
  EXPECT_EQ(0u, term);
  EXPECT_EQ(0, wal_fetch_term(log.wal.get(), 0, 3, nullptr));
}

TEST(WalFetch, StaleHintsFallBackToAScanAcrossSegments) {
  // Each frame takes 56 + 1000 bytes, padded to 1536. A 16384-byte segment has room for 10 of them
  // after its header, so 40 frames need at least four segments.
  LiveLog log(40, 1000, 16384);  // several segments of a few frames each
  WalState* wal = log.wal.get();
  ASSERT_GT(wal->lanes[0].active, 2u);
  std::vector<WalSeqIndexEntry> written(wal->lanes[0].seq_index, wal->lanes[0].seq_index + 64);  // the writer's
  struct Case {
    const char* name;
    int hint;  // 0 none, 1 wrong offset for the seq, 2 only a near predecessor
  } cases[] = {{"no hint", 0}, {"stale hint", 1}, {"near predecessor", 2}};
  for (const Case& k : cases) {
    for (uint64_t seq : {1ull, 17ull, 33ull, 40ull}) {
      // For seq 1 this is entry 0, which the near-predecessor case leaves out, so that round runs
      // with no hint at all.
      WalSeqIndexEntry pred = written[seq - 1];
      log.clear_index();
      // Offset 64 is where the first frame of a segment starts. For seq 17, 33 or 40 the fetch
      // finds another frame there and must compare the seq before trusting the hint.
      if (k.hint == 1) wal->lanes[0].seq_index[seq] = WalSeqIndexEntry{seq, 64, 0};
      if (k.hint == 2 && seq > 1) wal->lanes[0].seq_index[seq - 1] = pred;
      WalFrameHeader h;
      uint8_t* payload = nullptr;
      uint32_t len = 0;
      ASSERT_EQ(0, wal_fetch_frame(wal, 0, seq, &h, &payload, &len)) << k.name << " seq " << seq;
      EXPECT_EQ(seq, h.batch_seq);
      std::vector<uint8_t> want(1000);
      fill_payload(want.data(), 1000, 0, seq);
      ASSERT_EQ(1000u, len);
      EXPECT_EQ(0, memcmp(want.data(), payload, len)) << k.name << " seq " << seq;
      free(payload);
      // The scan left the frame's position behind.
      EXPECT_EQ(seq, wal->lanes[0].seq_index[seq].seq);
    }
  }
  // The fetches would also succeed by scanning alone, so only this counter shows that a
  // predecessor's entry was really used.
  EXPECT_GT(wal->lanes[0].fetch_near_hits.load(), 0u);
}

}  // namespace
