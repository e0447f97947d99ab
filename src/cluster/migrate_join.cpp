// The joiner's side of a warm join: the choice of source, the local manifest offered, the plan run range by range,
// and the synchronous and asynchronous ways in.
// Invariant: a range is applied only after all its chunks arrived, every entry passed the walk and the store made
// it durable; one join of an engine runs at a time (its join-running flag).
// Called by the node's migration start request (MSG_MIGRATE_START) and the full-copy sync.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "cluster/ledger_migrate.h"
#include "cluster/ledger_migrate_engine.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

// Used by both entry points when the caller passes a timeout of 0; mig_join_run takes none, since
// the timeout travels in the MigSourceConn behind ops.user.
constexpr uint32_t MIG_DEFAULT_TIMEOUT_MS = 5000;
constexpr size_t MIG_SOURCE_BYTES = 128;

// The chunks of one range gathered into one buffer: the first reply fixes the total.
struct MigRangePull {
  // Owned here, so each early return of a pull and each pass of the range loop frees it without
  // its own cleanup.
  uint8_t* buffer = nullptr;
  uint64_t total = 0;
  ~MigRangePull() { free(buffer); }
};

// Asks for [lo, hi] again and again, moving offset past the bytes received, until a chunk is
// marked last. Returns -7 or -6 when the source reports the range not retained or unaccounted for,
// -3 for a reply that contradicts the request or an earlier chunk, and -2 for a failed call, a
// short reply or no memory.
int mig_pull_range(const MigJoinOps* ops, uint64_t lo, uint64_t hi, uint8_t* reply, MigRangePull* pull) {
  uint64_t offset = 0;
  for (bool first = true;; first = false) {
    uint8_t request[MIG_RANGE_REQUEST_BYTES];
    MigRangeRequest r{lo, hi, offset};
    if (mig_wire_range_request_encode(request, sizeof(request), &r) < 0) return -1;
    int n = ops->rpc(ops->user, 2, request, sizeof(request), reply, MIG_PULL_REPLY_CAP);
    if (n == -3) return -3;
    // A failed call gives a negative n; the cast keeps the comparison signed, so it ends here too.
    if (n < int(MIG_RANGE_REPLY_HEADER_BYTES)) return -2;
    MigRangeReplyHeader h;
    const uint8_t* chunk = nullptr;
    if (mig_wire_range_reply_decode(reply, uint32_t(n), &h, &chunk) != 0) return -3;
    if (h.status == MIG_PULL_NOT_RETAINED) return -7;
    if (h.status == MIG_PULL_UNACCOUNTED) return -6;
    if (h.status != MIG_PULL_CHUNK) return -3;
    // The echoed lo, hi and offset tie the reply to this request. The cap on total is tested
    // before the allocation below, so the source's number cannot size an unlimited buffer.
    if (h.lo != lo || h.hi != hi || h.offset != offset || h.total > MIG_RANGE_COLLECT_MAX_BYTES) return -3;
    if (first) {
      pull->total = h.total;
      // At least one byte is asked for, because malloc(0) may return null and an empty range would
      // then look like exhausted memory.
      pull->buffer = static_cast<uint8_t*>(malloc(h.total > 0 ? h.total : 1));
      if (pull->buffer == nullptr) return -2;
    } else if (h.total != pull->total) {
      return -3;
    }
    // offset never exceeds total, so the subtraction cannot wrap. With total 1000 and offset 900,
    // a chunk of 100 passes and one of 101 is refused before the copy.
    if (h.chunk_len > pull->total - offset) return -3;
    // An empty chunk that is not the last would leave offset where it was, and the loop would ask
    // for the same bytes forever.
    if (h.chunk_len == 0 && h.last == 0) return -3;
    if (h.chunk_len > 0) memcpy(pull->buffer + offset, chunk, h.chunk_len);
    offset += h.chunk_len;
    if (h.last != 0) return offset == pull->total ? 0 : -3;
  }
}

// The walk over a whole range before anything of it is applied: every seq of [lo, hi] once, in order.
int mig_check_range(const uint8_t* range, uint64_t length, uint64_t lo, uint64_t hi) {
  // expected is the seq the next entry must carry. For [101, 103], entries 101, 102, 103 leave it
  // at 104 and pass; 101, 103 stops at the second entry with -6, and an empty range fails at the
  // end with -6.
  uint64_t expected = lo, at = 0;
  while (at < length) {
    if (length - at < MIG_FRAME_ENTRY_BYTES) return -3;
    MigFrameEntry entry;
    mig_frame_entry_decode(range + at, &entry);
    at += MIG_FRAME_ENTRY_BYTES;
    // Compared with the bytes left rather than by adding to at, so a huge payload_len cannot wrap
    // past the test.
    if (entry.payload_len > length - at) return -3;
    // A gap, a repeat or a seq beyond hi is -6, an incomplete range, which mig_join_held reports
    // with advice to retry; malformed bytes are -3.
    if (entry.global_seq != expected || entry.global_seq > hi) return -6;
    if (entry.frame_type > 2 || entry.batch_seq == 0) return -3;
    at += entry.payload_len;
    expected++;
  }
  return expected == hi + 1 ? 0 : -6;
}

// Has no bounds checks of its own: it may only be given a range that mig_check_range passed.
int mig_apply_range(const MigJoinOps* ops, const uint8_t* range, uint64_t length, MigJoinResult* result) {
  for (uint64_t at = 0; at < length;) {
    MigFrameEntry entry;
    mig_frame_entry_decode(range + at, &entry);
    const uint8_t* payload = range + at + MIG_FRAME_ENTRY_BYTES;
    if (ops->apply != nullptr && ops->apply(ops->user, &entry, payload) != 0) return -4;
    // Moved forward frame by frame, so when an apply fails midway the result still names the last
    // frame that succeeded. With a null apply the frames are counted all the same.
    result->verified_coverage = entry.global_seq;
    result->frames_applied++;
    at += MIG_FRAME_ENTRY_BYTES + entry.payload_len;
  }
  return 0;
}

// Runs the plan in order and stops at the first failure; result keeps what the earlier ranges
// achieved. One reply buffer serves every chunk of every range.
int mig_run_ranges(const MigJoinOps* ops, const SeqRange* ranges, uint32_t count, MigJoinResult* result) {
  uint8_t* reply = static_cast<uint8_t*>(malloc(MIG_PULL_REPLY_CAP));
  if (reply == nullptr) return -2;
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; i++) {
    if (ranges[i].lo == 0 || ranges[i].lo > ranges[i].hi) {
      rc = -3;
      break;
    }
    // A range already covered costs no request and is not counted in ranges_done.
    if (result->verified_coverage >= ranges[i].hi) continue;
    // The pull starts right after the coverage, not at the range's own lo, which keeps coverage
    // contiguous. With coverage 120, a planned [101, 200] is pulled as 121 to 200.
    uint64_t lo = result->verified_coverage + 1, hi = ranges[i].hi;
    MigRangePull pull;
    rc = mig_pull_range(ops, lo, hi, reply, &pull);
    if (rc == 0) rc = mig_check_range(pull.buffer, pull.total, lo, hi);
    // Store comes before apply: if it fails, nothing of the range reaches the engine and coverage
    // stays at the end of the previous range.
    if (rc == 0 && ops->store != nullptr) rc = ops->store(ops->user, pull.buffer, pull.total);
    if (rc == 0) rc = mig_apply_range(ops, pull.buffer, pull.total, result);
    if (rc == 0) result->ranges_done++;
  }
  free(reply);
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// The source.

void mig_copy_text(char* out, size_t cap, const char* text) {
  size_t n = strnlen(text, cap - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// "auto": the first live voter among the other peers with a configured address; false when there is none.
bool mig_choose_source(const MigJoinEngineView* view, char* out, size_t cap) {
  ClusterState* c = view->cluster;
  if (c == nullptr || view->config == nullptr || !c->sync_ready) return false;
  bool found = false;
  uint64_t now_ms = ledger_now_ms();
  // Held across the whole scan, as the peer table is read in place and cluster_peer_fresh_locked
  // is called under it; the address is copied out before the unlock.
  cluster_lock(c, __LINE__);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES && !found; i++) {
    const ClusterPeer* p = &c->peers[i];
    // The node_id bound also guards the index into peer_addr just below.
    if (p->node_id == c->node_id || p->node_id >= LEDGER_CONFIG_PEER_SLOTS || p->removed ||
        p->role != CLUSTER_ROLE_VOTER)
      continue;
    const char* address = view->config->peer_addr[p->node_id];
    if (address[0] == '\0' || cluster_peer_fresh_locked(c, p, now_ms) != 1) continue;
    mig_copy_text(out, cap, address);
    found = true;
  }
  cluster_unlock(c);
  return found;
}

// A named source must be one of this node's configured peers: a join dials nothing else.
bool mig_source_is_peer(const MigJoinEngineView* view, const char* source) {
  if (view->config == nullptr) return false;
  for (uint32_t id = 1; id < LEDGER_CONFIG_PEER_SLOTS; id++) {
    const char* address = view->config->peer_addr[id];
    // The match is on exact text, without name resolution: another spelling of the same host is
    // refused.
    if (id != view->config->node_id && address[0] != '\0' && strcmp(address, source) == 0) return true;
  }
  return false;
}

// An empty source means the same as "auto".
bool mig_source_is_auto(const char* source) { return source[0] == '\0' || strcmp(source, "auto") == 0; }

bool mig_source_admitted(const MigJoinEngineView* view, const char* source) {
  if (mig_source_is_auto(source) || mig_source_is_peer(view, source)) return true;
  ledger_log_message(LOG_LEVEL_WARN, "migrate", "migrate_source_refused",
                     "[migrate] join source %.127s is neither \"auto\" nor a configured peer address; refusing to "
                     "dial it\n",
                     source);
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// The join itself, with the join-running flag held by the caller and the source admitted.

int mig_join_held(LedgerEngine* engine, const MigJoinEngineView* view, const char* source, int cold, int apply,
                  uint32_t timeout_ms, MigJoinResult* result) {
  char address[MIG_SOURCE_BYTES];
  if (!mig_source_is_auto(source))
    mig_copy_text(address, sizeof(address), source);  // a configured peer (mig_source_admitted)
  else if (!mig_choose_source(view, address, sizeof(address)))
    return -2;
  // Pulled frames are written to the log with lane 0 headers, so a log with more lanes is refused
  // before anything is dialled. A join that does not apply skips this test.
  if (apply && (view->wal == nullptr || wal_lane_count(view->wal) > 1)) {
    ledger_log_message(LOG_LEVEL_ERROR, "migrate", "migrate_join_lanes_refused",
                       "[migrate] an applying join needs a single-lane WAL (this node has %u lanes); refusing\n",
                       view->wal != nullptr ? wal_lane_count(view->wal) : 0);
    return -1;
  }
  MigWindow* windows = nullptr;
  uint32_t count = 0;
  // A cold join skips the scan and offers no windows, with a tail of 0.
  if (!cold) {
    windows = static_cast<MigWindow*>(malloc(sizeof(MigWindow) * MIG_WIRE_MAX_SEGMENTS));
    if (windows == nullptr) return -1;
    MigManifestState scan = {};
    int n = mig_scan_wal_manifest_live(view->wal, view->loaded_log_position, MIG_WINDOW_FRAMES, windows,
                                       MIG_WIRE_MAX_SEGMENTS, &scan);
    if (n < 0 || scan.overflow != 0) {
      if (n >= 0)
        ledger_log_message(LOG_LEVEL_ERROR, "migrate", "migrate_local_manifest_overflow",
                           "[migrate] the local WAL spans more than %u manifest windows of %u frames: a warm join "
                           "cannot offer it whole; refusing (join cold, or snapshot-install)\n",
                           MIG_WIRE_MAX_SEGMENTS, MIG_WINDOW_FRAMES);
      free(windows);
      return -1;
    }
    count = uint32_t(n);
  }
  uint64_t tail = count > 0 ? windows[count - 1].last_seq : 0;
  // The descriptor starts at -1, so the first request connects. Without apply, apply_engine is
  // null: mig_client_store then still checks frames but appends nothing, and mig_client_apply does
  // nothing. The engine is passed separately for its TLS settings.
  MigSourceConn conn{-1, {}, timeout_ms, apply ? engine : nullptr, engine};
  mig_copy_text(conn.address, sizeof(conn.address), address);
  MigJoinOps ops{&mig_client_rpc, &mig_client_apply, &conn, &mig_client_store};
  uint32_t node_id = view->config != nullptr ? view->config->node_id : 0;
  int rc = mig_join_run(windows, count, MIG_WINDOW_FRAMES, node_id, tail, &ops, result);
  ledger_migrate_rpc_close(&conn.fd);
  free(windows);
  if (rc == -7 || rc == -6)
    ledger_log_message(
        LOG_LEVEL_ERROR, "migrate", "migrate_join_range_incomplete",
        "[migrate] join from %s aborted at coverage %llu (target %llu): %s; nothing of that range was "
        "applied. Retry the join (a fresh plan) or snapshot-install this node\n",
        address, static_cast<unsigned long long>(result->verified_coverage),
        static_cast<unsigned long long>(result->target),
        rc == -7 ? "the source no longer retains the planned range" : "a pulled range did not account for every gseq");
  // Published only on success; a failed join leaves both metrics values as they were.
  if (rc == 0) {
    view->verified_coverage->store(result->verified_coverage);
    view->caught_up->store(result->caught_up != 0 ? 1 : 0);
  }
  return rc;
}

// Belongs to the worker once the thread has started; until then ledger_migrate_join_async must
// delete it.
struct MigAsyncArg {
  LedgerEngine* engine;
  MigJoinEngineView view;
  char source[MIG_SOURCE_BYTES];
  int cold, apply;
  uint32_t timeout_ms;
};

void* mig_async_worker(void* arg) {
  MigAsyncArg* a = static_cast<MigAsyncArg*>(arg);
  MigJoinResult result = {};
  (void)mig_join_held(a->engine, &a->view, a->source, a->cold, a->apply, a->timeout_ms, &result);
  // The flag is reached through the view inside a, so it is cleared before the delete, and after
  // the join's last use of the engine.
  a->view.join_running->store(0);
  delete a;
  return nullptr;
}

// Goes from 0 to 1 atomically, so of two simultaneous callers one wins. The winner must store 0 on
// every way out, or later joins are refused.
bool mig_take_join_flag(const MigJoinEngineView* view) {
  uint8_t idle = 0;
  return view->join_running != nullptr && view->join_running->compare_exchange_strong(idle, 1);
}

}  // namespace

// Works only through ops and result, without touching the engine: offer the windows, decode the
// plan, run its ranges. Returns -5 when the plan is not usable, otherwise the first failure's code
// or 0.
int mig_join_run(const MigWindow* windows, uint32_t window_count, uint32_t window_size, uint32_t node_id,
                 uint64_t tail_seq, const MigJoinOps* ops, MigJoinResult* result) {
  if (result == nullptr || ops == nullptr || ops->rpc == nullptr || (windows == nullptr && window_count > 0) ||
      window_size == 0 || window_count > MIG_WIRE_MAX_SEGMENTS)
    return -1;
  *result = {};
  // One extra window's space holds the header: 3 windows need 4 * MIG_WINDOW_BYTES, and an empty
  // offer still sends a header.
  uint32_t offer_len = (window_count + 1) * MIG_WINDOW_BYTES;
  uint8_t* offer = static_cast<uint8_t*>(malloc(offer_len));
  if (offer == nullptr) return -1;
  MigOfferHeader header{node_id, window_size, tail_seq, window_count};
  if (mig_wire_offer_encode(offer, offer_len, &header, windows, window_count) < 0) {
    free(offer);
    return -1;
  }
  uint8_t* reply = static_cast<uint8_t*>(malloc(MIG_OFFER_REPLY_CAP));
  SeqRange* ranges = static_cast<SeqRange*>(malloc(sizeof(SeqRange) * MIG_WIRE_MAX_SEGMENTS));
  // From here the first failure stays in rc and the later steps are skipped, so the buffers are
  // freed in one place.
  int rc = reply == nullptr || ranges == nullptr ? -2 : 0;
  int n = rc == 0 ? ops->rpc(ops->user, 1, offer, offer_len, reply, MIG_OFFER_REPLY_CAP) : -1;
  free(offer);
  MigPlanHeader plan = {};
  uint32_t range_count = 0;
  if (rc == 0 && n == -3) rc = -3;
  if (rc == 0 && n < int(MIG_PLAN_HEADER_BYTES)) rc = -2;
  if (rc == 0 && mig_wire_plan_decode(reply, uint32_t(n), &plan, ranges, &range_count) != 0) rc = -3;
  free(reply);
  if (rc != 0) {
    free(ranges);
    return rc;
  }
  // Filled in before the status test, so a caller that gets -5 can still read the divergence, fork
  // and target.
  result->plan_status = plan.status;
  result->diverged = plan.diverged;
  result->fork = plan.fork;
  result->target = plan.target;
  // The seq the plan gives as common is the starting coverage: with common 500, the first pull
  // begins at 501.
  result->verified_coverage = plan.common;
  if (plan.status != MIG_PLAN_USABLE) {
    // A node can need nothing and still get an unusable plan: common 300 with target 300 counts as
    // caught up, while a target of 0 never does.
    result->caught_up = plan.target != 0 && result->verified_coverage >= plan.target ? 1 : 0;
    free(ranges);
    return -5;
  }
  rc = mig_run_ranges(ops, ranges, range_count, result);
  free(ranges);
  // Finishing every range is not enough: ranges that end at 800 under a target of 900 leave this
  // 0.
  if (rc == 0) result->caught_up = result->verified_coverage >= result->target ? 1 : 0;
  return rc;
}

int ledger_migrate_join_from_source(LedgerEngine* engine, const char* source, int cold, int apply, uint32_t timeout_ms,
                                    MigJoinResult* result) {
  // Cleared before the argument checks, so a refused join leaves zeros rather than the caller's
  // old values.
  if (result != nullptr) *result = {};
  if (engine == nullptr || source == nullptr || result == nullptr) return -1;
  MigJoinEngineView view = mig_join_engine_view(engine);
  if (!mig_source_admitted(&view, source)) return -2;
  if (!mig_take_join_flag(&view)) {
    ledger_log_message(LOG_LEVEL_WARN, "migrate", "migrate_join_busy",
                       "[migrate] a join of this node is already running; refusing another\n");
    return -1;
  }
  int rc =
      mig_join_held(engine, &view, source, cold, apply, timeout_ms == 0 ? MIG_DEFAULT_TIMEOUT_MS : timeout_ms, result);
  view.join_running->store(0);
  return rc;
}

// A return of 0 means only that the worker started. The join's own result is dropped, so its
// outcome shows in the log and the published values.
int ledger_migrate_join_async(LedgerEngine* engine, const char* source, int cold, int apply, uint32_t timeout_ms) {
  if (engine == nullptr || source == nullptr) return -1;
  MigJoinEngineView view = mig_join_engine_view(engine);
  if (!mig_source_admitted(&view, source) || !mig_take_join_flag(&view)) return -1;
  MigAsyncArg* arg = new (std::nothrow)
      MigAsyncArg{engine, view, {}, cold, apply, timeout_ms == 0 ? MIG_DEFAULT_TIMEOUT_MS : timeout_ms};
  if (arg == nullptr) {
    view.join_running->store(0);
    return -1;
  }
  // Copied because the worker may outlive the caller's string.
  mig_copy_text(arg->source, sizeof(arg->source), source);
  view.verified_coverage->store(1);
  // Reset before the thread exists; a later store could overwrite what a quick worker published.
  view.caught_up->store(0);
  pthread_attr_t attr;
  pthread_t thread;
  int started = pthread_attr_init(&attr);
  if (started == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = pthread_create(&thread, &attr, mig_async_worker, arg);
    pthread_attr_destroy(&attr);
  }
  // Reached by a failed attribute setup as well as a failed create. No worker exists in either
  // case, so the argument and the flag are released here.
  if (started != 0) {
    delete arg;
    view.join_running->store(0);
    return -1;
  }
  return 0;
}
