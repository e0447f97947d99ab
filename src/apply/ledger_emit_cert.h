// How far the history segments can be trusted across restarts: the emit certificate (emit_cert), the emitter
// holes (emit_hole.marker), the segment mark (segment_highwater), the small durable-file writer they use, and the
// in-memory caps on how far records count as complete.
// Invariant: every file write is whole or absent (temporary + rename, or one synced appended line); a certificate
// never moves up while it stands, and after one lost record none is issued again in this process.
// Called by boot recovery, the query-record emitter, checkpoints, the install-gap fill and the query reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct LedgerEngine;

constexpr uint32_t EMIT_HOLE_MAX = 16;
constexpr uint32_t SEGMENT_MARK_MAX_IDS = 4096;

// The engine's certificate, hole and cap state, attached to the engine by the open (zeroed).
struct EmitCertState {
  std::atomic<uint8_t> revoked{0};  // latch: once set no certificate is issued or extended in this process
  std::atomic<uint8_t> issued{0};   // a certificate stands on disk for this boot
  std::atomic<uint64_t> segment_high_water{0};
  std::atomic<uint64_t> emit_through_cap{0};  // one more than the highest complete seq; 0 = none
  std::atomic<uint64_t> install_emit_cap{0};  // same form; cleared by the emitter's reseed
  // The hole list is guarded by the engine's gap mutex (engine->record_gaps.mutex).
  uint64_t hole_lo[EMIT_HOLE_MAX] = {};
  uint64_t hole_hi[EMIT_HOLE_MAX] = {};
  std::atomic<int32_t> hole_count{0};
  int32_t marker_present = 0;
};

struct SegmentMark {
  uint64_t highest_record_seq;
  uint64_t highest_segment_id;
  uint64_t complete_through;
  uint32_t count;
  uint32_t version;  // as read (3 or 4); an older file is rewritten at the next raise
  uint64_t ids[SEGMENT_MARK_MAX_IDS];
};

// 0 when path holds exactly data, durably (mode 0600); -1 with errno otherwise.
int durable_small_file(const char* path, const void* data, size_t len);

// Paths of the three files: 0, or -1 when they do not fit.
int emit_cert_path(LedgerEngine* engine, char* out, size_t size);
int emit_hole_path(LedgerEngine* engine, char* out, size_t size);
int segment_mark_path(LedgerEngine* engine, char* out, size_t size);

uint64_t emit_cert_read(LedgerEngine* engine);  // UINT64_MAX when absent, unreadable, malformed or 0
int emit_cert_write(LedgerEngine* engine, uint64_t seq);
void emit_cert_extend(LedgerEngine* engine, uint64_t seq);
int emit_cert_withdraw(LedgerEngine* engine, const char* reason);
void engine_emit_cert_revoke(LedgerEngine* engine);
void engine_emit_through_cap(LedgerEngine* engine, uint64_t seq);

int segment_mark_read(LedgerEngine* engine, SegmentMark* mark);
int segment_mark_write(LedgerEngine* engine, const SegmentMark* mark);
int segment_mark_raise(LedgerEngine* engine, uint64_t* out_high_water);
void segment_highwater_publish(LedgerEngine* engine);
// The highest seq any history record in the segments carries (0 when none): each segment's cached maximum, or
// for one a kill left active, its derived prefix maximum and the records after that prefix read back.
uint64_t engine_segment_record_max_seq(LedgerEngine* engine);

int emit_hole_marker_append(LedgerEngine* engine, uint64_t lo, uint64_t hi, const char* reason, char* error_text,
                            size_t error_size);
int engine_emit_hole_load(LedgerEngine* engine);
int emit_hole_rewrite(LedgerEngine* engine, const uint64_t* lows, const uint64_t* highs, uint32_t count);
int engine_emit_hole_clear(LedgerEngine* engine, uint64_t lo, uint64_t hi);
int engine_emit_hole_hits(LedgerEngine* engine, uint64_t lo, uint64_t hi);
// The calling thread's record-gap note, set by a hit (of an emitter hole here, of an install gap there).
void engine_record_gap_note_set();
void engine_record_gap_note_reset();
int engine_record_gap_note_take();

uint64_t engine_install_gap_records_complete_through(LedgerEngine* engine, uint64_t x);
