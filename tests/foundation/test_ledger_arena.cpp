// Memory arena: reservation rounding, commit growth by quanta capped at the reservation (logged once per
// step, also under concurrent callers), the exact end of the reservation, zero-filled regions, refused
// mappings and the watermark. Quanta of a few MiB keep every mapping small.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_arena.h"
#include "foundation/ledger_log.h"
#include "log_test_support.h"

namespace {

// Drives arena_init, arena_ptr, arena_destroy and the watermark check against real mappings, and
// compares both the arena's fields and what it logged. The fixture sends log text to a temporary
// stream and lines of WARN or above to a capture, so a test can tell an INFO report from an error.
// lines_with returns just what was logged since its previous call, so tests call it after
// arena_init to discard the mapping line before they look for growth lines. The fixture's arena_
// is released in TearDown; an arena mapped inside a test is destroyed by that test.
constexpr size_t MIB = 1048576;

// Global because the capture is a plain function pointer with no argument for a fixture; SetUp
// empties it so one test does not see another's errors.
std::vector<std::string> g_errors;
void capture_error(int level, const char* component, const char* event, const char* message) {
  g_errors.push_back(std::string(component) + "/" + event + ": " + message);
}

class Arena : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because it puts the throttle window, output and capture back to their
    // defaults; run later, it would undo the lines below. The window of 0 lets repeated events
    // through, which the line counts in these tests depend on.
    restore_log_defaults();
    ledger_log_throttle_set_window_ns(0);
    g_errors.clear();
    ledger_log_set_capture(capture_error);
    log_stream_ = tmpfile();
    ASSERT_NE(log_stream_, nullptr);
    ledger_log_set_output(log_stream_);
  }
  void TearDown() override {
    arena_destroy(&arena_);
    // Resetting the logger detaches it from log_stream_ before the stream is closed; in the other
    // order it would still hold a closed FILE.
    restore_log_defaults();
    fclose(log_stream_);
  }
  // The messages (with their newline) of the lines of this event logged since the last call.
  std::vector<std::string> lines_with(const std::string& event) {
    fflush(log_stream_);
    std::vector<std::string> found;
    fseek(log_stream_, long(read_offset_), SEEK_SET);
    // The message carries its own tag, so a line holds "[arena] memory_mapped: [arena] grew to
    // 4MiB committed" and the returned text starts at the second tag.
    const std::string key = "[arena] " + event + ": ";
    char line[2048];
    while (fgets(line, sizeof line, log_stream_) != nullptr) {
      std::string s(line);
      size_t at = s.find(key);
      if (at != std::string::npos) found.push_back(s.substr(at + key.size()));
    }
    // The offset also moves past lines of other events, so a later call cannot fetch them. Reading
    // stopped at end-of-file, so the logger's next write lands after the existing text.
    read_offset_ = size_t(ftell(log_stream_));
    return found;
  }

  FILE* log_stream_ = nullptr;
  size_t read_offset_ = 0;
  MemArena arena_;
};

// The commit is the smaller of the quantum and the rounded reservation: 3 MiB rounds to 4 MiB, so
// a quantum of 2 MiB commits 2 and one of 8 MiB commits 4. A length of 2 MiB stays as it is, while
// one byte more reserves 4 MiB.
TEST_F(Arena, TheReservationIsRoundedUpTo2MiBAndTheFirstQuantumCommitted) {
  struct Case {
    size_t length;
    size_t quantum;
    size_t reserved;
    size_t committed;
  } cases[] = {
      {3 * MIB, 2 * MIB, 4 * MIB, 2 * MIB},
      {3 * MIB, 8 * MIB, 4 * MIB, 4 * MIB},
      {1, 2 * MIB, 2 * MIB, 2 * MIB},
      {2 * MIB, 1 * MIB, 2 * MIB, 1 * MIB},
      {2 * MIB + 1, 2 * MIB, 4 * MIB, 2 * MIB},
  };
  for (const Case& c : cases) {
    MemArena arena;
    ASSERT_EQ(arena_init(&arena, c.length, c.quantum, 75), 0) << c.length;
    EXPECT_NE(arena.base, nullptr);
    EXPECT_EQ(arena.reserved_bytes, c.reserved) << c.length;
    EXPECT_EQ(arena.committed_bytes.load(), c.committed) << c.length;
    std::vector<std::string> lines = lines_with("memory_mapped");
    ASSERT_EQ(lines.size(), 1u);
    char expected[128];
    snprintf(expected, sizeof expected, "[arena] reserved %zuMiB virtual, committed %zuMiB\n", c.reserved / MIB,
             c.committed / MIB);
    EXPECT_EQ(lines[0], expected);
    arena_destroy(&arena);
    EXPECT_EQ(arena.base, nullptr);
    EXPECT_EQ(arena.committed_bytes.load(), 0u);
    arena_destroy(&arena);  // a second destroy is harmless
  }
}

TEST_F(Arena, CommitGrowsByQuantaCappedAtTheReservationAndLogsEachStepOnce) {
  ASSERT_EQ(arena_init(&arena_, 7 * MIB, 2 * MIB, 75), 0);
  lines_with("memory_mapped");
  ASSERT_EQ(arena_.reserved_bytes, 8 * MIB);

  ASSERT_NE(arena_ptr(&arena_, 0, 2 * MIB), nullptr);  // inside the first quantum
  EXPECT_TRUE(lines_with("memory_mapped").empty());
  EXPECT_EQ(arena_.committed_bytes.load(), 2 * MIB);

  ASSERT_NE(arena_ptr(&arena_, 2 * MIB, MIB), nullptr);  // ends at 3 MiB
  EXPECT_EQ(arena_.committed_bytes.load(), 4 * MIB);
  EXPECT_EQ(lines_with("memory_mapped"), std::vector<std::string>{"[arena] grew to 4MiB committed\n"});

  ASSERT_NE(arena_ptr(&arena_, 3 * MIB, MIB / 2), nullptr);  // inside what is committed
  EXPECT_TRUE(lines_with("memory_mapped").empty());

  ASSERT_NE(arena_ptr(&arena_, 4 * MIB, 2 * MIB + 1), nullptr);  // one byte past 6 MiB rounds to 8 MiB
  EXPECT_EQ(arena_.committed_bytes.load(), 8 * MIB);
  EXPECT_EQ(lines_with("memory_mapped"), std::vector<std::string>{"[arena] grew to 8MiB committed\n"});

  // A quantum larger than what is left stops at the reservation (the 300-of-256 MiB case, scaled down).
  MemArena capped;
  ASSERT_EQ(arena_init(&capped, 6 * MIB, 4 * MIB, 75), 0);
  lines_with("memory_mapped");
  // The region ends at 4.5 MiB, which rounds to 8 MiB by the 4 MiB quantum, so the commit is cut
  // to the 6 MiB reserved.
  ASSERT_NE(arena_ptr(&capped, 4 * MIB, MIB / 2), nullptr);
  EXPECT_EQ(capped.committed_bytes.load(), 6 * MIB);
  EXPECT_EQ(lines_with("memory_mapped"), std::vector<std::string>{"[arena] grew to 6MiB committed\n"});
  arena_destroy(&capped);
}

TEST_F(Arena, ConcurrentCallersGrowTheCommitOnce) {
  // The first 4 MiB are committed here, so every thread below asks for a region that needs the
  // second quantum, and the growth must still be done and logged once.
  ASSERT_EQ(arena_init(&arena_, 16 * MIB, 4 * MIB, 75), 0);
  lines_with("memory_mapped");
  constexpr int THREADS = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      // Disjoint regions, all ending inside the second quantum.
      if (arena_ptr(&arena_, 4 * MIB + size_t(t) * 4096, 4096) == nullptr) failures++;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(arena_.committed_bytes.load(), 8 * MIB);
  EXPECT_EQ(lines_with("memory_mapped").size(), 1u);
}

TEST_F(Arena, ARegionEndingExactlyAtTheReservationFitsAndOneByteMoreDoesNot) {
  ASSERT_EQ(arena_init(&arena_, 3 * MIB, 2 * MIB, 75), 0);
  lines_with("memory_mapped");
  // The limit is the rounded reservation, not the requested length: 3 MiB were asked for, 4 MiB
  // are reserved, and 1 + 3 MiB ends exactly there.
  uint8_t* region = static_cast<uint8_t*>(arena_ptr(&arena_, MIB, 3 * MIB));
  ASSERT_EQ(region, arena_.base + MIB);
  region[3 * MIB - 1] = 0xAB;

  struct Case {
    size_t offset;
    size_t length;
    const char* message;
  } cases[] = {
      {MIB, 3 * MIB + 1, "[arena] out of virtual space: need 4194305 have 4194304\n"},
      {4 * MIB, 1, "[arena] out of virtual space: need 4194305 have 4194304\n"},
      {5 * MIB, 0, "[arena] out of virtual space: need 5242880 have 4194304\n"},
      {1, SIZE_MAX, "[arena] out of virtual space: need 18446744073709551615 have 4194304\n"},
      {SIZE_MAX, 2, "[arena] out of virtual space: need 18446744073709551615 have 4194304\n"},
  };
  // The two SIZE_MAX cases overflow when offset and length are added. The sum must saturate, as
  // the expected message shows; wrapped, SIZE_MAX + 2 would be 1 and seem to fit. An empty region
  // is still refused when its offset lies past the end.
  for (const Case& c : cases) {
    EXPECT_EQ(arena_ptr(&arena_, c.offset, c.length), nullptr) << c.offset << "+" << c.length;
    EXPECT_EQ(lines_with("arena_message"), std::vector<std::string>{c.message});
  }
  EXPECT_EQ(arena_.committed_bytes.load(), 4 * MIB) << "a refused region commits nothing more";
  EXPECT_EQ(region[3 * MIB - 1], 0xAB) << "a refused region touches nothing";
  EXPECT_TRUE(g_errors.empty()) << "running out is reported at INFO";

  EXPECT_EQ(arena_ptr(&arena_, 4 * MIB, 0), arena_.base + 4 * MIB) << "an empty region at the very end fits";
}

TEST_F(Arena, RegionsAreHandedOutZeroFilled) {
  ASSERT_EQ(arena_init(&arena_, 2 * MIB, 2 * MIB, 75), 0);
  uint8_t* first = static_cast<uint8_t*>(arena_ptr(&arena_, 4096, 8192));
  ASSERT_NE(first, nullptr);
  memset(arena_.base, 0x5A, 16384);
  // Asking for the same region again clears it, so arena_ptr cannot be used to look up data
  // written earlier. Only bytes 4096 to 12287 are zeroed, out of the 16384 filled above.
  uint8_t* again = static_cast<uint8_t*>(arena_ptr(&arena_, 4096, 8192));
  ASSERT_EQ(again, first);
  for (size_t i = 0; i < 8192; i++) ASSERT_EQ(again[i], 0) << i;
  EXPECT_EQ(arena_.base[4095], 0x5A) << "bytes outside the region are left alone";
  EXPECT_EQ(arena_.base[4096 + 8192], 0x5A);
}

TEST_F(Arena, RefusedMappingsLeaveNoArena) {
  // 2^62 bytes are 4398046511104 MiB, more than the system will map, so this reaches the mmap
  // failure and its message.
  EXPECT_EQ(arena_init(&arena_, size_t(1) << 62, 2 * MIB, 75), -1);
  EXPECT_EQ(arena_.base, nullptr);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "arena/mmap_failed: [arena] mmap 4398046511104MiB failed: Cannot allocate memory");
  EXPECT_EQ(arena_ptr(&arena_, 0, 1), nullptr);

  // Rounding SIZE_MAX up to 2 MiB would wrap round, so the length itself must be refused, again
  // with one logged error.
  EXPECT_EQ(arena_init(&arena_, SIZE_MAX, 2 * MIB, 75), -1);
  EXPECT_EQ(arena_.base, nullptr);
  EXPECT_EQ(g_errors.size(), 2u);

  // A quantum of 0 or not a power of two cannot step the commit.
  for (size_t quantum : {size_t(0), 3 * MIB}) {
    EXPECT_EQ(arena_init(&arena_, 4 * MIB, quantum, 75), -1) << quantum;
    EXPECT_EQ(arena_.base, nullptr);
  }
  MemArena never_mapped;
  EXPECT_EQ(arena_ptr(&never_mapped, 0, 0), nullptr);
  EXPECT_EQ(arena_ptr(nullptr, 0, 0), nullptr);
}

TEST_F(Arena, TheWatermarkComparesWholePercentOfTheReservation) {
  ASSERT_EQ(arena_init(&arena_, 4 * MIB, 2 * MIB, 75), 0);
  struct Case {
    size_t in_use;
    int above;
  } cases[] = {
      {0, 0}, {3 * MIB - 1, 0}, {3 * MIB, 1}, {4 * MIB, 1}, {SIZE_MAX, 1},
  };
  // With 4 MiB reserved the 75 percent mark is 3 MiB: one byte less counts as 74 whole percent and
  // stays below, while exactly 3 MiB is already above.
  for (const Case& c : cases) EXPECT_EQ(arena_above_watermark(&arena_, c.in_use), c.above) << c.in_use;
  MemArena empty;
  // An arena that was never mapped has no reservation to take a percentage of, so even SIZE_MAX
  // answers 0.
  EXPECT_EQ(arena_above_watermark(&empty, SIZE_MAX), 0);
  EXPECT_EQ(arena_above_watermark(nullptr, 1), 0);
}

}  // namespace
