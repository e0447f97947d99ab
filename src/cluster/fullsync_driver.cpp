// The full-copy sync driver: the thread "odb-fullsync" that fills a snapshot-installed node's history gap from the
// voters partition by partition, and afterwards the account metadata history gaps.
// Invariant: nothing is adopted unless join_sync_verify_voters sources reported the digest the records fold to; a
// source that serves anything else is benched, never trusted again until its bench time passed.
// Started and stopped with the cluster (cluster_start, cluster_stop_threads); the engine steps it calls take the
// engine's install mutex themselves.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "cluster/ledger_fullsync_engine.h"
#include "cluster/ledger_history_digest.h"
#include "cluster/ledger_migrate.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_seq_range.h"
#include "foundation/ledger_wire.h"

namespace {

constexpr uint32_t KIND_TXN = MIG_REC_KIND_TXN, KIND_META = MIG_REC_KIND_ACCOUNT;
// This is the socket timeout of one request. It is longer than the largest page budget (2000 ms),
// so a source can use up its whole budget and still answer that it ran out before the connection
// is given up.
constexpr uint32_t RPC_TIMEOUT_MS = 5000;
constexpr uint32_t DIGEST_BUDGET_MS = 500;
constexpr uint32_t PAGE_BUDGET_MIN_MS = 500, PAGE_BUDGET_MAX_MS = 2000;
constexpr uint32_t PAGE_SIZE_MAX = 512, PAGE_SIZE_MIN = 16;
// Bounds the answers that ask for another try. With the default wait of 100 ms, 200 of them hold
// one request for about 20 s, and a stopping cluster ends the loop sooner.
constexpr uint32_t RETRIES_MAX = 200;
constexpr uint32_t RETRY_DEFAULT_MS = 100, WAIT_SLICE_MS = 100;
// Each level halves the range, so the depth limit ends the recursion even for a range far wider
// than 2^24 sequence numbers.
constexpr uint32_t SPLIT_DEPTH_MAX = 24;
constexpr uint64_t BENCH_SHORT_MS = 30000, BENCH_LONG_MS = 120000;
constexpr uint64_t LOG_PERIOD_MS = 60000;
constexpr uint32_t PASS_IDLE_MS = 1000, PASS_RETRY_MS = 2000, OVER_BUDGET_WAIT_MS = 10000;
constexpr size_t GAP_LIST_MAX = 160;
constexpr uint32_t META_GAPS_PER_PASS = 64;

// History-range statuses and the source's refusals.
constexpr int ST_DONE = 0, ST_GAP = 2, ST_NOT_YET = 3, ST_BUDGET = 4, ST_FLOOR_MOVED = 5, ST_BAD = 6;
constexpr int ST_FEATURE_OFF = 16, ST_RATE = 17, ST_NOT_MEMBER = 19;

// The page constants here and the wire format's have to move together. A full page of rows is
// received into the reply buffer and then copied into the record, event and position buffers
// without another size check, so these asserts are what keeps those copies in bounds.
static_assert(PAGE_SIZE_MAX == MIG_REC_PAGE_LIMIT_MAX);
static_assert(FULLSYNC_REPLY_BYTES == MIG_REC_PAGE_HEADER_BYTES + PAGE_SIZE_MAX * MIG_TXN_ROW_BYTES);
static_assert(FULLSYNC_RECORD_BUFFER_BYTES == PAGE_SIZE_MAX * MIG_TXN_ROW_BYTES);
static_assert(FULLSYNC_EVENT_BUFFER_BYTES == PAGE_SIZE_MAX * MIG_ACCOUNT_EVENT_BYTES);
static_assert(FULLSYNC_POSITION_BUFFER_BYTES == PAGE_SIZE_MAX * MIG_ACCOUNT_POSITION_BYTES);

const char* errno_text(int err) { return strerror(err); }

// A null cluster counts as stopping, so every loop and wait that tests this ends at once instead
// of reaching for a cluster that is not there.
bool stopping(const FullsyncDriver* d) { return d->cluster == nullptr || d->cluster->cluster_stopping.load() != 0; }

uint32_t self_id(const FullsyncDriver* d) { return d->cluster != nullptr ? d->cluster->node_id : 0; }

const NodeConfig& config_of(const FullsyncDriver* d) { return d->cluster->config; }

// The published block belongs to the cluster and outlives the driver. The cluster pointer is not
// checked here, so callers need a driver that has one.
FullsyncPublished& pub(FullsyncDriver* d) { return d->cluster->fullsync; }

void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1); }

// Waits ms in slices of at most 100 ms while the cluster runs (through the test seam when one is set).
void fs_wait(FullsyncDriver* d, uint32_t ms) {
  // The stop flag is tested before each slice, so a 10 s wait delays a shutdown by about 100 ms at
  // most. For ms = 250 the slices are 100, 100 and 50.
  for (uint32_t waited = 0; waited < ms && !stopping(d);) {
    uint32_t slice = ms - waited < WAIT_SLICE_MS ? ms - waited : WAIT_SLICE_MS;
    if (d->sleep_hook != nullptr)
      d->sleep_hook(d->sleep_ctx, slice);
    else
      usleep(useconds_t(slice) * 1000);
    waited += slice;
  }
}

// Leaves fd at -1 whatever the close did, so closing twice is harmless and the next request sees
// that it has no connection.
void close_source(FullsyncSource* s) {
  if (s->fd >= 0) ledger_migrate_rpc_close(&s->fd);
  s->fd = -1;
}

void close_all(FullsyncDriver* d) {
  for (uint32_t i = 0; i < d->source_count; i++)
    close_source(&d->sources[i]);
}

// Two strengths of bench. A suspect or resting source is skipped for everything, while one that is
// only marked not pulled may still vote with its digest and is passed over just for record pulls.
// The times are absolute milliseconds, and a source is free again once now equals the time.
bool benched(const FullsyncSource* s, uint64_t now, bool for_pull) {
  if (s->suspect_until_ms > now || s->retry_after_ms > now) return true;
  return for_pull && s->not_pulled_until_ms > now;
}

// Used when the source's answers themselves are in doubt: it neither votes nor serves records for
// 120 s. The connection stays open, as it is not the transport that failed.
void make_suspect(FullsyncSource* s, const char* reason) {
  s->suspect_until_ms = ledger_now_ms() + BENCH_LONG_MS;
  ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_source_suspect", "[join] node %u is suspect for %us: %s\n",
                     s->node_id, unsigned(BENCH_LONG_MS / 1000), reason);
}

// Used when the served records were bad although the digest agreed with the others. The source
// keeps its vote, since barring it there too could leave too few voters to agree on any range.
void not_pulled(FullsyncSource* s, const char* reason) {
  s->not_pulled_until_ms = ledger_now_ms() + BENCH_LONG_MS;
  ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_source_not_pulled",
                     "[join] node %u is not pulled from for %us: %s\n", s->node_id, unsigned(BENCH_LONG_MS / 1000),
                     reason);
}

// A transport failure or a reply of the wrong shape: the source rests 30 s, its connection is closed.
void transport_failed(FullsyncDriver* d, FullsyncSource* s) {
  count(pub(d).pull_errors_total);
  s->retry_after_ms = ledger_now_ms() + BENCH_SHORT_MS;
  close_source(s);
}

// An error reply (0x82): at most one line a minute, with the reply's text.
void fs_log_refusal(FullsyncDriver* d, const FullsyncSource* s, const char* what, const uint8_t* payload,
                    uint32_t length) {
  // The rate limit is shared by all sources through the driver's refusal_log_ms, so a refusal from
  // a second node within the same minute is not logged.
  if (!cluster_log_due(d->refusal_log_ms, ledger_now_ms(), LOG_PERIOD_MS)) return;
  char text[WIRE_ERROR_TEXT_MAX + 1] = {};
  // The text starts after the first 4 payload bytes. A payload of 4 bytes or fewer gives n = 0,
  // which avoids an unsigned wrap and logs "no reason given". A longer text is cut to the buffer,
  // which is zero-filled and one byte larger, so it stays terminated.
  uint32_t n = length > 4 ? length - 4 : 0;
  if (n > WIRE_ERROR_TEXT_MAX) n = WIRE_ERROR_TEXT_MAX;
  if (n > 0) memcpy(text, payload + 4, n);
  for (uint32_t i = 0; i < n; i++)
    if (text[i] < 0x20 || text[i] > 0x7e) text[i] = '?';  // a source's text is not trusted into the log
  ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_source_refused",
                     "[join] node %u refused the %s: %s (logged once a minute)\n", s->node_id, what,
                     n > 0 ? text : "no reason given");
}

// One request to the source: the reply payload length with its type, or -1 on a transport failure. The reply
// payload lands at d->reply; the simulated transport (the cluster's RPC hook) answers in place of the socket.
int fs_rpc(FullsyncDriver* d, FullsyncSource* s, uint8_t msg_type, const uint8_t* payload, uint32_t length,
           uint8_t* reply_type) {
  ClusterState* c = d->cluster;
  ClusterRpcHook hook = c->rpc_hook;
  // Without a hook the request goes over the source's own connection. ledger_migrate_rpc gets the
  // address of s->fd, so the connection can be kept in the source from one request to the next.
  if (hook == nullptr)
    return ledger_migrate_rpc(d->engine, &s->fd, s->address, RPC_TIMEOUT_MS, msg_type, payload, length, d->reply,
                              FULLSYNC_REPLY_BYTES, reply_type);
  uint8_t frame[WIRE_HEADER_SIZE + MIG_REC_PAGE_REQUEST_BYTES];
  // The frame buffer is sized for the page request, so a longer payload must be refused before the
  // memcpy below.
  if (length > MIG_REC_PAGE_REQUEST_BYTES) return -1;
  WireHeader header{};
  header.magic = WIRE_MAGIC;
  header.version = WIRE_VERSION;
  header.msg_type = msg_type;
  header.payload_len = length;
  wire_header_encode(&header, frame);
  memcpy(frame + WIRE_HEADER_SIZE, payload, length);
  // The header is encoded twice: first with a zero crc field, so that the checksum can be computed
  // over the frame, and then again with the result in place.
  header.crc = wire_crc32(frame, payload, length);
  wire_header_encode(&header, frame);
  // The hook returns a whole frame, header included. It is written WIRE_HEADER_SIZE bytes ahead of
  // d->reply so that the payload lands exactly at d->reply, as on the socket path. This relies on
  // fullsync_driver_create having allocated that room in front.
  uint8_t* base = d->reply - WIRE_HEADER_SIZE;
  uint32_t reply_len = 0;
  if (hook(c->rpc_hook_ctx, s->node_id, frame, WIRE_HEADER_SIZE + length, base, WIRE_HEADER_SIZE + FULLSYNC_REPLY_BYTES,
           &reply_len) != 0 ||
      reply_len < WIRE_HEADER_SIZE || reply_len > WIRE_HEADER_SIZE + FULLSYNC_REPLY_BYTES)
    return -1;
  WireHeader reply{};
  wire_header_decode(base, &reply);
  // The length in the header has to equal what the hook delivered. Callers use the returned length
  // as the number of valid payload bytes, so a mismatch is treated as a transport failure.
  if (reply.magic != WIRE_MAGIC || reply.payload_len != reply_len - WIRE_HEADER_SIZE) return -1;
  *reply_type = reply.msg_type;
  return int(reply.payload_len);
}

// The reply echoes what was asked and comes from whom it was asked of.
bool reply_matches(uint64_t node, uint64_t reply_lo, uint64_t reply_hi, const FullsyncSource* s, uint64_t lo,
                   uint64_t hi) {
  // Sources reuse one connection and one reply buffer, so a late or misdirected answer could
  // otherwise be taken for the range at hand. Checking node and range ties the digest or page to
  // this request.
  return node == s->node_id && reply_lo == lo && reply_hi == hi;
}

// The key format the reply states, as the cluster judges it: false benches the source (suspect, not pulled).
bool key_format_accepted(FullsyncDriver* d, FullsyncSource* s, uint8_t key_format) {
  if (cluster_note_source_key_format(d->cluster, s->node_id, key_format) != 0) return true;
  // Both benches are set to the same end time, so the source neither votes nor serves records
  // while its key format is not accepted.
  s->suspect_until_ms = s->not_pulled_until_ms = ledger_now_ms() + BENCH_LONG_MS;
  return false;
}

// These statuses mean that the same request may succeed a little later at the same source, so the
// caller waits and repeats it rather than benching the source.
bool retryable(int status) { return status == ST_NOT_YET || status == ST_FLOOR_MOVED || status == ST_RATE; }

uint32_t retry_wait_ms(uint32_t hint) { return hint != 0 ? hint : RETRY_DEFAULT_MS; }

// A source that will not serve this node is not asked again for 30 s. Only the rest time is set,
// not the suspect time, because nothing it said was wrong.
void not_serving(FullsyncSource* s, int status) {
  ledger_log_message(
      LOG_LEVEL_WARN, "join", "fullsync_source_not_serving",
      "[join] node %u does not serve this node's sync (%s); skipped for %us\n", s->node_id,
      status == ST_NOT_MEMBER ? "it does not list this node as a member" : "join-full-sync is not active there",
      unsigned(BENCH_SHORT_MS / 1000));
  s->retry_after_ms = ledger_now_ms() + BENCH_SHORT_MS;
  close_source(s);
}

// Gets the digest of (lo, hi] from one source. It asks for the whole range first; if the source
// runs out of time, it halves the range, asks for each half by recursion and adds the two digests.
// The output holds a digest only on ST_DONE and is zero otherwise. answered is shared by the whole
// recursion and says whether the source gave at least one well-formed reply, even if the final
// result is a failure.
int digest_range_at(FullsyncDriver* d, FullsyncSource* s, uint32_t kind, uint64_t lo, uint64_t hi,
                    HistoryDigest128* out, uint32_t depth, bool* answered) {
  *out = HistoryDigest128{};
  if (stopping(d)) return ST_BUDGET;  // a stopping cluster asks nothing more
  uint8_t request[MIG_REC_DIGEST_REQUEST_BYTES];
  const MigRecDigestRequest ask{self_id(d), lo, hi, DIGEST_BUDGET_MS, kind};
  mig_wire_rec_digest_request_encode(request, sizeof(request), &ask);
  // Starting at ST_BUDGET makes a loop that ends without a final answer look like a source that
  // ran out of time, which leads to the split below.
  int status = ST_BUDGET;
  for (uint32_t attempt = 0; attempt < RETRIES_MAX && !stopping(d); attempt++) {
    uint8_t type = 0;
    int n = fs_rpc(d, s, MSG_MIGRATION_RECORD_DIGEST, request, sizeof(request), &type);
    // The digest reply has one fixed size, so anything longer or shorter is a transport failure.
    // An error reply is logged first, because its text is still in d->reply.
    if (n < 0 || type != MSG_REPLY_MIGRATION_RECORD_DIGEST || uint32_t(n) != MIG_REC_DIGEST_REPLY_BYTES) {
      if (n >= 0 && type == MSG_REPLY_ERROR) fs_log_refusal(d, s, "digest request", d->reply, uint32_t(n));
      transport_failed(d, s);
      return ST_BAD;
    }
    *answered = true;
    MigRecDigestReply reply{};
    if (mig_wire_rec_digest_reply_decode(d->reply, uint32_t(n), &reply) != 0 ||
        !reply_matches(reply.source_node_id, reply.lo, reply.hi, s, lo, hi)) {
      make_suspect(s, "a digest reply that does not match the request");
      return ST_BAD;
    }
    // The key format is judged only once the reply is known to come from this source and to be
    // about this range, so that a stray reply cannot bench a node.
    if (!key_format_accepted(d, s, reply.key_format)) return ST_BAD;
    status = int(reply.status);
    if (retryable(status)) {
      fs_wait(d, retry_wait_ms(reply.retry_after_ms));
      status = ST_BUDGET;  // retries exhausted or the cluster stopping: split
      continue;
    }
    if (status == ST_DONE) {
      *out = reply.digest;
      count(pub(d).digests_consulted_total);
      return ST_DONE;
    }
    // Neither refusal depends on the range, so splitting or repeating would get the same answer.
    // The source rests and the status goes up unchanged.
    if (status == ST_FEATURE_OFF || status == ST_NOT_MEMBER) {
      not_serving(s, status);
      return status;
    }
    // Other statuses, such as ST_GAP for missing history, are final for the range and go back to
    // the caller. ST_BUDGET alone leaves the loop and falls through to the split.
    if (status != ST_BUDGET) return status;
    break;
  }
  // A range of one sequence number cannot be halved, as one of its halves would be empty.
  if (depth >= SPLIT_DEPTH_MAX || hi - lo <= 1) return ST_BUDGET;
  count(pub(d).digest_splits_total);
  // The ranges exclude lo and include hi, so both halves can share mid without counting it twice:
  // (0, 100] becomes (0, 50] and (50, 100]. Writing it as lo plus half the width keeps the sum
  // from overflowing.
  uint64_t mid = lo + (hi - lo) / 2;
  HistoryDigest128 low{}, high{};
  // The halves are asked in turn on the same connection and reply buffer. A failure in the lower
  // half ends the whole range without asking for the upper one, since a partial digest is of no
  // use.
  int rc = digest_range_at(d, s, kind, lo, mid, &low, depth + 1, answered);
  if (rc != ST_DONE) return rc;
  rc = digest_range_at(d, s, kind, mid, hi, &high, depth + 1, answered);
  if (rc != ST_DONE) return rc;
  // The digest of a range is the sum of the digests of its disjoint parts, so the result can be
  // compared with one that another source computed in a single step.
  ledger_digest128_add(&low, &high);
  *out = low;
  return ST_DONE;
}

// The outermost entry to the recursion. answered has to be cleared here and not in
// digest_range_at, where a deeper call would wipe out what an earlier one recorded.
int digest_of(FullsyncDriver* d, FullsyncSource* s, uint32_t kind, uint64_t lo, uint64_t hi, HistoryDigest128* out,
              bool* answered) {
  *answered = false;
  return digest_range_at(d, s, kind, lo, hi, out, 0, answered);
}

// "a, b, c" of the ids, cut to what fits in 160 characters.
void id_list(const uint32_t* ids, uint32_t n, char* out, size_t size) {
  size_t used = 0;
  out[0] = 0;
  for (uint32_t i = 0; i < n; i++) {
    char one[16];
    int len = snprintf(one, sizeof(one), "%s%u", i == 0 ? "" : ", ", ids[i]);
    // An id that does not fit whole, with its separator and the final NUL, ends the list, so the
    // log never shows a cut-off number. Ids 3 and 7 give "3, 7".
    if (len < 0 || used + size_t(len) >= size) break;
    memcpy(out + used, one, size_t(len) + 1);
    used += size_t(len);
  }
}

// The visiting order of fs_agree: the non-leader voters from start on, then the others in list order.
uint32_t visit_order(const FullsyncDriver* d, uint32_t start, uint32_t* order) {
  // Counts the leading run of voters that do not lead. This depends on the order in which
  // fs_refresh_sources lists them; a voter placed after another kind of source would not take part
  // in the rotation.
  uint32_t voters = 0;
  while (voters < d->source_count && d->sources[voters].voter && !d->sources[voters].leader)
    voters++;
  uint32_t n = 0;
  // Callers pass the partition number as start, so successive partitions begin at different voters
  // and the load is spread. With three such voters and start 4 the order is 1, 2, 0.
  for (uint32_t i = 0; i < voters; i++)
    order[n++] = (start + i) % voters;
  for (uint32_t i = voters; i < d->source_count; i++)
    order[n++] = i;
  return n;
}

// Counts the leader too when it is a voter, unlike the rotation in visit_order.
uint32_t voters_listed(const FullsyncDriver* d) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < d->source_count; i++)
    n += d->sources[i].voter ? 1 : 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Sources and agreement.

void fs_refresh_sources(FullsyncDriver* d) {
  // Rebuilds the source list from the cluster's peers. The new list is made in a local array under
  // the cluster lock and merged into the driver's list after the unlock, so that no connection is
  // closed while the lock is held. Indexes into d->sources are valid only until the next call.
  ClusterState* c = d->cluster;
  FullsyncSource fresh[FULLSYNC_SOURCES_MAX];
  uint32_t n = 0;
  const uint8_t own = cluster_own_key_format(c);
  cluster_lock(c, __LINE__);
  const uint32_t leader = c->leader_id.load();
  // Three rounds: voters that do not lead, then the other non-leaders, then the leader, whom the sync burdens last.
  for (int round = 0; round < 3; round++) {
    for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES && n < FULLSYNC_SOURCES_MAX; i++) {
      const ClusterPeer& p = c->peers[i];
      // Leaves out this node itself, removed peers and peers without an address to connect to.
      if (p.node_id == c->node_id || p.removed || p.fabric_addr[0] == 0) continue;
      // A peer is left out when a key format is known for it that differs from this node's, be it
      // the logged one or the one in key_format_code. A zero code, or a logged value that marks
      // the format as unstated, does not exclude it; the format in its replies is then judged by
      // key_format_accepted.
      uint8_t logged = p.key_format_logged;
      bool refused = logged != 0 && logged != CLUSTER_KEY_FORMAT_UNSTATED_LOGGED && logged != own;
      if (refused || (p.key_format_code != 0 && p.key_format_code != own)) continue;
      bool is_leader = p.node_id == leader;
      bool voter = p.role == CLUSTER_ROLE_VOTER;
      if ((round == 0 && (is_leader || !voter)) || (round == 1 && (is_leader || voter)) || (round == 2 && !is_leader))
        continue;
      FullsyncSource& s = fresh[n++];
      s = FullsyncSource{};
      s.node_id = p.node_id;
      memcpy(s.address, p.fabric_addr, sizeof(s.address));
      s.address[sizeof(s.address) - 1] = 0;
      s.leader = is_leader ? 1 : 0;
      s.voter = voter ? 1 : 0;
      s.fd = -1;
    }
  }
  cluster_unlock(c);
  // A source kept by id and address keeps its connection and its times; every other old connection goes.
  for (uint32_t i = 0; i < d->source_count; i++) {
    FullsyncSource& old = d->sources[i];
    bool kept = false;
    for (uint32_t k = 0; k < n && !kept; k++) {
      FullsyncSource& s = fresh[k];
      if (s.node_id != old.node_id || strcmp(s.address, old.address) != 0) continue;
      // The descriptor moves to the new entry, which from here on is its owner. The bench times
      // move with it, because otherwise each refresh would lift every bench.
      s.fd = old.fd;
      s.suspect_until_ms = old.suspect_until_ms;
      s.not_pulled_until_ms = old.not_pulled_until_ms;
      s.retry_after_ms = old.retry_after_ms;
      kept = true;
    }
    if (!kept) close_source(&old);
  }
  memcpy(d->sources, fresh, sizeof(FullsyncSource) * n);
  d->source_count = n;
}

// Checked entry point for asking a single source; it drops the information whether the source
// answered.
int fs_digest_range(FullsyncDriver* d, FullsyncSource* s, uint32_t kind, uint64_t lo, uint64_t hi,
                    HistoryDigest128* digest_out) {
  if (d == nullptr || s == nullptr || digest_out == nullptr) return ST_BAD;
  bool answered = false;
  return digest_of(d, s, kind, lo, hi, digest_out, &answered);
}

// Asks the sources for their digests of (lo, hi] until enough of them report the same one. Returns
// 1 with that digest and the indexes of the sources that reported it, or 0 with a zero digest and
// an empty list. The caller pulls records only from the listed sources and has the engine check
// them against this digest.
int fs_agree(FullsyncDriver* d, uint32_t kind, uint64_t lo, uint64_t hi, uint32_t start, HistoryDigest128* agreed,
             uint32_t* agreeing, uint32_t* agreeing_count) {
  *agreeing_count = 0;
  *agreed = HistoryDigest128{};
  if (d->source_count == 0) return 0;
  // The configured number is lowered to the voters that are listed, since a small cluster could
  // otherwise never agree. With 2 configured and one voter listed, one report is enough; with no
  // voter listed it is still one.
  uint32_t required = config_of(d).join_sync_verify_voters;
  if (required == 0) required = 1;
  const uint32_t voters = voters_listed(d);
  if (voters < required) required = voters > 0 ? voters : 1;

  uint32_t order[FULLSYNC_SOURCES_MAX];
  const uint32_t visits = visit_order(d, start, order);
  uint32_t held[FULLSYNC_SOURCES_MAX];  // sources that answered 0, with their digests
  HistoryDigest128 digests[FULLSYNC_SOURCES_MAX];
  uint32_t held_count = 0;
  uint32_t gap_voters[FULLSYNC_SOURCES_MAX];
  uint32_t gap_count = 0;
  bool voter_answered[FULLSYNC_SOURCES_MAX] = {};
  const uint64_t now = ledger_now_ms();
  for (uint32_t v = 0; v < visits; v++) {
    const uint32_t at = order[v];
    FullsyncSource* s = &d->sources[at];
    if (benched(s, now, false)) continue;
    HistoryDigest128 digest{};
    bool answered = false;
    int rc = digest_of(d, s, kind, lo, hi, &digest, &answered);
    // Recorded before the status is looked at, so a voter that answered GAP or failed part of the
    // way through counts as having answered in the shared-gap message.
    voter_answered[at] = answered;
    // A missing history is no vote for or against a digest. Only voters are noted, because the
    // single-holder rule below is about voters alone.
    if (rc == ST_GAP) {
      if (s->voter) gap_voters[gap_count++] = at;
      continue;
    }
    if (rc != ST_DONE) continue;
    held[held_count] = at;
    digests[held_count++] = digest;
    // Counts the reports equal to the newest one, itself included. With two required and the
    // answers X, Y, X, the third visit reaches 2: the first and third sources are returned and the
    // second becomes suspect. Sources further down the order are not asked at all.
    uint32_t same = 0;
    for (uint32_t k = 0; k < held_count; k++)
      same += ledger_digest128_equal(&digests[k], &digest) ? 1 : 0;
    if (same < required) continue;
    *agreed = digest;
    for (uint32_t k = 0; k < held_count; k++) {
      if (ledger_digest128_equal(&digests[k], &digest)) {
        agreeing[(*agreeing_count)++] = held[k];
      } else {
        make_suspect(&d->sources[held[k]], "its history digest differs from the one the other voters agree on");
        count(pub(d).digest_mismatch_total);
      }
    }
    pub(d).last_agreement.store(*agreeing_count);
    return 1;
  }

  // No digest was reported often enough. The number of different digests tells the two cases below
  // apart: one digest with gaps elsewhere means that few nodes hold the history, more than one
  // means that the histories differ.
  uint32_t distinct = 0;
  for (uint32_t k = 0; k < held_count; k++) {
    bool seen = false;
    for (uint32_t j = 0; j < k && !seen; j++)
      seen = ledger_digest128_equal(&digests[j], &digests[k]) != 0;
    distinct += seen ? 0 : 1;
  }
  // distinct is 1 only if at least one source reported a digest, so held[0] is valid here.
  if (distinct == 1 && gap_count > 0) {
    const FullsyncSource& holder = d->sources[held[0]];
    // The other voters: every one listed but the holder; all of them must have answered gap.
    uint32_t others = 0, others_answered = 0;
    for (uint32_t i = 0; i < d->source_count; i++) {
      if (!d->sources[i].voter || i == held[0]) continue;
      others++;
      others_answered += voter_answered[i] ? 1 : 0;
    }
    uint32_t gap_ids[FULLSYNC_SOURCES_MAX];
    for (uint32_t k = 0; k < gap_count; k++)
      gap_ids[k] = d->sources[gap_voters[k]].node_id;
    char gap_text[GAP_LIST_MAX + 1];
    id_list(gap_ids, gap_count, gap_text, sizeof(gap_text));
    // The exception needs a GAP answer from every other voter. One that is benched, down or
    // failing is in others but not in gap_count, so a voter that might hold a different history
    // blocks the adoption.
    if (config_of(d).join_sync_single_voter_on_gap != 0 && gap_count == others) {
      ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_single_voter_adopted",
                         "[join] (%llu, %llu]: voter(s) %s lack it (GAP); taken from node %u alone "
                         "(join_sync_single_voter_on_gap=1), its records checked against the installed dedup set\n",
                         (unsigned long long)lo, (unsigned long long)hi, gap_text, holder.node_id);
      count(pub(d).single_voter_adopted_total);
      pub(d).last_agreement.store(1);
      *agreed = digests[0];
      for (uint32_t k = 0; k < held_count; k++)
        agreeing[(*agreeing_count)++] = held[k];
      return 1;
    }
    count(pub(d).shared_gap_total);
    if (cluster_log_due(d->shared_gap_log_ms, ledger_now_ms(), LOG_PERIOD_MS))
      ledger_log_message(
          LOG_LEVEL_ERROR, "join", "fullsync_shared_gap",
          "[join] (%llu, %llu]: only node %u holds this history; voter(s) %s lack it too (GAP), so %u cannot agree "
          "and it is not adopted; %u of the %u other voter(s) answered%s. Re-seed one of those voters, or accept it "
          "from node %u: join_sync_single_voter_on_gap = 1 on this node, then restart it -- taken only once EVERY "
          "other voter answers GAP (logged once a minute)\n",
          (unsigned long long)lo, (unsigned long long)hi, holder.node_id, gap_text, required, others_answered, others,
          others_answered < others ? " (the rest are down or did not answer)" : "", holder.node_id);
    return 0;
  }
  // Nobody is made suspect here: without a majority on either side it cannot be told which of the
  // digests is the right one.
  if (distinct > 1) {
    count(pub(d).digest_mismatch_total);
    ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_voters_disagree",
                       "[join] (%llu, %llu]: %u voter(s) answered but no %u agree on the digest; not adopted, "
                       "retrying -- if this persists the voters' histories differ: run digest-at-cut\n",
                       (unsigned long long)lo, (unsigned long long)hi, held_count, required);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Pulling and adopting.

namespace {

// What a failed source pull leaves for the caller: another source, or the end of the pass.
enum class PullVerdict { NEXT_SOURCE, END_PASS, FAILED };

// Pulls the pages of (lo, hi] of kind from one source, handing each to add: 0 when the last page was added, else
// an errno-like code (EPROTO for anything the source did wrong on the wire, EINTR when the cluster stops, or the
// code add failed with).
template <typename AddPage>
int pull_pages(FullsyncDriver* d, FullsyncSource* s, uint32_t kind, uint64_t lo, uint64_t hi, uint32_t partition,
               AddPage add) {
  // Names the pull in the log text only; the control flow does not depend on it.
  const char* what = kind == KIND_TXN ? "a partition" : "the account metadata history";
  MigRecPageRequest ask{};
  ask.requester = self_id(d);
  ask.lo = lo;
  ask.hi = hi;
  ask.kind = kind;
  ask.page_size = PAGE_SIZE_MAX;
  ask.budget_ms = PAGE_BUDGET_MIN_MS;
  uint8_t request[MIG_REC_PAGE_REQUEST_BYTES];
  // One turn is one request. The request is encoded anew each time because the budget, the page
  // size and the cursor change between turns. The longer budget and the smaller page found for one
  // page stay in force for the following ones, while retries starts over after each page.
  for (uint32_t retries = 0;;) {
    if (stopping(d)) return EINTR;
    mig_wire_rec_page_request_encode(request, sizeof(request), &ask);
    uint8_t type = 0;
    int n = fs_rpc(d, s, MSG_MIGRATION_RECORD_PAGES, request, sizeof(request), &type);
    if (n < 0 || uint32_t(n) < MIG_REC_PAGE_HEADER_BYTES || type != MSG_REPLY_MIGRATION_RECORD_PAGES) {
      if (n >= 0 && type == MSG_REPLY_ERROR) fs_log_refusal(d, s, "record pull", d->reply, uint32_t(n));
      transport_failed(d, s);
      return EPROTO;
    }
    MigRecPageReplyHeader reply{};
    const uint8_t* rows = nullptr;
    const int decoded = mig_wire_rec_page_reply_decode(d->reply, uint32_t(n), kind, &reply, &rows);
    // Damaged rows count as a pull error and the caller moves on to another source, but this one
    // is not benched and keeps its connection.
    if (decoded == -4) {  // the rows fail their CRC
      count(pub(d).pull_errors_total);
      return EPROTO;
    }
    const bool echoes = decoded == 0 && reply_matches(reply.source_node_id, reply.lo, reply.hi, s, lo, hi);
    if (echoes && !key_format_accepted(d, s, reply.key_format)) return EPROTO;
    const int status = int(reply.status);
    // Once the retries are used up a retryable status no longer matches here. It falls to the
    // refusal branch below, which hands over to the next source.
    if (echoes && retryable(status) && retries < RETRIES_MAX) {
      retries++;
      fs_wait(d, retry_wait_ms(reply.retry_after_ms));
      continue;
    }
    if (echoes && status == ST_BUDGET) {
      count(pub(d).page_timeouts_total);
      // A slow page first gets more time and then fewer rows. The budget goes from 500 to 1000 to
      // 2000 ms, and after that the page is halved from 512 down to 16. The cursor is unchanged,
      // so the same position is asked for again and no row is skipped.
      if (ask.budget_ms < PAGE_BUDGET_MAX_MS) {
        ask.budget_ms = ask.budget_ms * 2 < PAGE_BUDGET_MAX_MS ? ask.budget_ms * 2 : PAGE_BUDGET_MAX_MS;
        continue;
      }
      if (ask.page_size > PAGE_SIZE_MIN) {
        ask.page_size /= 2;
        continue;
      }
      ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_page_too_slow",
                         "[join] %s from node %u: a page of %u at the source's longest budget (%u ms) still runs out; "
                         "trying another source\n",
                         what, s->node_id, ask.page_size, ask.budget_ms);
      return EPROTO;
    }
    if (!echoes || status != ST_DONE) {
      ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_pull_refused",
                         "[join] partition %u from node %u: pull answered status %u; trying another source\n",
                         partition, s->node_id, unsigned(status));
      count(pub(d).pull_errors_total);
      return EPROTO;
    }
    // The rows point into d->reply, which the next request overwrites, so add must be finished
    // with them or have copied them when it returns.
    int rc = add(rows, reply.count);
    if (rc != 0) return rc;
    // An empty page ends the pull even if it claims that more follows, as its cursor could not
    // move forward and the loop would not end. Whether the records are complete is left to the
    // commit, which compares them with the agreed digest.
    if (reply.more == 0 || reply.count == 0) return 0;
    ask.has_cursor = 1;  // resume after the page's last record
    memcpy(ask.cursor, reply.cursor, sizeof(ask.cursor));
    retries = 0;
  }
}

// What a source's failure means (fs_pull_failed): the source benched as the error says and another tried, the
// pass ended, or a local failure.
PullVerdict fs_pull_failed(FullsyncDriver* d, FullsyncSource* s, int err) {
  // Here the errno values serve as a protocol between the engine steps and the driver. EPROTO
  // needs no further action because pull_pages has already counted or benched as needed. A code
  // that is not listed is a local problem such as a disk error, for which another source would not
  // help.
  switch (err) {
    case EPROTO:
      return PullVerdict::NEXT_SOURCE;
    case EBADMSG:
      count(pub(d).digest_mismatch_total);
      not_pulled(s, "its records do not fold to the agreed digest");
      return PullVerdict::NEXT_SOURCE;
    case EPERM:
      count(pub(d).crosscheck_fail_total);
      not_pulled(s, "its records disagree with the installed dedup set");
      return PullVerdict::NEXT_SOURCE;
    case EINVAL:
      count(pub(d).bad_record_total);
      not_pulled(s, "it served a record outside the range, out of order or damaged");
      return PullVerdict::NEXT_SOURCE;
    // Stopping or a busy engine is not the source's fault, so nobody is benched and the next pass
    // takes the work up again.
    case EINTR:
    case EBUSY:
      return PullVerdict::END_PASS;
    default:
      return PullVerdict::FAILED;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The context.

FullsyncDriver* fullsync_driver_create(ClusterState* cluster, LedgerEngine* engine) {
  FullsyncDriver* d = new (std::nothrow) FullsyncDriver();
  if (d == nullptr) return nullptr;
  d->cluster = cluster;
  d->engine = engine;
  fullsync_driver_test_set_engine_ops(d, nullptr);
  // One allocation with room for a frame header in front of the payload. d->reply points past the
  // header, so it must not be passed to free as it stands.
  uint8_t* reply = static_cast<uint8_t*>(malloc(WIRE_HEADER_SIZE + FULLSYNC_REPLY_BYTES));
  d->reply = reply != nullptr ? reply + WIRE_HEADER_SIZE : nullptr;
  d->records = static_cast<uint8_t*>(malloc(FULLSYNC_RECORD_BUFFER_BYTES));
  d->events = static_cast<uint8_t*>(malloc(FULLSYNC_EVENT_BUFFER_BYTES));
  d->positions = static_cast<uint8_t*>(malloc(FULLSYNC_POSITION_BUFFER_BYTES));
  // Any failed allocation ends up in fullsync_driver_free, which copes with a half-built driver:
  // d->reply is null if its buffer was not obtained, and free accepts null for the others.
  if (reply == nullptr || d->records == nullptr || d->events == nullptr || d->positions == nullptr) {
    fullsync_driver_free(d);
    return nullptr;
  }
  return d;
}

void fullsync_driver_free(FullsyncDriver* d) {
  if (d == nullptr) return;
  // The connections are closed first, while the source list still exists.
  close_all(d);
  if (d->reply != nullptr) free(d->reply - WIRE_HEADER_SIZE);
  free(d->records);
  free(d->events);
  free(d->positions);
  delete d;
}

// ---------------------------------------------------------------------------------------------------------------
// The pass.

namespace {

// The entries are positional and have to follow the member order of FullsyncEngineOps. Swapping
// two functions with the same signature would still compile.
const FullsyncEngineOps REAL_OPS = {
    engine_fullsync_load,           engine_fullsync_begin,        engine_fullsync_begin_pending,
    engine_fullsync_check_in_force, engine_fullsync_adopt_open,   engine_fullsync_adopt_add,
    engine_fullsync_adopt_commit,   engine_fullsync_adopt_abort,  engine_fullsync_over_budget,
    engine_fullsync_finish,         engine_fullsync_meta_next,    engine_fullsync_meta_next_ready,
    engine_fullsync_meta_open,      engine_fullsync_meta_add,     engine_fullsync_meta_commit,
    fullsync_engine_history_floor,  fullsync_engine_install_gaps,
};

// The state is more than a metric: pass_body and fullsync_driver_pass read it back to choose the
// waits and to stay stopped once over budget.
void set_state(FullsyncDriver* d, uint32_t state) { pub(d).state.store(state); }
void set_meta_state(FullsyncDriver* d, uint32_t state) { pub(d).meta_state.store(state); }

// Both the cluster-wide feature and this node's own setting must be on, so a node can stay out
// while the rest of the cluster syncs.
bool feature_on(const FullsyncDriver* d) {
  return cluster_join_full_sync_active(d->cluster) != 0 && config_of(d).join_full_sync != 0;
}

// Pulls one partition from one source into an adoption and commits it: 0, or the failure's errno.
int adopt_from(FullsyncDriver* d, FullsyncSource* s, uint32_t partition, uint64_t lo, uint64_t hi,
               const HistoryDigest128* agreed) {
  pub(d).source_node.store(s->node_id);
  FullsyncAdoption adoption{};
  // The expected record count from the agreed digest goes in with the opening. A failed open
  // returns its errno, which try_sources sorts with fs_pull_failed.
  if (d->ops->adopt_open(d->engine, &d->progress, partition, s->node_id, agreed->count, &adoption) != 0) return errno;
  int rc = pull_pages(d, s, KIND_TXN, lo, hi, partition, [&](const uint8_t* rows, uint32_t n) -> int {
    memcpy(d->records, rows, size_t(n) * MIG_TXN_ROW_BYTES);  // the engine reads them as records: aligned
    return d->ops->adopt_add(d->engine, &adoption, reinterpret_cast<const TxnSegmentRecord*>(d->records), n) == 0
               ? 0
               : errno;
  });
  // The commit gets the agreed digest, so records that do not fold to it surface here, after the
  // last page. rc is taken from errno before the abort, which may change errno.
  if (rc == 0 && d->ops->adopt_commit(d->engine, &d->progress, &adoption, agreed) != 0) rc = errno;
  if (rc != 0) d->ops->adopt_abort(d->engine, &adoption);
  return rc;
}

// The agreeing sources in turn from index start, skipping benched ones, until one served the step: 0 done,
// 1 no source left, 2 the pass ends (interrupted or busy), -1 a local failure (its errno in *err).
template <typename Step>
int try_sources(FullsyncDriver* d, const uint32_t* agreeing, uint32_t n, uint32_t start, int* err, Step step) {
  // The walk starts at index start modulo n, so successive partitions are pulled from different
  // agreeing sources. The time is read again for each one, because an earlier pull may have lasted
  // long enough for a bench to begin or end.
  for (uint32_t k = 0; k < n; k++) {
    FullsyncSource* s = &d->sources[agreeing[(start + k) % n]];
    if (benched(s, ledger_now_ms(), true)) continue;
    int rc = step(s);
    if (rc == 0) return 0;
    switch (fs_pull_failed(d, s, rc)) {
      case PullVerdict::NEXT_SOURCE:
        continue;
      case PullVerdict::END_PASS:
        return 2;
      case PullVerdict::FAILED:
        *err = rc;
        return -1;
    }
  }
  return 1;
}

// The partitions of a stage-1 journal, in order: the state the pass ends in.
uint32_t sync_partitions(FullsyncDriver* d) {
  fs_refresh_sources(d);
  set_state(d, FULLSYNC_SYNCING);
  LedgerFullsyncProgress& p = d->progress;
  for (uint32_t n = 0; n < p.partition_count && !stopping(d); n++) {
    // Partitions adopted in an earlier pass or before a restart are skipped, which is what lets an
    // interrupted sync go on where it stopped.
    if (p.partitions[n].state == LEDGER_FULLSYNC_PART_ADOPTED) continue;
    uint64_t lo = 0, hi = 0;
    if (ledger_history_bucket_range(p.lo, p.hi, n, &lo, &hi) != 0) return FULLSYNC_FAILED;
    // The floor is read anew for each partition since it can rise while the sync runs. For a
    // partition (100, 200], a floor of 250 means it is adopted empty, and a floor of 150 means
    // only (150, 200] is asked for.
    const uint64_t floor = d->ops->history_floor(d->engine);
    if (floor >= hi) {
      // Purged here and everywhere: nothing to ask anyone for.
      FullsyncAdoption empty{};
      const HistoryDigest128 zero{};
      if (d->ops->adopt_open(d->engine, &p, n, 0, 0, &empty) != 0 ||
          d->ops->adopt_commit(d->engine, &p, &empty, &zero) != 0) {
        // Saved before the abort and the log call, both of which may overwrite errno.
        int err = errno;
        d->ops->adopt_abort(d->engine, &empty);
        ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_partition_failed",
                           "[join] partition %u of the full-copy sync failed locally (%s); retrying\n", n,
                           errno_text(err));
        return FULLSYNC_FAILED;
      }
      fs_publish(d);
      continue;
    }
    if (floor > lo) lo = floor;
    HistoryDigest128 agreed{};
    uint32_t agreeing[FULLSYNC_SOURCES_MAX];
    uint32_t agreeing_count = 0;
    // Without agreement the pass ends at this partition and does not try the later ones. The next
    // pass lists the sources afresh and starts again at the first partition that is not adopted.
    if (fs_agree(d, KIND_TXN, lo, hi, n, &agreed, agreeing, &agreeing_count) != 1) {
      fs_publish(d);
      return FULLSYNC_WAITING_FOR_SOURCES;
    }
    uint64_t sum = 0;
    // The size is known before anything is pulled, from the record count in the agreed digest
    // times the row size, so the limit is applied without first writing the data.
    const uint64_t add_bytes = agreed.count * MIG_TXN_ROW_BYTES;
    if (d->ops->over_budget(&config_of(d), &p, add_bytes, &sum) == 1) {
      ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_over_budget",
                         "[join] the full-copy sync would adopt more than join_sync_max_bytes=%llu (partition %u adds "
                         "%llu to %llu); stopped. The node stays a learner without HISTORY_OK: raise the limit, or "
                         "re-seed it from a backup\n",
                         (unsigned long long)config_of(d).join_sync_max_bytes, n, (unsigned long long)add_bytes,
                         (unsigned long long)sum);
      return FULLSYNC_OVER_BUDGET;
    }
    int err = 0;
    int rc = try_sources(d, agreeing, agreeing_count, n, &err,
                         [&](FullsyncSource* s) { return adopt_from(d, s, n, lo, hi, &agreed); });
    // Published whatever the outcome, so that the metrics follow the journal's progress before a
    // failure returns.
    fs_publish(d);
    if (rc == 0) continue;
    if (rc < 0) {
      // EFBIG ends the pass as failed like the other local errors, but without this log line.
      if (err != EFBIG)
        ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_partition_failed",
                           "[join] partition %u of the full-copy sync failed locally (%s); retrying\n", n,
                           errno_text(err));
      return FULLSYNC_FAILED;
    }
    return FULLSYNC_WAITING_FOR_SOURCES;
  }
  return stopping(d) ? FULLSYNC_WAITING_FOR_SOURCES : FULLSYNC_FINISHING;
}

// Every partition adopted: the engine finishes stage by stage. The state the pass ends in.
uint32_t finish_sync(FullsyncDriver* d) {
  set_state(d, FULLSYNC_FINISHING);
  LedgerFullsyncProgress& p = d->progress;
  // Each call to finish may complete one stage and report EAGAIN. The bound allows one call for
  // every stage value from 0 to REBUILT, so the loop ends even if the stage keeps changing.
  for (uint32_t step = 0; step <= LEDGER_FULLSYNC_STAGE_REBUILT; step++) {
    const uint32_t stage = p.stage;
    if (d->ops->finish(d->engine, &p) == 0) {
      fs_publish(d);
      pub(d).partitions_adopted.store(p.partition_count);
      count(pub(d).completed_total);
      pub(d).finished_ms.store(ledger_now_ms());
      // Cleared so that a later fs_publish does not report the finished sync again.
      // cluster_history_ok is called only on this path, after the engine has reported the last
      // stage as done.
      d->has_journal = 0;
      cluster_history_ok(d->cluster);
      return FULLSYNC_IDLE;
    }
    const int err = errno;
    if (err == EAGAIN && p.stage != stage) continue;  // a stage was written: the next one may go on at once
    // EAGAIN without a new stage means the engine waits for something that another immediate call
    // will not bring, so the next pass asks again.
    if (err == EAGAIN) return FULLSYNC_WAITING_FOR_SOURCES;
    ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_finish_failed",
                       "[join] the full-copy sync's finish (stage %u) failed: %s; retrying\n", p.stage,
                       errno_text(err));
    return FULLSYNC_FAILED;
  }
  return FULLSYNC_WAITING_FOR_SOURCES;
}

// One metadata gap from the agreeing sources: 0 adopted, 1 no source left, 2 the pass ends, -1 local failure.
int meta_gap(FullsyncDriver* d, uint64_t lo, uint64_t hi, int* err) {
  HistoryDigest128 agreed{};
  uint32_t agreeing[FULLSYNC_SOURCES_MAX];
  uint32_t agreeing_count = 0;
  if (fs_agree(d, KIND_META, lo, hi, 0, &agreed, agreeing, &agreeing_count) != 1) return 1;
  return try_sources(d, agreeing, agreeing_count, 0, err, [&](FullsyncSource* s) -> int {
    FullsyncMetaStep step{};
    // Hands the cluster's stop flag to the engine, so that a long step can notice a shutdown
    // without returning to the driver first.
    step.stop = &d->cluster->cluster_stopping;
    pub(d).source_node.store(s->node_id);
    if (d->ops->meta_open(d->engine, lo, hi, &step) != 0) return errno;
    int rc = pull_pages(d, s, KIND_META, lo, hi, 0, [&](const uint8_t* rows, uint32_t n) -> int {
      // Each wire row is an event followed by its position. The engine takes two parallel arrays,
      // so the rows are split: row i goes to slot i of both buffers.
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t* row = rows + size_t(i) * MIG_ACCOUNT_ROW_BYTES;
        memcpy(d->events + size_t(i) * MIG_ACCOUNT_EVENT_BYTES, row, MIG_ACCOUNT_EVENT_BYTES);
        memcpy(d->positions + size_t(i) * MIG_ACCOUNT_POSITION_BYTES, row + MIG_ACCOUNT_EVENT_BYTES,
               MIG_ACCOUNT_POSITION_BYTES);
      }
      return d->ops->meta_add(d->engine, &step, d->events, d->positions, n) == 0 ? 0 : errno;
    });
    if (rc == 0 && d->ops->meta_commit(d->engine, &step, &agreed) != 0) rc = errno;
    return rc;
  });
}

// The metadata step (no journal in force): gap after gap until none is left or one cannot be had.
void meta_step(FullsyncDriver* d) {
  uint64_t lo = 0, hi = 0;
  if (!feature_on(d)) {
    // With the feature off nothing is pulled. The state still tells a node with an open gap
    // (disabled) from one that has nothing to sync (idle).
    set_meta_state(d, d->ops->meta_next(d->engine, &lo, &hi) == 1 ? FULLSYNC_DISABLED : FULLSYNC_IDLE);
    return;
  }
  bool refreshed = false, adopted = false;
  // Each adopted gap leaves the list; the bound only guards against an engine that keeps answering one.
  for (uint32_t round = 0; round < META_GAPS_PER_PASS && !stopping(d); round++) {
    int next = d->ops->meta_next_ready(d->engine, &lo, &hi);
    if (next == 0) {
      set_meta_state(d, FULLSYNC_IDLE);
      break;
    }
    if (next < 0) {
      // A negative answer means that the next gap cannot be had now. If this pass adopted one
      // before, the state would still say syncing, so it is corrected; otherwise the state of the
      // earlier pass is left as it is.
      if (adopted) set_meta_state(d, FULLSYNC_WAITING_FOR_SOURCES);
      break;
    }
    // The sources are listed only once a gap is known to be there, and once per step, so an idle
    // node does not take the cluster lock for it on every pass.
    if (!refreshed) fs_refresh_sources(d);
    refreshed = true;
    set_meta_state(d, FULLSYNC_SYNCING);
    ledger_log_message(LOG_LEVEL_INFO, "join", "fullsync_meta_step",
                       "[join] syncing the account metadata history of (%llu, %llu]\n", (unsigned long long)lo,
                       (unsigned long long)hi);
    int err = 0;
    int rc = meta_gap(d, lo, hi, &err);
    if (rc == 0) {
      count(pub(d).meta_adopted_total);
      adopted = true;
      continue;
    }
    if (rc < 0) {
      set_meta_state(d, FULLSYNC_FAILED);
      ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_meta_failed",
                         "[join] the account metadata history step (%llu, %llu] failed locally (%s); retrying\n",
                         (unsigned long long)lo, (unsigned long long)hi, errno_text(err));
    } else {
      set_meta_state(d, FULLSYNC_WAITING_FOR_SOURCES);
    }
    break;
  }
  // Connections are closed before the wait so that the sources do not hold idle sockets. The state
  // may also come from an earlier pass, in which case the wait applies again.
  if (pub(d).meta_state.load() == FULLSYNC_WAITING_FOR_SOURCES) {
    close_all(d);
    fs_wait(d, PASS_RETRY_MS);
  }
}

// The pass proper: the state it ends in decides its closing wait.
void pass_body(FullsyncDriver* d) {
  if (d->engine == nullptr) {
    set_state(d, FULLSYNC_IDLE);
    return;
  }
  // Cleared until the journal is loaded and known to be in force, because fs_publish does nothing
  // without it.
  d->has_journal = 0;
  int loaded = d->ops->load(d->engine, &d->progress);
  if (loaded < 0) {
    set_state(d, FULLSYNC_FAILED);
    return;
  }
  bool began = false;
  if (loaded == 0) {
    // The order counts: with the feature off no sync may begin, and the journal is loaded again
    // only after begin_pending reports that it wrote one. If any of the three says no, there is no
    // history gap to work on and the metadata step runs instead.
    if (!feature_on(d) || d->ops->begin_pending(d->engine) != 1 || d->ops->load(d->engine, &d->progress) != 1) {
      set_state(d, FULLSYNC_IDLE);
      meta_step(d);
      return;
    }
    began = true;
  }
  int in_force = d->ops->check_in_force(d->engine, &d->progress);
  if (in_force < 0) {
    set_state(d, FULLSYNC_FAILED);
    return;
  }
  // A journal that is not in force is left alone and treated like none, so the metadata step may
  // run. While one is in force that step waits until the history sync is done.
  if (in_force == 0) {
    set_state(d, FULLSYNC_IDLE);
    meta_step(d);
    return;
  }
  d->has_journal = 1;
  const LedgerFullsyncProgress& p = d->progress;
  // The upper end of the range identifies a sync. The start time is set when that end changes, so
  // repeated passes over one journal keep it, and a resume is counted only on the driver's first
  // pass for a journal that this pass did not begin itself.
  if (p.hi != d->last_label) {
    pub(d).started_ms.store(ledger_now_ms());
    if (!d->first_pass_done && !began) {
      count(pub(d).resumes_total);
      ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_resume",
                         "[join] resuming the full-copy sync of history (%llu, %llu] from its journal (stage %u)\n",
                         (unsigned long long)p.lo, (unsigned long long)p.hi, p.stage);
    }
    d->last_label = p.hi;
  }
  if (!feature_on(d)) {
    fs_publish(d);
    set_state(d, FULLSYNC_DISABLED);
    return;
  }
  if (pub(d).state.load() == FULLSYNC_OVER_BUDGET) return;  // only a restart with a larger limit leaves it
  fs_publish(d);
  // A journal past the syncing stage has all its partitions adopted, so after a restart the pass
  // goes straight to the finish without asking any source.
  uint32_t state = p.stage == LEDGER_FULLSYNC_STAGE_SYNCING ? sync_partitions(d) : FULLSYNC_FINISHING;
  if (state == FULLSYNC_FINISHING) state = finish_sync(d);
  set_state(d, state);
}

}  // namespace

// Recounts the adopted partitions from the journal each time instead of adding to the old values,
// so calling it again or after a restart cannot count one twice.
void fs_publish(FullsyncDriver* d) {
  if (d == nullptr || d->cluster == nullptr || !d->has_journal) return;
  const LedgerFullsyncProgress& p = d->progress;
  uint64_t adopted = 0, records = 0, bytes = 0;
  for (uint32_t i = 0; i < p.partition_count && i < LEDGER_FULLSYNC_PARTITIONS_MAX; i++) {
    if (p.partitions[i].state != LEDGER_FULLSYNC_PART_ADOPTED) continue;
    adopted++;
    records += p.partitions[i].records;
    bytes += p.partitions[i].bytes;
  }
  FullsyncPublished& out = pub(d);
  out.label.store(p.hi);
  out.partitions_total.store(p.partition_count);
  out.partitions_adopted.store(adopted);
  out.records_adopted.store(records);
  out.bytes_adopted.store(bytes);
}

// One turn of the thread, callable on its own with a test's hooks in place. The waits are part of
// it: 1 s after a normal pass, 3 s in total after waiting or failing, and 10 s once over budget.
void fullsync_driver_pass(FullsyncDriver* d) {
  if (d == nullptr || d->cluster == nullptr) return;
  pass_body(d);
  d->first_pass_done = 1;
  const uint32_t state = pub(d).state.load();
  if (state == FULLSYNC_OVER_BUDGET) {
    close_all(d);
    fs_wait(d, OVER_BUDGET_WAIT_MS);
    return;
  }
  if (state == FULLSYNC_WAITING_FOR_SOURCES || state == FULLSYNC_FAILED) fs_wait(d, PASS_RETRY_MS);
  close_all(d);
  fs_wait(d, PASS_IDLE_MS);
}

// Null brings back the real engine steps. fullsync_driver_create relies on this to set them, so
// d->ops is never null in a driver it made.
void fullsync_driver_test_set_engine_ops(FullsyncDriver* d, const FullsyncEngineOps* ops) {
  if (d != nullptr) d->ops = ops != nullptr ? ops : &REAL_OPS;
}

// ---------------------------------------------------------------------------------------------------------------
// The thread.

namespace {

void* driver_thread(void* arg) {
  FullsyncDriver* d = static_cast<FullsyncDriver*>(arg);
  while (!stopping(d))
    fullsync_driver_pass(d);
  return nullptr;
}

}  // namespace

// Returns 0 also when there is nothing to start or when memory ran out; only a thread that cannot
// be created gives -1. The driver is stored in the cluster once the thread exists, and
// fullsync_started tells the stop call whether there is one to join.
int fullsync_driver_start(ClusterState* c) {
  // Only over an engine that installed its full-copy hooks (the engine open does; a test's stand-in does not).
  if (c == nullptr || c->engine == nullptr || c->engine_hooks.install_gaps == nullptr || c->fullsync_started) return 0;
  FullsyncDriver* d = fullsync_driver_create(c, c->engine);
  if (d == nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_driver_oom",
                       "[join] the full-copy join driver could not allocate its buffers; a journal in force will not "
                       "progress until a restart\n");
    return 0;  // the node runs on without it, as the thread would have ended
  }
  if (pthread_create(&c->fullsync_thread, nullptr, driver_thread, d) != 0) {
    fullsync_driver_free(d);
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "thread_start_failed", "[cluster] cannot start thread %s\n",
                       "odb-fullsync");
    return -1;
  }
  pthread_setname_np(c->fullsync_thread, "odb-fullsync");
  c->fullsync_driver = d;
  c->fullsync_started = 1;
  return 0;
}

// The thread leaves its loop only when cluster_stopping is set, so the flag has to be raised
// before this call or the join would wait forever. The driver is freed after the join because the
// thread uses it until its last pass ends.
void fullsync_driver_stop(ClusterState* c) {
  if (c == nullptr || !c->fullsync_started) return;
  pthread_join(c->fullsync_thread, nullptr);
  fullsync_driver_free(c->fullsync_driver);
  c->fullsync_driver = nullptr;
  c->fullsync_started = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// After a snapshot install, and the metrics.

int fullsync_begin_after_install(LedgerEngine* engine, uint64_t install_seq, uint64_t) {
  ClusterState* c = fullsync_engine_cluster(engine);
  if (c == nullptr || cluster_join_full_sync_active(c) == 0 || c->config.join_full_sync == 0) return 0;
  LedgerFullsyncProgress progress{};
  // Any answer but 0 keeps a second sync from being begun: only one journal is worked on at a
  // time, and overwriting the present one would lose its adopted partitions.
  if (engine_fullsync_load(engine, &progress) != 0) {
    // One in force (or one that cannot be read) goes on; the driver finds the new gap after it.
    ledger_log_message(LOG_LEVEL_WARN, "join", "fullsync_install_during_sync",
                       "[join] a snapshot install at seq %llu landed while a full-copy sync of (%llu, %llu] was in "
                       "force; that sync goes on, and the new gap is synced after it\n",
                       (unsigned long long)install_seq, (unsigned long long)progress.lo,
                       (unsigned long long)progress.hi);
    return 0;
  }
  SeqRange gaps[16];
  const uint32_t n = fullsync_engine_install_gaps(engine, gaps, 16);
  const uint64_t floor = fullsync_engine_history_floor(engine);
  for (uint32_t i = 0; i < n; i++) {
    // Only the gap that ends exactly at the installed sequence number was made by this install.
    // Others are left to the driver's later passes.
    if (gaps[i].hi != install_seq) continue;
    // History at or below the floor is purged and need not be fetched. For a gap (100, 500] and a
    // floor of 200, the sync covers (200, 500]; if the floor has reached the install point there
    // is nothing left to do.
    const uint64_t lo = gaps[i].lo > floor ? gaps[i].lo : floor;
    if (lo >= install_seq) return 0;
    if (engine_fullsync_begin(engine, lo, install_seq, &progress) != 0) {
      const int err = errno;
      ledger_log_message(LOG_LEVEL_ERROR, "join", "fullsync_begin_failed",
                         "[join] could not begin the full-copy sync of (%llu, %llu]: %s; the install gap stays and the "
                         "node lacks HISTORY_OK\n",
                         (unsigned long long)lo, (unsigned long long)install_seq, errno_text(err));
      return -1;
    }
    c->fullsync.state.store(FULLSYNC_SYNCING);
    return 0;
  }
  return 0;
}

// Each value is loaded on its own while the driver may be running, so one reading can mix values
// from before and after a step, for example a new partition count with an old byte sum.
void cluster_metrics_fill_fullsync(ClusterState* c, ClusterMetrics* out) {
  const FullsyncPublished& p = c->fullsync;
  out->fullsync_state = p.state.load();
  out->fullsync_meta_state = p.meta_state.load();
  out->fullsync_label = p.label.load();
  out->fullsync_partitions_total = p.partitions_total.load();
  out->fullsync_partitions_adopted = p.partitions_adopted.load();
  out->fullsync_records_adopted = p.records_adopted.load();
  out->fullsync_bytes_adopted = p.bytes_adopted.load();
  out->fullsync_source_node = p.source_node.load();
  out->fullsync_digest_mismatch_total = p.digest_mismatch_total.load();
  out->fullsync_shared_gap_total = p.shared_gap_total.load();
  out->fullsync_single_voter_adopted_total = p.single_voter_adopted_total.load();
  out->fullsync_crosscheck_fail_total = p.crosscheck_fail_total.load();
  out->fullsync_pull_errors_total = p.pull_errors_total.load();
  out->fullsync_digests_consulted_total = p.digests_consulted_total.load();
  out->fullsync_digest_splits_total = p.digest_splits_total.load();
  out->fullsync_bad_record_total = p.bad_record_total.load();
  out->fullsync_last_agreement = p.last_agreement.load();
  out->fullsync_resumes_total = p.resumes_total.load();
  out->fullsync_completed_total = p.completed_total.load();
  out->fullsync_meta_adopted_total = p.meta_adopted_total.load();
  out->fullsync_page_timeouts_total = p.page_timeouts_total.load();
  out->fullsync_started_ms = p.started_ms.load();
  out->fullsync_finished_ms = p.finished_ms.load();
}

// Answers 1 only if no gap above the floor is left and no sync journal exists. In doubt it answers
// 0, so a node does not claim a whole history by mistake.
int fullsync_history_whole(ClusterState* c) {
  const ClusterEngineHooks& h = c->engine_hooks;
  SeqRange gaps[16];
  const uint32_t n = h.install_gaps != nullptr ? h.install_gaps(h.ctx, gaps, 16) : 0;
  const uint64_t floor = h.history_floor != nullptr ? h.history_floor(h.ctx) : 0;
  // The part of a gap at or below the floor is no loss, as that history is purged. With a floor of
  // 200, a gap (100, 200] is ignored and a gap (100, 201] is not; an empty gap counts as none.
  for (uint32_t i = 0; i < n; i++)
    if (gaps[i].hi > floor && gaps[i].lo < gaps[i].hi) return 0;  // a gap of history this node should hold
  // The journal lives beside the snapshots; one that cannot be ruled out counts as present.
  const char* dir = c->config.snapshot_dir[0] != 0 ? c->config.snapshot_dir : c->config.data_dir;
  char path[CLUSTER_PATH_BYTES + 32];
  if (ledger_fullsync_path(dir, path, sizeof(path)) != 0) return 0;
  // Only ENOENT proves that the journal is absent. Another error, such as a missing permission,
  // leaves the question open and gives 0.
  return access(path, F_OK) != 0 && errno == ENOENT ? 1 : 0;
}
