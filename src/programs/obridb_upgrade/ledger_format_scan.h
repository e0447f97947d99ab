// The catalogue of every versioned file a node keeps in its storage directories, the scan that walks those
// directories and names each file's format and header version, and the compat table in which a release states
// which versions of which formats it reads. The catalogue only recognises files: each format belongs to the
// subsystem that writes it. Invariant: the scan only reads (headers, never whole stores) and never stops on a bad
// file; every unreadable, unmatched or malformed file is reported with its status.
// Callers: obridb_upgrade's rollback check, and tools that write compat tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_config.h"

enum class FormatMatchKind : uint8_t {
  EXACT = 0,          // the name equals the pattern, or the pattern followed by ".prev"
  PREFIX_SUFFIX = 1,  // the name starts with the pattern and ends with the suffix
  SUFFIX = 2,         // the name ends with the pattern
};

// For a row without a version field: a magic and the version it implies (version 0: the pair is unused).
struct FormatMagicVersion {
  uint64_t magic;
  uint32_t version;
};

constexpr size_t FORMAT_PAIRS_MAX = 3;

// One row of the catalogue. The magic is the little-endian integer of the first magic_width bytes (0: a JSON text
// file whose "version" member is read); the version is the little-endian integer of version_width bytes at
// offset 4, or (version_width 0) the one implied by the first pair whose magic matches.
struct FormatSpec {
  const char* name;
  FormatMatchKind match;
  const char* pattern;
  const char* suffix;
  uint8_t magic_width;
  uint64_t magic;
  uint8_t version_width;
  FormatMagicVersion pairs[FORMAT_PAIRS_MAX];
};

constexpr size_t FORMAT_ROW_COUNT = 38;
constexpr size_t FORMAT_NAME_COUNT = 48;  // the rows, "wal_frame", "export_lease_owner" and eight snapshot sections
constexpr size_t FORMAT_VERSION_OFFSET = 4;

// The catalogue rows in match order (the first matching row wins); *count_out = FORMAT_ROW_COUNT.
const FormatSpec* ledger_format_catalogue(size_t* count_out);

enum class FormatHitStatus : uint8_t {
  READ = 0,
  BAD_MAGIC = 1,
  SHORT_HEADER = 2,  // also a file that cannot be opened or read
  UNKNOWN = 3,       // no row matches: the format is "unknown" and the version 0
};

// One report of the scan; the strings live only for the callback's duration.
struct FormatHit {
  const char* format;
  const char* path;
  uint32_t version;
  FormatHitStatus status;
};

using FormatScanCallback = void (*)(const FormatHit* hit, void* ctx);

// Walks the node's storage roots (data_dir, wal_dir or "<data_dir>/wal", the segments directory, snapshot_dir,
// meta_dir, dedup_dir, index_cold_dir; each canonicalised, one nested in or equal to an earlier one walked once)
// and hands every report to the callback (may be null). Returns the number of reports, or -1 when the
// configuration is null or its data directory does not resolve.
int ledger_format_scan(const NodeConfig* config, FormatScanCallback callback, void* ctx);

// The 48 names a compat table may use: the row names in catalogue order, then "wal_frame", "export_lease_owner"
// and the snapshot section names in section order.
const char* const* ledger_format_names(size_t* count_out);

constexpr size_t COMPAT_FORMAT_NAME_MAX = 31;
constexpr size_t COMPAT_VERSIONS_MAX = 16;
constexpr size_t COMPAT_LINE_MAX = 511;

// One compat-table line: the versions of one format a release reads.
struct CompatRow {
  char format[COMPAT_FORMAT_NAME_MAX + 1];
  uint32_t versions[COMPAT_VERSIONS_MAX];
  uint32_t version_count;
  uint8_t reads_none;  // the line's list was a lone "-"
  uint8_t rebuild;     // the release rebuilds at boot the versions it cannot read
};

// Loads a compat table (lines "<format>\t<versions>", "#" comments, blank lines) into rows[0..max_rows): 0, or -1
// with the reason in err. A table with any faulty line is refused as a whole.
int ledger_format_accept_load(const char* path, CompatRow* rows, size_t max_rows, size_t* count_out, char* err,
                              size_t err_size);

constexpr int FORMAT_ACCEPT_NO_ROW = -1;
constexpr int FORMAT_ACCEPT_REFUSED = 0;
constexpr int FORMAT_ACCEPT_READS = 1;
constexpr int FORMAT_ACCEPT_REBUILDS = 2;

// What the release whose table this is does with that version of that format (the first row with the name
// decides): FORMAT_ACCEPT_READS, _REBUILDS, _REFUSED, or _NO_ROW when the table has no row for the format.
int ledger_format_accepts(const CompatRow* rows, size_t count, const char* format, uint32_t version);
