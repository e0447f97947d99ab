// State the three I/O service files share: the pacing interrupt generation and the newest-checkpoint scope depth,
// both kept in ledger_io_lifecycle.cpp. Private to src/planning/; everyone else goes through ledger_io_stats.h.
#pragma once

#include <stdint.h>

// Bumped by ledger_io_budget_interrupt; a sleeping pacer stops when it changes.
uint64_t ledger_io_interrupt_generation(void);
// The calling thread's newest-checkpoint scope depth.
uint32_t ledger_io_newest_scope_depth(void);
