// Run file writer: entries, sparse index, body CRC and per-block fuse filters, written in place under the
// final name with a zero placeholder header that is replaced last, then synced with its directory.
// Invariant: a failed writer refuses every later step and finish unlinks its file, so no half-written run is
// ever published; filter trouble drops the filter, never the run.
// Callers: the shard run set (publish from partition entries, compaction outputs).
#include "dedup/ledger_dedup_run.h"
#include "foundation/ledger_endian.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "dedup/ledger_dedup_fuse.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"

namespace {

constexpr size_t RUN_BUFFER_BYTES = 64 * 1024;
constexpr uint64_t RUN_WRITEBACK_WINDOW = 0x1000000;  // 16 MiB

// Per process: a run writer is opened on a path alone and knows no store to count in.
std::atomic<uint64_t> g_run_io_failures{0};
// Test seam: set only by tests, read by every writer's open.
std::atomic<uint32_t> g_test_strides{0};


}  // namespace

// The writer comes zeroed from calloc and is released with free, so its members must stay plain
// data that needs no constructor. Every pointer therefore starts null, and an open that fails
// halfway can hand the writer to writer_free.
struct DedupRunWriter {
  int fd;
  char path[DEDUP_RUN_PATH_MAX];
  uint8_t* buffer;
  size_t buffer_len;
  // File position after the bytes already passed to write; bytes still in buffer are not counted.
  // It starts just past the placeholder header.
  uint64_t file_offset;
  uint64_t forced_offset;

  uint32_t count;
  uint32_t body_crc;  // running state
  uint8_t first_id[32];
  uint8_t last_id[32];
  // Until this is true last_id holds no identity, so append must test it before comparing.
  bool has_last;
  uint64_t min_seq;
  uint64_t max_seq;

  uint8_t (*index_keys)[32];  // sparse index: key of every 64th entry; its offset follows from its position
  uint32_t index_count;
  uint32_t index_capacity;

  bool filter_enabled;
  uint8_t width;
  uint32_t stride;
  uint32_t keys_per_block;
  uint64_t* keys;
  uint32_t key_count;
  uint32_t key_capacity;
  uint8_t block_first[32];
  FuseBuilder* builder;
  uint8_t* directory;  // encoded DedupFilterBlock records
  uint32_t block_count;
  uint32_t block_capacity;
  // Fingerprints of all finished blocks laid end to end; each directory record keeps the offset at
  // which its own part starts.
  uint8_t* fingerprints;
  size_t fingerprint_len;
  size_t fingerprint_capacity;

  // Sticky: once set, append and flush refuse and finish turns into an abort.
  bool failed;
};

namespace {

// Only the first failure is counted and logged, so one broken run adds one to the total however
// many later steps also fail. The error is passed in because errno may have changed by the time it
// is logged.
void writer_fail(DedupRunWriter* w, const char* step, int err) {
  if (w->failed) return;
  w->failed = true;
  g_run_io_failures.fetch_add(1, std::memory_order_relaxed);
  ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_write_io_failed",
                     "[dedup-run] %s of %s failed: %s -- the run is abandoned and never published (a compaction "
                     "keeps its inputs, a publish keeps its hot copies)\n",
                     step, w->path, strerror(err));
}

// Gives up the filter for the whole run, including blocks already finished, while the entries
// carry on. Clearing filter_enabled makes append stop collecting hashes and makes finish leave out
// the section and store 0 as the header's filter magic.
void filter_drop(DedupRunWriter* w) {
  free(w->keys);
  dedup_fuse_builder_free(w->builder);
  free(w->directory);
  free(w->fingerprints);
  w->keys = nullptr;
  w->builder = nullptr;
  w->directory = nullptr;
  w->fingerprints = nullptr;
  w->key_count = w->key_capacity = 0;
  w->block_count = w->block_capacity = 0;
  w->fingerprint_len = w->fingerprint_capacity = 0;
  w->filter_enabled = false;
}

// Releases memory only. The descriptor and the file on disk stay with the caller, which must close
// or unlink them itself.
void writer_free(DedupRunWriter* w) {
  filter_drop(w);
  free(w->index_keys);
  free(w->buffer);
  free(w);
}

// Forces write-back of the newest 16 MiB window so a large run neither floods the page cache nor starves syncs.
int writer_paced_writeback(DedupRunWriter* w) {
  // forced_offset starts at 0 while file_offset starts after the header, so the first window also
  // takes in the placeholder header.
  uint64_t length = w->file_offset - w->forced_offset;
  if (length < RUN_WRITEBACK_WINDOW) return 0;
  if (ledger_writeback_fault_should_fail()) {
    errno = EIO;
    return -1;
  }
  if (ledger_io_force_writeback(w->fd, w->forced_offset, length) != 0) return -1;
  ledger_io_bulk_budget_wait(length);
  // Moved only after the write-back succeeded, so successive windows meet without a gap or an
  // overlap.
  w->forced_offset = w->file_offset;
  return 0;
}

int writer_flush(DedupRunWriter* w) {
  if (w->failed) return -1;
  if (w->buffer_len == 0) return 0;
  ssize_t n = write(w->fd, w->buffer, w->buffer_len);
  // A short write counts as a failure and is not resumed. It need not set errno, so EIO stands in
  // for it.
  if (n != ssize_t(w->buffer_len)) {
    writer_fail(w, "write", n < 0 && errno != 0 ? errno : EIO);
    return -1;
  }
  ledger_io_bytes_add(IO_CLASS_DEDUP_RUN, w->buffer_len);
  w->file_offset += w->buffer_len;
  w->buffer_len = 0;
  if (writer_paced_writeback(w) != 0) {
    writer_fail(w, "paced writeback", errno != 0 ? errno : EIO);
    return -1;
  }
  return 0;
}

// Copies into the buffer and flushes whenever it becomes full. With 65,500 bytes held and 100 to
// add, 36 fill the buffer, the flush empties it and the other 64 start the next one. After a
// failed write the buffer stays full: a later call finds no room, copies nothing, and returns -1
// through the refusing flush instead of looping.
int writer_put(DedupRunWriter* w, const uint8_t* bytes, size_t len) {
  while (len > 0) {
    size_t room = RUN_BUFFER_BYTES - w->buffer_len;
    size_t take = std::min(room, len);
    memcpy(w->buffer + w->buffer_len, bytes, take);
    w->buffer_len += take;
    bytes += take;
    len -= take;
    if (w->buffer_len == RUN_BUFFER_BYTES && writer_flush(w) != 0) return -1;
  }
  return 0;
}

// Grows by doubling, with capacities counted in elements: a capacity of 4096 and a need of 5000
// gives 8192. On failure the old array and capacity are untouched and still owned by the caller.
// Callers that keep a 32-bit capacity pass a size_t copy and store it back after success.
template <typename T>
bool grow_array(T** array, size_t* capacity, size_t needed, size_t initial) {
  if (needed <= *capacity) return true;
  size_t cap = std::max(*capacity, initial);
  while (cap < needed) cap *= 2;
  T* grown = static_cast<T*>(realloc(*array, cap * sizeof(T)));
  if (!grown) return false;
  *array = grown;
  *capacity = cap;
  return true;
}

// Turns the collected key hashes into one directory record plus its fingerprints, then empties the
// key list for the next block. It does nothing when no keys are waiting, which is why append can
// call it for the very first entry.
void filter_finish_block(DedupRunWriter* w) {
  if (!w->filter_enabled || w->key_count == 0) return;
  uint32_t keys_in_block = w->key_count;
  // The seed depends only on the block's position and first identity, so the same blocks get the
  // same starting seeds on a rewrite. Adding 1 keeps the product from being zero for block 0.
  uint64_t seed = (uint64_t(w->block_count) + 1) * 0x9E3779B97F4A7C15ULL ^ dedup_fuse_key(w->block_first);
  FuseShape shape{};
  int rc = dedup_fuse_build_width(w->builder, w->keys, w->key_count, w->width, seed, &shape, nullptr);
  // Running out of scratch memory costs the whole filter, whereas any other build failure costs
  // only this block.
  if (rc == -2) {
    filter_drop(w);
    return;
  }
  if (rc != 0) shape = FuseShape{0, 0, 0, 0, w->width};  // recorded without filter; lookups read the records
  // An array of 12 slots takes 24 bytes at width 16 and 48 at width 32. A block recorded without a
  // filter has array length 0 and adds no fingerprint bytes.
  size_t fp_bytes = size_t(shape.array_length) * (w->width / 8);
  size_t dir_cap = size_t(w->block_capacity) * DEDUP_FILTER_BLOCK_SIZE;
  // If the directory grows but the fingerprints cannot, the new directory capacity is never
  // stored; that is harmless because filter_drop frees both arrays and zeroes the capacities.
  if (!grow_array(&w->directory, &dir_cap, (size_t(w->block_count) + 1) * DEDUP_FILTER_BLOCK_SIZE,
                  16 * DEDUP_FILTER_BLOCK_SIZE) ||
      !grow_array(&w->fingerprints, &w->fingerprint_capacity, w->fingerprint_len + fp_bytes, 4096)) {
    filter_drop(w);
    return;
  }
  w->block_capacity = uint32_t(dir_cap / DEDUP_FILTER_BLOCK_SIZE);
  uint8_t* b = w->directory + size_t(w->block_count) * DEDUP_FILTER_BLOCK_SIZE;
  memcpy(b, w->block_first, 32);
  put_u64le(b + DEDUP_FILTER_BLK_OFF_SEED, shape.seed);
  // The offset is relative to the start of the fingerprint area, and must be taken before
  // fingerprint_len moves past this block.
  put_u64le(b + DEDUP_FILTER_BLK_OFF_FP_OFFSET, w->fingerprint_len);
  put_u32le(b + DEDUP_FILTER_BLK_OFF_KEYS, keys_in_block);
  put_u32le(b + DEDUP_FILTER_BLK_OFF_SEGMENT_LENGTH, shape.segment_length);
  put_u32le(b + DEDUP_FILTER_BLK_OFF_SEGMENT_COUNT, shape.segment_count);
  put_u32le(b + DEDUP_FILTER_BLK_OFF_ARRAY_LENGTH, shape.array_length);
  if (fp_bytes > 0) memcpy(w->fingerprints + w->fingerprint_len, dedup_fuse_builder_fp(w->builder), fp_bytes);
  w->fingerprint_len += fp_bytes;
  w->block_count++;
  w->key_count = 0;
}

// Directory part of a run path, synced so the run's name is durable.
int fsync_parent_dir(const char* path) {
  // "/a/b/x.sst" syncs "/a/b", "/x.sst" syncs "/", and a bare "x.sst" syncs the current directory.
  // The length limit is what keeps the copy below within dir.
  size_t len = strlen(path);
  if (len >= 1024) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const char* slash = strrchr(path, '/');
  if (!slash) return ledger_fsync_dir(".");
  if (slash == path) return ledger_fsync_dir("/");
  char dir[1024];
  memcpy(dir, path, size_t(slash - path));
  dir[slash - path] = 0;
  return ledger_fsync_dir(dir);
}

}  // namespace

// Places seq above the low 13 bits and index inside them: seq 3 with index 5 gives 3 * 8192 + 5 =
// 24581. Packed values therefore order by seq first and index second, which the duplicate handling
// in dedup_run_write_stats_filter relies on. Values out of range are refused and leave out
// unwritten.
int terminal_id_pack(uint64_t seq, uint32_t index, uint64_t* out) {
  if (!out || seq >= TERMINAL_SEQ_LIMIT || index > TERMINAL_INDEX_MAX) return -1;
  *out = seq << 13 | index;
  return 0;
}

// Writes field by field at fixed offsets in little-endian order, so the stored bytes do not depend
// on the struct's padding or the host's byte order. dedup_run_entry_decode must mirror any change
// made here.
void dedup_run_entry_encode(const DedupRunEntry* entry, uint8_t* out) {
  memcpy(out, entry->id, 32);
  put_u64le(out + DEDUP_RUN_ENTRY_OFF_TERMINAL, entry->terminal_id);
  put_u32le(out + DEDUP_RUN_ENTRY_OFF_RESERVED0, entry->reserved0);
  out[DEDUP_RUN_ENTRY_OFF_STATUS] = entry->status;
  out[DEDUP_RUN_ENTRY_OFF_PHASE] = entry->phase;
  put_u16le(out + DEDUP_RUN_ENTRY_OFF_RESERVED1, entry->reserved1);
}

void dedup_run_entry_decode(const uint8_t* in, DedupRunEntry* entry) {
  memcpy(entry->id, in, 32);
  entry->terminal_id = get_u64le(in + DEDUP_RUN_ENTRY_OFF_TERMINAL);
  entry->reserved0 = get_u32le(in + DEDUP_RUN_ENTRY_OFF_RESERVED0);
  entry->status = in[DEDUP_RUN_ENTRY_OFF_STATUS];
  entry->phase = in[DEDUP_RUN_ENTRY_OFF_PHASE];
  entry->reserved1 = get_u16le(in + DEDUP_RUN_ENTRY_OFF_RESERVED1);
}

int dedup_run_writer_open(const char* path, uint64_t expected_entries, DedupRunWriter** out) {
  return dedup_run_writer_open_filter(path, expected_entries, 0, out);
}

// Mode 0 builds 16-bit fingerprints and mode 2 builds 32-bit ones; other modes are refused.
// expected_entries sizes the first key array and is not a limit, but 0 means the run gets no
// filter at all.
int dedup_run_writer_open_filter(const char* path, uint64_t expected_entries, int mode, DedupRunWriter** out) {
  if (!path || !out || (mode != 0 && mode != 2)) return -1;
  if (strlen(path) >= DEDUP_RUN_PATH_MAX) return -1;
  auto* w = static_cast<DedupRunWriter*>(calloc(1, sizeof(DedupRunWriter)));
  if (!w) return -1;
  w->fd = -1;
  snprintf(w->path, sizeof(w->path), "%s", path);
  w->buffer = static_cast<uint8_t*>(malloc(RUN_BUFFER_BYTES));
  if (!w->buffer) {
    writer_free(w);
    return -1;
  }
  w->file_offset = DEDUP_RUN_HEADER_SIZE;
  w->forced_offset = 0;
  w->body_crc = 0xFFFFFFFFu;
  w->width = mode == 2 ? 32 : 16;
  if (expected_entries > 0) {
    // Read once here, so the stride stays the same for the whole run even if the test value
    // changes meanwhile. A stride of 2 makes blocks of 2 index intervals, that is 128 entries.
    uint32_t strides = g_test_strides.load(std::memory_order_relaxed);
    w->stride = strides != 0 ? strides : DEDUP_FILTER_STRIDE;
    w->keys_per_block = w->stride * DEDUP_RUN_INDEX_INTERVAL;
    w->key_capacity = uint32_t(std::min<uint64_t>(w->keys_per_block, expected_entries));
    w->keys = static_cast<uint64_t*>(malloc(size_t(w->key_capacity) * 8));
    w->builder = dedup_fuse_builder_new();
    w->filter_enabled = w->keys && w->builder;
    if (!w->filter_enabled) filter_drop(w);
  }
  w->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (w->fd < 0) {
    if (errno == EMFILE || errno == ENFILE) ledger_fd_exhausted_note(errno);
    writer_free(w);
    return -1;
  }
  // The real header goes in last: a run cut short keeps a zero magic and is refused by every reader.
  uint8_t zero[DEDUP_RUN_HEADER_SIZE] = {};
  if (write(w->fd, zero, sizeof(zero)) != ssize_t(sizeof(zero))) {
    unlink(path);
    close(w->fd);
    writer_free(w);
    return -1;
  }
  *out = w;
  return 0;
}

// Identities must arrive in strictly ascending byte order; an equal or smaller one is refused.
// Such a refusal returns -1 but leaves the writer usable, whereas a failed write marks it failed
// for good.
int dedup_run_writer_append(DedupRunWriter* w, const DedupRunEntry* entry) {
  if (!w || !entry || w->failed) return -1;
  if (w->has_last && memcmp(entry->id, w->last_id, 32) <= 0) return -1;
  if (w->count == 0xFFFFFFFFu) return -1;
  uint32_t i = w->count;
  // The index slot is secured before any state changes, so running out of memory here does not
  // leave an entry half added.
  if (i % DEDUP_RUN_INDEX_INTERVAL == 0) {
    size_t cap = w->index_capacity;
    if (!grow_array(&w->index_keys, &cap, size_t(w->index_count) + 1, 256)) return -1;
    w->index_capacity = uint32_t(cap);
  }
  // Nothing has changed up to here; a refusal above leaves the writer as it was.
  if (i == 0) memcpy(w->first_id, entry->id, 32);
  if (i % DEDUP_RUN_INDEX_INTERVAL == 0) memcpy(w->index_keys[w->index_count++], entry->id, 32);
  if (w->filter_enabled) {
    // The previous block has to be finished before block_first is overwritten, because its seed
    // and its directory record both use the old value.
    if (i % w->keys_per_block == 0) {
      filter_finish_block(w);
      memcpy(w->block_first, entry->id, 32);
    }
    // Tested again because finishing the previous block may have dropped the filter and freed the
    // key array.
    if (w->filter_enabled) {
      size_t cap = w->key_capacity;
      // Reached when expected_entries was too low. The request is capped at one block, since the
      // key list is emptied at every block boundary.
      if (w->key_count == cap &&
          !grow_array(&w->keys, &cap, std::min<size_t>(std::max<size_t>(cap * 2, 64), w->keys_per_block), 64)) {
        filter_drop(w);
      } else {
        w->key_capacity = uint32_t(cap);
        w->keys[w->key_count++] = dedup_fuse_key(entry->id);
      }
    }
  }
  uint8_t encoded[DEDUP_RUN_ENTRY_SIZE];
  dedup_run_entry_encode(entry, encoded);
  w->body_crc = wal_crc32_continue(w->body_crc, encoded, sizeof(encoded));
  uint64_t seq = terminal_id_seq(entry->terminal_id);
  if (i == 0 || seq < w->min_seq) w->min_seq = seq;
  if (i == 0 || seq > w->max_seq) w->max_seq = seq;
  memcpy(w->last_id, entry->id, 32);
  w->has_last = true;
  // The count rises before the bytes are buffered. If writer_put then fails, the writer is marked
  // failed, so the count never reaches a header.
  w->count++;
  return writer_put(w, encoded, sizeof(encoded));
}

uint32_t dedup_run_writer_count(const DedupRunWriter* w) { return w ? w->count : 0; }

void dedup_run_writer_abort(DedupRunWriter* w) {
  if (!w) return;
  unlink(w->path);
  if (w->fd >= 0) close(w->fd);
  writer_free(w);
}

// Consumes the writer whether it succeeds or fails, so the caller must neither use nor abort it
// afterwards.
int dedup_run_writer_finish(DedupRunWriter* w) {
  if (!w) return -1;
  // Append closes a block only when the next one begins, so the last block is still open here.
  filter_finish_block(w);
  if (w->failed) {
    dedup_run_writer_abort(w);
    return -1;
  }
  bool ok = true;
  for (uint32_t j = 0; ok && j < w->index_count; j++) {
    uint8_t rec[DEDUP_RUN_INDEX_ENTRY_SIZE];
    memcpy(rec, w->index_keys[j], 32);
    // Offsets count from the first entry and leave out the header: record 2 points at entry 128.
    put_u64le(rec + DEDUP_RUN_INDEX_OFF_OFFSET, uint64_t(DEDUP_RUN_ENTRY_SIZE) * DEDUP_RUN_INDEX_INTERVAL * j);
    w->body_crc = wal_crc32_continue(w->body_crc, rec, sizeof(rec));
    ok = writer_put(w, rec, sizeof(rec)) == 0;
  }
  // The CRC below goes straight to the descriptor, so buffered entries and index records must
  // reach the file first or they would land after it.
  ok = ok && writer_flush(w) == 0;
  int err = 0;
  if (ok) {
    uint8_t crc[4];
    // The running state is inverted only here, once entries and index are both included. A run
    // without entries stores 0.
    put_u32le(crc, ~w->body_crc);
    errno = 0;
    if (write(w->fd, crc, 4) != 4) {
      err = errno != 0 ? errno : EIO;
      ok = false;
    } else {
      ledger_io_bytes_add(IO_CLASS_DEDUP_RUN, 4);
      w->file_offset += 4;
    }
  }
  uint32_t filter_crc = 0;
  if (ok && w->filter_enabled) {
    uint8_t fh[DEDUP_FILTER_HEADER_SIZE] = {};
    uint64_t section = DEDUP_FILTER_HEADER_SIZE + uint64_t(w->block_count) * DEDUP_FILTER_BLOCK_SIZE +
                       w->fingerprint_len;
    put_u32le(fh, DEDUP_FILTER_MAGIC);
    put_u32le(fh + 4, DEDUP_FILTER_VERSION);
    put_u32le(fh + DEDUP_FILTER_HDR_OFF_BLOCKS, w->block_count);
    put_u32le(fh + DEDUP_FILTER_HDR_OFF_STRIDE, w->stride);
    put_u64le(fh + DEDUP_FILTER_HDR_OFF_LENGTH, section);
    put_u32le(fh + DEDUP_FILTER_HDR_OFF_WIDTH, w->width);
    size_t dir_bytes = size_t(w->block_count) * DEDUP_FILTER_BLOCK_SIZE;
    // The section has its own CRC, taken over header, directory and fingerprints in the order they
    // are written. It is kept in the run header, apart from the body CRC.
    uint32_t state = wal_crc32_continue(0xFFFFFFFFu, fh, sizeof(fh));
    if (dir_bytes) state = wal_crc32_continue(state, w->directory, dir_bytes);
    if (w->fingerprint_len) state = wal_crc32_continue(state, w->fingerprints, w->fingerprint_len);
    filter_crc = ~state;
    ok = writer_put(w, fh, sizeof(fh)) == 0 && (dir_bytes == 0 || writer_put(w, w->directory, dir_bytes) == 0) &&
         (w->fingerprint_len == 0 || writer_put(w, w->fingerprints, w->fingerprint_len) == 0) &&
         writer_flush(w) == 0;
  }
  if (ok) {
    uint8_t h[DEDUP_RUN_HEADER_SIZE] = {};
    put_u32le(h + DEDUP_RUN_OFF_MAGIC, DEDUP_RUN_MAGIC);
    put_u32le(h + DEDUP_RUN_OFF_VERSION, DEDUP_RUN_VERSION);
    put_u32le(h + DEDUP_RUN_OFF_COUNT, w->count);
    put_u32le(h + DEDUP_RUN_OFF_INDEX_COUNT, w->index_count);
    if (w->count > 0) {
      memcpy(h + DEDUP_RUN_OFF_FIRST_PREFIX, w->first_id, 8);
      memcpy(h + DEDUP_RUN_OFF_LAST_PREFIX, w->last_id, 8);
      put_u64le(h + DEDUP_RUN_OFF_MIN_SEQ, w->min_seq);
      put_u64le(h + DEDUP_RUN_OFF_MAX_SEQ, w->max_seq);
    }
    put_u32le(h + DEDUP_RUN_OFF_FILTER_MAGIC, w->filter_enabled ? DEDUP_FILTER_MAGIC : 0);
    put_u32le(h + DEDUP_RUN_OFF_FILTER_CRC, filter_crc);
    // Covers the header bytes before this field, so every other field must be filled in first.
    put_u32le(h + DEDUP_RUN_OFF_HEADER_CRC, wal_crc32(h, DEDUP_RUN_OFF_HEADER_CRC));
    errno = 0;
    if (pwrite(w->fd, h, sizeof(h), 0) != ssize_t(sizeof(h))) {
      err = errno != 0 ? errno : EIO;
      ok = false;
    } else {
      ledger_io_bytes_add(IO_CLASS_DEDUP_RUN, sizeof(h));
    }
  }
  if (ok && ledger_sync_fd(w->fd, LEDGER_SYNC_FDATASYNC) != 0) {
    err = errno != 0 ? errno : EIO;
    ok = false;
  }
  // Syncing the file does not by itself make a new name durable, so the directory is synced as
  // well before success is reported.
  if (ok && fsync_parent_dir(w->path) != 0) {
    err = errno != 0 ? errno : EIO;
    ok = false;
  }
  if (!ok) {
    writer_fail(w, "finish", err != 0 ? err : EIO);  // silent when a buffer write already logged
    dedup_run_writer_abort(w);
    return -1;
  }
  int fd = w->fd;
  w->fd = -1;
  writer_free(w);
  close(fd);  // data and name are already durable; a close error changes nothing on disk
  return 0;
}

// Sorts the entries by identity, keeps one per identity and writes them as a complete run. The
// three results are zeroed at once and filled only on success; they describe the entries kept, not
// those passed in.
int dedup_run_write_stats_filter(const char* path, const PartitionEntry* entries, size_t count, int mode,
                                 uint64_t* written, uint64_t* min_seq, uint64_t* max_seq) {
  if (written) *written = 0;
  if (min_seq) *min_seq = 0;
  if (max_seq) *max_seq = 0;
  if (!path || (!entries && count > 0)) return -1;
  // All entries are checked before a file is created, so bad input leaves nothing on disk. It also
  // means the pack call further down cannot fail.
  for (size_t i = 0; i < count; i++) {
    if (entries[i].seq >= TERMINAL_SEQ_LIMIT || uint32_t(entries[i].result) > TERMINAL_INDEX_MAX) return -1;
  }
  std::vector<DedupRunEntry> runs;
  try {
    runs.resize(count);
  } catch (...) {
    return -1;
  }
  for (size_t i = 0; i < count; i++) {
    DedupRunEntry& r = runs[i];
    memset(&r, 0, sizeof(r));
    memcpy(r.id, entries[i].id, 32);
    terminal_id_pack(entries[i].seq, uint32_t(entries[i].result), &r.terminal_id);
    r.status = entries[i].kind;
    r.phase = entries[i].phase;
  }
  // Equal identities: the latest terminal position first, so it is the one kept.
  std::sort(runs.begin(), runs.end(), [](const DedupRunEntry& a, const DedupRunEntry& b) {
    int c = memcmp(a.id, b.id, 32);
    return c != 0 ? c < 0 : a.terminal_id > b.terminal_id;
  });
  DedupRunWriter* w = nullptr;
  if (dedup_run_writer_open_filter(path, count, mode, &w) != 0) return -1;
  uint64_t appended = 0, lo = 0, hi = 0;
  for (size_t i = 0; i < count; i++) {
    // Equal identities are adjacent after the sort, so comparing with the previous element is
    // enough. Positions with seq 5, 9 and 7 for one identity sort as 9, 7, 5, and only 9 is
    // written.
    if (i > 0 && memcmp(runs[i].id, runs[i - 1].id, 32) == 0) continue;
    if (dedup_run_writer_append(w, &runs[i]) != 0) {
      dedup_run_writer_abort(w);
      return -1;
    }
    uint64_t seq = terminal_id_seq(runs[i].terminal_id);
    // Entries come in identity order, so seq rises and falls freely and both bounds must be
    // checked each time.
    if (appended == 0 || seq < lo) lo = seq;
    if (appended == 0 || seq > hi) hi = seq;
    appended++;
  }
  // Finish has already released the writer and removed the file on failure, so no abort follows.
  if (dedup_run_writer_finish(w) != 0) return -1;
  if (written) *written = appended;
  if (min_seq) *min_seq = lo;
  if (max_seq) *max_seq = hi;
  return 0;
}

int dedup_run_write_stats(const char* path, const PartitionEntry* entries, size_t count, uint64_t* written,
                          uint64_t* min_seq, uint64_t* max_seq) {
  return dedup_run_write_stats_filter(path, entries, count, 0, written, min_seq, max_seq);
}

int dedup_run_write(const char* path, const PartitionEntry* entries, size_t count) {
  return dedup_run_write_stats_filter(path, entries, count, 0, nullptr, nullptr, nullptr);
}

uint64_t dedup_run_io_failures_total() { return g_run_io_failures.load(std::memory_order_relaxed); }

// Affects writers opened afterwards; 0 brings back the default stride.
void dedup_run_test_fuse_block_strides(uint32_t n) { g_test_strides.store(n, std::memory_order_relaxed); }
