// A roll made by an append that hands its write-back to its caller: the seal of the segment it left and the
// top-up of the spares wait for the caller, outside the append lock. Until then that segment takes no append,
// a record sync still covers it and a purge seals it rather than stop at it; a close seals it, and a boot after a
// crash (or a power loss cutting every file to its last sync, killed at any sync of the sealing thread) re-seals
// it from the records it holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>

#include "segment_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

constexpr uint32_t ROLL = 10;  // a segment rolls once its next slot reaches 10: 9 records a segment

class SegmentRoll : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    captured_events().clear();
    ledger_log_set_capture(capture_event);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
  }
  ScratchDir scratch;
};

// Appends records[from, from + k) as one handed-off append: 0 or the append's code.
int append_handed(SegmentDirectory* d, const std::vector<TxnSegmentRecord>& records, uint32_t from, uint32_t k,
                  SegmentWriteback* handed) {
  std::vector<const TxnSegmentRecord*> pointers;
  for (uint32_t i = 0; i < k; i++)
    pointers.push_back(&records[from + i]);
  std::vector<uint64_t> ids(k);
  std::vector<uint32_t> slots(k);
  return segment_write_txn_gather_deferred(d, pointers.data(), k, ids.data(), slots.data(), handed);
}

SegmentHeaderFields header_of(const std::string& path) {
  SegmentFileHeader h{};
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, h.bytes, SEGMENT_HEADER_BYTES, 0), ssize_t(SEGMENT_HEADER_BYTES));
  close(fd);
  SegmentHeaderFields f{};
  segment_header_decode(&h, &f);
  return f;
}

// Every record the directory holds, in order (one page, larger than any test here writes).
std::vector<TxnSegmentRecord> all_records(SegmentDirectory* d) {
  std::vector<TxnSegmentRecord> page(1024);
  uint32_t got = 0;
  EXPECT_EQ(segment_scan_all(d, 0, 0, 0, uint32_t(page.size()), page.data(), &got), 0);
  EXPECT_LT(got, page.size()) << "the page was filled: records may lie beyond it";
  page.resize(got);
  return page;
}

void expect_records(SegmentDirectory* d, const std::vector<TxnSegmentRecord>& want) {
  std::vector<TxnSegmentRecord> got = all_records(d);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_TRUE(same_record(got[i], want[i])) << "record " << i;
}

TEST_F(SegmentRoll, TheSealOfTheSegmentLeftWaitsForTheCallerAndARecordSyncStillCoversIt) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, ROLL), 0);
  ASSERT_EQ(d.scan(), 0);
  std::vector<TxnSegmentRecord> recs = records_from(1, 12);
  SegmentWriteback handed;
  ASSERT_EQ(append_handed(d.get(), recs, 0, 9, &handed), 0);
  EXPECT_EQ(handed.seal_segment_id, 0u);
  EXPECT_EQ(handed.top_up, 0);
  ASSERT_EQ(append_handed(d.get(), recs, 9, 3, &handed), 0);
  EXPECT_EQ(handed.seal_segment_id, 1u);
  EXPECT_EQ(handed.top_up, 1);
  ASSERT_EQ(d->count, 2u) << "no spare prepared on the append path";
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u);

  EXPECT_FALSE(d->table[0].not_appendable);
  EXPECT_EQ(header_of(scratch.file(1)).highest_seq, 0u) << "the header on disk stays active";
  EXPECT_EQ(file_size(scratch.file(1)), off_t(SEGMENT_FILE_BYTES));
  expect_records(d.get(), recs);
  EXPECT_EQ(segment_dir_sync_records(d.get()), 0);
  EXPECT_EQ(d->sync_segments, 2u) << "a recovery mark syncs the segment left unsealed too";

  segment_dir_writeback(d.get(), &handed);
  EXPECT_TRUE(d->table[0].not_appendable);
  SegmentHeaderFields sealed = header_of(scratch.file(1));
  EXPECT_EQ(sealed.count, 9u);
  EXPECT_EQ(sealed.lowest_seq, 1u);
  EXPECT_EQ(sealed.highest_seq, 9u);
  EXPECT_EQ(file_size(scratch.file(1)), off_t(10 * SEGMENT_SLOT_BYTES));
  EXPECT_EQ(d->count, 3u) << "the spares topped up again";
  expect_records(d.get(), recs);
  segment_dir_writeback(d.get(), &handed);  // run twice: the seal and the top-up are done already
  EXPECT_EQ(d->count, 3u);
  EXPECT_FALSE(saw_event("segment_seal_writeback_failed"));
}

// A purge that comes before the caller seals the segment itself and purges past it; the caller's late seal then
// finds nothing to do.
TEST_F(SegmentRoll, APurgeBeforeTheHandedSealSealsTheSegmentAndPurgesPastIt) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, ROLL), 0);
  ASSERT_EQ(d.scan(), 0);
  std::vector<TxnSegmentRecord> recs = records_from(1, 12);
  SegmentWriteback first, handed;
  ASSERT_EQ(append_handed(d.get(), recs, 0, 9, &first), 0);
  ASSERT_EQ(append_handed(d.get(), recs, 9, 3, &handed), 0);
  ASSERT_EQ(handed.seal_segment_id, 1u);
  auto accept_all = [](void*, const SegmentPurgeCandidate*) { return 1; };
  SegmentPurgeResult res;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_all, nullptr, &res), 0);
  EXPECT_EQ(res.purged, 1u);
  EXPECT_EQ(res.blocking_id, 0u);
  segment_dir_writeback(d.get(), &handed);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u);
  expect_records(d.get(), std::vector<TxnSegmentRecord>(recs.begin() + 9, recs.end()));
}

// The seal never ran: a close seals the segment; a crash leaves it for the next boot, which re-seals it.
TEST_F(SegmentRoll, ASegmentLeftUnsealedIsSealedByTheCloseOrTheNextBoot) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "close");
    ScratchDir dir;
    std::vector<TxnSegmentRecord> recs = records_from(1, 12);
    {
      OpenDir d;
      ASSERT_EQ(d.init(dir.seg(), 64, 2, ROLL), 0);
      ASSERT_EQ(d.scan(), 0);
      SegmentWriteback first, handed;
      ASSERT_EQ(append_handed(d.get(), recs, 0, 9, &first), 0);
      ASSERT_EQ(append_handed(d.get(), recs, 9, 3, &handed), 0);
      ASSERT_EQ(handed.seal_segment_id, 1u);
      if (crash) d.crash();
    }
    EXPECT_EQ(header_of(dir.file(1)).highest_seq, crash ? 0u : 9u);
    captured_events().clear();
    OpenDir d;
    ASSERT_EQ(d.init(dir.seg(), 64, 2, ROLL), 0);
    ASSERT_EQ(d.scan(), 0);
    EXPECT_EQ(saw_event("segment_boot_reseal"), crash);
    EXPECT_TRUE(d->table[0].not_appendable);
    EXPECT_EQ(file_size(dir.file(1)), off_t(10 * SEGMENT_SLOT_BYTES));
    EXPECT_EQ(d->table[1].not_appendable, crash ? 0 : 1) << "a close seals the append target too";
    expect_records(d.get(), recs);
  }
}

// A power loss may keep the next segment's activation and none of the records after it: that segment is then the
// empty append target, and the one before it, unsealed with records, is re-sealed at boot all the same.
TEST_F(SegmentRoll, BootReSealsAnUnsealedSegmentFollowedByAnEmptyAppendTarget) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  std::vector<TxnSegmentRecord> recs = records_from(1, 3);
  write_segment_file(scratch.file(1), 1, recs, false);
  write_segment_file(scratch.file(2), 2, {}, false, SEGMENT_VERSION, off_t(SEGMENT_FILE_BYTES));
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_TRUE(saw_event("segment_boot_reseal"));
  EXPECT_TRUE(d->table[0].not_appendable);
  EXPECT_EQ(header_of(scratch.file(1)).highest_seq, 3u);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u);
  expect_records(d.get(), recs);
}

// --- Power loss at a sync of the thread that runs the handed-off seals and top-ups.

constexpr uint32_t CRASH_APPEND = 4;    // records an append
constexpr uint32_t CRASH_APPENDS = 90;  // about 40 rolls

thread_local bool t_sealing_thread = false;
std::atomic<int64_t> g_sealer_countdown{-1};
std::atomic<int> g_sealer_phase{0};

int kill_at_sealer_sync(int, int, int phase) {
  if (t_sealing_thread && phase == g_sealer_phase.load() && g_sealer_countdown.fetch_sub(1) == 0) {
    kill(getpid(), SIGKILL);
  }
  return 0;
}

// The handed-off write-backs, run in order on a thread of their own as the engine does.
struct Sealer {
  SegmentDirectory* dir;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SegmentWriteback> queue;
  std::thread thread;
  explicit Sealer(SegmentDirectory* d) : dir(d) {
    thread = std::thread([this] {
      t_sealing_thread = true;
      for (;;) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        SegmentWriteback w = queue.front();
        queue.pop_front();
        lock.unlock();
        segment_dir_writeback(dir, &w);
      }
    });
  }
  void hand(const SegmentWriteback& w) {
    std::lock_guard<std::mutex> lock(mu);
    queue.push_back(w);
    cv.notify_one();
  }
};

// Appends, hands every write-back to the sealer, and after every other append syncs the records and tells the
// parent how many appends are durable. Killed at the chosen sync of the sealer.
[[noreturn]] void crash_child(const std::string& seg, int fd, int64_t countdown, int phase, waltest::PowerLoss& loss) {
  loss.arm_child();
  static OpenDir d;
  if (d.init(seg, 64, 2, ROLL) != 0 || d.scan() != 0) _exit(2);
  g_sealer_phase = phase;
  g_sealer_countdown = countdown;
  waltest::set_sync_hook(kill_at_sealer_sync);
  static Sealer sealer(d.get());
  std::vector<TxnSegmentRecord> recs = records_from(1, CRASH_APPEND * CRASH_APPENDS);
  for (uint32_t a = 0; a < CRASH_APPENDS; a++) {
    SegmentWriteback handed;
    if (append_handed(d.get(), recs, a * CRASH_APPEND, CRASH_APPEND, &handed) != 0) _exit(4);
    sealer.hand(handed);
    if (a % 2 == 0) continue;  // a record sync every other append: a roll may leave records it has not covered
    if (segment_dir_sync_records(d.get()) != 0) _exit(5);
    uint32_t durable = a + 1;
    if (write(fd, &durable, sizeof durable) != ssize_t(sizeof durable)) _exit(6);
    usleep(500);  // room for the sealer between appends, as between batches
  }
  sleep(5);  // the kill comes from the sealer's last syncs
  _exit(3);
}

TEST_F(SegmentRoll, APowerLossAtAnySyncOfTheSealingThreadKeepsEveryDurableRecordAndLeavesNothingUnsealed) {
  struct Case {
    int64_t countdown;  // syncs of that phase the sealer completes first
    int phase;          // 0 just before a sync, 1 just after one succeeded
  };
  // A seal syncs its last window, its header and its cut, and a top-up the new spare's header: the first eight
  // syncs of each phase cover the first two rolls' work whole, the last two fall in later rolls.
  std::vector<Case> cases;
  for (int phase : {0, 1}) {
    for (int64_t countdown = 0; countdown < 8; countdown++)
      cases.push_back({countdown, phase});
  }
  cases.push_back({17, 0});
  cases.push_back({30, 1});
  int resealed = 0;  // cases killed before a seal's header was written: the boot re-sealed the segment
  for (const Case& c : cases) {
    SCOPED_TRACE("countdown " + std::to_string(c.countdown) + " phase " + std::to_string(c.phase));
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.seg().c_str(), 0755), 0);
    waltest::PowerLoss loss(dir.path);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      crash_child(dir.seg(), fds[1], c.countdown, c.phase, loss);
    }
    close(fds[1]);
    uint32_t durable = 0, got = 0;
    while (read(fds[0], &got, sizeof got) == ssize_t(sizeof got))
      durable = got;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    ASSERT_GT(durable, 0u);
    loss.apply();

    captured_events().clear();
    OpenDir d;
    ASSERT_EQ(d.init(dir.seg(), 64, 2, ROLL), 0);
    ASSERT_EQ(d.scan(), 0);
    resealed += saw_event("segment_boot_reseal") ? 1 : 0;
    std::vector<TxnSegmentRecord> want = records_from(1, CRASH_APPEND * CRASH_APPENDS);
    std::vector<TxnSegmentRecord> held = all_records(d.get());
    ASSERT_GE(held.size(), size_t(durable) * CRASH_APPEND) << "a durable append was lost";
    for (size_t i = 0; i < held.size(); i++)
      ASSERT_TRUE(same_record(held[i], want[i])) << "record " << i;
    uint32_t a = d->active_index.load();
    for (uint32_t i = 0; i < d->count; i++) {
      if (i == a || d->table[i].count.load() == 0) continue;
      EXPECT_TRUE(d->table[i].not_appendable) << "segment " << i;
    }
    EXPECT_EQ(segment_dir_sync_records(d.get()), 0);
  }
  EXPECT_GE(resealed, 2);
}

}  // namespace
