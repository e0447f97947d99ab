// Builds and frees boot recovery's bitmaps of the batch seqs that have history records. A segment whose bounds
// can be relied on gives its range without a read on the first pass; the second pass reads what the bitmap
// covers; a range too large for the cap (or for memory) completes only the caller's window.
// Invariant: every unreadable slot met while building sets the read-error flag, so a clear bit is never taken
// as absence when a record might have been missed.
// Called by boot recovery (emitter-hole backfill, replay context); read by the committed-frame apply in replay.
#include "query/ledger_recovery_bits.h"

#include <stdlib.h>

#include <algorithm>

#include "engine/ledger_engine.h"
#include "query/ledger_txn_presence.h"
#include "store/ledger_segment.h"

namespace {

void set_bit(uint64_t* words, uint64_t bit) { words[bit / 64] |= uint64_t(1) << (bit % 64); }

struct Build {
  SegmentDirectory* dir;
  RecoverySeqBits* bits;
  uint64_t* window;  // may be null
  uint64_t lo, hi;   // the window
};

bool bounds_usable(const SegmentEntry* e, uint64_t lowest, uint64_t highest) {
  return e->bounds_trusted != 0 && lowest != 0 && highest >= lowest;
}

// Reads every slot of the segment, handing each non-zero seq to `take`; failures set the read-error flag.
template <typename Take>
void read_segment(Build& b, const SegmentEntry* e, uint32_t count, Take take) {
  TxnSegmentRecord rec;
  for (uint32_t slot = 1; slot <= count; slot++) {
    b.bits->records_read++;
    if (segment_read_record(b.dir, e->segment_id, slot, &rec) != SEGMENT_READ_OK) {
      b.bits->read_error = 1;
      continue;
    }
    uint64_t seq = txn_record_batch_seq(&rec);
    if (seq != 0) take(seq);
  }
}

void window_bit(Build& b, uint64_t seq) {
  if (b.window != nullptr && seq >= b.lo && seq <= b.hi) set_bit(b.window, seq - b.lo);
}

int build(LedgerEngine* engine, uint64_t from, uint64_t lo, uint64_t hi, uint64_t** window_out) {
  if (engine == nullptr) return -1;
  engine_free_recovery_seg_seq_bits(engine);
  RecoverySeqBits& bits = engine->txn_lookup->recovery_bits;
  bool with_window = window_out != nullptr;
  if (with_window) {
    *window_out = nullptr;
    if (lo >= 1 && lo <= hi) *window_out = static_cast<uint64_t*>(calloc(size_t((hi - lo + 64) / 64), 8));
  }
  SegmentDirectory* dir = engine->segments;
  if (dir == nullptr || dir->table == nullptr) return 0;
  Build b{dir, &bits, with_window ? *window_out : nullptr, lo, hi};
  segment_dir_read_lock(dir);
  // 1: the overall bounds, reading only segments whose own bounds cannot be relied on.
  uint64_t g = 0, t = 0;
  auto widen = [&](uint64_t seq) {
    g = g == 0 ? seq : std::min(g, seq);
    t = std::max(t, seq);
  };
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry* e = &dir->table[i];
    uint32_t count = e->count.load(std::memory_order_acquire);
    if (count == 0) continue;
    uint64_t lowest = e->lowest_seq.load(std::memory_order_acquire);
    uint64_t highest = e->highest_seq.load(std::memory_order_acquire);
    if (bounds_usable(e, lowest, highest)) {
      widen(lowest);
      widen(highest);
      continue;
    }
    read_segment(b, e, count, [&](uint64_t seq) {
      widen(seq);
      window_bit(b, seq);
    });
  }
  if (g == 0) {
    segment_dir_read_unlock(dir);
    return 0;
  }
  // 2: where the bitmap starts. Below `from` the caller asks nothing, so a long history is not covered.
  uint64_t base = g;
  if (from > g) {
    base = std::min(from, t);
    if (with_window) base = std::min(base, std::max(lo, g));
  }
  bool partial = base > g;
  uint64_t* words = nullptr;
  if (t - base + 1 <= RECOVERY_SEQ_BITS_MAX) {
    words = static_cast<uint64_t*>(calloc(size_t((t - base + 64) / 64), 8));
  }
  if (words != nullptr) {
    for (uint32_t i = 0; i < dir->count; i++) {
      const SegmentEntry* e = &dir->table[i];
      uint32_t count = e->count.load(std::memory_order_acquire);
      if (count == 0) continue;
      uint64_t lowest = e->lowest_seq.load(std::memory_order_acquire);
      uint64_t highest = e->highest_seq.load(std::memory_order_acquire);
      if (partial && bounds_usable(e, lowest, highest) && highest < base) continue;
      read_segment(b, e, count, [&](uint64_t seq) {
        window_bit(b, seq);
        if (seq >= base && seq <= t) set_bit(words, seq - base);
      });
    }
    bits.words = words;
    bits.base = base;
    bits.top = t;
    bits.partial = partial ? 1 : 0;
  } else if (b.window != nullptr) {
    // Too large (or no memory): complete the window alone; unbounded segments were read by the first pass.
    for (uint32_t i = 0; i < dir->count; i++) {
      const SegmentEntry* e = &dir->table[i];
      uint32_t count = e->count.load(std::memory_order_acquire);
      if (count == 0) continue;
      uint64_t lowest = e->lowest_seq.load(std::memory_order_acquire);
      uint64_t highest = e->highest_seq.load(std::memory_order_acquire);
      if (!bounds_usable(e, lowest, highest) || highest < std::max(lo, lowest) || lowest > hi) continue;
      read_segment(b, e, count, [&](uint64_t seq) { window_bit(b, seq); });
    }
  }
  segment_dir_read_unlock(dir);
  return 0;
}

}  // namespace

int engine_build_recovery_seg_seq_bits(LedgerEngine* engine) { return build(engine, 0, 0, 0, nullptr); }

int engine_build_recovery_seg_seq_bits_from(LedgerEngine* engine, uint64_t from_seq) {
  return build(engine, from_seq, 0, 0, nullptr);
}

int engine_build_recovery_seg_seq_bits_window(LedgerEngine* engine, uint64_t window_lo, uint64_t window_hi,
                                              uint64_t** window_out) {
  return build(engine, 0, window_lo, window_hi, window_out);
}

int engine_build_recovery_seg_seq_bits_window_from(LedgerEngine* engine, uint64_t from_seq, uint64_t window_lo,
                                                   uint64_t window_hi, uint64_t** window_out) {
  return build(engine, from_seq, window_lo, window_hi, window_out);
}

void engine_free_recovery_seg_seq_bits(LedgerEngine* engine) {
  if (engine == nullptr || engine->txn_lookup == nullptr) return;  // null: a refused open never attached it
  RecoverySeqBits& bits = engine->txn_lookup->recovery_bits;
  free(bits.words);
  bits = RecoverySeqBits{};
  engine_presence_pass_end(engine);
}

int engine_recovery_seq_bits_absent(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return 0;
  const RecoverySeqBits& bits = engine->txn_lookup->recovery_bits;
  if (bits.words == nullptr || bits.disabled != 0 || bits.read_error != 0) return 0;
  if (seq > bits.top) return 1;
  // Below base only a complete bitmap knows: a partial one began above records it never looked at.
  if (seq < bits.base) return bits.partial == 0 ? 1 : 0;
  uint64_t bit = seq - bits.base;
  return (bits.words[bit / 64] >> (bit % 64) & 1) == 0 ? 1 : 0;
}
