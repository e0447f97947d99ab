// State that folders above the engine keep per engine hangs off the record as pointers; the owning folder
// allocates it at open and registers how to free it here, so the record frees it without knowing its type.
#pragma once

#include <new>

struct LedgerEngine;

// Frees what one owner attached and nulls its pointers; must be safe on an engine it never attached.
using EngineDetachFn = void (*)(LedgerEngine* engine);

constexpr int ENGINE_ATTACH_MAX = 4;

struct EngineAttachments {
  EngineDetachFn detach[ENGINE_ATTACH_MAX] = {};
  int count = 0;
};

// Records `fn` to run when the engine is destroyed (or reset by a second open); registering the same function
// twice keeps one entry. 0, or -1 when the table is full.
int engine_attach_register(LedgerEngine* engine, EngineDetachFn fn);

// Runs the recorded detaches in reverse order and empties the table; a second call does nothing.
void engine_detach_all(LedgerEngine* engine);

// For the owners' attach and detach: allocates *slot zeroed unless it is already there (false when out of memory),
// and frees it back to null.
template <typename T>
bool engine_attach_new(T*& slot) {
  if (slot == nullptr) slot = new (std::nothrow) T();
  return slot != nullptr;
}
template <typename T>
void engine_detach_delete(T*& slot) {
  delete slot;
  slot = nullptr;
}
