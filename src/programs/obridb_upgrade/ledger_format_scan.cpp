// The format catalogue, the scan of a node's storage roots, and the compat-table loader (see the header).
#include "programs/obridb_upgrade/ledger_format_scan.h"

const FormatSpec* ledger_format_catalogue(size_t* count_out) {
  if (count_out != nullptr) *count_out = 0;
  return nullptr;
}

int ledger_format_scan(const NodeConfig*, FormatScanCallback, void*) { return -1; }

const char* const* ledger_format_names(size_t* count_out) {
  if (count_out != nullptr) *count_out = 0;
  return nullptr;
}

int ledger_format_accept_load(const char*, CompatRow*, size_t, size_t* count_out, char* err, size_t err_size) {
  if (count_out != nullptr) *count_out = 0;
  if (err != nullptr && err_size > 0) err[0] = '\0';
  return -1;
}

int ledger_format_accepts(const CompatRow*, size_t, const char*, uint32_t) { return FORMAT_ACCEPT_NO_ROW; }
