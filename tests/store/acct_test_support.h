// Shared by the account store tests: record and event builders, file helpers, a storage key guard.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_log.h"
#include "store/acct_store.h"
#include "segment_test_support.h"

inline const char* const ACCT_KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const char* const ACCT_KEY_HEX_OTHER = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Installs the process-wide storage key for the test's scope (or none), and clears it afterwards.
struct StorageKeyScope {
  explicit StorageKeyScope(bool sealed, const char* hex = ACCT_KEY_HEX) {
    ledger_crypto_storage_clear();
    if (sealed) {
      char err[256];
      if (ledger_crypto_storage_configure(1, hex, nullptr, err, sizeof err) != 0) abort();
    }
  }
  ~StorageKeyScope() { ledger_crypto_storage_clear(); }
};

// Captures WARN+ events for the test's scope; INFO lines are silenced.
struct AcctLogScope {
  AcctLogScope() {
    captured_events().clear();
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_set_output(fopen("/dev/null", "w"));
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture_event);
  }
  ~AcctLogScope() {
    ledger_log_set_capture(nullptr);
    ledger_log_set_output(nullptr);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
  }
};

// An account whose every field derives from n, with non-zero balances and record seq.
inline AccountRecord make_account(uint64_t n) {
  AccountRecord r{};
  acct_put_u64(&r, AccountRecord::ID, 1000 + n);
  acct_put_u64(&r, AccountRecord::ID + 8, n * 7);
  acct_put_u32(&r, AccountRecord::LEDGER, 1 + static_cast<uint32_t>(n % 3));
  acct_put_u32(&r, AccountRecord::CURRENCY, 840);
  acct_put_u16(&r, AccountRecord::TIER, static_cast<uint16_t>(n % 5));
  acct_put_u16(&r, AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL | (n % 2 ? ACCOUNT_FLAG_INACTIVE : 0));
  acct_put_u64(&r, AccountRecord::CREDITS_POSTED, 11 * n + 1);
  acct_put_u64(&r, AccountRecord::DEBITS_POSTED, 13 * n + 1);
  acct_put_u64(&r, AccountRecord::CREDITS_PENDING, 17 * n + 1);
  acct_put_u64(&r, AccountRecord::DEBITS_PENDING, 19 * n + 1);
  acct_put_u64(&r, AccountRecord::LIMIT_LOW, static_cast<uint64_t>(-static_cast<int64_t>(n * 100)));
  acct_put_u64(&r, AccountRecord::LIMIT_HIGH, n * 1000);
  acct_put_u64(&r, AccountRecord::RECORD_SEQ, n + 5);
  acct_put_u64(&r, AccountRecord::CREATED_AT, 1700000000000ULL + n);
  r.bytes[AccountRecord::HAS_VALUE] = 1;
  r.bytes[AccountRecord::CREATION_STATE] = 1;
  uint64_t fp = acct_creation_fingerprint_mix(-static_cast<int64_t>(n * 100), static_cast<int64_t>(n * 1000));
  for (int i = 0; i < 5; i++) r.bytes[AccountRecord::FINGERPRINT + i] = static_cast<uint8_t>(fp >> (8 * i));
  acct_put_u64(&r, AccountRecord::VALUE, n * 3 + 2);
  return r;
}

inline AccountRecord image_of(const AccountRecord& r) {
  AccountRecord out;
  acct_store_image(&r, &out);
  return out;
}

inline bool same_record(const AccountRecord& a, const AccountRecord& b) {
  return memcmp(a.bytes, b.bytes, AccountRecord::SIZE) == 0;
}

inline std::string path_in(const ScratchDir& d, const char* name) { return d.path + "/" + name; }

inline bool file_exists(const std::string& p) { return file_size(p) >= 0; }

inline std::vector<uint8_t> read_file(const std::string& p) {
  std::vector<uint8_t> out;
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

inline void write_file(const std::string& p, const std::vector<uint8_t>& bytes) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
}

// An event of account n (key as make_account(n)), kind 1 or 2, at timestamp ts.
inline AccountHistoryEvent make_event(uint64_t n, uint8_t kind, uint64_t ts) {
  AccountHistoryEvent e{};
  acct_event_put_u64(&e, AccountHistoryEvent::TIMESTAMP, ts);
  acct_event_put_u32(&e, AccountHistoryEvent::LEDGER, 1 + static_cast<uint32_t>(n % 3));
  acct_event_put_u32(&e, AccountHistoryEvent::CURRENCY, 840);
  acct_event_put_u64(&e, AccountHistoryEvent::ID, 1000 + n);
  acct_event_put_u64(&e, AccountHistoryEvent::ID + 8, n * 7);
  if (kind == 2) {
    acct_event_put_u64(&e, AccountHistoryEvent::OLD_LIMIT_LOW, ts);
    acct_event_put_u64(&e, AccountHistoryEvent::OLD_LIMIT_HIGH, ts + 1);
  }
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_LOW, ts * 3);
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_HIGH, ts * 5);
  acct_event_put_u64(&e, AccountHistoryEvent::VALUE, n + 11);
  e.bytes[AccountHistoryEvent::KIND] = kind;
  e.bytes[AccountHistoryEvent::WHICH_LIMIT] = kind == 1 ? 3 : 1;
  e.bytes[AccountHistoryEvent::HAS_VALUE] = 1;
  return e;
}

inline AccountKey key_of(uint64_t n) {
  AccountRecord r = make_account(n);
  return acct_record_key(&r);
}

inline bool same_event(const AccountHistoryEvent& a, const AccountHistoryEvent& b) {
  return memcmp(a.bytes, b.bytes, AccountHistoryEvent::SIZE) == 0;
}

struct ReadBack {
  std::vector<AccountHistoryEvent> events;
  std::vector<AccountHistoryPosition> positions;
  std::vector<uint32_t> versions;
  int last = 0;  // the reader's final answer: 0 end, -1 damage
};

// Every record of a history log, through the store's reader.
inline ReadBack read_log(const std::string& path) {
  ReadBack out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  for (;;) {
    AccountHistoryEvent e;
    AccountHistoryPosition p;
    uint32_t v = 0;
    int r = history_read_next(fd, path.c_str(), &e, &v, &p);
    if (r != 1) {
      out.last = r;
      break;
    }
    out.events.push_back(e);
    out.positions.push_back(p);
    out.versions.push_back(v);
  }
  close(fd);
  return out;
}
