// Run handles: open with validation of header, resident sparse index and filter section; lookups; verification.
// Invariant: no lookup answers 0 or 1 from a record search unless the body CRC has matched and the addressing
// checksum still holds; degradations (index retired, filter dropped, addressing failed, body poisoned) only move
// one way, and the thread that flips a flag is the one that counts and logs it.
// Callers: the shard run set and the run reaper.
#include "dedup/ledger_dedup_run_handle.h"
#include "foundation/ledger_endian.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "dedup/ledger_dedup_fuse.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_internal.h"
#include "dedup/ledger_dedup_run_reaper.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_io_stats.h"

namespace {

// Upper bound of one pread in read_full, and the chunk size resident_read uses unless a test sets
// another.
constexpr size_t RESIDENT_READ_CHUNK = 1 << 20;
// Largest stride load_filter accepts. At this bound a block spans 0x3FFFFFF * 64 = 4,294,967,232
// entries, which still fits the block's 32-bit key count.
constexpr uint32_t STRIDE_MAX = 0x3FFFFFF;

// Per process: a handle is opened on a path alone and may outlive its store in the process-wide reaper's queue.
std::atomic<uint64_t> g_opens{0};
// Raised in dedup_run_open_ex once the handle exists and lowered at the end of dedup_run_teardown,
// so a handle that waits for its teardown still counts as live.
std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_verify_reuse{0};
std::atomic<uint64_t> g_resident_hints{0};
// Test seams: set only by tests, read by every handle.
std::atomic<uint32_t> g_fail_verify{0};
std::atomic<uint64_t> g_read_chunk{RESIDENT_READ_CHUNK};
std::atomic<uint32_t> g_load_nomem{0};
// 0 selects the default chunk of 1 MiB; dedup_run_stream_open also ignores a value that is not a
// multiple of 4096.
std::atomic<uint64_t> g_stream_chunk{0};
std::atomic<DedupRunPrefetchHook> g_prefetch_hook{nullptr};
std::atomic<void*> g_prefetch_hook_ctx{nullptr};
constexpr size_t HUGE_ALIGN = 2u << 20;
constexpr uint64_t SHAPE_PIECE = 128u << 10;

// Parsed filter block; no padding, so its bytes can be checksummed as they are.
struct RunFilterBlock {
  uint8_t first[32];
  uint64_t seed;
  // The directory on disk counts from the first fingerprint byte, while this value also includes
  // the section header and the block directory, so it can be added to the section pointer
  // directly.
  uint64_t fp_rel;  // fingerprint position from the section start; all ones for a block without filter
  uint32_t segment_length;
  uint32_t segment_count;
  uint32_t array_length;
  uint32_t width;
};
static_assert(sizeof(RunFilterBlock) == 64);

// Everything a lookup uses to find records, checksummed together at open.
struct RunAddressing {
  // Same number as DedupRun::fd_close. This copy lies under the checksum and serves the reads of
  // records and index; the other one is what teardown closes.
  int fd;
  uint32_t n;
  uint32_t m;
  uint32_t block_count;
  uint64_t entries_off;
  uint64_t index_off;
  const uint8_t* index;
  const uint8_t* section;
  const RunFilterBlock* blocks;
  uint32_t stride;
  uint32_t width;
  uint64_t section_off;
  uint64_t section_len;
  // The section CRC as the run header states it; verification compares the section on disk with
  // it.
  uint32_t filter_crc;
  // Fills the struct up to its 8-byte alignment, so that addressing_crc hashes no hidden padding,
  // whose content would be unspecified.
  uint32_t pad;
};

}  // namespace

// One open run, shared by reference count. Outside the test hooks, addr and the resident buffers
// are written during open and then stay as they are, so readers need no lock; what changes later
// is held in atomics. A dropped filter or a retired index keeps its memory until teardown, because
// another thread may still be reading it.
struct DedupRun {
  std::atomic<uint32_t> refs;
  std::atomic<uint8_t> unlink_on_free;
  std::atomic<int32_t> body_state;  // 0 unverified, 1 verified, -1 poisoned
  char path[DEDUP_RUN_PATH_MAX];
  uint64_t file_size;
  RunAddressing addr;
  // Checksum of addr, taken as the last step of loading. A later write to addr makes
  // dedup_run_check_addressing fail for good.
  uint32_t addr_crc;
  std::atomic<uint8_t> addressing_failed;
  // Separate from the failure flag so that dedup_run_addressing_claim can give the failure to a
  // single caller, however many threads notice it.
  std::atomic<uint8_t> addressing_claimed;
  std::atomic<uint8_t> addressing_logged;
  std::atomic<uint8_t> body_logged;
  // CRC of the resident index as it was read at open. It does not prove that the read was right;
  // dedup_run_verify_step settles that against the index on disk.
  uint32_t index_crc;
  std::atomic<uint8_t> index_usable;
  uint32_t params_crc;
  uint32_t dir_crc;
  bool filter_present;
  std::atomic<uint8_t> filter_usable;
  // Set when memory or I/O kept the filter out, as opposed to content that failed validation. The
  // verifying opens tolerate the former and refuse the run for the latter.
  bool filter_unloaded;
  std::atomic<uint32_t> filter_drops;
  // Kept outside addr so that teardown closes the descriptor that was opened even if addr.fd has
  // changed in RAM.
  int fd_close;
  uint8_t* index_mem;
  uint8_t* section_mem;
  RunFilterBlock* blocks_mem;
  size_t index_map_len;    // 0: heap
  size_t section_map_len;  // 0: heap
  std::atomic<uint64_t> lookup_reads;
  std::atomic<uint64_t> filter_negatives;
  // Lookups that had to search the records because no filter verdict was available. A "maybe" from
  // the filter is not counted here.
  std::atomic<uint64_t> unfiltered;
  std::atomic<uint64_t> prefetch_hints;
  std::atomic<uint32_t> index_retirements;
};

namespace {

// Hashes the raw bytes, pointer values included, so the result has meaning only for this handle in
// this process.
uint32_t addressing_crc(const RunAddressing& a) { return wal_crc32(&a, sizeof(a)); }

// The fields are widened into an array of 64-bit values, which leaves no padding in the hashed
// bytes.
uint32_t params_crc_of(const DedupRun* r) {
  uint64_t v[4] = {r->addr.block_count, r->addr.stride, r->addr.section_len, r->addr.width};
  return wal_crc32(v, sizeof(v));
}

// Covers the parsed blocks, not the section they came from; a run without blocks yields 0.
uint32_t dir_crc_of(const DedupRun* r) {
  if (!r->blocks_mem || r->addr.block_count == 0) return 0;
  return wal_crc32(r->blocks_mem, sizeof(RunFilterBlock) * r->addr.block_count);
}

// Reads exactly len bytes at off, retrying on EINTR; end of file or any error fails.
int read_full(int fd, uint8_t* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    size_t chunk = std::min(len - done, RESIDENT_READ_CHUNK);
    ssize_t got = pread(fd, buf + done, chunk, off_t(off + done));
    // Must come before the test for got <= 0, or an interrupted read would be reported as a
    // failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    done += size_t(got);
  }
  return 0;
}

// Read-ahead that replaces the kernel's when bulk reads are shaped: up to two chunks beyond pos, in pieces
// ending on 128 KiB boundaries; requested_to remembers how far was asked already.
void shaped_readahead(int fd, uint64_t pos, uint64_t chunk, uint64_t limit, uint64_t* requested_to) {
  // With 1 MiB chunks, a first call at position 0 asks for 0 to 2 MiB in 16 pieces. The next call,
  // at 1 MiB, starts from requested_to = 2 MiB and asks for the 8 pieces up to 3 MiB, so no range
  // is asked for twice.
  uint64_t want = std::min(limit, pos + 2 * chunk);
  uint64_t from = std::max(pos, *requested_to);
  while (from < want) {
    // A start at 100 KiB gives a first piece of 28 KiB that ends at 128 KiB; the pieces after it
    // are whole, except where want cuts the last one short.
    uint64_t end = std::min(want, (from / SHAPE_PIECE + 1) * SHAPE_PIECE);
    posix_fadvise(fd, off_t(from), off_t(end - from), POSIX_FADV_WILLNEED);
    ledger_io_prefetch_note(end - from);
    from = end;
  }
  if (want > *requested_to) *requested_to = want;
}

// Resident read at open: chunked, EINTR retried, any short read fails.
int resident_read(int fd, uint8_t* buf, size_t len, uint64_t off, bool shaping) {
  // A chunk of 0 would make pread return 0, which the loop takes for end of file, hence the
  // minimum of 1.
  uint64_t chunk = std::max<uint64_t>(1, g_read_chunk.load());
  uint64_t requested = 0;
  size_t done = 0;
  while (done < len) {
    size_t part = size_t(std::min<uint64_t>(len - done, chunk));
    // Positions are absolute file offsets here, so the read-ahead stops at the end of this region
    // and does not run into the section behind it.
    if (shaping) shaped_readahead(fd, off + done, chunk, off + len, &requested);
    ssize_t got = pread(fd, buf + done, part, off_t(off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    done += size_t(got);
  }
  return 0;
}

// Resident copies of 2 MiB and more live in 2 MiB-aligned anonymous mappings advised for huge pages.
uint8_t* resident_alloc(size_t len, bool allow_huge, size_t* map_len) {
  *map_len = 0;
  // An empty request gives nullptr, the same as a failed allocation, so callers must treat length
  // 0 on their own.
  if (len == 0) return nullptr;
  if (!allow_huge || len < HUGE_ALIGN) return static_cast<uint8_t*>(malloc(len));
  // The extra 2 MiB leaves room to move the start to an aligned address. For len = 3 MiB, rounded
  // is 4 MiB and span is 6 MiB.
  size_t rounded = (len + HUGE_ALIGN - 1) / HUGE_ALIGN * HUGE_ALIGN;
  size_t span = rounded + HUGE_ALIGN;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Falls back to the heap. map_len is still 0 at this point, which tells resident_free to call
  // free instead of munmap.
  if (raw == MAP_FAILED) return static_cast<uint8_t*>(malloc(len));
  uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (base + HUGE_ALIGN - 1) / HUGE_ALIGN * HUGE_ALIGN;
  // Gives back what lies outside the aligned range. If base is 4 KiB past a 2 MiB boundary, 2 MiB
  // - 4 KiB goes from the head and 4 KiB from the tail, which leaves exactly rounded bytes to
  // unmap later.
  if (aligned > base) munmap(raw, aligned - base);
  if (base + span > aligned + rounded)
    munmap(reinterpret_cast<void*>(aligned + rounded), base + span - aligned - rounded);
  *map_len = rounded;
  return reinterpret_cast<uint8_t*>(aligned);
}

void resident_free(void* p, size_t map_len) {
  if (!p) return;
  if (map_len)
    munmap(p, map_len);
  else
    free(p);
}

// Counts the huge-page advice once the copy is filled, when the kernel accepts it.
void resident_advise(void* p, size_t map_len) {
  if (p && map_len && madvise(p, map_len, MADV_HUGEPAGE) == 0) g_resident_hints.fetch_add(1);
}

// The exchange lets one thread through, so a drop is counted and logged once however many threads
// find it. The buffers and the pointers in addr are left alone: freeing them would pull memory
// from under concurrent lookups, and changing addr would break its checksum.
void filter_drop(DedupRun* r, const char* reason) {
  if (r->filter_usable.exchange(0) != 1) return;
  r->filter_drops.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_fuse_dropped",
                     "[dedup-run] the fuse filter of the run at %s failed its checksum (%s); it no longer answers "
                     "\"absent\" -- lookups into this run now read the records, which is exact but slower. The "
                     "records are unaffected.\n",
                     r->path, reason);
}

// Works like filter_drop. From here on locate_stride is called with use_resident false and reads
// the index from disk; addr.index stays set so that the addressing checksum still matches.
void index_retire(DedupRun* r, const char* reason) {
  if (r->index_usable.exchange(0) != 1) return;
  r->index_retirements.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_index_retired",
                     "[dedup-run] the resident sparse index of the run at %s %s; it is retired -- lookups into this "
                     "run now search the index on disk, which is exact but slower. The records are unaffected.\n",
                     r->path, reason);
}

// Loads and validates the filter section; on any failure the run simply has no filter.
void load_filter(DedupRun* r, int fd, uint32_t header_filter_crc, bool allow_huge, bool shaping) {
  RunAddressing& a = r->addr;
  // The section starts right behind the body CRC. With n = 100 and m = 2, index_off is 64 + 4800 =
  // 4864 and the section begins at 4864 + 80 + 4 = 4948.
  uint64_t sec = a.index_off + 40ULL * a.m + 4;
  // Resets the filter fields of addr to those of a run without a filter. This must happen before
  // the caller computes addr_crc. Freeing the buffers is allowed here, unlike in filter_drop,
  // because the handle has not been given to anyone yet.
  auto discard = [&]() {
    resident_free(r->section_mem, r->section_map_len);
    r->section_map_len = 0;
    free(r->blocks_mem);
    r->section_mem = nullptr;
    r->blocks_mem = nullptr;
    a.section = nullptr;
    a.blocks = nullptr;
    a.block_count = 0;
    a.stride = 0;
    a.width = 0;
    a.section_off = 0;
    a.section_len = 0;
    r->filter_drops.store(1);
    ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_fuse_discarded",
                       "[dedup-run] the fuse filter of the run at %s failed validation at open and is discarded; "
                       "lookups into this run read the records (exact, slower)\n",
                       r->path);
  };
  uint8_t fh[DEDUP_FILTER_HEADER_SIZE];
  // The size test comes first so that file_size - sec below cannot wrap around.
  if (r->file_size < sec + DEDUP_FILTER_HEADER_SIZE || read_full(fd, fh, sizeof(fh), sec) != 0) return discard();
  if (r->file_size - sec > DEDUP_FILTER_SECTION_MAX) return discard();
  uint32_t k = get_u32le(fh + DEDUP_FILTER_HDR_OFF_BLOCKS);
  uint32_t stride = get_u32le(fh + DEDUP_FILTER_HDR_OFF_STRIDE);
  uint64_t len = get_u64le(fh + DEDUP_FILTER_HDR_OFF_LENGTH);
  uint32_t width = get_u32le(fh + DEDUP_FILTER_HDR_OFF_WIDTH);
  // The section must fill the rest of the file exactly, and the block count must be m / stride
  // rounded up: m = 4688 with stride 2048 needs k = 3. These tests also bound len and k before
  // they are used as allocation sizes, and a nonzero stride is established before the division.
  if (get_u32le(fh) != DEDUP_FILTER_MAGIC || get_u32le(fh + 4) != DEDUP_FILTER_VERSION || get_u32le(fh + 28) != 0 ||
      (width != 16 && width != 32) || stride < 1 || stride > STRIDE_MAX || len != r->file_size - sec ||
      len > DEDUP_FILTER_SECTION_MAX || len < DEDUP_FILTER_HEADER_SIZE + 64ULL * k ||
      uint64_t(k) != (uint64_t(a.m) + stride - 1) / stride) {
    return discard();
  }
  bool nomem = g_load_nomem.load() != 0;
  r->section_mem = nomem ? nullptr : resident_alloc(size_t(len), allow_huge, &r->section_map_len);
  // At least one element is requested because calloc of zero elements may return null, which would
  // look like a lack of memory for a run with no blocks.
  r->blocks_mem =
      nomem ? nullptr : static_cast<RunFilterBlock*>(calloc(std::max<uint32_t>(k, 1), sizeof(RunFilterBlock)));
  // A failure here says nothing about the bytes on disk, so it sets filter_unloaded and leaves
  // filter_drops alone. The addr fields need no reset, since they are assigned only after the last
  // check.
  if (!r->section_mem || !r->blocks_mem || resident_read(fd, r->section_mem, size_t(len), sec, shaping) != 0) {
    resident_free(r->section_mem, r->section_map_len);
    r->section_map_len = 0;
    free(r->blocks_mem);
    r->section_mem = nullptr;
    r->blocks_mem = nullptr;
    r->filter_unloaded = true;
    ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_fuse_unloaded",
                       "[dedup-run] the fuse filter of the run at %s could not be loaded (memory or I/O); lookups "
                       "into this run read the records (exact, slower) until it is reopened\n",
                       r->path);
    return;
  }
  // The CRC covers the whole section, header and directory included, and is checked before the
  // directory is parsed.
  if (wal_crc32(r->section_mem, len) != header_filter_crc) return discard();
  resident_advise(r->section_mem, r->section_map_len);
  // Sum of the fingerprint bytes of the blocks so far. The arrays must lie back to back in block
  // order, so it is also the offset that the next block has to state.
  uint64_t running = 0;
  uint64_t fp_base = DEDUP_FILTER_HEADER_SIZE + 64ULL * k;
  // A stride of 2048 gives 131,072 entries per block. A run of 300,000 entries then has three
  // blocks holding 131,072, 131,072 and 37,856 keys.
  uint64_t per_block = uint64_t(stride) * DEDUP_RUN_INDEX_INTERVAL;
  for (uint32_t b = 0; b < k; b++) {
    const uint8_t* d = r->section_mem + DEDUP_FILTER_HEADER_SIZE + 64ULL * b;
    uint64_t first = b * per_block;
    // Rejects a block that would start at or past the end of the run; without this, a.n - first
    // would wrap.
    if (uint64_t(a.n) <= first) return discard();
    uint64_t keys = std::min<uint64_t>(per_block, a.n - first);
    if (get_u32le(d + DEDUP_FILTER_BLK_OFF_KEYS) != keys) return discard();
    if (get_u64le(d + DEDUP_FILTER_BLK_OFF_FP_OFFSET) != running) return discard();
    // First keys must rise strictly, because find_block does a binary search over them.
    if (b > 0 && memcmp(d, r->blocks_mem[b - 1].first, 32) <= 0) return discard();
    // Block b starts at sparse index entry b * stride, so both must name the same identity. When
    // the index could not be loaded this cross-check is skipped.
    if (r->index_mem && memcmp(d, r->index_mem + 40ULL * (uint64_t(b) * stride), 32) != 0) return discard();
    RunFilterBlock& blk = r->blocks_mem[b];
    memcpy(blk.first, d, 32);
    blk.seed = get_u64le(d + DEDUP_FILTER_BLK_OFF_SEED);
    blk.segment_length = get_u32le(d + DEDUP_FILTER_BLK_OFF_SEGMENT_LENGTH);
    blk.segment_count = get_u32le(d + DEDUP_FILTER_BLK_OFF_SEGMENT_COUNT);
    blk.array_length = get_u32le(d + DEDUP_FILTER_BLK_OFF_ARRAY_LENGTH);
    blk.width = width;
    // An all-zero shape marks a block without fingerprints. It gets the all-ones position, adds
    // nothing to running, and sends lookups in its range to the records.
    if (blk.array_length == 0 && blk.segment_length == 0 && blk.segment_count == 0) {
      blk.fp_rel = ~0ULL;
      continue;
    }
    FuseShape shape{blk.seed, blk.segment_length, blk.segment_count, blk.array_length, uint8_t(width)};
    uint64_t bytes = dedup_fuse_fp_bytes(&shape);
    // The shape is checked before its byte count is used, and the range must end inside the
    // section, since later filter tests read the fingerprints through fp_rel without checking
    // bounds again.
    if (!dedup_fuse_shape_valid(&shape) || fp_base + running + bytes > len) return discard();
    blk.fp_rel = fp_base + running;
    running += bytes;
  }
  // Bytes left over behind the last block also make the section invalid.
  if (fp_base + running != len) return discard();
  // The fields are published only after the last check has passed. params_crc and dir_crc are
  // computed from them and must follow, and filter_usable is raised last.
  a.section = r->section_mem;
  a.blocks = r->blocks_mem;
  a.block_count = k;
  a.stride = stride;
  a.width = width;
  a.section_off = sec;
  a.section_len = len;
  a.filter_crc = header_filter_crc;
  r->params_crc = params_crc_of(r);
  r->dir_crc = dir_crc_of(r);
  r->filter_usable.store(1);
}

// Magic, version and header CRC of a 64-byte run header.
bool header_valid(const uint8_t* h) {
  // The CRC covers the 60 bytes in front of it, so counts, sequence range and filter CRC are
  // protected as well. A run that was not finished has a zero magic and stops at the first
  // comparison.
  return get_u32le(h) == DEDUP_RUN_MAGIC && get_u32le(h + DEDUP_RUN_OFF_VERSION) == DEDUP_RUN_VERSION &&
         get_u32le(h + DEDUP_RUN_OFF_HEADER_CRC) == wal_crc32(h, DEDUP_RUN_OFF_HEADER_CRC);
}

// Sets the flag before logging, so other threads stop answering at once. The flag is not cleared
// again; recovery takes a new handle.
void note_addressing_failed(DedupRun* r) {
  r->addressing_failed.store(1);
  if (r->addressing_logged.exchange(1) == 0) {
    ledger_log_message(
        LOG_LEVEL_ERROR, "dedup", "dedup_run_addressing_failed",
        "[dedup-run] the resident addressing of the run at %s (its record counts, file offsets, filter parameters "
        "or buffer pointers) changed in RAM since it was opened -- this handle can no longer say where its records "
        "are, so every lookup into it now answers \"cannot prove\" instead of \"absent\". The file itself is not "
        "implicated; the run tier reopens it. Suspect RAM.\n",
        r->path);
  }
}

// Last block whose first key is <= id; block 0 for an identity below every first key.
uint32_t find_block(const DedupRun* r, const uint8_t* id) {
  // Keeps blocks[lo].first <= id whenever lo > 0, and blocks[hi].first > id whenever hi is below
  // the count. With a single block nothing is compared and 0 is returned.
  uint32_t lo = 0, hi = r->addr.block_count;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (memcmp(r->addr.blocks[mid].first, id, 32) <= 0)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// The filter's verdict: 0 absent, 1 maybe, 2 search the records. A hint is used only when it was computed by a
// usable filter, so a stale "absent" from before a drop is never trusted; without a usable filter no hint can
// make an absence, whatever its value.
int resolve_verdict(DedupRun* r, const uint8_t* id, uint8_t hint) {
  bool usable = r->filter_usable.load() == 1;
  // A 2 makes the caller search the records, which costs reads but cannot produce a wrong absence.
  if (!r->addr.blocks || !usable) return 2;
  // Hints from 8 to 11 carry the verdict in their low two bits: 8 & 3 = 0 is absent and 9 & 3 = 1
  // is maybe. Other values make the filter compute the verdict anew.
  if (hint >= 8 && hint <= 11) return hint & 3;
  const RunFilterBlock& blk = r->addr.blocks[find_block(r, id)];
  if (blk.fp_rel == ~0ULL) return 2;
  FuseShape shape{blk.seed, blk.segment_length, blk.segment_count, blk.array_length, uint8_t(blk.width)};
  // A fuse filter can report a key that was not put in but does not miss one that was, so a hit is
  // only "maybe" while a miss proves absence.
  return dedup_fuse_contains(&shape, r->addr.section + blk.fp_rel, dedup_fuse_key(id)) ? 1 : 0;
}

// Stride start for id: from the resident index when usable (no read), else from the on-disk index.
int locate_stride(DedupRun* r, const uint8_t* id, bool use_resident, uint64_t* start) {
  // Binary search over the first key of each stride, the result being 64 times the index position:
  // lo = 3 gives entry 192. An id below the first key ends at stride 0, where search_stride then
  // finds nothing. Returns 0, or -1 when a read fails or the start lies outside the run.
  uint32_t m = r->addr.m;
  uint32_t lo = 0, hi = m;  // last j with key <= id in [0, m)
  uint8_t key[40];
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    const uint8_t* k;
    if (use_resident) {
      k = r->addr.index + 40ULL * mid;
    } else {
      // Without the resident index each step costs one pread of 40 bytes, so a run with m = 4688
      // needs up to 13 reads to find the stride.
      r->lookup_reads.fetch_add(1);
      if (read_full(r->addr.fd, key, 40, r->addr.index_off + 40ULL * mid) != 0) return -1;
      k = key;
    }
    if (memcmp(k, id, 32) <= 0)
      lo = mid;
    else
      hi = mid;
  }
  *start = uint64_t(lo) * DEDUP_RUN_INDEX_INTERVAL;
  return *start < r->addr.n ? 0 : -1;
}

int search_stride(DedupRun* r, const uint8_t* id, uint64_t start, DedupRunEntry* entry) {
  // The last stride may be short: with n = 100 and start = 64, only 36 entries are read.
  uint64_t count = std::min<uint64_t>(DEDUP_RUN_INDEX_INTERVAL, r->addr.n - start);
  uint8_t buf[DEDUP_RUN_ENTRY_SIZE * DEDUP_RUN_INDEX_INTERVAL];
  r->lookup_reads.fetch_add(1);
  // One pread for the whole stride, at most 64 * 48 = 3072 bytes, instead of one for each entry
  // compared.
  if (read_full(r->addr.fd, buf, count * DEDUP_RUN_ENTRY_SIZE, r->addr.entries_off + start * DEDUP_RUN_ENTRY_SIZE) != 0)
    return -1;
  for (uint64_t i = 0; i < count; i++) {
    int c = memcmp(buf + i * DEDUP_RUN_ENTRY_SIZE, id, 32);
    if (c == 0) {
      if (entry) dedup_run_entry_decode(buf + i * DEDUP_RUN_ENTRY_SIZE, entry);
      return 1;
    }
    // Entries are sorted by identity, so the first larger one proves that id is not in this
    // stride.
    if (c > 0) break;
  }
  return 0;
}

void poison_body(DedupRun* r) {
  // Overwrites a verified state too. The state changes before the message is written, so that
  // lookups stop trusting the body first.
  r->body_state.store(-1);
  if (r->body_logged.exchange(1) == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_body_corrupt",
                       "[dedup-run] body CRC FAILED on the run at %s \xE2\x80\x94 refusing to answer \"absent\" from "
                       "it; a false absence re-admits a committed transfer (P29)\n",
                       r->path);
  }
}

// Verifies the body the first time a lookup needs it: 0 once its CRC has matched, -1 when it failed (the run is
// poisoned) or the addressing did.
int verify_body_once(DedupRun* r) {
  // Threads that arrive together may each run the full check; that costs reads but not
  // correctness. The budget is unlimited, so the step returns 1, -1 or 2 and not the 0 of an
  // unfinished pass.
  if (r->body_state.load() == 0) {
    if (dedup_run_check_addressing(r) != 0) return -1;
    DedupRunVerifyCursor c;
    dedup_run_verify_begin(r, &c);
    int vr = dedup_run_verify_step(r, &c, UINT64_MAX, nullptr);
    // A 2 blames the handle's addressing in RAM, not the file, so the body is not poisoned.
    if (vr == 2) return -1;
    if (vr != 1) {
      poison_body(r);
      return -1;
    }
    int32_t expect = 0;
    // Moves 0 to 1 only. If another thread has poisoned the run in the meantime, -1 stays, and the
    // final load reports it.
    r->body_state.compare_exchange_strong(expect, 1);
  }
  return r->body_state.load() == -1 ? -1 : 0;
}

}  // namespace

// Opens a run and hands the caller one reference. Only a bad header, counts that do not fit, or a
// lack of basic resources fail the open; trouble with the resident index or the filter leaves a
// handle that works from disk. The body CRC is not checked here but on first use. Bit 0 of flags
// turns huge pages off.
int dedup_run_open_ex(const char* path, uint32_t flags, DedupRun** out) {
  bool allow_huge = (flags & 1u) == 0;
  if (!path || !out || strlen(path) >= DEDUP_RUN_PATH_MAX) return -1;
  uint64_t start_ns = ledger_mono_ns();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t h[DEDUP_RUN_HEADER_SIZE];
  struct stat st;
  if (fstat(fd, &st) != 0 || read_full(fd, h, sizeof(h), 0) != 0 || !header_valid(h)) {
    close(fd);
    return -1;
  }
  uint32_t legacy = get_u32le(h + DEDUP_RUN_OFF_LEGACY_FILTER);
  if (legacy != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_bloom_format_refused",
                       "[dedup-run] %s carries a pre-fuse bloom filter section (%u bytes), a run format this build "
                       "does not read; refusing the run. Recreate the store, or re-seed this node from a peer\n",
                       path, legacy);
    close(fd);
    return -1;
  }
  uint32_t n = get_u32le(h + DEDUP_RUN_OFF_COUNT);
  uint32_t m = get_u32le(h + DEDUP_RUN_OFF_INDEX_COUNT);
  // Counts that disagree with each other or with the file size cannot address anything.
  uint64_t body_end = 64 + 48ULL * n + 40ULL * m + 4;
  // An index entry exists for each started group of 64, so n = 100 requires m = 2 and n = 0
  // requires m = 0. A longer file is allowed because the filter section may follow.
  if (uint64_t(m) != (uint64_t(n) + 63) / 64 || uint64_t(st.st_size) < body_end) {
    close(fd);
    return -1;
  }
  auto* r = new (std::nothrow) DedupRun();
  if (!r) {
    close(fd);
    return -1;
  }
  r->refs.store(1);
  snprintf(r->path, sizeof(r->path), "%s", path);
  r->file_size = uint64_t(st.st_size);
  r->fd_close = fd;
  // Zeroed as a whole, because addressing_crc reads the raw bytes, including fields that a run
  // without a filter leaves unset.
  memset(&r->addr, 0, sizeof(r->addr));
  r->addr.fd = fd;
  r->addr.n = n;
  r->addr.m = m;
  r->addr.entries_off = 64;
  r->addr.index_off = 64 + 48ULL * n;
  g_live.fetch_add(1, std::memory_order_relaxed);
  // Bulk reads go through a second descriptor on the same inode, so its advice never touches the lookup one.
  int bulk_fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat bulk_st;
  // The name may have been given to another file since the first open. Device and inode must
  // match, or the resident copies could come from a different run than the lookups read.
  if (bulk_fd >= 0 && (fstat(bulk_fd, &bulk_st) != 0 || bulk_st.st_dev != st.st_dev || bulk_st.st_ino != st.st_ino)) {
    close(bulk_fd);
    bulk_fd = -1;
  }
  // Shaping needs the second descriptor: the random-access advice switches off kernel read-ahead
  // and must not reach the descriptor used for lookups. Without the second one, loading uses fd
  // and leaves its advice unchanged.
  bool shaping = bulk_fd >= 0 && ledger_io_bulk_read_shaping() != 0;
  if (shaping) posix_fadvise(bulk_fd, 0, 0, POSIX_FADV_RANDOM);
  int load_fd = bulk_fd >= 0 ? bulk_fd : fd;
  if (m > 0) {
    r->index_mem = resident_alloc(40ULL * m, allow_huge, &r->index_map_len);
    // A failure here does not fail the open. index_usable stays 0 and locate_stride searches the
    // index on disk.
    if (r->index_mem && resident_read(load_fd, r->index_mem, 40ULL * m, r->addr.index_off, shaping) == 0) {
      r->index_crc = wal_crc32(r->index_mem, 40ULL * m);
      r->addr.index = r->index_mem;
      r->index_usable.store(1);
      resident_advise(r->index_mem, r->index_map_len);
    } else {
      resident_free(r->index_mem, r->index_map_len);
      r->index_mem = nullptr;
      r->index_map_len = 0;
    }
  }
  // Without the filter magic the run counts as built without a filter, filter_present stays false,
  // and the verifying opens do not ask for one.
  if (get_u32le(h + DEDUP_RUN_OFF_FILTER_MAGIC) == DEDUP_FILTER_MAGIC) {
    r->filter_present = true;
    load_filter(r, load_fd, get_u32le(h + DEDUP_RUN_OFF_FILTER_CRC), allow_huge, shaping);
  }
  if (bulk_fd >= 0) close(bulk_fd);
  // Must follow load_filter and the index load, which both write to addr. A write to addr after
  // this line would read as a change in RAM.
  r->addr_crc = addressing_crc(r->addr);
  ledger_stall_note(5, ledger_mono_ns() - start_ns);  // "run_resident_load"
  g_opens.fetch_add(1, std::memory_order_relaxed);
  *out = r;
  return 0;
}

int dedup_run_open(const char* path, DedupRun** out) { return dedup_run_open_ex(path, 0, out); }

void dedup_run_ref(DedupRun* run) {
  if (run) run->refs.fetch_add(1);
}

void dedup_run_unref(DedupRun* run) {
  // fetch_sub returns the count before the decrement, so 1 means that this was the last reference.
  // The handle then belongs to the reaper and must not be touched here again.
  if (run && run->refs.fetch_sub(1) == 1) dedup_run_reaper_on_last_release(run);
}

bool dedup_run_internal_marked(const DedupRun* run) { return run->unlink_on_free.load() && run->path[0] != 0; }

const char* dedup_run_internal_path(const DedupRun* run) { return run->path; }

// Adds the payload of the resident copies to the file size. The round-up of huge-page mappings to
// 2 MiB is not included.
uint64_t dedup_run_internal_bytes(const DedupRun* run) {
  return run->file_size + 40ULL * (run->index_mem ? run->addr.m : 0) + (run->section_mem ? run->addr.section_len : 0) +
         (run->blocks_mem ? sizeof(RunFilterBlock) * run->addr.block_count : 0);
}

namespace {

// Per process: teardowns run on the process-wide reaper, whichever store a run came from.
std::atomic<uint64_t> g_teardown_max_ns{0};
std::atomic<uint64_t> g_teardown_max_at_ms{0};

// Adds the nominal 200 microseconds and not the time measured, so a sleep that runs longer shows
// up as busy time in the teardown figures.
void pause_200us(uint64_t* slept_ns) {
  struct timespec ts = {0, 200000};
  nanosleep(&ts, nullptr);
  *slept_ns += 200000;
}

}  // namespace

// Releases what a handle owns, and removes its file if it was marked for unlinking. It must run
// once, after the last reference is gone. The descriptor has to stay open until the file has been
// identified, and the mark is read up front because r is gone by the time it is needed again.
void dedup_run_teardown(DedupRun* r, bool paced, int kind) {
  bool marked = dedup_run_internal_marked(r);
  uint64_t start_ns = ledger_mono_ns();
  uint64_t slept_ns = 0;
  if (marked) {
    if (paced && r->file_size > 0 && r->fd_close >= 0) {
      // Gives up cached pages in steps of 64 MiB with a pause after each, so a large run does not
      // release its cache in one go. A 200 MiB file takes four steps.
      for (uint64_t off = 0; off < r->file_size; off += 64ULL << 20) {
        posix_fadvise(r->fd_close, off_t(off), off_t(std::min<uint64_t>(64ULL << 20, r->file_size - off)),
                      POSIX_FADV_DONTNEED);
        pause_200us(&slept_ns);
      }
    }
    // Only the file this handle opened: a run already replaced under the same name is left alone.
    struct stat by_fd, by_name;
    if (r->fd_close >= 0 && fstat(r->fd_close, &by_fd) == 0 && stat(r->path, &by_name) == 0 &&
        by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino) {
      unlink(r->path);
    }
  }
  if (r->fd_close >= 0) close(r->fd_close);
  free(r->blocks_mem);
  resident_free(r->section_mem, r->section_map_len);
  resident_free(r->index_mem, r->index_map_len);
  delete r;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  // The longest-teardown figures and the notes below therefore cover marked runs only.
  if (!marked) return;
  uint64_t elapsed = ledger_mono_ns() - start_ns;
  uint64_t busy = elapsed > slept_ns ? elapsed - slept_ns : 0;
  uint64_t prev = g_teardown_max_ns.load();
  // Raises the maximum without a lock. A failed exchange reloads prev, and the loop ends when this
  // thread has stored its value or another one holds a value at least as large.
  while (busy > prev && !g_teardown_max_ns.compare_exchange_weak(prev, busy)) {
  }
  // After a successful exchange prev still holds the old maximum, so this is true only for the
  // thread that set the new one, and that thread records the time.
  if (busy > prev) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    g_teardown_max_at_ms.store(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
  }
  if (kind == RUN_TEARDOWN_INLINE) ledger_stall_note(11, elapsed);  // "run_free"
  dedup_run_reaper_note_teardown(kind, busy);
}

uint64_t dedup_run_teardown_longest_ns() { return g_teardown_max_ns.load(); }
uint64_t dedup_run_teardown_longest_at_ms() { return g_teardown_max_at_ms.load(); }

void dedup_run_close(DedupRun* run) { dedup_run_unref(run); }

// Only sets the flag. The file stays in place and readable until the last reference is released
// and the teardown runs.
void dedup_run_mark_for_unlink(DedupRun* run) {
  if (run) run->unlink_on_free.store(1);
}

// Returns 1 for a valid header, 0 for a file that opens but is too short or has a bad header, and
// -1 when it cannot be opened. The body is not looked at.
int dedup_run_path_has_header(const char* path) {
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return -1;
  uint8_t h[DEDUP_RUN_HEADER_SIZE];
  bool valid = read_full(fd, h, sizeof(h), 0) == 0 && header_valid(h);
  close(fd);
  return valid ? 1 : 0;
}

int dedup_run_rename(DedupRun* run, const char* path) {
  // The length is tested before rename runs, so the file cannot end up under a name that the
  // handle is unable to store. On failure the handle keeps its old path.
  if (!run || !path || strlen(path) >= sizeof(run->path) || rename(run->path, path) != 0) return -1;
  snprintf(run->path, sizeof(run->path), "%s", path);
  return 0;
}

// Recomputes the checksum on each call until a mismatch is seen. After that the flag answers, even
// if the bytes should match again.
int dedup_run_check_addressing(DedupRun* run) {
  if (!run) return -1;
  if (run->addressing_failed.load()) return -1;
  if (addressing_crc(run->addr) != run->addr_crc) {
    note_addressing_failed(run);
    return -1;
  }
  return 0;
}

int dedup_run_addressing_failed(DedupRun* run) { return run && run->addressing_failed.load() ? 1 : 0; }

// Returns 1 to the first caller after a failure and 0 to later ones, so one party can take charge
// of replacing the handle.
int dedup_run_addressing_claim(DedupRun* run) {
  if (!run || !run->addressing_failed.load()) return 0;
  return run->addressing_claimed.exchange(1) == 0 ? 1 : 0;
}

void dedup_run_verify_begin(DedupRun* run, DedupRunVerifyCursor* c) {
  if (!c) return;
  memset(c, 0, sizeof(*c));
  c->drop_site = -1;
  if (!run) {
    // A null run starts in the finished phase.
    c->phase = 2;
    return;
  }
  // Starts behind the header, which carries its own CRC. remaining covers entries and index but
  // not the stored CRC after them, which is read on its own at the end.
  c->offset = 64;
  c->remaining = 48ULL * run->addr.n + 40ULL * run->addr.m;
  // Start value of the running CRC-32. The cursor holds the value before the final inversion,
  // which is why comparisons use ~crc.
  c->crc = 0xFFFFFFFFu;
  c->index_crc = 0xFFFFFFFFu;
}

// Advances a check that can be spread over many calls: phase 0 reads the body, phase 1 the filter
// section, phase 2 is done. Returns 0 when the budget ran out, 1 when finished, -1 for a bad or
// unreadable body, and 2 when the handle's addressing changed. Faults in the filter or the
// resident index only retire that part and still end in 1, because the records are intact.
int dedup_run_verify_step(DedupRun* run, DedupRunVerifyCursor* c, uint64_t budget, uint64_t* bytes_read) {
  if (!run || !c) return -1;
  if (dedup_run_check_addressing(run) != 0) return 2;
  if (c->phase >= 2) return 1;
  uint64_t used = 0;
  auto done = [&](int rc) {
    // Adds to the caller's counter without resetting it, so a sum over several steps needs no
    // extra work.
    if (bytes_read) *bytes_read += used;
    return rc;
  };
  uint8_t buf[16384];
  while (c->phase < 2) {
    while (c->remaining > 0) {
      if (used >= budget) return done(0);
      size_t len = size_t(std::min<uint64_t>({c->remaining, sizeof(buf), budget - used}));
      if (read_full(run->addr.fd, buf, len, c->offset) != 0) {
        // A changed descriptor or offset would also make the read fail, so the addressing is
        // checked again before the file gets the blame. In phase 1 the body has already been
        // proven, and a failed read costs only the filter.
        if (c->phase == 0) return done(dedup_run_check_addressing(run) != 0 ? 2 : -1);
        filter_drop(run, "unreadable on disk");
        c->phase = 2;
        return done(1);
      }
      used += len;
      c->crc = wal_crc32_continue(c->crc, buf, len);
      // Hashes the index part a second time on its own, so that the resident copy can be compared
      // without another read. With n = 100 the first buffer covers offsets 64 to 4944; from is
      // 4864, which gives the last 80 bytes, starting at buf + 4800.
      if (c->phase == 0 && c->offset + len > run->addr.index_off) {
        uint64_t from = std::max(c->offset, run->addr.index_off);
        c->index_crc = wal_crc32_continue(c->index_crc, buf + (from - c->offset), size_t(c->offset + len - from));
      }
      c->offset += len;
      c->remaining -= len;
      if (c->drop_site >= 0) {
        // Only whole pages behind the read position are dropped, and only after at least 1 MiB has
        // gathered, which keeps the number of calls low.
        uint64_t aligned = c->offset & ~uint64_t(4095);
        if (aligned >= c->drop_position + (1u << 20)) {
          dedup_run_drop_cache(run, c->drop_position, aligned, c->drop_site);
          c->drop_position = aligned;
        }
      }
    }
    if (c->phase == 1) {
      // The section's offset, length and CRC all come from addr, so they are confirmed before a
      // mismatch is held against the filter.
      if (dedup_run_check_addressing(run) != 0) return done(2);
      if (c->drop_site >= 0) {
        dedup_run_drop_cache(run, c->drop_position, c->offset, c->drop_site);
        c->drop_position = c->offset & ~uint64_t(4095);
      }
      uint32_t disk = ~c->crc;
      // The disk is judged first. Only when it matches the header is the resident copy measured
      // against it, so the logged reason names the side that is wrong.
      if (disk != run->addr.filter_crc) {
        filter_drop(run, "on-disk section no longer matches its CRC");
      } else if (wal_crc32(run->addr.section, run->addr.section_len) != disk) {
        filter_drop(run, "resident copy no longer matches its CRC");
      }
      c->phase = 2;
      return done(1);
    }
    // End of the body: the stored CRC decides; only then are the resident copies checked against it.
    uint8_t stored[4];
    used += 4;
    // The offset now points just past the index, where the body CRC is stored.
    if (read_full(run->addr.fd, stored, 4, c->offset) != 0 || get_u32le(stored) != ~c->crc) {
      return done(dedup_run_check_addressing(run) != 0 ? 2 : -1);
    }
    if (dedup_run_check_addressing(run) != 0) return done(2);
    // Two different faults are told apart: a CRC that differs from the one taken at load means the
    // copy changed in RAM, while an unchanged copy that differs from the disk was misread at load.
    if (run->index_usable.load() == 1) {
      uint32_t now = wal_crc32(run->addr.index, 40ULL * run->addr.m);
      if (now != run->index_crc) {
        index_retire(run, "changed in RAM since it was loaded");
      } else if (now != ~c->index_crc) {
        index_retire(run, "does not match the index on disk, which the body CRC just proved intact (misread at load)");
      }
    }
    // The parsed blocks are a separate copy, so the section CRC in phase 1 would not notice a
    // change in them.
    if (run->filter_usable.load() == 1 && (params_crc_of(run) != run->params_crc || dir_crc_of(run) != run->dir_crc)) {
      filter_drop(run, "its parsed block directory changed in RAM since it was loaded");
    }
    if (c->drop_site >= 0) {
      dedup_run_drop_cache(run, c->drop_position, c->offset + 4, c->drop_site);
      c->drop_position = (c->offset + 4) & ~uint64_t(4095);
    }
    // Without a usable filter there is no section to check, and the proven body ends the
    // verification.
    if (run->filter_usable.load() != 1) {
      c->phase = 2;
      return done(1);
    }
    // The cursor is set up for the section before the loop goes on, so a step that runs out of
    // budget now resumes in phase 1 without repeating the body.
    c->phase = 1;
    c->offset = run->addr.section_off;
    c->remaining = run->addr.section_len;
    c->crc = 0xFFFFFFFFu;
    if (c->drop_site >= 0) c->drop_position = run->addr.section_off & ~uint64_t(4095);
  }
  return done(1);
}

// For a caller that has already hashed the entries while reading them. entries_crc is the running
// value before the final inversion, taken from the start value 0xFFFFFFFF over the n entries in
// order. This adds the index and compares with the stored CRC, which saves a second pass over the
// records. Returns 1, -1 or 2 with the meaning they have in dedup_run_verify_step.
int dedup_run_check_entries_crc(DedupRun* run, uint32_t entries_crc) {
  if (!run) return -1;
  if (dedup_run_check_addressing(run) != 0) return 2;
  uint64_t off = run->addr.index_off;
  uint64_t remaining = 40ULL * run->addr.m;
  uint32_t crc = entries_crc;
  uint8_t buf[16384];
  while (remaining > 0) {
    size_t len = size_t(std::min<uint64_t>(remaining, sizeof(buf)));
    if (read_full(run->addr.fd, buf, len, off) != 0) return dedup_run_check_addressing(run) != 0 ? 2 : -1;
    crc = wal_crc32_continue(crc, buf, len);
    off += len;
    remaining -= len;
  }
  uint8_t stored[4];
  if (read_full(run->addr.fd, stored, 4, off) != 0 || get_u32le(stored) != ~crc) {
    return dedup_run_check_addressing(run) != 0 ? 2 : -1;
  }
  return 1;
}

// Reports the result without recording it: body_state stays as it was, and the caller decides
// whether to mark the run verified or corrupt.
int dedup_run_verify(DedupRun* run) {
  if (!run) return -1;
  DedupRunVerifyCursor c;
  dedup_run_verify_begin(run, &c);
  return dedup_run_verify_step(run, &c, UINT64_MAX, nullptr) == 1 ? 0 : -1;
}

// A good scrub turns only an unverified run into a verified one; it does not lift a poisoning. A
// bad scrub poisons the run and returns 1 to the call that made the change, so that the caller can
// count it once.
int dedup_run_record_scrub(DedupRun* run, int ok) {
  if (!run) return 0;
  if (ok) {
    int32_t expect = 0;
    run->body_state.compare_exchange_strong(expect, 1);
    return 0;
  }
  if (run->body_state.exchange(-1) == -1) return 0;
  ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_scrub_corrupt",
                     "[dedup-run] background scrub: body CRC FAILED on the run at %s \xE2\x80\x94 the run is poisoned "
                     "and every lookup that reaches it now answers \"cannot prove\" instead of \"absent\", and "
                     "compaction refuses to merge it. This does not clear on its own: the dedup tier has to be "
                     "rebuilt from segments (P29)\n",
                     run->path);
  return 1;
}

void dedup_run_mark_corrupt(DedupRun* run) {
  if (run) poison_body(run);
}

int dedup_run_body_state(DedupRun* run) { return run ? run->body_state.load() : -1; }

int dedup_run_lookup(DedupRun* run, const uint8_t* id, DedupRunEntry* entry) {
  return dedup_run_lookup_hinted(run, id, entry, RUN_VERDICT_NONE);
}

// Returns 1 with the entry filled in, 0 when the identity is proven absent, and -1 when neither
// can be proven. A caller must not treat -1 as absent.
int dedup_run_lookup_hinted(DedupRun* run, const uint8_t* id, DedupRunEntry* entry, uint8_t verdict) {
  if (!run || !id || run->addressing_failed.load()) return -1;
  if (run->addr.n == 0) return 0;
  int v = resolve_verdict(run, id, verdict);
  // This absence comes from the filter alone and reads no record, so it does not wait for the body
  // CRC.
  if (v == 0) {
    run->filter_negatives.fetch_add(1);
    return 0;
  }
  if (v == 2) run->unfiltered.fetch_add(1);
  for (int pass = 0; pass < 2; pass++) {
    if (run->body_state.load() == -1) return -1;
    // Read anew in each pass, so the second one sees the retirement and goes to the index on disk.
    bool resident = run->index_usable.load() == 1;
    uint64_t start = 0;
    if (locate_stride(run, id, resident, &start) != 0) return -1;
    int rc = search_stride(run, id, start, entry);
    if (rc < 0) return -1;
    // Neither an absence nor an outcome read from the records is answered before the body CRC has matched once.
    if (verify_body_once(run) != 0) {
      // The entry was decoded from a body that has not been proven, so it is wiped before the
      // error is returned.
      if (rc == 1 && entry) memset(entry, 0, sizeof(*entry));
      return -1;
    }
    if (rc == 1) return 1;
    // The verification may just have retired the index the stride came from: search once more on disk.
    if (!(resident && pass == 0 && run->index_usable.load() != 1)) return 0;
  }
  return 0;
}

// Returns 0 only when a hint says absent and the filter behind it is still usable; 2 means that
// the records have to be searched. It does not touch the disk.
int dedup_run_absent_without_read(DedupRun* run, const uint8_t* id, uint8_t verdict) {
  if (!run || !id || run->addressing_failed.load()) return -1;
  if (run->addr.n == 0) return 0;
  if (verdict != RUN_VERDICT_ABSENT || resolve_verdict(run, id, verdict) != 0) return 2;
  run->filter_negatives.fetch_add(1);
  return 0;
}

void dedup_run_filter_verdict_many(DedupRun* run, const uint8_t (*ids)[32], const uint64_t* keys, size_t count,
                                   uint8_t* verdicts) {
  if (!verdicts) return;
  // Set first, so the early returns below leave defined values that a later lookup treats as "no
  // hint".
  memset(verdicts, RUN_VERDICT_NONE, count);
  if (!run || !ids || run->addressing_failed.load() || run->addr.n == 0) return;
  if (run->filter_usable.load() != 1 || !run->addr.blocks) {
    memset(verdicts, RUN_VERDICT_NO_FILTER, count);
    return;
  }
  // Groups of 256 keep the work arrays on the stack at a fixed size, whatever the count.
  for (size_t base = 0; base < count; base += 256) {
    size_t g = std::min<size_t>(256, count - base);
    FuseShape shapes[256];
    const FuseShape* shape_ptrs[256];
    const uint8_t* fps[256];
    uint64_t group_keys[256];
    uint8_t out[256];
    size_t t = 0;
    size_t pos[256];
    for (size_t i = 0; i < g; i++) {
      const RunFilterBlock& blk = run->addr.blocks[find_block(run, ids[base + i])];
      // Identities in unfiltered blocks are answered here and left out of the batch. pos maps the
      // rest back: if the second of three is skipped, t ends at 2 and pos holds base and base + 2.
      if (blk.fp_rel == ~0ULL) {
        verdicts[base + i] = RUN_VERDICT_BLOCK_UNFILTERED;
        continue;
      }
      shapes[t] = FuseShape{blk.seed, blk.segment_length, blk.segment_count, blk.array_length, uint8_t(blk.width)};
      shape_ptrs[t] = &shapes[t];
      fps[t] = run->addr.section + blk.fp_rel;
      // Supplied keys must be the dedup_fuse_key values of the same identities in the same order.
      // They spare the hashing when one batch is tested against several runs.
      group_keys[t] = keys ? keys[base + i] : dedup_fuse_key(ids[base + i]);
      pos[t] = base + i;
      t++;
    }
    dedup_fuse_contains_many(shape_ptrs, fps, group_keys, t, out);
    for (size_t i = 0; i < t; i++)
      verdicts[pos[i]] = out[i] ? RUN_VERDICT_MAYBE : RUN_VERDICT_ABSENT;
  }
}

int dedup_run_has_valid_filter(DedupRun* run) {
  return run && !run->addressing_failed.load() && run->filter_usable.load() == 1 ? 1 : 0;
}

void dedup_run_filter_stats(DedupRun* run, uint64_t* negatives, uint64_t* unfiltered) {
  if (negatives) *negatives = run ? run->filter_negatives.load() : 0;
  if (unfiltered) *unfiltered = run ? run->unfiltered.load() : 0;
}

void dedup_run_filter_info(DedupRun* run, DedupRunFilterInfo* info) {
  if (!info) return;
  memset(info, 0, sizeof(*info));
  if (!run) return;
  if (run->filter_usable.load() == 1) {
    // kind tells the fingerprint width: 3 for 32 bits, 2 for 16 bits, and 0 from the memset when
    // no filter is in use.
    info->kind = run->addr.width == 32 ? 3 : 2;
    info->resident_bytes = 64ULL * run->addr.block_count + run->addr.section_len;
  }
  info->drops = run->filter_drops.load();
  info->index_retirements = run->index_retirements.load();
  info->addressing_failed = run->addressing_failed.load() ? 1 : 0;
}

uint64_t dedup_run_lookup_reads(DedupRun* run) { return run ? run->lookup_reads.load() : 0; }

// Copies entries by position, starting at first; a start at or past the end gives success with a
// count of 0. On a failed read the count stays 0 even though part of out may have been written.
// body_state is not consulted, so proving the records is up to the caller.
int dedup_run_read(DedupRun* run, uint64_t first, DedupRunEntry* out, size_t max, size_t* count) {
  if (count) *count = 0;
  if (!run || !out || dedup_run_check_addressing(run) != 0) return -1;
  uint64_t end = std::min<uint64_t>(run->addr.n, first + max);
  uint8_t buf[DEDUP_RUN_ENTRY_SIZE * DEDUP_RUN_INDEX_INTERVAL];
  size_t got = 0;
  for (uint64_t i = first; i < end;) {
    uint64_t k = std::min<uint64_t>(DEDUP_RUN_INDEX_INTERVAL, end - i);
    if (read_full(run->addr.fd, buf, k * DEDUP_RUN_ENTRY_SIZE, dedup_run_record_off(i)) != 0) return -1;
    for (uint64_t j = 0; j < k; j++)
      dedup_run_entry_decode(buf + j * DEDUP_RUN_ENTRY_SIZE, &out[got++]);
    i += k;
  }
  if (count) *count = got;
  return 0;
}

// The range is not kept in the handle, so the header is read from disk and validated again on each
// call.
int dedup_run_header_seq_range(DedupRun* run, uint64_t* min_seq, uint64_t* max_seq) {
  if (!run) return -1;
  uint8_t h[DEDUP_RUN_HEADER_SIZE];
  if (read_full(run->fd_close, h, sizeof(h), 0) != 0 || !header_valid(h)) return -1;
  if (min_seq) *min_seq = get_u64le(h + DEDUP_RUN_OFF_MIN_SEQ);
  if (max_seq) *max_seq = get_u64le(h + DEDUP_RUN_OFF_MAX_SEQ);
  return 0;
}

uint32_t dedup_run_entry_count(const DedupRun* run) { return run ? run->addr.n : 0; }
uint64_t dedup_run_file_bytes(const DedupRun* run) { return run ? run->file_size : 0; }
// Entry 64, the first of the second stride, lies at 64 + 48 * 64 = 3136.
uint64_t dedup_run_record_off(uint64_t i) { return 64 + DEDUP_RUN_ENTRY_SIZE * i; }

// Opens a run and proves its body before handing it out, so the first lookup does not pay for the
// check. A filter that is present but failed validation or its CRC refuses the run; one that
// merely could not be loaded does not.
int dedup_run_verify_open(const char* path, DedupRun** out) {
  if (!out) return -1;
  DedupRun* r = nullptr;
  if (dedup_run_open(path, &r) != 0) return -1;
  if (dedup_run_verify(r) != 0 || (r->filter_present && !r->filter_unloaded && r->filter_usable.load() != 1)) {
    dedup_run_unref(r);
    return -1;
  }
  uint32_t pending = g_fail_verify.load();
  // Takes one from the number of failures a test has ordered, without going below zero. On success
  // pending keeps the value from before the decrement, so a value above 0 means that this call has
  // to fail.
  while (pending > 0 && !g_fail_verify.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) {
    dedup_run_unref(r);
    return -1;
  }
  r->body_state.store(1);
  // The body is proven, but a resident part is missing or was retired. One new open tries to get
  // it back; if that open fails, the slower handle is returned, since its answers are still exact.
  if ((r->addr.m > 0 && r->index_usable.load() != 1) || (r->filter_present && r->filter_usable.load() != 1)) {
    DedupRun* fresh = nullptr;
    if (dedup_run_open(path, &fresh) == 0) {
      dedup_run_unref(r);
      // The fresh handle takes over the verdict and does not read the body again.
      fresh->body_state.store(1);
      *out = fresh;
      return 0;
    }
  }
  g_verify_reuse.fetch_add(1, std::memory_order_relaxed);
  *out = r;
  return 0;
}

// Applies the same tests as dedup_run_verify_open, including the ordered test failures, but keeps
// no handle: the reference is released before returning.
int dedup_run_verify_path(const char* path) {
  DedupRun* r = nullptr;
  if (dedup_run_open(path, &r) != 0) return -1;
  int rc = 0;
  if (dedup_run_verify(r) != 0 || (r->filter_present && !r->filter_unloaded && r->filter_usable.load() != 1)) rc = -1;
  if (rc == 0) {
    uint32_t pending = g_fail_verify.load();
    while (pending > 0 && !g_fail_verify.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0) rc = -1;
  }
  if (rc == 0) r->body_state.store(1);
  dedup_run_unref(r);
  return rc;
}

uint64_t dedup_run_opens_total() { return g_opens.load(std::memory_order_relaxed); }
uint64_t dedup_run_handles_live() { return g_live.load(std::memory_order_relaxed); }
uint64_t dedup_run_verify_handle_reuse_total() { return g_verify_reuse.load(std::memory_order_relaxed); }

void dedup_run_test_fail_verify(uint32_t n) { g_fail_verify.store(n); }

void dedup_run_test_fail_addressing(DedupRun* run) {
  if (run) run->addressing_failed.store(1);
}

// Zeroes the fingerprints but keeps the section header and directory, so the damage is found by
// the comparison of section CRCs in phase 1 and not by the directory check.
void dedup_run_test_rot_resident_fuse(DedupRun* run) {
  if (!run || !run->section_mem) return;
  uint64_t fp_base = DEDUP_FILTER_HEADER_SIZE + 64ULL * run->addr.block_count;
  memset(run->section_mem + fp_base, 0, run->addr.section_len - fp_base);
}

// Damages one resident value so that tests can see which check catches it: changes to addr fall to
// the addressing checksum, index entries to index_crc, and parsed blocks to dir_crc. Apart from
// the section pointer the changes are XORs, so a second call with the same code restores the
// value.
void dedup_run_test_rot_resident(DedupRun* run, uint32_t code, uint32_t index) {
  if (!run) return;
  RunAddressing& a = run->addr;
  switch (code) {
    case RUN_ROT_INDEX_ENTRY:
      if (run->index_mem && index < a.m) run->index_mem[40ULL * index + 31] ^= 0x5A;
      break;
    case RUN_ROT_ENTRY_COUNT:
      a.n ^= 1;
      break;
    case RUN_ROT_INDEX_COUNT:
      a.m ^= 1;
      break;
    case RUN_ROT_ENTRIES_OFFSET:
      a.entries_off ^= 64;
      break;
    case RUN_ROT_INDEX_OFFSET:
      a.index_off ^= 64;
      break;
    case RUN_ROT_BLOCK_KEY:
      if (run->blocks_mem && index < a.block_count) run->blocks_mem[index].first[7] ^= 0x5A;
      break;
    case RUN_ROT_BLOCK_WIDTH:
      // Swaps the two valid widths: 16 ^ 48 = 32 and 32 ^ 48 = 16.
      if (run->blocks_mem && index < a.block_count) run->blocks_mem[index].width ^= 48;
      break;
    case RUN_ROT_BLOCK_COUNT:
      a.block_count ^= 1;
      break;
    case RUN_ROT_SECTION_POINTER:
      a.section = a.section ? a.section + 8 : reinterpret_cast<const uint8_t*>(8);
      break;
    case RUN_ROT_SECTION_OFFSET:
      a.section_off ^= 64;
      break;
    case RUN_ROT_SECTION_LENGTH:
      a.section_len ^= 64;
      break;
    case RUN_ROT_FILTER_CRC:
      a.filter_crc ^= 1;
      break;
    case RUN_ROT_DESCRIPTOR:
      a.fd ^= 1;
      break;
    default:
      break;
  }
}

uint8_t dedup_run_test_filter_verdict(DedupRun* run, const uint8_t* id) {
  if (!run || !id) return RUN_VERDICT_NONE;
  // Told apart here because resolve_verdict answers 2 both for a run without a filter and for a
  // block without one.
  if (!run->addr.blocks || run->filter_usable.load() != 1) return RUN_VERDICT_NO_FILTER;
  const RunFilterBlock& blk = run->addr.blocks[find_block(run, id)];
  if (blk.fp_rel == ~0ULL) return RUN_VERDICT_BLOCK_UNFILTERED;
  return uint8_t(resolve_verdict(run, id, RUN_VERDICT_NONE) == 0 ? RUN_VERDICT_ABSENT : RUN_VERDICT_MAYBE);
}

// ---- prefetch ----

namespace {

// Read-ahead of the stride that would hold id; needs no disk read, so only a usable resident index locates it.
int prefetch_one(DedupRun* run, const uint8_t* id, uint8_t verdict) {
  if (run->addressing_failed.load() || run->addr.n == 0 || run->fd_close < 0) return 0;
  // Skips the hint when a lookup would not read the stride anyway: the filter rules the identity
  // out, or the run is poisoned.
  if (resolve_verdict(run, id, verdict) == 0 || run->body_state.load() == -1) return 0;
  if (run->index_usable.load() != 1) return 0;
  uint64_t start = 0;
  if (locate_stride(run, id, true, &start) != 0) return 0;
  uint64_t off = dedup_run_record_off(start);
  uint64_t len = std::min<uint64_t>(DEDUP_RUN_INDEX_INTERVAL, run->addr.n - start) * DEDUP_RUN_ENTRY_SIZE;
  posix_fadvise(run->addr.fd, off_t(off), off_t(len), POSIX_FADV_WILLNEED);
  run->prefetch_hints.fetch_add(1);
  ledger_io_prefetch_note(len);
  // Loaded once into a local, so the null test and the call use the same pointer even if a test
  // clears the hook in between.
  DedupRunPrefetchHook hook = g_prefetch_hook.load();
  if (hook) hook(g_prefetch_hook_ctx.load(), run, off, len);
  return 1;
}

// Pulls the filter slots of one identity into the CPU cache ahead of its test.
void prefetch_filter_slots(DedupRun* run, const uint8_t* id) {
  if (run->filter_usable.load() != 1 || !run->addr.blocks || run->addr.block_count == 0) return;
  const RunFilterBlock& blk = run->addr.blocks[find_block(run, id)];
  if (blk.fp_rel == ~0ULL) return;
  FuseShape shape{blk.seed, blk.segment_length, blk.segment_count, blk.array_length, uint8_t(blk.width)};
  dedup_fuse_prefetch(&shape, run->addr.section + blk.fp_rel, dedup_fuse_key(id));
}

}  // namespace

int dedup_run_prefetch(DedupRun* run, const uint8_t* id) {
  return dedup_run_prefetch_hinted(run, id, RUN_VERDICT_NONE);
}

int dedup_run_prefetch_hinted(DedupRun* run, const uint8_t* id, uint8_t verdict) {
  if (!run || !id) return -1;
  return prefetch_one(run, id, verdict);
}

uint64_t dedup_run_prefetch_many(DedupRun* run, const uint8_t (*ids)[32], size_t count) {
  if (!run || !ids || run->addressing_failed.load()) return 0;
  // Warms the slots of the first eight identities. The loop below then stays eight ahead, touching
  // ids[8] while it tests ids[0], which gives the cache lines time to arrive before they are
  // needed.
  for (size_t i = 0; i < std::min<size_t>(8, count); i++)
    prefetch_filter_slots(run, ids[i]);
  uint64_t hints = 0;
  for (size_t i = 0; i < count; i++) {
    if (i + 8 < count) prefetch_filter_slots(run, ids[i + 8]);
    hints += uint64_t(prefetch_one(run, ids[i], RUN_VERDICT_NONE));
  }
  return hints;
}

// Like dedup_run_prefetch_many, but with verdicts already at hand. step is the distance between
// the verdicts of neighbouring identities, so one column of a table with several runs per identity
// can be passed without copying. Returns the number of hints given.
uint64_t dedup_run_prefetch_many_hinted(DedupRun* run, const uint8_t (*ids)[32], const uint8_t* verdicts, size_t step,
                                        size_t count) {
  if (!run || !ids || run->addressing_failed.load()) return 0;
  if (!verdicts) return dedup_run_prefetch_many(run, ids, count);
  uint64_t hints = 0;
  bool usable = run->filter_usable.load() == 1;
  for (size_t i = 0; i < count; i++) {
    uint8_t v = verdicts[i * step];
    // A shortcut for proven absences. Once the filter has been dropped, such a hint counts for
    // nothing and prefetch_one decides again.
    if (v == RUN_VERDICT_ABSENT && usable) continue;
    hints += uint64_t(prefetch_one(run, ids[i], v));
  }
  return hints;
}

uint64_t dedup_run_prefetch_hints(DedupRun* run) { return run ? run->prefetch_hints.load() : 0; }

// Returns 1 with the byte range of the stride that would hold id, 0 when it cannot be told without
// reading, and -1 for missing arguments. For the second stride of a long run the range is offset
// 3136 and length 3072.
int dedup_run_stride_range(DedupRun* run, const uint8_t* id, uint64_t* offset, uint64_t* length) {
  if (!run || !id || !offset || !length) return -1;
  if (run->addr.n == 0 || run->addressing_failed.load() || run->index_usable.load() != 1) return 0;
  uint64_t start = 0;
  if (locate_stride(run, id, true, &start) != 0) return 0;
  *offset = dedup_run_record_off(start);
  *length = std::min<uint64_t>(DEDUP_RUN_INDEX_INTERVAL, run->addr.n - start) * DEDUP_RUN_ENTRY_SIZE;
  return 1;
}

void dedup_run_set_prefetch_hook(DedupRunPrefetchHook hook, void* context) {
  // The context is stored first, so a thread that sees the new hook also sees its context.
  g_prefetch_hook_ctx.store(context);
  g_prefetch_hook.store(hook);
}

// ---- cache dropping ----

uint64_t dedup_run_drop_cache(DedupRun* run, uint64_t from, uint64_t to, int32_t site) {
  if (!run || run->fd_close < 0) return 0;
  // Both ends are rounded down, so a page that is only partly behind the end stays cached: 5000 to
  // 13000 becomes 4096 to 12288 and drops 8192 bytes. A negative site drops the pages without
  // recording it.
  from &= ~uint64_t(4095);
  to &= ~uint64_t(4095);
  if (to <= from) return 0;
  posix_fadvise(run->fd_close, off_t(from), off_t(to - from), POSIX_FADV_DONTNEED);
  if (site >= 0) {
    ledger_io_drop_note(uint32_t(site), to - from);
    ledger_io_drop_test_observe(run->fd_close, from, to - from, uint32_t(site));
  }
  return to - from;
}

uint64_t dedup_run_drop_cache_all(DedupRun* run, int32_t site) {
  if (!run) return 0;
  uint64_t total = 0;
  uint64_t step = 64ULL << 20;
  // Rounded up, unlike the ends in dedup_run_drop_cache, so that the last partial page goes as
  // well: a file of 10,000 bytes gives 12,288.
  uint64_t end = (run->file_size + 4095) & ~uint64_t(4095);
  for (uint64_t off = 0; off < end; off += step) {
    if (off > 0) {
      struct timespec ts = {0, 200000};
      nanosleep(&ts, nullptr);
    }
    total += dedup_run_drop_cache(run, off, std::min(end, off + step), site);
  }
  return total;
}

// Must be called after dedup_run_verify_begin, which resets the site to -1. The position is
// rounded down to a page, so a fresh cursor at offset 64 starts dropping at 0.
void dedup_run_verify_drop_behind(DedupRunVerifyCursor* cursor, int32_t site) {
  if (!cursor) return;
  cursor->drop_site = site;
  cursor->drop_position = cursor->offset & ~uint64_t(4095);
}

// ---- reading ----

int dedup_run_read_fd(DedupRun* run, int fd, uint64_t first, DedupRunEntry* out, size_t max, size_t* count) {
  if (count) *count = 0;
  if (!run || !out || dedup_run_check_addressing(run) != 0) return -1;
  // A descriptor of its own lets a long walk have separate advice and read-ahead state. It must
  // refer to the same run file, since the offsets come from this handle; a negative value uses the
  // lookup descriptor.
  int use_fd = fd >= 0 ? fd : run->addr.fd;
  uint64_t end = std::min<uint64_t>(run->addr.n, first + max);
  uint8_t buf[DEDUP_RUN_ENTRY_SIZE * DEDUP_RUN_INDEX_INTERVAL];
  size_t got = 0;
  for (uint64_t i = first; i < end;) {
    uint64_t k = std::min<uint64_t>(DEDUP_RUN_INDEX_INTERVAL, end - i);
    if (read_full(use_fd, buf, k * DEDUP_RUN_ENTRY_SIZE, dedup_run_record_off(i)) != 0) return -1;
    for (uint64_t j = 0; j < k; j++)
      dedup_run_entry_decode(buf + j * DEDUP_RUN_ENTRY_SIZE, &out[got++]);
    i += k;
  }
  if (count) *count = got;
  return 0;
}

// Returns a second descriptor, which the caller must close. The inode comparison refuses a file
// that has since taken over the name.
int dedup_run_open_walk_fd(DedupRun* run) {
  if (!run || run->fd_close < 0) return -1;
  int fd = open(run->path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat a, b;
  if (fstat(fd, &a) != 0 || fstat(run->fd_close, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sequential reader for a whole run, meant for one thread, as its fields have no locking. The
// buffered region holds file bytes region_off to region_off + region_len, and stream_refill moves
// it forward as next advances.
struct DedupRunStream {
  DedupRun* run;  // referenced by the stream
  int fd;
  // Can change from true to false during a refill, when the file system refuses a direct read.
  bool direct;
  bool shaping;
  size_t chunk;
  uint8_t* mem;         // 4096 bytes of room for a split entry's head, then the chunk
  uint64_t next;        // next entry index
  uint64_t region_off;  // file offset of region_ptr
  uint8_t* region_ptr;
  uint64_t region_len;
  uint64_t readahead_to;
};

namespace {

int open_stream_fd(DedupRun* run, bool direct) {
  int fd = open(run->path, O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) return -1;
  struct stat a, b;
  if (fstat(fd, &a) != 0 || fstat(run->fd_close, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

void advise_buffered(DedupRunStream* s) {
  // With shaping on, the kernel's read-ahead is switched off and shaped_readahead takes its place;
  // otherwise the kernel is told to read ahead.
  posix_fadvise(s->fd, 0, 0, s->shaping ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
}

// Moves the unread head of a split entry in front of the buffer and reads the next chunk behind it.
int stream_refill(DedupRunStream* s, uint64_t entry_off) {
  // A chunk can end inside an entry. Read from the start in 1 MiB chunks, entry 43,689 begins at
  // 2,097,136, 16 bytes before the second chunk ends. Those 16 bytes move to just before buf, the
  // next chunk lands at buf, and the entry is whole again in memory.
  uint64_t region_end = s->region_off + s->region_len;
  uint64_t leftover = region_end > entry_off ? region_end - entry_off : 0;
  // With 48 or more bytes left no refill is due, and the stream cannot go back to an earlier
  // offset, so both cases are refused.
  if (leftover >= DEDUP_RUN_ENTRY_SIZE || entry_off < s->region_off) return -1;
  // buf stays 4096-aligned, as direct I/O needs; the page in front of it takes the leftover, which
  // is under 48 bytes.
  uint8_t* buf = s->mem + 4096;
  if (leftover) memmove(buf - leftover, s->region_ptr + (entry_off - s->region_off), leftover);
  uint64_t read_off = region_end;
  // The end of the records is rounded up to a page, because direct reads need whole blocks: n =
  // 100 ends at 4864 and gives 8192. The end of the file may cut the read short.
  uint64_t limit = std::max<uint64_t>(4096, (dedup_run_record_off(s->run->addr.n) + 4095) & ~uint64_t(4095));
  if (read_off >= limit) return -1;
  size_t want = size_t(std::min<uint64_t>(s->chunk, limit - read_off));
  if (s->shaping && !s->direct) shaped_readahead(s->fd, read_off, s->chunk, limit, &s->readahead_to);
  ssize_t got;
  bool retried = false;
  for (;;) {
    got = pread(s->fd, buf, want, off_t(read_off));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EINVAL && s->direct && !retried) {
      // The file system refused direct I/O for this range: stay buffered from here on.
      close(s->fd);
      s->fd = open_stream_fd(s->run, false);
      if (s->fd < 0) return -1;
      s->direct = false;
      advise_buffered(s);
      retried = true;
      continue;
    }
    break;
  }
  if (got <= 0) return -1;
  uint64_t n = uint64_t(got);
  // A short read (direct or not) ends the chunk where it stopped.
  ledger_io_bulk_read_note(n);
  ledger_io_bytes_add(IO_CLASS_DEDUP_RUN, n);
  ledger_io_bulk_read_wait(n);
  // The region now starts with the moved bytes, so entry_off maps to its first byte when an entry
  // was split.
  s->region_ptr = buf - leftover;
  s->region_off = read_off - leftover;
  s->region_len = leftover + n;
  return 0;
}

}  // namespace

DedupRunStream* dedup_run_stream_open(DedupRun* run, uint64_t first, int direct) {
  if (!run || run->addressing_failed.load() || dedup_run_check_addressing(run) != 0) return nullptr;
  auto* s = new (std::nothrow) DedupRunStream();
  if (!s) return nullptr;
  s->run = run;
  s->shaping = ledger_io_bulk_read_shaping() != 0;
  uint64_t hook_chunk = g_stream_chunk.load();
  // The chunk must be a multiple of 4096 to keep the offsets and lengths of direct reads aligned.
  s->chunk = hook_chunk != 0 && hook_chunk % 4096 == 0 ? size_t(hook_chunk) : size_t(1) << 20;
  s->fd = -1;
  if (direct) {
    s->fd = open_stream_fd(run, true);
    s->direct = s->fd >= 0;
  }
  // Reached when buffered reading was asked for or when the direct open failed, so direct is a
  // wish and not a demand.
  if (s->fd < 0) {
    s->fd = open_stream_fd(run, false);
    if (s->fd < 0) {
      delete s;
      return nullptr;
    }
    advise_buffered(s);
  }
  // aligned_alloc wants a size that is a multiple of the alignment, which holds because chunk is
  // one and 4096 is added.
  s->mem = static_cast<uint8_t*>(aligned_alloc(4096, s->chunk + 4096));
  if (!s->mem) {
    close(s->fd);
    delete s;
    return nullptr;
  }
  s->next = std::min<uint64_t>(first, run->addr.n);
  // Starts at the page that holds the first entry: entry 100 at 4864 gives 4096. The length is 0,
  // so the first read triggers a refill from there.
  s->region_off = dedup_run_record_off(s->next) & ~uint64_t(4095);
  s->region_ptr = s->mem + 4096;
  s->region_len = 0;
  // Taken last, so the failure paths above have no reference to give back. It keeps the run alive
  // until the stream is closed.
  dedup_run_ref(run);
  return s;
}

// Returns 0 with up to max entries; a count of 0 for a nonzero max means the end of the run. After
// -1 the count is 0 although next may have moved on, so the stream cannot simply be read again
// from the same place.
int dedup_run_stream_read(DedupRunStream* s, DedupRunEntry* out, size_t max, size_t* count) {
  if (count) *count = 0;
  if (!s || !out) return -1;
  if (s->run->addressing_failed.load()) return -1;
  size_t got = 0;
  while (got < max && s->next < s->run->addr.n) {
    uint64_t e = dedup_run_record_off(s->next);
    if (e + DEDUP_RUN_ENTRY_SIZE > s->region_off + s->region_len) {
      if (stream_refill(s, e) != 0) return -1;
      if (e + DEDUP_RUN_ENTRY_SIZE > s->region_off + s->region_len) return -1;  // the file holds less than it says
    }
    dedup_run_entry_decode(s->region_ptr + (e - s->region_off), &out[got++]);
    s->next++;
  }
  if (count) *count = got;
  return 0;
}

void dedup_run_stream_close(DedupRunStream* s) {
  if (!s) return;
  if (s->fd >= 0) close(s->fd);
  free(s->mem);
  // May release the last reference and start the teardown of the run, so it comes after the
  // stream's other uses of it.
  dedup_run_unref(s->run);
  delete s;
}

int dedup_run_stream_fd(DedupRunStream* s) { return s ? s->fd : -1; }
int dedup_run_stream_is_direct(DedupRunStream* s) { return s && s->direct ? 1 : 0; }

// Records a body CRC that the caller has proven while streaming. The exchange changes only an
// unverified run, so a poisoned one stays poisoned.
void dedup_run_mark_verified(DedupRunStream* s) {
  if (!s) return;
  int32_t expect = 0;
  s->run->body_state.compare_exchange_strong(expect, 1);
}

// ---- remaining test switches ----

uint64_t dedup_run_test_resident_hints_after_fill() { return g_resident_hints.load(); }

void dedup_run_test_fuse_read_chunk(uint64_t bytes) { g_read_chunk.store(bytes ? bytes : RESIDENT_READ_CHUNK); }
void dedup_run_test_fuse_load_nomem(int on) { g_load_nomem.store(on ? 1 : 0); }
void dedup_run_stream_test_chunk(uint64_t bytes) { g_stream_chunk.store(bytes); }

// Goes through the same functions as a real fault, so the counters and log lines move too, and a
// second call has no further effect.
void dedup_run_test_retire_resident(DedupRun* run) {
  if (!run) return;
  filter_drop(run, "TEST-ONLY retire");
  index_retire(run, "was retired by a TEST-ONLY hook");
}
