// Hybrid logical clock: timestamp arithmetic and formatting, the clock's issuer under a held or stepped-back
// wall clock and under concurrent callers, peer skew observation with its rate-limited warning, and the
// transaction id rule. The wall clock is the test seam of ledger_hlc, so every case is deterministic.
// The engine's entries over this clock are tested with the engine (tests/engine/test_engine_clock.cpp).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "log_test_support.h"

namespace {

// Drives the clock code with a wall clock that is just the atomic g_wall_ms: a test stores a
// millisecond there, calls the issuer or the observer, then checks the result and the clock's
// fields. The fixture installs the fake reading and takes it out again, because the hook and the
// log settings outlive a single test. Expected timestamps are spelled out as milliseconds shifted
// left by 16 plus a counter, so the tables depend on that layout. Skew warnings come back through
// a log capture function that fills g_warns and g_warn_count. The HlcCodec and TxnId cases need no
// clock at all.
constexpr uint64_t T0_MS = 1700000000123ULL;  // 2023-11-14T22:13:20.123Z

// Atomic because ConcurrentCallersGetDistinctIncreasingValues advances it in one thread while the
// others read it through fake_wall_ms.
std::atomic<uint64_t> g_wall_ms{T0_MS};
uint64_t fake_wall_ms(void) { return g_wall_ms.load(); }

struct Warn {
  int level;
  std::string component;
  std::string event;
  std::string message;
};
std::vector<Warn> g_warns;
std::atomic<int> g_warn_count{0};

// The vector is filled without a lock, so this capture suits tests that log from one thread; the
// concurrent observer test installs a counter of its own instead.
void capture_warn(int level, const char* component, const char* event, const char* message) {
  g_warn_count.fetch_add(1);
  g_warns.push_back({level, component, event, message});
}

class Hlc : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_log_defaults();
    // A window of 0 switches off the logger's own throttle. The once-a-second limit seen in the
    // skew tests is then the clock's alone, kept in hlc_last_warn_ms.
    ledger_log_throttle_set_window_ns(0);
    g_warns.clear();
    g_warn_count = 0;
    g_wall_ms = T0_MS;
    ledger_hlc_test_set_wall_ms(fake_wall_ms);
    clock_ = std::make_unique<LedgerClock>();
    config_ = std::make_unique<NodeConfig>();
    ledger_config_defaults(config_.get());
  }
  void TearDown() override {
    // Without this, later tests in the same process would go on reading g_wall_ms.
    ledger_hlc_test_set_wall_ms(nullptr);
    restore_log_defaults();
  }
  // Observes with the peer count and skew threshold of the configuration, as the engine does.
  void observe(uint32_t peer, HlcTimestamp peer_ts, int ahead_only = 0) {
    ledger_hlc_observe_peer(clock_.get(), config_->peer_count, config_->hlc_skew_warn_threshold_ms, peer, peer_ts,
                            ahead_only);
  }
  std::unique_ptr<LedgerClock> clock_;
  std::unique_ptr<NodeConfig> config_;
};

// The milliseconds take the high 48 bits and the counter the low 16. A counter that is too large
// is masked and does not carry: 5 ms with 0x12345 keeps 0x2345 and stays at 5 ms. Milliseconds
// above HLC_MAX_MS are clamped while the counter is kept, so ~0 with 3 ends in 0003.
TEST(HlcCodec, EncodeSaturatesTheMillisecondsAndKeepsTheLow16BitsOfTheLogical) {
  struct Case {
    uint64_t ms;
    uint32_t logical;
    HlcTimestamp expected;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 0x10001},
      {T0_MS, 7, (T0_MS << 16) | 7},
      {HLC_MAX_MS, 0xFFFF, HLC_SATURATED},
      {HLC_MAX_MS + 1, 0, 0xFFFFFFFFFFFF0000ULL},
      {~0ULL, 3, 0xFFFFFFFFFFFF0003ULL},
      {5, 0x12345, (5ULL << 16) | 0x2345},
  };
  for (const Case& c : cases) {
    HlcTimestamp ts = ledger_hlc_encode(c.ms, c.logical);
    EXPECT_EQ(ts, c.expected) << c.ms << "/" << c.logical;
    // Both outputs start at 99, a value no case expects, so an output left unwritten would fail
    // the comparison.
    uint64_t ms = 99;
    uint32_t logical = 99;
    ledger_hlc_decode(ts, &ms, &logical);
    EXPECT_EQ(ms, ledger_hlc_physical_ms(ts));
    EXPECT_EQ(logical, ledger_hlc_logical(ts));
    EXPECT_EQ(ms, std::min(c.ms, HLC_MAX_MS));
    EXPECT_EQ(logical, c.logical & 0xFFFF);
  }
  ledger_hlc_decode(1, nullptr, nullptr);  // absent outputs are allowed
}

// A part of a millisecond counts as a whole one: 1,000,001 ns adds 2 ms and 2,999,999,999 ns adds
// 3000. The base's counter of 42 is dropped. Refused are a zero duration, one too large to round
// up, and a sum past HLC_MAX_MS.
TEST(HlcCodec, AddDurationRoundsUpToWholeMillisecondsAndRefusesWhatDoesNotFit) {
  const HlcTimestamp base = ledger_hlc_encode(T0_MS, 42);
  struct Case {
    HlcTimestamp ts;
    uint64_t ns;
    int rc;
    uint64_t expected_ms;
  } cases[] = {
      {base, 1, 0, T0_MS + 1},
      {base, 1000000, 0, T0_MS + 1},
      {base, 1000001, 0, T0_MS + 2},
      {base, 2999999999ULL, 0, T0_MS + 3000},
      {base, 0, -1, 0},
      {base, 0xFFFFFFFFFFF0BDC0ULL + 1, -1, 0},  // above 2^64 - 1,000,000
      {0, 0xFFFFFFFFFFF0BDC0ULL, 0, 18446744073709ULL},  // exactly 2^64 - 1,000,000 rounds up safely
      {ledger_hlc_encode(HLC_MAX_MS - 1, 9), 1, 0, HLC_MAX_MS},
      {ledger_hlc_encode(HLC_MAX_MS, 0), 1, -1, 0},
      {ledger_hlc_encode(HLC_MAX_MS - 1, 0), 1000001, -1, 0},
  };
  // Ties the table's limit to its meaning. Rounding up adds 999,999, which takes this value to
  // exactly 2^64 - 1; a duration one larger would wrap to 0 and look tiny.
  static_assert(0xFFFFFFFFFFF0BDC0ULL == 0ULL - 1000000ULL);
  for (const Case& c : cases) {
    HlcTimestamp out = 12345;
    EXPECT_EQ(ledger_hlc_add_duration_ns(c.ts, c.ns, &out), c.rc) << c.ts << " + " << c.ns;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.expected_ms << 16) << "the result has logical 0";
    }
  }
  EXPECT_EQ(ledger_hlc_add_duration_ns(base, 1, nullptr), -1);
}

// The text has 24 characters for a four-digit year, so 25 bytes with the terminator are enough,
// and 24 are refused instead of giving a cut text.
TEST(HlcCodec, FormatsUtcWithMillisecondsAndNeedsRoomForTheWholeText) {
  char buf[64];
  ASSERT_EQ(ledger_hlc_format_iso8601_utc(0, buf, 25), 0);
  EXPECT_STREQ(buf, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(ledger_hlc_format_iso8601_utc(0, buf, 24), -1);
  EXPECT_EQ(ledger_hlc_format_iso8601_utc(0, nullptr, 25), -1);

  // The counter is at its maximum here and leaves no trace in the text; only the milliseconds are
  // printed.
  ASSERT_EQ(ledger_hlc_format_iso8601_utc(ledger_hlc_encode(T0_MS, 0xFFFF), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2023-11-14T22:13:20.123Z");

  // The largest millisecond lies in year 10889: five digits do not fit in 25 bytes.
  HlcTimestamp last = ledger_hlc_encode(HLC_MAX_MS, 0);
  EXPECT_EQ(ledger_hlc_format_iso8601_utc(last, buf, 25), -1);
  ASSERT_EQ(ledger_hlc_format_iso8601_utc(last, buf, 26), 0);
  EXPECT_STREQ(buf, "10889-08-02T05:31:50.655Z");
}

// Seeding overwrites whatever the clock held, here 77, and does not compare the two values. A
// reading beyond the range gives the last millisecond with counter 0, which still leaves values to
// issue before HLC_SATURATED.
TEST_F(Hlc, SeedStartsAtTheCurrentMillisecondWithLogicalZero) {
  clock_->hlc_last = 77;
  ledger_hlc_seed(clock_.get());
  EXPECT_EQ(clock_->hlc_last.load(), T0_MS << 16);
  g_wall_ms = HLC_MAX_MS + 5000;  // saturated like any other reading
  ledger_hlc_seed(clock_.get());
  EXPECT_EQ(clock_->hlc_last.load(), HLC_MAX_MS << 16);
}

// A clock never seeded holds 0 and issues as from any older value: the current millisecond, then + 1. With a
// wall clock at 0 as well, the first value is 1.
TEST_F(Hlc, AClockHoldingZeroIssuesTheCurrentMillisecondThenCounts) {
  EXPECT_EQ(clock_->hlc_last.load(), 0u);
  EXPECT_EQ(ledger_hlc_now(clock_.get()), T0_MS << 16);
  EXPECT_EQ(ledger_hlc_now(clock_.get()), (T0_MS << 16) + 1);
  EXPECT_EQ(clock_->hlc_last.load(), (T0_MS << 16) + 1);
  clock_->hlc_last = 0;
  // With the wall at 0 the current millisecond encodes to 0, which is not greater than the value
  // held, so the issuer falls back to last + 1.
  g_wall_ms = 0;
  EXPECT_EQ(ledger_hlc_now(clock_.get()), 1u);
  EXPECT_EQ(ledger_hlc_now(clock_.get()), 2u);
}

// The increment applies to the whole 64-bit value, so a full counter carries into the
// milliseconds. Call 65535 gives counter 0xFFFF and call 65536 gives T0_MS + 1 with counter 0,
// although the wall clock has not moved.
TEST_F(Hlc, WithinOneMillisecondEachCallAddsOneAnd65536CallsReachTheNextMillisecond) {
  ledger_hlc_seed(clock_.get());
  HlcTimestamp previous = clock_->hlc_last.load();
  for (uint32_t i = 1; i <= 65536; i++) {
    HlcTimestamp ts = ledger_hlc_now(clock_.get());
    ASSERT_EQ(ts, previous + 1) << "call " << i;
    previous = ts;
  }
  EXPECT_EQ(previous, (T0_MS + 1) << 16);
  EXPECT_EQ(clock_->hlc_last.load(), previous);
}

TEST_F(Hlc, ANewMillisecondRestartsTheCounterAndAStepBackOnlyAdvancesIt) {
  ledger_hlc_seed(clock_.get());
  ledger_hlc_now(clock_.get());
  g_wall_ms = T0_MS + 5;
  EXPECT_EQ(ledger_hlc_now(clock_.get()), (T0_MS + 5) << 16);

  // The 1000 calls bring the counter from 0 to 1000, far below 65536, so the millisecond part must
  // still be T0_MS + 5 afterwards.
  g_wall_ms = T0_MS + 5 - 10000;  // the wall clock steps back 10 s
  HlcTimestamp previous = (T0_MS + 5) << 16;
  for (int i = 0; i < 1000; i++) {
    HlcTimestamp ts = ledger_hlc_now(clock_.get());
    ASSERT_EQ(ts, previous + 1);
    previous = ts;
  }
  EXPECT_EQ(ledger_hlc_physical_ms(previous), T0_MS + 5);

  // One millisecond past the held value is enough for the wall clock to take over again and reset
  // the counter.
  g_wall_ms = T0_MS + 6;
  EXPECT_EQ(ledger_hlc_now(clock_.get()), (T0_MS + 6) << 16);
}

// The wall clock stands far below each starting value, so the results come from last + 1 alone. At
// HLC_SATURATED another increment would wrap to 0 and run time backwards, so the same value is
// returned again; from there on timestamps are no longer distinct.
TEST_F(Hlc, TheLastMillisecondSaturatesAndStaysThere) {
  g_wall_ms = 1000;
  struct Case {
    HlcTimestamp last;
    HlcTimestamp expected;
  } cases[] = {
      {0xFFFFFFFFFFFEFFFFULL, 0xFFFFFFFFFFFF0000ULL},  // next millisecond, logical 0
      {0xFFFFFFFFFFFF0000ULL, 0xFFFFFFFFFFFF0001ULL},
      {0xFFFFFFFFFFFFFFFEULL, HLC_SATURATED},
      {HLC_SATURATED, HLC_SATURATED},
  };
  for (const Case& c : cases) {
    clock_->hlc_last = c.last;
    EXPECT_EQ(ledger_hlc_now(clock_.get()), c.expected) << std::hex << c.last;
    EXPECT_EQ(clock_->hlc_last.load(), c.expected);
  }
  EXPECT_EQ(ledger_hlc_now(clock_.get()), HLC_SATURATED);
}

TEST_F(Hlc, ConcurrentCallersGetDistinctIncreasingValues) {
  ledger_hlc_seed(clock_.get());
  constexpr int THREADS = 4;
  constexpr int CALLS = 20000;
  // Sized before the threads start, so each thread can append to its own inner vector without a
  // lock.
  std::vector<std::vector<HlcTimestamp>> issued(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      issued[t].reserve(CALLS);
      for (int i = 0; i < CALLS; i++) {
        if (t == 0 && i % 5000 == 0) g_wall_ms.fetch_add(1);  // the clock moves under the others
        issued[t].push_back(ledger_hlc_now(clock_.get()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<HlcTimestamp> all;
  for (const auto& mine : issued) {
    // Each caller must see its own values rise strictly; the sorted merge below then looks for
    // values handed to two callers.
    for (size_t i = 1; i < mine.size(); i++) ASSERT_LT(mine[i - 1], mine[i]);
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a timestamp was issued twice";
  // The clock ends on the largest value issued, so no call stored a value that it did not return.
  EXPECT_EQ(clock_->hlc_last.load(), all.back());
}

// With no peers the observation is dropped before the largest skew is recorded, even though 60 s
// lies far above the warning threshold.
TEST_F(Hlc, ASingleNodeNeverCountsOrWarns) {
  ledger_log_set_capture(capture_warn);
  config_->peer_count = 0;
  observe(2, ledger_hlc_encode(T0_MS + 60000, 0));
  EXPECT_EQ(clock_->hlc_max_skew_ms.load(), 0u);
  EXPECT_EQ(clock_->hlc_skew_count.load(), 0u);
  EXPECT_TRUE(g_warns.empty());
}

TEST_F(Hlc, APeerSixSecondsAheadWarnsOnceAndAgainOnlyAfterASecond) {
  ledger_log_set_capture(capture_warn);
  config_->peer_count = 2;
  // Pins the default threshold, since the 6 s skews and the expected message text below rest on
  // it.
  ASSERT_EQ(config_->hlc_skew_warn_threshold_ms, 5000u);

  observe(3, ledger_hlc_encode(T0_MS + 6000, 4));
  ASSERT_EQ(g_warns.size(), 1u);
  EXPECT_EQ(g_warns[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(g_warns[0].component, "cluster");
  EXPECT_EQ(g_warns[0].event, "hlc_skew_observed");
  EXPECT_EQ(g_warns[0].message, "[hlc] peer=3 peer_ms=1700000006123 local_ms=1700000000123 skew_ms=6000 "
                                "threshold_ms=5000");
  EXPECT_EQ(clock_->hlc_skew_count.load(), 1u);
  EXPECT_EQ(clock_->hlc_max_skew_ms.load(), 6000u);
  EXPECT_EQ(clock_->hlc_last_warn_ms.load(), T0_MS);

  // The peer moves along with the wall clock, so the skew stays 6000 ms and only the time since
  // the last warning changes: 999 ms is held back, 1000 ms is enough.
  g_wall_ms = T0_MS + 999;
  observe(3, ledger_hlc_encode(T0_MS + 6999, 0));
  EXPECT_EQ(g_warns.size(), 1u) << "within the second: counted, not logged";
  EXPECT_EQ(clock_->hlc_skew_count.load(), 2u);

  g_wall_ms = T0_MS + 1000;
  observe(3, ledger_hlc_encode(T0_MS + 7000, 0));
  ASSERT_EQ(g_warns.size(), 2u);
  EXPECT_EQ(clock_->hlc_skew_count.load(), 3u);
}

TEST_F(Hlc, SkewIsMeasuredBothWaysUnlessOnlyPeersAheadCount) {
  config_->peer_count = 1;
  config_->hlc_skew_warn_threshold_ms = 100;
  ledger_log_set_capture(capture_warn);
  struct Step {
    int64_t peer_offset_ms;
    int ahead_only;
    uint64_t max_skew_after;
    uint64_t count_after;
  } steps[] = {
      {-50, 0, 50, 0},     // behind, below the threshold: largest skew only
      {-300, 1, 50, 0},    // behind, ahead-only: ignored
      {0, 1, 50, 0},       // level with local, ahead-only: ignored
      {-300, 0, 300, 1},   // behind, counted
      {120, 1, 300, 2},    // ahead, counted, the largest stays
      {100, 0, 300, 3},    // exactly the threshold counts
      {99, 0, 300, 3},
  };
  for (const Step& s : steps) {
    // A negative offset is converted to unsigned and the sum wraps back to the intended value, for
    // example T0_MS - 50.
    observe(1, ledger_hlc_encode(T0_MS + s.peer_offset_ms, 0), s.ahead_only);
    EXPECT_EQ(clock_->hlc_max_skew_ms.load(), s.max_skew_after) << s.peer_offset_ms;
    EXPECT_EQ(clock_->hlc_skew_count.load(), s.count_after) << s.peer_offset_ms;
  }
  // Three skews were counted but the wall clock never left T0_MS, so the one-second limit let a
  // single warning through.
  EXPECT_EQ(g_warns.size(), 1u);

  // Zero means that the peer sent no timestamp. Taken as a time, it would give a skew of T0_MS
  // itself.
  observe(1, 0);  // no timestamp
  EXPECT_EQ(clock_->hlc_max_skew_ms.load(), 300u);

  config_->hlc_skew_warn_threshold_ms = 0;  // warnings off: the largest skew is still kept
  observe(1, ledger_hlc_encode(T0_MS + 9000, 0));
  EXPECT_EQ(clock_->hlc_max_skew_ms.load(), 9000u);
  EXPECT_EQ(clock_->hlc_skew_count.load(), 3u);
  EXPECT_EQ(g_warns.size(), 1u);
}

TEST_F(Hlc, ConcurrentObserversLogOneWarningPerSecond) {
  config_->peer_count = 4;
  // Counts atomically and stores nothing, as several threads may log at once.
  ledger_log_set_capture([](int, const char*, const char*, const char*) { g_warn_count.fetch_add(1); });
  constexpr int THREADS = 6;
  constexpr int CALLS = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < CALLS; i++) observe(2, ledger_hlc_encode(T0_MS + 8000, 0));
    });
  for (std::thread& thread : threads) thread.join();
  // The wall clock is held, so all 12,000 observations fall into one second. Each must be counted,
  // but only one thread may claim the warning.
  EXPECT_EQ(g_warn_count.load(), 1);
  EXPECT_EQ(clock_->hlc_skew_count.load(), uint64_t(THREADS * CALLS));
}

// Accepted bytes run from '!' (0x21) to '~' (0x7e); space, tab, 0x7f, bytes from 0x80 and an
// embedded zero are refused. The explicit lengths keep such bytes inside the std::string.
TEST(TxnId, AcceptsOneTo36PrintableBytesAndRefusesEverythingElse) {
  const std::string longest(36, '~');
  struct Case {
    std::string id;
    LedgerStatus status;
  } cases[] = {
      {"a", OK},
      {"!", OK},
      {longest, OK},
      {"order-2024/05#17", OK},
      {std::string(37, 'x'), ERR_INVALID_TXN_ID},
      {"", ERR_INVALID_TXN_ID},
      {"has space", ERR_INVALID_TXN_ID},
      {std::string("bad\x80", 4), ERR_INVALID_TXN_ID},
      {std::string("tab\t", 4), ERR_INVALID_TXN_ID},
      {std::string("del\x7f", 4), ERR_INVALID_TXN_ID},
      {std::string("nul\0x", 5), ERR_INVALID_TXN_ID},
  };
  for (const Case& c : cases) {
    char field[TXN_ID_FIELD_SIZE];
    // The fill exposes both padding that was not zeroed after an accepted id and any write made
    // for a refused one.
    memset(field, 'Z', sizeof field);
    EXPECT_EQ(ledger_txn_id_parse(c.id.data(), uint8_t(c.id.size()), field), c.status) << c.id;
    if (c.status == OK) {
      EXPECT_EQ(std::string(field, c.id.size()), c.id);
      EXPECT_EQ(field[c.id.size()], '\0');
      // The field holds the id, zeros up to TXN_ID_LEN_INDEX, and then the length as one byte.
      for (size_t i = c.id.size(); i < TXN_ID_LEN_INDEX; i++) EXPECT_EQ(field[i], '\0') << i;
      EXPECT_EQ(uint8_t(field[TXN_ID_LEN_INDEX]), c.id.size());
    } else {
      for (char byte : field) ASSERT_EQ(byte, 'Z') << "a refused id leaves the field alone";
    }
  }
  char field[TXN_ID_FIELD_SIZE];
  EXPECT_EQ(ledger_txn_id_parse(nullptr, 3, field), ERR_INVALID_TXN_ID);
  EXPECT_EQ(ledger_txn_id_parse("abc", 3, nullptr), ERR_INVALID_TXN_ID);
  // The length must be judged before any byte is read, since the buffer behind it holds 36 bytes
  // and a terminator, not 255.
  EXPECT_EQ(ledger_txn_id_parse(longest.c_str(), 255, field), ERR_INVALID_TXN_ID);
}

}  // namespace
