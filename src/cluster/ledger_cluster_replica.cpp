// Replica workers: one "odb-repl" thread per peer slot runs the replication cycles the quorum wait posts, each
// bringing one lane of the peer up to a target seq over the pipelined AppendEntries window.
// Invariant: a reply moves the peer's cursors only after it passed the transport checks (header, size, CRC) and
// matched the request it answers; a cycle holds the peer's rpc_mutex from start to end, the worker mutex guards
// only the mailbox. Callers: cluster_start / cluster_finalize_added_peers start the workers, the quorum wait posts
// them, the simulation harness steps them with cluster_sim_peer_replica_tick.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"

namespace {

constexpr uint32_t PIPELINE_DEPTH_MAX = AE_PIPE_SLOTS;
// Only keeps the stored count bounded; the delay stops growing much earlier, at the shift limit.
constexpr uint32_t SNAPSHOT_FAILURES_MAX = 24;
constexpr uint64_t SNAPSHOT_BACKOFF_BASE_MS = 250;
constexpr uint32_t SNAPSHOT_BACKOFF_SHIFT_MAX = 7;
constexpr uint64_t SNAPSHOT_BACKOFF_MAX_MS = 30000;
// An attempt that ends with this status is counted as aborted and sets no backoff.
constexpr uint32_t SNAPSHOT_ABORTED = ERR_WRONG_MODE;
constexpr uint64_t REFUSAL_PAUSE_MS = 50;       // a follower failing locally without progress rests this long
constexpr uint64_t CATCHUP_DISTANCE = 1000;     // seqs behind that make a cycle a catch-up
constexpr uint64_t CATCHUP_LOG_MS = 1000;       // one catch-up line per peer per second
constexpr uint64_t REFRESH_TAIL_MS = 1000;      // the first second of a cycle picks up frames written meanwhile
constexpr uint32_t CYCLE_STEPS_MAX = 1u << 16;  // a cycle that runs this long ends; the next one continues
constexpr uint32_t WORKER_WAIT_MS = 200;        // a worker re-checks its stop flag at least this often
constexpr uint32_t WHY_BYTES = 160;             // the longest shipping reason fits
// Higher than a usable walk-back point, so the first rejection of a cycle is compared only with
// the seqs of its own request.
constexpr uint64_t NO_WALK_BACK = UINT64_MAX;

// Test switch, per process (it stands in for the thread library refusing a thread): while set, every replica
// worker start fails before its thread is created.
std::atomic<int> g_replica_start_fail{0};

// What one reply says and which request it answers.
struct Answer {
  uint8_t msg_type;
  uint32_t payload_len;
  // Points into the caller's frame buffer and is valid only while that buffer lives.
  const uint8_t* payload;
  WireAppendEntriesReply reply;
  // Taken from the request, not from the reply: handle_answer compares the reply's match seq with
  // them.
  uint64_t first_seq, last_seq;
  uint32_t entry_count, entry_bytes;
  // The chain trailer is judged only when the request asked for one.
  uint8_t asked_trailer;
  uint64_t call_ms;
};

// The state of one cycle towards one peer.
struct Cycle {
  ClusterState* c;
  ReplicaWorker* w;
  ClusterPeer* p;
  WalState* wal;
  uint32_t peer;
  uint32_t lane;
  uint32_t lanes;
  uint64_t term;
  // The seq the poster wants the peer to hold; the cycle may send beyond it, up to last.
  uint64_t target;
  // Upper end of the sends: the lane's durable seq on this node, refreshed during the first
  // second.
  uint64_t last;
  // Next seq to send. An accepted answer, a walk-back or a shipped snapshot moves it.
  uint64_t cursor;
  // The lowest walk-back point so far. Each further one must lie below it, which keeps rejections
  // from looping.
  uint64_t back;
  uint64_t start_seq;
  uint64_t start_ms;
  uint32_t steps;
  uint32_t depth;
  // Null when the depth is 1; requests then go out alone.
  AePipe* pipe;
  // Set by a walk-back or a snapshot: sends start exactly at the cursor, even below the peer's
  // next seq.
  bool pinned;
  bool caught_up;
  bool fail;  // the cycle answers 0 whatever the cursors say
  // Lets a walk-back end the cycle rather than ship a second snapshot in it.
  bool snapshot_shipped;
  uint64_t snapshot_floor;
};

// CONTINUE gives run_loop another turn, END leaves it. END by itself says nothing about success;
// caught_up and the peer's match index do.
enum Next { CONTINUE, END };

uint64_t now_ms() { return ledger_now_ms(); }

uint32_t peer_count_of(ClusterState* c) {
  cluster_lock(c, __LINE__);
  uint32_t n = c->peer_count;
  cluster_unlock(c);
  return n;
}

bool leads_in(ClusterState* c, uint64_t term) {
  return c->role.load() == RAFT_ROLE_LEADER && c->current_term.load() == term;
}

// Having the term of a seq is the proof that the WAL still holds it. Seq 0 is no entry and answers
// false.
bool wal_holds(WalState* wal, uint32_t lane, uint64_t seq) {
  uint64_t term = 0;
  return seq != 0 && wal_fetch_term(wal, lane, seq, &term) == 0;
}

// The lane's snapshot position: lane 0 of a single-lane node falls back to the node-wide index; lane 0 of a
// multi-lane node without a lane value has none.
uint64_t lane_snapshot_seq(Cycle& cy) {
  uint64_t s = cluster_lane_snapshot_base(cy.c, cy.lane);
  if (s == 0 && cy.lane == 0 && cy.lanes == 1) {
    cluster_lock(cy.c, __LINE__);
    s = cy.c->snapshot_index;
    cluster_unlock(cy.c);
  }
  return s;
}

// 0 means no applied position is known, which keeps it apart from a real next seq such as 1.
uint64_t applied_next(const ClusterPeer* p, uint32_t lane) {
  uint64_t applied = p->applied_seq[lane].load();
  return applied != 0 ? applied + 1 : 0;
}

// Where a send starts when no walk-back pinned it: never below the peer's next seq or its applied seq + 1.
uint64_t send_from(Cycle& cy) {
  // With cursor 10, next seq 15 and applied 12 the send starts at max(10, 15, 13) = 15. Pinned, it
  // starts at 10, since the peer has just rejected what follows its match and must get the earlier
  // entries again. A result of 0 becomes 1, the first seq.
  uint64_t from = cy.cursor;
  if (!cy.pinned) {
    uint64_t next = cy.p->next_index[cy.lane].load();
    uint64_t applied = applied_next(cy.p, cy.lane);
    if (next > from) from = next;
    if (applied > from) from = applied;
  }
  return from != 0 ? from : 1;
}

void count_refusal(Cycle& cy) {
  cy.p->ae_refusals_total.fetch_add(1);
  cluster_note_ae_refused(cy.c, cy.peer, cy.term);
}

void pipe_reset(Cycle& cy, uint32_t reason, uint64_t seq) {
  if (cy.pipe != nullptr) ae_pipe_reset(cy.c, cy.peer, cy.pipe, reason, seq);
}

// Called before the send, so these totals count attempts; a request that fails in the window and
// goes out again alone counts twice.
void count_send(Cycle& cy, uint32_t entries, uint32_t bytes) {
  cy.c->append_send_total.fetch_add(1);
  cy.c->append_send_entries_total.fetch_add(entries);
  cy.c->append_send_bytes_total.fetch_add(bytes);
  cy.p->ae_requests_total.fetch_add(1);
  cy.p->ae_entries_total.fetch_add(entries);
  cy.p->ae_bytes_total.fetch_add(bytes);
}

// The reply frame's own checks, the same a socket reply gets in the peer transport: a simulated transport hands
// back raw bytes, so they are checked here again (stage 4 a bad header or length, 6 a CRC mismatch; 0 fine).
uint32_t reply_frame_stage(const uint8_t* frame, uint32_t len, WireHeader* h) {
  // The order matters: the length is tested before the header is decoded, and the payload length
  // is matched to the frame before the CRC reads that many bytes. The sum is made in 64 bits so
  // that a huge payload length cannot wrap into a match.
  if (len < WIRE_HEADER_SIZE) return CLUSTER_RPC_STAGE_INVALID_HEADER;
  wire_header_decode(frame, h);
  if (!wire_hdr_valid(h) || uint64_t(WIRE_HEADER_SIZE) + h->payload_len != len) return CLUSTER_RPC_STAGE_INVALID_HEADER;
  if (h->payload_len > APPEND_REPLY_PAYLOAD_MAX) return CLUSTER_RPC_STAGE_RESP_TOO_LARGE;
  if (wire_crc32(frame, frame + WIRE_HEADER_SIZE, h->payload_len) != h->crc) return CLUSTER_RPC_STAGE_RECV_PAYLOAD;
  return CLUSTER_RPC_STAGE_NONE;
}

// The reply is decoded before its message type is judged; handle_answer looks at type and length
// before it uses the fields.
void fill_answer(Answer* a, const uint8_t* frame, const WireHeader& h) {
  a->msg_type = h.msg_type;
  a->payload_len = h.payload_len;
  a->payload = frame + WIRE_HEADER_SIZE;
  cluster_ae_reply_decode(a->payload, a->payload_len, &a->reply);
}

// ---------------------------------------------------------------------------------------------------------------
// Snapshot shipping as the cycle drives it.

// 1 shipped (the cursor moved past it), 0 the cycle ends. check_backoff: the failure backoff holds the attempt.
int ship_snapshot(Cycle& cy, uint64_t snap_seq, bool check_backoff) {
  ClusterPeer* p = cy.p;
  uint64_t now = now_ms();
  // Failures of an earlier term do not delay a new leader. The second test keeps a cycle of an old
  // term from wiping the backoff of the current one.
  if (cy.term != p->snapshot_fail_term && cy.term == cy.c->current_term.load()) {
    p->snapshot_failures = 0;
    p->next_snapshot_ms = 0;
    p->snapshot_fail_term = cy.term;
  }
  // The opening test and a refused build respect the backoff. A walk-back passes false, because
  // the follower has just shown that the log cannot reach it.
  if (check_backoff && now < p->next_snapshot_ms) return 0;
  uint32_t status = 0;
  char why[WHY_BYTES] = "";
  int shipped = 0;
  if (cy.peer >= peer_count_of(cy.c)) {
    status = ERR_CONFIG;
    snprintf(why, sizeof(why), "peer_index_out_of_range");
  } else if (cluster_engine_replay_hole_seq(cy.c) != 0) {
    // A leader with a hole in its replay or a diverged control account must not hand its state to
    // a follower. The nonzero status sends these refusals through the failure path, so they back
    // off too.
    status = ERR_INVARIANT_VIOLATED;
    snprintf(why, sizeof(why), "replay_hole_latched");
  } else if (cluster_engine_control_diverged(cy.c)) {
    status = ERR_INVARIANT_VIOLATED;
    snprintf(why, sizeof(why), "control_account_diverged");
  } else {
    shipped = cluster_send_snapshot(cy.c, cy.peer, cy.term, &status, why, sizeof(why));
  }
  // Answer 2 means the follower had already applied past the snapshot. The cursor moves on the
  // same way, as the follower no longer needs the entries before it.
  if (shipped == 1 || shipped == 2) {
    p->snapshot_failures = 0;
    cy.c->snapshot_send_ok_total.fetch_add(1);
    if (shipped == 1)
      ledger_log_message(LOG_LEVEL_INFO, "cluster", "snapshot_send_ok",
                         "[cluster] snapshot shipped to follower=%u (cap=%llu); resuming AE", p->node_id,
                         (unsigned long long)snap_seq);
    else
      ledger_log_message(LOG_LEVEL_INFO, "cluster", "snapshot_send_ok",
                         "[cluster] snapshot to follower=%u not needed (cap=%llu): it reported applied past it during "
                         "the build; resuming AE",
                         p->node_id, (unsigned long long)snap_seq);
    // The follower's own applied position is the best source, then its next seq, then the snapshot
    // itself: with snapshot 500 and neither of the others known, sending resumes at 501.
    uint64_t next = applied_next(p, cy.lane);
    if (next == 0) next = p->next_index[cy.lane].load();
    if (next == 0) next = snap_seq + 1;
    cy.cursor = next;
    // Pinned so that send_from takes this cursor as it stands; the floor goes along with each
    // later build of the cycle.
    cy.pinned = true;
    cy.snapshot_shipped = true;
    cy.snapshot_floor = snap_seq;
    return 1;
  }
  if (status == 0) return 0;  // nothing was sent: no attempt to back off from
  if (status == SNAPSHOT_ABORTED) {
    cy.c->snapshot_send_aborted_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_send_aborted",
                       "[cluster] snapshot to follower=%u aborted (snapshot_seq=%llu why=%s); the next cycle tries "
                       "again",
                       p->node_id, (unsigned long long)snap_seq, why[0] != 0 ? why : "-");
    return 0;
  }
  // The first failure waits 250 << 1 = 500 ms, the third 2000 ms, the seventh and later ones 30000
  // ms. The delay runs from the start of the attempt, since now was read before shipping.
  uint32_t failures = p->snapshot_failures + 1;
  p->snapshot_failures = failures < SNAPSHOT_FAILURES_MAX ? failures : SNAPSHOT_FAILURES_MAX;
  uint64_t delay = cluster_snapshot_backoff_ms(p->snapshot_failures);
  p->next_snapshot_ms = now + delay;
  cy.c->snapshot_send_failed_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_send_failed",
                     "[cluster] snapshot to follower=%u failed: status=%s next_seq=%llu snapshot_seq=%llu why=%s; "
                     "retrying in %llu ms (failure %u in a row; ERR_QUORUM_TIMEOUT is a catch-all on this path)",
                     p->node_id, ledger_status_str(status), (unsigned long long)p->next_index[cy.lane].load(),
                     (unsigned long long)snap_seq, why[0] != 0 ? why : "-", (unsigned long long)delay,
                     p->snapshot_failures);
  return 0;
}

// The cycle's opening test: 1 the peer needs a snapshot (s its position), else 0.
bool needs_snapshot(Cycle& cy, uint64_t start, uint64_t* s_out) {
  ClusterPeer* p = cy.p;
  uint64_t s = lane_snapshot_seq(cy);
  *s_out = s;
  // A forced snapshot is no longer wanted once the peer's lane-0 applied seq has passed the one it
  // was asked for.
  if (p->snapshot_pending && p->applied_seq[0].load() > p->snapshot_pending_seq) p->snapshot_pending = 0;
  // Without a snapshot position there is nothing to ship, even when one is pending.
  if (s == 0) return false;
  if (p->snapshot_pending) return true;
  // The follower checks the entry before the first one sent, so that one must still be in the WAL.
  // With s = 100 and start = 80, holding seq 79 lets the log serve the peer; without it the
  // snapshot is needed. Start 1 has no predecessor and is probed itself.
  uint64_t probe = start > 1 ? start - 1 : start;
  return start <= s && !wal_holds(cy.wal, cy.lane, probe);
}

// ---------------------------------------------------------------------------------------------------------------
// The answer: chain trailer, bookkeeping, success and rejection.

void log_catchup_rpc(Cycle& cy, const Answer& a, uint32_t status) {
  uint64_t distance = cy.last > cy.cursor ? cy.last - cy.cursor : 0;
  // The rate limiter is asked only after the distance test, so short distances do not use up the
  // peer's one line per second.
  if (distance <= CATCHUP_DISTANCE || !cluster_log_due(cy.p->catchup_rpc_log_ms, now_ms(), CATCHUP_LOG_MS)) return;
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "ae_catchup_rpc",
                     "[cluster] follower=%u catch-up AE: entries=%u bytes=%u call_ms=%llu status=%u distance=%llu "
                     "shift=%u raft_append_timeout_ms=%u",
                     cy.p->node_id, a.entry_count, a.entry_bytes, (unsigned long long)a.call_ms, status,
                     (unsigned long long)distance, cy.p->shift.load(), cy.c->raft_append_timeout_ms);
}

// Step j for a success: CONTINUE credits it, END drops it and ends the cycle.
Next check_chain(Cycle& cy, const Answer& a) {
  ClusterPeer* p = cy.p;
  const WireAppendEntriesReply& r = a.reply;
  // The peer's mode is noted for rejections too; only the comparison further down needs a success.
  if (r.has_trailer && r.chain_mode != 0 && cy.peer < peer_count_of(cy.c)) {
    p->chain_mode_seen.store(r.chain_mode);
    p->chain_mode_seen_ms = now_ms();
  }
  if (!r.success) return CONTINUE;
  // A peer that sends no trailer is still credited, only counted as unverifiable, and the warning
  // is logged once per peer.
  if (!r.has_trailer) {
    cy.c->chain_unverifiable_total.fetch_add(1);
    if (!p->chain_trailer_missing_logged) {
      p->chain_trailer_missing_logged = 1;
      ledger_log_message(
          LOG_LEVEL_WARN, "cluster", "chain_verify_skipped",
          "[cluster] follower=%u omitted WAL chain trailer (payload_len=%u, need at least %zu+%u); chain "
          "verification skipped for this peer until it is upgraded or renegotiates support",
          p->node_id, a.payload_len, size_t(WIRE_APPEND_REPLY_BASE), WIRE_APPEND_REPLY_TRAILER_MIN);
    }
    return CONTINUE;
  }
  // A stated "no chain" has its own code, APPEND_CHAIN_MODE_NONE, so 0 means the peer said
  // nothing. Such an ack is dropped before the bookkeeping sees it, and the cycle ends.
  if (r.chain_mode == 0) {
    pipe_reset(cy, AE_PIPE_RESET_CHAIN, a.first_seq);
    cy.c->chain_mode_unstated_total.fetch_add(1);
    ledger_log_message(
        LOG_LEVEL_WARN, "cluster", "chain_mode_unstated",
        "[cluster] follower=%u answered AE seq=%llu-%llu with a chain trailer stating no chain mode; its "
        "ack is not counted toward quorum",
        p->node_id, (unsigned long long)a.first_seq, (unsigned long long)a.last_seq);
    return END;
  }
  uint32_t own_mode = wal_chain_mode(cy.wal);
  // The wire's code for "no chain" is mapped to 0 before it is compared with this node's mode.
  uint32_t peer_mode = r.chain_mode == APPEND_CHAIN_MODE_NONE ? 0 : r.chain_mode;
  if (peer_mode != own_mode) {
    cy.c->chain_unverifiable_total.fetch_add(1);
    // One warning per differing mode: the slot starts at 256 and then remembers the mode last
    // logged, while the counter rises on each answer.
    if (p->chain_mismatch_logged_mode != peer_mode) {
      p->chain_mismatch_logged_mode = peer_mode;
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_mode_mismatch",
                         "[cluster] follower=%u runs WAL chain mode %u, this leader %u: its chain cannot be verified",
                         p->node_id, peer_mode, own_mode);
    }
    return CONTINUE;
  }
  uint8_t own[WAL_CHAIN_HEAD_BYTES];
  // Without a head in the reply, or when this WAL cannot supply its own head at that seq, nothing
  // can be compared; the ack is credited and counted as unverifiable.
  if (!r.chain_head_present || wal_chain_head_at(cy.wal, cy.lane, r.chain_head_seq, own) != 1) {
    cy.c->chain_unverifiable_total.fetch_add(1);
    return CONTINUE;
  }
  if (memcmp(own, r.chain_head_hash, WAL_CHAIN_HEAD_BYTES) == 0) {
    cy.c->chain_verified_total.fetch_add(1);
    cluster_chain_note_classified(cy.c, cy.peer, cy.lane, "verified");
    return CONTINUE;
  }
  // The follower holds other content at a seq both logs have: its ack proves nothing about what this leader wrote.
  pipe_reset(cy, AE_PIPE_RESET_CHAIN, a.first_seq);
  // The evidence carries the follower's seq, its hash and, when given, its commit position. END
  // then returns before handle_answer records the response, so the peer's cursors do not move.
  ClusterChainEvidence evidence{r.chain_head_seq, {}, r.has_follower_commit ? r.follower_commit : 0};
  memcpy(evidence.head, r.chain_head_hash, CHAIN_HASH_BYTES);
  cluster_chain_settle_divergence(cy.c, cy.peer, cy.lane, &evidence);
  return END;
}

// The walk-back after a rejection (codes other than 4 and 6).
Next walk_back(Cycle& cy, const Answer& a) {
  ClusterPeer* p = cy.p;
  const WireAppendEntriesReply& r = a.reply;
  // The follower names the last seq it agrees on and sending restarts one above it: a request for
  // 50-60 rejected with match 30 gives m = 31. A match of UINT64_MAX wraps m to 0 and is handled
  // apart below.
  uint64_t m = r.match_seq + 1;
  // m must lie below both this request and each earlier walk-back of the cycle. Otherwise the same
  // request would be rejected again, so the round ends.
  if (!(m < cy.back && m < a.first_seq)) {
    cy.c->ae_reject_no_progress_total.fetch_add(1);
    ledger_log_message(
        LOG_LEVEL_WARN, "cluster", "append_reject_no_progress",
        "[cluster] follower=%u rejected AppendEntries seq=%llu-%llu code=%u without a new lower backtrack "
        "(match=%llu) -- ending this round instead of re-sending it",
        p->node_id, (unsigned long long)a.first_seq, (unsigned long long)a.last_seq, unsigned(r.code),
        (unsigned long long)r.match_seq);
    // These codes speak of the follower's local state, not of the log. Sending at once would meet
    // the same refusal, so the lane rests for REFUSAL_PAUSE_MS; the next accepted answer clears
    // the pause.
    if (r.code == APPEND_REJECT_LOCAL_ERROR || r.code == APPEND_REJECT_SEGMENT_CAPACITY ||
        r.code == APPEND_REJECT_DISK_LOW)
      p->pause_until_ms[cy.lane].store(now_ms() + REFUSAL_PAUSE_MS);
    return END;
  }
  // No usable match seq came back, so there is no point to walk back to and the cycle ends.
  if (r.match_seq == UINT64_MAX) {
    cy.cursor = 0;
    return END;
  }
  cy.c->ae_walk_back_total.fetch_add(1);
  uint64_t s = lane_snapshot_seq(cy);
  // The log can serve from m when no snapshot position exists, when the snapshot lies below m, or
  // when the WAL has both m and the entry before it. With s = 100 and match 30, seqs 31 and 30
  // must both be present, because the request for 31 has to state the term of 30.
  bool walkable =
      s == 0 || s < m ||
      (wal_holds(cy.wal, cy.lane, m) && (m == 1 || r.match_seq == s || wal_holds(cy.wal, cy.lane, r.match_seq)));
  if (walkable) {
    cy.cursor = m;
  } else {
    if (cy.snapshot_shipped) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_round_repeat",
                         "[cluster] follower=%u still rejects at seq=%llu (match=%llu) after a snapshot this round -- "
                         "ending the round instead of shipping another",
                         p->node_id, (unsigned long long)a.first_seq, (unsigned long long)r.match_seq);
      return END;
    }
    // Shipping would be refused for these reasons anyway, so the cycle ends without recording a
    // snapshot failure or a backoff.
    if (cy.peer >= peer_count_of(cy.c) || cluster_engine_replay_hole_seq(cy.c) != 0 ||
        cluster_engine_control_diverged(cy.c)) {
      cy.cursor = m;
      return END;
    }
    if (ship_snapshot(cy, s, false) != 1) return END;
  }
  // A snapshot can carry the cursor past the target, for example to 101 with target 90. Nothing is
  // left to send for this request, and cycle_locked still checks the match index before it answers
  // 1.
  if (cy.cursor > cy.target) {
    cy.caught_up = true;
    return END;
  }
  // Lowering the bound makes each further walk-back strictly smaller, so the number of them is
  // finite.
  cy.back = m;
  cy.pinned = true;
  return CONTINUE;
}

// Steps g to m for one answer. pipelined: the answer came off the window (its classification may reset it).
Next handle_answer(Cycle& cy, Answer& a, bool pipelined) {
  ClusterPeer* p = cy.p;
  const WireAppendEntriesReply& r = a.reply;
  bool usable = a.msg_type == MSG_REPLY_APPEND_ENTRIES && a.payload_len >= WIRE_APPEND_REPLY_BASE;
  // An ack belongs to the request only if it accepts, carries this cycle's term and names exactly
  // the last seq sent.
  bool matches = r.success && r.term == cy.term && r.match_seq == a.last_seq;
  // The requests behind this one in the window build on it, so an answer that does not accept it
  // resets the window before anything else. The first matching reason is recorded; a matching
  // success leaves the window running.
  if (pipelined) {  // g
    if (!usable)
      pipe_reset(cy, AE_PIPE_RESET_ERROR_REPLY, a.first_seq);
    else if (r.term > cy.term)
      pipe_reset(cy, AE_PIPE_RESET_TERM, a.first_seq);
    else if (r.success && !matches)
      pipe_reset(cy, AE_PIPE_RESET_ACK_MISMATCH, a.first_seq);
    else if (!r.success)
      pipe_reset(cy,
                 r.code >= APPEND_REJECT_STALE_TERM && r.code <= APPEND_REJECT_TERM_MISMATCH ? AE_PIPE_RESET_LOG_REJECT
                                                                                             : AE_PIPE_RESET_REJECT,
                 a.first_seq);
  }
  if (!usable) {  // h
    if (a.msg_type == MSG_REPLY_ERROR) {
      // An error reply holds a 4-byte little-endian status and then text without a terminator. A
      // shorter payload gives status 0 and no text; a longer text is cut to the buffer and ended
      // with a zero.
      uint32_t status = a.payload_len >= 4 ? get_u32le(a.payload) : 0;
      char text[WIRE_ERROR_TEXT_MAX + 1] = "";
      uint32_t text_len = a.payload_len > 4 ? a.payload_len - 4 : 0;
      if (text_len > WIRE_ERROR_TEXT_MAX) text_len = WIRE_ERROR_TEXT_MAX;
      if (text_len != 0) memcpy(text, a.payload + 4, text_len);
      text[text_len] = 0;
      cy.c->ae_error_reply_total.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "append_error_reply",
                         "[cluster] follower=%u REFUSED AppendEntries seq=%llu-%llu: status=%u %s", p->node_id,
                         (unsigned long long)a.first_seq, (unsigned long long)a.last_seq, status, text);
    } else {
      cy.c->ae_bad_reply_total.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "append_bad_reply",
                         "[cluster] follower=%u sent an unusable AE reply: msg_type=0x%02x payload_len=%u", p->node_id,
                         unsigned(a.msg_type), a.payload_len);
    }
    count_refusal(cy);
    return END;
  }
  // A success that does not answer what was sent (another seq, or an older term) is never credited; one from a
  // newer term goes to the bookkeeping below, which steps down without crediting it.
  if (r.success && !matches && r.term <= cy.term) {
    cy.c->ae_pipe_ack_mismatch_total.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "ae_pipe_ack_mismatch",
                       "[cluster] follower=%u answered AE seq=%llu-%llu (term %llu) with an ack that does not match it "
                       "-- NOT applied; resuming from the last acked cursor",
                       p->node_id, (unsigned long long)a.first_seq, (unsigned long long)a.last_seq,
                       (unsigned long long)cy.term);
    count_refusal(cy);
    return END;
  }
  // Taken from rejections as well, so the peer's latest stated limit is stored before the next
  // request is sized.
  p->max_payload.store(r.max_payload);  // i
  uint64_t progress_before = p->progress_seq.load();
  // The response is recorded with its newer term and the cycle ends; neither the cursor nor the
  // ack count moves.
  if (r.success && r.term != cy.term) {
    pipe_reset(cy, AE_PIPE_RESET_TERM, a.first_seq);
    cluster_note_append_response_sent(cy.c, p->node_id, cy.lane, r.term, r.success, r.code, r.match_seq, cy.term);
    return END;
  }
  // Must come before the response is recorded: after a chain divergence the ack may not move the
  // peer's cursors.
  if (a.asked_trailer && check_chain(cy, a) == END) return END;                                                   // j
  cluster_note_append_response_sent(cy.c, p->node_id, cy.lane, r.term, r.success, r.code, r.match_seq, cy.term);  // k
  cluster_ae_restore_after_reply(p, p->next_index[cy.lane].load(), progress_before, r.success);
  log_catchup_rpc(cy, a, 0);
  if (r.success) {  // l
    p->ae_acks_total.fetch_add(1);
    cluster_chain_note_clean_ack(cy.c, cy.peer, cy.lane);
    // An accepted answer ends a row of refusals on this pipe.
    if (cy.pipe != nullptr) cy.pipe->refused = 0;
    // Wakes the quorum wait at each accepted answer, so it need not wait for the whole cycle to
    // end.
    cluster_repl_ack_bump(cy.c);
    p->pause_until_ms[cy.lane].store(0);
    uint64_t next = p->next_index[cy.lane].load();
    // The progress time moves only when the next seq has changed. A peer that keeps acking without
    // advancing therefore keeps its old time.
    if (next != progress_before) {
      p->progress_seq.store(next);
      p->progress_ms.store(now_ms());
    }
    // An ack up to 60 puts the cursor on 61.
    cy.cursor = r.match_seq + 1;
    return CONTINUE;
  }
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "append_rejected",  // m
                     "[cluster] append rejected follower=%u seq=%llu-%llu prev=%llu match=%llu term=%llu code=%u",
                     p->node_id, (unsigned long long)a.first_seq, (unsigned long long)a.last_seq,
                     (unsigned long long)(a.first_seq != 0 ? a.first_seq - 1 : 0), (unsigned long long)r.match_seq,
                     (unsigned long long)r.term, unsigned(r.code));
  // Walking back cannot cure these: the role is gone, the follower asks for a step-down, or the
  // lane counts differ.
  if (!leads_in(cy.c, cy.term) || r.code == APPEND_REJECT_STEP_DOWN || r.code == APPEND_REJECT_LANE_COUNT) return END;
  return walk_back(cy, a);
}

// Step f: a transport failure that remained.
Next transport_failed(Cycle& cy, uint64_t first, uint64_t last, int status) {
  // Marks the failure in the peer's counters and ends the cycle; the cursors stay where they were,
  // so the next cycle starts from the last credited position.
  ClusterPeer* p = cy.p;
  p->send_fail_count++;
  p->rpc_failed = 1;
  p->ae_failures_total.fetch_add(1);
  cluster_ae_note_send_failure(p, p->rpc_fail_stage);
  cluster_note_ae_refused(cy.c, cy.peer, cy.term);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "append_rpc_failed",
                     "[cluster] append rpc failed follower=%u seq=%llu-%llu err=%s", p->node_id,
                     (unsigned long long)first, (unsigned long long)last, ledger_status_str(uint32_t(status)));
  return END;
}

// One request sent alone and its reply awaited (the worker's buffer holds it, header first).
Next send_single(Cycle& cy, const uint8_t* message, const AeBuildOut& out) {
  uint8_t frame[AE_REPLY_FRAME_MAX];
  uint32_t frame_len = 0;
  uint64_t t0 = now_ms();
  // Counted before the call, so a request that gets no answer is in the totals too.
  count_send(cy, out.entry_count, out.entry_bytes);
  int status = do_rpc_peer(cy.c, cy.peer, message, message + WIRE_HEADER_SIZE, frame, sizeof(frame), &frame_len);
  WireHeader h{};
  // A frame that arrives damaged is treated like one that never came: its stage is recorded and
  // the transport-failure path takes over.
  if (status == 0) {
    uint32_t stage = reply_frame_stage(frame, frame_len, &h);
    if (stage != CLUSTER_RPC_STAGE_NONE) {
      cy.p->rpc_fail_stage = stage;
      status = ERR_QUORUM_TIMEOUT;
    }
  }
  if (status != 0) return transport_failed(cy, out.first_seq, out.last_seq, status);
  Answer a{};
  fill_answer(&a, frame, h);
  a.first_seq = out.first_seq;
  a.last_seq = out.last_seq;
  a.entry_count = out.entry_count;
  a.entry_bytes = out.entry_bytes;
  a.asked_trailer = (out.request.flags & APPEND_FLAG_CHAIN_TRAILER) != 0;
  a.call_ms = now_ms() - t0;
  // Not pipelined: the callers come here with the window empty or just reset, so there is nothing
  // behind this request to drop.
  return handle_answer(cy, a, false);
}

uint64_t snap_seq_for_build(Cycle& cy) { return lane_snapshot_seq(cy); }

// A build answered 3, 4 or an error: CONTINUE after a shipped snapshot, else END.
Next build_refused(Cycle& cy, int rc, const AeBuildOut& out, uint64_t from) {
  // Memory exhaustion is not the follower's doing; the flag makes the cycle answer 0 whatever was
  // reached before.
  if (rc == AE_BUILD_NO_MEMORY) {
    cy.fail = true;
    return END;
  }
  // After a shipped snapshot the loop goes on from the new cursor. While the backoff holds, the
  // cycle ends.
  if (rc == AE_BUILD_NEEDS_SNAPSHOT) return ship_snapshot(cy, out.snapshot_index, true) == 1 ? CONTINUE : END;
  if (rc == AE_BUILD_PREV_UNRESOLVED)
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "ae_prev_unresolved",
                       "[cluster] skip append: prev_log_term unresolved follower=%u prev_seq=%llu snapshot_seq=%llu",
                       cy.p->node_id, (unsigned long long)(from != 0 ? from - 1 : 0),
                       (unsigned long long)lane_snapshot_seq(cy));
  return END;
}

// Where the window's next request starts: after the last one in flight, else from the cursor.
uint64_t fill_from(Cycle& cy) { return cy.pipe->inflight != 0 ? cy.pipe->next_seq : send_from(cy); }

// Step c: adds one request to the window (a build that fails stalls it: the single path takes its answer).
Next pipe_fill(Cycle& cy) {
  AePipe* pipe = cy.pipe;
  uint64_t from = fill_from(cy);
  // The slots form a ring and the new request goes behind the last one in flight: with 8 slots,
  // head 6 and 3 in flight, it takes slot (6 + 3) % 8 = 1.
  AePipeSlot* slot = &pipe->slots[(pipe->head + pipe->inflight) % AE_PIPE_SLOTS];
  uint32_t cap = cluster_peer_ae_payload_cap(cy.c, cy.peer);
  uint64_t budget = cluster_peer_ae_budget(cy.c, cy.peer, cap);
  uint64_t snap = snap_seq_for_build(cy);
  AeBuildOut out;
  int rc = cluster_ae_build_slot(cy.c, cy.c->engine, cy.peer, slot, cy.lane, cy.term, from, cy.last, budget, cap, snap,
                                 cy.snapshot_floor, &out);
  if (rc == AE_BUILD_OK) rc = cluster_ae_rebuild_for_send(cy.c, cy.c->engine, cy.peer, slot, snap, cy.snapshot_floor);
  if (rc != AE_BUILD_OK) {
    // A stalled window takes no more requests. The loop reads the answers still in flight and then
    // send_one builds the same request again, where the failure is handled with nothing
    // outstanding.
    pipe->stalled = 1;
    return CONTINUE;
  }
  // Counts only requests sent while an earlier one was unanswered, so it shows whether the window
  // really overlaps.
  if (pipe->inflight != 0) cy.c->ae_pipe_overlapped_sends_total.fetch_add(1);
  count_send(cy, slot->entry_count, slot->entry_bytes);
  if (ae_pipe_send(cy.c, cy.peer, slot) == 0) {
    cluster_ae_pipe_note_sent(cy.c, cy.peer, pipe);
    return CONTINUE;
  }
  cy.p->ae_failures_total.fetch_add(1);
  // The requests in flight are dropped with the connection. Their seqs are not lost: with the
  // window empty, send_from starts again from the last credited position.
  ae_pipe_reset(cy.c, cy.peer, pipe, AE_PIPE_RESET_TRANSPORT, from);
  pipe->depth_one = 1;  // the next request goes alone, so a dead connection ends the cycle instead of looping
  return CONTINUE;
}

// Step d: one request from the cursor with nothing in flight.
Next send_one(Cycle& cy) {
  uint64_t from = send_from(cy);
  uint32_t cap = cluster_peer_ae_payload_cap(cy.c, cy.peer);
  uint64_t budget = cluster_peer_ae_budget(cy.c, cy.peer, cap);
  uint64_t snap = snap_seq_for_build(cy);
  AePipe* pipe = cy.pipe;
  // The window's own connection is tried first, even for a single request; its answer is then
  // picked up by pipe_read on a later turn. After a transport failure depth_one skips this branch.
  if (pipe != nullptr && !pipe->depth_one) {
    AePipeSlot* slot = &pipe->slots[pipe->head];
    AeBuildOut out;
    int rc = cluster_ae_build_slot(cy.c, cy.c->engine, cy.peer, slot, cy.lane, cy.term, from, cy.last, budget, cap,
                                   snap, cy.snapshot_floor, &out);
    if (rc == AE_BUILD_OK) rc = cluster_ae_rebuild_for_send(cy.c, cy.c->engine, cy.peer, slot, snap, cy.snapshot_floor);
    // A negative result is treated as a transport failure; the positive ones name a reason that
    // build_refused can act on.
    if (rc < 0) return transport_failed(cy, from, from, ERR_QUORUM_TIMEOUT);
    if (rc != AE_BUILD_OK) return build_refused(cy, rc, out, from);
    count_send(cy, slot->entry_count, slot->entry_bytes);
    if (ae_pipe_send(cy.c, cy.peer, slot) == 0) {
      cluster_ae_pipe_note_sent(cy.c, cy.peer, pipe);
      return CONTINUE;
    }
    cy.p->ae_failures_total.fetch_add(1);  // then alone, through the transport's own dial
  }
  AeBuildOut out;
  // Built again into the worker's own buffer, which the call may enlarge and which survives
  // between cycles. The message starts with the wire header, which is why that many bytes are
  // passed as the offset.
  int rc = cluster_ae_build(cy.c, cy.c->engine, cy.peer, cy.lane, cy.term, from, cy.last, budget, cap, snap,
                            cy.snapshot_floor, &cy.w->request_buf, &cy.w->request_cap, WIRE_HEADER_SIZE, &out);
  if (rc != AE_BUILD_OK) return build_refused(cy, rc, out, from);
  return send_single(cy, cy.w->request_buf, out);
}

// Step e: the oldest answer in flight.
Next pipe_read(Cycle& cy) {
  AePipe* pipe = cy.pipe;
  // Taken before the read, because the slot's seqs and flags are needed afterwards to judge or
  // repeat the request.
  AePipeSlot* slot = &pipe->slots[pipe->head];
  uint8_t frame[AE_REPLY_FRAME_MAX];
  uint32_t frame_len = 0;
  uint64_t t0 = now_ms();
  int rc = cluster_ae_pipe_read_oldest(cy.c, cy.peer, pipe, frame, &frame_len);
  if (rc != 0) {
    // The stream is gone (a damaged answer included): the request is sent once more on its own.
    cy.p->ae_failures_total.fetch_add(1);
    // The reset also drops the requests sent after this one; they are built anew once the repeated
    // request has its answer.
    ae_pipe_reset(cy.c, cy.peer, pipe, AE_PIPE_RESET_TRANSPORT, slot->first_seq);
    int rebuilt =
        cluster_ae_rebuild_for_send(cy.c, cy.c->engine, cy.peer, slot, snap_seq_for_build(cy), cy.snapshot_floor);
    if (rebuilt != AE_BUILD_OK) return transport_failed(cy, slot->first_seq, slot->last_seq, ERR_QUORUM_TIMEOUT);
    // The slot's buffer still holds the message, so its description is copied over and the request
    // goes out through the single path, whose failure ends the cycle.
    AeBuildOut out{};
    out.header = slot->header;
    out.request = slot->request;
    out.first_seq = slot->first_seq;
    out.last_seq = slot->last_seq;
    out.entry_count = slot->entry_count;
    out.entry_bytes = slot->entry_bytes;
    return send_single(cy, slot->buffer, out);
  }
  // Damaged answers took the branch above, so the header is decoded here without further tests.
  WireHeader h;
  wire_header_decode(frame, &h);
  Answer a{};
  fill_answer(&a, frame, h);
  a.first_seq = slot->first_seq;
  a.last_seq = slot->last_seq;
  a.entry_count = slot->entry_count;
  a.entry_bytes = slot->entry_bytes;
  a.asked_trailer = (slot->request.flags & APPEND_FLAG_CHAIN_TRAILER) != 0;
  a.call_ms = now_ms() - t0;
  return handle_answer(cy, a, true);
}

// Step 7: the loop. Each step sends, reads or ends; the step bound ends a cycle that would not.
void run_loop(Cycle& cy) {
  while (cy.steps < CYCLE_STEPS_MAX) {
    cy.steps++;
    // Checked at each step, as a request sent after the role is lost would speak for a term this
    // node no longer leads.
    if (!leads_in(cy.c, cy.term)) {  // a
      pipe_reset(cy, AE_PIPE_RESET_TERM, cy.cursor);
      return;
    }
    // After the first second the end of the range stands still. Otherwise a steady stream of new
    // writes could keep one cycle running far past the target it was posted for.
    if (now_ms() - cy.start_ms < REFRESH_TAIL_MS) cy.last = wal_lane_durable_seq(cy.wal, cy.lane);
    uint32_t inflight = cy.pipe != nullptr ? cy.pipe->inflight : 0;
    // With last = 200 and 200 acknowledged, the next send would start at 201, so the peer has all
    // there is. Requests in flight must be answered first, since until then their entries are not
    // credited.
    if (inflight == 0 && send_from(cy) > cy.last) {  // b
      cy.caught_up = true;
      return;
    }
    Next next;
    // Filling comes before reading: with a depth of 4 the loop sends four requests, reads one
    // answer, sends a fifth, and so on. A stalled or depth-one window falls through, to a read
    // while something is in flight and to a single send when nothing is.
    if (cy.pipe != nullptr && inflight < cy.depth && !cy.pipe->stalled && !cy.pipe->depth_one &&
        fill_from(cy) <= cy.last)
      next = pipe_fill(cy);  // c
    else if (inflight == 0)
      next = send_one(cy);  // d
    else
      next = pipe_read(cy);  // e
    if (next == END) return;
  }
}

void log_catchup_exit(Cycle& cy) {
  // The first test keeps the unsigned distance from wrapping when the cycle started beyond the end
  // of the log.
  if (cy.last <= cy.start_seq || cy.last - cy.start_seq <= CATCHUP_DISTANCE) return;
  if (!cluster_log_due(cy.p->catchup_exit_log_ms, now_ms(), CATCHUP_LOG_MS)) return;
  uint64_t next = cy.p->next_index[cy.lane].load();
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "ae_catchup_exit",
                     "[cluster] follower=%u catch-up loop exit: iters=%u start_seq=%llu next_seq=%llu high_seq=%llu "
                     "still_behind=%llu follower_ok=%u batch_seq=%llu",
                     cy.p->node_id, cy.steps, (unsigned long long)cy.start_seq, (unsigned long long)next,
                     (unsigned long long)cy.last, (unsigned long long)(cy.last >= next ? cy.last - next + 1 : 0),
                     cy.caught_up ? 1u : 0u, (unsigned long long)cy.target);
}

int cycle_locked(Cycle& cy) {
  ClusterState* c = cy.c;
  ClusterPeer* p = cy.p;
  // A peer with another lane count gets no entries and no credit until the mark is cleared.
  if (p->lane_count_mismatch) {  // 1
    c->repl_lane_mismatch_skips_total.fetch_add(1);
    ledger_log_message(
        LOG_LEVEL_WARN, "cluster", "peer_lane_mismatch_skip",
        "[cluster] follower=%u skipped: lane_count_mismatch still set (batch=%llu lane=%u) — not acking, "
        "not sending",
        p->node_id, (unsigned long long)cy.target, cy.lane);
    return 0;
  }
  // 2: an open chain question is retried (after its back-off); until it is settled the peer is not credited.
  if (p->chain_hold[cy.lane].load() != 0 && cluster_chain_retry_unclassified(c, cy.peer, cy.lane) == 0) return 0;
  uint64_t match = p->match_index[cy.lane].load();
  // The peer already holds the target, so the request is answered without a send. The chain
  // question was checked before this, so a held peer gets no such credit.
  if (match >= cy.target) {  // 3
    c->repl_fastpath_total.fetch_add(1);
    if (p->applied_seq[cy.lane].load() == 0 && match != 0)
      ledger_log_message(
          LOG_LEVEL_WARN, "cluster", "peer_fastpath_stale",
          "[cluster] fast-path ack for follower=%u batch=%llu but tracked applied=0 durable=%llu — stale "
          "watermark after follower wipe?",
          p->node_id, (unsigned long long)cy.target, (unsigned long long)match);
    return 1;
  }
  cy.last = wal_lane_durable_seq(cy.wal, cy.lane);  // 4
  // The larger of the next seq and applied + 1, at least 1: next 0 and applied 40 start at 41.
  uint64_t start = p->next_index[cy.lane].load();
  uint64_t applied = applied_next(p, cy.lane);
  if (applied > start) start = applied;
  if (start == 0) start = 1;
  cy.cursor = start;
  cy.start_seq = start;
  cluster_ae_shift_for_send(p, start);
  uint64_t s = 0;
  if (needs_snapshot(cy, start, &s) && ship_snapshot(cy, s, true) != 1) return 0;  // 5
  uint32_t depth = c->raft_ae_pipeline_depth;                                      // 6
  // A setting of 0 becomes 1, and one above the slot count is cut to it, because the ring has no
  // room for more.
  cy.depth = depth < 1 ? 1 : depth > PIPELINE_DEPTH_MAX ? PIPELINE_DEPTH_MAX : depth;
  // A simulated transport answers one request at a time through do_rpc_peer; the window needs the peer's socket.
  if (c->rpc_hook != nullptr) cy.depth = 1;
  // With depth 1 the pipe is released and the cycle's pointer stays null, which the loop and the
  // resets take as "no window".
  if (cy.depth == 1 || cy.peer >= LEDGER_MAX_NODES)
    cluster_ae_pipe_free(c, cy.peer);
  else
    cy.pipe = cluster_ae_pipe_begin_cycle(c, cy.peer);
  run_loop(cy);                                    // 7
  // No request may stay in flight past the cycle: the next one may serve another lane or term and
  // would read the wrong answer.
  pipe_reset(cy, AE_PIPE_RESET_OTHER, cy.cursor);  // 8
  p->ae_inflight.store(0);
  if (!leads_in(c, cy.term)) cluster_ae_pipe_free(c, cy.peer);
  log_catchup_exit(cy);
  if (cy.fail) return 0;  // 9
  // Both conditions are needed. If the log ends at 85 and the target is 90, the loop reports the
  // peer caught up, yet its match of 85 makes the answer 0.
  return cy.caught_up && p->match_index[cy.lane].load() >= cy.target ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The cycle and its small rules.

uint64_t cluster_snapshot_backoff_ms(uint32_t failures) {
  // 0 failures give 250 ms, 3 give 2000 ms, 6 give 16000 ms; 7 would give 32000 ms and is cut to
  // 30000. The shift is limited before it is applied, so a large count cannot overflow it.
  uint32_t shift = failures < SNAPSHOT_BACKOFF_SHIFT_MAX ? failures : SNAPSHOT_BACKOFF_SHIFT_MAX;
  uint64_t delay = SNAPSHOT_BACKOFF_BASE_MS << shift;
  return delay < SNAPSHOT_BACKOFF_MAX_MS ? delay : SNAPSHOT_BACKOFF_MAX_MS;
}

// A refusal is recorded only while this node still leads the term it was sent in; a late failure
// of an old term leaves the peer's mark alone. The stored time is never 0, even if the clock reads
// 0.
void cluster_note_ae_refused(ClusterState* cluster, uint32_t peer, uint64_t term) {
  if (cluster == nullptr || peer >= LEDGER_MAX_NODES || !leads_in(cluster, term)) return;
  uint64_t now = now_ms();
  cluster->peers[peer].last_refusal_ms.store(now != 0 ? now : 1);
}

// Runs one posted request to its end and answers 1 only when the peer's match index has reached
// the target. Answers 0 for an unusable request, a missing WAL or a lane the WAL does not have.
int peer_replicate_fn(ReplicaWorker* request) {
  if (request == nullptr || request->cluster == nullptr || request->peer_index >= LEDGER_MAX_NODES) return 0;
  ClusterState* c = request->cluster;
  if (!c->sync_ready || request->lane >= CLUSTER_LANES) return 0;
  Cycle cy{};
  cy.c = c;
  cy.w = request;
  cy.peer = request->peer_index;
  cy.p = &c->peers[cy.peer];
  cy.lane = request->lane;
  cy.term = request->request_term;
  cy.target = request->target_seq;
  cy.back = NO_WALK_BACK;
  cy.start_ms = now_ms();
  c->repl_cycles_total.fetch_add(1);
  // Taken before the main mutex and held for the whole cycle, so one cycle at a time talks to the
  // peer. Helpers inside the cycle take the main mutex briefly on top of it; the reverse order
  // could deadlock.
  pthread_mutex_lock(&cy.p->rpc_mutex);
  cluster_lock(c, __LINE__);
  cy.wal = c->wal;
  // A snapshot the heartbeats forced starts the peer's chain questions over.
  if (cy.p->chain_reset_pending.exchange(0) != 0) cluster_chain_guard_reset_peer_locked(c, cy.peer);
  cluster_unlock(c);
  int result = 0;
  if (cy.wal != nullptr) {
    // A WAL that reports 0 lanes is treated as having one, so lane 0 still runs.
    cy.lanes = wal_lane_count(cy.wal);
    if (cy.lanes == 0) cy.lanes = 1;
    if (cy.lane < cy.lanes) result = cycle_locked(cy);
  }
  pthread_mutex_unlock(&cy.p->rpc_mutex);
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// The workers.

void peer_replica_step_locked(ReplicaWorker* w) {
  // Entered and left with the worker mutex held, but it is released for the cycle and again for
  // the ack bump. A caller must not rely on mailbox fields it read before the call.
  if (w == nullptr || !w->request_pending) return;
  w->request_pending = 0;
  w->running = 1;
  // Read while the mutex is held, so the answer below can name the seq it belongs to.
  uint64_t target = w->target_seq;
  pthread_mutex_unlock(&w->mutex);
  int result = peer_replicate_fn(w);
  pthread_mutex_lock(&w->mutex);
  // The result, its seq and the done mark are set under one hold of the mutex, so a waiter that
  // sees done also sees the matching result.
  w->result = result;
  w->answered_seq = target;
  w->running = 0;
  w->done = 1;
  pthread_cond_broadcast(&w->cond);
  // The quorum wait sleeps on the ack generation; the worker mutex is not held across the replication mutex.
  pthread_mutex_unlock(&w->mutex);
  if (w->cluster != nullptr) cluster_repl_ack_bump(w->cluster);
  pthread_mutex_lock(&w->mutex);
}

void* peer_replica_loop_fn(void* arg) {
  ReplicaWorker* w = static_cast<ReplicaWorker*>(arg);
  pthread_setname_np(pthread_self(), "odb-repl");
  pthread_mutex_lock(&w->mutex);
  while (!w->stop) {  // each turn runs a posted request or waits at most WORKER_WAIT_MS for one
    if (w->request_pending) {
      peer_replica_step_locked(w);
      // Goes back to the loop test, so a stop or another request posted during the cycle is
      // noticed without a sleep.
      continue;
    }
    timespec deadline;
    // Must be the clock set on the condition in cluster_replica_state_init; a deadline of another
    // clock would be far off.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The nanoseconds must stay below one second: 900000000 + 200000000 = 1100000000 becomes one
    // more second and 100000000 ns.
    deadline.tv_nsec += long(WORKER_WAIT_MS) * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    // An early or spurious return does no harm, because the loop tests stop and the pending
    // request again.
    cluster_cond_timedwait_cancel_safe(&w->cond, &w->mutex, &deadline);
  }
  pthread_mutex_unlock(&w->mutex);
  return nullptr;
}

// Runs at most one posted request, on the caller's thread, through the same step the worker thread
// uses. Returns 1 if one ran.
int cluster_sim_peer_replica_tick(ClusterState* cluster, uint32_t peer) {
  if (cluster == nullptr || peer >= LEDGER_MAX_NODES) return 0;
  ReplicaWorker* w = &cluster->peers[peer].worker;
  if (!w->sync_ready) return 0;
  pthread_mutex_lock(&w->mutex);
  int ran = 0;
  if (w->request_pending && !w->stop) {
    peer_replica_step_locked(w);
    ran = 1;
  }
  pthread_mutex_unlock(&w->mutex);
  return ran;
}

// Prepares all slots, not just those of present peers, so a peer added later finds its mutex and
// condition ready. A slot already prepared is skipped, which makes a second call harmless.
void cluster_replica_state_init(ClusterState* c) {
  if (c == nullptr) return;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The worker computes its wait deadline on the monotonic clock, so a change of the wall clock
  // cannot stretch or cut the wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  for (uint32_t i = 0; i < LEDGER_MAX_NODES; i++) {
    ReplicaWorker* w = &c->peers[i].worker;
    if (w->sync_ready) continue;
    pthread_mutex_init(&w->mutex, nullptr);
    pthread_cond_init(&w->cond, &attr);
    w->cluster = c;
    w->peer_index = i;
    w->sync_ready = 1;
    c->peers[i].chain_mismatch_logged_mode = 256;  // no mode logged yet
  }
  pthread_condattr_destroy(&attr);
}

void cluster_replica_state_destroy(ClusterState* c) {
  if (c == nullptr) return;
  // The threads must be joined first; a mutex or condition may not be destroyed while a thread can
  // still use it.
  cluster_replica_workers_stop(c);
  for (uint32_t i = 0; i < LEDGER_MAX_NODES; i++) {
    ReplicaWorker* w = &c->peers[i].worker;
    if (!w->sync_ready) continue;
    free(w->request_buf);  // a simulated step may have grown it without a thread
    w->request_buf = nullptr;
    w->request_cap = 0;
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
    // Cleared so that a second destroy skips the slot and a later init can prepare it again.
    w->sync_ready = 0;
  }
}

// Starts the workers of slots first up to, but not including, end. Slots that are not prepared or
// already have a thread are skipped, so overlapping calls start no second one.
int cluster_replica_workers_start(ClusterState* c, uint32_t first, uint32_t end) {
  if (c == nullptr || !c->sync_ready) return 0;
  if (c->rpc_hook != nullptr) return 0;  // the simulation steps the workers itself
  if (end > LEDGER_MAX_NODES) end = LEDGER_MAX_NODES;
  for (uint32_t i = first; i < end; i++) {
    ReplicaWorker* w = &c->peers[i].worker;
    if (!w->sync_ready || w->thread_started) continue;
    pthread_mutex_lock(&w->mutex);
    // An earlier stop leaves the flag set, and a new thread would leave its loop at once.
    w->stop = 0;
    pthread_mutex_unlock(&w->mutex);
    bool refused = g_replica_start_fail.load() != 0;
    if (refused) errno = EAGAIN;
    if (refused || pthread_create(&w->thread, nullptr, peer_replica_loop_fn, w) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "replica_worker_start_failed",
                         "[cluster] replica worker for peer slot %u could not start (errno=%d)", i, errno);
      // Workers started before the failing slot keep running. The slot stays unmarked, so
      // cluster_retry_unstarted_replicas can try it again.
      return -1;
    }
    w->thread_started = 1;
    c->peers[i].replica_running = 1;
  }
  return 0;
}

void cluster_replica_workers_stop(ClusterState* c) {
  if (c == nullptr) return;
  for (uint32_t i = 0; i < LEDGER_MAX_NODES; i++) {
    ReplicaWorker* w = &c->peers[i].worker;
    if (!w->sync_ready) continue;
    pthread_mutex_lock(&w->mutex);
    // Set under the worker mutex: a worker that has just found stop clear is either running a
    // request or already waiting, so the broadcast is not lost in between.
    w->stop = 1;
    pthread_cond_broadcast(&w->cond);
    pthread_mutex_unlock(&w->mutex);
    // Joined without the worker mutex, which the thread needs to leave its wait. A cycle in
    // progress is waited for.
    if (w->thread_started) {
      pthread_join(w->thread, nullptr);
      w->thread_started = 0;
      c->peers[i].replica_running = 0;
    }
    pthread_mutex_lock(&w->mutex);
    // Freed only after the join, as the cycle builds its requests in this buffer. Slots without a
    // thread are covered too, since a simulated step can have grown it.
    free(w->request_buf);
    w->request_buf = nullptr;
    w->request_cap = 0;
    pthread_mutex_unlock(&w->mutex);
  }
}

// Reads without a mutex, so counters of one peer may be a step apart. Peers beyond the size of the
// metrics record are left out.
void cluster_metrics_fill_replica(const ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  out->append_send_total = c->append_send_total.load();
  out->append_send_entries_total = c->append_send_entries_total.load();
  out->ae_pipe_overlapped_sends_total = c->ae_pipe_overlapped_sends_total.load();
  out->raft_ae_pipeline_depth = c->raft_ae_pipeline_depth;
  out->raft_ae_max_payload_bytes = c->raft_ae_max_payload_bytes;
  uint32_t count = c->peer_count < CLUSTER_METRICS_PEERS ? c->peer_count : CLUSTER_METRICS_PEERS;
  for (uint32_t i = 0; i < count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = c->peers[i];
    ClusterPeerMetrics& m = out->peers[i];
    m.ae_send_count = p.ae_requests_total.load();
    m.ae_send_items = p.ae_entries_total.load();
    m.ae_send_fail_count = p.ae_failures_total.load();
    m.ae_ack_count = p.ae_acks_total.load();
    m.send_failed = p.rpc_failed;
    m.next_index = p.next_index[0].load();
    // The reported durable seq is the match index, that is what the leader has credited, and the
    // single value stands for lane 0.
    m.last_durable_seq = p.match_index[0].load();
    for (uint32_t lane = 0; lane < CLUSTER_METRICS_LANES && lane < CLUSTER_LANES; lane++) {
      m.lane_next_index[lane] = p.next_index[lane].load();
      m.lane_durable_seq[lane] = p.match_index[lane].load();
    }
  }
}

void cluster_retry_unstarted_replicas(ClusterState* c) {
  // Nothing to retry in a simulation, during a stop, or before the cluster's threads run.
  if (c->rpc_hook != nullptr || c->cluster_stopping.load() || cluster_threads_running(c) == 0) return;
  cluster_lock(c, __LINE__);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    ClusterPeer& p = c->peers[i];
    if (p.removed || p.replica_running) continue;
    // The start call also returns 0 for a slot it skipped, so replica_running is tested again
    // before success is logged.
    if (cluster_replica_workers_start(c, i, i + 1) != 0 || !p.replica_running) continue;
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "finalize_retry_ok",
                       "[cluster] finalize retry spawned peer_replica thread for peer_idx=%u node_id=%u\n", i,
                       p.node_id);
    // The peer is registered with the transport only once its worker runs; a failed retry leaves
    // that to a later one.
    if (c->fabric != nullptr) cluster_tcp_register_peer(c->fabric, p.node_id, p.heartbeat_addr);
  }
  cluster_unlock(c);
}

void cluster_test_set_replica_start_fail(int on) { g_replica_start_fail.store(on != 0 ? 1 : 0); }

// Returns how many present peers lack a worker, which may exceed cap; only the first cap ids are
// written. With a null array it just counts.
uint32_t cluster_unstarted_replica_nodes(ClusterState* c, uint32_t* nodes, uint32_t cap) {
  if (c == nullptr || !c->sync_ready || c->rpc_hook != nullptr || c->cluster_stopping.load() ||
      cluster_threads_running(c) == 0)
    return 0;
  uint32_t n = 0;
  cluster_lock(c, __LINE__);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = c->peers[i];
    if (p.removed || p.replica_running) continue;
    if (nodes != nullptr && n < cap) nodes[n] = p.node_id;
    n++;
  }
  cluster_unlock(c);
  return n;
}

// Always returns a printable string: an empty literal when there is no buffer, else the buffer,
// ended with a zero even when the list is cut.
const char* cluster_node_list_text(const uint32_t* ids, uint32_t count, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return "";
  out[0] = 0;
  size_t used = 0;
  for (uint32_t i = 0; ids != nullptr && i < count && used + 1 < cap; i++) {
    int w = snprintf(out + used, cap - used, i == 0 ? "%u" : ",%u", ids[i]);
    if (w < 0) break;
    // snprintf returns the length it wanted, so a cut pushes used to the end of the buffer or past
    // it and the loop stops before another write. Ids 10 and 200 with cap 6 give "10,20" and used
    // = 6: the last number of a cut list may be incomplete.
    used += size_t(w);
  }
  return out;
}
