// A small TriBBS tree written byte by byte for the bbsdata and tarnwick tests.  Every byte the
// programs give no meaning is a non-zero pattern with its own salt per file, so that a zeroed,
// shifted or misplaced block stands out when the files are compared afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "tests/test_support.h"

namespace bbs_tree {

inline constexpr std::size_t kRecord = 256;
inline constexpr std::size_t kAreaRecord = 1280;
inline constexpr std::size_t kIndexEntry = 6;

// One salt per file: a block that lands in the wrong file still differs from the right one.
enum Salt : std::uint8_t {
  kSysdat1Salt = 1,
  kConfSalt,
  kAreaSalt,
  kUsersSalt,
  kUserIndexSalt,
  kAliasIndexSalt,
  kSupSalt,
  kSysdat2Salt,
  kNodeSalt,
  kDoorsSalt,
};

struct MainShape {
  std::size_t conferences = 2;
  std::size_t areas = 3;
  std::size_t users = 4;
  std::uint16_t alias_flag = 1;  // SYSDAT1.DAT's alias_index_in_use
};

inline void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value & 0xFFu);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

inline std::vector<std::uint8_t> sysdat1_bytes(std::uint16_t alias_flag) {
  std::vector<std::uint8_t> bytes = pattern_bytes(kRecord, kSysdat1Salt);
  put_u16(bytes, 157, alias_flag);
  return bytes;
}

// The text and its NUL; the rest keeps the pattern, as a DOS program leaves its buffer.
inline std::vector<std::uint8_t> sysdat2_bytes(const std::string& main_dir) {
  std::vector<std::uint8_t> bytes = pattern_bytes(kRecord, kSysdat2Salt);
  for (std::size_t i = 0; i < main_dir.size(); ++i) {
    bytes.at(i) = static_cast<std::uint8_t>(main_dir[i]);
  }
  bytes.at(main_dir.size()) = 0;
  return bytes;
}

inline std::vector<std::uint8_t> doors_bytes(std::size_t size = kRecord) {
  return pattern_bytes(size, kDoorsSalt);
}
// DOORS.TMP as doors_bytes() wrote it, after a jump to `menu` (MAIN is 4).
inline std::vector<std::uint8_t> doors_jumped_to(std::uint16_t menu) {
  std::vector<std::uint8_t> bytes = doors_bytes();
  put_u16(bytes, kReturnMenuOffset, menu);
  return bytes;
}

// A file of `size` zero bytes that takes no disk space: the record limits need files of
// tens of megabytes that are only ever measured, never read.
inline void sparse_file(const std::string& host_path, std::uintmax_t size) {
  write_file(host_path, {});
  std::filesystem::resize_file(host_path, size);
}

// SYSDAT1.DAT and MWORK with every data file, in `main` (a host directory).
inline void write_main_dir(const std::string& main, const MainShape& shape) {
  make_dirs(main + "/MWORK");
  write_file(main + "/SYSDAT1.DAT", sysdat1_bytes(shape.alias_flag));
  const std::string mwork = main + "/MWORK/";
  write_file(mwork + "MCONF.DAT", pattern_bytes(shape.conferences * kRecord, kConfSalt));
  write_file(mwork + "FAREA.DAT", pattern_bytes(shape.areas * kAreaRecord, kAreaSalt));
  write_file(mwork + "USERS.DAT", pattern_bytes(shape.users * kRecord, kUsersSalt));
  write_file(mwork + "USERS.IDX", pattern_bytes(shape.users * kIndexEntry, kUserIndexSalt));
  write_file(mwork + "ALIAS.IDX", pattern_bytes(shape.users * kIndexEntry, kAliasIndexSalt));
  write_file(mwork + "USERS.SUP",
             pattern_bytes(shape.users * (shape.conferences * 10 + shape.areas * 2), kSupSalt));
}

// A node directory: SYSDAT2.DAT naming `main_dir` (DOS form), NODE.DAT and NWORK\DOORS.TMP.
inline void write_node_dir(const std::string& node, const std::string& main_dir) {
  make_dirs(node + "/NWORK");
  write_file(node + "/SYSDAT2.DAT", sysdat2_bytes(main_dir));
  write_file(node + "/NODE.DAT", pattern_bytes(kRecord, kNodeSalt));
  write_file(node + "/NWORK/DOORS.TMP", doors_bytes());
}

// The BBS that the counter tests of several nodes update: two users (keys `first` and
// `second`, records 1 and 2), two conferences and one file area, so that a USERS.SUP record is
// 2 x 10 + 2 bytes; the first user's user_counter and the second user's conference_counter of
// `conference` start at 0.  Returns the two files as written, to compare afterwards.
struct CounterTree {
  std::vector<std::uint8_t> users;  // USERS.DAT
  std::vector<std::uint8_t> sup;    // USERS.SUP
  std::size_t sup_record;           // bytes of one USERS.SUP record
  std::size_t second_counter;       // where the second user's counter lies in USERS.SUP
};
inline CounterTree write_counter_tree(const std::string& main, std::uint32_t first,
                                      std::uint32_t second, std::int16_t conference) {
  CounterTree tree;
  make_dirs(main + "/MWORK");
  write_file(main + "/SYSDAT1.DAT", sysdat1_bytes(0));  // no alias index
  write_file(main + "/MWORK/MCONF.DAT", pattern_bytes(2 * kRecord, 2));
  write_file(main + "/MWORK/FAREA.DAT", pattern_bytes(kAreaRecord, 3));
  tree.users = pattern_bytes(2 * kRecord, 4);
  bbs_put_u32(&tree.users[kUserCounterOffset], 0);
  write_file(main + "/MWORK/USERS.DAT", tree.users);
  std::vector<std::uint8_t> index(2 * kUserIndexEntrySize);
  bbs_put_u32(&index[0], first);
  bbs_put_u16(&index[4], 1);
  bbs_put_u32(&index[6], second);
  bbs_put_u16(&index[10], 2);
  write_file(main + "/MWORK/USERS.IDX", index);
  write_file(main + "/MWORK/ALIAS.IDX", {});
  tree.sup_record = 2 * 10 + 2;
  tree.second_counter =
      tree.sup_record + static_cast<std::size_t>(conference - 1) * 10 + kConferenceCounterOffset;
  tree.sup = pattern_bytes(2 * tree.sup_record, 7);
  bbs_put_u16(&tree.sup[tree.second_counter], 0);
  write_file(main + "/MWORK/USERS.SUP", tree.sup);
  return tree;
}

}  // namespace bbs_tree
