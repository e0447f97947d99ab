// One scrape: the node's metrics snapshot read into a ScrapeState, then written as one Prometheus text exposition
// (format 0.0.4, ending with "# EOF") into one bounded buffer, with the HTTP status it earns.
// Invariant: the exposition never exceeds cap - 1 bytes; an exposition that did not fit is withheld whole and
// replaced by the short truncation exposition (status 500). Called by the HTTP server and by --once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "programs/obridb_prometheus_exporter/ope_config.h"

// Process-wide: set by appendf when the output did not fit; cleared by each scrape before it writes.
extern int g_ope_truncated;

struct OpeOutput {
  char* buf;
  size_t cap;
  size_t len;
};
void appendf(OpeOutput* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

constexpr size_t OPE_SNAPSHOT_READ_MAX = 1048576;  // keys beyond the first 1 MiB of the file are absent
constexpr const char* OPE_EXPORTER_VERSION = "0.0.1-preview";

// The exposition (malloc'ed, NUL-terminated, *length bytes; the caller frees it) and *status 200, 503 or 500;
// null with status 500 when the output buffer could not be allocated.
char* render_metrics(const ExporterConfig* config, int* status, size_t* length);
// The same at a given wall-clock second (tests pin the clock so an age on a boundary cannot drift).
char* ope_render_metrics_at(const ExporterConfig* config, uint64_t now_s, int* status, size_t* length);

// The directory whose sizes the database size family shows, derived from the snapshot path (its last two
// components removed); false when the path gives none, including the root directory itself.
bool ope_snapshot_data_dir(const char* snapshot_path, char* out, size_t capacity);

// Label escapes: text format escapes (backslash, quote, line feed) in full; the short form stops once the escaped
// text passed 93 characters (at most 95 + NUL); the path form drops other control characters and ends before an
// escape that would pass 1,023 characters.
size_t ope_escape_label(char* out, size_t capacity, const char* text);
constexpr size_t OPE_SHORT_LABEL_CAP = 96;
void ope_escape_short_label(char out[OPE_SHORT_LABEL_CAP], const char* text);
constexpr size_t OPE_PATH_LABEL_CAP = 1024;
void ope_escape_path_label(char out[OPE_PATH_LABEL_CAP], const char* text);
