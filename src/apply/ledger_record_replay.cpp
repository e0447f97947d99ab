// Record replay for change export: the frame walker that turns a committed data frame into its records, the page
// builder over one or more lanes (merged by global seq, optionally one partition of the frames), the whole-log
// replay, and the audit snapshots built on it.
// Invariant: a page delivers records strictly after the cursor's position, in log order, and never past the
// engine's published batch seq; a missing or unreadable frame ends the page (reported as reclaimed when the log
// was written past it) instead of being passed over.
// Called by the export server and audit tooling; reads the log through its fetch and cursor functions only.
#include "apply/ledger_record_replay.h"

#include <stdlib.h>
#include <string.h>

#include "apply/ledger_frame_shadow.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_transfer.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t CURSOR_OPENS_PER_PAGE = 4;
constexpr uint32_t TIERED_PAIR_RECORDS = 2;
constexpr uint32_t GROUP_RECORDS = 2;

// A frame's place in the merged order: its global seq, or its batch seq on a log without global seqs.
uint64_t frame_gseq(const WalFrameHeader& h) { return h.global_seq != 0 ? h.global_seq : h.batch_seq; }

bool next_element(const uint8_t* payload, uint32_t len, uint32_t* at, const uint8_t** element, uint32_t* size) {
  if (len - *at < 2) return false;
  uint32_t n = get_u16le(payload + *at);
  if (n == 0 || n > len - *at - 2) return false;
  *element = payload + *at + 2;
  *size = n;
  *at += 2 + n;
  return true;
}

// The walker's receiver: true ends the walk (the page is stopped).
typedef bool (*WalkSinkFn)(void* ctx, uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t item,
                           LedgerWalDecoded* record);

constexpr int WALK_DONE = 0;
constexpr int WALK_STOPPED = 1;
constexpr int WALK_NO_MEMORY = -1;

struct WalkTarget {
  WalkSinkFn sink;
  void* ctx;
  uint32_t lane;
  uint64_t gseq;
  uint64_t bseq;
  bool deliver(uint32_t item, LedgerWalDecoded* record) const {
    record->index = item;
    return sink(ctx, lane, gseq, bseq, item, record);
  }
};

// The in-frame duplicate table could not grow: the walk of this frame stops and is retried.
void note_frame_shadow_oom(const FrameShadow& shadow) {
  ledger_log_message(LOG_LEVEL_WARN, "replay", "frame_shadow_oom",
                     "[replay] could not grow the in-frame duplicate table past %u records; the walk of this frame "
                     "stops here and is retried\n",
                     unsigned(shadow.capacity));
}

int walk_list(const WalkTarget& t, const uint8_t* payload, uint32_t len) {
  FrameShadow shadow;
  frame_shadow_init(&shadow);
  uint32_t at = 0;
  const uint8_t* element;
  uint32_t size;
  int outcome = WALK_DONE;
  for (uint32_t position = 0; next_element(payload, len, &at, &element, &size); position++) {
    LedgerWalDecoded r;
    if (ledger_wal_record_decode(element, size, 0, &r) != OK) continue;
    int d = frame_shadow_skip(&shadow, &r, 0);
    if (d < 0) {
      note_frame_shadow_oom(shadow);
      outcome = WALK_NO_MEMORY;
      break;
    }
    if (d == 1) continue;
    if (t.deliver(position, &r)) {
      outcome = WALK_STOPPED;
      break;
    }
  }
  frame_shadow_free(&shadow);
  return outcome;
}

int walk_groups(const WalkTarget& t, const uint8_t* payload, uint32_t len) {
  FrameShadow shadow;
  frame_shadow_init(&shadow);
  uint32_t at = 0;
  const uint8_t* group;
  uint32_t group_len;
  uint32_t item = 0;
  int outcome = WALK_DONE;
  while (outcome == WALK_DONE && next_element(payload, len, &at, &group, &group_len)) {
    LedgerWalDecoded records[GROUP_RECORDS];
    bool decoded[GROUP_RECORDS] = {false, false};
    uint32_t n = 0, inner = 0;
    const uint8_t* element;
    uint32_t size;
    while (n < GROUP_RECORDS && next_element(group, group_len, &inner, &element, &size)) {
      decoded[n] = ledger_wal_record_decode(element, size, 0, &records[n]) == OK;
      n++;
    }
    if (decoded[0]) {
      int d = frame_shadow_skip(&shadow, &records[0], 1);
      if (d < 0) {
        note_frame_shadow_oom(shadow);
        outcome = WALK_NO_MEMORY;
        break;
      }
      if (d == 1) {
        item += n;  // a repeated group is passed over whole; its records still count
        continue;
      }
    }
    for (uint32_t k = 0; k < n; k++, item++) {
      if (decoded[k] && t.deliver(item, &records[k])) {
        outcome = WALK_STOPPED;
        break;
      }
    }
  }
  frame_shadow_free(&shadow);
  return outcome;
}

void expired_record(const ReserveExpiryItem& it, LedgerWalDecoded* r) {
  memset(r, 0, sizeof(*r));
  memcpy(r->transfer_id, it.transfer_id, 32);
  r->phase = PHASE_EXPIRED;
  r->hlc_timestamp = it.expiry_time;
  r->has_flags_timestamp = 1;
  r->has_status = 1;
}

int walk_expiry(const WalkTarget& t, const uint8_t* payload, uint32_t len) {
  uint32_t max = len / 2 + 1;
  ExpiryFrameElement* elements = static_cast<ExpiryFrameElement*>(malloc(size_t(max) * sizeof(ExpiryFrameElement)));
  if (elements == nullptr) return WALK_NO_MEMORY;
  int64_t n = expiry_frame_mark_duplicates(payload, len, elements, max);
  if (n < 0) {
    free(elements);
    return WALK_NO_MEMORY;
  }
  uint32_t item = 0;
  int outcome = WALK_DONE;
  for (int64_t i = 0; i < n && outcome == WALK_DONE; i++) {
    ReserveExpiryItem it;
    if (reserve_expire_record_decode(elements[i].bytes, elements[i].len, &it) != OK) continue;
    uint32_t legs = it.leg_count;
    if (elements[i].duplicate != 0) {
      item += legs == 0 ? 1 : legs;
      continue;
    }
    LedgerWalDecoded r;
    expired_record(it, &r);
    if (legs == 0) {
      // A hold that was not found: only the identity and the expiry time are known.
      if (t.deliver(item++, &r)) outcome = WALK_STOPPED;
      continue;
    }
    r.source_id = it.source_id;
    r.ledger_id = it.ledger_id;
    r.currency_id = it.currency_id;
    r.txn_id_len = it.txn_id_len;
    memcpy(r.txn_id, it.txn_id, sizeof(r.txn_id));
    for (uint32_t l = 0; l < legs && l < 2; l++) {
      memcpy(r.debit_account_id, it.legs[l].debit_account, 16);
      memcpy(r.credit_account_id, it.legs[l].credit_account, 16);
      r.amount = uint64_t(it.legs[l].amount);
      if (t.deliver(item++, &r)) {
        outcome = WALK_STOPPED;
        break;
      }
    }
  }
  free(elements);
  return outcome;
}

// Every record of one data frame, by its kind; undecodable records are passed over.
int walk_data_frame(const WalFrameHeader& h, const uint8_t* payload, uint32_t len, WalkSinkFn sink, void* ctx) {
  if (payload == nullptr) return WALK_DONE;
  WalkTarget t{sink, ctx, h.lane, frame_gseq(h), h.batch_seq};
  int32_t kind = h.ledger_id;
  if (uint32_t(kind) < 0xFFFFFFF0u) {
    LedgerWalDecoded r;
    if (ledger_wal_record_decode(payload, len, kind, &r) != OK) return WALK_DONE;
    return t.deliver(0, &r) ? WALK_STOPPED : WALK_DONE;
  }
  switch (kind) {
    case TRANSFER_FRAME_KIND_TIERED_PAIR: {
      uint32_t at = 0, decoded = 0;
      const uint8_t* element;
      uint32_t size;
      while (decoded < TIERED_PAIR_RECORDS && next_element(payload, len, &at, &element, &size)) {
        LedgerWalDecoded r;
        if (ledger_wal_record_decode(element, size, 0, &r) != OK) continue;
        if (t.deliver(decoded++, &r)) return WALK_STOPPED;
      }
      return WALK_DONE;
    }
    case TRANSFER_FRAME_KIND_BATCH:
      return walk_list(t, payload, len);
    case TRANSFER_FRAME_KIND_GROUPS:
      return walk_groups(t, payload, len);
    case TRANSFER_FRAME_KIND_RESERVE_EXPIRE:
      return walk_expiry(t, payload, len);
    default:
      return WALK_DONE;  // no-op and reserved kinds carry no records
  }
}

// ---------------------------------------------------------------------------------------------------------
// Pages.

struct PageRun {
  LedgerEngine* engine;
  const ReplayPageCursor* cursor;
  ReplayRecordFn record_callback;
  void* user_data;
  ReplayPageResult* out;
  uint64_t bound;  // the cursor's bound capped by the published batch seq
  uint32_t skip_budget;
  bool partitioned;
  bool stopped;
};

bool at_or_below_resume(const PageRun* run, uint64_t gseq, uint32_t item) {
  uint64_t resume = run->cursor->resume_seq;
  if (resume == 0) return false;
  return gseq < resume || (gseq == resume && item <= run->cursor->resume_item_index);
}

void note_delivery(PageRun* run, uint64_t gseq, uint32_t item) {
  ReplayPageResult* out = run->out;
  if (out->records == 0) out->first_seq = gseq;
  out->records++;
  out->position_seq = gseq;
  out->position_seq_copy = gseq;
  out->position_item_index = item;
  if (run->cursor->stop_flag != nullptr && run->cursor->stop_flag->load() != 0) run->stopped = true;
}

bool page_emit_one(void* ctx, uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t item, LedgerWalDecoded* r) {
  PageRun* run = static_cast<PageRun*>(ctx);
  if (run->stopped) return true;
  if (gseq > run->bound) {
    run->stopped = true;
    return true;
  }
  if (at_or_below_resume(run, gseq, item)) return false;
  if (run->out->records >= run->cursor->limit) {
    run->out->more = 1;
    run->stopped = true;
    return true;
  }
  run->record_callback(lane, gseq, bseq, item, r, run->user_data);
  note_delivery(run, gseq, item);
  return run->stopped;
}

void page_note_skip(PageRun* run, uint64_t gseq, uint32_t payload_len) {
  if (run->stopped) return;
  if (run->cursor->resume_seq != 0 && gseq <= run->cursor->resume_seq) return;
  ReplayPageResult* out = run->out;
  if (out->frames_skipped >= run->skip_budget) {
    out->more = 1;
    run->stopped = true;
    return;
  }
  out->frames_skipped++;
  out->bytes_skipped += payload_len;
  out->position_seq = gseq;
  out->position_seq_copy = gseq;
  out->position_item_index = REPLAY_ITEM_ALL;
}

void page_emit_frame(PageRun* run, const WalFrameHeader& h, const uint8_t* payload, uint32_t len) {
  const ReplayPageCursor* c = run->cursor;
  if (c->frame_callback == nullptr || run->stopped) return;
  uint64_t gseq = frame_gseq(h);
  if (gseq > run->bound) {
    run->stopped = true;
    return;
  }
  if (at_or_below_resume(run, gseq, 0)) return;
  if (run->out->records >= c->limit) {
    run->out->more = 1;
    run->stopped = true;
    return;
  }
  if (h.frame_type == WAL_FRAME_TYPE_METADATA) {
    WalMetadataDecoded decoded{};
    if (wal_metadata_decode(&h, payload, len, &decoded) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "export", "metadata_decode_failed",
                         "[export] malformed WAL_FRAME_TYPE_METADATA at gseq %llu (lane %u, bseq %llu, %u bytes) — "
                         "cursor held at this position\n",
                         (unsigned long long)gseq, unsigned(h.lane), (unsigned long long)h.batch_seq, unsigned(len));
      run->stopped = true;
      return;
    }
    c->frame_callback(h.lane, gseq, h.batch_seq, 0, h.frame_type, decoded.kind, gseq, decoded.body, decoded.body_len,
                      c->frame_callback_data);
  } else {
    c->frame_callback(h.lane, gseq, h.batch_seq, 0, h.frame_type, 0, gseq, payload, len, c->frame_callback_data);
  }
  note_delivery(run, gseq, 0);
}

void page_frame(PageRun* run, const WalFrameHeader& h, const uint8_t* payload, uint32_t len) {
  if (h.frame_type == WAL_FRAME_TYPE_DATA) {
    const ReplayPageCursor* c = run->cursor;
    if (run->partitioned && frame_gseq(h) % c->partition_count != c->partition_index) {
      page_note_skip(run, frame_gseq(h), len);
      return;
    }
    // A frame whose duplicate table could not grow ends the page where it stands; the next page retries it.
    if (walk_data_frame(h, payload, len, page_emit_one, run) == WALK_NO_MEMORY) run->stopped = true;
  } else if (h.frame_type == WAL_FRAME_TYPE_METADATA || h.frame_type == WAL_FRAME_TYPE_CONFIG) {
    page_emit_frame(run, h, payload, len);
  }
}

void note_missing(PageRun* run, uint32_t lane, uint64_t seq) {
  if (run->out->reclaimed_seq == 0 && seq <= wal_written_tail(run->engine->wal, lane)) run->out->reclaimed_seq = seq;
}

// One lane's next frame in the merge.
struct LaneHead {
  bool have;
  WalFrameHeader header;
  uint8_t* payload;
  uint32_t len;
};

// Fetches frame `seq` of the lane into the head; a missing frame ends the lane (noted when the log had it).
void lane_fetch(WalState* wal, uint32_t lane, uint64_t seq, LaneHead* head, PageRun* run) {
  head->have = false;
  head->payload = nullptr;
  if (seq == 0) return;
  if (wal_fetch_frame(wal, lane, seq, &head->header, &head->payload, &head->len) == 0) {
    head->have = true;
    return;
  }
  head->payload = nullptr;
  if (run != nullptr) note_missing(run, lane, seq);
}

// The lowest lane by merged order (ties to the lower lane), or lanes when none has a frame.
uint32_t lane_lowest(const LaneHead* heads, uint32_t lanes) {
  uint32_t best = lanes;
  for (uint32_t l = 0; l < lanes; l++) {
    if (!heads[l].have) continue;
    if (best == lanes || frame_gseq(heads[l].header) < frame_gseq(heads[best].header)) best = l;
  }
  return best;
}

uint32_t lane_count_of(LedgerEngine* engine) {
  uint32_t lanes = wal_lane_count(engine->wal);
  if (lanes < 1) lanes = 1;
  return lanes > REPLAY_MAX_LANES ? REPLAY_MAX_LANES : lanes;
}

// The first seq a single-lane page needs; 0 when it was reclaimed (noted) and the page ends at once.
uint64_t single_lane_start(PageRun* run) {
  const ReplayPageCursor* c = run->cursor;
  uint64_t resume = c->resume_seq;
  uint64_t start = resume == 0 ? 1 : (c->resume_item_index == REPLAY_ITEM_ALL ? resume + 1 : resume);
  uint64_t oldest = wal_oldest_retained_seq(run->engine->wal, 0);
  if (oldest > start) {
    if (resume == 0) return oldest;
    // Frames the consumer still needs are gone: starting at the oldest one would hand it a silent gap.
    note_missing(run, 0, start);
    return 0;
  }
  return start;
}

void page_merge(PageRun* run, uint32_t lanes) {
  WalState* wal = run->engine->wal;
  LaneHead heads[REPLAY_MAX_LANES] = {};
  for (uint32_t l = 0; l < lanes; l++) {
    uint64_t start = lanes == 1 ? single_lane_start(run) : wal_oldest_retained_seq(wal, l);
    lane_fetch(wal, l, start, &heads[l], run);
  }
  while (!run->stopped) {
    uint32_t l = lane_lowest(heads, lanes);
    if (l == lanes) break;
    LaneHead* head = &heads[l];
    if (frame_gseq(head->header) > run->bound) break;
    if (run->out->records >= run->cursor->limit) {
      run->out->more = 1;
      break;
    }
    page_frame(run, head->header, head->payload, head->len);
    free(head->payload);
    head->payload = nullptr;
    head->have = false;
    if (run->stopped) break;
    lane_fetch(wal, l, head->header.batch_seq + 1, head, run);
  }
  for (uint32_t l = 0; l < lanes; l++)
    free(heads[l].payload);
}

// Single lane, partitioned: a sequential cursor lets frames of other partitions be passed over by header alone.
void page_partitioned_single(PageRun* run) {
  WalState* wal = run->engine->wal;
  const ReplayPageCursor* c = run->cursor;
  uint64_t g = single_lane_start(run);
  if (g == 0) return;
  WalLaneCursor cursor{};
  bool open = false;
  uint32_t opens = 0;
  for (; !run->stopped && g <= run->bound; g++) {
    if (run->out->records >= c->limit) {
      run->out->more = 1;
      break;
    }
    if (!open && opens < CURSOR_OPENS_PER_PAGE) {
      opens++;
      open = wal_seq_cursor_open(wal, 0, g - 1, &cursor) == 0;
      if (!open) wal_seq_cursor_close(&cursor);
    }
    WalFrameHeader h{};
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    bool have = false;
    if (open) {
      WalFrameHeader peeked{};
      int p = wal_seq_cursor_peek(&cursor, &peeked);
      if (p == 1 && peeked.batch_seq == g && peeked.frame_type == WAL_FRAME_TYPE_DATA &&
          frame_gseq(peeked) % c->partition_count != c->partition_index) {
        if (wal_seq_cursor_skip(&cursor) == 0) {
          page_note_skip(run, frame_gseq(peeked), peeked.payload_len);
          continue;
        }
      } else if (p == 1 && wal_seq_cursor_next(&cursor, &h, &payload, &len) == 1) {
        if (h.batch_seq == g) {
          have = true;
        } else {
          free(payload);
          payload = nullptr;
        }
      }
      if (!have) {
        wal_seq_cursor_close(&cursor);
        open = false;
      }
    }
    if (!have && wal_fetch_frame(wal, 0, g, &h, &payload, &len) != 0) {
      note_missing(run, 0, g);
      break;
    }
    page_frame(run, h, payload, len);
    free(payload);
  }
  if (open) {
    wal_seq_cursor_remember(&cursor);
    wal_seq_cursor_close(&cursor);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Whole-log replay.

struct ReplayAll {
  ReplayRecordFn callback;
  void* user_data;
  uint64_t bound;
  uint64_t count;
};

bool replay_all_one(void* ctx, uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t item, LedgerWalDecoded* r) {
  ReplayAll* all = static_cast<ReplayAll*>(ctx);
  all->callback(lane, gseq, bseq, item, r, all->user_data);
  all->count++;
  return false;
}

// Every lane from its first retained frame; `from_first` demands that each lane still starts at seq 1.
// The records delivered; *complete is false when a lane no longer starts at 1 or a walk ran out of memory.
uint64_t replay_all(LedgerEngine* engine, ReplayRecordFn callback, void* user_data, bool* complete) {
  *complete = true;
  WalState* wal = engine->wal;
  uint32_t lanes = lane_count_of(engine);
  ReplayAll all{callback, user_data, engine->published_batch_seq.load(std::memory_order_acquire), 0};
  LaneHead heads[REPLAY_MAX_LANES] = {};
  for (uint32_t l = 0; l < lanes; l++) {
    uint64_t oldest = wal_oldest_retained_seq(wal, l);
    if (oldest > 1) *complete = false;
    lane_fetch(wal, l, oldest > 1 ? oldest : 1, &heads[l], nullptr);
  }
  for (;;) {
    uint32_t l = lane_lowest(heads, lanes);
    if (l == lanes) break;
    LaneHead* head = &heads[l];
    if (frame_gseq(head->header) > all.bound) break;
    if (head->header.frame_type == WAL_FRAME_TYPE_DATA &&
        walk_data_frame(head->header, head->payload, head->len, replay_all_one, &all) == WALK_NO_MEMORY) {
      *complete = false;
      break;
    }
    free(head->payload);
    head->payload = nullptr;
    head->have = false;
    lane_fetch(wal, l, head->header.batch_seq + 1, head, nullptr);
  }
  for (uint32_t l = 0; l < lanes; l++)
    free(heads[l].payload);
  return all.count;
}

// ---------------------------------------------------------------------------------------------------------
// Audit snapshots.

struct AuditRun {
  LedgerEngine* engine;
  EmitShadowSlot* slots;
  uint32_t slot_count;
  AuditSnapshotFn callback;
  void* user_data;
  bool failed;
  uint64_t delivered;
};

// The slot of an account named by a record: the live account's key when the engine holds it.
EmitShadowSlot* audit_slot(AuditRun* run, const uint8_t id[16], uint32_t ledger, uint32_t currency) {
  AccountKey key{get_u64le(id), get_u64le(id + 8), ledger, currency};
  AccountRecord* live = engine_get_account_ptr(run->engine, &key);
  if (live != nullptr) key = acct_record_key(live);
  EmitShadowKey shadow_key{{key.id_lo, key.id_hi}, uint64_t(key.ledger) | (uint64_t(key.currency) << 32)};
  return emit_shadow_map_slot(run->slots, run->slot_count, shadow_key);
}

void balance_words(const EmitShadowSlot* s, int64_t out[4]) {
  out[0] = s->credits_posted;
  out[1] = s->debits_posted;
  out[2] = s->credits_pending;
  out[3] = s->debits_pending;
}

void audit_one(uint32_t, uint64_t, uint64_t, uint32_t, const LedgerWalDecoded* r, void* ctx) {
  AuditRun* run = static_cast<AuditRun*>(ctx);
  if (run->failed) return;
  EmitShadowSlot* debit = audit_slot(run, r->debit_account_id, r->ledger_id, r->currency_id);
  EmitShadowSlot* credit = audit_slot(run, r->credit_account_id, r->ledger_id, r->currency_id);
  if (debit == nullptr || credit == nullptr) {
    run->failed = true;
    return;
  }
  emit_shadow_step(debit, credit, r, 1);
  int64_t d[4], c[4];
  balance_words(debit, d);
  balance_words(credit, c);
  run->callback(r, d, c, run->user_data);
  run->delivered++;
}

}  // namespace

uint64_t engine_replay_records_page(LedgerEngine* engine, const ReplayPageCursor* cursor,
                                    ReplayRecordFn record_callback, void* user_data, ReplayPageResult* result) {
  if (result != nullptr) *result = ReplayPageResult{};
  if (engine == nullptr || engine->wal == nullptr || cursor == nullptr || record_callback == nullptr ||
      result == nullptr || cursor->limit == 0) {
    return 0;
  }
  if (cursor->bound_seq != 0 && cursor->bound_seq < cursor->resume_seq) return 0;
  bool partitioned = cursor->partition_count > 1;
  if (partitioned && cursor->partition_index >= cursor->partition_count) return 0;
  // Only committed frames leave: the log may hold written frames a failed commit will cut.
  uint64_t published = engine->published_batch_seq.load(std::memory_order_acquire);
  uint64_t bound = cursor->bound_seq != 0 && cursor->bound_seq < published ? cursor->bound_seq : published;
  if (bound == 0) return 0;
  PageRun run{engine,
              cursor,
              record_callback,
              user_data,
              result,
              bound,
              cursor->skip_budget != 0 ? cursor->skip_budget : REPLAY_SKIP_BUDGET_DEFAULT,
              partitioned,
              false};
  uint32_t lanes = lane_count_of(engine);
  if (lanes == 1 && partitioned) {
    page_partitioned_single(&run);
  } else {
    page_merge(&run, lanes);
  }
  return result->records;
}

uint64_t engine_replay_records(LedgerEngine* engine, ReplayRecordFn callback, void* user_data) {
  if (engine == nullptr || engine->wal == nullptr || callback == nullptr) return 0;
  bool complete = true;
  return replay_all(engine, callback, user_data, &complete);
}

uint64_t engine_build_audit_snapshots(LedgerEngine* engine, AuditSnapshotFn callback, void* user_data) {
  if (engine == nullptr || engine->wal == nullptr || callback == nullptr) return 0;
  uint32_t slot_count = emit_shadow_slot_count(engine->config.max_accounts);
  EmitShadowSlot* slots = static_cast<EmitShadowSlot*>(calloc(slot_count, sizeof(EmitShadowSlot)));
  if (slots == nullptr) return 0;
  AuditRun run{engine, slots, slot_count, callback, user_data, false, 0};
  bool complete = true;
  replay_all(engine, audit_one, &run, &complete);
  free(slots);
  // Balances start at zero: a log that lost its first frames would give every later snapshot wrong values.
  if (run.failed || !complete) return 0;
  return run.delivered;
}
