// Gathers one engine's counters and gauges into the flat metrics record (engine/ledger_engine_metrics.h) from
// every subsystem; the daemon publishes the record every second.
#pragma once

#include "engine/ledger_engine_metrics.h"

struct LedgerEngine;

// Zeroes the whole record, then, with an engine, fills it group by group in slot order. No engine: all zero.
void engine_get_metrics(LedgerEngine* engine, EngineMetrics* out);
