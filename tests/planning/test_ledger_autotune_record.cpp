// The autotune record file (round trip, the newer-version guard, bounds and malformed text, write failures), the
// pending marker and the probe decision.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_durable.h"
#include "planning/ledger_autotune.h"
#include "support/test_temp_dir.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so a comparison with expected
// text fails by itself. Binary mode keeps each byte as it is on disk.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The unnamed stream closes at the end of the statement, so the text
// is on file before the caller reads it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A record that passes all bounds, from which the malformed cases are derived by one edit or two.
// The paths hold a quote and a backslash so that escaping is exercised whenever this record is
// written.
std::unique_ptr<AutotuneRecord> SampleRecord() {
  auto r = std::make_unique<AutotuneRecord>();
  memset(r.get(), 0, sizeof(*r));
  r->version = 1;
  r->created_unix = 1760000000;
  snprintf(r->source, sizeof(r->source), "probe");
  r->layout = AUTOTUNE_LAYOUT_SEPARATE;
  AutotuneDevice* devices[2] = {&r->wal, &r->data};
  for (int i = 0; i < 2; i++) {
    AutotuneDevice* d = devices[i];
    snprintf(d->path, sizeof(d->path), "/srv/%s \"q\" \\b", i == 0 ? "wal" : "data");
    snprintf(d->fs_type, sizeof(d->fs_type), "xfs");
    snprintf(d->mount_opts, sizeof(d->mount_opts), "rw,noatime");
    snprintf(d->model, sizeof(d->model), "Disk %d", i);
    snprintf(d->serial, sizeof(d->serial), "SN%d", i);
    snprintf(d->serial_src, sizeof(d->serial_src), i == 0 ? "udev" : "sysfs");
    d->rotational = 0;
    d->logical_block = 4096;
    d->size_bytes = 100ULL << 30;
  }
  snprintf(r->wal_io_mode, sizeof(r->wal_io_mode), "off");
  snprintf(r->kernel, sizeof(r->kernel), "Linux 6.1.0");
  snprintf(r->cpu_model, sizeof(r->cpu_model), "Some CPU @ 2.0GHz");
  r->probe_ran = 1;
  // The file stores the sequential rate in whole KB/s, so 512.0 is written as 524288. The 256.5
  // below gives 262656, also whole, and both values survive the round trip exactly.
  r->probe_wal = AutotuneDirProbe{512, 200000, 900000, 1200000, 512.0, 1};
  r->probe_data = AutotuneDirProbe{300, 300000, 800000, 900000, 256.5, 0};
  r->probe_wal_fsync_p99_under_data_ns = 1500000;
  r->probe_elapsed_ns = 1900000000;
  AutotuneRating& g = r->rating;
  g.runs = 3;
  g.passed = 3;
  g.slo_ms = 70;
  g.batch_size = 64;
  snprintf(g.op, sizeof(g.op), "transfer");
  // Within the order that the parser demands: tps 8700 <= sustained_min 8760 <= sustained_max
  // 9400.
  g.tps = 8700;
  g.sustained_min = 8760;
  g.sustained_max = 9400;
  g.imported_unix = 1760000100;
  g.wal_bytes_per_transfer = 180;
  g.wal_bytes_per_batch = 12000;
  return r;
}

// The first call has no buffer and only returns the length; the second gets one more byte for the
// terminating zero, which resize then cuts off. Both calls must agree on the length.
std::string FormatRecord(const AutotuneRecord& r) {
  size_t need = autotune_record_format(&r, nullptr, 0);
  std::string text(need + 1, '\0');
  EXPECT_EQ(need, autotune_record_format(&r, text.data(), text.size()));
  text.resize(need);
  return text;
}

int ParseText(const std::string& text, AutotuneRecord* out) { return autotune_record_parse(text.data(), text.size(), out); }

// Replaces the value after `"key": ` up to the end of its line (the comma kept).
std::string WithValue(std::string text, const std::string& key, const std::string& value) {
  // The quotes are part of the search, so a key that is merely the end of a longer one does not
  // match: "version" cannot hit another key that ends in it.
  size_t at = text.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key;
  // Steps over the key, its two quotes, the colon and the blank: for "version" that is 7 + 4 = 11
  // characters.
  at += key.size() + 4;
  size_t end = text.find('\n', at);
  // The last entry has no comma, so the end moves back only when there is one.
  if (text[end - 1] == ',') end--;
  return text.replace(at, end - at, value);
}

// Removes the whole line with its indent and newline. Taking out the last entry leaves the comma
// of the line before it in front of the closing brace.
std::string WithoutKey(std::string text, const std::string& key) {
  size_t at = text.find("  \"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key;
  return text.erase(at, text.find('\n', at) + 1 - at);
}

class RecordDir : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::TempDir>("obridb-atrec");
    dir_ = scratch_->path;
    path_ = dir_ + "/autotune.json";
  }
  void TearDown() override {
    // The observer is a global that outlives the test. Clearing it here matters when a failed
    // ASSERT leaves a test before its own reset, as later tests would otherwise have their syncs
    // vetoed.
    g_ledger_sync_observer = nullptr;
    scratch_.reset();
  }
  // The directory is listed in no particular order, so callers compare a single name or just the
  // number of entries.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  std::unique_ptr<test_support::TempDir> scratch_;
  std::string dir_;
  std::string path_;
};

// Checks the written text and its round trip apart, because a writer and a reader that share a
// mistake would still agree with each other.
TEST_F(RecordDir, WritesTheFixedTextAndReadsEveryFieldBack) {
  auto r = SampleRecord();
  strcat(r->wal.path, "\t");  // a control character is left out of the file
  char err[256] = {};
  ASSERT_EQ(0, autotune_record_write(path_.c_str(), r.get(), err, sizeof(err))) << err;
  std::string text = ReadText(path_);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(0u, text.rfind("{\n  \"version\": 1,\n  \"created_unix\": 1760000000,\n  \"source\": \"probe\",\n", 0));
  EXPECT_NE(text.find("  \"wal_path\": \"/srv/wal \\\"q\\\" \\\\b\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"probe_wal_seq_kb_s\": 524288,\n"), std::string::npos);
  // The reason is written even when it is empty, and it comes before the two optional sizes.
  EXPECT_LT(text.find("\"rating_why\""), text.find("\"rating_wal_bytes_per_transfer\""));
  // The expected position is counted from the end of the text, so the match must also be the very
  // last thing in the file.
  size_t tail = text.size() - strlen("  \"probe_elapsed_ns\": 1900000000\n}\n");
  EXPECT_EQ(tail, text.find("  \"probe_elapsed_ns\": 1900000000\n}\n")) << "the last entry, without a comma";
  struct stat st {};
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{"autotune.json"}, Entries()) << "no temporary file is left";

  auto back = std::make_unique<AutotuneRecord>();
  ASSERT_EQ(0, autotune_record_read(path_.c_str(), back.get()));
  EXPECT_STREQ("/srv/wal \"q\" \\b", back->wal.path);
  EXPECT_STREQ("sysfs", back->data.serial_src);
  EXPECT_EQ(AUTOTUNE_LAYOUT_SEPARATE, back->layout);
  EXPECT_EQ(100ULL << 30, back->data.size_bytes);
  EXPECT_EQ(512u, back->probe_wal.samples);
  EXPECT_EQ(900000u, back->probe_wal.fsync_p99_ns);
  EXPECT_DOUBLE_EQ(512.0, back->probe_wal.seq_mib_s);
  EXPECT_EQ(1u, back->probe_wal.direct_io);
  EXPECT_EQ(1500000u, back->probe_wal_fsync_p99_under_data_ns);
  EXPECT_EQ(8700u, back->rating.tps);
  EXPECT_EQ(9400u, back->rating.sustained_max);
  EXPECT_EQ(12000u, back->rating.wal_bytes_per_batch);
  EXPECT_STREQ("transfer", back->rating.op);
  // The tab is still in r but gone from back, so the structures differ; the texts agree because
  // the writer drops the tab each time.
  EXPECT_EQ(FormatRecord(*back), FormatRecord(*r)) << "what reads back writes the same text";

  // Without a rating the block is absent, and an unknown serial source reads as none.
  r->rating = AutotuneRating{};
  std::string plain = FormatRecord(*r);
  EXPECT_EQ(std::string::npos, plain.find("rating_"));
  // The parser accepts the text but not the word: a serial source it does not know becomes an
  // empty string instead of failing the whole record.
  ASSERT_EQ(0, ParseText(WithValue(plain, "wal_serial_src", "\"usb\""), back.get()));
  EXPECT_STREQ("", back->wal.serial_src);
  EXPECT_EQ(0u, back->rating.runs);
}

// Protects a record written by a later version: the reader tells it apart from damage, and the
// writer looks at the existing file before it replaces anything.
TEST_F(RecordDir, ANewerRecordReadsMinusThreeAndIsNeverReplaced) {
  auto r = SampleRecord();
  std::string newer = WithValue(FormatRecord(*r), "version", "2");
  WriteText(path_, newer);
  auto back = std::make_unique<AutotuneRecord>();
  EXPECT_EQ(-3, autotune_record_read(path_.c_str(), back.get()));
  // The version is filled in even though the read is refused, which lets the writer name it in its
  // message.
  EXPECT_EQ(2u, back->version);
  char err[256] = {};
  EXPECT_EQ(-1, autotune_record_write(path_.c_str(), r.get(), err, sizeof(err)));
  EXPECT_EQ(path_ + " holds a newer record (version 2); not overwritten", std::string(err));
  EXPECT_EQ(newer, ReadText(path_));
  // The refusal leaves no temporary file behind either.
  EXPECT_EQ(1u, Entries().size());
  // A missing file is -1, distinct from -2 for damaged text and -3 for a newer version; the probe
  // decision below depends on the difference.
  EXPECT_EQ(-1, autotune_record_read((dir_ + "/none.json").c_str(), back.get()));
}

TEST_F(RecordDir, MalformedOrOutOfBoundsTextReadsMinusTwo) {
  auto r = SampleRecord();
  const std::string good = FormatRecord(*r);
  auto back = std::make_unique<AutotuneRecord>();
  ASSERT_EQ(0, ParseText(good, back.get()));
  // Most values lie one past a limit: 18446744073709551616 is 2^64, 4294967296 is 2^32, and 8761
  // is one above sustained_min. The data p50 case also raises the p99 to 20 s, otherwise a p99
  // below the p50 would be a second fault. The unclosed string is cut 14 characters into its
  // entry, just after the opening quote.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"version 0", WithValue(good, "version", "0")},
      {"version not a number", WithValue(good, "version", "\"1\"")},
      {"missing key", WithoutKey(good, "data_size_bytes")},
      {"missing last key", WithoutKey(good, "probe_elapsed_ns")},
      {"number overflows", WithValue(good, "created_unix", "18446744073709551616")},
      {"u32 field too large", WithValue(good, "wal_rotational", "4294967296")},
      {"string without quote", WithValue(good, "kernel", "Linux")},
      {"string never closed", good.substr(0, good.find("\"cpu_model\": ") + 14) + "abc"},
      {"wal p99 below p50", WithValue(good, "probe_wal_fsync_p99_ns", "100000")},
      {"wal p99 above 60 s", WithValue(good, "probe_wal_fsync_p99_ns", "60000000001")},
      {"data p50 above 10 s", WithValue(WithValue(good, "probe_data_fsync_p50_ns", "10000000001"),
                                        "probe_data_fsync_p99_ns", "20000000000")},
      {"513 samples", WithValue(good, "probe_data_samples", "513")},
      {"rating of 2 runs", WithValue(good, "rating_runs", "2")},
      {"rating of 17 runs", WithValue(good, "rating_runs", "17")},
      {"passed above runs", WithValue(good, "rating_passed", "4")},
      {"tps above sustained_min", WithValue(good, "rating_tps", "8761")},
      {"sustained_min above max", WithValue(good, "rating_sustained_min", "9401")},
      {"slo 0", WithValue(good, "rating_slo_ms", "0")},
      {"slo above 60 s", WithValue(good, "rating_slo_ms", "60001")},
      {"a rate with a failed run", WithValue(good, "rating_passed", "2")},
      {"no rate and no reason", WithValue(good, "rating_tps", "0")},
      {"rating key missing", WithoutKey(good, "rating_imported_unix")},
      {"per transfer without per batch", WithoutKey(good, "rating_wal_bytes_per_batch")},
      {"per transfer above 1 MiB", WithValue(good, "rating_wal_bytes_per_transfer", "1048577")},
      {"per batch above 64 MiB", WithValue(good, "rating_wal_bytes_per_batch", "67108865")},
      {"per transfer 0", WithValue(good, "rating_wal_bytes_per_transfer", "0")},
      {"16383 bytes", good + std::string(16383 - good.size(), ' ')},
  };
  // Each text goes through the parser and through a file, so the two entry points cannot drift
  // apart in what they refuse.
  for (const Case& c : cases) {
    EXPECT_EQ(-2, ParseText(c.text, back.get())) << c.what;
    WriteText(path_, c.text);
    EXPECT_EQ(-2, autotune_record_read(path_.c_str(), back.get())) << c.what;
  }
  // One blank fewer than the refused 16,383 bytes, which fixes the limit from both sides.
  std::string longest = good + std::string(16382 - good.size(), ' ');
  WriteText(path_, longest);
  EXPECT_EQ(0, autotune_record_read(path_.c_str(), back.get())) << "16,382 bytes still read";
  // A directory in place of the file cannot be read.
  std::filesystem::create_directory(dir_ + "/d.json");
  // The path exists, so the answer is -2 and not the -1 of a missing file.
  EXPECT_EQ(-2, autotune_record_read((dir_ + "/d.json").c_str(), back.get()));
}

// The number of syncs to let through before one is vetoed: 0 stops the first, 1 the second.
int g_veto_countdown = 0;
int VetoNthSync(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  // The old value is compared and then lowered, so exactly one sync is vetoed; after that the
  // count is negative and later syncs pass. Calls for other phases return earlier and are not
  // counted. A vetoed sync shows up as EIO.
  return g_veto_countdown-- == 0 ? 1 : 0;
}

// Fails a write at three steps. Before the new file is in place the old record must survive; after
// that the call still returns -1, so -1 alone does not mean that the old record is there.
TEST_F(RecordDir, WriteFailuresNameTheirStepAndLeaveTheOldRecord) {
  auto r = SampleRecord();
  char err[256] = {};
  ASSERT_EQ(0, autotune_record_write(path_.c_str(), r.get(), err, sizeof(err)));
  const std::string old_text = ReadText(path_);
  // A new time makes the next text differ from the old one, so the comparisons can tell which
  // record is on disk.
  r->created_unix = 1770000000;

  g_veto_countdown = 0;  // the file's own sync
  g_ledger_sync_observer = VetoNthSync;
  EXPECT_EQ(-1, autotune_record_write(path_.c_str(), r.get(), err, sizeof(err)));
  EXPECT_EQ("write " + path_ + ": " + strerror(EIO), std::string(err));
  EXPECT_EQ(old_text, ReadText(path_));
  EXPECT_EQ(std::vector<std::string>{"autotune.json"}, Entries()) << "the temporary file is removed";

  g_veto_countdown = 1;  // the directory's sync: the new record is in place
  EXPECT_EQ(-1, autotune_record_write(path_.c_str(), r.get(), err, sizeof(err)));
  EXPECT_EQ(path_ + " written, but fsync of its directory failed: " + strerror(EIO), std::string(err));
  // The new record stays although the call failed: its content is in place and just the directory
  // entry could not be made durable.
  EXPECT_NE(old_text, ReadText(path_));
  g_ledger_sync_observer = nullptr;

  std::string nowhere = dir_ + "/missing/autotune.json";
  EXPECT_EQ(-1, autotune_record_write(nowhere.c_str(), r.get(), err, sizeof(err)));
  // The temporary name is the target's path plus a suffix, so the file is created beside the
  // target and a missing directory shows up at this first step.
  EXPECT_EQ("mkstemp " + nowhere + ".XXXXXX: " + strerror(ENOENT), std::string(err));
}

// The marker records that a probe has run but its record is not yet written, so a later start can
// tell this from a directory that was never probed.
TEST_F(RecordDir, PendingMarkerLivesUntilCleared) {
  EXPECT_EQ(0, autotune_pending_present(dir_.c_str()));
  ASSERT_EQ(0, autotune_pending_mark(dir_.c_str()));
  EXPECT_EQ(1, autotune_pending_present(dir_.c_str()));
  std::string marker = dir_ + "/autotune.pending";
  EXPECT_EQ("the autotune probe ran here; its record is not written yet\n", ReadText(marker));
  struct stat st {};
  ASSERT_EQ(0, stat(marker.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  autotune_pending_clear(dir_.c_str());
  EXPECT_EQ(0, autotune_pending_present(dir_.c_str()));

  g_veto_countdown = 0;
  g_ledger_sync_observer = VetoNthSync;
  // Cleared first, so that the EIO below must come from this call.
  errno = 0;
  EXPECT_EQ(-1, autotune_pending_mark(dir_.c_str()));
  EXPECT_EQ(EIO, errno);
  // A marker that could not be synced is removed again, so a failed mark is not later taken for a
  // probe that ran.
  EXPECT_EQ(0, autotune_pending_present(dir_.c_str())) << "a failed mark leaves no file";
  g_ledger_sync_observer = nullptr;

  // The x characters fill the directory up to 1,007 characters whatever the scratch path is. With
  // the 17 of "/autotune.pending" the marker's path has 1,024, which leaves no room for the
  // terminating zero in 1,024 bytes.
  std::string long_dir = dir_ + "/" + std::string(1024 - dir_.size() - strlen("/autotune.pending") - 1, 'x');
  errno = 0;
  EXPECT_EQ(-1, autotune_pending_mark(long_dir.c_str()));
  EXPECT_EQ(ENAMETOOLONG, errno);
}

// An explicit reprobe, or a record without a probe, wins over everything else, even over a damaged
// record. Otherwise only a missing record (-1) leads to a probe, and only on a fresh directory or
// with the marker present. Damaged (-2) and newer (-3) records are left alone even when both hold.
TEST(AutotuneWantProbe, DecisionTable) {
  // The status column takes the results of autotune_record_read: 0, -1, -2 or -3.
  struct Case {
    int reprobe, lacks_probe, fresh, status, pending, want;
  } cases[] = {
      {1, 0, 0, 0, 0, 1},   {1, 0, 0, -2, 0, 1}, {0, 1, 0, 0, 0, 1},  {0, 0, 1, 0, 0, 0}, {0, 0, 1, -1, 0, 1},
      {0, 0, 0, -1, 1, 1},  {0, 0, 0, -1, 0, 0}, {0, 0, 1, -2, 1, 0}, {0, 0, 1, -3, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, autotune_want_probe(c.reprobe, c.lacks_probe, c.fresh, c.status, c.pending))
        << c.reprobe << c.lacks_probe << c.fresh << c.status << c.pending;
  }
}

}  // namespace
