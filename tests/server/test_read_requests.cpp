// Read and status requests: each handler against an engine holding posted, two-phase and rejected transfers
// (payload checks, texts, limits, refusals, the status, version and digest replies), then end to end on loopback:
// every list and search paged over the client and query ports with the returned cursors matches a brute-force
// answer, pages stay well-formed and advancing while a writer runs, the query port refuses writes, and a node
// whose writes would be refused (halted, WAL latched, disk reserve reached) answers not ready with its reason.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_account_snapshot.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_role.h"
#include "query/ledger_query_api.h"
#include "query/query_read_test_support.h"
#include "server/ledger_digest_cut.h"
#include "server/ledger_read_requests.h"
#include "server/ledger_wire_payload.h"
#include "server/server_test_support.h"
#include "support/cluster_role.h"
#include "wal/wal.h"

namespace {

using readtest::key_of;
using readtest::RowKey;
using xfertest::CURRENCY;
using xfertest::LEDGER;
using xfertest::put_account_id;

// Peers in the clustered tests have id 2, so a leader_id of 7 can only mean this node names
// itself. The same id is expected in the version text and in the digest reply.
constexpr uint32_t NODE_ID = 7;
// The reply checks multiply these sizes by the returned count, so a record type that changes size
// moves the expected page lengths with it.
constexpr size_t TXN = sizeof(TxnSegmentRecord);
constexpr size_t ACCT = sizeof(AccountRecord);
constexpr size_t EVENT = sizeof(AccountHistoryEvent);

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
void u32_at(std::vector<uint8_t>& p, size_t off, uint32_t v) { put_u32le(p.data() + off, v); }
void u64_at(std::vector<uint8_t>& p, size_t off, uint64_t v) { put_u64le(p.data() + off, v); }

// The key is built by reading back the 16 bytes that put_account_id writes, as two little-endian
// halves. Keys made here therefore agree byte for byte with the ids the helpers place in requests
// and records.
AccountKey account_key(uint64_t id, uint32_t currency = CURRENCY) {
  uint8_t raw[16];
  put_account_id(raw, id);
  return AccountKey{get_u64le(raw), get_u64le(raw + 8), LEDGER, currency};
}

// A payload that starts with the 32-byte account key and is size bytes long.
std::vector<uint8_t> keyed(uint64_t id, size_t size, uint32_t currency = CURRENCY) {
  // size must be at least 32, because the key encoder writes 32 bytes whatever the vector holds.
  // Bytes behind the key stay zero until the caller fills them.
  std::vector<uint8_t> p = zeros(size);
  wire_account_key_encode(p.data(), account_key(id, currency));
  return p;
}

// The two halves of the cursor do not lie side by side: after_seq is at 0, the limit at 8 and
// after_index at 12. The same 16 bytes serve the transfer, pending and rejected lists.
std::vector<uint8_t> list_req(uint64_t after_seq, uint32_t limit, uint32_t after_index) {
  std::vector<uint8_t> p = zeros(16);
  u64_at(p, 0, after_seq);
  u32_at(p, 8, limit);
  u32_at(p, 12, after_index);
  return p;
}

// Same cursor and limit layout as list_req, moved behind the 32-byte account key: 32 + 0, 32 + 8
// and 32 + 12.
std::vector<uint8_t> history_req(uint64_t id, uint64_t after_seq, uint32_t limit, uint32_t after_index) {
  std::vector<uint8_t> p = keyed(id, 48);
  u64_at(p, 32, after_seq);
  u32_at(p, 40, limit);
  u32_at(p, 44, after_index);
  return p;
}

// A search_transfers request with every filter at "any".
std::vector<uint8_t> search_req(uint64_t after_seq, uint32_t limit, uint32_t after_index) {
  // after_seq opens the request but after_index closes it at 104, so a caller that pages must
  // patch both places. The account id at 48 and the transaction id length at 67 stay zero, which
  // means no filter for either; for the numeric filters all ones means "any", since zero could be
  // a real value.
  std::vector<uint8_t> p = zeros(112);
  u64_at(p, 0, after_seq);
  u32_at(p, 24, limit);
  for (size_t off : {28, 32, 36, 40})
    u32_at(p, off, 0xFFFFFFFFu);
  // The phase filter is one byte wide, so its "any" is 0xFF and not the 32-bit form used above.
  p[64] = 0xFF;
  u32_at(p, 104, after_index);
  return p;
}

// Offset and limit sit at 0 and 4, as in the 8-byte list_accounts request, which lets the
// end-to-end test patch either request with the same code. The two 16-bit flag words at 18 and 20
// stay zero here and so filter nothing.
std::vector<uint8_t> search_accounts_req(uint32_t offset, uint32_t limit, uint8_t include_closed) {
  std::vector<uint8_t> p = zeros(32);
  u32_at(p, 0, offset);
  u32_at(p, 4, limit);
  u32_at(p, 8, 0xFFFFFFFFu);
  u32_at(p, 12, 0xFFFFFFFFu);
  put_u16le(p.data() + 16, 0xFFFF);
  p[22] = include_closed;
  return p;
}

// Flag values 1 and 3 are used as valid requests below and 4 as a refused one. Bytes 20 to 31 are
// left zero, and the payload test shows that a set byte 31 is refused.
std::vector<uint8_t> digest_req(uint64_t seq, uint32_t flags) {
  std::vector<uint8_t> p = zeros(32);
  u64_at(p, 0, seq);
  u32_at(p, 8, 10);
  u32_at(p, 12, flags);
  u32_at(p, 16, 10);
  return p;
}

using servertest::Reply;

// Calls the handler directly and checks the frame it wrote.
Reply call(LedgerEngine* engine, uint8_t type, const std::vector<uint8_t>& payload) {
  // A type the handler does not claim would not reach it through a server, so the claim is checked
  // on each direct call as well as the answer.
  EXPECT_TRUE(server_read_request_handles(type));
  return servertest::call_handler(server_handle_read_request, engine, type, payload);
}

// The records of a count-prefixed page, checked to be exactly 4 + count x 384 bytes.
std::vector<TxnSegmentRecord> txn_rows(const Reply& r) {
  // Any reply that is not a well-formed page yields an empty vector along with a recorded test
  // failure. page_all treats an empty page as the end, so a bad reply stops the paging and does
  // not loop.
  std::vector<TxnSegmentRecord> out;
  EXPECT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
  if (r.type != MSG_REPLY_OK || r.payload.size() < 4) return out;
  uint32_t n = get_u32le(r.payload.data());
  EXPECT_EQ(r.payload.size(), 4 + n * TXN);
  // The count comes from the reply itself, so the copy loop runs only after the payload length has
  // been proven to match it. Otherwise a wrong count would make the memcpy read past the payload.
  if (r.payload.size() != 4 + n * TXN) return out;
  out.resize(n);
  for (uint32_t i = 0; i < n; i++)
    memcpy(out[i].bytes, r.payload.data() + 4 + i * TXN, TXN);
  return out;
}

// An account belongs to a record on either side, so both the debit and the credit id are compared.
// This is the plain scan's counterpart of a history read or an account filter.
bool touches(const TxnSegmentRecord& r, uint64_t id) {
  uint8_t raw[16];
  put_account_id(raw, id);
  return memcmp(r.bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID, raw, 16) == 0 ||
         memcmp(r.bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, raw, 16) == 0;
}

// Every visible committed record that keep accepts, by (batch_seq, index), once the emitter wrote them all.
template <typename Keep>
std::vector<RowKey> brute(LedgerEngine* e, Keep keep) {
  engine_query_emit_drain(e);
  std::vector<RowKey> out;
  readtest::for_each_visible_record(e, [&](const TxnSegmentRecord& r, uint64_t, uint32_t) {
    if (keep(r)) out.push_back(key_of(r));
  });
  // Paged reads are expected in cursor order, so the scan's rows are sorted by the same key. The
  // comparison then does not depend on the order in which segments are visited.
  std::sort(out.begin(), out.end());
  return out;
}

// Pages a (batch_seq, index) cursor read to its end: each page well-formed, within the limit and strictly after the
// cursor; request(after_seq, after_index) sends one page request.
std::vector<RowKey> page_all(uint32_t limit, const std::function<Reply(uint64_t, uint32_t)>& request) {
  // The page size the server is expected to apply: 0 asks for the default of 100, and larger
  // requests are cut to 256. So 0 gives 100, 1 gives 1 and 1000 gives 256.
  uint32_t effective = limit == 0 ? 100 : std::min(limit, 256u);
  std::vector<RowKey> rows;
  // The cursor is exclusive and starts at (0, 0), so the first page holds the first record after
  // that pair.
  uint64_t after_seq = 0;
  uint32_t after_index = 0;
  // The bound turns a cursor that never reaches the end into a failure and not a hang. At limit 1
  // each record costs a page, and the largest data set read that way here has a few hundred
  // records, well under 5000.
  for (int guard = 0; guard < 5000; guard++) {
    std::vector<TxnSegmentRecord> page = txn_rows(request(after_seq, after_index));
    EXPECT_LE(page.size(), effective);
    // Only an empty page ends the read. A page shorter than the limit is not taken as the end, so
    // the last request always asks past the final row.
    if (page.empty()) return rows;
    for (const TxnSegmentRecord& r : page) {
      uint64_t seq = txn_record_batch_seq(&r);
      uint32_t index = txn_record_item_index(&r);
      // The cursor moves with each row, so this checks the order inside a page as well as across
      // the page boundary. A row equal to the cursor fails too, which catches a row repeated at
      // the start of the next page.
      EXPECT_TRUE(seq > after_seq || (seq == after_seq && index > after_index)) << "cursor went back";
      after_seq = seq;
      after_index = index;
      rows.push_back(key_of(r));
    }
  }
  ADD_FAILURE() << "paging did not end";
  return rows;
}

// ---------------------------------------------------------------------------------------------------------------
// Handler level: an engine with 600 transfers (half of them credit account 1, some debits of account 11 refused by
// its limit), 30 reservations of which 10 committed, 10 rolled back and 10 open, and a closed account 12.

struct Loaded {
  // The engine is built by a member initializer, before the constructor body runs, so its options
  // must come from a static function that needs no finished object.
  xfertest::TransferEngine f{options()};
  std::vector<std::string> open_holds;  // transfer ids of the open reservations
  static xfertest::EngineOptions options() {
    xfertest::EngineOptions o;
    o.tweak = [](NodeConfig* c) { c->node_id = NODE_ID; };
    return o;
  }
  Loaded() {
    // Ten open accounts, then the limited account 11 and the closed account 12. The account tests
    // count on this: 12 in total, 11 when closed ones are left out.
    for (uint64_t id = 1; id <= 10; id++)
      f.account(id);
    f.account(11, -50);
    f.account(12, INT64_MIN / 2, INT64_MAX / 2, ACCOUNT_FLAG_CLOSED);
    std::vector<TransferResult> results(30);
    std::vector<uint32_t> statuses(30);
    // Debits go to accounts 2 to 11 and even j credits account 1, giving it 300 records, more than
    // a page of 256 can hold. Account 11 is debited when j % 10 is 9, sixty times by 7, and is
    // never credited: seven debits reach -49, and an eighth would reach -56, past its limit of
    // -50. Odd j never pairs an account with itself: j = 7 debits 9 and credits 2 + 10 % 10 = 2.
    for (uint32_t i = 0; i < 600; i += 30) {
      std::vector<TransferRequest> reqs;
      for (uint32_t j = i; j < i + 30; j++)
        reqs.push_back(xfertest::req("p-" + std::to_string(j), 2 + j % 10, j % 2 == 0 ? 1 : 2 + (j + 3) % 10, 7));
      engine_transfer_batch(e(), reqs.data(), 30, results.data(), statuses.data());
    }
    for (int i = 0; i < 30; i++) {
      TransferRequest q = xfertest::req("h-" + std::to_string(i), 3, 4, 5);
      TransferResult r{}, done{};
      EXPECT_EQ(engine_reserve(e(), &q, &r), OK);
      // i % 3 splits the thirty reservations evenly into committed, rolled back and open. The
      // identity returned by the reserve is what the later commit or rollback is addressed by, so
      // it must be read from r and not from the request.
      if (i % 3 == 0) {
        EXPECT_EQ(engine_commit(e(), &done, r.identity), OK);
      } else if (i % 3 == 1) {
        EXPECT_EQ(engine_rollback(e(), &done, r.identity), OK);
      } else {
        // The identity is raw binary, so the length of 32 is given explicitly; building the string
        // from a pointer alone would stop at the first zero byte.
        open_holds.emplace_back(reinterpret_cast<const char*>(r.identity), 32);
      }
    }
  }
  LedgerEngine* e() { return f.e(); }
};

TEST(ReadRequests, PayloadLengthsReservedFieldsAndFilterChecks) {
  Loaded l;
  // Each request from here to digest_reserved is valid except for one field, so a refusal can only
  // come from that field. For the account key, bytes 8, 12 and 15 are tried across the requests,
  // which covers both ends of the reserved range between the currency and the id.
  std::vector<uint8_t> reserved_key = keyed(1, 32);
  reserved_key[8] = 1;
  std::vector<uint8_t> reserved_history = history_req(1, 0, 5, 0);
  reserved_history[15] = 1;
  std::vector<uint8_t> reserved_events = keyed(1, 48);
  reserved_events[12] = 1;
  std::vector<uint8_t> balances_reserved = keyed(1, 32);
  balances_reserved[15] = 1;
  // The account filter counts as set when any byte of the id is nonzero. This request sets its
  // first byte (48) and leaves the ledger at "any"; the next sets its last byte (63) and leaves
  // the currency at "any". Either missing part must be refused.
  std::vector<uint8_t> account_any_ledger = search_req(0, 5, 0);
  account_any_ledger[48] = 1;
  u32_at(account_any_ledger, 32, CURRENCY);
  std::vector<uint8_t> account_any_currency = search_req(0, 5, 0);
  account_any_currency[63] = 1;
  u32_at(account_any_currency, 28, LEDGER);
  std::vector<uint8_t> long_txn_id = search_req(0, 5, 0);
  // The text of the transaction id fills bytes 68 to 103, in front of after_index at 104, so 36
  // bytes fit and 37 is the first length that does not.
  long_txn_id[67] = 37;
  std::vector<uint8_t> digest_reserved = digest_req(5, 0);
  digest_reserved[31] = 1;
  const std::string account_text = "account_id filter requires a ledger_id and a currency";
  const std::string digest_text = "digest-at-cut: seq must be > 0 and reserved fields/flags zero";
  // Lengths are chosen next to the accepted ones. A balance request may have 32 or 40 bytes, so 31
  // and 36 fail; a history request may have 48 or 56, so 47, 52 and 57 fail. The text is compared
  // as well as the status, because many cases share ERR_WIRE_PARSE and only the text tells which
  // check refused.
  struct Case {
    uint8_t id;
    std::vector<uint8_t> payload;
    uint32_t status;
    std::string text;
  } cases[] = {
      {MSG_GET_BALANCE, keyed(1, 36), ERR_WIRE_PARSE, "bad payload length"},
      {MSG_GET_BALANCE, zeros(31), ERR_WIRE_PARSE, "bad payload length"},
      {MSG_GET_BALANCE, {}, ERR_WIRE_PARSE, "bad payload length"},
      {MSG_GET_BALANCE, reserved_key, ERR_WIRE_PARSE, "account key reserved field not zero"},
      {MSG_GET_TRANSACTION, zeros(31), ERR_WIRE_PARSE, "short payload"},
      {MSG_GET_HISTORY, zeros(47), ERR_WIRE_PARSE, "short payload"},
      {MSG_GET_HISTORY, zeros(52), ERR_WIRE_PARSE, "short payload"},
      {MSG_GET_HISTORY, zeros(57), ERR_WIRE_PARSE, "short payload"},
      {MSG_GET_HISTORY, reserved_history, ERR_WIRE_PARSE, "account key reserved field not zero"},
      {MSG_LIST_ACCOUNTS, zeros(7), ERR_WIRE_PARSE, "short payload"},
      {MSG_LIST_TRANSFERS, zeros(15), ERR_WIRE_PARSE, "short payload"},
      {MSG_LIST_PENDING, zeros(15), ERR_WIRE_PARSE, "short payload"},
      {MSG_LIST_REJECTED, {}, ERR_WIRE_PARSE, "short payload"},
      {MSG_SEARCH_ACCOUNTS, zeros(31), ERR_WIRE_PARSE, "short payload"},
      {MSG_SEARCH_TRANSFERS, zeros(111), ERR_WIRE_PARSE, "short payload"},
      {MSG_SEARCH_TRANSFERS, account_any_ledger, ERR_WIRE_PARSE, account_text},
      {MSG_SEARCH_TRANSFERS, account_any_currency, ERR_WIRE_PARSE, account_text},
      {MSG_SEARCH_TRANSFERS, long_txn_id, ERR_INVALID_TXN_ID, "txn_id too long"},
      {MSG_GET_ACCOUNT_HISTORY, keyed(1, 47), ERR_WIRE_PARSE, "bad payload length"},
      {MSG_GET_ACCOUNT_HISTORY, keyed(1, 56), ERR_WIRE_PARSE, "bad payload length"},
      {MSG_GET_ACCOUNT_HISTORY, reserved_events, ERR_WIRE_PARSE, "account key reserved field not zero"},
      {MSG_LIST_ACCOUNT_BALANCES, zeros(33), ERR_WIRE_PARSE, "bad payload length"},
      {MSG_LIST_ACCOUNT_BALANCES, balances_reserved, ERR_WIRE_PARSE, "reserved field not zero"},
      {MSG_DIGEST_AT_CUT, zeros(31), ERR_WIRE_PARSE, "digest-at-cut: bad request size"},
      {MSG_DIGEST_AT_CUT, zeros(40), ERR_WIRE_PARSE, "digest-at-cut: bad request size"},
      {MSG_DIGEST_AT_CUT, digest_req(0, 0), ERR_WIRE_PARSE, digest_text},
      {MSG_DIGEST_AT_CUT, digest_req(5, 4), ERR_WIRE_PARSE, digest_text},
      {MSG_DIGEST_AT_CUT, digest_reserved, ERR_WIRE_PARSE, digest_text},
  };
  for (const Case& k : cases) {
    Reply r = call(l.e(), k.id, k.payload);
    EXPECT_EQ(r.type, MSG_REPLY_ERROR) << unsigned(k.id) << " size " << k.payload.size();
    EXPECT_EQ(r.status, k.status) << unsigned(k.id) << " size " << k.payload.size();
    EXPECT_EQ(r.text, k.text) << unsigned(k.id) << " size " << k.payload.size();
  }
  // Claiming is tested in the negative too: a write type or a ping must be left for another
  // handler, or it would be answered as a read.
  EXPECT_FALSE(server_read_request_handles(MSG_PING));
  EXPECT_FALSE(server_read_request_handles(MSG_TRANSFER_BATCH));
}

TEST(ReadRequests, BalanceAndAccountBalances) {
  Loaded l;
  // Account 11 has figures worth comparing: seven posted debits of 7 leave it at -49, just above
  // its limit of -50.
  AccountKey k = account_key(11);
  AccountSnapshot want{};
  ASSERT_EQ(engine_get_balance(l.e(), &want, &k), OK);
  Reply plain = call(l.e(), MSG_GET_BALANCE, keyed(11, 32));
  ASSERT_EQ(plain.type, MSG_REPLY_OK);
  ASSERT_EQ(plain.payload.size(), 48u);
  std::vector<uint8_t> routed = keyed(11, 40);
  u64_at(routed, 32, 123456);  // the client's minimum batch seq, not read here
  // The 40-byte form must give the same bytes as the 32-byte one, so the eight extra bytes may
  // change neither the figures nor the status.
  EXPECT_EQ(call(l.e(), MSG_GET_BALANCE, routed).payload, plain.payload);
  const uint8_t* p = plain.payload.data();
  EXPECT_EQ(get_u64le(p + 0), want.credits_posted);
  EXPECT_EQ(get_u64le(p + 8), want.debits_posted);
  EXPECT_EQ(get_u64le(p + 16), want.credits_pending);
  EXPECT_EQ(get_u64le(p + 24), want.debits_pending);
  EXPECT_EQ(int64_t(get_u64le(p + 32)), want.posted);
  EXPECT_EQ(int64_t(get_u64le(p + 40)), want.available);
  EXPECT_GE(want.posted, -50);
  // An account that does not exist is an error here, while the account balances request further
  // down answers it with an empty list.
  Reply unknown = call(l.e(), MSG_GET_BALANCE, keyed(99, 32));
  EXPECT_EQ(unknown.status, uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(unknown.text, ledger_status_str(ERR_NOT_FOUND));

  // Account 5's one currency on ledger 1: its row carries the record's key fields and snapshot figures.
  std::vector<uint8_t> req = zeros(32);
  // This request names a ledger and an account id but no currency, as the reply has one row for
  // each currency. The id sits at 16, behind a reserved stretch, so the whole key cannot be reused
  // as it is.
  u32_at(req, 0, LEDGER);
  put_account_id(req.data() + 16, 5);
  Reply rows = call(l.e(), MSG_LIST_ACCOUNT_BALANCES, req);
  ASSERT_EQ(rows.type, MSG_REPLY_OK);
  // An 8-byte header whose first word is the row count, then 64 bytes per row: 16 bytes of key
  // fields, tier and flags followed by the same six figures as a balance reply.
  ASSERT_EQ(rows.payload.size(), 8u + 64);
  EXPECT_EQ(get_u32le(rows.payload.data()), 1u);
  EXPECT_EQ(get_u32le(rows.payload.data() + 4), 0u);
  const uint8_t* row = rows.payload.data() + 8;
  AccountRecord rec = l.f.record(5);
  EXPECT_EQ(get_u32le(row), LEDGER);
  EXPECT_EQ(get_u32le(row + 4), CURRENCY);
  EXPECT_EQ(get_u16le(row + 8), acct_get_u16(&rec, AccountRecord::TIER));
  EXPECT_EQ(get_u16le(row + 10), acct_get_u16(&rec, AccountRecord::FLAGS));
  EXPECT_EQ(get_u32le(row + 12), 0u);
  AccountKey key5 = account_key(5);
  AccountSnapshot s{};
  ASSERT_EQ(engine_get_balance(l.e(), &s, &key5), OK);
  // Without this a row of zeros could match a snapshot of zeros. Account 5 is debited when j % 10
  // is 3, which is sixty times by 7.
  EXPECT_NE(s.debits_posted, 0u);
  uint8_t expect[48];
  put_u64le(expect, s.credits_posted);
  put_u64le(expect + 8, s.debits_posted);
  put_u64le(expect + 16, s.credits_pending);
  put_u64le(expect + 24, s.debits_pending);
  put_u64le(expect + 32, uint64_t(s.posted));
  put_u64le(expect + 40, uint64_t(s.available));
  EXPECT_EQ(memcmp(row + 16, expect, 48), 0);
  put_account_id(req.data() + 16, 99);
  EXPECT_EQ(call(l.e(), MSG_LIST_ACCOUNT_BALANCES, req).payload, servertest::u32s({0, 0}));

  l.e()->halted.store(1);
  // req still names account 99, which gave an empty list a moment ago. Getting ERR_CORRUPTION for
  // it now shows that the halt is judged before the lookup result.
  for (uint8_t id : {MSG_GET_BALANCE, MSG_LIST_ACCOUNT_BALANCES}) {
    Reply halted = call(l.e(), id, id == MSG_GET_BALANCE ? keyed(11, 32) : req);
    EXPECT_EQ(halted.status, uint32_t(ERR_CORRUPTION)) << unsigned(id);
    EXPECT_EQ(halted.text, ledger_status_str(ERR_CORRUPTION));
  }
  l.e()->halted.store(0);
}

TEST(ReadRequests, TransactionFoundUnknownAndUnvouched) {
  Loaded l;
  // Each record is kept with its segment and slot, because the hidden entry made further down must
  // point at the record's place and not just at its id.
  std::vector<std::pair<TxnSegmentRecord, std::pair<uint64_t, uint32_t>>> all;
  readtest::for_each_visible_record(l.e(), [&](const TxnSegmentRecord& r, uint64_t segment, uint32_t slot) {
    all.push_back({r, {segment, slot}});
  });
  ASSERT_GT(all.size(), 600u);
  // The first 32 bytes of a record are its transfer id, so they can be sent as the request
  // unchanged.
  std::vector<uint8_t> req(all[10].first.bytes, all[10].first.bytes + 32);
  Reply found = call(l.e(), MSG_GET_TRANSACTION, req);
  ASSERT_EQ(found.type, MSG_REPLY_OK);
  ASSERT_EQ(found.payload.size(), TXN);
  EXPECT_EQ(memcmp(found.payload.data(), all[10].first.bytes, TXN), 0);
  req.resize(40, 0xAB);  // the routed form carries the minimum batch seq behind the id
  EXPECT_EQ(call(l.e(), MSG_GET_TRANSACTION, req).payload, found.payload);

  std::vector<uint8_t> never(32, 0x5A);
  // The not-found answer is tested with this latch set, whatever state the engine left it in. The
  // old value is put back so that the later cases run under the engine's own setting.
  uint8_t proven = l.e()->latches.dedup_coverage_ok.load();
  l.e()->latches.dedup_coverage_ok.store(1);
  Reply unknown = call(l.e(), MSG_GET_TRANSACTION, never);
  EXPECT_EQ(unknown.status, uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(unknown.text, ledger_status_str(ERR_NOT_FOUND));
  l.e()->latches.dedup_coverage_ok.store(proven);

  // Halted: unavailable, and no install refused to vouch, so the reply is the plain status name.
  l.e()->halted.store(1);
  Reply halted = call(l.e(), MSG_GET_TRANSACTION, std::vector<uint8_t>(all[10].first.bytes, all[10].first.bytes + 32));
  EXPECT_EQ(halted.status, uint32_t(ERR_QUERY_UNAVAILABLE));
  EXPECT_EQ(halted.text, ledger_status_str(ERR_QUERY_UNAVAILABLE));
  l.e()->halted.store(0);

  // The only record of a posted transfer hidden by an install: the reply says why and what will serve it.
  const TxnSegmentRecord& hidden = all[20].first;
  // The entry ties a place to one exact record: besides segment and slot it carries the record's
  // CRC, its batch seq and the first 8 bytes of its id. All of them are copied from the stored
  // record so that they agree with it.
  InstallHiddenItem item{};
  item.segment_id = all[20].second.first;
  item.slot = all[20].second.second;
  item.record_crc = get_u32le(hidden.bytes + TxnSegmentRecord::CRC);
  item.record_seq = txn_record_batch_seq(&hidden);
  memcpy(&item.key_prefix, hidden.bytes, 8);
  ASSERT_EQ(engine_install_hidden_add(l.e(), &item, 1), 0);
  {
    // Judged unverifiable rather than hidden: the install could neither back nor withdraw it.
    EngineInstallHiddenView& st = l.e()->install_hidden_view;
    // The slots and counters are edited in place, so the lock is taken exclusively. The enclosing
    // block ends before the next request, which releases it; the request runs on this same thread
    // and could not wait for a lock its own caller holds.
    std::unique_lock<std::shared_mutex> lock(st.lock);
    ASSERT_NE(st.set, nullptr);
    // A key of 0 marks an empty slot. Changing a slot's kind also moves it from one counter to the
    // other, since the counters must keep matching the kinds in the table.
    for (uint64_t i = 0; i < st.set->capacity; i++) {
      if (st.set->slots[i].key == 0) continue;
      st.set->slots[i].kind = INSTALL_HIDDEN_KIND_UNVERIFIABLE;
      st.set->hidden_count--;
      st.set->other_count++;
    }
  }
  Reply unvouched = call(l.e(), MSG_GET_TRANSACTION, std::vector<uint8_t>(hidden.bytes, hidden.bytes + 32));
  EXPECT_EQ(unvouched.status, uint32_t(ERR_QUERY_UNAVAILABLE));
  EXPECT_EQ(unvouched.text,
            "QUERY_UNAVAILABLE: the install could not vouch for this transfer's local record; it is served once the "
            "full-copy join replaces it (obrictl join-status)");
}

TEST(ReadRequests, PagedReadsApplyTheLimitsAndAnswerUnknownAccountsWithEmptyPages) {
  Loaded l;
  LedgerEngine* e = l.e();
  // The limit cases below read account 1's history, so there must be more than 256 rows. Otherwise
  // a page of 256 could be short for lack of data and would not show the cap.
  ASSERT_GT(brute(e, [](const TxnSegmentRecord& r) { return touches(r, 1); }).size(), 256u);
  // The default, the smallest page, the exact maximum and a value beyond it. asked is what the
  // request carries, served the number of rows the reply must hold.
  struct Limit {
    uint32_t asked, served;
  } limits[] = {{0, 100}, {1, 1}, {256, 256}, {1000, 256}};
  for (const Limit& k : limits) {
    SCOPED_TRACE("limit " + std::to_string(k.asked));
    EXPECT_EQ(txn_rows(call(e, MSG_LIST_TRANSFERS, list_req(0, k.asked, 0))).size(), k.served);
    EXPECT_EQ(txn_rows(call(e, MSG_GET_HISTORY, history_req(1, 0, k.asked, 0))).size(), k.served);
    EXPECT_EQ(txn_rows(call(e, MSG_SEARCH_TRANSFERS, search_req(0, k.asked, 0))).size(), k.served);
    std::vector<uint8_t> accounts = zeros(8);
    u32_at(accounts, 4, k.asked);
    Reply listed = call(e, MSG_LIST_ACCOUNTS, accounts);
    ASSERT_EQ(listed.type, MSG_REPLY_OK);
    uint32_t total = get_u32le(listed.payload.data()), count = get_u32le(listed.payload.data() + 4);
    EXPECT_EQ(total, 12u);
    // With 12 accounts only the limit of 1 shortens the page; 100 and 256 both give all 12. The
    // total in the first word stays 12 in each case, because it counts the accounts and not the
    // rows returned.
    EXPECT_EQ(count, std::min(total, k.served));
    EXPECT_EQ(listed.payload.size(), 8 + count * ACCT);
  }
  // A routed history request (56 bytes) pages like the plain one.
  std::vector<uint8_t> routed = history_req(1, 0, 5, 0);
  // The eight added bytes are nonzero on purpose, so a handler that mixed them into the cursor or
  // the limit would return a different page.
  routed.resize(56, 0x11);
  EXPECT_EQ(call(e, MSG_GET_HISTORY, routed).payload, call(e, MSG_GET_HISTORY, history_req(1, 0, 5, 0)).payload);
  // after_index all ones skips the whole batch.
  std::vector<TxnSegmentRecord> first = txn_rows(call(e, MSG_LIST_TRANSFERS, list_req(0, 1, 0)));
  ASSERT_EQ(first.size(), 1u);
  uint64_t batch = txn_record_batch_seq(&first[0]);
  // With the first row's own index as the cursor, another item of the same batch could follow. The
  // highest possible index leaves none, so the next row must have a greater batch seq.
  std::vector<TxnSegmentRecord> next = txn_rows(call(e, MSG_LIST_TRANSFERS, list_req(batch, 1, 0xFFFFFFFFu)));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_GT(txn_record_batch_seq(&next[0]), batch);
  // The engine answers an unknown account's history ERR_NOT_FOUND: an empty page.
  Reply unknown = call(e, MSG_GET_HISTORY, history_req(99, 0, 10, 0));
  EXPECT_EQ(unknown.type, MSG_REPLY_OK);
  EXPECT_EQ(unknown.payload, servertest::u32s({0}));
  // Pending and rejected pages hold what they name.
  std::vector<TxnSegmentRecord> pending = txn_rows(call(e, MSG_LIST_PENDING, list_req(0, 1000, 0)));
  // The pending rows are compared as a set of ids with those noted while loading. Ten reservations
  // are open, so one page holds them all, and a committed or rolled back one appearing here would
  // break the equality.
  std::set<std::string> open(l.open_holds.begin(), l.open_holds.end()), got;
  for (const TxnSegmentRecord& r : pending)
    got.emplace(reinterpret_cast<const char*>(r.bytes), 32);
  EXPECT_EQ(got, open);
  std::vector<TxnSegmentRecord> rejected = txn_rows(call(e, MSG_LIST_REJECTED, list_req(0, 1000, 0)));
  // A status byte above 1 is what the scan counts as rejected. The refused debits of account 11
  // number 60 - 7 = 53, so they fit in one page and the two sizes can be compared directly.
  EXPECT_EQ(rejected.size(),
            brute(e, [](const TxnSegmentRecord& r) { return r.bytes[TxnSegmentRecord::STATUS] > 1; }).size());
  EXPECT_GT(rejected.size(), 0u);
}

TEST(ReadRequests, RefusedPagesCarryTheStatusOrTheInstallGap) {
  Loaded l;
  LedgerEngine* e = l.e();
  e->halted.store(1);
  // The transfer lists, the history read and the account search answer ERR_QUERY_UNAVAILABLE on a
  // halted engine, but list_accounts answers ERR_CORRUPTION. Both are pinned because a client can
  // tell them apart.
  for (uint8_t id : {MSG_LIST_TRANSFERS, MSG_LIST_PENDING, MSG_LIST_REJECTED}) {
    Reply r = call(e, id, list_req(0, 10, 0));
    EXPECT_EQ(r.status, uint32_t(ERR_QUERY_UNAVAILABLE)) << unsigned(id);
    EXPECT_EQ(r.text, ledger_status_str(ERR_QUERY_UNAVAILABLE));
  }
  Reply history = call(e, MSG_GET_HISTORY, history_req(1, 0, 10, 0));
  EXPECT_EQ(history.status, uint32_t(ERR_QUERY_UNAVAILABLE));
  Reply accounts = call(e, MSG_SEARCH_ACCOUNTS, search_accounts_req(0, 10, 1));
  EXPECT_EQ(accounts.status, uint32_t(ERR_QUERY_UNAVAILABLE));
  EXPECT_EQ(accounts.text, ledger_status_str(ERR_QUERY_UNAVAILABLE));
  Reply listed = call(e, MSG_LIST_ACCOUNTS, zeros(8));
  EXPECT_EQ(listed.status, uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(listed.text, ledger_status_str(ERR_CORRUPTION));
  e->halted.store(0);

  // The halt is lifted first, so the refusal that follows can only come from the gap. The gap is
  // placed just under the newest published batch seq, where the engine certainly has records.
  uint64_t top = e->published_batch_seq.load();
  ASSERT_EQ(engine_install_gap_add(e, top - 2, top - 1), 0);
  engine_record_gap_note_reset();
  // The all-ones index skips the rest of batch top - 2, so the page would have to start at top -
  // 1, inside the gap. The server must refuse, since an ordinary page would silently leave records
  // out.
  Reply gap = call(e, MSG_LIST_TRANSFERS, list_req(top - 2, 10, 0xFFFFFFFFu));
  EXPECT_EQ(gap.status, uint32_t(ERR_QUERY_UNAVAILABLE));
  EXPECT_FALSE(gap.text.empty());
  EXPECT_NE(gap.text, ledger_status_str(ERR_QUERY_UNAVAILABLE)) << "the refusal names the install gap";
}

TEST(ReadRequests, SearchesApplyTheirFilters) {
  Loaded l;
  LedgerEngine* e = l.e();
  // By transaction id: exactly the posted record of "p-17".
  std::vector<uint8_t> by_id = search_req(0, 10, 0);
  // The id is stored as a length byte at 67 and its text at 68, without a terminator. The match
  // must be exact: a prefix match on "p-17" would also return "p-170" to "p-179".
  by_id[67] = 4;
  memcpy(by_id.data() + 68, "p-17", 4);
  std::vector<TxnSegmentRecord> one = txn_rows(call(e, MSG_SEARCH_TRANSFERS, by_id));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(memcmp(one[0].bytes + TxnSegmentRecord::TXN_ID, "p-17", 4), 0);
  // By account with its ledger and currency, and by phase: every row matches, and every match is paged.
  std::vector<uint8_t> by_account = search_req(0, 256, 0);
  // The account filter is refused unless ledger and currency are both given, so they are set
  // together with the id.
  u32_at(by_account, 28, LEDGER);
  u32_at(by_account, 32, CURRENCY);
  put_account_id(by_account.data() + 48, 4);
  // One request is reused for all pages and only its cursor is patched, at 0 and at 104. The
  // filters therefore stay the same from page to page.
  std::vector<RowKey> rows = page_all(256, [&](uint64_t s, uint32_t i) {
    u64_at(by_account, 0, s);
    u32_at(by_account, 104, i);
    return call(e, MSG_SEARCH_TRANSFERS, by_account);
  });
  // Account 4 appears as debtor and as creditor, so equality with the scan shows that the filter
  // looks at both sides and that no match is lost between pages.
  EXPECT_EQ(rows, brute(e, [](const TxnSegmentRecord& r) {
              return touches(r, 4) && get_u32le(r.bytes + TxnSegmentRecord::CURRENCY) == CURRENCY;
            }));
  std::vector<uint8_t> pending_phase = search_req(0, 256, 0);
  pending_phase[64] = PHASE_PENDING;
  for (const TxnSegmentRecord& r : txn_rows(call(e, MSG_SEARCH_TRANSFERS, pending_phase)))
    EXPECT_EQ(r.bytes[TxnSegmentRecord::PHASE], PHASE_PENDING);

  // Accounts: every one with closed included (12), the closed one left out otherwise, paged by offset.
  Reply all = call(e, MSG_SEARCH_ACCOUNTS, search_accounts_req(0, 0, 1));
  ASSERT_EQ(all.type, MSG_REPLY_OK);
  EXPECT_EQ(get_u32le(all.payload.data()), 12u);
  EXPECT_EQ(get_u32le(all.payload.data() + 4), 12u);
  EXPECT_EQ(all.payload.size(), 8 + 12 * ACCT);
  // The total counts the accounts that pass the filter, 12 - 1 = 11, and the offset applies to
  // that filtered list. From offset 8 there are 11 - 8 = 3 rows, although the limit would allow
  // 256.
  Reply open = call(e, MSG_SEARCH_ACCOUNTS, search_accounts_req(8, 1000, 0));
  EXPECT_EQ(get_u32le(open.payload.data()), 11u);
  ASSERT_EQ(get_u32le(open.payload.data() + 4), 3u);
  ASSERT_EQ(open.payload.size(), 8 + 3 * ACCT);
  for (uint32_t i = 0; i < 3; i++) {
    AccountRecord r;
    memcpy(r.bytes, open.payload.data() + 8 + i * ACCT, ACCT);
    EXPECT_EQ(acct_get_u16(&r, AccountRecord::FLAGS) & ACCOUNT_FLAG_CLOSED, 0);
  }
  // Including closed accounts and asking for the closed flag through both flag words leaves
  // exactly account 12. With include_closed at 0 the flag filter would have nothing to find.
  std::vector<uint8_t> closed_only = search_accounts_req(0, 10, 1);
  put_u16le(closed_only.data() + 18, ACCOUNT_FLAG_CLOSED);
  put_u16le(closed_only.data() + 20, ACCOUNT_FLAG_CLOSED);
  EXPECT_EQ(get_u32le(call(e, MSG_SEARCH_ACCOUNTS, closed_only).payload.data()), 1u);
}

TEST(ReadRequests, AccountEventsPageAfterTheirTimestamp) {
  Loaded l;
  LedgerEngine* e = l.e();
  AccountKey k = account_key(6);
  // Each limit change leaves an event in the account's history. Five of them are enough for limits
  // 1 and 2 to need several pages.
  for (int i = 1; i <= 5; i++)
    ASSERT_EQ(engine_update_account_limit_low(e, -1000 * i, &k), OK);
  std::vector<AccountHistoryEvent> want(64);
  uint32_t n = 0;
  ASSERT_EQ(engine_get_account_metadata_history(e, 0, 64, want.data(), &n, &k), OK);
  ASSERT_GE(n, 5u);
  for (uint32_t limit : {0u, 1u, 2u, 1000u}) {
    std::vector<uint8_t> got;
    // The cursor is a timestamp alone, with no index beside it. Two events of one account with the
    // same timestamp would lose the second at a page end, most easily at limit 1, and the
    // comparison with the whole history below would show it.
    uint64_t after = 0;
    for (int guard = 0; guard < 100; guard++) {
      std::vector<uint8_t> req = keyed(6, 48);
      u64_at(req, 32, after);
      u32_at(req, 40, limit);
      Reply r = call(e, MSG_GET_ACCOUNT_HISTORY, req);
      ASSERT_EQ(r.type, MSG_REPLY_OK);
      uint32_t count = get_u32le(r.payload.data());
      ASSERT_EQ(r.payload.size(), 4 + count * EVENT);
      if (count == 0) break;
      EXPECT_LE(count, limit == 0 ? 100u : std::min(limit, 256u));
      got.insert(got.end(), r.payload.begin() + 4, r.payload.end());
      // The timestamp is the first 8 bytes of an event. The last event of a page starts at 4 +
      // (count - 1) x EVENT, behind the count word, and count is not 0 here because the loop has
      // already ended in that case.
      after = get_u64le(r.payload.data() + 4 + (count - 1) * EVENT);
    }
    // The sizes are asserted first, so the memcmp cannot read past the expected events. Together
    // they show that pages of any limit join into the same bytes as one direct read.
    ASSERT_EQ(got.size(), n * EVENT) << "limit " << limit;
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size()), 0) << "limit " << limit;
  }
  // Unlike the transfer history, which gives an empty page for an unknown account, this read
  // answers with an error.
  Reply unknown = call(e, MSG_GET_ACCOUNT_HISTORY, keyed(99, 48));
  EXPECT_EQ(unknown.status, uint32_t(ERR_NOT_FOUND));
  EXPECT_EQ(unknown.text, ledger_status_str(ERR_NOT_FOUND));
}

TEST(ReadRequests, ClusterStatusOfASingleNodeWithAndWithoutTheReadinessTrailer) {
  Loaded l;
  LedgerEngine* e = l.e();
  Reply plain = call(e, MSG_CLUSTER_STATUS, {});
  ASSERT_EQ(plain.payload.size(), 56u);
  ClusterStatus s{};
  ASSERT_EQ(cluster_status_decode(plain.payload.data(), plain.payload.size(), &s), 0);
  // A node without peers reports itself as leader, so a client that looks for the leader in the
  // status finds one on a single node too.
  EXPECT_EQ(s.node_id, NODE_ID);
  EXPECT_EQ(s.leader_id, NODE_ID);
  EXPECT_EQ(s.role, uint32_t(RAFT_ROLE_LEADER));
  EXPECT_EQ(s.peer_count, 0u);
  EXPECT_EQ(s.apply_index, e->applied.applied_seq.load());
  EXPECT_GT(s.apply_index, 0u);
  // Applied work must have been committed first, so the commit index can be ahead of the apply
  // index but not behind it.
  EXPECT_GE(s.commit_index, s.apply_index);
  // Only a payload of 4 bytes or more with bit 0 of byte 0 set asks for the trailer.
  EXPECT_EQ(call(e, MSG_CLUSTER_STATUS, {1}).payload.size(), 56u);
  EXPECT_EQ(call(e, MSG_CLUSTER_STATUS, {2, 0, 0, 0}).payload.size(), 56u);
  Reply ready = call(e, MSG_CLUSTER_STATUS, {1, 0, 0, 0});
  // The trailer adds 16 bytes to the 56 of the plain status: the tag "RDY1", then a ready flag, a
  // reason and a detail of 4 bytes each.
  ASSERT_EQ(ready.payload.size(), 72u);
  EXPECT_EQ(memcmp(ready.payload.data() + 56, "RDY1", 4), 0);
  EXPECT_EQ(get_u32le(ready.payload.data() + 60), 1u);
  EXPECT_EQ(get_u32le(ready.payload.data() + 64), uint32_t(NODE_READY));
  EXPECT_EQ(get_u32le(ready.payload.data() + 68), 0u);
  // The trailer is appended and changes nothing before it, so a client that knows only the 56-byte
  // form can still read the start.
  EXPECT_EQ(memcmp(ready.payload.data(), plain.payload.data(), 56), 0);
  e->halted.store(1);
  Reply halted = call(e, MSG_CLUSTER_STATUS, {1, 0, 0, 0});
  // The start values are not valid results, so a decoder that returned without writing its outputs
  // would be noticed.
  uint32_t is_ready = 9, reason = 9;
  ASSERT_EQ(cluster_ready_trailer_decode(halted.payload.data(), halted.payload.size(), &is_ready, &reason), 1);
  EXPECT_EQ(is_ready, 0u);
  EXPECT_EQ(reason, uint32_t(NODE_READY_ENGINE_HALTED));
  e->halted.store(0);
}

// A clustered node answers its own status and the cluster's verdict: the reason the state gives, each in the
// trailer of the readiness form.
TEST(ReadRequests, ClusterStatusOfAClusteredNodeCarriesItsReason) {
  Loaded l;
  LedgerEngine* e = l.e();
  ClusterState* c = e->runtime.cluster;
  // setup and undo may be null. In the lease case a hold term equal to the current term keeps the
  // leader from counting as ready, and writing 0 lifts it. The halted case runs with the leader
  // role, so the halt must win over a state that is ready otherwise.
  struct Case {
    const char* name;
    RaftRole role;
    std::function<void()> setup, undo;
    uint32_t reason;
  } cases[] = {
      {"follower that hears its leader", RAFT_ROLE_FOLLOWER, nullptr, nullptr, NODE_READY},
      {"follower without a leader", RAFT_ROLE_FOLLOWER, [&] { c->leader_id.store(0); }, nullptr, NODE_READY_NO_LEADER},
      {"leader with its lease", RAFT_ROLE_LEADER, nullptr, nullptr, NODE_READY},
      {"leader whose transfer keeps the lease off", RAFT_ROLE_LEADER,
       [&] { c->transfer_hold_term.store(c->current_term.load()); }, [&] { c->transfer_hold_term.store(0); },
       NODE_READY_LEADER_NO_QUORUM},
      {"raft meta fault", RAFT_ROLE_FOLLOWER, [&] { c->raft_meta_fault.store(1); },
       [&] { c->raft_meta_fault.store(0); }, NODE_READY_RAFT_META_FAULT},
      {"halted", RAFT_ROLE_LEADER, [&] { e->halted.store(1); }, [&] { e->halted.store(0); }, NODE_READY_ENGINE_HALTED},
  };
  for (const Case& k : cases) {
    // The role is set up anew in each pass, with the term 3 that is asserted below. That is why
    // the case that clears leader_id has no undo of its own.
    test_support::ClusterRoleScope role(c, k.role, 3, 2);
    if (k.setup) k.setup();
    Reply r = call(e, MSG_CLUSTER_STATUS, {1, 0, 0, 0});
    // The undo runs right after the request and before the checks, because a failing ASSERT
    // returns from the test and would leave the fault set in the engine.
    if (k.undo) k.undo();
    ASSERT_EQ(r.payload.size(), 72u) << k.name;
    ClusterStatus s{};
    ASSERT_EQ(cluster_status_decode(r.payload.data(), r.payload.size(), &s), 0);
    EXPECT_EQ(s.role, uint32_t(k.role)) << k.name;
    EXPECT_EQ(s.peer_count, 2u) << k.name;
    EXPECT_EQ(s.current_term, 3u) << k.name;
    // A leader names itself (7), a follower names the peer it hears (2), and a follower without a
    // leader reports 0.
    EXPECT_EQ(s.leader_id, k.role == RAFT_ROLE_LEADER ? NODE_ID : (k.reason == NODE_READY_NO_LEADER ? 0u : 2u))
        << k.name;
    uint32_t ready = 9, reason = 99;
    ASSERT_EQ(cluster_ready_trailer_decode(r.payload.data(), r.payload.size(), &ready, &reason), 1) << k.name;
    EXPECT_EQ(reason, k.reason) << k.name;
    EXPECT_EQ(ready, k.reason == NODE_READY ? 1u : 0u) << k.name;
  }
}

TEST(ReadRequests, VersionTextAndDigestAtCut) {
  Loaded l;
  LedgerEngine* e = l.e();
  // The three payload bytes must be ignored: the version request has no fields, and the end-to-end
  // test sends it empty.
  Reply v = call(e, MSG_VERSION, zeros(3));
  ASSERT_EQ(v.type, MSG_REPLY_OK);
  ASSERT_GT(v.payload.size(), 100u);
  ASSERT_LE(v.payload.size(), 255u);
  std::string text(v.payload.begin(), v.payload.end());
  // The first 100 bytes are a fixed block: 29 for the name and "build: ", 11 for the date, 1
  // space, 8 for the time and 51 for the rest, which makes 29 + 11 + 1 + 8 + 51 = 100. The upgrade
  // line follows directly.
  std::string block = text.substr(0, 100);
  EXPECT_EQ(block.substr(0, 29), "obridbd 0.0.1-preview\nbuild: ");
  // Date "Mmm dd yyyy" (day padded with a space), time "hh:mm:ss".
  std::string date = block.substr(29, 11), time = block.substr(41, 8);
  // Only the shape of date and time is checked, since their values change with each build. Index 4
  // is left out because a one-digit day has a space there.
  EXPECT_TRUE(isupper(date[0]) && islower(date[1]) && islower(date[2]) && date[3] == ' ' && date[6] == ' ') << date;
  EXPECT_TRUE(time[2] == ':' && time[5] == ':') << time;
  EXPECT_EQ(block.substr(49), " (linux x86_64)\ntls: openssl\nfeatures: join_gap_v1\n");
  // The feature masks are read from the running engine, so the expected line follows them while
  // its wording and field order stay fixed.
  uint64_t supported = ledger_features_supported_mask();
  char line[200];
  snprintf(line, sizeof(line),
           "upgrade: node=%u wire=4-4 ctrl=8-8 supported=0x%llx active=0x%llx gates=0x%llx mem=0 rating=1:0@0\n",
           NODE_ID, (unsigned long long)supported, (unsigned long long)ledger_features_activated_mask(&e->features),
           (unsigned long long)(supported & 0x20));
  // This compares everything after the block, so an extra byte at the end, such as a terminator,
  // would fail.
  EXPECT_EQ(text.substr(100), line);

  Reply cut = call(e, MSG_DIGEST_AT_CUT, digest_req(42, 3));
  ASSERT_EQ(cut.type, MSG_REPLY_OK);
  ASSERT_EQ(cut.payload.size(), size_t(DIGEST_CUT_RESULT_SIZE));
  const uint8_t* r = cut.payload.data();
  // The node stands far beyond seq 42: the cut comes too late and says where the node is.
  ASSERT_GT(e->published_batch_seq.load(), 42u);
  // Being too late is a result and not a protocol error: the reply is OK, has its full size and
  // carries the status inside, along with the seq that was asked for.
  EXPECT_EQ(get_u32le(r + DIGEST_CUT_OFF_STATUS), uint32_t(DIGEST_CUT_TOO_LATE));
  EXPECT_EQ(get_u64le(r + DIGEST_CUT_OFF_APPLIED_SEQ), e->published_batch_seq.load());
  EXPECT_EQ(get_u64le(r + DIGEST_CUT_OFF_SEQ), 42u);
  EXPECT_EQ(get_u32le(r + DIGEST_CUT_OFF_NODE_ID), NODE_ID);
  EXPECT_EQ(get_u32le(r + DIGEST_CUT_OFF_VERSION), DIGEST_CUT_VERSION);
}

// ---------------------------------------------------------------------------------------------------------------
// End to end: a started engine with its client and query servers on 127.0.0.1.

using servertest::Client;
using servertest::u32s;

// Both ingress models give the same answers.
class ReadRequestsEndToEnd : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ReadRequestsEndToEnd);

// Members are built in the order written and destroyed in reverse. Logging is quieted before the
// engine starts, and both servers go away before the engine they point to.
struct Node {
  bool quiet = (waltest::quiet_logs(), true);
  servertest::EngineUnderTest t{[](NodeConfig& c) {
    ReadRequestsEndToEnd::use_model(c);
    // The test clients send no credentials, so the unauthenticated role must be high enough for
    // the writes and the status requests alike.
    c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
    c.node_id = NODE_ID;
  }};
  servertest::ServerUnderTest client{t.e(), SERVER_MODE_CLIENT};
  // Both servers share one engine, so what is written through the client port can be read back
  // through the query port.
  servertest::ServerUnderTest query{t.e(), SERVER_MODE_QUERY};
  LedgerEngine* e() { return t.e(); }
};

// Each pair is an account id and its lower limit. The payload is a count word followed by
// fixed-size records, with the upper limit set so high that credits in these tests do not reach
// it.
std::vector<uint8_t> wire_accounts(std::initializer_list<std::pair<uint64_t, int64_t>> accounts) {
  std::vector<uint8_t> out = u32s({uint32_t(accounts.size())});
  for (const auto& [id, low] : accounts) {
    AccountCreateRequest a{};
    put_account_id(a.account_id, id);
    a.ledger = LEDGER;
    a.currency = CURRENCY;
    a.limit_low = low;
    a.limit_high = INT64_MAX / 2;
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    wire_encode_account(&a, rec);
    out.insert(out.end(), rec, rec + sizeof(rec));
  }
  return out;
}

std::vector<uint8_t> wire_transfers(const std::vector<TransferRequest>& reqs) {
  std::vector<uint8_t> out(4 + WIRE_TRANSFER_RECORD_SIZE * reqs.size());
  uint32_t len = 0;
  wire_encode_transfer_batch(reqs.data(), uint32_t(reqs.size()), out.data(), uint32_t(out.size()), &len);
  // The buffer is sized from the formula before encoding. If the encoder wrote less, the request
  // would end in stray zero bytes, so the two lengths must be equal.
  EXPECT_EQ(len, out.size());
  return out;
}

// The 32-byte identities of an OK batch reply, in item order.
std::vector<std::string> batch_identities(const Reply& r) {
  std::vector<std::string> out;
  EXPECT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
  if (r.type != MSG_REPLY_OK) return out;
  uint32_t n = get_u32le(r.payload.data());
  // A batch reply is a count, one 4-byte status per item, then one 96-byte result per item with
  // the identity at 0x38. For n = 60 the first identity starts at 4 + 240 + 56 = 300.
  for (uint32_t i = 0; i < n; i++)
    out.emplace_back(reinterpret_cast<const char*>(r.payload.data() + 4 + 4 * n + 96 * i + 0x38), 32);
  return out;
}

std::vector<uint8_t> id_batch(const std::vector<std::string>& ids) {
  std::vector<uint8_t> out = u32s({uint32_t(ids.size())});
  for (const std::string& id : ids)
    out.insert(out.end(), id.begin(), id.end());
  return out;
}

// Posted transfers (account 11's debits past its limit refused), 60 reservations (20 committed, 20 rolled back,
// 20 left open) and three limit changes of account 3; returns the identities of the open reservations.
std::set<std::string> write_traffic(Client& c) {
  // The expected reply is the count 11 followed by eleven zero statuses, so a single refused
  // account fails here and not later in a confusing place.
  EXPECT_EQ(c.request(MSG_CREATE_ACCOUNT_BATCH, wire_accounts({{1, -1000000},
                                                               {2, -1000000},
                                                               {3, -1000000},
                                                               {4, -1000000},
                                                               {5, -1000000},
                                                               {6, -1000000},
                                                               {7, -1000000},
                                                               {8, -1000000},
                                                               {9, -1000000},
                                                               {10, -1000000},
                                                               {11, -50}}))
                .payload,
            u32s({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Writing j as 11q + r, the debit account is 1 + r and the credit account 1 + (2q + r + 1) % 10.
  // As 2q + 1 is odd, the two never coincide. Account 11 is debited for r = 10 and never credited:
  // five debits of 9 reach -45 and a sixth would pass -50. The batch reply stays OK, because a
  // refused item is reported in its own status.
  for (uint32_t i = 0; i < 320; i += 32) {
    std::vector<TransferRequest> reqs;
    for (uint32_t j = i; j < i + 32; j++)
      reqs.push_back(xfertest::req("e-" + std::to_string(j), 1 + j % 11, 1 + (j + 1 + j / 11) % 10, 9));
    EXPECT_EQ(c.request(MSG_TRANSFER_BATCH, wire_transfers(reqs)).type, MSG_REPLY_OK);
  }
  std::vector<TransferRequest> holds;
  for (uint32_t j = 0; j < 60; j++)
    holds.push_back(xfertest::req("r-" + std::to_string(j), 2 + j % 5, 7, 3));
  // Identities come back in item order, so held[j] belongs to "r-j". The size check matters
  // because an error reply would leave the list empty and the split below would quietly do
  // nothing.
  std::vector<std::string> held = batch_identities(c.request(MSG_RESERVE_BATCH, wire_transfers(holds)));
  EXPECT_EQ(held.size(), 60u);
  std::vector<std::string> commit, rollback;
  std::set<std::string> open;
  for (size_t j = 0; j < held.size(); j++) {
    if (j % 3 == 0) commit.push_back(held[j]);
    if (j % 3 == 1) rollback.push_back(held[j]);
    if (j % 3 == 2) open.insert(held[j]);
  }
  EXPECT_EQ(c.request(MSG_COMMIT_BATCH, id_batch(commit)).type, MSG_REPLY_OK);
  EXPECT_EQ(c.request(MSG_ROLLBACK_BATCH, id_batch(rollback)).type, MSG_REPLY_OK);
  // Three separate requests, since each limit change must leave its own event for the history
  // pages.
  for (int64_t low : {-2000000, -3000000, -4000000}) {
    AccountUpdateRequest up{};
    up.key = account_key(3);
    up.kind = ACCOUNT_UPDATE_LIMIT_LOW;
    up.new_limit_low = low;
    std::vector<uint8_t> bytes(WIRE_ACCOUNT_UPDATE_SIZE);
    wire_encode_account_update(&up, bytes.data());
    EXPECT_EQ(c.request(MSG_UPDATE_ACCOUNT, bytes).type, MSG_REPLY_OK);
  }
  return open;
}

TEST_P(ReadRequestsEndToEnd, EveryListAndSearchPagedOverBothPortsMatchesBruteForce) {
  Node node;
  Client writer(node.client.port());
  std::set<std::string> open = write_traffic(writer);
  LedgerEngine* e = node.e();
  // All writes are finished by now and nothing writes later in this test, so the scans stay valid
  // as expected answers for each limit and both ports.
  std::vector<RowKey> all = brute(e, [](const TxnSegmentRecord&) { return true; });
  std::vector<RowKey> rejected =
      brute(e, [](const TxnSegmentRecord& r) { return r.bytes[TxnSegmentRecord::STATUS] > 1; });
  std::vector<RowKey> of_account2 = brute(e, [](const TxnSegmentRecord& r) {
    return touches(r, 2) && get_u32le(r.bytes + TxnSegmentRecord::CURRENCY) == CURRENCY;
  });
  // The 320 transfers and 60 reservations alone make 380 records, so a larger number shows that
  // commits and rollbacks leave records of their own. These checks also keep the comparisons below
  // from passing on empty lists.
  ASSERT_GT(all.size(), 380u);
  ASSERT_GT(rejected.size(), 0u);
  std::vector<AccountRecord> accounts(64);
  uint64_t total = 0;
  uint32_t account_count = ledger_account_dir_list_page(&e->accounts, 0, 64, accounts.data(), 64, &total);
  ASSERT_EQ(account_count, 11u);
  AccountKey k3 = account_key(3);
  std::vector<AccountHistoryEvent> events(64);
  uint32_t event_count = 0;
  ASSERT_EQ(engine_get_account_metadata_history(e, 0, 64, events.data(), &event_count, &k3), OK);
  // Only three limit changes were sent, so a fourth event shows that the history holds more than
  // those updates.
  ASSERT_GE(event_count, 4u);

  Client client(node.client.port()), query(node.query.port());
  // The ports alternate with the limits: 0 and 256 go through the client port, 1 and 1000 through
  // the query port. Each port thus meets a small or default page as well as one at the maximum.
  int turn = 0;
  for (uint32_t limit : {0u, 1u, 256u, 1000u}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Client& c = (turn++ % 2 == 0) ? client : query;
    auto list = [&](uint8_t id) {
      return page_all(limit, [&](uint64_t s, uint32_t i) { return c.request(id, list_req(s, limit, i)); });
    };
    EXPECT_EQ(list(MSG_LIST_TRANSFERS), all);
    EXPECT_EQ(list(MSG_LIST_REJECTED), rejected);
    std::vector<RowKey> pending = list(MSG_LIST_PENDING);
    std::set<std::string> pending_ids;
    for (const RowKey& r : pending)
      pending_ids.insert(std::get<2>(r));
    EXPECT_EQ(pending_ids, open);
    // The set above would hide a reservation returned twice, so the number of rows is compared as
    // well.
    EXPECT_EQ(pending.size(), open.size());
    EXPECT_EQ(page_all(limit,
                       [&](uint64_t s, uint32_t i) { return c.request(MSG_GET_HISTORY, history_req(2, s, limit, i)); }),
              of_account2);
    EXPECT_EQ(page_all(limit, [&](uint64_t s,
                                  uint32_t i) { return c.request(MSG_SEARCH_TRANSFERS, search_req(s, limit, i)); }),
              all);
    // Offset pages of accounts: list_accounts in directory order, search_accounts every account once.
    uint32_t effective = limit == 0 ? 100 : std::min(limit, 256u);
    for (uint8_t id : {MSG_LIST_ACCOUNTS, MSG_SEARCH_ACCOUNTS}) {
      std::vector<std::string> keys;
      // Each step is as long as a full page. At limit 1 the loop ends with the empty page at
      // offset 11; with pages of 100 or 256 one page covers all accounts and the next offset is
      // already beyond 64.
      for (uint32_t offset = 0; offset <= 64; offset += effective) {
        std::vector<uint8_t> req = id == MSG_LIST_ACCOUNTS ? zeros(8) : search_accounts_req(offset, limit, 1);
        u32_at(req, 0, offset);
        u32_at(req, 4, limit);
        Reply r = c.request(id, req);
        ASSERT_EQ(r.type, MSG_REPLY_OK);
        // The total must be 11 on every page, including the empty one past the end, because a
        // client uses it to know how far to page.
        EXPECT_EQ(get_u32le(r.payload.data()), 11u);
        uint32_t count = get_u32le(r.payload.data() + 4);
        ASSERT_EQ(r.payload.size(), 8 + count * ACCT);
        EXPECT_LE(count, effective);
        if (count == 0) break;
        for (uint32_t i = 0; i < count; i++)
          keys.emplace_back(reinterpret_cast<const char*>(r.payload.data() + 8 + i * ACCT), 24);
      }
      std::vector<std::string> want;
      for (uint32_t i = 0; i < account_count; i++)
        want.emplace_back(reinterpret_cast<const char*>(accounts[i].bytes), 24);
      // No order is expected from the search, so both lists are sorted first. A missing or
      // repeated account would still make them differ.
      if (id == MSG_SEARCH_ACCOUNTS) {
        std::sort(keys.begin(), keys.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(keys, want) << unsigned(id);
    }
    // Account 3's events after each page's last timestamp.
    std::vector<uint8_t> got;
    uint64_t after = 0;
    for (int guard = 0; guard < 100; guard++) {
      std::vector<uint8_t> req = keyed(3, 48);
      u64_at(req, 32, after);
      u32_at(req, 40, limit);
      Reply r = c.request(MSG_GET_ACCOUNT_HISTORY, req);
      ASSERT_EQ(r.type, MSG_REPLY_OK);
      uint32_t count = get_u32le(r.payload.data());
      ASSERT_EQ(r.payload.size(), 4 + count * EVENT);
      if (count == 0) break;
      got.insert(got.end(), r.payload.begin() + 4, r.payload.end());
      after = get_u64le(r.payload.data() + 4 + (count - 1) * EVENT);
    }
    ASSERT_EQ(got.size(), event_count * EVENT);
    EXPECT_EQ(memcmp(got.data(), events.data(), got.size()), 0);
  }
}

TEST_P(ReadRequestsEndToEnd, PagesStayWellFormedAndAdvancingWhileAWriterRuns) {
  Node node;
  Client setup(node.client.port());
  write_traffic(setup);
  std::atomic<bool> stop{false};
  // The writer has its own connection and at most 200 rounds of 16 transfers, so the data stops
  // growing and a reader can reach an empty page. The round number in each id keeps the transfers
  // distinct, and debit and credit lie three places apart modulo 10, so they never name the same
  // account.
  std::thread writer([&] {
    Client w(node.client.port());
    for (uint32_t round = 0; round < 200 && !stop.load(); round++) {
      std::vector<TransferRequest> reqs;
      for (uint32_t j = 0; j < 16; j++)
        reqs.push_back(
            xfertest::req("w-" + std::to_string(round) + "-" + std::to_string(j), 1 + j % 10, 1 + (j + 3) % 10, 1));
      Reply r = w.request(MSG_TRANSFER_BATCH, wire_transfers(reqs));
      EXPECT_EQ(r.type, MSG_REPLY_OK);
    }
  });
  Client reader(node.query.port());
  // Six passes run each of the three reads twice. There is no fixed answer to compare with while
  // rows are being added, so page_all's order and size checks carry the test. Nothing in this loop
  // may return early: destroying a thread that has not been joined ends the process.
  for (int pass = 0; pass < 6; pass++) {
    uint8_t id = pass % 3 == 0 ? MSG_LIST_TRANSFERS : pass % 3 == 1 ? MSG_SEARCH_TRANSFERS : MSG_GET_HISTORY;
    std::vector<RowKey> rows = page_all(64, [&](uint64_t s, uint32_t i) {
      return reader.request(id, id == MSG_LIST_TRANSFERS     ? list_req(s, 64, i)
                                : id == MSG_SEARCH_TRANSFERS ? search_req(s, 64, i)
                                                             : history_req(2, s, 64, i));
    });
    // Rows are unique by their key, so a set smaller than the list means a row was served twice as
    // new batches moved in.
    std::set<RowKey> unique(rows.begin(), rows.end());
    EXPECT_EQ(unique.size(), rows.size()) << "a row came twice";
  }
  // The writer must have ended before the last read. Otherwise the pages and the scan would look
  // at different moments and could differ without any error.
  stop.store(true);
  writer.join();
  std::vector<RowKey> final_rows =
      page_all(256, [&](uint64_t s, uint32_t i) { return reader.request(MSG_LIST_TRANSFERS, list_req(s, 256, i)); });
  EXPECT_EQ(final_rows, brute(node.e(), [](const TxnSegmentRecord&) { return true; }));
}

TEST_P(ReadRequestsEndToEnd, QueryPortRefusesWritesStatusNamesTheLeaderAndBadInputKeepsServing) {
  Node node;
  Client client(node.client.port()), query(node.query.port());
  Reply refused = query.request(MSG_TRANSFER_BATCH, wire_transfers({xfertest::req("q-1", 1, 2, 1)}));
  EXPECT_EQ(refused.type, MSG_REPLY_ERROR);
  EXPECT_EQ(refused.status, uint32_t(ERR_WRONG_MODE));
  // The account payload is well formed, so the refusal comes from the port's mode and not from
  // parsing.
  EXPECT_EQ(query.request(MSG_CREATE_ACCOUNT_BATCH, wire_accounts({{1, 0}})).status, uint32_t(ERR_WRONG_MODE));
  EXPECT_EQ(node.e()->accounts.live_count.load(), 0u) << "nothing was written through the query port";
  Reply cut = client.request(MSG_DIGEST_AT_CUT, digest_req(0, 0));
  EXPECT_EQ(cut.status, uint32_t(ERR_WIRE_PARSE));
  // Nothing was written: seq 3 is not applied within the request's 10 ms wait.
  EXPECT_EQ(get_u32le(client.request(MSG_DIGEST_AT_CUT, digest_req(3, 1)).payload.data()),
            uint32_t(DIGEST_CUT_NOT_REACHED));

  for (Client* c : {&client, &query}) {
    // The single word 1 is sent as the bytes 1, 0, 0, 0, which is the form that asks for the
    // readiness trailer.
    Reply status = c->request(MSG_CLUSTER_STATUS, u32s({1}));
    ASSERT_EQ(status.payload.size(), 72u);
    ClusterStatus s{};
    ASSERT_EQ(cluster_status_decode(status.payload.data(), status.payload.size(), &s), 0);
    EXPECT_EQ(s.node_id, NODE_ID);
    EXPECT_EQ(s.leader_id, NODE_ID);
    EXPECT_EQ(s.role, uint32_t(RAFT_ROLE_LEADER));
    // Bad requests, each answered with one error, then the connection still serves.
    EXPECT_EQ(c->request(MSG_GET_BALANCE, zeros(36)).text, "bad payload length");
    EXPECT_EQ(c->request(MSG_SEARCH_TRANSFERS, zeros(5)).text, "short payload");
    EXPECT_EQ(c->request(MSG_SEARCH_ACCOUNTS, zeros(31)).text, "short payload");
    // A well-formed request after the bad ones is judged on its content again: no account exists
    // on this node, so the answer is ERR_NOT_FOUND.
    EXPECT_EQ(c->request(MSG_GET_BALANCE, keyed(1, 32)).status, uint32_t(ERR_NOT_FOUND));
    Reply version = c->request(MSG_VERSION);
    EXPECT_EQ(version.type, MSG_REPLY_OK);
    EXPECT_GT(version.payload.size(), 100u);
    // A node without records answers OK with a count of 0, the same empty page that ends a paged
    // read.
    EXPECT_EQ(c->request(MSG_LIST_TRANSFERS, list_req(0, 0, 0)).payload, u32s({0}));
  }
}

// The readiness verdict over a socket, one fresh node per cause: each makes the node refuse writes for its own
// state, and the status request's trailer says so (with the WAL's latched status as the detail).
namespace disk_hook {
// Atomic because the test thread changes it while the running engine may ask for the free space
// from another thread.
std::atomic<uint64_t> free_bytes{1ULL << 30};
// Reports a disk of 1 GiB with an adjustable free part and returns 0 for success, so the disk case
// depends on no real file system.
int statvfs(const char*, uint64_t* free_out, uint64_t* total_out) {
  *free_out = free_bytes.load();
  *total_out = 1ULL << 30;
  return 0;
}
}  // namespace disk_hook

// The start values are not expected from any node, so a field the decoder left untouched would
// fail the comparisons.
struct Verdict {
  uint32_t ready = 9, reason = 99, detail = 99;
};

Verdict readiness_over(Client& c) {
  Reply r = c.request(MSG_CLUSTER_STATUS, u32s({1}));
  Verdict v;
  EXPECT_EQ(r.payload.size(), size_t(CLUSTER_STATUS_READY_BYTES));
  EXPECT_EQ(cluster_ready_trailer_decode(r.payload.data(), r.payload.size(), &v.ready, &v.reason, &v.detail), 1);
  return v;
}

TEST(ReadRequestsReadiness, ANodeThatRefusesWritesForItsOwnStateAnswersNotReadyWithTheReason) {
  // make is a plain function pointer, so the lambdas capture nothing and get the engine as an
  // argument. write_status is the status expected for the single transfer that is tried
  // afterwards.
  struct Case {
    const char* name;
    void (*make)(LedgerEngine*);
    uint32_t reason, detail, write_status;
  } cases[] = {
      {"engine halted", [](LedgerEngine* e) { ledger_halt(e, ERR_CORRUPTION, "test halt"); }, NODE_READY_ENGINE_HALTED,
       0, ERR_CORRUPTION},
      {"WAL latched unhealthy", [](LedgerEngine* e) { wal_mark_unhealthy(e->wal, ERR_DISK_WRITE, "test"); },
       NODE_READY_WAL_FAILED, ERR_DISK_WRITE, ERR_DISK_WRITE},
      {"disk reserve reached",
       [](LedgerEngine* e) {
         disk_hook::free_bytes = 1ULL << 20;
         // Lowering the number changes nothing until the guard looks again, so it is polled by
         // hand and the test need not wait for a periodic check.
         ledger_disk_guard_poll(&e->write.admission.disk_guard, 1);
       },
       NODE_READY_DISK_RESERVE, 0, ERR_CAPACITY},
  };
  waltest::quiet_logs();
  // The hook is set once for the process, before the first engine starts, so no engine in this
  // test reads the real disk.
  ledger_disk_guard_set_statvfs_hook(disk_hook::statvfs);
  for (const Case& c : cases) {
    disk_hook::free_bytes = 1ULL << 30;
    servertest::EngineUnderTest t{[](NodeConfig& cfg) {
      cfg.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
      // With the percentage at 0 only the byte reserve of 64 MiB counts. The simulated 1 GiB is
      // well above it, and the 1 MiB set by the disk case is below it.
      cfg.disk_min_free_pct = 0;
      cfg.disk_min_free_bytes = 64ULL << 20;
    }};
    servertest::ServerUnderTest server{t.e(), SERVER_MODE_CLIENT};
    Client client(server.port());
    // The accounts are created while the node is still ready, so the later refusal of a transfer
    // between them cannot be due to a missing account.
    ASSERT_EQ(client.request(MSG_CREATE_ACCOUNT_BATCH, wire_accounts({{1, -1000}, {2, -1000}})).type, MSG_REPLY_OK);
    // The verdict is taken before the fault too, which shows that the fault and not the setup
    // makes the node not ready.
    Verdict before = readiness_over(client);
    EXPECT_EQ(before.ready, 1u) << c.name;
    EXPECT_EQ(before.reason, uint32_t(NODE_READY)) << c.name;
    c.make(t.e());
    Verdict after = readiness_over(client);
    EXPECT_EQ(after.ready, 0u) << c.name;
    EXPECT_EQ(after.reason, c.reason) << c.name;
    EXPECT_EQ(after.detail, c.detail) << c.name;
    // The verdict is the truth: a new transfer is refused, while a read still answers.
    Reply w = client.request(MSG_TRANSFER_BATCH, wire_transfers({xfertest::req("t-1", 1, 2, 3)}));
    // The batch is answered with an OK frame even though the node refuses it. The refusal is the
    // item's status, at offset 4 behind the count word.
    ASSERT_EQ(w.type, MSG_REPLY_OK) << c.name;
    EXPECT_EQ(get_u32le(w.payload.data() + 4), c.write_status) << c.name;
    if (c.reason == NODE_READY_DISK_RESERVE) {
      EXPECT_EQ(client.request(MSG_GET_BALANCE, keyed(2, 32)).type, MSG_REPLY_OK) << "reads go on";
      // The disk reserve is the one cause here that is taken back: once space returns and the
      // guard has polled again, the verdict goes back to ready without a restart.
      disk_hook::free_bytes = 1ULL << 30;
      ledger_disk_guard_poll(&t.e()->write.admission.disk_guard, 1);
      EXPECT_EQ(readiness_over(client).reason, uint32_t(NODE_READY)) << "ready again once space is back";
    }
  }
  // The hook belongs to the process and not to an engine, so it is cleared for the tests that run
  // after this one.
  ledger_disk_guard_set_statvfs_hook(nullptr);
}

}  // namespace
