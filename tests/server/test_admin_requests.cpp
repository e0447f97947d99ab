// Registry and account administration requests against a started single-node engine: malformed and refused
// requests write nothing, each change is answered with what the registries now hold and survives a restart, and a
// thread whose gate term is not the current one writes nothing.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/ledger_clock.h"
#include "server/ledger_admin_requests.h"
#include "server/ledger_wire_payload.h"
#include "server/server_test_support.h"

namespace {

// An engine over a directory that can be reopened on it.
struct Node {
  opentest::TempDir dir;
  NodeConfig config;
  opentest::EnginePtr engine;
  explicit Node(const std::function<void(NodeConfig&)>& tweak = nullptr) {
    config = opentest::test_config(dir.path);
    config.server_event_threads = 0;
    if (tweak) tweak(config);
    open();
  }
  void open() {
    engine = opentest::open_engine(config);
    ASSERT_EQ(ledger_start(engine.get()), 0);
  }
  void restart() {
    engine.reset();
    open();
  }
  LedgerEngine* e() { return engine.get(); }
};

using Answer = servertest::Reply;

Answer call(LedgerEngine* engine, uint8_t type, const std::vector<uint8_t>& payload) {
  return servertest::call_handler(server_handle_admin_request, engine, type, payload);
}

void expect_ok(const Answer& a, size_t payload_size) {
  EXPECT_EQ(a.type, MSG_REPLY_OK) << a.status << " " << a.text;
  EXPECT_EQ(a.payload.size(), payload_size);
}

void expect_error(const Answer& a, uint32_t status, const std::string& text) {
  EXPECT_EQ(a.type, MSG_REPLY_ERROR);
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.text, text);
}

using servertest::u32s;

std::vector<uint8_t> ledger_req(uint32_t id, uint32_t currency, uint8_t mode = 0, uint16_t default_tier = 0,
                                uint16_t position_tier = 0, uint16_t settlement_tier = 0) {
  LedgerRecord r{};
  r.ledger_id = id;
  r.currency = currency;
  r.mode = mode;
  r.default_tier = default_tier;
  r.position_tier = position_tier;
  r.settlement_tier = settlement_tier;
  std::vector<uint8_t> out(LEDGER_RECORD_SIZE);
  ledger_record_encode(&r, out.data());
  return out;
}

std::vector<uint8_t> source_req(const char* label, uint32_t numeric = 0) {
  SourceRecord r{};
  r.numeric = numeric;
  strncpy(r.alpha, label, sizeof(r.alpha));
  std::vector<uint8_t> out(SOURCE_RECORD_SIZE);
  source_record_encode(&r, out.data());
  if (strlen(label) >= SOURCE_ALPHA_SIZE) memcpy(out.data() + 4, label, SOURCE_ALPHA_SIZE);  // no NUL
  return out;
}

std::vector<uint8_t> currency_req(uint32_t numeric, const char* alpha, uint8_t scale, const char* name = "") {
  CurrencyRecord r{};
  r.numeric = numeric;
  memcpy(r.alpha, alpha, strnlen(alpha, 4));
  r.scale = scale;
  strncpy(r.name, name, sizeof(r.name) - 1);
  std::vector<uint8_t> out(CURRENCY_RECORD_SIZE);
  currency_record_encode(&r, out.data());
  return out;
}

AccountCreateRequest account(uint64_t id, uint32_t ledger, uint32_t currency = 840, uint16_t tier = 0,
                             uint16_t flags = 0) {
  AccountCreateRequest r{};
  put_u64le(r.account_id, id);
  put_u64le(r.account_id + 8, id * 31);
  r.ledger = ledger;
  r.currency = currency;
  r.tier = tier;
  r.flags = flags;
  r.limit_low = -1000;
  r.limit_high = 1000;
  return r;
}

AccountKey key_of(const AccountCreateRequest& r) {
  return AccountKey{get_u64le(r.account_id), get_u64le(r.account_id + 8), r.ledger, r.currency};
}

std::vector<uint8_t> account_batch(const std::vector<AccountCreateRequest>& accounts) {
  std::vector<uint8_t> out = u32s({uint32_t(accounts.size())});
  for (const AccountCreateRequest& a : accounts) {
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    wire_encode_account(&a, rec);
    out.insert(out.end(), rec, rec + sizeof(rec));
  }
  return out;
}

std::vector<uint32_t> batch_statuses(const Answer& a) {
  std::vector<uint32_t> out;
  if (a.type != MSG_REPLY_OK || a.payload.size() < 4) return out;
  uint32_t n = get_u32le(a.payload.data());
  EXPECT_EQ(a.payload.size(), 4 + 4 * size_t(n));
  for (uint32_t i = 0; i < n; i++)
    out.push_back(get_u32le(a.payload.data() + 4 + 4 * i));
  return out;
}

std::vector<uint8_t> account_key_bytes(const AccountCreateRequest& a) {
  std::vector<uint8_t> out(WIRE_ACCOUNT_KEY_SIZE);
  wire_account_key_encode(out.data(), key_of(a));
  return out;
}

bool find_account(LedgerEngine* e, const AccountKey& key, AccountRecord* out) {
  AccountSlab* slab = ledger_account_slab_at(&e->accounts, ledger_account_slab_id(&e->accounts, &key));
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find_exact(slab, &key);
  if (r != nullptr) *out = *r;
  ledger_account_slab_unlock(slab);
  return r != nullptr;
}

bool ledger_of(LedgerEngine* e, uint32_t id, LedgerRecord* out) {
  ledger_directory_lock(&e->ledgers);
  const LedgerRecord* r = ledger_directory_get_locked(&e->ledgers, id);
  if (r != nullptr) *out = *r;
  ledger_directory_unlock(&e->ledgers);
  return r != nullptr;
}

bool currency_of(LedgerEngine* e, uint32_t code, CurrencyRecord* out) {
  currency_directory_lock(&e->currencies);
  const CurrencyRecord* r = currency_directory_get_by_numeric_locked(&e->currencies, code);
  if (r != nullptr) *out = *r;
  currency_directory_unlock(&e->currencies);
  return r != nullptr;
}

// Everything a registry or account request can change, and the metadata position the apply last reached.
struct Written {
  uint32_t ledgers, sources, currencies, allowed, accounts, enforcement;
  uint64_t features, meta_seq;
  bool operator==(const Written&) const = default;
};
Written written(LedgerEngine* e) {
  return Written{e->ledgers.count,
                 e->sources.count,
                 e->currencies.count,
                 e->source_allow.count,
                 e->accounts.live_count.load(),
                 e->currencies.enforcement.load(),
                 ledger_features_activated_mask(&e->features),
                 e->last_applied_meta_seq.load()};
}

struct Refusal {
  const char* name;
  uint8_t type;
  std::vector<uint8_t> payload;
  uint32_t status;
  std::string text;
};

void expect_refusals_write_nothing(LedgerEngine* e, const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Written before = written(e);
    expect_error(call(e, c.type, c.payload), c.status, c.text);
    EXPECT_TRUE(written(e) == before);
  }
}

std::vector<uint8_t> with(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> patch) {
  if (bytes.size() < at + patch.size()) bytes.resize(at + patch.size());
  memcpy(bytes.data() + at, patch.data(), patch.size());
  return bytes;
}

std::vector<uint8_t> sized(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

}  // namespace

TEST(AdminRequests, MalformedPayloadsAreRefusedWithTheirTextsAndWriteNothing) {
  Node node;
  LedgerEngine* e = node.e();
  AccountCreateRequest a = account(1, 7);
  std::vector<uint8_t> update(WIRE_ACCOUNT_UPDATE_SIZE, 0);
  std::vector<uint8_t> bad_key = with(account_key_bytes(a), 8, {1});
  std::vector<uint8_t> active = sized(account_key_bytes(a), 48);
  std::vector<uint8_t> one_account = account_batch({a});
  std::string short_text = "short payload";
  std::vector<uint8_t> no_nul_name = currency_req(978, "EUR", 2);
  memset(no_nul_name.data() + 16, 'x', 40);
  std::vector<Refusal> cases = {
      {"update short", MSG_UPDATE_ACCOUNT, sized(update, 63), ERR_WIRE_PARSE, "bad payload length"},
      {"update long", MSG_UPDATE_ACCOUNT, sized(update, 65), ERR_WIRE_PARSE, "bad payload length"},
      {"update reserved key", MSG_UPDATE_ACCOUNT, with(update, 8, {0, 0, 1}), ERR_WIRE_PARSE,
       "account key reserved field not zero"},
      {"ledger create short", MSG_LEDGER_CREATE, sized(ledger_req(7, 840), 39), ERR_WIRE_PARSE, short_text},
      {"ledger create reserved id", MSG_LEDGER_CREATE, ledger_req(0xFFFFFFF0u, 840), ERR_WIRE_PARSE,
       "reserved internal ledger_id"},
      {"ledger create top id", MSG_LEDGER_CREATE, ledger_req(0xFFFFFFFFu, 840), ERR_WIRE_PARSE,
       "reserved internal ledger_id"},
      {"ledger get short", MSG_LEDGER_GET, u32s({7}), ERR_WIRE_PARSE, short_text},
      {"list sources short", MSG_LEDGER_LIST_SOURCES, u32s({7}), ERR_WIRE_PARSE, short_text},
      {"source get short", MSG_SOURCE_GET, sized(u32s({1}), 7), ERR_WIRE_PARSE, short_text},
      {"currency get short", MSG_CURRENCY_GET, {}, ERR_WIRE_PARSE, short_text},
      {"add source short", MSG_LEDGER_ADD_SOURCE, sized(u32s({7, 1}), 7), ERR_WIRE_PARSE, "payload size"},
      {"add source long", MSG_LEDGER_ADD_SOURCE, sized(u32s({7, 1}), 9), ERR_WIRE_PARSE, "payload size"},
      {"remove source long", MSG_LEDGER_REMOVE_SOURCE, sized(u32s({7, 1}), 12), ERR_WIRE_PARSE, "payload size"},
      {"expiry short", MSG_LEDGER_SET_EXPIRY, sized(u32s({7}), 15), ERR_WIRE_PARSE, short_text},
      {"max amount short", MSG_LEDGER_SET_MAX_AMOUNT, sized(u32s({7}), 15), ERR_WIRE_PARSE, short_text},
      {"max amount negative, checked first", MSG_LEDGER_SET_MAX_AMOUNT, u32s({99, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}),
       ERR_WIRE_PARSE, "max_txn_amount must be >= 0"},
      {"source create short", MSG_SOURCE_CREATE, sized(source_req("POS"), 63), ERR_WIRE_PARSE, short_text},
      {"source label punctuation", MSG_SOURCE_CREATE, source_req("POS-1"), ERR_WIRE_PARSE, "ERR_WIRE_PARSE"},
      {"source label empty", MSG_SOURCE_CREATE, source_req(""), ERR_WIRE_PARSE, "ERR_WIRE_PARSE"},
      {"source label 36 characters", MSG_SOURCE_CREATE, source_req("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
       ERR_WIRE_PARSE, "ERR_WIRE_PARSE"},
      {"source active short", MSG_SOURCE_SET_ACTIVE, sized(u32s({1, 1}), 7), ERR_WIRE_PARSE, "payload size"},
      {"currency active long", MSG_CURRENCY_SET_ACTIVE, sized(u32s({1, 1}), 9), ERR_WIRE_PARSE, "payload size"},
      {"account active short", MSG_ACCOUNT_SET_ACTIVE, sized(active, 47), ERR_WIRE_PARSE, "bad payload length"},
      {"account active long", MSG_ACCOUNT_SET_ACTIVE, sized(active, 49), ERR_WIRE_PARSE, "bad payload length"},
      {"account active reserved key", MSG_ACCOUNT_SET_ACTIVE, sized(bad_key, 48), ERR_WIRE_PARSE,
       "account key reserved field not zero"},
      {"account batch short", MSG_CREATE_ACCOUNT_BATCH, {1, 0, 0}, ERR_WIRE_PARSE, "short account batch"},
      {"account batch count 0", MSG_CREATE_ACCOUNT_BATCH, u32s({0}), ERR_WIRE_PARSE, "bad account batch"},
      {"account batch count 1025", MSG_CREATE_ACCOUNT_BATCH, with(one_account, 0, u32s({1025})), ERR_WIRE_PARSE,
       "bad account batch"},
      {"account batch count beyond records", MSG_CREATE_ACCOUNT_BATCH, with(one_account, 0, u32s({2})), ERR_WIRE_PARSE,
       "bad account batch"},
      {"account batch trailing byte", MSG_CREATE_ACCOUNT_BATCH, sized(one_account, one_account.size() + 1),
       ERR_WIRE_PARSE, "bad account batch"},
      {"currency create short", MSG_CURRENCY_CREATE, sized(currency_req(978, "EUR", 2), 63), ERR_WIRE_PARSE,
       short_text},
      {"currency scale 9", MSG_CURRENCY_CREATE, currency_req(978, "EUR", 9), ERR_WIRE_PARSE, "ERR_WIRE_PARSE"},
      {"currency alpha with digit", MSG_CURRENCY_CREATE, currency_req(978, "E1R", 2), ERR_WIRE_PARSE, "ERR_WIRE_PARSE"},
      {"currency alpha of four", MSG_CURRENCY_CREATE, currency_req(978, "EURO", 2), ERR_WIRE_PARSE, "ERR_WIRE_PARSE"},
      {"currency numeric all ones", MSG_CURRENCY_CREATE, currency_req(0xFFFFFFFFu, "EUR", 2), ERR_WIRE_PARSE,
       "ERR_WIRE_PARSE"},
      {"currency name without end", MSG_CURRENCY_CREATE, no_nul_name, ERR_WIRE_PARSE, "ERR_WIRE_PARSE"},
      {"feature short", MSG_FEATURE_ACTIVATE, {5, 0, 0}, ERR_WIRE_PARSE, short_text},
      {"feature 2", MSG_FEATURE_ACTIVATE, u32s({2}), ERR_CONFIG, "unsupported feature"},
      {"feature 10", MSG_FEATURE_ACTIVATE, u32s({10}), ERR_CONFIG, "unsupported feature"},
  };
  expect_refusals_write_nothing(e, cases);
}

TEST(AdminRequests, InconsistentRequestsAreRefusedWithTheirTextsAndWriteNothing) {
  Node node;
  LedgerEngine* e = node.e();
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
  expect_ok(call(e, MSG_SOURCE_CREATE, source_req("ATM")), SOURCE_RECORD_SIZE);
  expect_ok(call(e, MSG_SOURCE_CREATE, source_req("POS")), SOURCE_RECORD_SIZE);
  expect_ok(call(e, MSG_SOURCE_SET_ACTIVE, u32s({2, 0})), SOURCE_RECORD_SIZE);  // POS inactive
  AccountCreateRequest closed = account(5, 7, 840, 0, ACCOUNT_FLAG_CLOSED);
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({closed}))), std::vector<uint32_t>{OK});
  std::vector<uint8_t> update(WIRE_ACCOUNT_UPDATE_SIZE);
  AccountUpdateRequest missing{key_of(account(9, 7)), -5, 5, ACCOUNT_UPDATE_LIMIT_LOW};
  wire_encode_account_update(&missing, update.data());
  std::vector<Refusal> cases = {
      {"add source on unregistered ledger", MSG_LEDGER_ADD_SOURCE, u32s({8, 1}), ERR_UNKNOWN_LEDGER,
       "unknown ledger_id"},
      {"remove source on unregistered ledger", MSG_LEDGER_REMOVE_SOURCE, u32s({8, 1}), ERR_UNKNOWN_LEDGER,
       "unknown ledger_id"},
      {"add unknown source", MSG_LEDGER_ADD_SOURCE, u32s({7, 9}), ERR_SOURCE_UNKNOWN, "unknown source numeric"},
      {"add inactive source", MSG_LEDGER_ADD_SOURCE, u32s({7, 2}), ERR_SOURCE_INACTIVE, "inactive source numeric"},
      {"expiry on unregistered ledger", MSG_LEDGER_SET_EXPIRY, u32s({8, 0, 5, 0}), ERR_INVARIANT_VIOLATED,
       "unknown ledger"},
      {"max amount on unregistered ledger", MSG_LEDGER_SET_MAX_AMOUNT, u32s({8, 0, 5, 0}), ERR_INVARIANT_VIOLATED,
       "unknown ledger"},
      {"source active unknown", MSG_SOURCE_SET_ACTIVE, u32s({9, 1}), ERR_NOT_FOUND, "ERR_NOT_FOUND"},
      {"currency active unknown", MSG_CURRENCY_SET_ACTIVE, u32s({555, 1}), ERR_NOT_FOUND, "ERR_NOT_FOUND"},
      {"account active unknown", MSG_ACCOUNT_SET_ACTIVE, sized(account_key_bytes(account(9, 7)), 48), ERR_NOT_FOUND,
       "ERR_NOT_FOUND"},
      {"account active on a closed account", MSG_ACCOUNT_SET_ACTIVE, sized(account_key_bytes(closed), 48), ERR_CONFIG,
       "ERR_CONFIG"},
      {"update unknown account", MSG_UPDATE_ACCOUNT, update, ERR_NOT_FOUND, "ERR_NOT_FOUND"},
      {"ledger get unknown", MSG_LEDGER_GET, u32s({8, 0}), ERR_NOT_FOUND, "ledger not registered"},
      {"source get unknown", MSG_SOURCE_GET, u32s({9, 0}), ERR_NOT_FOUND, "source not registered"},
      {"currency get unknown", MSG_CURRENCY_GET, u32s({555, 0}), ERR_NOT_FOUND, "currency not registered"},
      {"source label taken by another numeric", MSG_SOURCE_CREATE, source_req("atm", 5), ERR_INVARIANT_VIOLATED,
       "ERR_INVARIANT_VIOLATED"},
      {"source numeric taken by another label", MSG_SOURCE_CREATE, source_req("KIOSK", 1), ERR_INVARIANT_VIOLATED,
       "ERR_INVARIANT_VIOLATED"},
      {"ledger recreated in another currency", MSG_LEDGER_CREATE, ledger_req(7, 978), ERR_INVARIANT_VIOLATED,
       "registered with another config: ledger 7 has currency 840, mode 0, tiers 0/0/0; a ledger record cannot be "
       "changed"},
      {"ledger recreated in another mode", MSG_LEDGER_CREATE, ledger_req(7, 840, 1, 0, 1, 2), ERR_INVARIANT_VIOLATED,
       "registered with another config: ledger 7 has currency 840, mode 0, tiers 0/0/0; a ledger record cannot be "
       "changed"},
      {"unknown message", 86, {}, ERR_CONFIG, "unknown msg_type"},
  };
  expect_refusals_write_nothing(e, cases);
  // Removing a pair never added commits a record that every replica applies as a no-op: its outcome is the answer.
  expect_error(call(e, MSG_LEDGER_REMOVE_SOURCE, u32s({7, 1})), ERR_NOT_FOUND, "ERR_NOT_FOUND");
  EXPECT_EQ(e->source_allow.count, 0u);
}

TEST(AdminRequests, LedgerCreateRegistersItsCurrencyIsIdempotentAndSurvivesARestart) {
  Node node;
  LedgerEngine* e = node.e();
  Answer first = call(e, MSG_LEDGER_CREATE, ledger_req(7, 840));
  expect_ok(first, LEDGER_RECORD_SIZE);
  LedgerRecord created;
  ledger_record_decode(first.payload.data(), &created);
  EXPECT_EQ(created.ledger_id, 7u);
  EXPECT_EQ(created.currency, 840u);
  EXPECT_EQ(created.active, 1);  // sent as 0
  EXPECT_NE(created.created_at, 0u);
  // The currency was registered first, at its ISO 4217 scale.
  CurrencyRecord usd;
  ASSERT_TRUE(currency_of(e, 840, &usd));
  EXPECT_EQ(usd.scale, 2);
  // The same create again, with another creation time, answers the registered record.
  std::vector<uint8_t> again = ledger_req(7, 840);
  put_u32le(again.data() + 16, 12345);
  Written before = written(e);
  Answer repeat = call(e, MSG_LEDGER_CREATE, again);
  EXPECT_EQ(repeat.payload, first.payload);
  EXPECT_EQ(e->ledgers.count, before.ledgers);
  expect_ok(call(e, MSG_LEDGER_GET, u32s({7, 0})), LEDGER_RECORD_SIZE);
  EXPECT_EQ(call(e, MSG_LEDGER_GET, u32s({7, 0})).payload, first.payload);

  node.restart();
  e = node.e();
  Answer listed = call(e, MSG_LEDGER_LIST, {});
  ASSERT_EQ(listed.payload.size(), 4u + LEDGER_RECORD_SIZE);
  EXPECT_EQ(get_u32le(listed.payload.data()), 1u);
  EXPECT_TRUE(std::equal(first.payload.begin(), first.payload.end(), listed.payload.begin() + 4));
  ASSERT_TRUE(currency_of(e, 840, &usd));
  EXPECT_EQ(usd.scale, 2);
}

TEST(AdminRequests, LedgerCreateMeetsTheAccountsAlreadyOnTheLedger) {
  Node node;
  LedgerEngine* e = node.e();
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
  // Accounts on ledgers not registered yet: 8 in 840, 12 in 978, 13 on tier 3.
  std::vector<AccountCreateRequest> accounts = {account(1, 8), account(2, 12, 978), account(3, 13, 840, 3)};
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch(accounts))),
            (std::vector<uint32_t>{OK, OK, OK}));
  std::vector<Refusal> refused = {
      {"another currency", MSG_LEDGER_CREATE, ledger_req(12, 840), ERR_CURRENCY_MISMATCH,
       "ledger in use: currency 978: 1 account(s) on ledger 12 would freeze if bound to 840; register it with "
       "currency 978, or use another id"},
      {"a tier the mode does not define", MSG_LEDGER_CREATE, ledger_req(13, 840), ERR_TIER,
       "ledger in use: account tier 3: mode 0 (tiers 0/0/0) does not define it; register ledger 13 with the tiers "
       "its accounts use, or use another id"},
  };
  servertest::LogFile log(LOG_LEVEL_WARN);
  expect_refusals_write_nothing(e, refused);
  EXPECT_EQ(log.count("ledger_create_currency_conflict"), 1);
  EXPECT_EQ(log.count("ledger_create_tier_conflict"), 1);
  // A ledger that fits its accounts is registered.
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(13, 840, 0, 3)), LEDGER_RECORD_SIZE);
  // Id 0 takes the first id above the registered ones that holds no accounts: 14 (13 is now registered).
  Answer automatic = call(e, MSG_LEDGER_CREATE, ledger_req(0, 840));
  expect_ok(automatic, LEDGER_RECORD_SIZE);
  EXPECT_EQ(get_u32le(automatic.payload.data()), 14u);
  node.restart();
  LedgerRecord r;
  EXPECT_TRUE(ledger_of(node.e(), 14, &r));
  EXPECT_TRUE(ledger_of(node.e(), 13, &r));
  EXPECT_EQ(r.default_tier, 3);
  EXPECT_FALSE(ledger_of(node.e(), 12, &r));
}

TEST(AdminRequests, AutomaticLedgerIdsSkipLedgersThatHoldAccounts) {
  Node node;
  LedgerEngine* e = node.e();
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({account(1, 8), account(2, 9)}))),
            (std::vector<uint32_t>{OK, OK}));
  Answer automatic = call(e, MSG_LEDGER_CREATE, ledger_req(0, 840));
  expect_ok(automatic, LEDGER_RECORD_SIZE);
  EXPECT_EQ(get_u32le(automatic.payload.data()), 10u);
}

TEST(AdminRequests, WithoutThePerLedgerIndexAutoIdsAreRefusedAndFullWalksAreThrottled) {
  Node node;
  LedgerEngine* e = node.e();
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
  // Disabled, and a rebuild was just tried, so none is tried again for a while.
  auto disable_index = [](LedgerEngine* engine) {
    LedgerAccountIndex* ix = engine->accounts.ledger_index;
    ASSERT_NE(ix, nullptr);
    std::lock_guard<std::mutex> guard(ix->mutex);
    ix->enabled.store(0);
    ix->last_rebuild_attempt_ms.store(ledger_now_ms());
  };
  disable_index(e);
  Node other;
  disable_index(other.e());
  servertest::LogFile log(LOG_LEVEL_WARN);
  std::vector<Refusal> refused = {
      {"automatic id", MSG_LEDGER_CREATE, ledger_req(0, 840), ERR_CAPACITY,
       "auto ids unavailable: the per-ledger account index is disabled; pass an explicit ledger_id (1..0xFFFFFFEF)"},
  };
  expect_refusals_write_nothing(e, refused);
  EXPECT_EQ(log.count("ledger_create_auto_no_index"), 1);
  // An explicit id walks every account once; another check within the second is refused, the next one passes.
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(8, 840)), LEDGER_RECORD_SIZE);
  refused = {{"second walk within the second", MSG_LEDGER_CREATE, ledger_req(9, 840), ERR_CAPACITY,
              "registry check busy; retry"}};
  expect_refusals_write_nothing(e, refused);
  // The bound is each engine's: another engine of the process walks its own accounts within that second.
  expect_ok(call(other.e(), MSG_LEDGER_CREATE, ledger_req(8, 840)), LEDGER_RECORD_SIZE);
  usleep(1100 * 1000);
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(9, 840)), LEDGER_RECORD_SIZE);
  // A registered ledger needs no walk.
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(9, 840)), LEDGER_RECORD_SIZE);
}

TEST(AdminRequests, UnderRegistryStrictALedgerWithAnUnregisteredCurrencyIsRefused) {
  Node node([](NodeConfig& c) { c.registry_strict = 1; });
  LedgerEngine* e = node.e();
  std::vector<Refusal> refused = {
      {"unregistered currency", MSG_LEDGER_CREATE, ledger_req(7, 840), ERR_UNKNOWN_CURRENCY, "ERR_UNKNOWN_CURRENCY"},
  };
  expect_refusals_write_nothing(e, refused);
  expect_ok(call(e, MSG_CURRENCY_CREATE, currency_req(840, "USD", 2)), CURRENCY_RECORD_SIZE);
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
}

TEST(AdminRequests, CurrencyCreateResolvesByCodeAndNameAndKeepsScalesImmutable) {
  Node node;
  LedgerEngine* e = node.e();
  Answer eur = call(e, MSG_CURRENCY_CREATE, currency_req(978, "eur", 2, "Euro"));
  expect_ok(eur, CURRENCY_RECORD_SIZE);
  CurrencyRecord stored;
  currency_record_decode(eur.payload.data(), &stored);
  EXPECT_EQ(std::string(stored.alpha), "EUR");
  EXPECT_EQ(stored.active, 1);
  EXPECT_NE(stored.created_at, 0u);
  // Looked up by code or by name, with or without the numeric: the registered record.
  EXPECT_EQ(call(e, MSG_CURRENCY_CREATE, currency_req(0, "EUR", 2, "Euro")).payload, eur.payload);
  EXPECT_EQ(call(e, MSG_CURRENCY_CREATE, currency_req(978, "", 2, "Euro")).payload, eur.payload);
  // A numeric of 0 takes the lowest free code from 1.
  Answer auto_code = call(e, MSG_CURRENCY_CREATE, currency_req(0, "XAU", 0, "Gold"));
  expect_ok(auto_code, CURRENCY_RECORD_SIZE);
  EXPECT_EQ(get_u32le(auto_code.payload.data()), 1u);
  // Units already used by accounts before registration carry amounts at scale 0.
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({account(1, 8, 555)}))),
            std::vector<uint32_t>{OK});
  expect_ok(call(e, MSG_CURRENCY_CREATE, currency_req(777, "", 0)), CURRENCY_RECORD_SIZE);  // numeric-only unit
  servertest::LogFile log(LOG_LEVEL_WARN);
  std::vector<Refusal> refused = {
      {"same code, other scale", MSG_CURRENCY_CREATE, currency_req(0, "EUR", 3), ERR_INVARIANT_VIOLATED,
       "ERR_INVARIANT_VIOLATED"},
      {"same code, other numeric", MSG_CURRENCY_CREATE, currency_req(979, "EUR", 2), ERR_INVARIANT_VIOLATED,
       "ERR_INVARIANT_VIOLATED"},
      {"same numeric, other code", MSG_CURRENCY_CREATE, currency_req(978, "EUX", 2), ERR_INVARIANT_VIOLATED,
       "ERR_INVARIANT_VIOLATED"},
      {"numeric-only unit given a ticker", MSG_CURRENCY_CREATE, currency_req(777, "ZZZ", 2), ERR_INVARIANT_VIOLATED,
       "ERR_INVARIANT_VIOLATED"},
      {"numeric-only unit at another scale", MSG_CURRENCY_CREATE, currency_req(777, "", 2), ERR_INVARIANT_VIOLATED,
       "ERR_INVARIANT_VIOLATED"},
      {"unit in use at scale 2", MSG_CURRENCY_CREATE, currency_req(555, "", 2), ERR_INVARIANT_VIOLATED,
       "currency in use: accounts already use 555 unregistered, at scale 0; registering it at scale 2 would "
       "multiply entered amounts; register it at scale 0"},
  };
  expect_refusals_write_nothing(e, refused);
  EXPECT_EQ(log.count("currency_scale_conflict"), 2);
  EXPECT_EQ(log.count("unit 978 (EUR / Euro) is registered at scale 2 and cannot be re-created at scale 3"), 1);
  EXPECT_EQ(log.count("unit 777 (numeric-only) is registered at scale 0"), 1);
  EXPECT_EQ(log.count("currency_rebind_rejected"), 1);
  EXPECT_EQ(log.count("currency_create_scale_in_use"), 1);
  // At scale 0 the used unit registers.
  expect_ok(call(e, MSG_CURRENCY_CREATE, currency_req(555, "", 0)), CURRENCY_RECORD_SIZE);

  node.restart();
  e = node.e();
  Answer listed = call(e, MSG_CURRENCY_LIST, {});
  ASSERT_EQ(listed.type, MSG_REPLY_OK);
  EXPECT_EQ(get_u32le(listed.payload.data()), 4u);
  EXPECT_EQ(listed.payload.size(), 4u + 4 * CURRENCY_RECORD_SIZE);
  EXPECT_EQ(call(e, MSG_CURRENCY_GET, u32s({978, 0})).payload, eur.payload);
}

TEST(AdminRequests, AutoRegistrationUsesScaleZeroForACodeAccountsAlreadyUse) {
  Node node;
  LedgerEngine* e = node.e();
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({account(1, 8, 978)}))),
            std::vector<uint32_t>{OK});
  servertest::LogFile log(LOG_LEVEL_WARN);
  EXPECT_EQ(server_autoregister_scale(e, 978), 0);
  EXPECT_EQ(log.count("currency_autoregister_in_use"), 1);
  EXPECT_EQ(server_autoregister_scale(e, 840), 2);
  EXPECT_EQ(server_autoregister_scale(e, 999999), 0);
  // A ledger in a used code registers the code at scale 0.
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(8, 978)), LEDGER_RECORD_SIZE);
  CurrencyRecord c;
  ASSERT_TRUE(currency_of(e, 978, &c));
  EXPECT_EQ(c.scale, 0);
}

TEST(AdminRequests, SourcesAndLedgerSourceListsChangeAndSurviveARestart) {
  Node node;
  LedgerEngine* e = node.e();
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
  Answer pos = call(e, MSG_SOURCE_CREATE, source_req("pos1"));
  expect_ok(pos, SOURCE_RECORD_SIZE);
  SourceRecord s;
  source_record_decode(pos.payload.data(), &s);
  EXPECT_EQ(s.numeric, 1u);
  EXPECT_EQ(std::string(s.alpha), "POS1");
  EXPECT_EQ(s.active, 1);
  EXPECT_EQ(call(e, MSG_SOURCE_CREATE, source_req("POS1")).payload, pos.payload);     // registered label
  EXPECT_EQ(call(e, MSG_SOURCE_CREATE, source_req("Pos1", 1)).payload, pos.payload);  // and its own numeric
  expect_ok(call(e, MSG_SOURCE_CREATE, source_req("ATM", 40)), SOURCE_RECORD_SIZE);
  // Add is idempotent; a pair already present is no error.
  expect_ok(call(e, MSG_LEDGER_ADD_SOURCE, u32s({7, 1})), 0);
  expect_ok(call(e, MSG_LEDGER_ADD_SOURCE, u32s({7, 1})), 0);
  expect_ok(call(e, MSG_LEDGER_ADD_SOURCE, u32s({7, 40})), 0);
  expect_ok(call(e, MSG_LEDGER_REMOVE_SOURCE, u32s({7, 40})), 0);
  // Deactivation answers the record as it now stands.
  Answer off = call(e, MSG_SOURCE_SET_ACTIVE, u32s({40, 0}));
  expect_ok(off, SOURCE_RECORD_SIZE);
  EXPECT_EQ(off.payload[40], 0);
  EXPECT_EQ(call(e, MSG_SOURCE_LIST, {}).payload.size(), 4u + 2 * SOURCE_RECORD_SIZE);

  node.restart();
  e = node.e();
  Answer listed = call(e, MSG_LEDGER_LIST_SOURCES, u32s({7, 0}));
  EXPECT_EQ(listed.payload, u32s({1, 1}));
  EXPECT_EQ(call(e, MSG_LEDGER_LIST_SOURCES, u32s({8, 0})).payload, u32s({0}));
  Answer atm = call(e, MSG_SOURCE_GET, u32s({40, 0}));
  expect_ok(atm, SOURCE_RECORD_SIZE);
  EXPECT_EQ(atm.payload, off.payload);
  Answer sources = call(e, MSG_SOURCE_LIST, {});
  ASSERT_EQ(sources.payload.size(), 4u + 2 * SOURCE_RECORD_SIZE);
  EXPECT_EQ(get_u32le(sources.payload.data()), 2u);
}

TEST(AdminRequests, LedgerSettingsAndCurrencyActiveFlagsSurviveARestart) {
  Node node;
  LedgerEngine* e = node.e();
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
  std::vector<uint8_t> expiry = u32s({7, 0xAABBCCDD});
  std::vector<uint8_t> ttl(8);
  put_u64le(ttl.data(), 5000000000ULL);
  expiry.insert(expiry.end(), ttl.begin(), ttl.end());
  expiry.push_back(0x99);  // bytes beyond the first 16 are ignored
  expect_ok(call(e, MSG_LEDGER_SET_EXPIRY, expiry), 0);
  expect_ok(call(e, MSG_LEDGER_SET_MAX_AMOUNT, u32s({7, 0, 1000, 0})), 0);
  expect_ok(call(e, MSG_LEDGER_SET_MAX_AMOUNT, u32s({7, 0, 0, 0})), 0);  // 0: no cap
  expect_ok(call(e, MSG_LEDGER_SET_MAX_AMOUNT, u32s({7, 0, 2500, 0})), 0);
  Answer off = call(e, MSG_CURRENCY_SET_ACTIVE, u32s({840, 0}));
  expect_ok(off, CURRENCY_RECORD_SIZE);
  EXPECT_EQ(off.payload[9], 0);

  node.restart();
  e = node.e();
  LedgerRecord r;
  ASSERT_TRUE(ledger_of(e, 7, &r));
  EXPECT_EQ(r.reserve_ttl_ns, 5000000000ULL);
  EXPECT_EQ(r.max_amount, 2500);
  EXPECT_EQ(currency_directory_active_check(&e->currencies, 840), 0);
  Answer on = call(e, MSG_CURRENCY_SET_ACTIVE, u32s({840, 1}));
  expect_ok(on, CURRENCY_RECORD_SIZE);
  EXPECT_EQ(on.payload[9], 1);
}

TEST(AdminRequests, AccountBatchCreatesWithOneTimestampAndWritesNothingForRefusedOrExistingAccounts) {
  Node node;
  LedgerEngine* e = node.e();
  AccountCreateRequest existing = account(1, 7);
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({existing}))), std::vector<uint32_t>{OK});
  AccountRecord before;
  ASSERT_TRUE(find_account(e, key_of(existing), &before));
  AccountCreateRequest changed = existing;
  changed.limit_high = 5;
  AccountCreateRequest top_ledger = account(4, 0xFFFFFFF0u);
  const uint16_t control = ACCOUNT_FLAG_CONTROL;
  std::vector<AccountCreateRequest> batch = {
      account(2, 7),
      account(3, 7),
      existing,
      changed,
      account(5, 0),
      top_ledger,
      account(2, 8),  // same id as item 0 under another key
      account(6, 7, 840, 0, control),
      account(7, 7, 840, 0, control),
  };
  Answer a = call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch(batch));
  EXPECT_EQ(batch_statuses(a), (std::vector<uint32_t>{OK, OK, OK, ERR_ACCOUNT_CONFLICT, ERR_CONFIG, ERR_CONFIG,
                                                      ERR_ACCOUNT_CONFLICT, OK, ERR_CONTROL_DUPLICATE}));
  AccountRecord r2, r3, r6, again;
  ASSERT_TRUE(find_account(e, key_of(batch[0]), &r2));
  ASSERT_TRUE(find_account(e, key_of(batch[1]), &r3));
  ASSERT_TRUE(find_account(e, key_of(batch[7]), &r6));
  EXPECT_EQ(acct_get_u64(&r2, AccountRecord::CREATED_AT), acct_get_u64(&r3, AccountRecord::CREATED_AT));
  EXPECT_EQ(acct_get_u64(&r2, AccountRecord::CREATED_AT), acct_get_u64(&r6, AccountRecord::CREATED_AT));
  ASSERT_TRUE(find_account(e, key_of(existing), &again));
  EXPECT_EQ(memcmp(before.bytes, again.bytes, sizeof(before.bytes)), 0);  // the existing one was not written again
  EXPECT_EQ(e->accounts.live_count.load(), 4u);
  // A batch whose every account is refused or exists writes no record.
  Written quiet = written(e);
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({existing, account(9, 0)}))),
            (std::vector<uint32_t>{OK, ERR_CONFIG}));
  EXPECT_TRUE(written(e) == quiet);

  node.restart();
  e = node.e();
  EXPECT_EQ(e->accounts.live_count.load(), 4u);
  AccountRecord reloaded;
  ASSERT_TRUE(find_account(e, key_of(batch[1]), &reloaded));
  EXPECT_EQ(acct_get_u64(&reloaded, AccountRecord::CREATED_AT), acct_get_u64(&r3, AccountRecord::CREATED_AT));
  EXPECT_FALSE(find_account(e, key_of(batch[8]), &reloaded));
}

TEST(AdminRequests, ReplicatedCreateWritesAnExistingAccountAgainAndReportsTheApply) {
  Node node;
  LedgerEngine* e = node.e();
  std::vector<uint8_t> one = account_batch({account(1, 7)});
  uint32_t status = 77;
  ASSERT_EQ(ledger_server_create_account_replicated(e, one.data(), &status), OK);
  EXPECT_EQ(status, OK);
  uint64_t position = e->last_applied_meta_seq.load();
  status = 77;
  ASSERT_EQ(ledger_server_create_account_replicated(e, one.data(), &status), OK);
  EXPECT_EQ(status, OK);
  EXPECT_GT(e->last_applied_meta_seq.load(), position);  // written again
  // The daemon's batch form leaves an existing account alone.
  position = e->last_applied_meta_seq.load();
  status = 77;
  ASSERT_EQ(ledger_server_create_accounts(e, one.data(), 1, &status), OK);
  EXPECT_EQ(status, OK);
  EXPECT_EQ(e->last_applied_meta_seq.load(), position);
  EXPECT_EQ(e->accounts.live_count.load(), 1u);
}

TEST(AdminRequests, AccountLimitAndActiveChangesApplyAndSurviveARestart) {
  Node node;
  LedgerEngine* e = node.e();
  AccountCreateRequest a = account(1, 7);
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({a}))), std::vector<uint32_t>{OK});
  std::vector<uint8_t> update(WIRE_ACCOUNT_UPDATE_SIZE);
  AccountUpdateRequest low{key_of(a), -50, 0, ACCOUNT_UPDATE_LIMIT_LOW};
  wire_encode_account_update(&low, update.data());
  expect_ok(call(e, MSG_UPDATE_ACCOUNT, update), 0);
  // The value travels at 0x20 for either kind: -100 as a new high limit, below the low one.
  AccountUpdateRequest crossed{key_of(a), -100, 0, ACCOUNT_UPDATE_LIMIT_HIGH};
  wire_encode_account_update(&crossed, update.data());
  std::vector<Refusal> refused = {{"high below low", MSG_UPDATE_ACCOUNT, update, ERR_CONFIG, "ERR_CONFIG"}};
  expect_refusals_write_nothing(e, refused);
  std::vector<uint8_t> inactive = account_key_bytes(a);
  inactive.resize(48, 0);
  expect_ok(call(e, MSG_ACCOUNT_SET_ACTIVE, inactive), 0);

  node.restart();
  e = node.e();
  AccountRecord r;
  ASSERT_TRUE(find_account(e, key_of(a), &r));
  EXPECT_EQ(int64_t(acct_get_u64(&r, AccountRecord::LIMIT_LOW)), -50);
  EXPECT_EQ(int64_t(acct_get_u64(&r, AccountRecord::LIMIT_HIGH)), 1000);
  EXPECT_NE(acct_get_u16(&r, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE, 0);
  inactive[32] = 1;
  expect_ok(call(e, MSG_ACCOUNT_SET_ACTIVE, inactive), 0);
  ASSERT_TRUE(find_account(e, key_of(a), &r));
  EXPECT_EQ(acct_get_u16(&r, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE, 0);
}

TEST(AdminRequests, FeatureActivationWritesOnlyWhatNeedsARecord) {
  Node node;
  LedgerEngine* e = node.e();
  // Always-on features answer at once without a record.
  for (uint32_t feature : {0u, 1u, 4u, 6u, 8u, 9u}) {
    SCOPED_TRACE(feature);
    Written before = written(e);
    expect_ok(call(e, MSG_FEATURE_ACTIVATE, u32s({feature})), 0);
    EXPECT_TRUE(written(e) == before);
  }
  EXPECT_FALSE(ledger_features_is_active(&e->features, FEATURE_JOIN_FULL_SYNC));
  expect_ok(call(e, MSG_FEATURE_ACTIVATE, u32s({FEATURE_JOIN_FULL_SYNC, 0xFFFF})), 0);
  EXPECT_TRUE(ledger_features_is_active(&e->features, FEATURE_JOIN_FULL_SYNC));
  // Registry enforcement waits until no account sits on an unregistered ledger.
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({account(1, 8), account(2, 8)}))),
            (std::vector<uint32_t>{OK, OK}));
  std::vector<Refusal> refused = {
      {"enforcement over unregistered ledgers", MSG_FEATURE_ACTIVATE, u32s({FEATURE_LEDGER_REGISTRY_ENFORCE}),
       ERR_CONFIG,
       "ledger-registry-enforce refused: 2 account(s) on unregistered ledgers (first: ledger 8, currency 840) would "
       "freeze; register those ledgers first"},
  };
  expect_refusals_write_nothing(e, refused);
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(8, 840)), LEDGER_RECORD_SIZE);
  expect_ok(call(e, MSG_FEATURE_ACTIVATE, u32s({FEATURE_LEDGER_REGISTRY_ENFORCE})), 0);

  node.restart();
  e = node.e();
  EXPECT_TRUE(ledger_features_is_active(&e->features, FEATURE_JOIN_FULL_SYNC));
  EXPECT_TRUE(ledger_features_is_active(&e->features, FEATURE_LEDGER_REGISTRY_ENFORCE));
}

TEST(AdminRequests, CurrencyEnforcementRegistersEveryLedgerCurrencyFirst) {
  Node node;
  LedgerEngine* e = node.e();
  // Ledgers whose currencies were never registered: committed straight as ledger records.
  for (uint32_t id : {7u, 8u}) {
    std::vector<uint8_t> record = ledger_req(id, id == 7 ? 124 : 392);
    record[9] = 1;
    ASSERT_EQ(apply_registry_metadata_wal_record(e, MSG_LEDGER_CREATE, record.data(), LEDGER_RECORD_SIZE), OK);
  }
  ASSERT_FALSE(currency_directory_exists(&e->currencies, 124));
  expect_ok(call(e, MSG_REGISTRY_STRICT_MODE, {}), 0);
  EXPECT_TRUE(currency_directory_enforced(&e->currencies));
  node.restart();
  e = node.e();
  EXPECT_TRUE(currency_directory_enforced(&e->currencies));
  CurrencyRecord cad, jpy;
  ASSERT_TRUE(currency_of(e, 124, &cad));
  ASSERT_TRUE(currency_of(e, 392, &jpy));
  EXPECT_EQ(cad.scale, 2);
  EXPECT_EQ(jpy.scale, 0);
}

TEST(AdminRequests, AThreadWhoseGateTermIsNotCurrentWritesNothing) {
  Node node;
  LedgerEngine* e = node.e();
  expect_ok(call(e, MSG_LEDGER_CREATE, ledger_req(7, 840)), LEDGER_RECORD_SIZE);
  expect_ok(call(e, MSG_SOURCE_CREATE, source_req("ATM")), SOURCE_RECORD_SIZE);
  AccountCreateRequest a = account(1, 7);
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({a}))), std::vector<uint32_t>{OK});
  std::vector<uint8_t> update(WIRE_ACCOUNT_UPDATE_SIZE);
  AccountUpdateRequest low{key_of(a), -50, 0, ACCOUNT_UPDATE_LIMIT_LOW};
  wire_encode_account_update(&low, update.data());
  tl_meta_gate_term = 99;  // admitted under a term this node no longer leads in
  std::string timeout = "ERR_QUORUM_TIMEOUT";
  std::vector<Refusal> refused = {
      {"update", MSG_UPDATE_ACCOUNT, update, ERR_QUORUM_TIMEOUT, timeout},
      {"ledger create", MSG_LEDGER_CREATE, ledger_req(8, 840), ERR_QUORUM_TIMEOUT, timeout},
      {"ledger create with a new currency", MSG_LEDGER_CREATE, ledger_req(8, 978), ERR_QUORUM_TIMEOUT, timeout},
      {"add source", MSG_LEDGER_ADD_SOURCE, u32s({7, 1}), ERR_QUORUM_TIMEOUT, timeout},
      {"expiry", MSG_LEDGER_SET_EXPIRY, u32s({7, 0, 5, 0}), ERR_QUORUM_TIMEOUT, timeout},
      {"source create", MSG_SOURCE_CREATE, source_req("POS"), ERR_QUORUM_TIMEOUT, timeout},
      {"source active", MSG_SOURCE_SET_ACTIVE, u32s({1, 0}), ERR_QUORUM_TIMEOUT, timeout},
      {"account active", MSG_ACCOUNT_SET_ACTIVE, sized(account_key_bytes(a), 48), ERR_QUORUM_TIMEOUT, timeout},
      {"currency create", MSG_CURRENCY_CREATE, currency_req(978, "EUR", 2), ERR_QUORUM_TIMEOUT, timeout},
      {"enforcement", MSG_REGISTRY_STRICT_MODE, {}, ERR_QUORUM_TIMEOUT, timeout},
      {"feature", MSG_FEATURE_ACTIVATE, u32s({FEATURE_JOIN_FULL_SYNC}), ERR_QUORUM_TIMEOUT, timeout},
  };
  expect_refusals_write_nothing(e, refused);
  Written before = written(e);
  EXPECT_EQ(batch_statuses(call(e, MSG_CREATE_ACCOUNT_BATCH, account_batch({account(2, 7), a}))),
            (std::vector<uint32_t>{ERR_QUORUM_TIMEOUT, OK}));
  EXPECT_TRUE(written(e) == before);
  tl_meta_gate_term = 0;
  EXPECT_EQ(apply_registry_metadata_wal_record(nullptr, MSG_LEDGER_CREATE, nullptr, 0), ERR_CONFIG);
  EXPECT_EQ(apply_registry_metadata_wal_record(e, MSG_LEDGER_CREATE, nullptr, 40), ERR_CONFIG);
  EXPECT_TRUE(written(e) == before);
}
