// Fuzzes the reader of the autotune record (autotune.json). Byte 0 holds the options (bit 0: go through a file and
// autotune_record_read instead of the in-memory parse); the rest is the file's text. An accepted record must keep
// the reader's bounds, and what the writer makes of it must read back and write the same text again.
// Seeds come from the record's own writer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "harness_support.h"
#include "planning/ledger_autotune.h"

namespace {

// Input text is parsed along one of two routes, and both meet at the same checks on the return
// code. A refusal ends the run if its code is an expected one. An accepted record passes
// check_bounds, is formatted, parsed and formatted again, and the two texts must match. The seeds
// take the same formatted path from records that sample fills in, so a change to the writer
// changes them as well.
constexpr uint8_t OPT_THROUGH_FILE = 0x01;

// The first call, with no buffer, only measures. The length it returns leaves out the terminator,
// hence the extra byte for the second call and the resize that drops it again.
std::string formatted(const AutotuneRecord& r) {
  size_t need = autotune_record_format(&r, nullptr, 0);
  std::string text(need + 1, '\0');
  autotune_record_format(&r, text.data(), text.size());
  text.resize(need);
  return text;
}

// sizes has an effect only together with rated. Without rated, runs stays 0, which check_bounds
// takes as no rating to check.
std::unique_ptr<AutotuneRecord> sample(bool rated, bool sizes) {
  std::unique_ptr<AutotuneRecord> r(new AutotuneRecord{});
  r->version = AUTOTUNE_RECORD_VERSION;
  r->created_unix = 1760000000;
  snprintf(r->source, sizeof(r->source), "probe");
  r->layout = AUTOTUNE_LAYOUT_SHARED;
  for (AutotuneDevice* d : {&r->wal, &r->data}) {
    // The quotes and the backslash make the writer escape, so the seeds contain escape sequences
    // from the start.
    snprintf(d->path, sizeof(d->path), "/var/lib/obridb/\"x\"\\y");
    snprintf(d->fs_type, sizeof(d->fs_type), "ext4");
    snprintf(d->mount_opts, sizeof(d->mount_opts), "rw,relatime");
    snprintf(d->model, sizeof(d->model), "Virtual disk");
    snprintf(d->serial, sizeof(d->serial), "vol-0abc");
    snprintf(d->serial_src, sizeof(d->serial_src), "udev");
    d->rotational = 0;
    d->logical_block = 512;
    d->size_bytes = 100ULL << 30;
  }
  snprintf(r->wal_io_mode, sizeof(r->wal_io_mode), "off");
  snprintf(r->kernel, sizeof(r->kernel), "Linux 6.1.0-18-amd64");
  snprintf(r->cpu_model, sizeof(r->cpu_model), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  r->probe_ran = 1;
  // These initializers are positional: reordering the fields of AutotuneDirProbe would shift the
  // values without an error where the types still convert.
  r->probe_wal = AutotuneDirProbe{512, 700000, 1900000, 4000000, 180.25, 1};
  r->probe_data = AutotuneDirProbe{400, 800000, 2100000, 5000000, 170.0, 0};
  r->probe_wal_fsync_p99_under_data_ns = 3500000;
  r->probe_elapsed_ns = 1800000000;
  if (rated) {
    AutotuneRating& g = r->rating;
    g.runs = 3;
    g.passed = 3;
    g.slo_ms = 70;
    g.batch_size = 64;
    snprintf(g.op, sizeof(g.op), "transfer");
    // Keeps the order check_bounds demands: 8700 <= 8760 <= 9400.
    g.tps = 8700;
    g.sustained_min = 8760;
    g.sustained_max = 9400;
    g.imported_unix = 1760000100;
    if (sizes) {
      g.wal_bytes_per_transfer = 180;
      g.wal_bytes_per_batch = 12000;
    }
  }
  return r;
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  int i = 0;
  for (bool rated : {false, true}) {
    for (bool sizes : {false, true}) {
      // sample ignores sizes for an unrated record, so this combination would repeat the previous
      // seed. Three records remain, each saved for both routes.
      if (sizes && !rated) continue;
      std::string text = formatted(*sample(rated, sizes));
      // The count form is needed for a zero option byte; a "\0" literal would convert to an empty
      // string and the text's first character would be taken as the options.
      ok &= fuzz::save_seed(dir, "record_" + std::to_string(i), std::string(1, '\0') + text);
      ok &= fuzz::save_seed(dir, "record_file_" + std::to_string(i), std::string(1, char(OPT_THROUGH_FILE)) + text);
      i++;
    }
  }
  auto unrated = sample(true, false);
  // A rating with tps 0 still fits the bounds, as 0 <= 8760 <= 9400 and 2 of 3 runs passed.
  unrated->rating.tps = 0;
  unrated->rating.passed = 2;
  snprintf(unrated->rating.why, sizeof(unrated->rating.why), "run 2 held no rate: FAIL");
  ok &= fuzz::save_seed(dir, "record_unrated", std::string(1, '\0') + formatted(*unrated));
  auto newer = sample(false, false);
  newer->version = 2;
  ok &= fuzz::save_seed(dir, "record_newer", std::string(1, '\0') + formatted(*newer));
  return ok;
}

// The p99 limit is 60 s against 10 s for p50, and p99 may equal p50, so an all-zero probe passes.
void check_bounds(const AutotuneRecord& r) {
  for (const AutotuneDirProbe* p : {&r.probe_wal, &r.probe_data}) {
    if (p->samples > 512 || p->fsync_p50_ns > 10000000000ULL || p->fsync_p99_ns < p->fsync_p50_ns ||
        p->fsync_p99_ns > 60000000000ULL)
      abort();
  }
  const AutotuneRating& g = r.rating;
  if (g.runs != 0 && (g.runs < 3 || g.runs > 16 || g.passed > g.runs || g.slo_ms < 1 || g.slo_ms > 60000 ||
                      g.tps > g.sustained_min || g.sustained_min > g.sustained_max))
    abort();
  if (r.version != AUTOTUNE_RECORD_VERSION) abort();
  for (const AutotuneDevice* d : {&r.wal, &r.data}) {
    // strnlen returns the full array size when there is no terminator, so a text that fills its
    // array aborts here.
    if (strnlen(d->path, sizeof(d->path)) == sizeof(d->path) || strnlen(d->serial, sizeof(d->serial)) == sizeof(d->serial))
      abort();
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
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<char> text(data + 1, data + size);
  std::unique_ptr<AutotuneRecord> record(new AutotuneRecord{});
  int rc;
  if ((data[0] & OPT_THROUGH_FILE) != 0) {
    std::string path = fuzz::scratch_dir() + "/autotune.json";
    // A failed write says nothing about the reader, so the run is dropped.
    if (!fuzz::write_file(path, data + 1, size - 1)) return 0;
    rc = autotune_record_read(path.c_str(), record.get());
  } else {
    rc = autotune_record_parse(text.empty() ? nullptr : text.data(), text.size(), record.get());
  }
  // Code -3 is accepted only with a version above the supported one, so the reader must store the
  // version even when it refuses. The record starts zeroed, so a version left unset aborts here.
  if (rc == -3 && record->version <= AUTOTUNE_RECORD_VERSION) abort();
  if (rc != 0) {
    if (rc != -2 && rc != -3) abort();
    return 0;
  }
  check_bounds(*record);
  std::string once = formatted(*record);
  std::unique_ptr<AutotuneRecord> again(new AutotuneRecord{});
  if (autotune_record_parse(once.data(), once.size(), again.get()) != 0) abort();
  // Compared with the first formatting and not with the input, whose layout may differ from the
  // writer's.
  if (formatted(*again) != once) abort();
  return 0;
}
