// What the files of the BBS data library share among themselves; not part of its interface.
#pragma once

#include <string>

#include "bbsdata/bbsdata.h"

// Reports a fatal error through bbs_fatal.  Should the hook return after all, the program
// still ends, with status 1.
[[noreturn]] void bbs_fail(const std::string& message);

// The DOS path of a file in the main directory's MWORK: bbs_main_dir + "\MWORK\" + name.
std::string bbs_mwork_path(const char* file_name);

// The open-or-create rule of every multi-record file in MWORK: open "r+b", deny none; when the
// file does not exist, create it empty; otherwise fatal with "Unable to open: <file_name>".
DosStream* bbs_open_or_create(const std::string& path, const char* file_name);
