// Shared by the account store tests: record and event builders, file helpers, a storage key guard, a capture
// of the errors the store logs, a temporary directory with a store handle open over it, and a store built in
// the engine's order of appends.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_log.h"
#include "store/acct_store.h"
#include "segment_test_support.h"
#include "support/test_storage_key.h"
#include "support/test_temp_dir.h"

inline const char* const ACCT_KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const char* const ACCT_KEY_HEX_OTHER = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using test_support::StorageKeyScope;

// The ERROR and FATAL messages logged in the current AcctLogScope.
inline std::vector<std::string>& captured_errors() {
  static std::vector<std::string> lines;
  return lines;
}

inline void capture_event_and_error(int level, const char* component, const char* event, const char* message) {
  capture_event(level, component, event, message);
  if (level >= static_cast<int>(LOG_LEVEL_ERROR)) captured_errors().push_back(message ? message : "");
}

// Whether an error message logged in the scope contains `text` (a file name, a record number ...).
inline bool error_mentions(const std::string& text) {
  for (const std::string& m : captured_errors()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Captures WARN+ events (and ERROR+ messages) for the test's scope; INFO lines are silenced.
struct AcctLogScope {
  AcctLogScope() {
    captured_events().clear();
    captured_errors().clear();
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_set_output(fopen("/dev/null", "w"));
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture_event_and_error);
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

inline std::string path_in(const test_support::TempDir& d, const char* name) { return d.path + "/" + name; }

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

// Every record of a history log, through the store's reader; sealed records open with key.
inline ReadBack read_log(const std::string& path, const StorageKey* key = nullptr) {
  ReadBack out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  for (;;) {
    AccountHistoryEvent e;
    AccountHistoryPosition p;
    uint32_t v = 0;
    int r = history_read_next(key, fd, path.c_str(), &e, &v, &p);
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

// The create event the engine logs for a new account.
inline AccountHistoryEvent create_event_of(const AccountRecord& r) {
  AccountHistoryEvent e{};
  acct_event_put_u64(&e, AccountHistoryEvent::TIMESTAMP, acct_get_u64(&r, AccountRecord::CREATED_AT));
  acct_event_put_u32(&e, AccountHistoryEvent::LEDGER, acct_get_u32(&r, AccountRecord::LEDGER));
  acct_event_put_u32(&e, AccountHistoryEvent::CURRENCY, acct_get_u32(&r, AccountRecord::CURRENCY));
  memcpy(e.bytes + AccountHistoryEvent::ID, r.bytes + AccountRecord::ID, 16);
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_LOW, acct_get_u64(&r, AccountRecord::LIMIT_LOW));
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_HIGH, acct_get_u64(&r, AccountRecord::LIMIT_HIGH));
  acct_event_put_u64(&e, AccountHistoryEvent::VALUE, acct_get_u64(&r, AccountRecord::VALUE));
  e.bytes[AccountHistoryEvent::KIND] = ACCOUNT_HISTORY_CREATE;
  e.bytes[AccountHistoryEvent::WHICH_LIMIT] = 3;
  e.bytes[AccountHistoryEvent::HAS_VALUE] = r.bytes[AccountRecord::HAS_VALUE];
  return e;
}

// An account store written in the engine's order: a create reaches the change log, then the history log; a
// limit update reaches the history log, then the change log. Each step is one metadata frame. `accounts`
// holds what a load must give back (store images, by account number).
struct AcctStoreModel {
  AcctStore* store;  // not owned
  uint64_t frame = 0;
  std::map<uint64_t, AccountRecord> accounts;

  explicit AcctStoreModel(AcctStore* s) : store(s) {}

  // Accounts first .. first + count - 1, in one batch (single appends when count is 1).
  int create(uint64_t first, uint32_t count) {
    frame++;
    std::vector<AccountRecord> recs;
    std::vector<AccountHistoryEvent> events;
    std::vector<AccountHistoryPosition> positions;
    for (uint32_t i = 0; i < count; i++) {
      recs.push_back(make_account(first + i));
      events.push_back(create_event_of(recs.back()));
      positions.push_back(AccountHistoryPosition{frame, i, 0});
    }
    int rc = count == 1 ? acct_store_append(store, recs.data()) : acct_store_append_batch(store, recs.data(), count);
    if (rc != 0 || acct_store_append_history_batch_pos(store, events.data(), positions.data(), count) != 0) {
      return -1;
    }
    for (uint32_t i = 0; i < count; i++) accounts[first + i] = image_of(recs[i]);
    return 0;
  }

  // Sets account n's limits.
  int update(uint64_t n, int64_t low, int64_t high) {
    frame++;
    AccountRecord r = accounts.at(n);
    AccountHistoryEvent e = create_event_of(r);
    acct_event_put_u64(&e, AccountHistoryEvent::OLD_LIMIT_LOW, acct_get_u64(&r, AccountRecord::LIMIT_LOW));
    acct_event_put_u64(&e, AccountHistoryEvent::OLD_LIMIT_HIGH, acct_get_u64(&r, AccountRecord::LIMIT_HIGH));
    acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_LOW, static_cast<uint64_t>(low));
    acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_HIGH, static_cast<uint64_t>(high));
    e.bytes[AccountHistoryEvent::KIND] = ACCOUNT_HISTORY_LIMIT_UPDATE;
    e.bytes[AccountHistoryEvent::WHICH_LIMIT] = 1;
    AccountHistoryPosition p{frame, 0, 0};
    acct_put_u64(&r, AccountRecord::LIMIT_LOW, static_cast<uint64_t>(low));
    acct_put_u64(&r, AccountRecord::LIMIT_HIGH, static_cast<uint64_t>(high));
    if (acct_store_append_history_batch_pos(store, &e, &p, 1) != 0 || acct_store_append_update(store, &r) != 0) {
      return -1;
    }
    accounts[n] = r;
    return 0;
  }
};

// Loads the store through acct_store_read: its answer, and the accounts when it loaded.
struct AcctLoad {
  int rc = -1;
  std::vector<AccountRecord> records;
};

inline AcctLoad load_store(AcctStore* store, uint32_t capacity = 4096) {
  AcctLoad out;
  out.records.resize(capacity);
  out.rc = acct_store_read(store, out.records.data(), capacity);
  out.records.resize(out.rc > 0 ? static_cast<size_t>(out.rc) : 0);
  return out;
}

// Whether the load gave back exactly the model's accounts, byte for byte.
inline bool load_matches(const AcctLoad& got, const AcctStoreModel& model) {
  if (got.rc < 0 || got.records.size() != model.accounts.size()) return false;
  auto key_of_record = [](const AccountRecord& r) {
    AccountKey k = acct_record_key(&r);
    return std::make_tuple(k.id_lo, k.id_hi, k.ledger, k.currency);
  };
  std::map<std::tuple<uint64_t, uint64_t, uint32_t, uint32_t>, const AccountRecord*> loaded;
  for (const AccountRecord& r : got.records) loaded[key_of_record(r)] = &r;
  for (const auto& entry : model.accounts) {
    auto it = loaded.find(key_of_record(entry.second));
    if (it == loaded.end() || !same_record(*it->second, entry.second)) return false;
  }
  return true;
}

// A directory under the system temporary directory, removed with everything in it, with an account store
// handle open over it for its lifetime, sealing with key (null: plain; the key must outlive the handle).
struct AcctTempDir : test_support::TempDir {
  AcctStore* store = nullptr;
  const StorageKey* key = nullptr;
  explicit AcctTempDir(const StorageKey* k = nullptr)
      : test_support::TempDir("acct"), store(acct_store_open(path.c_str(), k)), key(k) {
    if (store == nullptr) abort();
  }
  ~AcctTempDir() { acct_store_close(store); }
  // A fresh handle over the same files under another key (or none), as an owner with that key would open it.
  void reopen(const StorageKey* k) {
    acct_store_close(store);
    store = acct_store_open(path.c_str(), k);
    key = k;
    if (store == nullptr) abort();
  }
};

// Copies the regular files of one directory into another (existing) one.
inline void copy_dir_files(const std::string& from, const std::string& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}
