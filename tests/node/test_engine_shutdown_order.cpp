// The shutdown against a thread that is inside a service when the shutdown reaches that service's free: the TTL
// reaper held in its hand-over of an expired hold to the coverage indexer (ring taken, slot not yet written) while
// the shutdown runs, on a fresh engine each round. The reaper must be joined before the indexer's rings are freed;
// under ASan a free that comes first is a heap-use-after-free in the reaper's write.
#include <pthread.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "apply/ledger_query_emit.h"
#include "dedup/ledger_dedup_coverage_indexer.h"
#include "engine/engine_start_test_support.h"
#include "engine/transfer_test_support.h"

using namespace starttest;
using namespace xfertest;

namespace {

constexpr auto HOLD_BOUND = std::chrono::seconds(20);  // a held reaper is let go by the shutdown long before this

// One reaper push held until the shutdown reaches its reaper phase. Pushes from other threads, and reaper pushes
// before the test armed the gate (while its own thread may still need the locks a held reaper keeps), pass.
struct ReaperGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool held = false;
  bool released = false;
  bool timed_out = false;
  int reaper_pushes = 0;
};

ReaperGate* g_gate = nullptr;

bool on_reaper_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return strcmp(name, "odb-ttl") == 0;
}

void hold_reaper_push(void* ctx) {
  auto* g = static_cast<ReaperGate*>(ctx);
  if (g == nullptr || !on_reaper_thread()) return;
  std::unique_lock<std::mutex> lock(g->mutex);
  g->reaper_pushes++;
  if (!g->armed || g->held) return;
  g->held = true;
  g->cv.notify_all();
  if (!g->cv.wait_for(lock, HOLD_BOUND, [&] { return g->released; })) g->timed_out = true;
}

// Lets the reaper go as the shutdown turns to it: everything the shutdown frees before stopping the reaper is freed
// by then.
void release_at_reaper_phase(int kind, const char* name) {
  observe(kind, name);
  ReaperGate* g = g_gate;
  if (kind != 1 || g == nullptr || strcmp(name, "ttl_reaper") != 0) return;
  std::lock_guard<std::mutex> lock(g->mutex);
  g->released = true;
  g->cv.notify_all();
}

void expiring_config(NodeConfig* c) {
  snprintf(c->dedup_backend, sizeof(c->dedup_backend), "%s", "run");
  c->dedup_hot_target_entries = 1000;  // with the single lane and the WAL index on: the coverage indexer runs
  // The evictor's cycles take the partition locks the held reaper keeps: it stays in its start delay.
  c->dedup_evict_start_delay_ms = 600000;
  c->reserve_expiry_interval_ns = 1000000;
}

// One round on a fresh engine: holds that expire while it runs, the reaper held inside the indexer, then the
// shutdown. False when every hold expired before the gate was armed (the caller retries with a longer time to live).
bool shutdown_with_reaper_inside_the_indexer(uint64_t ttl_ns) {
  ReaperGate gate;  // outlives the engine, whose threads may still be inside the hook until they are joined
  EngineOptions o;
  o.tweak = expiring_config;
  TransferEngine te(o);
  EXPECT_TRUE(te.real);
  LedgerEngine* e = te.e();
  te.account(1);
  te.account(2);
  LedgerRecord ledger{};
  ledger.ledger_id = LEDGER;
  ledger.currency = CURRENCY;
  ledger.active = 1;
  uint32_t id_out = 0;
  EXPECT_EQ(ledger_directory_create_exact(&e->ledgers, &ledger, &id_out), OK);
  EXPECT_EQ(ledger_directory_set_expiry(&e->ledgers, LEDGER, ttl_ns), OK);
  EXPECT_EQ(ledger_start(e), 0);
  EXPECT_EQ(e->dedup_index.active.load(), 1u);
  EXPECT_NE(e->dedup_index.ring, nullptr) << "the coverage indexer runs";
  // The emitter would walk the held expiry frame and wait on the partition lock the reaper keeps: it stands still
  // as it does during a snapshot install.
  engine_query_emit_set_install_active(e, 1);

  g_gate = &gate;
  dedup_index_test_set_push_hook(hold_reaper_push, &gate);
  constexpr int HOLDS = 4;
  for (int i = 0; i < HOLDS; i++) {
    TransferRequest r = req("hold-" + std::to_string(i), 1, 2, 10);
    TransferResult result{};
    EXPECT_EQ(engine_reserve(e, &r, &result), OK);
  }
  bool held;
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.armed = true;
    gate.cv.wait_for(lock, std::chrono::nanoseconds(ttl_ns) + HOLD_BOUND,
                     [&] { return gate.held || gate.reaper_pushes >= HOLDS; });
    held = gate.held;
  }
  if (held) ledger_shutdown(e);
  dedup_index_test_set_push_hook(nullptr, nullptr);
  g_gate = nullptr;
  if (!held) return false;
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_TRUE(gate.released) << "the shutdown reached its reaper phase";
  EXPECT_FALSE(gate.timed_out) << "the reaper was let go by the shutdown, not by the bound";
  EXPECT_GE(e->dedup_index.counters.pushed.load(), 1u) << "the held push landed in a live ring";
  EXPECT_EQ(e->dedup_index.ring, nullptr) << "freed once the reaper was joined";
  return true;
}

}  // namespace

TEST(EngineShutdownOrder, AnExpiryThreadInsideTheCoverageIndexerIsJoinedBeforeTheIndexerIsFreed) {
  SeamGuard seams;
  g_engine_lifecycle_observer.store(release_at_reaper_phase);
  constexpr int ROUNDS = 3;
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The holds must still be open when the gate is armed; a round whose holds all expired first is run again on
    // a fresh engine with twice the time to live (bounded).
    bool held = false;
    for (uint64_t ttl_ms = 100; !held && ttl_ms <= 6400; ttl_ms *= 2)
      held = shutdown_with_reaper_inside_the_indexer(ttl_ms * 1000000ULL);
    ASSERT_TRUE(held) << "the reaper never expired a hold after the gate was armed";
  }
}
