// What the record access, user counter and message search tests share: a main BBS directory in
// a temp tree, a fatal hook that throws, builders for index files, and looks at what the
// scripted double recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "tests/bbs_tree.h"
#include "tests/dos_double.h"
#include "tests/fatal_hook.h"
#include "tests/test_support.h"

namespace record_test {

inline constexpr std::uint8_t kPtrSalt = 31;
inline constexpr std::uint8_t kIdxSalt = 32;

// The message of the fatal error that `body` ends in, or "" when it returns.
template <typename Body>
std::string fatal_message(Body body) {
  try {
    body();
  } catch (const FatalCalled& fatal) {
    return fatal.what();
  }
  return {};
}

inline bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// USERS.IDX or ALIAS.IDX bytes: (user_key, user_record) pairs in the order given.
inline std::vector<std::uint8_t> index_bytes(
    const std::vector<std::pair<std::uint32_t, std::int16_t>>& entries) {
  std::vector<std::uint8_t> bytes(entries.size() * kUserIndexEntrySize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bbs_put_u32(&bytes[i * kUserIndexEntrySize], entries[i].first);
    bbs_put_u16(&bytes[i * kUserIndexEntrySize + 4], static_cast<std::uint16_t>(entries[i].second));
  }
  return bytes;
}

// An IDX file: the pattern everywhere but at the keys.
inline std::vector<std::uint8_t> msg_idx_bytes(const std::vector<std::int32_t>& keys) {
  std::vector<std::uint8_t> bytes = pattern_bytes(keys.size() * kMessageIndexRecordSize, kIdxSalt);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bbs_put_u32(&bytes[i * kMessageIndexRecordSize + kMessageKeyOffset],
                static_cast<std::uint32_t>(keys[i]));
  }
  return bytes;
}

// A main BBS directory C:\TRIBBS in a temp tree, the fatal hook throwing, and no library state
// left behind for the next test.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(bbs_main_dir, sizeof bbs_main_dir, "C:\\TRIBBS");
    bbs_fatal = throwing_fatal;
  }
  void TearDown() override {
    bbs_cleanup();
    share_active = 0;
    bbs_fatal = bbs_default_fatal;
  }

  std::string mwork(const std::string& name) const { return root / ("TRIBBS/MWORK/" + name); }
  // The tree, then bbs_load through whatever services are installed.
  void load(const bbs_tree::MainShape& shape) {
    bbs_tree::write_main_dir(root / "TRIBBS", shape);
    bbs_load();
  }

  TempDir root;
  ScopedEnv drive_c{"TARNWICK_DRIVE_C", root.path().c_str()};
  ScopedEnv share_on{"TARNWICK_SHARE", nullptr};
  ScopedEnv quiet{"TARNWICK_TRACE", nullptr};
};

// The lock requests made through handles opened on `file` (a name ending a DOS path), from
// each open of it to the close of that handle.
inline std::vector<DosCall> locks_on(const ScriptedDos& dos, const std::string& file) {
  std::vector<DosCall> locks;
  DosHandle handle = kDosNoHandle;
  for (const DosCall& call : dos.calls) {
    if (call.kind == DosCall::kOpen && call.granted) {
      if (ends_with(call.path, "\\" + file)) handle = call.handle;
    } else if (handle != kDosNoHandle && call.handle == handle) {
      if (call.kind == DosCall::kLock) locks.push_back(call);
      if (call.kind == DosCall::kClose) handle = kDosNoHandle;
    }
  }
  return locks;
}

// The names (last path component) of the files opened, in order.
inline std::vector<std::string> opened_names(const ScriptedDos& dos) {
  std::vector<std::string> names;
  for (const DosCall& call : dos.of_kind(DosCall::kOpen)) {
    names.push_back(call.path.substr(call.path.rfind('\\') + 1));
  }
  return names;
}

}  // namespace record_test
