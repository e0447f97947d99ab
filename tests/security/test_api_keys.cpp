// The API-key file: how each kind of line loads (or fails the start), and the watcher's life: a changed or touched
// file is reloaded, a broken one keeps the set in force and, after the grace, refuses every key until a good file
// comes back; a file others may read loads with a warning.
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "security/ledger_api_keys.h"
#include "security_test_support.h"

namespace {

using namespace securitytest;

// Polls cond every 10 ms for at most limit_ms (the watcher looks every 500 ms, so a few seconds is plenty).
bool eventually(const std::function<bool()>& cond, int limit_ms = 5000) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

uint64_t refresh_failures(LedgerEngine* engine) {
  uint64_t failures = 0, age = 0;
  ledger_api_keys_get_refresh_metrics(engine, &failures, &age);
  return failures;
}

TEST(ApiKeyFile, EachKindOfLineLoadsAsWritten) {
  const std::string d = digest_hex("k1");
  const std::string long_name(200, 'p');
  std::string many;
  for (int i = 0; i < 100; i++)  // past half of the first 64 slots, so the table grows while loading
    many += key_line("key-" + std::to_string(i), "svc/" + std::to_string(i));
  struct Expect {
    std::string key;
    std::string outcome;  // the principal, or "!" and the refusal
  };
  struct Case {
    const char* name;
    std::string file;
    std::string start_error;  // "" when the start succeeds
    std::vector<Expect> keys;
  } cases[] = {
      {"comments and blanks only", "# keys\n\n   \t\n\t# more\n", "", {{"k1", "!unknown API key"}}},
      {"one entry", key_line("k1", "svc/a"), "", {{"k1", "svc/a"}, {"k2", "!unknown API key"}}},
      {"leading blanks, no final line feed", " \t" + d + "\tsvc/a", "", {{"k1", "svc/a"}}},
      {"upper-case digest",
       [&] {
         std::string upper = d;
         for (char& c : upper)
           c = char(toupper(c));
         return upper + " svc/a\n";
       }(),
       "",
       {{"k1", "svc/a"}}},
      {"63 hex digits", "# first\n\n" + d.substr(0, 63) + " svc/a\n", "line 3: expected 64-char hex digest", {}},
      {"a non-hex digit", "g" + d.substr(1) + " svc/a\n", "line 1: expected 64-char hex digest", {}},
      {"a colon after the digest", d + ":svc/a\n", "line 1: expected whitespace after digest", {}},
      {"the digest alone", d + "\n", "line 1: expected whitespace after digest", {}},
      {"only blanks after the digest", d + " \t \n", "line 1: missing principal", {}},
      {"two words", d + "  svc payments \t\n", "", {{"k1", "svc payments"}}},
      {"a trailing comment", d + " svc/a # primary\n", "", {{"k1", "svc/a # primary"}}},
      {"carriage return and line feed", d + " svc/a\r\n", "", {{"k1", "svc/a\r"}}},
      {"a 200-character principal", d + " " + long_name + "\n", "", {{"k1", long_name.substr(0, 127)}}},
      {"the same digest twice",
       key_line("k1", "first") + key_line("k2", "other") + key_line("k1", "second"),
       "",
       {{"k1", "second"}, {"k2", "other"}}},
      {"a key sent with a line feed", key_line("k1", "svc/a"), "", {{"k1\n", "!unknown API key"}}},
      // 65 + 446 bytes fill the 511-byte piece; the line's remaining 154 bytes are judged as line 2.
      {"a line longer than 511 bytes",
       d + " " + std::string(600, 'x') + "\n",
       "line 2: expected 64-char hex digest",
       {}},
      // A 511-byte comment with a key line after it on the same physical line: the key line is judged on its own.
      {"a key line after 511 bytes of comment",
       "#" + std::string(510, 'c') + key_line("k1", "svc/split"),
       "",
       {{"k1", "svc/split"}}},
      {"a 511-byte line and its line feed",
       d + " " + std::string(446, 'x') + "\n" + key_line("k2", "svc/b"),
       "",
       {{"k1", std::string(127, 'x')}, {"k2", "svc/b"}}},
      {"a hundred keys", many, "", {{"key-0", "svc/0"}, {"key-63", "svc/63"}, {"key-99", "svc/99"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFileEngine t;
    t.write_keys(c.file);
    EXPECT_EQ(t.start(), c.start_error);
    EXPECT_EQ(ledger_api_keys_enabled(t.e()), c.start_error.empty() ? 1 : 0);
    for (const Expect& k : c.keys) {
      Check got = t.key(k.key);
      EXPECT_EQ(got.rc == 0 ? got.principal : "!" + got.err, k.outcome) << k.key;
    }
  }
}

TEST(ApiKeyFile, AMissingFileFailsTheStartAndNoFileLeavesKeysOff) {
  KeyFileEngine t;
  EXPECT_EQ(t.start(), "open '" + t.path + "' failed: No such file or directory");
  EXPECT_EQ(ledger_api_keys_enabled(t.e()), 0);
  EXPECT_EQ(t.key("k1").err, "API-key auth not configured");
  t.engine->config.api_key_file[0] = 0;
  EXPECT_EQ(t.start(), "");
  EXPECT_EQ(ledger_api_keys_enabled(t.e()), 0);
  uint64_t failures = 7, age = 7;
  ledger_api_keys_get_refresh_metrics(t.e(), &failures, &age);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(age, 0u);
}

TEST(ApiKeyWatcher, AChangedFileIsReloaded) {
  KeyFileEngine t;
  applytest::LogCapture log;
  t.write_keys(key_line("k1", "svc/a"));
  ASSERT_EQ(t.start(), "");
  t.write_keys(key_line("k2", "svc/b"));
  EXPECT_TRUE(eventually([&] { return t.key("k2").rc == 0; }));
  EXPECT_EQ(t.key("k2").principal, "svc/b");
  EXPECT_EQ(t.key("k1").err, "unknown API key");
  EXPECT_EQ(refresh_failures(t.e()), 0u);
  EXPECT_TRUE(log.of("api_key_file_perms").empty());  // mode 0600
}

TEST(ApiKeyWatcher, AGroupReadableFileWarnsOnEveryLoadAndATouchReloads) {
  KeyFileEngine t;
  applytest::LogCapture log;
  t.write_keys(key_line("k1", "svc/a"), 0640);
  ASSERT_EQ(t.start(), "");
  std::vector<applytest::LogCapture::Line> warned = log.of("api_key_file_perms");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(warned[0].message, "api_key_file '" + t.path +
                                   "' is group/world-accessible (mode 0640); restrict it to owner-only (chmod 600 '" +
                                   t.path + "').");
  // A new modification time alone changes the fingerprint: the same set is loaded again (and warned about again).
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, t.path.c_str(), times, 0), 0);
  EXPECT_TRUE(eventually([&] { return log.of("api_key_file_perms").size() == 2; }));
  EXPECT_EQ(t.key("k1").principal, "svc/a");
  EXPECT_EQ(refresh_failures(t.e()), 0u);
}

TEST(ApiKeyWatcher, ABrokenFileKeepsTheSetInForce) {
  KeyFileEngine t;
  applytest::LogCapture log;
  t.write_keys(key_line("k1", "svc/a"));
  ASSERT_EQ(t.start(), "");
  t.write_keys(key_line("k2", "svc/b") + "not a key line\n");
  ASSERT_TRUE(eventually([&] { return refresh_failures(t.e()) >= 2; }));  // every poll fails again
  EXPECT_EQ(t.key("k1").principal, "svc/a");
  EXPECT_EQ(t.key("k2").err, "unknown API key");
  std::vector<applytest::LogCapture::Line> logged = log.of("api_key_refresh_failed");
  ASSERT_EQ(logged.size(), 1u);  // at most once a minute
  EXPECT_EQ(logged[0].level, LOG_LEVEL_ERROR);
  EXPECT_EQ(logged[0].message, "[authn] API-key refresh failed path=" + t.path +
                                   " reason=line 2: expected 64-char hex digest; serving last-known-good set");
  // A removed file is a failure too, and still changes nothing.
  ASSERT_EQ(unlink(t.path.c_str()), 0);
  uint64_t before = refresh_failures(t.e());
  ASSERT_TRUE(eventually([&] { return refresh_failures(t.e()) > before; }));
  EXPECT_EQ(t.key("k1").principal, "svc/a");
}

TEST(ApiKeyWatcher, AfterTheGraceEveryKeyIsRefusedUntilAGoodFileLoads) {
  KeyFileEngine t;
  applytest::LogCapture log;
  t.engine->config.credential_refresh_fail_closed_after_ns = 300000000ULL;
  t.write_keys(key_line("k1", "svc/a"));
  ASSERT_EQ(t.start(), "");
  t.write_keys("broken\n");
  const std::string stale = "API-key credential set stale after refresh failure";
  ASSERT_TRUE(eventually([&] { return t.key("k1").err == stale; }));
  EXPECT_EQ(t.key("k2").err, stale);
  ASSERT_EQ(log.of("api_key_refresh_failed").size(), 1u);
  EXPECT_EQ(log.of("api_key_refresh_failed")[0].message,
            "[authn] API-key refresh failed path=" + t.path +
                " reason=line 1: expected 64-char hex digest; serving last-known-good set until fail-closed grace "
                "expires");
  t.write_keys(key_line("k2", "svc/b"));
  ASSERT_TRUE(eventually([&] { return t.key("k2").rc == 0; }));
  EXPECT_EQ(t.key("k1").err, "unknown API key");
  uint64_t failures = 0, age = 99;
  ledger_api_keys_get_refresh_metrics(t.e(), &failures, &age);
  EXPECT_GE(failures, 1u);
  EXPECT_EQ(age, 0u);
}

}  // namespace
