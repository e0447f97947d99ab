// obrictl's dispatch through the real binary: help and version, unknown words, global flags and their environment
// defaults, the token file, the two connect-failure lines, the commands that come with the cluster work, and the
// warnings for secrets on the command line; plus the settings a run leaves, read in process.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "obrictl_test_support.h"
#include "programs/obrictl/obrictl_cli.h"

namespace {

using ctltest::contains;
using ctltest::run_obrictl;

// Matched with contains, as the stderr of a failed connect also holds a line that names the host
// and port.
const char* const CONNECT_HINT = "Is ObriDB daemon running? ./tools/obridbd --port 7700 --data-dir data\n";

using programtest::write_file;

// Help that was asked for exits 0, while help shown because no command was given exits 2. Both go
// to stdout and leave stderr empty, so the exit code is what tells them apart.
TEST(ObrictlCli, HelpVersionAndMissingCommand) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // Global flags without a command word count as no command. In {"--host", "h"} the h is taken as
  // the flag's value, so nothing is left to dispatch and the run exits 2.
  const Case help_cases[] = {{{}, 2},       {{"--host", "h"}, 2}, {{"--port", "1", "--tls"}, 2},
                             {{"help"}, 0}, {{"-h"}, 0},          {{"--help"}, 0}};
  for (const Case& c : help_cases) {
    ctltest::RunResult r = run_obrictl(c.args);
    // The first case has no arguments, so args[0] must not be read for it.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_TRUE(contains(r.out, "Usage:\n")) << what;
    EXPECT_TRUE(contains(r.out, " [GLOBAL FLAGS] COMMAND [ARGS]\n")) << what;
    EXPECT_EQ(r.err, "") << what;
  }
  // Every command, the ones still to come included, is in the help text.
  ctltest::RunResult help = run_obrictl({"help"});
  // An entry that ends in a newline pins the end of its help line, so adding a flag there breaks
  // the test. An entry without one is a prefix and lets the rest of the line grow.
  for (const char* synopsis :
       {"  ping\n",
        "  health [--verbose] [--json]",
        "  ready [--max-lag N] [--verbose] [--json]\n",
        "  create-account --id ID --ledger LEDGER [--currency C] [--tier T]\n",
        "  commit [TRANSFER_ID] [--transfer-id ID] [--source S --ledger L --txn TXN [--currency C]]\n",
        "  tiered-rollback [TRANSFER_ID] [--transfer-id ID] [--source S --ledger L --txn TXN [--currency C]]\n",
        "  topology check --data-dir DIR [--policy P] [--json]",
        "  reconfig promote-standby --group G",
        "--force-single-voter NODE_ID [--yes]  (OFFLINE; daemon must be stopped)\n",
        "  history-floor-clear --data-dir DIR --segments-dir DIR --snapshot-dir DIR\n",
        "  upgrade-status --nodes HOST:PORT[,...] [--json]\n",
        "  autotune-plan --nodes HOST:PORT[,...]",
        "  upgrade-finalize --nodes HOST:PORT[,...] [--yes]\n",
        "  activate-feature --feature ledger-registry-enforce --yes\n",
        "  ledger-set-max-amount --ledger N --max M [--yes]  (M=0 clears the cap)\n",
        "                    (0 disables expiry)\n",
        "  digest-at-cut --seq S",
        "  transfer-leadership --target NODE_ID [--yes]\n",
        "\nTLS options:\n",
        "  --token-file PATH         Read a bearer token from a file",
        "\nExit status (every command):\n",
        "  3  cannot connect, or a transport error (no answer); for an offline\n",
        "Command-specific:\n",
        "  topology check  1 WARN, 4 REJECT\n",
        "                  multilane, unavailable)\n"})
    EXPECT_TRUE(contains(help.out, synopsis)) << synopsis;

  // Both spellings are compared as whole output, so the version string here has to change together
  // with the one in the binary.
  for (const char* flag : {"--version", "-V"}) {
    ctltest::RunResult r = run_obrictl({flag});
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_EQ(r.out, "obrictl 0.0.1-preview\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

// The port is closed, so a run that tried to connect would exit 3; exit 2 shows the word was
// refused first. "Ping" shows that case matters, "--nope" that an unknown flag in command position
// is reported as a command, and "reconfig-all" that starting with a known command's name is not
// enough.
TEST(ObrictlCli, UnknownCommandPrintsHelpAndExits2) {
  for (const char* word : {"x", "--nope", "Ping", "reconfig-all"}) {
    ctltest::RunResult r = run_obrictl({"--port", std::to_string(ctltest::closed_port()), word, "--yes"});
    EXPECT_EQ(r.code, 2) << word;
    // The message is compared whole, so stderr holds nothing else; the help that follows it goes
    // to stdout.
    EXPECT_EQ(r.err, std::string("unknown command: ") + word + "\n\n") << word;
    EXPECT_TRUE(contains(r.out, "Usage:\n")) << word;
  }
}

// These errors print one or two lines and no help, unlike an unknown command, which also prints
// the usage text to stdout.
TEST(ObrictlCli, BadGlobalFlagsExit2BeforeConnecting) {
  const std::string timeout_line = "--timeout: expected 1..3600 seconds\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The values sit just outside the ranges: 65536 is one past the largest port and 3601 one past
  // the longest timeout. In {"--port", "ping"} the command word is eaten as the flag's value, so
  // the error quotes 'ping'. A --timeout without a value prints two lines, the missing value and
  // then the range.
  const Case cases[] = {
      {{"--port", "70000", "ping"}, "invalid value for --port: '70000'\n"},
      {{"--port", "65536", "ping"}, "invalid value for --port: '65536'\n"},
      {{"--port", "-1", "ping"}, "invalid value for --port: '-1'\n"},
      {{"--port", "", "ping"}, "invalid value for --port: ''\n"},
      {{"--port", "ping"}, "invalid value for --port: 'ping'\n"},
      {{"--port"}, "missing value for --port\n"},
      {{"--host"}, "missing value for --host\n"},
      {{"--tls-ca-file"}, "missing value for --tls-ca-file\n"},
      {{"--token-file"}, "missing value for --token-file\n"},
      {{"--timeout", "0", "ping"}, timeout_line},
      {{"--timeout", "3601", "ping"}, timeout_line},
      {{"--timeout", "abc", "ping"}, timeout_line},
      {{"--timeout", "5s", "ping"}, timeout_line},
      {{"--timeout"}, "missing value for --timeout\n" + timeout_line},
  };
  for (const Case& c : cases) {
    ctltest::RunResult r = run_obrictl(c.args);
    // A case may hold the flag alone, so args[1] is read only when it exists.
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Global flags count only before the command word: after it they are the command's own arguments.
  ctltest::RunResult r = run_obrictl({"--port", std::to_string(ctltest::closed_port()), "ping", "--host", "h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(contains(r.err, "ping takes no arguments")) << r.err;
  EXPECT_FALSE(contains(r.err, "Cannot connect")) << r.err;
}

TEST(ObrictlCli, ConnectFailureLinesAndEnvironmentDefaults) {
  uint16_t closed = ctltest::closed_port();
  std::string port = std::to_string(closed);
  ctltest::RunResult r = run_obrictl({"--port", port, "ping"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  // The text after the dash is left unpinned; the address before it proves which host and port the
  // run used.
  EXPECT_TRUE(contains(r.err, "Cannot connect to 127.0.0.1:" + port + " — ")) << r.err;
  EXPECT_TRUE(contains(r.err, CONNECT_HINT)) << r.err;

  // The environment gives the defaults; a later flag overrides.
  r = run_obrictl({"ping"}, {"OBRIDB_CLIENT_PORT=" + port, "OBRIDB_CLIENT_HOST=localhost", "OBRIDB_CLIENT_TIMEOUT=5"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(contains(r.err, "Cannot connect to localhost:" + port + " — ")) << r.err;
  // The environment names port 1 and host h, and either would show in the connect line if the
  // flags did not win.
  r = run_obrictl({"--port", port, "--host", "127.0.0.1", "ping"}, {"OBRIDB_CLIENT_PORT=1", "OBRIDB_CLIENT_HOST=h"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(contains(r.err, "Cannot connect to 127.0.0.1:" + port + " — ")) << r.err;
  // When a flag is repeated the last one counts: port 1 is replaced by the closed port.
  r = run_obrictl({"--port", "1", "--port", port, "ping"});
  EXPECT_TRUE(contains(r.err, "Cannot connect to 127.0.0.1:" + port + " — ")) << r.err;

  // Environment values out of range are ignored, never an error: the port stays 7700. Whether something listens
  // there is not ours to know, so either it answered or the connect line names 7700.
  for (const char* env : {"OBRIDB_CLIENT_PORT=70000", "OBRIDB_CLIENT_PORT=0", "OBRIDB_CLIENT_PORT=abc"}) {
    // The environment's 9999 is beyond 3600 and is dropped too, while --timeout 2 keeps the run
    // short if something at 7700 accepts but stays silent. Port 0 is ignored when it comes from
    // the environment, although the --port flag accepts it.
    r = run_obrictl({"--timeout", "2", "ping"}, {env, "OBRIDB_CLIENT_TIMEOUT=9999"});
    EXPECT_NE(r.code, 2) << env;
    if (r.code != 0) {
      EXPECT_TRUE(contains(r.err, "Cannot connect to 127.0.0.1:7700 — ")) << env << ": " << r.err;
    }
  }
}

// Each run ends in --version, which needs no daemon. The exit code therefore depends on the token
// file alone, and a bad file stops the run before the version is printed.
TEST(ObrictlCli, TokenFile) {
  test_support::TempDir dir("obrictl-token");
  const std::string crlf = dir.file("crlf"), blank = dir.file("blank"), big = dir.file("big"), max = dir.file("max");
  write_file(crlf, "tok-123\r\n");
  // Nothing remains of this file once white space is trimmed, so it counts as unreadable and not
  // as an empty token.
  write_file(blank, " \t\r\n\n");
  // The limit is 65536 bytes: the file called max holds exactly that many and is accepted, this
  // one holds one more and is refused.
  write_file(big, std::string(65537, 'a'));
  write_file(max, std::string(65536, 'a'));
  for (const std::string& path : {crlf, max}) {
    ctltest::RunResult r = run_obrictl({"--token-file", path, "--version"});
    EXPECT_EQ(r.code, 0) << path;
    EXPECT_EQ(r.err, "") << path;  // a file is the safe form: no warning
  }
  // Blank, too large, absent and a directory share one message, which names the path and not the
  // cause.
  for (const std::string& path : {blank, big, dir.file("missing"), dir.path}) {
    ctltest::RunResult r = run_obrictl({"--token-file", path, "--version"});
    EXPECT_EQ(r.code, 2) << path;
    EXPECT_EQ(r.err, "cannot read token file '" + path + "'\n") << path;
    EXPECT_EQ(r.out, "") << path;
  }
  // With a token the run still needs a daemon: a closed port ends in the connect lines, never the token.
  ctltest::RunResult r = run_obrictl({"--token-file", crlf, "--port", std::to_string(ctltest::closed_port()), "ping"});
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(contains(r.err, "tok-123")) << r.err;
  EXPECT_FALSE(contains(r.err, "warning:")) << r.err;
}

TEST(ObrictlCli, SecretsOnTheCommandLineWarnAndNeverEcho) {
  const std::string secret = "S3cr3tValue-do-not-print";
  const std::string port = std::to_string(ctltest::closed_port());
  struct Case {
    const char* flag;
    const char* warning;
  };
  const Case cases[] = {
      {"--token",
       "warning: --token puts the secret in the process list (ps, /proc/<pid>/cmdline); use --token-file PATH "
       "instead\n"},
      {"--api-key",
       "warning: --api-key puts the secret in the process list (ps, /proc/<pid>/cmdline); obrictl has no file or "
       "environment form for an API key yet\n"},
  };
  for (const Case& c : cases) {
    ctltest::RunResult r = run_obrictl({c.flag, secret, "--port", port, "ping"});
    EXPECT_EQ(r.code, 3) << c.flag;
    // Searching backwards from position 0 can match at index 0 alone, so this checks that stderr
    // starts with the warning.
    EXPECT_EQ(r.err.rfind(c.warning, 0), 0u) << c.flag << ": " << r.err;  // first, at parse time
    EXPECT_FALSE(contains(r.err, secret)) << c.flag;
    EXPECT_FALSE(contains(r.out, secret)) << c.flag;
    // Printed even when the run goes no further than a usage error.
    r = run_obrictl({c.flag, secret, "--port", "70000", "ping"});
    EXPECT_EQ(r.code, 2) << c.flag;
    EXPECT_TRUE(contains(r.err, c.warning)) << c.flag;
    EXPECT_FALSE(contains(r.err, secret)) << c.flag;
  }
}

// The settings one run leaves behind, read in process.
struct InProcessRun {
  // Owns the argument text that argv points into. It is a member, so the strings stay alive after
  // run returns, until the next run replaces them.
  std::vector<std::string> storage;
  int run(std::vector<std::string> args) {
    // Each run starts from the defaults, so a setting seen afterwards comes from this run's flags
    // and environment and not from an earlier one. Nothing is reset at the end, because the test
    // reads the settings then.
    obrictl::obrictl_reset_for_tests();
    storage = std::move(args);
    // The program name goes in before any pointer is taken, since inserting moves the strings and
    // would leave earlier pointers dangling.
    storage.insert(storage.begin(), "obrictl-test");
    std::vector<char*> argv;
    for (std::string& s : storage)
      argv.push_back(s.data());
    // A C argv ends in a null pointer. The count passed below is storage.size(), which leaves it
    // out.
    argv.push_back(nullptr);
    fflush(stdout);
    int code = obrictl::obrictl_main(static_cast<int>(storage.size()), argv.data());
    fflush(stdout);
    return code;
  }
};

// Sets environment variables for one scope and removes them again.
struct ScopedEnv {
  // Filled as the variables are set, so the destructor unsets exactly these. A value a variable
  // had before the scope is not put back.
  std::vector<std::string> names;
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      setenv(name.c_str(), value.c_str(), 1);
      names.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const std::string& name : names)
      unsetenv(name.c_str());
  }
};

// Each run ends in --version, so flags and environment are parsed into conn without a connection
// being opened.
TEST(ObrictlCliInProcess, FlagsAndEnvironmentBecomeTheRunsSettings) {
  InProcessRun run;
  test_support::TempDir dir("obrictl-token");
  write_file(dir.file("token"), "tok-123 \t\r\n");
  ASSERT_EQ(run.run({"--token-file", dir.file("token"), "--version"}), 0);
  EXPECT_EQ(obrictl::conn.credential, "tok-123");  // sent without the trailing white space
  // Kind 1 is a token and kind 2, checked further down, an API key.
  EXPECT_EQ(obrictl::conn.credential_kind, 1u);
  EXPECT_EQ(obrictl::g_prog, "obrictl-test");

  ASSERT_EQ(run.run({"--tls-server-name", "node.example", "--version"}), 0);
  EXPECT_FALSE(obrictl::conn.tls);  // a server name alone does not turn TLS on
  EXPECT_EQ(obrictl::conn.server_name, "node.example");
  // Turning verification off turns TLS on as well, unlike the server name above.
  ASSERT_EQ(run.run({"--tls-no-verify", "--version"}), 0);
  EXPECT_TRUE(obrictl::conn.tls);
  EXPECT_FALSE(obrictl::conn.verify);
  // TLS is on here because of the key file: the reset in run has cleared what --tls-no-verify set.
  // The timeout is given in seconds and kept in milliseconds, so 3600 becomes 3600000, and port 0
  // is taken as given.
  ASSERT_EQ(run.run({"--tls-key-file", "/k.pem", "--timeout", "3600", "--host", "db1", "--port", "0", "--version"}), 0);
  EXPECT_TRUE(obrictl::conn.tls);
  EXPECT_EQ(obrictl::conn.key_file, "/k.pem");
  EXPECT_EQ(obrictl::conn.timeout_ms, 3600000);
  EXPECT_EQ(obrictl::conn.host, "db1");
  EXPECT_EQ(obrictl::conn.port, 0);
  {
    // Both flags print their warning to this process's stderr, and the capture keeps those lines
    // out of the test's output.
    programtest::StderrCapture err;
    ASSERT_EQ(run.run({"--token", "t1", "--api-key", "k2", "--version"}), 0);  // the later credential wins
    EXPECT_EQ(obrictl::conn.credential_kind, 2u);
    EXPECT_EQ(obrictl::conn.credential, "k2");
  }
  {
    ScopedEnv env({{"OBRIDB_CLIENT_TLS_CA_FILE", "/ca.pem"},
                   {"OBRIDB_CLIENT_PORT", "7801"},
                   {"OBRIDB_CLIENT_TIMEOUT", "7"},
                   {"OBRIDB_CLIENT_HOST", ""}});
    ASSERT_EQ(run.run({"--version"}), 0);
    EXPECT_TRUE(obrictl::conn.tls);  // a CA file turns TLS on without OBRIDB_CLIENT_TLS_ENABLED
    EXPECT_EQ(obrictl::conn.ca_file, "/ca.pem");
    EXPECT_EQ(obrictl::conn.port, 7801);
    EXPECT_EQ(obrictl::conn.timeout_ms, 7000);
    EXPECT_EQ(obrictl::conn.host, "127.0.0.1");  // empty counts as unset
  }
  {
    // Port 65536 and timeout 0 are out of range, so both fall back to the defaults, 7700 and 0
    // milliseconds. As flags the same values would be usage errors.
    ScopedEnv env({{"OBRIDB_CLIENT_TLS_ENABLED", "on"},
                   {"OBRIDB_CLIENT_TLS_VERIFY", "off"},
                   {"OBRIDB_CLIENT_PORT", "65536"},
                   {"OBRIDB_CLIENT_TIMEOUT", "0"}});
    ASSERT_EQ(run.run({"--version"}), 0);
    EXPECT_TRUE(obrictl::conn.tls);
    EXPECT_FALSE(obrictl::conn.verify);
    EXPECT_EQ(obrictl::conn.port, 7700);
    EXPECT_EQ(obrictl::conn.timeout_ms, 0);
  }
  // conn and g_prog are shared by the whole test process, so they are put back for whatever test
  // runs next.
  obrictl::obrictl_reset_for_tests();
  EXPECT_EQ(obrictl::conn.credential, "");
  EXPECT_EQ(obrictl::conn.port, 7700);
  EXPECT_EQ(obrictl::g_prog, "obrictl");
}

// A real node: a loopback name connects in plaintext, and the shared handle is connected lazily and once.
TEST(ObrictlCliNode, PingOverLoopbackNames) {
  ctltest::TestNode node;
  ASSERT_TRUE(node.start()) << programtest::slurp(node.log);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ctltest::RunResult r = run_obrictl({"--host", host, "--port", std::to_string(node.port), "ping"});
    EXPECT_EQ(r.code, 0) << host << ": " << r.err;
    EXPECT_EQ(r.err, "") << host;
  }
  // The reset must come before the port is set, as it puts 7700 back.
  obrictl::obrictl_reset_for_tests();
  obrictl::conn.port = node.port;
  KavrinClientHandle h;
  kavrin_client_init(&h);
  ASSERT_EQ(obrictl::need_client(&h), 0);
  // The second need_client call must return success and leave the socket as it was; the ping then
  // shows that the handle still works.
  int sock = h.sock;
  ASSERT_EQ(obrictl::need_client(&h), 0);
  EXPECT_EQ(h.sock, sock);
  EXPECT_EQ(kavrin_ping(&h), 0);
  kavrin_client_close(&h);
  obrictl::obrictl_reset_for_tests();
  EXPECT_EQ(node.stop(), 0);
}

}  // namespace
