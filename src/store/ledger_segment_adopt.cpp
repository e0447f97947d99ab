// Adopted history segments: reserving a range of segment ids below the append target, writing records received
// from a peer as a new sealed segment with a reserved id, and dropping adopted segments again.
// Invariant: an adopted file is complete and durable under its final name before it joins the table; the table
// keeps ascending ids, and new spares never take an id inside the reserved range.
// Callers: the full-copy join (reserve, adopt, drop) and the engine's open (raise the reserved-below id).
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"
#include "store/ledger_segment_internal.h"

using namespace seg;

namespace {

// dirname may write into its argument, so it works on a copy. Syncing the parent directory is what
// makes a file's creation or removal durable.
int fsync_parent(const char* path) {
  char copy[512];
  snprintf(copy, sizeof copy, "%s", path);
  return ledger_fsync_dir(dirname(copy));
}

// Moves table[from] to table[to] (to <= from), shifting the entries in between up by one.
void move_entry_down_to(SegmentDirectory* dir, uint32_t from, uint32_t to) {
  if (from == to) return;
  SegmentEntry held{};
  held.fd = -1;
  // entry_move overwrites its target without closing or unmapping, so each target must already be
  // empty. With from 4 and to 2, held takes entry 4, then 3 goes to 4, 2 to 3 and held to 2, each
  // step filling the slot just emptied.
  entry_move(&held, &dir->table[from]);
  for (uint32_t j = from; j > to; j--) entry_move(&dir->table[j], &dir->table[j - 1]);
  entry_move(&dir->table[to], &held);
}

}  // namespace

// Returns 0 with the half-open range [first, end), -1 on error, or -2 when the table is marked
// full. All work runs under the exclusive table lock, so no reader sees the table without its old
// spares.
int segment_dir_reserve_ids(SegmentDirectory* dir, uint64_t n, uint64_t* first_out, uint64_t* end_out) {
  if (!dir || !dir->table || n == 0) return -1;
  if (table_try_exclusive(dir) != 0) {
    errno = EBUSY;
    return -1;
  }
  int rc = 0;
  if (dir->table_full.load()) {
    table_exclusive_release(dir);
    return -2;
  }
  uint32_t a = active_index(dir);
  uint32_t start = dir->count;
  // start is the first entry to drop. With ids 5, 6, 7 and 6 active, a 6 that holds records is
  // sealed and only 7 goes; an empty 6 goes together with 7.
  if (a != SEGMENT_NO_ACTIVE) {
    if (dir->table[a].count.load() > 0) {
      segment_seal(dir, a);
      start = a + 1;
    } else {
      start = a;
    }
  }
  char last_removed[320] = "";
  while (dir->count > start) {
    SegmentEntry* e = &dir->table[dir->count - 1];
    // An entry with records behind the append target is not deleted; the call gives up instead.
    if (e->count.load() > 0) {
      errno = EIO;
      table_exclusive_release(dir);
      return -1;
    }
    char path[320];
    memcpy(path, e->path, sizeof path);
    entry_clear(e);
    if (path[0] != '\0' && unlink(path) != 0 && errno != ENOENT) {
      // The entry was already cleared, so it leaves the table even though its file could not be
      // removed.
      dir->count--;
      publish_headroom(dir);
      table_exclusive_release(dir);
      return -1;
    }
    memcpy(last_removed, path, sizeof last_removed);
    dir->count--;
  }
  // One sync covers all the unlinks above, since the spares share a directory. It comes before the
  // range is handed out, so a crash afterwards cannot bring their files back.
  if (last_removed[0] != '\0' && fsync_parent(last_removed) != 0) {
    publish_headroom(dir);
    table_exclusive_release(dir);
    return -1;
  }
  uint64_t first = next_segment_id(dir);
  if (n > SEGMENT_ID_MAX || first + n - 1 > SEGMENT_ID_MAX) {
    publish_headroom(dir);
    table_exclusive_release(dir);
    errno = ERANGE;
    return -1;
  }
  // Set before the next append target is opened, because that target must get an id past the
  // range. A first id of 12 with n 5 gives 17 and reserves 12 to 16. A failure further down does
  // not lower it again.
  dir->reserved_below = first + n;
  if (dir->count > 0) {
    dir->active_index.store(dir->count - 1);
    rc = open_active(dir);
  } else {
    dir->active_index.store(0);
    rc = precreate_slots(dir, next_segment_id(dir), std::max<uint32_t>(dir->pinned, 1), 1);
  }
  if (rc == 0) {
    // Slot 0 holds the header, so the first record of a fresh segment goes to slot 1.
    dir->next_slot.store(1);
    if (first_out) *first_out = first;
    if (end_out) *end_out = first + n;
    uint32_t na = active_index(dir);
    ledger_log_message(LOG_LEVEL_INFO, "seg", "segment_ids_reserved",
                       "[seg] segment ids %llu..%llu reserved for adopted history; the append target is now segment "
                       "%llu\n",
                       static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + n - 1),
                       static_cast<unsigned long long>(na == SEGMENT_NO_ACTIVE ? 0 : dir->table[na].segment_id));
  }
  publish_headroom(dir);
  table_exclusive_release(dir);
  return rc;
}

// Only ever raises the value, so a stale or repeated id has no effect. The append lock is enough
// here, because table_try_exclusive holds it too.
void segment_dir_raise_reserved_below(SegmentDirectory* dir, uint64_t id) {
  if (!dir) return;
  append_lock(dir);
  if (id > dir->reserved_below) dir->reserved_below = id;
  append_unlock(dir);
}

// Returns 0, -1 with errno set, or -2 when the table has no free slot. The file is written and
// published before the table lock is taken, so readers and appends are not held up by that I/O.
int segment_dir_adopt_sealed(SegmentDirectory* dir, uint64_t segment_id, const TxnSegmentRecord* records,
                             uint32_t k) {
  if (!dir || !dir->table || !records || k == 0 || k > SEGMENT_RECORDS_MAX) {
    errno = EINVAL;
    return -1;
  }
  if (segment_id == 0 || segment_id >= dir->reserved_below || segment_id < dir->purged_below) {
    errno = ERANGE;
    return -1;
  }
  uint64_t prev = 0;
  for (uint32_t i = 0; i < k; i++) {
    uint64_t b = txn_record_batch_seq(&records[i]);
    // Sequences may repeat but not fall: 7, 7, 9 passes and 7, 9, 8 is refused. The header below
    // relies on this order for its bounds and its full-length prefix.
    if (b == 0 || txn_record_verify(&records[i]) != 0 || b < prev) {
      errno = EINVAL;
      return -1;
    }
    prev = b;
  }
  char path[512];
  segment_file_path(dir->path, segment_id, path, sizeof path);
  struct stat st;
  if (stat(path, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = SEGMENT_VERSION;
  f.segment_id = segment_id;
  f.lowest_seq = txn_record_batch_seq(&records[0]);
  f.highest_seq = txn_record_batch_seq(&records[k - 1]);
  f.count = k;
  f.flags = dir->encryption_on ? SEGMENT_FLAG_SEALED_RECORDS : 0;
  // A prefix equal to the count, with the stamp, lets load_file take the order from the header
  // instead of scanning the records.
  f.prefix = k;
  f.stamp = SEGMENT_PREFIX_STAMP;
  SegmentFileHeader header;
  segment_header_encode(&f, &header);
  char tmp[600];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  make_dirs(dir->path);
  // Written slot after slot from the start, so the file grows exactly as positional writes would lay it out.
  LedgerPublish pub;
  pub.sync_kind = LEDGER_SYNC_FSYNC;
  if (ledger_publish_begin(&pub, path, tmp, 0644) != LEDGER_PUBLISH_OK) return -1;
  // The header is padded with zeros to a whole slot, so record i lands in slot i + 1.
  uint8_t slot0[SEGMENT_SLOT_BYTES] = {};
  memcpy(slot0, header.bytes, SEGMENT_HEADER_BYTES);
  bool ok = ledger_publish_write(&pub, slot0, sizeof slot0) == 0;
  std::vector<TxnSegmentRecord> run(std::min<uint32_t>(k, 256));
  for (uint32_t i = 0; ok && i < k;) {
    uint32_t m = std::min<uint32_t>(256, k - i);
    for (uint32_t j = 0; j < m; j++) {
      TxnSegmentRecord& r = run[j];
      r = records[i + j];
      // Clears whatever tag the peer's record carried; only sealing under this directory's own key
      // fills it again.
      memset(r.bytes + TxnSegmentRecord::SEAL_TAG, 0, 16);
      if (dir->encryption_on) {
        uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
        // The seal is bound to the segment id and slot number: in the second batch, i 256 and j 0
        // give slot 257. It changes the copy in run, not the caller's records.
        if (ledger_crypto_seal_in_place(&dir->key, SEGMENT_RECORD_SEAL_LABEL, segment_id, i + j + 1, nullptr, 0,
                                        r.bytes, TxnSegmentRecord::SEALED_BYTES, tag) != 0) {
          ledger_publish_abort(&pub);
          errno = EIO;
          return -1;
        }
        memcpy(r.bytes + TxnSegmentRecord::SEAL_TAG, tag, 16);
      }
    }
    ok = ledger_publish_write(&pub, run.data(), size_t{m} * SEGMENT_SLOT_BYTES) == 0;
    i += m;
  }
  LedgerPublishResult published = ledger_publish_commit(&pub);
  if (published == LEDGER_PUBLISH_FAILED) return -1;
  if (published != LEDGER_PUBLISH_OK) {
    // The name may not survive a crash: take the segment back rather than list it.
    int err = errno;
    unlink(path);
    errno = err;
    return -1;
  }
  if (table_try_exclusive(dir) != 0) {
    // A file that does not join the table has to go, or the next boot scan would load it. errno is
    // set last because these calls may change it.
    unlink(path);
    fsync_parent(path);
    errno = EBUSY;
    return -1;
  }
  for (uint32_t i = 0; i < dir->count; i++) {
    if (dir->table[i].segment_id == segment_id) {
      table_exclusive_release(dir);
      errno = EEXIST;
      return -1;
    }
  }
  if (dir->count >= dir->max_segments) {
    unlink(path);
    fsync_parent(path);
    table_exclusive_release(dir);
    return -2;
  }
  // load_file may reserve the id and raise the highest id seen. These copies let a failed adoption
  // undo that, since its file is deleted as well.
  uint64_t saved_reserved[SEGMENT_RESERVED_IDS_MAX];
  memcpy(saved_reserved, dir->reserved_ids, sizeof saved_reserved);
  uint32_t saved_reserved_count = dir->reserved_count;
  uint8_t saved_overflow = dir->reserved_overflow;
  uint64_t saved_highest = dir->highest_id_seen;
  int loaded = load_file(dir, segment_id, 1);
  SegmentEntry* e = loaded == 1 ? &dir->table[dir->count - 1] : nullptr;
  if (e && e->not_appendable && e->count.load() > 0) {
    uint32_t pos = 0;
    while (pos < dir->count - 1 && dir->table[pos].segment_id < segment_id) pos++;
    move_entry_down_to(dir, dir->count - 1, pos);
    uint32_t a = dir->active_index.load();
    // The append target moves up when the new entry lands at or below it. With ids 3, 5, 20 and 20
    // active, adopting 12 gives pos 2 and active index 3.
    if (a != SEGMENT_NO_ACTIVE && a < dir->count - 1 && a >= pos) dir->active_index.store(a + 1);
    dir->adoptions.fetch_add(1, std::memory_order_relaxed);
    publish_headroom(dir);
    table_exclusive_release(dir);
    return 0;
  }
  if (e) {
    entry_clear(e);
    dir->count--;
  }
  memcpy(dir->reserved_ids, saved_reserved, sizeof saved_reserved);
  dir->reserved_count = saved_reserved_count;
  dir->reserved_overflow = saved_overflow;
  dir->highest_id_seen = saved_highest;
  unlink(path);
  fsync_parent(path);
  table_exclusive_release(dir);
  errno = EIO;
  return -1;
}

int segment_dir_drop_adopted(SegmentDirectory* dir, uint64_t first, uint64_t end, uint32_t* removed_out) {
  if (removed_out) *removed_out = 0;
  if (!dir || !dir->table) return -1;
  if (first >= end || end > dir->reserved_below) {
    errno = ERANGE;
    return -1;
  }
  if (table_try_exclusive(dir) != 0) {
    errno = EBUSY;
    return -1;
  }
  uint32_t lo = 0;
  while (lo < dir->count && dir->table[lo].segment_id < first) lo++;
  uint32_t hi = lo;
  uint32_t a = active_index(dir);
  while (hi < dir->count && dir->table[hi].segment_id < end) {
    // The whole range is checked before anything changes, so a refused call leaves the table as it
    // was.
    if (!dir->table[hi].not_appendable || hi == a) {
      table_exclusive_release(dir);
      errno = EINVAL;
      return -1;
    }
    hi++;
  }
  uint32_t run = hi - lo;
  std::vector<std::string> paths;
  for (uint32_t i = lo; i < hi; i++) {
    // The path is copied before entry_clear wipes it, so the files can be unlinked after the lock
    // is released.
    paths.emplace_back(dir->table[i].path);
    entry_clear(&dir->table[i]);
  }
  // Nothing to close up when the range held no segment: moving an entry onto itself would clear it.
  if (run > 0) {
    // With lo 2, hi 5 and count 8, entries 5, 6, 7 move to 2, 3, 4, and an active index of 7
    // becomes 4.
    for (uint32_t i = hi; i < dir->count; i++) entry_move(&dir->table[i - run], &dir->table[i]);
  }
  dir->count -= run;
  if (a != SEGMENT_NO_ACTIVE && a >= hi) dir->active_index.store(a - run);
  publish_headroom(dir);
  table_exclusive_release(dir);
  int rc = 0;
  for (const std::string& p : paths) {
    if (!p.empty() && unlink(p.c_str()) != 0 && errno != ENOENT) rc = -1;
  }
  if (!paths.empty() && !paths[0].empty() && fsync_parent(paths[0].c_str()) != 0) rc = -1;
  // Reports the entries taken out of the table, even when removing a file failed and rc is -1.
  if (removed_out) *removed_out = run;
  return rc;
}
