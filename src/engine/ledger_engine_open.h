// What the floors below node read of the engine open: the flag on a thread that opens a checkpoint mirror engine.
// The open itself (ledger_init, ledger_attach_state) is node's (node/ledger_engine_open.h).
#pragma once

// Set on a thread that opens the checkpoint mirror engine: the open skips the config warnings and builds no
// uncommitted-effect tables.
extern thread_local int g_ledger_init_checkpoint_mirror;
