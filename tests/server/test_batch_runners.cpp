// The leader batch runners and the dispatch's batch write over a real engine: groups split into engine calls of at
// most 1024 items, malformed and foreign members answered alone, a member whose reply cannot fit refused before
// its items run, and the settle step that never lets an unwritten status reach a client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ledger_engine_start.h"
#include "engine/transfer_test_support.h"
#include "node/ledger_engine_start.h"
#include "server/ledger_batch_runners.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"
#include "support/apply_test_support.h"

namespace {

using xfertest::TransferEngine;

// Debits in transfer_payload use ids 1 to 32 and credits 33 to 64, so a smaller value would leave
// some transfers without an account.
constexpr uint64_t ACCOUNTS = 64;

struct Started {
  TransferEngine t;
  LedgerServer* server = nullptr;
  Started() : t(options()) {
    EXPECT_EQ(ledger_start(t.e()), 0);
    for (uint64_t id = 1; id <= ACCOUNTS; id++)
      t.account(id);
    server = server_create_mode(t.e(), 0, SERVER_MODE_CLIENT);
  }
  // The body runs before the members are destroyed, so the server is freed while the engine in t
  // still exists.
  ~Started() { server_free(server); }
  // Static because the constructor calls it to initialize t, before the object is complete.
  static xfertest::EngineOptions options() {
    xfertest::EngineOptions o;
    o.wal_max_payload = 1 << 20;
    return o;
  }
  LedgerEngine* e() { return t.e(); }
};

// Transfers "<prefix>-0" .. of amount 1 from account 1 + i % 32 to 33 + i % 32.
std::vector<uint8_t> transfer_payload(const std::string& prefix, uint32_t n, uint32_t announce = 0) {
  std::vector<TransferRequest> reqs;
  // The account pair repeats after 32 items: i = 0 and i = 32 both move 1 from account 1 to 33,
  // and i = 31 moves 1 from 32 to 64. The balance checks below rely on this spread.
  for (uint32_t i = 0; i < n; i++)
    reqs.push_back(xfertest::req(prefix + "-" + std::to_string(i), 1 + i % 32, 33 + i % 32, 1));
  std::vector<uint8_t> out(4 + 128 * size_t(n));
  uint32_t len = 0;
  wire_encode_transfer_batch(reqs.data(), n, out.data(), uint32_t(out.size()), &len);
  EXPECT_EQ(len, out.size());
  // Only the count is overwritten, not the length: n = 2 with announce = 2000 gives 260 bytes that
  // claim 2000 items. Zero means keep the true count.
  if (announce != 0) put_u32le(out.data(), announce);
  return out;
}

// One queued request together with the buffers it points into. src and req hold raw addresses of
// this object's own header, payload, reply and src, so a copied or moved Member would still point
// at the old one; the group tests keep members behind unique_ptr for that reason.
struct Member {
  WireHeader header{};
  std::vector<uint8_t> payload;
  std::vector<uint8_t> reply;
  IngressSource src{};
  LeaderIngressRequest req{};
  Member(LedgerServer* s, uint8_t type, std::vector<uint8_t> p, uint32_t reply_cap = CONN_REPLY_BUF)
      : payload(std::move(p)), reply(reply_cap) {
    // The length comes from the payload member because the parameter p has already been moved
    // from.
    header = WireHeader{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(payload.size()), 0, 0, 0};
    src.server = s;
    src.engine = s->engine;
    src.header = &header;
    src.payload = payload.data();
    src.reply = reply.data();
    src.reply_cap = reply_cap;
    req.source = &src;
  }
  // The first word after the header is the status in an error reply but the item count in an OK
  // batch reply, so check ok() before trusting it.
  uint32_t status() const { return get_u32le(reply.data() + WIRE_HEADER_SIZE); }
  // Error text starts at 28, after the 24-byte header and the 4-byte status. Use it on error
  // replies only; a reply_len below 28 would make the subtraction invalid.
  std::string text() const { return std::string(reinterpret_cast<const char*>(reply.data()) + 28, src.reply_len - 28); }
  bool ok() const { return reply[5] == MSG_REPLY_OK; }
};

// Links members in vector order and leaves the last next null. Writing the bound as i + 1 < size()
// keeps an empty vector from wrapping around.
void chain(std::vector<std::unique_ptr<Member>>& members) {
  for (size_t i = 0; i + 1 < members.size(); i++)
    members[i]->req.next = &members[i + 1]->req;
}

std::vector<uint8_t> u32le_vec(uint32_t v) {
  std::vector<uint8_t> out(4);
  put_u32le(out.data(), v);
  return out;
}

int64_t net(LedgerEngine* e, uint64_t id) {
  AccountSnapshot s{};
  AccountKey k = enginetest::key_of(id, xfertest::LEDGER, xfertest::CURRENCY);
  EXPECT_EQ(engine_get_balance(e, &s, &k), OK);
  return s.posted;
}

// Sizes are chosen around the 1024 limit: 600 + 300 = 900 fits one call, while adding 200 would
// make 1100. The two bad members sit at the end of the same chain and must not disturb the good
// ones.
TEST(BatchRunners, AGroupIsServedInEngineCallsOfAtMost1024ItemsAndEveryMemberAnswered) {
  Started st;
  std::vector<std::unique_ptr<Member>> m;
  m.push_back(std::make_unique<Member>(st.server, MSG_TRANSFER_BATCH, transfer_payload("a", 600)));
  m.push_back(std::make_unique<Member>(st.server, MSG_TRANSFER_BATCH, transfer_payload("b", 300)));
  m.push_back(std::make_unique<Member>(st.server, MSG_TRANSFER_BATCH, transfer_payload("c", 200)));
  m.push_back(std::make_unique<Member>(st.server, MSG_TRANSFER_BATCH, transfer_payload("d", 2, 2000)));
  // The payload is a well-formed transfer batch; the message type alone makes this member foreign
  // to the group.
  m.push_back(std::make_unique<Member>(st.server, MSG_RESERVE_BATCH, transfer_payload("e", 1)));
  chain(m);
  server_run_leader_transfer_batch(&m[0]->req, uint32_t(m.size()));
  uint32_t counts[] = {600, 300, 200};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(m[i]->ok());
    // An item costs 100 reply bytes, a 4-byte status and a 96-byte result. The statuses come first
    // as one array and the results follow, so 600 items give 24 + 4 + 60000 = 60028 bytes.
    EXPECT_EQ(m[i]->src.reply_len, WIRE_HEADER_SIZE + 4 + 100 * counts[i]);
    EXPECT_EQ(m[i]->req.handled, 1);
    EXPECT_EQ(m[i]->src.completed, 1);
    for (uint32_t k = 0; k < counts[i]; k++)
      EXPECT_EQ(get_u32le(m[i]->reply.data() + 28 + 4 * k), uint32_t(OK)) << k;
  }
  // The first two fill one engine call (900 items); the third could not join it and ran in a second call.
  uint64_t seq_a = get_u64le(m[0]->reply.data() + 28 + 4 * 600 + 8);
  uint64_t seq_b = get_u64le(m[1]->reply.data() + 28 + 4 * 300 + 8);
  uint64_t seq_c = get_u64le(m[2]->reply.data() + 28 + 4 * 200 + 8);
  // An equal sequence number in the first results shows that both members were answered from the
  // same engine call.
  EXPECT_EQ(seq_a, seq_b);
  EXPECT_GT(seq_c, seq_b);
  EXPECT_EQ(m[3]->status(), uint32_t(ERR_WIRE_PARSE));
  EXPECT_EQ(m[3]->text(), "invalid batch payload");
  EXPECT_EQ(m[4]->status(), uint32_t(ERR_WIRE_PARSE));
  EXPECT_EQ(m[4]->text(), "invalid transfer batch item");
  EXPECT_EQ(m[4]->req.handled, 1);
  ServerMetrics metrics;
  server_get_metrics(st.server, &metrics);
  // The counter follows members, not engine calls, of which there were two.
  EXPECT_EQ(metrics.v[SM_MSG_DISPATCH + 2], 3u);     // transfer_batch dispatches counted by the runner
  EXPECT_EQ(net(st.e(), 33), int64_t(19 + 10 + 7));  // 600, 300, 200 items spread over 32 accounts
}

// A member whose reply cannot fit is refused before the engine sees it: no money moves, and the same transfers
// sent again later are executed as new.
TEST(BatchRunners, AMemberThatCannotHoldItsReplyIsRefusedBeforeItsItemsRun) {
  Started st;
  std::vector<std::unique_ptr<Member>> m;
  // Twenty items need 28 + 20 * 100 = 2028 bytes, about twice the 1024 given here.
  m.push_back(std::make_unique<Member>(st.server, MSG_TRANSFER_BATCH, transfer_payload("small", 20), 1024));
  m.push_back(std::make_unique<Member>(st.server, MSG_TRANSFER_BATCH, transfer_payload("fits", 1)));
  chain(m);
  server_run_leader_transfer_batch(&m[0]->req, 2);
  EXPECT_EQ(m[0]->status(), uint32_t(ERR_CAPACITY));
  EXPECT_EQ(m[0]->text(), "batch response buffer too small");
  EXPECT_TRUE(m[1]->ok());
  EXPECT_EQ(net(st.e(), 34), 0);  // only "fits-0" (1 -> 33) moved money
  // "small-0" also credits account 33, so a balance of 2 would mean that the refused member had
  // run.
  EXPECT_EQ(net(st.e(), 33), 1);
  Member again(st.server, MSG_TRANSFER_BATCH, transfer_payload("small", 20));
  server_run_leader_transfer_batch(&again.req, 1);
  ASSERT_TRUE(again.ok());
  for (uint32_t k = 0; k < 20; k++)
    EXPECT_EQ(get_u32le(again.reply.data() + 28 + 4 * k), uint32_t(OK)) << k;
  // Of the twenty items only "small-1" credits account 34, so 1 means it ran exactly once.
  EXPECT_EQ(net(st.e(), 34), 1);
}

// Settling replaces only statuses that still hold the sentinel. They take the engine's own error
// when it is a real failure such as ERR_WAL_TIMEOUT, and ERR_QUORUM_TIMEOUT when the engine
// returned OK or 1. Statuses already written stay, even when the call as a whole failed.
TEST(BatchRunners, SettleAnswersWhatTheEngineLeftUnwritten) {
  applytest::LogCapture log;
  struct Case {
    uint32_t engine_status;
    std::vector<uint32_t> before, after;
    uint32_t replaced;
  } cases[] = {
      {ERR_WAL_TIMEOUT, {SERVER_BATCH_SENTINEL, SERVER_BATCH_SENTINEL}, {ERR_WAL_TIMEOUT, ERR_WAL_TIMEOUT}, 2},
      {OK, {0, SERVER_BATCH_SENTINEL, 5, SERVER_BATCH_SENTINEL}, {0, ERR_QUORUM_TIMEOUT, 5, ERR_QUORUM_TIMEOUT}, 2},
      {1, {SERVER_BATCH_SENTINEL}, {ERR_QUORUM_TIMEOUT}, 1},
      {ERR_CAPACITY, {0, 1}, {0, 1}, 0},
  };
  for (const Case& k : cases) {
    std::vector<uint32_t> s = k.before;
    EXPECT_EQ(server_batch_settle(MSG_TRANSFER_BATCH, k.engine_status, s.data(), uint32_t(s.size())), k.replaced);
    EXPECT_EQ(s, k.after);
  }
  auto lines = log.of("batch_item_unanswered");
  // The last case replaces nothing and therefore logs nothing, which leaves three lines for four
  // cases.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].message,
            "[server] msg_type=21: the engine returned OK without answering 2 of 4 item(s); answering them "
            "ERR_QUORUM_TIMEOUT rather than reading unwritten statuses\n");
  uint32_t statuses[3] = {1, 2, 3};
  uint8_t results[3 * 8];
  // A non-zero fill makes sure that the zeros checked below were written by the prefill.
  memset(results, 0xAB, sizeof(results));
  server_batch_prefill(statuses, results, 8, 3);
  for (uint32_t st : statuses)
    EXPECT_EQ(st, SERVER_BATCH_SENTINEL);
  for (uint8_t b : results)
    EXPECT_EQ(b, 0);
}

TEST(BatchRunners, DispatchBatchWriteDecodesRunsAndAnswers) {
  Started st;
  uint8_t reply[CONN_REPLY_BUF];
  auto run = [&](uint8_t type, const std::vector<uint8_t>& payload) {
    WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(payload.size()), 0, 0, 0};
    return server_dispatch_batch_write(st.e(), &h, payload.data(), reply);
  };
  // Both counts lie just outside 1 to 1024. Zero is refused although bytes for three ids follow
  // it.
  for (uint32_t count : {0u, 1025u}) {
    std::vector<uint8_t> p = u32le_vec(count);
    p.resize(4 + 32 * 3);
    uint32_t n = run(MSG_COMMIT_BATCH, p);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 28, n - 28), "invalid batch payload") << count;
  }
  std::vector<uint8_t> ids = u32le_vec(3);
  ids.resize(4 + 32 * 3 + 17, 0x5A);  // three unknown reservations, then trailing bytes
  uint32_t n = run(MSG_COMMIT_BATCH, ids);
  // The reply type is OK even though no item succeeded; failures of single items appear only in
  // their statuses.
  ASSERT_EQ(reply[5], MSG_REPLY_OK);
  EXPECT_EQ(n, WIRE_HEADER_SIZE + 4 + 3 * 100);
  for (uint32_t k = 0; k < 3; k++)
    EXPECT_EQ(get_u32le(reply + 28 + 4 * k), uint32_t(ERR_NOT_FOUND));
  n = run(MSG_TRANSFER_BATCH, transfer_payload("x", 2));
  ASSERT_EQ(reply[5], MSG_REPLY_OK);
  EXPECT_EQ(get_u32le(reply + 24), 2u);
  EXPECT_EQ(get_u32le(reply + 28), uint32_t(OK));
  // The offset skips the 24-byte header, the 4-byte count and two 4-byte statuses, then goes 0x28
  // into the first result.
  EXPECT_EQ(int64_t(get_u64le(reply + 24 + 4 + 8 + 0x28)), 1);  // first result: credit account's posted balance
}

// The acknowledgement probes log nothing unless armed; armed, the liveness line marks every tiered transfer run.
TEST(BatchRunners, AcknowledgementProbesAreSilentUnlessArmed) {
  Started st;
  applytest::LogCapture log;
  auto tiered_run = [&] {
    std::vector<uint8_t> p(4 + 160, 0);
    put_u32le(p.data(), 1);
    p[4] = 1;
    p[5] = 'q';
    Member m(st.server, MSG_TIERED_TRANSFER_BATCH, p);
    server_run_leader_tiered_transfer_batch(&m.req, 1);
    EXPECT_TRUE(m.ok());
  };
  unsetenv("OBRIDB_ACK_PROBE_LIVENESS");
  unsetenv("OBRIDB_ASSERT_ACK_DURABILITY");
  // A reset follows each change of the variables and precedes the next run, so state kept from an
  // earlier run cannot decide this one.
  server_ack_probe_test_reset();
  tiered_run();
  EXPECT_TRUE(log.of("ack_probe_armed").empty());
  setenv("OBRIDB_ACK_PROBE_LIVENESS", "1", 1);
  server_ack_probe_test_reset();
  tiered_run();
  tiered_run();
  auto lines = log.of("ack_probe_armed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[P0-A] tiered batch ack path reached (leader ingress runner)\n");
  unsetenv("OBRIDB_ACK_PROBE_LIVENESS");
  setenv("OBRIDB_ASSERT_ACK_DURABILITY", "1", 1);
  server_ack_probe_test_reset();
  tiered_run();  // the ownership probe arms at its first tiered reply
  lines = log.of("ack_probe_armed");
  // The capture keeps accumulating: two liveness lines from before plus one from the ownership
  // probe. Liveness was unset first so that it adds none here.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 is a prefix test, which leaves the owner value at the end of the line
  // unchecked.
  EXPECT_EQ(lines[2].message.rfind("[P0-A] ownership probe ARMED (first ack seen: offset=0 count=1 owner=", 0), 0u);
  EXPECT_TRUE(log.of("ack_no_seq").empty());  // a refused item is no acknowledgement
  unsetenv("OBRIDB_ASSERT_ACK_DURABILITY");
  server_ack_probe_test_reset();
}

}  // namespace
