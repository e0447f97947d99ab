// Warm join manifests over real WALs: bucket edges of the builder, refused folds, overflow at the capacity, two logs
// with the same frames giving byte-identical manifests, a frame of another term diverging its window, a log missing
// a seq, and the range collector's results (a complete range decoded back; a missing or damaged frame, a reclaimed
// head and bad arguments refused with both outputs clear).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_endian.h"
#include "wal/wal_test_support.h"

namespace {

using namespace waltest;

// The expected numbers below are written out for a window of 1024 frames (1024/1025, 2048/2049,
// 476 frames), so another MIG_WINDOW_FRAMES means reworking them.
constexpr uint32_t W = MIG_WINDOW_FRAMES;
// Every frame of a Log carries this one length. flip_payload_byte relies on it to step through a
// segment file, and the collector tests to find entry i at i * (MIG_FRAME_ENTRY_BYTES + PAYLOAD).
constexpr uint32_t PAYLOAD = 24;

// A one-lane follower log whose frames carry the global seqs, terms and payloads a test chooses.
struct Log {
  // Members are destroyed in reverse order, so the log goes before the config it was opened with
  // and the directory it lies in.
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal;
  // Runs on over successive write() calls and counts frames written, so it equals the global seq
  // only in a log written from 1 without a skip.
  uint64_t batch_seq = 0;
  explicit Log(uint64_t segment_bytes = 1 << 20, uint32_t segment_count = 16) {
    quiet_logs();
    config = make_config(dir.path);
    config->replica_count = 2;
    config->wal_segment_bytes = segment_bytes;
    config->wal_segment_count = segment_count;
    wal = open_wal(config.get());
    EXPECT_TRUE(wal);
  }
  // Frames for every global seq in [first, last] except `skip`, of term, and term + 1 from seq step_at on.
  void write(uint64_t first, uint64_t last, uint64_t term, uint64_t skip = 0, uint64_t step_at = 0) {
    std::vector<WalFrameHeader> headers;
    std::vector<std::vector<uint8_t>> bodies;
    for (uint64_t g = first; g <= last; g++) {
      // The skip comes before batch_seq is advanced, so the hole is in the global seqs alone: with
      // skip 1500, frame 1501 gets batch_seq 1500.
      if (g == skip) continue;
      WalFrameHeader h{};
      h.magic = WAL_FRAME_MAGIC;
      h.version = WAL_FORMAT_VERSION;
      h.frame_type = WAL_FRAME_TYPE_DATA;
      h.batch_seq = ++batch_seq;
      h.global_seq = g;
      h.ledger_id = -2;
      h.count = 1;
      h.payload_len = PAYLOAD;
      // A step_at of 0 means no step. With term 2 and step_at 1500, frame 1499 has term 2 and
      // frame 1500 has term 3.
      h.term = step_at != 0 && g >= step_at ? term + 1 : term;
      headers.push_back(h);
      std::vector<uint8_t> body(PAYLOAD);
      // The payload is filled from the global seq and not from anything of this log, so two logs
      // written with the same arguments hold the same frames.
      fill_payload(body.data(), PAYLOAD, 0, g);
      bodies.push_back(std::move(body));
    }
    // Appends go in batches of up to 256 frames: 2500 frames make nine full batches and one of
    // 196. The payload pointers stay valid because bodies is complete before the first is taken.
    for (size_t at = 0; at < headers.size(); at += 256) {
      size_t n = std::min<size_t>(256, headers.size() - at);
      std::vector<const uint8_t*> payloads;
      std::vector<uint32_t> lengths;
      for (size_t i = at; i < at + n; i++) {
        payloads.push_back(bodies[i].data());
        lengths.push_back(PAYLOAD);
      }
      // A fatal assertion returns from write() alone; the calling test runs on with a shorter log.
      ASSERT_EQ(wal_append_replica_frames_batch(wal.get(), headers.data() + at, payloads.data(), lengths.data(),
                                                uint32_t(n), 0),
                0);
    }
  }
  // An upto of 0 sets no bound. The array has the full wire capacity for the scan and is then cut
  // to the count returned; a failed scan records a test failure and gives an empty manifest.
  std::vector<MigWindow> manifest(uint64_t upto = 0, MigManifestState* state = nullptr) {
    std::vector<MigWindow> windows(MIG_WIRE_MAX_SEGMENTS);
    int n = mig_scan_wal_manifest_live(wal.get(), upto, W, windows.data(), MIG_WIRE_MAX_SEGMENTS, state);
    EXPECT_GE(n, 0);
    windows.resize(n < 0 ? 0 : size_t(n));
    return windows;
  }
  // Flips one payload byte of the frame holding global seq g in the lane's segment files; true when found.
  bool flip_payload_byte(uint64_t g) {
    // The file is changed behind the back of the open log, in the directory of the single lane
    // these logs have.
    std::string lane_dir = dir.wal_dir() + "/lane_00";
    DIR* d = opendir(lane_dir.c_str());
    if (d == nullptr) return false;
    bool done = false;
    for (struct dirent* e = readdir(d); e != nullptr && !done; e = readdir(d)) {
      std::string path = lane_dir + "/" + e->d_name;
      if (path.size() < 4 || path.compare(path.size() - 4, 4, ".wal") != 0) continue;
      int fd = open(path.c_str(), O_RDWR);
      if (fd < 0) continue;
      off_t size = lseek(fd, 0, SEEK_END);
      uint64_t frame_bytes = wal_frame_aligned_size(PAYLOAD, 0);
      // Walks fixed slots of one aligned frame from the end of the segment header. This finds
      // frames only while each has the same payload length; a slot that would run past the end of
      // the file is not read.
      for (off_t off = WAL_SEGMENT_HEADER_SIZE; off + off_t(frame_bytes) <= size && !done; off += frame_bytes) {
        // One byte more than the header, so the same read also fetches the first payload byte.
        uint8_t h[WAL_FRAME_HEADER_SIZE + 1];
        if (pread(fd, h, sizeof(h), off) != ssize_t(sizeof(h))) break;
        // A slot without the magic or with another seq is stepped over and does not end the walk.
        if (get_u32le(h) != WAL_FRAME_MAGIC || get_u64le(h + WAL_FRAME_OFF_GLOBAL_SEQ) != g) continue;
        // XOR with a non-zero mask is sure to change the byte. Only that byte is written back, so
        // the frame is still found by its header while its payload no longer fits the CRC.
        h[WAL_FRAME_HEADER_SIZE] ^= 0x40;
        done = pwrite(fd, h + WAL_FRAME_HEADER_SIZE, 1, off + WAL_FRAME_HEADER_SIZE) == 1;
      }
      close(fd);
    }
    closedir(d);
    return done;
  }
};

// Outputs start dirty so that a failure that leaves them set shows.
uint8_t g_dirty;
// Result of one collector call, owning the buffer handed out. A copy would free that buffer twice,
// so it is passed around by pointer.
struct Collected {
  int rc;
  uint8_t* buf;
  uint64_t len;
  ~Collected() {
    // g_dirty is not heap memory and must not reach free(); a null buffer may, as free() ignores
    // it.
    if (buf != &g_dirty) free(buf);
  }
};
// The caller owns the returned object and wraps it in a unique_ptr. A max_bytes of 0 is not a
// bound of zero bytes: the 101-frame range below is collected with it.
Collected* collect(WalState* wal, uint64_t lo, uint64_t hi, uint64_t max_bytes = 0) {
  Collected* c = new Collected{0, &g_dirty, 7};
  c->rc = mig_collect_range_frames(wal, lo, hi, max_bytes, &c->buf, &c->len);
  return c;
}

// Builds a window by hand from {seq, term, crc} triples, folded in the order given. The seqs must
// rise strictly, since a refused fold fails the test.
MigWindow folded(std::initializer_list<std::array<uint64_t, 3>> frames) {
  MigWindow w;
  mig_range_digest_init(&w);
  for (const auto& f : frames)
    EXPECT_EQ(mig_range_digest_update(&w, f[0], f[1], uint32_t(f[2])), 1);
  return w;
}

// ---------------------------------------------------------------------------------------------------------------
// Digest and builder.

TEST(MigrateDigest, TheDigestDependsOnEverySeqTermCrcAndTheirOrder) {
  MigWindow base = folded({{1, 3, 0xAAAA}, {2, 3, 0xBBBB}});
  EXPECT_NE(base.digest, 0u);
  // Each variant changes one thing against base: a term, a CRC, a seq, and last the order. As
  // falling seqs would be refused, the order is tested by swapping the two CRCs under unchanged
  // seqs.
  const MigWindow others[] = {folded({{1, 4, 0xAAAA}, {2, 3, 0xBBBB}}), folded({{1, 3, 0xAAAB}, {2, 3, 0xBBBB}}),
                              folded({{1, 3, 0xAAAA}, {3, 3, 0xBBBB}}), folded({{1, 3, 0xBBBB}, {2, 3, 0xAAAA}})};
  for (const MigWindow& w : others)
    EXPECT_NE(w.digest, base.digest);
  EXPECT_EQ(folded({{1, 3, 0xAAAA}, {2, 3, 0xBBBB}}).digest, base.digest);
  // Terms are tracked as a span but not compared.
  MigWindow spread = folded({{5, 9, 1}, {6, 2, 1}, {7, 4, 1}});
  // The span is a true minimum and maximum: terms 9, 2, 4 give 2 and 9, though the lowest sits in
  // the middle frame.
  EXPECT_EQ(spread.min_term, 2u);
  EXPECT_EQ(spread.max_term, 9u);
  EXPECT_EQ(spread.first_seq, 5u);
  EXPECT_EQ(spread.last_seq, 7u);
  EXPECT_EQ(spread.frame_count, 3u);
  MigWindow retermed = spread;
  // Only the recorded span is altered here, not the digest, so the windows still compare equal. A
  // frame with another term would differ through the digest, which folds each term.
  retermed.min_term = 0;
  EXPECT_EQ(mig_range_digest_equal(&spread, &retermed), 1);
  retermed.digest ^= 1;
  EXPECT_EQ(mig_range_digest_equal(&spread, &retermed), 0);
}

TEST(MigrateDigest, AFoldAtOrBelowTheLastSeqIsRefusedAndChangesNothing) {
  MigWindow w = folded({{10, 1, 5}, {12, 1, 6}});
  // A repeat of the last seq, the gap between 10 and 12, and a seq below the first: a gap once
  // passed cannot be filled later.
  for (uint64_t seq : {12u, 11u, 1u}) {
    MigWindow before = w;
    EXPECT_EQ(mig_range_digest_update(&w, seq, 1, 7), 0);
    EXPECT_EQ(memcmp(&before, &w, sizeof(w)), 0);
  }
  // In a manifest the refusal raises the order-error flag and leaves the window as it was.
  std::vector<MigWindow> windows(4);
  MigManifestState s;
  mig_manifest_builder_init(&s, W, windows.data(), 4);
  ASSERT_EQ(mig_manifest_builder_add(&s, 100, 1, 1), 1);
  MigWindow before = windows[0];
  EXPECT_EQ(mig_manifest_builder_add(&s, 100, 1, 1), 0);
  EXPECT_EQ(s.order_error, 1);
  EXPECT_EQ(memcmp(&before, &windows[0], sizeof(MigWindow)), 0);
  // So does a frame of an earlier bucket.
  mig_manifest_builder_init(&s, W, windows.data(), 4);
  // Seq 2000 opens the bucket 1025 to 2048, so 1024, the last seq of the bucket before, comes too
  // late. The finish still counts one window: the refused frame opened none.
  ASSERT_EQ(mig_manifest_builder_add(&s, 2000, 1, 1), 1);
  EXPECT_EQ(mig_manifest_builder_add(&s, 1024, 1, 1), 0);
  EXPECT_EQ(s.order_error, 1);
  EXPECT_EQ(mig_manifest_builder_finish(&s), 1u);
}

TEST(MigrateManifest, BucketsOfTheWindowSize) {
  struct Case {
    uint64_t first, last;
    std::vector<std::array<uint64_t, 3>> windows;  // first_seq, last_seq, frame_count
  };
  // Edges follow from the seq, as (seq - 1) / 1024, and not from where the log starts. From 1000
  // the first window ends at 1024 with 25 frames, and the neighbours 4096 and 4097 fall into
  // buckets 3 and 4.
  const Case cases[] = {
      {1, 1024, {{1, 1024, 1024}}},
      {1, 1025, {{1, 1024, 1024}, {1025, 1025, 1}}},
      {1, 2048, {{1, 1024, 1024}, {1025, 2048, 1024}}},
      {1000, 1030, {{1000, 1024, 25}, {1025, 1030, 6}}},
      {4096, 4097, {{4096, 4096, 1}, {4097, 4097, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    std::vector<MigWindow> windows(8);
    MigManifestState s;
    mig_manifest_builder_init(&s, W, windows.data(), 8);
    for (uint64_t seq = c.first; seq <= c.last; seq++)
      ASSERT_EQ(mig_manifest_builder_add(&s, seq, 1, 0), 1);
    ASSERT_EQ(mig_manifest_builder_finish(&s), c.windows.size());
    for (size_t i = 0; i < c.windows.size(); i++) {
      EXPECT_EQ(windows[i].first_seq, c.windows[i][0]);
      EXPECT_EQ(windows[i].last_seq, c.windows[i][1]);
      EXPECT_EQ(windows[i].frame_count, c.windows[i][2]);
    }
  }
  // Window size 0 is taken as 1: every frame opens its own window.
  std::vector<MigWindow> windows(3);
  MigManifestState s;
  mig_manifest_builder_init(&s, 0, windows.data(), 3);
  for (uint64_t seq = 1; seq <= 3; seq++)
    EXPECT_EQ(mig_manifest_builder_add(&s, seq, 1, 0), 1);
  EXPECT_EQ(mig_manifest_builder_finish(&s), 3u);
  // Without a window array nothing is folded.
  mig_manifest_builder_init(&s, W, nullptr, 3);
  EXPECT_EQ(mig_manifest_builder_add(&s, 1, 1, 0), 0);
}

TEST(MigrateManifest, MoreFramesThanTheCapacityCoversSetOverflowAndStopAtTheCapacity) {
  std::vector<MigWindow> windows(MIG_WIRE_MAX_SEGMENTS);
  MigManifestState s;
  mig_manifest_builder_init(&s, W, windows.data(), MIG_WIRE_MAX_SEGMENTS);
  // Filling the last window to its final frame is not yet an overflow; the flag rises with the
  // next frame, which needs a window beyond the array.
  const uint64_t covered = uint64_t(MIG_WIRE_MAX_SEGMENTS) * W;  // 4,194,304
  for (uint64_t seq = 1; seq <= covered; seq++)
    ASSERT_EQ(mig_manifest_builder_add(&s, seq, 1, 0), 1);
  EXPECT_EQ(s.overflow, 0);
  EXPECT_EQ(mig_manifest_builder_add(&s, covered + 1, 1, 0), 0);
  EXPECT_EQ(s.overflow, 1);
  EXPECT_EQ(mig_manifest_builder_finish(&s), MIG_WIRE_MAX_SEGMENTS);
  EXPECT_EQ(windows[MIG_WIRE_MAX_SEGMENTS - 1].last_seq, covered);

  // The live scan hands the flag out with its state.
  Log log;
  // Three full buckets for an array of two. The scan still answers 2, not an error, so the
  // overflow flag in the state is what tells a cut manifest from a whole one.
  log.write(1, 3 * W, 1);
  std::vector<MigWindow> small(2);
  MigManifestState state{};
  EXPECT_EQ(mig_scan_wal_manifest_live(log.wal.get(), 0, W, small.data(), 2, &state), 2);
  EXPECT_EQ(state.overflow, 1);
  EXPECT_EQ(small[1].last_seq, 2u * W);
  const struct {
    WalState* wal;
    MigWindow* windows;
    uint32_t capacity;
  } refused[] = {{nullptr, small.data(), 2}, {log.wal.get(), nullptr, 2}, {log.wal.get(), small.data(), 0}};
  for (const auto& r : refused)
    EXPECT_EQ(mig_scan_wal_manifest_live(r.wal, 0, W, r.windows, r.capacity, nullptr), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Manifests of real logs and their comparison.

TEST(MigrateManifest, TwoLogsWithTheSameFramesGiveByteIdenticalManifestsThatMatchWhole) {
  Log a, b;
  a.write(1, 2500, 3);
  b.write(1, 2500, 3);
  std::vector<MigWindow> ma = a.manifest(), mb = b.manifest();
  // 2500 frames split into 1024, 1024 and 452.
  ASSERT_EQ(ma.size(), 3u);
  ASSERT_EQ(mb.size(), 3u);
  EXPECT_EQ(memcmp(ma.data(), mb.data(), ma.size() * sizeof(MigWindow)), 0);
  EXPECT_EQ(ma[2].first_seq, 2049u);
  EXPECT_EQ(ma[2].last_seq, 2500u);
  // The ordinary replay's scan folds the same frames.
  std::vector<MigWindow> ordinary(MIG_WIRE_MAX_SEGMENTS);
  ASSERT_EQ(mig_scan_wal_manifest(a.wal.get(), W, ordinary.data(), MIG_WIRE_MAX_SEGMENTS, nullptr), 3);
  EXPECT_EQ(memcmp(ma.data(), ordinary.data(), ma.size() * sizeof(MigWindow)), 0);

  MigManifestMatch m;
  EXPECT_EQ(mig_verify_manifest(ma.data(), 3, mb.data(), 3, &m), 1);
  EXPECT_EQ(m.common, 2500u);
  EXPECT_EQ(m.diverged, 0u);
  EXPECT_EQ(m.fork, 0u);
  // resume is an index into the source's windows, the first one still to fetch; 3, one past the
  // last, means nothing is left.
  EXPECT_EQ(m.resume, 3u);

  // Bounded by a loaded log position, the scan stops at it.
  std::vector<MigWindow> bounded = a.manifest(1500);
  // Seq 1500 lies inside the second bucket, which therefore holds 1500 - 1024 = 476 frames.
  ASSERT_EQ(bounded.size(), 2u);
  EXPECT_EQ(bounded[1].last_seq, 1500u);
  EXPECT_EQ(bounded[1].frame_count, 476u);
}

TEST(MigrateManifest, FramesOfAnotherTermAtTheSameSeqsDivergeTheirWindow) {
  Log joiner, source;
  // The joiner's frames 1500 to 3000 have term 3 where the source has term 2; seqs and payloads
  // agree, so the term alone, directly and through the frame CRC, sets the digests apart.
  joiner.write(1, 3000, 2, 0, 1500);
  source.write(1, 3000, 2);
  std::vector<MigWindow> j = joiner.manifest(), s = source.manifest();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(memcmp(&j[0], &s[0], sizeof(MigWindow)), 0);
  EXPECT_EQ(j[1].first_seq, s[1].first_seq);
  EXPECT_EQ(j[1].last_seq, s[1].last_seq);
  EXPECT_EQ(j[1].frame_count, s[1].frame_count);
  EXPECT_NE(j[1].digest, s[1].digest);
  EXPECT_EQ(j[1].max_term, 3u);
  MigManifestMatch m;
  EXPECT_EQ(mig_verify_manifest(j.data(), 3, s.data(), 3, &m), 1);
  // The comparison works in whole windows. Frames 1025 to 1499 are equal in both logs, yet common
  // stops at 1024 and fork names the window's first seq, 1025, not 1500.
  EXPECT_EQ(m.common, 1024u);
  EXPECT_EQ(m.diverged, 1u);
  EXPECT_EQ(m.fork, 1025u);
  EXPECT_EQ(m.resume, 1u);
}

TEST(MigrateManifest, ComparisonCases) {
  MigWindow w1 = folded({{1, 1, 1}, {1024, 1, 2}});
  MigWindow w2 = folded({{1025, 1, 3}, {2048, 1, 4}});
  MigWindow w3 = folded({{2049, 1, 5}, {3000, 1, 6}});
  MigWindow w3_part = folded({{2049, 1, 5}});
  MigWindow w0_low = folded({{500, 1, 9}});
  MigWindow empty{};
  // The source holds no w1, like a log whose oldest frames are gone, so its first window starts at
  // seq 1025.
  const std::vector<MigWindow> source = {w2, w3};
  struct Case {
    const char* what;
    std::vector<MigWindow> joiner;
    // Tells a null pointer from an empty vector, whose data() need not be null.
    bool joiner_null;
    int rc;
    MigManifestMatch want;
  };
  // The result is 1 once a window matches, and matching starts at the joiner's first non-empty
  // window: {w1, w2} gives 0 although w2 is in the source. On a mismatch, fork is the first seq
  // the joiner's window really holds, 500 for w0_low, not its bucket's edge.
  const Case cases[] = {
      {"joiner holds the source's first window", {w2}, false, 1, {2048, 0, 0, 1}},
      {"empty windows are skipped", {empty, w2, empty}, false, 1, {2048, 0, 0, 1}},
      {"a partial last window mismatches", {w2, w3_part}, false, 1, {2048, 1, 2049, 1}},
      {"a joiner below the source's oldest window", {w1, w2}, false, 0, {0, 1, 1, 0}},
      {"a joiner starting below the source at another bucket", {w0_low}, false, 0, {0, 1, 500, 0}},
      {"an empty joiner", {}, false, 0, {0, 0, 0, 0}},
      {"no joiner", {}, true, 0, {0, 0, 0, 0}},
      {"a joiner past the source's tail", {w2, w3, folded({{3001, 1, 7}})}, false, 1, {3000, 1, 3001, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 9 so that a field the call leaves unset shows up, also where the expected value
    // is 0.
    MigManifestMatch m{9, 9, 9, 9};
    EXPECT_EQ(mig_verify_manifest(c.joiner_null ? nullptr : c.joiner.data(), uint32_t(c.joiner.size()), source.data(),
                                  uint32_t(source.size()), &m),
              c.rc);
    EXPECT_EQ(m.common, c.want.common);
    EXPECT_EQ(m.diverged, c.want.diverged);
    EXPECT_EQ(m.fork, c.want.fork);
    EXPECT_EQ(m.resume, c.want.resume);
  }
  // Without a source a non-empty joiner mismatches at its first non-empty window; without either nothing is set.
  std::vector<MigWindow> joiner = {empty, w2};
  MigManifestMatch m{9, 9, 9, 9};
  EXPECT_EQ(mig_verify_manifest(joiner.data(), 2, nullptr, 0, &m), 0);
  EXPECT_EQ(m.diverged, 1u);
  EXPECT_EQ(m.fork, 1025u);
  EXPECT_EQ(m.resume, 0u);
  m = {9, 9, 9, 9};
  EXPECT_EQ(mig_verify_manifest(nullptr, 0, nullptr, 0, &m), 0);
  EXPECT_EQ(m.common + m.diverged + m.fork + m.resume, 0u);
  // These two manifests would match at w2; the 0 comes from the missing result struct.
  EXPECT_EQ(mig_verify_manifest(joiner.data(), 2, source.data(), 2, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The range collector.

TEST(MigrateCollect, ACompleteRangeIsHandedOutAsEntriesAndPayloads) {
  Log log;
  log.write(1, 1200, 4);
  // The range crosses the window edge at 1024, so the collector is not tied to window bounds.
  std::unique_ptr<Collected> c(collect(log.wal.get(), 1000, 1100));
  ASSERT_EQ(c->rc, 0);
  ASSERT_EQ(c->len, 101u * (MIG_FRAME_ENTRY_BYTES + PAYLOAD));
  for (uint64_t i = 0; i < 101; i++) {
    const uint8_t* at = c->buf + i * (MIG_FRAME_ENTRY_BYTES + PAYLOAD);
    MigFrameEntry e;
    mig_frame_entry_decode(at, &e);
    EXPECT_EQ(e.global_seq, 1000 + i);
    EXPECT_EQ(e.term, 4u);
    EXPECT_EQ(e.ledger_id, -2);
    EXPECT_EQ(e.payload_len, PAYLOAD);
    EXPECT_EQ(e.frame_type, WAL_FRAME_TYPE_DATA);
    EXPECT_EQ(e.batch_seq, 1000 + i);
    uint8_t want[PAYLOAD];
    fill_payload(want, PAYLOAD, 0, 1000 + i);
    EXPECT_EQ(memcmp(at + MIG_FRAME_ENTRY_BYTES, want, PAYLOAD), 0);
    // The entry's CRC is the frame's own, the one its window folded.
    uint8_t header[WAL_FRAME_HEADER_SIZE] = {};
    // The header is rebuilt from the values write() used and not read back from the log, so the
    // CRC check is independent of what the collector returned.
    WalFrameHeader h{WAL_FRAME_MAGIC, WAL_FORMAT_VERSION, WAL_FRAME_TYPE_DATA, 0, 1000 + i, -2, 1, PAYLOAD, 4, 0,
                     1000 + i};
    wal_frame_header_encode(&h, header);
    EXPECT_EQ(e.crc, crc32_frame_bytes(header, want, PAYLOAD, nullptr, 0));
  }
  // The bound max_bytes is inclusive; one byte less is refused.
  std::unique_ptr<Collected> exact(collect(log.wal.get(), 1, 10, 10 * (MIG_FRAME_ENTRY_BYTES + PAYLOAD)));
  EXPECT_EQ(exact->rc, 0);
  std::unique_ptr<Collected> over(collect(log.wal.get(), 1, 10, 10 * (MIG_FRAME_ENTRY_BYTES + PAYLOAD) - 1));
  EXPECT_EQ(over->rc, -1);
}

TEST(MigrateCollect, ALogMissingASeqLeavesItsWindowShortAndTheRangeIncomplete) {
  Log log;
  log.write(1, 2048, 1, 1500);
  std::vector<MigWindow> m = log.manifest();
  ASSERT_EQ(m.size(), 2u);
  // The hole shows only in the count and the digest, as the window still runs from 1025 to 2048.
  EXPECT_EQ(m[1].frame_count, 1023u);
  struct Case {
    uint64_t lo, hi;
    int rc;
  };
  // The ranges right up to the hole, 1400 to 1499 and 1501 to 1600, are complete. One that runs
  // past the tail at 2048 or lies wholly beyond it gets the same -3 as one with a hole.
  const Case cases[] = {{1400, 1600, -3}, {1500, 1500, -3}, {1400, 1499, 0},
                        {1501, 1600, 0},  {2000, 2100, -3}, {3000, 3001, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lo);
    std::unique_ptr<Collected> r(collect(log.wal.get(), c.lo, c.hi));
    EXPECT_EQ(r->rc, c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(r->buf, nullptr);
      EXPECT_EQ(r->len, 0u);
    }
  }
}

TEST(MigrateCollect, AFrameWhoseBytesFailTheirCrcIsNotHandedOut) {
  Log log;
  log.write(1, 300, 1);
  // Shows that the range is complete first, so the later -3 can only come from the flipped byte.
  std::unique_ptr<Collected> before(collect(log.wal.get(), 100, 200));
  ASSERT_EQ(before->rc, 0);
  ASSERT_TRUE(log.flip_payload_byte(150));
  std::unique_ptr<Collected> after(collect(log.wal.get(), 100, 200));
  EXPECT_EQ(after->rc, -3);
  EXPECT_EQ(after->buf, nullptr);
  EXPECT_EQ(after->len, 0u);
  // Ends one frame before the damaged one: damage refuses the ranges that contain it, not the rest
  // of the log.
  std::unique_ptr<Collected> below(collect(log.wal.get(), 100, 149));
  EXPECT_EQ(below->rc, 0);
}

// The hook takes a plain function pointer and carries no test context, hence a global counter, set
// back to 0 before each case.
std::atomic<uint64_t> g_frames_seen{0};
void count_frames(WalState*, uint64_t) { g_frames_seen++; }

TEST(MigrateCollect, AReclaimedHeadIsRefusedBeforeAnyFrameIsRead) {
  Log log(16384, 64);  // a few hundred frames span several segments, so the oldest can be reclaimed
  log.write(1, 400, 1);
  wal_reclaim_segments(log.wal.get(), 200);
  // The boundary is read back from the log and not assumed to be the 200 asked for.
  uint64_t through = wal_reclaimed_through(log.wal.get(), 0);
  ASSERT_GT(through, 0u);
  uint64_t oldest = wal_oldest_retained_seq(log.wal.get(), 0);
  ASSERT_EQ(oldest, through + 1);
  // The hook is global and stays set until cleared at the end of the test. An ASSERT between the
  // two would return early and leave it counting in later tests.
  mig_collect_test_frame_hook = count_frames;
  struct Case {
    uint64_t lo;
    int rc;
    bool reads;
  };
  // The range from through to 400 lacks a single seq, its first, and is still refused whole with
  // -2. That code keeps a reclaimed head apart from the -3 of a hole or a damaged frame.
  for (Case c : {Case{1, -2, false}, Case{through, -2, false}, Case{oldest, 0, true}}) {
    SCOPED_TRACE(c.lo);
    g_frames_seen = 0;
    std::unique_ptr<Collected> r(collect(log.wal.get(), c.lo, 400));
    EXPECT_EQ(r->rc, c.rc);
    EXPECT_EQ(g_frames_seen.load() > 0, c.reads);
  }
  mig_collect_test_frame_hook = nullptr;
}

TEST(MigrateCollect, BadArgumentsAreRefusedWithBothOutputsClear) {
  Log log;
  log.write(1, 10, 1);
  struct Case {
    WalState* wal;
    uint64_t lo, hi;
  };
  // No log, a seq of 0 where global seqs start at 1, and a range whose end lies below its start.
  for (Case c : {Case{nullptr, 1, 2}, Case{log.wal.get(), 0, 2}, Case{log.wal.get(), 5, 4}}) {
    std::unique_ptr<Collected> r(collect(c.wal, c.lo, c.hi));
    EXPECT_EQ(r->rc, -1);
    EXPECT_EQ(r->buf, nullptr);
    EXPECT_EQ(r->len, 0u);
  }
  // With one output pointer null, the other must still be cleared, so each starts with a value
  // that is not its cleared one.
  uint64_t len = 7;
  uint8_t* buf = &g_dirty;
  EXPECT_EQ(mig_collect_range_frames(log.wal.get(), 1, 2, 0, nullptr, &len), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(mig_collect_range_frames(log.wal.get(), 1, 2, 0, &buf, nullptr), -1);
  EXPECT_EQ(buf, nullptr);
}

}  // namespace
