// The daemon's autotune: the start's probe decision (fresh directory, pending marker, newer record), the record
// writer killed at each of its syncs and cut back by a power loss, the self rating, and the four command-line modes
// of the real binary on a temporary data directory with their exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_autotune.h"
#include "programs/obridbd/obridbd_autotune.h"
#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"
#include "wal/wal_durability_check.h"

namespace {

namespace fs = std::filesystem;

// The capture sees WARN lines and above.
std::vector<std::string> g_events;
// The hook's parameters carry no pointer to the test, so matching lines go into the global
// g_events. Just the event name is kept, and lines of other components are dropped.
void capture_autotune(int, const char* component, const char* event, const char*) {
  if (strcmp(component, "autotune") == 0) g_events.push_back(event);
}

// Compares whole event names, not parts of them. It looks at everything captured since g_events
// was last cleared, so a test that asks about one particular start clears the vector first.
bool saw(const char* event) {
  for (const std::string& e : g_events)
    if (e == event) return true;
  return false;
}

// Captures the autotune log lines and gives the daemon's autotune state back as it was: a start left active would
// put its members into every later metrics snapshot of this program.
struct CaptureLogs {
  // This initializer runs before the constructor body, so the copy holds the state from before the
  // test's first start. Declare the guard at the top of a test, ahead of any start.
  ObridbdAutotuneState saved = g_autotune;
  CaptureLogs() {
    g_events.clear();
    ledger_log_set_capture(capture_autotune);
  }
  // The hook is removed before the state goes back. A guard declared first in its test is
  // destroyed last, so this also runs when an ASSERT leaves the test early.
  ~CaptureLogs() {
    ledger_log_set_capture(nullptr);
    g_autotune = saved;
  }
};

// Defaults are filled in first and the test's own values written over them; the reverse order
// would lose the data directory and the mode. The mode is observe, so a start made with this
// config may probe.
std::unique_ptr<NodeConfig> autotune_config(const std::string& data_dir) {
  std::unique_ptr<NodeConfig> config(new NodeConfig{});
  ledger_config_defaults(config.get());
  snprintf(config->data_dir, sizeof(config->data_dir), "%s", data_dir.c_str());
  snprintf(config->autotune, sizeof(config->autotune), "observe");
  config->disk_min_free_pct = 0;  // no test may depend on the free space of the machine it runs on
  config->disk_min_free_bytes = 0;
  return config;
}

// Builds a record that differs between calls just in created_unix, which lets a test tell which of
// two records it read back. The device model and serial are left unset, and the self rating test
// depends on that.
std::unique_ptr<AutotuneRecord> small_record(uint32_t created) {
  std::unique_ptr<AutotuneRecord> r(new AutotuneRecord{});
  r->version = 1;
  r->created_unix = created;
  snprintf(r->source, sizeof(r->source), "probe");
  snprintf(r->wal_io_mode, sizeof(r->wal_io_mode), "off");
  r->probe_ran = 1;
  r->probe_wal = AutotuneDirProbe{10, 1000, 2000, 3000, 10.0, 0};
  r->probe_data = AutotuneDirProbe{10, 1000, 2000, 3000, 10.0, 0};
  return r;
}

// Runs one start and closes at once any descriptor it hands back, so one test can start several
// times on the same directory. The -1 set beforehand marks that none was returned.
int start(const NodeConfig* config, bool reprobe) {
  int fd = -1;
  int rc = obridbd_autotune_start(config, reprobe, &fd);
  if (fd >= 0) close(fd);
  return rc;
}

// Four starts on one directory, each building on the files the one before left: no probe, a probe
// forced by the marker, a plain read of the record, and a requested re-probe. The steps cannot be
// reordered.
TEST(ObridbdAutotuneStart, ThePendingMarkerMakesTheNextStartProbe) {
  CaptureLogs logs;
  test_support::TempDir dir("obridb-atstart");
  std::string data = dir.path + "/data";
  fs::create_directories(data);
  programtest::write_file(data + "/ledgers.dat", "x");  // not fresh
  auto config = autotune_config(data);
  std::string record = data + "/autotune.json";

  ASSERT_EQ(0, start(config.get(), false));
  EXPECT_FALSE(g_autotune.have_record);
  EXPECT_FALSE(fs::exists(record)) << "a directory that is not fresh is not probed";

  ASSERT_EQ(0, autotune_pending_mark(data.c_str()));  // a probe whose record write never happened
  // Drops the events of the first start, so the check for a failed record write below concerns the
  // marked start alone.
  g_events.clear();
  ASSERT_EQ(0, start(config.get(), false));
  EXPECT_TRUE(g_autotune.have_record) << "the marker makes this start probe";
  EXPECT_FALSE(saw("autotune_record_write_failed"));
  EXPECT_EQ(0, autotune_pending_present(data.c_str())) << "the record was written, the marker removed";
  auto back = std::make_unique<AutotuneRecord>();
  ASSERT_EQ(0, autotune_record_read(record.c_str(), back.get()));
  EXPECT_STREQ("probe", back->source);
  EXPECT_TRUE(fs::exists(data + "/wal")) << "the WAL directory was created to be probed";
  // The empty name stands for the data directory itself, so both probed directories are checked
  // for leftover probe files.
  for (const char* dir_name : {"/wal", ""}) {
    EXPECT_FALSE(fs::exists(data + dir_name + "/.autotune-probe.tmp"));
    EXPECT_FALSE(fs::exists(data + dir_name + "/.autotune-probe-bg.tmp"));
  }

  // The record now held is read again at the next start, with no probe.
  const std::string written = programtest::slurp(record);
  // The comparison is of the file's bytes before and after this start, so a rewrite that changed
  // even the creation time would show.
  ASSERT_EQ(0, start(config.get(), false));
  EXPECT_EQ(written, programtest::slurp(record));
  EXPECT_TRUE(g_autotune.have_record);
  EXPECT_FALSE(g_autotune.stale);

  // A requested re-probe measures again and replaces the record.
  programtest::write_file(record, written.substr(0, written.find("\"created_unix\": ")) + "\"created_unix\": 7" +
                                      written.substr(written.find(",\n  \"source\"")));
  // The splice above swapped the digits of created_unix for 7 and kept the rest. Reading 7 back
  // proves the edited file still parses. A clock cannot give 7, so the change is seen even when
  // the re-probe falls in the same second as the first probe.
  ASSERT_EQ(0, autotune_record_read(record.c_str(), back.get()));
  ASSERT_EQ(7u, back->created_unix);
  ASSERT_EQ(0, start(config.get(), true));
  ASSERT_EQ(0, autotune_record_read(record.c_str(), back.get()));
  EXPECT_NE(7u, back->created_unix);
}

// The record is valid JSON with version 2, while the records these tests build carry version 1.
// Both starts return 0: an unusable record, or one that may not be replaced, does not stop the
// daemon's start but is reported through the log and g_autotune.
TEST(ObridbdAutotuneStart, ANewerRecordIsLeftAsIs) {
  CaptureLogs logs;
  test_support::TempDir dir("obridb-atnewer");
  auto config = autotune_config(dir.path);
  std::string record = dir.path + "/autotune.json";
  std::string newer = "{\n  \"version\": 2,\n  \"from_the_future\": 1\n}\n";
  programtest::write_file(record, newer);
  ASSERT_EQ(0, start(config.get(), false));
  EXPECT_TRUE(saw("autotune_record_unusable"));
  EXPECT_FALSE(g_autotune.have_record);
  EXPECT_EQ(newer, programtest::slurp(record));
  // Even a requested re-probe does not replace it.
  ASSERT_EQ(0, start(config.get(), true));
  EXPECT_TRUE(g_autotune.record_write_failed);
  EXPECT_EQ(record + " holds a newer record (version 2); not overwritten", std::string(g_autotune.record_write_error));
  EXPECT_EQ(newer, programtest::slurp(record));
}

// The record writer killed at each sync it makes (before or after the sync of the file, then of its directory),
// then cut back to what the syncs covered: the path holds the old record or the new one, whole.
std::atomic<int> g_kill_countdown{0};
// fetch_sub answers the value before the subtraction, so a countdown of 0 kills at the first call
// and a countdown of 2 lets two calls pass and kills at the third. SIGKILL cannot be caught, so no
// cleanup of the writer runs.
int kill_at_sync(int, int, int) {
  if (g_kill_countdown.fetch_sub(1) == 0) kill(getpid(), SIGKILL);
  return 0;
}

// Countdowns 0 and 1 fall before and after the file's sync, 2 and 3 before and after the
// directory's. At 0 the old record must be there, at 1 either may be, and from 2 on it must be the
// new one. Each round uses its own directory, so no round sees another's files.
TEST(ObridbdAutotuneRecord, AWriterKilledAtAnySyncLeavesTheOldOrTheNewRecord) {
  auto old_record = small_record(1000);
  auto new_record = small_record(2000);
  for (int countdown = 0; countdown < 4; countdown++) {
    test_support::TempDir dir("obridb-atcrash");
    std::string path = dir.path + "/autotune.json";
    char err[256] = {};
    ASSERT_EQ(0, autotune_record_write(path.c_str(), old_record.get(), err, sizeof(err))) << err;
    // Created after the old record is in place and before the fork, so the old record belongs to
    // the starting state and the parent can apply the loss to what the child did.
    waltest::PowerLoss loss(dir.path);
    // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
    // output that could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The countdown and the hook are set in the child's own memory after the fork, so the parent's
    // later writes in the next round are never killed.
    if (pid == 0) {
      loss.arm_child();
      g_kill_countdown = countdown;
      waltest::set_sync_hook(kill_at_sync);
      autotune_record_write(path.c_str(), new_record.get(), err, sizeof(err));
      // Reached when the writer makes fewer hook calls than the countdown needs. The parent then
      // sees a normal exit instead of SIGKILL and fails, so a writer that loses a sync point does
      // not pass unnoticed.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << countdown;
    // Applied after waitpid, when the child is dead and can no longer change the directory.
    loss.apply();
    auto back = std::make_unique<AutotuneRecord>();
    ASSERT_EQ(0, autotune_record_read(path.c_str(), back.get())) << "kill at sync point " << countdown;
    EXPECT_TRUE(back->created_unix == 1000 || back->created_unix == 2000) << back->created_unix;
    if (countdown == 0) {
      EXPECT_EQ(1000u, back->created_unix) << "nothing was published before the file's sync";
    }
    if (countdown >= 2) {
      EXPECT_EQ(2000u, back->created_unix) << "renamed after its sync";
    }
  }
}

// Works on a local state rather than g_autotune, so no guard is needed. The one state is changed
// step by step, from no record to unverifiable, unrated, rated and stale, and each check relies on
// the fields set before it.
TEST(ObridbdAutotuneRating, SelfRatingFollowsTheHeldRecord) {
  auto config = autotune_config("/nonexistent");
  config->memory_limit_bytes = 0;
  ObridbdAutotuneState state;
  CapacityRating rating{};
  obridbd_self_rating_compute(&state, config.get(), &rating);
  EXPECT_EQ(CAPACITY_RATING_UNRATED, rating.state);
  EXPECT_EQ(0u, rating.record_crc);

  state.have_record = true;
  state.record = *small_record(1);
  obridbd_self_rating_compute(&state, config.get(), &rating);
  EXPECT_EQ(CAPACITY_RATING_STALE, rating.state) << "devices without model and serial cannot be tied to a rating";
  EXPECT_NE(0u, rating.record_crc);
  // One identifying field per device is enough: the WAL device gets just a model and the data
  // device just a serial.
  snprintf(state.record.wal.model, sizeof(state.record.wal.model), "W");
  snprintf(state.record.data.serial, sizeof(state.record.data.serial), "D");
  obridbd_self_rating_compute(&state, config.get(), &rating);
  EXPECT_EQ(CAPACITY_RATING_UNRATED, rating.state) << "verifiable but never rated";
  state.record.rating.runs = 3;
  state.record.rating.passed = 3;
  state.record.rating.tps = 8700;
  state.record.rating.slo_ms = 70;
  obridbd_self_rating_compute(&state, config.get(), &rating);
  EXPECT_EQ(CAPACITY_RATING_RATED, rating.state);
  EXPECT_EQ(8700u, rating.rated_ops);
  EXPECT_EQ(70u, rating.slo_ms);
  // Kept from the rated step to show that turning stale clears the rated figure but leaves the
  // record's CRC as it was.
  uint32_t crc = rating.record_crc;
  state.stale = true;
  obridbd_self_rating_compute(&state, config.get(), &rating);
  EXPECT_EQ(CAPACITY_RATING_STALE, rating.state);
  EXPECT_EQ(0u, rating.rated_ops);
  EXPECT_EQ(crc, rating.record_crc) << "the CRC covers the fingerprint only";
}

// ---------------------------------------------------------------------------------------------------------------
// The real binary's autotune modes.

struct DaemonRun {
  // The exit status, or 128 plus the signal number when the process was killed, so SIGKILL gives
  // 137. 126 means the directory change failed and 127 that the binary could not be executed.
  int code;
  std::string out;
  std::string err;
};

DaemonRun run_daemon(const std::string& dir, const std::vector<std::string>& args) {
  std::string out = dir + "/stdout.txt";
  std::string err = dir + "/stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    // Both files are truncated on each run, so the returned text belongs to this run alone. They
    // lie in the directory passed in; the test keeps its data directory below that one, so these
    // files do not make it look used.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);  // never discover a stray ./obridb.toml
    // The array holds pointers into args, which outlives the execv call. The list must end with a
    // null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(OBRIDBD_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OBRIDBD_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return DaemonRun{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), programtest::slurp(out),
             programtest::slurp(err)};
}

// The log goes to a file beside the data directory, which keeps it out of the captured output that
// the test compares exactly. The file is named after the mode, so the off and observe configs
// exist side by side.
std::string mode_config(const std::string& dir, const std::string& data, const char* mode) {
  std::string path = dir + "/" + mode + ".toml";
  programtest::write_file(path, "data_dir = \"" + data + "\"\nautotune = \"" + mode +
                                    "\"\ndisk_min_free_pct = 0\ndisk_min_free_bytes = 0\nlog_sink = \"file:" + dir +
                                    "/node.log\"\n");
  return path;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The reports differ in their throughput alone. The batch size of 64 and the limit of 70 ms come
// back in the text expected after rating, so change them together.
std::string calibrate_file(const std::string& dir, int i, uint64_t tps) {
  std::string path = dir + "/run" + std::to_string(i) + ".json";
  programtest::write_file(path, "{\n  \"op\": \"transfer\",\n  \"batch_size\": 64,\n  \"slo_ms\": 70,\n"
                                "  \"sustained_tps\": " + std::to_string(tps) +
                                    ",\n  \"verdict\": \"PASS\",\n  \"target\": \"this\",\n  \"probes\": []\n}\n");
  return path;
}

// The runs share one data directory and their order matters. The refused and explaining runs come
// first and must leave it without a record, so that the first probe run has one to write; the
// newer record is put in place last.
TEST(ObridbdAutotuneBinary, TheFourModesOnATemporaryDataDirectory) {
  test_support::TempDir dir("obridb-atbin");
  std::string data = dir.path + "/data";
  fs::create_directories(data);
  std::string off = mode_config(dir.path, data, "off");
  std::string observe = mode_config(dir.path, data, "observe");
  std::string record = data + "/autotune.json";

  DaemonRun r = run_daemon(dir.path, {"--config", off, "--autotune-probe"});
  EXPECT_EQ(78, r.code);
  EXPECT_TRUE(has(r.err, "--autotune-probe needs autotune = observe or apply in the config\n")) << r.err;
  r = run_daemon(dir.path, {"--config", off, "--autotune-reprobe"});
  EXPECT_EQ(78, r.code);
  EXPECT_TRUE(has(r.err, "--autotune-reprobe needs autotune = observe or apply in the config\n")) << r.err;
  r = run_daemon(dir.path, {"--config", off, "--autotune-explain"});
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(has(r.out, "autotune: autotune = off in this config: nothing is probed at startup\n")) << r.out;
  EXPECT_TRUE(has(r.out, "autotune: record " + record + "\nautotune: record missing\n")) << r.out;
  EXPECT_TRUE(has(r.out, "autotune: no tuning record; nothing to derive from\nautotune: layout now = ")) << r.out;
  std::vector<std::string> rate = {"--config", observe};
  for (int i = 0; i < 3; i++) {
    rate.push_back("--autotune-rate");
    // The flag is repeated for each report. With i of 0, 1 and 2 the figures are 9150, 8760 and
    // 9150. The same arguments are used again later, against a current record and against a newer
    // one.
    rate.push_back(calibrate_file(dir.path, i, 9150 - 390 * (i % 2)));
  }
  r = run_daemon(dir.path, rate);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(has(r.err, "--autotune-rate: record " + record + " is missing (start once with autotune = observe")) << r.err;

  r = run_daemon(dir.path, {"--config", observe, "--autotune-probe"});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("autotune: record written to " + record + "\n", r.out);
  auto back = std::make_unique<AutotuneRecord>();
  ASSERT_EQ(0, autotune_record_read(record.c_str(), back.get()));
  EXPECT_EQ(1, back->probe_ran);
  EXPECT_FALSE(fs::exists(data + "/autotune.pending"));
  EXPECT_FALSE(fs::exists(data + "/wal/.autotune-probe.tmp"));
  // The same command once more: with a current record the mode succeeds without doing anything, so
  // it may be repeated.
  r = run_daemon(dir.path, {"--config", observe, "--autotune-probe"});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("autotune: record " + record + " is current; nothing to do\n", r.out);
  r = run_daemon(dir.path, {"--config", observe, "--autotune-explain"});
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(has(r.out, "autotune: record v1 (probe)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "autotune: probe wal: fsync p50 ")) << r.out;

  // Rating: refused when the devices cannot be identified, else written (9,150 / 8,760 / 9,150 rate 8,700).
  AutotuneFingerprint fp;
  autotune_record_fingerprint(back.get(), &fp);
  r = run_daemon(dir.path, rate);
  // Whether a disk reports a model or serial depends on the machine running the test. The test
  // asks the same question of the record's fingerprint and expects the matching outcome, so it
  // holds on either kind of machine.
  if (autotune_fingerprint_unverifiable(&fp)) {
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(has(r.err, "--autotune-rate: the record's devices have neither model nor serial")) << r.err;
  } else {
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(has(r.out, "autotune: rated 8700 TPS at p99 <= 70 ms (transfer, batch 64)")) << r.out;
    EXPECT_TRUE(has(r.out, "autotune: rating written to " + record + "\n")) << r.out;
    ASSERT_EQ(0, autotune_record_read(record.c_str(), back.get()));
    EXPECT_EQ(8700u, back->rating.tps);
  }

  // A record from a newer build is reported and left alone by every mode.
  std::string newer = "{\n  \"version\": 2\n}\n";
  programtest::write_file(record, newer);
  r = run_daemon(dir.path, {"--config", observe, "--autotune-explain"});
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(has(r.out, "autotune: record is from a newer build; ignored\n")) << r.out;
  r = run_daemon(dir.path, rate);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(has(r.err, "--autotune-rate: record " + record + " is from a newer build\n")) << r.err;
  r = run_daemon(dir.path, {"--config", observe, "--autotune-probe"});
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(has(r.err, "--autotune-probe: the record was NOT written: " + record + " holds a newer record")) << r.err;
  // Checked after all three runs, so it covers explain, which exits with 0, as well as rate and
  // probe, which exit with 1.
  EXPECT_EQ(newer, programtest::slurp(record));
}

}  // namespace
