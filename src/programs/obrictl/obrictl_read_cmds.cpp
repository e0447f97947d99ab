// obrictl's read commands: get (one transaction with its phase records), history, pending, rejected, balance and
// balances. Invariant: usage errors are found before the shared handle connects, and a failed secondary lookup
// (lifecycle walk, account list, currency scale) only degrades the output, never the exit code.
// Called by obrictl's dispatch with the arguments after the command word.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_transfer_cmds.h"
#include "programs/obrictl/obrictl_values.h"

namespace obrictl {

namespace {

// Each command here parses its options, connects through need_client, makes one main library call
// and prints the reply as text. The exit code tells the stages apart: 2 for bad usage, 3 when no
// client can be had, 1 when a row buffer cannot be allocated, and client_failure_code's value when
// the main call fails. pending and rejected share one body, and history shares their option
// parser. get goes further: it pages through the debit account's history to rebuild the phases of
// its one transfer. Row buffers come from the C heap and are released by hand on each return path,
// except get's list, which frees itself.
constexpr uint32_t DEFAULT_PAGE_LIMIT = 20;
// Together with LIFECYCLE_MAX_PAGES this bounds the walk done by get: 512 pages of 256 rows are at
// most 131072 history rows examined for one transfer.
constexpr uint32_t LIFECYCLE_PAGE_ROWS = 256;
constexpr uint32_t LIFECYCLE_MAX_PAGES = 512;
constexpr uint32_t LIFECYCLE_START_CAPACITY = 8;
constexpr uint32_t BALANCE_ROWS_MAX = 256;
// Tested as a mask, so other bits set in a row's flags do not affect the INACTIVE mark. The value
// is 256, which needs a field wider than 8 bits.
constexpr uint16_t BALANCE_ROW_INACTIVE = 1u << 8;
// Room for the longest text: 48 bits of milliseconds print as up to 15 digits and the raw value as
// up to 20, which with the date and the labels stays under 90 characters.
constexpr uint32_t TIME_TEXT_BYTES = 128;

// "<UTC time>.<ms>Z ms=.. logical=.. raw=.." of an HLC value: physical milliseconds above 16 logical bits.
void format_hlc(uint64_t raw, char out[TIME_TEXT_BYTES]) {
  // Example: raw 98304003 is 1500 * 65536 + 3, so ms is 1500 and logical is 3, and the text starts
  // with 1970-01-01T00:00:01.500Z.
  uint64_t ms = raw >> 16;
  unsigned logical = unsigned(raw & 0xFFFFu);
  time_t seconds = time_t(ms / 1000);
  struct tm utc;
  char date[64];
  if (gmtime_r(&seconds, &utc) != nullptr && strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &utc) > 0) {
    // The array size in the parameter list is not enforced by the language, so callers must pass a
    // buffer of TIME_TEXT_BYTES; snprintf is told that size, not the real one.
    snprintf(out, TIME_TEXT_BYTES, "%s.%03uZ ms=%" PRIu64 " logical=%u raw=%" PRIu64, date, unsigned(ms % 1000), ms,
             logical, raw);
  } else {
    // Without a calendar date the numbers are still printed, so the timestamp line is never empty.
    snprintf(out, TIME_TEXT_BYTES, "ms=%" PRIu64 " logical=%u raw=%" PRIu64, ms, logical, raw);
  }
}

// The three figures get prints for one side of a transfer, derived from the running totals stored
// in the record and not from a fresh balance read.
struct BalanceAfter {
  int64_t posted;
  int64_t pending;
  int64_t available;
};

BalanceAfter balance_after(int64_t credits_posted, int64_t debits_posted, int64_t available) {
  BalanceAfter b;
  b.posted = credits_posted - debits_posted;
  b.available = available;
  // pending is the distance between posted and available, whichever is larger, so its sign is
  // dropped. Credits 1000, debits 300 and available 600 give posted 700 and pending 100; with
  // available 750 the same totals give pending 50.
  b.pending = b.posted > available ? b.posted - available : available - b.posted;
  return b;
}

// The phase records of one transfer, found in its debit account's history; owned by get.
struct TxnList {
  // The list owns this block and the destructor frees it. Pass the list by pointer: a copied
  // TxnList would free the same block a second time.
  KavrinTxnRecord* rows = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  ~TxnList() { free(rows); }
};

// Appends a copy of the record, doubling the block when it is full: 8 rows, then 16 at the ninth
// append, then 32. On false the list still holds what it had before.
bool txn_list_append(TxnList* list, const KavrinTxnRecord& record) {
  if (list->count == list->capacity) {
    uint32_t capacity = list->capacity == 0 ? LIFECYCLE_START_CAPACITY : list->capacity * 2;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated; assigning straight to rows would lose it.
    void* grown = realloc(list->rows, size_t(capacity) * sizeof(KavrinTxnRecord));
    if (grown == nullptr) return false;
    list->rows = static_cast<KavrinTxnRecord*>(grown);
    list->capacity = capacity;
  }
  list->rows[list->count++] = record;
  return true;
}

// qsort order: batch_seq, then phase, then status by numeric value. Comparing instead of
// subtracting matters for batch_seq, whose 64-bit difference would not fit the int result.
int compare_txn_record(const void* left, const void* right) {
  const KavrinTxnRecord* a = static_cast<const KavrinTxnRecord*>(left);
  const KavrinTxnRecord* b = static_cast<const KavrinTxnRecord*>(right);
  if (a->batch_seq != b->batch_seq) return a->batch_seq < b->batch_seq ? -1 : 1;
  if (a->phase != b->phase) return a->phase < b->phase ? -1 : 1;
  if (a->status != b->status) return a->status < b->status ? -1 : 1;
  return 0;
}

// Two rows count as the same phase when transfer, sequence, phase, status and both accounts agree.
// Amount, timestamp and balances are not compared, so of two such rows only the first one is kept.
bool same_phase_record(const KavrinTxnRecord& a, const KavrinTxnRecord& b) {
  return memcmp(a.transfer_id, b.transfer_id, KAVRIN_TRANSFER_ID_BYTES) == 0 && a.batch_seq == b.batch_seq &&
         a.phase == b.phase && a.status == b.status && u128_equal(a.debit_account_id, b.debit_account_id) &&
         u128_equal(a.credit_account_id, b.credit_account_id);
}

// Fills list with target's phase records in seq order; false (list emptied) when a history page or an allocation
// failed.
bool collect_transfer_lifecycle(KavrinClientHandle* handle, const KavrinTxnRecord& target, TxnList* list) {
  KavrinTxnRecord* page = static_cast<KavrinTxnRecord*>(malloc(LIFECYCLE_PAGE_ROWS * sizeof(KavrinTxnRecord)));
  // ok carries any failure to the single cleanup below the loop, so the page buffer is freed in
  // one place whichever way the walk ends.
  bool ok = page != nullptr;
  // History is asked for by the full account key, so ledger and currency are taken from the target
  // along with the debit account id.
  KavrinAccountKey key{target.ledger, target.currency, target.debit_account_id};
  // The walk starts at the beginning of the account's history, not near the target, so its cost
  // grows with the rows that precede the transfer.
  uint64_t after_seq = 0;
  for (uint32_t pages = 0; ok && pages < LIFECYCLE_MAX_PAGES; pages++) {
    uint32_t count = 0;
    if (kavrin_get_history(handle, after_seq, LIFECYCLE_PAGE_ROWS, page, &count, key) != 0) {
      ok = false;
      break;
    }
    if (count == 0) break;
    // The highest sequence on the page becomes the next cursor. Taking the maximum avoids relying
    // on the order of rows within a page.
    uint64_t highest = after_seq;
    for (uint32_t i = 0; i < count && ok; i++) {
      if (page[i].batch_seq > highest) highest = page[i].batch_seq;
      if (memcmp(page[i].transfer_id, target.transfer_id, KAVRIN_TRANSFER_ID_BYTES) == 0)
        ok = txn_list_append(list, page[i]);
    }
    // A page that does not move the cursor forward ends the walk; otherwise the same page would be
    // requested again until the page limit.
    if (!ok || highest <= after_seq) break;
    // Stops once the walk has reached the target's own sequence and has a match. With target seq
    // 900, a page ending at 950 is the last one read if a match was found; with no match yet the
    // walk goes on.
    if (highest >= target.batch_seq && list->count > 0) break;
    after_seq = highest;
  }
  free(page);
  // The history may hold no match, or the page limit may end the walk first. The target then
  // stands in alone, so a true result means at least one row.
  if (ok && list->count == 0) ok = txn_list_append(list, target);
  if (!ok) {
    free(list->rows);
    // Clearing the pointer after the free is required: the list's destructor runs later and would
    // free the same block again.
    list->rows = nullptr;
    list->count = list->capacity = 0;
    return false;
  }
  // Sorting must come before the pass below, which compares a row only with the last one kept and
  // so finds duplicates only when they are neighbours.
  qsort(list->rows, list->count, sizeof(KavrinTxnRecord), compare_txn_record);
  uint32_t kept = 0;
  // Compacts in place; kept never passes i, so no unread row is overwritten. Sequences 5, 9, 5 of
  // otherwise equal rows sort to 5, 5, 9 and leave 5, 9 with kept at 2.
  for (uint32_t i = 0; i < list->count; i++) {
    if (kept > 0 && same_phase_record(list->rows[kept - 1], list->rows[i])) continue;
    list->rows[kept++] = list->rows[i];
  }
  list->count = kept;
  return true;
}

// The options of history, pending and rejected; 0, or 2 after the message.
struct PageArgs {
  // The id, ledger and currency fields are filled only for history. Their has_ flags are separate
  // because 0 is a value the user may give, so it cannot mean that the option was absent.
  KavrinU128 id = {0, 0};
  uint32_t ledger = 0;
  uint32_t currency = 0;
  uint32_t limit = DEFAULT_PAGE_LIMIT;
  uint64_t after_seq = 0;
  uint32_t after_index = 0;
  bool has_id = false;
  bool has_ledger = false;
  bool has_currency = false;
};

// unknown_format is used directly as a printf format, so it must be a literal with exactly one %s.
// An option given twice keeps its last value.
int parse_page_args(int argc, char** argv, bool account_options, const char* unknown_format, PageArgs* out) {
  for (int i = 0; i < argc; i++) {
    const char* option = argv[i];
    bool known = strcmp(option, "--limit") == 0 || strcmp(option, "--after-seq") == 0 ||
                 strcmp(option, "--after-index") == 0 || strcmp(option, "--min-batch-seq") == 0;
    // With account_options false these three names fall through to the unknown-option message, so
    // pending and rejected refuse them instead of silently ignoring a filter.
    bool account = account_options && (strcmp(option, "--id") == 0 || strcmp(option, "--ledger") == 0 ||
                                       strcmp(option, "--currency") == 0);
    if (!known && !account) {
      fprintf(stderr, unknown_format, option);
      return 2;
    }
    // The index is passed by address so that the helper can step over the value; otherwise the
    // next turn of the loop would take the value for an option.
    const char* value = take_option_value(argc, argv, &i);
    if (value == nullptr) return 2;
    bool ok = true;
    uint64_t ignored = 0;
    if (strcmp(option, "--id") == 0) {
      ok = parse_u128(value, &out->id) == 0;
      out->has_id = true;
    } else if (strcmp(option, "--ledger") == 0) {
      ok = parse_u32(value, &out->ledger) == 0;
      out->has_ledger = true;
    } else if (strcmp(option, "--currency") == 0) {
      ok = parse_u32(value, &out->currency) == 0;
      out->has_currency = true;
    } else if (strcmp(option, "--limit") == 0) {
      ok = parse_u32(value, &out->limit) == 0;
    } else if (strcmp(option, "--after-seq") == 0) {
      ok = parse_u64(value, &out->after_seq) == 0;
    } else if (strcmp(option, "--after-index") == 0) {
      ok = parse_u32(value, &out->after_index) == 0;
    } else {
      ok = parse_u64(value, &ignored) == 0;  // accepted for symmetry with balance; the lists ignore it
    }
    if (!ok) {
      bad_value(option, value);
      return 2;
    }
  }
  // A limit of 0 is raised to 1, so page_rows never yields an empty buffer.
  if (out->limit == 0) out->limit = 1;
  return 0;
}

// Rows a page of limit needs: the library never asks for more than one full page.
uint32_t page_rows(uint32_t limit) { return limit < KAVRIN_LIST_LIMIT_MAX ? limit : KAVRIN_LIST_LIMIT_MAX; }

// pending and rejected: one page of open reservations or recorded rejections.
int cmd_list_like(KavrinClientHandle* handle, int argc, char** argv, bool rejected) {
  // The rejected flag selects the library call, the heading and the error texts; parsing, row
  // layout and cleanup are common to both commands.
  PageArgs args;
  int code = parse_page_args(argc, argv, false, "unknown option: %s\n", &args);
  if (code != 0) return code;
  if (need_client(handle) != 0) return 3;
  uint32_t rows = page_rows(args.limit);
  KavrinTxnRecord* records = static_cast<KavrinTxnRecord*>(calloc(rows, sizeof(KavrinTxnRecord)));
  if (records == nullptr) {
    fprintf(stderr, "%s: out of memory\n", rejected ? "rejected" : "pending");
    return 1;
  }
  uint32_t count = 0;
  int rc = rejected ? kavrin_list_rejected_cursor(handle, args.after_seq, args.after_index, args.limit, records, &count)
                    : kavrin_list_pending_cursor(handle, args.after_seq, args.after_index, args.limit, records, &count);
  if (rc != 0) {
    free(records);
    print_client_error(rejected ? "rejected failed" : "pending failed", handle);
    return client_failure_code(handle);
  }
  // Printing is held to the buffer's size even if the reported count is larger.
  if (count > rows) count = rows;
  printf(rejected ? "\n  Rejected transfers — %u record(s):\n\n" : "\n  Pending reservations — %u record(s):\n\n",
         count);
  AccountArray accounts;
  if (load_all_accounts(handle, &accounts) != 0) {
    // Only the currency column depends on the list; without it every row shows "?".
    free(accounts.rows);
    // The reset drops the pointer just freed, so the row loop sees an empty list and the final
    // free does not release the block twice.
    accounts = AccountArray();
  }
  for (uint32_t i = 0; i < count; i++) {
    const KavrinTxnRecord& r = records[i];
    char currency_text[16] = "?";
    const KavrinAccountRecord* debit_row = nullptr;
    const KavrinAccountRecord* credit_row = nullptr;
    for (uint32_t a = 0; a < accounts.count; a++) {
      if (debit_row == nullptr && u128_equal(accounts.rows[a].account_id, r.debit_account_id))
        debit_row = &accounts.rows[a];
      if (credit_row == nullptr && u128_equal(accounts.rows[a].account_id, r.credit_account_id))
        credit_row = &accounts.rows[a];
    }
    const KavrinAccountRecord* labelled = debit_row != nullptr ? debit_row : credit_row;
    if (labelled != nullptr) snprintf(currency_text, sizeof(currency_text), "%u", account_row_currency(*labelled));
    // 40 bytes fit any 128-bit id in decimal: the largest has 39 digits, plus the terminating
    // zero.
    char debit_text[40], credit_text[40], id_text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
    u128_to_dec(r.debit_account_id, debit_text);
    u128_to_dec(r.credit_account_id, credit_text);
    transfer_id_to_string(r.transfer_id, id_text);
    printf("  [%3u] %12" PRId64
           "  txn_id=%-20s status=%-24s source_id=%-4u currency=%-6s dr=%-12s cr=%-12s "
           "seq=%" PRIu64 " transfer_id=%s\n",
           i + 1, r.amount, r.txn_id, kavrin_status_name(r.status), r.source_id, currency_text, debit_text, credit_text,
           r.batch_seq, id_text);
  }
  printf("\n");
  free(accounts.rows);
  free(records);
  return 0;
}

}  // namespace

// The presence of --source chooses the lookup: with it the transaction is found by source, ledger,
// currency and txn, without it by transfer id. Both paths fill the same record, and the code after
// them does not depend on which was used.
int cmd_get(KavrinClientHandle* handle, int argc, char** argv) {
  PhaseTarget target;
  int code = parse_phase_target(argc, argv, &target);
  if (code != 0) return code;
  // The target parser is shared with the settle commands and collects a positional argument, so
  // get has to refuse it here.
  if (target.has_positional) {
    fprintf(stderr, "get does not accept positional transfer_id; use --transfer-id\n");
    return 2;
  }
  const char* by_key_usage = "get by key requires --source --ledger --txn --currency\n";
  KavrinTxnRecord record;
  memset(&record, 0, sizeof(record));
  int rc = 0;
  if (!target.has_source) {
    // Key options without --source are an incomplete key, so --txn with --ledger alone gets the
    // by-key message rather than a request for a transfer id.
    if (target.has_txn || target.has_ledger || target.has_currency) {
      fputs(by_key_usage, stderr);
      return 2;
    }
    uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
    // The id is parsed before need_client, so malformed text ends with code 2 without a
    // connection. A missing id and a malformed one share this message.
    if (!target.has_transfer_id || parse_transfer_id_public(target.transfer_id.c_str(), id) != 0) {
      fprintf(stderr, "get requires --transfer-id or --source/--txn/--currency\n");
      return 2;
    }
    if (need_client(handle) != 0) return 3;
    rc = kavrin_get_transaction(handle, id, &record);
  } else {
    // txn is tested by its text, so an empty --txn counts as missing, while ledger and currency
    // are tested by flag, so an explicit 0 is accepted.
    if (target.txn.empty() || !target.has_ledger || !target.has_currency) {
      fputs(by_key_usage, stderr);
      return 2;
    }
    if (!target.transfer_id.empty()) {
      fprintf(stderr, "provide either --transfer-id or --source/--ledger/--txn/--currency, not both\n");
      return 2;
    }
    if (need_client(handle) != 0) return 3;
    rc = kavrin_get_transaction_by_key(handle, target.source, target.ledger, target.currency, target.txn.c_str(),
                                       &record);
  }
  if (rc != 0) {
    print_client_error("get failed", handle);
    return client_failure_code(handle);
  }
  TxnList lifecycle;
  // The result is only remembered here: the main record is printed first in either case, and a
  // failed walk adds a warning on standard error while the exit code stays 0.
  bool lifecycle_ok = collect_transfer_lifecycle(handle, record, &lifecycle);

  char id_text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES], debit_text[40], credit_text[40], time_text[TIME_TEXT_BYTES];
  transfer_id_to_string(record.transfer_id, id_text);
  u128_to_dec(record.debit_account_id, debit_text);
  u128_to_dec(record.credit_account_id, credit_text);
  format_hlc(record.timestamp, time_text);
  BalanceAfter debit =
      balance_after(record.debit_credits_posted, record.debit_debits_posted, record.debit_available_after);
  BalanceAfter credit =
      balance_after(record.credit_credits_posted, record.credit_debits_posted, record.credit_available_after);
  printf("\n  Transaction %s:\n", id_text);
  printf("    txn_id:    %s\n", record.txn_id);
  printf("    amount:    %" PRId64 "\n", record.amount);
  printf("    phase:     %s\n", transfer_phase_name(record.phase));
  printf("    status:    %s\n", kavrin_status_name(record.status));
  printf("    ledger:    %u\n", record.ledger);
  printf("    source_id: %u\n", record.source_id);
  printf("    batch_seq: %" PRIu64 "\n", record.batch_seq);
  printf("    timestamp: %s\n", time_text);
  printf("    debit  id: %s\n", debit_text);
  printf("    credit id: %s\n", credit_text);
  printf("    debit  balance after: posted=%" PRId64 " pending=%" PRId64 " available=%" PRId64 "\n", debit.posted,
         debit.pending, debit.available);
  printf("    credit balance after: posted=%" PRId64 " pending=%" PRId64 " available=%" PRId64 "\n", credit.posted,
         credit.pending, credit.available);
  if (!lifecycle_ok) {
    fprintf(stderr, "warning: lifecycle lookup unavailable; showing latest record only\n");
  } else if (lifecycle.count >= 2) {
    printf("\n  Lifecycle (%u phase record(s)):\n", lifecycle.count);
    for (uint32_t i = 0; i < lifecycle.count; i++) {
      const KavrinTxnRecord& r = lifecycle.rows[i];
      // The text buffers of the main record are reused for each phase, which is possible because
      // that record has already been printed.
      format_hlc(r.timestamp, time_text);
      u128_to_dec(r.debit_account_id, debit_text);
      u128_to_dec(r.credit_account_id, credit_text);
      BalanceAfter d = balance_after(r.debit_credits_posted, r.debit_debits_posted, r.debit_available_after);
      BalanceAfter c = balance_after(r.credit_credits_posted, r.credit_debits_posted, r.credit_available_after);
      printf("    [%u] phase=%-8s status=%-24s seq=%" PRIu64 "\n", i + 1, transfer_phase_name(r.phase),
             kavrin_status_name(r.status), r.batch_seq);
      printf("        timestamp: %s\n", time_text);
      printf("        debit  id=%s posted=%" PRId64 " pending=%" PRId64 " available=%" PRId64 "\n", debit_text,
             d.posted, d.pending, d.available);
      printf("        credit id=%s posted=%" PRId64 " pending=%" PRId64 " available=%" PRId64 "\n", credit_text,
             c.posted, c.pending, c.available);
    }
  }
  printf("\n");
  return 0;
}

int cmd_history(KavrinClientHandle* handle, int argc, char** argv) {
  PageArgs args;
  int code = parse_page_args(argc, argv, true, "unknown option for history: %s\n", &args);
  if (code != 0) return code;
  // The check uses the flags and not the values, so ledger 0 or currency 0 passes when it was
  // given explicitly.
  if (!args.has_id || !args.has_ledger || !args.has_currency) {
    fprintf(stderr, "history requires --id, --ledger and --currency (an account is named by (ledger, currency, id))\n");
    return 2;
  }
  if (need_client(handle) != 0) return 3;
  uint32_t rows = page_rows(args.limit);
  KavrinTxnRecord* records = static_cast<KavrinTxnRecord*>(calloc(rows, sizeof(KavrinTxnRecord)));
  if (records == nullptr) {
    fprintf(stderr, "history: out of memory\n");
    return 1;
  }
  uint32_t count = 0;
  KavrinAccountKey key{args.ledger, args.currency, args.id};
  if (kavrin_get_history_ex(handle, args.after_seq, args.after_index, args.limit, records, &count, key) != 0) {
    free(records);
    print_client_error("history failed", handle);
    return client_failure_code(handle);
  }
  if (count > rows) count = rows;
  char account_text[40];
  u128_to_dec(args.id, account_text);
  printf("\n  Account %s — %u transaction(s):\n\n", account_text, count);
  for (uint32_t i = 0; i < count; i++) {
    const KavrinTxnRecord& r = records[i];
    char id_text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
    transfer_id_to_string(r.transfer_id, id_text);
    // The row is marked DR when the requested id is on the debit side and CR otherwise; a row with
    // the id on both sides would show DR.
    printf("  [%3u] %-2s %12" PRId64 "  txn=%-20s phase=%-8s status=%-24s seq=%" PRIu64 " transfer_id=%s\n", i + 1,
           u128_equal(r.debit_account_id, args.id) ? "DR" : "CR", r.amount, r.txn_id, transfer_phase_name(r.phase),
           kavrin_status_name(r.status), r.batch_seq, id_text);
  }
  printf("\n");
  free(records);
  return 0;
}

int cmd_pending(KavrinClientHandle* handle, int argc, char** argv) { return cmd_list_like(handle, argc, argv, false); }

int cmd_rejected(KavrinClientHandle* handle, int argc, char** argv) { return cmd_list_like(handle, argc, argv, true); }

int cmd_balance(KavrinClientHandle* handle, int argc, char** argv) {
  KavrinAccountKey key{0, 0, {0, 0}};
  uint64_t min_batch_seq = 0;
  bool has_id = false, has_ledger = false, has_currency = false, scaled = false;
  for (int i = 0; i < argc; i++) {
    const char* option = argv[i];
    // --scaled takes no value and must be handled before take_option_value. In --scaled --id 7 it
    // would otherwise use up --id as its value.
    if (strcmp(option, "--scaled") == 0) {
      scaled = true;
      continue;
    }
    if (strcmp(option, "--id") != 0 && strcmp(option, "--ledger") != 0 && strcmp(option, "--currency") != 0 &&
        strcmp(option, "--min-batch-seq") != 0) {
      fprintf(stderr, "unknown option for balance: %s\n", option);
      return 2;
    }
    const char* value = take_option_value(argc, argv, &i);
    if (value == nullptr) return 2;
    bool ok = true;
    if (strcmp(option, "--id") == 0) {
      ok = parse_u128(value, &key.account_id) == 0;
      has_id = true;
    } else if (strcmp(option, "--ledger") == 0) {
      ok = parse_u32(value, &key.ledger) == 0;
      has_ledger = true;
    } else if (strcmp(option, "--currency") == 0) {
      ok = parse_u32(value, &key.currency) == 0;
      has_currency = true;
    } else {
      ok = parse_u64(value, &min_batch_seq) == 0;
    }
    if (!ok) {
      bad_value(option, value);
      return 2;
    }
  }
  if (!has_id || !has_ledger || !has_currency) {
    fprintf(stderr, "balance requires --id, --ledger and --currency (an account is named by (ledger, currency, id))\n");
    return 2;
  }
  if (need_client(handle) != 0) return 3;
  KavrinBalance reply;
  memset(&reply, 0, sizeof(reply));
  if (kavrin_get_balance_min_seq(handle, min_batch_seq, &reply, key) != 0) {
    print_client_error("balance failed", handle);
    return client_failure_code(handle);
  }
  // A scale that cannot be read leaves the figures in minor units rather than failing the read.
  uint32_t scale = scaled && key.currency != 0 ? lookup_currency_scale_ex(handle, key.currency, nullptr) : 0;
  char account_text[40];
  u128_to_dec(key.account_id, account_text);
  // One buffer serves all the figures, so each must be printed before the next is formatted.
  char text[64];
  printf("\n  Account %s:\n", account_text);
  format_scaled_amount(reply.posted_balance, scale, text);
  printf("\n  posted balance:    %16s\n", text);
  format_scaled_amount(reply.available_balance, scale, text);
  printf("  available balance: %16s\n", text);
  format_scaled_amount(reply.credits_posted, scale, text);
  printf("  credits posted:    %16s\n", text);
  format_scaled_amount(reply.debits_posted, scale, text);
  printf("  debits posted:     %16s\n", text);
  // The pending lines appear as a pair: if either figure is nonzero both are printed, so a 0
  // beside a nonzero one is visible.
  if (reply.credits_pending != 0 || reply.debits_pending != 0) {
    format_scaled_amount(reply.credits_pending, scale, text);
    printf("  credits pending:   %16s\n", text);
    format_scaled_amount(reply.debits_pending, scale, text);
    printf("  debits pending:    %16s\n", text);
  }
  printf("\n");
  return 0;
}

// Takes no currency: the library returns one row for each currency the id holds in the ledger.
// Amounts are printed as the stored integers, with no scale lookup.
int cmd_balances(KavrinClientHandle* handle, int argc, char** argv) {
  KavrinU128 id = {0, 0};
  uint32_t ledger = 0;
  bool has_id = false, has_ledger = false;
  for (int i = 0; i < argc; i++) {
    const char* option = argv[i];
    if (strcmp(option, "--id") != 0 && strcmp(option, "--ledger") != 0) {
      fprintf(stderr, "unknown option for balances: %s\n", option);
      return 2;
    }
    const char* value = take_option_value(argc, argv, &i);
    if (value == nullptr) return 2;
    // Only two names pass the check above, so whatever is not --id must be --ledger.
    bool ok = strcmp(option, "--id") == 0 ? parse_u128(value, &id) == 0 : parse_u32(value, &ledger) == 0;
    if (!ok) {
      bad_value(option, value);
      return 2;
    }
    (strcmp(option, "--id") == 0 ? has_id : has_ledger) = true;
  }
  if (!has_id || !has_ledger) {
    fprintf(stderr, "balances requires --id and --ledger\n");
    return 2;
  }
  if (need_client(handle) != 0) return 3;
  // The buffer has a fixed size and the command offers no cursor, so one run shows at most 256
  // currencies.
  KavrinBalanceRow* rows = static_cast<KavrinBalanceRow*>(calloc(BALANCE_ROWS_MAX, sizeof(KavrinBalanceRow)));
  if (rows == nullptr) {
    fprintf(stderr, "balances: out of memory\n");
    return 1;
  }
  uint32_t count = 0;
  if (kavrin_list_account_balances(handle, ledger, id.high, id.low, rows, BALANCE_ROWS_MAX, &count) != 0) {
    free(rows);
    print_client_error("balances failed", handle);
    return client_failure_code(handle);
  }
  if (count > BALANCE_ROWS_MAX) count = BALANCE_ROWS_MAX;
  char account_text[40];
  u128_to_dec(id, account_text);
  printf("\n  Account %s in ledger %u — %u currenc%s:\n", account_text, ledger, count, count == 1 ? "y" : "ies");
  for (uint32_t i = 0; i < count; i++) {
    const KavrinBalanceRow& row = rows[i];
    const KavrinBalance& b = row.balance;
    // The tier is widened explicitly to match its %u, and the INACTIVE suffix is an empty string
    // for rows without that flag.
    printf("    currency %-6u tier %-3u posted=%" PRId64 " available=%" PRId64 " credits_posted=%" PRId64
           " debits_posted=%" PRId64 " credits_pending=%" PRId64 " debits_pending=%" PRId64 "%s\n",
           row.currency, unsigned(row.tier), b.posted_balance, b.available_balance, b.credits_posted, b.debits_posted,
           b.credits_pending, b.debits_pending, (row.flags & BALANCE_ROW_INACTIVE) != 0 ? " INACTIVE" : "");
  }
  printf("\n");
  free(rows);
  return 0;
}

}  // namespace obrictl
