// What every fuzz harness shares: a private scratch directory on tmpfs (files written there cost no disk sync),
// file helpers, the container that packs several files into one input, quiet logs, and the seed mode, in which a
// harness writes its seed corpus with the project's own writers instead of fuzzing.
// Invariant: a harness touches nothing outside its scratch directory and leaves no state from one input to the
// next. Used by every fuzz/fuzz_*.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz {

// This process's scratch directory (created on first use under /dev/shm when it has 4 GiB free, else $TMPDIR or
// /tmp; removed at exit).
const std::string& scratch_dir();
// A fresh, empty directory scratch_dir()/name (whatever was there is removed first).
std::string fresh_dir(const char* name);
// Puts the scratch directory under $TMPDIR or /tmp even when /dev/shm is large: tmpfs backs a preallocation with
// zeroed memory, so a parser that preallocates large files runs an order of magnitude slower there. Call from
// LLVMFuzzerInitialize, before the first scratch_dir().
void scratch_on_disk();
void remove_tree(const std::string& path);
bool write_file(const std::string& path, const uint8_t* data, size_t size);
inline bool write_file(const std::string& path, const std::string& bytes) {
  return write_file(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
std::string read_file(const std::string& path);  // empty when it cannot be read

// Several files in one input: records of [slot u8][length u32 little-endian][bytes]. A truncated last record
// keeps what is there. Slots are taken modulo slot_count; a later record for a slot replaces the earlier one.
struct ContainerPart {
  bool present = false;
  std::vector<uint8_t> bytes;
};
std::vector<ContainerPart> container_split(const uint8_t* data, size_t size, uint32_t slot_count);
// The inverse, for seed writers: parts[i] (when present) as slot i.
std::string container_pack(const std::vector<ContainerPart>& parts);
ContainerPart part_of(const std::string& bytes);
// The files dir/names[slot] that exist, as parts of a container of slot_count slots (for seed writers).
std::vector<ContainerPart> read_parts(const std::string& dir, const char* const* names, uint32_t name_count,
                                      uint32_t slot_count);
// Writes each present part whose slot has a name as dir/names[slot].
void write_parts(const std::string& dir, const std::vector<ContainerPart>& parts, const char* const* names,
                 uint32_t name_count);

// Turns the process logger off: refusals log FATAL and ERROR lines by design, and printing them costs time.
void quiet_logs();

// Seed mode: when OBRIDB_FUZZ_WRITE_SEEDS names a directory, writer(dir) writes the seed corpus into it and the
// process exits 0 (exit 1 when writer returns false). Call from LLVMFuzzerInitialize.
typedef bool (*SeedWriter)(const std::string& dir);
void seed_mode(SeedWriter writer);
// One seed file dir/name.
bool save_seed(const std::string& dir, const std::string& name, const std::string& bytes);
bool save_seed(const std::string& dir, const std::string& name, const uint8_t* data, size_t size);

// The re-seal step most formats share: the CRC-32 of b[0, n) with its own 4-byte field at crc_at taken as zero,
// stored in that field.
void put_crc_zeroed(uint8_t* b, size_t n, size_t crc_at);

// A copy of the input with a terminating NUL, for text parsers.
std::string as_text(const uint8_t* data, size_t size);
// The input split at NUL bytes into at most max_parts texts.
std::vector<std::string> split_nul(const uint8_t* data, size_t size, size_t max_parts);

}  // namespace fuzz
