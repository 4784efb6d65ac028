// The fixture of the tests that open one shared data file of their own as the nodes do: a
// private directory holding USERS.DAT, reached by its DOS path on a C: that is the host root,
// with file sharing on and the host's own services.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dos/dos.h"
#include "share/share.h"
#include "tests/test_support.h"

using Stream = std::unique_ptr<DosStream, decltype(&dos_stream_close)>;

class SharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(file_, pattern_bytes(1024, 1)); }

  // One look, no retries: the tests look at single refusals, never at the retry budget.
  Stream open_once(const char* mode, std::uint16_t share, DosOpenError* why = nullptr) {
    return Stream{dos_stream_open(path_.c_str(), mode, share, 0, why), dos_stream_close};
  }
  DosOpenError open_error(const char* mode, std::uint16_t share) {
    DosOpenError why = DosOpenError::other;
    open_once(mode, share, &why);
    return why;
  }
  static DosHandle handle(const Stream& stream) { return dos_stream_handle(stream.get()); }

  const DosServices& host_ = dos_host_services();
  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};  // C: is the host root
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  TempDir dir_;
  const std::string file_ = dir_ / "USERS.DAT";
  const std::string path_ = dos_path_of(file_);
};

// The same with share_active on, as the library's callers have it after detection.
class SharedFileShareActiveTest : public SharedFileTest {
 protected:
  void SetUp() override {
    share_active = 1;
    SharedFileTest::SetUp();
  }
  void TearDown() override { share_active = 0; }
};
