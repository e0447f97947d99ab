// Fuzzes the genesis file reader (ledger_genesis_read): the input is the whole genesis file of a data directory.
// Oracle: gates read from it, written back by ledger_genesis_write into another directory, read the same.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "engine/ledger_registry.h"
#include "harness_support.h"

namespace {

bool write_seeds(const std::string& dir) {
  bool ok = true;
  const uint32_t gates[] = {0, GENESIS_GATE_JOIN_FULL_SYNC, 0xFFFFFFFFu};
  for (uint32_t g : gates) {
    std::string scratch = fuzz::fresh_dir("seeds");
    ok &= ledger_genesis_write(scratch.c_str(), g) == 0;
    ok &= fuzz::save_seed(dir, "gates_" + std::to_string(g), fuzz::read_file(scratch + "/genesis"));
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = fuzz::fresh_dir("genesis");
  fuzz::write_file(dir + "/genesis", data, size);
  uint32_t gates = ledger_genesis_read(dir.c_str());
  if (gates == 0) return 0;
  std::string again = fuzz::fresh_dir("again");
  if (ledger_genesis_write(again.c_str(), gates) != 0) abort();
  if (ledger_genesis_read(again.c_str()) != gates) abort();
  return 0;
}
