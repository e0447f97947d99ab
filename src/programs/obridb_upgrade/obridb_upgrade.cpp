// obridb_upgrade: tells, for a stopped node's data directory, whether this build can open it in place or whether
// an older release could still read every file in it. The checks live in obridb_upgrade_parts.
#include "programs/obridb_upgrade/upgrade_cli.h"

int main(int argc, char** argv) { return obridb_upgrade::upgrade_main(argc, argv); }
