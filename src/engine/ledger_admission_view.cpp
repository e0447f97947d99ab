// Registry admission and the read-only prefix probe as verdicts over an AdmissionView.
// Invariant: a registry lock is held only to copy the one record looked at; nothing here changes a registry or
// an account (the probe works on copies read without locks and only feeds statistics).
// Called by the engine's admission entries, which build the view (ledger_engine_admission.cpp).
#include "engine/ledger_admission_view.h"

#include <string.h>

#include "foundation/ledger_hlc.h"

LedgerStatus admission_live(const AdmissionView* view) {
  if (view == nullptr) return ERR_CONFIG;
  if (view->halted != 0) return ERR_CORRUPTION;
  if (view->wal_open == 0) return ERR_DISK_WRITE;
  return OK;
}

LedgerStatus admission_frame(const AdmissionView* view, uint32_t ledger, const char* txn_id, uint8_t txn_len,
                             char* out_txn) {
  LedgerStatus st = admission_live(view);
  if (st != OK) return st;
  if (ledger - 1u > 0xFFFFFFEEu) return ERR_CONFIG;
  char field[TXN_ID_FIELD_SIZE];
  st = ledger_txn_id_parse(txn_id, txn_len, field);
  if (st != OK) return st;
  if (out_txn != nullptr) memcpy(out_txn, field, TXN_ID_FIELD_SIZE);
  return OK;
}

LedgerStatus admission_currency(const AdmissionView* view, uint32_t currency) {
  if (view == nullptr) return ERR_CONFIG;
  if (!view->registry_strict && !currency_directory_enforced(view->currencies)) return OK;
  int active = currency_directory_active_check(view->currencies, currency);
  if (active < 0) return ERR_UNKNOWN_CURRENCY;
  return active == 0 ? ERR_CURRENCY_INACTIVE : OK;
}

int admission_refuses_unregistered_ledger_locked(const AdmissionView* view) {
  if (view == nullptr) return 0;
  if (view->registry_strict) return 1;
  return ledger_features_is_active(view->features, FEATURE_LEDGER_REGISTRY_ENFORCE) ? 1 : 0;
}

LedgerStatus admission_ledger(const AdmissionView* view, uint32_t ledger, uint32_t currency, LedgerRecord* out_record,
                              int* out_found) {
  if (out_found != nullptr) *out_found = 0;
  if (view == nullptr) return ERR_CONFIG;
  LedgerRecord copy{};
  bool found = false;
  int refuses = 0;
  if (view->ledgers->records != nullptr) {
    // Every staged item comes here and ledger writes are rare: the read leaves the registry's lock word alone (so
    // its cache line is not passed between cores) and reads again when a writer ran meanwhile.
    for (;;) {
      uint32_t version = ledger_directory_read_begin(view->ledgers);
      const LedgerRecord* r = ledger_directory_get_locked(view->ledgers, ledger);
      found = r != nullptr;
      if (found) copy = *r;
      refuses = admission_refuses_unregistered_ledger_locked(view);
      if (!ledger_directory_read_retry(view->ledgers, version)) break;
    }
  } else {
    refuses = admission_refuses_unregistered_ledger_locked(view);
  }
  if (!found) return refuses != 0 ? ERR_UNKNOWN_LEDGER : OK;
  if (copy.active == 0) return ERR_UNKNOWN_LEDGER;
  if (copy.currency != currency) return ERR_CURRENCY_MISMATCH;
  if (out_record != nullptr) *out_record = copy;
  if (out_found != nullptr) *out_found = 1;
  return OK;
}

LedgerStatus admission_source(const AdmissionView* view, uint32_t ledger, uint32_t source) {
  if (view == nullptr) return ERR_CONFIG;
  bool strict = view->registry_strict;
  if (!strict) {
    if (source == 0) return OK;
    source_directory_lock(view->sources);
    uint32_t registered = view->sources->records != nullptr ? view->sources->count : 0;
    source_directory_unlock(view->sources);
    if (registered == 0) return OK;
  } else if (source == 0) {
    return ERR_SOURCE_UNKNOWN;
  }
  int active = source_directory_active_check(view->sources, source);
  if (active < 0) return ERR_SOURCE_UNKNOWN;
  if (active == 0) return ERR_SOURCE_INACTIVE;
  if (!ledger_source_allow_has_any(view->source_allow, ledger)) return OK;
  return ledger_source_allow_check(view->source_allow, ledger, source) ? OK : ERR_SOURCE_UNKNOWN;
}

LedgerStatus admission_registry(const AdmissionView* view, TransferRequest* request) {
  if (view == nullptr || request == nullptr) return ERR_CONFIG;
  if (view->registry_strict || currency_directory_enforced(view->currencies)) {
    LedgerStatus st = admission_currency(view, request->currency_id);
    if (st != OK) return st;
  }
  LedgerRecord record{};
  int found = 0;
  LedgerStatus st = admission_ledger(view, request->ledger_id, request->currency_id, &record, &found);
  if (st != OK) return st;
  if (found != 0 && record.max_amount > 0 && uint64_t(record.max_amount) < request->amount) {
    request->reason = TRANSFER_REASON_RESERVED_BASE + ERR_AMOUNT_EXCEEDS_MAX;
    return ERR_AMOUNT_EXCEEDS_MAX;
  }
  return OK;
}

namespace {

struct ProbeAccount {
  AccountKey key;
  const AccountRecord* origin;
  uint8_t found;
  AccountRecord copy;
};

int64_t rec_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }

// The entry of the key, loading it on first sight; null when the table is full.
ProbeAccount* probe_account(const AdmissionView* view, ProbeAccount* table, uint32_t* used, const AccountKey& key) {
  for (uint32_t i = 0; i < *used; i++) {
    if (acct_key_equal(&table[i].key, &key)) return &table[i];
  }
  const AccountRecord* live =
      view->account_lookup != nullptr ? view->account_lookup(view->account_context, &key) : nullptr;
  if (live != nullptr) {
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

LedgerStatus admission_prefix_min(const AdmissionView* view, const TransferRequest* requests, uint32_t n,
                                  AdmissibilityVerdict* verdict) {
  if (view == nullptr || verdict == nullptr) return ERR_CONFIG;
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
    if (r.amount == 0 || amount <= 0) {
      reason = ERR_LIMIT;
    } else if (r.ledger_id != first_ledger) {
      reason = ERR_UNKNOWN_LEDGER;
    } else {
      ProbeAccount* d = probe_account(view, table, &used, key_from(r.debit_account_id, r.ledger_id, r.currency_id));
      ProbeAccount* c =
          d == nullptr ? nullptr
                       : probe_account(view, table, &used, key_from(r.credit_account_id, r.ledger_id, r.currency_id));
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
