// Private to ledger_sha3.cpp and its tests: the builds of the Keccak-f[1600] permutation behind SHA3-256.
// Invariant: all map every state to the same state; ledger_sha3.cpp picks one once, by what the processor has.
// Callers: ledger_sha3.cpp; tests/foundation, which check the paths against each other.
#pragma once

#include <stdint.h>

// Portable x86-64 (or any) build.
void keccak_f1600_portable(uint64_t lanes[25]);
// BMI1/BMI2 build; call only where keccak_bmi_usable() (elsewhere it is the portable build).
void keccak_f1600_bmi(uint64_t lanes[25]);
bool keccak_bmi_usable();
// Four states at once with AVX2; call only where keccak_avx2_usable() (elsewhere it permutes them one by one).
void keccak_f1600_x4_avx2(uint64_t states[4][25]);
bool keccak_avx2_usable();
