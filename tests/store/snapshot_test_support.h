// Shared by the snapshot tests: a deterministic snapshot state with every section, its writer and full
// read-back, the offsets of each section in the file it makes, file patch helpers and a log capture.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_registry_records.h"
#include "planning/ledger_io_stats.h"
#include "store/snapshot_store.h"
#include "support/test_storage_key.h"
#include "wal/wal_test_support.h"

namespace snaptest {

using waltest::TempDir;

inline const char* const KEY_HEX = test_support::TEST_STORAGE_KEY_HEX;

// The storage key a test seals with (KEY_HEX), held for the test's scope.
using KeyScope = test_support::StorageKeyScope;

struct LogLine {
  std::string event;
  std::string message;
};
// The function-local static is built on first use, and because the function is inline, each source
// file that includes it shares one list.
inline std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> lines;
  return lines;
}
// A null event or message is stored as an empty string, since building a std::string from a null
// pointer is undefined.
inline void capture_line(int, const char*, const char* event, const char* message) {
  log_lines().push_back({event ? event : "", message ? message : ""});
}
// Captures WARN and above for the test's scope; nothing reaches the terminal.
struct LogScope {
  // Owned by the scope. It stays null if the open fails, so the destructor checks it before
  // closing.
  FILE* sink;
  // The list is emptied before the capture is installed, so a test doesn't match lines left by an
  // earlier scope. Lines captured here outlive the scope until the next one starts.
  LogScope() {
    log_lines().clear();
    sink = fopen("/dev/null", "w");
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_set_output(sink);
    // A zero window turns throttling off, so a repeated warning is captured again.
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture_line);
  }
  // The order matters: the logger is detached from the capture and from the sink before the sink
  // is closed, so it doesn't keep a pointer to a closed stream.
  ~LogScope() {
    ledger_log_set_capture(nullptr);
    ledger_log_set_output(nullptr);
    if (sink) fclose(sink);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
  }
  // The event must match exactly, while part may appear anywhere in the message. An empty part
  // accepts any message.
  static bool saw(const std::string& event, const std::string& part = "") {
    for (const LogLine& l : log_lines()) {
      if (l.event == event && (part.empty() || l.message.find(part) != std::string::npos)) return true;
    }
    return false;
  }
};

// Each record type's file form, so fixtures are built from and compared as the bytes a snapshot carries.
inline size_t record_size(const AccountRecord*) { return SNAPSHOT_ACCOUNT_BYTES; }
inline void record_from_bytes(AccountRecord* r, const uint8_t* b) { memcpy(r->bytes, b, SNAPSHOT_ACCOUNT_BYTES); }
inline void record_to_bytes(const AccountRecord* r, uint8_t* b) { memcpy(b, r->bytes, SNAPSHOT_ACCOUNT_BYTES); }
// In these overloads the pointer only selects the type and is not dereferenced, so callers without
// a record can pass a typed null.
inline size_t record_size(const LedgerRecord*) { return LEDGER_RECORD_SIZE; }
inline void record_from_bytes(LedgerRecord* r, const uint8_t* b) { ledger_record_decode(b, r); }
inline void record_to_bytes(const LedgerRecord* r, uint8_t* b) { ledger_record_encode(r, b); }
inline size_t record_size(const SourceRecord*) { return SOURCE_RECORD_SIZE; }
inline void record_from_bytes(SourceRecord* r, const uint8_t* b) { source_record_decode(b, r); }
inline void record_to_bytes(const SourceRecord* r, uint8_t* b) { source_record_encode(r, b); }
inline size_t record_size(const CurrencyRecord*) { return CURRENCY_RECORD_SIZE; }
inline void record_from_bytes(CurrencyRecord* r, const uint8_t* b) { currency_record_decode(b, r); }
inline void record_to_bytes(const CurrencyRecord* r, uint8_t* b) { currency_record_encode(r, b); }
inline size_t record_size(const SourceAllowPair*) { return SOURCE_ALLOW_PAIR_SIZE; }
inline void record_from_bytes(SourceAllowPair* r, const uint8_t* b) { source_allow_pair_decode(b, r); }
inline void record_to_bytes(const SourceAllowPair* r, uint8_t* b) { source_allow_pair_encode(r, b); }

// Builds n records by decoding a byte pattern through the type's own file form. Byte b of record i
// is salt * 31 + i * 7 + b, cut to 8 bits: with salt 2, record 1 starts at 62 + 7 = 69. The same
// arguments give the same records, and the salt keeps sections distinguishable.
template <typename T>
inline std::vector<T> records(uint32_t n, uint32_t salt) {
  std::vector<T> v(n);
  std::vector<uint8_t> file_form(record_size(static_cast<const T*>(nullptr)));
  for (uint32_t i = 0; i < n; i++) {
    for (size_t b = 0; b < file_form.size(); b++) file_form[b] = uint8_t(salt * 31 + i * 7 + b);
    record_from_bytes(&v[i], file_form.data());
  }
  return v;
}

inline std::vector<uint8_t> bytes_of(size_t n, uint32_t salt) {
  std::vector<uint8_t> v(n);
  // The i >> 8 term keeps 256-byte blocks from repeating, because 13 * 256 is itself a multiple of
  // 256. With salt 7, byte 0 is 7 and byte 256 is 8.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(salt + i * 13 + (i >> 8));
  return v;
}

// One FeatureRecord TLV: u32 type, u16 version, u16 payload length, payload.
inline void add_feature(std::vector<uint8_t>* out, uint32_t type, uint16_t len) {
  // The old size is kept as an offset, not a pointer, because the resize may move the storage.
  // Type 3 with length 4 appends 12 bytes: an 8-byte header, then 3, 4, 5, 6.
  size_t at = out->size();
  out->resize(at + 8 + len);
  put_u32le(out->data() + at, type);
  put_u16le(out->data() + at + 4, 1);
  put_u16le(out->data() + at + 6, len);
  for (uint16_t i = 0; i < len; i++) (*out)[at + 8 + i] = uint8_t(type + i);
}

// Export coverage with `entries` 72-byte entries (section version 1 by its length rule).
inline std::vector<uint8_t> coverage(uint32_t entries) {
  std::vector<uint8_t> v = bytes_of(8 + 72 * size_t(entries), 5);
  // Only the first four bytes are replaced by the count; the other four before the entries keep
  // the pattern. One entry gives 80 bytes.
  put_u32le(v.data(), entries);
  return v;
}

// Tests may change fields before writing: the writer call and the offset methods both read the
// current sizes. Offset examples below use the default contents.
struct SnapState {
  std::vector<AccountRecord> accounts = records<AccountRecord>(3, 1);
  std::vector<LedgerRecord> ledgers = records<LedgerRecord>(2, 2);
  std::vector<SourceRecord> sources = records<SourceRecord>(3, 3);
  std::vector<CurrencyRecord> currencies = records<CurrencyRecord>(1, 4);
  std::vector<SourceAllowPair> allow = records<SourceAllowPair>(4, 5);
  std::vector<uint8_t> config = bytes_of(100, 6);
  SnapshotLanesInfo lanes{};
  std::vector<uint8_t> dedup = bytes_of(1000, 7);
  SnapshotChainInfo chain{};
  std::vector<uint8_t> pending = bytes_of(2 * SNAPSHOT_PENDING_RECORD_BYTES, 8);
  std::vector<uint8_t> fact;
  std::vector<uint8_t> hcov = coverage(1);
  uint64_t seq = 500;
  uint64_t term = 7;
  int enforcement = 1;
  // Eight different bytes, so a swapped byte order or a truncated write changes the value.
  uint64_t feature_mask = 0x0102030405060708ull;
  uint64_t replay_hole = 0;
  uint64_t history_floor = 321;
  SnapState() {
    lanes.lane_count = 3;
    lanes.global_seq = 900;
    // Gives 100, 150 and 200; the chain entries below carry the same three sequences.
    for (uint32_t i = 0; i < 3; i++) lanes.lane_seqs[i] = 100 + 50 * i;
    chain.entry_count = 3;
    chain.mode = 2;
    uint8_t head[32];
    for (int i = 0; i < 32; i++) head[i] = uint8_t(0xA0 + i);
    // Just the middle entry gets a false flag, so both flag values appear in the file. The three
    // entries share one head.
    for (uint32_t i = 0; i < 3; i++) snapshot_chain_entry_set(&chain.entries[i], 100 + 50 * i, i != 1, head);
    add_feature(&fact, 3, 4);
    add_feature(&fact, 8, 2);
  }
  // Hands the store the values that the writer call has no parameters for. Empty fact or hcov
  // vectors go in as null with length 0.
  void stage() const {
    snapshot_store_stage_currency_enforcement(enforcement);
    snapshot_store_stage_feature_mask(feature_mask);
    snapshot_store_stage_replay_hole(replay_hole);
    snapshot_store_stage_history_floor(history_floor);
    snapshot_store_stage_feature_records(fact.empty() ? nullptr : fact.data(), fact.size());
    snapshot_store_stage_history_coverage(hcov.empty() ? nullptr : hcov.data(), hcov.size());
  }
  // Stages everything and writes through the in-memory writer (version 8 with FACT staged, else 7 or 6), sealed
  // under key when one is given.
  int write(const std::string& dir, const StorageKey* key) const {
    // Staging has to come first, or the file would be written without this state's staged values.
    stage();
    return snapshot_store_write_full_v7(
        dir.c_str(), key, accounts.data(), uint32_t(accounts.size()), ledgers.data(), uint32_t(ledgers.size()),
        sources.data(), uint32_t(sources.size()), currencies.data(), uint32_t(currencies.size()), allow.data(),
        uint32_t(allow.size()), config.data(), uint32_t(config.size()), &lanes, dedup.data(), uint32_t(dedup.size()),
        &chain, pending.empty() ? nullptr : pending.data(), uint32_t(pending.size()), seq, term);
  }
  // Offsets in the file the in-memory writer makes.
  uint64_t regs_off() const { return 64 + 128 * accounts.size(); }
  // With the default contents: 448 + 32 + 80 + 192 + 64 + 32 = 848.
  uint64_t gclc_off() const {
    return regs_off() + 32 + 40 * ledgers.size() + 64 * sources.size() + 64 * currencies.size() + 8 * allow.size();
  }
  uint64_t senl_off() const { return gclc_off() + 32 + config.size(); }
  // Only lanes in use take space, 8 bytes each: 980 + 96 + 24 = 1100 by default.
  uint64_t dedp_off() const { return senl_off() + 96 + 8 * lanes.lane_count; }
  uint64_t chns_off() const { return dedp_off() + 32 + dedup.size(); }
  // End of the chain section, by default 2132 + 32 + 144 = 2308. Whatever section comes next
  // starts here.
  uint64_t after_chain() const { return chns_off() + 32 + 48 * chain.entry_count; }
  // An empty pending list takes no room at all, not even a 32-byte header, so this then equals
  // after_chain().
  uint64_t fact_off() const { return after_chain() + (pending.empty() ? 0 : 32 + pending.size()); }
  // By default fact holds records of 12 and 10 bytes, which puts this 32 + 22 = 54 bytes past
  // fact_off(). The 32 is added whatever the size of fact.
  uint64_t hcov_off() const { return fact_off() + 32 + fact.size(); }
};

// Everything the full read and the slots give back.
struct ReadBack {
  // The record vectors are sized up front because the reads fill raw arrays. Their 64 elements
  // must match the literal capacities passed in read_v6 and read_full; raising a literal alone
  // would permit writes past the end.
  std::vector<AccountRecord> accounts = std::vector<AccountRecord>(64);
  std::vector<LedgerRecord> ledgers = std::vector<LedgerRecord>(64);
  std::vector<SourceRecord> sources = std::vector<SourceRecord>(64);
  std::vector<CurrencyRecord> currencies = std::vector<CurrencyRecord>(64);
  std::vector<SourceAllowPair> allow = std::vector<SourceAllowPair>(64);
  std::vector<uint8_t> config = std::vector<uint8_t>(SNAPSHOT_CCFG_MAX + 8192);
  std::vector<uint8_t> dedup = std::vector<uint8_t>(1 << 16);
  uint32_t na = 0, nl = 0, ns = 0, nc = 0, np = 0, config_len = 0;
  uint64_t dedup_len = 0, seq = 0, term = 0;
  SnapshotLanesInfo lanes{};
  SnapshotChainInfo chain{};
  // The vectors keep their full size after a read, so compare them using the counts (na, nl and so
  // on), not size().
  int read_v6(const std::string& dir, const StorageKey* key) {
    return snapshot_store_read_full_v6(dir.c_str(), key, accounts.data(), 64, &na, ledgers.data(), 64, &nl,
                                       sources.data(), 64, &ns, currencies.data(), 64, &nc, allow.data(), 64, &np,
                                       config.data(), uint32_t(config.size()), &config_len, &lanes, dedup.data(),
                                       dedup.size(), &dedup_len, &chain, &seq, &term);
  }
  // Passes only the record arrays, seq and term; config, lanes, dedup and chain keep whatever they
  // held before.
  int read_full(const std::string& dir, const StorageKey* key) {
    return snapshot_store_read_full(dir.c_str(), key, accounts.data(), 64, &na, ledgers.data(), 64, &nl, sources.data(),
                                    64, &ns, currencies.data(), 64, &nc, allow.data(), 64, &np, &seq, &term);
  }
};

// The two sizes are checked differently: want must hold exactly n, while got may be a larger read
// buffer. Three wanted records match a 64-element buffer when n is 3 and the first three encode to
// the same bytes.
template <typename T>
inline bool same(const std::vector<T>& want, const std::vector<T>& got, uint32_t n) {
  if (want.size() != n || got.size() < n) return false;
  size_t size = record_size(static_cast<const T*>(nullptr));
  std::vector<uint8_t> a(size), b(size);
  for (uint32_t i = 0; i < n; i++) {
    record_to_bytes(&want[i], a.data());
    record_to_bytes(&got[i], b.data());
    if (a != b) return false;
  }
  return true;
}

// The suffix goes straight after the extension, so a caller supplies any separator itself.
inline std::string snap_file(const std::string& dir, const char* suffix = "") {
  return dir + "/state_snapshot.dat" + suffix;
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file that can't be opened gives an empty vector, the same answer as an empty file.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file and a read error both stop the loop, and the bytes read so far are returned.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // gtest's ASSERT macros need a void function, and a failure returns from this helper only; the
  // calling test keeps running unless it checks for it.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
}

// CRC of a guarded lanes-header record: magic then value.
inline uint32_t snap_tail_crc(uint32_t magic, uint64_t value) {
  // Packed by hand into 12 bytes with the value at offset 4; a struct of the same fields could
  // carry padding into the CRC.
  uint8_t b[12];
  put_u32le(b, magic);
  put_u64le(b + 4, value);
  return wal_crc32(b, sizeof b);
}

// Recomputes the header CRC after a header field was changed.
inline void fix_header_crc(std::vector<uint8_t>* file) {
  // The CRC sits at byte 12 of the file. The vector must already hold the whole header, and this
  // must follow the last header edit.
  put_u32le(file->data() + 12, snapshot_header_crc(file->data()));
}

// Runs fn in a forked child; returns the child's wait status.
template <typename Fn>
inline int in_child(Fn fn) {
  // Flushes stdio before the fork, since output still buffered would be copied into the child and
  // could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // Ends the child without running exit handlers or returning into the test runner. A child
    // whose fn returns normally reports 0.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw wait status, so read it with WIFEXITED, WEXITSTATUS or WIFSIGNALED instead of
  // comparing it with an exit code.
  return status;
}

}  // namespace snaptest
