// Request completion and metrics: latency buckets, result counts of batch replies, the result a reply carries,
// the audit hook with strict fail-closed, and the snapshot reply's layout.
#include <gtest/gtest.h>

#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "server_test_support.h"
#include "support/apply_test_support.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::ServerUnderTest;

std::vector<uint8_t> batch_reply(uint32_t count, std::vector<uint32_t> statuses) {
  std::vector<uint8_t> payload(4 + 4 * statuses.size());
  put_u32le(payload.data(), count);
  for (size_t i = 0; i < statuses.size(); i++)
    put_u32le(payload.data() + 4 + 4 * i, statuses[i]);
  std::vector<uint8_t> reply(CONN_REPLY_BUF);
  reply.resize(resp_ok_payload(reply.data(), payload.data(), uint32_t(payload.size())));
  return reply;
}

uint64_t class_status(const ServerMetrics& m, uint32_t cls, uint32_t status) {
  return m.v[SM_CLASS_STATUS + cls * SERVER_STATUS_SLOTS + status];
}

TEST(ServerMetricsCounting, LatencyBucketsAndBatchItemStatuses) {
  LedgerServer* s = server_create_mode(nullptr, 0, SERVER_MODE_CLIENT);
  std::vector<uint8_t> ok = batch_reply(3, {0, 1, 15});
  server_observe_response(s, MSG_TRANSFER_BATCH, ok.data(), uint32_t(ok.size()), 1000);
  EXPECT_EQ(reply_result_status(MSG_TRANSFER_BATCH, ok.data(), uint32_t(ok.size())), 15u);
  EXPECT_EQ(reply_result_status(MSG_GET_BALANCE, ok.data(), uint32_t(ok.size())), 0u);  // not a batch
  std::vector<uint8_t> short_count = batch_reply(5, {7, 7});  // promises more items than it holds
  server_observe_response(s, MSG_TRANSFER_BATCH, short_count.data(), uint32_t(short_count.size()), 30000000001ULL);
  uint8_t err[CONN_REPLY_BUF];
  uint32_t n = resp_error(err, 99, "x");
  server_observe_response(s, MSG_RESERVE_BATCH, err, n, 5000);
  server_observe_response(s, MSG_RESERVE_BATCH, err, 26, 5000);  // too short to carry its status
  ServerMetrics m;
  server_get_metrics(s, &m);
  EXPECT_EQ(class_status(m, 0, 0), 2u);  // one item, plus the malformed reply counted once
  EXPECT_EQ(class_status(m, 0, 1), 1u);
  EXPECT_EQ(class_status(m, 0, 15), 1u);
  EXPECT_EQ(class_status(m, 0, 7), 0u);
  EXPECT_EQ(class_status(m, 2, 49), 1u);  // 99 capped
  EXPECT_EQ(class_status(m, 2, 0), 1u);
  EXPECT_EQ(m.v[SM_CLASS_HIST + 0], 1u);   // 1,000 ns lands in the first bucket
  EXPECT_EQ(m.v[SM_CLASS_HIST + 19], 1u);  // nothing else up to 30 s
  EXPECT_EQ(m.v[SM_CLASS_HIST + 20], 2u);  // 30,000,000,001 ns is unbounded
  EXPECT_EQ(m.v[SM_CLASS_COUNT + 2], 2u);
  EXPECT_EQ(m.v[SM_E2E_COUNT], 4u);
  EXPECT_EQ(m.v[SM_E2E_HIST + 1], 3u);  // cumulative over every class
  server_free(s);
}

TEST(ServerAudit, StrictFailClosedReplacesTheReplyThenRefusesBeforeDispatch) {
  EngineUnderTest t;
  applytest::LogCapture log;
  LedgerEngine* e = t.e();
  e->config.audit_log_enabled = 1;  // the log is closed: every append fails
  uint8_t reply[CONN_REPLY_BUF];
  uint32_t len = resp_error(reply, ERR_CONFIG, "unknown msg_type");
  conn_finish_request(e, nullptr, "", "127.0.0.1:9", LEDGER_ROLE_READ_ONLY, MSG_PING, nullptr, 0, reply, &len,
                      ledger_mono_ns(), nullptr);
  EXPECT_EQ(get_u32le(reply + WIRE_HEADER_SIZE), uint32_t(ERR_CONFIG));  // not strict: unchanged
  EXPECT_EQ(e->audit_failure_latch.load(), 1);
  e->audit_failure_latch.store(0);
  e->config.audit_log_strict_fail_closed = 1;
  ServerUnderTest s(e, SERVER_MODE_CLIENT);
  Client c(s.port());
  servertest::Reply r = c.request(MSG_PING);
  EXPECT_EQ(r.status, uint32_t(ERR_DISK_WRITE));
  EXPECT_EQ(r.text, "audit log unavailable");
  r = c.request(MSG_PING);  // refused at the gate now
  EXPECT_EQ(r.text, "audit log unavailable");
  int warned = 0;
  for (const auto& line : applytest::LogCapture::lines())
    warned += line.event == "audit_append_failed" &&
              line.message.rfind("audit_log_append failed for principal=(anonymous) op=0x09 result=", 0) == 0;
  EXPECT_GE(warned, 2);
  e->config.audit_log_enabled = 0;
}

TEST(ServerReplies, SnapshotReplyLayout) {
  uint8_t reply[CONN_REPLY_BUF];
  ASSERT_EQ(resp_snapshot(reply, nullptr, 7, 99, 4096, 1, 4), 184u);
  WireHeader h;
  wire_header_decode(reply, &h);
  EXPECT_EQ(h.msg_type, MSG_REPLY_INSTALL_SNAPSHOT);
  EXPECT_EQ(h.payload_len, 160u);
  EXPECT_EQ(wire_crc32(reply, reply + 24, 160), h.crc);
  EXPECT_EQ(get_u64le(reply + 24), 7u);
  EXPECT_EQ(get_u64le(reply + 32), 99u);
  EXPECT_EQ(get_u64le(reply + 40), 4096u);
  EXPECT_EQ(reply[48], 1);
  EXPECT_EQ(reply[49], 4);
  EXPECT_EQ(reply[50], 255);  // chain mode unknown without an engine
  uint32_t n = resp_query_refusal(reply, nullptr, ERR_QUERY_UNAVAILABLE, 5, -1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 28, n - 28), ledger_status_str(ERR_QUERY_UNAVAILABLE));
}

}  // namespace
