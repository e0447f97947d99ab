// The periodic metric log lines: the switch silences every line, an idle node prints only the cluster and request
// lines with zeros, each average line appears exactly when its count is non-zero, and the averages are exact.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/ledger_log.h"
#include "node/ledger_engine_metrics.h"
#include "programs/obridbd/obridbd_metric_lines.h"
#include "programs/programs_test_support.h"
#include "server/ledger_server.h"
#include "server/server_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using programtest::slurp;
using programtest::StderrCapture;

// The environment is shared by the whole process, so the destructor removes the variable and the
// next test starts with the switch off. It removes it rather than restoring an earlier value.
// Declare it before the print calls and keep it alive until they are done.
struct SwitchOn {
  explicit SwitchOn(const char* value = "1") { setenv("OBRIDB_METRICS_LOG_ENABLED", value, 1); }
  ~SwitchOn() { unsetenv("OBRIDB_METRICS_LOG_ENABLED"); }
};

// Starting from all zeros means only the fields a test sets can make a conditional line appear.
std::unique_ptr<EngineMetrics> zero_metrics() {
  auto m = std::make_unique<EngineMetrics>();
  memset(m.get(), 0, sizeof(EngineMetrics));
  return m;
}

// Returns everything the engine block wrote to stderr, in order, so callers compare whole output
// and an extra line fails as surely as a missing one. The caller must hold the switch on.
std::string engine_lines(const EngineMetrics& m) {
  StderrCapture capture;
  print_engine_timing_metrics(&m);
  return capture.text();
}

TEST(MetricLines, SwitchOffPrintsNothingAtAll) {
  // A value inherited from the shell that runs the tests would otherwise turn the lines on.
  unsetenv("OBRIDB_METRICS_LOG_ENABLED");
  auto m = zero_metrics();
  // A non-zero count gives the transfer average something to print, so the empty capture proves
  // the switch and not just an idle record.
  m->transfer_count = 3;
  m->transfer_ns_total = 3000;
  LedgerServer* server = server_create(nullptr, 0);
  ASSERT_NE(server, nullptr);
  StderrCapture capture;
  print_metrics_summary_line(m.get());
  print_engine_timing_metrics(m.get());
  print_server_metrics("server-metrics", server);
  EXPECT_EQ(capture.text(), "");
  server_free(server);
}

TEST(MetricLines, IdleNodePrintsTheClusterLineAndTheRequestLinesWithZeros) {
  SwitchOn on;
  auto m = zero_metrics();
  // This capture ends inside the helper, before the one for the server lines begins, so the two
  // outputs never mix.
  EXPECT_EQ(engine_lines(*m),
            "[cluster-metrics] role=0 leader=0 commit_index=0 apply_index=0 proxy=0 quorum_timeouts=0 peers=0\n");
  LedgerServer* server = server_create(nullptr, 0);
  ASSERT_NE(server, nullptr);
  StderrCapture capture;
  for (const char* name : {"server-metrics", "fabric-server-metrics", "query-server-metrics"})
    print_server_metrics(name, server);
  // Starts at the closing bracket so the same tail can follow each of the three names.
  const char* zeros =
      "] req=0 recv=0.0ms crc=0.0ms dispatch=0.0ms send=0.0ms xfer=0 reserve=0 commit=0 rollback=0 balance=0\n";
  EXPECT_EQ(capture.text(), std::string("[server-metrics") + zeros + "[fabric-server-metrics" + zeros +
                                "[query-server-metrics" + zeros);
  server_free(server);
}

TEST(MetricLines, SummaryLineCarriesTheTickCounts) {
  SwitchOn on("TRUE");  // any letter case of the true words
  auto m = zero_metrics();
  // The four values differ, so two swapped fields would show in the text.
  m->transfers_total = 12;
  m->pending_reservations = 3;
  m->duplicates_total = 2;
  m->current_batch_seq = 99;
  StderrCapture capture;
  print_metrics_summary_line(m.get());
  EXPECT_EQ(capture.text(), "[metrics] committed=12 pending=3 duplicates=2 batch_seq=99\n");
}

// Each line of the engine block is printed exactly when its count is non-zero, with exact averages.
TEST(MetricLines, EngineLinesFollowTheirCounts) {
  SwitchOn on;
  const char* cluster_zero =
      "[cluster-metrics] role=0 leader=0 commit_index=0 apply_index=0 proxy=0 quorum_timeouts=0 peers=0\n";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*fill)(EngineMetrics*);
    std::string expect;
  };
  const Case cases[] = {
      {"transfers without reservations: only the transfer line",
       [](EngineMetrics* m) {
         m->transfer_count = 4;
         m->transfer_ns_total = 10000;  // 2.5 us
       },
       std::string("[engine-metrics] avg transfer total = 2.5us\n") + cluster_zero},
      {"reserve, commit, rollback and wal wait",
       [](EngineMetrics* m) {
         // Totals are nanoseconds and averages print in microseconds: 3000 / 2 = 1500 ns gives
         // 1.5us, 3300 / 3 gives 1.1us and 50000 / 5 gives 10.0us.
         m->reserve_count = 2, m->reserve_ns_total = 3000;
         m->commit_count = 1, m->commit_ns_total = 1500;
         m->rollback_count = 3, m->rollback_ns_total = 3300;
         m->wal_wait_count = 5, m->wal_wait_ns_total = 50000;
       },
       std::string("[engine-metrics] avg reserve total = 1.5us\n[engine-metrics] avg commit total = 1.5us\n"
                   "[engine-metrics] avg rollback total = 1.1us\n[engine-metrics] avg wal wait = 10.0us (5 waits)\n") +
           cluster_zero},
      {"leader ingress",
       [](EngineMetrics* m) {
         m->leader_ingress_batches_total = 4;
         m->leader_ingress_batch_items_total = 10;
       },
       std::string("[leader-ingress] batches=4 avg_items=2.5\n") + cluster_zero},
      {"submit waits without flush groups: average group 0.0",
       [](EngineMetrics* m) {
         // The wait count alone brings the line out, at 7000 / 2 = 3.5us. With groups at zero the
         // group average must print as 0.0 instead of dividing by zero.
         m->wal.wait_count = 2;
         m->wal.wait_ns = 7000;
         // The low byte is the backend in use, the next byte the one requested, and bit 16 the
         // fallback flag. Here 0, 1 and 1 print as sync, auto and 1.
         m->wal.backend_word = 0u | (1u << 8) | (1u << 16);  // asked auto, runs sync after a fallback
         m->wal.lane0_pending = 3;
         m->wal.lane0_active_segment_id = 7;
         m->wal.lane0_active_offset = 4096;
       },
       std::string("[wal-metrics] backend=sync requested=auto fallback=1 avg submit wait = 3.5us depth=3 "
                   "active_seg=7 bytes=4096 groups=0 avg_group=0.0 max_group=0\n") +
           cluster_zero},
      {"flush groups",
       [](EngineMetrics* m) {
         m->wal.wait_count = 1;
         m->wal.wait_ns = 1000;
         // Both bytes hold 2, so io_uring was requested and is running, with the fallback bit
         // clear.
         m->wal.backend_word = 2u | (2u << 8);
         m->wal.groups = 4;
         m->wal.grouped_batches = 10;
         m->wal.largest_group = 6;
       },
       std::string("[wal-metrics] backend=io_uring requested=io_uring fallback=0 avg submit wait = 1.0us depth=0 "
                   "active_seg=0 bytes=0 groups=4 avg_group=2.5 max_group=6\n") +
           cluster_zero},
      {"cluster record and append totals",
       [](EngineMetrics* m) {
         m->cluster.role = 1;
         m->cluster.leader_id = 2;
         m->cluster.commit_index = 40;
         m->cluster.apply_index = 39;
         m->cluster.proxy_forwards_total = 5;
         m->cluster.quorum_timeouts_total = 1;
         m->cluster.peer_count = 2;
         // Receives alone bring out the append line: 10 / 4 = 2.5 entries, while the send side
         // stays at 0 with average 0.0.
         m->cluster.append_recv_total = 4;
         m->cluster.append_recv_entries_total = 10;
       },
       "[cluster-metrics] role=1 leader=2 commit_index=40 apply_index=39 proxy=5 quorum_timeouts=1 peers=2\n"
       "[append-metrics] send=0 avg_entries=0.0 recv=4 avg_entries=2.5\n"},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps one case's counts out of the next.
    auto m = zero_metrics();
    c.fill(m.get());
    EXPECT_EQ(engine_lines(*m), c.expect) << c.name;
  }
}

// A get-balance request served by a real client listener: counted in the request line and averaged in its own
// line; the transfer, reserve, commit and rollback lines stay away.
TEST(MetricLines, ServedRequestsShowInTheServerLines) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  servertest::EngineUnderTest node;
  // Declared after the engine, so it is destroyed first, while the engine it was given still
  // exists.
  servertest::ServerUnderTest listener(node.e(), SERVER_MODE_CLIENT);
  {
    servertest::Client client(listener.port());
    servertest::Reply reply = client.request(MSG_GET_BALANCE, std::vector<uint8_t>(40, 1));
    EXPECT_NE(reply.type, 0);
  }
  SwitchOn on;
  std::string text;
  // The newline in the search text ties the match to the end of the request line. If the count
  // never shows, the last text read goes to the checks below, which fail and print it.
  for (int attempt = 0; attempt < 1000 && text.find("balance=1\n") == std::string::npos; attempt++) {
    StderrCapture capture;  // the counters are added when the reply was sent: bounded re-reads until they show
    print_server_metrics("server-metrics", listener.server);
    text = capture.text();
  }
  // Times vary from run to run, so only the fixed parts around them are matched.
  EXPECT_NE(text.find("[server-metrics] req=1 recv="), std::string::npos) << text;
  EXPECT_NE(text.find(" xfer=0 reserve=0 commit=0 rollback=0 balance=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[server-metrics] avg balance dispatch = "), std::string::npos) << text;
  EXPECT_EQ(text.find("avg transfer dispatch"), std::string::npos) << text;
  EXPECT_EQ(text.find("avg reserve dispatch"), std::string::npos) << text;
  EXPECT_EQ(text.find("write_slo"), std::string::npos) << text;
}

}  // namespace
