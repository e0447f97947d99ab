// Private to the history segment store: byte helpers, lock bookkeeping and the internal operations that the
// directory, spare, append, read and purge files share.
// Invariant: internal operations run under the locks their comment names; none takes the append lock itself.
// Callers: src/store/ledger_segment_*.cpp only.
#pragma once

#include <stdint.h>

#include "store/ledger_segment.h"

namespace seg {

// Roll records with the out-of-range rule applied.
inline uint32_t roll_records(const SegmentDirectory* dir) {
  uint32_t r = dir->roll_records;
  return (r < 2 || r > SEGMENT_SLOTS) ? SEGMENT_ROLL_DEFAULT : r;
}
inline bool entry_sealed(const SegmentEntry* e) {
  return e->not_appendable && e->count.load(std::memory_order_acquire) > 0;
}
// The active entry's index, or SEGMENT_NO_ACTIVE.
inline uint32_t active_index(const SegmentDirectory* dir) {
  uint32_t a = dir->active_index.load(std::memory_order_acquire);
  return a < dir->count ? a : SEGMENT_NO_ACTIVE;
}

// Creates each missing component with mode 0755: 0 / -1.
int make_dirs(const char* path);

// Locks (ledger_segment_dir.cpp).
void append_lock(SegmentDirectory* dir);
void append_unlock(SegmentDirectory* dir);
int table_try_exclusive(SegmentDirectory* dir);  // 0: append lock and write lock held
void table_exclusive_release(SegmentDirectory* dir);

// Entries (ledger_segment_dir.cpp).
void entry_clear(SegmentEntry* e);        // unmap, close, zero; lock destroyed
void entry_move(SegmentEntry* dst, SegmentEntry* src);  // dst must be clear; src left clear
void entry_unmap(SegmentEntry* e);
void reserve_id(SegmentDirectory* dir, uint64_t id);
uint64_t lowest_reserved_at_or_above(const SegmentDirectory* dir, uint64_t id);
// Loads one file into table[dir->count]: 1 loaded (count raised), 0 skipped, -1 fatal.
int load_file(SegmentDirectory* dir, uint64_t id, int listed);
int rewrite_for_reseal(SegmentDirectory* dir, SegmentEntry* e, uint64_t bytes);

// Spares, activation, sealing (ledger_segment_spares.cpp); caller holds the append lock or exclusivity, except
// that a segment appends have rolled away from is sealed under the table's shared lock alone.
uint64_t next_segment_id(const SegmentDirectory* dir);
int precreate_slots(SegmentDirectory* dir, uint64_t first_id, uint32_t n, int activate_first);
int ensure_spares(SegmentDirectory* dir);
int activate_precreated(SegmentDirectory* dir, uint32_t index);
// Activates the next spare, then tops the spares up again unless top_up is 0 (the caller does that later).
int open_active(SegmentDirectory* dir, int top_up = 1);
void publish_headroom(SegmentDirectory* dir);
int map_active(const SegmentDirectory* dir, SegmentEntry* e);  // in the directory's append mode
// Preallocates a segment's blocks: 0 (also when the file system cannot), -1 refused (only for an append).
int reserve_blocks(SegmentDirectory* dir, int fd, const char* path, int for_append);
int map_sealed(SegmentEntry* e, uint64_t length);
void encode_active_header(const SegmentEntry* e, SegmentFileHeader* header);
void encode_sealed_header(const SegmentEntry* e, SegmentFileHeader* header);
int write_full(int fd, const void* data, size_t len, uint64_t offset);  // 0 / -1 errno (0 bytes: EIO)
int read_full(int fd, void* data, size_t len, uint64_t offset);         // bytes read / -1

// Appends (ledger_segment_write.cpp).
int msync_range(SegmentEntry* e, uint64_t offset, uint64_t length, const char* purpose);
uint64_t append_room_locked(SegmentDirectory* dir);

// Reads (ledger_segment_read.cpp). Opens (when sealed) and CRC-checks a raw slot: 0 / -2.
int check_slot(const SegmentDirectory* dir, const SegmentEntry* e, uint64_t slot, TxnSegmentRecord* rec);
int read_handle_slot(const SegmentDirectory* dir, SegmentEntry* e, uint32_t slot, TxnSegmentRecord* out);

// Test seam: walks read slot by slot instead of through a stream (ledger_segment_read.cpp); set only by tests.
extern std::atomic<int> force_slot_reads;

// Purge manifest (ledger_segment_purge.cpp).
void manifest_boot(SegmentDirectory* dir);
int manifest_write(SegmentDirectory* dir, uint64_t purged_below, uint64_t through, uint64_t segments,
                   uint64_t bytes, char* err, size_t err_size);

}  // namespace seg
