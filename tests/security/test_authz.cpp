// Principal resolution through the role grants: glob matching ('*' never crosses '/'), specificity, and the ties.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/ledger_config.h"
#include "security/ledger_authz.h"

namespace {

// Resolves principals against small grant lists and checks the role that comes out. Each row gets
// a fresh configuration, so no grant carries over to the next. The rows cover the glob rules
// first, then the choice among several matching grants: the more specific pattern, then a denial,
// then the lower index. The second test covers what applies when no grant is considered or none
// matches.
TEST(AuthzResolve, GrantsPickTheMostSpecificMatch) {
  constexpr LedgerRole DENIED = LEDGER_ROLE_DENIED, READ = LEDGER_ROLE_READ_ONLY, EXPORT = LEDGER_ROLE_EXPORTER,
                       OPERATE = LEDGER_ROLE_LEDGER_OPERATOR, ADMIN = LEDGER_ROLE_CLUSTER_ADMIN;
  using Grants = std::vector<std::pair<std::string, LedgerRole>>;  // slot i = grant i; "" leaves the slot empty
  struct Case {
    Grants grants;
    const char* principal;
    LedgerRole role;
  } cases[] = {
      {{}, "svc/payments", DENIED},  // no grant: the default role
      {{{"tenants/*", READ}}, "tenants/a", READ},
      {{{"tenants/*", READ}}, "tenants/", READ},
      {{{"tenants/*", READ}}, "tenants/a/b", DENIED},
      {{{"tenants/*", READ}}, "tenants", DENIED},
      {{{"tenants/**", READ}}, "tenants/a", READ},
      {{{"tenants/**", READ}}, "tenants/a/b", DENIED},
      {{{"tenants/**", READ}}, "tenants", DENIED},
      {{{"*", EXPORT}}, "anyone", EXPORT},
      {{{"*", EXPORT}}, "a/b", DENIED},
      {{{"svc-*-prod", OPERATE}}, "svc-pay-prod", OPERATE},
      {{{"svc-*-prod", OPERATE}}, "svc-pay/x-prod", DENIED},
      {{{"a*b", READ}}, "abab", READ},  // the star absorbs again after a false start
      {{{"a*b", READ}}, "aba", DENIED},
      {{{"SVC/*", ADMIN}}, "svc/a", DENIED},  // case-sensitive
      {{{"svc/payments", READ}}, "svc/payments", READ},
      {{{"svc/payments", READ}}, "svc/payments2", DENIED},
      {{{"svc/*", OPERATE}, {"svc/payments", READ}}, "svc/payments", READ},
      {{{"svc/*", OPERATE}, {"svc/payments", READ}}, "svc/other", OPERATE},
      {{{"svc/payments", READ}, {"svc/*", ADMIN}}, "svc/payments", READ},  // specificity, not order
      {{{"svc/*", EXPORT}, {"*/pay", DENIED}}, "svc/pay", DENIED},         // equal specificity: denied wins
      {{{"*/pay", DENIED}, {"svc/*", EXPORT}}, "svc/pay", DENIED},
      {{{"svc/*", EXPORT}, {"*/pay", OPERATE}}, "svc/pay", EXPORT},  // else the lower index
      {{{"svc/*", EXPORT}, {"svc/**", ADMIN}}, "svc/pay", EXPORT},   // a second star lowers the score
      {{{"", ADMIN}, {"*", READ}}, "svc", READ},                     // an empty slot is skipped
  };
  for (const Case& c : cases) {
    NodeConfig config;
    ledger_config_defaults(&config);
    // Slots are filled without a bound check, so a row must not hold more grants than the
    // configuration has slots.
    for (size_t i = 0; i < c.grants.size(); i++) {
      snprintf(config.role_grants[i].pattern, sizeof(config.role_grants[i].pattern), "%s", c.grants[i].first.c_str());
      config.role_grants[i].role = c.grants[i].second;
    }
    // The count includes empty slots. In the last row it is 2, so the resolver has to step over
    // slot 0 to reach the "*" in slot 1.
    config.role_grant_count = uint32_t(c.grants.size());
    std::string grants;
    // Writes the row's grants into the failure message, since the rows carry no names.
    for (const auto& g : c.grants)
      grants += "[" + g.first + " -> " + ledger_role_name(g.second) + "]";
    EXPECT_EQ(ledger_authz_resolve(&config, c.principal), c.role) << grants << " " << c.principal;
  }
}

TEST(AuthzResolve, WithoutAMatchTheDefaultRoleAndWithoutAPrincipalTheUnauthenticatedOne) {
  NodeConfig config;
  ledger_config_defaults(&config);
  snprintf(config.role_grants[0].pattern, sizeof(config.role_grants[0].pattern), "*");
  config.role_grants[0].role = LEDGER_ROLE_CLUSTER_ADMIN;
  config.role_grant_count = 1;
  config.default_role = LEDGER_ROLE_EXPORTER;
  // The "*" does not match because of the slash, so the default role applies and not the
  // administrator grant.
  EXPECT_EQ(ledger_authz_resolve(&config, "a/b"), LEDGER_ROLE_EXPORTER);
  // An empty or null principal is settled without the grants and without the default role;
  // otherwise this would give CLUSTER_ADMIN or EXPORTER.
  EXPECT_EQ(ledger_authz_resolve(&config, ""), LEDGER_ROLE_READ_ONLY);  // a grant of "*" names no anonymous client
  EXPECT_EQ(ledger_authz_resolve(&config, nullptr), LEDGER_ROLE_READ_ONLY);
  // With no configuration there is no default role to fall back on, and the answer is a denial.
  EXPECT_EQ(ledger_authz_resolve(nullptr, "a"), LEDGER_ROLE_DENIED);
}

}  // namespace
