// The leader write path: the routing decision every request passes, the request slots of a pipelined write run,
// the processing of a run (forwarding on a follower, deadlines, admission, the leader ingress batcher), the
// executor of runs a follower forwarded, and the serving of a request no group answered.
// Invariant: every slot's write admission is released exactly once; a slot stays valid until every request of its
// run that reached the batcher has been released.
// Callers: both ingress models.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_ingress_batcher.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_slo_limiter.h"
#include "server/ledger_batch_runners.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"

// The choice follows the slot's own flag, so the pointer is good only until the slot is reset,
// released or prepared again, and callers fetch it anew rather than keep it across those calls.
const uint8_t* conn_batch_req_payload(const ConnBatchReq* slot) {
  return slot->payload_large ? slot->large_payload : slot->inline_payload;
}

uint8_t* conn_batch_req_reply(ConnBatchReq* slot) { return slot->reply_large ? slot->large_reply : slot->inline_reply; }

namespace {

// Everything but the kept large buffers is cleared.
void slot_reset(ConnBatchReq* slot, const WireHeader* header) {
  // The large buffers and their capacities must be read out before the memset, which would
  // otherwise drop the only pointers to them and leak both.
  uint8_t* lp = slot->large_payload;
  uint8_t* lr = slot->large_reply;
  uint32_t lpc = slot->large_payload_cap, lrc = slot->large_reply_cap;
  // Zeroing the whole slot also puts answered, admitted, admission_decided, crc_verified and
  // batch_state back to 0, so a reused slot carries no decision over from its last request.
  memset(static_cast<void*>(slot), 0, sizeof(*slot));
  slot->large_payload = lp;
  slot->large_reply = lr;
  slot->large_payload_cap = lpc;
  slot->large_reply_cap = lrc;
  slot->reply_cap = CONN_SLOT_INLINE_REPLY;
  if (header != nullptr) slot->header = *header;
}

// Makes sure the buffer holds at least want bytes and never shrinks it. On failure neither the
// pointer nor the capacity changes, so the two always describe the same allocation.
bool grow(uint8_t** buf, uint32_t* cap, uint32_t want) {
  if (*cap >= want) return true;
  uint8_t* bigger = static_cast<uint8_t*>(server_buf_resize(*buf, *cap, want));
  if (bigger == nullptr) return false;
  *buf = bigger;
  *cap = want;
  return true;
}

}  // namespace

// Copies the frame into the slot and sizes its reply buffer before anything runs. Bad arguments
// return -1 with the slot untouched; a failed allocation also returns -1, but leaves a cleared
// slot that has its header and prep_failed set.
int conn_batch_req_prepare(ConnBatchReq* slot, const WireHeader* header, const uint8_t* payload) {
  if (slot == nullptr || header == nullptr || (header->payload_len > 0 && payload == nullptr)) return -1;
  slot_reset(slot, header);
  uint32_t len = header->payload_len;
  bool ok = true;
  if (len > CONN_SLOT_INLINE_PAYLOAD) {
    ok = grow(&slot->large_payload, &slot->large_payload_cap, len);
    slot->payload_large = 1;
  }
  if (ok && len > 0) memcpy(slot->payload_large ? slot->large_payload : slot->inline_payload, payload, len);
  uint8_t id = header->msg_type;
  bool batch = id == MSG_TRANSFER_BATCH || (id >= MSG_RESERVE_BATCH && id <= MSG_TIERED_ROLLBACK_BATCH);
  if (ok && batch && len >= 4) {
    // The count comes straight from the payload, so a container shorter than 4 bytes never gets
    // here and keeps the inline reply buffer.
    uint32_t count = get_u32le(payload);
    uint32_t result_size = id >= MSG_TIERED_TRANSFER_BATCH ? 128 : 96;
    // Each result takes 4 bytes plus its record. A batch of 1024 tiered items needs 1024 * 132 =
    // 135168 bytes on top of the header and the 4-byte count. The 64-bit arithmetic keeps a huge
    // count from wrapping.
    uint64_t need = WIRE_HEADER_SIZE + 4 + uint64_t(count) * (4 + result_size);
    // A count outside 1 to 1024 gets no large reply, so a number in the payload cannot ask for an
    // allocation beyond the 1024-item size.
    if (count >= 1 && count <= 1024 && need > CONN_SLOT_INLINE_REPLY) {
      ok = grow(&slot->large_reply, &slot->large_reply_cap, uint32_t(need));
      slot->reply_large = 1;
      slot->reply_cap = uint32_t(need);
    }
  }
  if (ok) return 0;
  // The second reset clears payload_large and reply_large, which may have been set before the
  // allocation failed, so the accessors fall back to the inline buffers. Large buffers that
  // already existed stay with the slot.
  slot_reset(slot, header);
  slot->prep_failed = 1;
  return -1;
}

// Counts what the slot holds, not what the current request uses: a buffer grown for an earlier
// large frame still counts in full while a small frame sits inline.
uint64_t conn_batch_req_large_bytes(const ConnBatchReq* slot) {
  return uint64_t(slot->large_payload_cap) + slot->large_reply_cap;
}

// Gives the large buffers back and returns the number of bytes freed. The size is taken first
// because the capacities are zeroed below, and the flags are cleared so the accessors never hand
// out a freed pointer.
uint64_t conn_batch_req_release(ConnBatchReq* slot) {
  uint64_t bytes = conn_batch_req_large_bytes(slot);
  server_buf_free(slot->large_payload, slot->large_payload_cap);
  server_buf_free(slot->large_reply, slot->large_reply_cap);
  slot->large_payload = slot->large_reply = nullptr;
  slot->large_payload_cap = slot->large_reply_cap = 0;
  slot->payload_large = slot->reply_large = 0;
  slot->reply_cap = CONN_SLOT_INLINE_REPLY;
  return bytes;
}

namespace {

// Values of cluster_linearizable_query_reads: inherit follows cluster_linearizable_reads, enabled
// turns it on regardless, and any other value leaves it off.
constexpr uint32_t QREADS_INHERIT = 1, QREADS_ENABLED = 2;
// Either flag marks the last frame of a forwarded run, and that is where a deadline refusal stops
// spreading to the frames behind it.
constexpr uint16_t RUN_END_FLAGS = WIRE_FLAG_CHUNK_LAST | WIRE_FLAG_SELF_FORWARD;

// Answered by this node whatever its role: the peer messages' own handlers refuse a frame without the fabric flag.
bool always_here(uint8_t id) {
  return id == MSG_PING || id == MSG_CLUSTER_STATUS || (id >= 99 && id <= 103) || id == MSG_VERSION ||
         id == MSG_DIGEST_AT_CUT || id == MSG_APPEND_ENTRIES || id == MSG_INSTALL_SNAPSHOT || id == MSG_CHAIN_LOOKUP ||
         id == MSG_CHAIN_REPAIR;
}

// Null both when there is no engine and when the engine has no cluster, so callers pass the result
// on without telling the two apart.
ClusterState* cluster_of(const LedgerServer* s) {
  return s != nullptr && s->engine != nullptr ? s->engine->runtime.cluster : nullptr;
}

bool deadline_checks_on(const LedgerEngine* e) {
  return e != nullptr && e->config.write_latency_slo_ms != 0 && strcmp(e->config.write_slo_mode, "off") != 0;
}

// Whether a frame with the deadline flag has run out of time (or is chained behind one that did).
bool deadline_passed(const WireHeader* h, uint64_t recv_ns, bool chain) {
  // A flagged frame with 0 ms left counts as expired without looking at the clock.
  if (chain || h->deadline_ms == 0) return true;
  uint64_t now = ledger_mono_ns();
  // An arrival time of 0 or one ahead of the clock never expires a frame, which also keeps the
  // unsigned subtraction from wrapping. With a 5 ms budget, 4999999 ns elapsed divides down to 4
  // and passes; 5000000 ns gives 5 and is expired.
  return recv_ns != 0 && recv_ns <= now && (now - recv_ns) / 1000000ULL >= h->deadline_ms;
}

// Gives back an admission for a request that was not served here, so its time does not enter the
// limiter as a write latency. Clearing the flag first makes a second call do nothing.
void release_without_sample(LedgerServer* s, ConnBatchReq* slot) {
  if (!slot->admitted) return;
  slot->admitted = 0;
  slo_limiter_cancel(s->limiter);
}

void answer_slot(ConnBatchReq* slot, uint32_t status, const char* text) {
  slot->reply_len = resp_error(conn_batch_req_reply(slot), status, text);
  slot->answered = 1;
}

// The deadline refusal and the admission refusal are counted as one dispatch of the id, with no time.
void count_refused(LedgerServer* s, uint8_t id) {
  s->msg_dispatch_count[id].fetch_add(1);
  s->requests.fetch_add(1);
}

// Success is remembered in the slot, so a run checked in forward_run and then handled locally is
// not summed twice. The checksum covers the header encoded again from its parsed form, followed by
// the payload.
bool verify_crc(LedgerServer* s, ConnBatchReq* slot) {
  if (slot->crc_verified) return true;
  uint64_t t = ledger_mono_ns();
  uint8_t raw[WIRE_HEADER_SIZE];
  wire_header_encode(&slot->header, raw);
  uint32_t crc = wire_crc32(raw, conn_batch_req_payload(slot), slot->header.payload_len);
  s->crc_ns.fetch_add(ledger_mono_ns() - t);
  slot->crc_verified = crc == slot->header.crc;
  return slot->crc_verified;
}

// Fills the source and the ingress request with pointers into the slot itself: header, payload and
// reply. The slot must therefore not move or be prepared again until its request has been
// released.
void setup_source(LedgerServer* s, ConnBatchReq* slot) {
  IngressSource* src = &slot->source;
  *src = IngressSource{};
  src->server = s;
  src->engine = s->engine;
  src->header = &slot->header;
  src->payload = conn_batch_req_payload(slot);
  src->routing_key = slot->routing_key;
  src->reply = conn_batch_req_reply(slot);
  src->reply_cap = slot->reply_cap == 0 ? CONN_SLOT_INLINE_REPLY : slot->reply_cap;
  // This is a copy, so admission has to be decided before the source is set up.
  src->admitted = slot->admitted;
  LeaderIngressRequest* req = &slot->ingress;
  *req = LeaderIngressRequest{};
  req->completion = server_run_leader_local_pending;
  // A flagged frame with no time left gets no batch runner and so cannot join a group. It only
  // comes this far while deadline checks are off, because otherwise the run's own loop has refused
  // it.
  bool no_budget = (slot->header.flags & WIRE_FLAG_DEADLINE) != 0 && slot->header.deadline_ms == 0;
  req->run = no_budget ? nullptr : server_batch_runner_for(slot->header.msg_type);
  req->source = src;
}

// Step 1 of a run: a follower forwards the whole run to the leader when every slot qualifies. 1 when it did.
int forward_run(LedgerServer* s, ConnBatchReq* slots, uint32_t count, int* close_flag, uint8_t* chain) {
  ClusterState* cluster = cluster_of(s);
  // The run is forwarded whole or not at all. One slot that is answered, not pipelined or routed
  // elsewhere returns 0 before anything has changed, and the caller goes on slot by slot.
  for (uint32_t i = 0; i < count; i++) {
    ConnBatchReq* slot = &slots[i];
    if (slot->answered || !slot->pipelined || cluster_route(cluster, 1, slot->routing_key) != 1) return 0;
  }
  // Every checksum is checked before anything is sent, so a corrupt frame stops the run while no
  // part of it has left this node. With the bad frame at index 2 of 4, slots 0 and 1 get a quorum
  // timeout, slot 2 the corruption error and slot 3 no answer.
  for (uint32_t i = 0; i < count; i++) {
    if (!verify_crc(s, &slots[i])) {
      answer_slot(&slots[i], ERR_CORRUPTION, "CRC mismatch");
      for (uint32_t j = 0; j < i; j++)
        answer_slot(&slots[j], ERR_QUORUM_TIMEOUT, ledger_status_str(ERR_QUORUM_TIMEOUT));
      *close_flag = 1;
      return 1;
    }
  }
  const uint8_t* headers[CONN_PIPELINE_SLOTS] = {};
  // The encoded headers live on this stack frame and the headers array points into them, so both
  // must last until the submit call returns.
  uint8_t raw[CONN_PIPELINE_SLOTS][WIRE_HEADER_SIZE];
  const uint8_t* payloads[CONN_PIPELINE_SLOTS] = {};
  uint8_t* replies[CONN_PIPELINE_SLOTS] = {};
  uint32_t caps[CONN_PIPELINE_SLOTS] = {}, lens[CONN_PIPELINE_SLOTS] = {}, statuses[CONN_PIPELINE_SLOTS] = {};
  for (uint32_t i = 0; i < count; i++) {
    wire_header_encode(&slots[i].header, raw[i]);
    headers[i] = raw[i];
    payloads[i] = conn_batch_req_payload(&slots[i]);
    replies[i] = conn_batch_req_reply(&slots[i]);
    caps[i] = slots[i].reply_cap == 0 ? CONN_SLOT_INLINE_REPLY : slots[i].reply_cap;
    lens[i] = 0;
    // Starting from a timeout means a slot the submit call leaves alone is reported as failed, not
    // as an empty success.
    statuses[i] = ERR_QUORUM_TIMEOUT;
  }
  cluster_proxy_batch_submit_many_at(cluster, headers, payloads, replies, caps, lens, statuses, count,
                                     slots[0].recv_ns);
  for (uint32_t i = 0; i < count; i++) {
    // A success status with a zero length is no usable reply, so it is answered as a quorum
    // timeout as well.
    if (statuses[i] != 0 || lens[i] == 0) {
      uint32_t st = statuses[i] != 0 ? statuses[i] : uint32_t(ERR_QUORUM_TIMEOUT);
      answer_slot(&slots[i], st, ledger_status_str(st));
    } else {
      slots[i].reply_len = lens[i];
      slots[i].answered = 1;
    }
    release_without_sample(s, &slots[i]);
  }
  s->requests.fetch_add(count);
  *chain = 0;
  return 1;
}

// Item identities of a group in the proxied-chunk executor: a slot repeating one already in the group starts the
// next group, so two frames with one transaction id run in two engine calls, in order.
struct ItemSet {
  // SIZE must stay a power of two because slots are found by masking. With at most 1024 entries
  // the table is never more than a quarter full, so probing soon meets an empty slot.
  static constexpr uint32_t SIZE = 4096, MAX_RECORDED = 1024;
  // Zero marks an empty entry, so the table must start zeroed. The executor gets that from calloc,
  // which also sets n to 0 without running a constructor.
  uint64_t table[SIZE];
  uint32_t used[MAX_RECORDED];
  uint32_t n = 0;
  // Wipes only the entries listed in used, so starting a new group costs as much as the last group
  // had items, not a pass over all 4096.
  void clear() {
    for (uint32_t i = 0; i < n; i++)
      table[used[i]] = 0;
    n = 0;
  }
  static uint64_t hash(const uint8_t* p, uint32_t len) {
    uint64_t h = 0x14650FB0739D0383ULL;
    for (uint32_t i = 0; i < len; i++)
      h = (h ^ p[i]) * 0x100000001B3ULL;
    // Setting the low bit keeps a hash from being 0, the empty marker. Equal ids always hash
    // alike, so a repeat is never missed; two different ids that collide merely start a new group
    // early.
    return h | 1;
  }
  bool contains(uint64_t h) const {
    for (uint32_t i = uint32_t(h >> 20) & (SIZE - 1), k = 0; k < SIZE && table[i] != 0; i = (i + 1) & (SIZE - 1), k++) {
      if (table[i] == h) return true;
    }
    return false;
  }
  void add(uint64_t h) {
    // Past the limit a hash would be dropped silently. The executor stays within it by closing a
    // group at 1024 items.
    if (n >= MAX_RECORDED) return;
    uint32_t i = uint32_t(h >> 20) & (SIZE - 1);
    while (table[i] != 0 && table[i] != h)
      i = (i + 1) & (SIZE - 1);
    if (table[i] == h) return;
    table[i] = h;
    used[n++] = i;
  }
};

// The item hashes of a slot's container; count 0 when it is empty or malformed (then it counts as one item and is
// not checked).
uint32_t slot_item_hashes(const ConnBatchReq* slot, uint64_t* out) {
  // The caller's out array must hold 1024 hashes, the largest count accepted below.
  const uint8_t* p = conn_batch_req_payload(slot);
  uint32_t len = slot->header.payload_len;
  uint8_t id = slot->header.msg_type;
  uint32_t item = id == 21 || id == 24   ? WIRE_TRANSFER_RECORD_SIZE
                  : id == 27 || id == 28 ? WIRE_TIERED_RECORD_SIZE
                                         : WIRE_TRANSFER_ID_SIZE;
  if (len < 4) return 0;
  uint32_t n = get_u32le(p);
  // The size check is done in 64 bits and guarantees that every record read in the loop lies
  // inside the payload. Extra bytes after the last record are accepted.
  if (n < 1 || n > 1024 || uint64_t(len) < 4 + uint64_t(n) * item) return 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* rec = p + 4 + i * item;
    if (item == WIRE_TRANSFER_ID_SIZE) {
      out[i] = ItemSet::hash(rec, WIRE_TRANSFER_ID_SIZE);
    } else {
      // The first byte of a record is the length of its id. The clamp to 36 bounds how far the
      // hash reads whatever that byte says.
      uint32_t tl = rec[0] > 36 ? 36 : rec[0];
      out[i] = ItemSet::hash(rec + 1, tl);
    }
  }
  return n;
}

}  // namespace

// Routing depends on this answer: an id missing here is routed as a read, and a fabric frame
// carrying it would be served on a follower instead of refused.
bool server_msg_is_write(uint8_t id) {
  switch (id) {
    case 21:
    case 31:
    case 33:
    case 36:
    case 37:
    case 39:
    case 40:
    case 48:
    case 51:
    case 64:
    case 65:
    case 80:
    case 83:
    case 84:
    case 85:
    case 87:
    case 96:
    case 97:
    case 98:
      return true;
    default:
      return id >= 24 && id <= 30;
  }
}

// Runs the slots in order on the calling thread, grouping neighbours where it can. Replies stay in
// each slot's source, and batch_state 2 tells server_leader_pipeline_end to collect them.
int server_run_leader_proxy_chunk(LedgerEngine* engine, ConnBatchReq* slots, uint32_t count, uint8_t* chain_out) {
  bool chain = false, not_local = false;
  bool deadlines = deadline_checks_on(engine);
  LeaderIngressBatcher* b = engine != nullptr ? &engine->leader_ingress : nullptr;
  // If either allocation fails, the slots still execute, one at a time through the single-request
  // path below.
  ItemSet* seen = static_cast<ItemSet*>(calloc(1, sizeof(ItemSet)));
  uint64_t* hashes = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * 1024));
  uint32_t i = 0;
  while (i < count) {
    ConnBatchReq* slot = &slots[i];
    if (slot->answered) {
      i++;
      continue;
    }
    slot->batch_state = 2;
    slot->ingress.next = nullptr;
    IngressSource* src = &slot->source;
    // Once one slot finds that this node no longer takes writes, the ones after it are only
    // marked, so a later write never runs here ahead of an earlier one. The end step routes them
    // again.
    if (not_local) {
      src->not_local = 1;
      i++;
      continue;
    }
    const WireHeader* h = &slot->header;
    // An expired frame drags down the flagged frames behind it, even those with time left. If slot
    // 1 expires and slot 2 carries an end flag, both are refused, while slot 3 is judged on its
    // own clock.
    if (deadlines && (h->flags & WIRE_FLAG_DEADLINE) != 0 && h->deadline_ms != 0 &&
        deadline_passed(h, slot->recv_ns, chain)) {
      chain = true;
      src->reply_len = resp_error(src->reply, ERR_DEADLINE_EXCEEDED, "per-RPC deadline exceeded");
      src->elapsed_ns = 0;
      // Cleared only after this frame has been refused, because the end flag belongs to the run
      // that is ending, not to the next one.
      if ((h->flags & RUN_END_FLAGS) != 0) chain = false;
      i++;
      continue;
    }
    if ((h->flags & RUN_END_FLAGS) != 0) chain = false;
    // Without a run function or the duplicate tables the slot runs alone, counted as a group of
    // one.
    if (slot->ingress.run == nullptr || seen == nullptr || hashes == nullptr) {
      if (b != nullptr) {
        b->groups_formed.fetch_add(1);
        b->requests_grouped.fetch_add(1);
      }
      server_run_leader_local_pending(&slot->ingress);
      not_local = src->not_local != 0;
      i++;
      continue;
    }
    // A group of consecutive slots with one run function, at most 1024 items, no item twice.
    LeaderIngressRunFn run = slot->ingress.run;
    uint32_t first = i, members = 0, items = 0;
    seen->clear();
    while (i < count) {
      ConnBatchReq* m = &slots[i];
      if (m->answered) break;
      const WireHeader* mh = &m->header;
      if (m->ingress.run != run) break;
      // Time may have run out for a later slot since the loop began. The group closes before it,
      // and the outer loop then refuses it in its turn. The first member has just passed the same
      // check.
      if (members > 0 && deadlines && (mh->flags & WIRE_FLAG_DEADLINE) != 0 &&
          (mh->deadline_ms == 0 || deadline_passed(mh, m->recv_ns, chain)))
        break;
      uint32_t n = slot_item_hashes(m, hashes);
      // A container that cannot be read weighs one item. With 1000 items in the group, a slot of
      // 24 still fits at exactly 1024, while one of 25 starts the next group.
      uint32_t weight = n == 0 ? 1 : n;
      if (members > 0 && items + weight > 1024) break;
      bool repeats = false;
      // Hashes are added only after this check, so a slot is compared with the slots before it and
      // not with itself; an id repeated inside one container does not split the group.
      for (uint32_t k = 0; k < n && !repeats; k++)
        repeats = seen->contains(hashes[k]);
      if (members > 0 && repeats) break;
      for (uint32_t k = 0; k < n; k++)
        seen->add(hashes[k]);
      m->batch_state = 2;
      // An answered slot ends the group, so members are always neighbours and the previous one is
      // at i - 1.
      if (members > 0) slots[i - 1].ingress.next = &m->ingress;
      m->ingress.next = nullptr;
      members++;
      items += weight;
      i++;
    }
    if (b != nullptr) {
      b->groups_formed.fetch_add(1);
      b->requests_grouped.fetch_add(members);
    }
    uint64_t t0 = ledger_mono_ns();
    run(&slots[first].ingress, members);
    if (engine != nullptr) {
      engine->stage_ingress_run_ns_total.fetch_add(ledger_mono_ns() - t0);
      engine->stage_ingress_runs_total.fetch_add(1);
    }
    for (uint32_t k = first; k < first + members; k++)
      not_local = not_local || slots[k].source.not_local != 0;
  }
  free(hashes);
  free(seen);
  if (chain_out != nullptr) *chain_out = chain ? 1 : 0;
  return 0;
}

// Runs one request through dispatch and leaves length and time in its source. With incomplete
// arguments it returns without a reply.
void server_run_leader_local_pending(LeaderIngressRequest* request) {
  IngressSource* src = request != nullptr ? static_cast<IngressSource*>(request->source) : nullptr;
  if (src == nullptr || src->server == nullptr || src->engine == nullptr || src->header == nullptr ||
      src->reply == nullptr)
    return;
  // Leadership can change between the routing check in the run loop and this moment, so the route
  // is asked again right before the write. Any answer but 0 leaves the request unexecuted for the
  // end step.
  if (cluster_route(src->engine->runtime.cluster, 1, src->routing_key) != 0) {
    src->not_local = 1;
    return;
  }
  uint64_t t0 = ledger_mono_ns();
  src->reply_len = dispatch(src->server, src->engine, src->header, src->payload, src->reply, nullptr);
  src->elapsed_ns = ledger_mono_ns() - t0;
}

// Returns -1 only for bad arguments, before any slot is touched. A refused submission or failed
// wait is reported in run->rc with a return of 0, so server_leader_pipeline_end must still be
// called to release the admissions. With done set, call it only after pending shows that every
// request is finished.
int server_leader_pipeline_begin(LedgerServer* server, ConnBatchReq* slots, uint32_t count, int close_flag,
                                 uint8_t* chain_byte, LeaderPipelineRun* run, LeaderIngressDoneFn done, void* owner,
                                 std::atomic<uint32_t>* pending) {
  if (server == nullptr || slots == nullptr || count == 0 || count > CONN_PIPELINE_SLOTS || run == nullptr ||
      (done != nullptr && pending == nullptr))
    return -1;
  *run = LeaderPipelineRun{};
  LedgerEngine* e = server->engine;
  ClusterState* cluster = cluster_of(server);
  uint8_t ignored_chain = 0;
  uint8_t* chain_slot = chain_byte != nullptr ? chain_byte : &ignored_chain;
  // 1. A follower forwards the whole run.
  if (e != nullptr && cluster_peer_count(cluster) != 0 && !cluster_is_leader_or_standalone(cluster) &&
      forward_run(server, slots, count, &close_flag, chain_slot)) {
    run->forwarded = 1;
    run->close_flag = close_flag;
    return 0;
  }
  // 2. Per slot: CRC, routing, deadline, admission, then set up for the batcher.
  bool chain = *chain_slot != 0;
  bool deadlines = deadline_checks_on(e);
  // A lone frame always goes to the batcher. Among several, one slot that reaches setup without
  // the proxied flag sends the whole run there.
  bool proxied = count > 1;
  uint32_t reached = 0;
  for (uint32_t i = 0; i < count; i++) {
    ConnBatchReq* slot = &slots[i];
    // Looks at the previous slot before the answered check, so a slot that was already answered
    // still ends its run.
    if (i > 0 && (slots[i - 1].header.flags & RUN_END_FLAGS) != 0) chain = false;
    if (slot->answered) continue;
    const WireHeader* h = &slot->header;
    if (!verify_crc(server, slot)) {
      answer_slot(slot, ERR_CORRUPTION, "CRC mismatch");
      close_flag = 1;
      count = i + 1;  // the slots after it are neither served nor answered
      break;
    }
    uint32_t len = 0;
    // Routing comes before deadline and admission, so a request this node will not serve does not
    // take a place in the limiter here.
    if (server_build_nonlocal_route_response(
            server, h, conn_batch_req_payload(slot), slot->routing_key, conn_batch_req_reply(slot),
            slot->reply_cap == 0 ? CONN_SLOT_INLINE_REPLY : slot->reply_cap, &len, slot->recv_ns)) {
      slot->reply_len = len;
      slot->answered = 1;
      server->requests.fetch_add(1);
      release_without_sample(server, slot);
      continue;
    }
    if (deadlines && (h->flags & WIRE_FLAG_DEADLINE) != 0 && deadline_passed(h, slot->recv_ns, chain)) {
      chain = true;
      release_without_sample(server, slot);
      answer_slot(slot, ERR_DEADLINE_EXCEEDED, "per-RPC deadline exceeded");
      count_refused(server, h->msg_type);
      continue;
    }
    // An ingress model may have decided admission already; the flag keeps the limiter from being
    // entered twice for one request.
    if (!slot->admission_decided) {
      slot->admission_decided = 1;
      const char* why = nullptr;
      if (!server_write_slo_try_enter(server, h, conn_batch_req_payload(slot), &slot->admitted, &why)) {
        slot->reply_len = server_write_slo_reject_response(
            h->msg_type, conn_batch_req_payload(slot), h->payload_len, conn_batch_req_reply(slot),
            slot->reply_cap == 0 ? CONN_SLOT_INLINE_REPLY : slot->reply_cap, why);
        slot->answered = 1;
        count_refused(server, h->msg_type);
        continue;
      }
    }
    setup_source(server, slot);
    reached++;
    if ((h->flags & WIRE_FLAG_PROXIED) == 0) proxied = false;
  }
  // True when the last frame is proxied and carries no end flag, meaning its run goes on in the
  // next call. Only then is an expired deadline kept in the chain byte; otherwise the next call
  // starts clean.
  bool ended_run =
      (slots[count - 1].header.flags & WIRE_FLAG_PROXIED) != 0 && (slots[count - 1].header.flags & RUN_END_FLAGS) == 0;
  int rc = 0;
  if (proxied && reached > 0) {
    // 3. A run a follower forwarded executes in order, outside the batcher.
    uint8_t exec_chain = 0;
    server_run_leader_proxy_chunk(e, slots, count, &exec_chain);
    *chain_slot = (chain || exec_chain) && ended_run ? 1 : 0;
  } else {
    *chain_slot = chain && ended_run ? 1 : 0;
    // 5. Everything still unanswered joins the batcher; a refused submission gives up the run once every request
    // already queued has been released, so no group writes into a slot its connection reuses.
    uint32_t queued = 0;
    for (uint32_t i = 0; i < count; i++) {
      ConnBatchReq* slot = &slots[i];
      if (slot->answered || slot->source.server == nullptr) continue;
      // The batch's item count (its payload's first word) keeps a group to one engine call.
      slot->ingress.items = slot->header.payload_len >= 4 ? get_u32le(conn_batch_req_payload(slot)) : 1;
      int submitted;
      if (done != nullptr) {
        slot->ingress.done = done;
        slot->ingress.owner = owner;
        // Counted before the submission because the group may finish and call done before submit
        // returns. Adding afterwards could let the count touch zero while requests are still being
        // queued. A refused submission takes its count back.
        pending->fetch_add(1);
        submitted = engine_leader_ingress_batch_submit_async(e, &slot->ingress);
        if (submitted != 0) pending->fetch_sub(1);
      } else {
        submitted = engine_leader_ingress_batch_submit(e, &slot->ingress);
      }
      if (submitted != 0) {
        rc = -1;
        break;
      }
      slot->batch_state = 1;
      queued++;
    }
    // 6. Wait for each queued slot (a group runs on the first waiter's thread); an owner that does not wait hears
    // of each through done.
    for (uint32_t i = 0; done == nullptr && i < count && queued > 0; i++) {
      ConnBatchReq* slot = &slots[i];
      if (slot->batch_state != 1) continue;
      // A failed wait is recorded but does not stop the loop: the remaining queued slots must be
      // waited for too, since their groups still write into them.
      if (engine_leader_ingress_batch_wait_done(e, &slot->ingress) != 0 && rc == 0) rc = -1;
    }
  }
  run->count = count;
  run->close_flag = close_flag;
  run->rc = rc;
  return 0;
}

// Collects the replies and settles counters and admissions. Returns -1 when the run failed, 1 when
// the connection must close after the replies, 0 otherwise.
int server_leader_pipeline_end(LedgerServer* server, ConnBatchReq* slots, LeaderPipelineRun* run) {
  if (run->forwarded) return run->close_flag != 0 ? 1 : 0;
  LedgerEngine* e = server->engine;
  uint32_t count = run->count;
  int close_flag = run->close_flag;
  int rc = run->rc;
  // A cancelled asynchronous request fails the run as a failed wait does.
  for (uint32_t i = 0; rc == 0 && i < count; i++) {
    if (slots[i].batch_state == 1 && slots[i].ingress.done != nullptr && slots[i].ingress.cancelled) rc = -1;
  }
  if (rc == 0) {
    for (uint32_t i = 0; i < count; i++) {
      ConnBatchReq* slot = &slots[i];
      // State 1 came through the batcher and 2 through the in-order executor; other slots got
      // their reply earlier and are left alone.
      if (slot->batch_state != 1 && slot->batch_state != 2) continue;
      IngressSource* src = &slot->source;
      // The write was not executed because the route had changed. It is routed afresh: either
      // another node or an error answers it, or this node takes writes again and dispatches it
      // now.
      if (src->not_local) {
        uint32_t len = 0;
        if (server_build_nonlocal_route_response(server, &slot->header, src->payload, src->routing_key, src->reply,
                                                 src->reply_cap, &len, slot->recv_ns)) {
          slot->reply_len = len;
          server->requests.fetch_add(1);
        } else {
          uint64_t t0 = ledger_mono_ns();
          slot->reply_len = dispatch(server, e, &slot->header, src->payload, src->reply, nullptr);
          src->elapsed_ns = ledger_mono_ns() - t0;
          server->dispatch_ns.fetch_add(src->elapsed_ns);
          server->msg_dispatch_ns[slot->header.msg_type].fetch_add(src->elapsed_ns);
          server->msg_dispatch_count[slot->header.msg_type].fetch_add(1);
          server->requests.fetch_add(1);
        }
      } else {
        slot->reply_len = src->reply_len;
        slot->elapsed_ns = src->elapsed_ns;
        // A source already marked completed is left out of the counters, so a request is not
        // counted twice.
        if (!src->completed && src->reply_len != 0) {
          server->dispatch_ns.fetch_add(src->elapsed_ns);
          server->msg_dispatch_ns[slot->header.msg_type].fetch_add(src->elapsed_ns);
          server->msg_dispatch_count[slot->header.msg_type].fetch_add(1);
          server->requests.fetch_add(1);
          src->completed = 1;
        }
      }
      slot->answered = 1;
    }
  }
  // 7. Release every admission still held, with the slot's latency.
  uint64_t now = ledger_mono_ns();
  // Runs for failed runs as well, so an error does not leave places taken in the limiter.
  for (uint32_t i = 0; i < count; i++) {
    ConnBatchReq* slot = &slots[i];
    if (!slot->admitted) continue;
    slot->admitted = 0;
    // A missing or future arrival time is reported as a latency of 0 rather than a wrapped,
    // enormous one.
    uint64_t latency = slot->recv_ns != 0 && slot->recv_ns <= now ? now - slot->recv_ns : 0;
    server_write_slo_finish_elapsed(server, latency);
  }
  if (rc != 0) return -1;
  return close_flag != 0 ? 1 : 0;
}

namespace {

// A caller that waits on its own thread: its requests go to the batcher like those of an owner that does not wait,
// so their groups leave as soon as the batcher is free, and the caller sleeps until the last one is done.
struct PipelineWait {
  std::mutex mutex;
  std::condition_variable cond;
  std::atomic<uint32_t> pending{1};  // one more while the run is being submitted
};

void pipeline_wait_done(LeaderIngressRequest* request) {
  PipelineWait* w = static_cast<PipelineWait*>(request->owner);
  // The count drops under the mutex because the wait object is on the caller's stack. Otherwise
  // the caller could see zero, return and destroy it while this callback was still about to
  // notify.
  std::lock_guard<std::mutex> guard(w->mutex);
  if (w->pending.fetch_sub(1) == 1) w->cond.notify_all();
}

}  // namespace

int server_process_leader_local_pipeline(LedgerServer* server, int sock, ConnBatchReq* slots, uint32_t count,
                                         int close_flag, uint8_t* chain_byte) {
  (void)sock;
  PipelineWait wait;
  LeaderPipelineRun run;
  if (server_leader_pipeline_begin(server, slots, count, close_flag, chain_byte, &run, pipeline_wait_done, &wait,
                                   &wait.pending) != 0)
    return -1;
  {
    std::unique_lock<std::mutex> lock(wait.mutex);
    // Drops the extra count held during submission. With three requests queued the count was 4; if
    // all have finished it is now 1, and the caller goes on without sleeping.
    if (wait.pending.fetch_sub(1) != 1) wait.cond.wait(lock, [&] { return wait.pending.load() == 0; });
  }
  return server_leader_pipeline_end(server, slots, &run);
}

// Returns 1 when a reply has been written, be it another node's answer or an error, and 0 when the
// caller must serve the request itself. May block while forwarding or waiting for a sequence
// number.
int server_build_nonlocal_route_response(LedgerServer* server, const WireHeader* header, const uint8_t* payload,
                                         uint64_t routing_key, uint8_t* reply, uint32_t reply_cap, uint32_t* reply_len,
                                         uint64_t recv_ns) {
  if (reply_len != nullptr) *reply_len = 0;
  if (reply == nullptr || reply_cap < WIRE_HEADER_SIZE || header == nullptr) return 0;
  uint8_t id = header->msg_type;
  if (always_here(id)) return 0;
  LedgerEngine* e = server != nullptr ? server->engine : nullptr;
  ClusterState* cluster = cluster_of(server);
  bool write = server_msg_is_write(id);
  bool internal = (header->flags & WIRE_FLAG_FABRIC) != 0;
  bool query_port = server != nullptr && server->mode == SERVER_MODE_QUERY;
  auto answer = [&](uint32_t status, const char* text) {
    *reply_len = resp_error(reply, status, text);
    return 1;
  };
  // Linearizable reads are routed with the leader check; strict ones are refused instead of being
  // forwarded when this node cannot serve them.
  bool linearizable = false, strict = false;
  if (e != nullptr && !write && (header->flags & WIRE_FLAG_READ_OVERRIDE) == 0) {
    uint8_t q = e->config.cluster_linearizable_query_reads;
    bool on = q == QREADS_ENABLED || (q == QREADS_INHERIT && e->config.cluster_linearizable_reads);
    bool history = id == 7 || id == 8 || id == 15 || id == 16 || id == 32;
    if (on && history) {
      if (e->config.wal_lane_count > 1)
        return answer(ERR_QUERY_UNAVAILABLE, "linearizable query reads unsupported in multi-lane mode");
      linearizable = true;
      strict = query_port;
    } else if (on && query_port && (id == 6 || id == 44)) {
      linearizable = strict = true;
    }
  }
  ClusterRoute route;
  // A write already forwarded once is never forwarded again: a node that is not the leader refuses
  // it, so it cannot circle between nodes while leadership moves.
  if (write && internal) {
    if (e == nullptr || cluster_is_leader_or_standalone(cluster)) return 0;
    return answer(ERR_QUORUM_TIMEOUT, "not the leader: proxied write refused");
  } else if (write) {
    route = cluster_route_with_flags(cluster, 1, routing_key, 0);
  } else if (internal) {
    return 0;
  } else if (query_port && !linearizable) {
    // For these reads the routing key is the lowest sequence number the answer must include; 0
    // asks for none.
    if (e == nullptr || routing_key == 0) return 0;
    if (e->config.replica_count != 0) {
      // The common case of a node that has caught up returns here without joining the waiters.
      if (cluster_last_applied_index(cluster) >= routing_key) return 0;
      int w = cluster_wait_for_client_seq(cluster, routing_key, 0);
      if (w == 0) return 0;
      if (w == -2)
        return answer(ERR_QUORUM_TIMEOUT,
                      "read-your-writes wait refused: too many reads already waiting on this node (retry)");
      if (w == -3) return answer(ERR_QUORUM_TIMEOUT, "min-batch-seq is beyond every batch this node knows exists");
      return answer(ERR_QUORUM_TIMEOUT, "query read not caught up to requested min-batch-seq");
    }
    // Without replicas there is no wait: a read asking for 500 while 499 is committed is refused
    // at once.
    if (engine_export_committed_global_seq(e) >= routing_key) return 0;
    return answer(ERR_QUORUM_TIMEOUT, "query read not caught up to requested min-batch-seq");
  } else if (linearizable) {
    // A non-strict read that cannot be served here goes on to the switch, where it may still be
    // forwarded.
    route = cluster_route_with_flags(cluster, 0, routing_key, 2);
    if (route != CLUSTER_ROUTE_READ_HERE && strict)
      return answer(ERR_QUERY_UNAVAILABLE, "linearizable query read must target the leader");
  } else {
    route = cluster_route_with_flags(cluster, 0, routing_key, (header->flags & WIRE_FLAG_ROUTE_HINT) != 0 ? 1 : 0);
  }
  switch (route) {
    case CLUSTER_ROUTE_WRITE_HERE:
    case CLUSTER_ROUTE_READ_HERE:
      return 0;
    case CLUSTER_ROUTE_FORWARD: {
      uint8_t raw[WIRE_HEADER_SIZE];
      wire_header_encode(header, raw);
      uint32_t len = 0;
      // The leader's reply lands directly in the caller's buffer, and an error status overwrites
      // it with a local error reply.
      uint32_t st = cluster_proxy_batch_submit_at(cluster, raw, payload, reply, reply_cap, &len, recv_ns);
      if (st != 0) return answer(st, ledger_status_str(st));
      *reply_len = len;
      return 1;
    }
    case CLUSTER_ROUTE_READ_LEADER_ONLY:
      return answer(ERR_QUORUM_TIMEOUT, "read must target the leader (client port) or the query port");
    case CLUSTER_ROUTE_READ_QUORUM_DOWN:
      return answer(ERR_QUORUM_TIMEOUT, "leader read quorum unavailable");
    case CLUSTER_ROUTE_RYW_FULL:
      return answer(ERR_QUORUM_TIMEOUT,
                    "read-your-writes wait refused: too many reads already waiting on this node (retry)");
    default:
      return answer(ERR_QUORUM_TIMEOUT, "min-batch-seq is beyond every batch this node knows exists");
  }
}

// The pipeline switch: writes go through the ingress batcher while it runs with grouping on (a minimum count above
// one and a linger), or always while a test forces it.
namespace {
// Test seam: set only by tests, read on every write.
std::atomic<int> g_force_pipeline{0};
}  // namespace

void server_test_force_leader_pipeline(int on) { g_force_pipeline.store(on); }

int server_leader_pipeline_enabled(LedgerEngine* engine) {
  // The forced setting is checked first, so it holds even without an engine or a started batcher.
  if (g_force_pipeline.load() != 0) return 1;
  if (engine == nullptr) return 0;
  const LeaderIngressBatcher* b = &engine->leader_ingress;
  // A batcher that is stopping counts as off, so new writes take the direct path instead of
  // joining a queue that is shutting down.
  if (!b->started.load(std::memory_order_acquire) || b->stop.load(std::memory_order_acquire)) return 0;
  return engine->config.batch_max_count > 1 && engine->config.batch_window_ns > 0 ? 1 : 0;
}
