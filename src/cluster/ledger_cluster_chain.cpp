// WAL hash-chain classification and repair, leader side: when a follower's chain head contradicts the leader's at
// the same seq, find the first divergent seq by bisection over chain lookups, have the follower cut its uncommitted
// suffix there with a chain repair, and rewind the peer's cursors so AppendEntries resends from the cut.
// Invariant: nothing is cut unless both ends agree on the head just below the cut; every transport failure only
// leaves the lane unclassified (its acks uncounted) and is retried with back-off, never cuts anything.
// Callers: the replica cycle (its chain check and its chain_hold step), snapshot shipping (the peer reset), metrics.
#include <stdio.h>
#include <string.h>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"

namespace {

// Capacity handed to do_rpc_peer, and the size of the stack buffers in
// cluster_query_peer_chain_head and send_repair. Both reply forms and a logged error text must fit
// in it, header included.
constexpr uint32_t RPC_REPLY_CAP = 228;
constexpr uint32_t RPC_ATTEMPTS = 2;
// After an unrepairable verdict the lane answers from the cache for this long, so repeated
// mismatches do not run a new search and its RPCs each time.
constexpr uint64_t UNREPAIRABLE_CACHE_MS = 5000;
constexpr uint64_t FOLLOWER_FLOOR_WINDOW = 16384;  // the follower's ring of recent heads
// Halving a uint64_t range down to width 1 takes at most 64 probes, so this bound is a backstop
// that a normal bisection does not hit.
constexpr uint32_t SEARCH_PROBES_MAX = 64;
// Three counted repairs at one divergence seq are let through; the next one at that same seq ends
// as repair_budget_exhausted.
constexpr uint32_t SAME_SEQ_REPAIRS_MAX = 3;
// Compared with greater-than: sixteen counted repairs pass, wherever they cut, and the seventeenth
// is refused unless enough clean acks have reset the total in between.
constexpr uint32_t TOTAL_REPAIRS_MAX = 15;
constexpr uint32_t CLEAN_ACKS_FORGIVE = 64;
constexpr uint64_t BACKOFF_MIN_MS = 50;
constexpr uint64_t BACKOFF_MAX_MS = 4000;
constexpr uint32_t ALERT_ATTEMPTS = 7;  // more than this many no-answer attempts raise the ALERT
constexpr uint64_t ALERT_AGE_MS = 30000;
constexpr uint32_t ERROR_TEXT_LOGGED = 200;
constexpr uint32_t GAUGE_PEERS_MAX = 128;

// Does no bounds check. The entry points check the indexes first, most of them through valid_slot,
// and a new caller has to do the same.
ClusterPeer::ChainLane* lane_state(ClusterState* c, uint32_t peer, uint32_t lane) {
  return &c->peers[peer].chain[lane];
}

// Checks against the array sizes, not against the current peer count;
// cluster_query_peer_chain_head adds that second check before it sends anything.
bool valid_slot(ClusterState* c, uint32_t peer, uint32_t lane) {
  return c != nullptr && peer < LEDGER_MAX_NODES && lane < CLUSTER_LANES;
}

uint32_t peer_count_of(ClusterState* c) {
  // The lock covers just the read, so the count is a snapshot that may be outdated once this
  // returns.
  cluster_lock(c, __LINE__);
  uint32_t n = c->peer_count;
  cluster_unlock(c);
  return n;
}

WalState* wal_of(ClusterState* c) {
  cluster_lock(c, __LINE__);
  WalState* wal = c->wal;
  cluster_unlock(c);
  return wal;
}

// Below this seq the leader holds no heads: the lane's snapshot base, for lane 0 of a single-lane node the
// node-wide snapshot position.
uint64_t leader_floor(ClusterState* c, WalState* wal, uint32_t lane) {
  uint64_t base = cluster_lane_snapshot_base(c, lane);
  if (base == 0 && lane == 0 && wal != nullptr && wal_lane_count(wal) <= 1) base = cluster_snapshot_base(c);
  return base;
}

uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The reply frame's own checks (a simulated transport hands back raw bytes): its header, exact length and CRC.
bool reply_frame_ok(const uint8_t* frame, uint32_t len, WireHeader* h) {
  // The length is tested before the header is decoded, and the payload length before the CRC is
  // computed, so neither step reads beyond the bytes received. The sum is taken in 64 bits so that
  // a huge payload_len cannot wrap round to a matching length.
  if (len < WIRE_HEADER_SIZE) return false;
  wire_header_decode(frame, h);
  return wire_hdr_valid(h) && uint64_t(WIRE_HEADER_SIZE) + h->payload_len == len &&
         wire_crc32(frame, frame + WIRE_HEADER_SIZE, h->payload_len) == h->crc;
}

// One fabric request with a single repeat on a transport failure: 0 with a checked reply frame in reply, -1 when
// neither attempt got one.
int rpc_twice(ClusterState* c, uint32_t peer, uint8_t type, const uint8_t* payload, uint32_t payload_len,
              uint8_t* reply, WireHeader* reply_header) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, WIRE_FLAG_FABRIC, payload_len, 0, 0, 0};
  uint8_t raw[WIRE_HEADER_SIZE];
  wire_header_encode(&h, raw);
  // The header is encoded twice: first with crc 0, to compute the checksum over header and
  // payload, then again with the checksum filled in. Any header field changed after this point
  // would need both steps repeated.
  h.crc = wire_crc32(raw, payload, payload_len);
  wire_header_encode(&h, raw);
  // The same bytes are sent again when the first attempt fails or its reply frame does not check
  // out. A lost reply does not tell whether the follower acted, so a repair may reach it twice;
  // send_repair therefore has to accept a nothing_to_cut answer as success.
  for (uint32_t attempt = 0; attempt < RPC_ATTEMPTS; attempt++) {
    uint32_t len = 0;
    if (do_rpc_peer(c, peer, raw, payload, reply, RPC_REPLY_CAP, &len) == 0 && reply_frame_ok(reply, len, reply_header))
      return 0;
  }
  return -1;
}

// An error reply's text, at most ERROR_TEXT_LOGGED characters.
void error_text(const uint8_t* payload, uint32_t len, char out[ERROR_TEXT_LOGGED + 1]) {
  // The text starts after the first 4 payload bytes; a payload of 4 bytes or fewer gives an empty
  // string. The clamp leaves room for the terminator in the 201-byte buffer.
  uint32_t n = len > 4 ? len - 4 : 0;
  if (n > ERROR_TEXT_LOGGED) n = ERROR_TEXT_LOGGED;
  if (n != 0) memcpy(out, payload + 4, n);
  out[n] = 0;
}

uint64_t backoff_ms(const ClusterState* c, uint32_t attempts) {
  // The first attempt waits one heartbeat, but at least 50 ms, and each later one doubles it up to
  // 4000 ms. With a heartbeat of 100 ms the waits are 100, 200, 400, 800, 1600, 3200 and then
  // 4000. The loop stops doubling once the cap is reached, so a high attempt count cannot overflow
  // the delay.
  uint64_t delay = max_u64(c->raft_heartbeat_ms, BACKOFF_MIN_MS);
  for (uint32_t i = 1; i < attempts && delay < BACKOFF_MAX_MS; i++)
    delay *= 2;
  return delay < BACKOFF_MAX_MS ? delay : BACKOFF_MAX_MS;
}

void log_alert(ClusterState* c, uint32_t peer, uint32_t lane, const char* why) {
  ClusterPeer::ChainLane* st = lane_state(c, peer, lane);
  uint64_t now = ledger_now_ms();
  ledger_log_message(
      LOG_LEVEL_ERROR, "cluster", "chain_unclassifiable",
      "[cluster] ALERT: follower unclassifiable: lookups failing follower=%u lane=%u attempts=%u unclassified_ms=%llu "
      "(why=%s) -- every attempt's lookup or repair RPC got no answer in transport, or its repair was refused as "
      "stale (why=repair_refused_*; why=backoff: waiting out the retry delay after them); its acks stay refused "
      "quorum credit and the leader keeps retrying. NOT a divergence verdict: check the leader->follower fabric RPCs "
      "before any rebuild\n",
      c->peers[peer].node_id, lane, st->attempts,
      (unsigned long long)(now > st->episode_start_ms ? now - st->episode_start_ms : 0), why);
}

bool alert_due(const ClusterPeer::ChainLane* st, uint64_t now) {
  // Either condition is enough. With a 100 ms heartbeat the first seven waits add up to 10.3 s, so
  // quick failures reach the eighth attempt well before the 30 s age; slow timeouts or long
  // heartbeats reach the age first. A start of 0 means no open episode and so no alert.
  return st->episode_start_ms != 0 && (st->attempts > ALERT_ATTEMPTS || now - st->episode_start_ms >= ALERT_AGE_MS);
}

// The self-heal's working state: the peer, the bounds and what the follower said.
struct Heal {
  ClusterState* c;
  WalState* wal;
  uint32_t peer, lane;
  uint64_t high;             // H: the heads differ here
  uint64_t committed;        // K: the highest follower commit seen
  const uint8_t* high_head;  // the follower's head at H
  const char* reason;
};

// A lookup folded into the heal: 0 answered, else the outcome it ends the heal with (reason set). Answers without
// a usable chain (chain off, or require_head and no head) are failures.
int heal_lookup(Heal& h, uint64_t seq, bool require_head, const char* no_answer, const char* failed,
                WireChainLookupReply* out, int* outcome) {
  int q = cluster_query_peer_chain_head(h.c, h.peer, h.lane, seq, out);
  // Raised from every decoded answer, even one the next check rejects, because the later refusal
  // to cut committed records must use the highest commit the follower has reported.
  if (q == 0) h.committed = max_u64(h.committed, out->committed);
  // Only a transport failure (-1) becomes NO_ANSWER, which the caller retries with back-off. A
  // follower that did answer, but with a refusal or without a usable chain, ends the heal as
  // NOT_REPAIRED, which cluster_chain_settle_divergence counts and logs as a divergence.
  if (q == -1) {
    h.reason = no_answer;
    *outcome = CHAIN_HEAL_NO_ANSWER;
    return 1;
  }
  if (q != 0 || out->chain_on == 0 || (require_head && out->head_present == 0)) {
    h.reason = failed;
    *outcome = CHAIN_HEAL_NOT_REPAIRED;
    return 1;
  }
  return 0;
}

// The follower's own floor: the lowest seq in [max(floor, H - window), H) at which the follower has a head (it has none
// at floor and one at H); 1 found (seq and head out), 0 with *outcome set.
int search_follower_floor(Heal& h, uint64_t floor, uint64_t* seq_out, uint8_t head_out[CHAIN_HASH_BYTES],
                          int* outcome) {
  const char* no_answer = "lookup_no_answer_in_follower_floor_search";
  const char* failed = "lookup_failed_in_follower_floor_search";
  // Looks back at most one window from H. With floor 100 and H 50000 the search starts at 33616;
  // with floor 40000 it starts at 40000. The H > window test keeps the subtraction from wrapping.
  uint64_t lo = h.high > FOLLOWER_FLOOR_WINDOW ? max_u64(floor, h.high - FOLLOWER_FLOOR_WINDOW) : floor;
  uint64_t hi = h.high;
  WireChainLookupReply r{};
  // When lo equals floor this lookup is skipped: self_heal has just asked there and found no head,
  // which is already what the loop needs to know about lo.
  if (lo > floor) {  // the window's first seq was not asked yet
    if (heal_lookup(h, lo, false, no_answer, failed, &r, outcome)) return 0;
    if (r.head_present) hi = lo;
    // Copied even when no head is present. That is harmless because head_out counts only once hi
    // has dropped below H, and each drop of hi comes with its own copy.
    memcpy(head_out, r.head, CHAIN_HASH_BYTES);
  }
  // lo holds no head, hi is the lowest seq known to hold one.
  for (uint32_t probes = 0; hi > lo && hi - lo > 1 && probes < SEARCH_PROBES_MAX; probes++) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (heal_lookup(h, mid, false, no_answer, failed, &r, outcome)) return 0;
    if (r.head_present) {
      hi = mid;
      memcpy(head_out, r.head, CHAIN_HASH_BYTES);
    } else {
      lo = mid;
    }
  }
  // hi never moved: the follower has a head at H and none lower in the range, so there is no point
  // below H at which the two chains could be compared.
  if (hi >= h.high) {
    h.reason = "follower_chain_has_no_point_below_head";
    *outcome = CHAIN_HEAL_NOT_REPAIRED;
    return 0;
  }
  *seq_out = hi;
  return 1;
}

// Sorts refusals in two. The codes listed mean that the request no longer matched the follower's
// state, so the lane is retried; any other code gives nullptr and becomes an unrepairable verdict.
// The strings share the prefix repair_refused_, which cluster_chain_note_no_answer tests for, so a
// new one must keep it.
const char* stale_reason(uint8_t code) {
  switch (code) {
    case CHAIN_REPAIR_STALE_TERM:
      return "repair_refused_stale_term";
    case CHAIN_REPAIR_NOT_LEADER:
      return "repair_refused_stale_not_leader";
    case CHAIN_REPAIR_SHORT_LOG:
      return "repair_refused_stale_short_log";
    case CHAIN_REPAIR_PREV_CHANGED:
      return "repair_refused_stale_prev_changed";
    case CHAIN_REPAIR_HEAD_CHANGED:
      return "repair_refused_stale_head_changed";
    case CHAIN_REPAIR_UNVERIFIABLE:
      return "repair_refused_stale_unverifiable";
    default:
      return nullptr;
  }
}

// The repair request and what its answer makes of the heal.
int send_repair(Heal& h, uint64_t d, const uint8_t agreed[CHAIN_HASH_BYTES], const uint8_t seen[CHAIN_HASH_BYTES],
                bool from_follower_floor) {
  ClusterState* c = h.c;
  ClusterPeer* p = &c->peers[h.peer];
  // The request names the evidence it rests on: the leader's term, the head both sides share at d
  // - 1, the follower's own head at d and the highest commit it reported. If the follower has
  // moved on since the search, the stale result codes let it refuse instead of cutting.
  WireChainRepair req{};
  req.lane = h.lane;
  req.leader = c->node_id;
  req.term = c->current_term.load();
  req.divergence = d;
  req.follower_committed = h.committed;
  memcpy(req.prev_head, agreed, CHAIN_HASH_BYTES);
  memcpy(req.seen_head, seen, CHAIN_HASH_BYTES);
  uint8_t payload[WIRE_CHAIN_REPAIR_SIZE];
  cluster_chain_repair_encode(&req, payload);
  uint8_t reply[RPC_REPLY_CAP];
  WireHeader rh{};
  if (rpc_twice(c, h.peer, MSG_CHAIN_REPAIR, payload, sizeof(payload), reply, &rh) != 0) {
    h.reason = "repair_rpc_failed";
    return CHAIN_HEAL_NO_ANSWER;
  }
  const uint8_t* body = reply + WIRE_HEADER_SIZE;
  WireChainRepairReply r{};
  // An error reply is only logged here. Its message type then fails the check below, which ends
  // the heal as repair_rpc_refused.
  if (rh.msg_type == MSG_REPLY_ERROR) {
    char text[ERROR_TEXT_LOGGED + 1];
    error_text(body, rh.payload_len, text);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_repair_rejected",
                       "[cluster] follower=%u rejected chain repair lane=%u seq=%llu: %s\n", p->node_id, h.lane,
                       (unsigned long long)d, text);
  }
  // The reply must repeat the seq that was asked for; an answer about another cut must not move
  // this lane's cursors.
  if (rh.msg_type != MSG_REPLY_CHAIN_REPAIR || cluster_chain_repair_reply_decode(body, rh.payload_len, &r) != 0 ||
      r.divergence != d) {
    h.reason = "repair_rpc_refused";
    return CHAIN_HEAL_NOT_REPAIRED;
  }
  h.committed = max_u64(h.committed, r.committed);
  if (r.truncated == 0) {
    const char* stale = stale_reason(r.result);
    if (stale != nullptr) {
      // Stale refusals have their own counter and are not cached, so the lane can search again
      // with fresh heads as soon as the back-off has passed.
      c->chain_repair_stale_refused_total.fetch_add(1);
      h.reason = stale;
      return CHAIN_HEAL_STALE;
    }
    h.reason = "follower_refused_repair";
    cluster_chain_cache_unrepairable(c, h.peer, h.lane, d);
    return CHAIN_HEAL_UNREPAIRABLE;
  }
  // The cursors below are set on the assumption that the follower's log now ends at d - 1, so a
  // report of any other end is not accepted as a repair.
  if (r.match != d - 1) {
    h.reason = "follower_refused_repair";
    return CHAIN_HEAL_UNREPAIRABLE;
  }
  ClusterPeer::ChainLane* st = lane_state(c, h.peer, h.lane);
  // The follower had nothing left to cut, for instance because an earlier request got through and
  // its reply was lost. The cursors are still rewound, but the repair budget is not charged.
  if (r.nothing_to_cut) {
    h.reason = "repaired_already_cut";
  } else {
    h.reason = from_follower_floor ? "repaired_from_follower_floor" : "repaired_from_leader_floor";
    // Counts repeats at one seq apart from the total, so a lane that keeps diverging at the same
    // place is stopped sooner than one whose repairs move forward. A cut at a different seq
    // restarts this count at 1.
    if (st->repair_seq == d) {
      st->repairs_at_seq++;
    } else {
      st->repair_seq = d;
      st->repairs_at_seq = 1;
    }
    st->repairs_total++;
    // A new repair cancels the acks gathered so far, so the total is forgiven only after 64 clean
    // acks in a row since the last counted repair.
    st->clean_acks = 0;
  }
  // The follower now ends at d - 1: AppendEntries resends from d.
  cluster_lock(c, __LINE__);
  p->match_index[h.lane].store(d - 1);
  if (p->applied_seq[h.lane].load() > d - 1) p->applied_seq[h.lane].store(d - 1);
  if (p->durable_seq[h.lane].load() > d - 1) p->durable_seq[h.lane].store(d - 1);
  p->next_index[h.lane].store(d);
  cluster_unlock(c);
  return CHAIN_HEAL_REPAIRED;
}

// Takes it as given that the heads differ at h.high; the callers have compared them. From there it
// finds a lower seq where both agree, narrows the gap to one seq, and only then asks for the cut.
// Every return before send_repair leaves the follower's log and the peer's cursors untouched.
int self_heal(Heal& h, uint64_t* divergence_out) {
  ClusterState* c = h.c;
  ClusterPeer::ChainLane* st = lane_state(c, h.peer, h.lane);
  *divergence_out = h.high;
  uint64_t now = ledger_now_ms();
  // A cached seq covers heads at or above it. With 500 cached, H = 510 is answered at once, while
  // H = 480 lies below the known divergence and gets a search of its own. A cached seq of 0 covers
  // every H.
  if (st->unrepairable_until_ms != 0 && now < st->unrepairable_until_ms &&  // 1
      (st->unrepairable_seq == 0 || h.high == 0 || h.high >= st->unrepairable_seq)) {
    h.reason = "cached_unrepairable";
    return CHAIN_HEAL_UNREPAIRABLE;
  }
  uint64_t low = leader_floor(c, h.wal, h.lane);  // 2
  // The leader has no heads below its floor, so with H at or under it there is no range left in
  // which to look for a matching point.
  if (low >= h.high) {
    h.reason = "follower_head_at_or_below_leader_floor";
    return CHAIN_HEAL_NOT_REPAIRED;
  }
  int outcome = CHAIN_HEAL_NOT_REPAIRED;
  WireChainLookupReply r{};
  if (heal_lookup(h, low, false, "lookup_no_answer_at_leader_floor", "lookup_failed_at_leader_floor", &r, &outcome))
    return outcome;  // 3
  uint8_t agreed[CHAIN_HASH_BYTES];
  memcpy(agreed, r.head, CHAIN_HASH_BYTES);
  bool from_follower_floor = false;
  // A missing head at the leader's floor is not a mismatch: the follower's heads may simply begin
  // later. The search then moves low up to the first seq at which the follower can answer.
  if (r.head_present == 0) {  // 4
    if (!search_follower_floor(h, low, &low, agreed, &outcome)) return outcome;
    from_follower_floor = true;
  }
  uint8_t own[CHAIN_HASH_BYTES];
  // The head the follower gave at low is compared with the leader's own before anything else,
  // because the bisection is only valid if the chains agree at its lower end.
  if (cluster_local_chain_head_at(c, h.lane, low, own) != 1) {  // 5
    h.reason = "leader_head_unavailable_at_lower_bound";
    return CHAIN_HEAL_NOT_REPAIRED;
  }
  if (memcmp(own, agreed, CHAIN_HASH_BYTES) != 0) {
    h.reason = "mismatch_at_lower_bound";
    // The chains already differ at the lowest comparable seq, so no agreed point exists to cut
    // above. Caching seq 0 applies the verdict to any head this lane reports during the next 5 s.
    cluster_chain_cache_unrepairable(c, h.peer, h.lane, 0);
    return CHAIN_HEAL_UNREPAIRABLE;
  }
  uint64_t high = h.high;  // 6
  uint8_t seen[CHAIN_HASH_BYTES];
  memcpy(seen, h.high_head, CHAIN_HASH_BYTES);
  // Keeps the heads equal at low and different at high; in a hash chain a difference carries on to
  // every later seq, so one comparison picks the half. With low 100, high 108 and the first
  // difference at 106, the probes are 104 (equal), 106 (different) and 105 (equal). It ends with
  // agreed from 105 and seen from 106.
  for (uint32_t probes = 0; high - low > 1; probes++) {
    if (probes >= SEARCH_PROBES_MAX) {
      h.reason = "divergence_search_unbounded";
      cluster_chain_cache_unrepairable(c, h.peer, h.lane, 0);
      return CHAIN_HEAL_UNREPAIRABLE;
    }
    uint64_t mid = low + (high - low) / 2;
    // The leader's head is read before the follower is asked, so a head that is no longer
    // available ends the search without spending an RPC.
    if (cluster_local_chain_head_at(c, h.lane, mid, own) != 1) {
      h.reason = "leader_head_unavailable_in_search";
      return CHAIN_HEAL_NOT_REPAIRED;
    }
    // Here a head is required: a missing one says nothing about which half holds the divergence,
    // so it ends the search instead of steering it.
    if (heal_lookup(h, mid, true, "lookup_no_answer_in_search", "lookup_failed_in_search", &r, &outcome))
      return outcome;
    if (memcmp(own, r.head, CHAIN_HASH_BYTES) == 0) {
      low = mid;
      memcpy(agreed, r.head, CHAIN_HASH_BYTES);
    } else {
      high = mid;
      memcpy(seen, r.head, CHAIN_HASH_BYTES);
    }
  }
  uint64_t d = high;
  *divergence_out = d;
  // Cutting at d would remove d itself, so d must lie above every commit the follower has
  // reported. With a commit of 105 a cut at 106 may go ahead; with 106 it is refused.
  if (d <= h.committed) {  // 7
    h.reason = "divergence_at_or_below_follower_commit";
    cluster_chain_cache_unrepairable(c, h.peer, h.lane, d);
    return CHAIN_HEAL_UNREPAIRABLE;
  }
  // Checked after the search because the per-seq budget needs the exact d. A lane over budget is
  // also cached, so it does not repeat the bisection on every ack.
  if ((st->repair_seq == d && st->repairs_at_seq >= SAME_SEQ_REPAIRS_MAX) ||  // 8
      st->repairs_total > TOTAL_REPAIRS_MAX) {
    h.reason = "repair_budget_exhausted";
    cluster_chain_cache_unrepairable(c, h.peer, h.lane, d);
    return CHAIN_HEAL_UNREPAIRABLE;
  }
  return send_repair(h, d, agreed, seen, from_follower_floor);  // 9, 10
}

void log_repair(ClusterState* c, uint32_t peer, uint32_t lane, uint64_t d, uint64_t k, uint64_t head_seq,
                const char* why) {
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_repair",
                     "[cluster] WAL chain repairable suffix follower=%u lane=%u divergence_seq=%llu "
                     "follower_committed=%llu head_seq=%llu — peer cursor rewound on a classification retry (why=%s)\n",
                     c->peers[peer].node_id, lane, (unsigned long long)d, (unsigned long long)k,
                     (unsigned long long)head_seq, why);
}

void log_divergence(ClusterState* c, uint32_t peer, uint32_t lane, uint64_t d, uint64_t k, uint64_t head_seq,
                    const char* why) {
  // Matches the reason string set in self_heal, so the two must change together. The separate
  // event name tells repeats served from the cache apart from a fresh verdict.
  bool cached = strcmp(why, "cached_unrepairable") == 0;
  ledger_log_message(
      LOG_LEVEL_ERROR, "cluster", cached ? "chain_divergence_cached" : "chain_divergence",
      "[cluster] CRITICAL: WAL chain divergence follower=%u lane=%u head_seq=%llu follower_committed=%llu "
      "— committed or ambiguous content differs from leader; ack NOT counted toward quorum (why=%s "
      "divergence_seq=%llu)\n",
      c->peers[peer].node_id, lane, (unsigned long long)head_seq, (unsigned long long)k, why, (unsigned long long)d);
}

void end_stale(ClusterState* c, uint32_t peer, uint32_t lane, const char* why) {
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_unclassified_stale",
                     "[cluster] follower=%u lane=%u unclassified chain evidence is stale (why=%s): episode ended with "
                     "no verdict; the next AppendEntries' own chain check decides\n",
                     c->peers[peer].node_id, lane, why);
  cluster_chain_note_classified(c, peer, lane, "stale_evidence");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Wire forms.

void cluster_chain_lookup_encode(const WireChainLookup* in, uint8_t out[WIRE_CHAIN_LOOKUP_SIZE]) {
  // Bytes 4 to 7 lie between lane and seq and are not written below, so they are cleared first;
  // otherwise leftover stack bytes would go out on the wire.
  memset(out, 0, WIRE_CHAIN_LOOKUP_SIZE);
  put_u32le(out, in->lane);
  put_u64le(out + 8, in->seq);
}

int cluster_chain_lookup_decode(const uint8_t* payload, uint32_t len, WireChainLookup* out) {
  // Requests must have exactly the fixed size, whereas the reply decoders accept longer payloads
  // and ignore the tail. Fields appended to a reply therefore still decode here, but a longer
  // request is rejected.
  if (payload == nullptr || len != WIRE_CHAIN_LOOKUP_SIZE) return -1;
  out->lane = get_u32le(payload);
  out->seq = get_u64le(payload + 8);
  return 0;
}

void cluster_chain_lookup_reply_encode(const WireChainLookupReply* in, uint8_t out[WIRE_CHAIN_LOOKUP_REPLY_SIZE]) {
  // The flags take bytes 0 and 1, and the 64-bit fields begin at 8; clearing the form first gives
  // the gap a fixed value.
  memset(out, 0, WIRE_CHAIN_LOOKUP_REPLY_SIZE);
  out[0] = in->head_present;
  out[1] = in->chain_on;
  put_u64le(out + 8, in->seq);
  put_u64le(out + 16, in->committed);
  memcpy(out + 24, in->head, CHAIN_HASH_BYTES);
}

int cluster_chain_lookup_reply_decode(const uint8_t* payload, uint32_t len, WireChainLookupReply* out) {
  if (payload == nullptr || len < WIRE_CHAIN_LOOKUP_REPLY_SIZE) return -1;
  out->head_present = payload[0];
  out->chain_on = payload[1];
  out->seq = get_u64le(payload + 8);
  out->committed = get_u64le(payload + 16);
  memcpy(out->head, payload + 24, CHAIN_HASH_BYTES);
  return 0;
}

void cluster_chain_repair_encode(const WireChainRepair* in, uint8_t out[WIRE_CHAIN_REPAIR_SIZE]) {
  // The fields follow one another without a gap up to byte 32, so nothing is cleared first. The
  // fixed offsets 32 and 64 leave 32 bytes for the first head; a larger CHAIN_HASH_BYTES would
  // make the two overlap.
  put_u32le(out, in->lane);
  put_u32le(out + 4, in->leader);
  put_u64le(out + 8, in->term);
  put_u64le(out + 16, in->divergence);
  put_u64le(out + 24, in->follower_committed);
  memcpy(out + 32, in->prev_head, CHAIN_HASH_BYTES);
  memcpy(out + 64, in->seen_head, CHAIN_HASH_BYTES);
}

int cluster_chain_repair_decode(const uint8_t* payload, uint32_t len, WireChainRepair* out) {
  if (payload == nullptr || len != WIRE_CHAIN_REPAIR_SIZE) return -1;
  out->lane = get_u32le(payload);
  out->leader = get_u32le(payload + 4);
  out->term = get_u64le(payload + 8);
  out->divergence = get_u64le(payload + 16);
  out->follower_committed = get_u64le(payload + 24);
  memcpy(out->prev_head, payload + 32, CHAIN_HASH_BYTES);
  memcpy(out->seen_head, payload + 64, CHAIN_HASH_BYTES);
  return 0;
}

void cluster_chain_repair_reply_encode(const WireChainRepairReply* in, uint8_t out[WIRE_CHAIN_REPAIR_REPLY_SIZE]) {
  memset(out, 0, WIRE_CHAIN_REPAIR_REPLY_SIZE);
  out[0] = in->truncated;
  out[1] = in->result;
  out[2] = in->nothing_to_cut;
  put_u64le(out + 8, in->divergence);
  put_u64le(out + 16, in->committed);
  put_u64le(out + 24, in->match);
}

int cluster_chain_repair_reply_decode(const uint8_t* payload, uint32_t len, WireChainRepairReply* out) {
  if (payload == nullptr || len < WIRE_CHAIN_REPAIR_REPLY_SIZE) return -1;
  out->truncated = payload[0];
  out->result = payload[1];
  out->nothing_to_cut = payload[2];
  out->divergence = get_u64le(payload + 8);
  out->committed = get_u64le(payload + 16);
  out->match = get_u64le(payload + 24);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Lookups and the self-heal.

int cluster_query_peer_chain_head(ClusterState* c, uint32_t peer, uint32_t lane, uint64_t seq,
                                  WireChainLookupReply* out) {
  // The return value drives the retry logic: -1 means that no valid reply came back and is worth
  // retrying, while -2 covers bad arguments, an error reply and a malformed or mismatched one.
  if (c == nullptr || out == nullptr || peer >= LEDGER_MAX_NODES || peer >= peer_count_of(c)) return -2;
  WireChainLookup req{lane, seq};
  uint8_t payload[WIRE_CHAIN_LOOKUP_SIZE];
  cluster_chain_lookup_encode(&req, payload);
  uint8_t reply[RPC_REPLY_CAP];
  WireHeader h{};
  if (rpc_twice(c, peer, MSG_CHAIN_LOOKUP, payload, sizeof(payload), reply, &h) != 0) return -1;
  const uint8_t* body = reply + WIRE_HEADER_SIZE;
  if (h.msg_type == MSG_REPLY_ERROR) {
    char text[ERROR_TEXT_LOGGED + 1];
    error_text(body, h.payload_len, text);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_lookup_rejected",
                       "[cluster] follower=%u rejected chain lookup lane=%u seq=%llu: %s\n", c->peers[peer].node_id,
                       lane, (unsigned long long)seq, text);
    return -2;
  }
  // Decoded into a local and copied out only once type, size and seq all match, so a failed call
  // leaves the caller's struct unchanged.
  WireChainLookupReply r{};
  if (h.msg_type != MSG_REPLY_CHAIN_LOOKUP || cluster_chain_lookup_reply_decode(body, h.payload_len, &r) != 0 ||
      r.seq != seq)
    return -2;
  *out = r;
  return 0;
}

int cluster_local_chain_head_at(ClusterState* c, uint32_t lane, uint64_t seq, uint8_t out[CHAIN_HASH_BYTES]) {
  if (c == nullptr || out == nullptr || lane >= CLUSTER_LANES) return 0;
  WalState* wal = wal_of(c);
  if (wal == nullptr || lane >= wal_lane_count(wal)) return 0;
  if (seq != 0) return wal_chain_head_at(wal, lane, seq, out) == 1 ? 1 : 0;
  // Seq 0 stands for the point before the first record. It has an all-zero head, but only while
  // the chain is on and the leader's history really starts there; with a snapshot base above 0 the
  // lookup reports no head.
  if (wal_chain_mode(wal) == 0 || leader_floor(c, wal, lane) != 0) return 0;
  memset(out, 0, CHAIN_HASH_BYTES);
  return 1;
}

int cluster_try_chain_self_heal(ClusterState* c, uint32_t peer, uint32_t lane, const ClusterChainEvidence* evidence,
                                uint64_t* divergence_out, uint64_t* committed_out, const char** reason_out) {
  // The outputs are filled even when the arguments are rejected: the divergence defaults to the
  // evidence's head seq, or to 0 without evidence.
  uint64_t d = evidence != nullptr ? evidence->head_seq : 0, k = evidence != nullptr ? evidence->committed : 0;
  int outcome = CHAIN_HEAL_NOT_REPAIRED;
  const char* reason = "follower_head_at_or_below_leader_floor";
  if (valid_slot(c, peer, lane) && evidence != nullptr) {
    Heal h{c, wal_of(c), peer, lane, evidence->head_seq, evidence->committed, evidence->head, reason};
    outcome = self_heal(h, &d);
    k = h.committed;
    reason = h.reason;
  }
  if (divergence_out != nullptr) *divergence_out = d;
  if (committed_out != nullptr) *committed_out = k;
  if (reason_out != nullptr) *reason_out = reason;
  return outcome;
}

// ---------------------------------------------------------------------------------------------------------------
// Unclassified episodes.

void cluster_chain_note_no_answer(ClusterState* c, uint32_t peer, uint32_t lane, const ClusterChainEvidence* evidence,
                                  const char* reason) {
  if (!valid_slot(c, peer, lane)) return;
  if (reason == nullptr) reason = "";
  ClusterPeer::ChainLane* st = lane_state(c, peer, lane);
  uint64_t now = ledger_now_ms();
  // A start of 0 marks a closed episode, so a clock reading of 0 is stored as 1. Opening one
  // resets the attempts and the alert flag, while later failures in the same episode keep adding
  // to them.
  if (st->episode_start_ms == 0) {
    st->episode_start_ms = now != 0 ? now : 1;
    st->attempts = 0;
    st->next_retry_ms = 0;
    st->unclassifiable.store(0);
    st->evidence_committed = 0;
  }
  if (evidence != nullptr) {
    // The newest head seq replaces the old one, because that is the seq a retry asks about. The
    // commit only rises, so an older and lower report cannot weaken the check against cutting
    // committed records.
    st->evidence_head_seq = evidence->head_seq;
    st->evidence_committed = max_u64(st->evidence_committed, evidence->committed);
  }
  st->evidence_pending.store(1);
  // A stale refusal was an answer and has its own counter in send_repair, so it is kept out of the
  // RPC failure total. It still counts as an attempt and so lengthens the back-off and can raise
  // the alert.
  bool stale = strncmp(reason, "repair_refused_", 15) == 0;
  if (!stale) c->chain_classify_rpc_failed_total.fetch_add(1);
  st->attempts++;
  uint64_t delay = backoff_ms(c, st->attempts);
  st->next_retry_ms = now + delay;
  // The hold's deadline is the retry's: the quorum wait honours a pause of the peer only until then.
  c->peers[peer].chain_hold[lane].store(st->next_retry_ms);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_unclassified",
                     "[cluster] WAL chain mismatch UNCLASSIFIED follower=%u lane=%u head_seq=%llu: %s (why=%s) -- not "
                     "a divergence verdict; ack NOT counted toward quorum, retry %u in %llu ms\n",
                     c->peers[peer].node_id, lane, (unsigned long long)st->evidence_head_seq,
                     stale ? "the follower refused the repair as stale" : "the divergence search got no answer", reason,
                     st->attempts, (unsigned long long)delay);
  if (alert_due(st, now)) {
    st->unclassifiable.store(1);
    log_alert(c, peer, lane, reason);
  }
}

void cluster_chain_note_classified(ClusterState* c, uint32_t peer, uint32_t lane, const char* outcome) {
  if (!valid_slot(c, peer, lane)) return;
  ClusterPeer::ChainLane* st = lane_state(c, peer, lane);
  uint64_t start = st->episode_start_ms;
  // The common call, a verified acknowledgement with nothing open, changes nothing.
  if (start == 0 && st->evidence_pending.load() == 0 && c->peers[peer].chain_hold[lane].load() == 0) return;
  // The attempts, like the start time above, are saved before the reset because the closing log
  // line reports both.
  uint32_t attempts = st->attempts;
  st->episode_start_ms = 0;
  st->unclassifiable.store(0);
  st->attempts = 0;
  st->next_retry_ms = 0;
  st->evidence_head_seq = 0;
  st->evidence_committed = 0;
  st->evidence_pending.store(0);
  c->peers[peer].chain_hold[lane].store(0);
  // Pending evidence or a hold can be set without an open episode; these are cleared as well, but
  // there is no duration to log.
  if (start == 0) return;
  uint64_t now = ledger_now_ms();
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_classified",
                     "[cluster] follower=%u lane=%u chain classified after %u no-answer attempt(s), %llu ms "
                     "unclassified: outcome=%s\n",
                     c->peers[peer].node_id, lane, attempts, (unsigned long long)(now > start ? now - start : 0),
                     outcome != nullptr ? outcome : "");
}

void cluster_chain_cache_unrepairable(ClusterState* c, uint32_t peer, uint32_t lane, uint64_t seq) {
  if (!valid_slot(c, peer, lane)) return;
  ClusterPeer::ChainLane* st = lane_state(c, peer, lane);
  // The latest verdict replaces an earlier one. Answers served from the cache do not come through
  // here, so they do not extend its time, and a fresh search takes place once the 5 s are over.
  st->unrepairable_seq = seq;
  st->unrepairable_until_ms = ledger_now_ms() + UNREPAIRABLE_CACHE_MS;
}

// Returns 1 when no question is left open on the lane and 0 when it has to stay held for this
// call. The steps run from cheap to costly: episode state, back-off, the leader's own head, one
// lookup at the remembered seq, and only then the full search.
int cluster_chain_retry_unclassified(ClusterState* c, uint32_t peer, uint32_t lane) {
  if (!valid_slot(c, peer, lane)) return 0;
  ClusterPeer::ChainLane* st = lane_state(c, peer, lane);
  if (st->episode_start_ms == 0) return 1;  // no question open: nothing to settle
  uint64_t now = ledger_now_ms();
  if (now < st->next_retry_ms) {
    // Only the ALERT can change while the back-off runs; it is raised once, not on every cycle that waits.
    if (alert_due(st, now) && st->unclassifiable.load() == 0) {
      st->unclassifiable.store(1);
      log_alert(c, peer, lane, "backoff");
    }
    return 0;
  }
  c->chain_classify_retry_total.fetch_add(1);
  uint64_t s = st->evidence_head_seq;
  uint8_t own[CHAIN_HASH_BYTES];
  // Without the leader's head at that seq there is nothing to compare with, so the episode is
  // closed without a verdict and without an RPC.
  if (s == 0 || cluster_local_chain_head_at(c, lane, s, own) != 1) {
    end_stale(c, peer, lane, "stale_leader_head_gone");
    return 1;
  }
  WireChainLookupReply r{};
  int q = cluster_query_peer_chain_head(c, peer, lane, s, &r);
  ClusterChainEvidence ev{s, {}, st->evidence_committed};
  if (q == -1) {
    cluster_chain_note_no_answer(c, peer, lane, &ev, "lookup_no_answer_at_head");
    return 0;
  }
  // In each of these cases the follower did answer but has no comparable head at that seq, so the
  // old mismatch can be neither confirmed nor dismissed. The order matters: the reply fields mean
  // something only when q is 0.
  const char* stale = q != 0                ? "stale_head_lookup_refused"
                      : r.chain_on == 0     ? "stale_head_chain_paused"
                      : r.head_present == 0 ? "stale_head_not_found"
                                            : nullptr;
  if (stale != nullptr) {
    end_stale(c, peer, lane, stale);
    return 1;
  }
  // The follower's log may have changed since the mismatch was recorded; equal heads now settle
  // the question with no repair.
  if (memcmp(own, r.head, CHAIN_HASH_BYTES) == 0) {
    cluster_chain_note_classified(c, peer, lane, "verified");
    return 1;
  }
  memcpy(ev.head, r.head, CHAIN_HASH_BYTES);
  ev.committed = max_u64(ev.committed, r.committed);
  // Only a repair returns 1. A divergence verdict returns 0 although it closes the episode, and so
  // does a further failure, which keeps it open with a longer delay.
  return cluster_chain_settle_divergence(c, peer, lane, &ev) == CHAIN_HEAL_REPAIRED ? 1 : 0;
}

int cluster_chain_settle_divergence(ClusterState* c, uint32_t peer, uint32_t lane,
                                    const ClusterChainEvidence* evidence) {
  if (!valid_slot(c, peer, lane) || evidence == nullptr) return CHAIN_HEAL_NOT_REPAIRED;
  uint64_t d = 0, k = 0;
  const char* why = "";
  int outcome = cluster_try_chain_self_heal(c, peer, lane, evidence, &d, &k, &why);
  // Both outcomes leave the question open and schedule a retry. The other branches close the
  // episode, so each heal either extends it or ends it, never both.
  if (outcome == CHAIN_HEAL_NO_ANSWER || outcome == CHAIN_HEAL_STALE) {
    cluster_chain_note_no_answer(c, peer, lane, evidence, why);
  } else if (outcome == CHAIN_HEAL_REPAIRED) {
    cluster_chain_note_classified(c, peer, lane, "repaired");
    c->chain_repair_total.fetch_add(1);
    log_repair(c, peer, lane, d, k, evidence->head_seq, why);
  } else {
    // Everything that was neither repaired nor retryable counts as a divergence, including
    // verdicts served from the cache, so the counter measures refused evidence rather than
    // distinct divergences.
    cluster_chain_note_classified(c, peer, lane, outcome == CHAIN_HEAL_UNREPAIRABLE ? "hard_divergence" : "ambiguous");
    c->chain_divergence_total.fetch_add(1);
    log_divergence(c, peer, lane, d, k, evidence->head_seq, why);
  }
  return outcome;
}

// ---------------------------------------------------------------------------------------------------------------
// Peer state, gauges and counters.

void cluster_chain_unclassified_counts(ClusterState* c, uint32_t* with_evidence, uint32_t* unclassifiable) {
  uint32_t pending = 0, flagged = 0;
  // Only a leader reports these gauges; in any other role both are 0, whatever lane state is left
  // over from an earlier leadership.
  if (c != nullptr && c->role.load() == RAFT_ROLE_LEADER) {
    uint32_t n = peer_count_of(c);
    if (n > GAUGE_PEERS_MAX) n = GAUGE_PEERS_MAX;
    for (uint32_t i = 0; i < n && i < LEDGER_MAX_NODES; i++) {
      // Counts followers, not lanes: a peer with evidence pending on three lanes adds 1.
      bool any_pending = false, any_flagged = false;
      for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++) {
        any_pending = any_pending || c->peers[i].chain[lane].evidence_pending.load() != 0;
        any_flagged = any_flagged || c->peers[i].chain[lane].unclassifiable.load() != 0;
      }
      pending += any_pending ? 1 : 0;
      flagged += any_flagged ? 1 : 0;
    }
  }
  if (with_evidence != nullptr) *with_evidence = pending;
  if (unclassifiable != nullptr) *unclassifiable = flagged;
}

// Takes no lock itself. It forgets the cached verdict, both repair budgets, the episode and the
// hold on every lane, so that the peer's old history does not affect what it reports next.
void cluster_chain_guard_reset_peer_locked(ClusterState* c, uint32_t peer) {
  if (c == nullptr || peer >= LEDGER_MAX_NODES) return;
  for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++) {
    ClusterPeer::ChainLane* st = lane_state(c, peer, lane);
    st->repair_seq = 0;
    st->repairs_at_seq = st->repairs_total = st->clean_acks = 0;
    st->unrepairable_seq = st->unrepairable_until_ms = 0;
    st->episode_start_ms = st->next_retry_ms = 0;
    st->attempts = 0;
    st->evidence_head_seq = st->evidence_committed = 0;
    st->evidence_pending.store(0);
    st->unclassifiable.store(0);
    c->peers[peer].chain_hold[lane].store(0);
  }
}

void cluster_chain_note_clean_ack(ClusterState* c, uint32_t peer, uint32_t lane) {
  if (!valid_slot(c, peer, lane)) return;
  ClusterPeer::ChainLane* st = lane_state(c, peer, lane);
  // Lanes with no counted repairs return here, which keeps the usual ack cheap. The reset below
  // clears the total but leaves repairs_at_seq, so repeats at one seq stay limited.
  if (st->repairs_total == 0) return;
  if (++st->clean_acks >= CLEAN_ACKS_FORGIVE) {
    st->repairs_total = 0;
    st->clean_acks = 0;
  }
}

void cluster_chain_metrics_fill(ClusterState* c, ClusterChainMetrics* out) {
  if (out == nullptr) return;
  // Zeroed before the readiness check, so a missing or unready cluster gives all zeros instead of
  // old values.
  memset(out, 0, sizeof(*out));
  if (c == nullptr || !c->sync_ready) return;
  out->verified_total = c->chain_verified_total.load();
  out->divergence_total = c->chain_divergence_total.load();
  out->repair_total = c->chain_repair_total.load();
  out->classify_rpc_failed_total = c->chain_classify_rpc_failed_total.load();
  out->classify_retry_total = c->chain_classify_retry_total.load();
  out->repair_stale_refused_total = c->chain_repair_stale_refused_total.load();
  cluster_chain_unclassified_counts(c, &out->unclassified_followers, &out->unclassifiable_followers);
}

// ---------------------------------------------------------------------------------------------------------------
// Test switches.

int cluster_test_chain_self_heal(ClusterState* c, uint32_t peer, uint32_t lane, const ClusterChainEvidence* evidence,
                                 uint64_t* divergence_out, uint64_t* committed_out, const char** reason_out) {
  if (!valid_slot(c, peer, lane) || evidence == nullptr) return CHAIN_HEAL_NOT_REPAIRED;
  ClusterPeer* p = &c->peers[peer];
  // Holds the peer's rpc_mutex over both the heal and the note that records its outcome, so
  // another holder of that mutex does not see the lane between the two.
  pthread_mutex_lock(&p->rpc_mutex);
  const char* why = "";
  int outcome = cluster_try_chain_self_heal(c, peer, lane, evidence, divergence_out, committed_out, &why);
  if (outcome == CHAIN_HEAL_NO_ANSWER || outcome == CHAIN_HEAL_STALE)
    cluster_chain_note_no_answer(c, peer, lane, evidence, why);
  else
    cluster_chain_note_classified(c, peer, lane, "test");
  pthread_mutex_unlock(&p->rpc_mutex);
  if (reason_out != nullptr) *reason_out = why;
  return outcome;
}

int cluster_test_chain_retry_unclassified(ClusterState* c, uint32_t peer, uint32_t lane) {
  if (!valid_slot(c, peer, lane)) return 0;
  ClusterPeer* p = &c->peers[peer];
  pthread_mutex_lock(&p->rpc_mutex);
  // Clearing the deadline makes the retry run at once instead of returning 0 from the back-off
  // branch. With no open episode the call still just returns 1.
  p->chain[lane].next_retry_ms = 0;
  int ended = cluster_chain_retry_unclassified(c, peer, lane);
  pthread_mutex_unlock(&p->rpc_mutex);
  return ended;
}

void cluster_test_note_peer_chain_mode(ClusterState* c, uint32_t peer, uint32_t mode, uint64_t seen_ms) {
  if (c == nullptr || peer >= LEDGER_MAX_NODES) return;
  c->peers[peer].chain_mode_seen.store(mode);
  c->peers[peer].chain_mode_seen_ms = seen_ms;
}
