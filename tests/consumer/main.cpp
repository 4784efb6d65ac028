// A program built on the installed library the way another project builds one: it sets a
// node's return menu through the library and checks the file's bytes afterwards.
#include <bbsdata/bbsdata.h>
#include <tarnwick_version.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define CONSUMER_TEXT(x) #x
// An argument next to # is not expanded, so CONSUMER_TEXT alone would give the macro's name.
// Passing through here expands it first: a major number of 3 becomes "3".
#define CONSUMER_NUMBER(x) CONSUMER_TEXT(x)
static_assert(std::string_view(TARNWICK_VERSION_STRING) ==
                  CONSUMER_NUMBER(TARNWICK_VERSION_MAJOR) "." CONSUMER_NUMBER(
                      TARNWICK_VERSION_MINOR) "." CONSUMER_NUMBER(TARNWICK_VERSION_PATCH),
              "the version string is made of the three numbers");

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: consumer DIR (DIR stands for drive C:)\n", stderr);
    return 2;
  }
  setenv("TARNWICK_DRIVE_C", argv[1], 1);
  const std::string host_path = std::string(argv[1]) + "/DOORS.TMP";
  std::vector<char> record(kSystemRecordSize, 'x');
  // The menu field takes two bytes, low byte first. Clearing both means 6 is stored as 06 00, so
  // the expected record below differs in one byte; the 'x' filler shows up a stray write
  // elsewhere.
  record[kReturnMenuOffset] = 0;
  record[kReturnMenuOffset + 1] = 0;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the library reads it.
  std::ofstream(host_path, std::ios::binary)
      .write(record.data(), static_cast<std::streamsize>(record.size()));

  sh_detect_share();
  bbs_read_doors("C:");
  bbs_set_return_menu(bbs_doors, 6);
  bbs_write_doors("C:");

  std::ifstream in(host_path, std::ios::binary);
  const std::vector<char> after{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  record[kReturnMenuOffset] = 6;
  if (after != record) {
    std::fputs("consumer: DOORS.TMP does not hold return_menu 6 and nothing else changed\n",
               stderr);
    return 1;
  }
  std::printf("consumer: return_menu 6, Tarnwick %s\n", TARNWICK_VERSION_STRING);
  return 0;
}
