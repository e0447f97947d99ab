// The daemon's memory fit on the real binary: --memory-plan-json for an assumed machine (exit 0 or 3, the JSON read
// back in its key order), the start refused under memory_fit_check = 2 with one report line per plan item, and the
// minus sign refused for unsigned keys from a named file, a file named by the environment, and the command line.
// Every run is a one-shot or a refused start: no listener is opened and no data directory is created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

// An exit_code of -1 means the run did not end within the bound. An ended run gives 0 to 255 for a
// normal exit, or 128 plus the signal number.
struct DaemonRun {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the daemon to its end in dir (so no stray ./obridb.toml is discovered), standard output and standard error
// kept apart; a run that outlives the bound is killed and reported as -1.
DaemonRun run_daemon(const test_support::TempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  // The two files have fixed names in dir and are truncated by each run, so their texts are copied
  // into the result before the next run can overwrite them.
  const std::string out_path = dir.file("stdout.txt");
  const std::string err_path = dir.file("stderr.txt");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    // Codes 126 and 127 come from this child when the daemon never ran, which keeps a broken setup
    // apart from the daemon's own 0, 3 and 78.
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    // The inherited variable is dropped before env is applied. In the other order a value passed
    // by the caller would be erased, and without this line the developer's own setting could
    // choose the configuration.
    unsetenv("OBRIDB_CONFIG");
    // putenv keeps the pointer it is given instead of copying the text, so each entry gets its own
    // heap copy, which lives until execv replaces the process.
    for (const std::string& e : env)
      putenv(strdup(e.c_str()));
    // The pointers refer to the strings in args, which stay alive up to execv. execv finds the end
    // of the list by the null entry.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(OBRIDBD_PATH));
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OBRIDBD_PATH, argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers that the
    // child inherited from the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  DaemonRun run;
  // 1200 polls with a sleep of 50 ms after each one that finds the child still running give a
  // bound of about 60 seconds.
  for (int i = 0; i < 60 * 20; i++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // For example, a refused start that exits with 78 gives 78, and a death by SIGKILL (9) gives
      // 137.
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    usleep(50000);
  }
  if (run.exit_code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  run.out = programtest::slurp(out_path);
  run.err = programtest::slurp(err_path);
  return run;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count_text(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

// A configuration whose plan does not depend on the data directory: the in-memory back end, the data directory
// inside dir (never created by these runs), logs to standard error unless a sink is given.
std::string memory_config(const test_support::TempDir& dir, const std::string& extra) {
  return "data_dir = \"" + dir.file("data") + "\"\ndedup_backend = \"memory\"\n" + extra;
}

// Compared as a whole vector, so a key that is added, dropped or moved in the JSON fails the test,
// even when its value is right.
const std::vector<std::string> JSON_KEYS = {"max_accounts",
                                            "dedup_hot_hard_limit_entries",
                                            "checkpoint_warm_mirror",
                                            "history_retention_hours",
                                            "dedup_run_filter",
                                            "steady",
                                            "transient",
                                            "transient_name",
                                            "need",
                                            "identities_unbounded",
                                            "index_next_double_at",
                                            "index_double_bytes_per_engine",
                                            "limit",
                                            "limit_source",
                                            "physical",
                                            "cgroup_path",
                                            "cgroup_unreadable",
                                            "headroom_pct",
                                            "usable",
                                            "fits",
                                            "items"};

// ordered_json keeps the keys in the order they were parsed. Plain nlohmann::json would sort them
// by name and hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it)
    keys.push_back(it.key());
  return keys;
}

TEST(ObridbdMemory, PlanJsonForAnAssumedMachineExitsZeroWhenItFitsAndThreeWhenNot) {
  test_support::TempDir dir("obridbd-mem");
  const std::string config = dir.file("node.toml");
  programtest::write_file(config, memory_config(dir, "memory_fit_check = 0\n"));  // the JSON answers regardless

  // The sizes use two spellings of the suffix, and both are powers of two: "1GiB" must come back
  // as 1073741824 bytes.
  struct Case {
    const char* size;
    uint64_t bytes;
    int exit_code;
    bool fits;
  } cases[] = {{"64G", 64ULL << 30, 0, true}, {"1GiB", 1ULL << 30, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    DaemonRun run = run_daemon(dir, {"--config", config, "--memory-plan-json", "--assume-memory", c.size});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // An assertion rather than an expectation, so that empty output ends the test here instead of
    // throwing in parse.
    ASSERT_EQ(count_text(run.out, "\n"), 1u) << "one JSON object on one line: " << run.out;
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run.out);
    EXPECT_EQ(keys_of(doc), JSON_KEYS);
    EXPECT_EQ(doc["limit"].get<uint64_t>(), c.bytes);
    EXPECT_EQ(doc["physical"].get<uint64_t>(), c.bytes);
    EXPECT_EQ(doc["limit_source"].get<std::string>(), "--assume-memory");
    EXPECT_EQ(doc["headroom_pct"].get<uint32_t>(), 10u);
    // The division comes first, and its rounding is part of the expected value: 1073741824 / 100
    // is 10737418, times 90 is 966367620. Multiplying first would give 966367641.
    EXPECT_EQ(doc["usable"].get<uint64_t>(), 90 * (c.bytes / 100));
    EXPECT_EQ(doc["fits"].get<bool>(), c.fits);
    EXPECT_EQ(doc["need"].get<uint64_t>(), doc["steady"].get<uint64_t>() + doc["transient"].get<uint64_t>());
    EXPECT_EQ(doc["dedup_run_filter"].get<std::string>(), "fuse16");
    // back() on an empty array is undefined, so an empty plan has to stop the test before the next
    // check.
    ASSERT_FALSE(doc["items"].empty());
    EXPECT_EQ(doc["items"].back()["name"].get<std::string>(), "runtime_overhead");
    for (const nlohmann::ordered_json& item : doc["items"]) {
      std::vector<std::string> want = {"name", "class", "mirror", "bytes"};
      // Only per_unit items carry a unit, and it comes last.
      if (item["class"].get<std::string>() == "per_unit") want.push_back("unit");
      EXPECT_EQ(keys_of(item), want) << item.dump();
    }
  }
  EXPECT_FALSE(fs::exists(dir.file("data"))) << "the one-shot mode touches no data directory";
}

TEST(ObridbdMemory, FitCheckTwoRefusesAStartThatDoesNotFitWithOneLinePerItem) {
  test_support::TempDir dir("obridbd-mem");
  const std::string log = dir.file("node.log");
  const std::string config = dir.file("node.toml");
  // The sink sends the report lines to a file of their own, which the test reads after the start
  // was refused.
  programtest::write_file(config, memory_config(dir, "memory_fit_check = 2\nlog_sink = \"file:" + log + "\"\n"));

  // The expected number of report lines is taken from the JSON plan for the same configuration and
  // size, so a new plan item needs no change here. This mode answers 3 for a plan that does not
  // fit, even under memory_fit_check = 2.
  DaemonRun plan = run_daemon(dir, {"--config", config, "--memory-plan-json", "--assume-memory", "1G"});
  ASSERT_EQ(plan.exit_code, 3) << plan.err;
  const size_t items = nlohmann::ordered_json::parse(plan.out)["items"].size();

  DaemonRun start = run_daemon(dir, {"--config", config, "--assume-memory", "1G", "--no-metrics-snapshot"});
  EXPECT_EQ(start.exit_code, 78) << start.err;
  // Read once, before the check runs below, so nothing they might log can change the counts.
  const std::string lines = programtest::slurp(log);
  EXPECT_EQ(count_text(lines, "memory_plan_item: [memory] plan  "), items) << "one report line per plan item";
  EXPECT_EQ(count_text(lines, "WARN [memory] memory_fit_exceeded: [memory] need "), 1u);
  // The usable figure is 90% of 1024 MiB, which is 921.6 MiB.
  EXPECT_NE(lines.find("limit 1.00 GiB from --assume-memory (physical 1.00 GiB), usable 921.6 MiB at 10% headroom: "
                       "DOES NOT FIT"),
            std::string::npos)
      << lines;
  EXPECT_EQ(count_text(lines,
                       "ERROR [daemon] memory_fit_refused: refusing to start: memory_fit_check=2 and the configuration "
                       "does not fit this machine's memory (see memory_fit_exceeded)\n"),
            1u)
      << lines;
  EXPECT_FALSE(fs::exists(dir.file("data"))) << "refused before the data directory step";

  // The check mode says the same and exits 78; a machine it fits, or memory_fit_check = 1, passes.
  DaemonRun check = run_daemon(dir, {"--config", config, "--check-config", "--assume-memory", "1G"});
  EXPECT_EQ(check.exit_code, 78);
  EXPECT_NE(check.out.find("obridbd: config valid but does not fit this machine's memory (memory_fit_check=2)\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(run_daemon(dir, {"--config", config, "--check-config", "--assume-memory", "64G"}).exit_code, 0);
  // The rewrite also drops log_sink. The report then goes to standard error, where the check on
  // check.err looks for it.
  programtest::write_file(config, memory_config(dir, "memory_fit_check = 1\n"));
  check = run_daemon(dir, {"--config", config, "--check-config", "--assume-memory", "1G"});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_NE(check.err.find("memory_fit_exceeded"), std::string::npos) << "reported, not refused";
  EXPECT_FALSE(fs::exists(dir.file("data")));
}

TEST(ObridbdMemory, MinusSignIsRefusedForUnsignedKeysFromEverySource) {
  test_support::TempDir dir("obridbd-mem");
  const std::string config = dir.file("minus.toml");
  // A converter such as strtoull accepts a minus sign and wraps: -1 becomes the largest 64-bit
  // value and -18446744073709551615 becomes 1. With -0 the result is plain 0, so a range check
  // alone would let it pass; the sign itself has to be refused.
  for (const char* value : {"-1", "-0", "-18446744073709551615"}) {
    for (const char* key : {"memory_limit_bytes", "memory_fit_headroom_pct"}) {  // a 64-bit and a 32-bit key
      SCOPED_TRACE(testing::Message() << key << " = " << value);
      programtest::write_file(config, memory_config(dir, std::string(key) + " = " + value + "\n"));
      const std::string invalid = std::string("config error: invalid value for '") + key + "' on line 3 in " + config;

      DaemonRun named = run_daemon(dir, {"--config", config, "--check-config"});
      EXPECT_EQ(named.exit_code, 78);
      EXPECT_NE(named.err.find(invalid), std::string::npos) << named.err;
      EXPECT_NE(named.err.find("Failed to load config: " + config), std::string::npos) << named.err;

      // No --config here: the file is found through the environment alone, so the same parse error
      // is followed by a different closing message.
      DaemonRun from_env = run_daemon(dir, {"--check-config"}, {"OBRIDB_CONFIG=" + config});
      EXPECT_EQ(from_env.exit_code, 78);
      EXPECT_NE(from_env.err.find(invalid), std::string::npos) << from_env.err;
      EXPECT_NE(from_env.err.find("Found " + config + " but failed to load it"), std::string::npos) << from_env.err;
    }
    // The command line's unsigned key.
    SCOPED_TRACE(testing::Message() << "--node-id " << value);
    // The inner loop left a refused value in the file. A valid one is written back so that the
    // command line is the only source of an error.
    programtest::write_file(config, memory_config(dir, ""));
    DaemonRun option = run_daemon(dir, {"--config", config, "--node-id", value, "--check-config"});
    EXPECT_EQ(option.exit_code, 78);
    EXPECT_NE(option.err.find("config error: invalid value for 'node_id' from --node-id\n"), std::string::npos)
        << option.err;
  }
  // A plus sign is still accepted in the file and on the command line. 4294967296 is 2^32, one
  // more than 32 bits hold, so the key has to be read at its full width.
  programtest::write_file(config, memory_config(dir, "memory_limit_bytes = +4294967296\n"));
  DaemonRun plus = run_daemon(dir, {"--config", config, "--node-id", "+3", "--check-config"});
  EXPECT_EQ(plus.exit_code, 0) << plus.err;
  EXPECT_FALSE(fs::exists(dir.file("data")));
}

}  // namespace
