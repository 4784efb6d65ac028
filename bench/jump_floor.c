/* jump_floor.c - the least a whole menu jump can cost: the system calls that `tarnwick MAIN`
 * cannot do without, and nothing else.  Run from a node's directory with the host directory of
 * drive C:, it finds DOORS.TMP, reads the main directory from the node's SYSDAT2.DAT (both named
 * from the directory it is in, so it never asks where that is), opens every file the loader must
 * open with the sharing marks and gate that every open takes, reads what the loader reads under
 * the region locks it takes (into a buffer per file, as the loaded environment keeps them),
 * measures the files whose length the loader checks, stores return_menu (4: the main menu) in
 * DOORS.TMP by reading and writing the whole record, and prints the command's banner.  It
 * checks nothing it reads beyond what it needs to go on, so it is the floor for the job that
 * bench/jump_vs_floor.sh sets the command against, linked statically like the command.
 *
 * The files and the order are those of the command on a tree whose user index has an alias
 * index beside it (the benchmark's tree).  bench/floor_calls.sh sets its system calls beside
 * those of `strace -f tarnwick MAIN`: each call here the command makes too, in the same order,
 * and what the command makes beyond them is its own start-up (standard output's buffer: a stat
 * and an ioctl), the current directory (a getcwd for each path named from it, and one for the
 * drive's real path) and the look at the drive's file system (one fstatfs).
 *
 * Usage: jump-floor DRIVE_C_ROOT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
  kRecord = 256,     /* SYSDAT1.DAT, SYSDAT2.DAT, DOORS.TMP and a USERS.DAT record */
  kIndexEntry = 6,   /* one user in USERS.IDX and ALIAS.IDX */
  kMaxUsers = 10922, /* the most users an index can hold */
  kReturnMenu = 28,  /* the offset of return_menu in DOORS.TMP */
  kMainMenu = 4,
};

static const char kBanner[] =
    "Tarnwick 1.0\nMenu jump for TriBBS nodes, written by the Tarnwick developers.\n\n";

static unsigned char record[kRecord];
/* Each index in a buffer of its own: the loaded environment keeps both. */
static unsigned char users_index[kMaxUsers * kIndexEntry];
static unsigned char alias_index[kMaxUsers * kIndexEntry];

static struct flock range(short type, off_t start, off_t length) {
  struct flock request;
  memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  return request;
}

/* Opens a file for reading and writing with the marks of a deny-none open: under the gate, the
 * two marks this open holds are set and the two it opposes are asked about. */
static int open_marked(const char* path) {
  const off_t marks = (off_t)1 << 62;
  struct flock own = range(F_RDLCK, marks, 2);
  struct flock opposed = range(F_WRLCK, marks + 2, 2);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_OFD_SETLK, &own) != 0 ||
      fcntl(fd, F_OFD_GETLK, &opposed) != 0 || opposed.l_type != F_UNLCK ||
      flock(fd, LOCK_UN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads (or writes) `length` bytes at 0 under a lock of the region. */
static int transfer_locked(int fd, unsigned char* bytes, size_t length, int write) {
  struct flock lock = range(F_WRLCK, 0, (off_t)length);
  struct flock unlock = range(F_UNLCK, 0, (off_t)length);
  ssize_t moved;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return -1;
  moved = write ? pwrite(fd, bytes, length, 0) : pread(fd, bytes, length, 0);
  if (fcntl(fd, F_OFD_SETLK, &unlock) != 0 || moved != (ssize_t)length) return -1;
  return 0;
}

static int length_of(int fd, off_t* length) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  *length = info.st_size;
  return 0;
}

/* Opens, measures and closes a file the loader only checks the length of. */
static int check_length(const char* path) {
  off_t length;
  int fd = open_marked(path);
  if (fd < 0 || length_of(fd, &length) != 0) return -1;
  return close(fd);
}

static int read_index(const char* path, unsigned char* bytes, size_t length) {
  int fd = open_marked(path);
  if (fd < 0 || transfer_locked(fd, bytes, length, 0) != 0) return -1;
  return close(fd);
}

static int read_record(const char* path) {
  int fd = open_marked(path);
  if (fd < 0 || transfer_locked(fd, record, kRecord, 0) != 0) return -1;
  return close(fd);
}

static int read_sysdat2(const char* path) {
  int fd = open_marked(path);
  if (fd < 0 || pread(fd, record, kRecord, 0) != kRecord) return -1;
  return close(fd);
}

int main(int argc, char** argv) {
  static const char doors[] = "NWORK/DOORS.TMP";
  char main_dir[4200], path[4300];
  struct stat info;
  off_t users_length;
  size_t index_length;
  int users, support, doors_fd;
  char* c;
  if (argc != 2) return 2;
  if (stat(doors, &info) != 0) return 1;

  if (read_sysdat2("SYSDAT2.DAT") != 0) return 1;
  /* The main directory, "C:\TRIBBS", in host form. */
  record[kRecord - 1] = 0;
  if (record[0] == 0 || record[1] != ':') return 1;
  snprintf(main_dir, sizeof main_dir, "%s%s", argv[1], (const char*)record + 2);
  for (c = main_dir; *c != 0; ++c) {
    if (*c == '\\') *c = '/';
  }

  snprintf(path, sizeof path, "%s/SYSDAT1.DAT", main_dir);
  if (read_record(path) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/MCONF.DAT", main_dir);
  if (check_length(path) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/FAREA.DAT", main_dir);
  if (check_length(path) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/USERS.DAT", main_dir);
  users = open_marked(path);
  if (users < 0 || length_of(users, &users_length) != 0) return 1;
  index_length = (size_t)(users_length / kRecord) * kIndexEntry;
  if (index_length > sizeof users_index) return 1;
  snprintf(path, sizeof path, "%s/MWORK/USERS.IDX", main_dir);
  if (read_index(path, users_index, index_length) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/ALIAS.IDX", main_dir);
  if (read_index(path, alias_index, index_length) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/USERS.SUP", main_dir);
  support = open_marked(path);
  if (support < 0) return 1;

  if (read_record(doors) != 0) return 1;
  record[kReturnMenu] = kMainMenu;
  record[kReturnMenu + 1] = 0;
  doors_fd = open_marked(doors);
  if (doors_fd < 0 || transfer_locked(doors_fd, record, kRecord, 1) != 0) return 1;
  if (close(doors_fd) != 0 || close(support) != 0 || close(users) != 0) return 1;
  return write(STDOUT_FILENO, kBanner, sizeof kBanner - 1) == (ssize_t)(sizeof kBanner - 1) ? 0 : 1;
}
