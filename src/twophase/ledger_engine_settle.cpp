// Settle order of committed frames, the throttled uncommitted-effect anomaly report and the per-thread answer map of
// account snapshots.
// Invariant: with one WAL lane a frame settles only after the frame before it is settled or applied, or the node is
// marked degraded (once, sticky); the answer map never serves a slot of an older generation.
// Called by the batch and group paths after their frame is durable.
#include <immintrin.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ledger_engine_phase_timing.h"
#include "foundation/ledger_assert.h"
#include "foundation/ledger_log.h"
#include "twophase/ledger_engine_transfer_internal.h"

namespace {

constexpr uint32_t ANSWER_MAP_MAX_SLOTS = 1048576;
constexpr uint32_t ANSWER_MAP_MIN_SLOTS = 16;

struct AnswerSlot {
  uint64_t key;  // account record address
  uint32_t generation;
  uint32_t reserved;
  AccountRecord snapshot;
};

struct AnswerPool {
  AnswerSlot* table;
  uint32_t capacity;
  uint32_t generation;
};

// Per thread: each thread's answer pool hangs off this one process key, freed as the thread exits.
pthread_key_t g_ans_pool_key;
pthread_once_t g_ans_pool_once = PTHREAD_ONCE_INIT;
bool g_ans_pool_key_ok = false;

void ans_pool_free(void* p) {
  AnswerPool* pool = static_cast<AnswerPool*>(p);
  if (pool == nullptr) return;
  free(pool->table);
  free(pool);
}

void ans_pool_key_create() { g_ans_pool_key_ok = pthread_key_create(&g_ans_pool_key, ans_pool_free) == 0; }

AnswerPool* thread_pool() {
  pthread_once(&g_ans_pool_once, ans_pool_key_create);
  if (!g_ans_pool_key_ok) return nullptr;
  AnswerPool* pool = static_cast<AnswerPool*>(pthread_getspecific(g_ans_pool_key));
  if (pool != nullptr) return pool;
  pool = static_cast<AnswerPool*>(calloc(1, sizeof(AnswerPool)));
  if (pool == nullptr) return nullptr;
  if (pthread_setspecific(g_ans_pool_key, pool) != 0) {
    free(pool);
    return nullptr;
  }
  return pool;
}

int ans_fallback(LedgerEngine* engine) {
  if (engine != nullptr) engine->write.counters.answer_map_fallbacks.fetch_add(1);
  engine_unc_note_anomaly(engine, "answer_map_fallback");
  return -1;
}

}  // namespace

int engine_unc_settle_turn_ready(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq <= 1) return 1;
  EngineWritePath& w = engine->write;
  if (w.settle_order_enforced.load(std::memory_order_acquire) == 0) return 1;
  if (w.settle_degraded.load(std::memory_order_acquire) != 0) return 1;
  return engine_settled_through(engine, seq - 1) != 0 ? 1 : 0;
}

void engine_unc_settle_turn(LedgerEngine* engine, uint64_t seq) {
  if (engine_unc_settle_turn_ready(engine, seq) != 0) return;
  EngineWritePath& w = engine->write;
  w.counters.unc_settle_waits.fetch_add(1, std::memory_order_relaxed);
  uint64_t start = ledger_mono_ns();
  uint64_t deadline = start + ENGINE_SETTLE_TURN_DEADLINE_NS;
  // A short spin covers a hand-off already under way; after it the waiter sleeps until the frame before it
  // settles (or is applied) and its settler wakes it, a halt wakes it, or the deadline passes.
  bool reached = false;
  for (uint32_t round = 0; round < 64 && !reached; round++) {
    reached = engine_settled_through(engine, seq - 1) != 0;
    if (!reached) _mm_pause();
  }
  if (!reached && engine_halted(engine) == 0 && engine_settled_wait_until(engine, seq - 1, deadline) == 0 &&
      engine_halted(engine) == 0) {
    w.counters.unc_settle_order_timeouts.fetch_add(1, std::memory_order_relaxed);
    uint8_t expected = 0;
    if (w.settle_degraded.compare_exchange_strong(expected, 1)) {
      ledger_log_message(LOG_LEVEL_ERROR, "core", "settle_order_degraded",
                         "[core] frame %llu waited %u ms for frame %llu to be marked applied and gave up: reads on "
                         "this node may no longer be a committed log prefix. The node leaves the readiness pool "
                         "and stops waiting until restart (unc_settle_degraded=1; applied watermark at %llu)\n",
                         (unsigned long long)seq, unsigned(ENGINE_SETTLE_TURN_DEADLINE_NS / 1000000ULL),
                         (unsigned long long)(seq - 1), (unsigned long long)engine->applied.applied_seq.load());
    }
  }
  uint64_t waited_ns = ledger_mono_ns() - start;
  w.counters.unc_settle_wait_ns_total.fetch_add(waited_ns, std::memory_order_relaxed);
  engine_phase_turn_wait_add(waited_ns);
  // The frame settles in order: the one before it is settled or applied, or the node has said (sticky) that it
  // no longer waits. Both watermarks only rise and both latches stay set, so this holds whichever way it ended.
  LEDGER_ASSERT(engine_settled_through(engine, seq - 1) != 0 ||
                w.settle_degraded.load(std::memory_order_acquire) != 0 || engine_halted(engine) != 0);
}

void engine_unc_note_anomaly(LedgerEngine* engine, const char* what) {
  if (engine != nullptr) {
    std::atomic<uint64_t>& last_warn = engine->write.counters.unc_anomaly_warn_ns;
    uint64_t now = ledger_mono_ns();
    uint64_t last = last_warn.load();
    if (last != 0 && now - last < 1000000000ULL) return;
    if (!last_warn.compare_exchange_strong(last, now)) return;
  }
  uint64_t reserve_failed = engine != nullptr ? engine->write.counters.unc_reserve_failed.load() : 0;
  uint64_t retire_missing = engine != nullptr ? engine->write.counters.unc_retire_missing.load() : 0;
  uint64_t timeouts = engine != nullptr ? engine->write.counters.unc_settle_order_timeouts.load() : 0;
  ledger_log_message(LOG_LEVEL_WARN, "core", "uncommitted_anomaly",
                     "[core] uncommitted-effect accounting anomaly (%s): reserve_failed=%llu retire_missing=%llu "
                     "settle_order_timeouts=%llu\n",
                     what != nullptr ? what : "?", (unsigned long long)reserve_failed,
                     (unsigned long long)retire_missing, (unsigned long long)timeouts);
}

int engine_ans_map_init(LedgerEngine* engine, AnswerMap* map, uint32_t n) {
  if (map == nullptr) return -1;
  memset(map, 0, sizeof(*map));
  AnswerPool* pool = thread_pool();
  if (pool == nullptr) return ans_fallback(engine);
  uint64_t want = uint64_t(n) * 2;
  uint32_t capacity = ANSWER_MAP_MIN_SLOTS;
  while (capacity < want && capacity < ANSWER_MAP_MAX_SLOTS)
    capacity <<= 1;
  if (pool->table != nullptr && pool->capacity >= capacity) {
    if (++pool->generation == 0) {
      memset(pool->table, 0, size_t(pool->capacity) * sizeof(AnswerSlot));
      pool->generation = 1;
    }
  } else {
    AnswerSlot* table = static_cast<AnswerSlot*>(calloc(capacity, sizeof(AnswerSlot)));
    if (table == nullptr) return ans_fallback(engine);
    free(pool->table);
    pool->table = table;
    pool->capacity = capacity;
    pool->generation = 1;
  }
  map->table = pool->table;
  map->capacity = pool->capacity;
  map->generation = pool->generation;
  // Lookups mask with capacity - 1, and a zeroed slot (generation 0) must never pass for one of this batch.
  LEDGER_ASSERT(map->capacity >= ANSWER_MAP_MIN_SLOTS && (map->capacity & (map->capacity - 1)) == 0);
  LEDGER_ASSERT(map->generation != 0);
  return 0;
}

const AccountRecord* engine_ans_get(LedgerEngine* engine, AnswerMap* map, const AccountRecord* account) {
  if (engine == nullptr || map == nullptr || map->table == nullptr || map->capacity == 0 || account == nullptr) {
    return nullptr;
  }
  AnswerSlot* table = static_cast<AnswerSlot*>(map->table);
  uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(account));
  uint32_t mask = map->capacity - 1;
  uint32_t pos = uint32_t((key >> 7) * 0x9E3779B1u) & mask;
  for (uint32_t probes = 0; probes < map->capacity; probes++, pos = (pos + 1) & mask) {
    AnswerSlot* slot = &table[pos];
    if (slot->generation == map->generation) {
      if (slot->key == key) return &slot->snapshot;
      continue;
    }
    slot->generation = map->generation;
    slot->key = key;
    if (!engine_durable_account_copy(engine, account, &slot->snapshot)) slot->snapshot = *account;
    return &slot->snapshot;
  }
  return nullptr;
}

void engine_ans_map_free(AnswerMap* map) {
  if (map != nullptr) memset(map, 0, sizeof(*map));
}
