// History purge: the two-copy purge manifest (its codec, durable writes and boot reconciliation), the physical
// purge of sealed segments from the front of the table, and the logical history floor.
// Invariant: the manifest naming the new purged-below id is durable (both copies attempted, primary required)
// before any entry leaves the table or any file is unlinked, so a crash anywhere leaves only leftovers that the
// next boot removes.
// Callers: the boot scan (manifest_boot), history retention (segment_purge_prefix), replicated purge frames
// and snapshot loads (floor), engine open (reconcile), the offline floor-clear command.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"
#include "store/ledger_segment_internal.h"

using namespace seg;

// Test seam: installed only by tests, called by every directory's purge.
SegmentPurgeFaultHook g_segment_purge_fault_hook = nullptr;

namespace {

// Publishes the floor and its position to the lock-free readers, then lets go of floor_mutex: a reader sees the
// pair as it was at some release of the lock, as it would holding the lock itself.
void floor_unlock(SegmentDirectory* dir) {
  // The sequence is odd while the pair is being rewritten and even when it is stable, for example
  // 6, then 7, then 8. A relaxed load is enough because floor_mutex admits one writer at a time.
  uint64_t seq = dir->floor_seen_seq.load(std::memory_order_relaxed);
  dir->floor_seen_seq.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd sequence ahead of the pair: a reader that picks up a new floor or position must
  // then see a changed sequence on its second look and retry.
  std::atomic_thread_fence(std::memory_order_release);
  dir->floor_seen.store(dir->floor.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dir->floor_seen_position.store(dir->floor_position, std::memory_order_relaxed);
  // The release store pairs with the acquire load in segment_dir_floor_read, so a reader that sees
  // this even value also sees the pair stored before it. Publishing before the unlock keeps the
  // next holder from starting mid-rewrite.
  dir->floor_seen_seq.store(seq + 2, std::memory_order_release);
  if (dir->floor_mutex_init) pthread_mutex_unlock(&dir->floor_mutex);
}

// Magic and version take 4 bytes each, then nine 8-byte fields fill bytes 8 to 79. Bytes 80 to 123
// stay zero but are covered by the CRC in the last four bytes.
struct ManifestOffsets {
  static constexpr size_t MAGIC = 0;
  static constexpr size_t VERSION = 4;
  static constexpr size_t PURGED_BELOW = 8;
  static constexpr size_t PURGED_THROUGH = 16;
  static constexpr size_t SEGMENTS = 24;
  static constexpr size_t WRITTEN_MS = 32;
  static constexpr size_t FLOOR = 40;
  static constexpr size_t FLOOR_POSITION = 48;
  static constexpr size_t FLOOR_DECISION = 56;
  static constexpr size_t FLOOR_EXPORT = 64;
  static constexpr size_t BYTES = 72;
  static constexpr size_t CRC = 124;
};
static_assert(ManifestOffsets::CRC + 4 == HISTORY_PURGE_MANIFEST_BYTES);

uint64_t wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// 1 valid, 0 missing, -1 invalid.
int manifest_read_one(const char* path, HistoryPurgeManifest* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Only ENOENT counts as missing. Any other open error, such as a permission failure, is invalid,
  // so that manifest_boot does not take an unreadable manifest for a history that was never
  // purged.
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  // The spare byte exposes a file that is too long: 129 bytes read instead of 128 fail the length
  // test below.
  uint8_t buf[HISTORY_PURGE_MANIFEST_BYTES + 1];
  int got = read_full(fd, buf, sizeof buf, 0);
  close(fd);
  // The comparison with 8 also catches a read error of -1, and it ensures that magic and version
  // are really present in the buffer.
  if (got < 8 || get_u32le(buf + ManifestOffsets::MAGIC) != HISTORY_PURGE_MAGIC) return -1;
  uint32_t version = get_u32le(buf + ManifestOffsets::VERSION);
  // Version is tested before length and CRC because another version may differ in both. Testing
  // those first would lose the log line that names the version.
  if (version != 2 && version != 3) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "history_purge_manifest_version_unsupported",
                       "[seg] %s is history purge manifest version %u; this build reads versions %u and %u only -- "
                       "treating the purge floor as unknown\n",
                       path, version, 2u, 3u);
    return -1;
  }
  if (got != static_cast<int>(HISTORY_PURGE_MANIFEST_BYTES)) return -1;
  // Nothing is stored in out until every check has passed, so a failed read leaves the caller's
  // structure as it was.
  if (wal_crc32(buf, ManifestOffsets::CRC) != get_u32le(buf + ManifestOffsets::CRC)) return -1;
  out->version = version;
  out->purged_below = get_u64le(buf + ManifestOffsets::PURGED_BELOW);
  out->purged_through = get_u64le(buf + ManifestOffsets::PURGED_THROUGH);
  out->segments_purged = get_u64le(buf + ManifestOffsets::SEGMENTS);
  out->written_ms = get_u64le(buf + ManifestOffsets::WRITTEN_MS);
  out->floor = get_u64le(buf + ManifestOffsets::FLOOR);
  out->floor_position = get_u64le(buf + ManifestOffsets::FLOOR_POSITION);
  out->floor_decision_time = get_u64le(buf + ManifestOffsets::FLOOR_DECISION);
  out->floor_export = get_u64le(buf + ManifestOffsets::FLOOR_EXPORT);
  // Version 2 does not carry this total, so it is reported as 0 rather than taken from the file.
  out->bytes_purged = version == 2 ? 0 : get_u64le(buf + ManifestOffsets::BYTES);
  return 1;
}

// Writes one copy durably: temporary file, fsync, rename, directory fsync. 0 / -1 with errno.
int manifest_write_at(const char* path, const uint8_t bytes[HISTORY_PURGE_MANIFEST_BYTES]) {
  char tmp[600];
  // A cut name would put the temporary file at the wrong path. errno is set by hand because the
  // callers print strerror(errno) after a failure.
  if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  LedgerPublish pub;
  pub.sync_kind = LEDGER_SYNC_FSYNC;
  if (ledger_publish_begin(&pub, path, tmp, 0644) != LEDGER_PUBLISH_OK) return -1;
  ledger_publish_write(&pub, bytes, HISTORY_PURGE_MANIFEST_BYTES);
  return ledger_publish_commit(&pub) == LEDGER_PUBLISH_OK ? 0 : -1;
}

void manifest_path(const SegmentDirectory* dir, char* buf, size_t size) {
  snprintf(buf, size, "%s/%s", dir->path, HISTORY_PURGE_FILE);
}

}  // namespace

// The caller's version is written unchanged, so a version 2 manifest that was read can be encoded
// again as version 2. The CRC goes in last because it covers all 124 bytes before it.
void history_purge_manifest_encode(const HistoryPurgeManifest* m, uint8_t out[HISTORY_PURGE_MANIFEST_BYTES]) {
  memset(out, 0, HISTORY_PURGE_MANIFEST_BYTES);
  put_u32le(out + ManifestOffsets::MAGIC, HISTORY_PURGE_MAGIC);
  put_u32le(out + ManifestOffsets::VERSION, m->version);
  put_u64le(out + ManifestOffsets::PURGED_BELOW, m->purged_below);
  put_u64le(out + ManifestOffsets::PURGED_THROUGH, m->purged_through);
  put_u64le(out + ManifestOffsets::SEGMENTS, m->segments_purged);
  put_u64le(out + ManifestOffsets::WRITTEN_MS, m->written_ms);
  put_u64le(out + ManifestOffsets::FLOOR, m->floor);
  put_u64le(out + ManifestOffsets::FLOOR_POSITION, m->floor_position);
  put_u64le(out + ManifestOffsets::FLOOR_DECISION, m->floor_decision_time);
  put_u64le(out + ManifestOffsets::FLOOR_EXPORT, m->floor_export);
  if (m->version >= 3) put_u64le(out + ManifestOffsets::BYTES, m->bytes_purged);
  put_u32le(out + ManifestOffsets::CRC, wal_crc32(out, ManifestOffsets::CRC));
}

// The caller holds floor_mutex, since the floor fields are read from dir here. The physical values
// come in as arguments so that a purge can make new ones durable before it changes dir. A return
// of 0 promises only the primary; marker_failed tells whether the second copy was missed.
int seg::manifest_write(SegmentDirectory* dir, uint64_t purged_below, uint64_t through, uint64_t segments,
                        uint64_t bytes, char* err, size_t err_size) {
  HistoryPurgeManifest m{};
  m.version = HISTORY_PURGE_VERSION;
  m.purged_below = purged_below;
  m.purged_through = through;
  m.segments_purged = segments;
  m.written_ms = wall_ms();
  m.floor = dir->floor.load(std::memory_order_acquire);
  m.floor_position = dir->floor_position;
  m.floor_decision_time = dir->floor_decision_time;
  m.floor_export = dir->floor_export;
  m.bytes_purged = bytes;
  uint8_t buf[HISTORY_PURGE_MANIFEST_BYTES];
  history_purge_manifest_encode(&m, buf);
  char path[512];
  manifest_path(dir, path, sizeof path);
  // The primary goes first, and a failure returns before the copy is touched. A copy written ahead
  // of its primary would make manifest_boot declare the floor unknown.
  if (manifest_write_at(path, buf) != 0) {
    if (err && err_size) snprintf(err, err_size, "%s", strerror(errno));
    return -1;
  }
  dir->marker_failed = 0;
  if (dir->marker_path[0] != '\0' && manifest_write_at(dir->marker_path, buf) != 0) {
    dir->marker_failed = 1;
    ledger_log_message(LOG_LEVEL_WARN, "seg", "history_purge_marker_failed",
                       "[seg] history purge: could not write the second copy of the purge manifest at %s (%s); the "
                       "primary in the segment directory is durable\n",
                       dir->marker_path, strerror(errno));
  }
  // The primary now names a definite physical floor, so floor updates may be written again.
  dir->floor_unknown = 0;
  return 0;
}

// Physical and logical floors are settled separately. The physical floor is taken only from a
// valid primary; the logical one is just set aside for segment_dir_reconcile_manifest_floor, which
// can compare it with the recovered log. If neither manifest exists, the floor is known and
// nothing counts as purged.
void seg::manifest_boot(SegmentDirectory* dir) {
  char path[512];
  manifest_path(dir, path, sizeof path);
  HistoryPurgeManifest p{}, c{};
  int pr = manifest_read_one(path, &p);
  bool copy_set = dir->marker_path[0] != '\0';
  // With no copy configured the result is the same as for a missing copy, which does not by itself
  // make the floor unknown.
  int cr = copy_set ? manifest_read_one(dir->marker_path, &c) : 0;
  bool unknown = false;
  dir->boot_floor_id = 0;
  // A valid primary suffices even when the copy is missing or corrupt. Only a copy that is ahead
  // casts doubt on it.
  if (pr == 1) {
    dir->purged_below = p.purged_below;
    dir->boot_floor_id = p.purged_below;
    // With the primary at 10 and the copy at 12, purged_below and boot_floor_id stay at 10, so
    // segments 10 and 11 are not deleted at boot. The totals still come from the copy, because it
    // records the later purge.
    if (cr == 1 && c.purged_below > p.purged_below) {
      dir->purged_through = c.purged_through;
      dir->purged_segments = c.segments_purged;
      dir->purged_bytes = c.bytes_purged;
      unknown = true;
    } else {
      dir->purged_through = p.purged_through;
      dir->purged_segments = p.segments_purged;
      dir->purged_bytes = p.bytes_purged;
    }
  } else if (cr == 1) {
    // The copy alone shows that history was purged, but its id is not used as a deletion limit:
    // boot_floor_id remains 0.
    dir->purged_below = 0;
    dir->purged_through = c.purged_through;
    dir->purged_segments = c.segments_purged;
    dir->purged_bytes = c.bytes_purged;
    unknown = true;
  } else if (pr == -1 || cr == -1) {
    unknown = true;
  }
  const HistoryPurgeManifest* fl = nullptr;
  if (pr == 1) fl = &p;
  // The higher logical floor wins and the primary wins a tie. The position, decision time and
  // export floor are then taken from the same manifest, so values of two different floors never
  // mix.
  if (cr == 1 && (!fl || c.floor > fl->floor)) fl = &c;
  if (fl) {
    dir->manifest_floor = fl->floor;
    dir->manifest_floor_position = fl->floor_position;
    dir->manifest_floor_decision_time = fl->floor_decision_time;
    dir->manifest_floor_export = fl->floor_export;
  }
  dir->floor_unknown = unknown ? 1 : 0;
  if (unknown) {
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "history_purge_manifest_corrupt",
                       "[seg] %s/%s and its copy %s do not prove the history purge floor (one is missing, corrupt, or "
                       "ahead of the other): history HAS been purged but the floor is UNKNOWN. Only files below the "
                       "primary's floor (%llu, 0 = none) are deleted at boot; everything else present is loaded; "
                       "recovery treats the node as purged (it will not rebuild dedup from these segments). The next "
                       "purge rewrites both copies\n",
                       dir->path, HISTORY_PURGE_FILE, copy_set ? dir->marker_path : "(none)",
                       static_cast<unsigned long long>(dir->boot_floor_id));
  }
}

// Has to run before manifest_boot for the second copy to be considered there. A null or empty path
// turns the copy off for both reading and writing.
void segment_dir_set_purge_marker(SegmentDirectory* dir, const char* path) {
  if (!dir) return;
  snprintf(dir->marker_path, sizeof dir->marker_path, "%s", path ? path : "");
}

uint64_t segment_dir_purged_below_id(const SegmentDirectory* dir) { return dir ? dir->purged_below : 0; }
uint64_t segment_dir_purged_through_seq(const SegmentDirectory* dir) { return dir ? dir->purged_through : 0; }
uint64_t segment_dir_purged_segments_total(const SegmentDirectory* dir) { return dir ? dir->purged_segments : 0; }
uint64_t segment_dir_purged_bytes_total(const SegmentDirectory* dir) { return dir ? dir->purged_bytes : 0; }

// Works in four stages: choose a prefix under exclusive access, make the manifest durable, close
// up the table, then unlink the files after the locks are released. Only a manifest failure
// returns -1. Busy, blocked and nothing-eligible cases return 0 and differ only in result.
int segment_purge_prefix(SegmentDirectory* dir, uint32_t max_segments, SegmentPurgeEligibleFn eligible,
                         void* context, SegmentPurgeResult* result) {
  SegmentPurgeResult res{};
  if (result) *result = res;
  if (!dir || !dir->table || !eligible || max_segments == 0) return 0;
  // Does not insist on access: if the locks cannot be had, the call reports busy and leaves the
  // retry to its caller.
  if (table_try_exclusive(dir) != 0) {
    dir->purge_busy.fetch_add(1, std::memory_order_relaxed);
    res.busy = 1;
    if (result) *result = res;
    return 0;
  }
  bool full = dir->table_full.load() != 0;
  uint32_t a = active_index(dir);
  // A roll's handed-off seal that has not run yet runs here: a purge never stops at a segment only because its
  // seal is still on the way.
  for (uint32_t i = 0; i < dir->count; i++) {
    if (i != a && dir->table[i].seal_handed_off) segment_seal(dir, i);
  }
  // Normally only entries in front of the active one are candidates: active index 5 with
  // max_segments 3 gives a limit of 3, and active index 2 with max_segments 10 gives 2. A full
  // table has no append target to spare, so every entry may be considered.
  uint32_t limit = full ? dir->count : (a == SEGMENT_NO_ACTIVE ? dir->count : a);
  limit = std::min(limit, max_segments);
  // The floor is a single id, and everything below it counts as purged, so it must not pass a
  // reserved id. When reserved_overflow is set, the stop falls back to purged_below itself, and no
  // entry at or above that may go.
  uint64_t stop_id = dir->reserved_overflow ? dir->purged_below : lowest_reserved_at_or_above(dir, dir->purged_below);
  bool have_stop = dir->reserved_overflow || stop_id != 0;
  uint64_t through = dir->purged_through;
  uint64_t bytes = 0;
  uint32_t accepted = 0;
  for (uint32_t i = 0; i < limit; i++) {
    SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_acquire);
    // With a stop at 7 and entries 5, 6 and 8, the first two may go and 8 reports blocked,
    // although 7 itself is not in the table.
    if (have_stop && e->segment_id >= stop_id) {
      res.blocked = 1;
      break;
    }
    if (!e->not_appendable) {
      // An unsealed entry ends the scan, but it is named as blocking only if it holds records; an
      // empty one holds nothing back.
      if (n > 0) res.blocking_id = e->segment_id;
      break;
    }
    if (n == 0) break;
    // Records without a known highest sequence cannot contribute to purged_through, so the purge
    // stops here and names the segment.
    if (e->highest_seq == 0) {
      res.blocking_id = e->segment_id;
      break;
    }
    struct stat st;
    // The callback needs the file's age and size, so an entry that cannot be examined ends the
    // prefix.
    if (e->fd < 0 || fstat(e->fd, &st) != 0) break;
    SegmentPurgeCandidate cand{};
    cand.segment_id = e->segment_id;
    cand.lowest_seq = e->lowest_seq;
    cand.highest_seq = e->highest_seq;
    cand.count = n;
    cand.mtime_s = static_cast<uint64_t>(st.st_mtime);
    cand.file_bytes = static_cast<uint64_t>(st.st_size);
    cand.bounds_trusted = e->bounds_trusted;
    res.offered++;
    // A refusal ends the scan instead of skipping the entry, because one purged-below id cannot
    // describe a gap. The refused candidate is already included in offered.
    if (eligible(context, &cand) == 0) break;
    bytes += cand.file_bytes;
    // Taking the maximum keeps purged_through from moving back when a segment's highest sequence
    // is below what was recorded earlier.
    through = std::max(through, e->highest_seq.load());
    accepted++;
  }
  if (accepted == 0) {
    table_exclusive_release(dir);
    if (result) *result = res;
    return 0;
  }
  // The floor is exclusive: if the last accepted segment is 41, the new value is 42. The maximum
  // keeps an earlier, higher floor in place.
  uint64_t new_below = std::max(dir->purged_below, dir->table[accepted - 1].segment_id + 1);
  // Taken inside the exclusive table access; code that needs both must keep this order. It also
  // holds off the floor functions, which write the same manifest files.
  if (dir->floor_mutex_init) pthread_mutex_lock(&dir->floor_mutex);
  char err[256] = "";
  // The new totals are passed in while dir still has the old ones, so a failure leaves the table
  // and the counters unchanged and a later purge can start over.
  if (manifest_write(dir, new_below, through, dir->purged_segments + accepted, dir->purged_bytes + bytes, err,
                     sizeof err) != 0) {
    floor_unlock(dir);
    table_exclusive_release(dir);
    ledger_log_message(LOG_LEVEL_ERROR, "seg", "history_purge_manifest_failed",
                       "[seg] history purge: could not make the purge manifest durable (%s); nothing purged\n", err);
    res.manifest_failed = 1;
    if (result) *result = res;
    return -1;
  }
  // Updated before floor_mutex is released, because the floor functions copy these fields into
  // their own manifests. Released earlier, a floor update could write the old purged_below over
  // the new one.
  dir->purged_below = new_below;
  dir->purged_through = through;
  dir->purged_segments += accepted;
  dir->purged_bytes += bytes;
  floor_unlock(dir);
  // Stage 1 means the manifest is durable and the table untouched, stage 2 that the table is
  // closed up but the files remain, and stage 3 that the first path has been through unlink.
  if (g_segment_purge_fault_hook) g_segment_purge_fault_hook(1);

  // The paths are saved because entry_clear zeroes the entries. If the allocation fails the purge
  // still completes and the unlinking is skipped; those files lie below the durable floor and are
  // removed at the next boot.
  std::unique_ptr<char[]> paths(new (std::nothrow) char[size_t{accepted} * 320]);
  for (uint32_t i = 0; i < accepted; i++) {
    if (paths) memcpy(&paths[size_t{i} * 320], dir->table[i].path, 320);
    entry_clear(&dir->table[i]);
  }
  // Ascending order matters because entry_move needs a clear destination. With five entries and
  // two accepted, 2 moves to 0, 3 to 1 and 4 to 2, the last into the slot the first move emptied.
  for (uint32_t i = accepted; i < dir->count; i++) entry_move(&dir->table[i - accepted], &dir->table[i]);
  dir->count -= accepted;
  dir->table_full_logged.store(0);
  dir->near_cap_logged.store(0);
  if (full) {
    // A provisional index that keeps active_index within the table until a spare is activated.
    dir->active_index.store(dir->count > 0 ? dir->count - 1 : 0);
    uint32_t before = dir->count;
    // The last remaining entry is sealed or a spare; opening the next active segment finds or prepares one.
    if (ensure_spares(dir) == 0 && dir->count > before) {
      // The former count is the index of the first entry that ensure_spares added. table_full is
      // cleared only after activation succeeds; otherwise it stays set and the next purge takes
      // this branch again.
      if (activate_precreated(dir, before) == 0) {
        dir->table_full.store(0);
        ledger_log_message(LOG_LEVEL_WARN, "seg", "history_purge_append_restored",
                           "[seg] history retention freed %u segment slot(s): the query tier has an append target "
                           "again and history resumes growing\n",
                           accepted);
      }
    }
  } else if (a != SEGMENT_NO_ACTIVE) {
    // The active entry is the same one, moved down: index 5 with two purged becomes 3. The
    // subtraction cannot wrap, because limit never exceeded the active index.
    dir->active_index.store(a - accepted);
  }
  // Runs once the table and active index are final but before release, so the headroom is computed
  // from a settled table.
  publish_headroom(dir);
  table_exclusive_release(dir);
  if (g_segment_purge_fault_hook) g_segment_purge_fault_hook(2);

  if (paths) {
    for (uint32_t i = 0; i < accepted; i++) {
      const char* p = &paths[size_t{i} * 320];
      if (p[0] == '\0') continue;
      // A file that is already gone counts as success. Other failures are counted and logged but
      // do not fail the purge, since the manifest has already made it final.
      if (unlink(p) != 0 && errno != ENOENT) {
        dir->unlink_failures.fetch_add(1, std::memory_order_relaxed);
        ledger_log_message(LOG_LEVEL_WARN, "seg", "history_purge_unlink_failed",
                           "[seg] history purge: unlink %s: %s (the segment is already purged; the next boot removes "
                           "the file)\n",
                           p, strerror(errno));
      }
      if (i == 0 && g_segment_purge_fault_hook) g_segment_purge_fault_hook(3);
    }
    char first[320];
    // dirname may modify its argument, so it gets a copy of the path.
    memcpy(first, &paths[0], sizeof first);
    if (first[0] != '\0' && ledger_fsync_dir(dirname(first)) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "seg", "history_purge_dir_sync_failed",
                         "[seg] history purge: directory fsync after unlink failed (%s); the next boot removes any "
                         "resurrected segment below the floor\n",
                         strerror(errno));
    }
  }
  res.purged = accepted;
  // This is the total size of the accepted segments as measured before the purge; it is not
  // reduced when an unlink fails.
  res.bytes_freed = bytes;
  res.purged_below = new_below;
  res.purged_through = through;
  if (result) *result = res;
  return 0;
}

int segment_dir_persist_floor(SegmentDirectory* dir) {
  if (!dir || dir->path[0] == '\0') return -1;
  if (dir->floor_mutex_init) pthread_mutex_lock(&dir->floor_mutex);
  int rc = -1;
  // A manifest carries both floors, so writing one now would also state a physical floor that
  // nobody can prove. The call returns -1 instead.
  if (!dir->floor_unknown) {
    rc = manifest_write(dir, dir->purged_below, dir->purged_through, dir->purged_segments, dir->purged_bytes,
                        nullptr, 0);
  }
  floor_unlock(dir);
  return rc;
}

// Both output pointers must be valid, as they are written before dir is checked. The usual path
// takes no lock and relies on the sequence that floor_unlock maintains.
void segment_dir_floor_read(SegmentDirectory* dir, uint64_t* floor, uint64_t* position) {
  *floor = 0;
  *position = 0;
  if (dir == nullptr) return;
  // A pair is rewritten in a few stores; a reader that keeps meeting a rewrite takes the lock instead. So does one
  // whose pair is behind the live floor (a move not yet released, or a floor set without the lock): it never
  // answers a floor below one another reader of the floor has already seen.
  constexpr int OPTIMISTIC_READS = 64;
  for (int attempt = 0; attempt < OPTIMISTIC_READS; attempt++) {
    uint64_t before = dir->floor_seen_seq.load(std::memory_order_acquire);
    // An odd value means a rewrite is under way; the retry uses up one of the attempts, so the
    // loop stays bounded.
    if ((before & 1) != 0) continue;
    uint64_t f = dir->floor_seen.load(std::memory_order_relaxed);
    uint64_t p = dir->floor_seen_position.load(std::memory_order_relaxed);
    // Keeps the two relaxed loads ahead of the second sequence check. An unchanged even sequence
    // then proves that floor and position come from the same publication.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (dir->floor_seen_seq.load(std::memory_order_relaxed) != before) continue;
    // Breaks rather than retries, because a floor stored without the lock is not published until
    // someone calls floor_unlock, and spinning would not bring that about.
    if (dir->floor.load(std::memory_order_acquire) != f) break;
    *floor = f;
    *position = p;
    return;
  }
  if (dir->floor_mutex_init) pthread_mutex_lock(&dir->floor_mutex);
  *floor = dir->floor.load();
  *position = dir->floor_position;
  // Releasing this way also publishes the pair just read, so later readers can use the lock-free
  // path again.
  floor_unlock(dir);
}

// These two values have no lock-free copy, so they are read under floor_mutex to get a pair that
// belongs to one decision.
void segment_dir_floor_decision_read(SegmentDirectory* dir, uint64_t* decision_hlc, uint64_t* export_floor) {
  *decision_hlc = 0;
  *export_floor = 0;
  if (dir == nullptr) return;
  if (dir->floor_mutex_init) pthread_mutex_lock(&dir->floor_mutex);
  *decision_hlc = dir->floor_decision_time;
  *export_floor = dir->floor_export;
  floor_unlock(dir);
}

// Returns 1 when the floor moved, 0 when it was not higher or there was nothing to do, and -1 when
// it moved in memory but could not be written. The floor only rises here: with 500 in force, a
// call with 500 or 400 changes nothing.
int segment_dir_advance_history_floor(SegmentDirectory* dir, uint64_t floor, uint64_t position,
                                      uint64_t decision_time, uint64_t export_floor, int persist) {
  if (!dir || floor == 0) return 0;
  if (dir->floor_mutex_init) pthread_mutex_lock(&dir->floor_mutex);
  int rc = 1;
  if (floor <= dir->floor.load()) {
    rc = 0;
  } else {
    dir->floor_position = position;
    dir->floor_decision_time = decision_time;
    dir->floor_export = export_floor;
    // Stored before the pair is published by floor_unlock. A lock-free reader in between notices
    // that the live floor differs from its pair and waits for the lock, which also gives it the
    // matching position.
    dir->floor.store(floor, std::memory_order_release);
    if (persist) {
      // Still returns 1, since the floor applies in memory. Writing the manifest here would clear
      // floor_unknown without any proof of the physical floor.
      if (dir->floor_unknown) {
        ledger_log_message(LOG_LEVEL_WARN, "seg", "history_floor_not_persisted_unknown",
                           "[seg] history floor %llu (frame %llu) is in force but not written: the purge manifest's "
                           "physical floor is unknown; the next physical purge rewrites it\n",
                           static_cast<unsigned long long>(floor), static_cast<unsigned long long>(position));
      } else if (dir->path[0] != '\0') {
        char err[256] = "";
        if (manifest_write(dir, dir->purged_below, dir->purged_through, dir->purged_segments, dir->purged_bytes, err,
                           sizeof err) != 0) {
          ledger_log_message(LOG_LEVEL_ERROR, "seg", "history_floor_persist_failed",
                             "[seg] history floor %llu (frame %llu) is in force but could not be written to %s/%s "
                             "(%s); a restart re-derives it from the WAL frame or the snapshot, and no segment is "
                             "deleted until it is durable\n",
                             static_cast<unsigned long long>(floor), static_cast<unsigned long long>(position),
                             dir->path, HISTORY_PURGE_FILE, err);
          rc = -1;
        }
      }
    }
  }
  floor_unlock(dir);
  return rc;
}

// Completes what manifest_boot set aside, once the end of the recovered log is known. Returns 0
// when the floor was adopted or not needed, 1 when a stale floor was replaced on disk, and -1 when
// it could not be replaced and startup must be refused.
int segment_dir_reconcile_manifest_floor(SegmentDirectory* dir, uint64_t recovered_log_end) {
  if (!dir) return 0;
  if (dir->floor_mutex_init) pthread_mutex_lock(&dir->floor_mutex);
  uint64_t f = dir->manifest_floor, p = dir->manifest_floor_position, e = recovered_log_end;
  uint64_t current = dir->floor.load();
  int rc = 0;
  if (f > current) {
    // The log has to reach both the floor and the position that set it. For floor 900 set at
    // position 950, a log ending at 950 adopts it and one ending at 940 does not.
    if (e >= std::max(f, p)) {
      dir->floor_position = p;
      dir->floor_decision_time = dir->manifest_floor_decision_time;
      dir->floor_export = dir->manifest_floor_export;
      dir->floor.store(f, std::memory_order_release);
    } else {
      dir->floor_ahead_refusals.fetch_add(1, std::memory_order_relaxed);
      // Sequences above the log end will be handed out again, so purged_through must not cover
      // them. With a current floor of 500, a log end of 940 and purged_through at 1000, it drops
      // to 940; a value of 900 would stay.
      uint64_t lowered = std::max(current, e);
      if (dir->purged_through > lowered) dir->purged_through = lowered;
      ledger_log_message(LOG_LEVEL_ERROR, "seg", "history_floor_ahead_of_log",
                         "[seg] the purge manifest names history floor %llu (set at log position %llu) but the "
                         "recovered log ends at %llu: the frame that set it is not in the log (a write acknowledged "
                         "before it was durable, or a restored segments directory). Positions above %llu are about to "
                         "be reused, so that floor is NOT adopted; the floor stays at %llu (what the snapshot and the "
                         "replayed log justify) and both manifest copies are rewritten\n",
                         static_cast<unsigned long long>(f), static_cast<unsigned long long>(p),
                         static_cast<unsigned long long>(e), static_cast<unsigned long long>(e),
                         static_cast<unsigned long long>(current));
      char err[256] = "";
      bool unknown = dir->floor_unknown != 0;
      bool written = false;
      if (!unknown && dir->path[0] != '\0') {
        // Both copies must be replaced, because manifest_boot takes the higher logical floor of
        // the two and a stale copy would bring the old one back. manifest_write stores the floor
        // now in force, which is how the stale one disappears.
        written = manifest_write(dir, dir->purged_below, dir->purged_through, dir->purged_segments,
                                 dir->purged_bytes, err, sizeof err) == 0 &&
                  !dir->marker_failed;
        // manifest_write fills err only when the primary fails, so an empty err here points to the
        // second copy.
        if (err[0] == '\0' && !written) snprintf(err, sizeof err, "%s", "the second copy could not be written");
      } else if (!unknown) {
        snprintf(err, sizeof err, "%s", "no segments directory");
      }
      if (written) {
        rc = 1;
      } else {
        ledger_log_message(
            LOG_LEVEL_ERROR, "seg", "history_floor_manifest_rewrite_failed",
            "[seg] could not durably replace the purge manifest's stale floor %llu (%s): %s. Refusing to start -- a "
            "later boot would adopt it once the log grows past position %llu. With the node stopped run `obrictl "
            "history-floor-clear --data-dir <data dir> --segments-dir %s --snapshot-dir <snapshot dir>` (clears only "
            "the logical floor in %s and %s; the physical floor is kept, or stays unknown) and start again -- see "
            "the runbook entry history_floor_manifest_rewrite_failed\n",
            static_cast<unsigned long long>(f), unknown ? "physical floor unknown" : err,
            unknown ? "rewriting would claim a physical floor this node cannot prove" : "a copy could not be written",
            static_cast<unsigned long long>(p), dir->path, HISTORY_PURGE_FILE,
            dir->marker_path[0] ? dir->marker_path : "(no copy)");
        rc = -1;
      }
    }
  }
  // The values set aside at boot are used once. After this a second call finds 0, which is never
  // above the current floor, and does nothing.
  dir->manifest_floor = dir->manifest_floor_position = 0;
  dir->manifest_floor_decision_time = dir->manifest_floor_export = 0;
  floor_unlock(dir);
  return rc;
}

// Handles one manifest file, so each copy needs its own call. Returns 1 when cleared, 0 when the
// file is missing or has no floor to clear, -1 for a null path or an invalid manifest, and -2 when
// the rewrite fails.
int segment_manifest_clear_logical_floor(const char* manifest_path_in, uint64_t* old_floor_out) {
  if (!manifest_path_in) return -1;
  HistoryPurgeManifest m{};
  int rc = manifest_read_one(manifest_path_in, &m);
  if (rc == 0) return 0;
  if (rc < 0) return -1;
  if (m.floor == 0 && m.floor_position == 0) return 0;
  // Set before the write, so the old floor is reported for -2 as well as for 1; in the other cases
  // the output is left alone.
  if (old_floor_out) *old_floor_out = m.floor;
  // Only the four logical fields are reset. Version, physical floor, totals and the written time
  // are carried over as they were read.
  m.floor = m.floor_position = m.floor_decision_time = m.floor_export = 0;
  uint8_t buf[HISTORY_PURGE_MANIFEST_BYTES];
  history_purge_manifest_encode(&m, buf);
  return manifest_write_at(manifest_path_in, buf) == 0 ? 1 : -2;
}
