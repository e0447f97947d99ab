// Query-index checkpoints: per kind a chain of a base and delta files of index references under
// <meta or data dir>/indexes, named by index_manifest.dat; the writer (qidx_checkpoint_chain), the manifest
// reader, the boot loader, peek and removal.
// Invariant: files are never modified in place and a new file never takes a name the current manifest uses, so a
// failure at any step leaves the previous set loadable; loading is all or nothing.
// Callers: the query-index checkpoint publish (write, disk set), boot recovery (load), snapshot install (remove).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_state.h"

namespace {

constexpr const char* COMPONENT = "storage";
constexpr const char* MANIFEST_NAME = "index_manifest.dat";
constexpr const char* MANIFEST_TMP_NAME = "index_manifest.dat.tmp";
constexpr const char* SEAL_LABEL = "index-store";

// Chain file: header, records, and a trailer when sealed.
constexpr uint32_t FILE_MAGIC = QIDX_CHECKPOINT_FILE_MAGIC;
constexpr uint16_t FILE_VERSION = QIDX_CHECKPOINT_FILE_VERSION;
// The last eight-byte field starts at 52 and four zero bytes close the header, so 52 + 8 + 4 = 64.
// FH_FROM_SEQ begins at 36, off an eight-byte boundary, which is why fields go through the
// little-endian put and get helpers and not through a struct laid over the bytes.
constexpr size_t FILE_HEADER_SIZE = 64;
constexpr size_t FH_MAGIC = 0, FH_VERSION = 4, FH_INDEX_ID = 6, FH_SEQ = 8, FH_COUNT = 16, FH_RECORDS_CRC = 24,
                 FH_HEADER_CRC = 28, FH_FLAGS = 32, FH_FROM_SEQ = 36, FH_BASE = 44, FH_LINEAGE = 52;
static_assert(FH_LINEAGE + 8 + 4 == FILE_HEADER_SIZE);
constexpr uint32_t FILE_FLAG_SEALED = 1;
constexpr size_t TRAILER_SIZE = 32;  // nonce, 16 tag bytes, 8 zero bytes
constexpr size_t TRAILER_TAG_BYTES = 16;
// The sealed records are bound to this header and nonce. The header CRC is computed only after
// sealing, so writer and loader both build these 72 bytes with that field zero; a byte of
// difference between the two makes the open fail.
constexpr size_t SEAL_AD_SIZE = FILE_HEADER_SIZE + 8;  // header with its CRC zero, then the nonce
static_assert(SEAL_AD_SIZE == 72);

// Manifest: header, floors block, per kind a chain length and its entries, chain CRC.
constexpr uint32_t MANIFEST_MAGIC = QIDX_MANIFEST_MAGIC;
constexpr uint16_t MANIFEST_VERSION = QIDX_MANIFEST_VERSION;
constexpr size_t MANIFEST_HEADER_SIZE = 64;
constexpr size_t MH_MAGIC = 0, MH_VERSION = 4, MH_KINDS = 6, MH_ONE = 8, MH_SEQ = 16, MH_TOTAL_AH = 24,
                 MH_TOTAL_TS = 32, MH_TOTAL_FT = 48, MH_HEADER_CRC = 60;
// Three evict floors at 0 to 23, three spill gaps at 24 to 47, the CRC of those 48 bytes at 48,
// then four zero bytes. The block has its own CRC because the header CRC stops at byte 64 and the
// chain CRC starts after this block.
constexpr size_t FLOORS_SIZE = 56;
constexpr size_t FLOORS_CRC = 48;
constexpr size_t ENTRY_SIZE = 32;
static_assert(ENTRY_SIZE == sizeof(IndexCheckpointChainEntry));
// Sizes the stack buffers of both the encoder and the reader, so it must cover three full chains.
// With one entry per chain a manifest takes 64 + 56 + 3 * (4 + 32) + 4 = 232 bytes.
constexpr size_t MANIFEST_MAX_SIZE =
    MANIFEST_HEADER_SIZE + FLOORS_SIZE + QIDX_KIND_COUNT * (4 + QIDX_CHAIN_MAX * ENTRY_SIZE) + 4;
constexpr size_t MH_TOTAL_AT[QIDX_KIND_COUNT] = {MH_TOTAL_AH, MH_TOTAL_TS, MH_TOTAL_FT};

// Also mirrored as the FH_BASE byte of the file header. A chain in the manifest need not begin
// with a base: older entries drop off once the evict floor passes them.
constexpr uint32_t ENTRY_FLAG_BASE = 1;
constexpr uint32_t ENTRY_FLAG_ALT = 2;  // the file name carries ".b"

// An index of 20000 refs is read as 8192, 8192 and 3616. Smaller chunks shorten each lock hold but
// leave more gaps in which an eviction can tear the read.
constexpr uint32_t CHUNK_REFS = 8192;  // the most refs copied under one index lock hold
// Counts attempts, not retries: the file is started at most four times, so a checkpoint that
// finally succeeds reports at most three torn reads.
constexpr uint32_t QIDX_TORN_ATTEMPTS = 4;
constexpr uint64_t WRITEBACK_WINDOW = 0xFFFFFF;  // more than this past the last write-back is synced and dropped
constexpr uint32_t DROP_SITE_QIDX_CHECKPOINT = 6;
constexpr uint32_t COLD_FLUSH_WAIT_MS = 1000;
constexpr uint64_t LINEAGE_MULTIPLIER = 0x9E3779B97F4A7C15ULL;

// Writer results besides 0 (written) and -1 (I/O or memory).
constexpr int WRITER_ON_DISK = 1;
// The three refusals are negative like -1, so the entry point's rc >= 0 test treats them as
// failures while still giving each its own counter and log text.
constexpr int WRITER_TORN = -2;
constexpr int WRITER_STRADDLE = -3;
constexpr int WRITER_COLD_UNFLUSHED = -4;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Bytes = std::unique_ptr<uint8_t[], FreeDeleter>;

Bytes alloc_bytes(uint64_t n) {
  // Keeps the cast to size_t from truncating where size_t is narrower than 64 bits.
  if (n > SIZE_MAX - 1) return nullptr;
  // An empty request still gets one byte, because malloc(0) may return null and callers read null
  // as out of memory. An empty chain must load, not fail.
  return Bytes(static_cast<uint8_t*>(malloc(n == 0 ? 1 : size_t(n))));
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  // Closes early so the caller can see a close error. The descriptor is forgotten even when close
  // fails, so the destructor cannot close a number the process may have reused since. Call it
  // once, while a descriptor is held.
  int release_close() {
    int rc = close(fd);
    fd = -1;
    return rc;
  }
};

// Test seams.
std::mutex g_hook_mutex;
// Borrowed from the test that set it, and read or changed under g_hook_mutex together with
// g_hook_disk, the disk state the hook pretends to have.
QueryIndexCheckpointTestHook* g_hook = nullptr;
QueryIndexDiskSet g_hook_disk{};
std::atomic<QueryIndexChunkTestHook> g_chunk_hook{nullptr};
std::atomic<void*> g_chunk_hook_context{nullptr};

// The per-kind index operations the checkpoints need besides the range reader of k_qkinds.
struct KindOps {
  // Returns the ref count with its generation, evict floor and straddle seq. The writer passes
  // null for outputs it does not need. The generation is what later chunks are compared with to
  // prove they come from the same index state.
  uint32_t (*ref_count_gen)(LedgerEngine* e, uint64_t* generation, uint64_t* floor, uint64_t* straddle);
  // Takes the mark of the lowest seq filed since the last take. Whoever takes it must either
  // publish a checkpoint or hand the value to restore_low_append, or a late filing goes unnoticed
  // and the next delta omits it.
  uint64_t (*take_low_append)(LedgerEngine* e);
  void (*restore_low_append)(LedgerEngine* e, uint64_t seq);
  void (*reset)(LedgerEngine* e);
  void (*set_evict_floor)(LedgerEngine* e, uint64_t seq);
  uint64_t (*spill_gap)(LedgerEngine* e);
  void (*set_spill_gap)(LedgerEngine* e, uint64_t seq);
};

// Builds one table row from captureless lambdas, which convert to plain function pointers. Each
// looks up the index through the engine at call time, so the table holds no engine state.
#define QIDX_KIND_OPS(prefix, member)                                                          \
  KindOps {                                                                                    \
    [](LedgerEngine* e, uint64_t* g, uint64_t* f, uint64_t* s) {                               \
      return prefix##_ref_count_gen(&e->query->member, g, f, s);                                \
    },                                                                                         \
        [](LedgerEngine* e) { return prefix##_take_low_append(&e->query->member); },            \
        [](LedgerEngine* e, uint64_t v) { prefix##_restore_low_append(&e->query->member, v); }, \
        [](LedgerEngine* e) { prefix##_reset(&e->query->member); },                             \
        [](LedgerEngine* e, uint64_t v) { prefix##_set_evict_floor(&e->query->member, v); },    \
        [](LedgerEngine* e) { return prefix##_spill_gap(&e->query->member); },                  \
        [](LedgerEngine* e, uint64_t v) { prefix##_set_spill_gap(&e->query->member, v); },      \
  }

// The order is fixed: 0 account history, 1 timestamp, 2 facet time. The same numbers index
// k_qkinds, the manifest arrays, hand_to_index and the load stage names, so a reordering has to be
// made in all of them.
const KindOps OPS[QIDX_KIND_COUNT] = {
    QIDX_KIND_OPS(ledger_account_history_index, account_history),
    QIDX_KIND_OPS(ledger_timestamp_index, timestamp),
    QIDX_KIND_OPS(ledger_facet_time_index, facet_time),
};
#undef QIDX_KIND_OPS

// The manifest decoded.
struct ManifestImage {
  // Set by the reader only after every check has passed. The writer treats an invalid image as no
  // usable set on disk and writes bases.
  bool valid = false;
  uint64_t seq = 0;
  // Sums of the record counts over each chain as written, including records at or below the floor
  // that a load will drop.
  uint64_t totals[QIDX_KIND_COUNT] = {};
  // Highest seq already evicted when the kind's file was read. Records at or below it may still
  // sit in older chain files and are skipped on load.
  uint64_t floors[QIDX_KIND_COUNT] = {};
  uint64_t spill_gaps[QIDX_KIND_COUNT] = {};
  uint32_t chain_len[QIDX_KIND_COUNT] = {};
  IndexCheckpointChainEntry chain[QIDX_KIND_COUNT][QIDX_CHAIN_MAX] = {};
};

// The index epoch a checkpoint writes and compares under; 0 (an engine never opened) counts as 1.
uint64_t current_epoch(LedgerEngine* engine) {
  // Zero is mapped to 1 in this one place so that writing, comparing and loading agree; mixing the
  // raw value with this one would make a set look like another lineage.
  uint64_t epoch = engine->query->chain.index_epoch.load();
  return epoch != 0 ? epoch : 1;
}

const char* base_dir_of(LedgerEngine* engine) {
  return engine->config.meta_dir[0] != 0 ? engine->config.meta_dir : engine->config.data_dir;
}

bool join_path(char* out, size_t size, const char* dir, const char* name) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  // snprintf returns the length it wanted, so a result of size or more means the path was cut.
  // Refusing it keeps a truncated name from opening or deleting some other file.
  return n > 0 && size_t(n) < size;
}

bool indexes_dir(char* out, size_t size, const char* base) { return join_path(out, size, base, "indexes"); }

bool chain_file_path(char* out, size_t size, const char* idx_dir, uint32_t kind, uint64_t seq, bool alt, bool tmp) {
  // The seq is padded to 20 digits, the width of the largest 64-bit value, and parse_chain_name
  // insists on exactly that width. Seq 42 with alt gives "<kind>.c00000000000000000042.b.idx", and
  // the temporary adds ".tmp".
  int n = snprintf(out, size, "%s/%s.c%020llu%s.idx%s", idx_dir, k_qkinds[kind].name, (unsigned long long)seq,
                   alt ? ".b" : "", tmp ? ".tmp" : "");
  return n > 0 && size_t(n) < size;
}

// Parses "<kind>.c<20 digits>[.b].idx[.tmp]" of one of the three kinds: true with its parts.
bool parse_chain_name(const char* name, uint32_t* kind, uint64_t* seq, bool* alt, bool* tmp) {
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    size_t prefix_len = strlen(k_qkinds[k].name);
    if (strncmp(name, k_qkinds[k].name, prefix_len) != 0 || strncmp(name + prefix_len, ".c", 2) != 0) continue;
    const char* p = name + prefix_len + 2;
    uint64_t value = 0;
    for (int i = 0; i < 20; i++) {
      // The terminator is not a digit either, so a name that ends early stops here and is never
      // read past its end.
      if (p[i] < '0' || p[i] > '9') return false;
      value = value * 10 + uint64_t(p[i] - '0');
    }
    p += 20;
    bool has_alt = strncmp(p, ".b", 2) == 0;
    if (has_alt) p += 2;
    if (strncmp(p, ".idx", 4) != 0) return false;
    p += 4;
    // Whatever follows ".idx" must be exactly ".tmp" or nothing. Looser matching would let the
    // sweep and the removal delete files that are not theirs.
    bool is_tmp = strcmp(p, ".tmp") == 0;
    if (!is_tmp && *p != 0) return false;
    *kind = k;
    *seq = value;
    *alt = has_alt;
    *tmp = is_tmp;
    return true;
  }
  return false;
}

// True for a legacy single-file checkpoint name or its temporary.
bool is_legacy_name(const char* name) {
  for (const QueryIndexKind& kind : k_qkinds) {
    size_t n = strlen(kind.legacy_file);
    // The whole name must match, not just the prefix, so a longer name that merely starts like a
    // legacy file is left alone.
    if (strncmp(name, kind.legacy_file, n) == 0 && (name[n] == 0 || strcmp(name + n, ".tmp") == 0)) return true;
  }
  return false;
}

// Collects the names before the caller acts, so callers can unlink entries without changing a
// directory that is still being read. The result includes "." and "..", which callers filter out
// by matching names.
std::vector<std::string> list_dir(const char* dir, int* err) {
  std::vector<std::string> names;
  *err = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) {
    *err = errno;
    return names;
  }
  while (struct dirent* de = readdir(d))
    names.emplace_back(de->d_name);
  closedir(d);
  return names;
}

void warn_io(uint64_t seq, const char* what, const char* path, int err) {
  // An errno of zero is logged as EIO, since an injected fault may fail a step without setting
  // errno.
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "index_checkpoint_io_failed",
                     "[index-manager] query-index checkpoint at seq=%llu: %s of %s failed: %s; the previous "
                     "query-index checkpoint set stays in place\n",
                     (unsigned long long)seq, what, path, strerror(err != 0 ? err : EIO));
}

// Creates the base directory (errors ignored: it usually exists) and its indexes subdirectory.
int ensure_index_dir(const char* base) {
  (void)mkdir(base, 0755);
  char dir[PATH_MAX];
  if (!indexes_dir(dir, sizeof(dir), base)) return -1;
  // An existing directory is the normal case from the second checkpoint on. Other errors return
  // -1, which the checkpoint ignores because creating the first temporary file will then fail and
  // be logged.
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

// ---- Manifest codec ----

void put_entry(uint8_t* p, const IndexCheckpointChainEntry& e) {
  // Offsets 0, 8, 16, 24 and 28 fill the 32 bytes exactly. get_entry must mirror any change here,
  // and a changed layout needs a new manifest version.
  put_u64le(p + 0, e.from_seq);
  put_u64le(p + 8, e.seq);
  put_u64le(p + 16, e.count);
  put_u32le(p + 24, e.records_crc);
  put_u32le(p + 28, e.flags);
}

IndexCheckpointChainEntry get_entry(const uint8_t* p) {
  return IndexCheckpointChainEntry{get_u64le(p), get_u64le(p + 8), get_u64le(p + 16), get_u32le(p + 24),
                                   get_u32le(p + 28)};
}

bool same_entry(const IndexCheckpointChainEntry& a, const IndexCheckpointChainEntry& b) {
  // Compares the records CRC and flags as well as the seqs, so a file rewritten for the same
  // range, or under its alternate name, does not pass for the cached one.
  return a.from_seq == b.from_seq && a.seq == b.seq && a.count == b.count && a.records_crc == b.records_crc &&
         a.flags == b.flags;
}

// Encodes the manifest into out (MANIFEST_MAX_SIZE bytes): its length.
size_t encode_manifest(const ManifestImage& m, uint8_t* out) {
  // Clearing first gives the header CRC field the zero value it must have while its own CRC is
  // computed, and keeps the unused bytes defined.
  memset(out, 0, MANIFEST_MAX_SIZE);
  put_u32le(out + MH_MAGIC, MANIFEST_MAGIC);
  put_u16le(out + MH_VERSION, MANIFEST_VERSION);
  put_u16le(out + MH_KINDS, uint16_t(QIDX_KIND_COUNT));
  put_u64le(out + MH_ONE, 1);
  put_u64le(out + MH_SEQ, m.seq);
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
    put_u64le(out + MH_TOTAL_AT[k], m.totals[k]);
  put_u32le(out + MH_HEADER_CRC, wal_crc32(out, MANIFEST_HEADER_SIZE));
  uint8_t* floors = out + MANIFEST_HEADER_SIZE;
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    put_u64le(floors + 8 * k, m.floors[k]);
    put_u64le(floors + 24 + 8 * k, m.spill_gaps[k]);
  }
  put_u32le(floors + FLOORS_CRC, wal_crc32(floors, FLOORS_CRC));
  size_t off = MANIFEST_HEADER_SIZE + FLOORS_SIZE;
  // The running CRC is kept uninverted across calls and inverted once at the end. It covers each
  // chain length together with its entries, kind after kind, so a changed length is caught as well
  // as a changed entry.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    uint8_t* start = out + off;
    put_u32le(out + off, m.chain_len[k]);
    off += 4;
    for (uint32_t i = 0; i < m.chain_len[k]; i++, off += ENTRY_SIZE)
      put_entry(out + off, m.chain[k][i]);
    crc = wal_crc32_continue(crc, start, size_t(out + off - start));
  }
  put_u32le(out + off, ~crc);
  return off + 4;
}

// Reads and validates <base>/indexes/index_manifest.dat into out: 0, or -1 (out->valid false) on any doubt.
int read_manifest(const char* base, ManifestImage* out) {
  *out = ManifestImage{};
  char dir[PATH_MAX];
  char path[PATH_MAX];
  if (!indexes_dir(dir, sizeof(dir), base) || !join_path(path, sizeof(path), dir, MANIFEST_NAME)) return -1;
  FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return -1;
  uint8_t buf[MANIFEST_MAX_SIZE];
  ssize_t got = ledger_read_full(fd.fd, buf, sizeof(buf));
  // A failed read returns a negative value and is caught here too. No header field is looked at
  // before 64 bytes are known to be present.
  if (got < ssize_t(MANIFEST_HEADER_SIZE)) return -1;
  size_t len = size_t(got);
  if (get_u32le(buf + MH_MAGIC) != MANIFEST_MAGIC) return -1;
  uint16_t version = get_u16le(buf + MH_VERSION);
  // Checked before the CRC so that a manifest of another version gets its own error message and is
  // not dismissed silently as corrupt.
  if (version != MANIFEST_VERSION) {
    ledger_log_message(LOG_LEVEL_ERROR, "query_index", "manifest_version_unsupported",
                       "[query-index] %s is manifest version %u; this build reads version %u -- ignoring the "
                       "checkpoint and rebuilding the query index\n",
                       path, unsigned(version), unsigned(MANIFEST_VERSION));
    return -1;
  }
  if (get_u16le(buf + MH_KINDS) != QIDX_KIND_COUNT) return -1;
  // The CRC was computed with its own field zero, so that field is cleared in a copy and the
  // stored value stays readable in buf.
  uint8_t header[MANIFEST_HEADER_SIZE];
  memcpy(header, buf, sizeof(header));
  put_u32le(header + MH_HEADER_CRC, 0);
  if (wal_crc32(header, sizeof(header)) != get_u32le(buf + MH_HEADER_CRC)) return -1;
  if (len < MANIFEST_HEADER_SIZE + FLOORS_SIZE) return -1;
  const uint8_t* floors = buf + MANIFEST_HEADER_SIZE;
  if (wal_crc32(floors, FLOORS_CRC) != get_u32le(floors + FLOORS_CRC)) return -1;
  ManifestImage m;
  m.seq = get_u64le(buf + MH_SEQ);
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    m.totals[k] = get_u64le(buf + MH_TOTAL_AT[k]);
    m.floors[k] = get_u64le(floors + 8 * k);
    m.spill_gaps[k] = get_u64le(floors + 24 + 8 * k);
  }
  size_t off = MANIFEST_HEADER_SIZE + FLOORS_SIZE;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    if (len < off + 4) return -1;
    uint32_t n = get_u32le(buf + off);
    // The length comes from disk, so it is bounded before it sizes a read of buf or a write into
    // m.chain. Zero is refused because the writer adds at least one entry per kind.
    if (n < 1 || n > QIDX_CHAIN_MAX || len < off + 4 + size_t(n) * ENTRY_SIZE) return -1;
    crc = wal_crc32_continue(crc, buf + off, 4 + size_t(n) * ENTRY_SIZE);
    off += 4;
    m.chain_len[k] = n;
    for (uint32_t i = 0; i < n; i++, off += ENTRY_SIZE)
      m.chain[k][i] = get_entry(buf + off);
  }
  if (len < off + 4 || get_u32le(buf + off) != ~crc) return -1;
  // The image is built in a local and copied out only here, so after any failure the caller's copy
  // is still the empty one set at the start.
  m.valid = true;
  *out = m;
  return 0;
}

// Writes the manifest as a temporary, syncs it and renames it into place, then syncs the directory: 0 or -1, with
// *renamed telling whether the new manifest took the name (then only the directory sync failed).
int write_manifest(const char* dir, const ManifestImage& m, uint64_t seq, bool* renamed) {
  *renamed = false;
  char tmp[PATH_MAX];
  char path[PATH_MAX];
  if (!join_path(tmp, sizeof(tmp), dir, MANIFEST_TMP_NAME) || !join_path(path, sizeof(path), dir, MANIFEST_NAME)) {
    return -1;
  }
  uint8_t buf[MANIFEST_MAX_SIZE];
  size_t len = encode_manifest(m, buf);
  FdGuard fd(open(tmp, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644));
  if (fd.fd < 0) {
    warn_io(seq, "create", tmp, errno);
    return -1;
  }
  // Holds the first step that failed. Later steps are nested under the success of earlier ones, so
  // a manifest that was not fully written and synced is never renamed into place.
  const char* failed = nullptr;
  if (metadata_fault_should_fail_write(METADATA_FAULT_SITE_QUERY_INDEX) != 0 ||
      ledger_write_full(fd.fd, buf, len) != 0) {
    failed = "write";
  } else {
    ledger_io_bytes_add(IO_CLASS_QIDX_CHECKPOINT, len);
    if (metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_QUERY_INDEX) != 0 ||
        ledger_sync_fd(fd.fd, LEDGER_SYNC_FDATASYNC) != 0) {
      // The data must be durable before the rename. Otherwise a power loss could leave the
      // manifest name pointing at an empty or partial file after the old one is gone.
      failed = "sync";
    } else if (fd.release_close() != 0) {
      failed = "close";
    } else if (metadata_fault_should_fail_rename() != 0 || rename(tmp, path) != 0) {
      failed = "rename";
    }
  }
  if (failed != nullptr) {
    warn_io(seq, failed, tmp, errno);
    unlink(tmp);
    return -1;
  }
  *renamed = true;
  // Makes the rename itself durable. If this fails, either manifest may be there after a restart,
  // so the caller has to keep the files of both.
  if (ledger_fsync_dir(dir) != 0) {
    warn_io(seq, "directory sync", dir, errno);
    return -1;
  }
  return 0;
}

// ---- Chain writer ----

// One kind's file as this checkpoint writes it.
struct KindWrite {
  // Decided once per checkpoint by the chain writer; the attempts that follow only refresh floor,
  // live and the count, CRC and, for a base, from_seq.
  bool base = false;
  bool alt = false;
  uint64_t floor = 0;  // evict floor read at the start of the attempt that wrote the file
  uint64_t live = 0;   // refs at or below seq above the floor
  IndexCheckpointChainEntry entry{};
  // These two flags say which name the file holds now, so that abandoning a checkpoint deletes
  // exactly what it created.
  bool tmp_created = false;
  bool renamed = false;
  char tmp_path[PATH_MAX] = {};
  char final_path[PATH_MAX] = {};
};

void encode_file_header(uint8_t* out, uint16_t index_id, uint64_t seq, const IndexCheckpointChainEntry& e,
                        uint32_t flags, uint64_t lineage) {
  // Leaves the header CRC zero. Callers fill it in last, after any sealing, because it covers the
  // finished header.
  memset(out, 0, FILE_HEADER_SIZE);
  put_u32le(out + FH_MAGIC, FILE_MAGIC);
  put_u16le(out + FH_VERSION, FILE_VERSION);
  put_u16le(out + FH_INDEX_ID, index_id);
  put_u64le(out + FH_SEQ, seq);
  put_u64le(out + FH_COUNT, e.count);
  put_u32le(out + FH_RECORDS_CRC, e.records_crc);
  put_u32le(out + FH_FLAGS, flags);
  put_u64le(out + FH_FROM_SEQ, e.from_seq);
  out[FH_BASE] = (e.flags & ENTRY_FLAG_BASE) != 0 ? 1 : 0;
  put_u64le(out + FH_LINEAGE, lineage);
}

int read_nonce(uint64_t* nonce) {
  // Each sealing gets a fresh random nonce. The three kinds share one label and seq, and a torn
  // attempt seals the same seq again, so neither of those would tell two sealings apart.
  FdGuard fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  uint8_t b[8];
  if (fd.fd < 0 || ledger_read_full(fd.fd, b, sizeof(b)) != ssize_t(sizeof(b))) return -1;
  *nonce = get_u64le(b);
  return 0;
}

// Syncs [from, from + len) of a streamed file, drops it from the page cache and charges the bulk write budget.
int writeback_window(int fd, uint64_t from, uint64_t len) {
  if (ledger_writeback_fault_should_fail() != 0) {
    // Gives the caller's log message a cause, as the injected fault itself did no system call.
    errno = EIO;
    return -1;
  }
  // The range is synced before it is dropped because POSIX_FADV_DONTNEED does not discard dirty
  // pages.
  if (ledger_io_force_writeback(fd, from, len) != 0) return -1;
  (void)posix_fadvise(fd, off_t(from), off_t(len), POSIX_FADV_DONTNEED);
  ledger_io_drop_note(DROP_SITE_QIDX_CHECKPOINT, len);
  // May hold this thread back to keep bulk writing within its budget, so call it between chunk
  // copies and not while an index lock is held.
  ledger_io_bulk_budget_wait(len);
  return 0;
}

// One attempt at the kind's temporary file. 0 written and synced, 1 torn read (file closed, caller unlinks),
// -1 failure with *what naming the step.
int write_attempt(LedgerEngine* engine, uint32_t k, uint64_t seq, uint64_t epoch, KindWrite* w, uint8_t* refs,
                  uint8_t* chunk_records, const char** what) {
  const QueryIndexKind& kind = k_qkinds[k];
  uint64_t generation = 0;
  uint64_t floor = 0;
  // Count, generation and floor are read together and frozen for the attempt. Refs filed later lie
  // beyond count and are not read; an eviction changes the generation and tears the attempt.
  uint32_t count = OPS[k].ref_count_gen(engine, &generation, &floor, nullptr);
  w->floor = floor;
  // A base starts above the floor of this very attempt, so a retry after an eviction moves it up.
  // A delta keeps its from_seq, which must equal the cached checkpoint's seq for the chain to have
  // no hole.
  if (w->base) w->entry.from_seq = floor;
  w->entry.count = 0;
  w->entry.records_crc = 0;
  w->live = 0;
  const uint64_t from_seq = w->entry.from_seq;
  const StorageKey* storage_key = engine_storage_key(engine);
  const bool sealed = storage_key != nullptr;
  // Ties the file to the index generation and epoch it was read under. The unsigned product may
  // wrap; generation 0 under epoch 1 gives lineage 1.
  const uint64_t lineage = (generation * LINEAGE_MULTIPLIER) ^ epoch;

  *what = "create";
  FdGuard fd(open(w->tmp_path, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.fd < 0) return -1;
  w->tmp_created = true;

  // A sealed file is encrypted in one call, so all its records are gathered in memory first. The
  // size uses count as an upper limit, since the filters below can only drop refs.
  Bytes sealed_records;
  if (sealed) {
    *what = "allocate";
    sealed_records = alloc_bytes(uint64_t(count) * kind.record_size);
    if (!sealed_records) return -1;
  }
  uint8_t header[FILE_HEADER_SIZE];
  // For a plain file this only reserves the first 64 bytes. Count and records CRC are unknown
  // until the index has been read, and the real header is then written over it at offset 0.
  encode_file_header(header, kind.index_id, seq, w->entry, 0, lineage);
  if (!sealed) {
    *what = "write";
    if (metadata_fault_should_fail_write(METADATA_FAULT_SITE_QUERY_INDEX) != 0 ||
        ledger_write_full(fd.fd, header, sizeof(header)) != 0)
      return -1;
    ledger_io_bytes_add(IO_CLASS_QIDX_CHECKPOINT, sizeof(header));
  }

  uint32_t crc = 0xFFFFFFFFu;
  uint64_t written_end = FILE_HEADER_SIZE;
  // Starts at 0 and not after the header, so the first window also covers the 64 header bytes.
  uint64_t writeback_from = 0;
  for (uint32_t pos = 0; pos < count;) {
    uint32_t ask = count - pos < CHUNK_REFS ? count - pos : CHUNK_REFS;
    if (QueryIndexChunkTestHook hook = g_chunk_hook.load()) hook(engine, k, g_chunk_hook_context.load());
    uint32_t got = 0;
    uint64_t chunk_generation = 0;
    // A short read means the index shrank, and another generation means its refs moved. In both
    // cases the chunks already written do not fit the rest, so the whole attempt is given up.
    if (kind.range(engine, pos, ask, refs, &got, &chunk_generation) != 0 || got < ask ||
        chunk_generation != generation) {
      return 1;
    }
    uint8_t* out = sealed ? sealed_records.get() + w->entry.count * kind.record_size : chunk_records;
    size_t out_bytes = 0;
    for (uint32_t i = 0; i < got; i++) {
      const uint8_t* ref = refs + size_t(i) * kind.ref_size;
      uint64_t ref_seq;
      // Copied bytewise because refs is a raw byte buffer and the field's offset is given at run
      // time.
      memcpy(&ref_seq, ref + kind.ref_seq_offset, sizeof(ref_seq));
      // With floor 50, from_seq 100 and seq 200 in a delta: a ref at 250 is ignored, one at 150 is
      // live and written, one at 80 is live but already in an older file, and one at 40 is
      // neither. Live is counted before the from_seq test because it measures the whole chain, not
      // just this file.
      if (ref_seq > seq) continue;
      if (ref_seq > floor) w->live++;
      if (ref_seq <= from_seq) continue;
      uint8_t* record = out + out_bytes;
      // Bytes the serializer does not set must still be the same for the CRC and the file, so the
      // record is cleared first.
      memset(record, 0, kind.record_size);
      kind.serialize(ref, record);
      crc = wal_crc32_continue(crc, record, kind.record_size);
      out_bytes += kind.record_size;
      w->entry.count++;
    }
    pos += got;
    if (sealed || out_bytes == 0) continue;
    *what = "write";
    if (metadata_fault_should_fail_write(METADATA_FAULT_SITE_QUERY_INDEX) != 0 ||
        ledger_write_full(fd.fd, chunk_records, out_bytes) != 0)
      return -1;
    ledger_io_bytes_add(IO_CLASS_QIDX_CHECKPOINT, out_bytes);
    written_end += out_bytes;
    // The constant is 16 MiB less one byte, so a write-back starts once 16 MiB or more have
    // gathered since the last. This keeps a large checkpoint from filling the page cache and from
    // leaving all its writing to the final sync.
    if (written_end - writeback_from > WRITEBACK_WINDOW) {
      *what = "write-back";
      if (writeback_window(fd.fd, writeback_from, written_end - writeback_from) != 0) return -1;
      writeback_from = written_end;
    }
  }
  // Covers the plain records even when the file is sealed, so the loader checks it after
  // decryption.
  w->entry.records_crc = ~crc;

  if (sealed) {
    *what = "seal";
    uint64_t nonce = 0;
    if (read_nonce(&nonce) != 0) return -1;
    encode_file_header(header, kind.index_id, seq, w->entry, FILE_FLAG_SEALED, lineage);
    uint8_t ad[SEAL_AD_SIZE];
    memcpy(ad, header, FILE_HEADER_SIZE);
    put_u64le(ad + FILE_HEADER_SIZE, nonce);
    size_t records_bytes = size_t(w->entry.count) * kind.record_size;
    uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
    // From here on sealed_records holds ciphertext. The header CRC is filled in only afterwards,
    // which leaves the copy in ad with that field zero.
    if (ledger_crypto_seal_in_place(storage_key, SEAL_LABEL, seq, nonce, ad, sizeof(ad), sealed_records.get(),
                                    records_bytes, tag) != 0) {
      return -1;
    }
    put_u32le(header + FH_HEADER_CRC, wal_crc32(header, sizeof(header)));
    uint8_t trailer[TRAILER_SIZE] = {};
    put_u64le(trailer, nonce);
    memcpy(trailer + 8, tag, TRAILER_TAG_BYTES);
    *what = "write";
    if (metadata_fault_should_fail_write(METADATA_FAULT_SITE_QUERY_INDEX) != 0 ||
        ledger_write_full(fd.fd, header, sizeof(header)) != 0 ||
        ledger_write_full(fd.fd, sealed_records.get(), records_bytes) != 0 ||
        ledger_write_full(fd.fd, trailer, sizeof(trailer)) != 0) {
      return -1;
    }
    ledger_io_bytes_add(IO_CLASS_QIDX_CHECKPOINT, sizeof(header) + records_bytes + sizeof(trailer));
  } else {
    encode_file_header(header, kind.index_id, seq, w->entry, 0, lineage);
    put_u32le(header + FH_HEADER_CRC, wal_crc32(header, sizeof(header)));
    *what = "write";
    // The header goes in last, but before the sync, so the synced file carries the final count and
    // CRC.
    if (metadata_fault_should_fail_write(METADATA_FAULT_SITE_QUERY_INDEX) != 0 ||
        ledger_pwrite_full(fd.fd, header, sizeof(header), 0) != 0) {
      return -1;
    }
    ledger_io_bytes_add(IO_CLASS_QIDX_CHECKPOINT, sizeof(header));
  }
  *what = "sync";
  if (metadata_fault_should_fail_fsync(METADATA_FAULT_SITE_QUERY_INDEX) != 0 ||
      ledger_sync_fd(fd.fd, LEDGER_SYNC_FDATASYNC) != 0)
    return -1;
  *what = "close";
  if (fd.release_close() != 0) return -1;
  return 0;
}

// Writes the kind's temporary file, reading the index again after a torn read: 0, -1 or WRITER_TORN.
int write_kind_file(LedgerEngine* engine, uint32_t k, uint64_t seq, uint64_t epoch, KindWrite* w, uint32_t* torn) {
  const QueryIndexKind& kind = k_qkinds[k];
  Bytes refs = alloc_bytes(uint64_t(CHUNK_REFS) * kind.ref_size);
  Bytes chunk_records = alloc_bytes(uint64_t(CHUNK_REFS) * kind.record_size);
  if (!refs || !chunk_records) {
    warn_io(seq, "allocate", w->tmp_path, ENOMEM);
    return -1;
  }
  // The account-history index evicts ahead of need between filings; not while its copy is read.
  struct AheadHold {
    AccountHistoryIndex* index;
    ~AheadHold() {
      if (index != nullptr) ledger_account_history_index_release_evict_ahead(index);
    }
  } hold{k == 0 ? &engine->query->account_history : nullptr};
  if (hold.index != nullptr) ledger_account_history_index_hold_evict_ahead(hold.index);
  for (uint32_t attempt = 1;; attempt++) {
    const char* what = "write";
    int rc = write_attempt(engine, k, seq, epoch, w, refs.get(), chunk_records.get(), &what);
    if (rc == 0) return 0;
    if (rc < 0) {
      warn_io(seq, what, w->tmp_path, errno);
      return -1;
    }
    // Torn: an eviction moved the index between chunks; the file is started again from a fresh count.
    unlink(w->tmp_path);
    // Cleared because the file was just deleted; the next attempt sets it again when it creates
    // the file.
    w->tmp_created = false;
    // Tested before the counters move, so the last torn attempt is reported as a refusal and not
    // as a retry.
    if (attempt >= QIDX_TORN_ATTEMPTS) return WRITER_TORN;
    (*torn)++;
    engine->query->health.ckpt_torn_retries.fetch_add(1);
  }
}

// Deletes what the sweep after a published manifest finds stale: legacy files, chain temporaries and chain files
// that no chain of m names.
void sweep_index_dir(const char* dir, const ManifestImage& m) {
  int err = 0;
  // A directory that cannot be listed yields no names and nothing is deleted; the leftovers wait
  // for the sweep of the next checkpoint.
  for (const std::string& name : list_dir(dir, &err)) {
    uint32_t kind = 0;
    uint64_t seq = 0;
    bool alt = false;
    bool tmp = false;
    bool stale = is_legacy_name(name.c_str());
    if (!stale && parse_chain_name(name.c_str(), &kind, &seq, &alt, &tmp)) {
      stale = true;
      // Temporaries skip this loop and stay stale, because by now the three files of this
      // checkpoint have been renamed. Chain files are matched by both seq and the ".b" mark, since
      // the two names of one seq are different files.
      for (uint32_t i = 0; !tmp && i < m.chain_len[kind]; i++) {
        const IndexCheckpointChainEntry& e = m.chain[kind][i];
        if (e.seq == seq && ((e.flags & ENTRY_FLAG_ALT) != 0) == alt) stale = false;
      }
    }
    char path[PATH_MAX];
    if (stale && join_path(path, sizeof(path), dir, name.c_str())) unlink(path);
  }
}

// Gives back the low-append marks taken and deletes the files this attempt wrote.
void writer_abandon(LedgerEngine* engine, const uint64_t* low, KindWrite* writes) {
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    // Deleting the final name does not touch the previous set, as the alternate name was chosen to
    // avoid what the current manifest lists.
    if (writes[k].renamed) unlink(writes[k].final_path);
    if (writes[k].tmp_created) unlink(writes[k].tmp_path);
    // Puts the mark back so the next checkpoint still learns of refs filed at or below the cached
    // seq. All three marks must have been taken before this is called.
    OPS[k].restore_low_append(engine, low[k]);
  }
}

// The chain writer: 0 written (totals are the new chains' record counts), WRITER_ON_DISK when the set on disk
// already covers seq in this lineage, -1 I/O or memory, WRITER_TORN, WRITER_STRADDLE, WRITER_COLD_UNFLUSHED.
int qidx_checkpoint_chain(LedgerEngine* engine, const char* base, uint64_t seq, uint32_t* torn, uint64_t* totals) {
  QueryIndexChainState& c = engine->query->chain;
  const uint64_t epoch = current_epoch(engine);
  uint64_t disk_seq = c.disk_seq.load();
  // With seq 500 on disk, a request for 400 or 500 in the same epoch has nothing to add. In
  // another epoch the files describe a different history, so the checkpoint is written even if the
  // disk seq is higher.
  if (disk_seq != 0 && disk_seq >= seq && c.disk_epoch.load() == epoch) return WRITER_ON_DISK;

  char dir[PATH_MAX];
  if (!indexes_dir(dir, sizeof(dir), base)) return -1;
  auto on_disk = std::make_unique<ManifestImage>();
  (void)read_manifest(base, on_disk.get());
  // The marks are taken before any index is read. A late filing during the writing then lands in
  // the next mark, and the next checkpoint writes a base; taken afterwards, such a filing could be
  // missed by both.
  uint64_t low[QIDX_KIND_COUNT];
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
    low[k] = OPS[k].take_low_append(engine);
  KindWrite writes[QIDX_KIND_COUNT];
  auto fail = [&](int rc) {
    writer_abandon(engine, low, writes);
    return rc;
  };

  // Read once so that the straddle test and the cold flush below act on the same answer even if
  // the tier is switched meanwhile.
  const bool cold_tier_on = engine->query->cold_tier_on.load() != 0;
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    KindWrite& w = writes[k];
    uint64_t straddle = 0;
    (void)OPS[k].ref_count_gen(engine, nullptr, nullptr, &straddle);
    // Part of the batch has left the hot tier and part has not, so the file would hold only some
    // of its refs. A straddling batch past seq does not matter, because its refs are not written.
    if (cold_tier_on && straddle != 0 && straddle <= seq) return fail(WRITER_STRADDLE);

    // A delta only extends the chain the disk holds exactly as cached, in this lineage, with nothing older than
    // the cached checkpoint filed since.
    uint32_t len = c.chain_len[k];
    // With the cached checkpoint at 500, a delta holds only refs above 500. If a rebuild or late
    // filing added one at 480, low is at most 480 and a delta would lose it, so a base is written.
    // QIDX_DELTA_CHAIN_MAX has to stay below QIDX_CHAIN_MAX to leave a slot for the new entry.
    bool delta = c.cache_valid != 0 && c.cache_epoch == epoch && len >= 1 && len <= QIDX_DELTA_CHAIN_MAX &&
                 c.force_base[k] == 0 && low[k] > c.cache_seq && on_disk->valid && on_disk->seq == c.cache_seq &&
                 on_disk->chain_len[k] == len;
    for (uint32_t i = 0; delta && i < len; i++)
      delta = same_entry(on_disk->chain[k][i], c.chain[k][i]);
    w.base = !delta;
    w.entry.from_seq = delta ? c.cache_seq : 0;  // a base takes the floor its attempt reads
    w.entry.seq = seq;

    // Never reuse a name the current manifest gives a file of this seq.
    for (uint32_t i = 0; on_disk->valid && i < on_disk->chain_len[k]; i++) {
      // If the manifest lists the plain name for this seq, the new file takes ".b", and the other
      // way round. The rename would otherwise replace a file the current manifest still needs.
      if (on_disk->chain[k][i].seq == seq) w.alt = (on_disk->chain[k][i].flags & ENTRY_FLAG_ALT) == 0;
    }
    w.entry.flags = (w.base ? ENTRY_FLAG_BASE : 0) | (w.alt ? ENTRY_FLAG_ALT : 0);
    if (!chain_file_path(w.tmp_path, sizeof(w.tmp_path), dir, k, seq, w.alt, true) ||
        !chain_file_path(w.final_path, sizeof(w.final_path), dir, k, seq, w.alt, false)) {
      return fail(-1);
    }
    // All three files are finished as temporaries before the first is renamed, so a refusal for a
    // later kind leaves only temporaries to delete.
    int rc = write_kind_file(engine, k, seq, epoch, &w, torn);
    if (rc != 0) return fail(rc);
  }

  // Refs evicted before the read are missing from the files just written and exist only in the
  // cold tier. Publishing before they are durable there would lose them in a crash. It must follow
  // the reads, because an eviction during them adds to what has to be flushed.
  if (cold_tier_on && ledger_index_builder_cold_flush_through(engine, COLD_FLUSH_WAIT_MS, 0) == 0) {
    return fail(WRITER_COLD_UNFLUSHED);
  }
  for (KindWrite& w : writes) {
    if (metadata_fault_should_fail_rename() != 0 || rename(w.tmp_path, w.final_path) != 0) {
      warn_io(seq, "rename", w.tmp_path, errno);
      return fail(-1);
    }
    // The file now lives under its final name only, so a later failure must delete that one.
    w.tmp_created = false;
    w.renamed = true;
  }
  // The new names have to be durable before a manifest mentions them, or a restart could find a
  // valid manifest whose files are missing.
  if (ledger_fsync_dir(dir) != 0) {
    warn_io(seq, "directory sync", dir, errno);
    return fail(-1);
  }

  auto next = std::make_unique<ManifestImage>();
  next->valid = true;
  next->seq = seq;
  uint8_t force_base[QIDX_KIND_COUNT] = {};
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    const KindWrite& w = writes[k];
    uint32_t n = 0;
    if (!w.base) {
      // Entries wholly at or below the floor hold nothing a load would keep.
      for (uint32_t i = 0; i < c.chain_len[k]; i++) {
        // With a base to 100, a delta to 200 and a floor of 150, the base is dropped and the delta
        // kept. The delta's records from 101 to 150 stay in its file and the loader skips them.
        if (c.chain[k][i].seq > w.floor) next->chain[k][n++] = c.chain[k][i];
      }
    }
    next->chain[k][n++] = w.entry;
    next->chain_len[k] = n;
    for (uint32_t i = 0; i < n; i++)
      next->totals[k] += next->chain[k][i].count;
    next->floors[k] = w.floor;
    next->spill_gaps[k] = OPS[k].spill_gap(engine);
    // Asks for a base next time once less than half of the chain's records are live. With 1000
    // records, 499 live gives 998 < 1000 and forces a base, while 500 does not. With nothing live
    // the flag stays off.
    force_base[k] = w.live != 0 && 2 * w.live < next->totals[k] ? 1 : 0;
  }
  bool manifest_renamed = false;
  if (write_manifest(dir, *next, seq, &manifest_renamed) != 0) {
    if (!manifest_renamed) return fail(-1);
    // The new manifest may be the one a restart finds, so its files stay; the old set stays too (nothing was
    // swept). The next checkpoint finds the disk unlike its cache and writes bases under names neither uses.
    for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
      OPS[k].restore_low_append(engine, low[k]);
    return -1;
  }

  // The cache changes only after the manifest and its directory entry are durable. It is what the
  // next checkpoint compares with the disk to decide whether it may write a delta.
  c.cache_valid = 1;
  c.cache_epoch = epoch;
  c.cache_seq = seq;
  memcpy(c.force_base, force_base, sizeof(force_base));
  memcpy(c.chain_len, next->chain_len, sizeof(c.chain_len));
  memcpy(c.chain, next->chain, sizeof(c.chain));
  // The epoch is stored before the seq. A reader that loads disk_seq first and sees the new value
  // then also sees the epoch it belongs to.
  c.disk_epoch.store(epoch);
  c.disk_seq.store(seq);
  // Old files go only now, when the manifest that needed them has been durably replaced.
  sweep_index_dir(dir, *next);
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
    totals[k] = next->totals[k];
  return 0;
}

void health_ready_if_unavailable(LedgerEngine* engine) {
  uint8_t expected = QUERY_HEALTH_UNAVAILABLE;
  // Moves only from unavailable to ready. A loading or degraded state belongs to recovery and is
  // not overwritten by a checkpoint that happens to succeed.
  engine->query->health.health.compare_exchange_strong(expected, QUERY_HEALTH_READY);
}

// ---- Loader ----

// Reads and verifies one chain file's records into dest (entry.count × record size bytes): 0 or -1. A sealed file
// is opened with key and refused without one.
int load_chain_file(const char* dir, const StorageKey* key, uint32_t k, const IndexCheckpointChainEntry& e,
                    uint8_t* dest) {
  const QueryIndexKind& kind = k_qkinds[k];
  char path[PATH_MAX];
  if (!chain_file_path(path, sizeof(path), dir, k, e.seq, (e.flags & ENTRY_FLAG_ALT) != 0, false)) return -1;
  FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return -1;
  uint8_t header[FILE_HEADER_SIZE];
  if (ledger_read_full(fd.fd, header, sizeof(header)) != ssize_t(sizeof(header))) return -1;
  uint32_t header_crc = get_u32le(header + FH_HEADER_CRC);
  // Cleared before both the CRC check and the seal check, as each was computed with this field
  // zero.
  put_u32le(header + FH_HEADER_CRC, 0);
  uint32_t flags = get_u32le(header + FH_FLAGS);
  bool sealed = (flags & FILE_FLAG_SEALED) != 0;
  // Every field is held against the manifest entry and not just against the file's own CRC, so an
  // intact file from another checkpoint or kind is refused too.
  if (get_u32le(header + FH_MAGIC) != FILE_MAGIC || get_u16le(header + FH_VERSION) != FILE_VERSION ||
      get_u16le(header + FH_INDEX_ID) != kind.index_id || get_u64le(header + FH_SEQ) != e.seq ||
      wal_crc32(header, sizeof(header)) != header_crc || get_u64le(header + FH_COUNT) != e.count ||
      get_u32le(header + FH_RECORDS_CRC) != e.records_crc || get_u64le(header + FH_FROM_SEQ) != e.from_seq) {
    return -1;
  }
  if (sealed && key == nullptr) return -1;
  // count is bounded by the kind's total (at most 2^32 - 1), so the size cannot overflow.
  uint64_t records_bytes = e.count * kind.record_size;
  struct stat st;
  if (fstat(fd.fd, &st) != 0 ||
      uint64_t(st.st_size) != FILE_HEADER_SIZE + records_bytes + (sealed ? TRAILER_SIZE : 0)) {
    return -1;
  }
  if (ledger_read_full(fd.fd, dest, size_t(records_bytes)) != ssize_t(records_bytes)) return -1;
  if (sealed) {
    uint8_t trailer[TRAILER_SIZE];
    if (ledger_read_full(fd.fd, trailer, sizeof(trailer)) != ssize_t(sizeof(trailer))) return -1;
    if (get_u64le(trailer + 24) != 0) return -1;
    uint8_t ad[SEAL_AD_SIZE];
    memcpy(ad, header, FILE_HEADER_SIZE);
    memcpy(ad + FILE_HEADER_SIZE, trailer, 8);
    // Decrypts in place and checks the tag over header, nonce and records. On failure dest may
    // hold unusable bytes, so the caller drops the whole buffer.
    if (ledger_crypto_open_in_place(key, SEAL_LABEL, e.seq, get_u64le(trailer), ad, sizeof(ad), dest,
                                    size_t(records_bytes), trailer + 8, TRAILER_TAG_BYTES) != 0) {
      return -1;
    }
  }
  // Runs on the plain records in both cases, which also checks the unsealed files that have no
  // tag.
  return wal_crc32(dest, size_t(records_bytes)) == e.records_crc ? 0 : -1;
}

// Hands n records (checkpoint layout) to the kind's index: 0, or -1 when the index refuses them.
int hand_to_index(LedgerEngine* engine, uint32_t k, const uint8_t* records, uint32_t n) {
  // The offsets read below must match what each kind's serialize function wrote; they differ by
  // kind, so a layout change has to be made in both places and with a new file version.
  const uint32_t size = k_qkinds[k].record_size;
  if (k == 0) {
    // Account history is filed record by record, so a refusal midway leaves earlier records in the
    // index. The loader handles that by resetting all kinds after any failure.
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* r = records + size_t(i) * size;
      if (ledger_account_history_index_record_account(&engine->query->account_history, r, get_u64le(r + 16),
                                                      get_u64le(r + 24), get_u64le(r + 32), get_u32le(r + 40)) != 0) {
        return -1;
      }
    }
    return 0;
  }
  if (k == 1) {
    // One element is allocated for an empty chain so that null can only mean out of memory.
    std::unique_ptr<TimestampRef[], FreeDeleter> refs(
        static_cast<TimestampRef*>(malloc(sizeof(TimestampRef) * (n == 0 ? 1 : n))));
    if (!refs) return -1;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* r = records + size_t(i) * size;
      refs[i] = TimestampRef{get_u64le(r), get_u64le(r + 8), get_u64le(r + 16), get_u32le(r + 24), 0};
    }
    return ledger_timestamp_index_load_refs(&engine->query->timestamp, refs.get(), n);
  }
  std::unique_ptr<FacetTimeRef[], FreeDeleter> refs(
      static_cast<FacetTimeRef*>(malloc(sizeof(FacetTimeRef) * (n == 0 ? 1 : n))));
  if (!refs) return -1;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* r = records + size_t(i) * size;
    refs[i] = FacetTimeRef{
        get_u64le(r), get_u64le(r + 8), get_u64le(r + 16), get_u64le(r + 24), get_u32le(r + 32), get_u16le(r + 36), 0};
  }
  return ledger_facet_time_index_load_refs(&engine->query->facet_time, refs.get(), n);
}

// True when the chain file named by e is at least as long as the header and the records its entry counts. The
// counts come from the manifest, so they are held against the disk before they size an allocation.
bool chain_file_holds(const char* dir, uint32_t k, const IndexCheckpointChainEntry& e) {
  char path[PATH_MAX];
  if (!chain_file_path(path, sizeof(path), dir, k, e.seq, (e.flags & ENTRY_FLAG_ALT) != 0, false)) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // e.count < 2^32 here (the caller bounds it first), so the product cannot overflow.
  return uint64_t(st.st_size) >= FILE_HEADER_SIZE + e.count * k_qkinds[k].record_size;
}

// Loads one kind's chain into its index and sets its floor and hot start seq: 0 or -1.
int load_kind(LedgerEngine* engine, const char* dir, const ManifestImage& m, uint32_t k) {
  const QueryIndexKind& kind = k_qkinds[k];
  const uint64_t floor = m.floors[k];
  uint64_t total = 0;
  for (uint32_t i = 0; i < m.chain_len[k]; i++) {
    // With 4,000,000,000 records so far the room left is 294,967,295, so an entry of 300,000,000
    // is refused. This limit also lets kept and the count given to the index be 32-bit.
    if (m.chain[k][i].count > 0xFFFFFFFFull - total) return -1;  // checked before the sum, which could wrap
    total += m.chain[k][i].count;
    if (!chain_file_holds(dir, k, m.chain[k][i])) return -1;
  }
  Bytes records = alloc_bytes(total * kind.record_size);
  if (!records) return -1;
  const StorageKey* key = engine_storage_key(engine);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < m.chain_len[k]; i++) {
    // Files are laid end to end in chain order, oldest first, so the combined records keep the
    // order in which the checkpoints wrote them.
    if (load_chain_file(dir, key, k, m.chain[k][i], records.get() + offset * kind.record_size) != 0) return -1;
    offset += m.chain[k][i].count;
  }
  // Keep, in order, the records above the floor; note the smallest seq kept.
  uint32_t kept = 0;
  uint64_t lowest = 0;
  for (uint64_t i = 0; i < total; i++) {
    const uint8_t* r = records.get() + i * kind.record_size;
    uint64_t s = get_u64le(r + kind.record_seq_offset);
    // Older files may hold refs evicted after they were written. Loading them would bring back
    // refs that now belong below the floor.
    if (s <= floor) continue;
    if (kept == 0 || s < lowest) lowest = s;
    // Closes the gaps in place without a second buffer. The destination is always before the
    // source, so no record is overwritten before it has been examined.
    if (uint64_t(kept) != i) memmove(records.get() + size_t(kept) * kind.record_size, r, kind.record_size);
    kept++;
  }
  if (hand_to_index(engine, k, records.get(), kept) != 0) return -1;
  OPS[k].set_evict_floor(engine, lowest > floor && lowest > 1 ? lowest : floor);
  uint64_t hot_start = 0;
  // Zero means the hot tier reaches back to the start: lowest 1 gives 0 and lowest 41 gives 41.
  // With nothing kept, the start is just past what was evicted, limited by the checkpoint: floor
  // 70 and seq 90 give 71, floor 95 and seq 90 give 91.
  if (kept != 0) {
    hot_start = lowest == 1 ? 0 : lowest;
  } else if (floor != 0) {
    hot_start = (m.seq < floor ? m.seq : floor) + 1;
  }
  engine->query->health.hot_start_seq[k].store(hot_start);
  return 0;
}

}  // namespace

void ledger_index_manager_test_set_hook(QueryIndexCheckpointTestHook* hook) {
  std::lock_guard<std::mutex> hold(g_hook_mutex);
  g_hook = hook;
  // The pretended disk state starts empty with each hook, so results of an earlier test do not
  // carry over.
  g_hook_disk = QueryIndexDiskSet{};
}

void ledger_index_manager_test_set_chunk_hook(QueryIndexChunkTestHook hook, void* context) {
  // The context is stored before the hook because the writer loads them in the opposite order; a
  // writer that sees the new hook then sees its context too.
  g_chunk_hook_context.store(context);
  g_chunk_hook.store(hook);
}

void ledger_index_manager_disk_set(LedgerEngine* engine, QueryIndexDiskSet* out) {
  if (out == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_hook_mutex);
    if (g_hook != nullptr && g_hook->enabled != 0) {
      *out = g_hook_disk;
      return;
    }
  }
  if (engine == nullptr) {
    *out = QueryIndexDiskSet{0, 0};
    return;
  }
  // Seq 0 stands for no checkpoint on disk. The lineage flag tells the caller whether that seq can
  // be compared with the engine's current seqs at all.
  const QueryIndexChainState& c = engine->query->chain;
  *out = QueryIndexDiskSet{c.disk_seq.load(), uint8_t(c.disk_epoch.load() == current_epoch(engine) ? 1 : 0)};
}

int ledger_index_manager_checkpoint_query_indexes(LedgerEngine* engine, uint64_t seq) {
  // Seq 0 is refused because it is the value that marks an absent checkpoint on disk and in the
  // manifest.
  if (engine == nullptr || seq == 0) return -1;
  {
    std::lock_guard<std::mutex> hold(g_hook_mutex);
    if (g_hook != nullptr && g_hook->enabled != 0) {
      g_hook->last_seq = seq;
      g_hook->calls++;
      if (g_hook->rc == 0) {
        // With a lag of 30, a checkpoint at 100 pretends to have reached 70 on disk, and one at 20
        // reports 0 where the subtraction would wrap.
        g_hook_disk.seq = seq > g_hook->disk_lag ? seq - g_hook->disk_lag : 0;
        g_hook_disk.same_lineage = g_hook->same_lineage;
      }
      return g_hook->rc;
    }
  }
  QueryIndexHealthState& h = engine->query->health;
  // Counts as published and returns 0 although nothing is written. disk_seq is left alone, so code
  // that needs to know what a restart would find must ask for the disk set and not rely on this
  // result.
  if (engine->config.disable_query_index_checkpoints != 0) {
    h.ckpt_attempts.fetch_add(1);
    h.ckpt_published.fetch_add(1);
    h.last_checkpoint_seq.store(seq);
    h.last_checkpoint_refs.store(0);
    health_ready_if_unavailable(engine);
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_disabled",
                       "[index-manager] checkpoint skipped (disable_query_index_checkpoints=1) seq=%llu\n",
                       (unsigned long long)seq);
    return 0;
  }
  h.ckpt_attempts.fetch_add(1);
  const char* base = base_dir_of(engine);
  (void)ensure_index_dir(base);
  uint32_t torn = 0;
  uint64_t totals[QIDX_KIND_COUNT] = {};
  int rc = qidx_checkpoint_chain(engine, base, seq, &torn, totals);
  if (rc == 0) {
    h.ckpt_published.fetch_add(1);
    if (torn != 0) {
      h.ckpt_published_after_retry.fetch_add(1);
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_torn_retried",
                         "[index-manager] query-index checkpoint at seq=%llu published after %u torn read(s) were "
                         "read again\n",
                         (unsigned long long)seq, torn);
    }
    h.last_checkpoint_seq.store(seq);
    h.last_checkpoint_refs.store(totals[0] + totals[1] + totals[2]);
    const QueryIndexChainState& c = engine->query->chain;
    const char* last_kind[QIDX_KIND_COUNT];
    for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
      // The last entry of each chain is the file just written, and a successful write leaves at
      // least one entry per kind, so the index cannot go below zero.
      last_kind[k] = (c.chain[k][c.chain_len[k] - 1].flags & ENTRY_FLAG_BASE) != 0 ? "base" : "delta";
    }
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_written",
                       "[index-manager] checkpoint written -- seq=%llu account_history=%llu timestamp=%llu "
                       "facet_time=%llu files=%u/%u/%u %s/%s/%s%s\n",
                       (unsigned long long)seq, (unsigned long long)totals[0], (unsigned long long)totals[1],
                       (unsigned long long)totals[2], c.chain_len[0], c.chain_len[1], c.chain_len[2], last_kind[0],
                       last_kind[1], last_kind[2], engine_storage_key(engine) != nullptr ? " sealed" : "");
  }
  // Includes WRITER_ON_DISK, where the request was already met. That case reports success but
  // leaves the published count and the last checkpoint seq as they were.
  if (rc >= 0) {
    health_ready_if_unavailable(engine);
    return 0;
  }
  const char* reason = nullptr;
  if (rc == WRITER_TORN) {
    h.ckpt_refused_torn.fetch_add(1);
    reason = "an eviction moved the index while it was read, on every attempt (QIDX_TORN_ATTEMPTS)";
  } else if (rc == WRITER_STRADDLE) {
    h.ckpt_refused_straddle.fetch_add(1);
    reason = "the hot tier holds part of a batch split by eviction (cold tier on)";
  } else if (rc == WRITER_COLD_UNFLUSHED) {
    h.ckpt_refused_cold_unflushed.fetch_add(1);
    reason = "refs evicted before the files were read did not reach the cold tier in time";
  }
  // A plain -1 has no reason text here, since I/O errors were already logged at the step that
  // failed. Refusals count both in their own counter and in ckpt_failed.
  if (reason != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "index_checkpoint_refused",
                       "[index-manager] query-index checkpoint at seq=%llu refused: %s; the previous query-index "
                       "checkpoint set stays in place\n",
                       (unsigned long long)seq, reason);
  }
  h.ckpt_failed.fetch_add(1);
  return -1;
}

int ledger_index_manager_load_query_indexes(LedgerEngine* engine, uint64_t* out_seq) {
  if (out_seq != nullptr) *out_seq = 0;
  if (engine == nullptr) return -1;
  QueryIndexHealthState& h = engine->query->health;
  h.load_attempts.fetch_add(1);
  // Set before the indexes are touched, so health does not read ready while they are being emptied
  // and refilled.
  h.health.store(QUERY_HEALTH_LOADING);
  for (auto& hot_start : h.hot_start_seq)
    hot_start.store(0);

  const char* base = base_dir_of(engine);
  auto m = std::make_unique<ManifestImage>();
  const char* stage = nullptr;
  char dir[PATH_MAX];
  if (!indexes_dir(dir, sizeof(dir), base) || read_manifest(base, m.get()) != 0) {
    stage = "manifest-absent-or-corrupt";
  } else if (m->seq == 0) {
    stage = "manifest-seq-zero";
  }
  static const char* const KIND_STAGE[QIDX_KIND_COUNT] = {"account-history-chain", "timestamp-chain",
                                                          "facet-time-chain"};
  if (stage == nullptr) {
    // Loading adds to whatever an index holds, so all three are emptied first to avoid duplicate
    // refs.
    for (const KindOps& ops : OPS)
      ops.reset(engine);
    for (uint32_t k = 0; k < QIDX_KIND_COUNT && stage == nullptr; k++) {
      if (load_kind(engine, dir, *m, k) != 0) stage = KIND_STAGE[k];
    }
  }
  if (stage != nullptr) {
    // A kind that loaded well is dropped along with the one that failed; three indexes that end at
    // different seqs would give answers that disagree.
    for (const KindOps& ops : OPS)
      ops.reset(engine);
    for (auto& hot_start : h.hot_start_seq)
      hot_start.store(0);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "index_checkpoint_load_failed",
                       "[index-manager] query-index checkpoint NOT loaded (stage=%s manifest_seq=%llu); recovery "
                       "will rebuild from segments\n",
                       stage, (unsigned long long)m->seq);
    h.checkpoint_loaded.store(0);
    h.checkpoint_loaded_seq.store(0);
    // Makes the next checkpoint write a full set, where an old seq left here could make it return
    // early as already on disk.
    engine->query->chain.disk_seq.store(0);
    h.load_failed.fetch_add(1);
    h.load_fallback_rebuild.fetch_add(1);
    h.health.store(QUERY_HEALTH_DEGRADED_REBUILD);
    return -1;
  }
  // Restored only after all three kinds have loaded, so the failure path above has no gap marks to
  // undo.
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
    OPS[k].set_spill_gap(engine, m->spill_gaps[k]);
  h.checkpoint_loaded.store(1);
  h.checkpoint_loaded_seq.store(m->seq);
  h.manifest_seq_at_load.store(m->seq);
  // Lets a checkpoint at or below this seq be skipped. The writer's cache is not filled from the
  // manifest here, so the delta decision still rests on what this process itself has published.
  engine->query->chain.disk_seq.store(m->seq);
  engine->query->chain.disk_epoch.store(current_epoch(engine));
  h.loaded_refs.store(m->totals[0] + m->totals[1] + m->totals[2]);
  h.load_succeeded.fetch_add(1);
  h.health.store(QUERY_HEALTH_READY);
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "index_checkpoint_loaded",
                     "[index-manager] checkpoint loaded \xE2\x80\x94 seq=%llu account_history=%llu timestamp=%llu "
                     "facet_time=%llu\n",
                     (unsigned long long)m->seq, (unsigned long long)m->totals[0], (unsigned long long)m->totals[1],
                     (unsigned long long)m->totals[2]);
  if (out_seq != nullptr) *out_seq = m->seq;
  return 0;
}

// Reads and checks the manifest alone. The chain files are not opened, so a seq returned here does
// not promise that the set will load.
int ledger_index_manager_peek_checkpoint_seq(const char* dir, uint64_t* out_seq) {
  if (dir == nullptr || out_seq == nullptr) return -1;
  auto m = std::make_unique<ManifestImage>();
  if (read_manifest(dir, m.get()) != 0) return -1;
  *out_seq = m->seq;
  return 0;
}

int ledger_index_manager_remove_query_checkpoints(const char* dir) {
  if (dir == nullptr) return -1;
  char idx_dir[PATH_MAX];
  if (!indexes_dir(idx_dir, sizeof(idx_dir), dir)) return -1;
  int err = 0;
  std::vector<std::string> names = list_dir(idx_dir, &err);
  // No directory means there is nothing to remove, which counts as success; any other error could
  // hide a set that is still there.
  if (err == ENOENT) return 0;
  if (err != 0) return -1;
  // A set left behind would be loaded at the next boot over the installed state, so a failed delete is reported.
  int rc = 0;
  for (const std::string& name : names) {
    uint32_t kind = 0;
    uint64_t seq = 0;
    bool alt = false;
    bool tmp = false;
    // Files that match none of the known names are left in place, whatever put them there.
    if (name != MANIFEST_NAME && name != MANIFEST_TMP_NAME && !is_legacy_name(name.c_str()) &&
        !parse_chain_name(name.c_str(), &kind, &seq, &alt, &tmp)) {
      continue;
    }
    char path[PATH_MAX];
    // A file already gone is fine. After a real failure the loop goes on, so as much as possible
    // is removed before -1 is returned.
    if (!join_path(path, sizeof(path), idx_dir, name.c_str()) || (unlink(path) != 0 && errno != ENOENT)) rc = -1;
  }
  return rc;
}
