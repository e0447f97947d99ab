// Fuzzes the boot readers of the recovery marker files: recovery_restore_latches (dedup_uncovered.marker,
// replay_hole, dedup_rebuild_missing), recovery_restore_control_diverged (control_account.diverged) and
// install_floor_read (dedup_install_floor), over a bare engine (configuration only). The input is a container of
// the five files. A fresh engine per input. Oracles: a present marker always raises its latch, and an install
// floor that reads back, written again by its writer, reads the same.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_recovery_latch.h"
#include "harness_support.h"
#include "node/ledger_engine_open.h"

namespace {

enum Slot : uint32_t { UNCOVERED, HOLE, MISSING, INSTALL_FLOOR, DIVERGED, SLOTS };
const char* const SLOT_FILES[SLOTS] = {DEDUP_UNCOVERED_MARKER_FILE, REPLAY_HOLE_FILE, DEDUP_REBUILD_MISSING_FILE,
                                       DEDUP_INSTALL_FLOOR_FILE, CONTROL_ACCOUNT_DIVERGED_FILE};

alignas(LedgerEngine) unsigned char g_engine_storage[sizeof(LedgerEngine)];

// A bare engine as the apply tests build it: the snapshot and meta directories are the data directory.
struct Rig {
  std::string dir;
  // A fresh, value-initialised engine each time, built in storage kept across inputs: mapping and unmapping
  // a new block per input would cost more than the readers under test.
  LedgerEngine* engine = new (g_engine_storage) LedgerEngine();
  explicit Rig(const char* name) : dir(fuzz::fresh_dir(name)) {
    if (ledger_attach_state(engine) != 0) abort();  // what the open would attach
    ledger_config_defaults(&engine->config);
    snprintf(engine->config.data_dir, sizeof(engine->config.data_dir), "%s", dir.c_str());
  }
  ~Rig() { engine->~LedgerEngine(); }
  LedgerEngine* e() { return engine; }
};

bool write_seeds(const std::string& dir) {
  bool ok = true;
  for (int variant = 0; variant < 3; variant++) {
    Rig rig("seeds");
    LedgerEngine* e = rig.e();
    std::vector<fuzz::ContainerPart> parts(SLOTS);
    ok &= replay_hole_write(e, 4000 + variant, int(ERR_CORRUPTION)) == 0;
    char text[128];
    int len = snprintf(text, sizeof text, "%slabel=%llu covering=%d bound=%llu mclock=%llu\n", DEDUP_UNCOVERED_HEADER,
                       9000ULL + variant, variant % 2, 77ULL, 88ULL);
    ok &= dedup_uncovered_write_raw(e, text, len) == 0;
    ok &= dedup_missing_write(e, 3 + variant, 5000, 4100) == 0;
    InstallFloorExtra extra{};
    extra.committed = 6000;
    extra.bseg = 12;
    extra.bslot = 34;
    extra.present = 1;
    extra.retained = 1;
    extra.gaplo = 5900;
    extra.gapx = 1;
    extra.div = uint8_t(variant % 2);
    // The short form (no pending install), then the full form.
    ok &= install_floor_write(e, 7000 + variant, variant == 0 ? 0 : 7100, variant == 0 ? nullptr : &extra) == 0;
    for (uint32_t s = 0; s < DIVERGED; s++)
      parts[s] = fuzz::part_of(fuzz::read_file(rig.dir + "/" + SLOT_FILES[s]));
    if (variant == 2) parts[DIVERGED] = fuzz::part_of("");
    ok &= fuzz::save_seed(dir, "markers_" + std::to_string(variant), fuzz::container_pack(parts));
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
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data, size, SLOTS);
  Rig rig("markers");
  LedgerEngine* e = rig.e();
  fuzz::write_parts(rig.dir, parts, SLOT_FILES, SLOTS);

  recovery_restore_latches(e);
  recovery_restore_control_diverged(e);
  const RecoveryLatchState& l = e->latches;
  // A marker that is there keeps its latch up, whatever it holds.
  if (parts[UNCOVERED].present && l.dedup_uncovered.load() == 0) abort();
  if (parts[HOLE].present && l.replay_hole_seq.load() == 0) abort();
  if (parts[MISSING].present && (l.dedup_missing_latched.load() == 0 || l.dedup_missing_lowest.load() == 0 ||
                                 l.dedup_missing_count.load() == 0)) {
    abort();
  }
  if (parts[DIVERGED].present != (l.control_account_diverged.load() != 0)) abort();
  if ((parts[UNCOVERED].present || parts[HOLE].present || parts[MISSING].present) != (recovery_latch_any_up(e) != 0))
    abort();

  uint64_t floor = 0, pending = 0;
  InstallFloorExtra extra{};
  int rc = install_floor_read(e, &floor, &pending, &extra);
  if (!parts[INSTALL_FLOOR].present && rc != 0) abort();
  if (rc == 1) {
    bool full = pending != 0 && extra.present != 0;
    if (install_floor_write(e, floor, pending, full ? &extra : nullptr) != 0) abort();
    uint64_t floor2 = 0, pending2 = 0;
    InstallFloorExtra extra2{};
    if (install_floor_read(e, &floor2, &pending2, &extra2) != 1 || floor2 != floor || pending2 != pending) abort();
    if (full && (extra2.present != 1 || extra2.committed != extra.committed || extra2.bseg != extra.bseg ||
                 extra2.bslot != extra.bslot || extra2.retained != extra.retained || extra2.gaplo != extra.gaplo ||
                 extra2.gapx != extra.gapx || extra2.div != extra.div)) {
      abort();
    }
  }
  return 0;
}
