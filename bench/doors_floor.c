/* doors_floor.c - the least a menu jump can cost: open DOORS.TMP, write return_menu (the
 * 16-bit word at offset 28, here 4: the main menu), close.  Linked statically, it is the
 * floor that bench/jump_vs_dd.sh sets the tarnwick command against.
 *
 * Usage: doors-floor PATH */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static const unsigned char kMainMenu[2] = {4, 0};
  int fd;
  if (argc != 2) return 2;
  fd = open(argv[1], O_WRONLY);
  if (fd < 0) return 1;
  if (pwrite(fd, kMainMenu, sizeof kMainMenu, 28) != (ssize_t)sizeof kMainMenu) return 1;
  return close(fd) == 0 ? 0 : 1;
}
