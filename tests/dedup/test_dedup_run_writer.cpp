// Run file writer: the byte layout of header, entries, sparse index, body CRC and filter section; order and
// input refusals; duplicate identities; failed syncs unlink the run; a kill before the header leaves zero magic.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_fuse.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup_test_support.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

using dedup_test::TempDir;
using dedup_test::u32;
using dedup_test::u64;

namespace {

// The entry is a pure function of i and seq, so a test can rebuild it for comparison. Entry 256
// starts with the bytes 0, 0, 1, 0 and therefore sorts after entry 255, which ends in 255; a
// little-endian counter would break the ascending order that append requires.
DedupRunEntry make_entry(uint32_t i, uint64_t seq) {
  DedupRunEntry e{};
  // Big-endian counter in the leading bytes keeps memcmp order equal to i order; the tail varies the key hash.
  e.id[0] = uint8_t(i >> 24);
  e.id[1] = uint8_t(i >> 16);
  e.id[2] = uint8_t(i >> 8);
  e.id[3] = uint8_t(i);
  uint64_t mix = dedup_fuse_mix(i, 1);
  memcpy(e.id + 8, &mix, 8);
  memcpy(e.id + 24, &mix, 8);
  terminal_id_pack(seq, i % 8192, &e.terminal_id);
  e.status = uint8_t(i % 7);
  e.phase = PHASE_POSTED;
  return e;
}

// Sequence numbers start at 100 and rise by one per entry, and check_run relies on exactly that
// when it tests the lowest and highest sequence in the header. The number expected is separate
// from n, so a test can make the two disagree.
std::string write_run(const std::string& path, uint32_t n, int mode, uint64_t expected) {
  DedupRunWriter* w = nullptr;
  EXPECT_EQ(dedup_run_writer_open_filter(path.c_str(), expected, mode, &w), 0);
  for (uint32_t i = 0; i < n; i++) {
    DedupRunEntry e = make_entry(i, 100 + i);
    EXPECT_EQ(dedup_run_writer_append(w, &e), 0);
  }
  EXPECT_EQ(dedup_run_writer_count(w), n);
  EXPECT_EQ(dedup_run_writer_finish(w), 0);
  return path;
}

// Checks every structural rule of a written run and that every entry's key passes its block's filter.
void check_run(const std::vector<uint8_t>& f, uint32_t n, bool want_filter, uint8_t width, uint32_t stride) {
  // The smallest run is a 64-byte header followed by the 4-byte body CRC.
  ASSERT_GE(f.size(), 68u);
  EXPECT_EQ(u32(f, 0), DEDUP_RUN_MAGIC);
  EXPECT_EQ(u32(f, 4), 1u);
  EXPECT_EQ(u32(f, 8), n);
  // The sparse index has one entry per 64 entries, rounded up: 64 entries need 1, 65 need 2 and an
  // empty run needs none.
  uint32_t m = (n + 63) / 64;
  EXPECT_EQ(u32(f, 12), m);
  // The header CRC sits in the last four header bytes and covers the 60 before it, so any header
  // field changed later needs a new CRC.
  EXPECT_EQ(u32(f, 60), wal_crc32(f.data(), 60));
  EXPECT_EQ(u32(f, 48), 0u);
  // The body is the entries at 48 bytes each and then the index at 40 bytes each. For 65 entries
  // it ends at 64 + 3120 + 80 = 3264, which is where the body CRC starts.
  size_t body_end = 64 + 48 * size_t(n) + 40 * size_t(m);
  ASSERT_GE(f.size(), body_end + 4);
  EXPECT_EQ(u32(f, body_end), n == 0 ? 0u : wal_crc32(f.data() + 64, body_end - 64));
  if (n > 0) {
    // The header repeats the first 8 bytes of the lowest and the highest identity. As entries are
    // sorted, these are the first and the last entry.
    EXPECT_EQ(memcmp(f.data() + 16, f.data() + 64, 8), 0);
    EXPECT_EQ(memcmp(f.data() + 24, f.data() + 64 + 48 * size_t(n - 1), 8), 0);
    EXPECT_EQ(u64(f, 32), 100u);
    EXPECT_EQ(u64(f, 40), 100u + n - 1);
  } else {
    for (size_t i = 16; i < 48; i++) EXPECT_EQ(f[i], 0) << i;
  }
  // An index entry is the full identity of the first entry in its stride and then a 64-bit offset.
  // The offset counts from the first entry and not from the start of the file, so index entry 1
  // holds 3072.
  for (uint32_t j = 0; j < m; j++) {
    size_t off = 64 + 48 * size_t(n) + 40 * size_t(j);
    EXPECT_EQ(memcmp(f.data() + off, f.data() + 64 + 48 * 64 * size_t(j), 32), 0);
    EXPECT_EQ(u64(f, off + 32), 48u * 64 * j);
  }
  size_t sec = body_end + 4;
  // Without a filter the file ends right after the body CRC, and the zero magic and zero section
  // CRC in the header tell a reader that there is no section.
  if (!want_filter) {
    EXPECT_EQ(f.size(), sec);
    EXPECT_EQ(u32(f, 52), 0u);
    EXPECT_EQ(u32(f, 56), 0u);
    return;
  }
  ASSERT_GE(f.size(), sec + 32);
  EXPECT_EQ(u32(f, 52), DEDUP_FILTER_MAGIC);
  // The section CRC lives in the header and covers the section through to the end of the file, so
  // the final header depends on a section that is already complete.
  EXPECT_EQ(u32(f, 56), wal_crc32(f.data() + sec, f.size() - sec));
  EXPECT_EQ(u32(f, sec), DEDUP_FILTER_MAGIC);
  EXPECT_EQ(u32(f, sec + 4), 1u);
  // A filter block spans stride index entries, and the last block may be short. With 129 entries
  // and a stride of 1 there are 3 index entries and so 3 blocks.
  uint32_t k = u32(f, sec + 8);
  EXPECT_EQ(k, (m + stride - 1) / stride);
  EXPECT_EQ(u32(f, sec + 12), stride);
  EXPECT_EQ(u64(f, sec + 16), f.size() - sec);
  EXPECT_EQ(u32(f, sec + 24), width);
  // The section is a 32-byte head, one 64-byte descriptor per block, and then the fingerprints of
  // all blocks back to back.
  size_t fp_base = sec + 32 + 64 * size_t(k);
  uint64_t running = 0;
  for (uint32_t b = 0; b < k; b++) {
    size_t off = sec + 32 + 64 * size_t(b);
    uint32_t first = b * stride * 64;
    EXPECT_EQ(memcmp(f.data() + off, f.data() + 64 + 48 * size_t(first), 32), 0);
    // The last block takes what is left: 129 keys in blocks of 64 come out as 64, 64 and 1.
    uint32_t keys = std::min(stride * 64, n - first);
    EXPECT_EQ(u32(f, off + 48), keys);
    // The descriptor stores where its fingerprints begin, relative to fp_base. Comparing it with
    // the running sum proves that blocks are packed in order without gaps.
    EXPECT_EQ(u64(f, off + 40), running);
    FuseShape shape{u64(f, off + 32), u32(f, off + 52), u32(f, off + 56), u32(f, off + 60), width};
    ASSERT_EQ(dedup_fuse_shape_valid(&shape), 1) << "block " << b;
    // The seed depends on the block number, counted from one, and on the key of the block's first
    // entry. The same entries therefore give the same seed, and the test can work it out from the
    // file alone.
    uint64_t want_seed = (uint64_t(b) + 1) * 0x9E3779B97F4A7C15ULL ^ dedup_fuse_key(f.data() + 64 + 48 * size_t(first));
    EXPECT_EQ(shape.seed, dedup_fuse_mix(want_seed, 0x6A09E667F3BCC909ULL));  // first attempt succeeded
    const uint8_t* fp = f.data() + fp_base + running;
    // This proves that no stored key is missed, since one false negative would make a lookup
    // report a stored identity as absent. False positives are allowed and are not measured here.
    for (uint32_t i = first; i < first + keys; i++) {
      ASSERT_EQ(dedup_fuse_contains(&shape, fp, dedup_fuse_key(f.data() + 64 + 48 * size_t(i))), 1) << i;
    }
    running += dedup_fuse_fp_bytes(&shape);
  }
  // The file must end with the last fingerprint byte, so trailing bytes fail the check even when
  // the CRC covers them.
  EXPECT_EQ(fp_base + running, f.size());
}

TEST(DedupRunWriter, LayoutTable) {
  TempDir dir;
  struct Case {
    uint32_t n;
    int mode;
    // This decides whether a filter section exists, not how large it is: the row that expects 10
    // and writes 1000 must still produce a filter covering all 1000 keys.
    uint64_t expected;
    bool filter;
  };
  const Case cases[] = {
      {0, 0, 0, false},  // empty: header, body CRC 0, no filter section
      {1, 0, 1, true},    {64, 0, 64, true}, {65, 0, 65, true},
      {65, 2, 65, true},  // 32-bit fingerprints, still "BF16"
      {65, 0, 0, false},  // expecting nothing: no filter section
      {1000, 0, 10, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir.file(("run-" + std::to_string(i++) + ".sst").c_str());
    write_run(path, c.n, c.mode, c.expected);
    std::vector<uint8_t> f;
    ASSERT_TRUE(dedup_test::read_file(path, &f));
    SCOPED_TRACE(c.n);
    check_run(f, c.n, c.filter, c.mode == 2 ? 32 : 16, DEDUP_FILTER_STRIDE);
    if (c.n == 0) {
      EXPECT_EQ(f.size(), 68u);
    }
    // The offset steps over the header, 65 entries, the first index entry of 40 bytes and the
    // 32-byte identity of the second. Entry 64 starts 64 * 48 = 3072 bytes into the entries.
    if (c.n == 65) {
      EXPECT_EQ(u64(f, 64 + 48 * 65 + 40 + 32), 3072u);  // second index entry points at entry 64
    }
  }
}

TEST(DedupRunWriter, BlockBoundaries) {
  TempDir dir;
  // One block holds exactly 131072 entries; one more starts a second block of one key.
  for (uint32_t n : {131072u, 131073u}) {
    // Both sizes use the same path, so the second pass also shows that opening a writer replaces a
    // longer or shorter run already there.
    std::string path = dir.file("big.sst");
    write_run(path, n, 0, n);
    std::vector<uint8_t> f;
    ASSERT_TRUE(dedup_test::read_file(path, &f));
    check_run(f, n, true, 16, DEDUP_FILTER_STRIDE);
  }
  // The stride switch gives small blocks: 1 index entry per block, 64 keys each.
  dedup_run_test_fuse_block_strides(1);
  std::string path = dir.file("small.sst");
  write_run(path, 129, 2, 129);
  // The switch affects writers opened later in the process, so it goes back to 0 as soon as the
  // small run is written. The check needs no switch because it is given the stride as an argument.
  dedup_run_test_fuse_block_strides(0);
  std::vector<uint8_t> f;
  ASSERT_TRUE(dedup_test::read_file(path, &f));
  check_run(f, 129, true, 32, 1);
}

TEST(DedupRunWriter, AppendRefusalsChangeNothing) {
  TempDir dir;
  std::string path = dir.file("r.sst");
  DedupRunWriter* w = nullptr;
  EXPECT_EQ(dedup_run_writer_open_filter(path.c_str(), 10, 1, &w), -1);  // mode 1 does not exist
  EXPECT_EQ(dedup_run_writer_open_filter(nullptr, 10, 0, &w), -1);
  EXPECT_EQ(dedup_run_writer_open_filter(path.c_str(), 10, 0, nullptr), -1);
  EXPECT_EQ(dedup_run_writer_open(dir.file("no/such/dir.sst").c_str(), 10, &w), -1);
  ASSERT_EQ(dedup_run_writer_open(path.c_str(), 10, &w), 0);
  // The identities order as b (3), a (5) and then c (6), so b is refused after a while c is
  // accepted.
  DedupRunEntry a = make_entry(5, 100), b = make_entry(3, 101);
  EXPECT_EQ(dedup_run_writer_append(w, &a), 0);
  EXPECT_EQ(dedup_run_writer_append(w, &a), -1);  // equal
  EXPECT_EQ(dedup_run_writer_append(w, &b), -1);  // smaller
  EXPECT_EQ(dedup_run_writer_append(w, nullptr), -1);
  EXPECT_EQ(dedup_run_writer_append(nullptr, &a), -1);
  // The refused appends must leave neither a count nor a changed last identity behind; c is
  // accepted next, and the finished file holds exactly two entries.
  EXPECT_EQ(dedup_run_writer_count(w), 1u);
  DedupRunEntry c = make_entry(6, 102);
  EXPECT_EQ(dedup_run_writer_append(w, &c), 0);
  ASSERT_EQ(dedup_run_writer_finish(w), 0);
  std::vector<uint8_t> f;
  ASSERT_TRUE(dedup_test::read_file(path, &f));
  EXPECT_EQ(u32(f, 8), 2u);
  EXPECT_EQ(u32(f, 60), wal_crc32(f.data(), 60));
  DedupRunEntry back;
  dedup_run_entry_decode(f.data() + 64, &back);
  EXPECT_EQ(memcmp(&back, &a, sizeof(a)), 0);
  EXPECT_EQ(dedup_run_writer_count(nullptr), 0u);
  dedup_run_writer_abort(nullptr);

  // Opening over the finished run and aborting removes the file, so an abort does not bring back
  // what was at that path before.
  ASSERT_EQ(dedup_run_writer_open(path.c_str(), 10, &w), 0);
  dedup_run_writer_abort(w);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // abort unlinks
}

TEST(DedupRunWriter, TerminalIdPackTable) {
  struct Case {
    uint64_t seq;
    uint32_t index;
    int rc;
  };
  // The sequence takes 51 bits and the index 13, which fills a 64-bit id. The rows sit on both
  // edges: 2^51 - 1 and 8191 fit, while 2^51 and 8192 are refused.
  const Case cases[] = {{0, 0, 0}, {12, 8191, 0}, {(1ULL << 51) - 1, 7, 0}, {1ULL << 51, 0, -1}, {5, 8192, -1}};
  for (const Case& c : cases) {
    // The marker value shows that a refused pack leaves the output untouched.
    uint64_t id = 0xDEAD;
    EXPECT_EQ(terminal_id_pack(c.seq, c.index, &id), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(terminal_id_seq(id), c.seq);
      EXPECT_EQ(terminal_id_index(id), c.index);
    } else {
      EXPECT_EQ(id, 0xDEADu);
    }
  }
  EXPECT_EQ(terminal_id_pack(1, 1, nullptr), -1);
}

// The result field carries the index that ends up in the terminal id, and kind becomes the status
// byte of the run entry. The checks on the decoded entries below depend on both.
PartitionEntry pentry(uint8_t first, uint64_t seq, int32_t index) {
  PartitionEntry e{};
  e.id[0] = first;
  e.seq = seq;
  e.result = index;
  e.kind = 3;
  e.phase = PHASE_VOIDED;
  e.state = PARTITION_SLOT_USED;
  return e;
}

TEST(DedupRunWriter, WriteFromPartitionEntries) {
  TempDir dir;
  std::string path = dir.file("p.sst");
  // The same identity at seq 10 and 12 keeps 12; entries arrive unsorted.
  PartitionEntry in[] = {pentry(9, 30, 1), pentry(4, 10, 2), pentry(4, 12, 5), pentry(1, 20, 8191)};
  // All three outputs start at a value that no correct answer has here, so an output left
  // unwritten is noticed.
  uint64_t written = 99, lo = 99, hi = 99;
  ASSERT_EQ(dedup_run_write_stats(path.c_str(), in, 4, &written, &lo, &hi), 0);
  EXPECT_EQ(written, 3u);
  // The lowest sequence is 12 and not 10, because the older duplicate is dropped before the
  // statistics are taken.
  EXPECT_EQ(lo, 12u);
  EXPECT_EQ(hi, 30u);
  std::vector<uint8_t> f;
  ASSERT_TRUE(dedup_test::read_file(path, &f));
  EXPECT_EQ(u32(f, 8), 3u);
  DedupRunEntry e[3];
  for (int i = 0; i < 3; i++) dedup_run_entry_decode(f.data() + 64 + 48 * i, &e[i]);
  EXPECT_EQ(e[0].id[0], 1);
  EXPECT_EQ(terminal_id_index(e[0].terminal_id), 8191u);
  EXPECT_EQ(e[1].id[0], 4);
  EXPECT_EQ(terminal_id_seq(e[1].terminal_id), 12u);
  EXPECT_EQ(terminal_id_index(e[1].terminal_id), 5u);
  EXPECT_EQ(e[1].status, 3);
  EXPECT_EQ(e[1].phase, PHASE_VOIDED);
  EXPECT_EQ(e[1].reserved0, 0u);
  EXPECT_EQ(e[2].id[0], 9);

  // One bad entry fails the whole call before a file exists.
  std::string bad = dir.file("bad.sst");
  // The three bad entries have an index one too large, a sequence one too large and a negative
  // index.
  for (PartitionEntry b : {pentry(2, 5, 8192), pentry(2, 1ULL << 51, 0), pentry(2, 5, -1)}) {
    // A valid entry comes first, so the call must check the whole input before it creates the
    // file; otherwise a partial run would be left behind.
    PartitionEntry two[] = {pentry(1, 5, 0), b};
    EXPECT_EQ(dedup_run_write_stats(bad.c_str(), two, 2, &written, &lo, &hi), -1);
    EXPECT_EQ(written, 0u);
    EXPECT_NE(access(bad.c_str(), F_OK), 0);
  }
  EXPECT_EQ(dedup_run_write(nullptr, in, 1), -1);
  EXPECT_EQ(dedup_run_write(bad.c_str(), nullptr, 1), -1);
  // A null array is accepted when the count is 0 and gives a valid empty run, whereas the call
  // above with a count of 1 is refused.
  ASSERT_EQ(dedup_run_write(dir.file("empty.sst").c_str(), nullptr, 0), 0);
  ASSERT_TRUE(dedup_test::read_file(dir.file("empty.sst"), &f));
  check_run(f, 0, false, 16, DEDUP_FILTER_STRIDE);
}

std::atomic<int> g_refuse_kind{-1};
// Phase 0 is the call made before the sync, and a nonzero return makes that sync fail. The initial
// kind of -1 matches neither of the kinds used here, so nothing is refused until a test sets one.
int refusing_observer(int, int kind, int phase) { return phase == 0 && kind == g_refuse_kind.load() ? 1 : 0; }

struct CapturedLine {
  int level;
  std::string event;
  std::string message;
};
std::vector<CapturedLine> g_lines;
void capture(int level, const char*, const char* event, const char* message) {
  g_lines.push_back({level, event, message});
}

// A refused file sync or directory sync abandons the run: one ERROR line naming "finish", the file unlinked.
TEST(DedupRunWriter, RefusedSyncAbandonsTheRun) {
  TempDir dir;
  ledger_log_throttle_set_window_ns(0);
  ledger_log_set_capture(capture);
  // The run file is synced with fdatasync and its directory with fsync, so the second round fails
  // after the file itself is already on disk and must still remove it.
  for (int kind : {LEDGER_SYNC_FDATASYNC, LEDGER_SYNC_FSYNC}) {
    g_lines.clear();
    std::string path = dir.file("s.sst");
    // The failure counter covers the whole process and keeps its value between rounds, hence the
    // comparison with a starting value.
    uint64_t before = dedup_run_io_failures_total();
    DedupRunWriter* w = nullptr;
    ASSERT_EQ(dedup_run_writer_open(path.c_str(), 100, &w), 0);
    for (uint32_t i = 0; i < 100; i++) {
      DedupRunEntry e = make_entry(i, 7);
      ASSERT_EQ(dedup_run_writer_append(w, &e), 0);
    }
    // The refusal is armed after the last append, so finish is the step that meets it.
    g_refuse_kind = kind;
    g_ledger_sync_observer = refusing_observer;
    EXPECT_EQ(dedup_run_writer_finish(w), -1);
    // The observer is global. It is removed before the checks so that syncs in later tests go
    // through.
    g_ledger_sync_observer = nullptr;
    g_refuse_kind = -1;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(dedup_run_io_failures_total(), before + 1);
    size_t found = 0;
    for (const auto& l : g_lines) {
      if (l.event == "dedup_run_write_io_failed") {
        found++;
        EXPECT_EQ(l.level, LOG_LEVEL_ERROR);
        EXPECT_NE(l.message.find("[dedup-run] finish of " + path + " failed: "), std::string::npos) << l.message;
        EXPECT_NE(l.message.find("the run is abandoned and never published"), std::string::npos);
      }
    }
    EXPECT_EQ(found, 1u);
  }
  ledger_log_set_capture(nullptr);
}

int g_kill_at_sync = 0;
int killing_observer(int, int kind, int phase) {
  // The kill comes before the file sync is performed, when finish has issued its writes but
  // nothing has forced them to disk.
  if (g_kill_at_sync && kind == LEDGER_SYNC_FDATASYNC && phase == 0) kill(getpid(), SIGKILL);
  return 0;
}

// A writer killed at its file sync: whatever reached the file, its header is either the final one or zero;
// and a writer killed before finish leaves the zero placeholder, which no reader takes for a run.
TEST(DedupRunWriter, KillBeforeTheHeaderLeavesZeroMagic) {
  TempDir dir;
  for (int at_sync : {0, 1}) {
    std::string path = dir.file(at_sync ? "k1.sst" : "k0.sst");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit or a signal, because returning would run the rest of the
    // test program a second time. Its exit codes tell which step went wrong, and the parent prints
    // the status when no signal ended it.
    if (pid == 0) {
      DedupRunWriter* w = nullptr;
      if (dedup_run_writer_open(path.c_str(), 5000, &w) != 0) _exit(2);
      for (uint32_t i = 0; i < 5000; i++) {
        DedupRunEntry e = make_entry(i, 9);
        if (dedup_run_writer_append(w, &e) != 0) _exit(3);
      }
      // SIGKILL cannot be caught, so neither finish nor any cleanup in the process gets to run.
      if (!at_sync) kill(getpid(), SIGKILL);  // mid-run, before finish
      g_kill_at_sync = 1;
      g_ledger_sync_observer = killing_observer;
      dedup_run_writer_finish(w);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    std::vector<uint8_t> f;
    ASSERT_TRUE(dedup_test::read_file(path, &f));
    // Even the writer killed halfway has its 64 placeholder bytes in the file. Data already handed
    // to the kernel outlives the process, which is why the parent can read it.
    ASSERT_GE(f.size(), 64u);
    if (!at_sync) {
      for (size_t i = 0; i < 64; i++) ASSERT_EQ(f[i], 0) << i;
    } else {
      // The header was written before the sync; without a real crash of the machine it is the final one.
      EXPECT_EQ(u32(f, 0), DEDUP_RUN_MAGIC);
      EXPECT_EQ(u32(f, 60), wal_crc32(f.data(), 60));
    }
  }
}

}  // namespace
