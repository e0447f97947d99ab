// The disk probe on the test's own directories (bounded by its limits, no file left, its record reads back), its
// skips, and the device identity, layout and fingerprint comparison.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "planning/ledger_autotune.h"
#include "support/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Puts the WAL and data directories side by side in one scratch directory. They therefore share a
// filesystem, which the layout check relies on, and files placed in the parent do not disturb
// their entry counts.
class ProbeDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::TempDir>("obridb-probe");
    wal_ = scratch_->path + "/wal";
    data_ = scratch_->path + "/data";
    fs::create_directories(wal_);
    fs::create_directories(data_);
  }
  void TearDown() override { scratch_.reset(); }
  // Counts direct entries, hidden ones included, so a leftover dot file of the probe would show.
  // The iterator throws if the directory does not exist.
  size_t EntryCount(const std::string& dir) const {
    return (size_t)std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }
  std::unique_ptr<test_support::TempDir> scratch_;
  std::string wal_;
  std::string data_;
};

TEST_F(ProbeDirs, SmallLimitsBoundTheProbeWhichLeavesNoFileAndItsRecordReadsBack) {
  // Planted under a name the probe uses, so the zero entry count later shows that a stale file is
  // cleared as well.
  std::ofstream(wal_ + "/.autotune-probe.tmp") << "left by a killed probe";
  AutotuneProbeLimits limits;
  autotune_probe_limits_default(&limits);
  EXPECT_EQ(64ULL << 20, limits.max_bytes);
  EXPECT_EQ(2000000000ULL, limits.max_ns);
  EXPECT_EQ(0u, limits.reserve_bytes);
  // Lowered to 2 MiB and 250 ms to keep the test short, after the defaults have filled the whole
  // struct.
  limits.max_bytes = 2ULL << 20;
  limits.max_ns = 250000000;
  AutotuneProbe probe;
  autotune_probe_run(wal_.c_str(), data_.c_str(), &limits, &probe);
  // Fatal, because the figures checked below mean nothing when the probe was skipped.
  ASSERT_EQ(1, probe.ran) << probe.skipped_why;
  EXPECT_LE(probe.bytes_written, limits.max_bytes);
  EXPECT_GT(probe.bytes_written, 0u);
  for (const AutotuneDirProbe* p : {&probe.wal, &probe.data}) {
    EXPECT_GE(p->samples, 1u);
    // With 2 MiB, a quarter is 524288 bytes, and 4096 bytes per sample allows at most 128 samples
    // per directory.
    EXPECT_LE(p->samples, (limits.max_bytes / 4) / 4096) << "the latency byte cap";
    EXPECT_LE(p->fsync_p50_ns, p->fsync_p99_ns);
    EXPECT_LE(p->fsync_p99_ns, p->fsync_max_ns);
    EXPECT_EQ(0u, p->direct_io);
  }
  EXPECT_EQ(0u, EntryCount(wal_)) << "the leftover and the probe files are gone";
  EXPECT_EQ(0u, EntryCount(data_));

  auto record = std::make_unique<AutotuneRecord>();
  // Fields the test does not set are then written as zeros instead of indeterminate bytes.
  memset(record.get(), 0, sizeof(*record));
  record->version = AUTOTUNE_RECORD_VERSION;
  snprintf(record->source, sizeof(record->source), "probe");
  AutotuneFingerprint fp;
  autotune_fingerprint(wal_.c_str(), data_.c_str(), "", &fp);
  EXPECT_STREQ("off", fp.wal_io_mode);
  autotune_record_set_fingerprint(record.get(), &fp);
  record->layout = autotune_layout(wal_.c_str(), data_.c_str(), nullptr, nullptr);
  EXPECT_EQ(AUTOTUNE_LAYOUT_SHARED, record->layout) << "two directories of one filesystem";
  autotune_record_set_probe(record.get(), &probe);
  // Kept outside both probed directories.
  std::string path = scratch_->path + "/autotune.json";
  char err[256] = {};
  ASSERT_EQ(0, autotune_record_write(path.c_str(), record.get(), err, sizeof(err))) << err;
  auto back = std::make_unique<AutotuneRecord>();
  ASSERT_EQ(0, autotune_record_read(path.c_str(), back.get()));
  EXPECT_EQ(1, back->probe_ran);
  // One figure from each directory's results is compared, a count for the WAL and a latency for
  // the data.
  EXPECT_EQ(probe.wal.samples, back->probe_wal.samples);
  EXPECT_EQ(probe.data.fsync_p99_ns, back->probe_data.fsync_p99_ns);
  AutotuneFingerprint read_fp;
  autotune_record_fingerprint(back.get(), &read_fp);
  char changes[512];
  // Compares the fingerprint read from the file with the one taken before writing; any field lost
  // on the way would be named in the failure message.
  EXPECT_EQ(0, autotune_fingerprint_changed(&read_fp, &fp, changes, sizeof(changes))) << changes;
}

TEST_F(ProbeDirs, AReserveAboveTheFreeSpaceSkipsTheProbeAndWritesNothing) {
  AutotuneProbeLimits limits;
  autotune_probe_limits_default(&limits);
  // About 9.2e18 bytes, more than a disk has free, yet adding an eighth of it and 64 MiB still
  // fits in 64 bits, so the sum does not wrap to a small requirement.
  limits.reserve_bytes = UINT64_MAX / 2;
  AutotuneProbe probe;
  autotune_probe_run(wal_.c_str(), data_.c_str(), &limits, &probe);
  EXPECT_EQ(0, probe.ran);
  std::string why = probe.skipped_why;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // WAL directory is the one reported.
  EXPECT_EQ(0u, why.rfind(wal_ + " has ", 0)) << why;
  EXPECT_NE(why.find(" MiB free, under the disk reserve + reserve/8 + 64 MiB probe ("), std::string::npos) << why;
  EXPECT_EQ(0u, probe.bytes_written);
  EXPECT_EQ(0u, EntryCount(wal_));
  EXPECT_EQ(0u, EntryCount(data_));
}

TEST_F(ProbeDirs, AnUnwritableDirectoryEndsWithItsReason) {
  AutotuneProbeLimits limits;
  autotune_probe_limits_default(&limits);
  limits.max_bytes = 1ULL << 20;
  limits.max_ns = 100000000;
  // A path that does not exist fails for root too, which a permission bit would not. The probe
  // must not create it.
  std::string missing = scratch_->path + "/missing";
  AutotuneProbe probe;
  autotune_probe_run(missing.c_str(), data_.c_str(), &limits, &probe);
  EXPECT_EQ(0, probe.ran);
  EXPECT_EQ("could not write a probe file in " + missing + " (No such file or directory)",
            std::string(probe.skipped_why));
  EXPECT_EQ(0u, EntryCount(data_));
}

TEST_F(ProbeDirs, DeviceLayoutAndFingerprintComparison) {
  AutotuneDevice dev;
  ASSERT_EQ(0, autotune_device(data_.c_str(), &dev));
  EXPECT_STREQ(data_.c_str(), dev.path);
  EXPECT_NE('\0', dev.fs_type[0]);
  EXPECT_GT(dev.size_bytes, 0u);
  // Holds whether or not the scratch directory is on tmpfs, since the flag is checked against the
  // reported type.
  EXPECT_EQ(dev.tmpfs, strcmp(dev.fs_type, "tmpfs") == 0 ? 1u : 0u);
  std::string missing = scratch_->path + "/missing";
  // The struct from the successful call is reused, so the path check below shows that a failed
  // call overwrites it.
  EXPECT_EQ(-1, autotune_device(missing.c_str(), &dev));
  EXPECT_STREQ(missing.c_str(), dev.path) << "the path is still stored";
  EXPECT_EQ(2u, dev.rotational);
  // One directory that cannot be examined is enough to leave the layout undetermined.
  EXPECT_EQ(AUTOTUNE_LAYOUT_UNDETERMINED, autotune_layout(missing.c_str(), data_.c_str(), nullptr, nullptr));
  EXPECT_STREQ("undetermined", autotune_layout_name(0));
  EXPECT_STREQ("shared", autotune_layout_name(1));
  EXPECT_STREQ("separate", autotune_layout_name(2));

  AutotuneFingerprint a;
  // Zeroing makes the unset fields compare equal and leaves the WAL device with a model only and
  // the data device with a serial only; either one suffices to verify a device.
  memset(&a, 0, sizeof(a));
  snprintf(a.wal.model, sizeof(a.wal.model), "M");
  snprintf(a.data.serial, sizeof(a.data.serial), "S");
  snprintf(a.wal_io_mode, sizeof(a.wal_io_mode), "off");
  AutotuneFingerprint b = a;
  snprintf(b.kernel, sizeof(b.kernel), "Linux 9.9");  // kernel and CPU are not compared
  char list[512];
  EXPECT_EQ(0, autotune_fingerprint_changed(&a, &b, list, sizeof(list)));
  EXPECT_STREQ("", list);
  EXPECT_EQ(0, autotune_fingerprint_unverifiable(&a));
  snprintf(b.wal.model, sizeof(b.wal.model), "N");
  b.data.size_bytes = 1;
  b.data.rotational = 1;
  snprintf(b.wal_io_mode, sizeof(b.wal_io_mode), "on");
  EXPECT_EQ(1, autotune_fingerprint_changed(&a, &b, list, sizeof(list)));
  // The names come in a fixed field order, not the order of the edits: size_bytes was changed
  // before rotational but is listed after it.
  EXPECT_STREQ("wal.model, data.rotational, data.size_bytes, wal_io_mode", list);
  // The WAL device still has its model, so a single unidentifiable device makes the whole
  // fingerprint unverifiable.
  b.data.serial[0] = '\0';
  EXPECT_EQ(1, autotune_fingerprint_unverifiable(&b)) << "the data device has neither model nor serial";
}

}  // namespace
