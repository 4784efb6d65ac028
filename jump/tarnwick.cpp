// tarnwick: jump a TriBBS node to a menu.
//
// Run from the node's TriBBS directory with one menu word.  It stores the menu's code in the
// node's NWORK\DOORS.TMP, so that TriBBS resumes the caller at that menu when we end.  Nothing
// is opened before the word is known, and no BBS file is touched unless DOORS.TMP is there.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "bbsdata/bbsdata.h"
#include "jump/diagnostics.h"
#include "jump/terminate.h"

namespace {

enum MenuCode : std::uint16_t {
  kMenuDoor = 0,
  kMenuLogon = 3,
  kMenuMain = 4,
  kMenuFile = 5,
  kMenuMess = 6,
  kMenuSysop = 7,
  kMenuUnknown = 10,  // never stored: marks a word that names no menu
};

struct MenuWord {
  const char* word;
  MenuCode code;
};
constexpr MenuWord kMenuWords[] = {
    {"DOOR", kMenuDoor}, {"FILE", kMenuFile}, {"LOGON", kMenuLogon},
    {"MAIN", kMenuMain}, {"MESS", kMenuMess}, {"SYSOP", kMenuSysop},
};

constexpr const char* kUsage[] = {
    "Use as:     VANT <menu>\n\n",
    "Where:      <menu> is the menu you wish to jump to.\n\n",
    "Valid options are:      DOOR  - To jump to the TriBBS DOOR menu.\n",
    "                        FILE  - To jump to the TriBBS FILE menu.\n",
    "                        LOGON - To jump to the TriBBS LOGON screens.\n",
    "                                (Used to view LOGONxx.xxx screens again.\n",
    "                                * Will run NDLOGON.BAT if available.\n",
    "                        MAIN  - To jump to the TriBBS main menu.\n",
    "                                (This simulates a quick logon).\n",
    "                        MESS  - To jump to the TriBBS message menu.\n",
    "                        SYSOP - To jump to the TriBBS sysop menu.\n",
    "                                * Use with caution *\n",
};

// What --help adds to the usage text: the options, how to see what a run stored, the manual.
constexpr const char* kHelp[] = {
    "\nOptions:                --help    - This text.\n",
    "                        --version - The version, in the first line above.\n\n",
    "Run it from the node's TriBBS directory (the one holding SYSDAT2.DAT and NWORK).\n",
    "Exit status 0: the menu's code is stored; 1: nothing was changed, and standard\n",
    "error says why.  The stored code, on Linux from the node's directory:\n",
    "    od -An -tu2 -j28 -N2 NWORK/DOORS.TMP\n",
    "Manual: man tarnwick.\n",
};

void print_usage() {
  for (const char* line : kUsage) std::fputs(line, stdout);
}

// Upper-cases a to z in place (nothing else: DOS words are ASCII) and looks the word up.
MenuCode classify(char* word) {
  for (char* c = word; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
  MenuCode code = kMenuUnknown;
  for (const MenuWord& menu : kMenuWords) {
    if (std::strcmp(word, menu.word) == 0) code = menu.code;
  }
  return code;
}

constexpr char kNodeWorkSuffix[] = "\\NWORK\\";
constexpr char kDoorsFileName[] = "DOORS.TMP";

}  // namespace

// The whole command.  main() only calls it, so that a test can run the command's own steps in
// process, under the scripted DOS double.
int tarnwick_run(int argc, char** argv) {
  std::fputs("Tarnwick 1.0\n", stdout);
  std::fputs("Menu jump for TriBBS nodes, written by the Tarnwick developers.\n\n", stdout);
  const Diagnostics diagnostics;
  if (argc < 2) {
    diagnostics.no_menu();
    print_usage();
    return 1;
  }
  const std::string word = argv[1];
  // The GNU options, which no menu word can be mistaken for: the banner already holds the
  // version.
  if (word == "--help") {
    print_usage();
    for (const char* line : kHelp) std::fputs(line, stdout);
    return 0;
  }
  if (word == "--version") return 0;
  const MenuCode code = classify(argv[1]);
  if (code == kMenuUnknown) {
    diagnostics.unknown_menu(word.c_str());
    std::fputs("\nUnable to determine option given on command line.\n\n", stdout);
    print_usage();
    return 1;
  }

  // Room for the longest current directory DOS reports, the suffix and the file name.
  char node_work_dir[kDosMaxCurrentDir + 1 + sizeof kNodeWorkSuffix] = "C:\\TRIBBS\\MWORK";
  char current_dir[kDosMaxCurrentDir + 1];
  const bool reported = dos_ops().current_dir(current_dir, sizeof current_dir);
  if (reported) std::strcpy(node_work_dir, current_dir);
  std::strcat(node_work_dir, kNodeWorkSuffix);
  char doors_path[sizeof node_work_dir + sizeof kDoorsFileName];
  std::snprintf(doors_path, sizeof doors_path, "%s%s", node_work_dir, kDoorsFileName);
  if (!dos_ops().file_exists(doors_path)) {
    diagnostics.doors_not_found(doors_path, node_work_dir, !reported);
    std::fputs("\nUnable to fine DOORS.TMP file, unable to continue\n", stdout);
    std::fputs("NOTE:  VANT must be located and run from your nodes TriBBS directory\n", stdout);
    return 1;
  }

  bbs_read_sysdat2();
  bbs_take_main_dir();
  bbs_load();
  bbs_read_doors(node_work_dir);
  bbs_set_return_menu(bbs_doors, code);
  bbs_write_doors(node_work_dir);
  return 0;
}

#ifndef TARNWICK_NO_MAIN
int main(int argc, char** argv) {
  std::set_terminate(tarnwick_terminate);
  return tarnwick_run(argc, argv);
}
#endif
