// diagnostics.h - the command's lines on standard error: why a run failed, and what it waits for.
//
// Standard output keeps the system's own texts, which batch files and sysops rely on; each of
// them names a file at most.  Standard error gets one line for each failure, in the form
// "tarnwick: what: why", with the host path that was tried, the host's reason and, where a
// drive mapping decided the path, its setting; one line when a wait for another node passes a
// few seconds; and one for each file a run creates and each setting that is not what it
// seems.  A run that succeeds without any of these writes nothing there.
#pragma once

#include <cstdint>

// Waits shorter than this pass in silence: most are a record transfer of another node.
inline constexpr std::uint32_t kWaitNoticeMs = 3000;

// While one is alive it listens to the DOS notes and explains every fatal message of the
// library before the library's own hook prints it; it puts back what it replaced when it goes.
class Diagnostics {
 public:
  Diagnostics();
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // The lines for the failures that the command reports itself.
  void no_menu() const;
  void unknown_menu(const char* word) const;
  // DOORS.TMP was not at `doors_path`; `default_used` when the current directory could not be
  // reported and `work_dir` is the default.
  void doors_not_found(const char* doors_path, const char* work_dir, bool default_used) const;
};
