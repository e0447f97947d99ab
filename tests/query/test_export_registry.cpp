// The export-position registry's files: round trips of versions 7 and 8, every readable older version, corrupt
// images that must block rather than reset, the readto overlay merge, registry-full, and a crash at each sync of
// a persist (the file is then the old or the new registry, never torn).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "export_registry_test_support.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"

using exporttest::RetentionEngine;

namespace {

// Reads the whole file as raw bytes. A file that can't be opened gives an empty vector and no
// error, so a missing registry file shows up in the callers as a failed size or content
// comparison.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Registers a pin and returns its slot. The expected 0 also means the registry reached the disk:
// tests below read the file straight after an add, with no persist of their own.
int add(RetentionEngine& r, uint64_t id, uint64_t first_seen, uint32_t flags = 0) {
  int slot = -1;
  EXPECT_EQ(hr_pin_find_or_add_locked(r.e(), id, 5000, first_seen, flags, &slot), 0);
  return slot;
}

TEST(ExportRegistryFile, RoundTripWritesVersion7ThenVersion8) {
  RetentionEngine r;
  ASSERT_EQ(hr_pins_persist_locked(r.e()), 0);
  EXPECT_EQ(read_file(r.pins_path()).size(), EXPORT_PINS_V7_SIZE);  // an empty registry is version 7

  add(r, 0x11, 1001);
  add(r, 0x22, 0, EXPORT_PIN_UNSEEN);
  // pin() gives a reference into the live registry, so these edits stay in memory until the
  // explicit persist below writes them.
  ExportPinEntry& e = r.pin(0x11);
  e.credit = 900;
  e.owner_hash = 0xABCDEF;
  e.group_id = 0x77;
  e.member_index = 2;
  e.member_count = 3;
  r.reg().groups[0] = ExportGroupEntry{0x77, 3, 1, {}, 0x55, EXPORT_GROUP_LATCHED, 9};
  r.reg().group_count = 1;
  r.reg().waived_through = 444;
  ASSERT_EQ(hr_pins_persist_locked(r.e()), 0);
  std::vector<uint8_t> v7 = read_file(r.pins_path());
  // Fatal on mismatch, because the version is read at a fixed offset next and an empty vector
  // would be read out of bounds.
  ASSERT_EQ(v7.size(), EXPORT_PINS_V7_SIZE);
  EXPECT_EQ(get_u32le(v7.data() + 4), 7u);

  // A single forget record is enough to move the file from the version 7 size to the version 8
  // size; the pins and the group alone did not.
  r.reg().forget[r.slot_of(0x22)] = ExportForgetRecord{321, 77, EXPORT_FORGET_DROPPED, 0};
  ASSERT_EQ(hr_pins_persist_locked(r.e()), 0);
  ASSERT_EQ(read_file(r.pins_path()).size(), EXPORT_PINS_V8_SIZE);

  r.reopen();
  ASSERT_FALSE(r.reg().corrupt);
  ASSERT_EQ(r.reg().count, 2u);
  EXPECT_EQ(r.pin(0x11).credit, 900u);
  EXPECT_EQ(r.pin(0x11).first_seen, 1001u);
  // Not set by the test: registration derives it as first_seen - 1, here 1001 - 1.
  EXPECT_EQ(r.pin(0x11).served_through, 1000u);
  EXPECT_EQ(r.pin(0x11).owner_hash, 0xABCDEFu);
  EXPECT_EQ(r.pin(0x11).member_index, 2u);
  EXPECT_EQ(r.pin(0x22).flags, EXPORT_PIN_UNSEEN);
  // Stamps follow registration order, so the second pin added holds 2, which is also the
  // high-water mark.
  EXPECT_EQ(r.pin(0x22).registration_stamp, 2u);
  EXPECT_EQ(r.reg().stamp_high_water, 2u);
  EXPECT_EQ(r.reg().waived_through, 444u);
  ASSERT_EQ(r.reg().group_count, 1u);
  EXPECT_EQ(r.reg().groups[0].owner_hash, 0x55u);
  EXPECT_EQ(r.reg().groups[0].plan_epoch, 9u);
  EXPECT_EQ(r.reg().forget[r.slot_of(0x22)].forget_point, 321u);
  EXPECT_EQ(r.reg().forget[r.slot_of(0x22)].state, EXPORT_FORGET_DROPPED);
  EXPECT_FALSE(r.reg().dirty);
}

// Versions 1..6 are read with their entry sizes, checked by CRC, and rewritten as version 7 at boot.
TEST(ExportRegistryFile, EveryOlderVersionLoadsAndUpgrades) {
  // waived_at is the offset of the waived-through field, or 0 for versions that have none.
  struct Case {
    uint32_t version, entry_size, size, waived_at;
  };
  // Each size is a 16-byte header, 16 entries, the waived-through field if present, and 8 bytes
  // holding the CRC. Version 1: 16 + 16 * 24 + 8 = 408. Version 5: 16 + 16 * 72 = 1168 for the
  // waived field, + 8 + 8 = 1184.
  const Case cases[] = {{1, 24, 408, 0}, {2, 40, 664, 0},     {3, 48, 792, 0},
                        {4, 56, 920, 0}, {5, 72, 1184, 1168}, {6, 112, 1824, 1808}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    RetentionEngine r;
    std::vector<uint8_t> img(c.size, 0);
    put_u32le(img.data(), EXPORT_PINS_MAGIC);
    put_u32le(img.data() + 4, c.version);
    put_u32le(img.data() + 8, 2);
    for (uint32_t i = 0; i < 2; ++i) {
      // One full entry serves all the versions, since each older layout is a prefix of it. Version
      // 1 copies 24 bytes and stops after the renewed time; version 4 copies 56 and stops after
      // the stamp; version 6 copies 112, up to and including the generation.
      uint8_t full[128] = {};
      put_u64le(full, 0x100 + i);   // pipeline id
      put_u64le(full + 8, 700);     // credit (a fetch cursor in version 1)
      put_u64le(full + 16, 12345);  // renewed
      put_u64le(full + 24, 222);    // acked
      put_u32le(full + 32, 0x04);   // flags
      put_u64le(full + 48, 5 + i);  // registration stamp
      put_u64le(full + 56, 600);    // first seen
      put_u64le(full + 64, 650);    // served through
      put_u64le(full + 104, 3);     // generation
      memcpy(img.data() + 16 + i * c.entry_size, full, c.entry_size);
    }
    if (c.waived_at != 0) put_u64le(img.data() + c.waived_at, 99);
    // The CRC covers everything before itself: the first 400 bytes in version 1, the first 1816 in
    // version 6.
    uint32_t crc_at = c.waived_at != 0 ? c.waived_at + 8 : 16 + 16 * c.entry_size;
    put_u32le(img.data() + crc_at, wal_crc32(img.data(), crc_at));
    write_file(r.pins_path(), img);
    r.reopen();
    ASSERT_FALSE(r.reg().corrupt);
    ASSERT_EQ(r.reg().count, 2u);
    // Checks the second entry, which a loader using the wrong entry size would look for at the
    // wrong offset.
    const ExportPinEntry& e = r.pin(0x101);
    EXPECT_EQ(e.renewed_ms, 12345u);
    // Version 1 kept a fetch cursor at this offset, so its 700 must not come back as credit, and
    // its entry ends before the acked time.
    EXPECT_EQ(e.credit, c.version == 1 ? 0u : 700u);
    EXPECT_EQ(e.acked_ms, c.version == 1 ? 0u : 222u);
    // A version 4 entry has no first-seen or served-through fields; the loader must report the
    // latter as unknown and not as a real position.
    if (c.version == 4) {
      EXPECT_EQ(e.first_seen, 0u);
      EXPECT_EQ(e.served_through, EXPORT_SERVED_UNKNOWN);
    } else if (c.version >= 5) {
      EXPECT_EQ(e.first_seen, 600u);
      EXPECT_EQ(e.served_through, 650u);
    }
    if (c.version >= 6) {
      EXPECT_EQ(e.generation, 3u);
    }
    EXPECT_EQ(r.reg().waived_through, c.waived_at != 0 ? 99u : 0u);
    // The mark is rebuilt from the highest stamp loaded, 5 + 1 = 6. Entries before version 4 carry
    // no stamp.
    EXPECT_EQ(r.reg().stamp_high_water, c.version >= 4 ? 6u : 0u);
    EXPECT_FALSE(r.reg().dirty);  // loaded dirty, and boot persists a dirty registry in the current format
    std::vector<uint8_t> now = read_file(r.pins_path());
    ASSERT_EQ(now.size(), EXPORT_PINS_V7_SIZE);
    EXPECT_EQ(get_u32le(now.data() + 4), 7u);
  }
}

// A bad image sets the corrupt flag: the registry is empty, and no later persist overwrites the file.
TEST(ExportRegistryFile, CorruptImagesBlockAndAreNeverOverwritten) {
  RetentionEngine good;
  add(good, 0x42, 10);
  std::vector<uint8_t> valid = read_file(good.pins_path());
  ASSERT_EQ(valid.size(), EXPORT_PINS_V7_SIZE);

  std::vector<std::vector<uint8_t>> bad;
  bad.push_back(valid);
  bad.back()[100] ^= 0x01;                                                // one flipped byte
  bad.push_back(std::vector<uint8_t>(valid.begin(), valid.begin() + 7));  // shorter than 8 bytes
  bad.push_back(valid);
  bad.back()[0] ^= 0xFF;                                                // wrong magic
  bad.push_back(std::vector<uint8_t>(valid.begin(), valid.end() - 1));  // wrong size
  bad.push_back(valid);
  put_u32le(bad.back().data() + 4, 9);  // unknown version
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    RetentionEngine r;
    write_file(r.pins_path(), bad[i]);
    r.reopen();
    EXPECT_TRUE(r.reg().corrupt);
    EXPECT_EQ(r.reg().count, 0u);
    int slot = -1;
    // The -1 reports the refused persist, not a refused pin: a slot is still handed out.
    EXPECT_EQ(hr_pin_find_or_add_locked(r.e(), 0x99, 1, 5, 0, &slot), -1);  // held in memory only
    EXPECT_GE(slot, 0);
    // Cleared so that the EROFS checked below can only come from this persist.
    errno = 0;
    EXPECT_EQ(hr_pins_persist_locked(r.e()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(r.reg().not_overwritten_logged);
    EXPECT_EQ(read_file(r.pins_path()), bad[i]);
  }
}

TEST(ExportRegistryFile, StrayForgetRecordsAreZeroedOnLoad) {
  RetentionEngine r;
  add(r, 0x1, 10);
  add(r, 0x2, 10);
  add(r, 0x3, 10);
  r.pin(0x2).flags |= EXPORT_PIN_FORGOTTEN;
  // The three pins took slots 0, 1 and 2, and forget records are indexed by the same slot as their
  // pin.
  r.reg().forget[0] = ExportForgetRecord{50, 1, EXPORT_FORGET_DROPPED, 0};
  r.reg().forget[1] = ExportForgetRecord{60, 1, EXPORT_FORGET_DROPPED, 0};  // its pin is forgotten
  r.reg().forget[2] = ExportForgetRecord{70, 1, EXPORT_FORGET_DROPPED, 0};
  ASSERT_EQ(hr_pins_persist_locked(r.e()), 0);
  std::vector<uint8_t> img = read_file(r.pins_path());
  ASSERT_EQ(img.size(), EXPORT_PINS_V8_SIZE);
  // Forget records start at 8608 and take 16 bytes each, with the state at byte 12, so slot 2's
  // state is at 8608 + 32 + 12 = 8652.
  put_u16le(img.data() + 8608 + 2 * 16 + 12, 4);  // state 4 does not exist
  // The CRC has to match the edited bytes; otherwise the whole image would be rejected as corrupt
  // and the check of single records would not be reached.
  put_u32le(img.data() + 9632, wal_crc32(img.data(), 9632));
  write_file(r.pins_path(), img);
  r.reopen();
  ASSERT_FALSE(r.reg().corrupt);
  EXPECT_EQ(r.reg().forget[0].forget_point, 50u);
  EXPECT_EQ(r.reg().forget[1].state, 0u);
  EXPECT_EQ(r.reg().forget[2].state, 0u);
  EXPECT_EQ(r.reg().forget[2].forget_point, 0u);
}

TEST(ExportRegistryFile, ReadtoOverlayRaisesOnlyMatchingIncarnations) {
  RetentionEngine r;
  add(r, 0xA, 101);  // served through 100
  add(r, 0xB, 201);
  add(r, 0xC, 301);
  add(r, 0xD, 401);
  r.pin(0xD).served_through = EXPORT_SERVED_UNKNOWN;
  // Fixes the baseline in the registry file: 100, 200, 300 and unknown. The marks changed below go
  // only to the overlay.
  ASSERT_EQ(hr_pins_persist_locked(r.e()), 0);
  // The overlay as a later process would have written it: A raised, B lowered, C of another generation, D known.
  ExportPinEntry saved[4];
  for (int i = 0; i < 4; ++i)
    saved[i] = r.reg().pins[i];
  r.pin(0xA).served_through = 150;
  r.pin(0xB).served_through = 150;
  r.pin(0xC).served_through = 350;
  r.pin(0xC).generation = 7;
  r.pin(0xD).served_through = 450;
  hr_readto_write_locked(r.e());
  // Puts the baseline back in memory, so that after the reopen a raised mark can only have come
  // from the overlay file.
  for (int i = 0; i < 4; ++i)
    r.reg().pins[i] = saved[i];
  (void)saved;
  r.reopen();
  // The merge keeps the higher mark: A goes from 100 to 150, while B stays at 200 against 150. C's
  // 350 is ignored because the generations differ, and an unknown mark stays unknown even against
  // 450.
  EXPECT_EQ(r.pin(0xA).served_through, 150u);
  EXPECT_EQ(r.pin(0xB).served_through, 200u);
  EXPECT_EQ(r.pin(0xC).served_through, 300u);
  EXPECT_EQ(r.pin(0xD).served_through, EXPORT_SERVED_UNKNOWN);
}

TEST(ExportRegistryFile, ReadtoSyncsAtMostOncePerSecond) {
  RetentionEngine r;
  add(r, 0xA, 101);
  // Static so that the lambda can use it without a capture; it is reset separately because a
  // static is initialized only once per process.
  static int syncs;
  syncs = 0;
  // Installed after the add, whose own persist would otherwise be counted. Counting only the phase
  // before the sync keeps one sync from counting twice, and returning 0 lets it go ahead.
  g_ledger_sync_observer = [](int, int kind, int phase) {
    if (kind == LEDGER_SYNC_FDATASYNC && phase == LEDGER_SYNC_PHASE_BEFORE) syncs++;
    return 0;
  };
  hr_readto_write_locked(r.e());
  r.reg().virtual_now_ms += 200;
  hr_readto_write_locked(r.e());
  EXPECT_EQ(syncs, 1);
  // The virtual clock is now 1200 ms past the first write, so the second sync is due without any
  // real waiting.
  r.reg().virtual_now_ms += 1000;
  hr_readto_write_locked(r.e());
  EXPECT_EQ(syncs, 2);
  // The observer is global and would go on counting in later tests.
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(read_file(r.readto_path()).size(), EXPORT_READTO_SIZE);
}

TEST(ExportRegistryFile, FullRegistryRefusesUntilASlotIsForgotten) {
  RetentionEngine r;
  for (uint64_t id = 1; id <= EXPORT_PIN_SLOTS; ++id)
    add(r, id, 10);
  // Starts at a value other than -1, to show that the refusal itself writes -1 to the slot.
  int slot = 7;
  EXPECT_EQ(hr_pin_find_or_add_locked(r.e(), 1000, 1, 10, 0, &slot), -1);
  EXPECT_EQ(slot, -1);
  EXPECT_TRUE(r.reg().full);
  // Frees the only slot, so the next registration must land in slot 5.
  hr_pin_forget_slot_locked(r.e(), 5);
  EXPECT_FALSE(r.reg().full);
  EXPECT_EQ(hr_pin_find_or_add_locked(r.e(), 1000, 1, 10, 0, &slot), 0);
  EXPECT_EQ(slot, 5);
  EXPECT_EQ(r.reg().pins[5].pipeline_id, 1000u);
}

// A persist interrupted at any of its syncs leaves the old or the new registry, never a torn one.
TEST(ExportRegistryFile, CrashAtEachSyncLeavesOldOrNew) {
  for (int fail_at = 1; fail_at <= 2; ++fail_at) {
    SCOPED_TRACE(fail_at);
    RetentionEngine r;
    add(r, 0x1, 10);
    std::vector<uint8_t> old_image = read_file(r.pins_path());
    static int countdown;
    countdown = fail_at;
    // Fails just the chosen sync. With fail_at 2 the first sync takes the countdown to 1 and
    // passes, the second takes it to 0 and fails, and later ones go negative and pass.
    g_ledger_sync_observer = [](int, int, int phase) {
      return phase == LEDGER_SYNC_PHASE_BEFORE && --countdown == 0 ? 1 : 0;
    };
    int slot = -1;
    EXPECT_EQ(hr_pin_find_or_add_locked(r.e(), 0x2, 1, 20, 0, &slot), -1);
    g_ledger_sync_observer = nullptr;
    // Both failures leave the registry marked as unsaved, even the second, where the new file is
    // already in place.
    EXPECT_TRUE(r.reg().dirty);
    EXPECT_NE(access((r.pins_path() + ".tmp").c_str(), F_OK), 0);
    // Read before the reopen, since boot may rewrite the file.
    std::vector<uint8_t> after = read_file(r.pins_path());
    r.reopen();
    ASSERT_FALSE(r.reg().corrupt);
    if (fail_at == 1) {
      EXPECT_EQ(after, old_image);  // the file sync failed: nothing renamed
      EXPECT_EQ(r.reg().count, 1u);
    } else {
      EXPECT_EQ(r.reg().count, 2u);  // renamed; only the directory sync failed
    }
  }
}

}  // namespace
