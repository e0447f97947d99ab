// The emit certificate, the emitter-hole marker and the segment mark: small text files that tell a later boot how
// far the history segments can be trusted, and the in-memory caps on how far records count as complete.
// Invariant: whole-file writes go through durable_small_file (temporary, sync, rename, directory sync); a hole is
// one appended line followed by a sync; the hole list in memory changes only under the gap mutex (record_gaps.mutex).
// Called by boot recovery, the query-record emitter, the checkpoint writers, install-gap fills and query reads.
#include "apply/ledger_emit_cert.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apply/ledger_query_emit.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"
#include "store/ledger_segment.h"

namespace {

constexpr const char* COMPONENT = "apply";
constexpr size_t PATH_MAX_LEN = 1024;
// With a low end of 1 this makes a hole of all sequences a read can ask for. It stays one below
// UINT64_MAX, which emit_cert_read returns for "no certificate".
constexpr uint64_t HOLE_EVERYTHING_HI = UINT64_MAX - 1;

// Per thread: the note belongs to the record this thread is writing.
thread_local int t_record_gap_note = 0;

// A result as long as the buffer was cut short to fit the terminator. It counts as a failure,
// because a truncated path would name some other file.
int file_in(char* out, size_t size, const char* dir, const char* name) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && size_t(n) < size ? 0 : -1;
}

int segments_file(LedgerEngine* engine, const char* name, char* out, size_t size) {
  if (engine == nullptr) return -1;
  char dir[512];
  // Here 0 is the failure value, the reverse of file_in and of this function's own result.
  if (ledger_config_segments_dir(&engine->config, dir, sizeof dir) == 0) return -1;
  return file_in(out, size, dir, name);
}

// Syncing a file does not make its directory entry durable, so a name just created or unlinked is
// certain to survive a crash only after this.
int sync_parent(const char* path) {
  char dir[PATH_MAX_LEN];
  ledger_parent_dir(path, dir, sizeof dir);
  return ledger_fsync_dir(dir);
}

// Any stat failure reads as absent. For emit_hole_marker_append that errs on the harmless side:
// the cost is one more directory sync.
bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

// The replacement is atomic, so a reader or a later boot finds the old content or the new, not a
// mixture. Callers print strerror, so errno is also set for the bad path here and the overlong
// path below, where no system call has failed.
int durable_small_file(const char* path, const void* data, size_t len) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  RegistryReplaceResult rc = registry_durable_replace(path, static_cast<const uint8_t*>(data), len, nullptr, 0, 0600,
                                                      METADATA_FAULT_SITE_OTHER);
  if (rc == REGISTRY_REPLACE_PATH_TOO_LONG) errno = ENAMETOOLONG;
  return rc == REGISTRY_REPLACE_OK ? 0 : -1;
}

int emit_cert_path(LedgerEngine* engine, char* out, size_t size) {
  return segments_file(engine, "emit_cert", out, size);
}
int emit_hole_path(LedgerEngine* engine, char* out, size_t size) {
  return segments_file(engine, "emit_hole.marker", out, size);
}
// Unlike the certificate and the hole marker, the mark is placed by the snapshot or data directory
// setting, not by the segments directory, so that the segments can be checked against something
// kept apart from them.
int segment_mark_path(LedgerEngine* engine, char* out, size_t size) {
  if (engine == nullptr) return -1;
  const NodeConfig* c = &engine->config;
  return file_in(out, size, c->snapshot_dir[0] != '\0' ? c->snapshot_dir : c->data_dir, "segment_highwater");
}

// ---------------------------------------------------------------------------------------------------------------
// The certificate.

uint64_t emit_cert_read(LedgerEngine* engine) {
  char path[PATH_MAX_LEN];
  // Each failure gives UINT64_MAX, a start above any real sequence, so a missing or unreadable
  // certificate vouches for nothing.
  if (emit_cert_path(engine, path, sizeof path) != 0) return UINT64_MAX;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return UINT64_MAX;
  unsigned long long seq = 0;
  int n = fscanf(f, "obridb-emit-cert v4 %llu", &seq);
  fclose(f);
  // The version is part of the matched text, so a line of another version converts no number and
  // counts as no certificate. Zero is rejected because sequences start at 1.
  return n == 1 && seq != 0 ? uint64_t(seq) : UINT64_MAX;
}

int emit_cert_write(LedgerEngine* engine, uint64_t seq) {
  char path[PATH_MAX_LEN];
  if (emit_cert_path(engine, path, sizeof path) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char line[64];
  int n = snprintf(line, sizeof line, "obridb-emit-cert v4 %llu\n", (unsigned long long)seq);
  // The line is at most 41 characters (20 of text, 20 digits, a newline), so n stays within the
  // buffer.
  return durable_small_file(path, line, size_t(n));
}

// Works in a fixed order: sync the segments, make sure a mark exists, and only then write the
// certificate. A crash in between can leave synced segments without a certificate, but not a new
// certificate without the sync and mark behind it. Once the certificate is revoked, nothing is
// issued.
void emit_cert_extend(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || engine->emit_cert->revoked.load() != 0) return;
  uint64_t rc = emit_cert_read(engine);
  if (engine->segments != nullptr && segment_dir_sync_records(engine->segments) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_cert_not_issued",
                       "[recovery] the segments could not be synced; no emit certificate is issued, so a dedup "
                       "rebuild from segments refuses\n");
    return;
  }
  SegmentMark* mark = static_cast<SegmentMark*>(calloc(1, sizeof(SegmentMark)));
  // Only the presence of a readable mark matters, so its content is dropped at once. A failed
  // allocation is handled like a missing mark and goes through segment_mark_raise.
  bool have_mark = mark != nullptr && segment_mark_read(engine, mark) == 0;
  free(mark);
  if (!have_mark) {
    uint64_t high = 0;
    if (segment_mark_raise(engine, &high) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_cert_write_failed",
                         "[recovery] could not record the segment mark; no emit certificate is issued, so a dedup "
                         "rebuild from segments refuses\n");
      return;
    }
    engine->emit_cert->segment_high_water.store(high);
  }
  // 0 and 1 both mean from the very beginning; the file must hold 1, since emit_cert_read rejects
  // 0.
  uint64_t n = seq == 0 ? 1 : seq;
  // The certified start only moves down. With 500 on disk, a call with 200 rewrites it to 200,
  // while a call with 800 leaves the file alone and just marks the certificate as issued.
  if (rc == UINT64_MAX || n < rc) {
    if (emit_cert_write(engine, n) == 0) {
      engine->emit_cert->issued.store(1);
      // A start of 1 covers the whole history, so only a partial certificate is worth a warning.
      if (seq >= 2) {
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_cert_partial",
                           "[recovery] segments are certified to hold every committed record only from seq %llu%s: "
                           "nothing proves the range below it has no emitter hole (an older binary may have booted "
                           "past one, or segments were lost), so a dedup rebuild from segments will refuse rather "
                           "than claim genesis\n",
                           (unsigned long long)n, rc == UINT64_MAX ? " (a new certificate)" : "");
      }
    } else {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_cert_write_failed",
                         "[recovery] could not write the emit certificate (from seq %llu); a dedup rebuild from "
                         "segments stays refused until one lands\n",
                         (unsigned long long)n);
      // The earlier certificate with its higher start was read at the top of this call and is
      // still true, so it keeps counting as issued although the lower start could not be recorded.
      if (rc != UINT64_MAX) engine->emit_cert->issued.store(1);
    }
    return;
  }
  engine->emit_cert->issued.store(1);
}

// Unlike engine_emit_cert_revoke this leaves revoked unset, so emit_cert_extend can issue a new
// certificate later in the same run.
int emit_cert_withdraw(LedgerEngine* engine, const char* reason) {
  char path[PATH_MAX_LEN];
  if (emit_cert_path(engine, path, sizeof path) != 0) return -1;
  int rc = 0;
  // A certificate that was not there is already withdrawn, so ENOENT is success.
  if (unlink(path) != 0 && errno != ENOENT) rc = -1;
  // Without the directory sync a power loss could bring the unlinked certificate back. issued is
  // cleared below even when this fails, and the caller learns of the failure from the return
  // value.
  if (rc == 0 && sync_parent(path) != 0) rc = -1;
  engine->emit_cert->issued.store(0);
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "emit_cert_withdrawn",
                     "[recovery] the emit certificate is withdrawn: %s. This boot re-proves only what the WAL still "
                     "holds; a dedup rebuild from segments refuses below it\n",
                     reason != nullptr ? reason : "");
  return rc;
}

void engine_emit_cert_revoke(LedgerEngine* engine) {
  // The exchange lets exactly one caller through, so repeated or concurrent failures unlink and
  // log once. Setting the flag before the unlink also means an emit_cert_extend that starts
  // afterwards returns without writing a new file.
  if (engine == nullptr || engine->emit_cert->revoked.exchange(1) != 0) return;
  engine->emit_cert->issued.store(0);
  char path[PATH_MAX_LEN];
  if (emit_cert_path(engine, path, sizeof path) == 0 && unlink(path) == 0) (void)sync_parent(path);
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "emit_cert_revoked",
                     "[qemit] a query record could not be written to segments; the emit certificate is withdrawn, "
                     "so a dedup rebuild from segments will refuse from now on rather than claim a history with a "
                     "hole in it\n");
}

void engine_emit_through_cap(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return;
  // The cap is stored one higher so that 0 can mean no cap: seq 100 is kept as 101, and
  // segment_mark_raise subtracts the 1 again.
  uint64_t want = seq + 1;
  uint64_t cur = engine->emit_cert->emit_through_cap.load();
  // The cap only goes down. After 101, a call for seq 80 stores 81 and a call for seq 120 changes
  // nothing. A failed exchange reloads cur, so the loop also ends when another thread has set a
  // cap at least as low.
  while ((cur == 0 || cur > want) && !engine->emit_cert->emit_through_cap.compare_exchange_weak(cur, want)) {
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The segment mark.

int segment_mark_read(LedgerEngine* engine, SegmentMark* mark) {
  char path[PATH_MAX_LEN];
  if (mark == nullptr || segment_mark_path(engine, path, sizeof path) != 0) return -1;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[201];
  int rc = -1;
  if (fgets(line, sizeof line, f) != nullptr) {
    unsigned long long h = 0, id = 0, d = 0;
    unsigned count = 0;
    bool parsed = sscanf(line, "obridb-segment-mark v4 %llu %llu %u %llu", &h, &id, &count, &d) == 4;
    if (!parsed) {
      // A v4 match that stopped partway may have left values behind, so the field v3 lacks is set
      // back to 0 before the older form is tried.
      d = 0;
      parsed = sscanf(line, "obridb-segment-mark v3 %llu %llu %u", &h, &id, &count) == 3;
    }
    // These are filled in before the line is known to be valid, so a caller must not use the mark
    // when the result is -1.
    mark->highest_record_seq = h;
    mark->highest_segment_id = id;
    mark->complete_through = d;
    mark->count = count;
    // The version is kept so that segment_mark_raise rewrites a v3 mark as v4 even when no figure
    // in it has changed.
    mark->version = d == 0 && strncmp(line, "obridb-segment-mark v3 ", 23) == 0 ? 3 : 4;
    // The count comes from the file and must be checked against the array size before it drives
    // the loop.
    if (parsed && count <= SEGMENT_MARK_MAX_IDS) {
      rc = 0;
      for (uint32_t i = 0; i < count; i++) {
        unsigned long long v = 0;
        if (fscanf(f, "%llu", &v) != 1) {
          // A list shorter than its count rejects the whole mark; a partial list would hide
          // segments that ought to be there.
          rc = -1;
          break;
        }
        mark->ids[i] = v;
      }
    }
  }
  fclose(f);
  return rc;
}

int segment_mark_write(LedgerEngine* engine, const SegmentMark* mark) {
  char path[PATH_MAX_LEN];
  // The bound is the one segment_mark_read enforces, so a mark that could not be read back is not
  // written.
  if (mark == nullptr || mark->count > SEGMENT_MARK_MAX_IDS || segment_mark_path(engine, path, sizeof path) != 0) {
    return -1;
  }
  std::string text;
  try {
    char line[160];
    snprintf(line, sizeof line, "obridb-segment-mark v4 %llu %llu %u %llu\n",
             (unsigned long long)mark->highest_record_seq, (unsigned long long)mark->highest_segment_id, mark->count,
             (unsigned long long)mark->complete_through);
    // Each id takes at most 20 digits and a newline, so this one reservation holds the whole text.
    text.reserve(128 + 22 * size_t(mark->count));
    text += line;
    for (uint32_t i = 0; i < mark->count; i++) {
      snprintf(line, sizeof line, "%llu\n", (unsigned long long)mark->ids[i]);
      text += line;
    }
  } catch (...) {
    // An allocation failure leaves as an ordinary error with errno set, since callers test the
    // return value and do not catch.
    errno = ENOMEM;
    return -1;
  }
  return durable_small_file(path, text.data(), text.size());
}

uint64_t engine_segment_record_max_seq(LedgerEngine* engine) {
  SegmentDirectory* dir = engine != nullptr ? engine->segments : nullptr;
  if (dir == nullptr || dir->table == nullptr) return 0;
  // A segment left active by a kill carries no maximum in its header: the boot derived its ascending prefix, and
  // whatever follows that prefix is read back.
  struct Tail {
    uint64_t id;
    uint32_t from, count;
  };
  // The ranges to read back are only noted under the read lock; the reads happen after it is
  // released, so other users of the table do not wait for them.
  std::vector<Tail> uncached;
  uint64_t max = 0;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry& s = dir->table[i];
    uint32_t n = s.count.load();
    if (n == 0) continue;
    // A non-zero value is the segment's own maximum and settles it; 0 means none is recorded and
    // the prefix and tail must be used.
    if (s.highest_seq != 0) {
      max = std::max(max, s.highest_seq.load());
    } else {
      // The prefix is held to the record count. With 10 records and a prefix of 7, prefix_max
      // answers for slots 1 to 7 and slots 8 to 10 are read back.
      uint32_t prefix = std::min(s.running_prefix, n);
      if (prefix != 0) max = std::max(max, s.prefix_max);
      if (prefix < n) uncached.push_back(Tail{s.segment_id, prefix + 1, n});
    }
  }
  segment_dir_read_unlock(dir);
  for (const Tail& t : uncached) {
    // Slots are numbered from 1, so the end is inclusive.
    for (uint32_t slot = t.from; slot <= t.count; slot++) {
      TxnSegmentRecord r;
      // A record that does not read back cleanly adds nothing to the maximum.
      if (segment_read_record(dir, t.id, slot, &r) == SEGMENT_READ_OK) max = std::max(max, txn_record_batch_seq(&r));
    }
  }
  return max;
}

// Fixes how far records are complete, collects the segment ids and the highest record, syncs the
// segments, then merges all this into the mark on disk. The highest record, highest id and
// completeness only rise, except that a revoked certificate sets completeness to 0. A result of 0
// means both the sync and any needed write succeeded.
int segment_mark_raise(LedgerEngine* engine, uint64_t* out_high_water) {
  if (engine == nullptr) return -1;
  EmitCertState* st = engine->emit_cert;
  // e is the emitter's cursor and d the sequence through which records are complete. Both stay 0
  // while the emitter is inactive, so the mark then claims no completeness beyond what it already
  // held.
  uint64_t e = 0, d = 0;
  if (engine_query_emit_active(engine) != 0) {
    e = engine_query_emit_cursor(engine);
    if (st->revoked.load() == 0) {
      // Taken before the sync further down, so that the sync comes after the records d vouches
      // for.
      d = engine_install_gap_records_complete_through(engine, e);
      uint64_t cap = st->emit_through_cap.load();
      // Both caps are stored one above the last complete sequence, and the lowest limit wins: a
      // cursor of 900 with a cap of 501 gives 500.
      if (cap != 0) d = std::min(d, cap - 1);
      uint64_t icap = st->install_emit_cap.load();
      if (icap != 0) d = std::min(d, icap - 1);
    } else {
      // After a revocation the cursor proves nothing, so the high water reported below rests only
      // on records found in the segments.
      e = 0;
    }
  }
  // One zeroed block holds both marks, the new one and the one read from disk, so freeing fresh
  // releases both and old must not be freed by itself.
  SegmentMark* fresh = static_cast<SegmentMark*>(calloc(2, sizeof(SegmentMark)));
  if (fresh == nullptr) return -1;
  SegmentMark* old = fresh + 1;
  SegmentDirectory* dir = engine->segments;
  if (dir != nullptr && dir->table != nullptr) {
    segment_dir_read_lock(dir);
    fresh->highest_segment_id = dir->highest_id_seen;
    for (uint32_t i = 0; i < dir->count && fresh->count < SEGMENT_MARK_MAX_IDS; i++) {
      const SegmentEntry& s = dir->table[i];
      fresh->highest_segment_id = std::max(fresh->highest_segment_id, s.segment_id);
      // Only segments that hold records are listed, because the loss of an empty one loses no
      // history. An empty one still counts towards the highest id.
      if (s.count.load() != 0) fresh->ids[fresh->count++] = s.segment_id;
    }
    segment_dir_read_unlock(dir);
  }
  // Called after the unlock because this function takes the directory's read lock itself.
  fresh->highest_record_seq = engine_segment_record_max_seq(engine);
  fresh->complete_through = d;
  // The sync must succeed before the mark is written; otherwise a crash could leave a mark that
  // names records the disk never received, and the next boot would see them as lost.
  if (dir != nullptr && segment_dir_sync_records(dir) != 0) {
    free(fresh);
    return -1;
  }
  // Set before the mark is written, so the value may be used only when the function returns 0.
  if (out_high_water != nullptr) *out_high_water = std::max(fresh->highest_record_seq, e);
  int rc = 0;
  if (segment_mark_read(engine, old) != 0) {
    rc = segment_mark_write(engine, fresh);
  } else {
    SegmentMark* m = old;
    bool changed = m->version != 4;
    if (fresh->highest_record_seq > m->highest_record_seq) {
      m->highest_record_seq = fresh->highest_record_seq;
      changed = true;
    }
    if (fresh->highest_segment_id > m->highest_segment_id) {
      m->highest_segment_id = fresh->highest_segment_id;
      changed = true;
    }
    // A revoked certificate is the one case in which a figure in the mark is lowered.
    if (st->revoked.load() != 0) {
      if (m->complete_through != 0) changed = true;
      m->complete_through = 0;
    } else if (d > m->complete_through) {
      m->complete_through = d;
      changed = true;
    }
    uint64_t purged_below = dir != nullptr ? segment_dir_purged_below_id(dir) : 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m->count; i++) {
      // Segments below the purge floor were removed on purpose and must leave the list, or a later
      // check would take them for missing. With ids 3, 5 and 8 and a floor of 5, only 3 is
      // dropped.
      if (m->ids[i] < purged_below) {
        changed = true;
        continue;
      }
      m->ids[kept++] = m->ids[i];
    }
    m->count = kept;
    // Ids already listed stay in place and new ones are appended until the list is full.
    for (uint32_t i = 0; i < fresh->count && m->count < SEGMENT_MARK_MAX_IDS; i++) {
      if (std::find(m->ids, m->ids + m->count, fresh->ids[i]) != m->ids + m->count) continue;
      m->ids[m->count++] = fresh->ids[i];
      changed = true;
    }
    // An unchanged mark is left alone, which spares a file replacement on each call that finds
    // nothing new.
    if (changed) rc = segment_mark_write(engine, m);
  }
  free(fresh);
  return rc;
}

void segment_highwater_publish(LedgerEngine* engine) {
  // A log configured with two or more lanes keeps no mark through this path.
  if (engine == nullptr || engine->config.wal_lane_count >= 2) return;
  uint64_t high = 0;
  if (segment_mark_raise(engine, &high) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "segment_highwater_write_failed",
                       "[checkpoint] could not sync the segments or record their mark; the emit certificate is "
                       "revoked so WAL reclaim does not wait on it\n");
    // The flag is checked first, although engine_emit_cert_revoke also tolerates a repeated call.
    if (engine->emit_cert->revoked.load() == 0) engine_emit_cert_revoke(engine);
    return;
  }
  uint64_t cur = engine->emit_cert->segment_high_water.load();
  // Raises the shared value only; if another thread has published a higher one, the loop ends and
  // that one stays.
  while (high > cur && !engine->emit_cert->segment_high_water.compare_exchange_weak(cur, high)) {
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Emitter holes.

int emit_hole_marker_append(LedgerEngine* engine, uint64_t lo, uint64_t hi, const char* reason, char* error_text,
                            size_t error_size) {
  char path[PATH_MAX_LEN];
  if (emit_hole_path(engine, path, sizeof path) != 0) {
    if (error_text != nullptr && error_size != 0) snprintf(error_text, error_size, "emit_hole.marker path too long");
    return -1;
  }
  // Must be asked before the open, which creates the file. Only a new name needs the directory
  // sync below; appending to an existing marker needs just the file sync.
  bool existed = file_exists(path);
  char line[64];
  int n = snprintf(line, sizeof line, "%llu %llu\n", (unsigned long long)lo, (unsigned long long)hi);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int rc = fd < 0 ? -1 : 0;
  if (rc == 0 && ledger_write_full(fd, line, size_t(n)) != 0) rc = -1;
  if (rc == 0 && ledger_sync_fd(fd, LEDGER_SYNC_FSYNC) != 0) rc = -1;
  // Kept because close and the later calls may change errno, while the refusal text and the caller
  // need the first cause.
  int saved = errno;
  if (fd >= 0) close(fd);
  if (rc == 0 && !existed && sync_parent(path) != 0) {
    rc = -1;
    saved = errno;
  }
  if (rc == 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "segment_emit_hole",
                       "[recovery] seq %llu..%llu has no segment records and they cannot be written (%s); recorded "
                       "in %s. Segments no longer prove the committed history from genesis: a dedup rebuild from "
                       "them will refuse. Derived query reads for that range are incomplete too\n",
                       (unsigned long long)lo, (unsigned long long)hi, reason != nullptr ? reason : "", path);
    return 0;
  }
  if (error_text != nullptr && error_size != 0) {
    snprintf(error_text, error_size,
             "seq %llu..%llu has no segment records and they cannot be written (%s), and recording that in %s failed "
             "(%s); refusing to start rather than let a later dedup rebuild from segments claim identities it "
             "cannot restore",
             (unsigned long long)lo, (unsigned long long)hi, reason != nullptr ? reason : "", path, strerror(saved));
  }
  errno = saved;
  return -1;
}

int emit_hole_rewrite(LedgerEngine* engine, const uint64_t* lows, const uint64_t* highs, uint32_t count) {
  char path[PATH_MAX_LEN];
  if (emit_hole_path(engine, path, sizeof path) != 0) return -1;
  // With no holes left the file itself goes, since its mere presence signals that holes exist. A
  // marker already absent is fine, and the directory is synced either way.
  if (count == 0) {
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    return sync_parent(path) == 0 ? 0 : -1;
  }
  std::string text;
  for (uint32_t i = 0; i < count; i++) {
    char line[64];
    snprintf(line, sizeof line, "%llu %llu\n", (unsigned long long)lows[i], (unsigned long long)highs[i]);
    text += line;
  }
  return durable_small_file(path, text.data(), text.size());
}

int engine_emit_hole_load(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  EmitCertState* st = engine->emit_cert;
  // Held to the end, so the arrays, their count and a possible rewrite of the marker change as one
  // step for others that take the mutex.
  std::lock_guard<std::mutex> hold(engine->record_gaps.mutex);
  st->hole_count.store(0);
  char path[PATH_MAX_LEN];
  if (emit_hole_path(engine, path, sizeof path) != 0) return -1;
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    // No marker is the normal state and means no holes. Any other open failure means holes may
    // exist but are unknown, so a single range covering everything is recorded and reads are
    // refused.
    if (errno == ENOENT) return 0;
    st->hole_lo[0] = 1;
    st->hole_hi[0] = HOLE_EVERYTHING_HI;
    st->hole_count.store(1);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "emit_hole_marker_unreadable",
                       "[recovery] %s exists but cannot be read (%s): every history, list and search read refuses "
                       "QUERY_UNAVAILABLE until it can\n",
                       path, strerror(errno));
    return -1;
  }
  st->marker_present = 1;
  SegmentDirectory* dir = engine->segments;
  // 0 stands for no usable purge floor and turns off the dropping of ranges below.
  uint64_t floor = dir != nullptr && dir->floor_unknown == 0 ? segment_dir_purged_through_seq(dir) : 0;
  uint32_t kept = 0, total = 0, dropped = 0;
  unsigned long long lo = 0, hi = 0;
  while (fscanf(f, "%llu %llu", &lo, &hi) == 2) {
    if (lo == 0 || hi < lo) continue;
    total++;
    // Only a range that lies wholly at or below the floor is dropped: with a floor of 100, 40..100
    // goes and 90..120 is kept whole.
    if (floor != 0 && hi <= floor) {
      dropped++;
      continue;
    }
    if (kept < EMIT_HOLE_MAX) {
      st->hole_lo[kept] = lo;
      st->hole_hi[kept] = hi;
      kept++;
    } else {
      // When the list is full, further ranges widen the last slot. 50..60 followed by 80..90
      // becomes 50..90: the list may then report too much as missing, but not too little.
      st->hole_lo[EMIT_HOLE_MAX - 1] = std::min<uint64_t>(st->hole_lo[EMIT_HOLE_MAX - 1], lo);
      st->hole_hi[EMIT_HOLE_MAX - 1] = std::max<uint64_t>(st->hole_hi[EMIT_HOLE_MAX - 1], hi);
    }
  }
  fclose(f);
  // If the rewrite fails, the old lines stay on disk and the next load drops them again; the list
  // in memory is already without them.
  if (dropped != 0 && emit_hole_rewrite(engine, st->hole_lo, st->hole_hi, kept) == 0) {
    if (kept == 0) st->marker_present = 0;
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_hole_purged",
                       "[recovery] %u of %u emitter-hole range(s) in %s lie at or below the history purge floor %llu: "
                       "dropped%s\n",
                       dropped, total, path, (unsigned long long)floor, kept == 0 ? ", and the marker with them" : "");
  }
  st->hole_count.store(int32_t(kept));
  return 0;
}

int engine_emit_hole_clear(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  if (engine == nullptr || hi < lo) return 0;
  EmitCertState* st = engine->emit_cert;
  std::lock_guard<std::mutex> hold(engine->record_gaps.mutex);
  uint32_t n = uint32_t(st->hole_count.load());
  if (n == 0) return 0;
  // One slot more than the list holds, because cutting the middle out of a range leaves two
  // pieces.
  uint64_t nl[EMIT_HOLE_MAX + 1], nh[EMIT_HOLE_MAX + 1];
  uint32_t m = 0;
  bool overlapped = false;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t a = st->hole_lo[i], b = st->hole_hi[i];
    // No sequence in common with the cleared range, so the hole is carried over unchanged.
    if (b < lo || a > hi) {
      nl[m] = a;
      nh[m++] = b;
      continue;
    }
    overlapped = true;
    // What sticks out on either side remains a hole: clearing 20..30 from 10..50 leaves 10..19
    // here and 31..50 from the test below.
    if (a < lo) {
      nl[m] = a;
      nh[m++] = lo - 1;
    }
    if (b > hi) {
      nl[m] = hi + 1;
      nh[m++] = b;
    }
  }
  // Nothing changed, so the marker file is not rewritten.
  if (!overlapped) return 0;
  if (m > EMIT_HOLE_MAX) {
    // Sort by low end and merge the two neighbours with the smallest gap, never across the range just cleared.
    uint32_t order[EMIT_HOLE_MAX + 1];
    for (uint32_t i = 0; i < m; i++)
      order[i] = i;
    std::sort(order, order + m, [&](uint32_t a, uint32_t b) { return nl[a] < nl[b]; });
    uint64_t sl[EMIT_HOLE_MAX + 1], sh[EMIT_HOLE_MAX + 1];
    for (uint32_t i = 0; i < m; i++) {
      sl[i] = nl[order[i]];
      sh[i] = nh[order[i]];
    }
    uint32_t best = UINT32_MAX;
    uint64_t best_gap = UINT64_MAX;
    for (uint32_t i = 0; i + 1 < m; i++) {
      if (sh[i] < lo && sl[i + 1] > hi) continue;  // the cleared range lies between them
      uint64_t gap = sl[i + 1] - sh[i];
      if (gap < best_gap) {
        best_gap = gap;
        best = i;
      }
    }
    if (best == UINT32_MAX) best = 0;
    // The merged range also takes in the sequences between the two, which makes some complete ones
    // count as missing; choosing the smallest gap keeps that number low.
    sh[best] = std::max(sh[best], sh[best + 1]);
    for (uint32_t i = best + 1; i + 1 < m; i++) {
      sl[i] = sl[i + 1];
      sh[i] = sh[i + 1];
    }
    m--;
    memcpy(nl, sl, sizeof(uint64_t) * m);
    memcpy(nh, sh, sizeof(uint64_t) * m);
  }
  // The file is changed first and memory only after it succeeds, so on failure the old holes stay
  // in force for reads.
  int rc = emit_hole_rewrite(engine, nl, nh, m);
  if (rc != 0) return rc;
  memcpy(st->hole_lo, nl, sizeof(uint64_t) * m);
  memcpy(st->hole_hi, nh, sizeof(uint64_t) * m);
  st->hole_count.store(int32_t(m));
  if (m == 0) st->marker_present = 0;
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_hole_filled",
                     "[join] committed seqs %llu..%llu now have their records: no longer an emitter hole (%u range(s) "
                     "left%s)\n",
                     (unsigned long long)lo, (unsigned long long)hi, m, m == 0 ? ", emit_hole.marker removed" : "");
  return 0;
}

int engine_emit_hole_hits(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  if (engine == nullptr || hi < lo) return 0;
  EmitCertState* st = engine->emit_cert;
  // A look without the lock, so that reads on a node without holes do not contend for the mutex;
  // the count is loaded again under the lock below.
  if (st->hole_count.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(engine->record_gaps.mutex);
  SegmentDirectory* dir = engine->segments;
  uint64_t floor = dir != nullptr && dir->floor_unknown == 0 ? segment_dir_purged_through_seq(dir) : 0;
  uint32_t n = uint32_t(st->hole_count.load());
  for (uint32_t i = 0; i < n; i++) {
    // Sequences at or below the purge floor no longer count as a hole. With a floor of 100, a hole
    // 90..120 is tested as 101..120, so a read of 95..100 does not hit it.
    uint64_t a = std::max(st->hole_lo[i], floor + 1), b = st->hole_hi[i];
    if (b < a) continue;
    if (a <= hi && b >= lo) {
      // Leaves a note for the calling thread, which can collect it later through
      // engine_record_gap_note_take.
      t_record_gap_note = 1;
      return 1;
    }
  }
  return 0;
}

void engine_record_gap_note_set() { t_record_gap_note = 1; }

void engine_record_gap_note_reset() { t_record_gap_note = 0; }

// Reads and clears in one go, so one note is reported once and does not carry over to the thread's
// next record.
int engine_record_gap_note_take() {
  int v = t_record_gap_note;
  t_record_gap_note = 0;
  return v;
}

uint64_t engine_install_gap_records_complete_through(LedgerEngine* engine, uint64_t x) {
  if (engine == nullptr) return x;
  uint64_t h = engine->latches.replay_hole_seq.load();
  // 0 means that replay left no hole, and x is returned as it came.
  if (h == 0) return x;
  uint64_t applied = engine->applied.applied_seq.load();
  // Completeness ends just before the hole and cannot pass what has been applied: x 900, a hole at
  // 600 and applied 550 give 550.
  return std::min(std::min(x, h - 1), applied);
}
