// obrictl's write commands: create-account, seed, transfer, reserve, the tiered forms and the four settling words.
// Invariant: every usage error (missing or malformed option, over-long --txn, by-key settle without a ledger) is
// found before the shared handle connects, and nothing is sent when the accounts' ledger or currency disagree.
// Called by obrictl's dispatch with the arguments after the command word; get shares parse_phase_target.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_transfer_cmds.h"
#include "programs/obrictl/obrictl_values.h"

namespace obrictl {

namespace {

// These values are compared with the status in a result and with kavrin_client_last_status. They
// only choose a mark or an extra explanation; the exit code of a failed request comes from
// client_failure_code instead.
constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_OK_DUPLICATE = 1;
constexpr int32_t STATUS_ERR_TIER = 3;
constexpr int32_t STATUS_ERR_CURRENCY_MISMATCH = 5;
constexpr int32_t STATUS_ERR_UNKNOWN_LEDGER = 15;

// Both bits also appear as plain numbers in the SWITCHES table of cmd_create_account (1 for
// --debit-normal, 4 for --control), so a change here has to be made there too.
constexpr uint16_t ACCOUNT_FLAG_DEBIT_NORMAL = 1;
constexpr uint16_t ACCOUNT_FLAG_CONTROL = 4;
constexpr int64_t DEFAULT_LIMIT_HIGH = 1000000000000000LL;
// This is the largest int64_t, and the lower bound is written as its negation, so the range is
// symmetric and the negation cannot overflow.
constexpr int64_t CONTROL_LIMIT = 9223372036854775807LL;  // a control account may go as far as it needs either way

// One flag value per kind of request: seed sends 1 and plain transfer and reserve send 0. The
// tiered pair share bit 8, and tiered-transfer adds bit 4 (8 + 4 = 12).
constexpr uint8_t SEED_TRANSFER_FLAGS = 1;
constexpr uint8_t TIERED_TRANSFER_FLAGS = 12;
constexpr uint8_t TIERED_RESERVE_FLAGS = 8;
// Sizes the per-account arrays in TransferArgs. The tiered commands use all four slots, the others
// two; a command with more account options needs this raised first, because the slots are indexed
// without a further bound check.
constexpr uint32_t MAX_TRANSFER_ACCOUNTS = 4;
constexpr uint32_t AMOUNT_MESSAGE_BYTES = 256;

// The derived seed transaction id of this run; kept so the printed hints name what was sent.
char auto_txn[KAVRIN_TXN_ID_MAX + 1];

// Used by seed, transfer, reserve and the plain settling commands, after the client call has
// returned 0. The mark and name come from result.status, so a request answered as a duplicate
// shows ↺ here rather than ✓.
void print_transfer_result(const KavrinTransferResult& result) {
  char id_text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
  transfer_id_to_string(result.transfer_id, id_text);
  printf("\n  %s %s   phase: %s\n", transfer_status_mark(result.status), kavrin_status_name(result.status),
         transfer_phase_name(result.phase));
  printf("    batch_seq: %" PRIu64 "\n", result.batch_seq);
  printf("    transfer_id: %s\n", id_text);
  printf("    debit  account — posted: %14" PRId64 "   available: %14" PRId64 "\n", result.debit_posted,
         result.debit_available);
  printf("    credit account — posted: %14" PRId64 "   available: %14" PRId64 "\n", result.credit_posted,
         result.credit_available);
}

// The tiered counterpart of print_transfer_result: the same heading, then four balance pairs,
// because a tiered transfer touches two positions and two settlements.
void print_tiered_result(const KavrinTieredResult& result) {
  char id_text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
  transfer_id_to_string(result.transfer_id, id_text);
  printf("\n  %s %s   phase: %s\n", transfer_status_mark(result.status), kavrin_status_name(result.status),
         transfer_phase_name(result.phase));
  printf("    batch_seq: %" PRIu64 "\n", result.batch_seq);
  printf("    transfer_id: %s\n", id_text);
  printf("    position debit  — posted: %14" PRId64 "   available: %14" PRId64 "\n", result.debit_position_posted,
         result.debit_position_available);
  printf("    position credit — posted: %14" PRId64 "   available: %14" PRId64 "\n", result.credit_position_posted,
         result.credit_position_available);
  printf("    settlement debit  — posted: %14" PRId64 "   available: %14" PRId64 "\n", result.debit_settlement_posted,
         result.debit_settlement_available);
  printf("    settlement credit — posted: %14" PRId64 "   available: %14" PRId64 "\n", result.credit_settlement_posted,
         result.credit_settlement_available);
}

// The id hint is printed every time; the key hint needs key_known and a non-empty txn. A settle by
// transfer id passes false, since it was never told the source, ledger and txn and would print a
// command that finds nothing.
void print_get_hints(const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES], bool key_known, uint32_t source,
                     uint32_t ledger, const char* txn, uint32_t currency) {
  char id_text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
  transfer_id_to_string(transfer_id, id_text);
  printf("  → Get by transfer_id: %s get --transfer-id %s\n", g_prog.c_str(), id_text);
  if (key_known && txn != nullptr && txn[0] != '\0')
    printf("  → Get by key:         %s get --source %u --ledger %u --txn %s --currency %u\n", g_prog.c_str(), source,
           ledger, txn, currency);
}

// The ledger and currency a transfer over these accounts runs in; 0, or the exit code after the message.
int infer_ledger_currency(KavrinClientHandle* handle, const KavrinU128* accounts, uint32_t count, bool ledger_given,
                          uint32_t* ledger, bool currency_given, uint32_t* currency, const char* command_name) {
  // With both values given there is nothing to infer, so the account list is not loaded. The
  // not-found, mixed-set and mismatch messages below can therefore appear only when at least one
  // of the two was left out.
  if (ledger_given && currency_given) return 0;
  AccountArray all;
  if (load_all_accounts(handle, &all) != 0) {
    char reason[320];
    describe_client_error(handle, reason);
    fprintf(stderr, "failed to load accounts for %s: %s\n", command_name, reason);
    free(all.rows);
    return client_failure_code(handle);
  }
  uint32_t found_ledger = 0, found_currency = 0;
  int code = 0;
  // The first account sets the expected ledger and currency and each later one must match it.
  // Accounts in ledgers 7, 7, 9 stop at the third with the multiple-ledgers message. The loop ends
  // at the first error because code becomes non-zero, so one message is printed.
  for (uint32_t a = 0; a < count && code == 0; a++) {
    const KavrinAccountRecord* row = nullptr;
    for (uint32_t r = 0; r < all.count; r++) {
      if (u128_equal(all.rows[r].account_id, accounts[a])) {
        row = &all.rows[r];
        break;
      }
    }
    if (row == nullptr) {
      char id_text[40];
      u128_to_dec(accounts[a], id_text);
      fprintf(stderr, "%s: account %s not found\n", command_name, id_text);
      code = 1;
    } else if (a == 0) {
      // The values are copied out of the row, so they stay valid after all.rows is freed below.
      found_ledger = account_row_ledger(*row);
      found_currency = account_row_currency(*row);
    } else if (account_row_ledger(*row) != found_ledger) {
      fprintf(stderr, "%s: account set spans multiple ledgers\n", command_name);
      code = 1;
    } else if (account_row_currency(*row) != found_currency) {
      fprintf(stderr, "%s: account set spans multiple currencies\n", command_name);
      code = 1;
    }
  }
  // Freed before code is examined, so the success path and the account errors share this one
  // release; the load failure above has its own.
  free(all.rows);
  if (code != 0) return code;
  // A value given on its own is still checked against the accounts. With --ledger 7 and accounts
  // in ledger 9 the command ends with 1 and nothing is sent; only a matching value reaches the
  // assignments below.
  if (ledger_given && *ledger != found_ledger) {
    fprintf(stderr, "%s: ledger mismatch (arg=%u, accounts=%u)\n", command_name, *ledger, found_ledger);
    return 1;
  }
  if (currency_given && *currency != found_currency) {
    fprintf(stderr, "%s: currency mismatch (arg=%u, accounts=%u)\n", command_name, *currency, found_currency);
    return 1;
  }
  *ledger = found_ledger;
  *currency = found_currency;
  return 0;
}

// Refuses amount text that no currency scale could read, so such a usage error never needs a connection.
bool amount_text_well_formed(const char* text) {
  // The currency, and so its scale, is not known until the accounts are loaded. The widest scale
  // is tried here and only text that is invalid even then is refused; other problems, such as too
  // many decimals for the actual currency, are left to resolve_amount.
  if (kavrin_amount_parse(text, KAVRIN_AMOUNT_SCALE_MAX, nullptr) != KAVRIN_AMOUNT_INVALID) return true;
  char message[AMOUNT_MESSAGE_BYTES];
  int64_t ignored = 0;
  // Called only for its message; the converted value goes to ignored.
  kavrin_amount_decimal_to_int(text, KAVRIN_AMOUNT_SCALE_MAX, &ignored, message, sizeof(message));
  fprintf(stderr, "  ✗ %s\n", message);
  return false;
}

// The amount text in minor units of the currency; 0, or the exit code after the message.
int resolve_amount(KavrinClientHandle* handle, uint32_t currency, const char* text, int64_t* minor) {
  uint32_t scale = 0;
  // Currency 0 skips the lookup and keeps scale 0, so the amount is then read as a whole number of
  // minor units.
  if (currency != 0) {
    int lookup_failed = 0;
    scale = lookup_currency_scale_ex(handle, currency, &lookup_failed);
    if (lookup_failed != 0) {
      print_client_error("cannot read the currency's scale", handle);
      return client_failure_code(handle);
    }
  }
  char message[AMOUNT_MESSAGE_BYTES];
  if (kavrin_amount_decimal_to_int(text, scale, minor, message, sizeof(message)) != 0) {
    fprintf(stderr, "  ✗ %s\n", message);
    return 2;
  }
  return 0;
}

// The options every money-moving command takes; which account options it has depends on the command.
struct TransferArgs {
  KavrinU128 accounts[MAX_TRANSFER_ACCOUNTS] = {};
  bool has_account[MAX_TRANSFER_ACCOUNTS] = {};
  const char* amount = nullptr;
  const char* txn = nullptr;
  uint32_t source = 0;
  uint32_t ledger = 0;
  uint32_t currency = 0;
  // These tell an option that was given from one left at its default. For ledger and currency that
  // decides whether infer_ledger_currency checks the value or fills it in.
  bool has_source = false;
  bool has_ledger = false;
  bool has_currency = false;

  // count must not exceed MAX_TRANSFER_ACCOUNTS.
  bool all_accounts(uint32_t count) const {
    for (uint32_t i = 0; i < count; i++) {
      if (!has_account[i]) return false;
    }
    return true;
  }
};

// Stores the value of --source, --ledger or --currency in the matching field of args; false after the message.
template <typename Args>
bool set_key_number(Args* args, const char* option, const char* value) {
  uint32_t parsed = 0;
  if (parse_u32(value, &parsed) != 0) {
    bad_value(option, value);
    return false;
  }
  // The field and its has_ flag are set only after the number has parsed, so a bad value leaves
  // args as it was.
  if (strcmp(option, "--source") == 0) {
    args->source = parsed;
    args->has_source = true;
  } else if (strcmp(option, "--ledger") == 0) {
    args->ledger = parsed;
    args->has_ledger = true;
  } else {
    args->currency = parsed;
    args->has_currency = true;
  }
  return true;
}

// Reads the options left to right (a repeat keeps the last value); 0, or 2 after the message. An over-long --txn
// is refused here, so two ids can never be sent as one idempotency key.
int parse_transfer_args(int argc, char** argv, const char* const* account_options, uint32_t account_count,
                        const char* unknown_format, TransferArgs* out) {
  for (int i = 0; i < argc; i++) {
    const char* option = argv[i];
    // account_count doubles as the mark for "not an account option", since valid slots run from 0
    // to account_count - 1.
    uint32_t account_slot = account_count;
    for (uint32_t a = 0; a < account_count; a++) {
      if (strcmp(option, account_options[a]) == 0) account_slot = a;
    }
    bool is_u32 =
        strcmp(option, "--source") == 0 || strcmp(option, "--ledger") == 0 || strcmp(option, "--currency") == 0;
    bool is_text = strcmp(option, "--amount") == 0 || strcmp(option, "--txn") == 0;
    // Unknown options are refused before a value is taken, so a mistyped option is named itself
    // instead of being reported as lacking a value.
    if (account_slot == account_count && !is_u32 && !is_text) {
      fprintf(stderr, unknown_format, option);
      return 2;
    }
    // The index is passed by address so that the helper can step over the value it consumes;
    // otherwise the loop would read that value as the next option.
    const char* value = take_option_value(argc, argv, &i);
    if (value == nullptr) return 2;
    if (account_slot < account_count) {
      if (parse_u128(value, &out->accounts[account_slot]) != 0) {
        bad_value(option, value);
        return 2;
      }
      out->has_account[account_slot] = true;
    } else if (is_u32) {
      if (!set_key_number(out, option, value)) return 2;
    } else if (strcmp(option, "--amount") == 0) {
      out->amount = value;
    } else {
      out->txn = value;
    }
  }
  // Checked after the loop, so when --txn is repeated only the last value, the one that would be
  // sent, has to pass. A missing --txn is not an error here: seed derives one and prepare_transfer
  // refuses it.
  if (out->txn != nullptr && !check_txn_arg("--txn", out->txn)) return 2;
  return 0;
}

enum PhaseKind { PHASE_KIND_COMMIT, PHASE_KIND_ROLLBACK, PHASE_KIND_TIERED_COMMIT, PHASE_KIND_TIERED_ROLLBACK };

// The default branch stands for PHASE_KIND_TIERED_ROLLBACK, so a new kind needs its own case or it
// will be reported as a failed tiered rollback.
const char* phase_kind_failure(PhaseKind kind) {
  switch (kind) {
    case PHASE_KIND_COMMIT:
      return "commit failed";
    case PHASE_KIND_ROLLBACK:
      return "rollback failed";
    case PHASE_KIND_TIERED_COMMIT:
      return "tiered-commit failed";
    default:
      return "tiered-rollback failed";
  }
}

// The one currency the accounts of ledger are kept in; 0, or the exit code after the message.
int currency_of_ledger(KavrinClientHandle* handle, uint32_t ledger, uint32_t* currency) {
  AccountArray all;
  if (load_all_accounts(handle, &all) != 0) {
    char reason[320];
    describe_client_error(handle, reason);
    fprintf(stderr, "failed to load accounts for %s: %s\n", "phase-change", reason);
    free(all.rows);
    return client_failure_code(handle);
  }
  bool found = false, mixed = false;
  uint32_t seen = 0;
  for (uint32_t r = 0; r < all.count; r++) {
    if (account_row_ledger(all.rows[r]) != ledger) continue;
    // Comparing each row with the previous matching one is enough, since a set with two currencies
    // must have a neighbouring pair that differs: 840, 978, 840 is caught at the second row. found
    // keeps the first row from being compared with the initial 0.
    if (found && account_row_currency(all.rows[r]) != seen) mixed = true;
    seen = account_row_currency(all.rows[r]);
    found = true;
  }
  free(all.rows);
  if (mixed) {
    fprintf(stderr, "%s: ledger %u spans multiple currencies; pass --currency explicitly\n", "phase-change", ledger);
    return 1;
  }
  if (!found) {
    fprintf(stderr, "%s: no accounts found for ledger %u; pass --currency explicitly\n", "phase-change", ledger);
    return 1;
  }
  *currency = seen;
  return 0;
}

// The shared body of commit, rollback and their tiered forms. The target is named either by key or
// by transfer id; each path finishes its argument checks (exit 2) before need_client (exit 3).
// kind then picks one of eight client calls, and both paths meet again at the rc check.
int cmd_phase_change(KavrinClientHandle* handle, int argc, char** argv, PhaseKind kind) {
  PhaseTarget target;
  int code = parse_phase_target(argc, argv, &target);
  if (code != 0) return code;
  bool tiered = kind == PHASE_KIND_TIERED_COMMIT || kind == PHASE_KIND_TIERED_ROLLBACK;
  bool commit = kind == PHASE_KIND_COMMIT || kind == PHASE_KIND_TIERED_COMMIT;
  KavrinTransferResult plain;
  // Both results are zeroed, but only the one matching tiered is passed to the client and printed.
  KavrinTieredResult tiered_result;
  memset(&plain, 0, sizeof(plain));
  memset(&tiered_result, 0, sizeof(tiered_result));
  // A source together with a non-empty txn selects the key path, even if a transfer id was given
  // as well. Either one alone does not: --txn without --source falls through to the id path, and
  // ends there with the invalid transfer_id message unless an id is also present.
  bool by_key = target.has_source && !target.txn.empty();
  int rc = 0;
  if (by_key) {
    // No transfer lives in ledger 0, so a key without its ledger could only ever miss.
    if (!target.has_ledger) {
      fprintf(stderr,
              "when using --source/--txn, provide --ledger (and --currency, or it is inferred from the ledger's "
              "accounts)\n");
      return 2;
    }
    if (need_client(handle) != 0) return 3;
    if (!target.has_currency) {
      // The inferred currency is stored in target itself, so the request and the by-key hint
      // printed at the end use the same value.
      code = currency_of_ledger(handle, target.ledger, &target.currency);
      if (code != 0) return code;
    }
    const char* txn = target.txn.c_str();
    if (tiered) {
      rc = commit
               ? kavrin_tiered_commit_by_key(handle, target.source, target.ledger, target.currency, txn, &tiered_result)
               : kavrin_tiered_rollback_by_key(handle, target.source, target.ledger, target.currency, txn,
                                               &tiered_result);
    } else {
      rc = commit ? kavrin_commit_by_key(handle, target.source, target.ledger, target.currency, txn, &plain)
                  : kavrin_rollback_by_key(handle, target.source, target.ledger, target.currency, txn, &plain);
    }
  } else {
    // --transfer-id takes precedence over a bare argument when both are present.
    const std::string& text = target.has_transfer_id ? target.transfer_id : target.positional;
    uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
    // Parsed into binary before connecting, so a mistyped id costs no connection. The first half
    // of the test separates "no id at all" from a bad one, though both give the same message,
    // which names the text form that use_iso20022_ref_size selects.
    if ((!target.has_transfer_id && !target.has_positional) || parse_transfer_id_public(text.c_str(), id) != 0) {
      fprintf(stderr, "invalid transfer_id; expected %s\n", use_iso20022_ref_size() ? "35-char Base62" : "64-char hex");
      return 2;
    }
    if (need_client(handle) != 0) return 3;
    if (tiered) {
      rc = commit ? kavrin_tiered_commit(handle, id, &tiered_result)
                  : kavrin_tiered_rollback(handle, id, &tiered_result);
    } else {
      rc = commit ? kavrin_commit(handle, id, &plain) : kavrin_rollback(handle, id, &plain);
    }
  }
  if (rc != 0) {
    print_client_error(phase_kind_failure(kind), handle);
    return client_failure_code(handle);
  }
  if (tiered) {
    print_tiered_result(tiered_result);
  } else {
    print_transfer_result(plain);
  }
  // by_key is passed as key_known, so the key hint appears only when the user supplied the key.
  print_get_hints(tiered ? tiered_result.transfer_id : plain.transfer_id, by_key, target.source, target.ledger,
                  target.txn.c_str(), target.currency);
  printf("\n");
  return 0;
}

// What every transfer command does before its request: parse and check the arguments, connect, infer the ledger
// and currency from the accounts, convert the amount. 0, or the exit code.
int prepare_transfer(KavrinClientHandle* handle, int argc, char** argv, const char* const* account_options,
                     uint32_t account_count, const char* word, const char* requirement, TransferArgs* args,
                     int64_t* amount) {
  // The default source is set before parsing so that --source can override it. seed does not go
  // through this function and defaults to 0.
  args->source = 1;
  int code = parse_transfer_args(argc, argv, account_options, account_count, "unknown option: %s\n", args);
  if (code != 0) return code;
  if (!args->all_accounts(account_count) || args->amount == nullptr || args->txn == nullptr) {
    fprintf(stderr, "%s requires %s\n", word, requirement);
    return 2;
  }
  if (!amount_text_well_formed(args->amount)) return 2;
  if (need_client(handle) != 0) return 3;
  code = infer_ledger_currency(handle, args->accounts, account_count, args->has_ledger, &args->ledger,
                               args->has_currency, &args->currency, word);
  if (code != 0) return code;
  return resolve_amount(handle, args->currency, args->amount, amount);
}

// transfer and reserve: one plain transfer between two accounts.
int cmd_transfer_like(KavrinClientHandle* handle, int argc, char** argv, bool reserve) {
  static const char* const ACCOUNT_OPTIONS[] = {"--from", "--to"};
  TransferArgs args;
  KavrinTransfer request;
  memset(&request, 0, sizeof(request));
  int code = prepare_transfer(handle, argc, argv, ACCOUNT_OPTIONS, 2, reserve ? "reserve" : "transfer",
                              "--from --to --amount --txn", &args, &request.amount);
  if (code != 0) return code;
  request.source_id = args.source;
  request.ledger_id = args.ledger;
  request.currency = args.currency;
  // Slot 0 is --from and slot 1 is --to, so the source of the money is the debit side. Reordering
  // ACCOUNT_OPTIONS would swap the direction of every transfer.
  request.debit_account_id = args.accounts[0];
  request.credit_account_id = args.accounts[1];
  request.flags = 0;
  fill_txn_id(request.txn_id, args.txn);
  KavrinTransferResult result;
  memset(&result, 0, sizeof(result));
  int rc = reserve ? kavrin_reserve(handle, &request, &result) : kavrin_transfer(handle, &request, &result);
  if (rc != 0) {
    print_client_error(reserve ? "reserve failed" : "transfer failed", handle);
    return client_failure_code(handle);
  }
  print_transfer_result(result);
  // A reserve still has to be settled, so ready-made commit and rollback commands are printed, by
  // id and by key. The key form carries the ledger and currency actually sent, including inferred
  // ones.
  if (reserve) {
    char id_text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
    transfer_id_to_string(result.transfer_id, id_text);
    const char* prog = g_prog.c_str();
    printf("\n  → To commit (transfer_id): %s commit --transfer-id %s\n", prog, id_text);
    printf("  → To commit (key):         %s commit --source %u --ledger %u --txn %s --currency %u\n", prog, args.source,
           args.ledger, args.txn, args.currency);
    printf("  → To rollback (transfer_id): %s rollback --transfer-id %s\n", prog, id_text);
    printf("  → To rollback (key):         %s rollback --source %u --ledger %u --txn %s --currency %u\n", prog,
           args.source, args.ledger, args.txn, args.currency);
  } else {
    printf("\n");
  }
  // key_known is true because prepare_transfer has refused a missing --txn.
  print_get_hints(result.transfer_id, true, args.source, args.ledger, args.txn, args.currency);
  printf("\n");
  return 0;
}

// tiered-transfer and tiered-reserve: one transfer over two positions and two settlements.
int cmd_tiered_like(KavrinClientHandle* handle, int argc, char** argv, bool reserve) {
  static const char* const ACCOUNT_OPTIONS[] = {"--dr-position", "--cr-position", "--dr-settlement", "--cr-settlement"};
  TransferArgs args;
  KavrinTieredTransfer request;
  memset(&request, 0, sizeof(request));
  int code = prepare_transfer(handle, argc, argv, ACCOUNT_OPTIONS, 4, reserve ? "tiered-reserve" : "tiered-transfer",
                              "all tier account ids, --amount, and --txn", &args, &request.amount);
  if (code != 0) return code;
  request.source_id = args.source;
  request.ledger_id = args.ledger;
  request.currency = args.currency;
  request.flags = reserve ? TIERED_RESERVE_FLAGS : TIERED_TRANSFER_FLAGS;
  fill_txn_id(request.txn_id, args.txn);
  // The slots follow ACCOUNT_OPTIONS: both positions first, then both settlements, debit before
  // credit in each pair. The list and these four lines must change together.
  request.debit_position = args.accounts[0];
  request.credit_position = args.accounts[1];
  request.debit_settlement = args.accounts[2];
  request.credit_settlement = args.accounts[3];
  KavrinTieredResult result;
  memset(&result, 0, sizeof(result));
  int rc =
      reserve ? kavrin_tiered_reserve(handle, &request, &result) : kavrin_tiered_transfer(handle, &request, &result);
  if (rc != 0) {
    print_client_error(reserve ? "tiered-reserve failed" : "tiered-transfer failed", handle);
    return client_failure_code(handle);
  }
  print_tiered_result(result);
  if (reserve) {
    // The hints name the ledger: settling by key needs it to find the transfer.
    printf("\n  → To commit:   %s tiered-commit --source %u --ledger %u --txn %s --currency %u\n", g_prog.c_str(),
           args.source, args.ledger, args.txn, args.currency);
    printf("  → To rollback: %s tiered-rollback --source %u --ledger %u --txn %s --currency %u\n\n", g_prog.c_str(),
           args.source, args.ledger, args.txn, args.currency);
  } else {
    printf("\n");
  }
  return 0;
}

}  // namespace

bool u128_equal(KavrinU128 a, KavrinU128 b) { return a.high == b.high && a.low == b.low; }

// The phase number is the index into NAMES, so the order of the list is fixed: 0 gives PENDING, 3
// EXPIRED and 6 RESERVING. From 7 up the bound check returns UNKNOWN instead of reading past the
// array.
const char* transfer_phase_name(uint8_t phase) {
  static const char* const NAMES[] = {"PENDING",    "POSTED",       "VOIDED",   "EXPIRED",
                                      "COMMITTING", "ROLLING_BACK", "RESERVING"};
  return phase < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[phase] : "UNKNOWN";
}

// Any status other than the two successes gets ✗, including codes this program has no name for.
const char* transfer_status_mark(int32_t status) {
  if (status == STATUS_OK) return "✓";
  if (status == STATUS_OK_DUPLICATE) return "↺";
  return "✗";
}

// Only sets fields and never clears them, so out must arrive freshly constructed. It accepts the
// options in any mix and leaves it to the caller to decide which combinations name a transfer.
int parse_phase_target(int argc, char** argv, PhaseTarget* out) {
  for (int i = 0; i < argc; i++) {
    const char* option = argv[i];
    // Whatever does not start with '-' is taken as the bare transfer id, wherever it stands. A
    // second one is refused, unlike a repeated option, whose last value wins.
    if (option[0] != '-') {
      if (out->has_positional) {
        fprintf(stderr, "unexpected argument: %s\n", option);
        return 2;
      }
      out->positional = option;
      out->has_positional = true;
      continue;
    }
    bool is_u32 =
        strcmp(option, "--source") == 0 || strcmp(option, "--ledger") == 0 || strcmp(option, "--currency") == 0;
    bool is_text = strcmp(option, "--transfer-id") == 0 || strcmp(option, "--txn") == 0;
    if (!is_u32 && !is_text) {
      fprintf(stderr, "unknown option: %s\n", option);
      return 2;
    }
    const char* value = take_option_value(argc, argv, &i);
    if (value == nullptr) return 2;
    if (strcmp(option, "--transfer-id") == 0) {
      out->transfer_id = value;
      out->has_transfer_id = true;
    } else if (strcmp(option, "--txn") == 0) {
      out->txn = value;
      // Reached only for --source, --ledger and --currency, because the is_u32 and is_text test
      // above has turned away the rest; set_key_number relies on that.
      out->has_txn = true;
    } else if (!set_key_number(out, option, value)) {
      return 2;
    }
  }
  if (out->has_txn && !check_txn_arg("--txn", out->txn.c_str())) return 2;
  return 0;
}

// Parses into a zeroed account, fills in the defaults for whatever was not given, and only then
// connects and sends. Usage errors return 2, a missing connection 3, and a refused request the
// client's failure code.
int cmd_create_account(KavrinClientHandle* handle, int argc, char** argv) {
  // Each switch is one bit of the account flags and takes no value, so a match goes straight to
  // the next argument without calling take_option_value.
  static const struct {
    const char* option;
    uint16_t bit;
  } SWITCHES[] = {{"--debit-normal", 1},    {"--credit-normal", 2}, {"--control", 4},   {"--settlement", 8},
                  {"--allow-negative", 16}, {"--closed", 32},       {"--no-debit", 64}, {"--no-credit", 128}};
  KavrinAccount account;
  memset(&account, 0, sizeof(account));
  bool has_id = false, has_ledger = false, has_currency = false, has_low = false, has_high = false;
  // Kept apart from flags because an explicit --flags 0 is a valid choice and must not be replaced
  // by the debit-normal default.
  bool flags_chosen = false;
  uint16_t flags = 0;
  for (int i = 0; i < argc; i++) {
    const char* option = argv[i];
    bool matched_switch = false;
    for (const auto& entry : SWITCHES) {
      if (strcmp(option, entry.option) == 0) {
        flags = uint16_t(flags | entry.bit);
        flags_chosen = true;
        matched_switch = true;
      }
    }
    if (matched_switch) continue;
    // The expected form is chosen before the value is read, so the single error message below can
    // describe what each option wants.
    const char* expected = nullptr;
    if (strcmp(option, "--id") == 0) {
      expected = "an unsigned 128-bit integer (decimal or 0x hex)";
    } else if (strcmp(option, "--tier") == 0 || strcmp(option, "--flags") == 0) {
      expected = "an unsigned 16-bit decimal integer";
    } else if (strcmp(option, "--limit-low") == 0 || strcmp(option, "--limit-high") == 0) {
      expected = "a signed 64-bit decimal integer";
    } else if (strcmp(option, "--ledger") == 0 || strcmp(option, "--currency") == 0) {
      expected = "an unsigned 32-bit decimal integer";
    } else {
      fprintf(stderr, "unknown option for create-account: %s\n", option);
      return 2;
    }
    const char* value = take_option_value(argc, argv, &i);
    if (value == nullptr) return 2;
    bool ok = true;
    if (strcmp(option, "--id") == 0) {
      ok = parse_u128(value, &account.account_id) == 0;
      has_id = ok;
    } else if (strcmp(option, "--limit-low") == 0 || strcmp(option, "--limit-high") == 0) {
      bool low = strcmp(option, "--limit-low") == 0;
      ok = parse_i64(value, low ? &account.limit_low : &account.limit_high) == 0;
      (low ? has_low : has_high) = true;
    } else {
      uint32_t parsed = 0;
      ok = parse_u32(value, &parsed) == 0;
      if (strcmp(option, "--tier") == 0) {
        // Tier and flags are 16-bit fields read through a 32-bit parser. 65536 would be stored as
        // 0 by the cast, but ok is then false and the function returns before the account is used.
        ok = ok && parsed <= 0xFFFFu;
        account.tier = uint16_t(parsed);
      } else if (strcmp(option, "--flags") == 0) {
        ok = ok && parsed <= 0xFFFFu;
        // Assigns where the switches add bits, so order counts: --control --flags 1 ends as 1,
        // while --flags 1 --control ends as 5.
        flags = uint16_t(parsed);
        flags_chosen = true;
      } else if (strcmp(option, "--ledger") == 0) {
        account.ledger = parsed;
        has_ledger = true;
      } else {
        account.currency = parsed;
        has_currency = true;
      }
    }
    if (!ok) {
      fprintf(stderr, "create-account: invalid %s '%s': expected %s\n", option, value, expected);
      return 2;
    }
  }
  if (!has_id || !has_ledger) {
    fprintf(stderr, "create-account requires --id and --ledger\n");
    return 2;
  }
  // Without --currency the code is derived from the ledger number: ledger 9 gives 900.
  if (!has_currency) account.currency = account.ledger * 100u;
  account.flags = flags_chosen ? flags : ACCOUNT_FLAG_DEBIT_NORMAL;
  // The wide range applies only to a control account with neither limit given. One explicit limit
  // is enough to bring back the ordinary default for the other: --control --limit-low -500 gives
  // -500 to 1000000000000000.
  if ((account.flags & ACCOUNT_FLAG_CONTROL) != 0 && !has_low && !has_high) {
    account.limit_low = -CONTROL_LIMIT;
    account.limit_high = CONTROL_LIMIT;
  } else {
    if (!has_low) account.limit_low = 0;
    if (!has_high) account.limit_high = DEFAULT_LIMIT_HIGH;
  }
  if (need_client(handle) != 0) return 3;
  if (kavrin_create_account(handle, &account) != 0) {
    print_client_error("create-account failed", handle);
    // Adds an explanation for the three refusals that the ledger registration can cause; other
    // statuses keep just the general message. The exit code is the same with or without it.
    switch (kavrin_client_last_status(handle)) {
      case STATUS_ERR_CURRENCY_MISMATCH:
        fprintf(stderr, "create-account: ledger %u is registered in a currency other than %u; nothing was created\n",
                account.ledger, account.currency);
        break;
      case STATUS_ERR_TIER:
        fprintf(stderr, "create-account: tier %u is not one registered ledger %u's mode defines; nothing was created\n",
                account.tier, account.ledger);
        break;
      case STATUS_ERR_UNKNOWN_LEDGER:
        fprintf(stderr,
                "create-account: ledger %u is not registered (or not active) and the registry is enforcing; "
                "register it with `obrictl ledger-create`; nothing was created\n",
                account.ledger);
        break;
      default:
        break;
    }
    return client_failure_code(handle);
  }
  char id_text[40];
  u128_to_dec(account.account_id, id_text);
  printf("  ✓ account %s created (ledger %u)\n\n", id_text, account.ledger);
  return 0;
}

// Follows the steps of prepare_transfer but is written out here because --txn is optional, the
// default source is 0 and unknown options have their own message. The money moves from --control
// (debit) to --id (credit).
int cmd_seed(KavrinClientHandle* handle, int argc, char** argv) {
  static const char* const ACCOUNT_OPTIONS[] = {"--control", "--id"};
  TransferArgs args;
  args.source = 0;
  int code = parse_transfer_args(argc, argv, ACCOUNT_OPTIONS, 2, "unknown option for seed: %s\n", &args);
  if (code != 0) return code;
  if (!args.all_accounts(2) || args.amount == nullptr) {
    fprintf(stderr, "seed requires --control --id --amount\n");
    return 2;
  }
  if (!amount_text_well_formed(args.amount)) return 2;
  if (need_client(handle) != 0) return 3;
  code = infer_ledger_currency(handle, args.accounts, 2, args.has_ledger, &args.ledger, args.has_currency,
                               &args.currency, "seed");
  if (code != 0) return code;
  KavrinTransfer request;
  memset(&request, 0, sizeof(request));
  // Must come before the id is derived, since the id contains minor units. With a scale of 2, the
  // amounts 10 and 10.00 both become 1000 and so give the same id.
  code = resolve_amount(handle, args.currency, args.amount, &request.amount);
  if (code != 0) return code;
  const char* txn = args.txn;
  if (txn == nullptr) {
    // Derived from what the seed moves, so repeating the same seed is answered as a duplicate.
    char control_text[40], id_text[40], derived[128];
    // From control account 1 to account 42 with 1000 minor units the id is SEED-1-42-1000. A
    // second, intended seed of the same amount between the same accounts therefore needs its own
    // --txn.
    u128_to_dec(args.accounts[0], control_text);
    u128_to_dec(args.accounts[1], id_text);
    snprintf(derived, sizeof(derived), "SEED-%s-%s-%" PRId64, control_text, id_text, request.amount);
    // The longest text is 105 characters (two 39-digit ids, up to 20 for the amount, 7 for the
    // prefix and dashes), so derived never truncates it. If it exceeds the id limit it is hashed
    // rather than cut, since cutting would drop the amount first and let different seeds share an
    // id.
    if (strlen(derived) <= KAVRIN_TXN_ID_MAX) {
      memcpy(auto_txn, derived, strlen(derived) + 1);
    } else {
      uint64_t hash = 0x14650FB0739D0383ULL;
      // Every byte is mixed in, so both accounts and the amount affect the hash. The same text
      // gives the same hash in every run, which keeps a repeated seed recognisable.
      for (const char* p = derived; *p != '\0'; p++) {
        hash ^= uint8_t(*p);
        hash *= 0x100000001B3ULL;
      }
      // Zero padding gives a fixed length: 5 characters of prefix and 16 hex digits, 21 in all.
      snprintf(auto_txn, sizeof(auto_txn), "SEED-%016" PRIx64, hash);
    }
    // Points at auto_txn and not at derived, which goes out of scope at the end of this block
    // while txn is still needed for the request and the hints.
    txn = auto_txn;
  }
  request.source_id = args.source;
  request.ledger_id = args.ledger;
  request.currency = args.currency;
  request.debit_account_id = args.accounts[0];
  request.credit_account_id = args.accounts[1];
  request.flags = SEED_TRANSFER_FLAGS;
  fill_txn_id(request.txn_id, txn);
  KavrinTransferResult result;
  memset(&result, 0, sizeof(result));
  if (kavrin_transfer(handle, &request, &result) != 0) {
    print_client_error("seed failed", handle);
    return client_failure_code(handle);
  }
  print_transfer_result(result);
  printf("\n");
  print_get_hints(result.transfer_id, true, args.source, args.ledger, txn, args.currency);
  printf("\n");
  return 0;
}

// The public commands are thin entry points; the last argument picks the immediate form (false) or
// the reserving form (true) of the shared body.
int cmd_transfer(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_transfer_like(handle, argc, argv, false);
}
int cmd_reserve(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_transfer_like(handle, argc, argv, true);
}
int cmd_tiered_transfer(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_tiered_like(handle, argc, argv, false);
}
int cmd_tiered_reserve(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_tiered_like(handle, argc, argv, true);
}
// The four settling commands differ only in the kind they pass; parsing, the choice between key
// and id, and output are all in cmd_phase_change.
int cmd_commit(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_phase_change(handle, argc, argv, PHASE_KIND_COMMIT);
}
int cmd_rollback(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_phase_change(handle, argc, argv, PHASE_KIND_ROLLBACK);
}
int cmd_tiered_commit(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_phase_change(handle, argc, argv, PHASE_KIND_TIERED_COMMIT);
}
int cmd_tiered_rollback(KavrinClientHandle* handle, int argc, char** argv) {
  return cmd_phase_change(handle, argc, argv, PHASE_KIND_TIERED_ROLLBACK);
}

}  // namespace obrictl
