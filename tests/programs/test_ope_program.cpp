// Tests of obridb_prometheus_exporter as a real process on free loopback ports: the command line and configuration
// file (settled in-process, then the exit codes and messages of the binary), the HTTP endpoints and 404 cases,
// SIGTERM, --once, the default snapshot path shared with the daemon, connections that send nothing or never read,
// the root data directory, and hostile snapshots (garbage bytes, a snapshot cut mid-key).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_config.h"
#include "programs/obridb_prometheus_exporter/ope_config.h"
#include "programs/obridb_prometheus_exporter/ope_server.h"
#include "programs/obridbd/obridbd_startup.h"
#include "programs/ope_test_support.h"

namespace {

using opetest::Exporter;

// The pointers in argv borrow the characters of args, and argv has no closing null pointer, so the
// callee has to go by the count. The outcome is checked with EXPECT, not ASSERT, so the config
// comes back even when the result differs from expect, and the caller's own checks still run.
ExporterConfig settle(const std::vector<std::string>& args, OpeArgsResult expect = OPE_ARGS_RUN) {
  std::vector<char*> argv{const_cast<char*>("obridb_prometheus_exporter")};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  ExporterConfig config;
  EXPECT_EQ(ope_config_settle(&config, static_cast<int>(argv.size()), argv.data()), expect);
  return config;
}

TEST(OpeProgram, SettlementOfDefaultsCommandLineAndConfigurationFile) {
  test_support::TempDir dir("ope-config");
  const std::string file = dir.file("ope.toml");
  // Each line tests one reading rule: quotes around a value are stripped, a hash mark ends the
  // line even inside quotes, an unquoted value is taken as it stands, and a line without an equals
  // sign or with an unknown key is passed over. The snapshot path is given under two keys, and the
  // later line wins.
  programtest::write_file(file,
                          "[exporter]\nbind = \"0.0.0.0:9200\" # the wide bind\ncluster_name = prod\n"
                          "metrics_file = first.json\nsnapshot_file = 'a#b.json'\nno equals sign here\n"
                          "timeout_ms = 0\nmax_snapshot_age_seconds = 5\nunknown_key = 1\n");
  ExporterConfig c = settle({"--config", file});
  EXPECT_STREQ(c.listen, "0.0.0.0:9200");
  EXPECT_STREQ(c.snapshot_path, "'a") << "cut at the hash mark; the quotes no longer pair";
  EXPECT_STREQ(c.cluster_name, "prod");
  // The file's zero is not taken over; 1000 stands in its place.
  EXPECT_EQ(c.timeout_ms, 1000);
  EXPECT_EQ(c.max_snapshot_age_s, 5);
  // The options stand on both sides of --config, which shows that the file never overrides the
  // command line, whichever of them comes first.
  c = settle({"--listen", "127.0.0.1:1", "--config", file, "--max-snapshot-age", "60", "--snapshot", "s.json"});
  EXPECT_STREQ(c.listen, "127.0.0.1:1") << "the command line beats the file";
  EXPECT_EQ(c.max_snapshot_age_s, 60);
  EXPECT_STREQ(c.snapshot_path, "s.json");
  c = settle({"--config", dir.file("missing.toml"), "--config", file});
  EXPECT_STREQ(c.cluster_name, "prod") << "the last --config wins";

  struct OutputCase {
    const char* value;
    size_t expect;
  };
  // 3145728 is 3 * 1024 * 1024, both the default and the ceiling. Zero, a negative number, a word
  // and a number above the ceiling all settle to it, while 3145727, one below, is kept as given.
  for (const OutputCase& oc : {OutputCase{"0", 3145728}, OutputCase{"-5", 3145728}, OutputCase{"4000000", 3145728},
                               OutputCase{"word", 3145728}, OutputCase{"1000", 1000}, OutputCase{"3145727", 3145727}}) {
    SCOPED_TRACE(oc.value);
    EXPECT_EQ(settle({"--max-output-bytes", oc.value}).max_output_bytes, oc.expect);
  }
  // A zero or unreadable age falls back to the default of 30 seconds and is not a usage error.
  EXPECT_EQ(settle({"--max-snapshot-age", "0"}).max_snapshot_age_s, 30);
  EXPECT_EQ(settle({"--max-snapshot-age", "x"}).max_snapshot_age_s, 30);
  EXPECT_STREQ(settle({"--snapshot", "--once"}).snapshot_path, "--once") << "a value is consumed even with --";
  // The word taken as the path must not also act as the flag.
  EXPECT_FALSE(settle({"--snapshot", "--once"}).once);
  settle({"--snapshot"}, OPE_ARGS_USAGE);
  // Arguments are judged from left to right and the first decisive one ends the reading: --bogus
  // before --help is a usage error, -h before --bogus is a request for help.
  settle({"--bogus", "--help"}, OPE_ARGS_USAGE);
  settle({"--once", "-h", "--bogus"}, OPE_ARGS_HELP);

  // A line longer than 1,023 characters continues as a further line.
  ExporterConfig t;
  ope_config_defaults(&t);
  // The key has 12 characters, so 1011 spaces and the key fill the first piece exactly. That piece
  // has no equals sign and the next one, \" = tail\", has no key, so neither sets the name.
  std::string text = std::string(1023 - 12, ' ') + "cluster_name" + " = tail\n";
  ope_config_read_text(&t, text.data(), text.size());
  EXPECT_STREQ(t.cluster_name, "local") << "the key was split across two pieces";
  // The first piece holds the 15 characters up to the value and 1008 of the letters, of which 127
  // are kept. The other 92 letters form a piece without an equals sign, which is skipped, and the
  // bind line after it is still read.
  text = "cluster_name = " + std::string(1100, 'c') + "\nbind = 1.2.3.4:5\n";
  ope_config_read_text(&t, text.data(), text.size());
  EXPECT_EQ(strlen(t.cluster_name), 127u);
  EXPECT_STREQ(t.listen, "1.2.3.4:5");
}

// The exporter's built-in snapshot path is the one a node with the built-in data directory writes.
TEST(OpeProgram, DefaultSnapshotPathIsTheDaemonsDefaultPath) {
  test_support::TempDir dir("ope-default");
  // none.toml is never written: a missing configuration file is accepted and leaves the defaults
  // in force.
  ExporterConfig c = settle({"--config", dir.file("none.toml")});
  EXPECT_STREQ(c.listen, "127.0.0.1:9145");
  NodeConfig node;
  ledger_config_defaults(&node);
  ObridbdOptions options;
  char daemon_path[4096];
  setenv("OBRIDBD_METRICS_SNAPSHOT_DISABLE", "1", 1);  // compute the path only; write nothing under /var
  // A value inherited from the environment of the test run must not take part in the path being
  // compared.
  unsetenv("OBRIDBD_METRICS_SNAPSHOT");
  obridbd_metrics_stub(&node, &options, daemon_path, sizeof(daemon_path));
  // The environment belongs to the whole process, so the setting is taken back before later tests
  // run or child processes start.
  unsetenv("OBRIDBD_METRICS_SNAPSHOT_DISABLE");
  EXPECT_STREQ(c.snapshot_path, daemon_path);
  EXPECT_STREQ(c.snapshot_path, "/var/ledger/data/runtime/metrics.json");

  // The binary started without --snapshot reads that path.
  uint16_t port = opetest::free_port();
  Exporter e;
  opetest::start(&e, dir.path, {"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(e.wait_listening()) << e.err();
  EXPECT_NE(e.err().find("listening on 127.0.0.1:" + std::to_string(port) +
                         " snapshot=/var/ledger/data/runtime/metrics.json\n"),
            std::string::npos)
      << e.err();
  kill(e.pid, SIGTERM);
  EXPECT_EQ(e.wait_exit(), 0);
}

// The help text is compared as a whole, so a change to the binary's wording or spacing has to be
// made here too. The program argument must be the path the binary was started with, since the text
// repeats it.
std::string usage(const std::string& program) {
  return "ObriDB Prometheus Exporter\n\nUsage:\n  " + program +
         " [--config config/ope.toml] [--listen HOST:PORT] [--snapshot PATH]\n  " + program +
         " --once [--snapshot PATH]\n\nOptions:\n"
         "  --config PATH     exporter config file, default config/ope.toml\n"
         "  --listen ADDR     HTTP bind address, default 127.0.0.1:9145\n"
         "                    (the endpoint is UNAUTHENTICATED: bind a wide\n"
         "                     address only behind a firewall or mTLS proxy)\n"
         "  --snapshot PATH   node metrics snapshot JSON file\n"
         "  --max-snapshot-age SECONDS\n"
         "                    mark obridb_up=0 when snapshot is older than this, default 30\n"
         "  --once            print one OpenMetrics scrape to stdout and exit\n"
         "  --max-output-bytes N\n"
         "                    cap the exposition body (default and maximum 3 MiB)\n"
         "  -h, --help        show this help\n";
}

TEST(OpeProgram, UsageAndListenErrorsExitWithTheirCodes) {
  test_support::TempDir dir("ope-usage");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact standard error; empty: the usage text
  };
  const std::string invalid = "[obridb-prometheus-exporter] invalid bind: ";
  // Help and usage errors print the same text and differ only in the exit code, 0 or 2. The bad
  // binds are a missing colon, an empty host, an empty port, and ports outside 1 to 65535. The
  // IPv4 message names the host alone: \"[::1]:9145\" is split at its last colon and reported as
  // \"[::1]\".
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"--once", "-h"}, 0, ""},
      {{"--bogus", "--help"}, 2, ""},
      {{"--snapshot"}, 2, ""},
      {{"extra"}, 2, ""},
      {{"--listen", "9145"}, 2, invalid + "9145\n"},
      {{"--listen", ":9145"}, 2, invalid + ":9145\n"},
      {{"--listen", "localhost:"}, 2, invalid + "localhost:\n"},
      {{"--listen", "127.0.0.1:0"}, 2, invalid + "127.0.0.1:0\n"},
      {{"--listen", "127.0.0.1:70000"}, 2, invalid + "127.0.0.1:70000\n"},
      {{"--listen", "[::1]:9145"},
       2,
       "[obridb-prometheus-exporter] only IPv4 binds are supported in this foundation: [::1]\n"},
      {{"--listen", "not-an-ip:9145"},
       2,
       "[obridb-prometheus-exporter] only IPv4 binds are supported in this foundation: not-an-ip\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args)
      joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = c.args;
    // The --config pair goes in front because reading stops at the first bad argument or help
    // request; behind it, the pair would not be reached.
    args.insert(args.begin(), {"--config", dir.file("none.toml")});
    std::string out, err;
    EXPECT_EQ(opetest::run(dir.path, args, &out, &err), c.code);
    EXPECT_EQ(err, c.err.empty() ? usage(OBRIDB_PROMETHEUS_EXPORTER_PATH) : c.err);
    // Even the requested help goes to standard error, so standard output stays empty in every
    // case.
    EXPECT_EQ(out, "");
  }
  // A bind already taken fails with the system's message.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  // The socket was bound with port 0, which lets the system choose a port; the number has to be
  // read back before it can be handed to the exporter. The holder stays open until the exporter
  // has exited, or the port would be free again.
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string err;
  EXPECT_EQ(opetest::run(dir.path, {"--listen", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}, nullptr, &err),
            2);
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_EQ(err.rfind("bind: ", 0), 0u) << err;
  close(holder);
}

// A served node: the exporter on a free port over a fresh snapshot in dir.
struct Served {
  test_support::TempDir dir{"ope-served"};
  // Built from dir, so dir has to be declared before it: members are initialised in the order of
  // their declaration.
  std::string snapshot = dir.file("metrics.json");
  uint16_t port = opetest::free_port();
  Exporter e;
  // Both files are written before the process starts, so its first read finds them. The
  // constructor does not wait for the port; a test has to call wait_listening before it connects.
  explicit Served(const std::vector<std::string>& extra = {}, const std::string& text = opetest::fresh_snapshot(),
                  const std::string& config_text = "") {
    programtest::write_file(snapshot, text);
    programtest::write_file(dir.file("ope.toml"), config_text);
    std::vector<std::string> args{
        "--config", dir.file("ope.toml"), "--listen", "127.0.0.1:" + std::to_string(port), "--snapshot", snapshot};
    args.insert(args.end(), extra.begin(), extra.end());
    opetest::start(&e, dir.path, args);
  }
};

TEST(OpeProgram, EndpointsAnswerOverRealHttpAndSigtermExitsZero) {
  Served s;
  ASSERT_TRUE(s.e.wait_listening()) << s.e.err();
  opetest::HttpReply r = opetest::http(s.port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.body, "ok\n");
  // A query string does not change the endpoint.
  for (const char* request : {"GET /metrics HTTP/1.1\r\n\r\n", "GET /metrics?x=1 HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    r = opetest::http(s.port, request);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(r.body.find("obridb_commit_index{cluster=\"local\",node=\"node1\"} 5\n"), std::string::npos);
    // The closing mark is six characters long; finding it at the very end shows that the
    // exposition was neither cut nor followed by anything.
    EXPECT_EQ(r.body.substr(r.body.size() - 6), "# EOF\n");
  }
  // Path and method must match exactly: a trailing slash, HEAD, a lower-case method and an unknown
  // path are all refused, and so is a request that breaks off inside the path.
  for (const char* request : {"GET /metrics/ HTTP/1.1\r\n\r\n", "HEAD /metrics HTTP/1.1\r\n\r\n",
                              "get /metrics HTTP/1.1\r\n\r\n", "GET /other HTTP/1.1\r\n\r\n", "GET /metr"}) {
    SCOPED_TRACE(request);
    r = opetest::http(s.port, request);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found\n");
  }
  // A client that closes its side without a request gets the empty request's answer.
  int fd = opetest::connect_loopback(s.port);
  ASSERT_GE(fd, 0);
  // Only the sending side is closed, so the server sees the end of the input while the client can
  // still read the answer.
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(opetest::read_all(fd).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  close(fd);
  // The file is emptied under the running server. The next scrape must notice, so a snapshot read
  // earlier may not be served again. The 503 still carries a body with obridb_up at 0, and the
  // node is \"unknown\" because no node id could be read.
  programtest::write_file(s.snapshot, "");
  r = opetest::http(s.port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.head.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("obridb_up{cluster=\"local\",node=\"unknown\"} 0\n"), std::string::npos);
  kill(s.e.pid, SIGTERM);
  EXPECT_EQ(s.e.wait_exit(), 0);
}

TEST(OpeProgram, TruncatedExpositionIsServedAsHttp500) {
  Served s({"--max-output-bytes", "1000"});
  ASSERT_TRUE(s.e.wait_listening()) << s.e.err();
  opetest::HttpReply r = opetest::http(s.port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.head.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("obridb_exporter_truncated{cluster=\"local\",node=\"node1\"} 1\n"), std::string::npos);
  // SIGINT must end the server as cleanly as SIGTERM does in the other tests.
  kill(s.e.pid, SIGINT);
  EXPECT_EQ(s.e.wait_exit(), 0);
  EXPECT_NE(s.e.err().find("exposition exceeded 1000 bytes"), std::string::npos);
}

TEST(OpeProgram, OnceExitsZeroForAFreshSnapshotAndOneOtherwise) {
  test_support::TempDir dir("ope-once");
  std::string out;
  const std::string none = dir.file("none.toml");
  // A missing snapshot still prints an exposition, with obridb_up at 0; only the exit code reports
  // the failure.
  EXPECT_EQ(opetest::run(dir.path, {"--config", none, "--once", "--snapshot", dir.file("missing.json")}, &out), 1);
  EXPECT_NE(out.find("obridb_up{cluster=\"local\",node=\"unknown\"} 0\n"), std::string::npos);
  programtest::write_file(dir.file("m.json"), opetest::fresh_snapshot());
  EXPECT_EQ(opetest::run(dir.path, {"--config", none, "--once", "--snapshot", dir.file("m.json")}, &out), 0);
  EXPECT_NE(out.find("obridb_up{cluster=\"local\",node=\"node1\"} 1\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 6), "# EOF\n");
  // 1000 milliseconds after the epoch is decades old, far beyond the default limit of 30 seconds.
  programtest::write_file(dir.file("old.json"), "{\"snapshot_unix_ms\": 1000}");
  EXPECT_EQ(opetest::run(dir.path, {"--config", none, "--once", "--snapshot", dir.file("old.json")}, &out), 1);
  // The snapshot is the one that gave 0 above; the cut at 1000 bytes alone turns the exit code
  // into 1.
  EXPECT_EQ(
      opetest::run(dir.path,
                   {"--config", none, "--once", "--max-output-bytes", "1000", "--snapshot", dir.file("m.json")}, &out),
      1);
  // The root as data directory: no size family (the root file system is never walked).
  EXPECT_EQ(opetest::run(dir.path, {"--config", none, "--once", "--snapshot", "/metrics.json"}, &out), 1);
  EXPECT_EQ(out.find("obridb_database_size_bytes"), std::string::npos) << out;
}

// A connection that sends nothing, and one that never reads its reply, hold the single-threaded server only up to
// their fixed timeouts; a scrape behind them is still answered.
TEST(OpeProgram, ScrapesSucceedBehindAnIdleConnectionAndBehindOneThatNeverReads) {
  // A large exposition (1,024 ledger rows, 128 peers, long label values) so the unread reply cannot fit the
  // socket buffers.
  std::string members = "\"node_id\": \"" + std::string(127, 'n') + "\", \"ledgers_total\": 1024, \"ledgers\": [";
  for (int i = 1; i <= 1024; i++)
    members += std::string(i > 1 ? "," : "") + "{\"ledger_id\": " + std::to_string(i) +
               ", \"mode\": \"position_settlement\", \"currency\": 978, \"reserve_ttl_ns\": 123456789}";
  members += "],";
  for (int p = 0; p < 128; p++)
    members += "\"cluster_peer_" + std::to_string(p) + "_node_id\": " + std::to_string(p + 1) + ",";
  // 127 characters is the longest cluster name that is kept. The reply has to pass 1,000,000 bytes
  // but stay within the default output cap, since a truncated one would be answered with 500
  // instead of 200.
  Served s({}, opetest::fresh_snapshot(members), "cluster_name = " + std::string(127, 'c') + "\n");
  ASSERT_TRUE(s.e.wait_listening()) << s.e.err();

  // Connected before the scrape, so that the server takes this connection first and the scrape has
  // to wait behind it.
  int idle = opetest::connect_loopback(s.port);
  ASSERT_GE(idle, 0);
  time_t start = time(nullptr);
  opetest::HttpReply r = opetest::http(s.port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  ASSERT_GT(r.body.size(), 1000000u) << "the exposition must be larger than any socket buffer";
  EXPECT_LE(time(nullptr) - start, 15);
  EXPECT_EQ(opetest::read_all(idle), "") << "the idle connection is closed without a reply";
  close(idle);

  int stuck = opetest::connect_loopback(s.port, 4096);
  ASSERT_GE(stuck, 0);
  const char request[] = "GET /metrics HTTP/1.1\r\n\r\n";
  // The length leaves out the string's closing zero byte. MSG_NOSIGNAL turns a broken connection
  // into a failed send; a SIGPIPE would end the whole test process.
  ASSERT_EQ(send(stuck, request, sizeof(request) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(request) - 1));
  start = time(nullptr);
  r = opetest::http(s.port, "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_LE(time(nullptr) - start, 15);
  // Closed only after the health check was answered. Closing it earlier would free the server by
  // an error on its write, and the send timeout would go untested.
  close(stuck);
  r = opetest::http(s.port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200) << "the server survived the abandoned reply";
  kill(s.e.pid, SIGTERM);
  EXPECT_EQ(s.e.wait_exit(), 0);
}

// The same two cases on a socket pair, whose send buffer does not grow on its own: without the connection's send
// timeout the server would block for good on a reply nobody reads (loopback TCP may absorb a whole reply).
TEST(OpeProgram, ServingAConnectionEndsWithinItsTimeoutsWhenThePeerSendsNothingOrNeverReads) {
  test_support::TempDir dir("ope-conn");
  std::string members = "\"node_id\": \"" + std::string(127, 'n') + "\", \"ledgers_total\": 1024, \"ledgers\": [";
  for (int i = 1; i <= 1024; i++)
    members += std::string(i > 1 ? "," : "") + "{\"ledger_id\": " + std::to_string(i) + ", \"mode\": \"default\"}";
  programtest::write_file(dir.file("m.json"), opetest::fresh_snapshot(members + "],"));
  ExporterConfig config;
  ope_config_defaults(&config);
  snprintf(config.snapshot_path, sizeof(config.snapshot_path), "%s", dir.file("m.json").c_str());
  for (bool send_request : {false, true}) {
    SCOPED_TRACE(send_request ? "a client that never reads" : "a client that sends nothing");
    int pair[2];
    // The server gets pair[0] and the test plays the client on pair[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int small = 65536;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    if (send_request) {
      ASSERT_EQ(write(pair[1], "GET /metrics HTTP/1.1\r\n\r\n", 25), 25);
    }
    // Joining a thread has no time limit, but waiting on a future has, so the task form lets the
    // test notice a server that hangs. The task uses pair and config by reference; the join below
    // keeps both alive for as long as it runs.
    std::packaged_task<void()> task([&] { ope_serve_connection(pair[0], &config); });
    std::future<void> done = task.get_future();
    std::thread server(std::move(task));
    // The result is stored before the client's end is closed, because that close may itself end
    // the call and hide a missed timeout.
    bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    close(pair[1]);  // unblocks a server that is still stuck, so the thread can be joined
    server.join();
    // Closed only after the join, so the descriptor is not pulled away while the server thread may
    // still use it.
    close(pair[0]);
    EXPECT_TRUE(ended) << "the connection held the server past its timeouts";
  }
}

TEST(OpeProgram, HostileSnapshotsGetAnAnswerNeverACrashOrAHang) {
  test_support::TempDir dir("ope-hostile");
  const std::string none = dir.file("none.toml");
  std::string garbage;
  uint32_t x = 12345;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and the top byte is used because the low bits of such a
  // generator repeat after short cycles.
  for (int i = 0; i < 200000; i++) {
    x = x * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(x >> 24));
  }
  // Known keys are appended where values belong, inside brackets that never close, so that a
  // search for a key succeeds and then meets malformed text up to the end of the file.
  garbage +=
      "\"commit_index\": \"ledgers\": [{\"ledger_id\": {\"server_responses_transfer__ok\": \"cluster_peer_0_node_id\":";
  programtest::write_file(dir.file("garbage.json"), garbage);
  std::string out;
  int code = opetest::run(dir.path, {"--config", none, "--once", "--snapshot", dir.file("garbage.json")}, &out);
  EXPECT_EQ(code, 0) << "a non-empty snapshot without a time is not stale";
  EXPECT_EQ(out.substr(out.size() - 6), "# EOF\n");

  std::string real = opetest::fresh_snapshot("\"commit_index\": 5,\n  \"apply_index\": 3,\n  \"wal_durable_seq\": 8,");
  // Seven characters keep the opening quote and \"wal_du\", so the file stops before the key's
  // closing quote.
  std::string cut = real.substr(0, real.find("\"wal_durable_seq\"") + 7);  // ends inside the key
  programtest::write_file(dir.file("cut.json"), cut);
  code = opetest::run(dir.path, {"--config", none, "--once", "--snapshot", dir.file("cut.json")}, &out);
  EXPECT_EQ(code, 0);
  // Values in front of the cut are still exported, while the cut key gives no sample at all, not
  // one with the value zero.
  EXPECT_NE(out.find("obridb_apply_index{cluster=\"local\",node=\"node1\"} 3\n"), std::string::npos);
  EXPECT_EQ(out.find("obridb_wal_durable_seq"), std::string::npos);
}

}  // namespace
