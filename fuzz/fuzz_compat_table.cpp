// Fuzzes the compat-table loader of obridb_upgrade: the input is written as a table file and loaded into a small
// row array. Invariants checked: a load either succeeds with at most the row limit, every row a known format name
// holding either no version or 1 to 16 versions (never both), or fails with a message that starts with the table's
// path; the answers for every loaded row agree with its versions and flags (the first row of a name decides).
// Run by scripts/run-fuzz; seeds are tables of each kind of line, good and bad.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "harness_support.h"
#include "programs/obridb_upgrade/ledger_format_scan.h"

namespace {

constexpr size_t ROWS_MAX = 8;

bool write_seeds(const std::string& dir) {
  const std::string seeds[] = {
      "# release table\n\nsegment\t4, 3 rebuild\nsnapshot\t-\naccounts\t2\n",
      "  wal_frame\t4 # frames\nexport_lease_owner\t1\nsnapshot_hcov\t1,2\n",
      "segment\trebuild\n",
      "segment\t4\r\n",
      "segment 4\n",
      "nosuch\t1\n",
      "segment\t1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n",
      "segment\t-4\n",
      "pidx\t4294967296\n",
      "a\t1\nb\t2\n",
      "segment\t4\npidx\t8\naccounts\t2\nledgers\t3\nsources\t1\ncurrencies\t1\nfeatures\t4\nraft_meta\t2\nx\t1\n",
      "segment\t4" + std::string(600, ' ') + "\n",
  };
  bool ok = true;
  for (size_t i = 0; i < sizeof seeds / sizeof seeds[0]; i++)
    ok &= fuzz::save_seed(dir, "table_" + std::to_string(i), seeds[i]);
  return ok;
}

bool known_name(const char* name) {
  size_t count = 0;
  const char* const* names = ledger_format_names(&count);
  for (size_t i = 0; i < count; i++) {
    if (strcmp(names[i], name) == 0) return true;
  }
  return false;
}

void check_row(const CompatRow* rows, size_t count, size_t at) {
  const CompatRow& row = rows[at];
  if (strnlen(row.format, sizeof row.format) >= sizeof row.format || !known_name(row.format)) abort();
  if (row.reads_none ? (row.version_count != 0 || row.rebuild) : (row.version_count == 0)) abort();
  if (row.version_count > COMPAT_VERSIONS_MAX) abort();
  for (size_t before = 0; before < at; before++) {
    if (strcmp(rows[before].format, row.format) == 0) return;  // an earlier row answers for this name
  }
  for (uint32_t v = 0; v < row.version_count; v++) {
    if (ledger_format_accepts(rows, count, row.format, row.versions[v]) != FORMAT_ACCEPT_READS) abort();
  }
  // The smallest version the row does not list (at most 16 are listed): refused, or rebuilt when the row says so.
  auto listed = [&row](uint32_t version) {
    for (uint32_t v = 0; v < row.version_count; v++) {
      if (row.versions[v] == version) return true;
    }
    return false;
  };
  uint32_t unlisted = 0;
  while (listed(unlisted))
    unlisted++;
  int want = row.rebuild ? FORMAT_ACCEPT_REBUILDS : FORMAT_ACCEPT_REFUSED;
  if (ledger_format_accepts(rows, count, row.format, unlisted) != want) abort();
}

std::string g_table_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  g_table_path = fuzz::fresh_dir("compat_table") + "/table";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz::write_file(g_table_path, data, size)) abort();
  CompatRow rows[ROWS_MAX];
  size_t count = 0;
  char err[1024];
  memset(err, 'x', sizeof err);
  int rc = ledger_format_accept_load(g_table_path.c_str(), rows, ROWS_MAX, &count, err, sizeof err);
  if (rc == 0) {
    if (count > ROWS_MAX) abort();
    for (size_t i = 0; i < count; i++)
      check_row(rows, count, i);
    if (ledger_format_accepts(rows, count, "not_a_format", 1) != FORMAT_ACCEPT_NO_ROW) abort();
  } else if (rc != -1 || strnlen(err, sizeof err) >= sizeof err ||
             strncmp(err, g_table_path.c_str(), g_table_path.size()) != 0) {
    abort();
  }
  return 0;
}
