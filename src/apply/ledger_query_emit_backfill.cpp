// Boot repairs of the query-record emitter over the shared frame walk: the backfill (find where records start to
// be missing, rewind a shadow of the live balances to just before it, re-emit forward writing what a probe did not
// find) and the replay hooks (a shadow that follows the replay, writing the records the apply could not).
// Invariant: nothing is written for a frame whose probe could not tell; appends bypass the query indexes; the
// engine's index bypass is restored on every way out.
// Called by boot recovery and the boot replay's frame callback, before the emitter starts.
#include "apply/ledger_query_emit_backfill.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "apply/ledger_emit_walk.h"
#include "apply/ledger_query_emit.h"
#include "engine/ledger_engine.h"
#include "query/ledger_query_append.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"
#include "wal/wal.h"

namespace {

// One frame of lane 0, its payload freed with it.
struct FetchedFrame {
  WalFrameHeader header{};
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  FetchedFrame() = default;
  FetchedFrame(const FetchedFrame&) = delete;
  FetchedFrame& operator=(const FetchedFrame&) = delete;
  ~FetchedFrame() { free(payload); }
};

enum FetchResult { FRAME_PRESENT = 0, FRAME_HOLE = 1, FRAME_GONE = 2 };

// FRAME_HOLE: missing, with a later frame present (a seq never written); FRAME_GONE: missing with nothing later.
FetchResult fetch(WalState* wal, uint64_t seq, FetchedFrame* f) {
  free(f->payload);
  f->payload = nullptr;
  f->len = 0;
  if (wal_fetch_frame(wal, 0, seq, &f->header, &f->payload, &f->len) == 0) return FRAME_PRESENT;
  f->payload = nullptr;
  uint64_t next = wal_next_present_seq(wal, 0, seq);
  return next != 0 && next > seq ? FRAME_HOLE : FRAME_GONE;
}

bool is_data(const FetchedFrame& f) { return f.header.frame_type == WAL_FRAME_TYPE_DATA; }

void note_missing(EmitReport* r, uint64_t lo, uint64_t hi) {
  if (r->lowest_missing_seq == 0 || lo < r->lowest_missing_seq) r->lowest_missing_seq = lo;
  if (hi > r->highest_missing_seq) r->highest_missing_seq = hi;
}

// The emitter's shadow size: from max_accounts, or the running emitter's when it grew larger.
uint32_t shadow_slots(LedgerEngine* engine) {
  return std::max(emit_shadow_slot_count(engine->config.max_accounts), engine_query_emit_shadow_slots(engine));
}

bool shadow_alloc(LedgerEngine* engine, EmitShadow* shadow) {
  shadow->slot_count = shadow_slots(engine);
  shadow->used = 0;
  shadow->slots = static_cast<EmitShadowSlot*>(calloc(shadow->slot_count, sizeof(EmitShadowSlot)));
  return shadow->slots != nullptr;
}

void shadow_free(EmitShadow* shadow) {
  free(shadow->slots);
  *shadow = EmitShadow{};
}

// Back to the live balances: zeroed and seeded again. False when an account found no slot.
bool shadow_reseed(LedgerEngine* engine, EmitShadow* shadow) {
  memset(shadow->slots, 0, size_t(shadow->slot_count) * sizeof(EmitShadowSlot));
  shadow->used = 0;
  return emit_shadow_seed_from_accounts(engine, shadow);
}

// The records the frame would write; a frame whose records cannot be listed counts as writing some.
uint64_t frame_records(LedgerEngine* engine, uint64_t seq, const FetchedFrame& f) {
  EmitWalkContext ctx{};
  ctx.mode = EMIT_WALK_COUNT;
  if (emit_walk_frame(engine, nullptr, &ctx, seq, &f.header, f.payload, f.len) != 0 || ctx.error != 0) return 1;
  return ctx.count;
}

// Probes the frame into probe (all positions): 1 when every record it would write is present; 0 when one is not,
// or when the probe could not tell (the report is then failed).
int probe_frame(LedgerEngine* engine, uint64_t seq, const WalFrameHeader* header, const uint8_t* payload,
                uint32_t len, uint8_t* probe, EmitReport* report) {
  memset(probe, EMIT_PROBE_ABSENT, EMIT_PROBE_POSITIONS);
  EmitWalkContext ctx{};
  ctx.mode = EMIT_WALK_PROBE;
  ctx.probe = probe;
  engine_presence_frame_begin(engine);
  int rc = emit_walk_frame(engine, nullptr, &ctx, seq, header, payload, len);
  engine_presence_frame_end(engine);
  if (rc != 0 || ctx.error != 0) {
    report->failed = 1;
    return 0;
  }
  uint32_t positions = std::min<uint32_t>(uint32_t(std::max(ctx.position, 0)), EMIT_PROBE_POSITIONS);
  for (uint32_t i = 0; i < positions; i++) {
    if (probe[i] == EMIT_PROBE_ABSENT) return 0;
  }
  return 1;
}

struct Window {
  uint64_t from;
  const uint8_t* bits;
  int all_suspect;
  // The caller's bitmap marks the seqs that already hold some record: only those may be partly written.
  bool suspect(uint64_t seq) const {
    if (all_suspect != 0) return true;
    uint64_t bit = seq - from - 1;
    return (bits[bit / 8] >> (bit % 8) & 1) != 0;
  }
};

// Backward from seq down to from + 1: the first suspect seq decides; answers it when it holds a data frame whose
// records are not all present, else 0.
uint64_t backward_scan(LedgerEngine* engine, const Window& w, uint64_t seq, uint8_t* probe, EmitReport* report) {
  FetchedFrame f;
  for (uint64_t s = seq; s > w.from; s--) {
    if (!w.suspect(s)) continue;
    if (fetch(engine->wal, s, &f) != FRAME_PRESENT || !is_data(f)) return 0;
    return probe_frame(engine, s, &f.header, f.payload, f.len, probe, report) == 0 ? s : 0;
  }
  return 0;
}

// Where the walk starts; 0 when nothing in the window lacks a record.
uint64_t find_start(LedgerEngine* engine, const Window& w, uint64_t to, int no_certificate, uint8_t* probe,
                    EmitReport* report) {
  if (no_certificate != 0) return w.from + 1;
  // Forward: the seqs the bitmap shows holding records are passed over (only the last of them can be partial,
  // which the backward scan checks); every other seq is looked at, every seq with the all-suspect flag.
  uint64_t n = 0;
  FetchedFrame f;
  for (uint64_t s = w.from + 1; s <= to && n == 0; s++) {
    if (w.all_suspect == 0 && w.suspect(s)) continue;
    FetchResult got = fetch(engine->wal, s, &f);
    if (got == FRAME_HOLE) continue;
    if (got == FRAME_GONE) {
      note_missing(report, s, to);  // nothing later is present either
      break;
    }
    if (!is_data(f) || frame_records(engine, s, f) == 0) continue;
    if (w.all_suspect != 0 && probe_frame(engine, s, &f.header, f.payload, f.len, probe, report) == 1) continue;
    n = s;
  }
  if (n != 0) {
    if (w.all_suspect == 0 && n - 1 > w.from) {
      uint64_t partial = backward_scan(engine, w, n - 1, probe, report);
      if (partial != 0) return partial;
    }
    return n;
  }
  if (w.all_suspect != 0) return 0;
  return backward_scan(engine, w, to, probe, report);
}

}  // namespace

int engine_query_emit_backfill(LedgerEngine* engine, uint64_t from_seq, uint64_t to_seq, const uint8_t* suspect_bits,
                               int all_suspect, int no_certificate, EmitReport* report) {
  EmitReport local{};
  EmitReport* r = report != nullptr ? report : &local;
  *r = EmitReport{};
  if (engine == nullptr) {
    r->failed = 1;
    return -1;
  }
  WalState* wal = engine->wal;
  if (wal == nullptr || engine->wal_opened.load() == 0 || wal_lane_count(wal) >= 2 || from_seq >= to_seq) return 0;
  r->start_seq = from_seq + 1;
  if (suspect_bits == nullptr) {
    r->failed = 1;
    return -1;
  }
  uint8_t* probe = static_cast<uint8_t*>(malloc(EMIT_PROBE_POSITIONS));
  if (probe == nullptr) {
    r->failed = 1;
    return -1;
  }
  Window w{from_seq, suspect_bits, all_suspect};
  uint64_t start = find_start(engine, w, to_seq, no_certificate, probe, r);
  r->start_seq = start;
  if (start == 0) {
    free(probe);
    return 0;
  }

  // Rewind a shadow of the live balances (the state at to_seq) to just before the start.
  EmitShadow shadow{};
  if (!shadow_alloc(engine, &shadow)) {
    free(probe);
    r->failed = 1;
    return -1;
  }
  if (!emit_shadow_seed_from_accounts(engine, &shadow)) r->failed = 1;
  uint64_t forward = start;
  FetchedFrame f;
  for (uint64_t s = start; s <= to_seq && r->failed == 0; s++) {
    FetchResult got = fetch(wal, s, &f);
    if (got == FRAME_HOLE) continue;
    if (got == FRAME_GONE) {
      // Nothing from here on can be rewound across: start again after it, from the live balances. The frames
      // from the start up to here lacked records that now cannot be written with their balances: say so.
      note_missing(r, s, to_seq);
      if (!shadow_reseed(engine, &shadow)) r->failed = 1;
      if (s > start) r->failed = 1;
      forward = to_seq + 1;
      break;
    }
    if (!is_data(f)) continue;
    EmitWalkContext ctx{};
    ctx.mode = EMIT_WALK_REWIND;
    if (emit_walk_frame(engine, &shadow, &ctx, s, &f.header, f.payload, f.len) != 0 || ctx.error != 0) r->failed = 1;
  }
  r->first_forward_seq = forward;

  // Re-emit forward: the shadow moves by every record, and what the probe did not find is written.
  int bypass_was = ledger_query_append_set_index_bypass(engine, 1);
  for (uint64_t s = forward; s <= to_seq && r->failed == 0; s++) {
    FetchResult got = fetch(wal, s, &f);
    if (got == FRAME_HOLE) continue;
    if (got == FRAME_GONE) {
      note_missing(r, s, to_seq);
      r->failed = 1;
      break;
    }
    r->frames_visited++;
    if (!is_data(f)) continue;
    if (all_suspect != 0 || no_certificate == 1 || w.suspect(s)) {
      probe_frame(engine, s, &f.header, f.payload, f.len, probe, r);
      if (r->failed != 0) break;  // a probe that could not tell: never write over what may be there
    } else {
      memset(probe, EMIT_PROBE_ABSENT, EMIT_PROBE_POSITIONS);  // the bitmap shows no record at this seq
    }
    EmitWalkContext ctx{};
    ctx.mode = EMIT_WALK_REEMIT;
    ctx.probe = probe;
    int rc = emit_walk_frame(engine, &shadow, &ctx, s, &f.header, f.payload, f.len);
    r->records_written += ctx.emitted;
    r->records_skipped += ctx.skipped;
    if (ctx.emitted != 0 && r->first_written_seq == 0) r->first_written_seq = s;
    if (rc != 0 || ctx.error != 0) r->failed = 1;
    if (ctx.capacity != 0 && r->capacity_refused == 0) {
      r->capacity_refused = 1;
      r->first_capacity_seq = s;
    }
  }
  ledger_query_append_set_index_bypass(engine, bypass_was);
  shadow_free(&shadow);
  free(probe);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Replay hooks.

namespace {

struct EmitReplay {
  LedgerEngine* engine = nullptr;
  EmitShadow shadow{};
  uint8_t* probe = nullptr;
  EmitReport report{};
};

}  // namespace

void* engine_query_emit_replay_begin(LedgerEngine* engine, uint64_t seq) {
  auto* c = new (std::nothrow) EmitReplay();
  if (c == nullptr) return nullptr;
  c->engine = engine;
  c->report.start_seq = seq;
  c->report.first_forward_seq = seq;
  c->probe = static_cast<uint8_t*>(malloc(EMIT_PROBE_POSITIONS));
  if (engine == nullptr || c->probe == nullptr || !shadow_alloc(engine, &c->shadow) ||
      !emit_shadow_seed_from_accounts(engine, &c->shadow)) {
    c->report.failed = 1;
  }
  return c;
}

void engine_query_emit_replay_frame(LedgerEngine* engine, void* context, const WalFrameHeader* frame_header,
                                    const uint8_t* payload, uint32_t payload_len, ApplyHistoryBatch* append_batch) {
  auto* c = static_cast<EmitReplay*>(context);
  if (c == nullptr || engine == nullptr || frame_header == nullptr || c->report.failed != 0) return;
  if (frame_header->frame_type != WAL_FRAME_TYPE_DATA) return;
  c->report.frames_visited++;
  uint64_t seq = frame_header->batch_seq;  // the seq the frame's history records carry
  int32_t kind = frame_header->ledger_id;
  bool probe = kind == TRANSFER_FRAME_KIND_TIERED_PAIR || kind == TRANSFER_FRAME_KIND_GROUPS ||
               (kind != TRANSFER_FRAME_KIND_RESERVE_EXPIRE &&
                engine_frame_has_metaless_records(frame_header, payload, payload_len) != 0);
  if (probe) {
    // The apply's own rows of this frame must be in the segments before the probe looks for them.
    if (apply_history_batch_flush(engine, append_batch) != 0) ledger_query_state_invalidate(engine);
    // The rows just flushed carry a seq above the boot's ceiling and outside its bitmap: the probe must read.
    TxnLookupState& lookup = *engine->txn_lookup;
    uint64_t ceiling = lookup.presence_ceiling.exchange(0);
    uint8_t bits_disabled = lookup.recovery_bits.disabled;
    lookup.recovery_bits.disabled = 1;
    probe_frame(engine, seq, frame_header, payload, payload_len, c->probe, &c->report);
    lookup.recovery_bits.disabled = bits_disabled;
    lookup.presence_ceiling.store(ceiling);
    if (c->report.failed != 0) return;
  } else {
    // The apply wrote these records itself (or they write none): the walk only moves the shadow.
    memset(c->probe, EMIT_PROBE_PRESENT, EMIT_PROBE_POSITIONS);
  }
  EmitWalkContext ctx{};
  ctx.mode = EMIT_WALK_REEMIT;
  ctx.probe = c->probe;
  int bypass_was = ledger_query_append_set_index_bypass(engine, 1);
  int rc = emit_walk_frame(engine, &c->shadow, &ctx, seq, frame_header, payload, payload_len);
  ledger_query_append_set_index_bypass(engine, bypass_was);
  c->report.records_written += ctx.emitted;
  c->report.records_skipped += ctx.skipped;
  if (ctx.emitted != 0 && c->report.first_written_seq == 0) c->report.first_written_seq = seq;
  if (rc != 0 || ctx.error != 0) c->report.failed = 1;
  if (ctx.capacity != 0 && c->report.capacity_refused == 0) {
    c->report.capacity_refused = 1;
    c->report.first_capacity_seq = seq;
  }
}

void engine_query_emit_replay_end(void* context, EmitReport* report) {
  auto* c = static_cast<EmitReplay*>(context);
  if (report != nullptr) {
    if (c != nullptr) {
      *report = c->report;
    } else {
      *report = EmitReport{};
      report->failed = 1;  // the replay could not even be followed
    }
  }
  if (c == nullptr) return;
  shadow_free(&c->shadow);
  free(c->probe);
  delete c;
}

int engine_frame_has_metaless_records(const WalFrameHeader* frame_header, const uint8_t* payload,
                                      uint32_t payload_len) {
  if (frame_header == nullptr || frame_header->frame_type != WAL_FRAME_TYPE_DATA) return 0;
  int32_t kind = frame_header->ledger_id;
  bool ledger_kind = kind >= 0 || kind < TRANSFER_FRAME_KIND_RESERVED_LAST;
  if (kind != TRANSFER_FRAME_KIND_BATCH && !ledger_kind) return 0;
  EmitWalkContext ctx{};
  ctx.mode = EMIT_WALK_COUNT_METALESS;
  if (emit_walk_frame(nullptr, nullptr, &ctx, frame_header->batch_seq, frame_header, payload, payload_len) != 0) {
    return 1;  // its records cannot be listed: treat it as the case that needs the closer look
  }
  return ctx.count != 0 ? 1 : 0;
}
