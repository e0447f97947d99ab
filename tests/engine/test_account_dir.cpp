// Account directory: sizing, routing, the id-only fallback, all-or-nothing load and merge, listing and
// resumable scans, the lookup cache, and creates, lookups, listing and scans racing on many threads.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine_test_support.h"

using namespace enginetest;

namespace {

// Builds a bare directory record without the engine's preparation. Limits, flags, creation stamp
// and fingerprint stay zero, which is enough for tests that load or merge directly.
AccountRecord record(uint64_t id, uint32_t ledger, uint32_t currency = 840, uint16_t tier = 0) {
  AccountRecord r{};
  AccountKey k = key_of(id, ledger, currency);
  acct_put_u64(&r, AccountRecord::ID, k.id_lo);
  acct_put_u64(&r, AccountRecord::ID + 8, k.id_hi);
  acct_put_u32(&r, AccountRecord::LEDGER, ledger);
  acct_put_u32(&r, AccountRecord::CURRENCY, currency);
  acct_put_u16(&r, AccountRecord::TIER, tier);
  return r;
}

// Ids that route to the given slab.
std::vector<uint64_t> ids_in_slab(const AccountDirectory* dir, uint32_t slab, size_t n, uint64_t from = 1) {
  // Tries ids upwards from the start value and keeps those that hash to the slab. The slab number
  // must be below the directory's slab count, or the loop would never end.
  std::vector<uint64_t> out;
  for (uint64_t id = from; out.size() < n; id++) {
    // Ledger 1 is arbitrary here, since the slab depends on the id alone.
    AccountKey k = key_of(id, 1);
    if (ledger_account_slab_id(dir, &k) == slab) out.push_back(id);
  }
  return out;
}

}  // namespace

TEST(AccountDirSizing, CapacityAndRefusals) {
  // Each slab gets its share of the accounts, rounded up, plus headroom of at least 128. For
  // 1000000 over 4096 the share is 244.1, so 245, and the capacity is 373. With one slab the
  // logarithm is 0 and the floor applies, giving 1000 + 128.
  struct Case {
    uint64_t max_accounts;
    uint32_t slabs;
    uint64_t capacity;  // 0: the sizing fails
  } cases[] = {
      {1000, 1, 1128},                        // one slab: headroom 128
      {0, 1, 128},
      {1000000, 4096, 245 + 128},             // the computed headroom (128) does not pass the floor
      {100000000, 16, 6250000 + 11775},       // floor(2 * sqrt(2 * 6250000 * ln 16)) + 1
      {uint64_t(1) << 33, 1, 0},              // capacity of 2^32 or more
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledger_account_slab_capacity_for(c.max_accounts, c.slabs), c.capacity)
        << c.max_accounts << " over " << c.slabs;
  }
  AccountDirectory dir;
  char err[128] = {};
  // The same size that the sizing function reports as 0 must make the init fail with a message,
  // not go on with a capacity of 0.
  EXPECT_EQ(ledger_account_dir_init(&dir, uint64_t(1) << 33, 1, 0, 1, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "account slab capacity too large");
  // Capacity fits 32 bits but the pool does not fit 64 bits: refused before any allocation.
  EXPECT_EQ(ledger_account_dir_init(&dir, uint64_t(1) << 57, 1u << 31, 0, 1, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "account pool allocation too large");
  EXPECT_EQ(dir.slabs, nullptr);
}

TEST(AccountDirRouting, ZeroMixAndSharedSlab) {
  // x = w0 XOR (w1 + C) is 0 exactly when w0 = C + w1; the mix of 0 is 0, which is replaced.
  EXPECT_EQ(ledger_account_id_hash(0x9E3779B97F4A7C15ULL, 0), 0x9E3779B97F4A7C15ULL);
  EngineFixture f(1000, 8);
  // Same id, but another ledger and currency. Both keys must reach one slab, so that a search by
  // id alone, for a conflict or for the fallback, has a single slab to lock and look through.
  AccountKey a = key_of(77, 7), b = key_of(77, 8, 978);
  EXPECT_EQ(ledger_account_slab_id(&f.e()->accounts, &a), ledger_account_slab_id(&f.e()->accounts, &b));
}

TEST(AccountDirLookup, IdOnlyFallbackOnlyForAUniqueHolder) {
  EngineFixture f(1000, 4);
  AccountRecord one[] = {record(5, 7)};
  ASSERT_EQ(ledger_account_dir_load(&f.e()->accounts, one, 1), 0);
  AccountKey other_ledger = key_of(5, 9);
  // The slab is found through the key that is not held. This works because account 5 on ledger 7
  // routes to the same one.
  AccountSlab* slab = ledger_account_slab_at(&f.e()->accounts, ledger_account_slab_id(&f.e()->accounts, &other_ledger));
  // A second engine's directory with the same record: its fallback count stays its own.
  EngineFixture g(1000, 4);
  ASSERT_EQ(ledger_account_dir_load(&g.e()->accounts, one, 1), 0);
  EXPECT_EQ(ledger_account_key_fallbacks(&f.e()->accounts), 0u);
  // The find calls return pointers into the slab, so the slab is locked around them.
  ledger_account_slab_lock(slab);
  EXPECT_EQ(ledger_account_slab_find_exact(slab, &other_ledger), nullptr);
  // No exact match exists, but id 5 has one holder, so the ledger 7 record is returned for a
  // ledger 9 key and the fallback counter goes up by one.
  AccountRecord* found = ledger_account_slab_find(slab, &other_ledger);
  ledger_account_slab_unlock(slab);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(acct_get_u32(found, AccountRecord::LEDGER), 7u);
  EXPECT_EQ(ledger_account_key_fallbacks(&f.e()->accounts), 1u);
  EXPECT_EQ(ledger_account_key_fallbacks(&g.e()->accounts), 0u);

  AccountRecord two[] = {record(5, 7), record(5, 8)};
  // A load replaces what the directory held. If it added to it, the second (5, 7) would be a
  // duplicate and the load would fail.
  ASSERT_EQ(ledger_account_dir_load(&f.e()->accounts, two, 2), 0);
  ledger_account_slab_lock(slab);
  // Two holders of id 5 make the fallback ambiguous, so nothing is returned instead of one picked
  // at random.
  EXPECT_EQ(ledger_account_slab_find(slab, &other_ledger), nullptr);
  uint32_t matches = 0;
  // The null result alone does not tell an absent id from a shared one; the match count does, and
  // here it is 2.
  EXPECT_EQ(ledger_account_slab_find_unique_id_p1(slab, other_ledger.id_lo, other_ledger.id_hi, &matches), nullptr);
  EXPECT_EQ(matches, 2u);
  AccountRecord* collected[4];
  // Restricting the search to ledger 8 leaves one of the two holders.
  EXPECT_EQ(ledger_account_slab_collect_ledger_id(slab, 8, other_ledger.id_lo, other_ledger.id_hi, collected, 4), 1u);
  ledger_account_slab_unlock(slab);

  // The cache keeps exact answers only: a fallback answer is returned but not remembered.
  AccountLookupCache cache{};
  AccountRecord single[] = {record(5, 7)};
  ASSERT_EQ(ledger_account_dir_load(&f.e()->accounts, single, 1), 0);
  ledger_account_slab_lock(slab);
  EXPECT_NE(ledger_account_cache_find_debit(&cache, slab, &other_ledger), nullptr);
  // Remembering the fallback answer would let a later lookup skip the uniqueness check, even after
  // a second holder of the id had appeared.
  EXPECT_EQ(cache.debit.valid, 0);
  AccountKey exact = key_of(5, 7);
  AccountRecord* hit = ledger_account_cache_find_credit(&cache, slab, &exact);
  EXPECT_EQ(cache.credit.valid, 1);
  // The second call must give the same record pointer. The credit entry is separate from the debit
  // entry, which is still not valid.
  EXPECT_EQ(ledger_account_cache_find_credit(&cache, slab, &exact), hit);
  ledger_account_slab_unlock(slab);
}

TEST(AccountDirLoad, DuplicateOrOverfullSlabLeavesItEmpty) {
  EngineFixture f(64, 1);  // one slab of 64 + 128 records
  std::vector<AccountRecord> dup = {record(1, 1), record(2, 1), record(1, 1)};
  // The fit check has to agree with the load on each input. It is called first each time, so it
  // also must not disturb the directory.
  EXPECT_EQ(ledger_account_dir_load_would_fit(&f.e()->accounts, dup.data(), 3), -1);
  EXPECT_EQ(ledger_account_dir_load(&f.e()->accounts, dup.data(), 3), -1);
  // The total and the slab's own count are both checked, since a load that stopped at the third
  // record could leave either one at 2.
  EXPECT_EQ(f.e()->accounts.live_count.load(), 0u);
  EXPECT_EQ(f.e()->accounts.slabs[0].count, 0u);

  std::vector<AccountRecord> many;
  // 193 records are one more than the slab's 192, while the first 192 of the same vector fill it
  // exactly.
  for (uint64_t i = 1; i <= 193; i++) many.push_back(record(i, 1));
  EXPECT_EQ(ledger_account_dir_load_would_fit(&f.e()->accounts, many.data(), 193), -1);
  EXPECT_EQ(ledger_account_dir_load(&f.e()->accounts, many.data(), 193), -1);
  EXPECT_EQ(f.e()->accounts.live_count.load(), 0u);
  EXPECT_EQ(ledger_account_dir_load_would_fit(&f.e()->accounts, many.data(), 192), 0);
  // The load accepts 192 records although the fixture asked for 64 accounts: it is bound by the
  // slab's room, not by max_accounts.
  ASSERT_EQ(ledger_account_dir_load(&f.e()->accounts, many.data(), 192), 0);
  EXPECT_EQ(f.e()->accounts.live_count.load(), 192u);
  LedgerAccountSummary s;
  // Reads the per-ledger index, which the two refused loads must not have added to.
  ASSERT_EQ(ledger_account_dir_ledger_summary_indexed(&f.e()->accounts, 1, &s), 0);
  EXPECT_EQ(s.account_count, 192u);
}

TEST(AccountDirMerge, RoomRepeatsAndHeldRecords) {
  EngineFixture f(64, 2);
  AccountDirectory* dir = &f.e()->accounts;
  // For 64 accounts over two slabs this is 32 + 128 = 160, so the next line collects 161 ids that
  // all route to slab 0.
  uint32_t capacity = dir->slab_capacity;
  std::vector<uint64_t> ids = ids_in_slab(dir, 0, capacity + 1);
  std::vector<AccountRecord> too_many;
  for (uint64_t id : ids) too_many.push_back(record(id, 1));
  uint32_t added = 99;
  // The merge is refused as a whole: the 160 records that would have fitted are not added either.
  EXPECT_EQ(ledger_account_dir_merge_missing(dir, too_many.data(), uint32_t(too_many.size()), &added), -1);
  EXPECT_EQ(dir->live_count.load(), 0u);
  EXPECT_EQ(dir->slabs[0].count, 0u);

  // Unlike a load, a merge tolerates a repeated key; the second ids[0] is skipped and not counted.
  std::vector<AccountRecord> some = {record(ids[0], 1), record(ids[1], 1), record(ids[0], 1)};
  ASSERT_EQ(ledger_account_dir_merge_missing(dir, some.data(), 3, &added), 0);
  EXPECT_EQ(added, 2u);  // the repeat in one merge adds once
  // Merging the same records again succeeds and adds none, because accounts already held are left
  // alone.
  ASSERT_EQ(ledger_account_dir_merge_missing(dir, some.data(), 3, &added), 0);
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(dir->live_count.load(), 2u);
}

TEST(AccountDirList, PagesShowDurableBalancesAndEndCleanly) {
  EngineFixture f(100, 4);
  AccountDirectory* dir = &f.e()->accounts;
  std::vector<AccountRecord> all;
  for (uint64_t i = 1; i <= 20; i++) all.push_back(record(i, 3));
  ASSERT_EQ(ledger_account_dir_load(dir, all.data(), 20), 0);
  // Stage 500 posted onto account 4: the record moves, the listing does not.
  AccountKey k = key_of(4, 3);
  AccountSlab* slab = ledger_account_slab_at(dir, ledger_account_slab_id(dir, &k));
  // The lock is held from the lookup until the balance is written, so the record and its
  // uncommitted delta change together for anyone taking the same lock.
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find_exact(slab, &k);
  ASSERT_NE(r, nullptr);
  AccountRecord* list[1] = {r};
  // Room for the delta is reserved before it is added, and the record is changed only after both
  // calls succeeded.
  ASSERT_EQ(ledger_account_unc_reserve(dir, list, 1), 0);
  UncommittedDelta d{500, 0, 0, 0, 0, 500};
  ASSERT_EQ(ledger_account_unc_add(dir, r, &d), 0);
  // The record now says 500 while the delta marks that 500 as not yet durable. The listing has to
  // take it off again and show 0.
  acct_put_u64(r, AccountRecord::CREDITS_POSTED, 500);
  ledger_account_slab_unlock(slab);

  std::set<uint64_t> seen;
  AccountRecord page[7];
  uint64_t total = 0;
  // Starts of 0, 7 and 14 give pages of 7, 7 and 6 accounts. Twenty distinct ids in the set mean
  // that no page overlapped another or left a gap.
  for (uint64_t start = 0; start < 20; start += 7) {
    uint32_t n = ledger_account_dir_list_page(dir, start, 7, page, 7, &total);
    EXPECT_EQ(total, 20u);
    for (uint32_t i = 0; i < n; i++) {
      seen.insert(acct_get_u64(&page[i], AccountRecord::ID));
      EXPECT_EQ(acct_get_u64(&page[i], AccountRecord::CREDITS_POSTED), 0u);
    }
  }
  EXPECT_EQ(seen.size(), 20u);
  // A start equal to the total gives an empty page, but the total is still reported so that a
  // caller can tell the end from an empty ledger.
  EXPECT_EQ(ledger_account_dir_list_page(dir, 20, 7, page, 7, &total), 0u);
  EXPECT_EQ(total, 20u);
}

TEST(AccountDirScan, CursorResumesAtSlabEndsAndVisitsEveryRecordOnce) {
  EngineFixture f(100, 4);
  AccountDirectory* dir = &f.e()->accounts;
  std::vector<AccountRecord> all;
  for (uint64_t i = 1; i <= 30; i++) all.push_back(record(i, 2));
  ASSERT_EQ(ledger_account_dir_load(dir, all.data(), 30), 0);
  // The page size used below is exactly slab 0's record count, so it must not be 0.
  uint32_t first = dir->slabs[0].count;
  ASSERT_GT(first, 0u);
  // A page that fills exactly at slab 0's end resumes there and continues with slab 1.
  std::vector<AccountRecord> out(first);
  // The 9s are neither valid results here nor the start values, so a cursor left unwritten would
  // be noticed.
  uint32_t next_slab = 9, next_pos = 9;
  ASSERT_EQ(ledger_account_dir_scan_from(dir, 0, 0, out.data(), first, &next_slab, &next_pos), first);
  // The cursor stays at the end of slab 0 and does not roll over to slab 1; the next call moves on
  // from there.
  EXPECT_EQ(next_slab, 0u);
  EXPECT_EQ(next_pos, first);
  for (uint32_t page_size : {1u, 3u, 7u, 30u}) {
    std::multiset<uint64_t> ids;
    uint32_t slab = 0, pos = 0;
    std::vector<AccountRecord> buf(page_size);
    // The cap of 100 rounds ends the loop if the cursor stops advancing. Pages of one record need
    // 30 calls plus a few to step over slab ends.
    for (int rounds = 0; rounds < 100 && slab < dir->slab_count; rounds++) {
      // The position goes in by value and comes back through the pointers, so each call resumes
      // where the last one stopped.
      uint32_t n = ledger_account_dir_scan_from(dir, slab, pos, buf.data(), page_size, &slab, &pos);
      for (uint32_t i = 0; i < n; i++) ids.insert(acct_get_u64(&buf[i], AccountRecord::ID));
    }
    EXPECT_EQ(slab, dir->slab_count);
    // The multiset counts repeats and the set drops them. Both holding 30 means that each account
    // was returned once.
    EXPECT_EQ(ids.size(), 30u) << "page " << page_size;
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 30u) << "page " << page_size;
  }
}

// Creators on several threads draw ids from a small pool on two ledgers, so creates collide as duplicates and
// as conflicts; readers look up, list and scan meanwhile. Afterwards every answer must agree with the one
// account each id ended up with, and every view of the directory with the set of those accounts.
TEST(AccountDirConcurrency, CreatesLookupsListingAndScansAgreeWithAReference) {
  // Room for 4000 accounts against 1500 possible ids, so no create should fail for capacity and
  // the answers are limited to created, duplicate and conflict.
  EngineFixture f(4000, 8);
  LedgerEngine* e = f.e();
  constexpr int kThreads = 6;
  constexpr int kPerThread = 600;
  // The threads issue 3960 requests in all, 3420 single and 540 in batches of three, over 1500
  // ids, which forces many collisions.
  constexpr uint64_t kIds = 1500;
  struct Outcome {
    AccountCreateRequest req;
    LedgerStatus status;
  };
  // One vector per thread, sized before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reader_faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Fixed seeds repeat the same requests on each run; only the interleaving of the threads
      // varies.
      std::mt19937_64 rng(1000 + t);
      for (int i = 0; i < kPerThread; i++) {
        uint64_t id = 1 + rng() % kIds;
        uint32_t ledger = (rng() % 5 == 0) ? 2 : 1;  // the same id on another ledger conflicts
        // The high limit is 1000 or 1001, so even two creates with the same key can conflict.
        AccountCreateRequest req = create_req(id, ledger, 840, 0, 0, -1000, 1000 + int64_t(rng() % 2));
        if (t % 2 == 0 && i % 10 == 0) {
          // A batch of three through the batch publish.
          AccountCreateRequest reqs[3] = {req, create_req(1 + rng() % kIds, 1, 840, 0, 0, -1000, 1000),
                                          create_req(1 + rng() % kIds, 1, 840, 0, 0, -1000, 1000)};
          AccountRecord prepared[3];
          LedgerStatus statuses[3];
          // Maps a slot in prepared to its index in reqs. If request 0 is refused, request 1 is
          // prepared into slot 0 and items starts with 1.
          std::vector<uint32_t> items;
          for (int j = 0; j < 3; j++) {
            LedgerStatus st = engine_prepare_account_create_apply(e, &reqs[j], &prepared[items.size()]);
            if (st == OK) {
              items.push_back(j);
            } else {
              // A request refused at preparation is recorded at once. Its slot is reused by the
              // next request, because items did not grow.
              outcomes[t].push_back({reqs[j], st});
            }
          }
          if (!items.empty()) {
            engine_publish_prepared_account_create_batch(e, prepared, uint32_t(items.size()), statuses);
            // Statuses follow the order of the prepared records, so they are matched to their
            // requests through items.
            for (size_t j = 0; j < items.size(); j++) outcomes[t].push_back({reqs[items[j]], statuses[j]});
          }
        } else {
          outcomes[t].push_back({req, apply_create(e, req)});
        }
      }
    });
  }
  std::thread reader([&] {
    std::mt19937_64 rng(7);
    std::vector<AccountRecord> page(64);
    // The reader counts faults in an atomic that the main thread checks after the join. A lookup
    // that finds nothing is no fault, since the account may not have been created yet.
    while (!done.load()) {
      uint64_t total = 0;
      // The start can lie beyond the accounts held so far, so empty pages are exercised as well.
      uint32_t n = ledger_account_dir_list_page(&e->accounts, rng() % 2000, 64, page.data(), 64, &total);
      for (uint32_t i = 0; i < n; i++) {
        uint32_t ledger = acct_get_u32(&page[i], AccountRecord::LEDGER);
        if (ledger != 1 && ledger != 2) reader_faults.fetch_add(1);
      }
      AccountKey k = key_of(1 + rng() % kIds, 1);
      AccountRecord copy;
      if (find_account(e, k, &copy) && acct_get_u64(&copy, AccountRecord::ID) != k.id_lo) reader_faults.fetch_add(1);
      // Records are only appended, so a cursor scan taken while creates run sees each account at most once.
      std::set<uint64_t> scanned;
      uint32_t slab = 0, pos = 0;
      for (int rounds = 0; rounds < 10000 && slab < e->accounts.slab_count; rounds++) {
        uint32_t got = ledger_account_dir_scan_from(&e->accounts, slab, pos, page.data(), 64, &slab, &pos);
        for (uint32_t i = 0; i < got; i++) {
          if (!scanned.insert(acct_get_u64(&page[i], AccountRecord::ID)).second) reader_faults.fetch_add(1);
        }
      }
      LedgerAccountSummary summary;
      int walked = 0;
      ledger_account_dir_ledger_summary(&e->accounts, 1 + rng() % 2, &summary, &walked);
      // Every create here uses currency 840, so a summary reporting mixed currencies would have
      // read a record that was not complete.
      if (summary.account_count > 4000 || summary.mixed_currency) reader_faults.fetch_add(1);
    }
  });
  for (auto& th : threads) th.join();
  // Set only after the creators have joined, so the reader runs alongside them to the end and is
  // then stopped before the final state is examined.
  done = true;
  reader.join();
  EXPECT_EQ(reader_faults.load(), 0u);

  // The reference: per id, the key and limits it holds now.
  std::map<uint64_t, AccountRecord> held;
  std::vector<AccountRecord> flat(4000);
  uint32_t n = ledger_account_dir_flatten(&e->accounts, flat.data(), 4000);
  ASSERT_EQ(n, e->accounts.live_count.load());
  for (uint32_t i = 0; i < n; i++) {
    uint64_t id = acct_get_u64(&flat[i], AccountRecord::ID);
    // The map is keyed by id alone, so an id held on both ledgers makes the insertion fail.
    EXPECT_TRUE(held.emplace(id, flat[i]).second) << "id " << id << " held twice";
  }
  uint64_t created = 0;
  for (auto& per_thread : outcomes) {
    for (const Outcome& o : per_thread) {
      uint64_t id = get_u64le(o.req.account_id);
      auto it = held.find(id);
      // This holds for refused requests too: a conflict or duplicate is answered because the id is
      // taken, and the test removes no accounts.
      ASSERT_NE(it, held.end()) << "id " << id << " answered " << o.status << " but is absent";
      const AccountRecord& r = it->second;
      bool same_key = acct_get_u32(&r, AccountRecord::LEDGER) == o.req.ledger;
      // The currency and the low limit are the same in all requests, so ledger and high limit are
      // enough to tell whether a request matches the held account.
      bool same_limits = int64_t(acct_get_u64(&r, AccountRecord::LIMIT_HIGH)) == o.req.limit_high;
      if (o.status == OK) {
        created++;
        EXPECT_TRUE(same_key && same_limits) << "id " << id;
      } else if (o.status == OK_DUPLICATE) {
        EXPECT_TRUE(same_key && same_limits) << "id " << id;
      } else {
        EXPECT_EQ(o.status, ERR_ACCOUNT_CONFLICT) << "id " << id;
        // A conflict must have a cause: if the held account matched the request in full, the
        // answer should have been a duplicate.
        EXPECT_FALSE(same_key && same_limits) << "id " << id;
      }
      AccountRecord copy;
      EXPECT_TRUE(find_account(e, acct_record_key(&r), &copy));
    }
  }
  // Every held id was answered OK exactly once; two threads both told they had created it would
  // make this count too high.
  EXPECT_EQ(created, held.size());
  // Per-ledger summaries from the index match a count of the reference.
  uint64_t per_ledger[3] = {0, 0, 0};
  // Indexed by ledger number, so slot 0 stays unused.
  for (auto& [id, r] : held) per_ledger[acct_get_u32(&r, AccountRecord::LEDGER)]++;
  for (uint32_t ledger : {1u, 2u}) {
    LedgerAccountSummary s;
    ASSERT_EQ(ledger_account_dir_ledger_summary_indexed(&e->accounts, ledger, &s), 0);
    EXPECT_EQ(s.account_count, per_ledger[ledger]);
    LedgerAccountSummary walked;
    // A second way to the same count, checked against the reference on its own, so an index that
    // drifted from the records would show up.
    ASSERT_EQ(ledger_account_dir_ledger_summary_excluding(&e->accounts, ledger, &walked, nullptr), 0);
    EXPECT_EQ(walked.account_count, per_ledger[ledger]);
  }
}
