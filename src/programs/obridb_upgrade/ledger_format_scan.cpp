// The format catalogue, the scan of a node's storage roots, and the compat-table loader (see the header).
// The magics and version positions below are quoted from each format's writer (its tests hold them to the writers'
// own constants); the scan reads headers only, so it is safe on a stopped node's directory or a snapshot of it.
#include "programs/obridb_upgrade/ledger_format_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "foundation/ledger_durable.h"
#include "store/acct_store.h"
#include "store/snapshot_store.h"
#include "wal/wal.h"

namespace {

constexpr FormatMatchKind EXACT = FormatMatchKind::EXACT;
constexpr FormatMatchKind PREFIX_SUFFIX = FormatMatchKind::PREFIX_SUFFIX;
constexpr FormatMatchKind SUFFIX = FormatMatchKind::SUFFIX;

// Fields run name, match kind, pattern, suffix, magic width, magic, version width, pairs.
// scan_match takes the first row that fits, so a broad SUFFIX row must not precede a narrower one
// that shares its ending. FORMAT_ROW_COUNT has to equal the number of rows: one too many fails to
// compile, while one too few leaves a zeroed row whose null pattern would reach strlen.
constexpr FormatSpec k_formats[FORMAT_ROW_COUNT] = {
    {"wal_segment", SUFFIX, ".wal", "", 4, 0x57414C53, 1, {}},
    {"chain_base", EXACT, "chain_base.dat", "", 4, 0x4C424843, 4, {}},
    {"synced_through", EXACT, "synced_through.dat", "", 4, 0x544E5953, 4, {}},
    {"snapshot", EXACT, "state_snapshot.dat", "", 4, 0x4C534E50, 1, {}},
    {"pidx", EXACT, "partition_idx.dat", "", 4, 0x50494458, 4, {}},
    {"pidx_chain", PREFIX_SUFFIX, "partition_idx.chain.", "", 4, 0, 0, {{0x43444950, 1}, {0x4D434950, 1}}},
    {"dedup_coverage", EXACT, "dedup_coverage", "", 4, 0x47564344, 4, {}},
    {"dedup_run", PREFIX_SUFFIX, "run-", ".sst", 4, 0x314E5552, 4, {}},
    {"dedup_manifest", EXACT, "MANIFEST", "", 4, 0x4E414D44, 2, {}},
    {"dedup_shards", EXACT, "SHARDS", "", 4, 0x44485344, 4, {}},
    {"dedup_shard_coverage", EXACT, "COVERAGE", "", 4, 0x564F4344, 4, {}},
    {"identity_contract", EXACT, "identity_contract", "", 4, 0x54434449, 4, {}},
    {"query_index", SUFFIX, ".idx", "", 4, 0x54494458, 2, {}},
    {"query_index_manifest", EXACT, "index_manifest.dat", "", 4, 0x54494D46, 2, {}},
    {"cold_run", SUFFIX, ".crun", "", 4, 0x314E5243, 2, {}},
    {"cold_floor", EXACT, "prune.floor", "", 4, 0x52464C43, 4, {}},
    {"segment", SUFFIX, ".seg", "", 4, 0x4C454447, 4, {}},
    {"purge_manifest", EXACT, "history_purge.dat", "", 4, 0x47525048, 4, {}},
    {"export_pins", EXACT, "history_export_pins.dat", "", 4, 0x4E505848, 4, {}},
    {"export_readto", EXACT, "history_export_readto.dat", "", 4, 0, 0, {{0x32545248, 2}, {0x4F545248, 1}}},
    {"accounts", EXACT, "accounts.dat", "", 4, 0x4C414354, 1, {}},
    {"accounts_meta_log", EXACT, "accounts.meta.log", "", 4, 0x4C414D45, 1, {}},
    {"accounts_history_log", EXACT, "accounts.history.log", "", 4, 0x4C41484D, 1, {}},
    {"features", EXACT, "features.dat", "", 4, 0x54414546, 4, {}},
    {"ledgers", EXACT, "ledgers.dat", "", 4, 0x474C4C54, 4, {}},
    {"currencies", EXACT, "currencies.dat", "", 4, 0x59434352, 4, {}},
    {"sources", EXACT, "sources.dat", "", 4, 0x47525354, 4, {}},
    {"ledger_sources", EXACT, "ledger_sources.dat", "", 4, 0x4153534C, 4, {}},
    {"export_leases", EXACT, "export_leases.dat", "", 4, 0x53414C58, 4, {}},
    {"install_hidden", EXACT, "install_hidden.dat", "", 4, 0x44494849, 4, {}},
    {"install_record_gaps", EXACT, "install_record_gaps.dat", "", 4, 0x50414749, 4, {}},
    {"install_gap_prestage", EXACT, "install_gap_prestage.dat", "", 4, 0x45525047, 4, {}},
    {"metadata_history_gaps", EXACT, "metadata_history_gaps.dat", "", 4, 0x5041474D, 4, {}},
    {"fullsync", EXACT, "fullsync.dat", "", 4, 0x4E595346, 4, {}},
    {"commit_meta",
     EXACT,
     "cluster_commit.meta",
     "",
     8,
     0,
     0,
     {{0x4C434D4554413033, 3}, {0x4C434D4554413032, 2}, {0x4C434D4554413031, 1}}},
    {"raft_meta", EXACT, "cluster_raft.meta", "", 8, 0, 0, {{0x4C435246544D3032, 2}, {0x4C435246544D3031, 1}}},
    {"cluster_config", EXACT, "cluster_config.dat", "", 4, 0x43434647, 4, {}},
    {"autotune", EXACT, "autotune.json", "", 0, 0, 0, {}},
};

// Files that carry no catalogued format (markers, text logs, locks): skipped wherever they appear.
const char* const k_unversioned[] = {
    "replay_hole",
    "segment_highwater",
    "emit_hole.marker",
    "emit_cert",
    "dedup_install_floor",
    "dedup_uncovered.marker",
    "history_purge.marker",
    "truncated_records.marker",
    "events.log",
    "audit.log",
    "watermark.log",
    ".obridb-dir.lock",
    "metadata_history_gap",
    "autotune.pending",
    "genesis",
    "accounts.history.log.join",
    "accounts.history.log.cut",
    "identity_key_format",
};

constexpr const char* WAL_FRAME_NAME = "wal_frame";
constexpr const char* LEASE_OWNER_NAME = "export_lease_owner";
constexpr size_t SNAPSHOT_SECTION_COUNT = 8;
// Ties the published name count to what scan_all_names writes: 38 rows + 2 + 8 sections = 48.
// Adding a row, a derived name or a section means raising the matching constant in the same
// change.
static_assert(FORMAT_ROW_COUNT + 2 + SNAPSHOT_SECTION_COUNT == FORMAT_NAME_COUNT);
// The order matters as well as the names: scan_snapshot_sections uses the number of sections
// already listed as an index here to name the one that failed.
constexpr const char* snapshot_section_names[SNAPSHOT_SECTION_COUNT] = {
    "snapshot_registry", "snapshot_cluster_config", "snapshot_lanes", "snapshot_dedup",
    "snapshot_chain",    "snapshot_pending",        "snapshot_fact",  "snapshot_hcov",
};

// The row names, then the names the scan derives from inside a file, in the order a compat-table writer lists them.
constexpr std::array<const char*, FORMAT_NAME_COUNT> scan_all_names() {
  // Evaluated at compile time, so a write past the 48 slots is a build error rather than memory
  // corruption at run time.
  std::array<const char*, FORMAT_NAME_COUNT> names{};
  size_t n = 0;
  for (const FormatSpec& row : k_formats)
    names[n++] = row.name;
  names[n++] = WAL_FRAME_NAME;
  names[n++] = LEASE_OWNER_NAME;
  for (const char* section : snapshot_section_names)
    names[n++] = section;
  return names;
}
constexpr std::array<const char*, FORMAT_NAME_COUNT> k_format_names = scan_all_names();

constexpr size_t SCAN_PATH_MAX = 4096;  // a full path must fit in SCAN_PATH_MAX - 1 bytes
constexpr uint32_t SCAN_DEPTH_MAX = 8;
constexpr size_t SCAN_HEAD_BYTES = 16;
// One byte below the 512-byte buffer, leaving room for the terminator that strstr needs. A
// "version" member that starts beyond these bytes is reported as BAD_MAGIC.
constexpr size_t SCAN_JSON_HEAD_BYTES = 511;
// scan_root_paths fills its slots without checking a capacity, so this must grow with each root
// added there.
constexpr size_t SCAN_ROOTS_MAX = 7;

// The lease file: a 16-byte header (magic, version, record count, ...) and 32-byte records whose word at 24 names
// the lease owner (0 and 1 are the owner-less forms).
constexpr uint32_t LEASE_OWNER_FILE_VERSION = 3;
constexpr size_t LEASE_HEADER_BYTES = 16;
constexpr size_t LEASE_RECORD_BYTES = 32;
constexpr size_t LEASE_RECORD_OFF_OWNER = 24;
// Bounds the record loop against a damaged count: at most 16 + 4096 * 32 = 131088 bytes of a lease
// file are looked at.
constexpr uint32_t LEASE_RECORDS_MAX = 4096;

constexpr uint8_t WAL_SCAN_FRAME_VERSION = 4;  // the version whose frames the walk can step over
constexpr uint64_t WAL_SCAN_MIN_FILE_BYTES = 120;
constexpr uint32_t WAL_SCAN_VERSIONS_MAX = 8;

constexpr uint32_t SNAPSHOT_SECTIONS_LISTED_MAX = 16;

// Owns one descriptor for a scope, so the early returns of the scan functions need no close. It
// accepts the -1 of a failed open, which lets callers wrap the result first and test it
// afterwards; copying is deleted because two owners would close the same number twice.
struct ScanFd {
  int fd;
  explicit ScanFd(int f) : fd(f) {}
  ~ScanFd() {
    if (fd >= 0) close(fd);
  }
  ScanFd(const ScanFd&) = delete;
  ScanFd& operator=(const ScanFd&) = delete;
};

// State of one ledger_format_scan call, handed by pointer through the recursive walk so that
// reports from every root add up in one counter.
struct ScanContext {
  FormatScanCallback callback;
  void* ctx;
  int reports;
};

// Starts at the highest byte and shifts down, so the result does not depend on the host's byte
// order. Bytes 01 02 with width 2 give 0x02, then 0x0201. The width must not exceed 8, and a width
// of 0 yields 0.
uint64_t scan_get_le(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; i--)
    value = (value << 8) | bytes[i - 1];
  return value;
}

// The length test comes first because name + n - s would point before the string for a name
// shorter than the suffix. An empty suffix matches any name, which the PREFIX_SUFFIX rows without
// a suffix rely on.
bool scan_ends_with(const char* name, const char* suffix) {
  size_t n = strlen(name), s = strlen(suffix);
  return n >= s && memcmp(name + n - s, suffix, s) == 0;
}

bool scan_starts_with(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

void scan_report(ScanContext* scan, const char* format, const char* path, uint32_t version, FormatHitStatus status) {
  // Counted before the null check, so a scan without a callback still returns the right number of
  // reports.
  scan->reports++;
  if (scan->callback == nullptr) return;
  FormatHit hit{format, path, version, status};
  scan->callback(&hit, scan->ctx);
}

bool scan_row_matches(const FormatSpec& row, const char* name) {
  switch (row.match) {
    case FormatMatchKind::EXACT: {
      size_t p = strlen(row.pattern);
      // Accepts "ledgers.dat" and "ledgers.dat.prev" but not "ledgers.dat.old". Indexing name + p
      // is valid because the strncmp before it has proved that the name has at least p characters.
      return strcmp(name, row.pattern) == 0 || (strncmp(name, row.pattern, p) == 0 && strcmp(name + p, ".prev") == 0);
    }
    case FormatMatchKind::PREFIX_SUFFIX:
      return scan_starts_with(name, row.pattern) && scan_ends_with(name, row.suffix);
    case FormatMatchKind::SUFFIX:
      return scan_ends_with(name, row.pattern);
  }
  return false;
}

const FormatSpec* scan_match(const char* name) {
  for (const FormatSpec& row : k_formats) {
    if (scan_row_matches(row, name)) return &row;
  }
  return nullptr;
}

bool scan_is_unversioned(const char* name) {
  for (const char* skip : k_unversioned) {
    if (strcmp(name, skip) == 0) return true;
  }
  return false;
}

// The number after the "version" member's colon; a text that is not a number reads as 0.
FormatHitStatus scan_json_version(const char* text, uint32_t* version) {
  // A plain text search rather than a JSON parse: the first quoted "version" in the head is taken,
  // at whatever nesting level it stands.
  const char* member = strstr(text, "\"version\"");
  if (member == nullptr) return FormatHitStatus::BAD_MAGIC;
  const char* colon = strchr(member + strlen("\"version\""), ':');
  if (colon == nullptr) return FormatHitStatus::BAD_MAGIC;
  const char* p = colon + 1;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
    p++;
  uint64_t value = 0;
  // The loop stops as soon as the value passes UINT32_MAX, so the 64-bit accumulator cannot wrap.
  // A longer number is then clamped to UINT32_MAX instead of turning into a small, plausible
  // version.
  while (*p >= '0' && *p <= '9' && value <= UINT32_MAX)
    value = value * 10 + uint64_t(*p++ - '0');
  *version = value > UINT32_MAX ? UINT32_MAX : uint32_t(value);
  return FormatHitStatus::READ;
}

// Identifies a file by its first bytes and yields the header version, which stays 0 unless the
// status is READ. The row selects one of three ways: JSON text (magic_width 0), a fixed magic with
// a version field, or a magic that itself implies the version (version_width 0).
FormatHitStatus scan_read_version_head(const FormatSpec& row, const char* path, uint32_t* version) {
  *version = 0;
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the walk's lstat,
  // so the scan does not leave the storage roots through it.
  ScanFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return FormatHitStatus::SHORT_HEADER;
  char head[SCAN_JSON_HEAD_BYTES + 1];
  size_t want = row.magic_width == 0 ? SCAN_JSON_HEAD_BYTES : SCAN_HEAD_BYTES;
  ssize_t got = ledger_pread_full(fd.fd, head, want, 0);
  if (got <= 0) return FormatHitStatus::SHORT_HEADER;
  if (row.magic_width == 0) {
    head[got] = '\0';
    return scan_json_version(head, version);
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(head);
  // A short file is acceptable as long as it covers the fields of its row: 4 + 1 = 5 bytes for a
  // one-byte version, 8 for an eight-byte magic without a version field. This must precede the
  // decoding, since the rest of head is uninitialised.
  if (size_t(got) < size_t(row.magic_width) + row.version_width) return FormatHitStatus::SHORT_HEADER;
  uint64_t magic = scan_get_le(bytes, row.magic_width);
  if (row.version_width != 0) {
    if (magic != row.magic) return FormatHitStatus::BAD_MAGIC;
    *version = uint32_t(scan_get_le(bytes + FORMAT_VERSION_OFFSET, row.version_width));
    return FormatHitStatus::READ;
  }
  for (const FormatMagicVersion& pair : row.pairs) {
    // Unused pairs are zero-filled, so without the version test a file that begins with zero bytes
    // would match one of them and be read as version 0.
    if (pair.version != 0 && pair.magic == magic) {
      *version = pair.version;
      return FormatHitStatus::READ;
    }
  }
  return FormatHitStatus::BAD_MAGIC;
}

// Reports "export_lease_owner" when any lease record names an owner: a release that predates owners misreads it.
void scan_lease_owners(ScanContext* scan, const char* path) {
  // Opens the file anew, because the descriptor used for the version check was closed when
  // scan_read_version_head returned.
  ScanFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  uint8_t header[LEASE_HEADER_BYTES];
  if (fd.fd < 0 || ledger_pread_full(fd.fd, header, sizeof header, 0) != ssize_t(sizeof header)) {
    scan_report(scan, LEASE_OWNER_NAME, path, 0, FormatHitStatus::SHORT_HEADER);
    return;
  }
  // Other versions produce no owner report at all; their header version has already been reported
  // under "export_leases".
  if (scan_get_le(header + 4, 4) != LEASE_OWNER_FILE_VERSION) return;
  uint32_t count = uint32_t(scan_get_le(header + 8, 4));
  if (count > LEASE_RECORDS_MAX) {
    scan_report(scan, LEASE_OWNER_NAME, path, 0, FormatHitStatus::SHORT_HEADER);
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint8_t record[LEASE_RECORD_BYTES];
    // Record 2 starts at 16 + 2 * 32 = 80, which puts its owner word at 104.
    uint64_t off = LEASE_HEADER_BYTES + uint64_t(i) * LEASE_RECORD_BYTES;
    if (ledger_pread_full(fd.fd, record, sizeof record, off) != ssize_t(sizeof record)) {
      scan_report(scan, LEASE_OWNER_NAME, path, 0, FormatHitStatus::SHORT_HEADER);
      return;
    }
    // One owned record settles the question, so the walk ends with a single report of version 1.
    // When no record has an owner nothing is reported, and a compat table then needs no row for
    // this name.
    if (scan_get_le(record + LEASE_RECORD_OFF_OWNER, 8) > 1) {
      scan_report(scan, LEASE_OWNER_NAME, path, 1, FormatHitStatus::READ);
      return;
    }
  }
}

// Reports each distinct frame version met walking a segment's frames from the first, up to the first frame whose
// layout the walk cannot step over.
void scan_wal_frames(ScanContext* scan, const char* path) {
  ScanFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  uint8_t header[WAL_SEGMENT_HEADER_SIZE];
  struct stat st;
  if (fd.fd < 0 || ledger_pread_full(fd.fd, header, sizeof header, 0) != ssize_t(sizeof header) ||
      fstat(fd.fd, &st) != 0) {
    scan_report(scan, WAL_FRAME_NAME, path, 0, FormatHitStatus::SHORT_HEADER);
    return;
  }
  uint64_t size = uint64_t(st.st_size);
  if (size < WAL_SCAN_MIN_FILE_BYTES) return;
  // The flag belongs to the segment, not to a frame: in a sealed segment each frame is followed by
  // a tag that the step has to include, or the next header would be looked for at the wrong
  // offset.
  bool sealed = (header[WAL_SEG_OFF_FLAGS] & WAL_SEGMENT_FLAG_SEALED) != 0;
  uint8_t versions[WAL_SCAN_VERSIONS_MAX];
  uint32_t version_count = 0;
  uint64_t off = WAL_SEGMENT_HEADER_SIZE;
  // Every step advances at least one 512-byte frame slot, so the walk ends within size / 512 steps.
  while (off + WAL_FRAME_HEADER_SIZE <= size) {
    uint8_t frame[WAL_FRAME_HEADER_SIZE];
    if (ledger_pread_full(fd.fd, frame, sizeof frame, off) != ssize_t(sizeof frame)) break;
    // A missing magic ends the walk without a report, so unused space after the last frame does
    // not count as a fault.
    if (scan_get_le(frame + WAL_FRAME_OFF_MAGIC, 4) != WAL_FRAME_MAGIC) break;
    uint8_t version = frame[WAL_FRAME_OFF_VERSION];
    bool known = false;
    for (uint32_t i = 0; i < version_count; i++)
      known = known || versions[i] == version;
    // The version is recorded before the test that may end the walk, so a frame that cannot be
    // stepped over is still reported. As the walk goes on only past version 4, the list ends up
    // with at most two entries: 4 and the version that stopped it.
    if (!known && version_count < WAL_SCAN_VERSIONS_MAX) versions[version_count++] = version;
    uint64_t payload_len = scan_get_le(frame + WAL_FRAME_OFF_PAYLOAD_LEN, 4);
    // The payload length is trusted for stepping only when the layout is known and the length is
    // within the reader's limit; otherwise the next offset would be a guess.
    if (version != WAL_SCAN_FRAME_VERSION || payload_len > WAL_READ_PAYLOAD_MAX) break;
    uint64_t step = WAL_FRAME_HEADER_SIZE + payload_len + (sealed ? WAL_SEAL_TAG_BYTES : 0);
    // Rounds up to the next frame slot. With 512-byte slots a step of 600 becomes 1024, and a step
    // of exactly 512 stays 512.
    off += (step + WAL_FRAME_ALIGN - 1) / WAL_FRAME_ALIGN * WAL_FRAME_ALIGN;
  }
  for (uint32_t i = 0; i < version_count; i++)
    scan_report(scan, WAL_FRAME_NAME, path, versions[i], FormatHitStatus::READ);
}

// Reports each section of a snapshot with its version; a listing that fails names the section it stopped at.
void scan_snapshot_sections(ScanContext* scan, const char* path) {
  SnapshotSectionVersion sections[SNAPSHOT_SECTIONS_LISTED_MAX];
  uint32_t count = 0;
  int rc = snapshot_store_section_versions(path, sections, SNAPSHOT_SECTIONS_LISTED_MAX, &count);
  if (rc == 1) return;  // a snapshot kind that carries no sections
  for (uint32_t i = 0; i < count; i++) {
    scan_report(scan, sections[i].name, path, sections[i].version, FormatHitStatus::READ);
  }
  if (rc < 0) {
    // After three listed sections the failure is reported as "snapshot_dedup", the name at index
    // 3. The bound keeps the index inside the table, since the listing may hold up to 16 sections
    // and the table has 8 names.
    const char* at = count < SNAPSHOT_SECTION_COUNT ? snapshot_section_names[count] : snapshot_section_names[0];
    scan_report(scan, at, path, 0, FormatHitStatus::SHORT_HEADER);
  }
}

// Decides what one regular file contributes: nothing, one report for its header, or that report
// followed by those for versions found deeper inside it. The filters run before the match because
// some skipped names, such as "ledgers.dat.tmp", would otherwise be reported as unknown.
void scan_file(ScanContext* scan, const char* name, const char* path, const struct stat& st) {
  if (scan_ends_with(name, ".tmp") || scan_ends_with(name, ".preinstall") || scan_is_unversioned(name)) return;
  const FormatSpec* row = scan_match(name);
  if (row == nullptr) {
    scan_report(scan, "unknown", path, 0, FormatHitStatus::UNKNOWN);
    return;
  }
  // Applies to names with ".log" anywhere in them and to the two listed rows. An empty file of
  // another format goes on to the header read and is reported as SHORT_HEADER.
  if (st.st_size == 0 && (strstr(name, ".log") != nullptr || strcmp(row->name, "dedup_manifest") == 0 ||
                          strcmp(row->name, "dedup_shard_coverage") == 0)) {
    return;  // created empty before its first record: nothing of a format in it yet
  }
  uint32_t version = 0;
  FormatHitStatus status = scan_read_version_head(*row, path, &version);
  if (status == FormatHitStatus::READ && strcmp(row->name, "accounts_history_log") == 0) {
    // The log's records carry their own versions; the header alone would hide a newer record.
    if (acct_store_history_max_version(path, &version) != 0) status = FormatHitStatus::SHORT_HEADER;
  }
  scan_report(scan, row->name, path, version, status);
  // The deeper scans rely on a recognised header. Skipping them here also keeps a bad file from
  // being reported a second time under its derived name.
  if (status != FormatHitStatus::READ) return;
  if (strcmp(row->name, "export_leases") == 0) scan_lease_owners(scan, path);
  if (strcmp(row->name, "wal_segment") == 0) scan_wal_frames(scan, path);
  if (strcmp(row->name, "snapshot") == 0) scan_snapshot_sections(scan, path);
}

// Directories that hold no store of their own (a process's runtime files, a checkpoint worker's mirror engine).
bool scan_enters(const char* name, uint32_t depth) {
  // A root is walked at depth 0, so the deepest directory opened is at depth 8. The limit also
  // bounds the stack, since each level of scan_walk holds its own 4096-byte path buffer.
  return depth < SCAN_DEPTH_MAX && strcmp(name, "runtime") != 0 && !scan_starts_with(name, "checkpoint_mirror_");
}

void scan_walk(ScanContext* scan, const char* dir_path, uint32_t depth) {
  DIR* dir = opendir(dir_path);
  if (dir == nullptr) return;
  char path[SCAN_PATH_MAX];
  for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    int n = snprintf(path, sizeof path, "%s/%s", dir_path, name);
    if (n < 0 || size_t(n) >= sizeof path) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link is neither a directory nor a regular file
    // below and is passed over. This rules out loops and files counted twice through a link.
    if (lstat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The child receives this level's path buffer as its dir_path and builds names in its own,
      // so the buffer stays intact until the call returns and the next entry overwrites it.
      if (scan_enters(name, depth)) scan_walk(scan, path, depth + 1);
      continue;
    }
    if (S_ISREG(st.st_mode)) scan_file(scan, name, path, st);
  }
  closedir(dir);
}

// The configured roots in scan order, each as configured (empty when it is not a root of this configuration).
size_t scan_root_paths(const NodeConfig* config, char (*roots)[SCAN_PATH_MAX]) {
  size_t count = 0;
  // Each call takes the next slot even for an empty text. The slot numbers therefore stay fixed,
  // and slot 0 is the data directory that ledger_format_scan insists on.
  auto add = [&](const char* text) { snprintf(roots[count++], SCAN_PATH_MAX, "%s", text); };
  add(config->data_dir);
  if (config->wal_dir[0] != '\0') {
    add(config->wal_dir);
  } else {
    int n = snprintf(roots[count], SCAN_PATH_MAX, "%s/wal", config->data_dir);
    if (n < 0 || size_t(n) >= SCAN_PATH_MAX) roots[count][0] = '\0';
    count++;
  }
  size_t n = ledger_config_segments_dir(config, roots[count], SCAN_PATH_MAX);
  // An empty or possibly truncated result is blanked: a cut path could name a different, existing
  // directory.
  if (n == 0 || n >= SCAN_PATH_MAX - 1) roots[count][0] = '\0';
  count++;
  // An unset directory falls back to another root, so the same path may fill several slots;
  // ledger_format_scan drops the repeats.
  add(config->snapshot_dir[0] != '\0' ? config->snapshot_dir : config->data_dir);
  add(config->meta_dir[0] != '\0' ? config->meta_dir : config->data_dir);
  add(config->dedup_dir[0] != '\0'  ? config->dedup_dir
      : config->meta_dir[0] != '\0' ? config->meta_dir
                                    : config->data_dir);
  add(config->index_cold_dir);
  return count;
}

// The slash test keeps siblings apart: "/d/node2/x" is not inside "/d/node". A path is not inside
// itself, so equal roots need the separate comparison in ledger_format_scan. Both arguments must
// be canonical.
bool scan_path_inside(const char* path, const char* root) {
  size_t n = strlen(root);
  return strncmp(path, root, n) == 0 && path[n] == '/';
}

void compat_error(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void compat_error(char* err, size_t err_size, const char* fmt, ...) {
  // Callers may pass no buffer, in which case the failure is still signalled by their return
  // value. A message that does not fit is cut but stays terminated.
  if (err == nullptr || err_size == 0) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(err, err_size, fmt, args);
  va_end(args);
}

bool compat_known_name(const char* name, size_t len) {
  for (const char* known : k_format_names) {
    // The name is a slice of the line without a terminator, so the lengths are compared first.
    // That also stops "pidx" from matching "pidx_chain".
    if (strlen(known) == len && memcmp(known, name, len) == 0) return true;
  }
  return false;
}

bool compat_blank(char c) { return c == ' ' || c == '\t'; }
bool compat_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

enum class CompatListResult { OK, NO_VERSIONS, BAD_LIST };

// The version list after the tab, over [p, end): a lone "-", or numbers and the word "rebuild" up to "#".
CompatListResult compat_parse_list(const char* p, const char* end, CompatRow* row) {
  while (p < end && compat_blank(*p))
    p++;
  // The dash counts only when it stands alone. In "-5" it is followed by a digit, so the text goes
  // on to the number parser, which refuses it as BAD_LIST.
  if (p < end && *p == '-' && (p + 1 == end || compat_blank(p[1]) || p[1] == '#')) {
    row->reads_none = 1;
    return CompatListResult::OK;
  }
  for (;;) {
    while (p < end && compat_separator(*p))
      p++;
    if (p == end || *p == '#') break;
    const char* token = p;
    while (p < end && !compat_separator(*p) && *p != '#')
      p++;
    size_t len = size_t(p - token);
    // The word may stand anywhere in the list and takes no version slot: "1,2 rebuild # note"
    // gives versions 1 and 2 with rebuild set. On its own it ends as NO_VERSIONS.
    if (len == strlen("rebuild") && memcmp(token, "rebuild", len) == 0) {
      row->rebuild = 1;
      continue;
    }
    uint64_t value = 0;
    for (const char* d = token; d < p; d++) {
      if (*d < '0' || *d > '9') return CompatListResult::BAD_LIST;
      value = value * 10 + uint64_t(*d - '0');
      // Tested after each digit, so the 64-bit value cannot wrap however long the token is.
      if (value > UINT32_MAX) return CompatListResult::BAD_LIST;
    }
    if (row->version_count == COMPAT_VERSIONS_MAX) return CompatListResult::BAD_LIST;
    row->versions[row->version_count++] = uint32_t(value);
  }
  return row->version_count == 0 ? CompatListResult::NO_VERSIONS : CompatListResult::OK;
}

// One line (without its newline): 1 a row was added, 0 an ignored line, -1 a fault (err filled).
int compat_parse_line(const char* path, unsigned line_no, const char* line, size_t len, CompatRow* rows,
                      size_t max_rows, size_t* count, char* err, size_t err_size) {
  const char* end = line + len;
  const char* p = line;
  while (p < end && compat_blank(*p))
    p++;
  if (p == end || *p == '#') return 0;
  const char* tab = static_cast<const char*>(memchr(p, '\t', size_t(end - p)));
  if (tab == nullptr) {
    compat_error(err, err_size, "%s:%u: expected <name>\\t<versions>", path, line_no);
    return -1;
  }
  size_t name_len = size_t(tab - p);
  // The name reaches right up to the tab, so a space before the tab makes it unknown. Refusing
  // unknown names means a misspelt format is an error instead of a row that never matches.
  if (!compat_known_name(p, name_len)) {
    compat_error(err, err_size, "%s:%u: unknown format '%.*s'", path, line_no, int(name_len), p);
    return -1;
  }
  if (*count >= max_rows) {
    compat_error(err, err_size, "%s: too many rows", path);
    return -1;
  }
  if (name_len > COMPAT_FORMAT_NAME_MAX) {
    compat_error(err, err_size, "%s:%u: format name too long", path, line_no);
    return -1;
  }
  // Zeroing supplies the terminator after the copied name and starts the counters at 0. The row is
  // built aside and stored only once its list has parsed, so a faulty line adds nothing to rows.
  CompatRow row{};
  memcpy(row.format, p, name_len);
  CompatListResult list = compat_parse_list(tab + 1, end, &row);
  if (list != CompatListResult::OK) {
    compat_error(err, err_size,
                 list == CompatListResult::NO_VERSIONS ? "%s:%u: no versions" : "%s:%u: bad version list", path,
                 line_no);
    return -1;
  }
  rows[(*count)++] = row;
  return 1;
}

}  // namespace

const FormatSpec* ledger_format_catalogue(size_t* count_out) {
  if (count_out != nullptr) *count_out = FORMAT_ROW_COUNT;
  return k_formats;
}

int ledger_format_scan(const NodeConfig* config, FormatScanCallback callback, void* ctx) {
  if (config == nullptr) return -1;
  static_assert(SCAN_ROOTS_MAX == 7, "one slot per configured root");
  char configured[SCAN_ROOTS_MAX][SCAN_PATH_MAX];
  // realpath may write PATH_MAX bytes, which is 4096 on Linux and equals SCAN_PATH_MAX. Resolving
  // also lets a root that is itself a symbolic link be walked, although links met during the walk
  // are skipped.
  char resolved[SCAN_ROOTS_MAX][SCAN_PATH_MAX];
  bool usable[SCAN_ROOTS_MAX] = {};
  size_t root_count = scan_root_paths(config, configured);
  for (size_t i = 0; i < root_count; i++) {
    usable[i] = configured[i][0] != '\0' && realpath(configured[i], resolved[i]) != nullptr;
  }
  // Without the data directory an empty result would look like a node with no files. Any other
  // root that does not resolve is left out.
  if (!usable[0]) return -1;
  ScanContext scan{callback, ctx, 0};
  for (size_t i = 0; i < root_count; i++) {
    if (!usable[i]) continue;
    bool walked_elsewhere = false;
    for (size_t j = 0; j < root_count && !walked_elsewhere; j++) {
      if (j == i || !usable[j]) continue;
      // Nesting is checked against every other root, but equality only against earlier ones, so
      // one of several equal roots remains. With "/d", "/d/wal", "/d" the second lies inside the
      // first and the third repeats it, leaving one walk of "/d".
      walked_elsewhere = scan_path_inside(resolved[i], resolved[j]) || (j < i && strcmp(resolved[i], resolved[j]) == 0);
    }
    if (!walked_elsewhere) scan_walk(&scan, resolved[i], 0);
  }
  return scan.reports;
}

const char* const* ledger_format_names(size_t* count_out) {
  if (count_out != nullptr) *count_out = FORMAT_NAME_COUNT;
  return k_format_names.data();
}

int ledger_format_accept_load(const char* path, CompatRow* rows, size_t max_rows, size_t* count_out, char* err,
                              size_t err_size) {
  if (count_out != nullptr) *count_out = 0;
  if (err != nullptr && err_size > 0) err[0] = '\0';
  // A null rows is allowed with max_rows 0; such a call succeeds only for a table of comments and
  // blank lines, since the first valid row name hits the row limit.
  if (path == nullptr || (rows == nullptr && max_rows > 0)) {
    compat_error(err, err_size, "open %s: %s", path != nullptr ? path : "(null)", strerror(EINVAL));
    return -1;
  }
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    compat_error(err, err_size, "open %s: %s", path, strerror(errno));
    return -1;
  }
  size_t count = 0;
  char* line = nullptr;
  size_t capacity = 0;
  unsigned line_no = 0;
  int rc = 0;
  // getline reuses and enlarges one buffer across the lines, so it is freed once after the loop,
  // on the failure paths too.
  for (ssize_t len = getline(&line, &capacity, file); len >= 0; len = getline(&line, &capacity, file)) {
    line_no++;
    size_t text_len = size_t(len);
    if (text_len > 0 && line[text_len - 1] == '\n') text_len--;
    // A longer line would otherwise be read as two, the second a fresh row the table never held.
    if (text_len > COMPAT_LINE_MAX) {
      compat_error(err, err_size, "%s:%u: line too long", path, line_no);
      rc = -1;
      break;
    }
    if (compat_parse_line(path, line_no, line, text_len, rows, max_rows, &count, err, err_size) < 0) {
      rc = -1;
      break;
    }
  }
  // getline returns -1 both at the end of the file and on a read error. Without this check a table
  // cut short by an error would load as a complete one with fewer rows.
  if (rc == 0 && ferror(file)) {
    compat_error(err, err_size, "read %s: %s", path, strerror(errno != 0 ? errno : EIO));
    rc = -1;
  }
  free(line);
  fclose(file);
  // On failure the count stays 0 even though rows may already hold earlier lines, so callers must
  // go by the return value or the count.
  if (rc == 0 && count_out != nullptr) *count_out = count;
  return rc;
}

int ledger_format_accepts(const CompatRow* rows, size_t count, const char* format, uint32_t version) {
  if (rows == nullptr || format == nullptr) return FORMAT_ACCEPT_NO_ROW;
  for (size_t i = 0; i < count; i++) {
    if (strcmp(rows[i].format, format) != 0) continue;
    for (uint32_t v = 0; v < rows[i].version_count; v++) {
      if (rows[i].versions[v] == version) return FORMAT_ACCEPT_READS;
    }
    // Reached once the row is found but the version is not listed. For versions 1 and 2 with
    // rebuild, version 2 gives READS and version 3 gives REBUILDS; without rebuild, version 3
    // gives REFUSED. A "-" row lists no versions, so it refuses each one.
    return rows[i].rebuild ? FORMAT_ACCEPT_REBUILDS : FORMAT_ACCEPT_REFUSED;
  }
  return FORMAT_ACCEPT_NO_ROW;
}
