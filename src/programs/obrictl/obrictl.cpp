// obrictl: the operator's command-line tool. Everything lives in obrictl_parts so the tests can call it in process.
#include "programs/obrictl/obrictl_cli.h"

int main(int argc, char** argv) { return obrictl::obrictl_main(argc, argv); }
