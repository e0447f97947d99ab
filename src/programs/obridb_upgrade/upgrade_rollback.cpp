// The rollback check: every file of the node's storage roots is read by header only and compared with the compat
// table of the release an operator would go back to. The store is never opened.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>

#include "foundation/ledger_config.h"
#include "programs/obridb_upgrade/ledger_format_scan.h"
#include "programs/obridb_upgrade/upgrade_cli.h"

namespace obridb_upgrade {

namespace {

constexpr size_t COMPAT_TABLE_ROWS_MAX = 64;
constexpr size_t COMPAT_ACCEPTED_MAX = 64;
constexpr size_t COMPAT_ACCEPTED_TEXT = 96;

// The rollback check's context, filled by compat_hit as the scan reports files.
struct CompatTally {
  CompatRow rows[COMPAT_TABLE_ROWS_MAX];
  size_t row_count = 0;
  bool quiet = false;
  uint32_t scanned = 0;
  uint32_t refused = 0;
  uint32_t unreadable = 0;
  uint32_t unknown = 0;
  uint32_t rebuilt = 0;
  // The distinct "<format> v<version>" the table reads, in the order first met.
  char accepted[COMPAT_ACCEPTED_MAX][COMPAT_ACCEPTED_TEXT];
  size_t accepted_count = 0;
};

void note_accepted(CompatTally* tally, const char* format, uint32_t version) {
  char entry[COMPAT_ACCEPTED_TEXT];
  snprintf(entry, sizeof(entry), "%s v%u", format, version);
  for (size_t i = 0; i < tally->accepted_count; i++) {
    if (strcmp(tally->accepted[i], entry) == 0) return;
  }
  if (tally->accepted_count >= COMPAT_ACCEPTED_MAX) return;
  memcpy(tally->accepted[tally->accepted_count++], entry, sizeof(entry));
}

// Every report is judged and its line printed, --quiet or not: the one-line verdict alone would not say which
// file blocks the rollback.
void compat_hit(const FormatHit* hit, void* ctx) {
  CompatTally* tally = static_cast<CompatTally*>(ctx);
  tally->scanned++;
  if (hit->status == FormatHitStatus::UNKNOWN) {
    printf("  UNKNOWN     %s (no format matches; classify it in ledger_format_scan)\n", hit->path);
    tally->unknown++;
    return;
  }
  if (hit->status == FormatHitStatus::BAD_MAGIC || hit->status == FormatHitStatus::SHORT_HEADER) {
    printf("  UNREADABLE  %-22s %s (%s)\n", hit->format, hit->path,
           hit->status == FormatHitStatus::BAD_MAGIC ? "bad magic" : "short header");
    tally->unreadable++;
    return;
  }
  int answer = ledger_format_accepts(tally->rows, tally->row_count, hit->format, hit->version);
  if (answer == FORMAT_ACCEPT_REBUILDS) {
    printf("  REBUILT     %-22s v%u %s (that release does not read this version: it rebuilds it at boot)\n",
           hit->format, hit->version, hit->path);
    tally->rebuilt++;
  } else if (answer == FORMAT_ACCEPT_READS) {
    note_accepted(tally, hit->format, hit->version);
  } else {
    printf(
        "  REFUSED     %-22s v%u %s (%s)\n", hit->format, hit->version, hit->path,
        answer == FORMAT_ACCEPT_NO_ROW ? "the table has no row for this format" : "not a version that release reads");
    tally->refused++;
  }
}

}  // namespace

int upgrade_rollback_run(const UpgradeArgs* args) {
  std::unique_ptr<CompatTally> tally(new (std::nothrow) CompatTally());
  if (!tally) {
    fputs("out of memory\n", stderr);
    return UPGRADE_EXIT_USAGE;
  }
  tally->quiet = args->quiet;
  char err[COMPAT_LINE_MAX + 512] = {};
  if (ledger_format_accept_load(args->compat_table, tally->rows, COMPAT_TABLE_ROWS_MAX, &tally->row_count, err,
                                sizeof(err)) != 0) {
    fprintf(stderr, "compat table: %s\n", err);
    return UPGRADE_EXIT_USAGE;
  }
  if (ledger_format_scan(args->config, compat_hit, tally.get()) < 0) {
    fprintf(stderr, "cannot read data directory: %s\n", args->data_dir);
    return UPGRADE_EXIT_USAGE;
  }
  bool safe = tally->refused + tally->unreadable + tally->unknown == 0;
  const char* verdict = safe ? "ROLLBACK SAFE" : "ROLLBACK NOT SAFE";
  if (tally->quiet) {
    printf("compat: %s\n", verdict);
  } else {
    printf("ObriDB rollback check\n=====================\n");
    printf("%-12s %s\n", "data_dir:", args->data_dir);
    printf("%-12s %s\n", "table:", args->compat_table);
    printf("%-12s %u files; %u refused, %u unreadable, %u unknown, %u rebuilt\n", "scanned:", tally->scanned,
           tally->refused, tally->unreadable, tally->unknown, tally->rebuilt);
    for (size_t i = 0; i < tally->accepted_count; i++) {
      printf("%-12s %s\n", i == 0 ? "formats:" : "", tally->accepted[i]);
    }
    printf("%-12s %s\n", "result:", verdict);
  }
  return safe ? UPGRADE_EXIT_SAFE : UPGRADE_EXIT_NOT_SAFE;
}

}  // namespace obridb_upgrade
