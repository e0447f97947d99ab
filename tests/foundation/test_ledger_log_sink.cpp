// Log sinks and the asynchronous ring: no loss while the ring has room, drops and the drop report when it
// is full, entries across the ring end, draining on switch-off, the TCP sink and the syslog text.
// The writer is held deterministically by an output stream whose write blocks until the test releases it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_log.h"
#include "foundation/ledger_log_internal.h"
#include "foundation/ledger_status.h"
#include "log_test_support.h"

namespace {

// Drives the ledger_log functions through their public and internal calls and compares the exact
// text and counters that come out. Most tests use a fixture that points the logger at a cookie
// stream, whose bytes end up in a mutex-guarded string. Tests that need a full or busy ring first
// block that stream, log one plug line, wait until the writer thread is inside the write, and then
// queue more. Output is read back after a flush or a successful switch-off, since before that
// lines may still sit in the ring. The drop counters are running totals, so tests compare
// differences.
constexpr uint64_t BELOW_WARN_LIMIT = 3932160;
// Upper bound for both waits in the tap, so a failed test ends instead of hanging. A stop that is
// meant to time out against a blocked tap must give up sooner than this, because the held write
// goes on by itself afterwards.
constexpr auto TAP_WAIT = std::chrono::seconds(30);

// An output stream that records what is written and, while blocked, holds every write.
struct SinkTap {
  // Guards the members below. The writer thread and the test thread both touch them, and the waits
  // on the condition variable give the mutex up, so release() can get in while a write is held.
  std::mutex mutex;
  std::condition_variable changed;
  std::string data;
  bool blocked = false;
  // Number of calls currently inside tap_write. A write passing through an unblocked tap raises it
  // only briefly, so block() has to come before the line that a test wants to catch.
  int writes_held = 0;

  void block() {
    std::lock_guard<std::mutex> lock(mutex);
    blocked = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    blocked = false;
    changed.notify_all();
  }
  // Returns false if no write arrived within TAP_WAIT. Once it returns true on a blocked tap, the
  // writer stays where it is until release(), so what the test queues next remains in the ring.
  bool wait_until_write_held() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, TAP_WAIT, [this] { return writes_held > 0; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
  }
};

// Write callback for fopencookie. It announces itself before waiting, which lets the test see the
// hold, and appends the bytes only after the hold ends, so text() does not show a held line.
// Returning the full size tells stdio that the write succeeded.
ssize_t tap_write(void* cookie, const char* bytes, size_t size) {
  SinkTap* tap = static_cast<SinkTap*>(cookie);
  std::unique_lock<std::mutex> lock(tap->mutex);
  tap->writes_held++;
  tap->changed.notify_all();
  tap->changed.wait_for(lock, TAP_WAIT, [tap] { return !tap->blocked; });
  tap->writes_held--;
  tap->data.append(bytes, size);
  return static_cast<ssize_t>(size);
}

// Splits into lines, dropping the 24-character timestamp and its space.
std::vector<std::string> bodies_of(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The cut is 24 timestamp characters plus one space, 25 in all. A line shorter than that is
    // kept whole, so malformed output shows up in a comparison instead of making substr throw.
    result.push_back(end - start >= 25 ? text.substr(start + 25, end - start - 25) : text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// Snapshot of the process-wide drop counters. The warn count includes errors: dropping one INFO,
// one WARN and one ERROR adds 3, 2 and 1.
struct DropCounts {
  uint64_t total;
  uint64_t warn;
  uint64_t error;
};

// Makes three separate reads, not one atomic snapshot, so call it while no line is being logged or
// dropped.
DropCounts drops_now() {
  return {ledger_log_async_dropped_total(), ledger_log_async_dropped_warn_total(),
          ledger_log_async_dropped_error_total()};
}

class LedgerLogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_log_defaults();
    cookie_io_functions_t io{nullptr, tap_write, nullptr, nullptr};
    stream_ = fopencookie(&tap_, "w", io);
    ASSERT_NE(stream_, nullptr);
    // Without buffering, output reaches tap_write as it is written instead of waiting in stdio for
    // a later flush. This has to be set before the first write to the stream.
    setvbuf(stream_, nullptr, _IONBF, 0);
    ledger_log_set_output(stream_);
  }
  void TearDown() override {
    // Comes first because a test that failed early may leave a write held. The stream is closed
    // last, after the logger has been reset.
    tap_.release();
    restore_log_defaults();
    fclose(stream_);
  }

  std::vector<std::string> bodies() { return bodies_of(tap_.text()); }

  SinkTap tap_;
  FILE* stream_ = nullptr;
};

// The prefix such as "#000007 " takes 8 characters, so a length below 8 would cut into the number.
// Distinct numbers make a lost, repeated or swapped line visible.
std::string numbered_message(int number, size_t length) {
  char head[16];
  snprintf(head, sizeof head, "#%06d ", number);
  std::string message(head);
  message.resize(length, 'x');
  return message;
}

TEST_F(LedgerLogSink, FlushReturnsAtOnceWithoutRing) {
  EXPECT_EQ(ledger_log_flush(0), 0);
  ASSERT_EQ(ledger_log_set_async(1), 0);
  ASSERT_EQ(ledger_log_set_async(0), 0);
  EXPECT_EQ(ledger_log_flush(0), 0);
  EXPECT_EQ(ledger_log_async_queued_bytes(), 0u);
}

// An entry here takes at most 67 bytes (8 header, 24 timestamp, 16 prefix, 18 message, 1 newline).
// All 8000 need about 536,000 bytes, well below BELOW_WARN_LIMIT, so nothing may be dropped even
// if the writer thread never gets to run.
TEST_F(LedgerLogSink, ConcurrentWritersLoseNothingWhileTheRingHasRoom) {
  constexpr int THREADS = 4;
  constexpr int LINES = 2000;
  DropCounts before = drops_now();
  ASSERT_EQ(ledger_log_set_async(1), 0);
  ASSERT_EQ(ledger_log_set_async(1), 0) << "a running ring is kept";
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; t++) {
    writers.emplace_back([t] {
      for (int i = 0; i < LINES; i++)
        ledger_log_message(LOG_LEVEL_INFO, "t", "conc", "thread=%d line=%d", t, i);
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  ASSERT_EQ(ledger_log_flush(10000), 0);

  // Next line number expected from each thread. Lines of different threads may interleave freely,
  // but a gap or a repeat within one thread breaks the match.
  int next[THREADS] = {};
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
  for (const std::string& line : lines) {
    int thread = -1;
    int number = -1;
    ASSERT_EQ(sscanf(line.c_str(), "INFO [t] conc: thread=%d line=%d", &thread, &number), 2) << line;
    // Must stop the test on failure, since the value indexes next[] right after.
    ASSERT_TRUE(thread >= 0 && thread < THREADS) << line;
    EXPECT_EQ(number, next[thread]) << "lines of one thread arrive once and in order";
    next[thread] = number + 1;
  }
  for (int t = 0; t < THREADS; t++)
    EXPECT_EQ(next[t], LINES);
  EXPECT_EQ(ledger_log_async_dropped_total(), before.total);
  EXPECT_EQ(ledger_log_set_async(0), 0);
}

TEST_F(LedgerLogSink, FullRingDropsBelowWarnFirstAndReportsOnce) {
  ledger_log_throttle_set_window_ns(0);
  DropCounts before = drops_now();
  tap_.block();
  ASSERT_EQ(ledger_log_set_async(1), 0);
  ledger_log_message(LOG_LEVEL_INFO, "t", "fill", "plug");
  ASSERT_TRUE(tap_.wait_until_write_held()) << "the writer is now held inside the sink";
  // Zero shows that the plug has already left the ring, so the byte counts below come from the
  // test's own lines alone.
  ASSERT_EQ(ledger_log_async_queued_bytes(), 0u);

  constexpr size_t FILL = 900;
  std::vector<std::string> expected = {"INFO [t] fill: plug"};
  int number = 0;
  // Returns the body the line would have in the output. The caller stores it in `expected` only
  // for lines that should be accepted; the number advances for dropped lines too.
  auto enqueue = [&](int level, size_t length) {
    std::string message = numbered_message(number++, length);
    ledger_log_message(level, "t", "fill", "%s", message.c_str());
    return std::string(ledger_log_level_name(level)) + " [t] fill: " + message;
  };
  expected.push_back(enqueue(LOG_LEVEL_INFO, FILL));
  // One entry: 8-byte header, timestamp, " INFO [t] fill: ", message, newline (WARN has the same width).
  const uint64_t overhead = ledger_log_async_queued_bytes() - FILL;
  ASSERT_EQ(overhead, 8u + 24u + 16u + 1u);
  // Queues lines of `level` until exactly `limit` bytes are queued.
  auto fill_to = [&](int level, uint64_t limit) {
    // With overhead 49 the loop runs while at least 1006 bytes are free. A full line takes 949,
    // which leaves 57 or more: room for the overhead and the 8-character prefix of the closing
    // line, whose length is then chosen to land exactly on the limit.
    while (limit - ledger_log_async_queued_bytes() >= 2 * overhead + FILL + 8) {
      expected.push_back(enqueue(level, FILL));
    }
    expected.push_back(enqueue(level, limit - ledger_log_async_queued_bytes() - overhead));
    ASSERT_EQ(ledger_log_async_queued_bytes(), limit);
  };

  fill_to(LOG_LEVEL_INFO, BELOW_WARN_LIMIT);
  EXPECT_EQ(ledger_log_async_dropped_total(), before.total);
  enqueue(LOG_LEVEL_INFO, 8);
  EXPECT_EQ(ledger_log_async_dropped_total(), before.total + 1) << "INFO gives up the last 256 KiB";
  EXPECT_EQ(ledger_log_async_queued_bytes(), BELOW_WARN_LIMIT);

  // The INFO limit leaves 4194304 - 3932160 = 262144 bytes, which lines of WARN and above can
  // still use.
  fill_to(LOG_LEVEL_WARN, LOG_ASYNC_RING_BYTES);
  EXPECT_EQ(ledger_log_async_dropped_total(), before.total + 1) << "WARN still fits up to the full ring";
  // With no byte free, all three levels are refused. Together with the earlier INFO line that
  // makes 4 drops, 2 of them WARN or above, the numbers the report must show.
  enqueue(LOG_LEVEL_WARN, 8);
  enqueue(LOG_LEVEL_ERROR, 8);
  enqueue(LOG_LEVEL_INFO, 8);
  EXPECT_EQ(ledger_log_async_queued_bytes(), LOG_ASYNC_RING_BYTES);
  DropCounts after = drops_now();
  EXPECT_EQ(after.total - before.total, 4u);
  EXPECT_EQ(after.warn - before.warn, 2u);
  EXPECT_EQ(after.error - before.error, 1u);

  tap_.release();
  ASSERT_EQ(ledger_log_flush(10000), 0);
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(lines[0], expected[0]);
  EXPECT_EQ(lines[1],
            "WARN [log] async_lines_dropped: 4 log lines dropped (2 of them WARN or above): the log sink did not "
            "keep up and the async log buffer (4194304 bytes) was full");
  // The report comes out right after the plug, ahead of lines queued before the drops happened, so
  // each later line sits one place further on.
  for (size_t i = 1; i < expected.size(); i++)
    ASSERT_EQ(lines[i + 1], expected[i]) << i;
  EXPECT_EQ(ledger_log_set_async(0), 0);
}

TEST_F(LedgerLogSink, EntriesAcrossTheRingEndArriveIntact) {
  ASSERT_EQ(ledger_log_set_async(1), 0);
  struct Case {
    uint64_t position;
    size_t length;
  };
  // Positions keep growing and are reduced to an offset in the ring. 2^40 is a multiple of the
  // ring size, so the last case starts 60 bytes before the edge: 8 header, 24 timestamp, 16 prefix
  // and 12 message bytes fit, and the rest wraps.
  const Case cases[] = {
      {LOG_ASYNC_RING_BYTES - 3, 40},                   // header split 3 + 5
      {LOG_ASYNC_RING_BYTES - 8, 40},                   // header ends on the edge, body wraps whole
      {2 * LOG_ASYNC_RING_BYTES - 20, 300},             // body split
      {3 * LOG_ASYNC_RING_BYTES - 1, 1000},             // one header byte before the edge
      {(1ULL << 40) + LOG_ASYNC_RING_BYTES - 60, 200},  // far positions wrap the same way
  };
  std::vector<std::string> expected;
  int number = 0;
  for (const Case& c : cases) {
    // Empties the ring before its position is moved, so no queued entry is left behind at the old
    // place.
    ASSERT_EQ(ledger_log_flush(5000), 0);
    ASSERT_EQ(ledger_log_async_set_position(c.position), 0);
    std::string message = numbered_message(number++, c.length);
    ledger_log_message(LOG_LEVEL_INFO, "t", "wrap", "%s", message.c_str());
    expected.push_back("INFO [t] wrap: " + message);
    // A second entry right behind the wrapped one must start where the first ended.
    message = numbered_message(number++, 20);
    // In the first case the wrapped entry is 8 + 24 + 16 + 40 + 1 = 89 bytes, 3 of them before the
    // edge, so this one begins at offset 86.
    ledger_log_message(LOG_LEVEL_INFO, "t", "wrap", "%s", message.c_str());
    expected.push_back("INFO [t] wrap: " + message);
  }
  ASSERT_EQ(ledger_log_flush(5000), 0);
  EXPECT_EQ(bodies(), expected);
}

TEST_F(LedgerLogSink, SwitchingOffDeliversEveryQueuedLine) {
  tap_.block();
  ASSERT_EQ(ledger_log_set_async(1), 0);
  ledger_log_message(LOG_LEVEL_INFO, "t", "drain", "plug");
  ASSERT_TRUE(tap_.wait_until_write_held());
  for (int i = 0; i < 500; i++)
    ledger_log_message(LOG_LEVEL_INFO, "t", "drain", "line %d", i);
  // Must precede the switch-off, which otherwise would wait on a held write and fail as in the
  // stuck-sink test.
  tap_.release();
  EXPECT_EQ(ledger_log_set_async(0), 0);
  EXPECT_EQ(ledger_log_async_queued_bytes(), 0u);
  // Logged with the ring gone, so it goes straight to the stream and has to land behind the 500
  // drained lines.
  ledger_log_message(LOG_LEVEL_INFO, "t", "drain", "synchronous");

  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 502u);
  EXPECT_EQ(lines[0], "INFO [t] drain: plug");
  for (int i = 0; i < 500; i++)
    EXPECT_EQ(lines[i + 1], "INFO [t] drain: line " + std::to_string(i));
  EXPECT_EQ(lines[501], "INFO [t] drain: synchronous");
}

// A sink stuck past the stop timeout: the writer is detached, keeps the ring and frees it once drained.
TEST_F(LedgerLogSink, StuckSinkDetachesTheWriterWhichDrainsLater) {
  tap_.block();
  ASSERT_EQ(ledger_log_set_async(1), 0);
  ledger_log_message(LOG_LEVEL_INFO, "t", "stuck", "plug");
  ASSERT_TRUE(tap_.wait_until_write_held());
  for (int i = 0; i < 10; i++)
    ledger_log_message(LOG_LEVEL_INFO, "t", "stuck", "line %d", i);
  EXPECT_EQ(ledger_log_set_async(0), -1);
  EXPECT_EQ(ledger_log_set_async(1), -1) << "the detached writer still owns the ring";
  EXPECT_EQ(ledger_log_set_async(0), -1);

  tap_.release();
  int stopped = -1;
  uint64_t deadline_ns = ledger_mono_ns() + 10000000000ULL;
  // The detached writer finishes in its own time, so the switch-off is retried until it reports 0,
  // for at most 10 seconds. Only then is the output complete enough to compare.
  while (stopped != 0 && ledger_mono_ns() < deadline_ns) {
    stopped = ledger_log_set_async(0);
    if (stopped != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(stopped, 0);
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[10], "INFO [t] stuck: line 9");
  EXPECT_EQ(ledger_log_set_async(1), 0) << "a new ring starts once the old one is gone";
  EXPECT_EQ(ledger_log_set_async(0), 0);
}

TEST_F(LedgerLogSink, StreamTakesLongLinesWholeRingCutsThem) {
  std::string big(10000, 'b');
  LogField field{"big", LOG_FIELD_STRING, {.str = big.c_str()}};
  ledger_log_message_fields(LOG_LEVEL_INFO, "t", "long", &field, 1, "sync");
  ASSERT_EQ(ledger_log_set_async(1), 0);
  ledger_log_message_fields(LOG_LEVEL_INFO, "t", "long", &field, 1, "async");
  ASSERT_EQ(ledger_log_flush(5000), 0);
  // Uses the raw text, not bodies(), because the size limit checked below covers the timestamp and
  // the newline as well.
  std::string text = tap_.text();
  size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(text.substr(25, first_end - 25), "INFO [t] long: sync big=" + big);
  std::string second = text.substr(first_end + 1);
  // The cut shortens the content but keeps the closing newline, so the next line would still start
  // on its own.
  EXPECT_EQ(second.size(), LOG_LINE_MAX - 1);
  EXPECT_EQ(second.back(), '\n');
  EXPECT_EQ(second.find('\n'), second.size() - 1);
}

// Takes what has already arrived and stops on an empty socket, end of stream or error alike. Flush
// the log first, or lines still in the ring are missed.
std::string receive_available(int fd) {
  std::string received;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  return received;
}

TEST_F(LedgerLogSink, TcpSinkCountsEveryLineAfterASendErrorUntilReplaced) {
  ledger_log_throttle_set_window_ns(0);
  for (int async : {0, 1}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    ASSERT_EQ(ledger_log_set_async(async), 0);
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ledger_log_set_tcp_sink(first[0]);
    ledger_log_message(LOG_LEVEL_INFO, "t", "tcp", "to peer");
    ASSERT_EQ(ledger_log_flush(5000), 0);
    EXPECT_EQ(bodies_of(receive_available(first[1])), std::vector<std::string>{"INFO [t] tcp: to peer"});

    close(first[1]);
    ledger_log_message(LOG_LEVEL_INFO, "t", "tcp", "send fails");
    ASSERT_EQ(ledger_log_flush(5000), 0);
    // Taken after the failing send, so the differences cover just the three lines logged while the
    // sink is known to be broken.
    DropCounts before = drops_now();
    ledger_log_message(LOG_LEVEL_INFO, "t", "tcp", "dropped info");
    ledger_log_message(LOG_LEVEL_WARN, "t", "tcp", "dropped warn");
    ledger_log_message(LOG_LEVEL_ERROR, "t", "tcp", "dropped error");
    ASSERT_EQ(ledger_log_flush(5000), 0);
    DropCounts after = drops_now();
    EXPECT_EQ(after.total - before.total, 3u);
    EXPECT_EQ(after.warn - before.warn, 2u);
    EXPECT_EQ(after.error - before.error, 1u);

    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    ledger_log_set_tcp_sink(second[0]);
    ledger_log_message(LOG_LEVEL_WARN, "t", "tcp", "back");
    ASSERT_EQ(ledger_log_flush(5000), 0);
    EXPECT_EQ(bodies_of(receive_available(second[1])), std::vector<std::string>{"WARN [t] tcp: back"});
    EXPECT_EQ(ledger_log_async_dropped_total(), after.total);

    // Unset before the descriptors are closed, so the logger does not go on using a closed number.
    // The test closes both ends of each pair itself.
    ledger_log_set_tcp_sink(-1);
    close(first[0]);
    close(second[0]);
    close(second[1]);
    ASSERT_EQ(ledger_log_set_async(0), 0);
  }
  EXPECT_EQ(tap_.text(), "") << "the stream gets nothing while a socket is set";
}

// Level, timestamp and a field are filled in on purpose: the expected texts show that none of them
// appears. Control bytes become visible escapes, so a newline in a message cannot split the entry,
// and a role without correlation keeps two spaces before it.
TEST(LedgerLogSyslog, TextHoldsContextAndMessageOnly) {
  LogField field{"lane", LOG_FIELD_I32, {.i32 = 2}};
  struct Case {
    const char* name;
    const char* component;
    const char* correlation;
    const char* principal;
    const char* role;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"no context", "wal", nullptr, nullptr, nullptr, "hello", "[wal] seg_roll: hello"},
      {"correlation only", "wal", "c-7", nullptr, nullptr, "hello", "[wal] seg_roll: corr=c-7 hello"},
      {"all context", "wal", "c-7", "alice", "admin", "hello", "[wal] seg_roll: corr=c-7 princ=alice role=admin hello"},
      {"role only", "wal", nullptr, nullptr, "admin", "hello", "[wal] seg_roll:  role=admin hello"},
      {"control bytes", "wal", nullptr, nullptr, nullptr, "a\nb\x02\tc", "[wal] seg_roll: a\\nb\\x02\\tc"},
      {"absent component", nullptr, nullptr, nullptr, nullptr, "m", "[] seg_roll: m"},
  };
  for (const Case& c : cases) {
    LogLine line{};
    line.level = LOG_LEVEL_WARN;
    line.component = c.component;
    line.event = "seg_roll";
    line.message = c.message;
    line.correlation = c.correlation;
    line.principal = c.principal;
    line.role = c.role;
    line.fields = &field;
    line.field_count = 1;
    line.timestamp = "2024-05-06T07:08:09.123Z";
    char text[LOG_LINE_MAX];
    size_t length = ledger_log_syslog_text(text, sizeof text, &line);
    EXPECT_STREQ(text, c.expected) << c.name;
    EXPECT_EQ(length, strlen(c.expected)) << c.name;
  }
  LogLine line{};
  line.component = "wal";
  line.event = "seg_roll";
  line.message = "hello";
  char small[10];
  // The result is the length actually stored, not the length the full text would need: 9
  // characters plus the terminator fill the 10 bytes.
  EXPECT_EQ(ledger_log_syslog_text(small, sizeof small, &line), 9u);
  EXPECT_STREQ(small, "[wal] seg");
}

}  // namespace
