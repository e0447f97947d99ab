// Role names and the aliases configuration may write for them.
#include <gtest/gtest.h>

#include "foundation/ledger_role.h"

namespace {

// Checks the mapping between role numbers and names in both directions, with a table for each
// direction and then a round trip through both functions. Numbers above the highest role are all
// called "unknown", and that word is itself refused when parsed, so an unnamed role cannot come
// back as a valid one.
TEST(LedgerRole, Names) {
  struct Case {
    uint32_t role;
    const char* name;
  } cases[] = {{0, "denied"},  {1, "read-only"}, {2, "exporter"},  {3, "ledger-operator"},  {4, "cluster-admin"},
               {5, "unknown"}, {7, "unknown"},   {255, "unknown"}, {0xFFFFFFFFu, "unknown"}};
  for (const Case& c : cases)
    EXPECT_STREQ(ledger_role_name(c.role), c.name) << c.role;
}

TEST(LedgerRole, ParseAliasesInAnyCase) {
  struct Case {
    const char* text;
    LedgerRole role;
  } cases[] = {
      {"", LEDGER_ROLE_DENIED},
      {"denied", LEDGER_ROLE_DENIED},
      {"DENIED", LEDGER_ROLE_DENIED},
      {"read-only", LEDGER_ROLE_READ_ONLY},
      {"Read_Only", LEDGER_ROLE_READ_ONLY},
      {"READONLY", LEDGER_ROLE_READ_ONLY},
      {"exporter", LEDGER_ROLE_EXPORTER},
      {"Export-Consumer", LEDGER_ROLE_EXPORTER},
      {"export_CONSUMER", LEDGER_ROLE_EXPORTER},
      {"ledger-operator", LEDGER_ROLE_LEDGER_OPERATOR},
      {"LEDGER_operator", LEDGER_ROLE_LEDGER_OPERATOR},
      {"oPeRaToR", LEDGER_ROLE_LEDGER_OPERATOR},
      {"cluster-admin", LEDGER_ROLE_CLUSTER_ADMIN},
      {"Cluster_Admin", LEDGER_ROLE_CLUSTER_ADMIN},
      {"ADMIN", LEDGER_ROLE_CLUSTER_ADMIN},
  };
  for (const Case& c : cases) {
    // 0xEE is no role's value, so a parse that returned 0 without storing a role would fail the
    // next check.
    LedgerRole out = 0xEE;
    EXPECT_EQ(ledger_role_parse(c.text, &out), 0) << c.text;
    EXPECT_EQ(out, c.role) << c.text;
  }
}

TEST(LedgerRole, RefusalsLeaveTheOutputUntouched) {
  // Near misses: padding around a valid alias, a space as separator, and pieces such as "read" or
  // "export" that only begin an accepted name. The last entry is the UTF-8 dotted capital I, a
  // letter outside ASCII.
  const char* refused[] = {"unknown", "root", " admin", "admin ",  "read only", "read-only\n", "adm",
                           "adminx",  "read", "export", "cluster", "-",         "\xC4\xB0"};
  for (const char* text : refused) {
    LedgerRole out = 0xEE;
    EXPECT_EQ(ledger_role_parse(text, &out), -1) << text;
    EXPECT_EQ(out, 0xEE) << text;
  }
  LedgerRole out = 0xEE;
  EXPECT_EQ(ledger_role_parse(nullptr, &out), -1);
  EXPECT_EQ(out, 0xEE);
  EXPECT_EQ(ledger_role_parse("admin", nullptr), -1);
}

TEST(LedgerRole, EveryNameParsesBackToItsValue) {
  // The loop ends at the highest role because the names beyond it do not parse.
  for (uint32_t role = 0; role <= LEDGER_ROLE_CLUSTER_ADMIN; role++) {
    LedgerRole out = 0xEE;
    ASSERT_EQ(ledger_role_parse(ledger_role_name(role), &out), 0) << role;
    EXPECT_EQ(out, role);
  }
}

}  // namespace
