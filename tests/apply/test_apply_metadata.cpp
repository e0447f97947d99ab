// Committed metadata frames: a leader commits one record of every kind and applies it as the server does; a follower
// over its own directory applies the same frames read back from the leader's WAL and ends with equal accounts, equal
// feature state and byte-equal registry files. Also: malformed frames answer 17 and change nothing, the purge
// versions, the export-lease owner claim, the fresh-versus-replayed registry create, and configuration frames.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_account_codec.h"
#include "engine/registry_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_history_retention.h"
#include "wal/wal.h"

namespace {

using xfertest::TransferEngine;
using Bytes = std::vector<uint8_t>;

// Account keys in these tests combine an id, a ledger and this currency; 840 is registered below
// as "USD", and 978 serves as the differing currency in the conflict cases.
constexpr uint32_t CUR = 840;

// The server's write of one registry or account record: commit it, read it back, apply it on the leader.
LedgerStatus commit(TransferEngine& leader, uint32_t kind, const Bytes& body, LedgerStatus* items = nullptr,
                    uint32_t capacity = 0) {
  // The record goes through the log before the apply, so a record that ends as a no-op or an error
  // status still leaves a frame for the follower to replay. A sequence of 0 means the submit
  // failed.
  uint64_t seq = wal_metadata_submit_and_wait_ex(leader.w(), kind, 0, body.data(), body.size(), 0);
  EXPECT_NE(seq, 0u) << "kind " << kind;
  WalFrameHeader header{};
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  // The checks here are EXPECT because gtest's ASSERT macros can only be used in functions
  // returning void. The fetch hands over a heap buffer, which this function frees after the apply
  // has read it.
  EXPECT_EQ(wal_fetch_frame(leader.w(), 0, seq, &header, &payload, &len), 0);
  LedgerStatus st = engine_apply_metadata_wal_frame_ex(leader.e(), &header, payload, len, items, capacity);
  free(payload);
  return st;
}

// What a replay produced: one status per metadata frame, in log order, so that statuses[i] can be
// held against the i-th record the leader committed.
struct Applied {
  std::vector<LedgerStatus> statuses;
  size_t frames = 0;
};

// Applies every metadata frame of the leader's lane 0 to the follower, in log order.
Applied replay(TransferEngine& leader, TransferEngine& follower) {
  Applied out;
  waltest::LaneRead lane = waltest::read_lane(leader.w(), 0, true);
  for (const waltest::Frame& f : lane.frames) {
    // Lane 0 also carries transfer frames in the purge test; they are passed over, so the follower
    // gets no transfers from a replay and its state comes from metadata alone.
    if (f.header.frame_type != WAL_FRAME_TYPE_METADATA) continue;
    // Item statuses are collected per frame and dropped; only the frame status is returned. Four
    // slots cover the largest batch replayed here, which has three accounts.
    LedgerStatus items[4] = {};
    out.statuses.push_back(engine_apply_metadata_wal_frame_ex(follower.e(), &f.header, f.payload.data(),
                                                              uint32_t(f.payload.size()), items, 4));
    out.frames++;
  }
  return out;
}

// A metadata payload (16-byte header and body) as the WAL carries it.
Bytes meta_payload(uint32_t kind, const Bytes& body) {
  // Layout written here: magic at 0, the constant 1 at 4, the kind at 5, two zero bytes, the body
  // length at 8, the body CRC at 12, the body from 16. The CRC covers the body only and is 0 for
  // an empty body. An 80-byte account body gives a payload of 96 bytes.
  Bytes p(WAL_METADATA_HEADER_SIZE + body.size());
  put_u32le(p.data(), WAL_METADATA_MAGIC);
  p[4] = 1;
  p[5] = uint8_t(kind);
  put_u32le(p.data() + 8, uint32_t(body.size()));
  put_u32le(p.data() + 12, body.empty() ? 0 : wal_crc32(body.data(), body.size()));
  std::copy(body.begin(), body.end(), p.begin() + WAL_METADATA_HEADER_SIZE);
  return p;
}

// Only the type and the sequence are filled in. The sequence matters: after a successful apply it
// becomes the engine's last applied metadata mark, as the malformed-frame test checks with
// sequence 1.
WalFrameHeader meta_header(uint64_t seq) {
  WalFrameHeader h{};
  h.frame_type = WAL_FRAME_TYPE_METADATA;
  h.global_seq = seq;
  return h;
}

// Builds the 80-byte account record. The timestamp is put in after the encode, at its own offset,
// so the creation time is the caller's and two calls with equal arguments describe the same
// account. A different lower limit turns a repeated id into a conflict.
Bytes account_body(uint64_t id, uint64_t ts, uint32_t ledger = 1, int64_t low = -1000, uint16_t flags = 0) {
  AccountCreateRequest r = enginetest::create_req(id, ledger, CUR, 0, flags, low, 1000000);
  Bytes b(WIRE_ACCOUNT_RECORD_SIZE);
  wire_encode_account(&r, b.data());
  put_u64le(b.data() + WIRE_ACCOUNT_RECORD_TIMESTAMP, ts);
  return b;
}

// A little-endian count followed by the records back to back: three accounts give 4 + 3 * 80 = 244
// bytes. The count and the length must agree, which the malformed cases break on purpose.
Bytes batch_body(const std::vector<Bytes>& records) {
  Bytes b(4);
  put_u32le(b.data(), uint32_t(records.size()));
  for (const Bytes& r : records)
    b.insert(b.end(), r.begin(), r.end());
  return b;
}

Bytes ledger_body(LedgerRecord r) {
  Bytes b(LEDGER_RECORD_SIZE);
  ledger_record_encode(&r, b.data());
  return b;
}

Bytes source_body(uint32_t numeric, const char* label) {
  SourceRecord r = regtest::source(numeric, label);
  // The creation time travels inside the record, so the byte comparison of the registry files does
  // not depend on when a node applies it.
  r.created_at = 1700000000;
  Bytes b(SOURCE_RECORD_SIZE);
  source_record_encode(&r, b.data());
  return b;
}

Bytes currency_body(uint32_t numeric, const char* alpha, uint8_t scale, uint8_t active = 1) {
  CurrencyRecord r = regtest::currency(numeric, alpha, scale, "", active);
  r.created_at = 1700000000;
  Bytes b(CURRENCY_RECORD_SIZE);
  currency_record_encode(&r, b.data());
  return b;
}

// Body of the set-active and ledger-source records: the id first, then the flag or the second id,
// both little-endian.
Bytes u32_pair(uint32_t a, uint32_t b) {
  Bytes out(8);
  put_u32le(out.data(), a);
  put_u32le(out.data() + 4, b);
  return out;
}

// Body of the two ledger setters: the ledger id, then the new value. A signed amount is passed as
// its bit pattern, so uint64_t(-1) arrives as -1.
Bytes u64_pair(uint64_t a, uint64_t b) {
  Bytes out(16);
  put_u64le(out.data(), a);
  put_u64le(out.data() + 8, b);
  return out;
}

// Offsets: the 32-byte account key, the new lower limit at 32, the mask of changed fields at 48
// and the update time at 56. The mask names only the lower limit, so bytes 40 to 47 stay zero and
// no other limit is asked to change.
Bytes update_body(uint64_t id, int64_t new_low, uint64_t ts) {
  Bytes b(WIRE_ACCOUNT_UPDATE_SIZE);
  AccountKey k = enginetest::key_of(id, 1, CUR);
  wire_account_key_encode(b.data(), k);
  put_u64le(b.data() + 32, uint64_t(new_low));
  b[48] = ACCOUNT_UPDATE_LIMIT_LOW;
  put_u64le(b.data() + 56, ts);
  return b;
}

// The 48-byte form: a full 32-byte key, then the flag at 32. The malformed-frame test also sends
// an older 32-byte form that carries a bare id at offset 8.
Bytes active_body(uint64_t id, uint8_t active) {
  Bytes b(48);
  wire_account_key_encode(b.data(), enginetest::key_of(id, 1, CUR));
  b[32] = active;
  return b;
}

Bytes lease_body(uint64_t tag, uint64_t key, uint64_t owner) {
  Bytes b(32);
  put_u64le(b.data(), tag);
  put_u64le(b.data() + 8, key);
  put_u64le(b.data() + 16, owner);
  // The last word is the claim's wall time; the lookup on the follower must return this 1234
  // unchanged.
  put_u64le(b.data() + 24, 1234);
  return b;
}

std::vector<AccountRecord> accounts_of(LedgerEngine* e) {
  std::vector<AccountRecord> out(e->config.max_accounts);
  // The vector is first sized for the engine's maximum, then cut to the count that the flatten
  // returns.
  out.resize(engine_flatten_accounts(e, out.data(), uint32_t(out.size())));
  // Sorting by the first 24 bytes of the record puts both nodes' accounts in one order, so they
  // can be compared index by index whatever order the flatten gave.
  std::sort(out.begin(), out.end(),
            [](const AccountRecord& a, const AccountRecord& b) { return memcmp(a.bytes, b.bytes, 24) < 0; });
  return out;
}

// Registry files are read from the engine's own account store directory, so the same name on
// leader and follower gives two different files.
std::string file_of(TransferEngine& t, const char* name) {
  return std::string(engine_account_store_dir(t.e())) + "/" + name;
}

// The leader-follower test requires each of these files to be non-empty on the leader, so a name
// added here also needs a case there that writes it.
const char* const REGISTRY_FILES[] = {"ledgers.dat", "sources.dat", "currencies.dat", "ledger_sources.dat",
                                      "features.dat"};

// Everything a follower's metadata apply may change, for before/after comparisons.
struct StateImage {
  // Whole file contents in the order of REGISTRY_FILES, so two images can be compared with one
  // vector comparison.
  std::vector<Bytes> files;
  std::vector<AccountRecord> accounts;
  uint64_t meta_seq;
  explicit StateImage(TransferEngine& t) : accounts(accounts_of(t.e())), meta_seq(t.e()->last_applied_meta_seq) {
    for (const char* f : REGISTRY_FILES)
      files.push_back(regtest::read_file(file_of(t, f)));
  }
};

void expect_same_accounts(const std::vector<AccountRecord>& a, const std::vector<AccountRecord>& b) {
  // A fatal failure leaves only this helper, and the calling test goes on; it is still needed
  // here, since the loop indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(memcmp(a[i].bytes, b[i].bytes, sizeof(a[i].bytes)), 0) << "account " << i;
  }
}

// One record of every kind, with the status the leader's apply must answer (the follower answers the same).
struct KindCase {
  const char* name;
  uint32_t kind;
  Bytes body;
  LedgerStatus want;
};

TEST(MetadataApply, FollowerMatchesLeaderForEveryKind) {
  TransferEngine leader;
  TransferEngine follower;
  // One clock reading serves as the base of all account times. The batch uses ts + 1 and the
  // update ts + 2, so the update of account 2 is later than its creation.
  uint64_t ts = engine_hlc_now(leader.e());
  LedgerRecord ledger1 = regtest::ledger(1, CUR);
  ledger1.created_at = 1700000000;
  // Same ledger id with currency 978 instead of 840: the second create must answer OK and still
  // leave the first record in place.
  LedgerRecord ledger1_other = ledger1;
  ledger1_other.currency = 978;
  LedgerRecord ledger2 = regtest::ledger(2, CUR, 0, 5);  // a flag of 5 is stored as 1 on every node
  ledger2.created_at = 1700000001;
  // The order matters: the setters name ledger 1 from the first case, the ledger-source records
  // name source 7, the update and the deactivation name accounts 2 and 3 from the batch. Currency
  // 840 is switched off and on again before enforcement, so it ends active.
  const KindCase cases[] = {
      {"ledger create", META_KIND_LEDGER_CREATE, ledger_body(ledger1), OK},
      {"ledger create again, other currency: no-op", META_KIND_LEDGER_CREATE, ledger_body(ledger1_other), OK},
      {"ledger create with active 5", META_KIND_LEDGER_CREATE, ledger_body(ledger2), OK},
      {"ledger set expiry", META_KIND_LEDGER_SET_EXPIRY, u64_pair(1, 5000000000ULL), OK},
      {"ledger set max amount", META_KIND_LEDGER_SET_MAX_AMOUNT, u64_pair(1, 777), OK},
      {"source create", META_KIND_SOURCE_CREATE, source_body(7, "BANK"), OK},
      {"source create again, other label: no-op", META_KIND_SOURCE_CREATE, source_body(7, "CARD"), OK},
      {"source set inactive", META_KIND_SOURCE_SET_ACTIVE, u32_pair(7, 0), OK},
      {"ledger add source", META_KIND_LEDGER_ADD_SOURCE, u32_pair(1, 7), OK},
      {"ledger add source again", META_KIND_LEDGER_ADD_SOURCE, u32_pair(1, 7), OK},
      {"ledger remove source", META_KIND_LEDGER_REMOVE_SOURCE, u32_pair(1, 7), OK},
      {"ledger remove absent source: no-op", META_KIND_LEDGER_REMOVE_SOURCE, u32_pair(1, 7), OK},
      {"currency create", META_KIND_CURRENCY_CREATE, currency_body(CUR, "USD", 2, 4), OK},
      {"currency create again, other scale: no-op", META_KIND_CURRENCY_CREATE, currency_body(CUR, "USD", 3), OK},
      {"currency set inactive", META_KIND_CURRENCY_SET_ACTIVE, u32_pair(CUR, 0), OK},
      {"currency set active", META_KIND_CURRENCY_SET_ACTIVE, u32_pair(CUR, 1), OK},
      {"account create", META_KIND_ACCOUNT_CREATE, account_body(1, ts), OK},
      {"account create again", META_KIND_ACCOUNT_CREATE, account_body(1, ts), OK},
      {"account create, same id other attributes: no-op", META_KIND_ACCOUNT_CREATE, account_body(1, ts, 1, -5), OK},
      {"account batch", META_KIND_ACCOUNT_BATCH,
       batch_body({account_body(2, ts + 1), account_body(3, ts + 1), account_body(1, ts)}), OK},
      {"account update", META_KIND_ACCOUNT_UPDATE, update_body(2, -50, ts + 2), OK},
      {"account update of an unknown account", META_KIND_ACCOUNT_UPDATE, update_body(99, -50, ts + 2), ERR_NOT_FOUND},
      {"account set inactive", META_KIND_ACCOUNT_SET_ACTIVE, active_body(3, 0), OK},
      {"feature activation", META_KIND_FEATURE_ACTIVATE, Bytes{5, 0, 0, 0}, OK},
      {"export-lease owner", META_KIND_EXPORT_LEASE_OWNER, lease_body(EXPORT_LEASE_OWNER_TAG, 11, 0x70), OK},
      {"registry enforcement, empty body", META_KIND_CURRENCY_ENFORCEMENT, Bytes{}, OK},
  };
  for (const KindCase& c : cases) {
    LedgerStatus items[4] = {};
    EXPECT_EQ(commit(leader, c.kind, c.body, items, 4), c.want) << c.name;
  }
  // The batch answered one status per item; the no-op cases carry their conflict in the first item.
  Applied applied = replay(leader, follower);
  // Checked fatally before the loop indexes the statuses. All cases count, including the no-ops
  // and the update of the unknown account 99, because their records were logged before being
  // applied.
  ASSERT_EQ(applied.frames, std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(applied.statuses[i], cases[i].want) << cases[i].name;

  expect_same_accounts(accounts_of(leader.e()), accounts_of(follower.e()));
  // Accounts 1, 2 and 3: the repeated creates add nothing, and the update of id 99 does not create
  // an account.
  EXPECT_EQ(accounts_of(follower.e()).size(), 3u);
  for (const char* f : REGISTRY_FILES) {
    Bytes a = regtest::read_file(file_of(leader, f));
    EXPECT_FALSE(a.empty()) << f;
    EXPECT_EQ(a, regtest::read_file(file_of(follower, f))) << f;
  }
  AccountRecord updated = follower.record(2, 1, CUR);
  // Limits are stored as unsigned 64-bit words, so the cast back to signed is needed to read -50.
  EXPECT_EQ(int64_t(acct_get_u64(&updated, AccountRecord::LIMIT_LOW)), -50);
  EXPECT_EQ(acct_get_u64(&updated, AccountRecord::CREATED_AT), ts + 1);  // the leader's time, not the follower's
  AccountRecord inactive = follower.record(3, 1, CUR);
  EXPECT_NE(acct_get_u16(&inactive, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE, 0);
  ledger_directory_lock(&follower.e()->ledgers);
  LedgerRecord* l1 = ledger_directory_get_locked(&follower.e()->ledgers, 1);
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(l1->currency, CUR);  // the conflicting second create left the first in place
  // The value of the "set expiry" record lands in the ledger's reserve time to live, in
  // nanoseconds: 5000000000 is five seconds.
  EXPECT_EQ(l1->reserve_ttl_ns, 5000000000ULL);
  EXPECT_EQ(l1->max_amount, 777);
  EXPECT_EQ(ledger_directory_get_locked(&follower.e()->ledgers, 2)->active, 1);
  ledger_directory_unlock(&follower.e()->ledgers);
  // Source 7 was added twice and removed once. One removal is enough to end the permission, so a
  // repeated add must not be counted as a second reference.
  EXPECT_FALSE(ledger_source_allow_check(&follower.e()->source_allow, 1, 7));
  EXPECT_EQ(source_directory_active_check(&follower.e()->sources, 7), 0);
  EXPECT_EQ(currency_directory_active_check(&follower.e()->currencies, CUR), 1);
  EXPECT_TRUE(currency_directory_enforced(&follower.e()->currencies));
  EXPECT_EQ(ledger_features_jfs_activation_seq(&follower.e()->features),
            ledger_features_jfs_activation_seq(&leader.e()->features));
  // Equality alone would also hold if neither node had activated the feature and both answered 0;
  // this rules that out.
  EXPECT_NE(ledger_features_jfs_activation_seq(&follower.e()->features), 0u);
  uint64_t owner = 0, wall = 0;
  ASSERT_TRUE(ledger_features_elo_lookup(&follower.e()->features, 11, &owner, &wall));
  EXPECT_EQ(owner, 0x70u);
  EXPECT_EQ(wall, 1234u);
  EXPECT_EQ(follower.e()->metadata_conflict_noops.load(), 5u);
  // Both nodes saw the same log, so their marks must meet even though one frame answered
  // ERR_NOT_FOUND and several changed nothing.
  EXPECT_EQ(follower.e()->last_applied_meta_seq.load(), leader.e()->last_applied_meta_seq.load());
}

TEST(MetadataApply, ItemStatusesOfBatchAndConflicts) {
  TransferEngine leader;
  uint64_t ts = engine_hlc_now(leader.e());
  ASSERT_EQ(commit(leader, META_KIND_ACCOUNT_CREATE, account_body(1, ts)), OK);
  // The slots start at 9 so that an OK found afterwards was written by the apply and is not left
  // over from initialisation.
  LedgerStatus items[4] = {9, 9, 9, 9};
  // Item 0 is the same create again, item 1 new, item 2 the same id with other limits.
  EXPECT_EQ(commit(leader, META_KIND_ACCOUNT_BATCH,
                   batch_body({account_body(1, ts), account_body(2, ts), account_body(1, ts, 1, -7)}), items, 4),
            OK);
  EXPECT_EQ(items[0], OK);
  EXPECT_EQ(items[1], OK);
  // Item 2 asks for account 1 with a lower limit of -7, while it was created with -1000. The
  // conflict shows only in this slot; the frame as a whole still answers OK, as a conflicting item
  // must not stop the rest of a batch.
  EXPECT_EQ(items[2], ERR_ACCOUNT_CONFLICT);
  LedgerStatus first = OK;
  // Account 2 exists only because the batch above applied its middle item, so the conflict
  // reported here also confirms that create.
  EXPECT_EQ(commit(leader, META_KIND_ACCOUNT_CREATE, account_body(2, ts, 1, -9), &first, 1), OK);
  EXPECT_EQ(first, ERR_ACCOUNT_CONFLICT);
}

// A committed record that cannot be applied as it stands answers its status and leaves the follower as it was.
TEST(MetadataApply, MalformedFramesChangeNothing) {
  TransferEngine follower;
  uint64_t ts = engine_hlc_now(follower.e());
  // One good create at sequence 1 gives the follower an account and a known mark, so the
  // comparison below is not between two empty states.
  Bytes created = meta_payload(META_KIND_ACCOUNT_CREATE, account_body(1, ts));
  WalFrameHeader h1 = meta_header(1);
  ASSERT_EQ(engine_apply_metadata_wal_frame(follower.e(), &h1, created.data(), uint32_t(created.size())), OK);
  Bytes bad_crc = meta_payload(META_KIND_LEDGER_CREATE, ledger_body(regtest::ledger(3)));
  // The damage is done after meta_payload computed the CRC; only the body check can notice it, as
  // the header is intact.
  bad_crc[WAL_METADATA_HEADER_SIZE] ^= 1;
  Bytes wrong_magic = meta_payload(META_KIND_LEDGER_CREATE, ledger_body(regtest::ledger(3)));
  wrong_magic[0] ^= 1;
  Bytes too_long = account_body(5, ts);
  too_long.push_back(0);
  // The count says one record, so 84 bytes are due; dropping the last byte leaves 83.
  Bytes batch_len = batch_body({account_body(5, ts)});
  batch_len.pop_back();
  // A count of 0 agrees with its 4-byte length (4 + 80 * 0), so the refusal has to come from the
  // count itself.
  Bytes batch_zero(4, 0);
  Bytes batch_many(4);
  put_u32le(batch_many.data(), 1025);
  // The 32-byte form with an id at offset 8. It is accepted as well formed and answered by the
  // lookup: the unknown id 0x4242 gives ERR_NOT_FOUND, not ERR_CORRUPTION.
  Bytes legacy_active(32);
  put_u64le(legacy_active.data() + 8, 0x4242);
  // Account 1 exists, so an answer of ERR_CORRUPTION shows that the key bytes were checked, and
  // not that the account was missing.
  Bytes bad_update = update_body(1, -5, ts);
  bad_update[9] = 1;  // reserved key bytes must be zero
  struct Case {
    const char* name;
    // The complete payload with its metadata header, so that a case can damage the header as well
    // as the body.
    Bytes payload;
    LedgerStatus want;
  };
  // Bodies wrapped by meta_payload carry a valid length and CRC, so these frames pass the envelope
  // checks and are refused by the rules of their kind. A kind that is no metadata record answers
  // ERR_CONFIG instead of ERR_CORRUPTION.
  const Case cases[] = {
      {"body CRC damaged", bad_crc, ERR_CORRUPTION},
      {"magic damaged", wrong_magic, ERR_CORRUPTION},
      {"short payload", Bytes(10, 0), ERR_CORRUPTION},
      {"ledger create of 39 bytes", meta_payload(META_KIND_LEDGER_CREATE, Bytes(39, 1)), ERR_CORRUPTION},
      {"account create of 81 bytes", meta_payload(META_KIND_ACCOUNT_CREATE, too_long), ERR_CORRUPTION},
      {"negative max amount", meta_payload(META_KIND_LEDGER_SET_MAX_AMOUNT, u64_pair(1, uint64_t(-1))), ERR_CORRUPTION},
      {"batch of 0", meta_payload(META_KIND_ACCOUNT_BATCH, batch_zero), ERR_CORRUPTION},
      {"batch of 1025", meta_payload(META_KIND_ACCOUNT_BATCH, batch_many), ERR_CORRUPTION},
      {"batch length not 4 + 80n", meta_payload(META_KIND_ACCOUNT_BATCH, batch_len), ERR_CORRUPTION},
      {"update with reserved bytes", meta_payload(META_KIND_ACCOUNT_UPDATE, bad_update), ERR_CORRUPTION},
      {"update of 50 bytes", meta_payload(META_KIND_ACCOUNT_UPDATE, Bytes(50, 0)), ERR_CORRUPTION},
      {"lease with tag 0x10002", meta_payload(META_KIND_EXPORT_LEASE_OWNER, lease_body(0x10002, 1, 2)), ERR_CORRUPTION},
      {"lease with key 0", meta_payload(META_KIND_EXPORT_LEASE_OWNER, lease_body(EXPORT_LEASE_OWNER_TAG, 0, 2)),
       ERR_CORRUPTION},
      {"lease with owner 0", meta_payload(META_KIND_EXPORT_LEASE_OWNER, lease_body(EXPORT_LEASE_OWNER_TAG, 1, 0)),
       ERR_CORRUPTION},
      {"feature of 5 bytes", meta_payload(META_KIND_FEATURE_ACTIVATE, Bytes{5, 0, 0, 0, 0}), ERR_CORRUPTION},
      {"history purge frame too short", meta_payload(META_KIND_HISTORY_PURGE, Bytes(40, 0)), ERR_CORRUPTION},
      {"transfer message id", meta_payload(2, Bytes(8, 0)), ERR_CONFIG},
      {"legacy set active of an unknown id", meta_payload(META_KIND_ACCOUNT_SET_ACTIVE, legacy_active), ERR_NOT_FOUND},
  };
  // Taken after the good create, so account 1 and mark 1 belong to the state that must survive.
  StateImage before(follower);
  // Sequences go on from 2, above the applied mark. A frame wrongly taken as applied would raise
  // the mark and show up in the check for 1.
  uint64_t seq = 2;
  for (const Case& c : cases) {
    WalFrameHeader h = meta_header(seq++);
    EXPECT_EQ(engine_apply_metadata_wal_frame(follower.e(), &h, c.payload.data(), uint32_t(c.payload.size())), c.want)
        << c.name;
  }
  StateImage after(follower);
  EXPECT_EQ(before.files, after.files);
  expect_same_accounts(before.accounts, after.accounts);
  EXPECT_EQ(after.meta_seq, 1u);  // no refused frame raised the applied mark
  EXPECT_EQ(engine_apply_metadata_wal_frame(nullptr, &h1, created.data(), uint32_t(created.size())), ERR_CONFIG);
  // A refused frame is reported through its status alone; the engine keeps running.
  EXPECT_FALSE(engine_halted(follower.e()));
}

// A fresh registration on the leader and the replay of its committed record store the same bytes.
TEST(MetadataApply, FreshCreateAndReplayStoreTheSameRecord) {
  TransferEngine leader;
  TransferEngine follower;
  LedgerRecord ledger = regtest::ledger(9, CUR, 0, 5);
  ledger.created_at = 1700000000;
  // Registers directly in the directory without a log record, as the fresh path does. The follower
  // will get the same ledger only through the frame committed below.
  ASSERT_EQ(ledger_directory_create(&leader.e()->ledgers, &ledger, nullptr), OK);
  CurrencyRecord currency = regtest::currency(978, "EUR", 2, "Euro", 4);
  currency.created_at = 1700000000;
  ASSERT_EQ(currency_directory_create(&leader.e()->currencies, &currency, nullptr), OK);
  ASSERT_EQ(commit(leader, META_KIND_LEDGER_CREATE, ledger_body(ledger)), OK);  // the leader: a duplicate
  Bytes currency_bytes(CURRENCY_RECORD_SIZE);
  currency_record_encode(&currency, currency_bytes.data());
  ASSERT_EQ(commit(leader, META_KIND_CURRENCY_CREATE, currency_bytes), OK);
  // The leader already held both records when it applied their frames. An identical repeat is a
  // duplicate and is not counted as a conflict, which it would be if the active flag of 5 were
  // compared with the stored 1.
  EXPECT_EQ(leader.e()->metadata_conflict_noops.load(), 0u);
  Applied applied = replay(leader, follower);
  ASSERT_EQ(applied.statuses, (std::vector<LedgerStatus>{OK, OK}));
  LedgerRecord a{}, b{};
  ASSERT_EQ(ledger_directory_flatten(&leader.e()->ledgers, &a, 1), 1u);
  ASSERT_EQ(ledger_directory_flatten(&follower.e()->ledgers, &b, 1), 1u);
  // Both sides are encoded before the comparison, so it covers the bytes that get stored and not
  // any padding in the in-memory structs.
  uint8_t ea[LEDGER_RECORD_SIZE], eb[LEDGER_RECORD_SIZE];
  ledger_record_encode(&a, ea);
  ledger_record_encode(&b, eb);
  EXPECT_EQ(memcmp(ea, eb, sizeof(ea)), 0);
  EXPECT_EQ(a.active, 1);
  CurrencyRecord ca{}, cb{};
  ASSERT_EQ(currency_directory_flatten(&leader.e()->currencies, &ca, 1), 1u);
  ASSERT_EQ(currency_directory_flatten(&follower.e()->currencies, &cb, 1), 1u);
  uint8_t xa[CURRENCY_RECORD_SIZE], xb[CURRENCY_RECORD_SIZE];
  currency_record_encode(&ca, xa);
  currency_record_encode(&cb, xb);
  EXPECT_EQ(memcmp(xa, xb, sizeof(xa)), 0);
  EXPECT_EQ(ca.active, 1);
}

// Builds a purge record: the version at 0, the requested floor at 8, and a fixed 77 at 16. Version
// 1 is the bare 48 bytes, version 2 has 56 and versions 3 and 4 have 64. Versions 0 and 5 keep the
// 48 bytes of version 1, so the version number alone sets them apart.
Bytes purge_record(uint32_t version, uint64_t through) {
  Bytes r(48, 0);
  put_u32le(r.data(), version);
  put_u64le(r.data() + 8, through);
  put_u64le(r.data() + 16, 77);
  if (version == 2) r.resize(56, 0);  // an empty legacy coverage
  if (version == 3 || version == 4) {
    r.resize(64, 0);  // an empty coverage of 88- or 104-byte entries
    put_u16le(r.data() + 56, version == 3 ? 88 : 104);
    put_u16le(r.data() + 58, 48);
  }
  return r;
}

// Counts over the whole lane, so callers compare two readings to learn whether a call wrote a
// frame. The comparison adds 1 for a metadata frame and 0 for others.
size_t metadata_frames(TransferEngine& t) {
  size_t n = 0;
  for (const waltest::Frame& f : waltest::read_lane(t.w(), 0, true).frames)
    n += f.header.frame_type == 1;
  return n;
}

TEST(MetadataApply, HistoryPurgeVersions) {
  TransferEngine leader;
  TransferEngine follower;
  // A purge record must name a floor below its own log position: the log is taken past every floor used here.
  for (TransferEngine* t : {&leader, &follower}) {
    t->account(1);
    t->account(2);
  }
  for (int i = 0; i < 210; i++)
    ASSERT_EQ(xfertest::post(leader.e(), xfertest::req("fill" + std::to_string(i), 1, 2, 1)).status, uint32_t(OK));
  // Starts at 1 so that the 0 expected after the refusal must have been written by the call.
  uint64_t position = 1;
  Bytes v1 = purge_record(1, 100);
  EXPECT_EQ(engine_history_purge_replicated(leader.e(), v1.data(), 0, &position), ERR_CONFIG);  // feature off
  EXPECT_EQ(position, 0u);
  ASSERT_EQ(engine_activate_feature_replicated(leader.e(), FEATURE_HISTORY_PURGE, &position), OK);
  EXPECT_NE(position, 0u);
  EXPECT_NE(ledger_features_hp_activation_seq(&leader.e()->features), 0u);
  EXPECT_EQ(engine_activate_feature_replicated(leader.e(), FEATURE_HISTORY_PURGE, &position), OK);  // already on
  // OK with position 0 means that nothing had to be written; a position other than 0 names a new
  // log record. The purge cases below rely on the same distinction.
  EXPECT_EQ(position, 0u);
  // Asks for floor 300 in a record labelled version 1 but 56 bytes long, where version 1 ends at
  // 48.
  Bytes v1_with_body = purge_record(1, 300);
  v1_with_body.resize(56, 0);
  struct Case {
    const char* name;
    Bytes record;
    LedgerStatus want;
    bool written;
    // The floor expected once the case has run, including the floors left by earlier cases.
    uint64_t floor_after;
  };
  // The cases run on one engine and build on each other, so their order is part of the test. Once
  // the floor is 100, version 1 with 60 has nothing to add and writes no frame, while version 2
  // with 50 is still written for its coverage. The floor then climbs to 150 and 200 and never
  // falls.
  const Case cases[] = {
      {"version 1 raises the floor", purge_record(1, 100), OK, true, 100},
      {"version 1 below the floor is skipped", purge_record(1, 60), OK, false, 100},
      {"version 1 at the floor is skipped", purge_record(1, 100), OK, false, 100},
      {"version 2 below the floor carries coverage only", purge_record(2, 50), OK, true, 100},
      {"version 3 raises the floor", purge_record(3, 150), OK, true, 150},
      {"version 4 raises the floor", purge_record(4, 200), OK, true, 200},
      {"version 0 is refused", purge_record(0, 300), ERR_CONFIG, false, 200},
      {"version 5 is refused", purge_record(5, 300), ERR_CONFIG, false, 200},
      {"version 1 with a body is refused", v1_with_body, ERR_CONFIG, false, 200},
  };
  const uint64_t term = cluster_current_term(leader.e()->runtime.cluster);  // a node alone: term 1
  for (const Case& c : cases) {
    size_t frames_before = metadata_frames(leader);
    EXPECT_EQ(
        engine_history_purge_replicated_ex(leader.e(), c.record.data(), uint32_t(c.record.size()), term, &position),
        c.want)
        << c.name;
    // The frame count and the returned position are checked separately and must agree: one new
    // frame with a position, or neither.
    EXPECT_EQ(metadata_frames(leader) - frames_before, c.written ? 1u : 0u) << c.name;
    EXPECT_EQ(position != 0, c.written) << c.name;
    EXPECT_EQ(history_retention_purge_horizon(leader.e()), c.floor_after) << c.name;
  }
  // The frame of version 2 was written with its bound cleared, as coverage only.
  bool coverage_only = false;
  for (const waltest::Frame& f : waltest::read_lane(leader.w(), 0, true).frames) {
    WalMetadataDecoded d;
    // The order of these conditions matters: the decode fills d, so its kind and body may be read
    // only after it has returned 0.
    if (f.header.frame_type == 1 &&
        wal_metadata_decode(&f.header, f.payload.data(), uint32_t(f.payload.size()), &d) == 0 &&
        d.kind == META_KIND_HISTORY_PURGE && get_u32le(d.body) == 2) {
      // The record was submitted with a floor of 50; a 0 at offset 8 in the logged frame shows
      // that it was cleared before the write, and so cannot lower the floor of 100 on a replaying
      // node.
      coverage_only = get_u64le(d.body + 8) == 0;
    }
  }
  EXPECT_TRUE(coverage_only);
  // Every node applies the same purges: the follower reaches the same floor and activation.
  Applied applied = replay(leader, follower);
  for (LedgerStatus st : applied.statuses)
    EXPECT_EQ(st, OK);
  EXPECT_EQ(history_retention_purge_horizon(follower.e()), 200u);
  EXPECT_EQ(ledger_features_hp_activation_seq(&follower.e()->features),
            ledger_features_hp_activation_seq(&leader.e()->features));
  // The activation time must match as well, so a node replaying the activation has to take it from
  // the record and not from its own clock.
  EXPECT_EQ(ledger_features_hp_activation_hlc(&follower.e()->features),
            ledger_features_hp_activation_hlc(&leader.e()->features));
  // The apply itself refuses versions outside 1..4 as malformed (17) and never reports them applied.
  for (uint32_t version : {0u, 5u}) {
    Bytes p = meta_payload(META_KIND_HISTORY_PURGE, purge_record(version, 500));
    WalFrameHeader h = meta_header(1000 + version);
    EXPECT_EQ(engine_apply_metadata_wal_frame(follower.e(), &h, p.data(), uint32_t(p.size())), ERR_CORRUPTION);
  }
  EXPECT_EQ(history_retention_purge_horizon(follower.e()), 200u);
}

TEST(MetadataApply, ExportLeaseOwnerClaim) {
  TransferEngine leader;
  TransferEngine follower;
  uint64_t position = 0;
  // Key 0 is refused here, just as the apply refuses a lease record with key 0.
  EXPECT_EQ(engine_export_lease_owner_claim(leader.e(), 0, 5, 0, &position), ERR_CONFIG);
  EXPECT_EQ(engine_export_lease_owner_claim(leader.e(), 42, 0x50, 0, &position), OK);
  EXPECT_NE(position, 0u);
  size_t frames = metadata_frames(leader);
  EXPECT_EQ(engine_export_lease_owner_claim(leader.e(), 42, 0x50, 0, &position), OK);  // fresh: nothing written
  EXPECT_EQ(position, 0u);
  // While the claim of 0x50 is fresh, another owner is turned away, and the frame count below
  // confirms that the attempt left nothing in the log.
  EXPECT_EQ(engine_export_lease_owner_claim(leader.e(), 42, 0x60, 0, &position), ERR_PERMISSION);
  EXPECT_EQ(metadata_frames(leader), frames);
  // Zero selects the default of 60000 milliseconds; a given value such as 5 is used as it is.
  EXPECT_EQ(engine_export_lease_owner_ttl_ms(0), 60000u);
  EXPECT_EQ(engine_export_lease_owner_ttl_ms(5), 5u);
  replay(leader, follower);
  uint64_t owner = 0, wall = 0;
  ASSERT_TRUE(ledger_features_elo_lookup(&follower.e()->features, 42, &owner, &wall));
  EXPECT_EQ(owner, 0x50u);
  uint64_t leader_wall = 0;
  ASSERT_TRUE(ledger_features_elo_lookup(&leader.e()->features, 42, &owner, &leader_wall));
  // The claim time is replicated with the owner, so both nodes judge its freshness from the same
  // starting point.
  EXPECT_EQ(wall, leader_wall);
}

// Member 1 is a voter and member 2 a learner. The id is at byte 0, the role at 4 and the address
// text at 8 in a 60-byte field. The rest stays zero, which leaves the other text fields empty and
// terminated.
ClusterConfig two_members(uint64_t seq, uint64_t term) {
  ClusterConfig c{};
  c.seq = seq;
  c.term = term;
  c.member_count = 2;
  for (uint32_t i = 0; i < 2; i++) {
    put_u32le(c.members[i].bytes, i + 1);
    c.members[i].bytes[4] = i == 0 ? CLUSTER_ROLE_VOTER : CLUSTER_ROLE_LEARNER;
    snprintf(reinterpret_cast<char*>(c.members[i].bytes + 8), 60, "10.0.0.%u:7000", i + 1);
  }
  return c;
}

TEST(ConfigApply, DecodesAppliesAndRefusesDamage) {
  TransferEngine node;
  ClusterConfig c = two_members(4, 2);
  Bytes bytes(cluster_config_encoded_size(&c));
  // The encoder returns the number of bytes written, which must fill the buffer exactly, while the
  // decoder returns 0 for success.
  ASSERT_EQ(cluster_config_encode(&c, bytes.data(), uint32_t(bytes.size())), int(bytes.size()));
  ClusterConfig back{};
  ASSERT_EQ(cluster_config_decode(bytes.data(), uint32_t(bytes.size()), &back), 0);
  EXPECT_EQ(back.seq, 4u);
  // two_members leaves this byte at 0, so the 3 is filled in on the way through encode and decode.
  EXPECT_EQ(back.members[0].bytes[5], 3);  // a stable voter's phase
  // The config apply accepts a null frame header, unlike a null engine or null bytes, which the
  // end of this test expects to answer ERR_CONFIG.
  EXPECT_EQ(engine_apply_config_wal_frame(node.e(), nullptr, bytes.data(), uint32_t(bytes.size())), OK);
  EXPECT_EQ(engine_apply_config_wal_frame_nonproducer(node.e(), nullptr, bytes.data(), uint32_t(bytes.size())), OK);
  struct Case {
    const char* name;
    size_t at;  // byte flipped; SIZE_MAX: cut one byte
  };
  // Offsets 0, 4 and 10 fall in the header and 100 in the member data, so both regions must be
  // covered by a check. The last entry tests a length one byte short.
  const Case cases[] = {{"magic", 0}, {"version", 4}, {"header CRC", 10}, {"member bytes", 100}, {"short", SIZE_MAX}};
  for (const Case& k : cases) {
    Bytes damaged = bytes;
    if (k.at == SIZE_MAX) {
      damaged.pop_back();
    } else {
      damaged[k.at] ^= 0x40;
    }
    EXPECT_EQ(engine_apply_config_wal_frame(node.e(), nullptr, damaged.data(), uint32_t(damaged.size())),
              ERR_CORRUPTION)
        << k.name;
  }
  EXPECT_EQ(engine_apply_config_wal_frame(nullptr, nullptr, bytes.data(), uint32_t(bytes.size())), ERR_CONFIG);
  EXPECT_EQ(engine_apply_config_wal_frame(node.e(), nullptr, nullptr, 0), ERR_CONFIG);
}

TEST(ConfigApply, MemberIdentity) {
  ClusterConfig c = two_members(1, 1);
  // The fingerprint by hand: FNV-1a from the seed over byte 436, byte 5, the priority, then each text and 0xFF.
  const uint8_t* m = c.members[0].bytes;
  uint64_t h = 0x14650FB0739D0383ULL;
  // FNV-1a mixes the byte in first and multiplies afterwards, modulo 2^64; swapping the two steps
  // would give a different hash.
  auto step = [&](uint8_t b) { h = (h ^ b) * 0x100000001B3ULL; };
  step(m[436]);
  step(m[5]);
  // The four priority bytes are hashed in the order in which they are stored, so the result does
  // not depend on the host's byte order.
  for (int i = 0; i < 4; i++)
    step(m[432 + i]);
  for (uint32_t off : {8u, 68u, 128u, 188u, 248u, 288u, 328u, 392u}) {
    for (uint32_t i = off; m[i] != 0; i++)
      step(m[i]);
    // The mark is added even after an empty text, so the field boundaries count: "ab" then "c"
    // hashes differently from "a" then "bc".
    step(0xFF);
  }
  EXPECT_EQ(cluster_cfg_member_ident(m), h);
  uint64_t base = cluster_cfg_member_ident(m);
  ClusterMember other = c.members[0];
  other.bytes[8 + 3] ^= 1;  // another address
  EXPECT_NE(cluster_cfg_member_ident(other.bytes), base);
  // Starts again from the unchanged member, so that each variation differs from the base in one
  // respect only.
  other = c.members[0];
  other.bytes[4] = CLUSTER_ROLE_LEARNER;  // the role is not part of the fingerprint
  EXPECT_EQ(cluster_cfg_member_ident(other.bytes), base);
  other = c.members[0];
  memset(other.bytes + 8, 'x', 60);  // a text without its NUL ends at its field
  EXPECT_NE(cluster_cfg_member_ident(other.bytes), base);
}

}  // namespace

namespace {

// The refusal is checked at two levels: the function that gives the reason as text, and the
// activation call, which must answer ERR_CONFIG, write nothing and leave the feature off.
TEST(MetadataApply, HistoryPurgeActivationNeedsOneLane) {
  xfertest::EngineOptions two_lanes;
  two_lanes.lanes = 2;
  TransferEngine node(two_lanes);
  uint64_t position = 1;
  EXPECT_STREQ(engine_history_purge_activation_refusal(node.e()), "history-purge requires wal_lane_count = 1");
  EXPECT_EQ(engine_activate_feature_replicated(node.e(), FEATURE_HISTORY_PURGE, &position), ERR_CONFIG);
  EXPECT_EQ(position, 0u);
  EXPECT_FALSE(ledger_features_is_active(&node.e()->features, FEATURE_HISTORY_PURGE));
  EXPECT_STREQ(engine_history_purge_activation_refusal(nullptr), "no engine");
  EXPECT_EQ(engine_activate_feature_replicated(node.e(), 2, &position), ERR_CONFIG);  // not supported
  uint8_t small[8];
  EXPECT_EQ(engine_feature_activation_payload(node.e(), FEATURE_HISTORY_PURGE, small, sizeof(small)), 0u);
  // The full-sync payload is 4 bytes, the size of the feature body {5, 0, 0, 0} committed in the
  // first test, and fits the 8-byte buffer; the 0 above means that no payload was produced.
  EXPECT_EQ(engine_feature_activation_payload(node.e(), FEATURE_JOIN_FULL_SYNC, small, sizeof(small)), 4u);
}

}  // namespace
