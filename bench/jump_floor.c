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
 * drive's real path), the look at the drive's file system (one fstatfs) and one more brk.
 *
 * Given a node directory's host path and a dosemu2 lock base as well, it is also the floor of
 * dosemu2's protocol of sharing modes for the same opens (tarnwick-bench-dosemu2-jump's): after
 * its marks, each open makes the lock-directory calls of the command's claim where every name is
 * there already (an earlier run made them), and nothing else: it opens the per-file lock's name
 * and each name it claims through the keeper in it, takes the per-file lock, finds each kind
 * that would refuse it absent, locks the claimed names shared and lets the per-file lock go;
 * the names stay open until the file is closed, and one close_range() lets them go.  No look for
 * the base (it is given) and no sweep of it.  floor_calls.sh checks these against the command's
 * calls with a base.
 *
 * Usage: jump-floor DRIVE_C_ROOT [NODE_DIR DOSEMU2_BASE] */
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

/* dosemu2's lock base (NULL: the job alone) and the node directory's host path, which names
 * the node's files there. */
static const char* base;
static const char* node_dir;

/* One open: the data file's descriptor and the names it holds in the lock directories. */
struct open_file {
  int fd;
  int claims[4];
  int claimed;
};

/* The kinds a read/write deny-none open claims (the bare name last) and those it is refused by,
 * spelt as dosemu2's nodes spell them. */
static const char* const kClaimed[4] = {".noncompat", ".R", ".W", ""};
static const char* const kRefusedBy[3] = {".compat", ".denyR", ".denyW"};

/* The lock directories' name of a host path: every '/' a '\'. */
static void lock_name(const char* host_path, char* name, size_t size) {
  size_t i;
  for (i = 0; host_path[i] != 0 && i + 1 < size; ++i) {
    name[i] = host_path[i] == '/' ? '\\' : host_path[i];
  }
  name[i] = 0;
}

/* The claim of a read/write deny-none open where every name is there already (made by an
 * earlier run): each name opened through the keeper the command leaves in it, the per-file lock
 * taken, each kind that would refuse the open found absent, each claimed name locked shared,
 * the per-file lock let go.  The claimed names stay open, locked, until the file is closed. */
static int claim(const char* host_path, struct open_file* file) {
  char name[4096], path[4400];
  int lock, i;
  lock_name(host_path, name, sizeof name);
  snprintf(path, sizeof path, "%s/dosemu2_ex/%s/.tarnwick/..", base, name);
  lock = open(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (lock < 0) return -1;
  for (i = 0; i < 4; ++i) {
    snprintf(path, sizeof path, "%s/dosemu2_sh/%s%s/.tarnwick/..", base, name, kClaimed[i]);
    file->claims[i] = open(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (file->claims[i] < 0) return -1;
    file->claimed = i + 1;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) return -1;
  for (i = 0; i < 3; ++i) {
    snprintf(path, sizeof path, "%s/dosemu2_sh/%s%s", base, name, kRefusedBy[i]);
    if (open(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY) >= 0) return -1; /* held: not a floor */
  }
  for (i = 0; i < 4; ++i) {
    if (flock(file->claims[i], LOCK_SH | LOCK_NB) != 0) return -1;
  }
  return close(lock);
}

/* Opens a file for reading and writing with the marks of a deny-none open: under the gate, the
 * two marks this open holds are set and the two it opposes are asked about; with a base, the
 * open is then claimed there under `host_path`, its name. */
static int open_marked(const char* path, const char* host_path, struct open_file* file) {
  const off_t marks = (off_t)1 << 62;
  struct flock own = range(F_RDLCK, marks, 2);
  struct flock opposed = range(F_WRLCK, marks + 2, 2);
  file->claimed = 0;
  file->fd = open(path, O_RDWR | O_CLOEXEC);
  if (file->fd < 0) return -1;
  if (flock(file->fd, LOCK_EX | LOCK_NB) != 0 || fcntl(file->fd, F_OFD_SETLK, &own) != 0 ||
      fcntl(file->fd, F_OFD_GETLK, &opposed) != 0 || opposed.l_type != F_UNLCK ||
      flock(file->fd, LOCK_UN) != 0) {
    return -1;
  }
  return base != NULL ? claim(host_path, file) : 0;
}

/* Lets the claimed names go, then closes the file: the names' descriptors were opened one after
 * another, so one close_range() lets them all go. */
static int close_marked(struct open_file* file) {
  int i;
  if (file->claimed == 4 && file->claims[3] == file->claims[0] + 3) {
    close_range((unsigned)file->claims[0], (unsigned)file->claims[3], 0);
  } else {
    for (i = 0; i < file->claimed; ++i) close(file->claims[i]);
  }
  return close(file->fd);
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
  struct open_file file;
  off_t length;
  if (open_marked(path, path, &file) != 0 || length_of(file.fd, &length) != 0) return -1;
  return close_marked(&file);
}

static int read_index(const char* path, unsigned char* bytes, size_t length) {
  struct open_file file;
  if (open_marked(path, path, &file) != 0 || transfer_locked(file.fd, bytes, length, 0) != 0) {
    return -1;
  }
  return close_marked(&file);
}

/* A file of the node's directory, named from where the floor runs: its name in the lock
 * directories is the node directory's host path and this. */
static const char* in_node(const char* relative, char* host_path, size_t size) {
  snprintf(host_path, size, "%s/%s", node_dir != NULL ? node_dir : ".", relative);
  return host_path;
}

static int read_record(const char* path, const char* host_path) {
  struct open_file file;
  if (open_marked(path, host_path, &file) != 0 ||
      transfer_locked(file.fd, record, kRecord, 0) != 0) {
    return -1;
  }
  return close_marked(&file);
}

static int read_sysdat2(void) {
  char host_path[4200];
  struct open_file file;
  if (open_marked("SYSDAT2.DAT", in_node("SYSDAT2.DAT", host_path, sizeof host_path), &file) != 0 ||
      pread(file.fd, record, kRecord, 0) != kRecord) {
    return -1;
  }
  return close_marked(&file);
}

int main(int argc, char** argv) {
  static const char doors[] = "NWORK/DOORS.TMP";
  char main_dir[4200], path[4300], doors_host[4200];
  struct stat info;
  off_t users_length;
  size_t index_length;
  struct open_file users, support, doors_file;
  char* c;
  if (argc != 2 && argc != 4) return 2;
  if (argc == 4) {
    node_dir = argv[2];
    base = argv[3];
  }
  in_node(doors, doors_host, sizeof doors_host);
  if (stat(doors, &info) != 0) return 1;

  if (read_sysdat2() != 0) return 1;
  /* The main directory, "C:\TRIBBS", in host form. */
  record[kRecord - 1] = 0;
  if (record[0] == 0 || record[1] != ':') return 1;
  snprintf(main_dir, sizeof main_dir, "%s%s", argv[1], (const char*)record + 2);
  for (c = main_dir; *c != 0; ++c) {
    if (*c == '\\') *c = '/';
  }

  snprintf(path, sizeof path, "%s/SYSDAT1.DAT", main_dir);
  if (read_record(path, path) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/MCONF.DAT", main_dir);
  if (check_length(path) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/FAREA.DAT", main_dir);
  if (check_length(path) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/USERS.DAT", main_dir);
  if (open_marked(path, path, &users) != 0 || length_of(users.fd, &users_length) != 0) return 1;
  index_length = (size_t)(users_length / kRecord) * kIndexEntry;
  if (index_length > sizeof users_index) return 1;
  snprintf(path, sizeof path, "%s/MWORK/USERS.IDX", main_dir);
  if (read_index(path, users_index, index_length) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/ALIAS.IDX", main_dir);
  if (read_index(path, alias_index, index_length) != 0) return 1;
  snprintf(path, sizeof path, "%s/MWORK/USERS.SUP", main_dir);
  if (open_marked(path, path, &support) != 0) return 1;

  if (read_record(doors, doors_host) != 0) return 1;
  record[kReturnMenu] = kMainMenu;
  record[kReturnMenu + 1] = 0;
  if (open_marked(doors, doors_host, &doors_file) != 0 ||
      transfer_locked(doors_file.fd, record, kRecord, 1) != 0) {
    return 1;
  }
  if (close_marked(&doors_file) != 0 || close_marked(&support) != 0 || close_marked(&users) != 0) {
    return 1;
  }
  return write(STDOUT_FILENO, kBanner, sizeof kBanner - 1) == (ssize_t)(sizeof kBanner - 1) ? 0 : 1;
}
