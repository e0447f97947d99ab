// obrictl's probes and administration commands run as the real binary: health, ready, ping and version against a
// real node (one of them on a small filesystem that fills), a silent listener, a closed port and a scripted node
// with chosen readiness verdicts; the ledger registry
// commands and activate-feature against a real node (the registered record read back in process); what a new user
// meets on a read-only node and on the `make run` configuration; and the usage errors, found before any connect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_fake_node.h"
#include "cluster/ledger_cluster_status.h"
#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_status.h"
#include "obrictl_test_support.h"
#include "support/test_small_fs.h"

namespace {

using ctltest::contains;
using ctltest::RunResult;
using ctltest::run_obrictl_at_terminal;
using ctltest::TestNode;

// An in-process client of the node for setting up and for reading back what a command changed.
struct NodeClient {
  // Opened by the constructor and closed by the destructor, so the connection lasts exactly as
  // long as the object. Tests also pass it straight to kavrin_* calls that have no wrapper here.
  KavrinClientHandle handle;
  explicit NodeClient(uint16_t port) {
    // EXPECT and not ASSERT, because an ASSERT returns from the function and a constructor cannot
    // do that. A failed connect is recorded with the library's text and the test goes on to its
    // next call.
    EXPECT_EQ(ctltest::connect_loopback(&handle, port), 0) << kavrin_client_last_error(&handle);
  }
  ~NodeClient() { kavrin_client_close(&handle); }
  // The destructor closes the handle, so a copy would close the same connection a second time.
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // The registered record of a ledger; ledger_id 0 when the node does not answer it.
  LedgerRecord ledger(uint32_t ledger_id) {
    uint8_t bytes[LEDGER_RECORD_SIZE] = {};
    LedgerRecord record;
    // The record is cleared first because it is returned even when the request fails. That gives
    // the ledger_id of 0 by which LedgerCreateMaxAmountAndExpiry tells that ledger 7 stayed
    // unregistered.
    memset(&record, 0, sizeof(record));
    if (kavrin_get_ledger(&handle, ledger_id, bytes) == 0) ledger_record_decode(bytes, &record);
    return record;
  }
  // 0, or the client's last status (-1 for a transport failure).
  int32_t create_account(uint64_t id, uint32_t ledger, uint32_t currency) {
    KavrinAccount account;
    // Fields not set below go to the node as zero and not as leftover stack bytes.
    memset(&account, 0, sizeof(account));
    account.account_id = kavrin_u128(0, id);
    account.ledger = ledger;
    account.currency = currency;
    // The lower limit is negative because the disk test debits account 1 without funding it first;
    // its transfers of 5 stay far inside the limits on both sides.
    account.limit_low = -1000000;
    account.limit_high = 1000000;
    // A nonzero return only says that the call failed. The status behind it is fetched from the
    // handle, which lets a test compare with one particular refusal, such as ERR_UNKNOWN_LEDGER
    // once the registry is enforcing.
    return kavrin_create_account(&handle, &account) == 0 ? 0 : kavrin_client_last_status(&handle);
  }
};

// Puts the port in front of whatever the caller passes, so global options may follow it and the
// command word still comes after them: port 4000 with {"--timeout", "1", "health"} becomes --port
// 4000 --timeout 1 health. The vector is taken by value, so the caller's own list, such as a row
// of a case table, stays as it was.
std::vector<std::string> with_port(uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(port)});
  return args;
}

// A loopback listener that never accepts: the kernel completes the handshake, so a client connects and then waits
// for an answer that never comes.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialised, so sin_port is 0 and bind lets the kernel choose a free port. Parallel
    // runs then do not compete for a fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Connections leave this queue only through accept, which is not called, so the backlog has to
    // hold every connection made during the test. With a queue that fills up, a later connect
    // could stall and the test would see a connect failure in place of a missing answer.
    EXPECT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof(addr);
    // Reads back the port the kernel chose at bind. It arrives in network byte order, hence the
    // ntohs below.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd); }
};

// The exact refusal for both ways of not confirming. Without a terminal it is the whole of
// standard error; at a terminal the warning is printed too, so there it is looked for as a
// fragment.
const std::string ENFORCE_NOT_CONFIRMED =
    "activate-feature: ledger-registry-enforce not confirmed (pass --yes); nothing was changed.\n";

// ---------------------------------------------------------------------------------------------------------------
// Probes against a real node.

TEST(ObrictlProbes, HealthPingVersionAndReadyOnARealNode) {
  TestNode node;
  // ASSERT, since nothing below means anything without a running node. The node's log is printed
  // on failure because it holds the reason for a failed start.
  ASSERT_TRUE(node.start()) << programtest::slurp(node.log);

  // Without options health reports through its exit code alone, so both streams must stay empty.
  // The --json and -v runs below check that the text goes to standard output and standard error
  // respectively.
  RunResult r = node.ctl({"health"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  r = node.ctl({"health", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"healthy\":true,\"status\":\"ok\"}\n");
  r = node.ctl({"health", "-v"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "health: ok\n");

  r = node.ctl({"ping"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  ✓ pong — server is alive\n\n");
  EXPECT_EQ(r.err, "");

  // Zero-filled so that an empty answer leaves a 0 in the first byte, which the ASSERT_NE below
  // catches before expected.back() is called on what would be an empty string.
  char daemon_text[256] = {};
  {
    // The block closes this connection before the command runs. The text is fetched through the
    // library so that the test compares with what this node says and not with a version written
    // down here.
    NodeClient client(node.port);
    ASSERT_EQ(kavrin_get_version(&client.handle, daemon_text, sizeof(daemon_text)), 0);
  }
  ASSERT_NE(daemon_text[0], 0);
  std::string expected = daemon_text;
  // The command's output ends in exactly one newline here, whether or not the node's text brings
  // its own.
  if (expected.back() != '\n') expected += "\n";
  r = node.ctl({"version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  // A node without peers leads itself and is ready.
  r = node.ctl({"ready", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Only the start and the end of the JSON are compared: the indexes and the term in between
  // depend on what a real node has done so far. ReadyVerdictsFromAScriptedNode checks the whole
  // line with chosen numbers.
  EXPECT_TRUE(contains(r.out, "{\"ready\":true,")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"reason\":\"ready\",\"node_ready_reason\":0,\"daemon_verdict\":true}\n")) << r.out;
  r = node.ctl({"ready"});
  EXPECT_EQ(r.code, 0);
  // Joining the two streams checks with one comparison that both are empty.
  EXPECT_EQ(r.out + r.err, "");
  r = node.ctl({"ready", "--verbose", "--max-lag", "5"});
  EXPECT_EQ(r.code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix holds the leader and the log indexes, which are not fixed on a real node.
  EXPECT_EQ(r.err.rfind("ready: OK (leader=", 0), 0u) << r.err;
}

// A real node on a small filesystem of its own: as the disk fills, the free-space reserve refuses new transfers
// while there is still room, reads go on, and health and ready say why; once space is freed it takes writes again.
TEST(ObrictlProbes, AFillingDiskIsRefusedByTheReserveFirstAndReportedUntilSpaceIsFreed) {
  // 640 MiB. Declared before the node and the client, so it is destroyed after them and the node's
  // data directory does not lose its filesystem while the node still runs.
  test_support::SmallFilesystem fs(640ULL << 20);
  if (!fs.mounted) GTEST_SKIP() << "needs a small filesystem of its own: " << fs.why_not;
  // 32 MiB. The amounts below derive from it: the disk is filled until half of it (16 MiB) is
  // free, and at least a quarter (8 MiB) must still be free after the refusal.
  constexpr uint64_t RESERVE = 32ULL << 20;
  // The reserve is set explicitly so that the test knows the threshold it fills past and does not
  // depend on the node's defaults.
  TestNode node("cluster-admin", "disk_min_free_pct = 0\ndisk_min_free_bytes = " + std::to_string(RESERVE) + "\n");
  // Has to be set before start. With the data directory elsewhere, filling the small filesystem
  // would not touch the space the node watches.
  node.data = fs.path("data");
  ASSERT_TRUE(node.start()) << programtest::slurp(node.log);
  NodeClient client(node.port);
  ASSERT_EQ(client.create_account(1, 1, 840), 0);
  ASSERT_EQ(client.create_account(2, 1, 840), 0);
  // Gives each transfer a txn_id of its own: disk-1 before the disk fills, disk-2 for the refused
  // one and disk-3 after the release. With a repeated id the last call could be answered as a
  // repeat of an earlier transfer and would prove nothing about new writes.
  int serial = 0;
  auto transfer = [&]() {
    KavrinTransfer t{};
    t.ledger_id = 1;
    t.currency = 840;
    t.debit_account_id = kavrin_u128(0, 1);
    t.credit_account_id = kavrin_u128(0, 2);
    t.amount = 5;
    snprintf(t.txn_id, sizeof(t.txn_id), "disk-%d", ++serial);
    return kavrin_transfer(&client.handle, &t, nullptr) == 0 ? 0 : kavrin_client_last_status(&client.handle);
  };
  // Returns -1 when the read itself fails, a value that cannot be taken for the 5 or 10 expected
  // below.
  auto credits_of_2 = [&]() {
    KavrinAccountKey key{1, 840, kavrin_u128(0, 2)};
    KavrinBalance b{};
    return kavrin_get_balance(&client.handle, &b, key) == 0 ? b.credits_posted : -1;
  };
  // The guard samples at most four times a second: wait (bounded) for the verdict to change.
  auto ready_reason = [&](const std::string& want) {
    RunResult r;
    // Up to 100 runs with a pause of 50 ms, so about 5 seconds plus the time of the commands. When
    // the verdict does not come, the last result is returned anyway and the caller's own checks
    // fail with its output.
    for (int i = 0; i < 100; i++) {
      r = node.ctl({"ready", "--json"});
      // The pattern starts with the opening quote of the key, so it does not match inside
      // "node_ready_reason", and it includes the closing quote of the value, so a longer reason
      // that begins with the same word is not taken for it.
      if (contains(r.out, "\"reason\":\"" + want + "\"")) break;
      usleep(50000);
    }
    return r;
  };
  // The baseline: the write works and the node is ready before the disk fills. Without it the
  // refusal below could have some other cause.
  ASSERT_EQ(transfer(), 0);
  ASSERT_EQ(ready_reason("ready").code, 0);

  // Leaves 16 MiB of a 32 MiB reserve: the reserve is broken, yet a write of a few bytes would
  // still fit on the disk.
  ASSERT_TRUE(fs.fill_leaving(RESERVE / 2));
  // Waiting here also serves the checks that follow: once ready has reported the reserve, health
  // and the transfer can be tested at once without polling of their own.
  RunResult r = ready_reason("disk-reserve-reached");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "\"ready\":false,")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"node_ready_reason\":9,")) << r.out;
  r = node.ctl({"health", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"healthy\":false,\"status\":\"degraded\",\"reason\":\"disk-reserve-reached\"}\n");
  EXPECT_EQ(transfer(), ERR_CAPACITY) << "refused by the reserve";
  // With more than 8 MiB free, the refusal cannot have come from a write that failed for lack of
  // space. The gap between the 16 MiB left and this bound allows for what the node itself writes
  // meanwhile.
  EXPECT_GT(fs.free_bytes(), RESERVE / 4) << "before the disk is really full";
  // Still the 5 of disk-1, which shows two things: the read is answered, and the refused disk-2
  // left nothing behind.
  EXPECT_EQ(credits_of_2(), 5) << "reads go on";

  fs.release();
  // Polls again, since the node notices the freed space only at its next sample. A transfer sent
  // straight after the release could still be refused.
  r = ready_reason("ready");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(node.ctl({"health"}).code, 0);
  EXPECT_EQ(transfer(), 0) << "writes resume once space is freed";
  // 5 from disk-1 and 5 from disk-3; the refused disk-2 is not applied later, once there is room.
  EXPECT_EQ(credits_of_2(), 10);
  // A clean exit also shows that the time below the reserve did not leave the node unable to shut
  // down.
  EXPECT_EQ(node.stop(), 0);
}

// Tells two failures apart by exit code: 1 when the connection is made but no answer comes, 3 when
// no connection can be made at all. Scripts can rely on the code without reading the text.
TEST(ObrictlProbes, SilentListenerAndNoDaemon) {
  SilentListener silent;
  // The one-second timeout bounds the wait for an answer that does not come, so each of these runs
  // ends soon. --timeout is a global option and stands before the command word.
  RunResult r = ctltest::run_obrictl(with_port(silent.port, {"--timeout", "1", "health", "--json"}));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "{\"healthy\":false,\"status\":\"unreachable\"}\n");
  r = ctltest::run_obrictl(with_port(silent.port, {"--timeout", "1", "health", "-v"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "health: ping failed — daemon reachable but unresponsive\n");
  r = ctltest::run_obrictl(with_port(silent.port, {"--timeout", "1", "ready", "--json"}));
  EXPECT_EQ(r.code, 1);
  // The same reason word that ready gives for an error reply, as the last row of
  // ReadyVerdictsFromAScriptedNode shows: for ready, no answer and a refused request are both a
  // failed status request.
  EXPECT_EQ(r.out, "{\"ready\":false,\"reason\":\"cluster-status-rpc-failed\"}\n");

  uint16_t closed = ctltest::closed_port();
  std::string target = "Cannot connect to 127.0.0.1:" + std::to_string(closed);
  r = ctltest::run_obrictl(with_port(closed, {"health", "--json"}));
  EXPECT_EQ(r.code, 3);
  // A failed connect prints no JSON even with --json, so a caller that parses standard output has
  // to look at exit code 3 first.
  EXPECT_EQ(r.out, "");
  r = ctltest::run_obrictl(with_port(closed, {"health", "--verbose"}));
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(contains(r.err, target)) << r.err;
  EXPECT_TRUE(contains(r.err, "health: unreachable — connect failed\n")) << r.err;
  // These three share the connect failure and its message. health is tested apart above because
  // with --verbose it adds a line of its own.
  for (const char* word : {"ready", "ping", "version"}) {
    r = ctltest::run_obrictl(with_port(closed, {word}));
    EXPECT_EQ(r.code, 3) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_TRUE(contains(r.err, target)) << word << ": " << r.err;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// ready's verdicts, from a scripted node that answers the cluster-status request as each case says.

struct ScriptedStatus {
  // The rows below fill this struct by position, so the order of the fields matters. {true, false,
  // 0, 6, 4, 3, 3, 18} reads: trailer present, no error, not ready, reason 6, leader 4, commit 3,
  // apply 3, detail 18.
  bool trailer;  // false: the 56-byte status alone
  bool error;    // an error reply instead of a status
  uint32_t ready, reason, leader_id;
  uint64_t commit, apply;
  // Defaulted so that rows without a detail can stop after apply. The rows with reason 6 set it to
  // 18, which obrictl prints as ERR_DISK_WRITE.
  uint32_t detail = 0;  // the trailer's last word
};

std::vector<uint8_t> scripted_status_reply(const ScriptedStatus& s) {
  // An error takes precedence over the other fields, which is why the error row can leave its
  // numbers at 0. ReadyVerdictsFromAScriptedNode looks for this text in the output of ready -v.
  if (s.error) return clientfake::error_reply(ERR_CONFIG, "status unavailable");
  ClusterStatus status{};
  // The node id, the role and the term are the same for every case. The expected JSON repeats two
  // of them as "role":1 and "current_term":7, so a change here has to be made in those strings
  // too.
  status.node_id = 3;
  status.leader_id = s.leader_id;
  status.role = 1;
  status.commit_index = s.commit;
  status.apply_index = s.apply;
  status.current_term = 7;
  // The length of the payload decides which kind of node is played: one that sends a readiness
  // verdict after its status, or one that sends the status alone.
  std::vector<uint8_t> payload(s.trailer ? CLUSTER_STATUS_READY_BYTES : CLUSTER_STATUS_BYTES);
  cluster_status_encode(status, payload.data());
  // Written directly after the status. The condition must match the one that sized the payload,
  // since without the extra bytes this would write past the end of the vector.
  if (s.trailer) cluster_ready_trailer_encode(s.ready, s.reason, payload.data() + CLUSTER_STATUS_BYTES, s.detail);
  return clientfake::reply_frame(MSG_REPLY_OK, payload);
}

// One fake node serves the whole table: the loop selects a row, runs the real binary and compares
// exit code, standard output and standard error in full. Output that is added to either stream by
// mistake therefore fails a case as well.
TEST(ObrictlProbes, ReadyVerdictsFromAScriptedNode) {
  struct Case {
    ScriptedStatus status;
    std::vector<std::string> args;
    int code;
    std::string out;  // whole standard output
    std::string err;  // whole standard error
  };
  // Ready by the node's verdict but one entry behind: commit 10 less apply 9 is a lag of 1. That
  // exceeds the default --max-lag of 0 and gives exit 1; with --max-lag 1 the same reply gives
  // exit 0.
  const ScriptedStatus catching_up{true, false, 1, 0, 4, 10, 9};
  // The reply still carries leader 5 along with reason 1. obrictl then prints leader_id 0 and
  // keeps the 5 as last_leader_id, so a leader that is no longer heard is not shown as the current
  // one.
  const ScriptedStatus no_leader{true, false, 0, 1, 5, 10, 9};
  // The table covers both sources of a refusal: obrictl's own lag check and the node's verdict. A
  // reason number obrictl has no words for, 42 here, must still give exit 1, with the plain text
  // "not ready". The lag has a floor of 0: commit 3 with apply 8 prints "lag":0, where an unsigned
  // subtraction would wrap to a huge number and fail the check. A reply without the trailer is not
  // taken for ready.
  const Case cases[] = {
      {catching_up,
       {"--json"},
       1,
       "{\"ready\":false,\"leader_id\":4,\"last_leader_id\":4,\"role\":1,\"commit_index\":10,\"apply_index\":9,"
       "\"lag\":1,\"current_term\":7,\"max_lag\":0,\"reason\":\"catching-up\",\"node_ready_reason\":0,"
       "\"daemon_verdict\":true}\n",
       ""},
      {catching_up,
       {"--json", "--max-lag", "1"},
       0,
       "{\"ready\":true,\"leader_id\":4,\"last_leader_id\":4,\"role\":1,\"commit_index\":10,\"apply_index\":9,"
       "\"lag\":1,\"current_term\":7,\"max_lag\":1,\"reason\":\"ready\",\"node_ready_reason\":0,"
       "\"daemon_verdict\":true}\n",
       ""},
      {catching_up, {"-v"}, 1, "", "ready: NOT ready (leader=4 commit=10 apply=9 lag=1) — catching up\n"},
      {catching_up, {"-v", "--max-lag", "1"}, 0, "", "ready: OK (leader=4 role=1 commit=10 apply=9)\n"},
      {catching_up, {}, 1, "", ""},
      {no_leader,
       {"--json"},
       1,
       "{\"ready\":false,\"leader_id\":0,\"last_leader_id\":5,\"role\":1,\"commit_index\":10,\"apply_index\":9,"
       "\"lag\":1,\"current_term\":7,\"max_lag\":0,\"reason\":\"no-leader\",\"node_ready_reason\":1,"
       "\"daemon_verdict\":true}\n",
       ""},
      // The daemon's own verdict wins over any --max-lag.
      {no_leader,
       {"-v", "--max-lag", "100"},
       1,
       "",
       "ready: NOT ready (leader=0 commit=10 apply=9 lag=1) — no leader heard (recovering / no quorum / election)\n"},
      {{true, false, 0, 8, 4, 3, 3},
       {"-v"},
       1,
       "",
       "ready: NOT ready (leader=4 commit=3 apply=3 lag=0) — control account diverged (control_account.diverged): "
       "re-seed from a peer\n"},
      {{true, false, 0, 5, 4, 3, 3},
       {"-v"},
       1,
       "",
       "ready: NOT ready (leader=4 commit=3 apply=3 lag=0) — engine halted\n"},
      {{true, false, 0, 42, 4, 3, 3},
       {"-v"},
       1,
       "",
       "ready: NOT ready (leader=4 commit=3 apply=3 lag=0) — not ready\n"},
      // A node that refuses writes for its own state: a failed WAL with the status it latched, the disk reserve.
      {{true, false, 0, 6, 4, 3, 3, 18},
       {"-v"},
       1,
       "",
       "ready: NOT ready (leader=4 commit=3 apply=3 lag=0) — WAL failed (ERR_DISK_WRITE)\n"},
      {{true, false, 0, 6, 4, 3, 3, 18},
       {"--json"},
       1,
       "{\"ready\":false,\"leader_id\":4,\"last_leader_id\":4,\"role\":1,\"commit_index\":3,\"apply_index\":3,"
       "\"lag\":0,\"current_term\":7,\"max_lag\":0,\"reason\":\"wal-failed\",\"node_ready_reason\":6,"
       "\"wal_status\":\"ERR_DISK_WRITE\",\"daemon_verdict\":true}\n",
       ""},
      {{true, false, 0, 9, 4, 3, 3},
       {"-v"},
       1,
       "",
       "ready: NOT ready (leader=4 commit=3 apply=3 lag=0) — disk free space below its reserve: new transfers are "
       "refused until space is freed\n"},
      {{true, false, 0, 9, 4, 3, 3},
       {"--json"},
       1,
       "{\"ready\":false,\"leader_id\":4,\"last_leader_id\":4,\"role\":1,\"commit_index\":3,\"apply_index\":3,"
       "\"lag\":0,\"current_term\":7,\"max_lag\":0,\"reason\":\"disk-reserve-reached\",\"node_ready_reason\":9,"
       "\"daemon_verdict\":true}\n",
       ""},
      // A commit index behind the apply index is no lag.
      {{true, false, 1, 0, 4, 3, 8},
       {"--json"},
       0,
       "{\"ready\":true,\"leader_id\":4,\"last_leader_id\":4,\"role\":1,\"commit_index\":3,\"apply_index\":8,"
       "\"lag\":0,\"current_term\":7,\"max_lag\":0,\"reason\":\"ready\",\"node_ready_reason\":0,"
       "\"daemon_verdict\":true}\n",
       ""},
      {{false, false, 0, 0, 4, 3, 3}, {"--json"}, 1, "{\"ready\":false,\"reason\":\"no-readiness-verdict\"}\n", ""},
      {{false, false, 0, 0, 4, 3, 3}, {"-v"}, 1, "", "ready: no-readiness-verdict\n"},
      {{true, true, 0, 0, 0, 0, 0}, {"--json"}, 1, "{\"ready\":false,\"reason\":\"cluster-status-rpc-failed\"}\n", ""},
  };
  // Atomic because the fake node's handler reads it while this thread sits in run_obrictl waiting
  // for the command to finish. It is declared before the fake node, whose handler holds a
  // reference to it, and so outlives it.
  std::atomic<size_t> current{0};
  clientfake::FakeNode fake([&](uint8_t type, const std::vector<uint8_t>&) {
    // Only the status request is scripted. The cases pass although a ping would get an error here,
    // so ready must not come to depend on an answered ping.
    if (type != MSG_CLUSTER_STATUS) return clientfake::error_reply(ERR_WIRE_PARSE, "unexpected request");
    return scripted_status_reply(cases[current.load()].status);
  });
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    // Has to be set before the command starts, because the handler looks up the row at the moment
    // the request arrives.
    current = i;
    std::vector<std::string> args = {"ready"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    RunResult r = ctltest::run_obrictl(with_port(fake.port, args));
    EXPECT_EQ(r.code, cases[i].code) << "case " << i << ": " << r.err;
    EXPECT_EQ(r.out, cases[i].out) << "case " << i;
    EXPECT_EQ(r.err, cases[i].err) << "case " << i;
  }
  // The refused status request names the library's text after the reason.
  current = sizeof(cases) / sizeof(cases[0]) - 1;
  RunResult r = ctltest::run_obrictl(with_port(fake.port, {"ready", "-v"}));
  EXPECT_EQ(r.code, 1);
  // Only the prefix and the scripted text are compared; how the library words the message around
  // them is left open.
  EXPECT_EQ(r.err.rfind("ready: cluster-status-rpc-failed: ", 0), 0u) << r.err;
  EXPECT_TRUE(contains(r.err, "status unavailable")) << r.err;
}

// health pings, then asks for the verdict: a node not ready for its own state (not for want of a leader or a
// quorum) is degraded, exit 1; a daemon that gives no verdict is judged by its ping alone.
TEST(ObrictlProbes, HealthIsDegradedWhenTheNodeRefusesWritesForItsOwnState) {
  // The same shape as in the ready test, so that the two tables can be read side by side:
  // identical replies, judged by health in place of ready.
  struct Case {
    ScriptedStatus status;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // What decides is the reason, not the ready flag. Reasons 5, 6 and 9 give exit 1, while reasons
  // 1 and 2 give exit 0 although the node says it is not ready. A supervisor that restarts nodes
  // on a failing health would otherwise restart them during an election, when a restart cannot
  // help.
  const Case cases[] = {
      {{true, false, 0, 5, 4, 3, 3},
       {"--json"},
       1,
       "{\"healthy\":false,\"status\":\"degraded\",\"reason\":\"engine-halted\"}\n",
       ""},
      {{true, false, 0, 5, 4, 3, 3}, {"-v"}, 1, "", "health: degraded — engine halted\n"},
      {{true, false, 0, 5, 4, 3, 3}, {}, 1, "", ""},
      {{true, false, 0, 6, 4, 3, 3, 18},
       {"--json"},
       1,
       "{\"healthy\":false,\"status\":\"degraded\",\"reason\":\"wal-failed\",\"wal_status\":\"ERR_DISK_WRITE\"}\n",
       ""},
      {{true, false, 0, 6, 4, 3, 3, 18}, {"-v"}, 1, "", "health: degraded — WAL failed (ERR_DISK_WRITE)\n"},
      {{true, false, 0, 9, 4, 3, 3},
       {"--json"},
       1,
       "{\"healthy\":false,\"status\":\"degraded\",\"reason\":\"disk-reserve-reached\"}\n",
       ""},
      {{true, false, 0, 9, 4, 3, 3},
       {"-v"},
       1,
       "",
       "health: degraded — disk free space below its reserve: new transfers are refused until space is freed\n"},
      // Reasons about the cluster, not this node: alive and healthy.
      {{true, false, 0, 1, 0, 3, 3}, {"--json"}, 0, "{\"healthy\":true,\"status\":\"ok\"}\n", ""},
      {{true, false, 0, 2, 3, 3, 3}, {"-v"}, 0, "", "health: ok\n"},
      {{true, false, 1, 0, 3, 3, 3}, {"--json"}, 0, "{\"healthy\":true,\"status\":\"ok\"}\n", ""},
      {{false, false, 0, 0, 3, 3, 3}, {"--json"}, 0, "{\"healthy\":true,\"status\":\"ok\"}\n", ""},
  };
  std::atomic<size_t> current{0};
  clientfake::FakeNode fake([&](uint8_t type, const std::vector<uint8_t>&) {
    // Unlike in the ready test the ping must succeed here: health sends it first, and a failed
    // ping would end in "unreachable" before any verdict is asked for.
    if (type == MSG_PING) return clientfake::reply_frame(MSG_REPLY_OK, {});
    if (type != MSG_CLUSTER_STATUS) return clientfake::error_reply(ERR_WIRE_PARSE, "unexpected request");
    return scripted_status_reply(cases[current.load()].status);
  });
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    // Chosen before the command starts; both requests of one health run are then answered under
    // the same row.
    current = i;
    std::vector<std::string> args = {"health"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    RunResult r = ctltest::run_obrictl(with_port(fake.port, args));
    EXPECT_EQ(r.code, cases[i].code) << "case " << i << ": " << r.err;
    EXPECT_EQ(r.out, cases[i].out) << "case " << i;
    EXPECT_EQ(r.err, cases[i].err) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The ledger registry commands.

TEST(ObrictlRegistry, LedgerCreateMaxAmountAndExpiry) {
  TestNode node;
  ASSERT_TRUE(node.start());
  // A second way into the same node. What the commands print is checked against the record the
  // node holds, so a command that reports success without a change would be caught.
  NodeClient client(node.port);

  // The line for a ledger created with only the required options: default mode, tiers 0, active,
  // no expiry. It is compared twice, since the repeated create must print the same as the first.
  const std::string ledger5 =
      "ledger-create OK: ledger 5 currency 840 mode=default default_tier=0 position_tier=0 settlement_tier=0 active=1 "
      "reserve_ttl_ns=0\n";
  RunResult r = node.ctl({"ledger-create", "--ledger", "5", "--currency", "840"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ledger5);
  EXPECT_EQ(r.err, "");
  LedgerRecord stored = client.ledger(5);
  EXPECT_EQ(stored.ledger_id, 5u);
  EXPECT_EQ(stored.currency, 840u);
  // A repeated identical create is idempotent; --yes is accepted and asks nothing.
  r = node.ctl({"ledger-create", "--ledger", "5", "--currency", "840", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ledger5);
  // Another configuration for the same ledger is refused and changes nothing.
  r = node.ctl({"ledger-create", "--ledger", "5", "--currency", "978"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "ledger-create failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "ledger-create: ERR_INVARIANT_VIOLATED: ledger 5 is registered with another "
                       "configuration; a ledger record cannot be changed\n"))
      << r.err;
  // Read back after the refusal: the ledger keeps 840 and has not taken the 978 of the second
  // create.
  EXPECT_EQ(client.ledger(5).currency, 840u);

  // Uses each optional setting of the usage text except --default-tier, with 31, the highest tier
  // allowed, as the settlement tier. The 30 seconds are converted to nanoseconds: 30 * 1000000000
  // = 30000000000.
  r = node.ctl({"ledger-create", "--ledger", "6", "--currency", "978", "--mode", "position-settlement",
                "--position-tier", "2", "--settlement-tier", "31", "--ttl-seconds", "30"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ledger-create OK: ledger 6 currency 978 mode=position-settlement default_tier=0 position_tier=2 "
            "settlement_tier=31 active=1 reserve_ttl_ns=30000000000\n");
  stored = client.ledger(6);
  // The record keeps the mode as a number; position-settlement is stored as 1.
  EXPECT_EQ(stored.mode, 1u);
  EXPECT_EQ(stored.reserve_ttl_ns, 30000000000ull);

  // A ledger whose accounts hold another currency cannot be bound to this one.
  ASSERT_EQ(client.create_account(70, 7, 840), 0) << kavrin_client_last_error(&client.handle);
  r = node.ctl({"ledger-create", "--ledger", "7", "--currency", "978"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err,
                       "ledger-create: ERR_CURRENCY_MISMATCH: ledger 7 already holds accounts in another "
                       "currency (named above); binding it to 978 would freeze them for good."))
      << r.err;
  // A ledger_id of 0 means that no record was returned, so the refused create did not register the
  // ledger in part.
  EXPECT_EQ(client.ledger(7).ledger_id, 0u);

  // Standard input that is not a terminal never prompts: the "n" below is not read.
  r = node.ctl({"ledger-set-max-amount", "--ledger", "5", "--max", "1000"}, {}, std::string("n\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ledger-set-max-amount OK: ledger 5 capped at 1000 (over-cap transfers decline with "
            "ERR_AMOUNT_EXCEEDS_MAX)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(client.ledger(5).max_amount, 1000);
  // A cap of 0 means no cap, not a cap that declines every amount; the command prints "cap
  // cleared" for it.
  r = node.ctl({"ledger-set-max-amount", "--ledger", "5", "--max", "0", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ledger-set-max-amount OK: cap cleared on ledger 5\n");
  EXPECT_EQ(client.ledger(5).max_amount, 0);
  // Ledger 99 was not registered, and a cap needs a record to be stored in. The request is well
  // formed, so the failure comes as exit 1 and not as the usage error 2.
  r = node.ctl({"ledger-set-max-amount", "--ledger", "99", "--max", "10", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ledger-set-max-amount failed: ", 0), 0u) << r.err;

  // Seconds are stored as nanoseconds: 2 becomes 2000000000, the same unit that --ttl-ns takes
  // directly below.
  r = node.ctl({"ledger-set-expiry", "--ledger", "5", "--ttl-seconds", "2", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ledger-set-expiry OK: new reservations on ledger 5 expire after 2000000000 ns (2.000 s)\n"
            "  note: applies to reserves taken after this change.\n");
  EXPECT_EQ(client.ledger(5).reserve_ttl_ns, 2000000000ull);
  // 1500 ns is 0.0000015 s and shows as 0.000 s with three decimals. The record keeps the exact
  // 1500, so the rounding touches only the printed text.
  r = node.ctl({"ledger-set-expiry", "--ledger", "5", "--ttl-ns", "1500"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ledger-set-expiry OK: new reservations on ledger 5 expire after 1500 ns (0.000 s)\n"
            "  note: applies to reserves taken after this change.\n");
  EXPECT_EQ(client.ledger(5).reserve_ttl_ns, 1500ull);
  // As with the cap, 0 switches the setting off. It must not be read as "expire at once".
  r = node.ctl({"ledger-set-expiry", "--ledger", "5", "--ttl-seconds", "0", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ledger-set-expiry OK: expiry disabled on ledger 5\n");
  EXPECT_EQ(client.ledger(5).reserve_ttl_ns, 0ull);
  r = node.ctl({"ledger-set-expiry", "--ledger", "99", "--ttl-ns", "5", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ledger-set-expiry failed: ", 0), 0u) << r.err;
}

// ---------------------------------------------------------------------------------------------------------------
// activate-feature, including the strict prompt of ledger-registry-enforce at a terminal and in a script.

TEST(ObrictlFeatures, ActivateFeature) {
  TestNode node;
  ASSERT_TRUE(node.start());
  NodeClient client(node.port);

  // An always-on feature is reported as success with nothing changed, so a script that activates
  // it again does not fail. Name and number are two ways to the same answer, as the next call
  // shows with --id.
  RunResult r = node.ctl({"activate-feature", "--feature", "reserve-expiry"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "activate-feature OK: feature 0 is always on (nothing was changed)\n");
  r = node.ctl({"activate-feature", "--id", "1", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "activate-feature OK: feature 1 is always on (nothing was changed)\n");
  // An id this build does not know is sent and refused by the node.
  r = node.ctl({"activate-feature", "--id", "2", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("activate-feature failed: ", 0), 0u) << r.err;

  // A script without --yes never turns enforcement on, by name or by id, whatever its standard input holds.
  ASSERT_EQ(client.create_account(90, 9, 840), 0) << kavrin_client_last_error(&client.handle);
  r = node.ctl({"activate-feature", "--feature", "ledger-registry-enforce"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, ENFORCE_NOT_CONFIRMED);
  // 7 is the number of ledger-registry-enforce. The confirmation is tied to the feature and not to
  // how it was named, and a "y" on a standard input that is not a terminal does not count as
  // consent.
  r = node.ctl({"activate-feature", "--id", "7"}, {}, std::string("y\n"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, ENFORCE_NOT_CONFIRMED);
  // At a terminal the operator is asked, and "n" declines.
  const std::string prompt = "Continue? [y/N] ";
  // Runs the command on a terminal, where it may ask, and types the answer given for the prompt.
  // with_port is called directly because this path does not go through node.ctl.
  r = ctltest::run_obrictl_at_terminal(
      with_port(node.port, {"activate-feature", "--feature", "ledger-registry-enforce"}), prompt, "n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err,
                       "WARNING: ledger-registry-enforce refuses every transfer and account create on an "
                       "UNREGISTERED ledger, cluster-wide, and cannot be turned off"))
      << r.err;
  // A fragment and not the whole text, because the warning comes before it on the same stream.
  EXPECT_TRUE(contains(r.err, ENFORCE_NOT_CONFIRMED)) << r.err;
  // Nothing was sent: an unregistered ledger still takes accounts.
  EXPECT_EQ(client.create_account(100, 10, 840), 0) << kavrin_client_last_error(&client.handle);

  // The node refuses enforcement while accounts sit on unregistered ledgers.
  r = node.ctl({"activate-feature", "--feature", "ledger-registry-enforce", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "activate-feature failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "2 account(s) on unregistered ledgers")) << r.err;
  // Registers the two ledgers in the way. The currency has to be the 840 of their accounts;
  // another one would be refused with ERR_CURRENCY_MISMATCH, as the registry test shows.
  for (const char* ledger : {"9", "10"}) {
    r = node.ctl({"ledger-create", "--ledger", ledger, "--currency", "840"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Compared twice: after the first activation at the terminal and after the repeat with --yes,
  // which must succeed with the same text although the feature is already active.
  const std::string enforced =
      "activate-feature OK: feature 7 active cluster-wide\n"
      "  note: transfers and account creates on an unregistered ledger now fail ERR_UNKNOWN_LEDGER on every node; "
      "register a ledger (ledger-create) to admit it.\n";
  // The capital Y is accepted as well. The prompt's default is N, so only an explicit yes goes on.
  r = ctltest::run_obrictl_at_terminal(
      with_port(node.port, {"activate-feature", "--feature", "ledger-registry-enforce"}), prompt, "Y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, enforced);
  // The library returns the bare status, which shows that the node itself enforces the rule. The
  // cast brings the constant to the type create_account returns, so the comparison does not mix
  // signed and unsigned.
  EXPECT_EQ(client.create_account(110, 11, 840), int32_t(ERR_UNKNOWN_LEDGER));
  // The same refusal through the command, which must add what to do about it to the node's error:
  // register the ledger with ledger-create.
  r = node.ctl({"create-account", "--id", "111", "--ledger", "11", "--currency", "840"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "create-account failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "create-account: ledger 11 is not registered (or not active) and the registry is enforcing; "
                       "register it with `obrictl ledger-create`; nothing was created\n"))
      << r.err;
  r = node.ctl({"activate-feature", "--feature", "ledger-registry-enforce", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, enforced);

  // history-purge: a single node leads itself, so it may turn the feature on.
  r = node.ctl({"activate-feature", "--feature", "history-purge", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "activate-feature OK: feature 3 active cluster-wide\n"
            "  note: the leader now decides history purges (history_retention_hours on the leader); every node "
            "answers HISTORY_PURGED at the same log position. Rolling back to a build without history-purge is no "
            "longer possible.\n");
}

// ---------------------------------------------------------------------------------------------------------------
// A new user's first commands.

const std::string DENIED_READ_ONLY = "permission denied: principal=(anonymous) role=read-only required=ledger-operator";

// A node without an unauthenticated_role line gives every client the read-only role: reads answer, writes are
// refused with the role text and exit 1.
TEST(ObrictlNewUser, ReadOnlyDefaultNode) {
  // The empty string leaves the role line out of the node's configuration; the other tests in this
  // group of commands run with a role that may write.
  TestNode node("");
  ASSERT_TRUE(node.start());
  // The probes must work for a client without any rights, so that monitoring needs no credentials.
  for (const char* word : {"ping", "version", "health", "ready"}) {
    RunResult r = node.ctl({word});
    EXPECT_EQ(r.code, 0) << word << ": " << r.err;
    EXPECT_FALSE(contains(r.err, "permission denied")) << word;
  }

  // Reads answer: an account or transfer that does not exist is the engine's answer, never a role refusal.
  struct Read {
    std::vector<std::string> args;
    int code;
    std::string text;  // a fragment of standard output (code 0) or standard error (code 1)
  };
  // The first two reads end in exit 1 like a refusal does, so the exit code cannot tell the two
  // apart. The text has to: ERR_NOT_FOUND shows that the request got past the role check and was
  // looked up.
  const Read reads[] = {
      {{"balance", "--id", "1", "--ledger", "1", "--currency", "840"}, 1, "ERR_NOT_FOUND"},
      {{"get", "--source", "1", "--ledger", "1", "--txn", "first", "--currency", "840"}, 1, "ERR_NOT_FOUND"},
      {{"pending"}, 0, "0 record(s)"},
  };
  for (const Read& read : reads) {
    RunResult r = node.ctl(read.args);
    EXPECT_EQ(r.code, read.code) << read.args[0] << ": " << r.err;
    // The fragment is looked for on the stream that belongs to the expected exit code: results on
    // standard output, errors on standard error.
    EXPECT_TRUE(contains(read.code == 0 ? r.out : r.err, read.text)) << read.args[0] << ": " << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "permission denied")) << read.args[0] << ": " << r.err;
  }
  // Writes are refused with the role text.
  const std::vector<std::vector<std::string>> writes = {
      {"create-account", "--id", "1", "--ledger", "1", "--currency", "840"},
      {"transfer", "--from", "1", "--to", "2", "--amount", "5", "--txn", "first", "--ledger", "1", "--currency", "840"},
  };
  for (const std::vector<std::string>& args : writes) {
    RunResult r = node.ctl(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(contains(r.err, DENIED_READ_ONLY)) << args[0] << ": " << r.err;
  }

  // Registry changes ask for ledger-operator, the same role that the account and transfer commands
  // above name in their refusal.
  RunResult r = node.ctl({"ledger-create", "--ledger", "1", "--currency", "840"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, DENIED_READ_ONLY)) << r.err;
  r = node.ctl({"ledger-set-max-amount", "--ledger", "1", "--max", "5", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, DENIED_READ_ONLY)) << r.err;
  // reserve-expiry is always on, and an administrator gets exit 0 for it. Here the role check
  // comes first, and it asks for cluster-admin, a higher role than the registry commands need.
  r = node.ctl({"activate-feature", "--feature", "reserve-expiry"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "role=read-only required=cluster-admin")) << r.err;
}

// config/single-node.toml with its four port settings moved to free ports and the log sent to the node's file;
// every other line is the file's own.
std::string make_run_configuration(const TestNode& node) {
  // Starts from the shipped file itself, so a change there that breaks a new user's first steps
  // fails this test.
  std::string text = programtest::slurp(OBRIDB_SINGLE_NODE_CONFIG), out;
  EXPECT_FALSE(text.empty()) << OBRIDB_SINGLE_NODE_CONFIG;
  // Three more ports, none of them the node's client port.
  std::vector<uint16_t> others;
  // Four ports are asked for and three are needed: should one of them be the node's own client
  // port, it is skipped and three are still left.
  for (uint16_t p : test_support::free_ports(4))
    if (p != node.port && others.size() < 3) others.push_back(p);
  // The values are inserted as they stand after the equals sign. The address is a string and
  // carries its own quotes; the ports are bare numbers.
  const std::pair<std::string, std::string> moved[] = {
      {"node_addr", "\"127.0.0.1:" + std::to_string(node.port) + "\""},
      {"fabric_port", std::to_string(others[0])},
      {"heartbeat_port", std::to_string(others[1])},
      {"query_port", std::to_string(others[2])},
  };
  int replaced = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& [key, value] : moved) {
      // Matches only at the start of a line and with exactly one space before the equals sign, so
      // a commented-out setting or a longer key with the same beginning stays as it is.
      if (line.rfind(key + " =", 0) == 0) {
        line = key + " = " + value;
        replaced++;
      }
    }
    out += line + "\n";
  }
  // Four keys, four replacements. A key that was renamed, removed or written with other spacing
  // would keep its fixed port and could collide with a node already running on the machine; the
  // count reports that here, with the file's text.
  EXPECT_EQ(replaced, 4) << text;
  return out + "log_sink = \"file:" + node.log + "\"\n";
}

// The `make run` configuration gives loopback clients the write role: a transfer goes through, and only the
// cluster administration is refused.
TEST(ObrictlNewUser, MakeRunConfiguration) {
  TestNode node;
  // The file must be in place before start, which brings the node up with it in place of the
  // fixture's usual settings.
  programtest::write_file(node.config, make_run_configuration(node));
  ASSERT_TRUE(node.start());
  RunResult r = node.ctl({"ledger-create", "--ledger", "1", "--currency", "840"});
  EXPECT_EQ(r.code, 0) << r.err;

  for (const char* id : {"1", "2"}) {
    // Account 1 starts empty and pays in the transfer below, so it needs a lower limit under zero.
    r = node.ctl({"create-account", "--id", id, "--ledger", "1", "--currency", "840", "--limit-low", "-1000"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // Leaves out --ledger and --currency, as a newcomer might. The balance read on ledger 1 in
  // currency 840 then shows where the transfer went.
  r = node.ctl({"transfer", "--from", "1", "--to", "2", "--amount", "5", "--txn", "newcomer-1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "phase: POSTED")) << r.out;
  r = node.ctl({"balance", "--id", "2", "--ledger", "1", "--currency", "840"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "credits posted:")) << r.out;
  EXPECT_TRUE(contains(r.out, " 500\n")) << r.out;  // 5 USD in cents

  // Belongs to ledger-operator, the role this configuration gives, so together with ledger-create
  // it shows that registry work is open to a new user.
  r = node.ctl({"ledger-set-max-amount", "--ledger", "1", "--max", "500", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  // --yes is given, so the missing confirmation is not what stops it: the request reaches the
  // node, and the role is refused there.
  r = node.ctl({"activate-feature", "--feature", "ledger-registry-enforce", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "activate-feature failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "role=ledger-operator required=cluster-admin")) << r.err;
}

// ---------------------------------------------------------------------------------------------------------------
// Usage errors: exit 2 against a closed port proves they are found before anything connects.

TEST(ObrictlBadArgs, AdminCommands) {
  // No exit code in the row, because the loop expects 2 for every one of them. Each row names the
  // text that must appear, so a row cannot pass by failing for another reason.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a fragment of standard error
  };
  // Used for missing options and for numbers that parse but lie outside their range. Text that is
  // no number at all gets "invalid value for ..." with the offending text in its place.
  const std::string create_usage =
      "ledger-create: --ledger N (>0) and --currency C (>0) are required; optional --ttl-seconds S (>=0), --mode "
      "default|position-settlement, --default-tier/--position-tier/--settlement-tier T (0..31)\n";
  const std::string cap_usage = "ledger-set-max-amount: --ledger N (>0) and --max M (>=0) are required\n";
  // "Exactly one" covers both mistakes: the table passes neither of the two options, and then both
  // of them.
  const std::string expiry_usage =
      "ledger-set-expiry: --ledger N (>0) and exactly one of --ttl-seconds S / --ttl-ns NS (>=0) are required\n";
  const std::string feature_usage = "activate-feature: --feature NAME or --id N is required\n";
  // Many numbers sit just past a limit. Ledger 4294967296 is 2^32 and would become 0 if cut to 32
  // bits, 4294967297 would become ledger 1, and feature id 4294967303 would become 7, the
  // enforcement feature; they must be refused and not cut. In nanoseconds, 18446744074 seconds no
  // longer fit an unsigned 64-bit number and 9223372037 seconds no longer fit a signed one.
  // 4294967280 is 0xFFFFFFF0, the first id of the reserved range.
  const Case cases[] = {
      {{"health", "--bogus"}, "unknown option for health: --bogus\n"},
      {{"health", "json"}, "unknown option for health: json\n"},
      {{"ready", "--max-lag", "x"}, "ready: invalid --max-lag 'x': expected an unsigned integer\n"},
      {{"ready", "--max-lag", "-1"}, "ready: invalid --max-lag '-1': expected an unsigned integer\n"},
      {{"ready", "--max-lag", "+3"}, "ready: invalid --max-lag '+3': expected an unsigned integer\n"},
      {{"ready", "--max-lag", "5x"}, "ready: invalid --max-lag '5x': expected an unsigned integer\n"},
      {{"ready", "--max-lag", ""}, "ready: invalid --max-lag '': expected an unsigned integer\n"},
      {{"ready", "--max-lag"}, "unknown option for ready: --max-lag\n"},
      {{"ready", "--bogus"}, "unknown option for ready: --bogus\n"},
      {{"ping", "extra"}, "ping takes no arguments (got 'extra')\n"},
      {{"ping", "--host", "h"}, "ping takes no arguments (got '--host')\n"},
      {{"version", "-v"}, "version takes no arguments (got '-v')\n"},
      {{"ledger-create"}, create_usage},
      {{"ledger-create", "--ledger", "5"}, create_usage},
      {{"ledger-create", "--currency", "840"}, create_usage},
      {{"ledger-create", "--ledger", "", "--currency", "840"}, "invalid value for --ledger: ''\n"},
      {{"ledger-create", "--ledger", "5x", "--currency", "840"}, "invalid value for --ledger: '5x'\n"},
      {{"ledger-create", "--ledger", "5", "--currency", "usd"}, "invalid value for --currency: 'usd'\n"},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--ttl-seconds", "1m"},
       "invalid value for --ttl-seconds: '1m'\n"},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--default-tier", "two"},
       "invalid value for --default-tier: 'two'\n"},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--settlement-tier"},
       "missing value for --settlement-tier\n"},
      {{"ledger-create", "--ledger", "5", "--currency"}, "missing value for --currency\n"},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--mode"}, "missing value for --mode\n"},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--mode", "tiered"},
       "ledger-create: --mode must be default or position-settlement\n"},
      {{"ledger-create", "--ledger", "4294967280", "--currency", "840"},
       "ledger-create: ledger 4294967280 is in the reserved range 0xFFFFFFF0..0xFFFFFFFF (WAL frame ids); use "
       "1..4294967279\n"},
      {{"ledger-create", "--ledger", "4294967295", "--currency", "840"}, "is in the reserved range"},
      {{"ledger-create", "--ledger", "4294967296", "--currency", "840"}, create_usage},
      {{"ledger-create", "--ledger", "0", "--currency", "840"}, create_usage},
      {{"ledger-create", "--ledger", "-5", "--currency", "840"}, create_usage},
      {{"ledger-create", "--ledger", "5", "--currency", "4294967296"}, create_usage},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--position-tier", "32"}, create_usage},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--default-tier", "-1"}, create_usage},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--ttl-seconds", "-1"}, create_usage},
      {{"ledger-create", "--ledger", "5", "--currency", "840", "--ttl-seconds", "18446744074"}, create_usage},
      {{"ledger-set-max-amount", "--ledger", "5", "--max", "abc"}, "invalid value for --max: 'abc'\n"},
      {{"ledger-set-max-amount", "--ledger", "5", "--max", "12x"}, "invalid value for --max: '12x'\n"},
      {{"ledger-set-max-amount", "--ledger", "5", "--max", ""}, "invalid value for --max: ''\n"},
      {{"ledger-set-max-amount", "--ledger", "", "--max", "10"}, "invalid value for --ledger: ''\n"},
      {{"ledger-set-max-amount", "--ledger", "5", "--max"}, "missing value for --max\n"},
      {{"ledger-set-max-amount", "--max", "10", "--ledger"}, "missing value for --ledger\n"},
      {{"ledger-set-max-amount", "--ledger", "5"}, cap_usage},
      {{"ledger-set-max-amount", "--max", "10"}, cap_usage},
      {{"ledger-set-max-amount", "--ledger", "5", "--max", "-1"}, cap_usage},
      {{"ledger-set-max-amount", "--ledger", "0", "--max", "1"}, cap_usage},
      {{"ledger-set-max-amount", "--ledger", "4294967297", "--max", "1"}, "invalid value for --ledger: '4294967297'\n"},
      {{"ledger-set-expiry", "--ledger", "5", "--ttl-seconds", "1", "--ttl-ns", "5"}, expiry_usage},
      {{"ledger-set-expiry", "--ledger", "5"}, expiry_usage},
      {{"ledger-set-expiry", "--ledger", "5", "--ttl-ns", "-1"}, expiry_usage},
      {{"ledger-set-expiry", "--ttl-ns", "5"}, expiry_usage},
      {{"ledger-set-expiry", "--ledger", "5", "--ttl-seconds", "-1"},
       "ledger-set-expiry: --ttl-seconds out of range\n"},
      {{"ledger-set-expiry", "--ledger", "5", "--ttl-seconds", "9223372037"},
       "ledger-set-expiry: --ttl-seconds out of range\n"},
      {{"ledger-set-expiry", "--ledger", "5", "--ttl-seconds", "ten"}, "invalid value for --ttl-seconds: 'ten'\n"},
      {{"ledger-set-expiry", "--ledger", "5", "--ttl-ns", "1e9"}, "invalid value for --ttl-ns: '1e9'\n"},
      {{"ledger-set-expiry", "--ledger", "5", "--ttl-ns"}, "missing value for --ttl-ns\n"},
      {{"ledger-set-expiry", "--ledger", "4294967296", "--ttl-ns", "1"}, "invalid value for --ledger: '4294967296'\n"},
      {{"activate-feature"}, feature_usage},
      {{"activate-feature", "--yes"}, feature_usage},
      {{"activate-feature", "--id", "x"}, "invalid value for --id: 'x'\n"},
      {{"activate-feature", "--id", "-1"}, feature_usage},
      {{"activate-feature", "--id", "4294967303"}, "invalid value for --id: '4294967303'\n"},
      {{"activate-feature", "--id"}, "missing value for --id\n"},
      {{"activate-feature", "--feature"}, "missing value for --feature\n"},
      {{"activate-feature", "--feature", "idem-deadline"},
       "activate-feature: idem-deadline was removed: there is no clock-based idempotency window any more;"},
      {{"activate-feature", "--feature", "warp-drive"},
       "activate-feature: unknown feature 'warp-drive' (known: reserve-expiry, snapshot-cluster-config, "
       "history-purge, join-full-sync, ledger-registry-explicit, ledger-registry-enforce, export-lease-owner, "
       "join-full-v3); use --id N to force\n"},
  };
  // With nobody listening, a command that tried to connect would end with exit 3 and "Cannot
  // connect", as SilentListenerAndNoDaemon shows.
  uint16_t closed = ctltest::closed_port();
  for (const Case& c : cases) {
    // The arguments are quoted one by one for the failure message, so that an empty argument stays
    // visible as ''.
    std::string shown;
    for (const std::string& a : c.args)
      shown += "'" + a + "' ";
    RunResult r = ctltest::run_obrictl(with_port(closed, c.args));
    EXPECT_EQ(r.code, 2) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
    // A fragment, since some rows give only the telling part of a longer message.
    EXPECT_TRUE(contains(r.err, c.err)) << shown << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "Cannot connect")) << shown;
  }
}

}  // namespace
