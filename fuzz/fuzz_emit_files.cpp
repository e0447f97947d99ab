// Fuzzes the readers of the files that say how far the history segments can be trusted: the emit certificate
// (emit_cert_read), the segment mark (segment_mark_read) and the emitter-hole marker (engine_emit_hole_load), over a
// bare engine (configuration only) whose segments directory carries nothing but a purge floor. The input is a
// container of the three files plus the floor. A fresh engine per input. Oracles: an accepted certificate and mark
// written back by their writers read the same, and a second hole load gives the same ranges as the first.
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
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "node/ledger_engine_open.h"
#include "store/ledger_segment.h"

namespace {

enum Slot : uint32_t { CERT, MARK, HOLES, FLOOR, SLOTS };
// Where each slot goes, relative to the data directory (FLOOR is no file: u64 purged-through seq, then one byte
// whose low bit says the floor is unknown).
const char* const SLOT_FILES[SLOTS] = {"segments/emit_cert", "segment_highwater", "segments/emit_hole.marker", nullptr};

alignas(LedgerEngine) unsigned char g_engine_storage[sizeof(LedgerEngine)];

// A bare engine as the apply tests build it, plus a zeroed segment directory that only carries a purge floor.
struct Rig {
  std::string dir;
  // A fresh, value-initialised engine each time, built in storage kept across inputs: mapping and unmapping
  // a new block per input would cost more than the readers under test.
  LedgerEngine* engine = new (g_engine_storage) LedgerEngine();
  std::unique_ptr<SegmentDirectory> segments = std::make_unique<SegmentDirectory>();
  explicit Rig(const char* name) : dir(fuzz::fresh_dir(name)) {
    if (ledger_attach_state(engine) != 0) abort();  // what the open would attach
    ledger_config_defaults(&engine->config);
    snprintf(engine->config.data_dir, sizeof(engine->config.data_dir), "%s", dir.c_str());
    std::string seg = dir + "/segments";
    mkdir(seg.c_str(), 0755);
    snprintf(segments->path, sizeof segments->path, "%s", seg.c_str());
    engine->segments = segments.get();
  }
  ~Rig() {
    engine->segments = nullptr;
    engine->~LedgerEngine();
  }
  LedgerEngine* e() { return engine; }
};

std::string floor_bytes(uint64_t purged_through, uint8_t unknown) {
  uint8_t b[9];
  put_u64le(b, purged_through);
  b[8] = unknown;
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  for (int variant = 0; variant < 3; variant++) {
    Rig rig("seeds");
    ok &= emit_cert_write(rig.e(), 1 + 1000 * uint64_t(variant)) == 0;
    auto mark = std::make_unique<SegmentMark>();
    *mark = SegmentMark{};
    mark->highest_record_seq = 5000 + variant;
    mark->highest_segment_id = 7 + variant;
    mark->complete_through = variant == 0 ? 0 : 4000;
    mark->count = uint32_t(variant * 3);
    for (uint32_t i = 0; i < mark->count; i++)
      mark->ids[i] = i + 1;
    ok &= segment_mark_write(rig.e(), mark.get()) == 0;
    char err[512];
    for (uint64_t i = 1; i <= uint64_t(variant) * 10; i++)
      ok &= emit_hole_marker_append(rig.e(), i * 100, i * 100 + 9, "seed", err, sizeof err) == 0;
    std::vector<fuzz::ContainerPart> parts = fuzz::read_parts(rig.dir, SLOT_FILES, FLOOR, SLOTS);
    parts[FLOOR] = fuzz::part_of(floor_bytes(variant == 2 ? 555 : 0, 0));
    ok &= fuzz::save_seed(dir, "emit_" + std::to_string(variant), fuzz::container_pack(parts));
  }
  return ok;
}

bool same_mark(const SegmentMark& a, const SegmentMark& b) {
  return a.highest_record_seq == b.highest_record_seq && a.highest_segment_id == b.highest_segment_id &&
         a.complete_through == b.complete_through && a.count == b.count &&
         memcmp(a.ids, b.ids, sizeof(uint64_t) * a.count) == 0;
}

struct Holes {
  int32_t count;
  uint64_t lo[EMIT_HOLE_MAX];
  uint64_t hi[EMIT_HOLE_MAX];
};

Holes holes_of(LedgerEngine* e) {
  Holes h{};
  h.count = e->emit_cert->hole_count.load();
  if (h.count < 0 || h.count > int32_t(EMIT_HOLE_MAX)) abort();
  for (int32_t i = 0; i < h.count; i++) {
    h.lo[i] = e->emit_cert->hole_lo[i];
    h.hi[i] = e->emit_cert->hole_hi[i];
    if (h.lo[i] == 0 || h.hi[i] < h.lo[i]) abort();
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data, size, SLOTS);
  Rig rig("emit");
  fuzz::write_parts(rig.dir, parts, SLOT_FILES, FLOOR);
  if (parts[FLOOR].present && parts[FLOOR].bytes.size() >= 8) {
    rig.segments->purged_through = get_u64le(parts[FLOOR].bytes.data());
    if (parts[FLOOR].bytes.size() >= 9) rig.segments->floor_unknown = parts[FLOOR].bytes[8] & 1;
  }
  engine_record_gap_note_reset();

  uint64_t cert = emit_cert_read(rig.e());
  if (cert != UINT64_MAX) {
    if (cert == 0 || emit_cert_write(rig.e(), cert) != 0 || emit_cert_read(rig.e()) != cert) abort();
  }

  auto mark = std::make_unique<SegmentMark>();
  if (segment_mark_read(rig.e(), mark.get()) == 0) {
    if (mark->count > SEGMENT_MARK_MAX_IDS) abort();
    auto back = std::make_unique<SegmentMark>();
    if (segment_mark_write(rig.e(), mark.get()) != 0 || segment_mark_read(rig.e(), back.get()) != 0) abort();
    if (!same_mark(*mark, *back) || back->version != 4) abort();
  }

  if (engine_emit_hole_load(rig.e()) == 0) {
    Holes first = holes_of(rig.e());
    (void)engine_emit_hole_hits(rig.e(), 1, UINT64_MAX - 1);
    if (engine_emit_hole_load(rig.e()) != 0) abort();
    Holes second = holes_of(rig.e());
    if (first.count != second.count || memcmp(first.lo, second.lo, sizeof(uint64_t) * first.count) != 0 ||
        memcmp(first.hi, second.hi, sizeof(uint64_t) * first.count) != 0) {
      abort();
    }
  }
  engine_record_gap_note_reset();
  return 0;
}
