// Account checkpoint (accounts.dat) and change log (accounts.meta.log): write, load, replay, append, compaction.
// Invariant: an append returns 0 only after its record is synced (and the log's name, when it created it);
// a checkpoint replaces accounts.dat by rename only after its data is synced, then removes the change log;
// a load that lacks a create or limit update the history log vouches for is refused.
// Callers: the engine (appends, compaction), boot recovery and checkpoints (loads), snapshot install (labelled).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "store/acct_store.h"
#include "store/acct_store_internal.h"

namespace {

// Meta records seal with (append seq, 0), so an append seq must never repeat under one key, even across a
// checkpoint that removed the log and a restart. The counter is seeded from the real-time clock in
// nanoseconds, above every value an earlier process can have taken (each took at least a sync's time),
// and replay raises it above every record still in the log. Per process, not per store: the stores of one
// process may seal under one key.
std::atomic<uint64_t> g_acct_append_seq{0};
// Both append_seq_next and replay_locked run the seeding through this flag. The order of seeding
// and raising does not matter, because each only moves the counter up.
std::once_flag g_acct_append_seq_seeded;
// Per process: a unique-name counter for temporary files.
std::atomic<uint64_t> g_acct_tmp_counter{0};

// Raises the counter to at least v and never lowers it. A failed compare_exchange_weak reloads
// cur, so the loop also ends when another thread has already moved the counter to v or beyond.
// With the counter at 100, v = 90 changes nothing; v = 120 sets it to 120, and the next append
// takes 121.
void append_seq_raise(uint64_t v) {
  uint64_t cur = g_acct_append_seq.load();
  while (cur < v && !g_acct_append_seq.compare_exchange_weak(cur, v)) {
  }
}

// Reads the clock once per process. Going through append_seq_raise rather than a plain store keeps
// a higher value that a replayed record may already have set.
void append_seq_seed() {
  std::call_once(g_acct_append_seq_seeded, [] { append_seq_raise(acct_store_realtime_ns()); });
}

// Hands out a value no other caller in this process gets: fetch_add returns the old value, so the
// result is the counter's new value. A number taken for a record that is then not written is
// simply skipped; gaps do no harm, while a repeat would reuse a seal's (seq, 0) pair.
uint64_t append_seq_next() {
  append_seq_seed();
  return g_acct_append_seq.fetch_add(1) + 1;
}

// The store's remembered change-log tail, when it has one. Lock held.
MetaTailCache* meta_tail_find(AcctStore* store) { return store->meta_tail.used ? &store->meta_tail : nullptr; }

// Makes the next append walk the change log from byte 0. It is called wherever the remembered end
// may no longer describe the file: after a failed cut, write or sync, after damage, and when a
// checkpoint is about to remove the log.
void meta_tail_forget(AcctStore* store) { memset(&store->meta_tail, 0, sizeof(store->meta_tail)); }

// Remembers whole_end together with the file's device and inode, so that a later append can tell
// whether the log is still the same file. The used flag is what meta_tail_find tests, so a
// whole_end of 0 is a valid remembered value.
void meta_tail_store(AcctStore* store, dev_t dev, ino_t ino, uint64_t whole_end) {
  MetaTailCache* c = &store->meta_tail;
  memset(c, 0, sizeof(*c));
  c->dev = dev;
  c->ino = ino;
  c->whole_end = whole_end;
  c->used = 1;
}

// A plain record whose sealed bit was flipped reads like a sealed one cut short; with the bit cleared back,
// its CRC holds over the plain size.
bool meta_plain_record_with_sealed_bit(const uint8_t* rec) {
  // Works on a copy, so the caller's bytes keep their flag and stored CRC. The CRC field is zeroed
  // before the sum because meta_record_build computes the CRC with that field still zero.
  uint8_t plain[ACCT_META_RECORD_SIZE];
  memcpy(plain, rec, sizeof(plain));
  plain[ACCT_META_OFF_FLAGS] &= static_cast<uint8_t>(~1u);
  uint32_t stored_crc = get_u32le(plain + ACCT_META_OFF_CRC);
  put_u32le(plain + ACCT_META_OFF_CRC, 0);
  return wal_crc32(plain, sizeof(plain)) == stored_crc;
}

// Walks record headers from `from` to the file's end. Returns the offset where an incomplete last record or
// a zero-filled tail starts (== size when the log ends on a record boundary), or -1 when a header is not a
// meta record or the last record is a whole plain one with its sealed bit set: that is damage the loader
// reports, and nothing is cut.
int64_t meta_log_whole_end(int fd, uint64_t from, uint64_t size) {
  // Only headers are read, so the cost grows with the number of records after `from`, not with
  // their bytes. Three whole plain records followed by fewer bytes than a header give 3 *
  // ACCT_META_RECORD_SIZE, the point where the caller cuts.
  uint64_t off = from;
  while (off < size) {
    if (size - off < ACCT_META_HEADER_SIZE) return static_cast<int64_t>(off);
    // Sized for a whole plain record although the walk normally fills only the header: the check
    // of a short last record below reads the full plain size into the same buffer.
    uint8_t h[ACCT_META_RECORD_SIZE];
    if (ledger_pread_full(fd, h, ACCT_META_HEADER_SIZE, static_cast<off_t>(off)) !=
        static_cast<ssize_t>(ACCT_META_HEADER_SIZE)) {
      return -1;
    }
    // A header without the magic is accepted as the end only if everything from here to the file's
    // end is zero. One non-zero byte further on makes it damage, and the result is -1.
    if (get_u32le(h + ACCT_META_OFF_MAGIC) != ACCT_META_MAGIC) {
      return history_tail_all_zero(fd, static_cast<int64_t>(off)) ? static_cast<int64_t>(off) : -1;
    }
    // The sealed bit alone decides the step size, so a wrong bit in the middle of the log puts the
    // next header read off its boundary, where the magic test catches the mismatch.
    uint64_t rec = (h[ACCT_META_OFF_FLAGS] & 1) ? ACCT_META_RECORD_SIZE_SEALED : ACCT_META_RECORD_SIZE;
    if (size - off < rec) {
      // Enough bytes for a plain record but too few for a sealed one has two readings: a sealed
      // record whose tag was cut short, or a whole plain record with a flipped bit. The CRC tells
      // them apart, so that an acknowledged plain record is not truncated as a torn one.
      if (rec == ACCT_META_RECORD_SIZE_SEALED && size - off >= ACCT_META_RECORD_SIZE &&
          ledger_pread_full(fd, h, sizeof(h), static_cast<off_t>(off)) == static_cast<ssize_t>(sizeof(h)) &&
          meta_plain_record_with_sealed_bit(h)) {
        return -1;
      }
      return static_cast<int64_t>(off);
    }
    off += rec;
  }
  return static_cast<int64_t>(off);
}

// Cuts an incomplete trailing record a crash left, so the next record lands on a record boundary where
// replay can read it. Lock held; fd open for writing. 0, or -1 when the cut failed (nothing is appended).
int meta_log_cut_torn_tail(AcctStore* store, const char* path, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t from = 0;
  MetaTailCache* c = meta_tail_find(store);
  // The remembered end counts only for the same file that has not shrunk below it. If the log was
  // replaced or cut by other means, the walk starts at 0, since starting in the middle of a record
  // would misread its bytes as a header.
  if (c && c->dev == st.st_dev && c->ino == st.st_ino && c->whole_end <= size) from = c->whole_end;
  int64_t whole = meta_log_whole_end(fd, from, size);
  // Damage does not stop the append here: the file is left as it is for the loader to judge. With
  // the tail forgotten, meta_log_write_locked finds no remembered end and does not store one, so
  // the next append walks the whole log again.
  if (whole < 0) {
    meta_tail_forget(store);
    return 0;
  }
  if (static_cast<uint64_t>(whole) < size) {
    uint64_t cut = size - static_cast<uint64_t>(whole);
    // The cut is synced before anything is appended. If either step fails the append is refused,
    // because a record written behind leftover bytes would not start on a boundary and replay
    // would take the log as damaged from there.
    if (ftruncate(fd, static_cast<off_t>(whole)) != 0 || ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
      // errno is saved first because the logging call may change it before strerror would read it.
      int err = errno;
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "meta_torn_tail",
                         "[acct_store] %s ends in %llu byte(s) of a torn record that could not be cut off (%s); "
                         "not appending after it\n",
                         path, static_cast<unsigned long long>(cut), strerror(err));
      meta_tail_forget(store);
      return -1;
    }
    ledger_log_message(LOG_LEVEL_WARN, "storage", "meta_torn_tail_truncated",
                       "[acct_store] %s ended in %llu byte(s) of a torn record (an append cut short): cut off "
                       "before appending\n",
                       path, static_cast<unsigned long long>(cut));
  }
  meta_tail_store(store, st.st_dev, st.st_ino, static_cast<uint64_t>(whole));
  return 0;
}

// The checkpoint trailer's CRC: the header and the images as stored.
uint32_t checkpoint_crc(const uint8_t* hdr, const uint8_t* images, size_t images_len) {
  // Computes one CRC over two separate buffers by carrying the state from the header into the
  // images; the final inversion closes it. The result covers the header as it stands in memory, so
  // writer and reader must both pass it with its CRC field filled in.
  uint32_t state = wal_crc32_continue(0xFFFFFFFFu, hdr, ACCT_CHECKPOINT_HEADER_SIZE);
  return ~wal_crc32_continue(state, images, images_len);
}

int sync_dir(const char* dir) {
  // Sets errno itself because callers print strerror(errno) after a failure, and no system call
  // has run on this path.
  if (!dir || dir[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  return ledger_fsync_dir(dir);
}

int fault_errno_fail() {
  // An injected fault skips the real system call and can leave errno at 0, which would be logged
  // as success. Callers therefore clear errno before the step and call this after it, so the log
  // shows EIO unless a real error was set.
  if (errno == 0) errno = EIO;
  return -1;
}

// Builds one meta record (header, store image, tag when sealed with key; null: plain) into out; returns its
// size or 0.
size_t meta_record_build(const StorageKey* key, uint8_t* out, uint8_t op, const AccountRecord* record) {
  // The number is taken before sealing because it is both stored in the header and used as the
  // seal's nonce input; replay reads it back from the header to open the record.
  uint64_t seq = append_seq_next();
  // Clears the sealed size even for a plain record, so `out` must have room for
  // ACCT_META_RECORD_SIZE_SEALED bytes in either case. It also leaves the flags and the CRC field
  // at zero, which the steps below rely on.
  memset(out, 0, ACCT_META_RECORD_SIZE_SEALED);
  put_u32le(out + ACCT_META_OFF_MAGIC, ACCT_META_MAGIC);
  out[ACCT_META_OFF_VERSION] = ACCT_META_VERSION;
  out[ACCT_META_OFF_OP] = op;
  put_u64le(out + ACCT_META_OFF_SEQ, seq);
  AccountRecord image;
  acct_store_image(record, &image);
  memcpy(out + ACCT_META_HEADER_SIZE, image.bytes, AccountRecord::SIZE);
  size_t size = ACCT_META_RECORD_SIZE;
  if (key != nullptr) {
    // The flag must be set before the seal, since the header is authenticated along with the
    // image. The CRC field is still zero at that point, and replay has to present the header in
    // the same state or the open fails.
    out[ACCT_META_OFF_FLAGS] = 1;
    uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
    if (ledger_crypto_seal_in_place(key, "account-meta-record", seq, 0, out, ACCT_META_HEADER_SIZE,
                                    out + ACCT_META_HEADER_SIZE, AccountRecord::SIZE, tag) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed", "[acct_store] encrypt meta record failed\n");
      ledger_secure_zero(image.bytes, sizeof(image.bytes));
      return 0;
    }
    // Only the first ACCT_SEAL_TAG_KEPT bytes of the tag are stored; replay passes that same
    // length when it opens the record.
    memcpy(out + ACCT_META_RECORD_SIZE, tag, ACCT_SEAL_TAG_KEPT);
    size = ACCT_META_RECORD_SIZE_SEALED;
  }
  ledger_secure_zero(image.bytes, sizeof(image.bytes));
  // Computed last, over ciphertext and tag when sealed, so replay can detect a damaged record
  // without the key.
  put_u32le(out + ACCT_META_OFF_CRC, wal_crc32(out, size));
  return size;
}

// Appends already-built records: cut a torn tail, one write, one sync, the directory when the log is new.
int meta_log_write_locked(AcctStore* store, const uint8_t* buf, size_t len, const char* write_what,
                          const char* sync_what) {
  const char* dir = store->dir;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof(path), dir, "accounts.meta.log") != 0) return -1;
  if (acct_store_mkdir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", path,
                       strerror(errno));
    return -1;
  }
  struct stat st;
  // Must be asked before the open, which creates the file and would hide whether its name is new.
  // Only a new name needs the directory sync further down; without it a crash could lose the file
  // although its data was synced.
  int created = (stat(path, &st) != 0 && errno == ENOENT);
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", path,
                       strerror(err));
    return -1;
  }
  if (meta_log_cut_torn_tail(store, path, fd) != 0) {
    close(fd);
    return -1;
  }
  // Points into the store, not at a copy, and is null when the walk found damage. The end is
  // copied out beside it and moved forward only once the new bytes are synced.
  MetaTailCache* tail = meta_tail_find(store);
  uint64_t whole_end = tail ? tail->whole_end : 0;
  if (ledger_write_full(fd, buf, len) != 0) {
    // write_what, like sync_what below, is used as the format string itself, so each must hold
    // exactly one %s for the error text.
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "write_failed", write_what, strerror(errno));
    // A failed write may have left part of the record behind. The next append walks the log again
    // and cuts off what is incomplete.
    meta_tail_forget(store);
    close(fd);
    return -1;
  }
  ledger_io_bytes_add(IO_CLASS_ACCT_STORE, len);
  if (ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "fsync_failed", sync_what, strerror(errno));
    meta_tail_forget(store);
    close(fd);
    return -1;
  }
  // The next append then has nothing to walk: a remembered end of 1000 and a write of 300 bytes
  // give 1300, which equals the file size unless something else wrote to the log.
  if (tail) tail->whole_end = whole_end + len;
  if (created && sync_dir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "fsync_failed",
                       "[acct_store] fdatasync dir after meta create %s: %s (R5-H2: append not durable)\n", dir,
                       strerror(errno));
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

int append_op(AcctStore* store, uint8_t op, const AccountRecord* record) {
  if (!store || !record) return -1;
  uint8_t buf[ACCT_META_RECORD_SIZE_SEALED];
  // The record is built under the lock, not before it, so the append seqs of one store's records
  // rise in the order the records lie in its log.
  pthread_mutex_lock(&store->lock);
  size_t size = meta_record_build(store->key, buf, op, record);
  int rc = -1;
  if (size != 0) {
    rc = meta_log_write_locked(store, buf, size, "[acct_store] write meta record: %s\n",
                               "[acct_store] fdatasync meta: %s\n");
  }
  pthread_mutex_unlock(&store->lock);
  // Without a storage key this buffer holds the account image in plain form, so it is wiped
  // whether or not the write succeeded.
  ledger_secure_zero(buf, sizeof(buf));
  return rc;
}

// Replay's key index: open addressing over array index + 1; falls back to scanning when it cannot be had.
struct KeyIndex {
  uint32_t* slots = nullptr;
  // Either 0 (no table, lookups scan the array) or a power of two, which the `& (size - 1)` masks
  // in find and add depend on.
  uint64_t size = 0;
};

// Mixes high bits into low ones. The table keeps just the low bits of the hash, so without this
// step ids that differ only in their upper bits would crowd into the same slots.
uint64_t splitmix_final(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// The ledger and currency of a key are not hashed: keys that differ only there start probing at
// the same slot and are told apart by the key comparison.
uint64_t key_hash(const AccountKey* k) { return splitmix_final((k->id_hi * 0x9E3779B97F4A7C15ULL) ^ k->id_lo); }

void key_index_init(KeyIndex* ix, uint32_t capacity) {
  // The table gets at least twice as many slots as capacity, so an empty slot remains to end a
  // search. Capacity 8 or less gives 16 slots; capacity 9 needs 18 and gets 32; capacity 1000
  // needs 2000 and gets 2048.
  uint64_t size = 16;
  if (capacity >= 9) {
    size = 1;
    while (size < 2ULL * capacity) size <<= 1;
  }
  // The largest table allowed is 2^31 slots, reached at a capacity of 2^30. One account more would
  // need 2^32, so slots stays null and lookups scan the array instead, with the same results but
  // slower.
  if (size > 0x80000001ULL) return;
  ix->slots = static_cast<uint32_t*>(calloc(size, sizeof(uint32_t)));
  if (ix->slots) ix->size = size;
}

// Index of the record with this key, or -1.
int64_t key_index_find(const KeyIndex* ix, const AccountRecord* records, uint32_t count, const AccountKey* key) {
  if (!ix->slots) {
    for (uint32_t i = 0; i < count; i++) {
      AccountKey k = acct_record_key(&records[i]);
      if (acct_key_equal(&k, key)) return i;
    }
    return -1;
  }
  uint64_t pos = key_hash(key) & (ix->size - 1);
  // Linear probing from the hashed slot, wrapping at the end. The first empty slot proves the key
  // absent, which holds because entries are never removed. The probe limit ends the search even in
  // a full table.
  for (uint64_t probes = 0; probes < ix->size; probes++) {
    uint32_t e = ix->slots[pos];
    if (e == 0) return -1;
    AccountKey k = acct_record_key(&records[e - 1]);
    if (acct_key_equal(&k, key)) return e - 1;
    pos = (pos + 1) & (ix->size - 1);
  }
  return -1;
}

void key_index_add(KeyIndex* ix, const AccountKey* key, uint32_t index) {
  // With no table there is nothing to maintain, since the scan in key_index_find reads the records
  // array directly.
  if (!ix->slots) return;
  uint64_t pos = key_hash(key) & (ix->size - 1);
  for (uint64_t probes = 0; probes < ix->size; probes++) {
    if (ix->slots[pos] == 0) {
      ix->slots[pos] = index + 1;
      return;
    }
    pos = (pos + 1) & (ix->size - 1);
  }
}

// What the change-log replay saw, for the cross-check against the history log.
struct MetaReplay {
  int log_exists = 0;
  uint32_t checkpoint_count = 0;         // accounts loaded before the replay (array indexes below it)
  uint32_t records = 0;                  // whole records read
  uint64_t end = 0;                      // where reading stopped: the log's end, or where a torn tail starts
  uint32_t updates = 0;                  // update records read
  std::vector<uint32_t> updates_before;  // per account the log created (array order): updates read before it
};

KeyIndex key_index_over(const AccountRecord* records, uint32_t capacity, uint32_t count) {
  // Sized by capacity and not by count, because replay adds the accounts it creates to the same
  // table and it cannot grow. The caller frees ix.slots.
  KeyIndex ix;
  key_index_init(&ix, capacity);
  for (uint32_t i = 0; i < count; i++) {
    AccountKey k = acct_record_key(&records[i]);
    key_index_add(&ix, &k, i);
  }
  return ix;
}

// Replays accounts.meta.log onto the records (ix indexes the first *count_inout of them). The log ends at its
// end, at an incomplete last record or at a zero-filled tail (what a crash leaves); anything else that is not
// a whole, checked record fails the replay. Sealed records open with storage_key (null: refused).
int replay_locked(const char* dir, const StorageKey* storage_key, AccountRecord* records, uint32_t capacity,
                  uint32_t* count_inout, KeyIndex* ix, MetaReplay* seen) {
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof(path), dir, "accounts.meta.log") != 0) return -1;
  append_seq_seed();
  // Set before the open, so it is also right when there is no log. The cross-check then sees all
  // loaded accounts as checkpoint accounts and does not index the empty updates_before.
  seen->checkpoint_count = *count_inout;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", path, strerror(err));
    return -1;
  }
  seen->log_exists = 1;
  uint32_t count = *count_inout;
  uint32_t creations = 0;
  uint32_t updates = 0;
  int rc = 0;
  uint8_t rec[ACCT_META_RECORD_SIZE_SEALED];
  for (;;) {
    ssize_t got = ledger_read_full(fd, rec, ACCT_META_HEADER_SIZE);
    if (got == 0) break;
    if (got < static_cast<ssize_t>(ACCT_META_HEADER_SIZE)) {
      if (got < 0) {
        rc = -1;
        break;
      }
      ledger_log_message(LOG_LEVEL_WARN, "storage", "partial_record",
                         "[acct_store] ignoring partial trailing metadata header in %s\n", path);
      break;
    }
    // The image is read before the magic is tested, so a last record cut short counts as a torn
    // end whatever its header holds, and the tests below work on a full plain-size record.
    got = ledger_read_full(fd, rec + ACCT_META_HEADER_SIZE, AccountRecord::SIZE);
    if (got < static_cast<ssize_t>(AccountRecord::SIZE)) {
      if (got < 0) {
        rc = -1;
        break;
      }
      ledger_log_message(LOG_LEVEL_WARN, "storage", "partial_record",
                         "[acct_store] ignoring partial trailing metadata account in %s\n", path);
      break;
    }
    if (get_u32le(rec + ACCT_META_OFF_MAGIC) != ACCT_META_MAGIC) {
      // seen->end advances only after a record has passed its checks, so here it is still the
      // start of the record just read, from which the rest of the file must be zero.
      if (history_tail_all_zero(fd, static_cast<int64_t>(seen->end))) {
        ledger_log_message(LOG_LEVEL_WARN, "storage", "zero_tail",
                           "[acct_store] %s ends in a zero-filled tail from byte %llu (a crash after the file "
                           "grew): read as its end\n",
                           path, static_cast<unsigned long long>(seen->end));
        break;
      }
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error", "[acct_store] bad metadata record in %s\n",
                         path);
      rc = -1;
      break;
    }
    if (rec[ACCT_META_OFF_VERSION] != ACCT_META_VERSION) {
      ledger_log_message(LOG_LEVEL_FATAL, "storage", "acct_meta_version_refused",
                         "[acct_store] FATAL: %s holds a metadata record of version %u; this build reads version %u "
                         "only. Recreate the store, or re-seed this node from a peer\n",
                         path, static_cast<unsigned>(rec[ACCT_META_OFF_VERSION]), 2u);
      // A distinct result, passed up through read_locked and acct_store_read, so that a caller can
      // tell an unsupported format from damage. The version is tested before the CRC because
      // another version may lay out its fields differently.
      rc = -2;
      break;
    }
    uint8_t op = rec[ACCT_META_OFF_OP];
    if (op != ACCOUNT_META_CREATE && op != ACCOUNT_META_UPDATE) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error", "[acct_store] bad metadata record in %s\n",
                         path);
      rc = -1;
      break;
    }
    int sealed = rec[ACCT_META_OFF_FLAGS] & 1;
    size_t size = ACCT_META_RECORD_SIZE;
    if (sealed) {
      got = ledger_read_full(fd, rec + ACCT_META_RECORD_SIZE, ACCT_SEAL_TAG_KEPT);
      if (got < static_cast<ssize_t>(ACCT_SEAL_TAG_KEPT)) {
        if (got < 0) {
          rc = -1;
          break;
        }
        // The file ended inside the tag. A plain record with a flipped sealed bit looks the same,
        // and taking it for a torn end would silently drop an acknowledged change, so its plain
        // CRC is tried first.
        if (meta_plain_record_with_sealed_bit(rec)) {
          ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error",
                             "[acct_store] %s: the last record (byte %llu) is a whole plain record whose sealed bit "
                             "is set; not reading it as a torn end\n",
                             path, static_cast<unsigned long long>(seen->end));
          rc = -1;
          break;
        }
        ledger_log_message(LOG_LEVEL_WARN, "storage", "partial_record",
                           "[acct_store] ignoring partial trailing metadata tag in %s\n", path);
        break;
      }
      size = ACCT_META_RECORD_SIZE_SEALED;
    }
    uint32_t stored_crc = get_u32le(rec + ACCT_META_OFF_CRC);
    // The field stays zero from here on, not just for the sum: the open below authenticates the
    // header, and it was sealed with a zero CRC.
    put_u32le(rec + ACCT_META_OFF_CRC, 0);
    if (wal_crc32(rec, size) != stored_crc) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error",
                         "[acct_store] metadata record CRC mismatch in %s\n", path);
      rc = -1;
      break;
    }
    uint64_t seq = get_u64le(rec + ACCT_META_OFF_SEQ);
    // Later appends from this process now take numbers above this record's, even if the clock was
    // set back since it was written.
    append_seq_raise(seq);
    if (sealed) {
      if (storage_key == nullptr) {
        ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed",
                           "[acct_store] encrypted metadata log requires storage encryption key\n");
        rc = -1;
        break;
      }
      // Label, seq, header and kept tag length must match what meta_record_build used. A header
      // changed after sealing fails here even if its CRC was recomputed to fit.
      if (ledger_crypto_open_in_place(storage_key, "account-meta-record", seq, 0, rec, ACCT_META_HEADER_SIZE,
                                      rec + ACCT_META_HEADER_SIZE, AccountRecord::SIZE, rec + ACCT_META_RECORD_SIZE,
                                      ACCT_SEAL_TAG_KEPT) != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed",
                           "[acct_store] decrypt/authenticate metadata record failed\n");
        rc = -1;
        break;
      }
    }
    // Counts each record that passed the checks, including a create skipped below as already
    // loaded, so records and end describe the log itself and not what was changed in memory.
    seen->records++;
    seen->end += size;
    AccountRecord image;
    memcpy(image.bytes, rec + ACCT_META_HEADER_SIZE, AccountRecord::SIZE);
    AccountKey key = acct_record_key(&image);
    int64_t at = key_index_find(ix, records, count, &key);
    if (op == ACCOUNT_META_CREATE) {
      // A create can repeat an account the checkpoint already holds, for instance after a crash
      // between the checkpoint's rename and the log's removal. The loaded record is kept, and
      // nothing is added to updates_before, whose entries stand only for accounts this replay
      // created.
      if (at >= 0) continue;
      if (count >= capacity) {
        ledger_log_message(LOG_LEVEL_ERROR, "storage", "account_store",
                           "[acct_store] metadata log exceeds max accounts: %u\n", capacity);
        rc = -1;
        break;
      }
      try {
        // Pushed before the account is stored, so entry i always belongs to array index
        // checkpoint_count + i. If memory runs out, the replay fails before the two can drift
        // apart.
        seen->updates_before.push_back(seen->updates);
      } catch (...) {
        rc = -1;
        break;
      }
      records[count] = image;
      key_index_add(ix, &key, count);
      count++;
      creations++;
    } else {
      // Counted even when the account turns out to be unknown; the replay then fails, so the
      // number is not used.
      seen->updates++;
      if (at < 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error",
                           "[acct_store] metadata update for unknown account in %s\n", path);
        rc = -1;
        break;
      }
      acct_store_update_apply(&records[at], &image);
      updates++;
    }
  }
  ledger_secure_zero(rec, sizeof(rec));
  close(fd);
  // On failure *count_inout keeps its old value, but records below it may already carry replayed
  // updates, so the caller must discard the array.
  if (rc != 0) return rc;
  *count_inout = count;
  if (creations > 0 || updates > 0) {
    ledger_log_message(LOG_LEVEL_INFO, "storage", "loaded",
                       "[acct_store] replayed %u account create and %u account update metadata records from %s\n",
                       creations, updates, path);
  }
  return 0;
}

std::string account_text(const AccountKey& k) {
  // The longest text is 34 characters of id, 21 of fixed wording and two numbers of up to 10
  // digits: 75 and the terminator, within the 96 bytes.
  char buf[96];
  snprintf(buf, sizeof(buf), "0x%016llx%016llx (ledger %u, currency %u)", static_cast<unsigned long long>(k.id_hi),
           static_cast<unsigned long long>(k.id_lo), k.ledger, k.currency);
  return buf;
}

// Cross-checks the loaded accounts against accounts.history.log. The engine appends a create to the change
// log before the history log, and a limit update to the history log before the change log. So every create
// the history holds must be loaded, and after the history's last create the change log must hold every
// limit update the history holds but its last record (a crash between an update's two appends leaves that
// one out, and the log replay writes it again). Anything else is an acknowledged change the checkpoint or
// the change log lost, which no record of either file shows: refused. History damage ends the evidence
// (the history's own readers report it); the records before it still count.
int history_vouch_locked(const char* dir, const StorageKey* storage_key, const AccountRecord* records, uint32_t count,
                         const KeyIndex* ix, const MetaReplay& seen) {
  char hist[ACCT_STORE_PATH_MAX];
  char meta[ACCT_STORE_PATH_MAX];
  char ckpt[ACCT_STORE_PATH_MAX];
  if (acct_store_join(hist, sizeof(hist), dir, "accounts.history.log") != 0 ||
      acct_store_join(meta, sizeof(meta), dir, "accounts.meta.log") != 0 ||
      acct_store_join(ckpt, sizeof(ckpt), dir, "accounts.dat") != 0) {
    return -1;
  }
  int fd = open(hist, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t missing = 0;
  AccountKey first_missing{};
  uint64_t first_missing_at = 0;
  int64_t last_create = -1;  // array index of the account of the history's last create
  uint64_t last_create_at = 0;
  uint32_t updates_after = 0;
  for (;;) {
    // Taken before the read, so it is the offset where this event's record starts; the refusal
    // messages name it.
    off_t at = lseek(fd, 0, SEEK_CUR);
    AccountHistoryEvent e;
    if (at < 0 || history_read_next(storage_key, fd, hist, &e, nullptr, nullptr) != 1) break;
    if (e.bytes[AccountHistoryEvent::KIND] == ACCOUNT_HISTORY_LIMIT_UPDATE) {
      updates_after++;
      continue;
    }
    if (e.bytes[AccountHistoryEvent::KIND] != ACCOUNT_HISTORY_CREATE) continue;
    AccountKey key = acct_event_key(&e);
    int64_t index = key_index_find(ix, records, count, &key);
    if (index < 0) {
      if (missing++ == 0) {
        first_missing = key;
        first_missing_at = static_cast<uint64_t>(at);
      }
      continue;
    }
    last_create = index;
    last_create_at = static_cast<uint64_t>(at);
    // Only updates after the last create that is loaded are compared. Each further create starts
    // the count again, so updates from before it, which a checkpoint may have folded in, play no
    // part.
    updates_after = 0;
  }
  close(fd);
  char meta_text[ACCT_STORE_PATH_MAX + 64];
  if (seen.log_exists) {
    snprintf(meta_text, sizeof(meta_text), "%s ends at record %u (byte %llu)", meta, seen.records,
             static_cast<unsigned long long>(seen.end));
  } else {
    snprintf(meta_text, sizeof(meta_text), "there is no %s", meta);
  }
  if (missing > 0) {
    struct stat st;
    char ckpt_text[ACCT_STORE_PATH_MAX + 64];
    if (stat(ckpt, &st) == 0) {
      snprintf(ckpt_text, sizeof(ckpt_text), "%s holds %u account(s)", ckpt, seen.checkpoint_count);
    } else {
      snprintf(ckpt_text, sizeof(ckpt_text), "there is no %s", ckpt);
    }
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "acct_store_account_missing",
                       "[acct_store] %s and %s, but %s holds the create of account %s at byte %llu (%llu create(s) "
                       "of accounts the store lacks): acknowledged accounts are missing. Refusing to load the "
                       "account store; restore its files, or re-seed this node from a peer\n",
                       meta_text, ckpt_text, hist, account_text(first_missing).c_str(),
                       static_cast<unsigned long long>(first_missing_at), static_cast<unsigned long long>(missing));
    return -1;
  }
  // Also covers last_create = -1, a history without creates. For an account from the checkpoint
  // there is no updates_before entry, and subtracting checkpoint_count would give a negative
  // index.
  if (last_create < static_cast<int64_t>(seen.checkpoint_count)) return 0;  // its record was folded: no count
  // The update records that follow that create in the change log. With checkpoint_count 5 and
  // last_create 7, entry 2 is used; if it holds 4 and 9 updates were read in all, logged_after is
  // 5.
  uint32_t logged_after = seen.updates - seen.updates_before[static_cast<size_t>(last_create) - seen.checkpoint_count];
  // The 1 is the update a crash can leave between its two appends. With logged_after 5, a history
  // of 6 updates loads and one of 7 is refused. More updates in the change log than in the history
  // are accepted.
  if (updates_after <= logged_after + 1) return 0;
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "acct_store_update_missing",
                     "[acct_store] %s holds %u limit update(s) after the create of account %s at byte %llu, but %s "
                     "holds %u update record(s) after that create and %s: acknowledged limit updates are missing. "
                     "Refusing to load the account store; restore its files, or re-seed this node from a peer\n",
                     hist, updates_after, account_text(acct_record_key(&records[last_create])).c_str(),
                     static_cast<unsigned long long>(last_create_at), meta, logged_after, meta_text);
  return -1;
}

// Checkpoint, then change log, then (for an open) the cross-check against the history log.
int read_locked(AcctStore* store, AccountRecord* records, uint32_t capacity, bool vouch) {
  const char* dir = store->dir;
  uint32_t count = 0;
  int rc = acct_store_read_checkpoint(store, records, capacity, &count, nullptr);
  if (rc != 0) return rc;
  // Built after the checkpoint is in the array and before the replay, which relies on the table to
  // find the accounts its updates refer to.
  KeyIndex ix = key_index_over(records, capacity, count);
  MetaReplay seen;
  rc = replay_locked(dir, store->key, records, capacity, &count, &ix, &seen);
  // Separates a store that was never written from one that exists and is empty: with neither file
  // present the result is -1, with an empty checkpoint it is 0 accounts.
  if (rc == 0 && count == 0 && !acct_store_exists(store)) rc = -1;
  if (rc == 0 && vouch) rc = history_vouch_locked(dir, store->key, records, count, &ix, seen);
  free(ix.slots);
  if (rc != 0) return rc;
  ledger_log_message(LOG_LEVEL_INFO, "storage", "loaded", "[acct_store] loaded %u total account metadata records\n",
                     count);
  return static_cast<int>(count);
}

}  // namespace

// Written out rather than through the publish helper: its one directory sync must follow the change log's
// removal, so that a single sync makes both the new checkpoint and the log's removal durable.
int acct_store_write_locked(AcctStore* store, const AccountRecord* records, uint32_t count, uint64_t label) {
  const char* dir = store->dir;
  char tmp[ACCT_STORE_PATH_MAX];
  char final_path[ACCT_STORE_PATH_MAX];
  char log_path[ACCT_STORE_PATH_MAX];
  // The process id and this counter together give each call its own temporary file, so two writers
  // in one directory do not truncate each other's.
  unsigned long long tmp_no = g_acct_tmp_counter.fetch_add(1) + 1;
  int n = snprintf(tmp, sizeof(tmp), "%s/accounts.dat.tmp.%ld.%llu", dir, static_cast<long>(getpid()), tmp_no);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp) ||
      acct_store_join(final_path, sizeof(final_path), dir, "accounts.dat") != 0 ||
      acct_store_join(log_path, sizeof(log_path), dir, "accounts.meta.log") != 0) {
    return -1;
  }
  if (acct_store_mkdir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", tmp,
                       strerror(errno));
    return -1;
  }
  int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", tmp, strerror(err));
    return -1;
  }
  // For failures while fd is open. Until the rename accounts.dat has not been touched, so dropping
  // the temporary file leaves the previous checkpoint and the change log as they were.
  auto fail = [&](void) {
    close(fd);
    unlink(tmp);
    return -1;
  };
  size_t payload_len = static_cast<size_t>(count) * AccountRecord::SIZE;
  // The trailer shares the buffer with the images so that one write puts both out. Its size also
  // keeps the allocation above zero for an empty store.
  uint8_t* payload = static_cast<uint8_t*>(malloc(payload_len + ACCT_CHECKPOINT_TRAILER_SIZE));
  if (!payload) return fail();
  for (uint32_t i = 0; i < count; i++) {
    AccountRecord image;
    acct_store_image(&records[i], &image);
    memcpy(payload + static_cast<size_t>(i) * AccountRecord::SIZE, image.bytes, AccountRecord::SIZE);
  }
  // Takes over from `fail` while the payload exists: it wipes the images, which are plain without
  // a key or before sealing, and then frees them.
  auto fail_free = [&](void) {
    ledger_secure_zero(payload, payload_len);
    free(payload);
    return fail();
  };
  uint8_t hdr[ACCT_CHECKPOINT_HEADER_SIZE] = {};
  put_u32le(hdr + ACCT_CKPT_OFF_MAGIC, ACCT_CHECKPOINT_MAGIC);
  hdr[ACCT_CKPT_OFF_VERSION] = ACCT_CHECKPOINT_VERSION;
  put_u32le(hdr + ACCT_CKPT_OFF_COUNT, count);
  put_u64le(hdr + ACCT_CKPT_OFF_LABEL, label);
  if (store->key != nullptr) {
    uint64_t nonce = acct_store_seal_nonce();
    hdr[ACCT_CKPT_OFF_FLAGS] = 1;
    // The nonce, count, label and flag must all be in the header before the seal, which
    // authenticates it. Tag and CRC are still zero at that moment; the reader zeroes both again
    // before it opens the payload.
    put_u64le(hdr + ACCT_CKPT_OFF_NONCE, nonce);
    uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
    if (ledger_crypto_seal_in_place(store->key, "account-store", nonce, count, hdr, sizeof(hdr), payload, payload_len,
                                    tag) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed", "[acct_store] encrypt checkpoint failed\n");
      return fail_free();
    }
    memcpy(hdr + ACCT_CKPT_OFF_TAG, tag, LEDGER_CRYPTO_TAG_BYTES);
  }
  // Summed with its own field still zero but with the tag in place, so the reader can check the
  // header before it relies on the count.
  put_u32le(hdr + ACCT_CKPT_OFF_CRC, wal_crc32(hdr, sizeof(hdr)));
  uint8_t* trailer = payload + payload_len;
  put_u32le(trailer, ACCT_CHECKPOINT_TRAILER_MAGIC);
  // Covers the header with its final CRC filled in and the images as they go to disk, that is,
  // after sealing. Moving this above either step would make the reader's sum differ.
  put_u32le(trailer + 4, checkpoint_crc(hdr, payload, payload_len));

  errno = 0;
  // Clearing errno beforehand makes a leftover value from an earlier call distinguishable from
  // this write's own error when the fault seam fails it.
  if (metadata_fault_should_fail_write(METADATA_FAULT_SITE_ACCOUNT_STORE) ||
      ledger_write_full(fd, hdr, sizeof(hdr)) != 0) {
    fault_errno_fail();
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "write_failed", "[acct_store] write hdr: %s\n", strerror(errno));
    return fail_free();
  }
  ledger_io_bytes_add(IO_CLASS_ACCT_STORE, sizeof(hdr));
  errno = 0;
  if (metadata_fault_should_fail_write(METADATA_FAULT_SITE_ACCOUNT_STORE) ||
      ledger_write_full(fd, payload, payload_len + ACCT_CHECKPOINT_TRAILER_SIZE) != 0) {
    fault_errno_fail();
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "write_failed", "[acct_store] write account payload: %s\n",
                       strerror(errno));
    return fail_free();
  }
  ledger_io_bytes_add(IO_CLASS_ACCT_STORE, payload_len + ACCT_CHECKPOINT_TRAILER_SIZE);
  ledger_secure_zero(payload, payload_len);
  free(payload);
  errno = 0;
  if (metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_ACCOUNT_STORE) ||
      ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
    fault_errno_fail();
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "fsync_failed", "[acct_store] fdatasync: %s\n", strerror(errno));
    return fail();
  }
  // From here on failures unlink the temporary file directly instead of calling `fail`, which
  // would close fd a second time.
  close(fd);
  errno = 0;
  if (metadata_fault_should_fail_rename() || rename(tmp, final_path) != 0) {
    fault_errno_fail();
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "rename_failed", "[acct_store] rename: %s\n", strerror(errno));
    unlink(tmp);
    return -1;
  }
  // A log created later may be given the removed file's inode number, and the remembered end would
  // then point into unrelated records.
  meta_tail_forget(store);
  // Comes after the rename, so at no time are the change log's records missing from both files. If
  // the removal fails, the call reports -1 although the new checkpoint is in place; the old log is
  // then replayed over it at the next load.
  if (unlink(log_path) != 0 && errno != ENOENT) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "unlink_failed", "[acct_store] unlink %s: %s\n", log_path,
                       strerror(errno));
    return -1;
  }
  if (sync_dir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "fsync_failed",
                       "[acct_store] fdatasync dir %s: %s (R5-H1: checkpoint not durable)\n", dir, strerror(errno));
    return -1;
  }
  ledger_log_message(LOG_LEVEL_INFO, "storage", "written", "[acct_store] wrote %u accounts to %s\n", count,
                     final_path);
  return 0;
}

int acct_store_write_labeled(AcctStore* store, const AccountRecord* records, uint32_t count, uint64_t label) {
  // A null array is accepted for count 0, which writes a checkpoint of an empty store.
  if (!store || (!records && count != 0)) return -1;
  pthread_mutex_lock(&store->lock);
  int rc = acct_store_write_locked(store, records, count, label);
  pthread_mutex_unlock(&store->lock);
  return rc;
}

int acct_store_write(AcctStore* store, const AccountRecord* records, uint32_t count) {
  return acct_store_write_labeled(store, records, count, 0);
}

int acct_store_read_checkpoint(AcctStore* store, AccountRecord* records, uint32_t capacity, uint32_t* count_out,
                               uint64_t* label_out) {
  char path[ACCT_STORE_PATH_MAX];
  // Takes no lock itself: read_locked and acct_store_checkpoint_find call it with the store's lock
  // held.
  const char* dir = store ? store->dir : nullptr;
  if (!dir || !count_out || acct_store_join(path, sizeof(path), dir, "accounts.dat") != 0) return -1;
  if (label_out) *label_out = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No checkpoint is a normal state and not a failure: accounts may so far exist only in the
    // change log, which replay then applies to an empty array.
    if (errno == ENOENT) {
      *count_out = 0;
      return 0;
    }
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "open_failed", "[acct_store] open %s: %s\n", path, strerror(err));
    return -1;
  }
  uint8_t hdr[ACCT_CHECKPOINT_HEADER_SIZE];
  ssize_t got = ledger_read_full(fd, hdr, sizeof(hdr));
  if (got != static_cast<ssize_t>(sizeof(hdr))) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "read_failed", "[acct_store] read hdr of %s: %s\n", path,
                       got < 0 ? strerror(errno) : "short read");
    close(fd);
    return -1;
  }
  uint32_t magic = get_u32le(hdr + ACCT_CKPT_OFF_MAGIC);
  if (magic != ACCT_CHECKPOINT_MAGIC) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error", "[acct_store] bad magic 0x%08X in %s\n", magic,
                       path);
    close(fd);
    return -1;
  }
  if (hdr[ACCT_CKPT_OFF_VERSION] != ACCT_CHECKPOINT_VERSION) {
    ledger_log_message(LOG_LEVEL_FATAL, "storage", "acct_store_version_refused",
                       "[acct_store] FATAL: %s is accounts.dat version %u; this build reads version %u only. "
                       "Recreate the store, or re-seed this node from a peer\n",
                       path, static_cast<unsigned>(hdr[ACCT_CKPT_OFF_VERSION]), 2u);
    close(fd);
    // -2 as in the change log's replay, decided before the CRC is checked, so an unsupported
    // format is not reported as damage.
    return -2;
  }
  uint32_t stored_crc = get_u32le(hdr + ACCT_CKPT_OFF_CRC);
  put_u32le(hdr + ACCT_CKPT_OFF_CRC, 0);
  if (wal_crc32(hdr, sizeof(hdr)) != stored_crc) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error", "[acct_store] header CRC mismatch in %s\n",
                       path);
    close(fd);
    return -1;
  }
  // The CRC after the images was computed over the header with this field filled in, so it has to
  // be put back before checkpoint_crc runs.
  put_u32le(hdr + ACCT_CKPT_OFF_CRC, stored_crc);
  uint32_t count = get_u32le(hdr + ACCT_CKPT_OFF_COUNT);
  // Must precede the payload read, which writes count images straight into the caller's array.
  if (count > capacity) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "account_store", "[acct_store] too many accounts: %u > max %u\n",
                       count, capacity);
    close(fd);
    return -1;
  }
  size_t payload_len = static_cast<size_t>(count) * AccountRecord::SIZE;
  if (payload_len > 0 && !records) {
    close(fd);
    return -1;
  }
  // Images are read and, when sealed, decrypted in the caller's own array. After a failure it may
  // hold partial data or ciphertext; *count_out is written only on success, so it is the sign that
  // the array can be used.
  uint8_t* payload = reinterpret_cast<uint8_t*>(records);
  got = payload_len ? ledger_read_full(fd, payload, payload_len) : 0;
  uint8_t trailer[ACCT_CHECKPOINT_TRAILER_SIZE];
  ssize_t trailer_got = got == static_cast<ssize_t>(payload_len) ? ledger_read_full(fd, trailer, sizeof(trailer)) : 0;
  close(fd);
  if (got != static_cast<ssize_t>(payload_len)) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "read_failed", "[acct_store] short account payload read from %s\n",
                       path);
    return -1;
  }
  if (trailer_got == static_cast<ssize_t>(sizeof(trailer)) && get_u32le(trailer) == ACCT_CHECKPOINT_TRAILER_MAGIC &&
      get_u32le(trailer + 4) != checkpoint_crc(hdr, payload, payload_len)) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "integrity_error",
                       "[acct_store] %s: its account images do not match the checksum after them\n", path);
    return -1;
  }
  if (hdr[ACCT_CKPT_OFF_FLAGS] & 1) {
    if (store->key == nullptr) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed",
                         "[acct_store] encrypted checkpoint requires storage encryption key\n");
      return -1;
    }
    uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
    // The tag is moved out of the header and its field cleared, as is the CRC, to rebuild the
    // exact header bytes that were authenticated when the checkpoint was sealed.
    memcpy(tag, hdr + ACCT_CKPT_OFF_TAG, sizeof(tag));
    memset(hdr + ACCT_CKPT_OFF_TAG, 0, LEDGER_CRYPTO_TAG_BYTES);
    put_u32le(hdr + ACCT_CKPT_OFF_CRC, 0);
    if (ledger_crypto_open_in_place(store->key, "account-store", get_u64le(hdr + ACCT_CKPT_OFF_NONCE), count, hdr,
                                    sizeof(hdr), payload, payload_len, tag, sizeof(tag)) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "crypto_failed",
                         "[acct_store] decrypt/authenticate checkpoint failed\n");
      return -1;
    }
  }
  *count_out = count;
  if (label_out) *label_out = get_u64le(hdr + ACCT_CKPT_OFF_LABEL);
  ledger_log_message(LOG_LEVEL_INFO, "storage", "loaded", "[acct_store] loaded %u checkpoint accounts from %s\n",
                     count, path);
  return 0;
}

int acct_store_replay_meta_log(AcctStore* store, AccountRecord* records, uint32_t capacity, uint32_t* count_inout) {
  if (!store || !count_inout) return -1;
  // The table covers the *count_inout accounts the caller has already loaded, so creates for those
  // are skipped and updates find them. The history cross-check is not run on this path.
  KeyIndex ix = key_index_over(records, capacity, *count_inout);
  MetaReplay seen;
  int rc = replay_locked(store->dir, store->key, records, capacity, count_inout, &ix, &seen);
  free(ix.slots);
  return rc;
}

int acct_store_read(AcctStore* store, AccountRecord* records, uint32_t capacity) {
  if (!store || (!records && capacity != 0)) return -1;
  pthread_mutex_lock(&store->lock);
  // Returns the number of accounts, which is 0 for an existing but empty store, or a negative
  // value: -2 for an unsupported file version, -1 for other failures.
  int rc = read_locked(store, records, capacity, true);
  pthread_mutex_unlock(&store->lock);
  return rc;
}

int acct_store_append(AcctStore* store, const AccountRecord* record) {
  // Appending the same account twice does not add it twice, since replay skips a create whose key
  // is already loaded.
  return append_op(store, ACCOUNT_META_CREATE, record);
}

int acct_store_append_update(AcctStore* store, const AccountRecord* record) {
  // The account's create must already be in the checkpoint or earlier in the log: replay fails as
  // a whole on an update for an account it does not know.
  return append_op(store, ACCOUNT_META_UPDATE, record);
}

int acct_store_append_batch(AcctStore* store, const AccountRecord* records, uint32_t count) {
  if (count == 0) return 0;
  if (!store || !records) return -1;
  // Room for the sealed size of each record, even without a key, because meta_record_build clears
  // that many bytes from where it writes. Plain records are still packed without gaps, as len
  // advances by the size returned.
  size_t cap = static_cast<size_t>(count) * ACCT_META_RECORD_SIZE_SEALED;
  uint8_t* buf = static_cast<uint8_t*>(malloc(cap));
  if (!buf) return -1;
  pthread_mutex_lock(&store->lock);
  size_t len = 0;
  int rc = 0;
  for (uint32_t i = 0; i < count; i++) {
    size_t size = meta_record_build(store->key, buf + len, ACCOUNT_META_CREATE, &records[i]);
    if (size == 0) {
      rc = -1;
      break;
    }
    len += size;
  }
  // Nothing is written unless every record was built. The batch shares one write and one sync, but
  // a crash during the write can leave its first whole records in the log, and replay will load
  // those.
  if (rc == 0) {
    rc = meta_log_write_locked(store, buf, len, "[acct_store] write meta batch: %s\n",
                               "[acct_store] fdatasync meta batch: %s\n");
  }
  pthread_mutex_unlock(&store->lock);
  ledger_secure_zero(buf, cap);
  free(buf);
  return rc;
}

int acct_store_checkpoint_find(AcctStore* store, AccountRecord* record_out, uint64_t* label_out,
                               const AccountKey* key) {
  if (label_out) *label_out = 0;
  char path[ACCT_STORE_PATH_MAX];
  if (!store || !record_out || !key || acct_store_join(path, sizeof(path), store->dir, "accounts.dat") != 0) {
    return -1;
  }
  pthread_mutex_lock(&store->lock);
  int rc = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    rc = (errno == ENOENT) ? 0 : -1;
    pthread_mutex_unlock(&store->lock);
    return rc;
  }
  // The header is read here just to size the array; acct_store_read_checkpoint opens the file
  // again and does the full checks. The lock is held across both reads, so a checkpoint written
  // through this handle cannot change the count in between.
  uint8_t hdr[ACCT_CHECKPOINT_HEADER_SIZE];
  struct stat st;
  ssize_t got = ledger_read_full(fd, hdr, sizeof(hdr));
  int stat_ok = fstat(fd, &st) == 0;
  close(fd);
  if (got != static_cast<ssize_t>(sizeof(hdr)) || get_u32le(hdr) != ACCT_CHECKPOINT_MAGIC || !stat_ok) {
    pthread_mutex_unlock(&store->lock);
    return -1;
  }
  uint32_t count = get_u32le(hdr + ACCT_CKPT_OFF_COUNT);
  // An empty checkpoint still gets room for one record, because malloc(0) may return null and
  // would look like running out of memory.
  uint32_t capacity = count ? count : 1;
  // A count the file cannot hold fails the load anyway: refuse it before sizing an array by it.
  if (static_cast<uint64_t>(st.st_size) < ACCT_CHECKPOINT_HEADER_SIZE + uint64_t{count} * AccountRecord::SIZE) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "read_failed", "[acct_store] short account payload read from %s\n",
                       path);
    pthread_mutex_unlock(&store->lock);
    return -1;
  }
  AccountRecord* all = static_cast<AccountRecord*>(malloc(static_cast<size_t>(capacity) * sizeof(AccountRecord)));
  if (!all) {
    pthread_mutex_unlock(&store->lock);
    return -1;
  }
  uint32_t loaded = 0;
  uint64_t label = 0;
  // rc is still -1 here, so a checkpoint that fails its checks is reported as an error and not as
  // an account that was not found.
  if (acct_store_read_checkpoint(store, all, capacity, &loaded, &label) == 0) {
    rc = 0;
    for (uint32_t i = 0; i < loaded; i++) {
      AccountKey k = acct_record_key(&all[i]);
      if (acct_key_equal(&k, key)) {
        *record_out = all[i];
        rc = 1;
        break;
      }
    }
    if (label_out) *label_out = label;
  }
  pthread_mutex_unlock(&store->lock);
  ledger_secure_zero(all, static_cast<size_t>(capacity) * sizeof(AccountRecord));
  free(all);
  return rc;
}

int acct_store_exists(AcctStore* store) {
  const char* dir = store ? store->dir : nullptr;
  char path[ACCT_STORE_PATH_MAX];
  struct stat st;
  // Either file is enough, since a store may have only a change log before its first checkpoint
  // and only a checkpoint after it. No lock is taken, so read_locked and acct_store_compact can
  // call this while holding it.
  if (acct_store_join(path, sizeof(path), dir, "accounts.dat") == 0 && stat(path, &st) == 0) return 1;
  if (acct_store_join(path, sizeof(path), dir, "accounts.meta.log") == 0 && stat(path, &st) == 0) return 1;
  return 0;
}

uint64_t acct_store_signature(AcctStore* store) {
  const char* dir = store ? store->dir : nullptr;
  const uint64_t P = 0x100000001B3ULL;
  // Folds the inode, size and modification time of both files into one number, in a fixed order,
  // so it can be compared with an earlier one without reading the files. Equal values make an
  // unchanged store likely but do not prove it, as different states can share a hash.
  uint64_t h = 0x14650FB0739D0383ULL;
  const char* names[2] = {"accounts.dat", "accounts.meta.log"};
  for (const char* name : names) {
    char path[ACCT_STORE_PATH_MAX];
    struct stat st;
    if (acct_store_join(path, sizeof(path), dir, name) == 0 && stat(path, &st) == 0) {
      h = (h ^ static_cast<uint64_t>(st.st_ino)) * P;
      h = (h ^ static_cast<uint64_t>(st.st_size)) * P;
      h = (h ^ static_cast<uint64_t>(st.st_mtim.tv_sec)) * P;
      h = (h ^ static_cast<uint64_t>(st.st_mtim.tv_nsec)) * P;
    } else {
      // A missing file is mixed in with its own multiplier instead of being skipped, so that its
      // appearance or removal changes the value too.
      h *= 0x9FFAAC085635BC91ULL;
    }
  }
  return h;
}

int acct_store_meta_log_size(AcctStore* store, uint64_t* size_out) {
  char path[ACCT_STORE_PATH_MAX];
  const char* dir = store ? store->dir : nullptr;
  if (!dir || !size_out || acct_store_join(path, sizeof(path), dir, "accounts.meta.log") != 0) return -1;
  struct stat st;
  if (stat(path, &st) != 0) {
    // A missing log counts as size 0, the state right after a checkpoint; other stat errors are
    // failures and leave *size_out alone.
    if (errno == ENOENT) {
      *size_out = 0;
      return 0;
    }
    return -1;
  }
  *size_out = static_cast<uint64_t>(st.st_size);
  return 0;
}

int acct_store_compact(AcctStore* store, uint32_t capacity) {
  if (!store || capacity == 0) return -1;
  AccountRecord* records = static_cast<AccountRecord*>(calloc(capacity, sizeof(AccountRecord)));
  if (!records) return -1;
  // Held from the read to the end of the write. An append let in between would reach the old
  // change log, be absent from the records read, and vanish when the write removes that log.
  pthread_mutex_lock(&store->lock);
  int rc = 0;
  // With neither file present there is nothing to fold, and the result is 0 without creating a
  // checkpoint.
  if (acct_store_exists(store)) {
    int n = read_locked(store, records, capacity, false);
    // A failed load, including more accounts than capacity, stops before the write, so the
    // existing checkpoint and change log are not replaced by an incomplete set.
    rc = (n < 0) ? -1 : acct_store_write_locked(store, records, static_cast<uint32_t>(n), 0);
  }
  pthread_mutex_unlock(&store->lock);
  ledger_secure_zero(records, static_cast<size_t>(capacity) * sizeof(AccountRecord));
  free(records);
  return rc;
}

int acct_store_compact_if_needed(AcctStore* store, uint32_t capacity, uint64_t threshold_bytes) {
  if (!store || capacity == 0) return -1;
  // A threshold of 0 turns this check off. Otherwise a log at exactly the threshold is compacted:
  // with 4096, a size of 4095 returns 0 and 4096 compacts.
  if (threshold_bytes == 0) return 0;
  uint64_t size = 0;
  // The size is read without the lock and serves only to decide; acct_store_compact loads the
  // files afresh under the lock, so a log that grew meanwhile is folded in full.
  if (acct_store_meta_log_size(store, &size) != 0) return -1;
  if (size < threshold_bytes) return 0;
  return acct_store_compact(store, capacity);
}
