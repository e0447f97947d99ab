// Fuzzes the export-position registry's two files in the segments directory, history_export_pins.dat (every
// version the loader reads) and the history_export_readto.dat overlay, through the boot path: retention init on a
// bare engine, then its figures and group rows, then the teardown. Byte 0 holds the options; the rest is a
// container of the two files. Option bit 0 first puts back the CRC each file ends with (in the layout its magic,
// version and length select, as the writers compute it), so mutated entries, groups and forget records reach the
// checks behind the CRC; clear, the bytes go in as they are.
// Invariant checked: a registry that loads (not marked corrupt) loads again to the same pins, forget records,
// groups and waiver after the init rewrote it in the current format.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "node/ledger_engine_open.h"
#include "query/ledger_export_registry.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_state.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint64_t COMMITTED = 100000;
constexpr uint64_t START_MS = 1700000000000ULL;
const char* const SLOT_FILES[] = {"history_export_pins.dat", "history_export_readto.dat"};
constexpr uint32_t SLOTS = 2;

// Options in byte 0.
constexpr uint8_t OPT_FIX_CRCS = 0x01;

// Where the pins file keeps its CRC (of every byte before it): for versions 1 to 6 at a fixed offset of each
// layout, with the file at least (1-3) or exactly (4-6) a given size; for 7 and 8, 8 bytes before the end of a
// file of exactly the version's size. Offsets are the file format's.
struct LegacyCrc {
  uint32_t min_size;
  bool exact;
  uint32_t crc_at;
};
constexpr LegacyCrc LEGACY_CRC[7] = {{0, false, 0},    {408, false, 400},  {664, false, 656}, {792, false, 784},
                                     {920, true, 912}, {1184, true, 1176}, {1824, true, 1816}};

// A bare engine with history retention on over a segments directory (no WAL, no cluster, a fixed committed seq),
// built anew in one kept block of memory for each use: a fresh allocation of its size costs page faults that would
// dominate the run. Only one lives at a time.
struct RetentionEngine {
  static void* storage() {
    constexpr size_t ALIGN = alignof(LedgerEngine);
    static void* block = aligned_alloc(ALIGN, (sizeof(LedgerEngine) + ALIGN - 1) / ALIGN * ALIGN);
    return block;
  }
  LedgerEngine* engine = nullptr;
  std::unique_ptr<SegmentDirectory> segments;
  int init_rc = -1;

  explicit RetentionEngine(const std::string& segments_dir) {
    engine = new (storage()) LedgerEngine();
    if (ledger_attach_state(engine) != 0) abort();  // what the open would attach
    ledger_config_defaults(&engine->config);
    engine->config.history_retention_hours = 24;
    engine->published_batch_seq.store(COMMITTED);
    segments = std::make_unique<SegmentDirectory>();
    snprintf(segments->path, sizeof segments->path, "%s", segments_dir.c_str());
    engine->segments = segments.get();
    init_rc = history_retention_init(engine);
    if (engine->retention != nullptr) engine->retention->registry.virtual_now_ms = START_MS;
  }
  ~RetentionEngine() {
    history_retention_stop(engine);  // closes the overlay's descriptor; no thread was started
    history_retention_free(engine);
    engine->segments = nullptr;
    engine->~LedgerEngine();
  }
  RetentionEngine(const RetentionEngine&) = delete;
  RetentionEngine& operator=(const RetentionEngine&) = delete;
  ExportPinRegistry& reg() { return engine->retention->registry; }
};

// The two files a writer left in segments_dir, once as they are and once with the CRC repair asked for.
bool save_dir(const std::string& dir, const std::string& name, const std::string& segments_dir) {
  std::string packed = fuzz::container_pack(fuzz::read_parts(segments_dir, SLOT_FILES, SLOTS, SLOTS));
  return fuzz::save_seed(dir, name, std::string(1, '\0') + packed) &&
         fuzz::save_seed(dir, name + "_fixed", std::string(1, char(OPT_FIX_CRCS)) + packed);
}

void put_crc(std::vector<uint8_t>* file, uint32_t crc_at) {
  put_u32le(file->data() + crc_at, wal_crc32(file->data(), crc_at));
}

// The pins file's CRC, at the place the decoder looks for the version and length the file has (the decoder tries
// any file that is not a sound version 1-7 as version 8, so a file of version 8's size gets that CRC too).
void fix_pins_crc(std::vector<uint8_t>* file) {
  // The loader reads at most version 8's size; what lies past it is never seen.
  uint32_t size = uint32_t(file->size() < EXPORT_PINS_V8_SIZE ? file->size() : EXPORT_PINS_V8_SIZE);
  if (size < 8 || get_u32le(file->data()) != EXPORT_PINS_MAGIC) return;
  uint32_t version = get_u32le(file->data() + 4);
  if (version >= 1 && version <= 6) {
    const LegacyCrc& layout = LEGACY_CRC[version];
    if (layout.exact ? size == layout.min_size : size >= layout.min_size) {
      put_crc(file, layout.crc_at);
      return;
    }
  }
  if (version == 7 && size == EXPORT_PINS_V7_SIZE) {
    put_crc(file, EXPORT_PINS_V7_SIZE - 8);
  } else if (size == EXPORT_PINS_V8_SIZE) {
    put_crc(file, EXPORT_PINS_V8_SIZE - 8);
  }
}

// The overlay's CRC, 8 bytes before the end of a file of its one size.
void fix_readto_crc(std::vector<uint8_t>* file) {
  if (file->size() != EXPORT_READTO_SIZE || get_u32le(file->data()) != EXPORT_READTO_MAGIC) return;
  put_crc(file, EXPORT_READTO_SIZE - 8);
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  std::string segments_dir = fuzz::fresh_dir("seed");
  {
    RetentionEngine r(segments_dir);
    LedgerEngine* e = r.engine;
    ok &= r.init_rc == 0;
    ok &= history_retention_note_fetch(e, 0x11, 1000) == 0;
    ok &= history_retention_note_served(e, 0x11, 4000) == 0;
    ok &= history_retention_note_durable_ack(e, 0x11, 3000, -1, 0) == 0;
    ok &= save_dir(dir, "one_pipeline", segments_dir);
    ok &= history_retention_note_fetch(e, 0x12, 500) == 0;
    ok &= history_retention_note_fetch(e, 0x13, 0) == 0;
    ok &= history_retention_note_served(e, 0x13, 2000) == 0;
    ok &= history_retention_note_durable_ack(e, 0x13, 1500, -1, 0) == 0;
    ok &= history_retention_note_fetch(e, 0x14, 200) == 0;
    ok &= history_retention_note_served(e, 0x14, 900) == 0;
    ok &= history_retention_note_durable_ack(e, 0x14, 800, -1, 1) == 0;
    uint32_t code = 0, seen = 0, generation = 0, count = 0;
    ok &= history_retention_group_admit(e, 0x101, 0x900, 1, 4, 1, 500, "svc", &code, &seen, &generation, &count) == 0;
    ok &= history_retention_group_admit(e, 0x102, 0x900, 2, 4, 1, 500, "svc", &code, &seen, &generation, &count) == 0;
    ok &= history_retention_note_served(e, 0x101, 700) == 0;
    ok &= history_retention_note_durable_ack(e, 0x101, 600, -1, 1) == 0;
    ok &= save_dir(dir, "pipelines_and_group", segments_dir);
  }
  return ok;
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
  if ((data[0] & OPT_FIX_CRCS) != 0) {
    if (parts[0].present) fix_pins_crc(&parts[0].bytes);
    if (parts[1].present) fix_readto_crc(&parts[1].bytes);
  }
  std::string segments_dir = fuzz::fresh_dir("registry");
  fuzz::write_parts(segments_dir, parts, SLOT_FILES, SLOTS);
  auto first = std::make_unique<ExportPinRegistry>();
  bool loaded = false;
  {
    RetentionEngine r(segments_dir);
    if (r.init_rc != 0 || r.engine->retention == nullptr) abort();  // retention is on: init must build its state
    HistoryRetentionFigures figures;
    history_retention_figures(r.engine, &figures);
    ExportGroupStatsRow rows[EXPORT_GROUP_SLOTS + 1];
    if (history_retention_group_stats(r.engine, rows, EXPORT_GROUP_SLOTS + 1) > EXPORT_GROUP_SLOTS) abort();
    const ExportPinRegistry& reg = r.reg();
    if (reg.count > EXPORT_PIN_SLOTS || reg.group_count > EXPORT_GROUP_SLOTS) abort();
    if (!reg.corrupt) {
      loaded = true;
      first->count = reg.count;
      memcpy(first->pins, reg.pins, sizeof reg.pins);
      memcpy(first->forget, reg.forget, sizeof reg.forget);
      memcpy(first->groups, reg.groups, sizeof reg.groups);
      first->group_count = reg.group_count;
      first->waived_through = reg.waived_through;
    }
  }
  if (loaded) {
    // What the init kept (and rewrote when it came in an older version) reads back the same.
    RetentionEngine again(segments_dir);
    const ExportPinRegistry& reg = again.reg();
    if (reg.corrupt || reg.count != first->count || reg.group_count != first->group_count ||
        reg.waived_through != first->waived_through || memcmp(reg.pins, first->pins, sizeof reg.pins) != 0 ||
        memcmp(reg.forget, first->forget, sizeof reg.forget) != 0 ||
        memcmp(reg.groups, first->groups, sizeof reg.groups) != 0) {
      abort();
    }
  }
  return 0;
}
