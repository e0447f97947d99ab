// Batch writes on the leader: the sentinel bracket around every engine batch call, the dispatch's batch write, and
// the group runners that decode many queued requests into one engine call and answer each member.
// Invariant: every item a client reads was answered by the engine or by the settle step; a member whose reply
// cannot fit its buffer is answered "batch response buffer too small" before anything of it is executed.
// Callers: the message dispatch (its batch writes) and the leader ingress batcher (through the write path).
#include "server/ledger_batch_runners.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_ingress_batcher.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"
#include "wal/wal.h"

namespace {

// Eight batch message kinds run through two templates: dispatch_batch handles one request, and
// run_group packs a linked list of queued requests into shared item arrays. A constant per kind
// supplies the decoder, engine call and encoder, so both paths treat a kind alike. Both borrow one
// buffer per thread, call the engine through batch_call and encode the replies before the buffer
// is used again. In batch_call every status is preset to a sentinel, and whatever the engine
// leaves unwritten is replaced before a reply is built. Tiered groups also pass through optional
// acknowledgement probes, whose state is shared by all threads.
constexpr uint32_t BATCH_MAX = 1024;

// The four id adapters exist because BatchKind::call takes a typed Item pointer while these engine
// calls take rows of 32 bytes. The cast reads the array as consecutive rows, so TransferId must
// stay exactly 32 bytes, without padding.
LedgerStatus commit_ids(LedgerEngine* e, const TransferId* ids, uint32_t n, TransferResult* r, uint32_t* s) {
  return engine_commit_batch(e, reinterpret_cast<const uint8_t(*)[32]>(ids), n, r, s);
}
LedgerStatus rollback_ids(LedgerEngine* e, const TransferId* ids, uint32_t n, TransferResult* r, uint32_t* s) {
  return engine_rollback_batch(e, reinterpret_cast<const uint8_t(*)[32]>(ids), n, r, s);
}
LedgerStatus tiered_commit_ids(LedgerEngine* e, const TransferId* ids, uint32_t n, TieredTransferResult* r,
                               uint32_t* s) {
  return engine_tiered_commit_batch(e, reinterpret_cast<const uint8_t(*)[32]>(ids), n, r, s);
}
LedgerStatus tiered_rollback_ids(LedgerEngine* e, const TransferId* ids, uint32_t n, TieredTransferResult* r,
                                 uint32_t* s) {
  return engine_tiered_rollback_batch(e, reinterpret_cast<const uint8_t(*)[32]>(ids), n, r, s);
}

// One kind of batch write: its wire item, engine call and reply records.
template <typename Item, typename Result>
struct BatchKind {
  // Also the message type a group member must carry, and the index of the per-message counters in
  // complete_member.
  uint8_t id;
  uint32_t wire_item;    // bytes per item on the wire
  // Leaves out the 4-byte status that accompanies each result: run_group sizes a reply payload as
  // 4 + n x (4 + wire_result). A record of 128 bytes and 1024 items give 4 + 132 x 1024 = 135172
  // bytes.
  uint32_t wire_result;  // bytes per result record in the reply
  // Arguments are payload, payload length, destination, room in items, and the count decoded; any
  // non-zero return is treated as a malformed payload.
  int (*decode)(const uint8_t*, uint32_t, Item*, uint32_t, uint32_t*);
  LedgerStatus (*call)(LedgerEngine*, const Item*, uint32_t, Result*, uint32_t*);
  // Writes the reply payload into a buffer of the given capacity and reports its length through
  // the last argument.
  void (*encode)(const Result*, const uint32_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);
  const char* bad_member;  // a foreign or incomplete member of a group
};

using PlainKind = BatchKind<TransferRequest, TransferResult>;
using PlainIdKind = BatchKind<TransferId, TransferResult>;
using TieredKind = BatchKind<TieredTransferRequest, TieredTransferResult>;
using TieredIdKind = BatchKind<TransferId, TieredTransferResult>;

constexpr PlainKind TRANSFER = {
    MSG_TRANSFER_BATCH,    WIRE_TRANSFER_RECORD_SIZE,       WIRE_TRANSFER_RESULT_SIZE,    wire_decode_transfer_batch,
    engine_transfer_batch, wire_encode_transfer_batch_resp, "invalid transfer batch item"};
constexpr PlainKind RESERVE = {MSG_RESERVE_BATCH,          WIRE_TRANSFER_RECORD_SIZE, WIRE_TRANSFER_RESULT_SIZE,
                               wire_decode_transfer_batch, engine_reserve_batch,      wire_encode_transfer_batch_resp,
                               "invalid 2pc batch item"};
constexpr PlainIdKind COMMIT = {
    MSG_COMMIT_BATCH, WIRE_TRANSFER_ID_SIZE,           WIRE_TRANSFER_RESULT_SIZE, wire_decode_transfer_id_batch,
    commit_ids,       wire_encode_transfer_batch_resp, "invalid 2pc batch item"};
constexpr PlainIdKind ROLLBACK = {
    MSG_ROLLBACK_BATCH, WIRE_TRANSFER_ID_SIZE,           WIRE_TRANSFER_RESULT_SIZE, wire_decode_transfer_id_batch,
    rollback_ids,       wire_encode_transfer_batch_resp, "invalid 2pc batch item"};
constexpr TieredKind TIERED_TRANSFER = {
    MSG_TIERED_TRANSFER_BATCH,           WIRE_TIERED_RECORD_SIZE,      WIRE_TIERED_RESULT_SIZE,
    wire_decode_tiered_transfer_batch,   engine_tiered_transfer_batch, wire_encode_tiered_transfer_batch_resp,
    "invalid tiered transfer batch item"};
constexpr TieredKind TIERED_RESERVE = {MSG_TIERED_RESERVE_BATCH,       WIRE_TIERED_RECORD_SIZE,
                                       WIRE_TIERED_RESULT_SIZE,        wire_decode_tiered_transfer_batch,
                                       engine_tiered_reserve_batch,    wire_encode_tiered_transfer_batch_resp,
                                       "invalid tiered 2pc batch item"};
constexpr TieredIdKind TIERED_COMMIT = {
    MSG_TIERED_COMMIT_BATCH,        WIRE_TRANSFER_ID_SIZE, WIRE_TIERED_RESULT_SIZE,
    wire_decode_transfer_id_batch,  tiered_commit_ids,     wire_encode_tiered_transfer_batch_resp,
    "invalid tiered 2pc batch item"};
constexpr TieredIdKind TIERED_ROLLBACK = {
    MSG_TIERED_ROLLBACK_BATCH,      WIRE_TRANSFER_ID_SIZE, WIRE_TIERED_RESULT_SIZE,
    wire_decode_transfer_id_batch,  tiered_rollback_ids,   wire_encode_tiered_transfer_batch_resp,
    "invalid tiered 2pc batch item"};

// The working set of one batch call: 1024 items, results and statuses (about 570 KiB for the tiered kinds).
template <typename Item, typename Result>
struct BatchWork {
  // The three arrays run in parallel: index i is the same item in each. The memory comes
  // uninitialised from thread_work or still holds the previous call's data, so just the first n
  // entries mean anything, and only after decoding and prefill.
  Item items[BATCH_MAX];
  Result results[BATCH_MAX];
  uint32_t statuses[BATCH_MAX];
};

// The order matters: prefill marks each status as unwritten, the engine overwrites what it
// answers, and settle turns the remaining marks into real statuses. Encoding before the settle
// step would send the sentinel to clients. The returned engine status is ignored by both callers,
// because settle has already carried a refusal into each unanswered item.
template <typename Item, typename Result>
LedgerStatus batch_call(const BatchKind<Item, Result>& k, LedgerEngine* engine, BatchWork<Item, Result>* w,
                        uint32_t n) {
  server_batch_prefill(w->statuses, w->results, sizeof(Result), n);
  LedgerStatus st = k.call(engine, w->items, n, w->results, w->statuses);
  server_batch_settle(k.id, st, w->statuses, n);
  return st;
}

// One member of a batch: its request, its source, and its slice of the batch's items.
struct RunEntry {
  // Items [first, first + n) of the work arrays belong to this member, and its results and
  // statuses sit at the same indexes.
  LeaderIngressRequest* req;
  IngressSource* src;
  uint32_t first, n;
};

// The working set of the batch calls on one thread: reused by every call (dispatch and runners never nest), sized
// for the largest kind, kept for the thread's life.
constexpr size_t WORK_BYTES =
    std::max({sizeof(BatchWork<TransferRequest, TransferResult>), sizeof(BatchWork<TransferId, TransferResult>),
              sizeof(BatchWork<TieredTransferRequest, TieredTransferResult>),
              sizeof(BatchWork<TransferId, TieredTransferResult>)});
// Rounds the batch area up so that the entries placed after it are aligned. With an alignment of
// 8, for example, 1001 bytes become (1001 + 7) / 8 * 8 = 1008.
constexpr size_t ENTRIES_OFFSET = (WORK_BYTES + alignof(RunEntry) - 1) / alignof(RunEntry) * alignof(RunEntry);
// Counted in max_align_t elements, rounded up, so that the allocation is aligned for both the
// batch arrays and the entries. There is room for BATCH_MAX entries, the limit run_group's
// gathering loop keeps.
constexpr size_t WORK_UNITS =
    (ENTRIES_OFFSET + sizeof(RunEntry) * BATCH_MAX + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);

// Allocates on the thread's first use and returns null when memory is short; a later call then
// tries again. Each call hands out the same memory, so results must be encoded before the thread
// starts another batch.
uint8_t* thread_work() {
  thread_local std::unique_ptr<std::max_align_t[]> buffer;
  if (buffer == nullptr) buffer.reset(new (std::nothrow) std::max_align_t[WORK_UNITS]);
  return reinterpret_cast<uint8_t*>(buffer.get());
}

// Answers one request with one frame and returns its length. Failures of single items travel as
// statuses inside an OK frame; an error frame is used when working memory is missing or the
// payload does not decode.
template <typename Item, typename Result>
uint32_t dispatch_batch(const BatchKind<Item, Result>& k, LedgerEngine* engine, const WireHeader* h,
                        const uint8_t* payload, uint8_t* response) {
  auto* w = reinterpret_cast<BatchWork<Item, Result>*>(thread_work());
  if (w == nullptr) return resp_error(response, ERR_CAPACITY, "OOM");
  uint32_t n = 0;
  if (k.decode(payload, h->payload_len, w->items, BATCH_MAX, &n) != 0)
    return resp_error(response, ERR_WIRE_PARSE, "invalid batch payload");
  batch_call(k, engine, w, n);
  // At most 4 + 132 x 1024 bytes: the reply is encoded where it is sent from.
  uint32_t out = 0;
  // Encoding straight behind the header space avoids a copy, but response must have room for
  // WIRE_HEADER_SIZE + CONN_BUF bytes.
  k.encode(w->results, w->statuses, n, response + WIRE_HEADER_SIZE, CONN_BUF, &out);
  return resp_ok_payload_inplace_cap(response, out, CONN_BUF);
}

// Acknowledgement probes of the tiered replies, armed by environment switches read once per process: a liveness
// line per tiered transfer run, and a durability check that reports (once per process) an acknowledgement without a
// batch sequence or one batch sequence acknowledged by two unrelated engine calls. They never change a reply.
// Per process, as the switches that arm them: a diagnostic of one daemon's run, so the table keys on batch_seq alone.
std::atomic<int> g_ack_probe_liveness{-1}, g_ack_probe_enabled{-1}, g_ack_probe_selftest{-1};
// Goes from 0 to 1 with the first report; from then on ack_durability_probe returns at once.
std::atomic<int> g_ack_probe_reported{0};
// Source of owner numbers. Users add 1 to the fetched value, so numbering starts at 1.
std::atomic<uint64_t> g_ack_owner_counter{0};
// Guards the g_ack_own pointer and the table's entries; the probe holds it from allocation through
// the whole scan.
std::mutex g_ack_own_lock;
// Must stay a power of two, because slots are picked by masking with ACK_OWN_ENTRIES - 1. At 16
// bytes an entry the table takes 16 MiB, which is why it is allocated only once a probe is armed.
constexpr uint32_t ACK_OWN_ENTRIES = 1u << 20;
// A seq of 0 marks a free slot, which is what calloc yields; the probe skips sequence 0 and so
// never stores it.
struct AckOwner {
  uint64_t seq;
  uint64_t owner;
};
AckOwner* g_ack_own = nullptr;

// The flag holds -1 until first read, then 0 or 1. Only the first character counts: "1" and "10"
// switch it on, "true" does not. Threads racing on the first read derive the value from the same
// variable, so no lock is taken.
bool env_switch(std::atomic<int>& flag, const char* name) {
  int v = flag.load();
  if (v < 0) {
    const char* text = getenv(name);
    v = text != nullptr && text[0] == '1' ? 1 : 0;
    flag.store(v);
  }
  return v == 1;
}

// The exchange succeeds for a single caller, so concurrent findings yield one report. The strong
// form matters: a spurious failure would lose the report.
bool ack_probe_claim_report() {
  int expected = 0;
  return g_ack_probe_reported.compare_exchange_strong(expected, 1);
}

// Checks one member's slice in two passes: first for an acknowledged item (status 0 or 1) without
// a sequence, then for a sequence already recorded under another owner. Owner stands for one
// engine call, so members of the same call may share a sequence.
void ack_durability_probe(LedgerEngine* engine, const TieredTransferResult* results, const uint32_t* statuses,
                          uint32_t first, uint32_t n, uint64_t owner) {
  if (!env_switch(g_ack_probe_enabled, "OBRIDB_ASSERT_ACK_DURABILITY") || g_ack_probe_reported.load() != 0) return;
  WalState* wal = engine != nullptr ? engine->wal : nullptr;
  // Both positions serve only as context in the log text; neither decides whether a report is
  // made.
  uint64_t durable = wal != nullptr ? wal_synced_through(wal, 0) : 0;
  uint64_t lane = wal != nullptr ? wal_lane_written_seq(wal, 0) : 0;
  for (uint32_t i = first; i < first + n; i++) {
    if (statuses[i] < 2 && results[i].seq == 0) {
      if (ack_probe_claim_report())
        ledger_log_message(LOG_LEVEL_ERROR, "server", "ack_no_seq",
                           "[P0-A] ACK WITH NO SEQUENCE: element %u answered %s with batch_seq=0; durable_seq=%llu "
                           "lane_seq=%llu\n",
                           i, ledger_status_str(statuses[i]), static_cast<unsigned long long>(durable),
                           static_cast<unsigned long long>(lane));
      // One missing sequence is enough, so the search ends here even if another thread claimed the
      // report. The ownership pass still runs.
      break;
    }
  }
  std::lock_guard<std::mutex> hold(g_ack_own_lock);
  if (g_ack_own == nullptr) {
    g_ack_own = static_cast<AckOwner*>(calloc(ACK_OWN_ENTRIES, sizeof(AckOwner)));
    // Without the table the ownership check is skipped for this call and the allocation is tried
    // again on the next.
    if (g_ack_own == nullptr) return;
    ledger_log_message(LOG_LEVEL_ERROR, "server", "ack_probe_armed",
                       "[P0-A] ownership probe ARMED (first ack seen: offset=%u count=%u owner=%llu seq0=%llu)\n",
                       first, n, static_cast<unsigned long long>(owner),
                       static_cast<unsigned long long>(results[first].seq));
  }
  for (uint32_t i = first; i < first + n; i++) {
    uint64_t seq = uint64_t(results[i].seq);
    if (statuses[i] >= 2 || seq == 0) continue;
    // Linear probing over at most 64 slots. When all of them hold other sequences, this one is
    // neither recorded nor checked, which bounds the time spent under the lock at the price of a
    // possible miss.
    for (uint32_t k = 0; k < 64; k++) {
      // The 32-bit product may wrap without harm, since the mask keeps just the low 20 bits.
      // Sequence 3000 gives 1305000, which masks to slot 256424; the following tries are 256425,
      // 256426 and so on.
      AckOwner& e = g_ack_own[(uint32_t(seq) * 435u + k) & (ACK_OWN_ENTRIES - 1)];
      if (e.seq == 0) {
        e = AckOwner{seq, owner};
        break;
      }
      if (e.seq != seq) continue;
      // The same engine call acknowledging its own sequence again is normal: many items, and
      // several members, can share one batch.
      if (e.owner == owner) break;
      if (ack_probe_claim_report())
        ledger_log_message(LOG_LEVEL_ERROR, "server", "ack_seq_reused",
                           "[P0-A] STALE COMPLETION: batch_seq=%llu was first acknowledged by engine call %llu and "
                           "is now being acknowledged again by unrelated engine call %llu (element %u). "
                           "durable_seq=%llu lane_seq=%llu. One completion has been claimed by two batches.\n",
                           static_cast<unsigned long long>(seq), static_cast<unsigned long long>(e.owner),
                           static_cast<unsigned long long>(owner), i, static_cast<unsigned long long>(durable),
                           static_cast<unsigned long long>(lane));
      return;
    }
  }
}

// Answers a member that did not run. It is marked handled even when there is no source or reply
// buffer to write to, so it does not stay pending. The completed mark and the server counters are
// left alone, unlike in complete_member.
void answer_member(LeaderIngressRequest* r, IngressSource* src, uint32_t status, const char* text) {
  r->handled = 1;
  if (src == nullptr || src->reply == nullptr) return;
  src->reply_len = resp_error(src->reply, status, text);
  src->elapsed_ns = 0;
}

// Builds one member's reply from its slice of the shared arrays, so it must run after batch_call
// has settled the statuses and before the next batch reuses them.
template <typename Item, typename Result>
void complete_member(const BatchKind<Item, Result>& k, LeaderIngressRequest* r, IngressSource* src,
                     const BatchWork<Item, Result>* w, uint32_t first, uint32_t n, uint64_t ns_per_item) {
  uint8_t* reply = src->reply;
  uint32_t cap = src->reply_cap < WIRE_HEADER_SIZE ? 0 : src->reply_cap - WIRE_HEADER_SIZE;
  uint32_t len = 0;
  k.encode(w->results + first, w->statuses + first, n, reply + WIRE_HEADER_SIZE, cap, &len);
  if (len == 0) {
    src->reply_len = resp_error(reply, ERR_CAPACITY, "batch response buffer too small");
  } else if (len > CONN_BUF) {
    src->reply_len = resp_error(reply, ERR_CAPACITY, "response too large");
  } else {
    src->reply_len = resp_ok_payload_inplace_cap(reply, len, CONN_BUF);
  }
  // The engine call is shared, so its time is split by item count: at 10000 ns per item, a member
  // with 30 items is charged 300000 ns.
  src->elapsed_ns = ns_per_item * n;
  // Each member counts as one request under its message type, however many members shared the
  // engine call.
  if (src->server != nullptr && src->header != nullptr) {
    LedgerServer* s = src->server;
    s->dispatch_ns.fetch_add(src->elapsed_ns);
    s->msg_dispatch_ns[k.id].fetch_add(src->elapsed_ns);
    s->msg_dispatch_count[k.id].fetch_add(1);
    s->requests.fetch_add(1);
  }
  // Set only for members whose items went to the engine; refused members get handled alone.
  src->completed = 1;
  r->handled = 1;
}

// One group: gather members into batches of at most 1024 items of one engine, one engine call each, then answer
// every member of the batch.
template <typename Item, typename Result>
void run_group(const BatchKind<Item, Result>& k, LeaderIngressRequest* first, uint32_t count) {
  uint8_t* work = thread_work();
  auto* w = reinterpret_cast<BatchWork<Item, Result>*>(work);
  // Tested on its own because adding the offset to a null buffer would not yield a null pointer.
  RunEntry* entries = work != nullptr ? reinterpret_cast<RunEntry*>(work + ENTRIES_OFFSET) : nullptr;
  LeaderIngressRequest* r = first;
  uint32_t left = count;
  // Moves the list and the count together; the loops stop at whichever ends first, so count limits
  // the walk even if the list goes on.
  auto advance = [&] {
    r = r->next;
    left--;
  };
  if (w == nullptr || entries == nullptr) {
    // Without working memory nothing runs: every member is answered, none is left waiting.
    for (; r != nullptr && left > 0; advance())
      answer_member(r, static_cast<IngressSource*>(r->source), ERR_CAPACITY, "OOM");
  }
  while (r != nullptr && left > 0) {
    uint32_t items = 0, n_entries = 0;
    LedgerEngine* engine = nullptr;
    // Gathers one batch. Using continue means the member has been dealt with and passed; using
    // break leaves r in place, so that member opens the next batch.
    while (r != nullptr && left > 0 && items < BATCH_MAX && n_entries < BATCH_MAX) {
      IngressSource* src = static_cast<IngressSource*>(r->source);
      // The type test keeps a foreign payload from being read with this kind's decoder. The source
      // itself may be null here, which answer_member accepts.
      if (src == nullptr || src->server == nullptr || src->engine == nullptr || src->header == nullptr ||
          src->payload == nullptr || src->header->msg_type != k.id) {
        answer_member(r, src, ERR_WIRE_PARSE, k.bad_member);
        advance();
        continue;
      }
      // Asked before the payload is examined, so a member that belongs elsewhere is not refused
      // here for its contents. A member held over by a break is asked again in the next round.
      if (cluster_route(src->engine->runtime.cluster, 1, src->routing_key) != 0) {
        src->not_local = 1;  // left unanswered: the write path routes it again
        advance();
        continue;
      }
      // One engine call serves one engine. The current member is not consumed, and the items
      // gathered so far run first.
      if (engine != nullptr && src->engine != engine) break;
      uint32_t len = src->header->payload_len;
      uint32_t n = len >= 4 ? get_u32le(src->payload) : 0;
      // Bounds n before it is used in sizes, and computes in 64 bits so the product cannot wrap.
      // With 32-byte items, a count of 3 needs at least 4 + 3 x 32 = 100 bytes.
      if (len < 4 || n < 1 || n > BATCH_MAX || uint64_t(len) < 4 + uint64_t(n) * k.wire_item) {
        answer_member(r, src, ERR_WIRE_PARSE, "invalid batch payload");
        advance();
        continue;
      }
      // A member is never split between engine calls. With 1000 items gathered and 30 arriving,
      // the 1000 run now and the 30 start the next batch.
      if (items > 0 && items + n > BATCH_MAX) break;
      // Room for the whole reply first: a member that could not be answered must not be executed.
      uint32_t cap = src->reply_cap == 0 ? CONN_SLOT_INLINE_REPLY : src->reply_cap;
      if (uint64_t(cap) < uint64_t(WIRE_HEADER_SIZE) + 4 + uint64_t(n) * (4 + k.wire_result)) {
        answer_member(r, src, ERR_CAPACITY, "batch response buffer too small");
        advance();
        continue;
      }
      uint32_t got = 0;
      // Decodes directly behind the items already gathered. On failure items does not move, so the
      // next member overwrites whatever was left there.
      if (k.decode(src->payload, len, w->items + items, BATCH_MAX - items, &got) != 0) {
        answer_member(r, src, ERR_WIRE_PARSE, "invalid batch payload");
        advance();
        continue;
      }
      // Records the decoder's own count rather than the announced one, so slices match what is
      // actually in the array.
      entries[n_entries++] = RunEntry{r, src, items, got};
      items += got;
      // Fixed by an accepted member, so a refused one cannot decide which engine the batch is for.
      engine = src->engine;
      advance();
    }
    // Everything gathered was refused or belongs elsewhere. Going on would call the engine with no
    // items and divide by zero in the timing below.
    if (items == 0) continue;
    if (k.id == MSG_TIERED_TRANSFER_BATCH && env_switch(g_ack_probe_liveness, "OBRIDB_ACK_PROBE_LIVENESS"))
      ledger_log_message(LOG_LEVEL_WARN, "server", "ack_probe_armed",
                         "[P0-A] tiered batch ack path reached (leader ingress runner)\n");
    uint64_t t0 = ledger_mono_ns();
    batch_call(k, engine, w, items);
    // Whole nanoseconds per item, remainder dropped: 1000003 ns over 100 items is 10000 each.
    uint64_t per_item = (ledger_mono_ns() - t0) / items;
    // One number for the whole engine call, shared by its members, so that a batch sequence they
    // have in common is not reported as reused.
    uint64_t owner = g_ack_owner_counter.fetch_add(1) + 1;
    for (uint32_t i = 0; i < n_entries; i++) {
      complete_member(k, entries[i].req, entries[i].src, w, entries[i].first, entries[i].n, per_item);
      // Compiled only for the tiered kinds, since the probe reads TieredTransferResult. The member
      // is already marked handled by now, so the probe works from the thread's own arrays and not
      // from the request.
      if constexpr (std::is_same_v<Result, TieredTransferResult>) {
        // With the self-test on, each member gets an owner of its own. Two members acknowledged
        // under one batch sequence then look like unrelated calls, which provokes the reuse report
        // on purpose.
        uint64_t entry_owner = env_switch(g_ack_probe_selftest, "OBRIDB_ACK_PROBE_SELFTEST")
                                   ? g_ack_owner_counter.fetch_add(1) + 1
                                   : owner;
        ack_durability_probe(engine, w->results, w->statuses, entries[i].first, entries[i].n, entry_owner);
      }
    }
  }
}

}  // namespace

// Clearing the results matters as much as marking the statuses: the buffer is reused, and an item
// the engine leaves unanswered would otherwise show an earlier batch's result.
void server_batch_prefill(uint32_t* statuses, void* results, size_t result_size, uint32_t count) {
  if (count == 0) return;
  for (uint32_t i = 0; i < count; i++)
    statuses[i] = SERVER_BATCH_SENTINEL;
  memset(results, 0, result_size * count);
}

// Returns how many items were replaced. An engine status of 0 or 1 must not be copied to an
// unanswered item, as it would read as success, so ERR_QUORUM_TIMEOUT is used instead. With engine
// status 0, the statuses {0, sentinel, 1} become {0, ERR_QUORUM_TIMEOUT, 1} and 1 is returned;
// with engine status 17 the middle one becomes 17.
uint32_t server_batch_settle(uint8_t msg_type, uint32_t engine_status, uint32_t* statuses, uint32_t count) {
  uint32_t replacement = engine_status >= 2 ? engine_status : uint32_t(ERR_QUORUM_TIMEOUT);
  uint32_t replaced = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (statuses[i] == SERVER_BATCH_SENTINEL) {
      statuses[i] = replacement;
      replaced++;
    }
  }
  if (replaced > 0) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "batch_item_unanswered",
                       "[server] msg_type=%u: the engine returned %s without answering %u of %u item(s); answering "
                       "them %s rather than reading unwritten statuses\n",
                       unsigned(msg_type), ledger_status_str(engine_status), replaced, count,
                       ledger_status_str(replacement));
  }
  return replaced;
}

// Each kind has its own item and result types, so the template must be picked by a switch and not
// from a table. A new batch kind needs a case here and in server_batch_runner_for.
uint32_t server_dispatch_batch_write(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                     uint8_t* response) {
  switch (header->msg_type) {
    case MSG_TRANSFER_BATCH:
      return dispatch_batch(TRANSFER, engine, header, payload, response);
    case MSG_RESERVE_BATCH:
      return dispatch_batch(RESERVE, engine, header, payload, response);
    case MSG_COMMIT_BATCH:
      return dispatch_batch(COMMIT, engine, header, payload, response);
    case MSG_ROLLBACK_BATCH:
      return dispatch_batch(ROLLBACK, engine, header, payload, response);
    case MSG_TIERED_TRANSFER_BATCH:
      return dispatch_batch(TIERED_TRANSFER, engine, header, payload, response);
    case MSG_TIERED_RESERVE_BATCH:
      return dispatch_batch(TIERED_RESERVE, engine, header, payload, response);
    case MSG_TIERED_COMMIT_BATCH:
      return dispatch_batch(TIERED_COMMIT, engine, header, payload, response);
    case MSG_TIERED_ROLLBACK_BATCH:
      return dispatch_batch(TIERED_ROLLBACK, engine, header, payload, response);
    default:
      return resp_error(response, ERR_CONFIG, "unknown msg_type");
  }
}

// This and the seven runners below give each kind a plain function with one common signature,
// which is what lets server_batch_runner_for return them as pointers.
void server_run_leader_transfer_batch(LeaderIngressRequest* first, uint32_t count) {
  run_group(TRANSFER, first, count);
}
void server_run_leader_reserve_batch(LeaderIngressRequest* first, uint32_t count) { run_group(RESERVE, first, count); }
void server_run_leader_commit_batch(LeaderIngressRequest* first, uint32_t count) { run_group(COMMIT, first, count); }
void server_run_leader_rollback_batch(LeaderIngressRequest* first, uint32_t count) {
  run_group(ROLLBACK, first, count);
}
void server_run_leader_tiered_transfer_batch(LeaderIngressRequest* first, uint32_t count) {
  run_group(TIERED_TRANSFER, first, count);
}
void server_run_leader_tiered_reserve_batch(LeaderIngressRequest* first, uint32_t count) {
  run_group(TIERED_RESERVE, first, count);
}
void server_run_leader_tiered_commit_batch(LeaderIngressRequest* first, uint32_t count) {
  run_group(TIERED_COMMIT, first, count);
}
void server_run_leader_tiered_rollback_batch(LeaderIngressRequest* first, uint32_t count) {
  run_group(TIERED_ROLLBACK, first, count);
}

// Storing -1 makes env_switch read the environment again, and clearing the reported mark allows
// another report. The ownership table and the owner counter keep their contents, so sequences
// recorded earlier are still compared.
void server_ack_probe_test_reset(void) {
  g_ack_probe_liveness.store(-1);
  g_ack_probe_enabled.store(-1);
  g_ack_probe_selftest.store(-1);
  g_ack_probe_reported.store(0);
}

// The runner must match the queued type, because run_group refuses any member whose header carries
// another one. Types that are not batch writes yield null, which the caller has to test before
// calling.
ServerBatchRunner server_batch_runner_for(uint8_t msg_type) {
  switch (msg_type) {
    case MSG_TRANSFER_BATCH:
      return server_run_leader_transfer_batch;
    case MSG_RESERVE_BATCH:
      return server_run_leader_reserve_batch;
    case MSG_COMMIT_BATCH:
      return server_run_leader_commit_batch;
    case MSG_ROLLBACK_BATCH:
      return server_run_leader_rollback_batch;
    case MSG_TIERED_TRANSFER_BATCH:
      return server_run_leader_tiered_transfer_batch;
    case MSG_TIERED_RESERVE_BATCH:
      return server_run_leader_tiered_reserve_batch;
    case MSG_TIERED_COMMIT_BATCH:
      return server_run_leader_tiered_commit_batch;
    case MSG_TIERED_ROLLBACK_BATCH:
      return server_run_leader_tiered_rollback_batch;
    default:
      return nullptr;
  }
}
