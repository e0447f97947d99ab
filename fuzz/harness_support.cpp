// The fuzz harnesses' shared helpers: scratch directory, files, the multi-file container, quiet logs, seed mode.
#include "harness_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace fuzz {

namespace {

// Empty means that no directory has been created yet; scratch_dir and remove_scratch both test for
// that.
std::string g_scratch;
bool g_scratch_on_disk = false;
constexpr uint64_t SCRATCH_TMPFS_MIN_BYTES = 4ull << 30;

// Runs from atexit on a normal exit, and directly from seed_mode, whose _exit skips such handlers.
void remove_scratch() {
  if (!g_scratch.empty()) remove_tree(g_scratch);
}

}  // namespace

// Creates the directory on the first call and returns the same one afterwards. The base is /tmp,
// then a nonempty TMPDIR, then /dev/shm if it is writable and has 4 GiB free.
const std::string& scratch_dir() {
  if (g_scratch.empty()) {
    // tmpfs makes the parsers' syncs free, but a small one (containers often mount 64 MiB) would turn the
    // stores' preallocations into refusals the harness never meant to test.
    struct statvfs vfs;
    std::string base = "/tmp";
    if (const char* tmp = getenv("TMPDIR"); tmp != nullptr && tmp[0] != 0) base = tmp;
    if (!g_scratch_on_disk && statvfs("/dev/shm", &vfs) == 0 && access("/dev/shm", W_OK) == 0 &&
        uint64_t(vfs.f_bavail) * vfs.f_frsize >= SCRATCH_TMPFS_MIN_BYTES) {
      base = "/dev/shm";
    }
    std::string templ = base + "/obridb-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) {
      perror("fuzz: mkdtemp");
      abort();
    }
    g_scratch = buf.data();
    atexit(remove_scratch);
  }
  return g_scratch;
}

// Has an effect only before the first scratch_dir call, because the base is chosen once.
void scratch_on_disk() { g_scratch_on_disk = true; }

// Empties an existing directory of that name. A creation error is dropped, so it shows only when a
// file in the path is used.
std::string fresh_dir(const char* name) {
  std::string path = scratch_dir() + "/" + name;
  remove_tree(path);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  // fclose comes first so that the file is closed even after a short write; it can also report a
  // failed flush.
  return fclose(f) == 0 && ok;
}

std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  // A missing file and an empty one both give an empty string, which is why read_parts checks
  // existence itself.
  if (f == nullptr) return std::string();
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

// Each part is a slot byte, a little-endian 32-bit length and the bytes. With slot_count 3, the
// input 04 02 00 00 00 41 42 puts "AB" in slot 4 % 3 = 1. A repeated slot replaces the earlier
// part, and a tail under 5 bytes is ignored.
std::vector<ContainerPart> container_split(const uint8_t* data, size_t size, uint32_t slot_count) {
  std::vector<ContainerPart> parts(slot_count);
  size_t at = 0;
  while (slot_count > 0 && at + 5 <= size) {
    uint32_t slot = data[at] % slot_count;
    uint32_t length = uint32_t(data[at + 1]) | uint32_t(data[at + 2]) << 8 | uint32_t(data[at + 3]) << 16 |
                      uint32_t(data[at + 4]) << 24;
    at += 5;
    // A length past the end takes what is left, so a mutated length still yields a part.
    size_t take = length < size - at ? length : size - at;
    parts[slot].present = true;
    parts[slot].bytes.assign(data + at, data + at + take);
    at += take;
  }
  return parts;
}

// The inverse of container_split for slots below 256, as the slot is one byte. A length of 300 is
// written as 2C 01 00 00.
std::string container_pack(const std::vector<ContainerPart>& parts) {
  std::string out;
  for (size_t slot = 0; slot < parts.size(); slot++) {
    if (!parts[slot].present) continue;
    uint32_t length = uint32_t(parts[slot].bytes.size());
    out.push_back(char(slot));
    for (int i = 0; i < 4; i++)
      out.push_back(char((length >> (8 * i)) & 0xff));
    out.append(reinterpret_cast<const char*>(parts[slot].bytes.data()), parts[slot].bytes.size());
  }
  return out;
}

ContainerPart part_of(const std::string& bytes) {
  ContainerPart part;
  part.present = true;
  part.bytes.assign(bytes.begin(), bytes.end());
  return part;
}

std::vector<ContainerPart> read_parts(const std::string& dir, const char* const* names, uint32_t name_count,
                                      uint32_t slot_count) {
  std::vector<ContainerPart> parts(slot_count);
  for (uint32_t slot = 0; slot < name_count && slot < slot_count; slot++) {
    std::string path = dir + "/" + names[slot];
    if (access(path.c_str(), F_OK) == 0) parts[slot] = part_of(read_file(path));
  }
  return parts;
}

void write_parts(const std::string& dir, const std::vector<ContainerPart>& parts, const char* const* names,
                 uint32_t name_count) {
  // An absent part leaves any existing file of that name in place.
  for (uint32_t slot = 0; slot < name_count && slot < parts.size(); slot++) {
    if (parts[slot].present) write_file(dir + "/" + names[slot], parts[slot].bytes.data(), parts[slot].bytes.size());
  }
}

void quiet_logs() { ledger_log_configure(LOG_LEVEL_OFF, 0); }

void seed_mode(SeedWriter writer) {
  const char* dir = getenv("OBRIDB_FUZZ_WRITE_SEEDS");
  if (dir == nullptr || dir[0] == 0) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  bool ok = writer(dir);
  // _exit flushes no stdio buffers and runs no atexit handlers, so both jobs are done by hand
  // here.
  fflush(nullptr);
  remove_scratch();
  _exit(ok ? 0 : 1);
}

bool save_seed(const std::string& dir, const std::string& name, const uint8_t* data, size_t size) {
  return write_file(dir + "/" + name, data, size);
}

bool save_seed(const std::string& dir, const std::string& name, const std::string& bytes) {
  return write_file(dir + "/" + name, bytes);
}

void put_crc_zeroed(uint8_t* b, size_t n, size_t crc_at) {
  // The checksum covers its own field as zeros, so the old value must be cleared first.
  put_u32le(b + crc_at, 0);
  put_u32le(b + crc_at, wal_crc32(b, n));
}

std::string as_text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// "a", zero, "b" gives two parts, and empty input gives one empty part. Once max_parts is reached,
// the rest is dropped.
std::vector<std::string> split_nul(const uint8_t* data, size_t size, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= size && parts.size() < max_parts; i++) {
    if (i == size || data[i] == 0) {
      parts.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace fuzz
