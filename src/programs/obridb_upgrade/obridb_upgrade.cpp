// obridb_upgrade: tells, for a stopped node's data directory, whether this build can open it in place or whether
// an older release could still read every file in it. The checks live in obridb_upgrade_parts.
#include <stdio.h>

int main() {
  fputs("usage: obridb_upgrade --data-dir DIR [options]\n", stderr);
  return 2;
}
