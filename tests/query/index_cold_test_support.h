// Shared fixture of the index cold tier tests: a temporary cold directory, the two store geometries used
// (keyed account history, unkeyed timestamp), reference builders, a collecting scan, the log capture and a
// sync observer that can veto syncs.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_index_cold.h"
#include "query/ledger_index_cold_internal.h"

namespace coldtest {

// Gives a cold-store test a fresh root directory, a way to write runs and a way to read them back.
// Append() turns short Ref lists into record bytes with MakeRefs(), and Scan() copies what the
// store reports so it can be compared with Seqs(). Logging and syncing are watched through
// process-wide hooks: SetUp() installs CaptureLog and Observer and clears what they gathered, and
// TearDown() removes them. A test calls Open() first, since it picks the geometry that the paths,
// Append() and Scan() then use.
constexpr const char* KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Keyed: the account-history geometry (key = 16 bytes at 0, seq at 24). Unkeyed: the timestamp geometry.
constexpr uint32_t KEYED_SIZE = 48;
constexpr uint32_t KEYED_SEQ = 24;
constexpr uint32_t KEY_LEN = 16;
constexpr uint32_t PLAIN_SIZE = 32;
constexpr uint32_t PLAIN_SEQ = 8;

struct Ref {
  uint8_t key;  // key byte repeated over the 16 key bytes (keyed stores only)
  uint64_t seq;
};

inline std::vector<uint8_t> KeyOf(uint8_t key) { return std::vector<uint8_t>(KEY_LEN, key); }

// Fields not set stay zero from the vector's fill. In a keyed list the second Ref, with seq 5,
// starts at byte 48: its timestamp 1005 goes to byte 64, its seq to 72 and its slot to 88. In the
// unkeyed layout the key byte is ignored.
inline std::vector<uint8_t> MakeRefs(bool keyed, const std::vector<Ref>& refs) {
  const uint32_t size = keyed ? KEYED_SIZE : PLAIN_SIZE;
  std::vector<uint8_t> out(refs.size() * size, 0);
  for (size_t i = 0; i < refs.size(); i++) {
    uint8_t* r = out.data() + i * size;
    if (keyed) {
      memset(r, refs[i].key, KEY_LEN);
      put_u64le(r + 16, 1000 + refs[i].seq);  // timestamp
      put_u64le(r + KEYED_SEQ, refs[i].seq);
      put_u64le(r + 32, 7);                      // segment id
      put_u32le(r + 40, uint32_t(refs[i].seq));  // slot
    } else {
      put_u64le(r, 1000 + refs[i].seq);
      put_u64le(r + PLAIN_SEQ, refs[i].seq);
      put_u64le(r + 16, 7);
      put_u32le(r + 24, uint32_t(refs[i].seq));
    }
  }
  return out;
}

// Both ends are included: SeqRange(3, 5) gives seqs 3, 4 and 5, and from above to gives none.
inline std::vector<Ref> SeqRange(uint64_t from, uint64_t to, uint8_t key = 1) {
  std::vector<Ref> refs;
  for (uint64_t s = from; s <= to; s++)
    refs.push_back({key, s});
  return refs;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps the
// walk from following symbolic links out of the tree.
inline void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Twenty digits hold the largest 64-bit value, so names sort as their seqs do: 42 gives
// run-00000000000000000042.crun.
inline std::string RunName(uint64_t seq) {
  char name[64];
  snprintf(name, sizeof name, "run-%020llu.crun", static_cast<unsigned long long>(seq));
  return name;
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* de = readdir(d))
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The 24-byte prune floor file as the store writes it.
inline std::string FloorBytes(uint64_t floor) {
  uint8_t b[24] = {};
  put_u32le(b, 0x52464C43);
  put_u32le(b + 4, 1);
  put_u64le(b + 8, floor);
  // The checksum covers the 16 bytes before it; bytes 20 to 23 stay zero.
  put_u32le(b + 16, wal_crc32(b, 16));
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// events[i] and messages[i] belong to one log call, which holds because both are appended under
// the same lock.
struct Captured {
  std::mutex lock;
  std::vector<std::string> events;
  std::vector<std::string> messages;
};
inline Captured& Logs() {
  static Captured captured;
  return captured;
}
inline void CaptureLog(int level, const char* component, const char* event, const char* message) {
  if (strcmp(component, "index") != 0) return;
  std::lock_guard<std::mutex> guard(Logs().lock);
  Logs().events.push_back(event);
  Logs().messages.push_back(message);
}
inline size_t EventCount(const std::string& event) {
  std::lock_guard<std::mutex> guard(Logs().lock);
  return size_t(std::count(Logs().events.begin(), Logs().events.end(), event));
}
inline std::string LastMessage(const std::string& event) {
  std::lock_guard<std::mutex> guard(Logs().lock);
  // Walks back from the newest entry; testing i before the decrement lets it reach index 0 without
  // wrapping.
  for (size_t i = Logs().events.size(); i-- > 0;)
    if (Logs().events[i] == event) return Logs().messages[i];
  return "";
}

// Sync observer: counts the data syncs and vetoes the ones of the kind set in fail_kind (-1: none).
inline std::atomic<int>& FailKind() {
  static std::atomic<int> kind{-1};
  return kind;
}
inline std::atomic<int>& DataSyncs() {
  static std::atomic<int> n{0};
  return n;
}
inline int Observer(int fd, int kind, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  // Counted before the veto is decided, so a refused data sync counts too. The phase test above
  // keeps later phases of the same sync out of the count.
  if (kind == LEDGER_SYNC_FDATASYNC) DataSyncs()++;
  return kind == FailKind().load() ? 1 : 0;
}

struct Scanned {
  std::vector<uint64_t> seqs;
  std::vector<std::vector<uint8_t>> records;
};

class ColdTier : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/odb-icold-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    {
      std::lock_guard<std::mutex> guard(Logs().lock);
      Logs().events.clear();
      Logs().messages.clear();
    }
    ledger_log_set_capture(CaptureLog);
    // EventCount() needs repeated events to arrive, so throttling is given no window.
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_component_level("index", LOG_LEVEL_WARN);  // whatever level other tests left behind
    ASSERT_EQ(ledger_crypto_parse_hex_key(KEY_HEX, key.bytes), 0);
    // The key is parsed for each test but stays unused until the test points open_key at it before
    // Open().
    open_key = nullptr;
    FailKind() = -1;
    DataSyncs() = 0;
    g_ledger_sync_observer = Observer;
  }

  void TearDown() override {
    // The hooks, levels and limits below are process-wide, so they are put back for the tests that
    // follow.
    ledger_cold_store_close(&store);
    g_ledger_sync_observer = nullptr;
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_clear_component_levels();
    ledger_cold_test_rewrite_crash_stage(0);
    ledger_cold_test_rewrite_cap(0);
    ledger_cold_test_scan_selected_hook(nullptr, nullptr);
    ledger_cold_scan_fd_limits_set(64, 512);
    RemoveTree(root);
  }

  // Opens (or reopens) the keyed account-history store or the unkeyed timestamp store, with open_key.
  int Open(bool is_keyed) {
    keyed = is_keyed;
    // Runs before the first open as well, so closing a store that was not opened yet has to be
    // accepted.
    ledger_cold_store_close(&store);
    return keyed ? ledger_cold_store_open(&store, root.c_str(), open_key, "account_history", KEYED_SIZE, KEYED_SEQ, 0,
                                          KEY_LEN)
                 : ledger_cold_store_open(&store, root.c_str(), open_key, "timestamp", PLAIN_SIZE, PLAIN_SEQ, 0, 0);
  }
  int Reopen() { return Open(keyed); }

  // Must match the names Open() passes, as the runs are looked for in a directory of that name
  // under root.
  std::string Tier() const { return root + (keyed ? "/account_history" : "/timestamp"); }
  std::string RunPath(uint64_t seq) const { return Tier() + "/" + RunName(seq); }
  uint32_t RefSize() const { return keyed ? KEYED_SIZE : PLAIN_SIZE; }

  int Append(const std::vector<Ref>& refs) {
    std::vector<uint8_t> bytes = MakeRefs(keyed, refs);
    return ledger_cold_store_append_run(&store, bytes.data(), refs.size());
  }

  int Scan(uint64_t after, uint64_t upto, const void* key, Scanned* out) {
    out->seqs.clear();
    out->records.clear();
    // The callback is a plain function pointer, so the lambda cannot capture; the geometry travels
    // through this struct.
    struct Ctx {
      Scanned* out;
      uint32_t size;
      uint32_t seq_offset;
    } ctx = {out, RefSize(), keyed ? KEYED_SEQ : PLAIN_SEQ};
    return ledger_cold_store_scan(
        &store, after, upto, key,
        [](void* c, const void* record) {
          Ctx* x = static_cast<Ctx*>(c);
          const uint8_t* r = static_cast<const uint8_t*>(record);
          x->out->seqs.push_back(get_u64le(r + x->seq_offset));
          x->out->records.emplace_back(r, r + x->size);
        },
        &ctx);
  }

  // The sorted seqs a scan returned (-1 prefix on failure keeps the comparison honest).
  std::vector<uint64_t> SortedScan(uint64_t after, uint64_t upto, const void* key = nullptr) {
    Scanned s;
    if (Scan(after, upto, key, &s) != 0) return {~uint64_t(0)};
    std::sort(s.seqs.begin(), s.seqs.end());
    return s.seqs;
  }

  ColdRunHeader Header(uint64_t run_seq) const {
    std::string bytes = ReadFile(RunPath(run_seq));
    ColdRunHeader h = {};
    // A missing or short file leaves the header zeroed, and the result of the decoding is not
    // reported.
    if (bytes.size() >= COLD_RUN_HEADER_BYTES) cold_header_decode(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
    return h;
  }

  // Flips one byte of a run file at the given offset from its end.
  void FlipFromEnd(uint64_t run_seq, size_t back) {
    std::string bytes = ReadFile(RunPath(run_seq));
    ASSERT_GE(bytes.size(), back);
    // back counts from 1, the last byte: 4 in a file of 100 bytes changes offset 96. XOR with a
    // non-zero value is sure to change the byte, and a second flip restores it.
    bytes[bytes.size() - back] ^= 0x5A;
    WriteFile(RunPath(run_seq), bytes);
  }

  std::string root;
  bool keyed = true;
  StorageKey key = {};                   // KEY_HEX
  const StorageKey* open_key = nullptr;  // the storage key the next Open hands the store; null: encryption off
  IndexColdStore store;
};

inline std::vector<uint64_t> Seqs(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t s = from; s <= to; s++)
    v.push_back(s);
  return v;
}

}  // namespace coldtest
