// Fuzzes the history segment directory as a boot finds it: up to six numbered segment files, the purge manifest
// and its second copy, packed in the container; slot 8 holds an options byte whose bit 0 re-seals the files first
// (segment header and record CRCs, the two manifest CRCs, as the writers compute them), so mutations reach the
// checks behind them. The directory is opened and scanned as the engine does, walked whole and slot by slot, shut
// down, and the offline floor-clear then runs over the manifest.
// Invariant checked: a record a read hands back as sound carries a matching CRC; nothing outlives the input.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint32_t SEGMENT_FILE_SLOTS = 6;  // container slots 0..5 are segments 1..6
constexpr uint32_t SLOT_MANIFEST = 6;
constexpr uint32_t SLOT_MARKER = 7;
constexpr uint32_t SLOT_OPTIONS = 8;  // no file
constexpr uint32_t SLOT_COUNT = 9;
constexpr uint8_t OPT_FIX_CRCS = 0x01;
constexpr uint32_t SCAN_CAPACITY = 256;
constexpr uint32_t READS_PER_SEGMENT = 48;
// A segment file is 384 MiB with holes; a seed keeps the header and the records only.
constexpr size_t SEED_FILE_BYTES_MAX = 64 * 1024;

std::string segment_name(uint64_t id) {
  char name[64];
  segment_file_path("segments", id, name, sizeof name);
  return name;
}

// The slot -> file name table the container maps onto the scratch directory.
std::string slot_path(uint32_t slot) {
  if (slot < SEGMENT_FILE_SLOTS) return segment_name(slot + 1);
  if (slot == SLOT_MANIFEST) return std::string("segments/") + HISTORY_PURGE_FILE;
  if (slot == SLOT_MARKER) return std::string("snap/") + HISTORY_PURGE_MARKER_FILE;
  return std::string();  // the options slot
}

// The head of a file (a sparse segment file is mostly holes), its trailing zero slots dropped.
std::string read_head(const std::string& path) {
  std::string out(SEED_FILE_BYTES_MAX, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  ssize_t got = pread(fd, out.data(), out.size(), 0);
  close(fd);
  out.resize(got > 0 ? size_t(got) : 0);
  while (out.size() > SEGMENT_SLOT_BYTES) {
    size_t tail = out.size() - SEGMENT_SLOT_BYTES;
    if (out.find_first_not_of('\0', tail) != std::string::npos) break;
    out.resize(tail);
  }
  return out;
}

// The container image of what the directory holds now, with the given options.
std::string pack_tree(const std::string& root, uint8_t options) {
  std::vector<fuzz::ContainerPart> parts(SLOT_COUNT);
  for (uint32_t slot = 0; slot < SLOT_OPTIONS; slot++) {
    std::string path = root + "/" + slot_path(slot);
    if (access(path.c_str(), F_OK) != 0) continue;
    parts[slot] = fuzz::part_of(slot < SEGMENT_FILE_SLOTS ? read_head(path) : fuzz::read_file(path));
  }
  parts[SLOT_OPTIONS] = fuzz::part_of(std::string(1, char(options)));
  return fuzz::container_pack(parts);
}

// The directory as it is, raw and with the re-seal asked for.
bool save_tree(const std::string& out, const std::string& name, const std::string& root) {
  return fuzz::save_seed(out, name, pack_tree(root, 0)) &&
         fuzz::save_seed(out, name + "_resealed", pack_tree(root, OPT_FIX_CRCS));
}

TxnSegmentRecord build_record(uint64_t seq, uint32_t index) {
  TxnSegmentRecord r{};
  put_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID, seq * 7919 + index);
  put_u64le(r.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, 100 + seq % 3);
  put_u64le(r.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, 200 + seq % 5);
  put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
  put_u64le(r.bytes + TxnSegmentRecord::TIMESTAMP, 1700000000000ULL + seq);
  put_u64le(r.bytes + TxnSegmentRecord::AMOUNT, seq * 10 + 1);
  put_u32le(r.bytes + TxnSegmentRecord::LEDGER, 1);
  put_u32le(r.bytes + TxnSegmentRecord::CURRENCY, 840);
  put_u32le(r.bytes + TxnSegmentRecord::ITEM_INDEX, index);
  r.bytes[TxnSegmentRecord::PHASE] = 1;
  const char txn[] = "seed-txn";
  memcpy(r.bytes + TxnSegmentRecord::TXN_ID, txn, sizeof txn - 1);
  r.bytes[TxnSegmentRecord::TXN_ID_LEN] = sizeof txn - 1;
  put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

int purge_everything(void*, const SegmentPurgeCandidate*) { return 1; }

bool write_seeds(const std::string& out) {
  std::string root = fuzz::fresh_dir("seed");
  std::string segments = root + "/segments";
  std::string marker = root + "/snap/" + HISTORY_PURGE_MARKER_FILE;
  fuzz::fresh_dir("seed/snap");
  auto dir = std::make_unique<SegmentDirectory>();
  if (segment_dir_init(dir.get(), segments.c_str(), 64, 1) != 0) return false;
  dir->roll_records = 5;  // four records a segment, so a few appends make several files
  segment_dir_set_purge_marker(dir.get(), marker.c_str());
  if (segment_dir_scan(dir.get()) != 0) return false;
  uint64_t seq = 1;
  for (int batch = 0; batch < 7; batch++) {
    TxnSegmentRecord records[3];
    for (uint32_t i = 0; i < 3; i++)
      records[i] = build_record(seq, i);
    if (segment_write_txn_batch(dir.get(), records, 3, nullptr, nullptr) != 0) return false;
    seq++;
  }
  // As a crash leaves it: the active segment still open, no manifest yet.
  bool ok = save_tree(out, "crashed_active", root);
  // A logical floor makes the manifest (and its copy).
  if (segment_dir_advance_history_floor(dir.get(), 3, 3, 12345, 2, 1) < 0) return false;
  ok &= save_tree(out, "floor_active", root);
  segment_dir_shutdown(dir.get());
  ok &= save_tree(out, "sealed_floor", root);

  // Reopened, the oldest segment purged: the manifest names the physical floor and the files below it are gone.
  if (segment_dir_init(dir.get(), segments.c_str(), 64, 1) != 0) return false;
  dir->roll_records = 5;
  segment_dir_set_purge_marker(dir.get(), marker.c_str());
  if (segment_dir_scan(dir.get()) != 0) return false;
  SegmentPurgeResult result{};
  segment_purge_prefix(dir.get(), 1, purge_everything, nullptr, &result);
  ok &= save_tree(out, "purged_open", root);
  segment_dir_shutdown(dir.get());
  ok &= save_tree(out, "purged_sealed", root);

  // The older manifest layout the encoder still writes, beside the sealed files.
  HistoryPurgeManifest old{};
  old.version = 2;
  old.purged_below = 2;
  old.purged_through = 1;
  old.segments_purged = 1;
  old.written_ms = 1700000000000ULL;
  old.floor = 2;
  old.floor_position = 2;
  uint8_t bytes[HISTORY_PURGE_MANIFEST_BYTES];
  history_purge_manifest_encode(&old, bytes);
  fuzz::write_file(segments + "/" + HISTORY_PURGE_FILE, bytes, sizeof bytes);
  unlink(marker.c_str());
  ok &= save_tree(out, "manifest_v2", root);
  return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Re-seal (OPT_FIX_CRCS), with the CRCs the writers use, at the formats' offsets.

// A segment file: the header CRC over its 256 bytes (CRC field as zero), then every slot a record was written to.
// Records of a sealed segment carry their CRC inside the ciphertext and stay as they are.
void reseal_segment(std::vector<uint8_t>* file) {
  uint8_t* b = file->data();
  size_t size = file->size();
  if (size < SEGMENT_HEADER_BYTES || get_u32le(b + SegmentHeaderOffsets::MAGIC) != SEGMENT_MAGIC) return;
  fuzz::put_crc_zeroed(b, SEGMENT_HEADER_BYTES, SegmentHeaderOffsets::CRC);
  if (b[SegmentHeaderOffsets::FLAGS] & SEGMENT_FLAG_SEALED_RECORDS) return;
  for (size_t off = SEGMENT_SLOT_BYTES; off + SEGMENT_SLOT_BYTES <= size; off += SEGMENT_SLOT_BYTES) {
    TxnSegmentRecord record;
    memcpy(record.bytes, b + off, SEGMENT_SLOT_BYTES);
    bool written = false;
    for (size_t i = 0; i < SEGMENT_SLOT_BYTES && !written; i++)
      written = record.bytes[i] != 0;
    if (written) put_u32le(b + off + TxnSegmentRecord::CRC, txn_record_crc32(&record));
  }
}

// The purge manifest and its copy: the CRC at 124 over the 124 bytes before it.
void reseal_manifest(std::vector<uint8_t>* file) {
  if (file->size() != HISTORY_PURGE_MANIFEST_BYTES || get_u32le(file->data()) != HISTORY_PURGE_MAGIC) return;
  constexpr size_t CRC_AT = HISTORY_PURGE_MANIFEST_BYTES - 4;
  put_u32le(file->data() + CRC_AT, wal_crc32(file->data(), CRC_AT));
}

TxnSegmentRecord g_records[SCAN_CAPACITY];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::scratch_on_disk();  // every boot preallocates a 384 MiB active segment
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data, size, SLOT_COUNT);
  const std::vector<uint8_t>& options = parts[SLOT_OPTIONS].bytes;
  if (!options.empty() && (options[0] & OPT_FIX_CRCS) != 0) {
    for (uint32_t slot = 0; slot < SEGMENT_FILE_SLOTS; slot++)
      if (parts[slot].present) reseal_segment(&parts[slot].bytes);
    for (uint32_t slot : {SLOT_MANIFEST, SLOT_MARKER})
      if (parts[slot].present) reseal_manifest(&parts[slot].bytes);
  }
  std::string root = fuzz::fresh_dir("in");
  fuzz::fresh_dir("in/segments");
  fuzz::fresh_dir("in/snap");
  uint32_t segment_files = 0;
  for (uint32_t slot = 0; slot < SLOT_OPTIONS; slot++) {
    if (!parts[slot].present) continue;
    fuzz::write_file(root + "/" + slot_path(slot), parts[slot].bytes.data(), parts[slot].bytes.size());
    if (slot < SEGMENT_FILE_SLOTS) segment_files++;
  }
  std::string segments = root + "/segments";
  std::string marker = root + "/snap/" + HISTORY_PURGE_MARKER_FILE;

  // A table just big enough for the files given: a full table needs no spare, and a spare costs a 384 MiB
  // preallocation on the scratch file system.
  auto dir = std::make_unique<SegmentDirectory>();
  uint32_t max_segments = segment_files > 0 ? segment_files : 1;
  if (segment_dir_init(dir.get(), segments.c_str(), max_segments, 1) != 0) abort();
  segment_dir_set_purge_marker(dir.get(), marker.c_str());
  if (segment_dir_scan(dir.get()) == 0) {
    uint32_t count = 0;
    (void)segment_scan_all(dir.get(), 0, 0, UINT64_MAX, SCAN_CAPACITY, g_records, &count);
    if (count > SCAN_CAPACITY) abort();
    for (uint32_t i = 0; i < dir->count; i++) {
      uint64_t id = dir->table[i].segment_id;
      uint32_t n = dir->table[i].count.load();
      uint32_t last = n < READS_PER_SEGMENT ? n + 1 : READS_PER_SEGMENT;
      for (uint32_t slot = 1; slot <= last; slot++) {
        TxnSegmentRecord record;
        if (segment_read_record(dir.get(), id, slot, &record) == SEGMENT_READ_OK && txn_record_verify(&record) != 0)
          abort();
      }
    }
    uint64_t floor = 0, position = 0;
    segment_dir_floor_read(dir.get(), &floor, &position);
  }
  segment_dir_shutdown(dir.get());

  uint64_t old_floor = 0;
  (void)segment_manifest_clear_logical_floor((segments + "/" + HISTORY_PURGE_FILE).c_str(), &old_floor);
  (void)segment_manifest_clear_logical_floor(marker.c_str(), &old_floor);
  return 0;
}
