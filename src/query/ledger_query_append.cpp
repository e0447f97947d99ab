// The query append path: outcome records built in place by the history record builders and appended, a batch at a
// time, to the history segments, with each identity's locator pointed at its newest record.
// Invariant: an entry is valid only once its record is fully built; a batch lands in one segment whole or not at
// all, and only then do locators move; a flush holds an in-flight slot from before its segment write until its
// references are filed, which is what ledger_query_append_wait_filed waits on.
// Called by the write paths (two-phase group submit) while the query-record emitter is not running.
#include "query/ledger_query_append.h"

#include <string.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <optional>
#include <thread>

#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_pending_index.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"
#include "query/ledger_query_append_order.h"
#include "query/ledger_query_filer.h"
#include "query/ledger_query_record.h"
#include "query/ledger_query_state.h"

namespace {

// The identity-keyed part of an entry; returns the transfer id the record carries (zero without an id).
TransferId entry_begin(QueryAppendEntry* out, const uint8_t id[32], uint64_t seq, uint32_t partition) {
  memset(out, 0, sizeof(*out));
  out->seq = seq;
  out->value = partition;
  TransferId transfer_id{};
  if (id != nullptr) {
    memcpy(out->transfer_id, id, LEDGER_TRANSFER_ID_BYTES);
    memcpy(transfer_id.bytes, id, LEDGER_TRANSFER_ID_BYTES);
  }
  return transfer_id;
}

}  // namespace

int ledger_query_append_init_phase(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                   const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                   uint64_t stamp, uint64_t seq, uint32_t partition, uint8_t phase, uint32_t status,
                                   uint32_t index) {
  (void)engine;
  if (out == nullptr) return -1;
  TransferId transfer_id = entry_begin(out, id, seq, partition);
  // The record's sort key is the step's index in this frame, which the caller names.
  TransferRequest framed{};
  const TransferRequest* source = nullptr;
  if (request != nullptr) {
    framed = *request;
    framed.item_index = index;
    source = &framed;
  }
  ledger_query_record_build_phase(source, debit, credit, request != nullptr ? request->amount : 0, seq, stamp,
                                  transfer_id, phase, int(status), id, &out->record);
  // A record built without its request or images is all zero: never hand it to the append.
  if (request == nullptr || debit == nullptr || credit == nullptr) return -1;
  out->valid = 1;
  return 0;
}

int ledger_query_append_init_posted(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                    const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                    uint64_t amount, uint64_t seq, uint64_t stamp, uint32_t status,
                                    uint32_t partition) {
  (void)engine;
  if (out == nullptr) return -1;
  TransferId transfer_id = entry_begin(out, id, seq, partition);
  ledger_query_record_build_posted(request, debit, credit, amount, seq, stamp, transfer_id, int(status), id,
                                   &out->record);
  // A record built without its request or images is all zero: never hand it to the append.
  if (request == nullptr || debit == nullptr || credit == nullptr) return -1;
  out->valid = 1;
  return 0;
}

namespace {

// The records of a flush are readable from its segment write on but reach the indexes only after it: the slot
// tells an index read to wait for them, or it would answer without records a segment read already returns.
struct AppendInFlight {
  QueryAppendsInFlight* track;
  int32_t slot = -1;
  explicit AppendInFlight(QueryAppendsInFlight* t) : track(t) {
    uint64_t token = track->tokens.fetch_add(1) + 1;
    for (uint32_t i = 0; i < QUERY_APPEND_SLOTS; i++) {
      uint32_t s = uint32_t((token + i) % QUERY_APPEND_SLOTS);
      uint64_t free_slot = 0;
      if (track->slots[s].load(std::memory_order_relaxed) == 0 &&
          track->slots[s].compare_exchange_strong(free_slot, token)) {
        slot = int32_t(s);
        return;
      }
    }
    track->untracked.fetch_add(1);
  }
  ~AppendInFlight() {
    if (slot >= 0) {
      track->slots[slot].store(0);
    } else {
      track->untracked.fetch_sub(1);
    }
  }
  AppendInFlight(const AppendInFlight&) = delete;
  AppendInFlight& operator=(const AppendInFlight&) = delete;
};

// The valid entries of one flush, gathered in entry order with the locations the segment append gives them.
struct AppendBatch {
  const TxnSegmentRecord* records[QUERY_APPEND_BATCH_MAX];
  uint32_t owners[QUERY_APPEND_BATCH_MAX];
  uint64_t segment_ids[QUERY_APPEND_BATCH_MAX];
  uint32_t slots[QUERY_APPEND_BATCH_MAX];
  uint32_t k;
  uint64_t cover_generation;
};

void gather(LedgerEngine* engine, QueryAppendEntry* entries, uint32_t count, AppendBatch* b) {
  // The cover generation travels with every event this flush publishes (read once, before the write).
  b->cover_generation = ledger_index_builder_cover_generation(&engine->query->builder);
  b->k = 0;
  for (uint32_t i = 0; i < count; i++) {
    entries[i].location = 0;
    if (entries[i].valid == 0) continue;
    b->records[b->k] = &entries[i].record;
    b->owners[b->k++] = i;
  }
}

// The records go to the segments as one append (one segment, all or none), written from where they were built.
// 0, -2 when the segment table has no room, -1 otherwise.
int append_segments(LedgerEngine* engine, AppendBatch* b, SegmentWriteback* writeback) {
  int written =
      segment_write_txn_gather_deferred(engine->segments, b->records, b->k, b->segment_ids, b->slots, writeback);
  if (written != 0) return written == -2 ? -2 : -1;
  return 0;
}

// Each identity's locator points at its newest record, while the identity is still the one the record names.
// The index was last touched at finalize: its slabs, sprigs and entries are hinted a few records ahead.
void point_locators(LedgerEngine* engine, const QueryAppendEntry* entries, const AppendBatch* b) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return;
  uint32_t k = b->k;
  auto partition_of = [&](const QueryAppendEntry& entry) {
    return entry.value < index->partition_count ? entry.value
                                                : partition_id_from_digest(entry.transfer_id, index->partition_count);
  };
  constexpr uint32_t AHEAD = 8;
  auto hint = [&](uint32_t j, uint32_t round) {
    const QueryAppendEntry& entry = entries[b->owners[j]];
    uint32_t partition = partition_of(entry);
    if (round == 3) {
      partition_prefetch_slab(index, partition);
    } else if (round == 2) {
      partition_prefetch_sprig(index, entry.transfer_id, partition);
    } else {
      partition_prefetch(index, entry.transfer_id, partition);
    }
  };
  for (uint32_t j = 0; j < k && j < 3 * AHEAD; j++) {
    hint(j, 3);
    if (j < 2 * AHEAD) hint(j, 2);
    if (j < AHEAD) hint(j, 1);
  }
  for (uint32_t j = 0; j < k; j++) {
    for (uint32_t round = 1; round <= 3; round++) {
      if (j + round * AHEAD < k) hint(j + round * AHEAD, round);
    }
    const QueryAppendEntry& entry = entries[b->owners[j]];
    PartitionSlab* slab = &index->slabs[partition_of(entry)];
    partition_lock(slab);
    PartitionEntry* e = partition_probe(index, entry.transfer_id, partition_of(entry));
    if (e != nullptr && e->seq <= entry.seq) e->location = segment_location_word(b->segment_ids[j], b->slots[j]);
    partition_unlock(slab);
  }
}

// Under the index bypass a boot repair writes history the indexes are rebuilt or caught up over afterwards.
bool files_indexes(LedgerEngine* engine) { return engine->query->index_bypass.load(std::memory_order_acquire) == 0; }

// Hands the appended records to the indexer's intake ring. A lost event asks for a repair.
void publish_appended(LedgerEngine* engine, const AppendBatch* b) {
  IndexBuilder* builder = &engine->query->builder;
  for (uint32_t j = 0; j < b->k; j++) {
    if (b->segment_ids[j] == 0 || b->slots[j] == 0) continue;
    const TxnSegmentRecord* record = b->records[j];
    if (ledger_index_builder_publish(builder, record, b->segment_ids[j], b->slots[j], b->cover_generation) == 0) {
      ledger_query_repair_request(engine);
      ledger_log_message(LOG_LEVEL_WARN, "index", "index_intake_lost",
                         "[index-builder] intake ring AND overflow-gap list are full: record seq=%llu is lost to "
                         "the async indexer and a full query-index repair was requested. The indexer is slower "
                         "than intake (index_intake_dropped=%llu lost=%llu); derived reads fail closed until the "
                         "repair completes\n",
                         (unsigned long long)get_u64le(record->bytes + TxnSegmentRecord::BATCH_SEQ),
                         (unsigned long long)builder->intake_dropped.load(),
                         (unsigned long long)builder->intake_lost.load());
    }
  }
}

// Files the appended records into one query index on this thread, the whole batch under one hold of its lock.
// Filing never fails the append: each failed record only marks the indexes incomplete and asks for a repair.
void file_index(LedgerEngine* engine, uint32_t step, const AppendBatch* b) {
  QueryState& q = *engine->query;
  const NodeConfig& c = engine->config;
  uint32_t failed = 0;
  if (step == QUERY_APPEND_STEP_ACCOUNT_HISTORY && c.disable_account_history_index == 0) {
    failed = ledger_account_history_index_record_txns(&q.account_history, b->records, b->segment_ids, b->slots, b->k);
  } else if (step == QUERY_APPEND_STEP_TIMESTAMP && c.disable_timestamp_index == 0) {
    failed = ledger_timestamp_index_record_txns(&q.timestamp, b->records, b->segment_ids, b->slots, b->k);
  } else if (step == QUERY_APPEND_STEP_FACET_TIME && c.disable_facet_time_index == 0) {
    failed = ledger_facet_time_index_record_txns(&q.facet_time, b->records, b->segment_ids, b->slots, b->k);
  }
  for (uint32_t i = 0; i < failed; i++)
    ledger_query_state_invalidate(engine);
}

constexpr uint32_t INDEX_STEPS[] = {QUERY_APPEND_STEP_ACCOUNT_HISTORY, QUERY_APPEND_STEP_TIMESTAMP,
                                    QUERY_APPEND_STEP_FACET_TIME};

// A flush's filing into every index, as the filer runs it.
struct FilingJob {
  LedgerEngine* engine;
  const AppendBatch* batch;
};

void file_indexes(void* context) {
  auto* job = static_cast<FilingJob*>(context);
  for (uint32_t step : INDEX_STEPS)
    file_index(job->engine, step, job->batch);
}

int flush_gated(LedgerEngine* engine, QueryAppendEntry* entries, uint32_t count) {
  AppendBatch b;
  gather(engine, entries, count, &b);
  if (b.k == 0) return 0;
  AppendInFlight in_flight(&engine->query->appends);
  SegmentWriteback writeback;
  int rc = append_segments(engine, &b, &writeback);
  if (rc != 0) return rc;
  segment_dir_writeback(engine->segments, &writeback);
  point_locators(engine, entries, &b);
  if (!files_indexes(engine)) return 0;
  if (ledger_index_builder_is_async(&engine->query->builder) != 0) {
    publish_appended(engine, &b);
    return 0;
  }
  for (uint32_t step : INDEX_STEPS)
    file_index(engine, step, &b);
  return 0;
}

// The ordered flush: each step in the ticket's turn, the turn handed on as soon as the step is done, one step right
// after the other; the locators and the window write-back (neither needs an order, and the write-back may sync for
// tens of milliseconds) come after the last turn, so a later ticket never waits on them. The locators and the start
// of the records' write-out are done instead while this ticket would wait for an index turn an earlier one holds:
// the wait then costs it nothing. Every step's turn is passed on every way out, so no later ticket waits for this
// one in vain. With a window out (not null), a window sync the append made due is left in it for the caller
// instead of run here, and so are the locators: each entry carries its record's location instead, and the caller's
// side work (when given) runs where the locators would have.
int flush_gated_ordered(LedgerEngine* engine, uint64_t ticket, QueryAppendEntry* entries, uint32_t count,
                        SegmentWriteback* window_out, const QueryAppendSideWork* side) {
  QueryAppendOrder* order = &engine->query->append_order;
  uint64_t deadline = ledger_mono_ns() + order->wait_ns.load(std::memory_order_relaxed);
  uint32_t passed = 0;  // steps whose turn this flush has passed on, in step order
  auto pass_rest = [&] {
    for (; passed < QUERY_APPEND_STEPS; passed++)
      query_append_turn_pass(order, passed, ticket);
  };
  AppendBatch b;
  gather(engine, entries, count, &b);
  if (b.k == 0) {
    pass_rest();
    return 0;
  }
  bool filing = files_indexes(engine);
  bool async = filing && ledger_index_builder_is_async(&engine->query->builder) != 0;
  // The head-table pages this batch will file into are faulted in here, before the turns, not in the filing step
  // every later batch waits for.
  if (filing && !async && engine->config.disable_account_history_index == 0) {
    ledger_account_history_index_populate(&engine->query->account_history, b.records, b.k);
  }
  FilingJob filing_job{engine, &b};
  QueryFilerJob filer_job;
  filer_job.run = file_indexes;
  filer_job.context = &filing_job;
  bool handed = false;
  query_append_turn_wait(engine, order, QUERY_APPEND_STEP_SEGMENTS, ticket, deadline);
  std::optional<AppendInFlight> in_flight(std::in_place, &engine->query->appends);
  SegmentWriteback writeback;
  int rc = append_segments(engine, &b, &writeback);
  // Inline filing goes to the filer, queued inside the segment turn so the filer takes the appends in their
  // order, and this thread does its side work meanwhile instead of filing.
  if (rc == 0 && filing && !async) handed = query_filer_submit(&engine->query->filer, &filer_job);
  query_append_turn_pass(order, QUERY_APPEND_STEP_SEGMENTS, ticket);
  passed = 1;
  if (rc != 0) {
    pass_rest();
    return rc;
  }
  if (window_out != nullptr) {
    for (uint32_t j = 0; j < b.k; j++)
      entries[b.owners[j]].location = segment_location_word(b.segment_ids[j], b.slots[j]);
  }
  bool side_done = false;
  auto side_work = [&] {
    if (side_done) return;
    side_done = true;
    if (window_out == nullptr) point_locators(engine, entries, &b);
    if (side != nullptr) side->run(side->context);
    SegmentWriteback write_out{writeback.segment_id, 0, writeback.start_off, writeback.start_len};
    segment_dir_writeback(engine->segments, &write_out);
    writeback.start_len = 0;
  };
  auto turn_wait = [&](uint32_t step) {
    if (!query_append_turn_reached(order, step, ticket)) side_work();
    query_append_turn_wait(engine, order, step, ticket, deadline);
  };
  if (handed) {
    pass_rest();
    side_work();
    query_append_turn_wait_add(query_filer_wait(&filer_job));
  } else if (async) {
    // One step stands for the intake ring: the indexer then receives the batches in ticket order too.
    turn_wait(QUERY_APPEND_STEP_ACCOUNT_HISTORY);
    publish_appended(engine, &b);
  } else if (filing) {
    for (uint32_t step : INDEX_STEPS) {
      turn_wait(step);
      file_index(engine, step, &b);
      query_append_turn_pass(order, step, ticket);
      passed = step + 1;
    }
  }
  in_flight.reset();  // every reference is filed: the write-back below holds up no index read
  pass_rest();
  side_work();
  if (window_out != nullptr && segment_writeback_syncs(writeback)) {
    *window_out = writeback;
    window_out->start_len = 0;  // started above, in the side work
    writeback = SegmentWriteback{};
  }
  segment_dir_writeback(engine->segments, &writeback);
  return 0;
}

int flush_ordered(LedgerEngine* engine, uint64_t ticket, QueryAppendEntry* entries, uint32_t count,
                  SegmentWriteback* window_out, const QueryAppendSideWork* side) {
  if (ticket == 0) return ledger_query_append_flush_batch(engine, entries, count);
  if (engine == nullptr) return count > QUERY_APPEND_BATCH_MAX ? -1 : 0;
  // What flush_batch refuses or skips passes the turns at once: later tickets must not wait for it.
  int refused = count > QUERY_APPEND_BATCH_MAX     ? -1
                : entries == nullptr || count == 0 ? 0
                : engine->segments == nullptr      ? -1
                                                   : 1;
  if (refused != 1) {
    flush_gated_ordered(engine, ticket, nullptr, 0, nullptr, nullptr);
    return refused;
  }
  IndexBuilder* builder = &engine->query->builder;
  int taken = ledger_index_builder_inline_enter(builder);
  int rc = flush_gated_ordered(engine, ticket, entries, count, window_out, side);
  ledger_index_builder_inline_exit(builder, taken);
  return rc;
}

}  // namespace

int ledger_query_append_flush_batch(LedgerEngine* engine, QueryAppendEntry* entries, uint32_t count) {
  if (count > QUERY_APPEND_BATCH_MAX) return -1;
  if (engine == nullptr || entries == nullptr || count == 0) return 0;
  if (engine->segments == nullptr) return -1;
  // Inline filing runs inside the builder's inline gate, which a rebuild takes exclusively to fence it.
  IndexBuilder* builder = &engine->query->builder;
  int taken = ledger_index_builder_inline_enter(builder);
  int rc = flush_gated(engine, entries, count);
  ledger_index_builder_inline_exit(builder, taken);
  return rc;
}

int ledger_query_append_flush_ordered(LedgerEngine* engine, uint64_t ticket, QueryAppendEntry* entries,
                                      uint32_t count) {
  return flush_ordered(engine, ticket, entries, count, nullptr, nullptr);
}

int ledger_query_append_flush_ordered_handoff(LedgerEngine* engine, uint64_t ticket, QueryAppendEntry* entries,
                                              uint32_t count, SegmentWriteback* window,
                                              const QueryAppendSideWork* side) {
  if (window != nullptr) *window = SegmentWriteback{};
  return flush_ordered(engine, ticket, entries, count, window, side);
}

int ledger_query_append_wait_filed(LedgerEngine* engine, uint32_t timeout_ms) {
  if (engine == nullptr) return 1;
  QueryAppendsInFlight* track = &engine->query->appends;
  // Only the appends seen now are waited for: a later one cannot have made a record readable before the call.
  uint64_t seen[QUERY_APPEND_SLOTS];
  for (uint32_t i = 0; i < QUERY_APPEND_SLOTS; i++)
    seen[i] = track->slots[i].load();
  bool untracked = track->untracked.load() != 0;
  uint64_t deadline = ledger_mono_ns() + uint64_t{timeout_ms} * 1000000ULL;
  auto wait_while = [&](auto busy) {
    while (busy()) {
      if (ledger_mono_ns() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (uint32_t i = 0; i < QUERY_APPEND_SLOTS; i++) {
    if (seen[i] == 0) continue;
    if (!wait_while([&] { return track->slots[i].load() == seen[i]; })) return 0;
  }
  // Appends without a slot are not told apart: wait until none is left.
  if (untracked && !wait_while([&] { return track->untracked.load() != 0; })) return 0;
  return 1;
}

void ledger_query_append_entries_release(QueryAppendEntry* entries, uint32_t count) {
  if (entries == nullptr || count == 0) return;
  static_assert(sizeof(QueryAppendEntry) % 8 == 0 && alignof(QueryAppendEntry) >= 8);
  size_t words = size_t(count) * sizeof(QueryAppendEntry) / 8;
#if defined(__x86_64__)
  auto* word = reinterpret_cast<long long*>(entries);
  for (size_t i = 0; i < words; i++)
    _mm_stream_si64(word + i, 0);
  _mm_sfence();
#else
  memset(static_cast<void*>(entries), 0, words * 8);
#endif
}

int ledger_query_append_set_index_bypass(LedgerEngine* engine, int on) {
  if (engine == nullptr) return 0;
  return engine->query->index_bypass.exchange(on != 0 ? 1 : 0, std::memory_order_acq_rel);
}
