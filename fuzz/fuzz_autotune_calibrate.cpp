// Fuzzes the reader of calibrate-run result files (written by a load-test tool outside the system and imported by
// --autotune-rate). The input is the file's text. An accepted run must keep the reader's bounds; three copies of
// it rate without a refusal when its SLO is in range, and the rating then passes the autotune record's own checks
// after a trip through the record writer. Seeds are result files in the shape the reader requires.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "harness_support.h"
#include "planning/ledger_autotune.h"

namespace {

std::string result(const std::string& tps, const std::string& verdict, const std::string& extra) {
  return "{\n  \"kind\": \"calibrate-tps\",\n  \"target\": \"10.0.0.5:7000\",\n  \"op\": \"transfer\",\n"
         "  \"batch_size\": 64,\n  \"slo_ms\": 70,\n  \"sustained_tps\": " +
         tps + ",\n  \"verdict\": \"" + verdict + "\",\n  \"probes\": [\n    {\"tps\": 9000, \"p99_ms\": 61.5}\n  ]" +
         extra + "\n}\n";
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "pass", result("9150", "PASS", ""));
  ok &= fuzz::save_seed(dir, "fail", result("0", "FAIL: p99 over the SLO in 3 of 30 intervals", ""));
  ok &= fuzz::save_seed(dir, "sizes", result("8760", "PASS", ",\n  \"wal_bytes_per_transfer\": 180,\n"
                                                             "  \"wal_bytes_per_batch\": 12000"));
  ok &= fuzz::save_seed(dir, "escaped", result("9400", "PASS \\\"quoted\\\" \\\\", ""));
  return ok;
}

std::string formatted(const AutotuneRecord& r) {
  size_t need = autotune_record_format(&r, nullptr, 0);
  std::string text(need + 1, '\0');
  autotune_record_format(&r, text.data(), text.size());
  text.resize(need);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= AUTOTUNE_CALIBRATE_MAX_BYTES) return 0;
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<char> text(data, data + size);
  CalibrateRun run;
  memset(&run, 0xA5, sizeof(run));
  char err[512];
  if (autotune_calibrate_parse("fuzz.json", text.empty() ? nullptr : text.data(), text.size(), &run, err,
                               sizeof(err)) != 0) {
    if (strncmp(err, "fuzz.json: ", 11) != 0) abort();
    return 0;
  }
  if (!(run.slo_ms > 0) || !isfinite(run.slo_ms)) abort();
  if (strnlen(run.op, sizeof(run.op)) == sizeof(run.op) || strnlen(run.verdict, sizeof(run.verdict)) == sizeof(run.verdict) ||
      strnlen(run.target, sizeof(run.target)) == sizeof(run.target))
    abort();
  if (run.wal_bytes_per_transfer > (1u << 20) || run.wal_bytes_per_batch > (64u << 20)) abort();
  CalibrateRun runs[3] = {run, run, run};
  AutotuneRating rating;
  int rc = autotune_rate(runs, 3, 1760000000, &rating, err, sizeof(err));
  bool in_range = run.slo_ms >= 1.0 && run.slo_ms <= 60000.0;
  if ((rc == 0) != in_range) abort();
  if (rc != 0) return 0;
  if (rating.tps > rating.sustained_min || rating.sustained_min > rating.sustained_max || rating.passed > 3) abort();
  std::unique_ptr<AutotuneRecord> record(new AutotuneRecord{});
  record->version = AUTOTUNE_RECORD_VERSION;
  record->rating = rating;
  std::string written = formatted(*record);
  std::unique_ptr<AutotuneRecord> back(new AutotuneRecord{});
  if (autotune_record_parse(written.data(), written.size(), back.get()) != 0) abort();
  if (back->rating.tps != rating.tps || back->rating.runs != 3) abort();
  return 0;
}
