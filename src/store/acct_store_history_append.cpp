// History append (once per positioned event: events the log already holds are skipped), the account
// history reads served to clients, and the walks over frame-seq ranges for joining peers.
// Invariant: an append returns 0 only after its records are synced; before writing it cuts any torn tail
// back to the last whole record, so a record never follows a torn one.
// Callers: the engine's account operations (appends, reads), replication (walks), the older-log replay.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "store/acct_store.h"
#include "store/acct_store_internal.h"

namespace {

// Sets errno for a missing directory name, so the caller's log line built from strerror has a
// cause to show.
int sync_dir(const char* dir) {
  if (!dir || dir[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  return ledger_fsync_dir(dir);
}

// Tells whether a position could already be in the log. Against a maximum of (7,2), (7,2) and
// (6,9) need a lookup while (7,3) is surely new, which spares ordinary appends from reading the
// log.
bool pos_at_or_below(const AccountHistoryPosition& p, const AccountHistoryPosition& max) {
  if (p.frame_seq != max.frame_seq) return p.frame_seq < max.frame_seq;
  return p.event_index <= max.event_index;
}

// Does the append with the store's lock held by the caller. In order: refresh the index, cut a
// torn end, encode the events not yet held, ask the cut gate, write and sync, and only then note
// the records in the index.
int append_locked(AcctStore* store, const char* path, const AccountHistoryEvent* events,
                  const AccountHistoryPosition* positions, uint32_t n) {
  const char* dir = store->dir;
  if (acct_store_mkdir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", path,
                       strerror(errno));
    return -1;
  }
  struct stat st;
  // Taken before the open below creates the file, because afterwards nothing would show that the
  // directory entry is new.
  int missing = (stat(path, &st) != 0 && errno == ENOENT);
  HistoryLogIndex* ix = hidx_get_locked(store);
  if (!ix) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_index_failed",
                       "[acct_store] cannot index %s to append to it\n", path);
    return -1;
  }
  // The refreshed index ends at the last whole record, so any bytes beyond it are an unfinished
  // append. The cut is synced before anything is written after it.
  if (!missing && stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) > ix->indexed_end) {
    unsigned long long torn = static_cast<unsigned long long>(st.st_size) - ix->indexed_end;
    int wfd = open(path, O_WRONLY | O_CLOEXEC);
    if (wfd < 0 || ftruncate(wfd, static_cast<off_t>(ix->indexed_end)) != 0 ||
        ledger_sync_fd(wfd, LEDGER_SYNC_FDATASYNC) != 0) {
      int err = errno;
      if (wfd >= 0) close(wfd);
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_torn_tail",
                         "[acct_store] %s ends in %llu byte(s) of a torn record that could not be cut off (%s); "
                         "not appending after it\n",
                         path, torn, strerror(err));
      return -1;
    }
    close(wfd);
    ledger_log_message(LOG_LEVEL_WARN, "storage", "history_torn_tail_truncated",
                       "[acct_store] %s ended in %llu byte(s) of a torn record (an append cut short): cut off "
                       "before appending\n",
                       path, torn);
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", path, strerror(err));
    return -1;
  }
  std::vector<uint8_t> out;
  std::vector<uint32_t> sizes;
  // An exception leaving this function would skip the unlock in the caller, so a failed allocation
  // is turned into -1.
  try {
    out.resize(static_cast<size_t>(n) * ACCT_HIST_RECORD_V3_SEALED);
    sizes.resize(n);
  } catch (...) {
    close(fd);
    return -1;
  }
  size_t len = 0;
  uint32_t skipped = 0;
  for (uint32_t i = 0; i < n; i++) {
    const AccountHistoryPosition* pos = positions ? &positions[i] : nullptr;
    // Only positioned events can be recognised as already logged. An event with no position, or
    // with frame_seq 0, is written each time it is passed in.
    if (pos && pos->frame_seq != 0 && ix->max_position.frame_seq != 0 && pos_at_or_below(*pos, ix->max_position)) {
      int held = hidx_contains(ix, store->key, path, pos);
      // When the lookup fails, nothing is written: guessing could log the event twice or drop it.
      if (held < 0) {
        close(fd);
        return -1;
      }
      if (held == 1) {
        // Size 0 marks a skipped event for the gate and for the indexing loop below, which both go
        // by these sizes.
        sizes[i] = 0;
        skipped++;
        store->history_already_logged.fetch_add(1);
        continue;
      }
    }
    // Encoding clears a full sealed record's length at this point. It fits because each earlier
    // record took at most that much and the buffer holds n such lengths.
    size_t size = history_encode_record(store->key, &events[i], pos, out.data() + len);
    if (size == 0) {
      ledger_secure_zero(out.data(), out.size());
      close(fd);
      return -1;
    }
    sizes[i] = static_cast<uint32_t>(size);
    len += size;
  }
  // Each event was already held, so the call succeeds without asking the gate or writing.
  if (len == 0) {
    close(fd);
    return 0;
  }
  // Asked once the sizes are final and before the first byte is written, so a refusal leaves the
  // log without any part of this batch.
  int gate = hcut_gate_locked(store, path, positions, sizes.data(), n);
  if (gate < 0) {
    ledger_secure_zero(out.data(), len);
    close(fd);
    return -1;
  }
  if (ledger_write_full(fd, out.data(), len) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "write_failed", "[acct_store] write history batch: %s\n",
                       strerror(errno));
    // Part of the batch may have reached the file, so the index no longer describes it. The next
    // use reads the log again, and the next append cuts off an incomplete last record.
    hidx_drop_dir_locked(store);
    close(fd);
    return -1;
  }
  ledger_io_bytes_add(IO_CLASS_ACCT_STORE, len);
  if (ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "fsync_failed", "[acct_store] fdatasync history batch: %s\n",
                       strerror(errno));
    hidx_drop_dir_locked(store);
    close(fd);
    return -1;
  }
  if (missing) {
    // Syncing the file does not make its name durable. For a newly created log the directory must
    // be synced too before success is reported.
    if (sync_dir(dir) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "fsync_failed",
                         "[acct_store] fdatasync dir after history create %s: %s (R5-H2: append not durable)\n", dir,
                         strerror(errno));
      hidx_drop_dir_locked(store);
      close(fd);
      return -1;
    }
    // The index was built while no file existed, so it has no device or inode yet. Without these
    // the next refresh would take the log for a replaced one and index it from the start.
    if (fstat(fd, &st) == 0) {
      ix->dev = static_cast<uint64_t>(st.st_dev);
      ix->ino = static_cast<uint64_t>(st.st_ino);
    }
  }
  close(fd);
  // The batch was written from indexed_end on, so each written record's bounds follow from adding
  // up the sizes.
  uint64_t off = ix->indexed_end;
  for (uint32_t i = 0; i < n; i++) {
    if (sizes[i] == 0) continue;
    // The records are already synced, so the append still succeeds. Only the index is given up, to
    // be rebuilt when next needed.
    if (hidx_note(ix, off, off + sizes[i], positions ? &positions[i] : nullptr) != 0) {
      hidx_drop_dir_locked(store);
      break;
    }
    off += sizes[i];
  }
  ledger_secure_zero(out.data(), len);
  if (skipped > 0) {
    ledger_log_message(LOG_LEVEL_DEBUG, "storage", "history_replay_skipped",
                       "[acct_store] %u replayed history event(s) already in the log\n", skipped);
  }
  if (gate == 1) hcut_end_rewritten_locked(store, path);
  return 0;
}

}  // namespace

// Appends events with their positions; a null positions array makes them all unpositioned. The
// kinds are checked before anything is written, so one unknown kind refuses the whole batch. An
// empty batch succeeds without touching the store directory.
int acct_store_append_history_batch_pos(AcctStore* store, const AccountHistoryEvent* events,
                                        const AccountHistoryPosition* positions, uint32_t n) {
  if (!store || !events) return -1;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t kind = events[i].bytes[AccountHistoryEvent::KIND];
    if (kind != ACCOUNT_HISTORY_CREATE && kind != ACCOUNT_HISTORY_LIMIT_UPDATE) return -1;
  }
  if (n == 0) return 0;
  char path[ACCT_STORE_PATH_MAX];
  if (strlen(store->dir) >= ACCT_STORE_PATH_MAX ||
      acct_store_join(path, sizeof(path), store->dir, "accounts.history.log") != 0) {
    return -1;
  }
  pthread_mutex_lock(&store->lock);
  int rc = append_locked(store, path, events, positions, n);
  pthread_mutex_unlock(&store->lock);
  return rc;
}

// These events carry no positions, so repeating the call logs them again.
int acct_store_append_history_batch(AcctStore* store, const AccountHistoryEvent* events, uint32_t n) {
  return acct_store_append_history_batch_pos(store, events, nullptr, n);
}

int acct_store_append_history(AcctStore* store, const AccountHistoryEvent* event) {
  return acct_store_append_history_batch_pos(store, event, nullptr, 1);
}

// Copies up to capacity events of the account with a timestamp strictly above the cursor: cursor
// 100 yields 101 but not 100. It reads from the log's first byte with the lock held and returns
// events in log order. A missing log means no events.
int acct_store_read_history(AcctStore* store, uint64_t timestamp_cursor, AccountHistoryEvent* events_out,
                            uint32_t capacity, uint32_t* count_out, const AccountKey* key) {
  if (!store || !count_out || !key || (!events_out && capacity != 0)) return -1;
  *count_out = 0;
  if (capacity == 0) return 0;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof(path), store->dir, "accounts.history.log") != 0) return -1;
  pthread_mutex_lock(&store->lock);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    pthread_mutex_unlock(&store->lock);
    if (err == ENOENT) return 0;
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", path, strerror(err));
    return -1;
  }
  uint32_t copied = 0;
  int rc = 0;
  while (copied < capacity) {
    AccountHistoryEvent e;
    int r = history_read_next(store->key, fd, path, &e, nullptr, nullptr);
    if (r < 0) rc = -1;
    if (r <= 0) break;
    AccountKey k = acct_event_key(&e);
    if (acct_key_equal(&k, key) && acct_event_get_u64(&e, AccountHistoryEvent::TIMESTAMP) > timestamp_cursor) {
      events_out[copied++] = e;
    }
  }
  close(fd);
  pthread_mutex_unlock(&store->lock);
  // On an error count_out stays 0 even if some events were already copied out, so the caller must
  // not use them.
  if (rc == 0) *count_out = copied;
  return rc;
}

// Finds the account's first event in log order, which need not have the lowest position. It stops
// at the match, so damage further on goes unnoticed. A missing log, or an account with no event,
// returns 0 with found_out at 0.
int acct_store_read_history_first(AcctStore* store, AccountHistoryEvent* event_out,
                                  AccountHistoryPosition* position_out, int* found_out, const AccountKey* key) {
  if (!store || !event_out || !position_out || !found_out || !key) return -1;
  *found_out = 0;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof(path), store->dir, "accounts.history.log") != 0) return -1;
  pthread_mutex_lock(&store->lock);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    pthread_mutex_unlock(&store->lock);
    return err == ENOENT ? 0 : -1;
  }
  int rc = 0;
  for (;;) {
    AccountHistoryEvent e;
    AccountHistoryPosition p;
    int r = history_read_next(store->key, fd, path, &e, nullptr, &p);
    if (r < 0) rc = -1;
    if (r <= 0) break;
    AccountKey k = acct_event_key(&e);
    if (acct_key_equal(&k, key)) {
      *event_out = e;
      *position_out = p;
      *found_out = 1;
      break;
    }
  }
  close(fd);
  pthread_mutex_unlock(&store->lock);
  return rc;
}

// Hands the callback, in log order, the events with from_seq < frame_seq <= to_seq: 10 and 20
// select 11 to 20. With include_unpositioned set, events without a position are passed too. The
// lock is held only while the byte ranges are chosen, not during the reads or callbacks.
int acct_store_history_walk_ex(AcctStore* store, uint64_t from_seq, uint64_t to_seq, uint64_t min_offset,
                               uint64_t deadline_ns, AcctHistoryWalkFn callback, void* context, int* truncated_out,
                               int include_unpositioned) {
  if (truncated_out) *truncated_out = 0;
  if (from_seq >= to_seq || !callback || !store) return -1;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof(path), store->dir, "accounts.history.log") != 0) return -1;
  struct Range {
    uint64_t start;
    uint64_t end;
  };
  std::vector<Range> ranges;
  pthread_mutex_lock(&store->lock);
  HistoryLogIndex* ix = hidx_get_locked(store);
  if (!ix) {
    pthread_mutex_unlock(&store->lock);
    return -1;
  }
  for (uint32_t c = 0; c < ix->chunk_count; c++) {
    const HistoryLogChunk& ch = ix->chunks[c];
    // The end is fixed here, so records appended during the walk are not visited.
    uint64_t end = (c + 1 < ix->chunk_count) ? ix->chunks[c + 1].start : ix->indexed_end;
    // The bounds only rule chunks out. A chunk that matches may still hold other positions, so
    // each record is tested again below.
    bool seq_match = ch.lowest_seq <= to_seq && ch.highest_seq > from_seq;
    bool wanted = seq_match || (include_unpositioned && ch.unpositioned > 0);
    if (!wanted || end <= min_offset) continue;
    // min_offset must be a record bound, because reading may start exactly there. An offset
    // earlier passed to the callback is one.
    ranges.push_back({ch.start > min_offset ? ch.start : min_offset, end});
  }
  pthread_mutex_unlock(&store->lock);
  if (ranges.empty()) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t reads = 0;
  int rc = 0;
  for (const Range& r : ranges) {
    if (lseek(fd, static_cast<off_t>(r.start), SEEK_SET) < 0) {
      rc = -1;
      break;
    }
    bool stop = false;
    for (;;) {
      off_t at = lseek(fd, 0, SEEK_CUR);
      if (at < 0) {
        rc = -1;
        stop = true;
        break;
      }
      if (static_cast<uint64_t>(at) >= r.end) break;
      // The clock is read only before every 64th record, starting with the 64th, so even a
      // deadline already past lets up to 63 records through. Stopping here returns 0, and
      // truncated_out is what tells the caller the walk is incomplete.
      if (deadline_ns != 0 && reads % 64 == 63 && ledger_mono_ns() > deadline_ns) {
        if (truncated_out) *truncated_out = 1;
        stop = true;
        break;
      }
      AccountHistoryEvent e;
      AccountHistoryPosition p;
      int got = history_read_next(store->key, fd, path, &e, nullptr, &p);
      reads++;
      if (got == 0) break;
      if (got < 0) {
        rc = -1;
        stop = true;
        break;
      }
      // Counts each record read in this mode, positioned ones included, and before the range test.
      if (include_unpositioned) store->unpositioned_walk_records.fetch_add(1);
      if (p.frame_seq != 0) {
        if (p.frame_seq <= from_seq || p.frame_seq > to_seq) continue;
      } else if (!include_unpositioned) {
        continue;
      }
      off_t after = lseek(fd, 0, SEEK_CUR);
      // The callback also gets the offset just past the record, which can serve as min_offset to
      // resume a later walk; 0 means it could not be determined.
      int answer = callback(context, &e, &p, after < 0 ? 0 : static_cast<uint64_t>(after));
      if (answer != 0) {
        // A positive answer ends the walk as a success, a negative one as a failure.
        rc = answer > 0 ? 0 : -1;
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  close(fd);
  return rc;
}

int acct_store_history_walk(AcctStore* store, uint64_t from_seq, uint64_t to_seq, uint64_t min_offset,
                            uint64_t deadline_ns, AcctHistoryWalkFn callback, void* context, int* truncated_out) {
  return acct_store_history_walk_ex(store, from_seq, to_seq, min_offset, deadline_ns, callback, context, truncated_out,
                                    0);
}

// Counts events skipped since the handle was opened because the log already held them.
uint64_t acct_store_history_already_logged_total(const AcctStore* store) {
  return store ? store->history_already_logged.load() : 0;
}
uint64_t acct_store_history_unpositioned_walk_records(const AcctStore* store) {
  return store ? store->unpositioned_walk_records.load() : 0;
}
