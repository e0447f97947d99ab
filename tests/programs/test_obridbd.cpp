// Tests of the daemon's start-up pieces and of the real obridbd binary: exit codes (an engine halt included), the
// data-directory lock, signals (stop, log reopen, manual checkpoint), the refusal of peers exposed without mutual TLS,
// and client write loads cut by kill -9 (then a modelled power loss) or a stop signal, or outlasting the WAL ring.
// Invariant checked: every documented outcome maps to its exit code, and every acknowledged transfer survives once.
// Runs OBRIDBD_PATH on loopback ports it finds free; every node it starts is stopped by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_autotune.h"
#include "programs/obridbd/obridbd_main_loop.h"
#include "programs/obridbd/obridbd_startup.h"
#include "server/ledger_wire_payload.h"
#include "server/server_test_support.h"
#include "support/test_certs.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"
#include "wal/wal_durability_check.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/obridbd_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The disk reserve is off in test nodes: no test may depend on the free space of the machine it runs on.
const char* const NO_DISK_RESERVE = "disk_min_free_pct = 0\ndisk_min_free_bytes = 0\n";

// A node configuration on four free loopback ports with a file log sink inside dir.
std::string node_config(const fs::path& dir) {
  std::ostringstream out;
  std::vector<uint16_t> ports = test_support::free_ports(4);
  out << "node_addr = \"127.0.0.1:" << ports[0] << "\"\nfabric_port = " << ports[1] << "\nheartbeat_port = " << ports[2]
      << "\nquery_port = " << ports[3] << "\nlog_sink = \"file:" << (dir / "node.log").string() << "\"\n"
      << NO_DISK_RESERVE;
  return out.str();
}

// A spawned daemon; one a failed assertion leaves running is killed and reaped when it goes out of scope.
struct Daemon {
  pid_t pid = -1;
  fs::path output;
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  Daemon(Daemon&& other) noexcept : pid(other.pid), output(std::move(other.output)) { other.pid = -1; }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

Daemon spawn(const std::vector<std::string>& args, const fs::path& output, const std::vector<std::string>& env = {}) {
  Daemon d;
  d.output = output;
  d.pid = fork();
  if (d.pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    chdir(output.parent_path().c_str());  // never discover a stray ./obridb.toml
    for (const std::string& e : env)
      putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(OBRIDBD_PATH));
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OBRIDBD_PATH, argv.data());
    _exit(127);
  }
  return d;
}

// The exit code, or -1 after the bound (the daemon is then killed).
int wait_exit(Daemon& d, int bound_s = 120) {
  for (int i = 0; i < bound_s * 20; i++) {
    int status = 0;
    pid_t r = waitpid(d.pid, &status, WNOHANG);
    if (r == d.pid) {
      d.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(50000);
  }
  kill(d.pid, SIGKILL);
  waitpid(d.pid, nullptr, 0);
  d.pid = -1;
  return -1;
}

int run(const std::vector<std::string>& args, const fs::path& output, const std::vector<std::string>& env = {}) {
  Daemon d = spawn(args, output, env);
  return wait_exit(d);
}

// Waits (bounded) until file holds needle.
bool wait_for_text(const fs::path& file, const std::string& needle, int bound_s = 120) {
  for (int i = 0; i < bound_s * 20; i++) {
    if (read_file(file).find(needle) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

size_t count_text(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

// Waits (bounded) until file holds needle at least n times: a restart logging into the same file.
bool wait_for_count(const fs::path& file, const std::string& needle, size_t n, int bound_s = 120) {
  for (int i = 0; i < bound_s * 20; i++) {
    if (count_text(read_file(file), needle) >= n) return true;
    usleep(50000);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up pieces.

TEST(ObridbdStartup, EnvTruthyTakesTheFalseWordsInAnyLetterCase) {
  struct Case {
    const char* value;
    bool truthy;
  } cases[] = {{"1", true},      {"yes", true},  {"0", false},   {"false", false}, {"FALSE", false},
               {"False", false}, {"off", false}, {"OFF", false}, {"Off", false},   {"no", false},
               {"NO", false},    {"No", false},  {"", false},    {"on", true}};
  for (const Case& c : cases) {
    setenv("OBRIDBD_TEST_TRUTHY", c.value, 1);
    EXPECT_EQ(env_truthy("OBRIDBD_TEST_TRUTHY"), c.truthy) << "'" << c.value << "'";
  }
  unsetenv("OBRIDBD_TEST_TRUTHY");
  EXPECT_FALSE(env_truthy("OBRIDBD_TEST_TRUTHY"));
}

TEST(ObridbdStartup, AssumeMemorySizes) {
  struct Case {
    const char* text;
    int rc;
    uint64_t bytes;
  } cases[] = {{"128G", 0, 128ULL << 30},
               {"16GiB", 0, 16ULL << 30},
               {"16gb", 0, 16ULL << 30},
               {"1048576", 0, 1048576},
               {"1.5G", 0, 1610612736},
               {"2k", 0, 2048},
               {"0", -1, 0},
               {"-1G", -1, 0},
               {"12X", -1, 0},
               {"1Gx", -1, 0},
               {"1.5Q", -1, 0},
               {"", -1, 0}};
  for (const Case& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(obridbd_parse_size(c.text, &bytes), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(ObridbdStartup, ClientPortAndStubDocument) {
  EXPECT_EQ(obridbd_client_port("127.0.0.1:7701"), 7701);
  EXPECT_EQ(obridbd_client_port("127.0.0.1"), 7700);
  EXPECT_EQ(obridbd_client_port("h:70000"), (uint16_t)70000);
  char buf[512];
  size_t n = obridbd_metrics_stub_text(3, 1700000000000ULL, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n),
            "{\n  \"version\": 2,\n  \"node_id\": \"node3\",\n  \"role\": \"starting\",\n  \"serving\": false,\n"
            "  \"startup_phase\": \"recovering\",\n  \"process_start_unix_ms\": 1700000000000,\n"
            "  \"observability_schema\": 8\n}\n");
  EXPECT_EQ(obridbd_metrics_stub_text(3, 1, buf, 20), 0u);
}

TEST(ObridbdStartup, DataDirectoryRules) {
  TempDir dir;
  char msg[700];
  std::string trailing = (dir.path / "node").string() + "//";
  EXPECT_EQ(obridbd_prepare_data_dir(trailing.c_str(), msg, sizeof(msg)), 0);
  EXPECT_TRUE(fs::is_directory(dir.path / "node"));
  EXPECT_EQ(obridbd_prepare_data_dir(trailing.c_str(), msg, sizeof(msg)), 0) << "an existing directory is accepted";
  EXPECT_EQ(obridbd_prepare_data_dir("/", msg, sizeof(msg)), 0);
  std::string deep = (dir.path / "a" / "b" / "c").string();
  EXPECT_EQ(obridbd_prepare_data_dir(deep.c_str(), msg, sizeof(msg)), -1);
  EXPECT_NE(std::string(msg).find("data_dir parent " + (dir.path / "a" / "b").string() + " does not exist"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "a")) << "only the last component is ever created";
  write_file(dir.path / "file", "x");
  EXPECT_EQ(obridbd_prepare_data_dir((dir.path / "file").c_str(), msg, sizeof(msg)), -1);
  EXPECT_NE(std::string(msg).find("exists but is not a directory"), std::string::npos);
  EXPECT_EQ(obridbd_prepare_data_dir("", msg, sizeof(msg)), -1);
  EXPECT_EQ(std::string(msg), "data_dir is empty or longer than 511 bytes");
  std::string too_long(512, 'a');
  EXPECT_EQ(obridbd_prepare_data_dir(too_long.c_str(), msg, sizeof(msg)), -1);
}

// The start-up certificate check: the window of the configured certificate, one line naming its state.
std::vector<std::string> g_cert_events;
TEST(ObridbdStartup, TheCertificateCheckNamesTheWindowItRead) {
  test_support::TempDir dir("obridbd-cert");
  test_support::TestCa ca(dir.path, "ca");
  auto window = [&](const char* name, long not_before_s, long not_after_s) {
    test_support::TestCertSpec spec;
    spec.not_before_s = not_before_s;
    spec.not_after_s = not_after_s;
    return ca.issue(name, spec).cert_path;
  };
  struct Case {
    const char* name;
    std::string path;
    const char* warn_event;  // null: no warning
    const char* detail;
    uint32_t present;
  } cases[] = {
      {"expired", window("expired", -7200, -60), "tls_cert_expired", "not_after_unix=", 1},
      {"10.5 days left", window("soon", -60, 10 * 86400 + 43200), "tls_cert_expiring_soon", "days_remaining=10 ", 1},
      {"valid from tomorrow", window("later", 86400, 40 * 86400), "tls_cert_not_yet_valid", "not_before_unix=", 1},
      {"89 days and 23 hours left", window("valid", -60, 90 * 86400 - 3600), nullptr, nullptr, 1},
      {"no such file", dir.path + "/missing.pem", "tls_cert_expiry_check_failed", "open TLS cert failed: ", 0},
  };
  // Level, throttle and sink set for the scope; warnings also reach the capture.
  servertest::LogFile log(LOG_LEVEL_INFO);
  ledger_log_set_capture([](int, const char*, const char* event, const char* message) {
    g_cert_events.push_back(std::string(event != nullptr ? event : "") + " " + (message != nullptr ? message : ""));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_cert_events.clear();
    std::unique_ptr<NodeConfig> cfg(new NodeConfig());
    ledger_config_defaults(cfg.get());
    cfg->network_tls_enabled = 1;
    snprintf(cfg->network_tls_cert_file, sizeof(cfg->network_tls_cert_file), "%s", c.path.c_str());
    TlsCertSummary summary{};
    obridbd_check_tls_cert(cfg.get(), &summary);
    EXPECT_EQ(summary.present, c.present);
    if (c.warn_event == nullptr) {
      EXPECT_TRUE(g_cert_events.empty()) << g_cert_events[0];
      EXPECT_NE(log.text().find("path=" + c.path + " days_remaining=89 "), std::string::npos) << log.text();
    } else {
      ASSERT_EQ(g_cert_events.size(), 1u);
      EXPECT_EQ(g_cert_events[0].rfind(c.warn_event + std::string(" path=") + c.path, 0), 0u) << g_cert_events[0];
      EXPECT_NE(g_cert_events[0].find(c.detail), std::string::npos) << g_cert_events[0];
    }
    if (c.present == 1) {
      int64_t now = int64_t(time(nullptr));
      EXPECT_LE(int64_t(summary.not_before), now + 86400 + 5);
      EXPECT_GE(int64_t(summary.not_after), now - 3600);
      EXPECT_LT(summary.not_before, summary.not_after);
    }
  }
  // TLS off: nothing read, nothing said.
  g_cert_events.clear();
  std::unique_ptr<NodeConfig> off(new NodeConfig());
  ledger_config_defaults(off.get());
  TlsCertSummary summary{};
  obridbd_check_tls_cert(off.get(), &summary);
  EXPECT_EQ(summary.present, 0u);
  EXPECT_TRUE(g_cert_events.empty());
  ledger_log_set_capture(nullptr);
}

int g_observer_calls = 0;
int g_observer_fail_before = 0;
int observe_sync(int, int, int phase) {
  g_observer_calls++;
  return (phase == 0 && g_observer_fail_before) ? 1 : 0;
}

TEST(ObridbdStartup, AtomicWriteReplacesWholeOrKeepsTheOldFile) {
  TempDir dir;
  fs::path target = dir.path / "runtime" / "sub" / "m.json";
  EXPECT_EQ(atomic_write_text_file(target.c_str(), "one\n"), 0);
  EXPECT_EQ(read_file(target), "one\n");
  g_ledger_sync_observer = observe_sync;
  g_observer_calls = 0;
  EXPECT_EQ(atomic_write_text_file(target.c_str(), "two\n"), 0);
  EXPECT_EQ(g_observer_calls, 4) << "file and directory, before and after each sync";
  g_observer_fail_before = 1;
  EXPECT_EQ(atomic_write_text_file(target.c_str(), "three\n"), -1);
  g_observer_fail_before = 0;
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(read_file(target), "two\n") << "a failed sync leaves the old content";
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    (void)entry;
    entries++;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
  EXPECT_EQ(atomic_write_text_file("", "x"), -1);
  // A bare file name: no directory part, answered after the rename.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  EXPECT_EQ(atomic_write_text_file("bare.txt", "bare"), 0);
  fs::current_path(cwd);
  EXPECT_EQ(read_file(dir.path / "bare.txt"), "bare");
}

TEST(ObridbdStartup, MkdirPCreatesEveryParent) {
  TempDir dir;
  fs::path deep = dir.path / "x" / "y" / "z";
  EXPECT_EQ(mkdir_p(deep.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mkdir_p(deep.c_str()), 0);
  EXPECT_EQ(mkdir_p(""), -1);
  write_file(dir.path / "f", "x");
  EXPECT_EQ(mkdir_p((dir.path / "f" / "g").c_str()), -1);
}

TEST(ObridbdStartup, SigbusLineIsFixed288Bytes) {
  char line[320];
  size_t n = obridbd_sigbus_line(line, sizeof(line), 0xdeadbeefULL, true);
  ASSERT_EQ(n, 288u);
  std::string text(line, n);
  EXPECT_EQ(text.rfind("[FATAL] obridbd: SIGBUS at 0x00000000deadbeef: a store", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  n = obridbd_sigbus_line(line, sizeof(line), 0xdeadbeefULL, false);
  EXPECT_NE(std::string(line, n).find("0x0000000000000000:"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------------
// The real binary.

TEST(ObridbdBinary, OneShotAndRefusedStartsGiveTheirExitCodes) {
  TempDir dir;
  fs::path out = dir.path / "out.txt";
  fs::path data = dir.path / "data";
  EXPECT_EQ(run({"--version"}, out), 0);
  EXPECT_NE(read_file(out).find("obridbd 0.0.1-preview\nbuild: "), std::string::npos);
  EXPECT_EQ(run({"--help"}, out), 0);
  EXPECT_NE(read_file(out).find("Exit status:"), std::string::npos);

  EXPECT_EQ(run({"--no-such-flag"}, out), 64);
  EXPECT_NE(read_file(out).find("unknown option: --no-such-flag"), std::string::npos);
  EXPECT_EQ(run({"--data-dir"}, out), 64);
  EXPECT_NE(read_file(out).find("missing value for --data-dir"), std::string::npos);
  EXPECT_EQ(run({"--assume-memory"}, out), 64) << "given last without a value it is an unknown option";
  EXPECT_NE(read_file(out).find("unknown option: --assume-memory"), std::string::npos);
  std::vector<std::string> rates;
  for (int i = 0; i < 17; i++) {
    rates.push_back("--autotune-rate");
    rates.push_back("/nonexistent/run.json");
  }
  EXPECT_EQ(run(rates, out), 64);
  EXPECT_NE(read_file(out).find("--autotune-rate: at most 16 runs"), std::string::npos);

  fs::path bad = dir.path / "bad.toml";
  write_file(bad, "node_id = 1\nno_such_key = 2\n");
  EXPECT_EQ(run({"--config", bad.string()}, out), 78);
  EXPECT_NE(read_file(out).find("no_such_key"), std::string::npos) << "the key is named";
  EXPECT_NE(read_file(out).find("line 2"), std::string::npos) << "and its line";

  // Peers reachable beyond loopback without mutual TLS are refused before anything is created; the same peers on
  // loopback start.
  fs::path exposed = dir.path / "exposed.toml";
  write_file(exposed,
             "node_id = 1\nnode_addr = \"0.0.0.0:17700\"\nsecurity_allow_non_loopback_bind = 1\n"
             "unauthenticated_role = \"read-only\"\npeer_2 = \"127.0.0.1:17701\"\n");
  EXPECT_EQ(run({"--config", exposed.string(), "--data-dir", data.string()}, out), 78);
  EXPECT_NE(
      read_file(out).find("config error: fabric/heartbeat ports reachable beyond loopback (node_addr=0.0.0.0:17700) "
                          "with network_mtls_required=0"),
      std::string::npos)
      << read_file(out);
  EXPECT_FALSE(fs::exists(data)) << "refused before anything is created";
  for (const char* node : {"node1.toml", "node2.toml", "node3.toml"}) {
    std::string three = std::string(OBRIDB_THREE_NODE_CONFIG_DIR) + "/" + node;
    EXPECT_EQ(run({"--config", three, "--check-config"}, out), 0) << node << ": " << read_file(out);
    EXPECT_NE(read_file(out).find("obridbd: config valid (from config file)"), std::string::npos) << node;
  }

  fs::path collide = dir.path / "collide.toml";
  write_file(collide, "node_addr = \"127.0.0.1:18800\"\nfabric_port = 18800\nlog_sink = \"stderr\"\n");
  EXPECT_EQ(run({"--config", collide.string(), "--data-dir", data.string(), "--no-metrics-snapshot"}, out), 78);
  EXPECT_NE(read_file(out).find("must differ"), std::string::npos) << "the validator or the start names the collision";

  fs::path ok = dir.path / "ok.toml";
  write_file(ok, node_config(dir.path));
  EXPECT_EQ(run({"--config", ok.string(), "--check-config"}, out), 0);
  EXPECT_NE(read_file(out).find("obridbd: config valid (from config file)"), std::string::npos);
  EXPECT_EQ(run({"--config", ok.string(), "--memory-plan-json"}, out), 0);

  fs::path missing_parent = dir.path / "no" / "such" / "data";
  EXPECT_EQ(run({"--config", ok.string(), "--data-dir", missing_parent.string()}, out), 1);
  EXPECT_NE(read_file(dir.path / "node.log").find("data_dir_unusable"), std::string::npos);
}

TEST(ObridbdBinary, RunsStopsInOrderOnEachStopSignalAndRefusesASecondDaemon) {
  for (int signo : {SIGINT, SIGTERM}) {
    TempDir dir;
    fs::path data = dir.path / "data";
    fs::path config = dir.path / "node.toml";
    write_file(config, node_config(dir.path));
    fs::path log = dir.path / "node.log";
    Daemon node = spawn({"--config", config.string(), "--data-dir", data.string()}, dir.path / "out.txt");
    ASSERT_TRUE(wait_for_text(log, "ObriDB Engine ready")) << read_file(dir.path / "out.txt");
    ASSERT_TRUE(wait_for_text(data / "runtime" / "metrics.json", "\"version\": 2"));

    // A second daemon on the same data directory is refused, naming the lock's holder.
    fs::path config2 = dir.path / "second.toml";
    write_file(config2, node_config(dir.path / "second"));
    fs::create_directories(dir.path / "second");
    EXPECT_EQ(run({"--config", config2.string(), "--data-dir", data.string()}, dir.path / "second_out.txt"), 1);
    std::string second = read_file(dir.path / "second" / "node.log") + read_file(dir.path / "second_out.txt");
    EXPECT_NE(second.find("pid=" + std::to_string(node.pid)), std::string::npos) << second;

    // SIGUSR1 queues a manual checkpoint; SIGHUP reopens the file sink.
    kill(node.pid, SIGUSR1);
    EXPECT_TRUE(wait_for_text(log, "manual committed-WAL checkpoint"));
    fs::rename(log, dir.path / "node.log.1");
    kill(node.pid, SIGHUP);
    EXPECT_TRUE(wait_for_text(log, "log_sink_reopened"));

    kill(node.pid, signo);
    EXPECT_EQ(wait_exit(node), 0);
    std::string text = read_file(log);
    size_t start = text.find("shutdown_start");
    size_t final_ckpt = text.find("final shutdown checkpoint");
    size_t done = text.find("shutdown_complete: done");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(start, done);
    if (final_ckpt != std::string::npos) {
      EXPECT_LT(start, final_ckpt);
      EXPECT_LT(final_ckpt, done);
    }
    EXPECT_EQ(count_text(text, "shutdown_start"), 1u);

    // The next start over the same data comes back.
    Daemon again = spawn({"--config", config.string(), "--data-dir", data.string()}, dir.path / "out2.txt");
    ASSERT_TRUE(wait_for_text(log, "recovery_complete")) << read_file(dir.path / "out2.txt");
    ASSERT_TRUE(wait_for_text(log, "ObriDB Engine ready"));
    kill(again.pid, SIGTERM);
    EXPECT_EQ(wait_exit(again), 0);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Client write loads against the real binary, over raw wire frames.

constexpr uint32_t LOAD_ACCOUNTS = 16;
constexpr uint32_t LOAD_LEDGER = 1, LOAD_CURRENCY = 840;

// A node that gives loopback clients the write role, with extra configuration lines; its client port.
struct WriteNode {
  fs::path config;
  uint16_t client_port = 0;
};

WriteNode write_node(const fs::path& dir, const std::string& extra = "") {
  WriteNode n;
  std::vector<uint16_t> ports = test_support::free_ports(4);
  n.client_port = ports[0];
  n.config = dir / "node.toml";
  write_file(n.config,
             "node_addr = \"127.0.0.1:" + std::to_string(n.client_port) +
                 "\"\nfabric_port = " + std::to_string(ports[1]) + "\nheartbeat_port = " + std::to_string(ports[2]) +
                 "\nquery_port = " + std::to_string(ports[3]) + "\nlog_sink = \"file:" + (dir / "node.log").string() +
                 "\"\nunauthenticated_role = \"ledger-operator\"\n" + NO_DISK_RESERVE + extra);
  return n;
}

void account_id_bytes(uint8_t out[16], uint64_t id) {
  put_u64le(out, id);
  put_u64le(out + 8, id * 7919);
}

AccountKey account_key(uint64_t id) {
  uint8_t b[16];
  account_id_bytes(b, id);
  return AccountKey{get_u64le(b), get_u64le(b + 8), LOAD_LEDGER, LOAD_CURRENCY};
}

// Accounts 1..LOAD_ACCOUNTS with room for any load; true when every one was created (or already was).
bool create_accounts(uint16_t port) {
  servertest::Client c(port);
  std::vector<uint8_t> payload = servertest::u32s({LOAD_ACCOUNTS});
  for (uint64_t id = 1; id <= LOAD_ACCOUNTS; id++) {
    AccountCreateRequest a{};
    account_id_bytes(a.account_id, id);
    a.ledger = LOAD_LEDGER;
    a.currency = LOAD_CURRENCY;
    a.limit_low = INT64_MIN / 2;
    a.limit_high = INT64_MAX / 2;
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    wire_encode_account(&a, rec);
    payload.insert(payload.end(), rec, rec + sizeof(rec));
  }
  servertest::Reply r = c.request(MSG_CREATE_ACCOUNT_BATCH, payload);
  if (r.type != MSG_REPLY_OK || r.payload.size() != 4 + 4 * LOAD_ACCOUNTS) return false;
  for (uint32_t i = 0; i < LOAD_ACCOUNTS; i++) {
    if (get_u32le(r.payload.data() + 4 + 4 * i) != 0) return false;
  }
  return true;
}

// Transfer n of writer w: w's own debit account, a credit account and an amount that vary with n.
TransferRequest load_transfer(uint32_t writer, uint64_t n) {
  TransferRequest r{};
  int len = snprintf(r.txn_id, sizeof(r.txn_id), "w%u-%llu", writer, (unsigned long long)n);
  r.txn_id_len = uint8_t(len);
  r.ledger_id = LOAD_LEDGER;
  r.currency_id = LOAD_CURRENCY;
  account_id_bytes(r.debit_account_id, 1 + writer);
  account_id_bytes(r.credit_account_id, 9 + n % (LOAD_ACCOUNTS - 8));
  r.amount = 1 + n % 7;
  return r;
}

// Posts one transfer (or reserve) batch; the per-item statuses, or empty when no OK reply came. A batch refused
// whole with ERR_CAPACITY (a full WAL ring waiting for a checkpoint to free it) wrote nothing: it is sent again,
// same ids.
std::vector<uint32_t> post_batch(servertest::Client& c, const std::vector<TransferRequest>& batch, int timeout_ms,
                                 const std::atomic<bool>* stop = nullptr, uint8_t type = MSG_TRANSFER_BATCH) {
  std::vector<uint8_t> payload(4 + 128 * batch.size());
  uint32_t len = 0;
  wire_encode_transfer_batch(batch.data(), uint32_t(batch.size()), payload.data(), uint32_t(payload.size()), &len);
  servertest::Reply r;
  std::vector<uint32_t> statuses;
  for (int attempt = 0; attempt < 6000; attempt++) {  // 6000 x 20 ms: two minutes of refusals at most
    c.send_bytes(servertest::frame(type, payload));
    if (!c.read_reply(&r, timeout_ms)) return statuses;
    if (r.type != MSG_REPLY_ERROR || r.status != ERR_CAPACITY || (stop != nullptr && stop->load())) break;
    usleep(20000);
  }
  if (r.type != MSG_REPLY_OK || r.payload.size() < 4) return statuses;
  uint32_t n = get_u32le(r.payload.data());
  if (n != batch.size() || r.payload.size() != 4 + 100 * size_t(n)) return statuses;
  for (uint32_t i = 0; i < n; i++)
    statuses.push_back(get_u32le(r.payload.data() + 4 + 4 * i));
  return statuses;
}

// What a load saw: transfers acknowledged OK, those answered otherwise (an outcome such as ERR_WAL_TIMEOUT may
// leave them in or not), and those of batches that got no OK reply at all (they may or may not be in, unless the
// node answers every request it admitted).
struct LoadRecord {
  std::mutex mu;
  std::vector<TransferRequest> acked;
  std::vector<TransferRequest> unsure;
  std::vector<TransferRequest> unanswered;
  std::atomic<uint64_t> acked_count{0};
  std::atomic<bool> stop{false};
};

// One writer: batches of batch_size (pause_us apart) until told to stop or the node stops answering; every item
// is recorded.
void run_writer(uint16_t port, uint32_t writer, uint32_t batch_size, LoadRecord* rec, useconds_t pause_us = 0,
                uint8_t type = MSG_TRANSFER_BATCH) {
  servertest::Client c(port);
  uint64_t n = 0;
  while (!rec->stop.load()) {
    std::vector<TransferRequest> batch;
    for (uint32_t i = 0; i < batch_size; i++)
      batch.push_back(load_transfer(writer, n++));
    std::vector<uint32_t> statuses = post_batch(c, batch, 30000, &rec->stop, type);
    std::lock_guard<std::mutex> lock(rec->mu);
    for (size_t i = 0; i < batch.size(); i++) {
      if (i < statuses.size() && statuses[i] == OK) {
        rec->acked.push_back(batch[i]);
        rec->acked_count++;
      } else if (i < statuses.size()) {
        rec->unsure.push_back(batch[i]);
      } else {
        rec->unanswered.push_back(batch[i]);
      }
    }
    if (statuses.empty()) return;  // no answer: the node is gone or going
    if (pause_us != 0) usleep(pause_us);
  }
}

struct Load {
  LoadRecord rec;
  std::vector<std::thread> writers;
  // Writers first_writer.. (distinct identities per writer number); reserve batches with MSG_RESERVE_BATCH.
  Load(uint16_t port, uint32_t writer_count, uint32_t batch_size, useconds_t pause_us = 0,
       uint8_t type = MSG_TRANSFER_BATCH, uint32_t first_writer = 0) {
    for (uint32_t w = first_writer; w < first_writer + writer_count; w++)
      writers.emplace_back(run_writer, port, w, batch_size, &rec, pause_us, type);
  }
  // Waits (bounded) until at least n transfers were acknowledged.
  bool wait_acked(uint64_t n, int bound_s = 120) {
    for (int i = 0; i < bound_s * 20 && rec.acked_count.load() < n; i++)
      usleep(50000);
    return rec.acked_count.load() >= n;
  }
  void join() {
    rec.stop = true;
    for (std::thread& t : writers) {
      if (t.joinable()) t.join();
    }
  }
  ~Load() { join(); }
};

struct Balance {
  int64_t credits = 0;
  int64_t debits = 0;
};

void add_to_model(std::map<uint64_t, Balance>* model, const TransferRequest& t) {
  (*model)[get_u64le(t.debit_account_id)].debits += int64_t(t.amount);
  (*model)[get_u64le(t.credit_account_id)].credits += int64_t(t.amount);
}

// Against a restarted node: the unsure and unanswered transfers re-posted (each lands once whether or not it was in;
// with unanswered_never_written no unanswered one may have been in), then every acknowledged one re-posted must
// answer a duplicate, and each account's balance must be the sum of all three sets.
void expect_every_acknowledged_transfer_once(uint16_t port, LoadRecord& rec, bool unanswered_never_written = false) {
  servertest::Client c(port);
  std::map<uint64_t, Balance> model;
  auto repost = [&](const std::vector<TransferRequest>& all, bool must_be_duplicate, bool never_written) {
    size_t bad = 0;
    for (size_t at = 0; at < all.size(); at += 512) {
      std::vector<TransferRequest> batch(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 512)));
      std::vector<uint32_t> statuses = post_batch(c, batch, 30000);
      ASSERT_EQ(statuses.size(), batch.size()) << "re-post at " << at;
      for (size_t i = 0; i < batch.size(); i++) {
        bool fine = must_be_duplicate ? statuses[i] == OK_DUPLICATE
                    : never_written   ? statuses[i] == OK
                                      : (statuses[i] == OK || statuses[i] == OK_DUPLICATE);
        if (!fine && bad++ < 5) {
          ADD_FAILURE() << batch[i].txn_id << " answered " << statuses[i]
                        << (must_be_duplicate ? " (acknowledged before, must be a duplicate)"
                            : never_written   ? " (never answered, must not have been written)"
                                              : "");
        }
        add_to_model(&model, batch[i]);
      }
    }
    EXPECT_EQ(bad, 0u);
  };
  repost(rec.unsure, false, false);
  repost(rec.unanswered, false, unanswered_never_written);
  repost(rec.acked, true, false);
  for (uint64_t id = 1; id <= LOAD_ACCOUNTS; id++) {
    std::vector<uint8_t> key(WIRE_ACCOUNT_KEY_SIZE);
    wire_account_key_encode(key.data(), account_key(id));
    servertest::Reply r = c.request(MSG_GET_BALANCE, key);
    ASSERT_EQ(r.type, MSG_REPLY_OK) << "account " << id << ": " << r.status << " " << r.text;
    ASSERT_EQ(r.payload.size(), 48u);
    const Balance& want = model[id];
    EXPECT_EQ(int64_t(get_u64le(r.payload.data())), want.credits) << "credits of account " << id;
    EXPECT_EQ(int64_t(get_u64le(r.payload.data() + 8)), want.debits) << "debits of account " << id;
  }
}

// The number after "key": in a metrics snapshot, or -1.
long long metric(const fs::path& snapshot, const std::string& key) {
  std::string text = read_file(snapshot);
  size_t at = text.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return atoll(text.c_str() + at + key.size() + 4);
}

TEST(ObridbdBinary, EngineHaltWhileRunningExitsTwoAndKeepsWhatWasAcknowledged) {
  TempDir dir;
  fs::path data = dir.path / "data";
  WriteNode node = write_node(dir.path);
  fs::path log = dir.path / "node.log";
  // The test switch halts the engine once a transfer batch reaches this sequence, after the batch is durable.
  Daemon d = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out.txt",
                   {"OBRIDB_FAULT_HALT_AT_BATCH=40"});
  ASSERT_TRUE(wait_for_text(log, "ObriDB Engine ready")) << read_file(dir.path / "out.txt");
  ASSERT_TRUE(create_accounts(node.client_port));
  LoadRecord rec;
  run_writer(node.client_port, 0, 8, &rec);  // returns when the halted node stops answering OK
  EXPECT_FALSE(rec.acked.empty()) << "batches before the halting one were acknowledged";
  EXPECT_EQ(wait_exit(d), 2) << read_file(dir.path / "out.txt");
  std::string text = read_file(log);
  EXPECT_EQ(count_text(text, "engine_halted"), 1u) << text;
  EXPECT_NE(text.find("fault_halt_at_batch"), std::string::npos);
  EXPECT_EQ(text.find("final shutdown checkpoint"), std::string::npos) << "no final checkpoint after a halt";
  EXPECT_NE(text.find("shutdown_complete: done"), std::string::npos);
  EXPECT_NE(read_file(data / "runtime" / "metrics.json").find("\"engine_halted\": 1"), std::string::npos)
      << "the last snapshot shows the halt";

  Daemon again = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out2.txt");
  ASSERT_TRUE(wait_for_count(log, "ObriDB Engine ready", 2)) << read_file(dir.path / "out2.txt");
  expect_every_acknowledged_transfer_once(node.client_port, rec);
  kill(again.pid, SIGTERM);
  EXPECT_EQ(wait_exit(again), 0);
}

// SIGKILL keeps the page cache, so the daemon notes every completed sync in a power-loss ledger outside the data
// directory and, once it is gone, every file is cut back to what its last sync covered before the restart: an
// acknowledgement that ran ahead of its sync loses the transfer and fails the check.
TEST(ObridbdBinary, KillNineUnderAWriteLoadKeepsEveryAcknowledgedTransferOnce) {
  TempDir dir;
  fs::path data = dir.path / "data";
  ASSERT_TRUE(fs::create_directories(data));  // resolvable now: the model's baseline is the empty directory
  waltest::PowerLoss power_loss(data.string());
  WriteNode node = write_node(dir.path);
  fs::path log = dir.path / "node.log";
  Daemon d = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out.txt",
                   {"OBRIDB_TEST_POWER_LOSS_LEDGER=" + power_loss.ledger_path});
  ASSERT_TRUE(wait_for_text(log, "ObriDB Engine ready")) << read_file(dir.path / "out.txt");
  ASSERT_TRUE(create_accounts(node.client_port));
  {
    Load load(node.client_port, 4, 32);
    EXPECT_TRUE(load.wait_acked(4000));
    kill(d.pid, SIGKILL);  // mid-load: batches are in flight on every writer
    EXPECT_EQ(wait_exit(d), 128 + SIGKILL);
    load.join();
    EXPECT_GE(load.rec.acked.size(), 4000u);

    // The ledger must hold the log's segment syncs, or the cut below proves nothing. How much the cut drops depends
    // on where the kill landed (often a WAL tail written but not yet synced), so only its input is asserted.
    size_t segment_syncs = 0;
    for (const PowerLossRecord& r : power_loss.records()) {
      std::string path = r.path;
      bool segment =
          path.rfind(power_loss.root + "/", 0) == 0 && path.size() > 4 && path.compare(path.size() - 4, 4, ".wal") == 0;
      if (segment && (r.flags & POWER_LOSS_NAME_ONLY) == 0 && r.length > 0) segment_syncs++;
    }
    EXPECT_GT(segment_syncs, 0u) << "no WAL segment sync reached the power-loss ledger";
    power_loss.apply();

    Daemon again = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out2.txt");
    ASSERT_TRUE(wait_for_count(log, "ObriDB Engine ready", 2)) << read_file(dir.path / "out2.txt");
    expect_every_acknowledged_transfer_once(node.client_port, load.rec);
    kill(again.pid, SIGTERM);
    EXPECT_EQ(wait_exit(again), 0);
  }
}

// Writers keep batches in flight when a stop signal comes. The node answers every write it had admitted before it
// closes that writer's connection, and refuses (retryably) what it reads once the stop began, so after a restart
// each transfer answered OK is there once and none of those the node left unanswered is: each re-posted one lands
// fresh. Without the drain, the stop cut the sockets under the writers and writes it applied lost their
// answers.
TEST(ObridbdBinary, AStopSignalUnderAWriteLoadAnswersEveryWriteTheNodeAdmitted) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    fs::path data = dir.path / "data";
    WriteNode node = write_node(dir.path);
    fs::path log = dir.path / "node.log";
    Daemon d = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out.txt");
    ASSERT_TRUE(wait_for_text(log, "ObriDB Engine ready")) << read_file(dir.path / "out.txt");
    ASSERT_TRUE(create_accounts(node.client_port));
    Load load(node.client_port, 8, 16);
    EXPECT_TRUE(load.wait_acked(2000));
    kill(d.pid, signo);  // mid-load: every writer has a batch in flight
    EXPECT_EQ(wait_exit(d), 0);
    load.join();
    std::string text = read_file(log);
    EXPECT_EQ(text.find("conn_drain_cut"), std::string::npos) << "the drain ended in time";

    Daemon again = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out2.txt");
    ASSERT_TRUE(wait_for_count(log, "ObriDB Engine ready", 2)) << read_file(dir.path / "out2.txt");
    expect_every_acknowledged_transfer_once(node.client_port, load.rec, true);
    kill(again.pid, SIGTERM);
    EXPECT_EQ(wait_exit(again), 0);
    if (::testing::Test::HasFailure()) return;
  }
}

// A ring of 4 x 512 KiB with a small checkpoint interval: the load writes more than the ring holds and keeps
// committing, because the periodic checkpoints let reclaim free the ring. The load is paced (~40 KB/s of WAL) so the
// usable ring holds the two checkpoint intervals it must keep at the ~10 s checkpoint tick. A stop signal mid-load
// then ends the node with 0 within the shutdown budget, and everything acknowledged is there after the restart.
TEST(ObridbdBinary, WriteLoadOutlastsTheWalRingAndAStopSignalMidLoadLosesNothing) {
  constexpr uint64_t RING_BYTES = 4ULL * 524288;
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    fs::path data = dir.path / "data";
    WriteNode node = write_node(dir.path,
                                "wal_segment_count = 4\nwal_segment_bytes = 524288\n"
                                "snapshot_interval_batches = 20\n");
    fs::path log = dir.path / "node.log";
    fs::path metrics = data / "runtime" / "metrics.json";
    Daemon d = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out.txt");
    ASSERT_TRUE(wait_for_text(log, "ObriDB Engine ready")) << read_file(dir.path / "out.txt");
    ASSERT_TRUE(create_accounts(node.client_port));
    Load load(node.client_port, 1, 32, 90000);
    // The first run writes more than the ring holds; the second only needs the load going.
    uint64_t target = signo == SIGTERM ? RING_BYTES + RING_BYTES / 4 : RING_BYTES / 8;
    bool outlasted = false;
    for (int i = 0; i < 240 * 20 && !outlasted; i++) {
      outlasted = metric(metrics, "wal_bytes_total") >= (long long)target;
      if (!outlasted) usleep(50000);
    }
    EXPECT_TRUE(outlasted) << "wal_bytes_total " << metric(metrics, "wal_bytes_total") << " after "
                           << load.rec.acked_count.load() << " acknowledged";
    uint64_t acked_before = load.rec.acked_count.load();
    EXPECT_TRUE(load.wait_acked(acked_before + 256)) << "still committing";
    auto stop_at = std::chrono::steady_clock::now();
    kill(d.pid, signo);
    EXPECT_EQ(wait_exit(d), 0);
    double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_at).count();
    // The final checkpoint has 5 s; the hand-off, the servers and the engine's close take a little more.
    EXPECT_LT(stop_s, 30.0);
    load.join();
    std::string text = read_file(log);
    EXPECT_NE(text.find("shutdown_complete: done"), std::string::npos);

    Daemon again = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out2.txt");
    ASSERT_TRUE(wait_for_count(log, "ObriDB Engine ready", 2)) << read_file(dir.path / "out2.txt");
    expect_every_acknowledged_transfer_once(node.client_port, load.rec);
    kill(again.pid, SIGTERM);
    EXPECT_EQ(wait_exit(again), 0);
  }
}

// Ledger 1 registered with a reservation time to live, so every hold the load makes expires under it.
bool expiring_ledger(uint16_t port, uint64_t ttl_ns) {
  servertest::Client c(port);
  LedgerRecord ledger{};
  ledger.ledger_id = LOAD_LEDGER;
  ledger.currency = LOAD_CURRENCY;
  std::vector<uint8_t> record(LEDGER_RECORD_SIZE);
  ledger_record_encode(&ledger, record.data());
  if (c.request(MSG_LEDGER_CREATE, record).type != MSG_REPLY_OK) return false;
  std::vector<uint8_t> expiry(16);
  put_u64le(expiry.data(), LOAD_LEDGER);
  put_u64le(expiry.data() + 8, ttl_ns);
  return c.request(MSG_LEDGER_SET_EXPIRY, expiry).type == MSG_REPLY_OK;
}

// Stop signals while holds expire under a load of reservations, on a node whose coverage indexer runs: the reaper
// hands each expired identity to the indexer up to the moment it is joined, so every stop must end with 0 (in a
// sanitizer build a write into freed indexer memory aborts the node instead), and the node comes back each time.
TEST(ObridbdBinary, StopSignalsWhileHoldsExpireUnderLoadEndWithZero) {
  TempDir dir;
  fs::path data = dir.path / "data";
  // A loaded sanitizer run has seen syncs near the 100 ms default write time-out, which would mark the WAL unhealthy
  // and end the load. Without the final checkpoint the engine's shutdown follows the stop of the servers at once,
  // so the holds of the load's last second come due while it runs.
  WriteNode node = write_node(dir.path,
                              "dedup_hot_target_entries = 1000\nreserve_expiry_interval_ns = 1000000\n"
                              "wal_write_timeout_us = 5000000\nshutdown_checkpoint_budget_ms = 0\n");
  fs::path log = dir.path / "node.log";
  fs::path metrics = data / "runtime" / "metrics.json";
  constexpr int ROUNDS = 3;
  constexpr uint32_t WRITERS = 2;
  constexpr long long EXPIRED_BEFORE_STOP = 500;
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::path out = dir.path / ("out" + std::to_string(round) + ".txt");
    std::string before = read_file(log);
    Daemon d = spawn({"--config", node.config.string(), "--data-dir", data.string()}, out);
    ASSERT_TRUE(wait_for_count(log, "ObriDB Engine ready", count_text(before, "ObriDB Engine ready") + 1))
        << read_file(out);
    ASSERT_EQ(count_text(read_file(log), "dedup_index_cursor_seeded"),
              count_text(before, "dedup_index_cursor_seeded") + 1)
        << "the indexer runs";
    if (round == 0) {
      ASSERT_TRUE(create_accounts(node.client_port));
      ASSERT_TRUE(expiring_ledger(node.client_port, 1000000000));  // 1 s
    }
    // Fresh writer numbers each round: their holds are new identities, not retries of the last round's.
    Load load(node.client_port, WRITERS, 32, 2000, MSG_RESERVE_BATCH, uint32_t(round) * WRITERS);
    bool expiring = false;
    for (int i = 0; i < 120 * 20 && !expiring; i++) {
      expiring = metric(metrics, "reservations_expired_total") >= EXPIRED_BEFORE_STOP;
      if (!expiring) usleep(50000);
    }
    EXPECT_TRUE(expiring) << "expired " << metric(metrics, "reservations_expired_total") << " after "
                          << load.rec.acked_count.load() << " holds acknowledged";
    EXPECT_TRUE(load.wait_acked(load.rec.acked_count.load() + 256)) << "still reserving";
    kill(d.pid, SIGTERM);  // mid-load: holds are being reserved and expired
    EXPECT_EQ(wait_exit(d), 0) << read_file(out);
    load.join();
    EXPECT_EQ(count_text(read_file(log), "shutdown_complete: done"), count_text(before, "shutdown_complete: done") + 1);
  }
}

// A node rated 200 ops/s by the test switch, in apply mode with the latency guard on, whose identity tier is 72 %
// full after a first load: the AT-6 tick cuts its ceiling, and a flooding client then gets 38 for every item the
// ceiling sheds. Read back, the balances hold exactly the transfers answered OK: nothing shed got in.
TEST(ObridbdBinary, AWriteCeilingShedsAFloodWithDeadlineExceededAndKeepsExactlyWhatItAdmitted) {
  TempDir dir;
  fs::path data = dir.path / "data";
  ASSERT_TRUE(fs::create_directories(data));
  {
    // A measured record, so the start probes no disk (its fingerprint need not match: the rating is the switch's).
    auto record = std::make_unique<AutotuneRecord>();
    record->version = 1;
    record->created_unix = 1000;
    snprintf(record->source, sizeof(record->source), "probe");
    snprintf(record->wal_io_mode, sizeof(record->wal_io_mode), "off");
    record->probe_ran = 1;
    record->probe_wal = AutotuneDirProbe{10, 1000, 2000, 3000, 10.0, 0};
    record->probe_data = AutotuneDirProbe{10, 1000, 2000, 3000, 10.0, 0};
    char err[256] = {};
    ASSERT_EQ(0, autotune_record_write((data / "autotune.json").c_str(), record.get(), err, sizeof(err))) << err;
  }
  WriteNode node = write_node(dir.path,
                              "autotune = \"apply\"\nwrite_latency_slo_ms = 1000\n"
                              "dedup_hot_target_entries = 9000\ndedup_hot_hard_limit_entries = 10000\n");
  fs::path log = dir.path / "node.log";
  fs::path metrics = data / "runtime" / "metrics.json";
  Daemon d = spawn({"--config", node.config.string(), "--data-dir", data.string()}, dir.path / "out.txt",
                   {"OBRIDB_TEST_AT6_RATED_OPS=200"});
  ASSERT_TRUE(wait_for_text(log, "ObriDB Engine ready")) << read_file(dir.path / "out.txt");
  ASSERT_TRUE(create_accounts(node.client_port));

  servertest::Client c(node.client_port);
  std::map<uint64_t, Balance> model;
  uint64_t n = 0, admitted = 0, shed = 0;
  // Posts one batch of size transfers; every item must be OK or shed (38).
  auto post = [&](uint32_t size) {
    std::vector<TransferRequest> batch;
    for (uint32_t i = 0; i < size; i++)
      batch.push_back(load_transfer(0, n++));
    std::vector<uint32_t> statuses = post_batch(c, batch, 30000);
    ASSERT_EQ(statuses.size(), batch.size());
    for (size_t i = 0; i < batch.size(); i++) {
      if (statuses[i] == OK) {
        add_to_model(&model, batch[i]);
        admitted++;
      } else {
        ASSERT_EQ(statuses[i], uint32_t(ERR_DEADLINE_EXCEEDED)) << batch[i].txn_id;
        shed++;
      }
    }
  };
  // At the rating there is no ceiling: 7168 identities go in at once.
  for (int i = 0; i < 14; i++)
    post(512);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(shed, 0u);
  bool cut = false;
  for (int i = 0; i < 30 * 20 && !cut; i++) {
    cut = metric(metrics, "autotune_resource_ceiling_applied_ops") > 0;
    if (!cut) usleep(50000);
  }
  ASSERT_TRUE(cut) << read_file(log);
  const long long ceiling = metric(metrics, "autotune_resource_ceiling_applied_ops");
  EXPECT_LT(ceiling, 200);
  EXPECT_GE(ceiling, 20) << "never below a tenth of the rating";

  // The flood: 4096 items at once, far more than the bucket's 1024 items plus 100 ms.
  const uint64_t admitted_before = admitted;
  const auto flood_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; i++)
    post(256);
  ASSERT_FALSE(HasFatalFailure());
  const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  EXPECT_GT(shed, 0u);
  EXPECT_GT(admitted, admitted_before) << "the bucket's burst is still admitted";
  // At most the burst (1024 items and 100 ms), what the ceiling earns while the flood lasts, and one batch more.
  EXPECT_LE(double(admitted - admitted_before), 1024 + double(ceiling) * (0.1 + flood_s) + 256);
  bool counted = false;
  for (int i = 0; i < 30 * 20 && !counted; i++) {
    counted = metric(metrics, "autotune_resource_ceiling_refused_total") > 0;
    if (!counted) usleep(50000);
  }
  EXPECT_TRUE(counted) << "the refusals are the ceiling's";

  // Read back: each account holds exactly the admitted transfers.
  for (uint64_t id = 1; id <= LOAD_ACCOUNTS; id++) {
    std::vector<uint8_t> key(WIRE_ACCOUNT_KEY_SIZE);
    wire_account_key_encode(key.data(), account_key(id));
    servertest::Reply r = c.request(MSG_GET_BALANCE, key);
    ASSERT_EQ(r.type, MSG_REPLY_OK) << "account " << id << ": " << r.status << " " << r.text;
    ASSERT_EQ(r.payload.size(), 48u);
    EXPECT_EQ(int64_t(get_u64le(r.payload.data())), model[id].credits) << "credits of account " << id;
    EXPECT_EQ(int64_t(get_u64le(r.payload.data() + 8)), model[id].debits) << "debits of account " << id;
  }
  kill(d.pid, SIGTERM);
  EXPECT_EQ(wait_exit(d), 0);
}

}  // namespace
