// The log call: line rendering (plain, JSON), log injection, filter and overrides, throttle, capture,
// thread context, untrusted-text escaping and the name parsers. Lines are read back from an in-memory stream.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_log.h"
#include "foundation/ledger_log_internal.h"
#include "foundation/ledger_status.h"
#include "log_test_support.h"

namespace {

// Checks the logger on two levels. The LedgerLogFormat cases hand a finished LogLine with this
// fixed time to the formatter and compare the whole text; the LedgerLog cases use the public
// calls, so the filter, the throttle, the capture and the thread's context act too, and read the
// result from a stream that appends to output_. Logger settings are shared by the process, so the
// fixture restores them before and after each test. Throttle buckets may still hold earlier lines,
// which is why tests that throttle take a component name not used before. The remaining cases call
// the parsers, the escaping and the timestamp directly.
constexpr const char* TS = "2024-05-06T07:08:09.123Z";
constexpr uint64_t HOUR_NS = 3600ULL * 1000000000ULL;

// Write function of the in-memory stream; the cookie is the fixture's output_. It must report all
// bytes as taken, since a smaller count tells stdio that the write failed.
ssize_t append_to_string(void* cookie, const char* bytes, size_t size) {
  static_cast<std::string*>(cookie)->append(bytes, size);
  return static_cast<ssize_t>(size);
}

struct Captured {
  int level;
  std::string component;
  std::string event;
  std::string message;
};
std::vector<Captured> g_captured;

// Absent pointers become empty strings, because building a std::string from null is undefined.
void capture_into_vector(int level, const char* component, const char* event, const char* message) {
  g_captured.push_back({level, component ? component : "", event ? event : "", message ? message : ""});
}

class LedgerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_log_defaults();
    // Only the throttle tests throttle; they set their own window and use fresh keys.
    ledger_log_throttle_set_window_ns(0);
    g_captured.clear();
    // Only writing is provided: the stream cannot be read or moved, and closing it leaves the
    // string alone.
    cookie_io_functions_t io{nullptr, append_to_string, nullptr, nullptr};
    stream_ = fopencookie(&output_, "w", io);
    ASSERT_NE(stream_, nullptr);
    // Unbuffered, so output_ holds a line as soon as the log call returns and the tests need no
    // flush.
    setvbuf(stream_, nullptr, _IONBF, 0);
    ledger_log_set_output(stream_);
  }
  void TearDown() override {
    // The logger is taken off the stream before it is closed; in the other order it would keep a
    // pointer to a closed FILE.
    restore_log_defaults();
    fclose(stream_);
  }

  // The lines written so far, each checked for its timestamp and returned without it.
  std::vector<std::string> bodies() {
    static const std::regex TIMESTAMP("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");
    std::vector<std::string> result;
    size_t start = 0;
    while (start < output_.size()) {
      size_t end = output_.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "every line ends with a newline";
      // A last line without its newline has already failed the check above. Taking the rest of the
      // text lets the loop finish.
      if (end == std::string::npos) end = output_.size();
      std::string line = output_.substr(start, end - start);
      EXPECT_TRUE(std::regex_search(line, TIMESTAMP)) << line;
      // The timestamp has 24 characters and one space follows, so the body starts at 25.
      result.push_back(line.size() >= 25 ? line.substr(25) : line);
      start = end + 1;
    }
    return result;
  }

  std::string output_;
  FILE* stream_ = nullptr;
};

// The empty initialiser leaves the context values and the field array null and the count 0, so a
// test sets just what it needs. The line keeps the pointers it is given; their strings must
// outlive it.
LogLine make_line(int level, const char* component, const char* event, const char* message) {
  LogLine line{};
  line.level = level;
  line.component = component;
  line.event = event;
  line.message = message;
  line.timestamp = TS;
  return line;
}

// Comparing with strlen shows that the returned length leaves out the terminator and that no zero
// byte sits inside the line. The null argument means the caller does not ask whether the line was
// cut.
std::string render(const LogLine& line, int format) {
  char buf[LOG_LINE_MAX];
  size_t length = ledger_log_format_line(buf, sizeof buf, &line, format, nullptr);
  EXPECT_EQ(length, strlen(buf));
  return std::string(buf, length);
}

// One field of each type plus two odd ones: type 9 is unknown and prints as null, like a null
// field, while a string field with a null pointer prints as an empty string.
const LogField TYPED_FIELDS[] = {
    {"s", LOG_FIELD_STRING, {.str = "v w"}},
    {"i64", LOG_FIELD_I64, {.i64 = -5000000000LL}},
    {"u64", LOG_FIELD_U64, {.u64 = 18446744073709551615ULL}},
    {"i32", LOG_FIELD_I32, {.i32 = -7}},
    {"yes", LOG_FIELD_BOOL, {.boolean = 1}},
    {"no", LOG_FIELD_BOOL, {.boolean = 0}},
    {"nul", LOG_FIELD_NULL, {.u64 = 0}},
    {"t9", 9, {.u64 = 3}},
    {"nostr", LOG_FIELD_STRING, {.str = nullptr}},
};

// Keys may hold letters, digits, '-', '.' and '_'. The ones with a space, a slash or a quote, the
// empty one and the null one are skipped with their values, and the final field shows that the
// rest of the array is still printed.
const LogField KEYED_FIELDS[] = {
    {"bad key", LOG_FIELD_I32, {.i32 = 1}},   {"", LOG_FIELD_I32, {.i32 = 2}},
    {nullptr, LOG_FIELD_I32, {.i32 = 3}},     {"a/b", LOG_FIELD_I32, {.i32 = 4}},
    {"ok-1.x_Y", LOG_FIELD_I32, {.i32 = 5}},  {"k\"", LOG_FIELD_I32, {.i32 = 6}},
    {"last", LOG_FIELD_STRING, {.str = "z"}},
};

// The two formats treat these bytes differently. Plain text escapes the tab and 0x7f but leaves
// the backslash; JSON escapes the tab and the backslash but leaves 0x7f. The two bytes above 0x7f
// pass unchanged in both.
const LogField ESCAPED_FIELDS[] = {{"f", LOG_FIELD_STRING, {.str = "\t\x7f\\\xc3\xa9"}}};

TEST(LedgerLogFormat, PlainAndJsonLines) {
  struct Case {
    const char* name;
    LogLine line;
    const char* plain;
    const char* json;
  };
  LogLine with_context = make_line(LOG_LEVEL_WARN, "c", "e", "m");
  with_context.correlation = "c-1";
  with_context.principal = "alice";
  with_context.role = "admin";
  LogLine role_only = make_line(LOG_LEVEL_ERROR, "c", "e", "m");
  // Context values are independent: one that is not set leaves out its whole name and value, with
  // no empty placeholder.
  role_only.role = "reader";
  LogLine typed = make_line(LOG_LEVEL_INFO, "wal", "ev", "msg");
  typed.fields = TYPED_FIELDS;
  typed.field_count = sizeof TYPED_FIELDS / sizeof TYPED_FIELDS[0];
  LogLine keyed = make_line(LOG_LEVEL_DEBUG, "wal", "ev", "msg");
  keyed.fields = KEYED_FIELDS;
  keyed.field_count = sizeof KEYED_FIELDS / sizeof KEYED_FIELDS[0];
  LogLine escaped = make_line(LOG_LEVEL_INFO, "c\"", "e", "q\"b\\c\x01\n\r\xc3\xa9");
  escaped.fields = ESCAPED_FIELDS;
  escaped.field_count = 1;
  LogLine fields_absent = make_line(LOG_LEVEL_INFO, "c", "e", "m");
  // The count says 3 while the array pointer is null; the formatter must go by the pointer and
  // print no fields.
  fields_absent.field_count = 3;

  const Case cases[] = {
      {"basic", make_line(LOG_LEVEL_INFO, "wal", "seg_roll", "hello"),
       "2024-05-06T07:08:09.123Z INFO [wal] seg_roll: hello\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"INFO\",\"component\":\"wal\",\"event\":\"seg_roll\","
       "\"msg\":\"hello\"}\n"},
      {"context", with_context, "2024-05-06T07:08:09.123Z WARN [c] e: corr=c-1 princ=alice role=admin m\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"WARN\",\"component\":\"c\",\"event\":\"e\",\"msg\":\"m\","
       "\"correlation_id\":\"c-1\",\"principal\":\"alice\",\"role\":\"admin\"}\n"},
      {"role only", role_only, "2024-05-06T07:08:09.123Z ERROR [c] e: role=reader m\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"ERROR\",\"component\":\"c\",\"event\":\"e\",\"msg\":\"m\","
       "\"role\":\"reader\"}\n"},
      {"field types", typed,
       "2024-05-06T07:08:09.123Z INFO [wal] ev: msg s=v w i64=-5000000000 u64=18446744073709551615 i32=-7 "
       "yes=true no=false nul=null t9=null nostr=\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"INFO\",\"component\":\"wal\",\"event\":\"ev\",\"msg\":\"msg\","
       "\"s\":\"v w\",\"i64\":-5000000000,\"u64\":18446744073709551615,\"i32\":-7,\"yes\":true,\"no\":false,"
       "\"nul\":null,\"t9\":null,\"nostr\":\"\"}\n"},
      {"invalid keys skipped", keyed, "2024-05-06T07:08:09.123Z DEBUG [wal] ev: msg ok-1.x_Y=5 last=z\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"DEBUG\",\"component\":\"wal\",\"event\":\"ev\",\"msg\":"
       "\"msg\","
       "\"ok-1.x_Y\":5,\"last\":\"z\"}\n"},
      {"escaping", escaped, "2024-05-06T07:08:09.123Z INFO [c\"] e: q\"b\\c\\x01\\n\\r\xc3\xa9 f=\\t\\x7f\\\xc3\xa9\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"INFO\",\"component\":\"c\\\"\",\"event\":\"e\","
       "\"msg\":\"q\\\"b\\\\c\\u0001\\n\\r\xc3\xa9\",\"f\":\"\\t\x7f\\\\\xc3\xa9\"}\n"},
      {"absent component and event", make_line(LOG_LEVEL_INFO, nullptr, nullptr, "m"),
       "2024-05-06T07:08:09.123Z INFO [] : m\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"INFO\",\"component\":\"\",\"event\":\"\",\"msg\":\"m\"}\n"},
      {"unknown level prints INFO", make_line(42, "c", "e", "m"), "2024-05-06T07:08:09.123Z INFO [c] e: m\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"INFO\",\"component\":\"c\",\"event\":\"e\",\"msg\":\"m\"}\n"},
      {"absent field array", fields_absent, "2024-05-06T07:08:09.123Z INFO [c] e: m\n",
       "{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"INFO\",\"component\":\"c\",\"event\":\"e\",\"msg\":\"m\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.line, LOG_FORMAT_PLAIN), c.plain) << c.name;
    EXPECT_EQ(render(c.line, LOG_FORMAT_JSON), c.json) << c.name;
    EXPECT_EQ(render(c.line, 7), c.plain) << c.name << ": any other format is plain";
  }
}

// The field alone is longer than the largest line. The cut keeps the last two bytes of the buffer
// for the newline and the terminator, so a cut line cannot run into the next one.
TEST(LedgerLogFormat, BoundedLineIsCutAndStillEndsWithNewline) {
  std::string big(10000, 'a');
  LogField field{"big", LOG_FIELD_STRING, {.str = big.c_str()}};
  LogLine line = make_line(LOG_LEVEL_INFO, "c", "e", "m");
  line.fields = &field;
  line.field_count = 1;
  for (int format : {0, 1}) {
    char buf[LOG_LINE_MAX];
    bool truncated = false;
    size_t length = ledger_log_format_line(buf, sizeof buf, &line, format, &truncated);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(length, LOG_LINE_MAX - 1);
    EXPECT_EQ(buf[length - 1], '\n');
    EXPECT_EQ(buf[length], '\0');
    // The first newline found is the final one, so the cut line is still a single line.
    EXPECT_EQ(strchr(buf, '\n'), buf + length - 1);
  }
  char small[8];
  bool truncated = false;
  // Of the 8 bytes, six hold text, one the newline and one the terminator; the returned 7 does not
  // count the terminator.
  EXPECT_EQ(ledger_log_format_line(small, sizeof small, &line, 0, &truncated), 7u);
  EXPECT_STREQ(small, "2024-0\n");
  EXPECT_TRUE(truncated);
}

TEST_F(LedgerLog, EmittedLineCarriesTimestampContextAndFields) {
  ledger_log_ctx_set_correlation("req-9");
  ledger_log_ctx_set_role("writer");
  // The middle field has an invalid key and must vanish without taking its neighbours along. In
  // the plain line the context comes before the message and the fields after it.
  LogField fields[] = {{"lane", LOG_FIELD_I32, {.i32 = 3}},
                       {"bad key", LOG_FIELD_I32, {.i32 = 4}},
                       {"ok", LOG_FIELD_BOOL, {.boolean = 1}}};
  ledger_log_message_fields(LOG_LEVEL_INFO, "wal", "seg_roll", fields, 3, "[wal] rolled %s %d", "seg", 7);
  EXPECT_EQ(bodies(),
            std::vector<std::string>{"INFO [wal] seg_roll: corr=req-9 role=writer [wal] rolled seg 7 lane=3 ok=true"});
  output_.clear();
  // The context set above stays with the thread across a change of format. No principal was set,
  // so the JSON must not contain that key.
  ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_JSON);
  ledger_log_message(LOG_LEVEL_INFO, "wal", "seg_roll", "n=%u", 5u);
  std::regex json(
      "^\\{\"ts\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\",\"level\":\"INFO\","
      "\"component\":\"wal\",\"event\":\"seg_roll\",\"msg\":\"n=5\",\"correlation_id\":\"req-9\","
      "\"role\":\"writer\"\\}\n$");
  EXPECT_TRUE(std::regex_match(output_, json)) << output_;
}

// A message or string field holding a newline or another control byte must not forge a second line.
TEST_F(LedgerLog, ControlBytesCannotForgeALine) {
  ledger_log_set_capture(capture_into_vector);
  const char* forged = "first\n2024-01-01T00:00:00.000Z ERROR [auth] login_ok: x\x01y";
  LogField field{"user", LOG_FIELD_STRING, {.str = "a\nb\x1b[31m"}};
  // The text is passed as an argument to "%s", so a percent sign in it would not be read as a
  // conversion.
  ledger_log_message_fields(LOG_LEVEL_WARN, "srv", "req", &field, 1, "%s", forged);
  // The newline that ends the line is the one real newline allowed in the output.
  EXPECT_EQ(std::count(output_.begin(), output_.end(), '\n'), 1) << output_;
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN [srv] req: first\\n2024-01-01T00:00:00.000Z ERROR [auth] login_ok: x\\x01y user=a\\nb\\x1b[31m");
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].message, forged) << "the capture sees the message as logged";

  output_.clear();
  ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_JSON);
  ledger_log_message_fields(LOG_LEVEL_INFO, "srv", "req", &field, 1, "%s", forged);
  EXPECT_EQ(std::count(output_.begin(), output_.end(), '\n'), 1) << output_;
  EXPECT_NE(output_.find("\"msg\":\"first\\n2024-01-01T00:00:00.000Z ERROR [auth] login_ok: x\\u0001y\""),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("\"user\":\"a\\nb\\u001b[31m\""), std::string::npos) << output_;
}

// The context values that reach plain lines unquoted are escaped the same way.
TEST_F(LedgerLog, ContextValuesCannotForgeALine) {
  ledger_log_ctx_set_correlation("req-1\nFATAL [x] y: z");
  ledger_log_ctx_set_role("op\r\n");
  ledger_log_message(LOG_LEVEL_WARN, "srv", "req", "m");
  // The context outlasts the log call, so it is cleared here before the thread goes on to other
  // tests.
  ledger_log_ctx_clear();
  EXPECT_EQ(std::count(output_.begin(), output_.end(), '\n'), 1) << output_;
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN [srv] req: corr=req-1\\nFATAL [x] y: z role=op\\r\\n m");
}

// The whole run of breaks at the end is dropped, not just one newline, and this happens before
// escaping; otherwise the line would end in a visible \r\n\n. The capture receives the message
// before either step.
TEST_F(LedgerLog, TrailingLineBreaksAreStrippedButCaptured) {
  ledger_log_set_capture(capture_into_vector);
  ledger_log_message(LOG_LEVEL_ERROR, "cfg", "bad_key", "value %d\r\n\n", 4);
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR [cfg] bad_key: value 4");
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].message, "value 4\r\n\n");
}

TEST_F(LedgerLog, CaptureSeesWarnAndAboveOnly) {
  // At TRACE all five messages are written, so the three captured ones show that the capture has
  // its own lower limit at WARN.
  ledger_log_configure(LOG_LEVEL_TRACE, LOG_FORMAT_PLAIN);
  ledger_log_set_capture(capture_into_vector);
  ledger_log_message(LOG_LEVEL_INFO, "config", "loaded", "info");
  ledger_log_message(LOG_LEVEL_DEBUG, "config", "loaded", "debug");
  ledger_log_message(LOG_LEVEL_WARN, "config", "posture", "warn %d", 1);
  ledger_log_message(LOG_LEVEL_ERROR, "config", "refused", "error");
  ledger_log_message(LOG_LEVEL_FATAL, "config", "fatal", "fatal");
  ASSERT_EQ(g_captured.size(), 3u);
  EXPECT_EQ(g_captured[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(g_captured[0].component, "config");
  EXPECT_EQ(g_captured[0].event, "posture");
  EXPECT_EQ(g_captured[0].message, "warn 1");
  EXPECT_EQ(g_captured[1].level, LOG_LEVEL_ERROR);
  EXPECT_EQ(g_captured[2].level, LOG_LEVEL_FATAL);
  EXPECT_EQ(bodies().size(), 5u);
  ledger_log_set_capture(nullptr);
  ledger_log_message(LOG_LEVEL_WARN, "config", "other", "not captured");
  EXPECT_EQ(g_captured.size(), 3u);
}

// An override replaces the global level for its component in both directions: it can open DEBUG
// under a global WARN, or silence even FATAL. Names must match whole and in case, so neither WAL
// nor wal2 gets the level set for wal. A message whose own level is OFF or 7 is refused under any
// setting.
TEST_F(LedgerLog, LevelFilterWithComponentOverrides) {
  struct Case {
    int global;
    const char* override_component;
    int override_level;
    int level;
    const char* component;
    int expected;
  };
  const Case cases[] = {
      {LOG_LEVEL_WARN, "wal", LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, "wal", 1},
      {LOG_LEVEL_WARN, "wal", LOG_LEVEL_DEBUG, LOG_LEVEL_TRACE, "wal", 0},
      {LOG_LEVEL_WARN, "wal", LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, "engine", 0},
      {LOG_LEVEL_WARN, "wal", LOG_LEVEL_DEBUG, LOG_LEVEL_WARN, "engine", 1},
      {LOG_LEVEL_WARN, "wal", LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, "WAL", 0},
      {LOG_LEVEL_WARN, "wal", LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, "wal2", 0},
      {LOG_LEVEL_WARN, "wal", LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, nullptr, 0},
      {LOG_LEVEL_TRACE, "noisy", LOG_LEVEL_OFF, LOG_LEVEL_FATAL, "noisy", 0},
      {LOG_LEVEL_TRACE, "noisy", LOG_LEVEL_OFF, LOG_LEVEL_TRACE, "quiet", 1},
      {LOG_LEVEL_OFF, nullptr, 0, LOG_LEVEL_FATAL, "x", 0},
      {LOG_LEVEL_TRACE, nullptr, 0, LOG_LEVEL_OFF, "x", 0},
      {LOG_LEVEL_TRACE, nullptr, 0, 7, "x", 0},
      {LOG_LEVEL_TRACE, "x", LOG_LEVEL_TRACE, LOG_LEVEL_OFF, "x", 0},
      {LOG_LEVEL_INFO, nullptr, 0, LOG_LEVEL_INFO, nullptr, 1},
  };
  for (const Case& c : cases) {
    // Overrides pile up in one shared table, so each case starts by emptying it.
    ledger_log_clear_component_levels();
    ledger_log_configure(c.global, LOG_FORMAT_PLAIN);
    if (c.override_component != nullptr) ledger_log_set_component_level(c.override_component, c.override_level);
    EXPECT_EQ(ledger_log_should_emit_for(c.level, c.component), c.expected)
        << c.global << " " << (c.override_component ? c.override_component : "-") << " " << c.level << " "
        << (c.component ? c.component : "(none)");
  }
  // The component-less filter ignores overrides.
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  ledger_log_set_component_level("wal", LOG_LEVEL_DEBUG);
  EXPECT_EQ(ledger_log_should_emit(LOG_LEVEL_DEBUG), 0);
  EXPECT_EQ(ledger_log_should_emit(LOG_LEVEL_WARN), 1);
  EXPECT_EQ(ledger_log_should_emit(LOG_LEVEL_OFF), 0);

  // Repeats the decision through the real log call: both messages are DEBUG, and the override lets
  // just the wal one through.
  ledger_log_message(LOG_LEVEL_DEBUG, "wal", "a", "shown");
  ledger_log_message(LOG_LEVEL_DEBUG, "engine", "b", "hidden");
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG [wal] a: shown");
}

TEST_F(LedgerLog, OverrideTableHoldsThirtyTwoNamesCutToThirtyOne) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  // A null or empty name is ignored and takes no slot, so the 32 names below still fit.
  ledger_log_set_component_level(nullptr, LOG_LEVEL_TRACE);
  ledger_log_set_component_level("", LOG_LEVEL_TRACE);
  EXPECT_EQ(ledger_log_should_emit_for(LOG_LEVEL_TRACE, ""), 0);

  char name[48];
  for (int i = 0; i < 32; i++) {
    snprintf(name, sizeof name, "comp%d", i);
    ledger_log_set_component_level(name, LOG_LEVEL_DEBUG);
  }
  ledger_log_set_component_level("comp33", LOG_LEVEL_TRACE);  // table full: ignored
  EXPECT_EQ(ledger_log_should_emit_for(LOG_LEVEL_DEBUG, "comp33"), 0);
  EXPECT_EQ(ledger_log_should_emit_for(LOG_LEVEL_DEBUG, "comp31"), 1);
  ledger_log_set_component_level("comp5", LOG_LEVEL_TRACE);  // an existing name is updated even when full
  EXPECT_EQ(ledger_log_should_emit_for(LOG_LEVEL_TRACE, "comp5"), 1);

  ledger_log_clear_component_levels();
  EXPECT_EQ(ledger_log_should_emit_for(LOG_LEVEL_DEBUG, "comp31"), 0);

  // The table stores a name cut to 31 characters, while the lookup compares the full name. The
  // 40-character component therefore misses its own override, and a component named by the first
  // 31 characters gets it.
  const std::string long_name(40, 'n');
  ledger_log_set_component_level(long_name.c_str(), LOG_LEVEL_DEBUG);
  EXPECT_EQ(ledger_log_should_emit_for(LOG_LEVEL_DEBUG, long_name.substr(0, 31).c_str()), 1);
  EXPECT_EQ(ledger_log_should_emit_for(LOG_LEVEL_DEBUG, long_name.c_str()), 0);
}

// A component name not used before in this process, so that no earlier line holds its throttle bucket.
std::string fresh_component() {
  static int next = 0;
  return "thr" + std::to_string(next++);
}

// The throttle key as the logger computes it, to find two keys that share a bucket.
uint64_t throttle_key(const char* component, const char* event) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const char* p = component; *p; p++)
    mix(static_cast<unsigned char>(*p));
  // Separates the two names, so that component "ab" with event "c" does not hash like "a" with
  // "bc". The byte 0xff does not occur in UTF-8 text.
  mix(0xff);
  for (const char* p = event; *p; p++)
    mix(static_cast<unsigned char>(*p));
  // Keeps 0 from being used as a key.
  return hash == 0 ? 1 : hash;
}

// A window of one hour holds back ticks 1 to 4 however slowly the test runs. The window is then
// cut to 1 ms, so that tick 5 is due without a long wait and carries the count of the hidden
// lines.
TEST_F(LedgerLog, ThrottleCountsSuppressedLinesAndReportsThem) {
  const std::string component = fresh_component();
  const char* c = component.c_str();
  ledger_log_throttle_set_window_ns(HOUR_NS);
  // Read before the first line, this gives an upper bound for the elapsed time in the report; the
  // reading taken after the loop gives the lower bound of 3 ms.
  uint64_t start_ns = ledger_mono_ns();
  for (int i = 0; i < 5; i++)
    ledger_log_message(LOG_LEVEL_WARN, c, "repeat", "tick %d", i);
  uint64_t after_first_ns = ledger_mono_ns();
  EXPECT_EQ(bodies(), std::vector<std::string>{"WARN [" + component + "] repeat: tick 0"});

  // Let 3 ms pass, then shrink the window below that: the next line is due and reports the four it hid.
  while (ledger_mono_ns() - after_first_ns < 3000000ULL)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ledger_log_throttle_set_window_ns(1000000ULL);
  ledger_log_message(LOG_LEVEL_WARN, c, "repeat", "tick %d", 5);
  uint64_t upper_ms = (ledger_mono_ns() - start_ns) / 1000000ULL;
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = "WARN [" + component + "] repeat: ";
  ASSERT_EQ(lines[1].compare(0, head.size(), head), 0) << lines[1];
  unsigned count = 0;
  unsigned long long elapsed_ms = 0;
  // The scan below takes at most 63 characters, which leaves room for the terminator.
  char message[64] = "";
  ASSERT_EQ(
      sscanf(lines[1].c_str() + head.size(), "(%u suppressed in last %llums) %63[^\n]", &count, &elapsed_ms, message),
      3)
      << lines[1];
  // Tick 0 was printed and tick 5 carries the report, so four were hidden.
  EXPECT_EQ(count, 4u);
  EXPECT_GE(elapsed_ms, 3u);
  EXPECT_LE(elapsed_ms, upper_ms);
  EXPECT_STREQ(message, "tick 5");

  // The count started again from zero and the bucket's time moved on: the next line is held again.
  ledger_log_throttle_set_window_ns(HOUR_NS);
  ledger_log_message(LOG_LEVEL_WARN, c, "repeat", "tick 6");
  EXPECT_EQ(bodies().size(), 2u);
}

// INFO lines, audit lines and warnings share one component and event here, so they would compete
// for one bucket if the throttle looked at them all. The totals go from 6 to 7 to 10.
TEST_F(LedgerLog, ThrottleSparesInfoAuditAndAZeroWindow) {
  const std::string component = fresh_component();
  const char* c = component.c_str();
  ledger_log_throttle_set_window_ns(HOUR_NS);
  for (int i = 0; i < 3; i++)
    ledger_log_message(LOG_LEVEL_INFO, c, "same", "info %d", i);
  for (int i = 0; i < 3; i++)
    ledger_log_message_audit(LOG_LEVEL_WARN, c, "same", "audit %d", i);
  EXPECT_EQ(bodies().size(), 6u);
  // Audit lines did not take the bucket: the first ordinary WARN passes, the second is held.
  ledger_log_message(LOG_LEVEL_WARN, c, "same", "warn 0");
  ledger_log_message(LOG_LEVEL_WARN, c, "same", "warn 1");
  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[6], "WARN [" + component + "] same: warn 0");

  // The bucket is still held from the hour-long window, yet a window of 0 lets all three errors
  // out.
  ledger_log_throttle_set_window_ns(0);
  for (int i = 0; i < 3; i++)
    ledger_log_message(LOG_LEVEL_ERROR, c, "same", "error %d", i);
  EXPECT_EQ(bodies().size(), 10u);
}

// A bucket remembers one key. Two keys that share it, logged in turn, push each other out, so
// neither is throttled and two rounds give four lines. A line is held back when the same key comes
// twice in a row.
TEST_F(LedgerLog, KeysSharingABucketTakeItOverFromEachOther) {
  const std::string component = fresh_component();
  const char* c = component.c_str();
  uint64_t first = throttle_key(c, "ev0");
  std::string other;
  char event[16];
  for (int i = 1; i < 100000 && other.empty(); i++) {
    snprintf(event, sizeof event, "ev%d", i);
    uint64_t key = throttle_key(c, event);
    // The low 8 bits choose the bucket, so about one name in 256 fits and the search ends long
    // before its limit. The full keys must differ, or both events would count as the same line.
    if ((key & 0xff) == (first & 0xff) && key != first) other = event;
  }
  ASSERT_FALSE(other.empty());
  ledger_log_throttle_set_window_ns(HOUR_NS);
  for (int round = 0; round < 2; round++) {
    // The message text differs from round to round and plays no part; the key is made from the
    // component and the event.
    ledger_log_message(LOG_LEVEL_WARN, c, "ev0", "a%d", round);
    ledger_log_message(LOG_LEVEL_WARN, c, other.c_str(), "b%d", round);
  }
  EXPECT_EQ(bodies().size(), 4u);
  ledger_log_message(LOG_LEVEL_WARN, c, other.c_str(), "b again");
  EXPECT_EQ(bodies().size(), 4u) << "the holder of the bucket is still throttled";
}

// Matching ignores case but needs the whole word: "inf", "info " and "warnings" fail. On failure
// the parser returns the fallback it was given, here -1 for levels and 9 for formats, values that
// no valid name produces.
TEST(LedgerLogNames, ParseAndName) {
  struct LevelCase {
    const char* text;
    int expected;
  };
  const LevelCase levels[] = {{"trace", 0}, {"DEBUG", 1}, {"Info", 2},   {"warn", 3},     {"WARNING", 3},
                              {"error", 4}, {"fatal", 5}, {"off", 6},    {"NONE", 6},     {nullptr, -1},
                              {"", -1},     {"inf", -1},  {"info ", -1}, {"warnings", -1}};
  for (const LevelCase& c : levels) {
    EXPECT_EQ(ledger_log_level_parse(c.text, -1), c.expected) << (c.text ? c.text : "(null)");
  }
  struct FormatCase {
    const char* text;
    int expected;
  };
  const FormatCase formats[] = {{"plain", 0}, {"TEXT", 0}, {"json", 1}, {"JsonL", 1},
                                {nullptr, 9}, {"", 9},     {"yaml", 9}, {"json ", 9}};
  for (const FormatCase& c : formats) {
    EXPECT_EQ(ledger_log_format_parse(c.text, 9), c.expected) << (c.text ? c.text : "(null)");
  }
  const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
  for (int level = 0; level <= 6; level++)
    EXPECT_STREQ(ledger_log_level_name(level), names[level]);
  // A number outside the range still gets a printable name, INFO for levels and plain for formats,
  // so callers need no check of their own.
  EXPECT_STREQ(ledger_log_level_name(-1), "INFO");
  EXPECT_STREQ(ledger_log_level_name(7), "INFO");
  EXPECT_STREQ(ledger_log_format_name(1), "json");
  EXPECT_STREQ(ledger_log_format_name(0), "plain");
  EXPECT_STREQ(ledger_log_format_name(5), "plain");
}

TEST_F(LedgerLog, ConfigureStringsFallsBackToInfoAndPlain) {
  ledger_log_configure_strings("debug", "JSON");
  EXPECT_EQ(ledger_log_should_emit(LOG_LEVEL_DEBUG), 1);
  EXPECT_EQ(ledger_log_should_emit(LOG_LEVEL_TRACE), 0);
  ledger_log_message(LOG_LEVEL_DEBUG, "c", "e", "m");
  EXPECT_EQ(output_.rfind("{\"ts\":", 0), 0u) << output_;

  // An unknown level and an absent format go back to INFO and plain; they do not keep the DEBUG
  // and JSON set just before.
  ledger_log_configure_strings("verbose", nullptr);
  EXPECT_EQ(ledger_log_should_emit(LOG_LEVEL_DEBUG), 0);
  EXPECT_EQ(ledger_log_should_emit(LOG_LEVEL_INFO), 1);
  output_.clear();
  ledger_log_message(LOG_LEVEL_INFO, "c", "e", "m");
  EXPECT_EQ(bodies(), std::vector<std::string>{"INFO [c] e: m"});
}

// Printable bytes pass, except for space, double quote, '=' and backslash; those and all other
// bytes become \x and two hex digits. At most 128 input bytes are used, and a longer input ends in
// "...". The output must keep room for that marker and the terminator: with 8 bytes, "abcde" stops
// after four letters, as five plus 3 plus 1 would need 9.
TEST(LedgerLogEscape, UntrustedText) {
  struct Case {
    const char* name;
    std::string input;
    size_t out_size;
    std::string expected;
  };
  std::string long_plain(200, 'p');
  std::string long_escaped(200, ' ');
  std::string exactly_128(128, 'q');
  // The largest result: 128 escapes of 4 characters, 3 for the marker and 1 for the terminator
  // make the 516 bytes used in the table.
  std::string escaped_128;
  for (int i = 0; i < 128; i++)
    escaped_128 += "\\x20";
  const Case cases[] = {
      {"plain", "alice@example.com", 64, "alice@example.com"},
      {"specials", "a b\"c=d\\e\x01\x7f\xc3", 64, "a\\x20b\\x22c\\x3dd\\x5ce\\x01\\x7f\\xc3"},
      {"200 bytes", long_plain, 516, std::string(128, 'p') + "..."},
      {"200 escaped bytes", long_escaped, 516, escaped_128 + "..."},
      {"exactly 128", exactly_128, 516, exactly_128},
      {"no room for the next escape", "ab cd", 8, "ab..."},
      {"no room to end without the marker", "abcde", 8, "abcd..."},
      {"fits exactly with room kept", "abcde", 10, "abcde"},
      {"marker does not fit", "abc", 3, ""},
      {"empty", "", 8, ""},
  };
  for (const Case& c : cases) {
    // Filled with a visible character, so that a missing terminator would show up in the compared
    // text.
    std::vector<char> out(c.out_size, '#');
    const char* result = ledger_log_escape_untrusted(out.data(), out.size(), c.input.c_str());
    // The function returns the buffer it was given, so the call can stand directly among the
    // arguments of a log call.
    EXPECT_EQ(result, out.data()) << c.name;
    EXPECT_EQ(std::string(result), c.expected) << c.name;
  }
  char out[8] = "junk";
  EXPECT_STREQ(ledger_log_escape_untrusted(out, sizeof out, nullptr), "");
  // Without a usable buffer the result is still an empty string and not null, so it can be printed
  // as it is.
  EXPECT_STREQ(ledger_log_escape_untrusted(nullptr, 8, "x"), "");
  EXPECT_STREQ(ledger_log_escape_untrusted(out, 0, "x"), "");
}

// Correlation and role are cut without a mark at 47 and 23 characters. The principal goes through
// the escaping for untrusted text when it is set, so it ends in "..." after 128 bytes, and a space
// in it is already \x20 when read back.
TEST_F(LedgerLog, ThreadContextLimitsAndIsolation) {
  std::string long_corr(60, 'c');
  std::string long_role(30, 'r');
  ledger_log_ctx_set_correlation(long_corr.c_str());
  ledger_log_ctx_set_role(long_role.c_str());
  ledger_log_ctx_set_principal(std::string(200, 'p').c_str());
  EXPECT_EQ(std::string(ledger_log_ctx_correlation()), long_corr.substr(0, 47));
  EXPECT_EQ(std::string(ledger_log_ctx_role()), long_role.substr(0, 23));
  EXPECT_EQ(std::string(ledger_log_ctx_principal()), std::string(128, 'p') + "...");

  ledger_log_ctx_set_principal("bob smith");
  EXPECT_STREQ(ledger_log_ctx_principal(), "bob\\x20smith");
  ledger_log_message(LOG_LEVEL_INFO, "srv", "req", "m");

  // The context belongs to one thread: the new thread finds nothing set although its creator has
  // all three values, and its line carries none of them.
  std::thread other([] {
    EXPECT_EQ(ledger_log_ctx_correlation(), nullptr);
    EXPECT_EQ(ledger_log_ctx_principal(), nullptr);
    EXPECT_EQ(ledger_log_ctx_role(), nullptr);
    ledger_log_message(LOG_LEVEL_INFO, "srv", "req", "other thread");
  });
  // Joined before output_ is read, as the string has no lock of its own; this also fixes the order
  // of the two lines.
  other.join();

  // An empty string clears a value just like null does, and the getter then returns null instead
  // of an empty text.
  ledger_log_ctx_set_correlation("");
  ledger_log_ctx_set_role(nullptr);
  EXPECT_EQ(ledger_log_ctx_correlation(), nullptr);
  EXPECT_EQ(ledger_log_ctx_role(), nullptr);
  ledger_log_ctx_set_principal(nullptr);
  EXPECT_EQ(ledger_log_ctx_principal(), nullptr);
  ledger_log_ctx_set_correlation("x");
  ledger_log_ctx_clear();
  EXPECT_EQ(ledger_log_ctx_correlation(), nullptr);

  std::vector<std::string> lines = bodies();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO [srv] req: corr=" + long_corr.substr(0, 47) +
                          " princ=bob\\x20smith role=" + long_role.substr(0, 23) + " m");
  EXPECT_EQ(lines[1], "INFO [srv] req: other thread");
}

// The text is cut to the buffer: "abcdef-42" keeps 7 characters and the terminator. A size of 0
// leaves the buffer as it was, and a null buffer is ignored whatever size is given.
TEST(LedgerLogMsgf, FormatsAndCuts) {
  char buf[8] = "zzzzzzz";
  ledger_msgf(buf, sizeof buf, "%s-%d", "abcdef", 42);
  EXPECT_STREQ(buf, "abcdef-");
  ledger_msgf(buf, 0, "%d", 1);
  EXPECT_STREQ(buf, "abcdef-");
  ledger_msgf(nullptr, 8, "%d", 1);
  ledger_msgf(buf, sizeof buf, "%u", 9u);
  EXPECT_STREQ(buf, "9");
}

// The timestamp is the UTC wall time to the millisecond, whether the thread formats a new second or reuses the
// calendar part of the last one, and a short buffer still ends in a terminator.
TEST(LedgerLogTimestamp, IsTheWallTimeInEveryCallAndFitsAShortBuffer) {
  for (int i = 0; i < 3; i++) {
    // Whole seconds read on both sides of the call bracket the stamp, which loses its milliseconds
    // when parsed back below.
    time_t before = time(nullptr);
    char out[32];
    ledger_log_timestamp(out, sizeof out);
    time_t after = time(nullptr);
    ASSERT_EQ(strlen(out), 24u) << out;
    struct tm calendar {};
    ASSERT_NE(strptime(out, "%Y-%m-%dT%H:%M:%S", &calendar), nullptr) << out;
    // timegm reads the fields as UTC, so the comparison does not depend on the time zone of the
    // machine.
    time_t stamped = timegm(&calendar);
    EXPECT_GE(stamped, before) << out;
    EXPECT_LE(stamped, after) << out;
    EXPECT_TRUE(std::regex_match(std::string(out), std::regex("[0-9-]{10}T[0-9:]{8}\\.[0-9]{3}Z"))) << out;
    // The first two calls follow each other closely and will mostly fall into the same second,
    // which tries the reuse; the pause of 1.1 s makes sure that the third has to format a new one.
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new second on the same thread
  }
  char short_out[8];
  ledger_log_timestamp(short_out, sizeof short_out);
  EXPECT_EQ(strlen(short_out), sizeof short_out - 1);
}

}  // namespace
