// obridb_verify_store: opens a stopped node's store through boot recovery and checks the recovered memory against
// the durable history (every history record's CRC, every live partition entry against its record, the open holds
// against each account's pending debits, the counts against the consistency check's).
// Invariant: the real directories are never opened by the engine: the store is copied (under the data-directory
// lock) into a scratch directory under the system temporary directory, the copy is verified and always removed.
// Callers: obridb_verify_store.cpp (main) and the tests, which run its steps in process.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "engine/ledger_engine_check.h"
#include "foundation/ledger_config.h"

struct LedgerEngine;

namespace obridb_verify_store {

constexpr int VERIFY_EXIT_PASS = 0;
constexpr int VERIFY_EXIT_FAIL = 1;
constexpr int VERIFY_EXIT_USAGE = 2;

constexpr size_t VERIFY_PATH_BYTES = 4096;
constexpr size_t VERIFY_ISSUE_BYTES = 512;
constexpr uint32_t PENDING_DEBIT_FIRST_ROWS = 16;

// The parsed command line; config holds the defaults, the --config file and the overrides in the order given.
struct VerifyArgs {
  NodeConfig config;
  char data_dir[VERIFY_PATH_BYTES];
  bool config_given;
  bool quiet;
  bool help;
};

// Parses argv into *out (defaults first). VERIFY_EXIT_PASS to go on (also for --help, with out->help set), or
// VERIFY_EXIT_USAGE after printing what was wrong.
int verify_store_parse_args(int argc, char** argv, VerifyArgs* out);
void verify_store_print_usage(FILE* out);

// One debit account met among the open holds and what they debit it in total.
struct PendingDebitSum {
  uint8_t account_id[16];
  uint32_t ledger;
  uint32_t currency;
  int64_t amount;
};

// Counters of the deep check.
struct VerifyDeepCounters {
  uint64_t segment_records_scanned;
  uint64_t segment_records_crc_checked;
  uint64_t segment_max_batch_seq;
  uint64_t partition_entries_cross_checked;
  uint64_t partition_entries_history_purged;
  uint64_t pending_partition_entries;
  uint64_t pending_debit_accounts_checked;
};

// The history pass, the partition pass, the pending-index count and the account pass over an opened engine. 0, or
// -1 with the first issue in issue (the pass stops there).
int verify_store_deep_check(LedgerEngine* engine, VerifyDeepCounters* counters, char* issue, size_t issue_size);

// The deep check against a finished consistency report, then the verdict: the report (or the PASS line) on out,
// a FAIL on err. The engine stays open. Returns the exit code.
int verify_store_verdict(LedgerEngine* engine, const ConsistencyReport* report, const char* data_dir, bool quiet,
                         FILE* out, FILE* err);

// The consistency check, then verify_store_verdict. The engine stays open. Returns the exit code.
int verify_store_check_engine(LedgerEngine* engine, const char* data_dir, bool quiet, FILE* out, FILE* err);

// The program. Returns the exit code.
int obridb_verify_store_main(int argc, char** argv);

}  // namespace obridb_verify_store
