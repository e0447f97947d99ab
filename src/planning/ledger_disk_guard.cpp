// Free-space guards and process memory figures (see ledger_disk_guard.h).
#include "planning/ledger_disk_guard.h"

#include <malloc.h>
#include <stdio.h>
#include <string.h>

void ledger_disk_guard_sample(DiskGuard* guard, DiskGuardSample* out) {
  (void)guard;
  if (out != nullptr) *out = DiskGuardSample{};
}

void ledger_disk_guard_note_burst(DiskGuard* guard, const DiskGuardSample* start, const DiskGuardSample* end) {
  (void)guard;
  (void)start;
  (void)end;
}

void ledger_disk_guard_poll(DiskGuard* guard, int force) {
  (void)guard;
  (void)force;
}

int ledger_disk_guard_tightest(DiskGuard* guard, DiskGuardTightest* out) {
  (void)guard;
  if (out != nullptr) *out = DiskGuardTightest{};
  return 0;
}

uint64_t ledger_process_anon_bytes(void) {
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "RssAnon:", 8) == 0) {
      if (sscanf(line + 8, "%llu", &kib) != 1) kib = 0;
      break;
    }
  }
  fclose(f);
  return uint64_t(kib) * 1024;
}

uint64_t ledger_process_heap_free_bytes(void) {
  struct mallinfo2 m = mallinfo2();
  return uint64_t(m.fordblks);
}
