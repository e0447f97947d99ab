// Readers on other threads while one thread registers: every copy a reader takes is a prefix of the
// registration order with whole records, counts never go back, and what was once seen stays registered.
#include <thread>

#include "engine/registry_test_support.h"

using namespace regtest;

namespace {

constexpr uint32_t kEntries = 1500;
constexpr int kReaders = 3;

// The record registered n-th carries fields derived from n, so a torn copy shows.
LedgerRecord ledger_n(uint32_t n) {
  LedgerRecord r = ledger(n, n * 3, uint8_t(n % 2), 1, uint16_t(n % 32), uint16_t((n + 1) % 32), uint16_t((n + 2) % 32));
  r.created_at = n;
  r.reserve_ttl_ns = uint64_t(n) << 20;
  r.max_amount = int64_t(n) * 11;
  return r;
}

TEST(RegistryConcurrency, ReadersSeeConsistentPrefixesWhileRegistering) {
  Ledgers ledgers;
  Sources sources;
  Currencies currencies;
  Allow allow;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};

  std::thread writer([&] {
    for (uint32_t n = 1; n <= kEntries; n++) {
      LedgerRecord l = ledger_n(n);
      ASSERT_EQ(ledger_directory_create_exact(ledgers.get(), &l, nullptr), OK);
      SourceRecord s = source(n, ("S" + std::to_string(n)).c_str());
      s.created_at = n;
      ASSERT_EQ(source_directory_create_exact(sources.get(), &s, nullptr), OK);
      if (n <= CURRENCY_REGISTRY_CAPACITY) {
        CurrencyRecord c = currency(n, "", uint8_t(n % 9));
        c.created_at = n;
        ASSERT_EQ(currency_directory_create_exact(currencies.get(), &c, nullptr), OK);
      }
      ASSERT_EQ(ledger_source_allow_add(allow.get(), 1, n), OK);
      // Setters race the readers too; they only ever raise the cap to a value derived from the id.
      ASSERT_EQ(ledger_directory_set_max_amount(ledgers.get(), n, int64_t(n) * 11), OK);
    }
    done = true;
  });

  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++) {
    readers.emplace_back([&] {
      std::vector<LedgerRecord> lcopy(kEntries);
      std::vector<SourceRecord> scopy(kEntries);
      std::vector<CurrencyRecord> ccopy(kEntries);
      std::vector<SourceAllowPair> pcopy(kEntries);
      uint32_t last_ledgers = 0, last_sources = 0, last_pairs = 0;
      // Bounded by the writer: it finishes after kEntries registrations.
      while (true) {
        bool finished = done.load();
        uint32_t nl = ledger_directory_flatten(ledgers.get(), lcopy.data(), kEntries);
        EXPECT_GE(nl, last_ledgers);
        last_ledgers = nl;
        for (uint32_t i = 0; i < nl; i++) {
          LedgerRecord want = ledger_n(i + 1);
          ASSERT_EQ(memcmp(&lcopy[i], &want, sizeof want), 0) << "ledger " << i + 1;
        }
        if (nl > 0) {
          EXPECT_TRUE(ledger_directory_exists(ledgers.get(), nl));
          ledger_directory_lock(ledgers.get());
          const LedgerRecord* r = ledger_directory_get_locked(ledgers.get(), nl);
          bool whole = r != nullptr && r->currency == nl * 3 && r->default_tier == nl % 32;
          ledger_directory_unlock(ledgers.get());
          EXPECT_TRUE(whole);
        }
        uint32_t ns = source_directory_flatten(sources.get(), scopy.data(), kEntries);
        EXPECT_GE(ns, last_sources);
        last_sources = ns;
        for (uint32_t i = 0; i < ns; i++) {
          ASSERT_EQ(scopy[i].numeric, i + 1);
          ASSERT_EQ(std::string(scopy[i].alpha), "S" + std::to_string(i + 1));
        }
        if (ns > 0) {
          EXPECT_EQ(source_directory_active_check(sources.get(), ns), 1);
        }
        uint32_t nc = currency_directory_flatten(currencies.get(), ccopy.data(), kEntries);
        for (uint32_t i = 0; i < nc; i++) {
          ASSERT_EQ(ccopy[i].numeric, i + 1);
          ASSERT_EQ(ccopy[i].scale, (i + 1) % 9);
        }
        uint32_t np = ledger_source_allow_flatten(allow.get(), pcopy.data(), kEntries);
        EXPECT_GE(np, last_pairs);
        last_pairs = np;
        for (uint32_t i = 0; i < np; i++) ASSERT_EQ(pcopy[i].numeric, i + 1);
        if (np > 0) {
          EXPECT_TRUE(ledger_source_allow_check(allow.get(), 1, np));
        }
        reads++;
        if (finished) break;
      }
      EXPECT_EQ(last_ledgers, kEntries);
      EXPECT_EQ(last_sources, kEntries);
      EXPECT_EQ(last_pairs, kEntries);
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GE(reads.load(), uint64_t(kReaders));
}

TEST(RegistryConcurrency, RacingCreatesOfOneLedgerRegisterItOnce) {
  // Every node replays the same create; on one node several threads may race the same id.
  for (int round = 0; round < 20; round++) {
    Ledgers reg;
    std::atomic<int> ok{0}, duplicate{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        LedgerRecord r = ledger(42, 840);
        LedgerStatus s = ledger_directory_create_exact(reg.get(), &r, nullptr);
        (s == OK ? ok : duplicate)++;
        EXPECT_TRUE(s == OK || s == OK_DUPLICATE);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(duplicate.load(), 3);
    EXPECT_EQ(reg->count, 1u);
  }
}

}  // namespace
