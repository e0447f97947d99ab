// A slow log sync under an 8-thread transfer load: with no client bound every write waits it out and none is
// refused; with wal_write_timeout_us set, the clients held past it are answered ERR_WAL_TIMEOUT while their writes
// go on, their retries answer OK or OK_DUPLICATE, every later batch posts, each transfer is posted exactly once
// (before and after a restart) and the WAL never latches. A failed sync (EIO) still latches as before.
#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "transfer_test_support.h"

using namespace xfertest;

namespace {

constexpr uint32_t THREADS = 8;
constexpr uint32_t BATCHES = 16;
constexpr uint32_t BATCH_ITEMS = 4;
constexpr uint64_t STALL_NS = 300ULL * 1000000ULL;
constexpr uint32_t BOUND_US = 50000;

uint64_t debit_of(uint32_t t) { return 100 + t; }
uint64_t credit_of(uint32_t t) { return 200 + t; }
uint64_t amount_of(uint32_t b, uint32_t i) { return 1 + (b * BATCH_ITEMS + i) % 7; }

void nap_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool is_wal_segment(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 4) return false;
  target[n] = 0;
  return strcmp(target + n - 4, ".wal") == 0;
}

// The fault at the sync observer, armed for the next segment sync: a stall of at least STALL_NS, or an EIO. A sync
// of the lane's writer holds the writers of the frames it carries; an inline one is its own writer's, so it also
// lasts until a frame submitted behind it has waited twice the bound: writers are held by it, not by luck.
enum : int { FAULT_NONE = 0, FAULT_STALL = 1, FAULT_EIO = 2 };
std::atomic<int> g_fault{FAULT_NONE};
std::atomic<WalState*> g_wal{nullptr};
std::atomic<int> g_faults_hit{0};

uint64_t lane0_submits() {
  WalMetrics m;
  wal_get_metrics(g_wal.load(), &m);
  return m.lane_submits[0];
}

int fault_hook(int fd, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE || g_fault.load() == FAULT_NONE || !is_wal_segment(fd)) return 0;
  int fault = g_fault.exchange(FAULT_NONE);
  if (fault == FAULT_NONE) return 0;
  g_faults_hit.fetch_add(1);
  if (fault == FAULT_EIO) return 1;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  bool writer_thread = strncmp(name, "odb-wal-", 8) == 0;
  uint64_t submits = lane0_submits();
  uint64_t start = ledger_mono_ns();
  uint64_t first_behind = 0;
  for (int i = 0; i < 400; i++) {  // at most 2 s
    uint64_t now = ledger_mono_ns();
    if (first_behind == 0 && lane0_submits() > submits) first_behind = now;
    bool held_behind = first_behind != 0 && now - first_behind >= 2 * uint64_t(BOUND_US) * 1000;
    if (now - start >= STALL_NS && (writer_thread || held_behind)) break;
    nap_ms(5);
  }
  return 0;
}

bool unhealthy(WalState* wal, uint32_t* status = nullptr) {
  WalMetrics m;
  wal_get_metrics(wal, &m);
  if (status != nullptr) *status = m.unhealthy_status;
  return m.unhealthy != 0;
}

struct HookReset {
  ~HookReset() {
    g_fault = FAULT_NONE;
    waltest::set_sync_hook(nullptr);
  }
};

uint32_t g_bound_us = 0;
void set_bound(NodeConfig* c) { c->wal_write_timeout_us = g_bound_us; }

struct Load {
  std::atomic<uint32_t> batches_done{0};
  std::atomic<uint32_t> answered_13{0};
  std::atomic<uint32_t> retries{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    failures.push_back(what);
  }
};

// Posts BATCHES batches; a batch with retryable answers (13 while its frame is out, 10 while the first attempt is
// still in flight) is sent again with the same ids until every item is final.
void worker(uint32_t t, LedgerEngine* e, Load* load) {
  for (uint32_t b = 0; b < BATCHES; b++) {
    std::vector<TransferRequest> reqs;
    for (uint32_t i = 0; i < BATCH_ITEMS; i++) {
      std::string txn = "w" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i);
      reqs.push_back(req(txn, debit_of(t), credit_of(t), amount_of(b, i)));
    }
    bool final = false;
    for (int attempt = 0; attempt < 1000 && !final; attempt++) {
      std::vector<TransferResult> res(BATCH_ITEMS);
      std::vector<uint32_t> st(BATCH_ITEMS, 0x7FFFFFFF);
      engine_transfer_batch(e, reqs.data(), BATCH_ITEMS, res.data(), st.data());
      final = true;
      for (uint32_t i = 0; i < BATCH_ITEMS; i++) {
        if (st[i] == OK || st[i] == OK_DUPLICATE) continue;
        final = false;
        if (st[i] == ERR_WAL_TIMEOUT) {
          load->answered_13.fetch_add(1);
        } else if (st[i] != ERR_WRONG_PHASE) {
          load->fail("thread " + std::to_string(t) + " batch " + std::to_string(b) + " item " + std::to_string(i) +
                     " answered " + std::to_string(st[i]));
          return;
        }
      }
      if (!final) {
        load->retries.fetch_add(1);
        nap_ms(2);
      }
    }
    if (!final) {
      load->fail("thread " + std::to_string(t) + " batch " + std::to_string(b) + " never became final");
      return;
    }
    load->batches_done.fetch_add(1);
  }
}

// Every account moved exactly the acknowledged sums: each transfer posted once.
void expect_posted_once(TransferEngine& te) {
  for (uint32_t t = 0; t < THREADS; t++) {
    int64_t sum = 0;
    for (uint32_t b = 0; b < BATCHES; b++)
      for (uint32_t i = 0; i < BATCH_ITEMS; i++) sum += int64_t(amount_of(b, i));
    EXPECT_EQ(te.net(credit_of(t)), sum) << "credit account of thread " << t;
    EXPECT_EQ(te.net(debit_of(t)), -sum) << "debit account of thread " << t;
  }
}

struct StallRun {
  uint32_t answered_13 = 0;
  uint32_t retries = 0;
};

StallRun run_stalled_load(uint32_t bound_us) {
  HookReset reset;
  TempDir dir;
  g_bound_us = bound_us;
  EngineOptions o;
  o.tweak = set_bound;
  StallRun out;
  {
    TransferEngine te(o, dir.path);
    for (uint32_t t = 0; t < THREADS; t++) {
      te.account(debit_of(t));
      te.account(credit_of(t));
    }
    g_wal = te.w();
    g_faults_hit = 0;
    waltest::set_sync_hook(fault_hook);
    Load load;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++) threads.emplace_back(worker, t, te.e(), &load);
    // Armed once every writer is under way, so the stall holds writers of several threads.
    for (int i = 0; i < 2000 && load.batches_done.load() < THREADS * 2; i++) nap_ms(1);
    g_fault = FAULT_STALL;
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, g_faults_hit.load()) << "the stall never happened";
    for (const std::string& f : load.failures) ADD_FAILURE() << f;
    EXPECT_EQ(load.batches_done.load(), THREADS * BATCHES);
    EXPECT_FALSE(unhealthy(te.w())) << "a slow sync latched the WAL";
    EXPECT_EQ(0, engine_halted(te.e()));
    expect_posted_once(te);
    out.answered_13 = load.answered_13.load();
    out.retries = load.retries.load();
  }
  // Nothing acknowledged was lost and nothing is applied twice on replay.
  TransferEngine again(o, dir.path);
  expect_posted_once(again);
  return out;
}

TEST(TransferWriteBound, ASlowSyncDelaysWritersWithoutABoundAndRefusesNone) {
  StallRun r = run_stalled_load(0);
  EXPECT_EQ(0u, r.answered_13);
  EXPECT_EQ(0u, r.retries) << "every batch posts at its first attempt";
}

TEST(TransferWriteBound, WritersHeldPastTheBoundAreAnswered13AndTheirWritesGoOn) {
  StallRun r = run_stalled_load(BOUND_US);
  EXPECT_GE(r.answered_13, 1u) << "no writer was held past the bound";
}

TEST(TransferWriteBound, AFailedSyncStillLatches) {
  HookReset reset;
  g_bound_us = BOUND_US;
  EngineOptions o;
  o.tweak = set_bound;
  TransferEngine te(o);
  te.account(1);
  te.account(2);
  ASSERT_EQ(uint32_t(OK), post(te.e(), req("before", 1, 2, 5)).status);
  g_wal = te.w();
  g_faults_hit = 0;
  waltest::set_sync_hook(fault_hook);
  g_fault = FAULT_EIO;
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), post(te.e(), req("failed", 1, 2, 7)).status);
  EXPECT_EQ(1, g_faults_hit.load());
  uint32_t latched = 0;
  EXPECT_TRUE(unhealthy(te.w(), &latched));
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), latched);
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), post(te.e(), req("after", 1, 2, 9)).status);
  EXPECT_EQ(te.net(2), 5);
}

}  // namespace
