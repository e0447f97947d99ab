// obridb_verify_store: the offline store verifier. Everything lives in obridb_verify_store_parts so the tests can
// run its steps in process.
#include "programs/obridb_verify_store/verify_store.h"

int main(int argc, char** argv) { return obridb_verify_store::obridb_verify_store_main(argc, argv); }
