// Tests of the exporter's snapshot value readers, the array scan and the file-tree size walks: which occurrence
// wins, which number forms read, how strings are cut and unescaped, oversized array elements, the walk's depth
// limit and symbolic links, and that the shared database-size walk measures exactly what separate walks do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs/obridb_prometheus_exporter/ope_readers.h"
#include "programs/programs_test_support.h"

namespace {

// Literal JSON texts, a scan callback and throwaway directory trees drive the reader functions one
// call at a time, with the return code and the stored value checked apart. The array test hands
// collect_named to ope_scan_array, and that callback uses json_get_string on the element it is
// given. The last two tests put files of known length on disk and compare the walks with fixed
// byte counts and with each other.
struct U64Case {
  const char* doc;
  int found;
  uint64_t value;
};

TEST(OpeReaders, U64ReaderFollowsTheLookupAndNumberRules) {
  const U64Case cases[] = {
      {R"({"a": {"commit_index": 5}, "commit_index": 7})", 1, 5},  // the first occurrence wins, nested or not
      {R"({"commit_index": "12"})", 0, 0},                         // a quoted number is no number
      {R"({"commit_index": -1})", 1, 18446744073709551615ULL},     // a minus sign negates modulo 2^64
      {R"({"commit_index": 18446744073709551616})", 0, 0},         // above 2^64 - 1
      {R"({"commit_index": 18446744073709551615})", 1, 18446744073709551615ULL},
      {R"({"commit_index": +7})", 1, 7},
      {"{\"commit_index\":\n 8}", 1, 8},  // a colon before a line break
      {R"({"commit_index": 12abc})", 1, 12},
      {R"({"commit_index": true})", 0, 0},
      {R"({"x": 1, "commit_index")", 0, 0},  // last text of the document, no colon after it
      {R"({"commit_index_total": 3})", 0, 0},
      {R"({"commit_index" 9})", 0, 0},  // no colon after the key at all
  };
  for (const U64Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // No row expects 42, so a reader that stored something before reporting a miss would be
    // caught; the value column is ignored for misses.
    uint64_t v = 42;
    EXPECT_EQ(json_get_u64(c.doc, "commit_index", &v), c.found);
    EXPECT_EQ(v, c.found ? c.value : 42u) << "a miss leaves the output as it was";
  }
}

TEST(OpeReaders, SignedDoubleAndBooleanReaders) {
  int64_t i = 0;
  EXPECT_EQ(json_get_i64(R"({"k": -3})", "k", &i), 1);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(json_get_i64(R"({"k": 1.5})", "k", &i), 1);
  EXPECT_EQ(i, 1);
  // This is INT64_MAX + 1: a number out of range is reported as a miss, not clamped to the largest
  // value.
  EXPECT_EQ(json_get_i64(R"({"k": 9223372036854775808})", "k", &i), 0);
  double d = 0;
  EXPECT_EQ(json_get_double(R"({"k": 0.125})", "k", &d), 1);
  EXPECT_EQ(d, 0.125);
  EXPECT_EQ(json_get_double(R"({"k": 1e999})", "k", &d), 0);
  EXPECT_EQ(json_get_double(R"({"k": x})", "k", &d), 0);

  struct BoolCase {
    const char* doc;
    int found;
    uint64_t value;
  };
  // Words match by prefix, so truex reads as true, and a number passes through as it is: 7 stays 7
  // instead of becoming 1.
  const BoolCase cases[] = {{R"({"b": true})", 1, 1},  {R"({"b": false})", 1, 0}, {R"({"b": 1})", 1, 1},
                            {R"({"b": "yes"})", 0, 9}, {R"({"b": truex})", 1, 1}, {R"({"b": 7})", 1, 7}};
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.doc);
    uint64_t v = 9;
    EXPECT_EQ(json_get_bool_as_u64(c.doc, "b", &v), c.found);
    EXPECT_EQ(v, c.value);
  }
}

TEST(OpeReaders, StringsAreCutAndUnescapedLiterally) {
  char role[32] = "unknown";
  // Forty characters meet a 32-byte buffer: 31 are kept, the last byte is the terminator, and the
  // cut still counts as a hit.
  std::string doc = "{\"role\": \"" + std::string(40, 'r') + "\"}";
  EXPECT_EQ(json_get_string(doc.c_str(), "role", role, sizeof(role)), 1);
  EXPECT_EQ(std::string(role), std::string(31, 'r'));

  char node[128] = "unknown";
  EXPECT_EQ(json_get_string(R"({"node_id": "a\"b"})", "node_id", node, sizeof(node)), 1);
  EXPECT_STREQ(node, "a\"b");
  EXPECT_EQ(json_get_string(R"({"node_id": "a\nb\\c"})", "node_id", node, sizeof(node)), 1);
  EXPECT_STREQ(node, "anb\\c") << "backslash-n gives the letter n, two backslashes one";
  EXPECT_EQ(json_get_string("{\"node_id\": \"ab\\", "node_id", node, sizeof(node)), 1);
  EXPECT_STREQ(node, "ab\\") << "a backslash at the end of the text is copied itself";

  // Known text goes in first so that the next two misses can be told apart: the number leaves it,
  // the empty string wipes it. A return of 0 is therefore no promise that the buffer is unchanged.
  copy_value(node, sizeof(node), "keep");
  EXPECT_EQ(json_get_string(R"({"node_id": 5})", "node_id", node, sizeof(node)), 0);
  EXPECT_STREQ(node, "keep") << "not a string: unchanged";
  EXPECT_EQ(json_get_string(R"({"node_id": ""})", "node_id", node, sizeof(node)), 0);
  EXPECT_STREQ(node, "") << "an empty string stores the empty text";

  char small[4];
  copy_value(small, sizeof(small), "abcdef");
  EXPECT_STREQ(small, "abc");
  copy_value(small, sizeof(small), nullptr);
  EXPECT_STREQ(small, "");
}

// Returning 1 makes the scan count the element, and 0 rejects one without a usable name. The
// context must point to the vector of strings given to ope_scan_array, because the cast is
// unchecked.
int collect_named(const char* element, uint32_t row, void* context) {
  auto* rows = static_cast<std::vector<std::string>*>(context);
  char name[32];
  if (!json_get_string(element, "name", name, sizeof(name))) return 0;
  rows->push_back(name);
  (void)row;
  return 1;
}

TEST(OpeReaders, ArrayScanSkipsOrStopsAtOversizedElementsAndReusesRejectedSlots) {
  std::string big = "{\"name\": \"big\", \"pad\": \"" + std::string(580, 'x') + "\"}";
  // The element is 606 bytes long; the assertion keeps it oversized for this test if the padding
  // is ever shortened.
  ASSERT_GT(big.size(), 511u);
  std::string doc =
      "{\"rows\": [{\"name\": \"a\"}, {\"other\": 1}, " + big + ", {\"name\": \"b\"}, {\"name\": \"c\"}]}";
  std::vector<std::string> rows;
  EXPECT_EQ(ope_scan_array(doc.c_str(), "\"rows\":", 8, OPE_OVERSIZE_SKIP, collect_named, &rows), 3u);
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b", "c"}));
  rows.clear();
  // With the stop rule the same scan ends at the big element, leaving a as its one row.
  EXPECT_EQ(ope_scan_array(doc.c_str(), "\"rows\":", 8, OPE_OVERSIZE_STOP, collect_named, &rows), 1u);
  rows.clear();
  // The limit of 2 counts accepted rows, not elements looked at: a and b are returned although a
  // rejected and an oversized element lie between them.
  EXPECT_EQ(ope_scan_array(doc.c_str(), "\"rows\":", 2, OPE_OVERSIZE_SKIP, collect_named, &rows), 2u);
  rows.clear();
  // The first "]" ends the array even inside an element, so that element is never whole; a needle with the
  // colon misses "rows" : [...].
  EXPECT_EQ(ope_scan_array(R"({"rows": [{"name": "a", "x": [1]}, {"name": "b"}]})", "\"rows\":", 8, OPE_OVERSIZE_SKIP,
                           collect_named, &rows),
            0u);
  EXPECT_EQ(ope_scan_array(R"({"rows": [{"name": "a"}, {"name": "b", "x": [1]}]})", "\"rows\":", 8, OPE_OVERSIZE_SKIP,
                           collect_named, &rows),
            1u);
  rows.clear();
  EXPECT_EQ(ope_scan_array(R"({"rows" : [{"name": "a"}]})", "\"rows\":", 8, OPE_OVERSIZE_SKIP, collect_named, &rows),
            0u);
  EXPECT_EQ(ope_scan_array(R"({"rows": [{"name": "a"})", "\"rows\":", 8, OPE_OVERSIZE_SKIP, collect_named, &rows), 0u)
      << "no closing bracket: no rows";
}

void write_bytes(const std::string& path, size_t n) { programtest::write_file(path, std::string(n, 'z')); }

TEST(OpeReaders, SizeWalkStopsBelowThirtyTwoLevelsAndNeverFollowsLinks) {
  test_support::TempDir dir("ope-size");
  std::string at = dir.path;
  for (int level = 1; level <= 40; level++) {
    at += "/d";
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    write_bytes(at + "/f", 1);  // one byte at every level 1..40 below the start
  }
  // The file in the directory at level k lies k + 1 levels below the start, so levels 1 to 31 give
  // one byte each and the file at level 32, at depth 33, is left out.
  EXPECT_EQ(ope_file_or_dir_size_bytes(dir.path.c_str(), 0), 31u) << "files at most 32 levels below count";
  write_bytes(dir.file("big"), 5000);
  ASSERT_EQ(symlink(dir.file("big").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(ope_file_or_dir_size_bytes(dir.file("link").c_str(), 0), 0u);
  EXPECT_EQ(ope_file_or_dir_size_bytes(dir.path.c_str(), 0), 5031u);
  EXPECT_EQ(ope_file_or_dir_size_bytes("", 0), 0u);
  EXPECT_EQ(ope_file_or_dir_size_bytes(dir.file("missing").c_str(), 0), 0u);
}

TEST(OpeReaders, SharedDatabaseWalkEqualsSeparateWalksOfEveryScope) {
  test_support::TempDir dir("ope-scopes");
  std::string data = dir.file("data");
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((data + "/runtime").c_str(), 0700), 0);
  write_bytes(data + "/runtime/metrics.json", 100);
  ASSERT_EQ(mkdir((data + "/wal").c_str(), 0700), 0);
  write_bytes(data + "/wal/0001.wal", 4096);
  write_bytes(data + "/acct", 7);  // a scope that is a plain file
  // Following this link would count the 4096 bytes of wal twice in the total.
  ASSERT_EQ(symlink((data + "/wal").c_str(), (data + "/index").c_str()), 0);
  write_bytes(data + "/other", 11);
  // A tree deep enough that the total and the scope see different depth limits.
  std::string at = data + "/segments";
  for (int level = 1; level <= 34; level++) {
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    write_bytes(at + "/f", 1);
    at += "/d";
  }
  OpeDatabaseSizes sizes;
  ope_database_sizes(data.c_str(), &sizes);
  EXPECT_EQ(sizes.total, ope_file_or_dir_size_bytes(data.c_str(), 0));
  for (int s = 0; s < OPE_SIZE_SCOPES; s++) {
    SCOPED_TRACE(OPE_SIZE_SCOPE_NAMES[s]);
    std::string path = data + "/" + OPE_SIZE_SCOPE_NAMES[s];
    EXPECT_FALSE(sizes.scope_skipped[s]);
    EXPECT_EQ(sizes.scope[s], ope_file_or_dir_size_bytes(path.c_str(), 0));
  }
  // Fixed numbers catch an error that both walks would share. The indexes follow the order of
  // OPE_SIZE_SCOPE_NAMES, so reordering that table means changing them here.
  EXPECT_EQ(sizes.scope[1], 4096u);
  EXPECT_EQ(sizes.scope[6], 7u);
  EXPECT_EQ(sizes.scope[7], 0u) << "a symbolic link scope measures 0";
  EXPECT_EQ(sizes.scope[2], 32u) << "the scope counts 32 levels of its own";
  // From data, the file in the n-th nested directory is n + 1 levels down, so 31 bytes of segments
  // count; from segments it is n levels down, so 32 do. The total is 4096 + 100 + 7 + 11 + 31 =
  // 4245.
  EXPECT_NE(sizes.total - 4096 - 100 - 7 - 11, sizes.scope[2]) << "the total sees one level less of segments";
}

}  // namespace
