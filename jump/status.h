// tarnwick-status: who holds the BBS's files, as one look of the DOS services shows it.
//
// The command only formats what dos_ops().look_holders() answers: as text for a sysop, or as
// one JSON document for a script.  Its steps are here, apart from its main(), so that a test
// runs them in process under the scripted double.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dos/holders.h"

// The command line, as understood.
struct StatusArgs {
  bool help = false;
  bool json = false;
  unsigned watch_seconds = 0;  // 0: look once
  std::vector<std::string> paths;
  std::string error;  // a usage error in words; empty when the line is understood
};

inline constexpr unsigned kStatusWatchMostSeconds = 3600;
// The text's sentences (a holder's mode and detail, what cannot be told) are broken into lines
// of at most this many columns; a path is never broken, however long.
inline constexpr std::size_t kStatusColumns = 100;

StatusArgs status_parse_args(int argc, const char* const* argv);

// The look as the sysop reads it.  `paths` are the PATHs asked about (none: drive C:'s tree,
// `drive_c` its host directory), named when nothing under them is held.
std::string status_text(const DosHolderLook& look, const std::vector<std::string>& paths,
                        const std::string& drive_c);

// The look as one JSON document on one line, ending in a newline.  `time` non-empty adds a
// "time" member (a watch's looks).
std::string status_json(const DosHolderLook& look, const std::string& time);

// Bytes from outside (paths, program names) as a JSON string with its quotes: UTF-8 passes as
// it is, each byte that is not part of well-formed UTF-8 becomes \u00XX (the code point of the
// byte's value), so any bytes give a valid document.
std::string status_json_string(std::string_view bytes);

// The whole command, writing to out and err.  `looks_at_most` ends a watch after that many
// looks (0: only an interrupt ends it), for a test.
int status_run(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
               long looks_at_most = 0);
