// The node's headers (open, start and shutdown, the maintenance threads, metrics gathering, the memory plan, the
// step driver) and query's engine index code, for tests filed on floors below node that drive a whole engine.
// tests/support stands above every floor.
#pragma once

#include "node/ledger_engine_maint.h"
#include "node/ledger_engine_mem_plan.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "node/ledger_engine_steps.h"
#include "query/ledger_engine_query.h"
