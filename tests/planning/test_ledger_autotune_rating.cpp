// Calibrate-run files and the rating made from them, the WAL device class, the resolutions of the "auto" settings
// (group flush, SLO, ring sizing), the proposal and the report.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "planning/ledger_autotune.h"
#include "support/test_temp_dir.h"

namespace {

// A calibrate result as the load tool writes it: top-level keys indented by two blanks.
std::string CalibrateText(const std::string& tps = "9150", const std::string& extra = "") {
  // The value of tps goes in without quotes, so a caller can only make it a string by editing the
  // text afterwards. The text of extra lands after the bracket that closes probes and before the
  // final brace, so it has to start with a comma to keep the object well formed. The nested "tps":
  // 9000 differs from the top-level 9150 on purpose of the checks: a reader that picked up the
  // probe's rate would fail them.
  return "{\n  \"kind\": \"calibrate-tps\",\n  \"target\": \"10.0.0.5:7000\",\n  \"op\": \"transfer\",\n"
         "  \"batch_size\": 64,\n  \"slo_ms\": 70,\n  \"sustained_tps\": " +
         tps + ",\n  \"verdict\": \"PASS\",\n  \"probes\": [\n    {\"tps\": 9000, \"p99_ms\": 61.5}\n  ]" + extra +
         "\n}\n";
}

// Changes the first match only. A pattern that is not in the text fails the test through
// EXPECT_NE, which does not stop it, and the replace call then throws std::out_of_range for a
// position past the end, so a stale pattern cannot pass unnoticed as an unedited text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Gives each test its own scratch directory and numbered files in it. GoogleTest builds a new
// fixture object per test, so the numbering starts again at 0 without clashing with another test's
// files.
class CalibrateFiles : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = std::make_unique<test_support::TempDir>("obridb-calib"); }
  void TearDown() override { scratch_.reset(); }
  // Each call takes a new number, so a path kept from an earlier call still names its own text.
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed to the reader.
  std::string Write(const std::string& text) {
    std::string path = scratch_->path + "/run" + std::to_string(next_++) + ".json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::unique_ptr<test_support::TempDir> scratch_;
  int next_ = 0;
};

// Reads one complete result field by field, then edits that same text once per case, so a refusal
// can be tied to the one thing that was changed.
TEST_F(CalibrateFiles, ReaderRequirementsInOrderWithTheirMessages) {
  // Both optional WAL sizes are present here, which makes this text the fullest one the reader is
  // given; the cases below are cut from it.
  std::string good = CalibrateText("9150", ",\n  \"wal_bytes_per_transfer\": 180,\n  \"wal_bytes_per_batch\": 12000");
  CalibrateRun run;
  char err[512] = {};
  std::string path = Write(good);
  ASSERT_EQ(0, autotune_calibrate_read(path.c_str(), &run, err, sizeof(err))) << err;
  EXPECT_EQ(9150u, run.sustained_tps);
  EXPECT_DOUBLE_EQ(70.0, run.slo_ms);
  EXPECT_EQ(64u, run.batch_size);
  EXPECT_STREQ("transfer", run.op);
  EXPECT_STREQ("PASS", run.verdict);
  EXPECT_STREQ("10.0.0.5:7000", run.target);
  EXPECT_EQ(180u, run.wal_bytes_per_transfer);
  EXPECT_EQ(12000u, run.wal_bytes_per_batch);

  // The numeric cases sit just past what the fields hold: 4294967296 is 2^32, one above the
  // largest u32, 99999999999999999999 is above 2^64 - 1, and 1e999 becomes infinity as a double.
  // The case with four blanks shows that the indent is part of finding a key, which keeps nested
  // keys from being taken for top-level ones. In the case that runs to the end, the first verdict
  // is renamed so that the unfinished one appended after the brace is the one found.
  struct Case {
    const char* what;
    std::string text;
    const char* message;  // after "<path>: "; nullptr when the file reads
  } cases[] = {
      {"no sustained_tps", Replace(good, "  \"sustained_tps\"", "  \"sustained\""),
       "not a calibrate tps result (no sustained_tps)"},
      {"sustained_tps indented by four", Replace(good, "\n  \"sustained_tps\"", "\n    \"sustained_tps\""),
       "not a calibrate tps result (no sustained_tps)"},
      {"no probes", Replace(good, "\"probes\"", "\"samples\""), "not a calibrate tps result (no sustained_tps)"},
      {"sustained_tps not a number", Replace(good, "\"sustained_tps\": 9150", "\"sustained_tps\": \"9150\""),
       "sustained_tps unreadable"},
      {"sustained_tps overflows", Replace(good, "9150", "99999999999999999999"), "sustained_tps unreadable"},
      {"slo_ms absent", Replace(good, "\"slo_ms\"", "\"slo\""), "slo_ms missing"},
      {"slo_ms zero", Replace(good, "\"slo_ms\": 70", "\"slo_ms\": 0"), "slo_ms missing"},
      {"slo_ms negative", Replace(good, "\"slo_ms\": 70", "\"slo_ms\": -70"), "slo_ms missing"},
      {"slo_ms not finite", Replace(good, "\"slo_ms\": 70", "\"slo_ms\": 1e999"), "slo_ms missing"},
      {"batch_size absent", Replace(good, "\"batch_size\"", "\"batch\""), "batch_size missing"},
      {"batch_size above u32", Replace(good, "\"batch_size\": 64", "\"batch_size\": 4294967296"),
       "batch_size missing"},
      {"op not a string", Replace(good, "\"op\": \"transfer\"", "\"op\": 7"), "op or verdict missing"},
      {"verdict absent", Replace(good, "\"verdict\"", "\"outcome\""), "op or verdict missing"},
      {"verdict runs to the end", Replace(good, "\"verdict\"", "\"outcome\"") + "\n  \"verdict\": \"PA\\",
       "op or verdict missing"},
      {"empty strings are accepted", Replace(good, "\"op\": \"transfer\"", "\"op\": \"\""), nullptr},
      {"escaped quote", Replace(good, "\"verdict\": \"PASS\"", "\"verdict\": \"FAIL \\\"p99\\\"\""), nullptr},
  };
  // The same run and err serve all cases, so the message is compared in full, path included: text
  // left over from an earlier case names another file and cannot match.
  for (const Case& c : cases) {
    std::string p = Write(c.text);
    int rc = autotune_calibrate_read(p.c_str(), &run, err, sizeof(err));
    if (c.message == nullptr) {
      EXPECT_EQ(0, rc) << c.what << ": " << err;
    } else {
      EXPECT_EQ(-1, rc) << c.what;
      EXPECT_EQ(p + ": " + c.message, std::string(err)) << c.what;
    }
  }
  // The table only shows that this text reads; here the decoded value is checked. The string
  // returned by Write is a temporary that lives until the whole expression ends, so its c_str()
  // stays valid during the call.
  EXPECT_EQ(0, autotune_calibrate_read(Write(Replace(good, "\"verdict\": \"PASS\"", "\"verdict\": \"FAIL \\\"p99\\\"\"")).c_str(),
                                       &run, err, sizeof(err)));
  EXPECT_STREQ("FAIL \"p99\"", run.verdict);
  // Optional sizes out of range are dropped, the file still reads.
  std::string big = CalibrateText("9150", ",\n  \"wal_bytes_per_transfer\": 1048577,\n  \"wal_bytes_per_batch\": 67108865");
  // The two sizes are one above their limits: 1048577 is 1 MiB + 1 and 67108865 is 64 MiB + 1.
  ASSERT_EQ(0, autotune_calibrate_read(Write(big).c_str(), &run, err, sizeof(err)));
  // The read just before left 180 and 12000 in run, so zeros here also show that a dropped size is
  // cleared and not carried over from the previous file.
  EXPECT_EQ(0u, run.wal_bytes_per_transfer);
  EXPECT_EQ(0u, run.wal_bytes_per_batch);
  std::string none = scratch_->path + "/none.json";
  EXPECT_EQ(-1, autotune_calibrate_read(none.c_str(), &run, err, sizeof(err)));
  EXPECT_EQ(none + ": No such file or directory", std::string(err));
}

// Pins the size limit from both sides with blanks after the closing brace, which the reader
// ignores.
TEST_F(CalibrateFiles, OneMebibyteIsRefusedOneByteLessIsRead) {
  std::string good = CalibrateText();
  // The padding brings the file to exactly 1,048,575 bytes; one more blank makes it 1,048,576,
  // which is 1 MiB and already refused. The subtraction is unsigned and relies on the sample being
  // shorter than the limit.
  std::string just_under = good + std::string(1048575 - good.size(), ' ');
  std::string at_limit = just_under + " ";
  CalibrateRun run;
  char err[512] = {};
  EXPECT_EQ(0, autotune_calibrate_read(Write(just_under).c_str(), &run, err, sizeof(err))) << err;
  EXPECT_EQ(9150u, run.sustained_tps);
  std::string p = Write(at_limit);
  EXPECT_EQ(-1, autotune_calibrate_read(p.c_str(), &run, err, sizeof(err)));
  EXPECT_EQ(p + ": over 1 MiB, not a calibrate result", std::string(err));
}

// Runs made here agree in op, batch size and target, so they are comparable unless a test changes
// the SLO or edits a field itself. A rate of 0 can be combined with the default PASS verdict.
CalibrateRun MakeRun(uint64_t tps, const char* verdict = "PASS", double slo = 70.0) {
  CalibrateRun r;
  // Zeroing first gives every field that is not set below a known value and ends the character
  // arrays with zeros.
  memset(&r, 0, sizeof(r));
  r.slo_ms = slo;
  r.batch_size = 64;
  snprintf(r.op, sizeof(r.op), "transfer");
  r.sustained_tps = tps;
  snprintf(r.verdict, sizeof(r.verdict), "%s", verdict);
  snprintf(r.target, sizeof(r.target), "node-a");
  r.wal_bytes_per_transfer = 180;
  r.wal_bytes_per_batch = 12000;
  return r;
}

// The lowest of the runs sets the rating, and everything after its first two digits becomes zero:
// 8760 gives 8700, not 8800, so the rating never exceeds a rate that a run held.
TEST(AutotuneRate, TheLowestRateRoundedDownToTwoFigures) {
  std::vector<CalibrateRun> runs = {MakeRun(9150), MakeRun(8760), MakeRun(9400)};
  // Only the last run is raised to 200, so the check for the largest size cannot pass by taking
  // the first run's value.
  runs[2].wal_bytes_per_transfer = 200;
  AutotuneRating rating;
  char err[512] = {};
  ASSERT_EQ(0, autotune_rate(runs.data(), 3, 1760000000, &rating, err, sizeof(err))) << err;
  EXPECT_EQ(8700u, rating.tps);
  EXPECT_EQ(8760u, rating.sustained_min);
  EXPECT_EQ(9400u, rating.sustained_max);
  EXPECT_EQ(3u, rating.runs);
  EXPECT_EQ(3u, rating.passed);
  EXPECT_EQ(70u, rating.slo_ms);
  EXPECT_EQ(1760000000u, rating.imported_unix);
  EXPECT_EQ(200u, rating.wal_bytes_per_transfer) << "the largest of the runs";
  EXPECT_EQ(12000u, rating.wal_bytes_per_batch);

  // Covers both sides of the point where rounding starts. 123456 keeps 12 and gives 120000, 199
  // gives 190, while 99 and 1 have no digit beyond the second and stay as they are; 100 is already
  // round.
  struct Round {
    uint64_t lowest, rated;
  } rounds[] = {{123456, 120000}, {99, 99}, {100, 100}, {199, 190}, {1, 1}};
  for (const Round& r : rounds) {
    // The other two runs are 5 and 9 higher, so the lowest rate is the one under test.
    std::vector<CalibrateRun> same = {MakeRun(r.lowest), MakeRun(r.lowest + 5), MakeRun(r.lowest + 9)};
    ASSERT_EQ(0, autotune_rate(same.data(), 3, 0, &rating, err, sizeof(err)));
    EXPECT_EQ(r.rated, rating.tps) << r.lowest;
  }
  runs[1].wal_bytes_per_batch = 0;  // one run without the sizes: none kept
  // The sizes are kept as a pair or not at all: run 2 still has its 180 bytes per transfer, yet
  // that value is dropped too because its batch size is 0.
  ASSERT_EQ(0, autotune_rate(runs.data(), 3, 0, &rating, err, sizeof(err)));
  EXPECT_EQ(0u, rating.wal_bytes_per_transfer);
  EXPECT_EQ(0u, rating.wal_bytes_per_batch);
}

// Separates two outcomes. A failed run among comparable ones still returns 0, with tps 0 and a
// reason in why; a wrong number of runs, runs that do not match or an SLO out of range return -1
// with a message in err.
TEST(AutotuneRate, FailedRunsAndRefusals) {
  std::vector<CalibrateRun> runs = {MakeRun(9150), MakeRun(8000, "FAIL: p99 over"), MakeRun(9400), MakeRun(0)};
  AutotuneRating rating;
  char err[512] = {};
  // Passes three of the four runs, leaving out the last one, whose rate is 0.
  ASSERT_EQ(0, autotune_rate(runs.data(), 3, 0, &rating, err, sizeof(err)));
  EXPECT_EQ(0u, rating.tps);
  EXPECT_EQ(2u, rating.passed);
  EXPECT_STREQ("run 2 held no rate: FAIL: p99 over", rating.why);
  // The failed run's 8000 is left out of the minimum, which comes from 9150 and 9400 alone.
  EXPECT_EQ(9150u, rating.sustained_min);
  runs[1] = MakeRun(9000, "");
  runs[1].sustained_tps = 9000;
  // With all four runs, the first one that fails supplies the reason: run 2 is named although run
  // 4 has a rate of 0. An empty verdict gets the words "no verdict", so the reason does not end in
  // nothing.
  ASSERT_EQ(0, autotune_rate(runs.data(), 4, 0, &rating, err, sizeof(err)));
  EXPECT_STREQ("run 2 held no rate: no verdict", rating.why);

  // 2 and 17 are the counts next to the accepted range of 3 to 16 on either side.
  std::vector<CalibrateRun> pair = {MakeRun(1), MakeRun(2)};
  EXPECT_EQ(-1, autotune_rate(pair.data(), 2, 0, &rating, err, sizeof(err)));
  EXPECT_STREQ("2 calibrate run(s): a rating takes 3 to 16", err);
  std::vector<CalibrateRun> many(17, MakeRun(9000));
  EXPECT_EQ(-1, autotune_rate(many.data(), 17, 0, &rating, err, sizeof(err)));
  EXPECT_STREQ("17 calibrate run(s): a rating takes 3 to 16", err);
  // Run 2 matches run 1, so the message has to find run 3 and name both runs with their settings.
  // The difference of half a millisecond must also show in the text: 50.5 against 50.
  std::vector<CalibrateRun> slo = {MakeRun(9000, "PASS", 50), MakeRun(9000, "PASS", 50), MakeRun(9000, "PASS", 50.5)};
  EXPECT_EQ(-1, autotune_rate(slo.data(), 3, 0, &rating, err, sizeof(err)));
  EXPECT_STREQ("run 3 (transfer, batch 64, p99 <= 50.5 ms, target node-a) is not comparable with run 1 (transfer, "
               "batch 64, p99 <= 50 ms, target node-a): one rating is one node at one SLO",
               err);
  // Everything but the target is equal, so the name of the node alone is enough to refuse the set.
  std::vector<CalibrateRun> target = {MakeRun(9000), MakeRun(9000), MakeRun(9000)};
  snprintf(target[1].target, sizeof(target[1].target), "node-b");
  EXPECT_EQ(-1, autotune_rate(target.data(), 3, 0, &rating, err, sizeof(err)));
  // The three runs agree with each other, so the comparison lets them through and the range check
  // is what refuses them.
  std::vector<CalibrateRun> tiny = {MakeRun(9000, "PASS", 0.5), MakeRun(9000, "PASS", 0.5), MakeRun(9000, "PASS", 0.5)};
  EXPECT_EQ(-1, autotune_rate(tiny.data(), 3, 0, &rating, err, sizeof(err)));
  EXPECT_STREQ("SLO 0.5 ms is out of range", err);
}

// A record that yields the local-flash class and has no rating. Tests start from it and change
// single fields, so a new default here shifts the expected values of many of them.
std::unique_ptr<AutotuneRecord> FlashRecord() {
  auto r = std::make_unique<AutotuneRecord>();
  memset(r.get(), 0, sizeof(*r));
  r->version = 1;
  snprintf(r->source, sizeof(r->source), "probe");
  // Both devices get the same identity while the layout below says separate. The layout is stored
  // by hand, not worked out from the serials, so a test that wants sharing has to set it.
  for (AutotuneDevice* d : {&r->wal, &r->data}) {
    snprintf(d->fs_type, sizeof(d->fs_type), "xfs");
    snprintf(d->model, sizeof(d->model), "NVMe X");
    snprintf(d->serial, sizeof(d->serial), "S1");
    snprintf(d->serial_src, sizeof(d->serial_src), "udev");
    d->rotational = 0;
    d->size_bytes = 100ULL << 30;
  }
  r->layout = AUTOTUNE_LAYOUT_SEPARATE;
  r->probe_ran = 1;
  // The second value is the median sync time in nanoseconds: 120000 is 0.12 ms, well under the 0.5
  // ms at which the class changes from local flash to network block.
  r->probe_wal = AutotuneDirProbe{512, 120000, 400000, 900000, 800.0, 1};
  r->probe_data = AutotuneDirProbe{512, 150000, 500000, 950000, 700.0, 0};
  r->probe_wal_fsync_p99_under_data_ns = 1200000;
  return r;
}

// Writes a rating straight into the record without going through autotune_rate. A rate of 0 stands
// for an unrated set, with 2 of 3 runs passed and a reason. The WAL sizes are not touched, so they
// stay as the test set them, and why keeps an earlier text when a non-zero rate follows.
void Rate(AutotuneRecord* r, uint64_t tps) {
  AutotuneRating& g = r->rating;
  g.runs = 3;
  g.passed = tps != 0 ? 3 : 2;
  g.slo_ms = 70;
  g.batch_size = 64;
  snprintf(g.op, sizeof(g.op), "transfer");
  g.tps = tps;
  g.sustained_min = 8760;
  g.sustained_max = 9400;
  if (tps == 0) snprintf(g.why, sizeof(g.why), "run 2 held no rate: FAIL");
}

// The limit belongs to the slower class: a median of 500000 ns is network-block, 499999 ns still
// local-flash. A missing identity on the data device alone is enough to make the WAL class
// unknown.
TEST(AutotuneResolve, WalClassTable) {
  // The lambdas capture nothing, so they convert to plain function pointers and the table needs no
  // std::function.
  struct Case {
    const char* what;
    void (*change)(AutotuneRecord*);
    uint32_t wal_class;
  } cases[] = {
      {"fast flash", [](AutotuneRecord*) {}, WAL_CLASS_LOCAL_FLASH},
      {"p50 of exactly 0.5 ms", [](AutotuneRecord* r) { r->probe_wal.fsync_p50_ns = 500000; }, WAL_CLASS_NETWORK_BLOCK},
      {"p50 just under", [](AutotuneRecord* r) { r->probe_wal.fsync_p50_ns = 499999; }, WAL_CLASS_LOCAL_FLASH},
      {"tmpfs", [](AutotuneRecord* r) { r->wal.tmpfs = 1; }, WAL_CLASS_TMPFS},
      {"no identity", [](AutotuneRecord* r) { r->data.model[0] = r->data.serial[0] = '\0'; }, WAL_CLASS_UNKNOWN},
      {"rotating", [](AutotuneRecord* r) { r->wal.rotational = 1; }, WAL_CLASS_ROTATIONAL},
      {"rotational unknown", [](AutotuneRecord* r) { r->wal.rotational = 2; }, WAL_CLASS_UNKNOWN},
      {"never probed", [](AutotuneRecord* r) { r->probe_ran = 0; }, WAL_CLASS_UNKNOWN},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps one change from adding to the next.
    auto r = FlashRecord();
    c.change(r.get());
    EXPECT_EQ(c.wal_class, autotune_wal_class(r.get())) << c.what;
  }
  EXPECT_STREQ("network-block", autotune_device_class_name(WAL_CLASS_NETWORK_BLOCK));
  EXPECT_EQ(1000000u, autotune_flush_for_class(WAL_CLASS_NETWORK_BLOCK));
  // 0 means that there is no measured value for the class, not a flush interval of zero; the
  // resolution then leaves has_flush at 0.
  EXPECT_EQ(0u, autotune_flush_for_class(WAL_CLASS_ROTATIONAL));
}

// Walks one record through its states and checks the reason at each, since the reason is what
// tells an operator why a setting was or was not applied. The arguments after the record are the
// stale flag and the effective CPU count.
TEST(AutotuneResolve, FlushAndSloWithTheirExplanations) {
  AutotuneResolution res;
  autotune_resolve(nullptr, 0, 4, &res);
  EXPECT_EQ(0, res.has_flush);
  EXPECT_STREQ("no usable autotune record", res.flush_why);
  EXPECT_STREQ("no usable autotune record", res.slo_why);
  auto r = FlashRecord();
  autotune_resolve(r.get(), 1, 4, &res);
  EXPECT_STREQ("the record is STALE (the hardware changed); --autotune-reprobe", res.slo_why);
  // The flush interval needs only the device class, so it resolves here while the SLO is still
  // refused for lack of a rating.
  autotune_resolve(r.get(), 0, 4, &res);
  EXPECT_EQ(1, res.has_flush);
  EXPECT_EQ(1000000u, res.flush_ns);
  EXPECT_STREQ("device table, WAL class local-flash", res.flush_why);
  EXPECT_EQ(0, res.has_slo);
  EXPECT_STREQ("not rated (obridbd --autotune-rate imports calibrate runs)", res.slo_why);
  Rate(r.get(), 0);
  autotune_resolve(r.get(), 0, 4, &res);
  EXPECT_STREQ("UNRATED: run 2 held no rate: FAIL", res.slo_why);
  Rate(r.get(), 8700);
  // The rating is now good, so the CPU count alone blocks the SLO; the next call differs only in
  // having 2 CPUs.
  autotune_resolve(r.get(), 0, 1, &res);
  EXPECT_EQ(0, res.has_slo);
  EXPECT_STREQ("1 effective CPU: the limiter does not engage on one", res.slo_why);
  autotune_resolve(r.get(), 0, 2, &res);
  EXPECT_EQ(1, res.has_slo);
  EXPECT_EQ(70u, res.slo_ms);
  EXPECT_STREQ("rating: 8700 TPS at p99 <= 70 ms over 3 calibrate runs", res.slo_why);
  r->wal.rotational = 1;
  autotune_resolve(r.get(), 0, 2, &res);
  EXPECT_EQ(0, res.has_flush);
  EXPECT_STREQ("no measured value for WAL class rotational", res.flush_why);
  // Clearing the identity withdraws the SLO although the rating of 8700 is still in the record: a
  // rate cannot be tied to devices that cannot be recognised.
  r->wal.model[0] = r->wal.serial[0] = '\0';
  autotune_resolve(r.get(), 0, 2, &res);
  EXPECT_EQ(0, res.has_slo);
  EXPECT_STREQ("the record's devices have neither model nor serial", res.slo_why);
}

// The ring has to hold the larger of two needs, is limited to half of the volume, and is then
// split over the segments, each between 64 MiB and 16 GiB.
TEST(AutotuneResolve, RingSizing) {
  auto r = FlashRecord();
  Rate(r.get(), 1000);
  r->rating.wal_bytes_per_transfer = 100;
  // With 1 MiB per batch the batch count decides: 30 GiB against 1000 TPS x 600 s x 100 B, which
  // is only 60,000,000 B.
  r->rating.wal_bytes_per_batch = 1 << 20;
  AutotuneRingResolution ring;
  // 2 x 15,360 batches x 1 MiB = 30 GiB needed on a 100 GiB volume with 8 segments.
  autotune_resolve_ring(r.get(), 0, 15360, 8, &ring);
  ASSERT_EQ(1, ring.has_segment_bytes) << ring.why;
  // 30720 MiB over 8 segments is 3840 MiB each, and the total of 30 GiB stays under the 50 GiB
  // half of the volume, so nothing is capped.
  EXPECT_EQ(3840ULL << 20, ring.segment_bytes);
  EXPECT_EQ(30ULL << 30, ring.need_bytes);
  EXPECT_EQ(50ULL << 30, ring.half_volume);
  EXPECT_EQ(0u, ring.shortfall);
  EXPECT_STREQ("ring 8 x 3840 MiB: needs 30720 MiB (2 x 15360 batches x 1048576 B, or 1000 TPS x 600s x 100 B)",
               ring.why);

  r->wal.size_bytes = 1ULL << 30;  // half / 8 = 64 MiB: the smallest segment still fits
  autotune_resolve_ring(r.get(), 0, 15360, 8, &ring);
  EXPECT_EQ(1, ring.has_segment_bytes);
  EXPECT_EQ(64ULL << 20, ring.segment_bytes);
  // Eight segments of 64 MiB make 512 MiB, so the shortfall is 30720 - 512 = 30208 MiB. A capped
  // ring is still proposed, with the gap reported.
  EXPECT_EQ((30ULL << 30) - (512ULL << 20), ring.shortfall);
  EXPECT_NE(std::string(ring.why).find("; the WAL volume holds less (capped at 50%)"), std::string::npos);
  // One byte less and half of the volume no longer holds eight of the smallest segments, so
  // nothing is proposed. The message shows 1023 MiB because the size is rounded down.
  r->wal.size_bytes = (1ULL << 30) - 1;
  autotune_resolve_ring(r.get(), 0, 15360, 8, &ring);
  EXPECT_EQ(0, ring.has_segment_bytes);
  EXPECT_STREQ("the WAL volume (1023 MiB) is too small: 8 segments x the 64 MiB minimum exceed 50% of it; lower "
               "wal_segment_count or give the WAL a larger volume",
               ring.why);
  // Half of 10 TiB is far above the need, which leaves the segment maximum as the only limit that
  // can apply.
  r->wal.size_bytes = 10ULL << 40;
  autotune_resolve_ring(r.get(), 0, 15360 * 8, 1, &ring);  // 240 GiB on one segment: the 16 GiB maximum
  EXPECT_EQ(16ULL << 30, ring.segment_bytes);
  EXPECT_NE(std::string(ring.why).find("; capped at the 16 GiB segment maximum"), std::string::npos);
  // Half of one byte is 0 in whole numbers, and the text calls that size unknown, not too small.
  r->wal.size_bytes = 1;
  autotune_resolve_ring(r.get(), 0, 15360, 8, &ring);
  EXPECT_STREQ("the WAL volume's size is unknown: the ring cannot be held under 50% of it", ring.why);
  r->wal.size_bytes = 100ULL << 30;
  // The need is divided among the segments, so a count of 0 has to be answered before any size is
  // worked out.
  autotune_resolve_ring(r.get(), 0, 15360, 0, &ring);
  EXPECT_STREQ("wal_segment_count is 0", ring.why);
  r->rating.wal_bytes_per_batch = 0;
  autotune_resolve_ring(r.get(), 0, 15360, 8, &ring);
  EXPECT_EQ(0, ring.has_segment_bytes);
  // Rate leaves the batch size at the 0 set above, yet the text speaks of the missing rate: that
  // reason comes ahead of the missing sizes.
  Rate(r.get(), 0);
  autotune_resolve_ring(r.get(), 0, 15360, 8, &ring);
  EXPECT_STREQ("UNRATED: no rate to size ten minutes of WAL for", ring.why);
  autotune_resolve_ring(nullptr, 0, 15360, 8, &ring);
  EXPECT_STREQ("no usable autotune record", ring.why);
}

// Builds two opposite reports from one record: first a good probe with a rating and a shared disk,
// then a stale, unprobed and unrated one on tmpfs.
TEST(AutotuneExplain, ReportLinesAndProposal) {
  auto r = FlashRecord();
  r->layout = AUTOTUNE_LAYOUT_SHARED;
  snprintf(r->wal.serial_src, sizeof(r->wal.serial_src), "sysfs");
  Rate(r.get(), 8700);
  AutotuneProposal proposal;
  autotune_propose(r.get(), &proposal);
  EXPECT_EQ(WAL_CLASS_LOCAL_FLASH, proposal.wal_class);
  EXPECT_EQ(1000000u, proposal.flush_ns);
  EXPECT_EQ(1u, proposal.shared_warn);
  char buf[8192];
  // The result is the length of the text without its terminating zero, so it equals strlen when
  // the buffer is large enough.
  size_t need = autotune_explain(r.get(), &proposal, 0, buf, sizeof(buf));
  EXPECT_EQ(strlen(buf), need);
  std::string report = buf;
  const char* lines[] = {
      "autotune: record v1 (probe)\n",
      "autotune: layout = shared (wal xfs NVMe X, data xfs NVMe X)\n",
      "autotune: NOTE wal disk serial \"S1\" is from sysfs (no udev data)",
      "autotune: probe wal: fsync p50 0.12 ms p99 0.40 ms (512 samples, O_DIRECT), 800 MB/s\n",
      "autotune: probe data: fsync p50 0.15 ms p99 0.50 ms (512 samples), 700 MB/s\n",
      "autotune: probe wal fsync p99 while data takes writes: 1.20 ms\n",
      "autotune: device table: WAL class local-flash -> wal_group_flush_ns = 1000000 (what \"auto\" applies under "
      "autotune = apply)\n",
      "autotune: rated 8700 TPS at p99 <= 70 ms (transfer, batch 64): the lowest of 3 calibrate runs (8760-9400), two "
      "significant figures down\n",
      "autotune: WARN the WAL shares a device with data_dir; put wal_dir on its own volume. On a 2-vCPU cloud VM a "
      "shared WAL/data disk could not hold ~8K TPS at p99 <= 70 ms for 5 min; the WAL on its own volume held "
      "7.7-9.4K with no 10 s interval over\n",
  };
  // Each search starts where the previous line was found, so the test fixes the order of the lines
  // as well as their wording, while other lines may stand between them.
  size_t at = 0;
  for (const char* line : lines) {
    size_t found = report.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << report;
    at = found;
  }
  EXPECT_EQ(std::string::npos, report.find("device identity unknown"));

  // The layout is still shared from above; only tmpfs turns the warning off.
  r->wal.tmpfs = 1;
  r->probe_ran = 0;
  snprintf(r->probe_skipped_why, sizeof(r->probe_skipped_why), "no room");
  Rate(r.get(), 0);
  autotune_propose(r.get(), &proposal);
  EXPECT_EQ(WAL_CLASS_TMPFS, proposal.wal_class);
  EXPECT_EQ(0u, proposal.shared_warn) << "a WAL on tmpfs never warns of sharing";
  char small[64];
  // The length returned is that of the whole report even though just 63 characters and the zero
  // fit. The second call below uses it to size a buffer that is exactly large enough.
  need = autotune_explain(r.get(), &proposal, 1, small, sizeof(small));
  EXPECT_EQ(63u, strlen(small)) << "cut at the buffer's end";
  std::vector<char> whole(need + 1);
  autotune_explain(r.get(), &proposal, 1, whole.data(), whole.size());
  report = whole.data();
  EXPECT_EQ(need, report.size());
  EXPECT_NE(report.find(" STALE: the hardware changed since it was measured; reported, not trusted\n"),
            std::string::npos);
  EXPECT_NE(report.find("autotune: probe not run: no room\n"), std::string::npos);
  EXPECT_NE(report.find("autotune: device table: no measured value for WAL class tmpfs;"), std::string::npos);
  EXPECT_NE(report.find("autotune: UNRATED at p99 <= 70 ms (transfer, batch 64): 2 of 3 calibrate runs held a rate; "
                        "run 2 held no rate: FAIL; STALE: measured on other hardware\n"),
            std::string::npos);
  // The proposal is not made again, so the report combines the earlier tmpfs proposal with the
  // changed record; the lines checked next come from the record.
  r->rating = AutotuneRating{};
  r->data.model[0] = r->data.serial[0] = '\0';
  autotune_explain(r.get(), &proposal, 0, buf, sizeof(buf));
  report = buf;
  EXPECT_NE(report.find("autotune: not rated: no calibrate runs imported (obridbd --autotune-rate)\n"),
            std::string::npos);
  EXPECT_NE(report.find("autotune: device identity unknown (no model/serial): nothing derived here will ever be "
                        "applied\n"),
            std::string::npos);
  // An empty model is shown as a question mark, so the line keeps its shape.
  EXPECT_NE(report.find("data xfs ?"), std::string::npos);
}

}  // namespace
