// Registry admission shared by account creation and the transfer paths, and the read-only prefix probe.
// Invariant: a registry lock is held only to copy the one record looked at; nothing here changes a registry or
// an account (the probe works on copies read without locks and only feeds statistics).
// Called by the account API (creates), the single-phase staging and engine_transfer_batch.
#include "twophase/ledger_engine_admission.h"

#include <string.h>

#include "engine/ledger_engine.h"
#include "foundation/ledger_hlc.h"

// The order decides the answer: a halted engine gives ERR_CORRUPTION even when its log is missing
// or not opened, and ERR_DISK_WRITE is given only for an engine that is otherwise live.
LedgerStatus engine_admit_live(LedgerEngine* engine) {
  if (engine == nullptr) return ERR_CONFIG;
  if (engine_halted(engine) != 0) return ERR_CORRUPTION;
  if (engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0) return ERR_DISK_WRITE;
  return OK;
}

// Checks run from engine to item: liveness, ledger range, then transaction id. The id is parsed
// into a local field first, so out_txn stays untouched on every refusal; it may be null when only
// the verdict is wanted.
LedgerStatus engine_admit_frame(LedgerEngine* engine, uint32_t ledger, const char* txn_id, uint8_t txn_len,
                                char* out_txn) {
  LedgerStatus st = engine_admit_live(engine);
  if (st != OK) return st;
  // One unsigned compare bounds both ends. Ledger 0 wraps to 0xFFFFFFFF and is refused, 0xFFFFFFEF
  // gives 0xFFFFFFEE and passes, 0xFFFFFFF0 gives 0xFFFFFFEF and is refused.
  if (ledger - 1u > 0xFFFFFFEEu) return ERR_CONFIG;
  char field[TXN_ID_FIELD_SIZE];
  st = ledger_txn_id_parse(txn_id, txn_len, field);
  if (st != OK) return st;
  if (out_txn != nullptr) memcpy(out_txn, field, TXN_ID_FIELD_SIZE);
  return OK;
}

// A two-phase item may carry neither the flag nor a reason. A single-phase item may carry a
// nonzero reason only with the flag, and only below TRANSFER_REASON_RESERVED_BASE, since
// engine_admit_registry writes its own reasons from that base up. The flag with reason 0 is
// accepted.
LedgerStatus engine_admit_reject_frame(uint8_t flags, uint32_t reason, int single_phase) {
  bool flagged = (flags & TRANSFER_FLAG_REJECTION_REASON) != 0;
  if (single_phase == 0) return (reason != 0 || flagged) ? ERR_WIRE_PARSE : OK;
  if (flagged) return reason >= TRANSFER_REASON_RESERVED_BASE ? ERR_WIRE_PARSE : OK;
  return reason != 0 ? ERR_WIRE_PARSE : OK;
}

LedgerStatus engine_admit_currency(LedgerEngine* engine, uint32_t currency) {
  if (engine == nullptr) return ERR_CONFIG;
  if (!engine->config.registry_strict && !currency_directory_enforced(&engine->currencies)) return OK;
  // Three-way result: negative is an unregistered currency, 0 a registered but inactive one,
  // positive an active one.
  int active = currency_directory_active_check(&engine->currencies, currency);
  if (active < 0) return ERR_UNKNOWN_CURRENCY;
  return active == 0 ? ERR_CURRENCY_INACTIVE : OK;
}

// Decides only what happens to a ledger that has no record; a registered one is still checked for
// activity and currency by engine_admit_ledger whatever this returns.
int engine_ledger_registry_refuses_unregistered_locked(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  if (engine->config.registry_strict) return 1;
  return ledger_features_is_active(&engine->features, FEATURE_LEDGER_REGISTRY_ENFORCE) ? 1 : 0;
}

LedgerStatus engine_admit_ledger(LedgerEngine* engine, uint32_t ledger, uint32_t currency, LedgerRecord* out_record,
                                 int* out_found) {
  if (out_found != nullptr) *out_found = 0;
  if (engine == nullptr) return ERR_CONFIG;
  LedgerRecord copy{};
  bool found = false;
  int refuses = 0;
  // Without a record array there is nothing to look up or lock, and the ledger counts as
  // unregistered.
  if (engine->ledgers.records != nullptr) {
    ledger_directory_lock(&engine->ledgers);
    const LedgerRecord* r = ledger_directory_get_locked(&engine->ledgers, ledger);
    if (r != nullptr) {
      // The record is copied because r points into the directory and must not be read once the
      // lock is given up.
      copy = *r;
      found = true;
    }
    refuses = engine_ledger_registry_refuses_unregistered_locked(engine);
    ledger_directory_unlock(&engine->ledgers);
  } else {
    refuses = engine_ledger_registry_refuses_unregistered_locked(engine);
  }
  // An unregistered ledger can still be admitted. *out_found then stays 0 and *out_record is not
  // written, so a caller must test found before using the record.
  if (!found) return refuses != 0 ? ERR_UNKNOWN_LEDGER : OK;
  if (copy.active == 0) return ERR_UNKNOWN_LEDGER;
  if (copy.currency != currency) return ERR_CURRENCY_MISMATCH;
  if (out_record != nullptr) *out_record = copy;
  if (out_found != nullptr) *out_found = 1;
  return OK;
}

// Outside strict mode, source 0 passes, and so does any source while the directory is empty; once
// one source is registered, a nonzero source must be registered and active. Strict mode refuses
// source 0 and always does the lookup.
LedgerStatus engine_admit_source(LedgerEngine* engine, uint32_t ledger, uint32_t source) {
  if (engine == nullptr) return ERR_CONFIG;
  bool strict = engine->config.registry_strict;
  if (!strict) {
    if (source == 0) return OK;
    source_directory_lock(&engine->sources);
    uint32_t registered = engine->sources.records != nullptr ? engine->sources.count : 0;
    source_directory_unlock(&engine->sources);
    if (registered == 0) return OK;
  } else if (source == 0) {
    return ERR_SOURCE_UNKNOWN;
  }
  int active = source_directory_active_check(&engine->sources, source);
  if (active < 0) return ERR_SOURCE_UNKNOWN;
  if (active == 0) return ERR_SOURCE_INACTIVE;
  // A ledger with no allow-list entries takes any active source; the first entry turns the list
  // into a restriction.
  if (!ledger_source_allow_has_any(&engine->source_allow, ledger)) return OK;
  return ledger_source_allow_check(&engine->source_allow, ledger, source) ? OK : ERR_SOURCE_UNKNOWN;
}

// Currency comes first, then ledger, then the amount cap, and the first refusal wins. The source
// is not looked at here. The request is changed only when the cap refuses it.
LedgerStatus engine_admit_registry(LedgerEngine* engine, TransferRequest* request) {
  if (engine == nullptr || request == nullptr) return ERR_CONFIG;
  if (engine->config.registry_strict || currency_directory_enforced(&engine->currencies)) {
    LedgerStatus st = engine_admit_currency(engine, request->currency_id);
    if (st != OK) return st;
  }
  LedgerRecord record{};
  int found = 0;
  LedgerStatus st = engine_admit_ledger(engine, request->ledger_id, request->currency_id, &record, &found);
  if (st != OK) return st;
  // A cap of 0 means no cap, and the cap itself is allowed: with max_amount 100, an amount of 100
  // passes and 101 is refused.
  if (found != 0 && record.max_amount > 0 && uint64_t(record.max_amount) < request->amount) {
    request->reason = TRANSFER_REASON_RESERVED_BASE + ERR_AMOUNT_EXCEEDS_MAX;
    return ERR_AMOUNT_EXCEEDS_MAX;
  }
  return OK;
}

namespace {

// One account as the probe sees it. origin serves only to recognise the account again; balances
// are read from and posted to copy, which is filled only when found is 1. Missing accounts are
// kept too and take a slot.
struct ProbeAccount {
  AccountKey key;
  const AccountRecord* origin;
  uint8_t found;
  AccountRecord copy;
};

int64_t rec_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }

// The entry of the key, loading it on first sight; null when the table is full.
ProbeAccount* probe_account(LedgerEngine* engine, ProbeAccount* table, uint32_t* used, const AccountKey& key) {
  for (uint32_t i = 0; i < *used; i++) {
    if (acct_key_equal(&table[i].key, &key)) return &table[i];
  }
  AccountRecord* live = engine_get_account_ptr(engine, &key);
  if (live != nullptr) {
    // Two keys reaching one record must share one copy, or each copy would miss the movements
    // posted to the other.
    for (uint32_t i = 0; i < *used; i++) {
      if (table[i].origin == live) return &table[i];  // the same account named under another key
    }
  }
  if (*used >= ADMISSIBILITY_PROBE_MAX_ACCOUNTS) return nullptr;
  ProbeAccount* e = &table[(*used)++];
  e->key = key;
  e->origin = live;
  e->found = live != nullptr ? 1 : 0;
  if (live != nullptr) memcpy(e->copy.bytes, live->bytes, AccountRecord::SIZE);
  return e;
}

AccountKey key_from(const uint8_t id[16], uint32_t ledger, uint32_t currency) {
  AccountKey k{};
  memcpy(&k.id_lo, id, 8);
  memcpy(&k.id_hi, id + 8, 8);
  k.ledger = ledger;
  k.currency = currency;
  return k;
}

}  // namespace

// Replays the items in order on private copies and stops at the first that fails. With 100 posted
// credits, LIMIT_LOW 0 and debits of 60, 30 and 20, the balance goes 40, 10, -10: prefix_length
// and first_failing_index are both 2, the reason ERR_LIMIT. An inadmissible batch still returns
// OK; after any other return the verdict means nothing.
LedgerStatus engine_compute_prefix_min_admissibility(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                                     AdmissibilityVerdict* verdict) {
  if (engine == nullptr || verdict == nullptr) return ERR_CONFIG;
  memset(verdict, 0, sizeof(*verdict));
  if (n == 0 || requests == nullptr) {
    verdict->admissible = 1;
    return OK;
  }
  if (n > ADMISSIBILITY_PROBE_MAX_ITEMS) return ERR_CAPACITY;
  ProbeAccount table[ADMISSIBILITY_PROBE_MAX_ACCOUNTS];
  uint32_t used = 0;
  uint32_t first_ledger = requests[0].ledger_id;
  for (uint32_t i = 0; i < n; i++) {
    const TransferRequest& r = requests[i];
    uint32_t reason = OK;
    int64_t amount = int64_t(r.amount);
    // An amount of 2^63 or more turns negative in the cast and is refused here, so the arithmetic
    // below works with a positive amount.
    if (r.amount == 0 || amount <= 0) {
      reason = ERR_LIMIT;
    } else if (r.ledger_id != first_ledger) {
      reason = ERR_UNKNOWN_LEDGER;
    } else {
      ProbeAccount* d = probe_account(engine, table, &used, key_from(r.debit_account_id, r.ledger_id, r.currency_id));
      ProbeAccount* c =
          d == nullptr ? nullptr
                       : probe_account(engine, table, &used, key_from(r.credit_account_id, r.ledger_id, r.currency_id));
      if (d == nullptr || c == nullptr) return ERR_CAPACITY;
      if (d->found == 0 || c->found == 0) {
        reason = ERR_NOT_FOUND;
      } else if (acct_get_u32(&d->copy, AccountRecord::LEDGER) != r.ledger_id ||
                 acct_get_u32(&c->copy, AccountRecord::LEDGER) != r.ledger_id) {
        reason = ERR_UNKNOWN_LEDGER;
      } else if (r.currency_id == 0 || acct_get_u32(&d->copy, AccountRecord::CURRENCY) != r.currency_id ||
                 acct_get_u32(&c->copy, AccountRecord::CURRENCY) != r.currency_id) {
        reason = ERR_CURRENCY_MISMATCH;
      } else if (d != c) {
        uint16_t df = acct_get_u16(&d->copy, AccountRecord::FLAGS);
        uint16_t cf = acct_get_u16(&c->copy, AccountRecord::FLAGS);
        // Balance is credits minus debits, pending included. The sum of four 64-bit values can
        // pass the int64 range, hence 128 bits.
        __int128 dbal = __int128(rec_i64(&d->copy, AccountRecord::CREDITS_POSTED)) +
                        rec_i64(&d->copy, AccountRecord::CREDITS_PENDING) -
                        rec_i64(&d->copy, AccountRecord::DEBITS_POSTED) -
                        rec_i64(&d->copy, AccountRecord::DEBITS_PENDING);
        __int128 cbal = __int128(rec_i64(&c->copy, AccountRecord::CREDITS_POSTED)) +
                        rec_i64(&c->copy, AccountRecord::CREDITS_PENDING) -
                        rec_i64(&c->copy, AccountRecord::DEBITS_POSTED) -
                        rec_i64(&c->copy, AccountRecord::DEBITS_PENDING);
        __int128 dp = __int128(rec_i64(&d->copy, AccountRecord::DEBITS_POSTED)) + amount;
        __int128 cp = __int128(rec_i64(&c->copy, AccountRecord::CREDITS_POSTED)) + amount;
        // Debit-side refusals are tested before credit-side ones, so an item failing on both
        // reports the debit reason. A balance landing exactly on a limit passes.
        if ((df & ACCOUNT_FLAG_CLOSED) != 0) {
          reason = ERR_ACCOUNT_CLOSED;
        } else if ((df & ACCOUNT_FLAG_NO_DEBITS) != 0) {
          reason = ERR_DEBIT_NOT_ALLOWED;
        } else if (dbal - amount < __int128(rec_i64(&d->copy, AccountRecord::LIMIT_LOW))) {
          reason = ERR_LIMIT;
        } else if ((cf & ACCOUNT_FLAG_CLOSED) != 0) {
          reason = ERR_ACCOUNT_CLOSED;
        } else if ((cf & ACCOUNT_FLAG_NO_CREDITS) != 0) {
          reason = ERR_CREDIT_NOT_ALLOWED;
        } else if (cbal + amount > __int128(rec_i64(&c->copy, AccountRecord::LIMIT_HIGH))) {
          reason = ERR_LIMIT;
        } else if (dp > __int128(INT64_MAX) || cp > __int128(INT64_MAX)) {
          reason = ERR_LIMIT;
        } else {
          // Posting to the copies is what lets later items see this one. The narrowing loses
          // nothing, as both totals were just checked against INT64_MAX.
          acct_put_u64(&d->copy, AccountRecord::DEBITS_POSTED, uint64_t(int64_t(dp)));
          acct_put_u64(&c->copy, AccountRecord::CREDITS_POSTED, uint64_t(int64_t(cp)));
        }
      }
    }
    if (reason != OK) {
      verdict->admissible = 0;
      verdict->prefix_length = i;
      verdict->first_failing_index = i;
      verdict->reason = reason;
      return OK;
    }
  }
  verdict->admissible = 1;
  verdict->prefix_length = n;
  return OK;
}
