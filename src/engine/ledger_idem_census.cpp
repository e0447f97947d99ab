// The idempotency census's metrics record.
// TODO: the recount thread, live tally and checkpoint anchors land with the engine's background services;
// until then there is no result and the record stays zero.
#include "engine/ledger_idem_census.h"

#include <string.h>

void idem_census_get_metrics(LedgerEngine* engine, IdemCensusMetrics* metrics) {
  (void)engine;
  if (metrics) memset(metrics, 0, sizeof(*metrics));
}
