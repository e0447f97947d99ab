// Install-hidden records: the writers of the engine's table, its file install_hidden.dat, and the history verdict
// that builds it after an install (the lookups are the engine's, in engine/ledger_engine_install_hidden.cpp).
// Invariant: a table is never changed once published; writers build a private one, write it whole, and swap the
// pointer under the write lock.
// Called by boot recovery (load), the snapshot install (build, mark) and the full-copy join (add).
#include "checkpoint/ledger_install_hidden.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_id.h"

namespace {

// The header holds magic at 0, version at 4, the entry count at 8, the CRC of the entry bytes at
// 16 and zero at 20. The CRC does not cover the header's own fields.
constexpr size_t HEADER_BYTES = 24;
constexpr size_t PATH_LEN = 1100;

// Rounds up to a power of two, at least 16 (17 gives 32), because place finds slots with capacity
// - 1 as a bit mask. The cap at 2^62 keeps the shift from running past 64 bits.
uint64_t pow2_at_least(uint64_t v) {
  uint64_t c = 16;
  while (c < v && c < (uint64_t(1) << 62))
    c <<= 1;
  return c;
}

constexpr size_t ENTRY_BYTES = 32;

// An entry on disk: key, record seq, key prefix (u64 each), kind, CRC flag, u16 0, record CRC.
void encode_entry(uint8_t* p, const InstallHiddenEntry& e) {
  put_u64le(p, e.key);
  put_u64le(p + 8, e.seq);
  put_u64le(p + 16, e.prefix);
  p[24] = e.kind;
  p[25] = e.crc_flag;
  put_u16le(p + 26, 0);
  put_u32le(p + 28, e.crc);
}
// Reads the offsets encode_entry writes; the u16 at 26 is not looked at.
InstallHiddenEntry decode_entry(const uint8_t* p) {
  InstallHiddenEntry e{};
  e.key = get_u64le(p);
  e.seq = get_u64le(p + 8);
  e.prefix = get_u64le(p + 16);
  e.kind = p[24];
  e.crc_flag = p[25];
  e.crc = get_u32le(p + 28);
  return e;
}

// The capacity must be a power of two. The zeroed slots matter, as key 0 is what marks a slot
// empty. Returns null when memory runs out, with nothing left allocated.
InstallHiddenSet* set_new(uint64_t capacity) {
  InstallHiddenSet* s = static_cast<InstallHiddenSet*>(calloc(1, sizeof(InstallHiddenSet)));
  if (s == nullptr) return nullptr;
  s->slots = static_cast<InstallHiddenEntry*>(calloc(size_t(capacity), sizeof(InstallHiddenEntry)));
  if (s->slots == nullptr) {
    free(s);
    return nullptr;
  }
  s->capacity = capacity;
  return s;
}

// Every kind other than hidden lands in other_count, which swap_in publishes as the unverifiable
// number.
void count_kind(InstallHiddenSet* s, uint8_t kind, int delta) {
  uint64_t& c = kind == INSTALL_HIDDEN_KIND_HIDDEN ? s->hidden_count : s->other_count;
  c = uint64_t(int64_t(c) + delta);
}

// Places an entry in a table with room (no growth).
void place(InstallHiddenSet* s, const InstallHiddenEntry& entry) {
  // Linear probing that ends only at the same key or at an empty slot, so a full table would loop
  // forever and callers must size it with room to spare. An entry with key 0 must not come here:
  // it would match an empty slot and count as a replacement.
  uint64_t mask = s->capacity - 1;
  for (uint64_t i = install_hidden_fmix64(entry.key) & mask;; i = (i + 1) & mask) {
    InstallHiddenEntry& e = s->slots[i];
    if (e.key == entry.key) {
      // A replacement leaves count alone and moves the kind counters, so hidden_count plus
      // other_count stays equal to count.
      count_kind(s, e.kind, -1);
      e = entry;
      count_kind(s, entry.kind, 1);
      return;
    }
    if (e.key == 0) {
      e = entry;
      s->count++;
      count_kind(s, entry.kind, 1);
      return;
    }
  }
}

// Inserts or replaces; grows first when the table is over half full. 0, or -1 when memory runs out.
int set_insert(InstallHiddenSet* s, const InstallHiddenEntry& entry) {
  // With 16 slots, seven entries still leave room (2 * 7 + 2 is 16), while at eight the table
  // grows first, to 128 slots (4 * 8 + 48 is 80, rounded up).
  if (s->capacity < 2 * s->count + 2) {
    uint64_t cap = pow2_at_least(4 * s->count + 48);
    InstallHiddenEntry* slots = static_cast<InstallHiddenEntry*>(calloc(size_t(cap), sizeof(InstallHiddenEntry)));
    if (slots == nullptr) return -1;
    InstallHiddenEntry* old = s->slots;
    uint64_t old_cap = s->capacity;
    s->slots = slots;
    s->capacity = cap;
    // place counts each moved entry again, so the counters must start from zero here. The
    // allocation has already succeeded, so a failed growth leaves the old table intact.
    s->count = s->hidden_count = s->other_count = 0;
    for (uint64_t i = 0; i < old_cap; i++)
      if (old[i].key != 0) place(s, old[i]);
    free(old);
  }
  place(s, entry);
  return 0;
}

// Besides the location key, the entry takes the sequence, the first eight bytes and the stored CRC
// from the record itself, so it describes the record that was judged and not only the slot it sat
// in.
InstallHiddenEntry entry_for(uint64_t key, const TxnSegmentRecord* record, uint8_t kind) {
  InstallHiddenEntry e{};
  e.key = key;
  e.seq = txn_record_batch_seq(record);
  e.prefix = get_u64le(record->bytes);
  e.kind = kind;
  e.crc_flag = 1;
  e.crc = get_u32le(record->bytes + TxnSegmentRecord::CRC);
  return e;
}

int file_path(const LedgerEngine* engine, char* out, size_t size) {
  const NodeConfig* c = &engine->config;
  int n = snprintf(out, size, "%s/%s", c->snapshot_dir[0] != '\0' ? c->snapshot_dir : c->data_dir,
                   INSTALL_HIDDEN_FILE);
  // snprintf returns the length it wanted to write, so a result equal to size already means a cut
  // path. It is refused rather than used, since it would name another file.
  if (n < 0 || size_t(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Writes the whole set (entries in table order) through the durable small-file write. 0, or -1 with errno.
int write_set(LedgerEngine* engine, const InstallHiddenSet* s) {
  char path[PATH_LEN];
  if (file_path(engine, path, sizeof path) != 0) return -1;
  // A null set is written as a bare header with count 0. Three entries make 24 + 3 * 32 = 120
  // bytes.
  uint64_t count = s != nullptr ? s->count : 0;
  size_t len = HEADER_BYTES + size_t(count) * ENTRY_BYTES;
  uint8_t* buf = static_cast<uint8_t*>(malloc(len));
  if (buf == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  uint8_t* out = buf + HEADER_BYTES;
  // The buffer was sized from count, so count must equal the number of used slots or this loop
  // would write past the end.
  for (uint64_t i = 0; s != nullptr && i < s->capacity; i++) {
    if (s->slots[i].key == 0) continue;
    encode_entry(out, s->slots[i]);
    out += ENTRY_BYTES;
  }
  put_u32le(buf, INSTALL_HIDDEN_MAGIC);
  put_u32le(buf + 4, INSTALL_HIDDEN_VERSION);
  put_u64le(buf + 8, count);
  put_u32le(buf + 16, wal_crc32(buf + HEADER_BYTES, len - HEADER_BYTES));
  put_u32le(buf + 20, 0);
  int rc = durable_small_file(path, buf, len);
  // Keeps the errno of the write for the caller, as free may change it.
  int saved = errno;
  free(buf);
  errno = saved;
  return rc;
}

// Publishes a new set (null: none) and frees the old one.
void swap_in(LedgerEngine* engine, InstallHiddenSet* fresh) {
  EngineInstallHiddenView* view = &engine->install_hidden_view;
  InstallHiddenSet* old;
  {
    // The pointer and both published numbers change under one exclusive lock. The callers also
    // hold the writer mutex, so two swaps cannot cross.
    std::unique_lock<std::shared_mutex> hold(view->lock);
    old = view->set;
    view->set = fresh;
    view->count.store(fresh != nullptr ? fresh->count : 0);
    engine->install_hidden->unverifiable.store(fresh != nullptr ? fresh->other_count : 0);
  }
  // Freed only after the exclusive lock was held, so a reader that used the old pointer under the
  // shared lock has finished with it.
  install_hidden_set_free(old);
}

// Without a segment directory the floor is 0, and no entry counts as belonging to a purged
// segment.
uint64_t purged_below_id(LedgerEngine* engine) {
  return engine->segments != nullptr ? segment_dir_purged_below_id(engine->segments) : 0;
}

// The partition-index entry, else the idempotency store's, of the record's transfer: 1 found, 0 absent, -1 the
// store could not answer.
int transfer_entry(LedgerEngine* engine, const TxnSegmentRecord* r, PartitionEntry* out) {
  uint8_t id[32];
  PartitionIndex* index = &engine->partition_index;
  uint32_t count = index->partition_count;
  uint32_t partition = 0;
  // A record that carries its identity digest is looked up by it directly; otherwise the digest is
  // derived from the source, currency, transaction id and ledger.
  if (r->bytes[TxnSegmentRecord::IDENTITY_PRESENT] != 0) {
    memcpy(id, r->bytes + TxnSegmentRecord::IDENTITY, 32);
    partition = count != 0 ? partition_id_from_digest(id, count) : 0;
  } else {
    char txn[TxnSegmentRecord::TXN_ID_MAX + 1] = {};
    // The stored length is clamped so that the copy cannot overrun txn, and the extra zeroed byte
    // keeps the text terminated.
    uint8_t len = std::min<uint8_t>(r->bytes[TxnSegmentRecord::TXN_ID_LEN], TxnSegmentRecord::TXN_ID_MAX);
    memcpy(txn, r->bytes + TxnSegmentRecord::TXN_ID, len);
    // A partition count of 0 is passed as 1, because id is still needed for the store lookup below
    // even when there are no partitions.
    partition = partition_id_for_key(get_u32le(r->bytes + TxnSegmentRecord::SOURCE_ID),
                                     get_u32le(r->bytes + TxnSegmentRecord::CURRENCY), txn, int8_t(len),
                                     get_u32le(r->bytes + TxnSegmentRecord::LEDGER), count != 0 ? count : 1,
                                     engine->config.use_iso20022_ref_size ? 1 : 0, id);
  }
  if (index->slabs != nullptr && partition < count) {
    PartitionSlab* slab = &index->slabs[partition];
    // The entry is copied out while the slab is locked, as the probed pointer leads into shared
    // memory.
    partition_lock(slab);
    PartitionEntry* e = partition_probe(index, id, partition);
    bool used = e != nullptr && e->state == PARTITION_SLOT_USED;
    if (used) *out = *e;
    partition_unlock(slab);
    if (used) return 1;
  }
  // The store is asked only when the index has no entry in use. Having no store counts as absent,
  // not as a failure.
  if (engine->dedup_store == nullptr) return 0;
  int rc = dedup_store_lookup(engine->dedup_store, id, out);
  return rc == 1 ? 1 : (rc == 0 ? 0 : -1);
}

// What one verdict is judged against. Records above judged_to are not examined, those at or below
// watermark count as committed, and horizon is the sequence through which segments were purged.
// covered decides whether a missing or older entry is enough to hide a record.
struct BuildInputs {
  uint64_t label, judged_to, watermark, horizon;
  int covered;
  const InstallHiddenFacts* facts;
};

// The kind a record between the watermark and the label earns: 0 when the installed state backs it.
uint8_t judge(LedgerEngine* engine, const BuildInputs& in, const TxnSegmentRecord* r, uint64_t m) {
  // For a record at sequence 50 in a covered install, an entry at 40 gives hidden and one at 60
  // gives unverifiable. An entry at 50 gives 0 if phase and status agree, unless the full-sync
  // rule applies.
  PartitionEntry e{};
  int found = transfer_entry(engine, r, &e);
  uint8_t phase = r->bytes[TxnSegmentRecord::PHASE];
  if (found != 1) {
    // For a finished transfer at or below the purge horizon, a missing entry is not taken as proof
    // that the state lacks the record, so it is unverifiable rather than hidden. An unfinished one
    // there can still be hidden.
    bool final = phase == PHASE_POSTED || phase == PHASE_VOIDED || phase == PHASE_EXPIRED;
    if (found < 0 || (m <= in.horizon && final) || in.covered == 0) return INSTALL_HIDDEN_KIND_UNVERIFIABLE;
    return INSTALL_HIDDEN_KIND_HIDDEN;
  }
  if (e.seq == m) {
    if (e.phase == phase && e.kind == r->bytes[TxnSegmentRecord::STATUS]) {
      // When the facts report divergence and the full-sync join is both active and configured,
      // even an exact match is not accepted as backing.
      bool full_sync = in.facts != nullptr && in.facts->diverged != 0 &&
                       ledger_features_is_active(&engine->features, FEATURE_JOIN_FULL_SYNC) &&
                       engine->config.join_full_sync != 0;
      return full_sync ? INSTALL_HIDDEN_KIND_UNVERIFIABLE : 0;
    }
    return INSTALL_HIDDEN_KIND_UNVERIFIABLE;
  }
  if (e.seq < m) return in.covered != 0 ? INSTALL_HIDDEN_KIND_HIDDEN : INSTALL_HIDDEN_KIND_UNVERIFIABLE;
  // The entry is newer than the record, so it shows only the transfer's later state and cannot
  // confirm this step.
  return INSTALL_HIDDEN_KIND_UNVERIFIABLE;
}

}  // namespace

int engine_install_hidden_load(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  // Held to the end, so that an add or a build cannot replace the file or the table midway.
  std::lock_guard<std::mutex> writer(engine->install_hidden_view.writer);
  char path[PATH_LEN];
  if (file_path(engine, path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means an empty table. Any other open error fails the load and leaves the
    // current table in place.
    if (errno != ENOENT) return -1;
    swap_in(engine, nullptr);
    return 0;
  }
  uint8_t header[HEADER_BYTES];
  struct stat st;
  uint64_t count = 0;
  bool ok = fstat(fd, &st) == 0 && ledger_read_full(fd, header, sizeof header) == ssize_t(sizeof header) &&
            get_u32le(header) == INSTALL_HIDDEN_MAGIC && get_u32le(header + 4) == INSTALL_HIDDEN_VERSION;
  if (ok) {
    // Dividing the size avoids multiplying a count not yet checked. A header announcing three
    // entries needs 120 bytes; at 119, (119 - 24) / 32 is 2 and the file is refused. Surplus bytes
    // are tolerated.
    count = get_u64le(header + 8);
    // The file must hold every entry it announces before anything is allocated for them.
    ok = count <= INSTALL_HIDDEN_MAX_ENTRIES && uint64_t(st.st_size) >= HEADER_BYTES &&
         (uint64_t(st.st_size) - HEADER_BYTES) / ENTRY_BYTES >= count;
  }
  uint8_t* entries = nullptr;
  // May wrap for an unchecked count, but bytes is used only while ok holds, and then count is
  // within the limit.
  size_t bytes = size_t(count) * ENTRY_BYTES;
  if (ok && count != 0) {
    entries = static_cast<uint8_t*>(malloc(bytes));
    ok = entries != nullptr && ledger_read_full(fd, entries, bytes) == ssize_t(bytes);
  }
  close(fd);
  if (ok) ok = wal_crc32(entries, bytes) == get_u32le(header + 16);
  // At least twice the entry count, so place can be called directly without growth.
  InstallHiddenSet* fresh = ok ? set_new(pow2_at_least(2 * count + 16)) : nullptr;
  if (fresh != nullptr) {
    uint64_t floor = purged_below_id(engine);
    for (uint64_t i = 0; i < count; i++) {
      InstallHiddenEntry e = decode_entry(entries + ENTRY_BYTES * i);
      // One bad entry rejects the whole file, and the table in memory stays as it was.
      if (e.key == 0 || (e.kind != INSTALL_HIDDEN_KIND_HIDDEN && e.kind != INSTALL_HIDDEN_KIND_UNVERIFIABLE)) {
        install_hidden_set_free(fresh);
        fresh = nullptr;
        break;
      }
      // The key shifted right by 24 is compared as a segment id: a floor of 5 drops entries of
      // segment 4 and keeps those of 5. The file keeps them until the next write.
      if ((e.key >> 24) < floor) continue;
      place(fresh, e);
    }
  }
  free(entries);
  if (fresh == nullptr) return -1;
  swap_in(engine, fresh);
  return 0;
}

// Copies the current table, adds the items, writes the file and then swaps. On any failure the
// published table stays unchanged.
int engine_install_hidden_add(LedgerEngine* engine, const InstallHiddenItem* items, uint64_t count) {
  if (engine == nullptr || (items == nullptr && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  EngineInstallHiddenView* view = &engine->install_hidden_view;
  std::lock_guard<std::mutex> writer(view->writer);
  InstallHiddenSet* fresh = nullptr;
  {
    // A shared lock is enough for the copy, since the writer mutex keeps others from swapping. It
    // is released before the file write, so disk time does not block lookups.
    std::shared_lock<std::shared_mutex> hold(view->lock);
    uint64_t current = view->set != nullptr ? view->set->count : 0;
    fresh = set_new(pow2_at_least(2 * (current + count + 8)));
    if (fresh == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    for (uint64_t i = 0; view->set != nullptr && i < view->set->capacity; i++)
      if (view->set->slots[i].key != 0) place(fresh, view->set->slots[i]);
  }
  for (uint64_t i = 0; i < count; i++) {
    const InstallHiddenItem& it = items[i];
    uint64_t key = install_hidden_location_key(it.segment_id, it.slot);
    // Key 0 would read as an empty slot, and a slot above the mask does not fit its part of the
    // key. One such item refuses the whole batch before anything is written.
    if (key == 0 || it.slot > INSTALL_HIDDEN_SLOT_MASK) {
      install_hidden_set_free(fresh);
      errno = EINVAL;
      return -1;
    }
    InstallHiddenEntry e{};
    e.key = key;
    e.seq = it.record_seq;
    e.prefix = it.key_prefix;
    e.kind = INSTALL_HIDDEN_KIND_HIDDEN;
    e.crc_flag = 1;
    e.crc = it.record_crc;
    // An item for a location already in the table replaces that entry, an unverifiable one
    // included, and a later duplicate in items wins.
    if (set_insert(fresh, e) != 0) {
      install_hidden_set_free(fresh);
      errno = ENOMEM;
      return -1;
    }
  }
  if (write_set(engine, fresh) != 0) {
    int saved = errno;
    install_hidden_set_free(fresh);
    errno = saved != 0 ? saved : ENOMEM;
    return -1;
  }
  swap_in(engine, fresh);
  return 0;
}

int engine_install_hidden_build(LedgerEngine* engine, uint64_t label, uint64_t judged_to, int covered,
                                const InstallHiddenFacts* facts, uint64_t* out_hidden, uint64_t* out_unverifiable) {
  if (out_hidden != nullptr) *out_hidden = 0;
  if (out_unverifiable != nullptr) *out_unverifiable = 0;
  if (engine == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint64_t started = ledger_mono_ns();
  BuildInputs in{};
  in.label = label;
  // With a retained suffix, records above the label are left out of the verdict. For label 100 and
  // judged_to 140 the scan stops at 100; without the suffix, 101 to 140 would become hidden.
  in.judged_to = facts != nullptr && facts->suffix_retained != 0 ? std::min(label, judged_to) : judged_to;
  // Never above the label: committed 120 with label 100 gives 100. Without facts it is 0, so
  // nothing counts as committed.
  in.watermark = facts != nullptr ? std::min(facts->committed_seq, label) : 0;
  in.covered = covered;
  in.facts = facts;
  SegmentDirectory* dir = engine->segments;
  in.horizon = dir != nullptr ? segment_dir_purged_through_seq(dir) : 0;
  uint64_t floor_id = purged_below_id(engine);

  EngineInstallHiddenView* view = &engine->install_hidden_view;
  std::lock_guard<std::mutex> writer(view->writer);
  InstallHiddenSet* fresh = set_new(16);
  if (fresh == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  uint64_t examined = 0, skipped = 0, committed = 0, sticky = 0, dropped = 0;
  bool oom = false;
  std::vector<uint64_t> visited;
  // Locks are taken in the order writer, segment directory, view, and judge takes slab locks
  // inside them. Code that nests these in another order could deadlock.
  segment_dir_read_lock(dir);
  {
    std::shared_lock<std::shared_mutex> hold(view->lock);
    const InstallHiddenSet* cur = view->set;
    for (uint32_t i = 0; dir != nullptr && dir->table != nullptr && i < dir->count && !oom; i++) {
      const SegmentEntry& seg = dir->table[i];
      uint32_t n = seg.count.load();
      if (n == 0 || seg.lowest_seq == 0 || seg.lowest_seq > in.judged_to) continue;
      // A closed segment wholly at or below the watermark need not be read. Its slots never reach
      // visited, so its old entries are carried over by the second loop.
      if (in.watermark != 0 && seg.not_appendable != 0 && seg.highest_seq != 0 &&
          seg.highest_seq <= in.watermark) {
        skipped++;
        continue;
      }
      // Records at or after the boundary are not judged. For boundary segment 7, slot 4, segments
      // from 8 up are passed over and segment 7 is read for slots 1 to 3.
      if (facts != nullptr && facts->has_boundary != 0 && seg.segment_id > facts->boundary_segment) continue;
      for (uint32_t slot = 1; slot <= n && !oom; slot++) {
        if (facts != nullptr && facts->has_boundary != 0 && seg.segment_id == facts->boundary_segment &&
            slot >= facts->boundary_slot) {
          break;
        }
        TxnSegmentRecord r;
        if (segment_read_record(dir, seg.segment_id, slot, &r) != SEGMENT_READ_OK) continue;
        uint64_t m = txn_record_batch_seq(&r);
        if (m == 0 || m > in.judged_to) continue;
        examined++;
        uint64_t key = install_hidden_location_key(seg.segment_id, slot);
        const InstallHiddenEntry* old = install_hidden_set_find(cur, key);
        uint8_t kind;
        // Checked before the label and the watermark, so a hidden record stays hidden while the
        // same record is in the slot, even once the watermark has passed it.
        if (old != nullptr && old->kind == INSTALL_HIDDEN_KIND_HIDDEN && install_hidden_entry_matches(*old, &r)) {
          kind = INSTALL_HIDDEN_KIND_HIDDEN;
          sticky++;
        } else if (m > label) {
          kind = INSTALL_HIDDEN_KIND_HIDDEN;
        } else if (m > in.watermark) {
          // With watermark 80 and label 100, a record at 70 is committed, one at 90 is judged here
          // and one at 105 is hidden without a lookup.
          kind = judge(engine, in, &r, m);
        } else {
          committed++;
          kind = 0;
          // The old entry is kept as it stands. kind remains 0 so that the insert below does not
          // overwrite it.
          if (old != nullptr && old->kind != 0 && set_insert(fresh, *old) != 0) oom = true;
        }
        // Records that earned kind 0 are noted too, or the second loop would bring back the entry
        // just cleared. The exception is caught because the segment directory is unlocked by a
        // plain call, which an escaping exception would skip.
        try {
          visited.push_back(key);
        } catch (...) {
          oom = true;
        }
        if (kind != 0 && set_insert(fresh, entry_for(key, &r, kind)) != 0) oom = true;
      }
    }
    std::sort(visited.begin(), visited.end());
    for (uint64_t i = 0; cur != nullptr && i < cur->capacity && !oom; i++) {
      const InstallHiddenEntry& e = cur->slots[i];
      if (e.key == 0 || std::binary_search(visited.begin(), visited.end(), e.key)) continue;
      if ((e.key >> 24) < floor_id) {
        dropped++;
        continue;
      }
      // Entries whose records were not examined survive if hidden, or if at or below the
      // watermark. An unverifiable one above it is let go, and is not counted in dropped.
      if (e.kind == INSTALL_HIDDEN_KIND_HIDDEN || e.seq <= in.watermark) {
        if (set_insert(fresh, e) != 0) oom = true;
      }
    }
  }
  segment_dir_read_unlock(dir);
  if (oom) {
    install_hidden_set_free(fresh);
    errno = ENOMEM;
    return -1;
  }
  // The file is written before the swap, so a failed write leaves the old table in force and both
  // out counts at 0.
  if (write_set(engine, fresh) != 0) {
    int saved = errno;
    install_hidden_set_free(fresh);
    errno = saved;
    return -1;
  }
  uint64_t hidden = fresh->hidden_count, unverifiable = fresh->other_count;
  if (out_hidden != nullptr) *out_hidden = hidden;
  if (out_unverifiable != nullptr) *out_unverifiable = unverifiable;
  ledger_log_message(LOG_LEVEL_INFO, "engine", "install_history_verdict",
                     "[install] history verdict at label %llu (judged to %llu, committed %llu, %s%s): %llu local "
                     "record(s) examined in %llu ms (%llu segment(s) wholly at or below the watermark not read), "
                     "%llu committed (not judged), %llu hidden (%llu sticky), %llu unverifiable; %llu entr(ies) of "
                     "purged segments dropped",
                     (unsigned long long)label, (unsigned long long)in.judged_to,
                     (unsigned long long)in.watermark, covered != 0 ? "covered" : "uncovered",
                     facts != nullptr && facts->suffix_retained != 0 ? ", suffix retained" : "",
                     (unsigned long long)examined, (unsigned long long)((ledger_mono_ns() - started) / 1000000),
                     (unsigned long long)skipped, (unsigned long long)committed, (unsigned long long)hidden,
                     (unsigned long long)sticky, (unsigned long long)unverifiable, (unsigned long long)dropped);
  // Stored while the writer mutex is still held. The committed sequence goes in as given, not
  // clamped to the label like the watermark.
  engine->install_hidden->verdict =
      InstallHiddenVerdict{facts != nullptr ? facts->committed_seq : 0, skipped, hidden, sticky, unverifiable};
  swap_in(engine, fresh);
  return 0;
}

// Finds the highest segment id that has records, and its record count. Segments 3 with 10 records,
// 4 with 7 and 5 with none give 4 and 7, whatever their order in the table.
void engine_install_hidden_mark(LedgerEngine* engine, InstallHiddenMark* out_mark) {
  if (out_mark == nullptr) return;
  out_mark->segment_id = 0;
  out_mark->record_count = 0;
  // Set even when there is no engine or directory, so a valid mark of 0 and 0 stands for no
  // records.
  out_mark->valid = 1;
  SegmentDirectory* dir = engine != nullptr ? engine->segments : nullptr;
  if (dir == nullptr || dir->table == nullptr) return;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    uint32_t n = dir->table[i].count.load();
    if (n != 0 && dir->table[i].segment_id >= out_mark->segment_id) {
      out_mark->segment_id = dir->table[i].segment_id;
      out_mark->record_count = n;
    }
  }
  segment_dir_read_unlock(dir);
}
