// Write admission (closed by the shutdown), leader readiness and idempotency admission: the gates of every client
// write. Invariant: once the shutdown has closed the write admission and seen it empty, no write call is inside or
// gets in; enter and exit of the per-thread gates pair up per engine; the cut barrier is held from enter to exit.
// Called by the write entry points and the shutdown; the WAL builders read the pinned term.
#include "engine/ledger_engine_admit_gate.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_futex.h"
#include "foundation/ledger_log.h"

namespace {

constexpr uint32_t WRITERS_MASK = ~WRITE_ADMISSION_CLOSED;
constexpr uint32_t ADMISSION_WAIT_CAP_MS = 3000;
constexpr uint32_t ADMISSION_WAIT_DEFAULT_MS = 1000;

// Per thread: the admission term and apply context of the call running on this thread.
thread_local AdmissionThreadState tl_state = {};

void clear_admission_term() {
  tl_state.admission_term = 0;
  tl_state.pinned_engine = nullptr;
}

// Polls the cluster's readiness every millisecond until it answers ready or the budget runs out.
bool wait_for_readiness(ClusterState* cluster, uint32_t budget_ms) {
  uint64_t deadline = ledger_mono_ns() + uint64_t(budget_ms) * 1000000ULL;
  while (ledger_mono_ns() < deadline) {
    struct timespec one_ms = {0, 1000000L};
    nanosleep(&one_ms, nullptr);
    if (cluster_leader_admission_ready(cluster) != 0) return true;
  }
  return false;
}

int refuse(std::atomic<uint64_t>* counter) {
  if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
  clear_admission_term();
  return 0;
}

}  // namespace

AdmissionThreadState* engine_admission_thread_state(void) { return &tl_state; }

ApplyThreadContext* engine_apply_thread_context(void) { return &tl_state.apply; }

int engine_write_admission_enter(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  // Counted before the look, so a shutdown that has seen the count empty after its close can never be passed.
  if ((engine->write.admission_word.fetch_add(1, std::memory_order_seq_cst) & WRITE_ADMISSION_CLOSED) == 0) return 0;
  engine_write_admission_exit(engine);
  return -1;
}

void engine_write_admission_exit(LedgerEngine* engine) {
  if (engine == nullptr) return;
  std::atomic<uint32_t>& word = engine->write.admission_word;
  uint32_t before = word.fetch_sub(1, std::memory_order_seq_cst);
  // Only the last one out of a closed admission has someone to wake.
  if (before == (WRITE_ADMISSION_CLOSED | 1u)) ledger_futex_wake(&word, INT32_MAX);
}

void engine_write_admission_close_and_drain(LedgerEngine* engine, uint64_t warn_after_ns) {
  if (engine == nullptr) return;
  std::atomic<uint32_t>& word = engine->write.admission_word;
  uint32_t seen = word.fetch_or(WRITE_ADMISSION_CLOSED, std::memory_order_seq_cst);
  if ((seen & WRITE_ADMISSION_CLOSED) == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "engine", "write_admission_closed",
                       "[engine] shutting down: every new write is refused with ERR_WAL_TIMEOUT (retryable, nothing "
                       "staged or written); waiting for the %u write call(s) already inside to answer",
                       seen & WRITERS_MASK);
  }
  if (warn_after_ns == 0) warn_after_ns = ENGINE_SHUTDOWN_PHASE_BUDGET_NS;
  uint64_t start = ledger_mono_ns();
  uint64_t warn_at = start + warn_after_ns;
  for (;;) {
    seen = word.load(std::memory_order_seq_cst);
    if ((seen & WRITERS_MASK) == 0) return;
    uint64_t now = ledger_mono_ns();
    if (now >= warn_at) {
      ledger_log_message(LOG_LEVEL_ERROR, "shutdown", "shutdown_writers_inside",
                         "[shutdown] %u write call(s) still inside the engine after %llums; nothing is stopped or "
                         "freed while one is inside, so the shutdown keeps waiting. A stuck WAL or quorum wait is "
                         "the usual cause; killing the process is safe, acknowledged writes are in the log",
                         seen & WRITERS_MASK, (unsigned long long)((now - start) / 1000000ULL));
      warn_at = now + warn_after_ns;
    }
    uint64_t left = warn_at - now;
    struct timespec timeout = {time_t(left / 1000000000ULL), long(left % 1000000000ULL)};
    // Returns at once when the word moved since the load; the last writer out wakes it.
    ledger_futex_wait(&word, seen, &timeout);
  }
}

int engine_leader_admission_ready(LedgerEngine* engine) {
  if (engine == nullptr) return 1;
  ClusterState* cluster = engine->runtime.cluster;
  AdmissionGates& gates = engine->write.admission;
  uint64_t term_at_start = cluster_current_term(cluster);
  const RecoveryLatchState& latches = engine->latches;
  if (latches.dedup_missing_latched.load() != 0 || latches.replay_hole_seq.load() != 0) {
    // A latched follower or candidate goes on: the checks below refuse it as not leader.
    if (engine_is_solo_now_pub(engine) != 0 || cluster_raft_role(cluster) == RAFT_ROLE_LEADER) {
      return refuse(&gates.leader_latched_refused_total);
    }
  }
  if (cluster_peer_count(cluster) == 0 && latches.dedup_coverage_ok.load() == 0 &&
      engine->config.leader_require_dedup_coverage != 0) {
    if (gates.uncovered_solo_warned.exchange(1) == 0) {
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_uncovered_solo_refusing",
                         "[dedup] this node has no peers and its dedup coverage is incomplete "
                         "(dedup_uncovered.marker): it refuses every write, since a retry of a transfer in the "
                         "uncovered range would post again. Re-seed it from a covering snapshot, or set "
                         "leader_require_dedup_coverage=0 to accept that risk");
    }
    return refuse(&gates.leader_not_ready_refused_total);
  }
  if (cluster_leader_contact_lost(cluster) != 0) return refuse(nullptr);
  bool ready = cluster_leader_admission_ready(cluster) != 0;
  if (!ready && cluster_is_leader_or_standalone(cluster) != 0 && cluster_shutdown_handoff_begun(cluster) == 0 &&
      cluster_transfer_holds_writes(cluster) == 0 && cluster_leader_uncovered(cluster) == 0 &&
      cluster_threads_running(cluster) != 0) {
    ready = wait_for_readiness(cluster, engine_admission_wait_budget_ms(engine->config.quorum_ack_timeout_ms));
  }
  if (!ready) {
    // The leader-ready line reports how many writes the barrier held back.
    cluster_note_write_refused_not_ready(cluster);
    return refuse(&gates.leader_not_ready_refused_total);
  }
  // A term that moved while the gate ran is not this write's term: frames stamped with it would pass as current.
  tl_state.pinned_engine = engine;
  tl_state.admission_term = cluster_current_term(cluster) == term_at_start ? term_at_start : ADMISSION_TERM_CHANGED;
  return 1;
}

uint32_t engine_admission_wait_budget_ms(uint32_t quorum_ack_timeout_ms) {
  if (quorum_ack_timeout_ms == 0) return ADMISSION_WAIT_DEFAULT_MS;
  return std::min(quorum_ack_timeout_ms, ADMISSION_WAIT_CAP_MS);
}

uint64_t engine_admission_term(LedgerEngine* engine) {
  uint64_t term = tl_state.admission_term;
  if (term != 0 && (tl_state.pinned_engine == nullptr || tl_state.pinned_engine == engine)) {
    return term == ADMISSION_TERM_CHANGED ? 0 : term;
  }
  return engine != nullptr ? cluster_current_term(engine->runtime.cluster) : 0;
}

uint64_t engine_admission_term_capture(void) { return tl_state.admission_term; }

void engine_admission_term_adopt(uint64_t term) {
  tl_state.admission_term = term;
  tl_state.pinned_engine = nullptr;
}

int engine_leader_admission_term_pin(LedgerEngine* engine) {
  clear_admission_term();
  if (engine == nullptr) return 0;
  ClusterState* cluster = engine->runtime.cluster;
  uint64_t term = cluster_current_term(cluster);
  if (cluster_is_leader_or_standalone(cluster) == 0 || cluster_leader_admission_ready(cluster) == 0 ||
      cluster_current_term(cluster) != term) {
    return 0;
  }
  if (term != 0) {
    tl_state.admission_term = term;
    tl_state.pinned_engine = engine;
  }
  return 1;
}

int engine_is_solo_now_pub(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  return engine->config.peer_count == 0 && cluster_current_voter_count(engine->runtime.cluster) < 2 ? 1 : 0;
}

void engine_idem_frame_pos_set(uint64_t seq) { tl_state.frame_pos = seq; }

uint64_t engine_idem_frame_pos(uint64_t fallback) { return tl_state.frame_pos != 0 ? tl_state.frame_pos : fallback; }

int engine_idem_admission_enter(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  engine_cut_enter(engine);
  for (IdemGateSlot& s : tl_state.idem_slots) {
    if (s.engine == engine && s.depth > 0) {
      s.depth++;
      return 0;
    }
  }
  for (IdemGateSlot& s : tl_state.idem_slots) {
    if (s.depth == 0) {
      s.engine = engine;
      s.depth = 1;
      return 0;
    }
  }
  ledger_log_message(LOG_LEVEL_WARN, "engine", "idem_gate_slots",
                     "[idem] admission gate: too many engines nested on one thread; admission refused");
  engine_cut_exit(engine);
  return -1;
}

void engine_idem_admission_exit(LedgerEngine* engine) {
  if (engine == nullptr) return;
  engine_cut_exit(engine);
  for (IdemGateSlot& s : tl_state.idem_slots) {
    if (s.engine == engine && s.depth > 0) {
      if (--s.depth == 0) s.engine = nullptr;
      for (const IdemGateSlot& t : tl_state.idem_slots) {
        if (t.depth != 0) return;
      }
      clear_admission_term();
      return;
    }
  }
}
