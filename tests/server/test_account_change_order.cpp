// Account limit and active-flag changes sent over real sockets, under both ingress models: transfers racing freezes
// of their debit account are ordered by the freezes' frames (every transfer answered OK lies outside a frozen stretch
// of the log, every refusal inside one), changes of one account sent at once end as the log orders them, and a
// follower fed the log from an empty start reaches the node's accounts.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_role.h"
#include "server/ledger_wire_payload.h"
#include "server_test_support.h"
#include "wal/wal.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::Reply;
using servertest::ServerUnderTest;
using servertest::u32s;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t LEDGER = 1;
constexpr uint32_t CURRENCY = 840;
constexpr uint64_t SUBJECT = 1;  // the account whose flag and limits change
constexpr uint64_t COUNTERPART = 2;

// Builds the create request for one test account. The id goes little-endian into the low 8 bytes
// of the 16-byte account id, and the zeroed request leaves the high 8 bytes zero. Both accounts
// start with the same limits, which leave ample room: three loaders sending at most 3000 transfers
// of 1 move 9000 in total, far below 1000000.
AccountCreateRequest account(uint64_t id) {
  AccountCreateRequest r{};
  put_u64le(r.account_id, id);
  r.ledger = LEDGER;
  r.currency = CURRENCY;
  r.limit_low = -1000000;
  r.limit_high = 1000000;
  return r;
}

// Derived from the create request itself, so the key used for lookups and changes can't drift from
// the account that was created.
AccountKey key_of(uint64_t id) {
  AccountCreateRequest a = account(id);
  return AccountKey{get_u64le(a.account_id), get_u64le(a.account_id + 8), LEDGER, CURRENCY};
}

Bytes account_batch() {
  // The leading count must match the number of ids in the loop below.
  Bytes out = u32s({2});
  for (uint64_t id : {SUBJECT, COUNTERPART}) {
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    AccountCreateRequest a = account(id);
    wire_encode_account(&a, rec);
    out.insert(out.end(), rec, rec + sizeof(rec));
  }
  return out;
}

// One-transfer batch moving 1 from SUBJECT to COUNTERPART, so that freezing SUBJECT blocks the
// debit side. txn is copied without a length check, so it must fit the request's id field and an
// 8-bit length; the longest used here, such as "race-2-2999", has 11 bytes.
Bytes transfer(const std::string& txn) {
  TransferRequest r{};
  memcpy(r.txn_id, txn.data(), txn.size());
  r.txn_id_len = uint8_t(txn.size());
  r.ledger_id = LEDGER;
  r.currency_id = CURRENCY;
  AccountCreateRequest d = account(SUBJECT), c = account(COUNTERPART);
  memcpy(r.debit_account_id, d.account_id, 16);
  memcpy(r.credit_account_id, c.account_id, 16);
  r.amount = 1;
  Bytes out(4 + WIRE_TRANSFER_RECORD_SIZE);
  uint32_t len = 0;
  wire_encode_transfer_batch(&r, 1, out.data(), uint32_t(out.size()), &len);
  return out;
}

Bytes set_active(bool active) {
  Bytes out(WIRE_ACCOUNT_ACTIVE_SIZE, 0);
  wire_account_key_encode(out.data(), key_of(SUBJECT));
  // The flag is the single byte right after the encoded key, the same place logged_changes reads
  // it from in the logged body.
  out[WIRE_ACCOUNT_KEY_SIZE] = active ? 1 : 0;
  return out;
}

// A new high limit, sent as a client sends it: the value at 0x20 for either kind.
Bytes limit_high(int64_t value) {
  AccountUpdateRequest up{};
  up.key = key_of(SUBJECT);
  up.kind = ACCOUNT_UPDATE_LIMIT_HIGH;
  up.new_limit_low = value;
  Bytes out(WIRE_ACCOUNT_UPDATE_SIZE);
  wire_encode_account_update(&up, out.data());
  return out;
}

// The account changes of the log naming SUBJECT, in log order.
struct Change {
  uint64_t seq;
  uint32_t kind;
  uint8_t active;      // kind 64
  int64_t high_limit;  // kind 31
};
// Reads lane 0 from its start and keeps only the metadata frames of the two change kinds whose key
// is SUBJECT's. Frames that don't decode as metadata, such as those of transfers, are skipped and
// are not an error. The result is in log order, which both tests rely on.
std::vector<Change> logged_changes(WalState* wal) {
  std::vector<Change> out;
  AccountKey subject = key_of(SUBJECT);
  for (const waltest::Frame& f : waltest::read_lane(wal, 0, true).frames) {
    WalMetadataDecoded d;
    if (wal_metadata_decode(&f.header, f.payload.data(), uint32_t(f.payload.size()), &d) != 0) continue;
    if (d.kind != META_KIND_ACCOUNT_SET_ACTIVE && d.kind != META_KIND_ACCOUNT_UPDATE) continue;
    AccountKey named{};
    if (d.body_len < WIRE_ACCOUNT_KEY_SIZE || wire_account_key_decode(d.body, &named) != 0) continue;
    if (!acct_key_equal(&named, &subject)) continue;
    Change c{metadata_frame_seq(&f.header), d.kind, 0, 0};
    if (d.kind == META_KIND_ACCOUNT_SET_ACTIVE) c.active = d.body[WIRE_ACCOUNT_KEY_SIZE];
    // The logged body holds the high limit at byte 40, whereas the request built by limit_high
    // carries its value in new_limit_low.
    if (d.kind == META_KIND_ACCOUNT_UPDATE) c.high_limit = int64_t(get_u64le(d.body + 40));
    out.push_back(c);
  }
  return out;
}

struct AccountView {
  bool found = false;
  bool inactive = false;
  int64_t high = 0;
  int64_t debits = 0;
};
// Copies the fields the tests compare out of the engine's account record, so each call is a
// snapshot of the state at that moment.
AccountView view_of(LedgerEngine* e, uint64_t id) {
  AccountView v;
  AccountRecord r{};
  v.found = enginetest::find_account(e, key_of(id), &r);
  v.inactive = (acct_get_u16(&r, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE) != 0;
  v.high = int64_t(acct_get_u64(&r, AccountRecord::LIMIT_HIGH));
  v.debits = int64_t(acct_get_u64(&r, AccountRecord::DEBITS_POSTED));
  return v;
}

// A follower fed the node's whole lane from an empty start through the committed-frame apply holds the same
// accounts.
void expect_follower_agrees(LedgerEngine* leader) {
  xfertest::TransferEngine follower;
  waltest::LaneRead lane = waltest::read_lane(leader->wal, 0, true);
  ASSERT_FALSE(lane.frames.empty());
  // The follower starts with no accounts, so it needs the log from its first frame, which includes
  // the account creation.
  ASSERT_EQ(lane.frames.front().header.batch_seq, 1u) << "the log was reclaimed: no empty-start follower";
  for (const waltest::Frame& f : lane.frames)
    ASSERT_EQ(wal_append_replica_frame(follower.w(), &f.header, f.payload.data(), 0), 0) << f.header.batch_seq;
  // Appending only stores the frames. Marking everything up to the last one as committed is what
  // lets the drain below apply them.
  engine_apply_note_committed(follower.e(), 0, lane.frames.back().header.batch_seq);
  // Each pass applies what it can and a zero return ends the loop; the cap of 1000 keeps a stuck
  // apply from hanging the test.
  for (int i = 0; i < 1000 && engine_apply_committed_drain(follower.e(), nullptr, nullptr) != 0; i++) {
  }
  EXPECT_EQ(follower.e()->apply_driver.failed.load(), 0u);
  for (uint64_t id : {SUBJECT, COUNTERPART}) {
    SCOPED_TRACE(id);
    AccountView node = view_of(leader, id), followed = view_of(follower.e(), id);
    ASSERT_TRUE(followed.found);
    EXPECT_EQ(followed.inactive, node.inactive);
    EXPECT_EQ(followed.high, node.high);
    EXPECT_EQ(followed.debits, node.debits);
  }
}

// Each test gets a fresh engine and server with both accounts already created, once per ingress
// model.
class AccountChangeOrder : public servertest::IngressModelTest {
 protected:
  // The clients never authenticate, so the role given to unauthenticated connections must allow
  // account creation and changes.
  EngineUnderTest t{model([](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN; })};
  // Declared after the engine because members are destroyed in reverse order: the server has to
  // stop before the engine it serves goes away.
  ServerUnderTest port{t.e(), SERVER_MODE_CLIENT};

  void SetUp() override {
    waltest::quiet_logs();
    Client admin(port.port());
    Reply r = admin.request(MSG_CREATE_ACCOUNT_BATCH, account_batch());
    ASSERT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
    // The reply repeats the count, then gives one status per account; this proves both were
    // created, not just that the batch was accepted.
    ASSERT_EQ(r.payload, u32s({2, OK, OK}));
  }
};
SERVERTEST_BOTH_INGRESS_MODELS(AccountChangeOrder);

TEST_P(AccountChangeOrder, TransfersRacingFreezesAreOrderedByTheFreezeFrames) {
  constexpr int LOADERS = 3;
  constexpr uint32_t PER_LOADER_MAX = 3000;
  constexpr int CYCLES = 8;               // freeze, then unfreeze
  constexpr uint64_t ANSWERS_BETWEEN = 6;  // answers each stretch waits for before the next change
  struct Answer {
    uint32_t status;
    int64_t seq;
  };
  // Guards answers while the loaders run; after they are joined, the vector is read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> answers;
  std::atomic<bool> stop{false};
  std::vector<std::thread> loaders;
  for (int l = 0; l < LOADERS; l++) {
    loaders.emplace_back([&, l] {
      Client c(port.port());
      for (uint32_t i = 0; i < PER_LOADER_MAX && !stop.load(); i++) {
        // Loader and index together make each transaction id unique, so no transfer is a repeat of
        // an earlier one.
        Reply r = c.request(MSG_TRANSFER_BATCH, transfer("race-" + std::to_string(l) + "-" + std::to_string(i)));
        TransferResult res{};
        uint32_t status = 0, n = 0;
        // Starts from the pessimistic case: an error reply keeps its own status and has no log
        // position (-1). An OK reply that doesn't decode to exactly one result keeps 0xFFFFFFFF,
        // which is later counted under other and fails the test.
        Answer a{r.type == MSG_REPLY_OK ? 0xFFFFFFFFu : r.status, -1};
        if (r.type == MSG_REPLY_OK &&
            wire_decode_transfer_batch_resp(r.payload.data(), uint32_t(r.payload.size()), &res, &status, 1, &n) == 0 &&
            n == 1) {
          a = Answer{status, res.seq};
        }
        std::lock_guard<std::mutex> g(mu);
        answers.push_back(a);
        cv.notify_all();
      }
    });
  }
  // Waits until `more` answers came in since `from` (bounded); the count reached.
  auto wait_answers = [&](size_t from, size_t more) {
    std::unique_lock<std::mutex> g(mu);
    // The timeout keeps the test from hanging if the loaders run out of transfers or stall. The
    // caller gets the count reached either way, so a count of 10 makes the next wait end at 16
    // answers.
    cv.wait_for(g, std::chrono::seconds(60), [&] { return answers.size() >= from + more; });
    return answers.size();
  };
  Client admin(port.port());
  // Lets transfers succeed before the first freeze, which is what the lower bound on ok at the end
  // rests on.
  size_t seen = wait_answers(0, ANSWERS_BETWEEN);
  // A failed change is remembered here instead of asserted inside the loop, since an early return
  // would destroy joinable threads and terminate the process.
  bool changes_ok = true;
  for (int cycle = 0; cycle < CYCLES && changes_ok; cycle++) {
    for (bool active : {false, true}) {
      // A change the writes in flight did not leave room for in time wrote nothing and is sent again.
      Reply r = admin.request(MSG_ACCOUNT_SET_ACTIVE, set_active(active));
      for (int retry = 0; retry < 10 && r.type == MSG_REPLY_ERROR && r.status == uint32_t(ERR_WAL_TIMEOUT); retry++)
        r = admin.request(MSG_ACCOUNT_SET_ACTIVE, set_active(active));
      changes_ok = changes_ok && r.type == MSG_REPLY_OK;
      EXPECT_EQ(r.type, MSG_REPLY_OK) << "cycle " << cycle << ": " << r.status << " " << r.text;
      seen = wait_answers(seen, ANSWERS_BETWEEN);
    }
  }
  stop.store(true);
  for (std::thread& th : loaders)
    th.join();
  ASSERT_TRUE(changes_ok);

  // The frozen stretches of the log: from each freeze's frame to the next re-activation's.
  std::vector<Change> changes = logged_changes(t.e()->wal);
  // Exactly one frame per change, 16 for 8 cycles. A timed-out attempt that had left a frame
  // behind would show up here as an extra one.
  ASSERT_EQ(changes.size(), size_t(2 * CYCLES));
  std::vector<std::pair<uint64_t, uint64_t>> frozen;
  // Frames are taken in pairs, freeze then re-activation, and the asserts check that the log
  // really alternates that way.
  for (size_t i = 0; i + 1 < changes.size(); i += 2) {
    ASSERT_EQ(changes[i].active, 0u);
    ASSERT_EQ(changes[i + 1].active, 1u);
    frozen.emplace_back(changes[i].seq, changes[i + 1].seq);
  }
  auto in_frozen = [&](int64_t seq) {
    for (const auto& f : frozen) {
      // Both ends are exclusive because they are the change frames themselves: a freeze at 10 and
      // a re-activation at 15 make 11 to 14 frozen.
      if (uint64_t(seq) > f.first && uint64_t(seq) < f.second) return true;
    }
    return false;
  };
  size_t ok = 0, refused = 0, other = 0, misplaced = 0;
  for (const Answer& a : answers) {
    if (a.status == OK) {
      ok++;
      // The increment runs only for a misplaced answer, so all of them are counted but just the
      // first five are printed.
      if (in_frozen(a.seq) && misplaced++ < 5) ADD_FAILURE() << "answered OK at seq " << a.seq << ", in a frozen stretch";
    } else if (a.status == uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE)) {
      refused++;
      // A refusal without a positive sequence has no place in the log to check, so it counts as
      // refused only.
      if (a.seq > 0 && !in_frozen(a.seq) && misplaced++ < 5) {
        ADD_FAILURE() << "refused as inactive at seq " << a.seq << ", outside every frozen stretch";
      }
    } else if (other++ < 5) {
      ADD_FAILURE() << "a transfer answered " << a.status;
    }
  }
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(other, 0u);
  EXPECT_GE(ok, size_t(ANSWERS_BETWEEN));
  EXPECT_GE(refused, size_t(CYCLES)) << "every frozen stretch refuses what it answers";
  // The last cycle ended with a re-activation, so the live account must be active again.
  EXPECT_FALSE(view_of(t.e(), SUBJECT).inactive);
  expect_follower_agrees(t.e());
}

TEST_P(AccountChangeOrder, ChangesOfOneAccountSentAtOnceEndAsTheLogOrdersThem) {
  constexpr int ROUNDS = 30;
  Client x(port.port()), y(port.port());
  // Both requests are on the wire before either answer is read, so the two connections race to the account.
  auto both = [&](const Bytes& on_x, const Bytes& on_y, uint8_t type) {
    x.send_bytes(servertest::frame(type, on_x));
    y.send_bytes(servertest::frame(type, on_y));
    Reply rx, ry;
    EXPECT_TRUE(x.read_reply(&rx));
    EXPECT_TRUE(y.read_reply(&ry));
    EXPECT_EQ(rx.type, MSG_REPLY_OK) << rx.status << " " << rx.text;
    EXPECT_EQ(ry.type, MSG_REPLY_OK) << ry.status << " " << ry.text;
  };
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE(round);
    // Alternates which connection asks for activation, so neither value is tied to one connection.
    bool first = round % 2 == 0;
    both(set_active(first), set_active(!first), MSG_ACCOUNT_SET_ACTIVE);
    // Values differ in every round (5003 and 7003 in round 3), so a limit left over from an
    // earlier round can't pass for the current one.
    both(limit_high(5000 + round), limit_high(7000 + round), MSG_UPDATE_ACCOUNT);
    std::vector<Change> changes = logged_changes(t.e()->wal);
    // Every request must leave its own frame, even one that sets the flag to the value it already
    // has: 4 after the first round, 120 after the last.
    ASSERT_EQ(changes.size(), size_t(4 * (round + 1)));
    const Change* active = nullptr;
    const Change* high = nullptr;
    // Later frames overwrite earlier ones, so each pointer ends at the last change of its kind in
    // the log.
    for (const Change& c : changes)
      (c.kind == META_KIND_ACCOUNT_SET_ACTIVE ? active : high) = &c;
    AccountView now = view_of(t.e(), SUBJECT);
    ASSERT_EQ(now.inactive, active->active == 0) << "the flag is not the one the log holds last";
    ASSERT_EQ(now.high, high->high_limit) << "the high limit is not the one the log holds last";
  }
  // Replaying the same frames in order must end at the same winners, though the follower never saw
  // the race.
  expect_follower_agrees(t.e());
}

}  // namespace
