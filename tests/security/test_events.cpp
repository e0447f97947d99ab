// The event log on a bare engine: where it opens and with which modes, the refusals, the line format and its
// escaping field by field, the cut message, the line that does not fit, lines kept whole under concurrent
// emitters, a reopen that appends, and the close whose failed sync is logged while the file is closed anyway.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_durable.h"
#include "security/ledger_events.h"
#include "support/apply_test_support.h"

namespace {

using json = nlohmann::json;

// Opens the event log on a bare engine, emits events and reads the file back, as exact text where
// the format matters and as parsed JSON where the values do. The engine wrapper sets the node id
// that appears in each line and closes the log when it goes out of scope. Emitting reports no
// result, so the tests judge it by the lines in the file. An open must come before an emit for
// anything to be written, and a closed log can be opened again.
uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// A missing file gives an empty list and no error, which the tests use to show that nothing was
// written. A last line without a newline would still be returned.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

struct EventsEngine : applytest::BareEngine {
  EventsEngine() { engine->config.node_id = 7; }
  // Runs also when a test has closed the log itself or never opened it, so closing has to accept
  // an engine without an open log. It runs before the base class takes the engine down.
  ~EventsEngine() { ledger_events_close(e()); }
  // An empty result means the log opened; otherwise it is the refusal's text. An empty directory
  // selects "events" under the engine's data directory.
  std::string open(const std::string& directory = "") {
    char err[256] = {};
    return ledger_events_open(e(), directory.c_str(), err, sizeof err) == 0 ? std::string() : std::string(err);
  }
  // Names the file in the default directory only; a test that passes its own directory has to
  // build the path itself.
  std::string log_path() const { return file("events") + "/events.log"; }
  std::vector<std::string> lines() const { return lines_of(log_path()); }
};

TEST(EventLog, OpensOwnerOnlyUnderTheDataDirectoryOrTheGivenOne) {
  {
    EventsEngine ev;
    ASSERT_EQ(ev.open(), "");
    struct stat dir {
    }, file{};
    ASSERT_EQ(stat(ev.file("events").c_str(), &dir), 0);
    ASSERT_EQ(stat(ev.log_path().c_str(), &file), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
  }
  EventsEngine ev;
  std::string own = ev.file("elsewhere");
  ASSERT_EQ(ev.open(own), "");
  ledger_events_emit(ev.e(), "engine", "started", nullptr, 0, "ready");
  EXPECT_EQ(lines_of(own + "/events.log").size(), 1u);
  EXPECT_EQ(ev.lines().size(), 0u) << "nothing under the data directory";
}

TEST(EventLog, RefusalsNameTheDirectoryOrTheFile) {
  EventsEngine ev;
  applytest::write_file(ev.file("plain"), "x");
  // "plain" is a regular file, so no directory can be made below it and the system answers "Not a
  // directory".
  EXPECT_EQ(ev.open(ev.file("plain") + "/events"),
            "could not create event dir '" + ev.file("plain") + "/events': Not a directory");
  ASSERT_EQ(mkdir(ev.file("events").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(ev.log_path().c_str(), 0700), 0);  // events.log is a directory
  EXPECT_EQ(ev.open(), "open '" + ev.log_path() + "' failed: Is a directory");
  ledger_events_emit(ev.e(), "engine", "started", nullptr, 0, "nowhere to go");  // no log: nothing happens
}

TEST(EventLog, EmittingWithoutAnOpenLogDoesNothing) {
  EventsEngine ev;
  ledger_events_emit(ev.e(), "engine", "started", nullptr, 0, "ready");
  ledger_events_emit(nullptr, "engine", "started", nullptr, 0, "ready");
  ledger_events_close(ev.e());
  struct stat st {};
  // The directory is made by the open, so an emit or a close without one leaves no trace on disk.
  EXPECT_NE(stat(ev.file("events").c_str(), &st), 0);
}

TEST(EventLog, ALineCarriesItsMembersInOrderAndEachFieldByItsType) {
  EventsEngine ev;
  ASSERT_EQ(ev.open(), "");
  uint64_t before = wall_ns();
  // Covers each field type with an edge value: a null string is written as "", any nonzero boolean
  // as true, and both the null type and the unknown type 9 as null, whatever their value. The
  // smallest 32-bit integer is written as a subtraction because 2147483648 does not fit an int
  // literal.
  LogField fields[] = {
      {"role", LOG_FIELD_STRING, {.str = "lead\"er\n"}},
      {"missing", LOG_FIELD_STRING, {.str = nullptr}},
      {"i64", LOG_FIELD_I64, {.i64 = -5}},
      {"u64", LOG_FIELD_U64, {.u64 = UINT64_MAX}},
      {"i32", LOG_FIELD_I32, {.i32 = -2147483647 - 1}},
      {"on", LOG_FIELD_BOOL, {.boolean = 3}},
      {"off", LOG_FIELD_BOOL, {.boolean = 0}},
      {"nothing", LOG_FIELD_NULL, {.u64 = 1}},
      {"unknown", 9, {.u64 = 1}},
  };
  ledger_events_emit(ev.e(), "cluster", "role_observed", fields, sizeof fields / sizeof fields[0], "role=%s tab\there",
                     "x\x01y\\");
  // Null category, name and message become empty strings, and with no fields the "fields" member
  // is left out.
  ledger_events_emit(ev.e(), nullptr, nullptr, nullptr, 0, nullptr);
  std::vector<std::string> lines = ev.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The timestamp cannot be known beforehand, so it is taken from the line: the text before it is
  // 9 characters long and a comma ends it. Its value is checked below against the clock readings
  // on both sides of the emit.
  std::string ts = lines[0].substr(9, lines[0].find(',') - 9);
  EXPECT_EQ(lines[0], "{\"ts_ns\":" + ts +
                          ",\"node_id\":7,\"category\":\"cluster\",\"name\":\"role_observed\","
                          "\"msg\":\"role=x\\u0001y\\\\ tab\\there\",\"fields\":{\"role\":\"lead\\\"er\\n\","
                          "\"missing\":\"\",\"i64\":-5,\"u64\":18446744073709551615,\"i32\":-2147483648,\"on\":true,"
                          "\"off\":false,\"nothing\":null,\"unknown\":null}}");
  // Parsing undoes the escapes, so this shows that a reader gets the original bytes back.
  json doc = json::parse(lines[0]);
  EXPECT_GE(doc["ts_ns"].get<uint64_t>(), before);
  EXPECT_LE(doc["ts_ns"].get<uint64_t>(), wall_ns());
  EXPECT_EQ(doc["msg"], "role=x\x01y\\ tab\there");
  EXPECT_EQ(doc["fields"]["role"], "lead\"er\n");
  EXPECT_EQ(lines[1].substr(lines[1].find(",\"node_id\"")),
            ",\"node_id\":7,\"category\":\"\",\"name\":\"\",\"msg\":\"\"}");
}

TEST(EventLog, ALongMessageIsCutAndALineThatDoesNotFitIsDroppedWhole) {
  EventsEngine ev;
  ASSERT_EQ(ev.open(), "");
  // Of these 600 characters 511 are kept. A long message is shortened, while a field is never cut:
  // the line either fits or is dropped.
  std::string long_text(600, 'm');
  ledger_events_emit(ev.e(), "engine", "long", nullptr, 0, "%s", long_text.c_str());
  // 511 escaped control bytes (six characters each) in one field: far past 2,047 bytes.
  std::string wide(511, '\x02');
  LogField too_wide[] = {{"blob", LOG_FIELD_STRING, {.str = wide.c_str()}}};
  ledger_events_emit(ev.e(), "engine", "wide", too_wide, 1, "dropped");
  // The largest field that still fits: the line is 2,047 bytes with its newline.
  std::string head = "{\"ts_ns\":" + std::to_string(wall_ns()) +
                     ",\"node_id\":7,\"category\":\"engine\",\"name\":\"edge\",\"msg\":\"\",\"fields\":{\"f\":\"";
  // With a 19-digit timestamp the head is 99 bytes and the closing text with its newline 4, which
  // leaves 2047 - 99 - 4 = 1944 bytes for the field. The head is built from an earlier clock
  // reading, so this relies on the digit count staying the same.
  std::string edge(2047 - head.size() - std::string("\"}}\n").size(), 'e');
  LogField fits[] = {{"f", LOG_FIELD_STRING, {.str = edge.c_str()}}};
  ledger_events_emit(ev.e(), "engine", "edge", fits, 1, "%s", "");
  std::string over = edge + "e";
  LogField one_more[] = {{"f", LOG_FIELD_STRING, {.str = over.c_str()}}};
  ledger_events_emit(ev.e(), "engine", "edge", one_more, 1, "%s", "");
  ledger_events_emit(ev.e(), "engine", "after", nullptr, 0, "next");
  std::vector<std::string> lines = ev.lines();
  // Five events were emitted; the wide one and the one a byte too long are missing, and the event
  // after them is still written.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["msg"], std::string(511, 'm'));
  // getline removes the newline, so it is added back to compare with the limit.
  EXPECT_EQ(lines[1].size() + 1, 2047u);
  EXPECT_EQ(json::parse(lines[1])["fields"]["f"], edge);
  EXPECT_EQ(json::parse(lines[2])["name"], "after");
}

TEST(EventLog, ConcurrentEmittersLeaveWholeLinesAndAReopenAppends) {
  constexpr int THREADS = 6, EACH = 300;
  {
    EventsEngine ev;
    ASSERT_EQ(ev.open(), "");
    ledger_events_emit(ev.e(), "engine", "started", nullptr, 0, "first run");
    // The close and reopen come before the threads start, so the first line proves that opening
    // keeps what is already in the file.
    ledger_events_close(ev.e());
    ASSERT_EQ(ev.open(), "");
    std::vector<std::thread> threads;
    // 500 stays below the 511 characters at which a message is cut, so the text can be compared
    // whole; it appears twice in each line, as message and as field.
    std::string pad(500, 'p');  // lines of about a kilobyte: a torn write would show
    for (int t = 0; t < THREADS; t++) {
      // t is captured by value because the loop changes it while the threads run; ev and pad
      // outlive the threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < EACH; i++) {
          LogField f[] = {{"thread", LOG_FIELD_I32, {.i32 = t}},
                          {"i", LOG_FIELD_I32, {.i32 = i}},
                          {"pad", LOG_FIELD_STRING, {.str = pad.c_str()}}};
          ledger_events_emit(ev.e(), "test", "tick", f, 3, "%s", pad.c_str());
        }
      });
    }
    for (std::thread& t : threads)
      t.join();
    std::vector<std::string> lines = ev.lines();
    // 1 line from the first run and 6 * 300 from the threads, 1801 in all; a lost or split line
    // changes the count.
    ASSERT_EQ(lines.size(), size_t(1 + THREADS * EACH));
    EXPECT_EQ(json::parse(lines[0])["msg"], "first run");
    // Lines of different threads may mix freely, so the expected number is kept for each thread
    // separately.
    std::vector<int> next(THREADS, 0);
    for (size_t i = 1; i < lines.size(); i++) {
      // With exceptions turned off a broken line gives a discarded value, and the test can then
      // print the start of that line.
      json doc = json::parse(lines[i], nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << lines[i].substr(0, 200);
      int t = doc["fields"]["thread"];
      EXPECT_EQ(doc["fields"]["i"], next[t]++) << "each thread's lines in its order";
      EXPECT_EQ(doc["msg"], pad);
      EXPECT_EQ(doc["fields"]["pad"], pad);
    }
  }
}

TEST(EventLog, AFailedSyncAtCloseIsLoggedAndTheLogClosesAnyway) {
  applytest::LogCapture log;
  EventsEngine ev;
  ASSERT_EQ(ev.open(), "");
  ledger_events_emit(ev.e(), "engine", "stopping", nullptr, 0, "bye");
  // A nonzero answer in the BEFORE phase makes the sync fail, here seen as an input/output error.
  // The observer is a global, so it is set only after the open and the emit and is cleared right
  // after the close; left in place it would also fail later syncs, including the one when ev is
  // destroyed.
  g_ledger_sync_observer = [](int, int, int phase) { return phase == LEDGER_SYNC_PHASE_BEFORE ? 1 : 0; };
  ledger_events_close(ev.e());
  g_ledger_sync_observer = nullptr;
  std::vector<applytest::LogCapture::Line> warned = log.of("events_close_fsync_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(warned[0].message, "[events] fsync of " + ev.log_path() +
                                   " at close failed: Input/output error; the event log tail may not be durable\n");
  // The pointer is cleared in spite of the failed sync. That is why the late emit finds no log and
  // adds no line, and why the open at the end can succeed.
  EXPECT_EQ(ev.e()->runtime.events, nullptr);
  ledger_events_emit(ev.e(), "engine", "late", nullptr, 0, "after close");
  EXPECT_EQ(ev.lines().size(), 1u);
  ASSERT_EQ(ev.open(), "") << "a closed log opens again";
}

}  // namespace
