// Fuzzes the replicated history purge record as every node applies it at its log position (header, floor and
// the export coverage body of versions 2 to 4), and the snapshot's coverage section adopted at load. Byte 0 picks:
// even applies a frame at the log position in bytes 1..8, odd adopts a coverage section (the rest).
// Invariant checked: a refused record changes nothing; an accepted coverage re-encodes to a section that is adopted
// again and encodes to the same bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "node/ledger_engine_open.h"
#include "query/ledger_export_coverage.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_state.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint64_t COMMITTED = 100000;
constexpr uint64_t START_MS = 1700000000000ULL;

// A bare engine with history retention on and the history-purge feature active over a segments directory (no WAL,
// one lane, no cluster), built anew in one kept block of memory for each input: a fresh allocation of its size
// costs page faults that would dominate the run. At most one engine lives in each of the two blocks.
struct RetentionEngine {
  static void* storage(int block) {
    constexpr size_t ALIGN = alignof(LedgerEngine);
    constexpr size_t BYTES = (sizeof(LedgerEngine) + ALIGN - 1) / ALIGN * ALIGN;
    static void* blocks[2] = {aligned_alloc(ALIGN, BYTES), aligned_alloc(ALIGN, BYTES)};
    return blocks[block];
  }
  LedgerEngine* engine = nullptr;
  std::unique_ptr<SegmentDirectory> segments;

  explicit RetentionEngine(const std::string& segments_dir, int block = 0) {
    engine = new (storage(block)) LedgerEngine();
    if (ledger_attach_state(engine) != 0) abort();  // what the open would attach
    ledger_config_defaults(&engine->config);
    engine->config.history_retention_hours = 24;
    engine->config.wal_lane_count = 1;
    engine->published_batch_seq.store(COMMITTED);
    segments = std::make_unique<SegmentDirectory>();
    snprintf(segments->path, sizeof segments->path, "%s", segments_dir.c_str());
    engine->segments = segments.get();
    if (history_retention_init(engine) != 0 || engine->retention == nullptr) abort();
    engine->retention->registry.virtual_now_ms = START_MS;
    if (ledger_features_activate(&engine->features, FEATURE_HISTORY_PURGE) != OK) abort();
  }
  ~RetentionEngine() {
    history_retention_stop(engine);
    history_retention_free(engine);
    engine->segments = nullptr;
    engine->~LedgerEngine();
  }
  RetentionEngine(const RetentionEngine&) = delete;
  RetentionEngine& operator=(const RetentionEngine&) = delete;
  ExportCoverageState& cov() { return engine->retention->coverage; }
};

// The replicated coverage as the snapshot section carries it (empty when there is none).
std::vector<uint8_t> section_of(RetentionEngine& r) {
  std::vector<uint8_t> out(EXPORT_COVERAGE_BODY_MAX);
  out.resize(history_retention_coverage_encode(r.engine, out.data(), uint32_t(out.size())));
  return out;
}

// The accepted coverage must survive its own encoding unchanged.
void check_round_trip(RetentionEngine& r) {
  std::vector<uint8_t> section = section_of(r);
  if (r.cov().cov.entry_count != 0 && section.empty()) abort();
  if (section.empty()) return;
  std::string again_dir = fuzz::fresh_dir("purge_again");
  RetentionEngine again(again_dir, 1);
  if (history_retention_coverage_adopt(again.engine, section.data(), uint32_t(section.size())) != OK) abort();
  if (section_of(again) != section) abort();
}

ExportCoverageEntry plain(uint64_t id, uint64_t from, uint64_t served, uint64_t credit) {
  ExportCoverageEntry e{};
  e.pipeline_id = id;
  e.covers_from = from;
  e.served_through = served;
  e.credit = credit;
  return e;
}

// The frame version that carries a section: the form its encoder chose.
uint32_t form_of(const std::vector<uint8_t>& section) {
  if (section.size() == 8 + EXPORT_COVERAGE_LEGACY_ENTRY_SIZE * size_t(get_u32le(section.data())))
    return COVERAGE_FORM_LEGACY;
  return get_u16le(section.data() + 8) == EXPORT_COVERAGE_ENTRY_SIZE ? COVERAGE_FORM_88 : COVERAGE_FORM_104;
}

std::string apply_input(uint64_t position, uint32_t version, uint64_t through_seq, const std::vector<uint8_t>& body) {
  uint8_t header[HISTORY_PURGE_HEADER_SIZE];
  HistoryPurgeFrameHeader h{version, through_seq, 7, 86400000, through_seq / 2, 0};
  hr_purge_header_encode(&h, header);
  std::string out(1, '\0');
  uint8_t at[8];
  put_u64le(at, position);
  out.append(reinterpret_cast<const char*>(at), 8);
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

bool save_coverage(const std::string& dir, const std::string& name, const ExportCoverage& coverage) {
  std::string segments_dir = fuzz::fresh_dir("seed");
  RetentionEngine r(segments_dir);
  r.cov().cov = coverage;  // as a committed frame would have left it
  std::vector<uint8_t> section = section_of(r);
  if (section.empty()) return false;
  bool ok = fuzz::save_seed(dir, name + "_section", std::string(1, '\1') + std::string(section.begin(), section.end()));
  ok &= fuzz::save_seed(dir, name + "_frame", apply_input(200, form_of(section), 0, section));
  ok &= fuzz::save_seed(dir, name + "_floor_frame", apply_input(300, form_of(section), 150, section));
  return ok;
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "floor_only", apply_input(100, 1, 40, {}));
  ExportCoverage legacy{};
  legacy.entry_count = 3;
  for (uint32_t i = 0; i < 3; i++)
    legacy.entries[i] = plain(1000 + i, 1, 100, 50);
  legacy.entries[1].flags = COVERAGE_FLAG_LEASE;
  legacy.entries[1].lease_seconds = 30;
  legacy.entries[2].vouched_from = 1;
  legacy.entries[2].vouched_through = 5;
  legacy.entries[2].covers_from = 6;
  ok &= save_coverage(dir, "legacy", legacy);

  ExportCoverage grouped{};
  grouped.entry_count = 3;
  for (uint32_t i = 0; i < 3; i++)
    grouped.entries[i] = plain(2000 + i, 10, 400, 300);
  grouped.group_count = 1;
  put_u64le(grouped.groups[0], 77);
  put_u32le(grouped.groups[0] + 8, 2);
  put_u32le(grouped.groups[0] + 12, 1);
  for (uint32_t i = 0; i < 2; i++) {
    grouped.entries[i].flags = COVERAGE_FLAG_MEMBER;
    grouped.entries[i].group_id = 77;
    grouped.entries[i].member_count = 2;
    grouped.entries[i].member_index = i;
  }
  ok &= save_coverage(dir, "grouped", grouped);

  ExportCoverage wide{};
  wide.entry_count = 2;
  wide.entries[0] = plain(3000, 1, 100, 50);
  wide.entries[0].flags = COVERAGE_FLAG_DROPPED;
  wide.forgets[0] = ExportCoverageForget{40, 7, 0};
  wide.entries[1] = plain(3001, 1, 60, 60);
  wide.entries[1].flags = COVERAGE_FLAG_AUTO_FORGOTTEN;
  wide.forgets[1] = ExportCoverageForget{60, 9, 1};
  ok &= save_coverage(dir, "wide", wide);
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
  std::string segments_dir = fuzz::fresh_dir("purge");
  RetentionEngine r(segments_dir);
  if ((data[0] & 1) == 0) {
    if (size < 9) return 0;
    const uint64_t position = get_u64le(data + 1);
    const uint8_t* payload = data + 9;
    const uint32_t length = uint32_t(size - 9);
    LedgerStatus st = history_retention_apply_frame(r.engine, position, payload, length);
    if (st != OK) {
      if (history_retention_purge_horizon(r.engine) != 0 || r.cov().frames_applied.load() != 0 ||
          r.cov().cov.entry_count != 0) {
        abort();  // a refused frame changed something
      }
      return 0;
    }
    check_round_trip(r);
    // The same frame at the next position: carried drop notes and coverage-only runs.
    (void)history_retention_apply_frame(r.engine, position + 1, payload, length);
    check_round_trip(r);
  } else {
    LedgerStatus st = history_retention_coverage_adopt(r.engine, data + 1, uint32_t(size - 1));
    if (st != OK) {
      if (r.cov().cov.entry_count != 0) abort();
      return 0;
    }
    check_round_trip(r);
  }
  return 0;
}
