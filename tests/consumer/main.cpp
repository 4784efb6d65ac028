// A program built on the installed library the way another project builds one: it sets a
// node's return menu through the library and checks the file's bytes afterwards.
#include <bbsdata/bbsdata.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: consumer DIR (DIR stands for drive C:)\n", stderr);
    return 2;
  }
  setenv("TARNWICK_DRIVE_C", argv[1], 1);
  const std::string host_path = std::string(argv[1]) + "/DOORS.TMP";
  std::vector<char> record(kSystemRecordSize, 'x');
  record[kReturnMenuOffset] = 0;
  record[kReturnMenuOffset + 1] = 0;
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
  std::fputs("consumer: return_menu 6\n", stdout);
  return 0;
}
