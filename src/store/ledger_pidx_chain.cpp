// Chained partition-index checkpoints: the version 8 manifest in partition_idx.dat, the base and delta chain
// files it names, the bucket function, the chain file writer, the loader and the garbage collector.
// Invariant: a bucket resolves to the newest file that lists it; the loader inserts nothing until every file
// named by the manifest has verified, and collection never removes a file a manifest on disk references.
// Callers: pidx_store_read (version 8 files), the incremental writer, discard of generations.
#include "store/ledger_pidx_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"

// Per process, as the chain caches it guards (one per directory); it also keeps chain writes and collection apart.
std::mutex g_chain_mu;

namespace {

// At 64 bytes a row, one full read is 65536 * 64 = 4 MiB. The loader allocates a single buffer of
// that size and reuses it for the bucket lists, whose pieces are 4096 * 4 = 16 KiB.
constexpr uint32_t CHAIN_READ_ROWS = 65536;
constexpr uint32_t BUCKET_LIST_PIECE = 4096;  // bucket numbers per read or write
// Limit on distinct (chain id, generation) pairs held by manifests. Above it the collector deletes
// nothing.
constexpr uint32_t GC_KEEP_MAX = 260;

// Folds the 128-bit product into 64 bits by xoring its halves, so the high bits of the product
// also reach the low bits that the bucket function keeps.
uint64_t fold(uint64_t x, uint64_t y) {
  unsigned __int128 p = (unsigned __int128)x * y;
  return uint64_t(p) ^ uint64_t(p >> 64);
}

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up, so 8 gives 3 but 5 gives 3 as well; the result is exact only for powers of two. The
// manifest reader therefore calls it after is_pow2 and the partition limit have passed.
uint32_t log2_u32(uint32_t v) {
  uint32_t k = 0;
  while ((1u << k) < v)
    ++k;
  return k;
}

// Little-endian layout of 48 bytes that record_decode must mirror offset by offset. These bytes
// are covered by the manifest body CRC, so a changed offset makes existing manifests unreadable.
void record_encode(const PidxChainFileRecord& r, uint8_t out[PIDX_CHAIN_RECORD_SIZE]) {
  put_u32le(out + 0, r.gen);
  put_u32le(out + 4, r.kind);
  put_u64le(out + 8, r.seq);
  put_u64le(out + 16, r.rows);
  put_u64le(out + 24, r.listed);
  put_u64le(out + 32, r.size);
  put_u32le(out + 40, r.body_crc);
  put_u32le(out + 44, r.header_crc);
}

void record_decode(const uint8_t in[PIDX_CHAIN_RECORD_SIZE], PidxChainFileRecord* r) {
  r->gen = get_u32le(in + 0);
  r->kind = get_u32le(in + 4);
  r->seq = get_u64le(in + 8);
  r->rows = get_u64le(in + 16);
  r->listed = get_u64le(in + 24);
  r->size = get_u64le(in + 32);
  r->body_crc = get_u32le(in + 40);
  r->header_crc = get_u32le(in + 44);
}

// The size must follow exactly from the counts: 3 rows and 2 listed buckets give 64 + 192 + 8 =
// 264 bytes. The sum is done in 128 bits so that a huge row count cannot wrap into a match. Once
// it holds, the 64-bit file offsets the loader computes from rows and listed cannot overflow
// either.
bool record_size_ok(const PidxChainFileRecord& r) {
  unsigned __int128 size = (unsigned __int128)64 + (unsigned __int128)64 * r.rows + (unsigned __int128)4 * r.listed;
  return size == r.size;
}

// Decoded form of the 64 bytes at the start of a chain file; the rows follow, then the listed
// bucket numbers. Apart from magic and version, the fields repeat what the manifest says, which
// lets the loader detect a file that belongs to another chain or generation.
struct ChainFileHeader {
  uint32_t magic, version, kind, gen;
  uint64_t chain_id;
  uint32_t partition_count, shift;
  uint64_t listed, rows, seq;
  uint32_t body_crc, header_crc;
};

void chain_header_encode(const ChainFileHeader& h, uint8_t out[64]) {
  // Zeroing first matters for the CRC below: it is taken over all 64 bytes while the CRC field
  // itself still holds zero. The header_crc passed in h is ignored.
  memset(out, 0, 64);
  put_u32le(out + 0, h.magic);
  put_u32le(out + 4, h.version);
  put_u32le(out + 8, h.kind);
  put_u32le(out + 12, h.gen);
  put_u64le(out + 16, h.chain_id);
  put_u32le(out + 24, h.partition_count);
  put_u32le(out + 28, h.shift);
  put_u64le(out + 32, h.listed);
  put_u64le(out + 40, h.rows);
  put_u64le(out + 48, h.seq);
  put_u32le(out + 56, h.body_crc);
  put_u32le(out + 60, wal_crc32(out, 64));
}

// Fills h even when the CRC does not match, so the fields mean something only if this returns
// true. The CRC is recomputed on a copy whose last four bytes are zeroed, as they were when it was
// written.
bool chain_header_decode(const uint8_t in[64], ChainFileHeader* h) {
  h->magic = get_u32le(in + 0);
  h->version = get_u32le(in + 4);
  h->kind = get_u32le(in + 8);
  h->gen = get_u32le(in + 12);
  h->chain_id = get_u64le(in + 16);
  h->partition_count = get_u32le(in + 24);
  h->shift = get_u32le(in + 28);
  h->listed = get_u64le(in + 32);
  h->rows = get_u64le(in + 40);
  h->seq = get_u64le(in + 48);
  h->body_crc = get_u32le(in + 56);
  h->header_crc = get_u32le(in + 60);
  uint8_t copy[64];
  memcpy(copy, in, 64);
  put_u32le(copy + 60, 0);
  return wal_crc32(copy, 64) == h->header_crc;
}

}  // namespace

// Splits each partition into 2^shift buckets, with the partition in the high bits. For partition
// 5, shift 3 and hash bits 6 the bucket is (5 << 3) | 6 = 46. The mapping is part of the file
// format: bucket lists on disk were computed with it, so changing a constant would make the loader
// refuse or misplace existing rows.
uint32_t pidx_store_chain_bucket_of(const uint8_t* id, uint32_t partition_count, uint32_t shift) {
  uint32_t p = pidx_partition_of(id, partition_count);
  if (shift == 0) return p;
  uint64_t w1 = get_u64le(id + 8), w2 = get_u64le(id + 16), w3 = get_u64le(id + 24);
  uint64_t m = fold(0x8ebc6af09c88c6e3ULL ^ w3 ^ fold(w1 ^ 0xa0761d6478bd642fULL, w2 ^ 0xe7037ed1a0b428dbULL),
                    0x589965cc75374cc3ULL);
  return (p << shift) | uint32_t(m & ((1ULL << shift) - 1));
}

// Chain 0xab, generation 3 gives partition_idx.chain.00000000000000ab.00000003 under dir. The
// fixed widths are what parse_chain_name expects, so the two must change together.
void pidx_chain_file_path(char* out, size_t len, const char* dir, uint64_t chain_id, uint32_t gen, bool tmp) {
  snprintf(out, len, "%s/partition_idx.chain.%016llx.%08u%s", dir, (unsigned long long)chain_id, gen,
           tmp ? ".tmp" : "");
}

// The id comes first, so a pointer to a row can be passed straight to the bucket function. The
// loader reads the other fields back at these same offsets. Outside location mode the last field
// is written as zero rather than whatever the entry holds.
void pidx_chain_row_from_entry(uint8_t out[PIDX_CHAIN_ROW], const PartitionEntry* e, bool location_mode) {
  memcpy(out, e->id, 32);
  out[32] = e->kind;
  out[33] = e->phase;
  out[34] = 0;
  out[35] = 0;
  put_u32le(out + 36, uint32_t(e->result));
  put_u64le(out + 40, e->deadline);
  put_u64le(out + 48, e->seq);
  put_u64le(out + 56, location_mode ? e->location : 0);
}

// ---- manifest ----

void pidx_chain_manifest_encode(PidxChainManifest* m) {
  uint8_t* b = m->bytes;
  memset(b, 0, sizeof(m->bytes));
  uint8_t* head = b + PIDX_FIXED;
  put_u32le(head + 0, PIDX_CHAIN_HEAD_MAGIC);
  put_u32le(head + 4, 1);
  put_u64le(head + 8, m->chain_id);
  put_u32le(head + 16, m->partition_count);
  put_u32le(head + 20, m->shift);
  put_u32le(head + 24, m->file_count);
  // Records go in by position, and the reader demands that record i has generation i, so the
  // caller must keep them in generation order without gaps.
  for (uint32_t i = 0; i < m->file_count; ++i)
    record_encode(m->records[i], b + PIDX_CHAIN_MANIFEST_MIN + i * PIDX_CHAIN_RECORD_SIZE);
  m->byte_len = PIDX_CHAIN_MANIFEST_MIN + m->file_count * PIDX_CHAIN_RECORD_SIZE;
  m->header.magic = PIDX_MAGIC;
  m->header.version = 8;
  m->header.flags = 0;
  memset(m->header.tag, 0, 16);
  // Covers the chain head and the records, so it has to come after both are in place and before
  // the header that carries it is encoded.
  m->header.body_crc = wal_crc32(head, m->byte_len - PIDX_FIXED);
  pidx_lanes_encode(m->lanes, b + PIDX_LANES_OFFSET);
  pidx_coverage_encode(m->coverage_seq, 1, b + PIDX_COVERAGE_OFFSET);
  pidx_header_encode(m->header, b);
  // The header CRC is computed during encoding, so it is copied back from the bytes to keep the
  // struct in step with them.
  m->header.header_crc = get_u32le(b + 24);
}

// Returns 0 for a verified chained manifest, 1 for a valid header of an unchained version, -1 when
// the content does not verify, -2 on a read error and -3 when the file is too short. The collector
// depends on -2 being distinct, since it must then give up. On a nonzero result the contents of
// out may be partly filled.
int pidx_chain_manifest_read_fd(int fd, PidxChainManifest* out) {
  memset(out, 0, sizeof(*out));
  int rc = pidx_pread_exact(fd, out->bytes, PIDX_CHAIN_MANIFEST_MIN, 0);
  if (rc == -1) return -2;
  if (rc == -2) {
    // Short: a valid header of an unchained version is still recognised.
    uint8_t raw[PIDX_HEADER_SIZE];
    if (pidx_pread_exact(fd, raw, sizeof(raw), 0) == 0) {
      PidxHeader h;
      pidx_header_decode(raw, &h);
      if (h.magic == PIDX_MAGIC && pidx_version_unchained(h.version) && pidx_header_crc_ok(raw)) return 1;
    }
    return -3;
  }
  PidxHeader& h = out->header;
  pidx_header_decode(out->bytes, &h);
  if (h.magic != PIDX_MAGIC || !pidx_header_crc_ok(out->bytes)) return -1;
  // Answered before the chain head is looked at, because an unchained file has other content
  // there.
  if (pidx_version_unchained(h.version)) return 1;
  if (h.version != PIDX_VERSION_CHAIN) return -1;
  if (pidx_lanes_decode(out->bytes + PIDX_LANES_OFFSET, &out->lanes) != 0) return -1;
  uint32_t flag = 0;
  if (!pidx_coverage_decode(out->bytes + PIDX_COVERAGE_OFFSET, &out->coverage_seq, &flag)) return -1;
  const uint8_t* head = out->bytes + PIDX_FIXED;
  if (get_u32le(head) != PIDX_CHAIN_HEAD_MAGIC) return -1;
  uint32_t count = get_u32le(head + 24);
  // The count has not been verified by the body CRC yet, and it sets how many bytes are read into
  // the fixed buffer, so it must be bounded here first.
  if (count > PIDX_CHAIN_MAX_FILES) return -1;
  if (count > 0) {
    rc = pidx_pread_exact(fd, out->bytes + PIDX_CHAIN_MANIFEST_MIN, size_t(count) * PIDX_CHAIN_RECORD_SIZE,
                          PIDX_CHAIN_MANIFEST_MIN);
    if (rc == -1) return -2;
    if (rc == -2) return -3;
  }
  if (get_u32le(head + 4) != 1 || count == 0) return -1;
  out->byte_len = PIDX_CHAIN_MANIFEST_MIN + count * PIDX_CHAIN_RECORD_SIZE;
  if (wal_crc32(head, out->byte_len - PIDX_FIXED) != h.body_crc) return -1;
  // The unused tail of the chain head must be zero, so a manifest that puts something there is
  // refused instead of being half understood.
  for (uint32_t i = 0; i < 28; ++i)
    if (head[28 + i] != 0) return -1;
  out->chain_id = get_u64le(head + 8);
  out->partition_count = get_u32le(head + 16);
  out->shift = get_u32le(head + 20);
  out->file_count = count;
  // Zero is rejected here too, as is_pow2 is false for it.
  if (!is_pow2(out->partition_count) || out->partition_count > PARTITION_MAX_PARTITIONS) return -1;
  // The shift alone is bounded first: a huge one would wrap the sum below.
  if (out->shift > PIDX_CHAIN_MAX_BUCKET_BITS ||
      log2_u32(out->partition_count) + out->shift > PIDX_CHAIN_MAX_BUCKET_BITS)
    return -1;
  uint64_t last_seq = 0;
  for (uint32_t i = 0; i < count; ++i) {
    PidxChainFileRecord& r = out->records[i];
    record_decode(out->bytes + PIDX_CHAIN_MANIFEST_MIN + i * PIDX_CHAIN_RECORD_SIZE, &r);
    if (r.gen != i) return -1;
    if (i == 0 && (r.kind != 0 || r.listed != 0)) return -1;
    if (i > 0 && r.kind != 1) return -1;
    // Sequence numbers may repeat from one file to the next but never go back, and none may be
    // later than the checkpoint itself. With a header seq of 50, files at 10, 40, 40 pass, while
    // 10, 40, 30 or 10, 60 fail.
    if (r.seq > h.seq || r.seq < last_seq) return -1;
    if (!record_size_ok(r)) return -1;
    last_seq = r.seq;
  }
  return 0;
}

// Replaces partition_idx.dat by writing a temporary file, syncing it, renaming it and syncing the
// directory. The caller must have filled in the chain id, shape and records, and the files they
// name must already be finished, since the rename makes the manifest refer to them. live_rows must
// equal the number of rows the chain resolves to, or the loader will refuse the checkpoint.
int pidx_chain_publish_manifest(const char* dir, PidxChainManifest* m, uint64_t seq, uint64_t segment_id,
                                const CheckpointLanes* lanes, uint64_t coverage_seq, uint64_t live_rows) {
  memset(&m->header, 0, sizeof(m->header));
  m->header.seq = seq;
  m->header.entry_count = live_rows;
  m->header.segment_id = segment_id;
  pidx_lanes_fill(&m->lanes, lanes, seq, segment_id);
  m->coverage_seq = coverage_seq;
  pidx_chain_manifest_encode(m);

  char tmp[512], fin[512], err[96];
  snprintf(tmp, sizeof(tmp), "%s/partition_idx.dat.tmp", dir);
  snprintf(fin, sizeof(fin), "%s/partition_idx.dat", dir);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "open_failed", "[pidx_store] open %s: %s", tmp, err);
    return -1;
  }
  PidxWriter w{fd, 0, 0};
  if (pidx_seam_fired(metadata_fault_should_fail_write(METADATA_FAULT_SITE_PARTITION_INDEX)) ||
      pidx_write_all(&w, m->bytes, m->byte_len) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "write_failed", "[pidx_store] write manifest %s: %s", tmp, err);
    close(fd);
    unlink(tmp);
    return -1;
  }
  // The data is synced before the rename; otherwise a crash could leave the final name pointing at
  // incomplete content.
  if (pidx_seam_fired(metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_PARTITION_INDEX)) ||
      ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[pidx_store] fdatasync %s: %s", tmp, err);
    close(fd);
    unlink(tmp);
    return -1;
  }
  close(fd);
  if (pidx_publish_checked(dir, tmp, fin) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "rename_failed", "[pidx_store] rename: %s", err);
    unlink(tmp);
    return -1;
  }
  // A failure here is reported as -1 although the rename has already happened, so the new manifest
  // may be the one in place. The caller must not take -1 to mean that the old checkpoint still
  // stands.
  if (pidx_fsync_parent_dir(dir) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[pidx_store] fdatasync dir %s: %s (checkpoint not durable)", dir, err);
    return -1;
  }
  ledger_io_newest_drop_defer(fin);
  return 0;
}

// Looks at the manifest alone and opens no chain file, so success does not mean the chain loads.
// Both outputs are zeroed up front and stay zero on every failure, including an unchained
// checkpoint.
int pidx_store_chain_shape(const char* dir, uint32_t* partition_count_out, uint32_t* shift_out) {
  if (partition_count_out != nullptr) *partition_count_out = 0;
  if (shift_out != nullptr) *shift_out = 0;
  if (dir == nullptr) return -1;
  char path[512];
  snprintf(path, sizeof(path), "%s/partition_idx.dat", dir);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto m = std::make_unique<PidxChainManifest>();
  int rc = pidx_chain_manifest_read_fd(fd, m.get());
  close(fd);
  if (rc != 0) return -1;
  if (partition_count_out != nullptr) *partition_count_out = m->partition_count;
  if (shift_out != nullptr) *shift_out = m->shift;
  return 0;
}

// ---- chain file writer ----

int pidx_chain_out_begin(PidxChainOut* out, const char* dir, uint64_t chain_id, uint32_t gen, uint32_t kind,
                         uint32_t partition_count, uint32_t shift, uint64_t seq) {
  // Everything is written under the temporary name, and pidx_chain_out_finish moves it to the
  // final one, so a final name does not appear for a file whose writing was abandoned.
  pidx_chain_file_path(out->tmp_path, sizeof(out->tmp_path), dir, chain_id, gen, true);
  pidx_chain_file_path(out->final_path, sizeof(out->final_path), dir, chain_id, gen, false);
  out->kind = kind;
  out->gen = gen;
  out->chain_id = chain_id;
  out->partition_count = partition_count;
  out->shift = shift;
  out->seq = seq;
  // Running state of the body CRC, inverted at the end by finish. The header stays out of it
  // because it is written with pidx_write_all directly and not through pidx_chain_out_write.
  out->crc_state = 0xFFFFFFFFu;
  out->fd = open(out->tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out->fd < 0) {
    char err[96];
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "open_failed", "[pidx_store] open %s: %s", out->tmp_path, err);
    return -1;
  }
  // A placeholder that reserves the first 64 bytes: row count, listed count and body CRC are known
  // only at the end, when finish overwrites it.
  ChainFileHeader h{PIDX_CHAIN_FILE_MAGIC, 1, kind, gen, chain_id, partition_count, shift, 0, 0, seq, 0, 0};
  uint8_t raw[64];
  chain_header_encode(h, raw);
  out->writer = PidxWriter{out->fd, 0, 64};
  if (pidx_write_all(&out->writer, raw, sizeof(raw)) != 0) {
    pidx_chain_out_discard(out);
    return -1;
  }
  return 0;
}

// Appends body bytes and extends the CRC in the same order. The caller must write all rows before
// the bucket list, since the loader computes the offsets and the CRC that way. A failure leaves
// the file open, so the caller still has to call pidx_chain_out_discard.
int pidx_chain_out_write(PidxChainOut* out, const void* data, size_t len) {
  char err[96];
  if (pidx_write_all(&out->writer, data, len) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "write_failed", "[pidx_store] write %s: %s", out->tmp_path, err);
    return -1;
  }
  out->crc_state = wal_crc32_continue(out->crc_state, data, len);
  if (pidx_paced_writeback(out->fd, &out->writer.mark, out->writer.written) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "writeback_failed", "[pidx_store] paced writeback of %s: %s (checkpoint abandoned)",
             out->tmp_path, err);
    return -1;
  }
  return 0;
}

// May be called repeatedly: the descriptor is set to -1 on the first call, and also by finish once
// it has closed the file, after which this does nothing.
void pidx_chain_out_discard(PidxChainOut* out) {
  if (out->fd >= 0) {
    close(out->fd);
    out->fd = -1;
    unlink(out->tmp_path);
  }
}

// rows and listed are taken from the caller and not counted here. They must match what was
// written, because the manifest reader checks them against the recorded size. The record is filled
// in only on success.
int pidx_chain_out_finish(PidxChainOut* out, const char* dir, uint64_t rows, uint64_t listed,
                          PidxChainFileRecord* record) {
  char err[96];
  uint32_t body_crc = ~out->crc_state;
  ChainFileHeader h{PIDX_CHAIN_FILE_MAGIC, 1,    out->kind, out->gen, out->chain_id, out->partition_count,
                    out->shift,           listed, rows,      out->seq, body_crc,      0};
  uint8_t raw[64];
  chain_header_encode(h, raw);
  // Writes at offset 0 without going through the writer, so the byte count used for the record's
  // size is not increased by the second header.
  if (pidx_pwrite_all(out->fd, raw, sizeof(raw), 0) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "write_failed", "[pidx_store] patch %s: %s", out->tmp_path, err);
    pidx_chain_out_discard(out);
    return -1;
  }
  if (ledger_sync_fd(out->fd, LEDGER_SYNC_FDATASYNC) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[pidx_store] fdatasync %s: %s", out->tmp_path, err);
    pidx_chain_out_discard(out);
    return -1;
  }
  close(out->fd);
  out->fd = -1;
  // The descriptor is already closed at this point, so discard would not remove the temporary
  // file; the failure branch unlinks it itself.
  if (rename(out->tmp_path, out->final_path) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "rename_failed", "[pidx_store] rename %s: %s", out->tmp_path, err);
    unlink(out->tmp_path);
    return -1;
  }
  // On failure the file stays under its final name but no record is returned for it. If no
  // manifest comes to name it, the collector can remove it later.
  if (pidx_fsync_parent_dir(dir) != 0) {
    pidx_strerror(errno, err, sizeof(err));
    PIDX_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[pidx_store] fdatasync dir %s after %s: %s", dir, out->final_path, err);
    return -1;
  }
  record->gen = out->gen;
  record->kind = out->kind;
  record->seq = out->seq;
  record->rows = rows;
  record->listed = listed;
  record->size = out->writer.written;
  record->body_crc = body_crc;
  record->header_crc = get_u32le(raw + 60);
  return 0;
}

// ---- loader ----

namespace {

// Owns its descriptor and closes it on destruction. A copy would close the same descriptor twice,
// so the loader sizes the vector once, before any file is opened, and then works through
// references.
struct ChainFile {
  int fd = -1;
  char path[512];
  std::vector<uint32_t> buckets;  // a delta's listed buckets, ascending
  ~ChainFile() {
    if (fd >= 0) close(fd);
  }
};

// Callers see just -1; the reason travels separately through the read cause.
int load_refuse(const char* cause) {
  pidx_set_read_cause(cause);
  return -1;
}

// A read error names the file it hit, like every other refusal of the loader.
int read_refuse(const char* path, uint64_t offset) {
  char err[96];
  pidx_strerror(errno, err, sizeof(err));
  PIDX_LOG(LOG_LEVEL_ERROR, "read_failed", "[pidx_store] %s: read failed at offset=%llu: %s -- refusing checkpoint",
           path, (unsigned long long)offset, err);
  return load_refuse("short-read/io");
}

// Reads a file's rows and then its bucket list, continuing a fresh body CRC; visit(row) answers 0 to go on,
// else the load result. Returns 0, or -1 with the read cause set by the visitor or here.
template <typename Visit>
int walk_file(ChainFile& f, const PidxChainFileRecord& r, uint8_t* buf, uint32_t* crc_out, Visit visit) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t done = 0; done < r.rows;) {
    // 70000 rows are read as 65536 and then 4464. The visitor sees rows before the CRC of the
    // whole body is known, so whatever it does must be harmless or reversible if the check fails
    // afterwards.
    uint64_t n = r.rows - done > CHAIN_READ_ROWS ? CHAIN_READ_ROWS : r.rows - done;
    if (pidx_pread_full(f.fd, buf, size_t(n) * PIDX_CHAIN_ROW, 64 + done * PIDX_CHAIN_ROW) != 0)
      return read_refuse(f.path, 64 + done * PIDX_CHAIN_ROW);
    crc = wal_crc32_continue(crc, buf, size_t(n) * PIDX_CHAIN_ROW);
    for (uint64_t i = 0; i < n; ++i)
      if (visit(buf + i * PIDX_CHAIN_ROW, done + i) != 0) return -1;
    done += n;
  }
  uint64_t list_off = 64 + r.rows * PIDX_CHAIN_ROW;
  for (uint64_t done = 0; done < r.listed;) {
    uint64_t n = r.listed - done > BUCKET_LIST_PIECE ? BUCKET_LIST_PIECE : r.listed - done;
    if (pidx_pread_full(f.fd, buf, size_t(n) * 4, list_off + done * 4) != 0)
      return read_refuse(f.path, list_off + done * 4);
    crc = wal_crc32_continue(crc, buf, size_t(n) * 4);
    done += n;
  }
  *crc_out = ~crc;
  return 0;
}

}  // namespace

// Takes over fd and closes it in all cases. The first pass verifies the files and works out which
// generation owns each bucket; the second inserts. The output pointers may be null and are written
// only on success.
int pidx_chain_load(const char* dir, int fd, PartitionIndex* index, uint64_t* seq_out, uint64_t* segment_id_out,
                    CheckpointLanes* lanes_out) {
  char manifest_path[512];
  snprintf(manifest_path, sizeof(manifest_path), "%s/partition_idx.dat", dir);
  auto m = std::make_unique<PidxChainManifest>();
  int mrc = pidx_chain_manifest_read_fd(fd, m.get());
  close(fd);
  if (mrc != 0) {
    PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
             "[pidx_store] %s: v8 manifest does not verify (rc=%d) -- refusing checkpoint", manifest_path, mrc);
    return load_refuse(mrc == -2 ? "short-read/io" : (mrc == -3 ? "truncated" : "integrity"));
  }
  // 16 partitions with shift 4 give 256 buckets. The manifest reader has bounded the total bit
  // count, which also bounds the owner table allocated below.
  const uint64_t bucket_count = uint64_t(m->partition_count) << m->shift;
  std::vector<uint8_t> owner;
  std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t*>(malloc(size_t(CHAIN_READ_ROWS) * PIDX_CHAIN_ROW)),
                                                &free);
  std::vector<ChainFile> files;
  try {
    // Holds one generation number per bucket. Starting at 0 gives each bucket to the base file
    // until a delta claims it.
    owner.assign(bucket_count, 0);
    files.resize(m->file_count);
  } catch (...) {
    return load_refuse("out-of-memory");
  }
  if (buf == nullptr) return load_refuse("out-of-memory");

  // First pass, part one: every file opens and matches its record; deltas claim their listed buckets.
  for (uint32_t g = 0; g < m->file_count; ++g) {
    const PidxChainFileRecord& r = m->records[g];
    ChainFile& f = files[g];
    pidx_chain_file_path(f.path, sizeof(f.path), dir, m->chain_id, g, false);
    const char* path = f.path;
    f.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
      char err[96];
      pidx_strerror(errno, err, sizeof(err));
      PIDX_LOG(LOG_LEVEL_ERROR, "pidx_chain_file_missing",
               "[pidx_store] chain file %s named by the manifest cannot be opened: %s", path, err);
      return load_refuse("open-failed");
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) return read_refuse(path, 0);
    // Tested apart from the full comparison below so that a short file is reported as truncated; a
    // file that is too long fails there as an integrity error.
    if (uint64_t(st.st_size) < r.size) {
      PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
               "[pidx_store] chain file %s is truncated: %llu < %llu bytes -- refusing checkpoint", path,
               (unsigned long long)st.st_size, (unsigned long long)r.size);
      return load_refuse("truncated");
    }
    uint8_t raw[64];
    if (pidx_pread_full(f.fd, raw, sizeof(raw), 0) != 0) return read_refuse(path, 0);
    ChainFileHeader h;
    bool crc_ok = chain_header_decode(raw, &h);
    // Header, manifest record and actual file size must all agree. Comparing the chain id and
    // generation catches an intact file that sits under the wrong name.
    if (!crc_ok || h.magic != PIDX_CHAIN_FILE_MAGIC || h.version != 1 || h.kind != r.kind || h.gen != g ||
        h.chain_id != m->chain_id || h.partition_count != m->partition_count || h.shift != m->shift ||
        h.listed != r.listed || h.rows != r.rows || h.seq != r.seq || h.body_crc != r.body_crc ||
        h.header_crc != r.header_crc || uint64_t(st.st_size) != r.size) {
      PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
               "[pidx_store] chain file %s does not match the manifest's record of it (gen %u) -- refusing checkpoint",
               path, g);
      return load_refuse("integrity");
    }
    if (r.kind == 1 && r.listed > 0) {
      // A strictly ascending list cannot have more entries than there are buckets, so this is
      // refused before memory is allocated for it.
      if (r.listed > bucket_count) {
        PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
                 "[pidx_store] %s: chain delta gen %u lists bucket %u out of order or range -- refusing checkpoint",
                 path, g, uint32_t(bucket_count));
        return load_refuse("integrity");
      }
      try {
        f.buckets.resize(r.listed);
      } catch (...) {
        return load_refuse("out-of-memory");
      }
      uint64_t list_off = 64 + r.rows * PIDX_CHAIN_ROW;
      // Starting at -1 admits bucket 0. The value carries over from piece to piece, so the order
      // is checked across the 4096-entry boundaries too. Strict order rules out duplicates and is
      // what the binary search below needs.
      int64_t prev = -1;
      for (uint64_t done = 0; done < r.listed;) {
        uint64_t n = r.listed - done > BUCKET_LIST_PIECE ? BUCKET_LIST_PIECE : r.listed - done;
        if (pidx_pread_full(f.fd, buf.get(), size_t(n) * 4, list_off + done * 4) != 0)
          return read_refuse(path, list_off + done * 4);
        for (uint64_t i = 0; i < n; ++i) {
          uint32_t b = get_u32le(buf.get() + i * 4);
          if (b >= bucket_count || int64_t(b) <= prev) {
            PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
                     "[pidx_store] %s: chain delta gen %u lists bucket %u out of order or range -- refusing checkpoint",
                     path, g, b);
            return load_refuse("integrity");
          }
          prev = b;
          f.buckets[done + i] = b;
          // Generations are visited in ascending order, so the last to list a bucket wins. If
          // generations 1 and 3 both list bucket 7, its owner is 3 and its rows in files 0 and 1
          // are ignored. A bucket listed without any rows thus becomes empty, which is how a delta
          // removes a bucket's last row.
          owner[b] = uint8_t(g);
        }
        done += n;
      }
    }
  }

  // First pass, part two: every row is checked and resolved; the resolved rows presize the index.
  PidxPresize presize;
  presize.init(index);
  uint64_t resolved = 0;
  for (uint32_t g = 0; g < m->file_count; ++g) {
    const PidxChainFileRecord& r = m->records[g];
    ChainFile& f = files[g];
    uint32_t crc = 0;
    int rc = walk_file(f, r, buf.get(), &crc, [&](const uint8_t* row, uint64_t) -> int {
      uint32_t b = pidx_store_chain_bucket_of(row, m->partition_count, m->shift);
      // Without this check a delta could carry rows for a bucket it never claimed, and they would
      // be dropped silently as belonging to another generation.
      if (r.kind == 1 && !std::binary_search(f.buckets.begin(), f.buckets.end(), b)) {
        PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
                 "[pidx_store] %s: chain delta gen %u carries a row of bucket %u it does not list -- refusing "
                 "checkpoint",
                 f.path, g, b);
        pidx_set_read_cause("integrity");
        return -1;
      }
      // Superseded rows are still read, as the body CRC covers them, but they are neither counted
      // nor used for sizing.
      if (owner[b] == g) {
        ++resolved;
        presize.add(index, row);
      }
      return 0;
    });
    if (rc != 0) return -1;
    if (crc != r.body_crc) {
      PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
               "[pidx_store] %s: chain file gen %u body CRC mismatch -- refusing checkpoint", f.path, g);
      return load_refuse("integrity");
    }
  }
  // Leaked reserves are included in this count, since they are filtered out only in the second
  // pass. The manifest's entry count must therefore include them as well.
  if (resolved != m->header.entry_count) {
    PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
             "[pidx_store] %s: chain resolves to %llu rows, manifest says %llu -- refusing checkpoint", manifest_path,
             (unsigned long long)resolved, (unsigned long long)m->header.entry_count);
    return load_refuse("integrity");
  }
  // Reached only when the whole chain has verified, so a refusal up to here has inserted no rows.
  presize.apply(index);

  // Second pass: insert the resolved rows; the CRC is checked again in case a file changed meanwhile.
  uint64_t leaked = 0, inserted = 0, row_no = 0;
  for (uint32_t g = 0; g < m->file_count; ++g) {
    const PidxChainFileRecord& r = m->records[g];
    uint32_t crc = 0;
    int rc = walk_file(files[g], r, buf.get(), &crc, [&](const uint8_t* row, uint64_t) -> int {
      ++row_no;
      uint32_t b = pidx_store_chain_bucket_of(row, m->partition_count, m->shift);
      // Uses the ownership found in the first pass. The lookup stays in range even if the file has
      // changed, because the bucket is computed from the row and not read from the file.
      if (owner[b] != g) return 0;
      uint8_t status = row[32], phase = row[33];
      uint64_t seq = get_u64le(row + 48);
      if (pidx_is_leaked_reserve(phase, status, seq)) {
        ++leaked;
        return 0;
      }
      uint32_t p = 0;
      // A negative result aborts the load, a positive one counts as inserted, and zero is accepted
      // without being counted. The inserted total in the log can therefore be lower than the
      // resolved one.
      int ins = pidx_insert_loaded(index, row, status, phase, get_u64le(row + 56), get_u64le(row + 40), seq,
                                   get_u32le(row + 36), &p);
      if (ins < 0) {
        PIDX_LOG(LOG_LEVEL_ERROR, "checkpoint_load_failed",
                 "[pidx_store] %s: chain partition insert failed at row=%llu pid=%u; rejecting partial checkpoint",
                 files[g].path, (unsigned long long)(row_no - 1), p);
        pidx_set_read_cause("index-insert");
        return -1;
      }
      if (ins > 0) ++inserted;
      return 0;
    });
    // Some rows may already be in the index, so it is emptied to avoid leaving a partial
    // checkpoint behind.
    if (rc != 0) {
      pidx_index_empty(index);
      return -1;
    }
    if (crc != r.body_crc) {
      PIDX_LOG(LOG_LEVEL_ERROR, "integrity_error",
               "[pidx_store] %s: chain file gen %u changed while it was loaded -- refusing checkpoint", files[g].path,
               g);
      pidx_index_empty(index);
      return load_refuse("integrity");
    }
  }
  pidx_leaked_reserve_note("chained checkpoint load", leaked);
  if (seq_out != nullptr) *seq_out = m->header.seq;
  if (segment_id_out != nullptr) *segment_id_out = m->header.segment_id;
  if (lanes_out != nullptr) *lanes_out = m->lanes;
  PIDX_LOG(LOG_LEVEL_INFO, "loaded", "[pidx_store] chained checkpoint loaded -- seq=%llu files=%u rows=%llu inserted=%llu",
           (unsigned long long)m->header.seq, m->file_count, (unsigned long long)resolved,
           (unsigned long long)inserted);
  return 0;
}

// ---- garbage collection ----

namespace {

bool all_chars(const char* s, size_t n, bool hex) {
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    bool ok = (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f') || (hex && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Parses "partition_idx.chain.<16 hex>.<8 digits>[.tmp]": 1 final name, 2 temporary name, 0 anything else.
int parse_chain_name(const char* name, uint64_t* chain_id, uint32_t* gen) {
  static const char prefix[] = "partition_idx.chain.";
  const size_t plen = sizeof(prefix) - 1;
  size_t len = strlen(name);
  // The minimum length guarantees that the fixed offsets read below lie within the string.
  if (len < plen + 16 + 1 + 8 || strncmp(name, prefix, plen) != 0) return 0;
  const char* p = name + plen;
  if (!all_chars(p, 16, true) || p[16] != '.' || !all_chars(p + 17, 8, false)) return 0;
  // 16 hex digits, a dot and 8 digits make 25 characters; what remains must be empty or exactly
  // ".tmp".
  const char* rest = p + 25;
  int kind = 0;
  if (rest[0] == 0)
    kind = 1;
  else if (strcmp(rest, ".tmp") == 0)
    kind = 2;
  else
    return 0;
  *chain_id = strtoull(std::string(p, 16).c_str(), nullptr, 16);
  *gen = uint32_t(strtoul(std::string(p + 17, 8).c_str(), nullptr, 10));
  return kind;
}

bool ends_with(const char* s, const char* suffix) {
  size_t a = strlen(s), b = strlen(suffix);
  return a >= b && strcmp(s + a - b, suffix) == 0;
}

}  // namespace

// Gathers the files referenced by the manifests in dir, then deletes the chain files outside that
// set and returns how many went. Zero can also mean that it was skipped. g_chain_mu is not taken
// here, so the caller must keep chain writes out: a finished file that no manifest names yet would
// be deleted.
int pidx_chain_gc(const char* dir) {
  if (dir == nullptr) return 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  std::set<std::pair<uint64_t, uint32_t>> keep;
  bool skip = false;
  std::vector<std::string> names;
  auto m = std::make_unique<PidxChainManifest>();
  while (struct dirent* de = readdir(d)) {
    names.emplace_back(de->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    // Matches by prefix, so manifests kept under longer names such as partition_idx.dat.old also
    // protect their files. Temporary manifests are not published and protect nothing.
    if (strncmp(name.c_str(), "partition_idx.dat", 17) != 0 || ends_with(name.c_str(), ".tmp")) continue;
    std::string path = std::string(dir) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The name vanished between listing and opening, so there is no manifest left under it. Any
      // other error leaves its references unknown and stops the collection.
      if (errno == ENOENT) continue;
      skip = true;
      break;
    }
    int rc = pidx_chain_manifest_read_fd(fd, m.get());
    close(fd);
    if (rc == -2) {
      skip = true;
      break;
    }
    // Unchained checkpoints name no chain files, and a manifest that does not verify is one the
    // loader refuses as well, so neither adds anything to keep.
    if (rc != 0) continue;
    for (uint32_t i = 0; i < m->file_count; ++i)
      keep.insert({m->chain_id, m->records[i].gen});
    if (keep.size() > GC_KEEP_MAX) {
      skip = true;
      break;
    }
  }
  if (skip) {
    PIDX_LOG(LOG_LEVEL_WARN, "pidx_chain_gc_skipped",
             "[pidx_store] chain GC skipped in %s: a checkpoint manifest could not be read, so what it references is "
             "unknown",
             dir);
    return 0;
  }
  d = opendir(dir);
  if (d == nullptr) return 0;
  std::vector<std::string> doomed;
  while (struct dirent* de = readdir(d)) {
    uint64_t id = 0;
    uint32_t gen = 0;
    int kind = parse_chain_name(de->d_name, &id, &gen);
    // Temporary chain files go whatever their generation, including one still being written, which
    // is another reason to keep writers out during collection.
    if (kind == 2 || (kind == 1 && keep.count({id, gen}) == 0)) doomed.emplace_back(de->d_name);
  }
  closedir(d);
  std::sort(doomed.begin(), doomed.end());
  int removed = 0;
  for (const std::string& name : doomed) {
    std::string path = std::string(dir) + "/" + name;
    // A failed unlink is not reported; the file stays and is considered again on the next
    // collection.
    if (unlink(path.c_str()) == 0) ++removed;
  }
  if (removed > 0) pidx_fsync_parent_dir(dir);
  return removed;
}
