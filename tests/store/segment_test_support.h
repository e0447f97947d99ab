// Shared by the history segment tests: a scratch directory removed with the test, record builders, hand-made
// segment files, and a capture of the warning and error events the store logs.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_log.h"
#include "store/ledger_segment.h"
#include "support/test_temp_dir.h"

inline std::vector<std::string>& captured_events() {
  static std::vector<std::string> events;
  return events;
}

inline void capture_event(int level, const char* component, const char* event, const char* message) {
  (void)level;
  (void)component;
  (void)message;
  captured_events().push_back(event ? event : "");
}

inline bool saw_event(const char* event) {
  for (const std::string& e : captured_events()) {
    if (e == event) return true;
  }
  return false;
}

inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// A record whose identity bytes derive from (seq, index, tag), with a valid CRC.
inline TxnSegmentRecord make_record(uint64_t seq, uint32_t index, uint64_t tag = 0) {
  TxnSegmentRecord r{};
  put64(r.bytes + TxnSegmentRecord::TRANSFER_ID, tag);
  put64(r.bytes + TxnSegmentRecord::TRANSFER_ID + 8, seq * 1000003 + index);
  put64(r.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, 100 + tag % 7);
  put64(r.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, 200 + tag % 5);
  put64(r.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
  put64(r.bytes + TxnSegmentRecord::TIMESTAMP, 1000 + seq);
  put64(r.bytes + TxnSegmentRecord::AMOUNT, tag * 3 + 1);
  put32(r.bytes + TxnSegmentRecord::LEDGER, 1);
  put32(r.bytes + TxnSegmentRecord::CURRENCY, 840);
  put32(r.bytes + TxnSegmentRecord::ITEM_INDEX, index);
  r.bytes[TxnSegmentRecord::PHASE] = 1;
  put32(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

inline bool same_record(const TxnSegmentRecord& a, const TxnSegmentRecord& b) {
  return memcmp(a.bytes, b.bytes, TxnSegmentRecord::SIZE) == 0;
}

// A scratch directory under the system temporary directory, removed with the test.
struct ScratchDir : test_support::TempDir {
  ScratchDir() : test_support::TempDir("segtest") {}
  std::string seg() const { return path + "/segments"; }
  std::string file(uint64_t id) const {
    char buf[64];
    snprintf(buf, sizeof buf, "/segments/%08llu.seg", static_cast<unsigned long long>(id));
    return path + buf;
  }
};

// Writes a segment file by hand: a header (sealed when highest is non-zero) followed by the records.
inline void write_segment_file(const std::string& path, uint64_t id, const std::vector<TxnSegmentRecord>& records,
                               bool sealed, uint32_t version = SEGMENT_VERSION, off_t extra_size = 0) {
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = version;
  f.segment_id = id;
  f.count = static_cast<uint32_t>(records.size());
  if (!records.empty()) {
    f.lowest_seq = txn_record_batch_seq(&records.front());
    if (sealed) f.highest_seq = txn_record_batch_seq(&records.back());
  }
  if (sealed) {
    f.prefix = f.count;
    f.stamp = SEGMENT_PREFIX_STAMP;
  }
  SegmentFileHeader h;
  segment_header_encode(&f, &h);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  if (fd < 0) abort();
  uint8_t slot0[SEGMENT_SLOT_BYTES] = {};
  memcpy(slot0, h.bytes, SEGMENT_HEADER_BYTES);
  if (pwrite(fd, slot0, sizeof slot0, 0) != static_cast<ssize_t>(sizeof slot0)) abort();
  for (size_t i = 0; i < records.size(); i++) {
    if (pwrite(fd, records[i].bytes, SEGMENT_SLOT_BYTES, static_cast<off_t>((i + 1) * SEGMENT_SLOT_BYTES)) !=
        static_cast<ssize_t>(SEGMENT_SLOT_BYTES)) {
      abort();
    }
  }
  if (extra_size > 0 && ftruncate(fd, extra_size) != 0) abort();
  close(fd);
}

inline std::vector<TxnSegmentRecord> records_from(uint64_t first_seq, uint32_t n) {
  std::vector<TxnSegmentRecord> v;
  for (uint32_t i = 0; i < n; i++) v.push_back(make_record(first_seq + i, 0, first_seq + i));
  return v;
}

inline off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A directory opened (initialised and scanned) over a scratch directory; shut down with the test.
struct OpenDir {
  SegmentDirectory dir{};
  bool open = false;
  int init(const std::string& path, uint32_t max_segments = 64, uint32_t pinned = 2, uint32_t roll = 0) {
    if (segment_dir_init(&dir, path.c_str(), max_segments, pinned) != 0) return -1;
    if (roll) dir.roll_records = roll;
    open = true;
    return 0;
  }
  int scan() { return segment_dir_scan(&dir); }
  // Closing without sealing, as a crash would leave the files (descriptors and mappings are released).
  void crash() {
    for (uint32_t i = 0; i < dir.count; i++) {
      SegmentEntry* e = &dir.table[i];
      if (e->map) munmap_entry(e);
      if (e->fd >= 0) close(e->fd);
      e->fd = -1;
    }
    dir.active_index.store(SEGMENT_NO_ACTIVE);
    segment_dir_shutdown(&dir);
    open = false;
  }
  static void munmap_entry(SegmentEntry* e);
  ~OpenDir() {
    if (open) segment_dir_shutdown(&dir);
  }
  SegmentDirectory* operator->() { return &dir; }
  SegmentDirectory* get() { return &dir; }
};

#include <sys/mman.h>
inline void OpenDir::munmap_entry(SegmentEntry* e) {
  munmap(e->map, e->map_len);
  e->map = nullptr;
  e->map_len = 0;
}
