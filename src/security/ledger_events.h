// The event log: one JSON object per line in events.log (wall-clock time, node id, category, name, message and
// typed fields) for machines to follow the node's start, stop and role changes.
// Invariant: every line is written whole by one write under the write lock, or not at all; emitting never fails
// the caller. Callers: engine start (open, "started"), shutdown ("stopping", close) and the role monitor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_log.h"

struct LedgerEngine;
struct EventsState;

constexpr size_t EVENTS_MESSAGE_MAX = 511;  // longer messages are cut
constexpr size_t EVENTS_LINE_MAX = 2047;    // a longer line, newline included, is dropped
constexpr size_t EVENTS_PATH_MAX = 639;
constexpr const char* EVENTS_FILE_NAME = "events.log";

// 0 with the log open in directory (empty: <data_dir>/events) and attached to engine, or -1 with a reason in err.
int ledger_events_open(LedgerEngine* engine, const char* directory, char* err, size_t err_size);
// Appends one event; nothing when engine has no open event log. A missing category or name is written empty, a
// missing format gives an empty message.
void ledger_events_emit(LedgerEngine* engine, const char* category, const char* name, const LogField* fields,
                        size_t field_count, const char* format, ...) __attribute__((format(printf, 6, 7)));
// Syncs and closes the file and detaches the state; nothing when the log is not open.
void ledger_events_close(LedgerEngine* engine);
