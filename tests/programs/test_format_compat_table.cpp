// The compat-table loader and its answers: a table of lines with the rows or the message each gives, and what a
// loaded table says about a format version (reads, rebuilds, refuses, no row).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "programs/obridb_upgrade/ledger_format_scan.h"
#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using programtest::write_file;

// One table text and its expected outcome. The error field picks the branch: null means the load
// must succeed and give rows, while any other value means it must fail with that message, and rows
// is then left empty and not compared.
struct CompatCase {
  const char* label;
  std::string text;
  // On success: each row as "name:v1,v2[:rebuild]" or "name:-"; on failure the message with "@" for the path.
  std::vector<std::string> rows;
  const char* error;
};

// Renders a loaded row in the notation of CompatCase::rows, so one string comparison covers name,
// version order and rebuild flag. Versions 4 and 3 with rebuild set give "segment:4,3:rebuild".
std::string row_text(const CompatRow& row) {
  std::string out = std::string(row.format) + ":";
  if (row.reads_none) return out + "-";
  for (uint32_t i = 0; i < row.version_count; i++)
    out += (i ? "," : "") + std::to_string(row.versions[i]);
  if (row.rebuild) out += ":rebuild";
  return out;
}

// The temporary path is not known when the cases are written, so "@" holds its place. Only the
// first "@" is replaced, and text without one comes back unchanged.
std::string replace_at(std::string text, const std::string& path) {
  size_t at = text.find('@');
  if (at != std::string::npos) text.replace(at, 1, path);
  return text;
}

// Comma-separated 1 to count: numbers(3) is "1,2,3". It builds both input and expected rows, which
// pins the limit: 16 versions load, 17 are a bad list.
std::string numbers(int count) {
  std::string out;
  for (int i = 1; i <= count; i++)
    out += (i > 1 ? "," : "") + std::to_string(i);
  return out;
}

TEST(FormatCompatTable, LinesGiveTheirRowsOrTheirMessage) {
  const CompatCase cases[] = {
      {"versions and rebuild", "segment\t4, 3 rebuild\n", {"segment:4,3:rebuild"}, nullptr},
      {"lone dash", "segment\t-\n", {"segment:-"}, nullptr},
      {"dash then comment", "snapshot\t-\t# reads none\n", {"snapshot:-"}, nullptr},
      {"comments, blanks, leading blanks, trailing comment, no final newline",
       "# release 0.0.1\n\n \t\n  accounts\t2 # current\nsegment\t4",
       {"accounts:2", "segment:4"},
       nullptr},
      {"derived names",
       "wal_frame\t4\nexport_lease_owner\t1\nsnapshot_hcov\t1,2\n",
       {"wal_frame:4", "export_lease_owner:1", "snapshot_hcov:1,2"},
       nullptr},
      {"sixteen versions", "segment\t" + numbers(16) + "\n", {"segment:" + numbers(16)}, nullptr},
      {"rebuild alone", "segment\trebuild\n", {}, "@:1: no versions"},
      {"empty list", "segment\t\n", {}, "@:1: no versions"},
      {"only separators then comment", "segment\t , ,# none\n", {}, "@:1: no versions"},
      {"carriage return", "segment\t4\r\n", {}, "@:1: bad version list"},
      {"word in list", "segment\t4 later\n", {}, "@:1: bad version list"},
      {"dash glued to a number", "segment\t-4\n", {}, "@:1: bad version list"},
      {"dash after a number", "segment\t4 -\n", {}, "@:1: bad version list"},
      {"seventeen versions", "segment\t" + numbers(17) + "\n", {}, "@:1: bad version list"},
      {"number past 32 bits", "segment\t4294967296\n", {}, "@:1: bad version list"},
      {"no tab", "segment 4\n", {}, "@:1: expected <name>\\t<versions>"},
      {"unknown name", "\n# x\nnosuch\t1\n", {}, "@:3: unknown format 'nosuch'"},
      {"blank before the tab is part of the name", "segment \t4\n", {}, "@:1: unknown format 'segment '"},
      {"first fault stops the load", "segment\t4\npidx\tx\nnosuch\t1\n", {}, "@:2: bad version list"},
      {"over-long line", "segment\t4" + std::string(600, ' ') + "\n", {}, "@:1: line too long"},
  };
  for (const CompatCase& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir dir("compat");
    std::string path = dir.file("table");
    // A failed ASSERT inside write_file leaves that helper alone, so the load below would still
    // run.
    write_file(path, c.text);
    CompatRow rows[8];
    // Starting values no case expects: a successful load has to set count, and a failing one has
    // to replace "stale".
    size_t count = 99;
    char err[600] = "stale";
    int rc = ledger_format_accept_load(path.c_str(), rows, 8, &count, err, sizeof err);
    if (c.error != nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(std::string(err), replace_at(c.error, path));
      continue;
    }
    ASSERT_EQ(rc, 0) << err;
    // Fatal, because the loop below indexes c.rows by count.
    ASSERT_EQ(count, c.rows.size());
    for (size_t i = 0; i < count; i++)
      EXPECT_EQ(row_text(rows[i]), c.rows[i]);
  }
}

TEST(FormatCompatTable, RowLimitAndMissingFileAreRefused) {
  test_support::TempDir dir("compat");
  std::string path = dir.file("table");
  // All three rows are well formed, so the third can be refused just for want of room in the
  // two-element array.
  write_file(path, "segment\t4\npidx\t8\naccounts\t2\n");
  CompatRow rows[2];
  size_t count = 0;
  char err[600];
  EXPECT_EQ(ledger_format_accept_load(path.c_str(), rows, 2, &count, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), path + ": too many rows");
  // Two rows fitted before the failure, yet none is counted.
  EXPECT_EQ(count, 0u);

  std::string missing = dir.file("absent");
  EXPECT_EQ(ledger_format_accept_load(missing.c_str(), rows, 2, &count, err, sizeof err), -1);
  // strerror supplies the expected wording, so the test does not depend on the platform's text.
  EXPECT_EQ(std::string(err), "open " + missing + ": " + strerror(ENOENT));
}

TEST(FormatCompatTable, AcceptsAnswersByTheFirstRowWithTheName) {
  test_support::TempDir dir("compat");
  std::string path = dir.file("table");
  // A repeated name is not a load error. The second accounts row is kept in the file to show that
  // it does not widen the first.
  write_file(path, "segment\t4,3 rebuild\nsnapshot\t-\naccounts\t2\naccounts\t1\n");
  CompatRow rows[8];
  size_t count = 0;
  char err[600];
  ASSERT_EQ(ledger_format_accept_load(path.c_str(), rows, 8, &count, err, sizeof err), 0) << err;
  // Version 5 of segment is not in "4,3", but the rebuild word turns the refusal into a rebuild.
  // Version 1 of accounts is refused because the first row lists just 2. A name without a row
  // (pidx) gets its own answer, distinct from refused.
  struct {
    const char* format;
    uint32_t version;
    int answer;
  } const asks[] = {
      {"segment", 4, FORMAT_ACCEPT_READS},    {"segment", 3, FORMAT_ACCEPT_READS},
      {"segment", 5, FORMAT_ACCEPT_REBUILDS}, {"snapshot", 8, FORMAT_ACCEPT_REFUSED},
      {"accounts", 2, FORMAT_ACCEPT_READS},   {"accounts", 1, FORMAT_ACCEPT_REFUSED},
      {"pidx", 8, FORMAT_ACCEPT_NO_ROW},
  };
  for (const auto& ask : asks) {
    EXPECT_EQ(ledger_format_accepts(rows, count, ask.format, ask.version), ask.answer)
        << ask.format << " v" << ask.version;
  }
}

}  // namespace
