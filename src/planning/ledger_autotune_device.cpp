// The block device under a directory (sysfs, udev data, mountinfo), the data/WAL layout, and the hardware
// fingerprint with its comparison and canonical byte form.
// Invariant: missing system files leave fields empty, never fail the caller; the byte form is fixed-size.
// Called by the daemon's autotune start and one-shot modes.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <initializer_list>

#include "planning/ledger_autotune.h"

namespace {

// Describes the disk beneath a directory by following the device number from stat into mountinfo,
// sysfs and the udev database. autotune_device fills one such description; autotune_layout
// compares two of them to decide whether WAL and data share a disk, and autotune_fingerprint
// combines two with the I/O mode, kernel and CPU. A fingerprint can then be moved into or out of a
// record, compared with a newer one, or encoded as bytes. Comparison stops at the end of each text
// but encoding copies whole arrays, so the structures are zeroed before they are filled.
void copy_text(char* out, size_t out_size, const char* text) {
  if (out_size == 0) return;
  snprintf(out, out_size, "%s", text != nullptr ? text : "");
}

// The first line of a small file, trailing newlines and blanks removed; false when it cannot be read.
bool read_first_line(const char* path, char* out, size_t out_size) {
  // Emptied first, so a file that cannot be read leaves empty text rather than the caller's old
  // content.
  out[0] = '\0';
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  char line[512];
  bool ok = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  if (!ok) return false;
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) n--;
  line[n] = '\0';
  copy_text(out, out_size, line);
  // A blank line also counts as success and gives empty text, so a caller that needs a value must
  // test the text as well.
  return true;
}

bool read_u32_file(const char* path, uint32_t* out) {
  char text[64];
  unsigned value = 0;
  // On failure *out is left alone, which lets the caller's default stand.
  if (!read_first_line(path, text, sizeof(text)) || sscanf(text, "%u", &value) != 1) return false;
  *out = value;
  return true;
}

const char* fs_name(uint64_t magic) {
  switch (magic) {
    case 0x58465342ULL: return "xfs";
    case 0x794C7630ULL: return "overlay";
    case 0x9123683EULL: return "btrfs";
    case 0x65735546ULL: return "fuse";
    // The ext2, ext3 and ext4 file systems share this magic number, so each of them is reported as
    // ext4.
    case 0xEF53ULL: return "ext4";
    case 0x01021994ULL: return "tmpfs";
    case 0x6969ULL: return "nfs";
    default: return "other";
  }
}

// The sixth field of the mountinfo line whose third field is "major:minor".
void mount_options(uint32_t major_no, uint32_t minor_no, char* out, size_t out_size) {
  out[0] = '\0';
  FILE* file = fopen("/proc/self/mountinfo", "re");
  if (file == nullptr) return;
  char want[32];
  snprintf(want, sizeof(want), "%u:%u", major_no, minor_no);
  char line[4096];
  while (fgets(line, sizeof(line), file) != nullptr) {
    char* save = nullptr;
    char* field[6] = {};
    char* token = strtok_r(line, " \n", &save);
    for (int i = 0; i < 6 && token != nullptr; i++) {
      field[i] = token;
      // Splitting stops at the sixth field. For "29 1 8:2 / /data rw,noatime shared:1" field[2] is
      // "8:2" and field[5] is "rw,noatime".
      token = i < 5 ? strtok_r(nullptr, " \n", &save) : nullptr;
    }
    // Fields are filled in order, so a sixth field proves that the third is set. The first
    // matching line wins when a device is mounted in several places.
    if (field[5] != nullptr && strcmp(field[2], want) == 0) {
      copy_text(out, out_size, field[5]);
      break;
    }
  }
  fclose(file);
}

// The value of a "E:KEY=" line of a udev database file.
bool udev_value(const char* path, const char* key, char* out, size_t out_size) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  char line[1024];
  size_t key_len = strlen(key);
  bool found = false;
  while (fgets(line, sizeof(line), file) != nullptr) {
    // The key carries its "E:" prefix and "=", so a search for "E:ID_SERIAL=" does not stop at an
    // "E:ID_SERIAL_SHORT=" line.
    if (strncmp(line, key, key_len) != 0) continue;
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    // An empty value is passed over, so the function returns false unless a later line has one,
    // and the caller goes on to its next source.
    if (line[key_len] == '\0') continue;
    copy_text(out, out_size, line + key_len);
    found = true;
    break;
  }
  fclose(file);
  return found;
}

void append_change(char* list, size_t list_size, size_t* used, const char* item, int* changed) {
  *changed = 1;
  // The change is already flagged at this point, so a caller that passes no list still learns that
  // something differs.
  if (list == nullptr || list_size == 0) return;
  int n = snprintf(list + *used, list_size - *used, "%s%s", *used == 0 ? "" : ", ", item);
  // snprintf returns the length it wanted, so used is capped at the terminator. With a 16-byte
  // list holding "wal.model" (9), adding ", wal.serial" (12) wants 21 and used becomes 15; later
  // items then have room for the terminator only.
  if (n > 0) *used = *used + (size_t)n < list_size ? *used + (size_t)n : list_size - 1;
}

void compare_device(const char* name, const AutotuneDevice& a, const AutotuneDevice& b, char* list,
                    size_t list_size, size_t* used, int* changed) {
  char item[48];
  auto note = [&](const char* field) {
    snprintf(item, sizeof(item), "%s.%s", name, field);
    append_change(list, list_size, used, item, changed);
  };
  // The path, serial_src, device and disk numbers, tmpfs and overlay are not compared, so a disk
  // that merely returns under another major:minor is no change.
  if (strcmp(a.model, b.model) != 0) note("model");
  if (strcmp(a.serial, b.serial) != 0) note("serial");
  if (strcmp(a.fs_type, b.fs_type) != 0) note("fs_type");
  if (strcmp(a.mount_opts, b.mount_opts) != 0) note("mount_opts");
  if (a.rotational != b.rotational) note("rotational");
  if (a.logical_block != b.logical_block) note("logical_block");
  if (a.size_bytes != b.size_bytes) note("size_bytes");
}

// Either a model or a serial is enough to count as known; only a device with neither is unknown.
bool identity_unknown(const AutotuneDevice& d) { return d.model[0] == '\0' && d.serial[0] == '\0'; }

// Little-endian field codec for the fingerprint's byte form.
struct ByteOut {
  uint8_t* p;
  // Next write position. Nothing checks it against the buffer's end; the size assertions below are
  // what keep the writes in bounds.
  size_t at = 0;
  void bytes(const char* s, size_t n) {
    // Copies the full array width, including the bytes after the terminator, so that each field
    // keeps a fixed offset.
    memcpy(p + at, s, n);
    at += n;
  }
  void u32(uint32_t v) {
    // Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12 00 00.
    for (int i = 0; i < 4; i++) p[at++] = (uint8_t)(v >> (8 * i));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) p[at++] = (uint8_t)(v >> (8 * i));
  }
  void device(const AutotuneDevice& d) {
    // The order of these calls is the byte format. Moving, adding or resizing a field changes the
    // encoding and therefore any checksum computed over it.
    bytes(d.path, sizeof(d.path));
    bytes(d.fs_type, sizeof(d.fs_type));
    bytes(d.mount_opts, sizeof(d.mount_opts));
    bytes(d.model, sizeof(d.model));
    bytes(d.serial, sizeof(d.serial));
    bytes(d.serial_src, sizeof(d.serial_src));
    u32(d.rotational);
    u32(d.logical_block);
    u64(d.size_bytes);
    u32(d.dev_major);
    u32(d.dev_minor);
    u32(d.disk_major);
    u32(d.disk_minor);
    u32(d.tmpfs);
    u32(d.overlay);
  }
};
constexpr size_t AUTOTUNE_DEVICE_BYTES = 256 + 32 + 160 + 64 + 96 + 8 + 4 + 4 + 8 + 4 * 4 + 4 + 4;
static_assert(AUTOTUNE_DEVICE_BYTES == 656);
// Two devices of 656 bytes plus 16, 96 and 128 make 1552. A text field that changes size has to be
// carried into these sums, or the encoder's output no longer matches its buffer.
static_assert(2 * AUTOTUNE_DEVICE_BYTES + 16 + 96 + 128 == AUTOTUNE_FINGERPRINT_BYTES);

}  // namespace

// Returns -1 only for a null directory or a failed stat; whatever else cannot be read leaves its
// field at the default and the result is still 0.
int autotune_device(const char* dir, AutotuneDevice* out) {
  memset(out, 0, sizeof(*out));
  copy_text(out->path, sizeof(out->path), dir);
  // Set to unknown before any lookup, since the zero left by memset would claim a non-rotating
  // disk.
  out->rotational = 2;
  struct stat st {};
  if (dir == nullptr || stat(dir, &st) != 0) return -1;
  out->dev_major = major(st.st_dev);
  out->dev_minor = minor(st.st_dev);
  struct statfs sfs {};
  if (statfs(dir, &sfs) == 0) {
    // f_type can be a signed type, and a magic with its top bit set, such as 0x9123683E, could be
    // sign-extended; keeping the low 32 bits lets the switch match it.
    uint64_t magic = (uint64_t)(unsigned long)sfs.f_type & 0xFFFFFFFFULL;
    copy_text(out->fs_type, sizeof(out->fs_type), fs_name(magic));
    // This is the size of the file system, not of the disk, so growing the file system shows up as
    // a size_bytes change.
    out->size_bytes = (uint64_t)sfs.f_blocks * (uint64_t)sfs.f_bsize;
    out->tmpfs = strcmp(out->fs_type, "tmpfs") == 0 ? 1 : 0;
    out->overlay = strcmp(out->fs_type, "overlay") == 0 ? 1 : 0;
  }
  mount_options(out->dev_major, out->dev_minor, out->mount_opts, sizeof(out->mount_opts));
  // Major 0 means the file system has no block device number of its own, as with tmpfs, so there
  // is no sysfs entry to follow. The disk numbers stay 0 and rotational stays unknown.
  if (out->dev_major == 0) return 0;
  out->disk_major = out->dev_major;
  out->disk_minor = out->dev_minor;
  char path[256];
  snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/partition", out->dev_major, out->dev_minor);
  // Only a partition has this file, and its parent directory in sysfs is the whole disk. For 8:2
  // the parent's dev file reads "8:0", so the disk becomes 8:0; if that cannot be read, the
  // partition's own numbers are kept.
  if (access(path, F_OK) == 0) {
    char text[64];
    snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/../dev", out->dev_major, out->dev_minor);
    unsigned a = 0, b = 0;
    if (read_first_line(path, text, sizeof(text)) && sscanf(text, "%u:%u", &a, &b) == 2) {
      out->disk_major = a;
      out->disk_minor = b;
    }
  }
  char disk[64];
  snprintf(disk, sizeof(disk), "/sys/dev/block/%u:%u", out->disk_major, out->disk_minor);
  uint32_t value = 0;
  snprintf(path, sizeof(path), "%s/queue/rotational", disk);
  if (read_u32_file(path, &value)) out->rotational = value;
  snprintf(path, sizeof(path), "%s/queue/logical_block_size", disk);
  if (read_u32_file(path, &value)) out->logical_block = value;
  snprintf(path, sizeof(path), "%s/device/model", disk);
  read_first_line(path, out->model, sizeof(out->model));
  snprintf(path, sizeof(path), "/run/udev/data/b%u:%u", out->disk_major, out->disk_minor);
  // The short serial is preferred, and the longer form is tried only when it is absent or empty.
  if (udev_value(path, "E:ID_SERIAL_SHORT=", out->serial, sizeof(out->serial)) ||
      udev_value(path, "E:ID_SERIAL=", out->serial, sizeof(out->serial))) {
    copy_text(out->serial_src, sizeof(out->serial_src), "udev");
    return 0;
  }
  for (const char* name : {"device/serial", "device/wwid", "serial"}) {
    snprintf(path, sizeof(path), "%s/%s", disk, name);
    if (read_first_line(path, out->serial, sizeof(out->serial)) && out->serial[0] != '\0') {
      copy_text(out->serial_src, sizeof(out->serial_src), "sysfs");
      return 0;
    }
  }
  out->serial[0] = '\0';
  return 0;
}

int32_t autotune_layout(const char* wal_dir, const char* data_dir, AutotuneDevice* wal_out, AutotuneDevice* data_out) {
  AutotuneDevice wal_local, data_local;
  AutotuneDevice* w = wal_out != nullptr ? wal_out : &wal_local;
  AutotuneDevice* d = data_out != nullptr ? data_out : &data_local;
  // Both devices are looked up before either result is tested, so both outputs are filled in as
  // far as possible even when one directory fails.
  int wal_ok = autotune_device(wal_dir, w);
  int data_ok = autotune_device(data_dir, d);
  if (wal_ok != 0 || data_ok != 0 || w->overlay != 0 || d->overlay != 0) return AUTOTUNE_LAYOUT_UNDETERMINED;
  // Tested before the major 0 check so that two directories on one tmpfs, say both 0:45, are
  // shared; 0:45 against 8:2 falls through to undetermined.
  if (w->dev_major == d->dev_major && w->dev_minor == d->dev_minor) return AUTOTUNE_LAYOUT_SHARED;
  if (w->dev_major == 0 || d->dev_major == 0) return AUTOTUNE_LAYOUT_UNDETERMINED;
  // Catches two partitions of one disk: 8:1 and 8:2 differ as devices, but both resolve to disk
  // 8:0.
  if (w->disk_major == d->disk_major && w->disk_minor == d->disk_minor) return AUTOTUNE_LAYOUT_SHARED;
  return AUTOTUNE_LAYOUT_SEPARATE;
}

const char* autotune_layout_name(int32_t layout) {
  switch (layout) {
    case AUTOTUNE_LAYOUT_SHARED: return "shared";
    case AUTOTUNE_LAYOUT_SEPARATE: return "separate";
    default: return "undetermined";
  }
}

void autotune_fingerprint(const char* wal_dir, const char* data_dir, const char* wal_io_mode,
                          AutotuneFingerprint* out) {
  memset(out, 0, sizeof(*out));
  // The results are ignored on purpose: a directory that cannot be examined leaves its model and
  // serial empty, which autotune_fingerprint_unverifiable reports.
  autotune_device(wal_dir, &out->wal);
  autotune_device(data_dir, &out->data);
  // A null or empty mode is stored as "off", so an unset mode and an explicit "off" compare as
  // equal.
  copy_text(out->wal_io_mode, sizeof(out->wal_io_mode),
            wal_io_mode != nullptr && wal_io_mode[0] != '\0' ? wal_io_mode : "off");
  struct utsname names {};
  // The precisions make the text fit exactly: 40 + 1 + 54 characters and the terminator are 96
  // bytes.
  if (uname(&names) == 0) snprintf(out->kernel, sizeof(out->kernel), "%.40s %.54s", names.sysname, names.release);
  FILE* file = fopen("/proc/cpuinfo", "re");
  if (file != nullptr) {
    char line[512];
    while (fgets(line, sizeof(line), file) != nullptr) {
      // ARM kernels commonly give "CPU part" instead of a model name; whichever line comes first
      // is used.
      if (strncmp(line, "model name", 10) != 0 && strncmp(line, "CPU part", 8) != 0) continue;
      const char* colon = strchr(line, ':');
      if (colon == nullptr) continue;
      colon++;
      while (*colon == ' ' || *colon == '\t') colon++;
      size_t n = strlen(colon);
      while (n > 0 && (colon[n - 1] == '\n' || colon[n - 1] == ' ')) n--;
      snprintf(out->cpu_model, sizeof(out->cpu_model), "%.*s", (int)n, colon);
      break;
    }
    fclose(file);
  }
}

int autotune_fingerprint_changed(const AutotuneFingerprint* old_fp, const AutotuneFingerprint* now, char* list,
                                 size_t list_size) {
  if (list != nullptr && list_size != 0) list[0] = '\0';
  size_t used = 0;
  int changed = 0;
  compare_device("wal", old_fp->wal, now->wal, list, list_size, &used, &changed);
  compare_device("data", old_fp->data, now->data, list, list_size, &used, &changed);
  // The kernel and cpu_model texts are carried in the fingerprint but not compared, so a kernel
  // upgrade alone does not report a change.
  if (strcmp(old_fp->wal_io_mode, now->wal_io_mode) != 0)
    append_change(list, list_size, &used, "wal_io_mode", &changed);
  return changed;
}

int autotune_fingerprint_unverifiable(const AutotuneFingerprint* fp) {
  // One unidentified device is enough, because two empty identities compare as equal without
  // showing that the disk is the same.
  return identity_unknown(fp->wal) || identity_unknown(fp->data) ? 1 : 0;
}

void autotune_record_fingerprint(const AutotuneRecord* record, AutotuneFingerprint* out) {
  memset(out, 0, sizeof(*out));
  out->wal = record->wal;
  out->data = record->data;
  // Whole arrays are copied, not just the text, so a fingerprint put into a record and taken out
  // again encodes to the same bytes.
  memcpy(out->wal_io_mode, record->wal_io_mode, sizeof(out->wal_io_mode));
  memcpy(out->kernel, record->kernel, sizeof(out->kernel));
  memcpy(out->cpu_model, record->cpu_model, sizeof(out->cpu_model));
}

void autotune_record_set_fingerprint(AutotuneRecord* record, const AutotuneFingerprint* fp) {
  record->wal = fp->wal;
  record->data = fp->data;
  memcpy(record->wal_io_mode, fp->wal_io_mode, sizeof(record->wal_io_mode));
  memcpy(record->kernel, fp->kernel, sizeof(record->kernel));
  memcpy(record->cpu_model, fp->cpu_model, sizeof(record->cpu_model));
}

void autotune_fingerprint_encode(const AutotuneFingerprint* fp, uint8_t out[AUTOTUNE_FINGERPRINT_BYTES]) {
  // The position advances to 656, 1312, 1328, 1424 and finally 1552, which fills the buffer
  // exactly.
  ByteOut b{out};
  b.device(fp->wal);
  b.device(fp->data);
  b.bytes(fp->wal_io_mode, sizeof(fp->wal_io_mode));
  b.bytes(fp->kernel, sizeof(fp->kernel));
  b.bytes(fp->cpu_model, sizeof(fp->cpu_model));
}
