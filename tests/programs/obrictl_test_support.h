// Shared by obrictl's tests: the real obrictl binary run with captured output and exit code (also at a
// pseudo-terminal, to answer its prompts), a real obridbd node on free loopback ports over a temporary data
// directory, and a library client that registers currencies, ledgers and accounts on it. Every wait is bounded; a
// node a failed assertion leaves running is killed and reaped with its object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "foundation/ledger_registry_records.h"
#include "programs_test_support.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

namespace ctltest {

struct RunResult {
  int code = -1;  // exit code; 128 + signal when killed; -1 when it ran past the bound
  std::string out;
  std::string err;
};

// Removes the client variables a developer's shell may set, so a spawned obrictl sees only what the test gives it.
inline void scrub_client_environment() {
  for (const char* name :
       {"OBRIDB_CLIENT_HOST", "OBRIDB_CLIENT_PORT", "OBRIDB_CLIENT_TIMEOUT", "OBRIDB_CLIENT_TLS_ENABLED",
        "OBRIDB_CLIENT_TLS_VERIFY", "OBRIDB_CLIENT_TLS_CA_FILE", "OBRIDB_CLIENT_TLS_CERT_FILE",
        "OBRIDB_CLIENT_TLS_KEY_FILE", "OBRIDB_CLIENT_TLS_SERVER_NAME", "OBRIDB_CLIENT_AUTH_ALLOW_INSECURE",
        "OBRIDB_CLIENT_ALLOW_PLAINTEXT", "OBRIDB_CLIENT_TCP_KEEPALIVE", "KAVRIN_CLIENT_TLS_ENABLED",
        "KAVRIN_CLIENT_TLS_VERIFY", "KAVRIN_CLIENT_TLS_INSECURE_SKIP_VERIFY", "KAVRIN_CLIENT_AUTH_ALLOW_INSECURE",
        "USE_ISO20022_REF_SIZE"})
    unsetenv(name);
}

// Connects an in-process client to a node on 127.0.0.1:port (for setting up and reading back); 0 or -1.
inline int connect_loopback(KavrinClientHandle* handle, uint16_t port) {
  kavrin_client_init(handle);
  KavrinClientOptions options;
  kavrin_client_options_defaults(&options);
  options.host = "127.0.0.1";
  options.port = port;
  options.connect_timeout_ms = options.read_timeout_ms = options.write_timeout_ms = 10000;
  return kavrin_client_connect(handle, &options);
}

// In a forked child: in as standard input, output to the two files, the client variables of the test's own
// environment replaced by env, then obrictl with args. Never returns.
[[noreturn]] inline void exec_obrictl(int in, const std::string& out_path, const std::string& err_path,
                                      const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  scrub_client_environment();
  for (const std::string& e : env)
    putenv(strdup(e.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(OBRICTL_PATH));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(OBRICTL_PATH, argv.data());
  _exit(127);
}

// Whether the run has ended (its exit code, or 128 + signal, in r->code); never waits.
inline bool reap_obrictl(pid_t pid, RunResult* r) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  r->code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// A run still going after its bound is killed and reaped (its code stays -1).
inline void end_obrictl(pid_t pid, const RunResult& r) {
  if (r.code != -1) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs obrictl with args. env entries ("NAME=value") are added after the client variables of the test's own
// environment are removed; stdin is /dev/null unless stdin_text is given. Bounded at bound_s seconds.
inline RunResult run_obrictl(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                             const std::optional<std::string>& stdin_text = std::nullopt, int bound_s = 60) {
  test_support::TempDir dir("obrictl-run");
  std::string out_path = dir.file("out"), err_path = dir.file("err"), in_path = dir.file("in");
  if (stdin_text) {
    FILE* f = fopen(in_path.c_str(), "w");
    fwrite(stdin_text->data(), 1, stdin_text->size(), f);
    fclose(f);
  }
  pid_t pid = fork();
  if (pid == 0) {
    exec_obrictl(open(stdin_text ? in_path.c_str() : "/dev/null", O_RDONLY), out_path, err_path, args, env);
  }
  RunResult r;
  for (int i = 0; i < bound_s * 100 && !reap_obrictl(pid, &r); i++)
    usleep(10000);
  end_obrictl(pid, r);
  r.out = programtest::slurp(out_path);
  r.err = programtest::slurp(err_path);
  return r;
}

using test_support::free_port;
inline uint16_t closed_port() { return free_port(); }

inline bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// obrictl with a pseudo-terminal as standard input, so the prompts really ask. The answer is typed once the prompt
// is on standard error (bounded wait).
inline RunResult run_obrictl_at_terminal(const std::vector<std::string>& args, const std::string& prompt,
                                         const std::string& answer) {
  RunResult r;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return r;
  }
  std::string slave = ptsname(master);
  test_support::TempDir dir("obrictl-tty");
  std::string out_path = dir.file("out"), err_path = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    exec_obrictl(open(slave.c_str(), O_RDWR), out_path, err_path, args, {});
  }
  bool answered = false;
  char echo[256];
  for (int i = 0; i < 60 * 100 && r.code == -1; i++) {
    if (!answered && contains(programtest::slurp(err_path), prompt)) {
      EXPECT_EQ(write(master, answer.data(), answer.size()), ssize_t(answer.size()));
      answered = true;
    }
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    while (read(master, echo, sizeof(echo)) > 0) {
    }  // the terminal's echo, drained so it never fills
    if (!reap_obrictl(pid, &r)) usleep(10000);
  }
  end_obrictl(pid, r);
  close(master);
  r.out = programtest::slurp(out_path);
  r.err = programtest::slurp(err_path);
  return r;
}

// A real node: obridbd over dir/data on free loopback ports, logging to dir/node.log. role is the
// unauthenticated_role line's value, or empty for none (the daemon's default, read-only).
struct TestNode {
  test_support::TempDir dir{"obrictl-node"};
  std::string data = dir.file("data");
  std::string log = dir.file("node.log");
  std::string config = dir.file("node.toml");
  uint16_t port = 0;
  pid_t pid = -1;
  std::string role, extra;

  explicit TestNode(const std::string& role_line = "cluster-admin", const std::string& extra_lines = "")
      : role(role_line), extra(extra_lines) {
    write_config();
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // The configuration on ports free right now.
  void write_config() {
    std::vector<uint16_t> ports = test_support::free_ports(4);
    port = ports[0];
    std::string text = "node_id = 1\nnode_addr = \"127.0.0.1:" + std::to_string(port) +
                       "\"\nfabric_port = " + std::to_string(ports[1]) +
                       "\nheartbeat_port = " + std::to_string(ports[2]) + "\nquery_port = " + std::to_string(ports[3]) +
                       "\nlog_sink = \"file:" + log + "\"\n";
    // No test may depend on the free space of the machine it runs on: the reserve is off unless extra sets one.
    text += "disk_min_free_pct = 0\ndisk_min_free_bytes = 0\n";
    if (!role.empty()) text += "unauthenticated_role = \"" + role + "\"\n";
    text += extra;
    FILE* f = fopen(config.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }

  // Starts the daemon (see start_once). A port found free can be taken by another process before the daemon binds
  // it: a start that failed on a bind is tried again on fresh ports, a bounded number of times.
  bool start() {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (start_once()) return true;
      if (pid > 0 || !contains(programtest::slurp(log), "bind_failed")) return false;
      write_config();
    }
    return false;
  }

  // Starts the daemon and waits (bounded) until it serves and has written its first full metrics document. A
  // restart over the same directory first drops the previous run's log and document, which would answer at once.
  bool start_once() {
    unlink(log.c_str());
    unlink((data + "/runtime/metrics.json").c_str());
    pid = fork();
    if (pid == 0) {
      int fd = open(dir.file("daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.path.c_str()) != 0) _exit(126);  // never discover a stray ./obridb.toml
      execl(OBRIDBD_PATH, OBRIDBD_PATH, "--config", config.c_str(), "--data-dir", data.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 120 * 20; i++) {
      if (contains(programtest::slurp(log), "ObriDB Engine ready") &&
          contains(programtest::slurp(data + "/runtime/metrics.json"), "\"version\": 2"))
        return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      usleep(50000);
    }
    return false;
  }
  // SIGTERM and a bounded wait; the daemon's exit code, or -1.
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    for (int i = 0; i < 60 * 100; i++) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  // obrictl against this node: --port first, then args.
  RunResult ctl(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const std::optional<std::string>& stdin_text = std::nullopt) const {
    args.insert(args.begin(), {"--port", std::to_string(port)});
    return run_obrictl(args, env, stdin_text);
  }
  ~TestNode() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A connected client handle to the node, closed at scope end.
struct Client {
  KavrinClientHandle h;
  explicit Client(uint16_t port) { EXPECT_EQ(ctltest::connect_loopback(&h, port), 0) << kavrin_client_last_error(&h); }
  ~Client() { kavrin_client_close(&h); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  KavrinClientHandle* get() { return &h; }
};

inline void register_currency(KavrinClientHandle* h, uint32_t code, uint8_t scale) {
  CurrencyRecord currency{};
  currency.numeric = code;
  memcpy(currency.alpha, "TST", 3);
  currency.scale = scale;
  currency.active = 1;
  uint8_t bytes[CURRENCY_RECORD_SIZE];
  currency_record_encode(&currency, bytes);
  ASSERT_EQ(kavrin_create_currency(h, bytes, nullptr), 0) << kavrin_client_last_error(h);
}

inline void register_ledger(KavrinClientHandle* h, uint32_t id, uint32_t currency, bool position_settlement) {
  LedgerRecord ledger{};
  ledger.ledger_id = id;
  ledger.currency = currency;
  ledger.active = 1;
  ledger.reserve_ttl_ns = 600ull * 1000000000ull;  // nothing expires during a test
  if (position_settlement) {
    ledger.mode = 1;
    ledger.position_tier = 1;
    ledger.settlement_tier = 2;
  }
  uint8_t bytes[LEDGER_RECORD_SIZE];
  ledger_record_encode(&ledger, bytes);
  ASSERT_EQ(kavrin_create_ledger(h, bytes, nullptr), 0) << kavrin_client_last_error(h);
}

inline void create_account(KavrinClientHandle* h, uint64_t id, uint32_t ledger, uint32_t currency, uint16_t tier = 0,
                           uint16_t flags = 1, int64_t low = -1000000000000LL, int64_t high = 1000000000000LL) {
  KavrinAccount a;
  memset(&a, 0, sizeof(a));
  a.account_id = kavrin_u128(0, id);
  a.ledger = ledger;
  a.currency = currency;
  a.tier = tier;
  a.flags = flags;
  a.limit_low = low;
  a.limit_high = high;
  ASSERT_EQ(kavrin_create_account(h, &a), 0) << id << ": " << kavrin_client_last_error(h);
}

}  // namespace ctltest
