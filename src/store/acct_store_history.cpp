// History log record reader and encoder, and the store's history index (chunks of 4096 records with their
// frame-seq bounds, the max position, one sorted chunk cache), held by the store's handle.
// Invariant: the reader reads a torn or zero-filled end as the log's end and fails on anything else that
// is not a whole, checked record; the index covers exactly the whole records up to its indexed end.
// Callers: the history append, reads and walks; boot repair; the per-account table.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/acct_store.h"
#include "store/acct_store_internal.h"

namespace {

// Orders by frame_seq first, then event_index, and leaves flags out: (7,2) comes before (7,3),
// which comes before (8,0). The sort and the binary search over the chunk cache both rely on this
// one order.
bool pos_less(const AccountHistoryPosition& a, const AccountHistoryPosition& b) {
  if (a.frame_seq != b.frame_seq) return a.frame_seq < b.frame_seq;
  return a.event_index < b.event_index;
}

}  // namespace

// Frees the arrays and zeroes the rest, which also clears in_use, the account table and its
// account_wanted mark. cached_chunk has to be set after the memset, because 0 would name the first
// chunk as the cached one.
void hidx_drop(HistoryLogIndex* ix) {
  free(ix->chunks);
  free(ix->cache);
  free(ix->accounts);
  memset(ix, 0, sizeof(*ix));
  ix->cached_chunk = -1;
}

// Returns 1 only when at least one byte lies at or after offset and all of them are zero. A failed
// fstat or a short read answers 0, so bytes that could not be checked count as damage and not as
// the log's end.
int history_tail_all_zero(int fd, int64_t offset) {
  struct stat st;
  if (offset < 0 || fstat(fd, &st) != 0 || offset >= st.st_size) return 0;
  uint8_t buf[4096];
  int64_t off = offset;
  while (off < st.st_size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(buf), st.st_size - off));
    ssize_t got = ledger_pread_full(fd, buf, want, off);
    if (got != static_cast<ssize_t>(want)) return 0;
    for (size_t i = 0; i < want; i++) {
      if (buf[i] != 0) return 0;
    }
    off += static_cast<int64_t>(want);
  }
  return 1;
}

// Searches backwards from the file's end, one buffer at a time, for the last non-zero byte at or
// after record_start. A non-zero byte beyond the record pushes the boundary outside it, so damage
// with more data behind it is not mistaken for an unfinished append.
int history_torn_end(int fd, int64_t record_start, uint64_t record_size) {
  struct stat st;
  if (record_start < 0 || fstat(fd, &st) != 0 || st.st_size <= record_start) return 0;
  int64_t end = st.st_size;
  int64_t last_nonzero = -1;
  uint8_t buf[4096];
  int64_t hi = end;
  while (hi > record_start && last_nonzero < 0) {
    int64_t lo = std::max<int64_t>(record_start, hi - static_cast<int64_t>(sizeof(buf)));
    size_t want = static_cast<size_t>(hi - lo);
    if (ledger_pread_full(fd, buf, want, lo) != static_cast<ssize_t>(want)) return 0;
    for (size_t i = want; i > 0; i--) {
      if (buf[i - 1] != 0) {
        last_nonzero = lo + static_cast<int64_t>(i - 1);
        break;
      }
    }
    hi = lo;
  }
  if (last_nonzero < 0) return 1;
  // Everything after the last non-zero byte is zero by construction; the data must stop at a sector
  // boundary inside the record, and the file must go on past it.
  int64_t boundary = ((last_nonzero + 512) / 512) * 512;
  // With a record at 1000 of 200 bytes, a last non-zero byte at 1020 gives boundary 1024, inside
  // 1000..1200: a torn end if the file goes past 1024. A last non-zero byte at 1100 gives 1536,
  // outside the record, so the CRC mismatch stands. Sectors are counted from the start of the
  // file, not of the record.
  return record_start < boundary && boundary < record_start + static_cast<int64_t>(record_size) && boundary < end;
}

// Reads one record at the descriptor's current offset. Returns 1 for a whole checked record, 0 for
// the log's end, -1 for an I/O error or damage. The outputs are optional and are written only on
// 1. On 1 the offset stands right after the record, which callers use to learn where it ended.
int history_read_next(const StorageKey* key, int fd, const char* path, AccountHistoryEvent* event_out,
                      uint32_t* version_out, AccountHistoryPosition* position_out) {
  // Kept so the two zero-tail checks can look at the file from this record's first byte and put
  // the offset back there. If the descriptor cannot seek, start is negative and those checks are
  // skipped, so such a record is an error.
  off_t start = lseek(fd, 0, SEEK_CUR);
  uint8_t rec[ACCT_HIST_RECORD_V3_SEALED];
  ssize_t got = ledger_read_full(fd, rec, ACCT_HIST_HEADER_V2);
  if (got == 0) return 0;
  if (got < 0) return -1;
  if (got < static_cast<ssize_t>(ACCT_HIST_HEADER_V2)) {
    ledger_log_message(LOG_LEVEL_WARN, "storage", "partial_record",
                       "[acct_store] ignoring partial trailing history header in %s\n", path);
    return 0;
  }
  int magic_ok = get_u32le(rec + ACCT_HIST_OFF_MAGIC) == ACCT_HISTORY_MAGIC;
  uint8_t version = rec[ACCT_HIST_OFF_VERSION];
  size_t header = ACCT_HIST_HEADER_V2;
  // The shorter header is read first because it holds the magic and version that decide whether 8
  // more header bytes follow. With a bad magic the version byte means nothing, so the shorter size
  // stays in force.
  if (magic_ok && version == ACCT_HISTORY_VERSION) {
    got = ledger_read_full(fd, rec + ACCT_HIST_HEADER_V2, 8);
    if (got < 0) return -1;
    if (got < 8) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "partial_record",
                         "[acct_store] ignoring partial trailing history header in %s\n", path);
      return 0;
    }
    header = ACCT_HIST_HEADER_V3;
  }
  // The event is read before the magic is judged, so a tail too short for a header and an event is
  // the log's end whatever bytes it holds.
  got = ledger_read_full(fd, rec + header, AccountHistoryEvent::SIZE);
  if (got < 0) return -1;
  if (got < static_cast<ssize_t>(AccountHistoryEvent::SIZE)) {
    ledger_log_message(LOG_LEVEL_WARN, "storage", "partial_record",
                       "[acct_store] ignoring partial trailing history event in %s\n", path);
    return 0;
  }
  if (!magic_ok) {
    // A zero magic alone is not enough to end the log: each byte from here to the file's end must
    // be zero. Zeros with data behind them are reported as a bad record.
    if (start >= 0 && history_tail_all_zero(fd, start)) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "zero_tail",
                         "[acct_store] %s ends in a zero-filled tail from byte %lld (a crash after the file grew): "
                         "read as its end\n",
                         path, static_cast<long long>(start));
      lseek(fd, start, SEEK_SET);
      return 0;
    }
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error", "[acct_store] bad history record in %s\n", path);
    return -1;
  }
  if (version != ACCT_HISTORY_VERSION && version != ACCT_HISTORY_VERSION_OLD) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "acct_history_version_refused",
                       "[acct_store] %s holds a history record of version %u; this build reads versions %u and %u "
                       "only. Recreate the store, or re-seed this node from a peer\n",
                       path, static_cast<unsigned>(version), 2u, 3u);
    return -1;
  }
  uint8_t flags = rec[ACCT_HIST_OFF_FLAGS];
  size_t size = header + AccountHistoryEvent::SIZE;
  // The tag has to be in rec before the CRC is taken, since the checksum of a sealed record covers
  // header, event and tag.
  if (flags & ACCT_HIST_FLAG_SEALED) {
    got = ledger_read_full(fd, rec + size, ACCT_SEAL_TAG_KEPT);
    if (got < 0) return -1;
    if (got < static_cast<ssize_t>(ACCT_SEAL_TAG_KEPT)) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "partial_record",
                         "[acct_store] ignoring partial trailing history tag in %s\n", path);
      return 0;
    }
    size += ACCT_SEAL_TAG_KEPT;
  }
  uint32_t stored_crc = get_u32le(rec + ACCT_HIST_OFF_CRC);
  // The writer computed the CRC with this field zero, so it is cleared before the check. It stays
  // cleared for the decryption below, because the header was also sealed with a zero CRC field.
  put_u32le(rec + ACCT_HIST_OFF_CRC, 0);
  if (wal_crc32(rec, size) != stored_crc) {
    if (start >= 0 && history_torn_end(fd, start, size)) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "zero_tail",
                         "[acct_store] %s ends in a record whose last sector(s) were never written (zeros from "
                         "inside it to the end, from byte %lld): read as its end\n",
                         path, static_cast<long long>(start));
      lseek(fd, start, SEEK_SET);
      return 0;
    }
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error",
                       "[acct_store] history record CRC mismatch in %s\n", path);
    return -1;
  }
  if (flags & ACCT_HIST_FLAG_SEALED) {
    // The CRC was checked first, so a damaged record is reported as damage even when no key is
    // given, and only an intact sealed record gets this error.
    if (key == nullptr) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed",
                         "[acct_store] encrypted history log requires storage encryption key\n");
      return -1;
    }
    if (ledger_crypto_open_in_place(key, "account-history-record", get_u64le(rec + ACCT_HIST_OFF_NONCE), 0, rec, header,
                                    rec + header, AccountHistoryEvent::SIZE, rec + header + AccountHistoryEvent::SIZE,
                                    ACCT_SEAL_TAG_KEPT) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed",
                         "[acct_store] decrypt/authenticate history record failed\n");
      return -1;
    }
  }
  if (event_out) {
    memcpy(event_out->bytes, rec + header, AccountHistoryEvent::SIZE);
    acct_event_normalize(event_out);
  }
  // Wipes the decrypted event from the stack buffer once the caller's copy, if wanted, has been
  // made. The position fields read below lie in the header and are not touched.
  ledger_secure_zero(rec + header, AccountHistoryEvent::SIZE);
  if (version_out) *version_out = version;
  if (position_out) {
    // A record of the older version carries no position, so it comes out as all zeros. Callers
    // take frame_seq 0 to mean unpositioned.
    memset(position_out, 0, sizeof(*position_out));
    if (version == ACCT_HISTORY_VERSION) {
      position_out->frame_seq = get_u64le(rec + ACCT_HIST_OFF_FRAME_SEQ);
      position_out->event_index = get_u32le(rec + ACCT_HIST_OFF_INDEX);
      if (flags & ACCT_HIST_FLAG_NODE_LOCAL) position_out->flags = ACCOUNT_HISTORY_POS_NODE_LOCAL;
    }
  }
  return 1;
}

// Builds one record of the current version and returns its size, or 0 if sealing failed. out must
// have room for ACCT_HIST_RECORD_V3_SEALED bytes even without a key, because that many are cleared
// first. A null position leaves frame_seq 0, the unpositioned form.
size_t history_encode_record(const StorageKey* key, const AccountHistoryEvent* event,
                             const AccountHistoryPosition* position, uint8_t* out) {
  memset(out, 0, ACCT_HIST_RECORD_V3_SEALED);
  put_u32le(out + ACCT_HIST_OFF_MAGIC, ACCT_HISTORY_MAGIC);
  out[ACCT_HIST_OFF_VERSION] = ACCT_HISTORY_VERSION;
  if (position) {
    put_u32le(out + ACCT_HIST_OFF_INDEX, position->event_index);
    put_u64le(out + ACCT_HIST_OFF_FRAME_SEQ, position->frame_seq);
    if (position->flags & ACCOUNT_HISTORY_POS_NODE_LOCAL) out[ACCT_HIST_OFF_FLAGS] = ACCT_HIST_FLAG_NODE_LOCAL;
  }
  // Normalizes a copy, so the caller's event stays as it was, and wipes the copy once its bytes
  // are in the record.
  AccountHistoryEvent normal = *event;
  acct_event_normalize(&normal);
  memcpy(out + ACCT_HIST_HEADER_V3, normal.bytes, AccountHistoryEvent::SIZE);
  ledger_secure_zero(normal.bytes, sizeof(normal.bytes));
  size_t size = ACCT_HIST_RECORD_V3;
  if (key != nullptr) {
    uint64_t nonce = acct_store_seal_nonce();
    // The flag and the nonce go into the header before sealing, because the header is handed to
    // the seal call and must hold the same bytes when the record is opened.
    out[ACCT_HIST_OFF_FLAGS] |= ACCT_HIST_FLAG_SEALED;
    put_u64le(out + ACCT_HIST_OFF_NONCE, nonce);
    uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
    if (ledger_crypto_seal_in_place(key, "account-history-record", nonce, 0, out, ACCT_HIST_HEADER_V3,
                                    out + ACCT_HIST_HEADER_V3, AccountHistoryEvent::SIZE, tag) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed", "[acct_store] encrypt history record failed\n");
      ledger_secure_zero(out, ACCT_HIST_RECORD_V3_SEALED);
      return 0;
    }
    // Only the first ACCT_SEAL_TAG_KEPT bytes of the tag are stored, and the reader opens the
    // record with that same length.
    memcpy(out + ACCT_HIST_RECORD_V3, tag, ACCT_SEAL_TAG_KEPT);
    size = ACCT_HIST_RECORD_V3_SEALED;
  }
  // Comes last: the CRC covers the encrypted event and the tag, and is computed while its own
  // field is still zero.
  put_u32le(out + ACCT_HIST_OFF_CRC, wal_crc32(out, size));
  return size;
}

// Adds one record to the index. Records must be noted in file order without gaps, because a chunk
// keeps only its first offset and ends where the next begins. If growing the array fails, -1 is
// returned and nothing has changed.
int hidx_note(HistoryLogIndex* ix, uint64_t start, uint64_t end, const AccountHistoryPosition* position) {
  HistoryLogChunk* last = ix->chunk_count ? &ix->chunks[ix->chunk_count - 1] : nullptr;
  if (!last || last->records >= HISTORY_CHUNK_RECORDS) {
    if (ix->chunk_count == ix->chunk_capacity) {
      uint32_t cap = ix->chunk_capacity ? ix->chunk_capacity * 2 : 64;
      HistoryLogChunk* grown = static_cast<HistoryLogChunk*>(realloc(ix->chunks, cap * sizeof(HistoryLogChunk)));
      if (!grown) return -1;
      ix->chunks = grown;
      ix->chunk_capacity = cap;
    }
    last = &ix->chunks[ix->chunk_count++];
    memset(last, 0, sizeof(*last));
    last->start = start;
    // With lowest_seq at the maximum and highest_seq at 0, a chunk holding only unpositioned
    // records matches no position lookup.
    last->lowest_seq = UINT64_MAX;
  }
  int64_t chunk_no = ix->chunk_count - 1;
  // The last chunk is still growing, so a cache made from it would miss this record and answer
  // wrongly that its position is absent.
  if (ix->cached_chunk == chunk_no) ix->cached_chunk = -1;
  last->records++;
  if (!position || position->frame_seq == 0) {
    last->unpositioned++;
  } else {
    last->lowest_seq = std::min(last->lowest_seq, position->frame_seq);
    last->highest_seq = std::max(last->highest_seq, position->frame_seq);
    // Positions need not rise along the log, so the maximum moves only when exceeded: after (9,0),
    // a record at (8,4) widens its chunk's bounds but leaves the maximum alone.
    if (pos_less(ix->max_position, *position)) {
      ix->max_position.frame_seq = position->frame_seq;
      ix->max_position.event_index = position->event_index;
    }
  }
  ix->indexed_end = end;
  return 0;
}

// Returns the index as it stands, without touching the file, or null if none has been built.
HistoryLogIndex* hidx_find_locked(AcctStore* store) { return store->hidx.in_use ? &store->hidx : nullptr; }

void hidx_drop_dir_locked(AcctStore* store) {
  if (store->hidx.in_use) hidx_drop(&store->hidx);
}

// Returns the index brought up to date with the log, or null on failure. It compares the file's
// identity and size with what was indexed, starts over if they do not fit, and then reads only the
// bytes past indexed_end. The caller holds the store's lock.
HistoryLogIndex* hidx_get_locked(AcctStore* store) {
  char path[ACCT_STORE_PATH_MAX];
  if (!store || strlen(store->dir) >= ACCT_STORE_PATH_MAX ||
      acct_store_join(path, sizeof(path), store->dir, "accounts.history.log") != 0) {
    return nullptr;
  }
  struct stat st;
  int exists = stat(path, &st) == 0;
  HistoryLogIndex* ix = &store->hidx;
  // A replaced or shortened log, or a log gone from under a non-empty index, is indexed afresh.
  if (ix->in_use &&
      ((exists && (ix->dev != static_cast<uint64_t>(st.st_dev) || ix->ino != static_cast<uint64_t>(st.st_ino) ||
                   static_cast<uint64_t>(st.st_size) < ix->indexed_end)) ||
       (!exists && ix->indexed_end != 0))) {
    hidx_drop(ix);
  }
  if (!ix->in_use) {
    hidx_drop(ix);
    // Counts fresh starts only; catching up on appended records is not a build.
    store->hidx_builds.fetch_add(1);
    if (exists) {
      ix->dev = static_cast<uint64_t>(st.st_dev);
      ix->ino = static_cast<uint64_t>(st.st_ino);
    }
    ix->in_use = 1;
  }
  if (exists && static_cast<uint64_t>(st.st_size) > ix->indexed_end) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return ix;
      hidx_drop(ix);
      return nullptr;
    }
    if (lseek(fd, static_cast<off_t>(ix->indexed_end), SEEK_SET) < 0) {
      close(fd);
      hidx_drop(ix);
      return nullptr;
    }
    for (;;) {
      off_t rec_start = lseek(fd, 0, SEEK_CUR);
      AccountHistoryPosition pos;
      int r = history_read_next(store->key, fd, path, nullptr, nullptr, &pos);
      // A torn end stops the loop without being noted, so indexed_end stays at the end of the last
      // whole record. The append relies on that to know where to cut.
      if (r == 0) break;
      off_t rec_end = lseek(fd, 0, SEEK_CUR);
      // One unreadable record drops the whole index, so a partly built one is never used to answer
      // a lookup or place an append.
      if (r < 0 || rec_start < 0 || rec_end < 0 ||
          hidx_note(ix, static_cast<uint64_t>(rec_start), static_cast<uint64_t>(rec_end), &pos) != 0) {
        close(fd);
        hidx_drop(ix);
        return nullptr;
      }
    }
    close(fd);
  }
  return ix;
}

// Returns 1 if the log holds the position, 0 if not, -1 if that could not be found out. Chunk
// bounds may overlap and have gaps, so a position within a chunk's bounds may still be missing
// there and the search goes on to later chunks.
int hidx_contains(HistoryLogIndex* ix, const StorageKey* key, const char* log_path,
                  const AccountHistoryPosition* position) {
  for (uint32_t c = 0; c < ix->chunk_count; c++) {
    const HistoryLogChunk& ch = ix->chunks[c];
    if (position->frame_seq < ch.lowest_seq || position->frame_seq > ch.highest_seq) continue;
    if (ix->cached_chunk != static_cast<int64_t>(c)) {
      if (!ix->cache) {
        ix->cache = static_cast<AccountHistoryPosition*>(malloc(HISTORY_CHUNK_RECORDS * sizeof(AccountHistoryPosition)));
        if (!ix->cache) return -1;
      }
      int fd = open(log_path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      // Marks the cache as empty before it is overwritten, so an error halfway does not leave
      // mixed contents under the old chunk's number.
      ix->cached_chunk = -1;
      uint64_t chunk_end = (c + 1 < ix->chunk_count) ? ix->chunks[c + 1].start : ix->indexed_end;
      if (lseek(fd, static_cast<off_t>(ch.start), SEEK_SET) < 0) {
        close(fd);
        return -1;
      }
      uint32_t count = 0;
      uint32_t read_records = 0;
      while (read_records < ch.records) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0 || static_cast<uint64_t>(at) >= chunk_end) break;
        AccountHistoryPosition pos;
        int r = history_read_next(key, fd, log_path, nullptr, nullptr, &pos);
        if (r < 0) {
          close(fd);
          return -1;
        }
        if (r == 0) break;
        read_records++;
        // count cannot pass the chunk's record number, which hidx_note caps at
        // HISTORY_CHUNK_RECORDS, the size the cache was allocated with.
        if (pos.frame_seq != 0) ix->cache[count++] = pos;
      }
      close(fd);
      std::sort(ix->cache, ix->cache + count, pos_less);
      ix->cached_chunk = c;
      ix->cache_count = count;
    }
    AccountHistoryPosition want{position->frame_seq, position->event_index, 0};
    if (std::binary_search(ix->cache, ix->cache + ix->cache_count, want, pos_less)) return 1;
  }
  return 0;
}

// Returns 1 or 0 for held or not, and -1 on failure, for an unpositioned argument, or when the log
// has no positioned event to judge by. With a maximum of (7,2), a question about (7,3) is answered
// 0 without reading the log.
int acct_store_history_holds(AcctStore* store, const AccountHistoryPosition* position) {
  if (!store || !position || position->frame_seq == 0) return -1;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof(path), store->dir, "accounts.history.log") != 0) return -1;
  pthread_mutex_lock(&store->lock);
  int rc = -1;
  HistoryLogIndex* ix = hidx_get_locked(store);
  if (ix && ix->max_position.frame_seq != 0) {
    rc = pos_less(ix->max_position, *position) ? 0 : hidx_contains(ix, store->key, path, position);
  }
  pthread_mutex_unlock(&store->lock);
  return rc;
}

// Drops the index and clears the cut state within one hold of the lock. The next call that needs
// the index reads the log again from byte 0.
int acct_store_history_index_forget(AcctStore* store) {
  if (!store) return -1;
  pthread_mutex_lock(&store->lock);
  hidx_drop_dir_locked(store);
  hcut_clear_locked(store);
  pthread_mutex_unlock(&store->lock);
  return 0;
}

// Read without the lock, which works because the counter is atomic.
uint64_t acct_store_history_index_builds(const AcctStore* store) { return store ? store->hidx_builds.load() : 0; }
