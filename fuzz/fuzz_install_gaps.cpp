// Fuzzes the boot readers of the install-gap files (engine_install_gap_load: install_record_gaps.dat,
// metadata_history_gaps.dat, install_gap_prestage.dat, the legacy metadata_history_gap) and of install_hidden.dat
// (engine_install_hidden_load), over a bare engine (configuration only) whose segment directory carries nothing but
// a purge floor. Byte 0 holds the options; the rest is a container of the five files plus the floor. Option bit 0
// first puts back the CRC of each of the four files that carry one (as the writers compute it), so mutated counts,
// ranges, labels and entries reach the checks behind the CRCs; clear, the bytes go in as they are. A fresh engine
// per input. Oracles: every list loaded is sorted, disjoint, non-empty per range and within its bound; a second
// boot over what the first left reads the same lists; a hidden set written back by the program reads back at the
// same size.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "node/ledger_engine_open.h"
#include "store/ledger_segment.h"

namespace {

enum Slot : uint32_t { RECORD, META, PRESTAGE, LEGACY, HIDDEN, FLOOR, SLOTS };
// FLOOR is no file: u64 purged-through seq, then u64 purged-below segment id.
const char* const SLOT_FILES[SLOTS] = {INSTALL_RECORD_GAPS_FILE,  METADATA_HISTORY_GAPS_FILE,
                                       INSTALL_GAP_PRESTAGE_FILE, METADATA_HISTORY_GAP_LEGACY_FILE,
                                       INSTALL_HIDDEN_FILE,       nullptr};
// A segment id no floor reaches (keys are segment id << 24 | slot).
constexpr uint64_t HIGH_SEGMENT = uint64_t(1) << 39;

// Options in byte 0.
constexpr uint8_t OPT_FIX_CRCS = 0x01;

// Where each file keeps its CRC and what it covers (offsets are the file formats'): the record gaps at 12, of the
// ranges after the 16-byte header; the metadata gaps at 12, of everything from 16 on (the high mark and the
// ranges); the prestage record at 288, of the 288 bytes before it; the hidden set at 16, of the entries the count
// at 8 announces after the 24-byte header.
constexpr size_t RECORD_GAPS_HEADER = 16;
constexpr size_t META_GAPS_CRC_FROM = 16;
constexpr size_t PRESTAGE_CRC_AT = 288;
constexpr size_t HIDDEN_HEADER = 24;
constexpr size_t HIDDEN_ENTRY = 32;

alignas(LedgerEngine) unsigned char g_engine_storage[sizeof(LedgerEngine)];

// A bare engine as the checkpoint tests build it, with a segment directory that only carries a purge floor.
struct Rig {
  std::string dir;
  // A fresh, value-initialised engine each time, built in storage kept across inputs: mapping and unmapping
  // a new block per input would cost more than the readers under test.
  LedgerEngine* engine = new (g_engine_storage) LedgerEngine();
  std::unique_ptr<SegmentDirectory> floor = std::make_unique<SegmentDirectory>();
  Rig(const char* name, bool fresh) : dir(fresh ? fuzz::fresh_dir(name) : fuzz::scratch_dir() + "/" + name) {
    if (ledger_attach_state(engine) != 0) abort();  // what the open would attach
    ledger_config_defaults(&engine->config);
    snprintf(engine->config.data_dir, sizeof(engine->config.data_dir), "%s", dir.c_str());
    engine->segments = floor.get();
  }
  ~Rig() {
    engine_install_hidden_free(engine);
    engine->segments = nullptr;
    engine->~LedgerEngine();
  }
  LedgerEngine* e() { return engine; }
};

std::string floor_bytes(uint64_t purged_through, uint64_t purged_below) {
  uint8_t b[16];
  put_u64le(b, purged_through);
  put_u64le(b + 8, purged_below);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  for (int variant = 0; variant < 4; variant++) {
    Rig rig("seeds", true);
    LedgerEngine* e = rig.e();
    std::vector<SeqRange> ranges;
    for (uint64_t i = 0; i < uint64_t(variant) * 6 + 1; i++)
      ranges.push_back(SeqRange{i * 1000, i * 1000 + 500});
    ok &= engine_install_gap_set(e, ranges.data(), uint32_t(ranges.size())) == 0;
    for (uint64_t i = 0; i < uint64_t(variant) + 1; i++)
      ok &= engine_meta_gap_add(e, 100 + i * 2000, 900 + i * 2000) == 0;
    // An install interrupted between its prestage and its publication.
    if (variant >= 2) ok &= engine_install_gap_prestage(e, 90000 + variant) == 0;
    InstallHiddenItem items[4];
    for (uint32_t i = 0; i < 4; i++)
      items[i] = InstallHiddenItem{uint64_t(3 + i), 1 + i, 0xC0FFEE00u + i, 500 + i, 0x1122334455667788ULL + i};
    ok &= engine_install_hidden_add(e, items, uint32_t(variant) + 1) == 0;
    std::vector<fuzz::ContainerPart> parts = fuzz::read_parts(rig.dir, SLOT_FILES, FLOOR, SLOTS);
    // A store from before metadata gaps had their own list: the legacy flag and no list.
    if (variant == 3) {
      parts[META].present = false;
      parts[LEGACY] = fuzz::part_of("");
    }
    parts[FLOOR] = fuzz::part_of(floor_bytes(variant == 1 ? 2500 : 0, variant == 1 ? 4 : 0));
    std::string name = "gaps_" + std::to_string(variant);
    std::string packed = fuzz::container_pack(parts);
    ok &= fuzz::save_seed(dir, name, std::string(1, '\0') + packed);
    ok &= fuzz::save_seed(dir, name + "_fixed", std::string(1, char(OPT_FIX_CRCS)) + packed);
  }
  return ok;
}

// Each file's CRC as its writer computes it, over what the fuzzed file holds (too short a file is left alone).
void fix_crcs(std::vector<fuzz::ContainerPart>& parts) {
  if (parts[RECORD].present && parts[RECORD].bytes.size() >= RECORD_GAPS_HEADER) {
    std::vector<uint8_t>& f = parts[RECORD].bytes;
    put_u32le(f.data() + 12, wal_crc32(f.data() + RECORD_GAPS_HEADER, f.size() - RECORD_GAPS_HEADER));
  }
  if (parts[META].present && parts[META].bytes.size() >= META_GAPS_CRC_FROM) {
    std::vector<uint8_t>& f = parts[META].bytes;
    put_u32le(f.data() + 12, wal_crc32(f.data() + META_GAPS_CRC_FROM, f.size() - META_GAPS_CRC_FROM));
  }
  if (parts[PRESTAGE].present && parts[PRESTAGE].bytes.size() >= PRESTAGE_CRC_AT + 4) {
    std::vector<uint8_t>& f = parts[PRESTAGE].bytes;
    put_u32le(f.data() + PRESTAGE_CRC_AT, wal_crc32(f.data(), PRESTAGE_CRC_AT));
  }
  if (parts[HIDDEN].present && parts[HIDDEN].bytes.size() >= HIDDEN_HEADER) {
    std::vector<uint8_t>& f = parts[HIDDEN].bytes;
    // The reader checks the entries the count announces; a longer file keeps its tail out of the CRC.
    uint64_t count = get_u64le(f.data() + 8);
    uint64_t room = (f.size() - HIDDEN_HEADER) / HIDDEN_ENTRY;
    if (count <= room) put_u32le(f.data() + 16, wal_crc32(f.data() + HIDDEN_HEADER, size_t(count) * HIDDEN_ENTRY));
  }
}

void check_list(const SeqRange* r, uint32_t n, uint32_t max) {
  if (n > max) abort();
  for (uint32_t i = 0; i < n; i++) {
    if (r[i].lo >= r[i].hi) abort();
    if (i > 0 && r[i].lo <= r[i - 1].hi) abort();
  }
}

struct Lists {
  uint32_t records, metas;
  SeqRange record[INSTALL_GAP_MAX];
  SeqRange meta[ENGINE_META_GAP_MAX];
  int load_rc;
};

Lists load_lists(LedgerEngine* e) {
  Lists l{};
  l.load_rc = engine_install_gap_load(e);
  l.records = engine_install_gap_get(e, l.record);
  l.metas = engine_meta_gap_get(e, l.meta);
  check_list(l.record, l.records, INSTALL_GAP_MAX);
  check_list(l.meta, l.metas, ENGINE_META_GAP_MAX);
  return l;
}

bool same_lists(const Lists& a, const Lists& b) {
  return a.records == b.records && a.metas == b.metas &&
         memcmp(a.record, b.record, sizeof(SeqRange) * a.records) == 0 &&
         memcmp(a.meta, b.meta, sizeof(SeqRange) * a.metas) == 0;
}

void set_floor(Rig* rig, const fuzz::ContainerPart& part) {
  if (part.present && part.bytes.size() >= 8) rig->floor->purged_through = get_u64le(part.bytes.data());
  if (part.present && part.bytes.size() >= 16) {
    rig->floor->purged_below = get_u64le(part.bytes.data() + 8) % HIGH_SEGMENT;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data + 1, size - 1, SLOTS);
  if ((data[0] & OPT_FIX_CRCS) != 0) fix_crcs(parts);
  Lists first;
  {
    Rig rig("gaps", true);
    fuzz::write_parts(rig.dir, parts, SLOT_FILES, FLOOR);
    set_floor(&rig, parts[FLOOR]);
    engine_record_gap_note_reset();
    first = load_lists(rig.e());
    (void)engine_install_gap_hits(rig.e(), 1, UINT64_MAX);
    char text[512];
    (void)engine_install_gap_describe(rig.e(), 0, text, sizeof text);
    engine_record_gap_note_reset();

    if (engine_install_hidden_load(rig.e()) == 0) {
      uint64_t loaded = rig.e()->install_hidden_view.count.load();
      // Written back whole by the program (with one more entry) and loaded again: one more entry.
      InstallHiddenItem item{HIGH_SEGMENT, 1, 0xABCDu, 1, 2};
      if (engine_install_hidden_at(rig.e(), HIGH_SEGMENT, 1) == 0) {
        if (engine_install_hidden_add(rig.e(), &item, 1) != 0) abort();
        if (engine_install_hidden_load(rig.e()) != 0) abort();
        if (rig.e()->install_hidden_view.count.load() != loaded + 1) abort();
        if (engine_install_hidden_at(rig.e(), HIGH_SEGMENT, 1) != INSTALL_HIDDEN_KIND_HIDDEN) abort();
      }
    }
  }
  // The next boot over what this one left reads the same lists (only a settled load leaves a final state).
  if (first.load_rc == 0) {
    Rig again("gaps", false);
    set_floor(&again, parts[FLOOR]);
    Lists second = load_lists(again.e());
    if (second.load_rc != 0 || !same_lists(first, second)) abort();
  }
  return 0;
}
