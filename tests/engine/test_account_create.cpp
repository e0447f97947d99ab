// Account create: the verdict table (duplicates, conflicts, fingerprints of create-time limits, argument and
// registry refusals, capacity, control accounts), batch admission and batch publish, history events at frame
// positions, failed appends that change nothing, the conflict that appears while a batch is being written, and
// creates that survive kill -9 once answered.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "engine_test_support.h"

using namespace enginetest;

namespace {

// Adds one ledger to the engine's registry. The mode 0 cases give their tier in default_tier; the
// mode 1 cases leave that at 0 and give position and settlement tiers instead.
void register_ledger(LedgerEngine* e, uint32_t id, uint32_t currency, uint8_t mode, uint16_t default_tier,
                     uint16_t position_tier = 0, uint16_t settlement_tier = 0, uint8_t active = 1) {
  LedgerRecord r{};
  r.ledger_id = id;
  r.currency = currency;
  r.mode = mode;
  r.active = active;
  r.default_tier = default_tier;
  r.position_tier = position_tier;
  r.settlement_tier = settlement_tier;
  // ASSERT in a void helper returns from the helper only: the test is marked failed, but the
  // caller's body goes on running.
  ASSERT_EQ(ledger_directory_create_exact(&e->ledgers, &r, nullptr), OK);
}

}  // namespace

TEST(AccountCreate, VerdictTable) {
  // One row of the table. A null setup means the request meets an empty engine; otherwise setup
  // brings the directory, registry or config into the state that the row needs.
  struct Case {
    const char* name;
    std::function<void(LedgerEngine*)> setup;
    AccountCreateRequest request;
    bool client_side;  // the leader's preparation; else the committed-record preparation
    LedgerStatus expected;
  };
  auto base = create_req(1, 7, 840, 0, 0, -100, 100);
  // Copies base and changes the copy, so a row differs from base only in the fields its lambda
  // sets and the verdict can be put down to that difference.
  auto with = [&](std::function<void(AccountCreateRequest&)> change) {
    AccountCreateRequest r = base;
    change(r);
    return r;
  };
  auto create_base = [&](LedgerEngine* e) { ASSERT_EQ(apply_create(e, base), OK); };
  // Creates base with a high limit of 100, then raises it to 500. A repeated create with 100 must
  // still be a duplicate and one with 500 a conflict, which shows that the comparison uses the
  // limits given at creation, not the current ones.
  auto raise_high = [&](LedgerEngine* e) {
    create_base(e);
    AccountKey k = key_of(base);
    ASSERT_EQ(engine_update_account_limit_high(e, 500, &k), OK);
  };
  // Builds an account that carries no creation fingerprint: the record is prepared but not
  // published, its state byte and five fingerprint bytes are cleared, and it is merged straight
  // into the directory. Against such a record a request differing only in the inactive flag is
  // answered as a duplicate, while a fingerprinted record makes it a conflict.
  auto older_build = [&](LedgerEngine* e) {
    AccountRecord r;
    ASSERT_EQ(engine_prepare_account_create_apply(e, &base, &r), OK);
    r.bytes[AccountRecord::CREATION_STATE] = 0;  // no fingerprint
    memset(r.bytes + AccountRecord::FINGERPRINT, 0, 5);
    uint32_t added = 0;
    ASSERT_EQ(ledger_account_dir_merge_missing(&e->accounts, &r, 1, &added), 0);
  };
  Case cases[] = {
      {"new account", nullptr, base, true, OK},
      {"same attributes again", create_base, base, true, OK_DUPLICATE},
      {"other tier", create_base, with([](auto& r) { r.tier = 1; }), true, ERR_ACCOUNT_CONFLICT},
      {"other flags", create_base, with([](auto& r) { r.flags = ACCOUNT_FLAG_NO_DEBITS; }), true,
       ERR_ACCOUNT_CONFLICT},
      {"only inactive differs", create_base, with([](auto& r) { r.flags = ACCOUNT_FLAG_INACTIVE; }), true,
       ERR_ACCOUNT_CONFLICT},
      {"only inactive differs, older build", older_build, with([](auto& r) { r.flags = ACCOUNT_FLAG_INACTIVE; }),
       true, OK_DUPLICATE},
      {"same id on another ledger", create_base, with([](auto& r) { r.ledger = 8; }), true, ERR_ACCOUNT_CONFLICT},
      {"same id in another currency", create_base, with([](auto& r) { r.currency = 978; }), true,
       ERR_ACCOUNT_CONFLICT},
      {"a value where none was", create_base, with([](auto& r) { r.has_value = 1; r.value = 9; }), true,
       ERR_ACCOUNT_CONFLICT},
      {"other limits", create_base, with([](auto& r) { r.limit_high = 101; }), true, ERR_ACCOUNT_CONFLICT},
      {"create-time limits after a raise", raise_high, base, true, OK_DUPLICATE},
      {"current limits after a raise", raise_high, with([](auto& r) { r.limit_high = 500; }), true,
       ERR_ACCOUNT_CONFLICT},
      {"client ledger 0", nullptr, with([](auto& r) { r.ledger = 0; }), true, ERR_CONFIG},
      {"client ledger 0xFFFFFFF0", nullptr, with([](auto& r) { r.ledger = 0xFFFFFFF0; }), true, ERR_CONFIG},
      {"committed ledger 0", nullptr, with([](auto& r) { r.ledger = 0; }), false, OK},
      {"committed ledger 0xFFFFFFFD", nullptr, with([](auto& r) { r.ledger = 0xFFFFFFFD; }), false, ERR_CONFIG},
      {"high below low", nullptr, with([](auto& r) { r.limit_high = -101; }), true, ERR_CONFIG},
      {"second control account", [&](LedgerEngine* e) {
         // Account 50 already is the control account of (ledger 7, currency 840, tier 0), so
         // account 1 asking for the same role there is refused although its id is free.
         ASSERT_EQ(apply_create(e, create_req(50, 7, 840, 0, ACCOUNT_FLAG_CONTROL)), OK);
       },
       with([](auto& r) { r.flags = ACCOUNT_FLAG_CONTROL; }), true, ERR_CONTROL_DUPLICATE},
      {"control on another tier", [&](LedgerEngine* e) {
         // Here the held control account sits on tier 2 and the request on tier 0. The tier is
         // part of what must be unique, so both may exist.
         ASSERT_EQ(apply_create(e, create_req(50, 7, 840, 2, ACCOUNT_FLAG_CONTROL)), OK);
       },
       with([](auto& r) { r.flags = ACCOUNT_FLAG_CONTROL; }), true, OK},
      {"directory full", [&](LedgerEngine* e) {
         // Ids 100 to 103 use up the fixture's max_accounts of 4. The single slab has headroom
         // beyond that, so the refusal comes from the account limit and not from a full slab.
         for (uint64_t id = 100; id < 104; id++) ASSERT_EQ(apply_create(e, create_req(id, 7)), OK);
       },
       base, true, ERR_CAPACITY},
      {"strict registry, unregistered ledger", [](LedgerEngine* e) { e->config.registry_strict = 1; }, base, true,
       ERR_UNKNOWN_LEDGER},
      {"ledger enforcement feature", [](LedgerEngine* e) {
         // The activated feature must refuse an unregistered ledger just as registry_strict does,
         // with the config flag left alone.
         ASSERT_EQ(ledger_features_activate(&e->features, FEATURE_LEDGER_REGISTRY_ENFORCE), OK);
       },
       base, true, ERR_UNKNOWN_LEDGER},
      {"registered ledger, other currency", [](LedgerEngine* e) { register_ledger(e, 7, 978, 0, 0); }, base, true,
       ERR_CURRENCY_MISMATCH},
      {"inactive ledger", [](LedgerEngine* e) { register_ledger(e, 7, 840, 0, 0, 0, 0, 0); }, base, true,
       ERR_UNKNOWN_LEDGER},
      {"default mode, other tier", [](LedgerEngine* e) { register_ledger(e, 7, 840, 0, 3); }, base, true, ERR_TIER},
      {"position-settlement, settlement tier", [](LedgerEngine* e) { register_ledger(e, 7, 840, 1, 0, 4, 5); },
       with([](auto& r) { r.tier = 5; }), true, OK},
      {"position-settlement, default tier", [](LedgerEngine* e) { register_ledger(e, 7, 840, 1, 0, 4, 5); }, base,
       true, ERR_TIER},
      {"strict registry, unknown currency", [](LedgerEngine* e) {
         // The ledger is registered, active and agrees with the request on currency and tier, so
         // the currency missing from the registry is what remains to refuse.
         register_ledger(e, 7, 840, 0, 0);
         e->config.registry_strict = 1;
       },
       base, true, ERR_UNKNOWN_CURRENCY},
  };
  for (const Case& c : cases) {
    // A new engine for each row: limits raised, features activated or ledgers registered by one
    // setup cannot leak into the next row.
    EngineFixture f(4, 1);
    if (c.setup) c.setup(f.e());
    AccountRecord prepared;
    // The two preparations differ in the ledger ids they let through: the client one refuses
    // ledger 0, while the committed one accepts it but still refuses 0xFFFFFFFD.
    LedgerStatus got = c.client_side ? engine_prepare_account_create(f.e(), &c.request, &prepared)
                                     : engine_prepare_account_create_apply(f.e(), &c.request, &prepared);
    EXPECT_EQ(got, c.expected) << c.name;
    // Only a plain OK goes on to be published. OK_DUPLICATE is a separate status, and there the
    // account is already held.
    if (got == OK) {
      // The request carries no creation time, so a non-zero stamp shows that the preparation
      // filled it in.
      EXPECT_NE(acct_get_u64(&prepared, AccountRecord::CREATED_AT), 0u) << c.name;
      EXPECT_EQ(engine_publish_prepared_account_create(f.e(), &prepared), OK) << c.name;
      AccountRecord held;
      EXPECT_TRUE(find_account(f.e(), key_of(c.request), &held)) << c.name;
    }
  }
}

// Nothing is published in this test, so the directory stays empty throughout. Each refusal
// therefore has to come from comparing the item with the earlier admitted records that are passed
// in.
TEST(AccountCreate, BatchAdmissionAgainstEarlierItems) {
  EngineFixture f(3, 1);
  LedgerEngine* e = f.e();
  AccountCreateRequest reqs[] = {
      create_req(1, 7),                                 // OK
      create_req(1, 7),                                 // same key, same attributes
      create_req(1, 8),                                 // same id on another ledger
      create_req(2, 7, 840, 0, ACCOUNT_FLAG_CONTROL),   // OK
      create_req(3, 7, 840, 0, ACCOUNT_FLAG_CONTROL),   // second control of (7, 840, 0)
      create_req(4, 7),                                 // OK: the third of three
      create_req(5, 7),                                 // past max_accounts
  };
  LedgerStatus expected[] = {OK, OK_DUPLICATE, ERR_ACCOUNT_CONFLICT, OK, ERR_CONTROL_DUPLICATE, OK, ERR_CAPACITY};
  std::vector<AccountRecord> admitted;
  for (size_t i = 0; i < std::size(reqs); i++) {
    AccountRecord prepared;
    // On the first pass the vector is empty and its data pointer may be null; the count of 0 goes
    // with it.
    LedgerStatus st = engine_account_create_batch_admit(e, &reqs[i], admitted.data(), uint32_t(admitted.size()),
                                                        &prepared);
    EXPECT_EQ(st, expected[i]) << "item " << i;
    // Refused and duplicate items are not added, so they use no capacity. Ids 1, 2 and 4 are the
    // three admitted; id 5 would be the fourth and meets the limit of 3.
    if (st == OK) admitted.push_back(prepared);
  }
}

TEST(AccountCreate, BatchPublishStatusesPerItem) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  // These two accounts are held before the batch: items 4 and 5 meet account 9, and item 6 meets
  // control account 10 on tier 1.
  ASSERT_EQ(apply_create(e, create_req(9, 7)), OK);
  ASSERT_EQ(apply_create(e, create_req(10, 7, 840, 1, ACCOUNT_FLAG_CONTROL)), OK);
  // Item 1 clashes with item 0 and item 3 repeats item 2, both inside the batch. Items 4 to 6
  // clash with what the directory already holds.
  AccountCreateRequest reqs[] = {
      create_req(1, 7), create_req(1, 8), create_req(2, 7), create_req(2, 7),
      create_req(9, 7), create_req(9, 8), create_req(3, 7, 840, 1, ACCOUNT_FLAG_CONTROL),
  };
  LedgerStatus expected[] = {OK, ERR_ACCOUNT_CONFLICT, OK, OK_DUPLICATE, OK_DUPLICATE, ERR_ACCOUNT_CONFLICT,
                             ERR_CONTROL_DUPLICATE};
  // Prepared one by one against the directory as it stands (a duplicate or conflict still fills the record):
  // the repeats inside the batch are caught by the publish.
  AccountRecord prepared[7];
  // The returned status is ignored on purpose, since the later items are duplicates or refusals at
  // this stage already.
  for (int i = 0; i < 7; i++) engine_prepare_account_create_apply(e, &reqs[i], &prepared[i]);
  // The control account is refused by the preparation, so build its record the way a committed frame carries it.
  prepared[6] = prepared[0];
  // Item 0's copy supplies ledger 7, currency 840 and the creation stamp. The id, tier and flags
  // are then replaced so that the record claims the role account 10 holds.
  memcpy(prepared[6].bytes, reqs[6].account_id, 16);
  acct_put_u16(&prepared[6], AccountRecord::TIER, 1);
  acct_put_u16(&prepared[6], AccountRecord::FLAGS, ACCOUNT_FLAG_CONTROL);
  LedgerStatus statuses[7];
  // The call as a whole returns OK even though items were refused; a refusal shows only in that
  // item's status.
  EXPECT_EQ(engine_publish_prepared_account_create_batch(e, prepared, 7, statuses), OK);
  for (int i = 0; i < 7; i++) EXPECT_EQ(statuses[i], expected[i]) << "item " << i;
  EXPECT_EQ(e->accounts.live_count.load(), 4u);  // 9, 10, 1, 2
}

TEST(AccountCreate, StoreHoldsEveryCreateAndHistoryEventsCarryFramePositions) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  // The frame bracket gives the sequence number and HLC that the history events written inside it
  // are placed by. This frame has a non-zero HLC, while frame 6 below passes 0 and so gets the
  // node-local flag.
  engine_meta_frame_begin(5, 0x1234);
  ASSERT_EQ(apply_create(e, create_req(1, 7)), OK);
  engine_meta_frame_end();
  AccountCreateRequest batch[] = {create_req(2, 7), create_req(3, 7), create_req(2, 7)};
  AccountRecord prepared[3];
  // All three prepare as OK, the repeat of id 2 included, because neither new id is in the
  // directory until the publish.
  for (int i = 0; i < 3; i++) ASSERT_EQ(engine_prepare_account_create_apply(e, &batch[i], &prepared[i]), OK);
  LedgerStatus statuses[3];
  engine_meta_frame_begin(6, 0);
  ASSERT_EQ(engine_publish_prepared_account_create_batch(e, prepared, 3, statuses), OK);
  engine_meta_frame_end();
  EXPECT_EQ(statuses[0], OK);
  EXPECT_EQ(statuses[1], OK);
  EXPECT_EQ(statuses[2], OK_DUPLICATE);
  ASSERT_EQ(engine_create_account(e, &batch[0]), OK_DUPLICATE);
  ASSERT_EQ(engine_create_account(e, &batch[1]), OK_DUPLICATE);
  // Created outside any frame, so its event is expected at position 0, index 0, with no flags.
  AccountCreateRequest direct = create_req(4, 9);
  ASSERT_EQ(engine_create_account(e, &direct), OK);

  // What a restart would load from the change log.
  AccountRecord loaded[16];
  // Four records for accounts 1 to 4: neither the repeat inside the batch nor the two repeated
  // calls after it added one.
  ASSERT_EQ(acct_store_read(f.store(), loaded, 16), 4);
  // Positions: the frame's seq and index, bit 0 when the frame carried no HLC.
  struct Want {
    uint64_t id;
    uint32_t ledger;
    uint64_t seq;
    uint32_t index;
    uint32_t flags;
  } wants[] = {{1, 7, 5, 0, 0}, {2, 7, 6, 0, ACCOUNT_HISTORY_POS_NODE_LOCAL}, {3, 7, 6, 1, ACCOUNT_HISTORY_POS_NODE_LOCAL},
               {4, 9, 0, 0, 0}};
  for (const Want& w : wants) {
    AccountKey k = key_of(w.id, w.ledger);
    AccountHistoryEvent first;
    AccountHistoryPosition pos;
    int found = 0;
    // The return code tells whether the read worked and found tells whether the key has an event,
    // so both are checked before the event is looked at.
    ASSERT_EQ(acct_store_read_history_first(f.store(), &first, &pos, &found, &k), 0);
    ASSERT_EQ(found, 1) << w.id;
    EXPECT_EQ(first.bytes[AccountHistoryEvent::KIND], ACCOUNT_HISTORY_CREATE);
    EXPECT_EQ(first.bytes[AccountHistoryEvent::WHICH_LIMIT], 3);
    EXPECT_EQ(pos.frame_seq, w.seq) << w.id;
    EXPECT_EQ(pos.event_index, w.index) << w.id;
    EXPECT_EQ(pos.flags, w.flags) << w.id;
  }
}

TEST(AccountCreate, SameCreateAppliedAgainRewritesItsEventOnlyWithTheSameStamp) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  AccountCreateRequest req = create_req(1, 7);
  AccountRecord prepared;
  ASSERT_EQ(engine_prepare_account_create_apply(e, &req, &prepared), OK);
  // The frame uses the record's own creation stamp as its HLC, as publishing a freshly committed
  // create would.
  engine_meta_frame_begin(3, acct_get_u64(&prepared, AccountRecord::CREATED_AT));
  ASSERT_EQ(engine_publish_prepared_account_create(e, &prepared), OK);
  engine_meta_frame_end();
  AccountKey k = key_of(req);
  EXPECT_EQ(history_count(f, k), 1u);
  // The same committed create at a later frame (a replay): the event is handed to the log again.
  engine_meta_frame_begin(9, 1);
  // The answer is a duplicate, yet the history grows from 1 to 2: the held account has the same
  // CREATED_AT as the record, which marks it as the same create and not a look-alike.
  EXPECT_EQ(engine_publish_prepared_account_create(e, &prepared), OK_DUPLICATE);
  engine_meta_frame_end();
  EXPECT_EQ(history_count(f, k), 2u);
  // Another create with the same attributes but another stamp writes nothing.
  AccountRecord other = prepared;
  // A stamp one higher makes this a different create of equal attributes, so the count below has
  // to stay at 2.
  acct_put_u64(&other, AccountRecord::CREATED_AT, acct_get_u64(&prepared, AccountRecord::CREATED_AT) + 1);
  engine_meta_frame_begin(10, 1);
  EXPECT_EQ(engine_publish_prepared_account_create(e, &other), OK_DUPLICATE);
  engine_meta_frame_end();
  EXPECT_EQ(history_count(f, k), 2u);
}

// A failed change-log append changes nothing; a failed history append after the change log took the record keeps
// the account in memory (it is durable: a restart would load it), so a retry only appends the missing event.
TEST(AccountCreate, FailedAppendsChangeNothingThatIsNotDurable) {
  for (const char* file : {"accounts.meta.log", "accounts.history.log"}) {
    // True when the history log is the one that fails. The change log has then already taken the
    // records, which decides below whether the accounts must be in memory.
    bool logged = strcmp(file, "accounts.history.log") == 0;
    EngineFixture f(100, 4);
    LedgerEngine* e = f.e();
    f.store_on();
    ASSERT_EQ(apply_create(e, create_req(9, 7)), OK);
    AccountCreateRequest reqs[] = {create_req(1, 7), create_req(2, 7), create_req(9, 7)};
    AccountRecord prepared[3];
    for (int i = 0; i < 3; i++) engine_prepare_account_create_apply(e, &reqs[i], &prepared[i]);
    // The vetoes start after account 9 is created and the batch is prepared, so they hit only the
    // publishes below.
    veto_syncs_of(file);
    // 77 serves as a marker: an item whose status was left unwritten would show up in the checks.
    LedgerStatus statuses[3] = {77, 77, 77};
    EXPECT_EQ(engine_publish_prepared_account_create_batch(e, prepared, 3, statuses), ERR_DISK_WRITE) << file;
    // Proves that a sync of the named file really was refused, so the disk error did not come from
    // somewhere else.
    EXPECT_GT(g_veto_count.load(), 0) << file;
    EXPECT_EQ(statuses[0], ERR_DISK_WRITE) << file;
    EXPECT_EQ(statuses[1], ERR_DISK_WRITE) << file;
    EXPECT_EQ(statuses[2], OK_DUPLICATE) << file;  // queued no event
    // With the history log failing, accounts 9, 1 and 2 are live, which makes 3. With the change
    // log failing, only account 9 remains.
    EXPECT_EQ(e->accounts.live_count.load(), logged ? 3u : 1u) << file;
    AccountRecord held;
    EXPECT_EQ(find_account(e, key_of(1, 7), &held), logged) << file;
    AccountRecord single;
    // The single-record publish must follow the same rule as the batch, so it is tried with a new
    // id while the veto is still active.
    AccountCreateRequest one = create_req(3, 7);
    ASSERT_EQ(engine_prepare_account_create_apply(e, &one, &single), OK);
    EXPECT_EQ(engine_publish_prepared_account_create(e, &single), ERR_DISK_WRITE) << file;
    EXPECT_EQ(find_account(e, key_of(3, 7), &held), logged) << file;
    // The observer is global. It is removed before the next pass, whose setup create has to
    // succeed, and before later tests run.
    g_ledger_sync_observer = nullptr;
  }
}

namespace {

// While the batch's create records are being synced, an account with the same id under another ledger appears
// (a directory load runs without the metadata mutex): the item must not be answered as created.
LedgerEngine* g_inject_engine = nullptr;
// Makes the injection happen once, and lets the test confirm afterwards that it happened at all.
std::atomic<int> g_injected{0};
// Sync observer that slips account 1 on ledger 8 into the directory just before the change log is
// synced. That falls between the publish's checks and its insertion of account 1 on ledger 7.
int inject_conflict_at_meta_sync(int fd, int kind, int phase) {
  g_veto_name = "accounts.meta.log";
  if (phase != LEDGER_SYNC_PHASE_BEFORE || g_injected.load() != 0) return 0;
  // The veto helper is used only to recognise the file: a non-zero result means this descriptor is
  // the change log. Its verdict is not passed on, so the sync still runs.
  if (veto_named_file(fd, kind, phase) == 0) return 0;
  g_injected = 1;
  AccountCreateRequest other = create_req(1, 8);
  AccountRecord r;
  memset(&r, 0, sizeof(r));
  memcpy(r.bytes, other.account_id, 16);
  acct_put_u32(&r, AccountRecord::LEDGER, 8);
  acct_put_u32(&r, AccountRecord::CURRENCY, 840);
  uint32_t added = 0;
  // Merges directly into the directory instead of publishing, because the publish in progress is
  // the one being interrupted.
  ledger_account_dir_merge_missing(&g_inject_engine->accounts, &r, 1, &added);
  return 0;  // the sync itself goes ahead
}

}  // namespace

TEST(AccountCreate, AnIdTakenUnderAnotherKeyMeanwhileIsAConflictNotACreate) {
  EngineFixture f(100, 4);
  LedgerEngine* e = f.e();
  f.store_on();
  AccountCreateRequest reqs[] = {create_req(1, 7), create_req(2, 7)};
  AccountRecord prepared[2];
  // Both items prepare as OK since id 1 is still free; the conflict arises only during the
  // publish.
  for (int i = 0; i < 2; i++) ASSERT_EQ(engine_prepare_account_create_apply(e, &reqs[i], &prepared[i]), OK);
  // The engine pointer and the flag are set before the observer is installed, because the callback
  // uses both.
  g_inject_engine = e;
  g_injected = 0;
  g_ledger_sync_observer = inject_conflict_at_meta_sync;
  LedgerStatus statuses[2];
  engine_publish_prepared_account_create_batch(e, prepared, 2, statuses);
  g_ledger_sync_observer = nullptr;
  // Without this check the test could pass or fail for the wrong reason if the callback never
  // matched a sync.
  ASSERT_EQ(g_injected.load(), 1);
  EXPECT_EQ(statuses[0], ERR_ACCOUNT_CONFLICT);
  EXPECT_EQ(statuses[1], OK);
  AccountRecord held;
  // The lookup has to go by the whole key: an id-only match would return the ledger 8 account and
  // hide the refusal.
  EXPECT_FALSE(find_account(e, key_of(1, 7), &held));
  EXPECT_TRUE(find_account(e, key_of(1, 8), &held));
}

// Creates answered OK before a kill -9 are in the change log afterwards, whichever sync the kill hit.
TEST(AccountCreateCrash, AnsweredCreatesSurviveKillNine) {
  // Eight kill points with two phases each give 16 children, each with its own fixture and store.
  for (int64_t kill_at = 0; kill_at < 8; kill_at++) {
    for (int phase : {0, 1}) {
      EngineFixture f(100, 4);
      int fds[2];
      // The pipe carries the ids of answered creates to the parent. Bytes already written stay
      // readable after the child is killed.
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        f.store_on();
        waltest::arm_kill_at_sync(kill_at, phase);
        for (uint64_t id = 1; id <= 20; id++) {
          AccountCreateRequest req = create_req(id, 7);
          // An id is sent only after its create returned OK, so the parent never expects an
          // account that was not answered. The 20 ids of 8 bytes fit in the pipe, so the child
          // does not block on it.
          if (apply_create(f.e(), req) == OK && write(fds[1], &id, sizeof(id)) != sizeof(id)) _exit(3);
        }
        // _exit skips destructors, so the child's copy of the fixture is not torn down under the
        // parent. Getting here means that no kill fired, which the WIFSIGNALED check reports.
        _exit(0);
      }
      // The parent must close its own write end, otherwise the read loop would never see end of
      // file once the child is dead.
      close(fds[1]);
      std::vector<uint64_t> acked;
      uint64_t id = 0;
      while (read(fds[0], &id, sizeof(id)) == sizeof(id)) acked.push_back(id);
      close(fds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "kill at " << kill_at;
      AccountRecord loaded[64];
      int n = acct_store_read(f.store(), loaded, 64);
      // An early kill can come before the first answer, and then there is nothing that has to
      // survive.
      if (acked.empty()) continue;
      // More records than answers are allowed: a create can reach the log and the kill can strike
      // before its id is sent.
      ASSERT_GE(n, int(acked.size())) << "kill at " << kill_at << "/" << phase;
      for (uint64_t a : acked) {
        bool present = false;
        for (int i = 0; i < n; i++) present = present || acct_get_u64(&loaded[i], AccountRecord::ID) == a;
        EXPECT_TRUE(present) << "account " << a << " answered but lost, kill at " << kill_at << "/" << phase;
      }
    }
  }
}
