// DOS paths through the resolver: a foreign program or a sysop's setting names a file by a DOS
// path, and whatever the path, the host file reached must lie under its drive's root.
//
// Input: the first byte picks the host's current directory (one under each drive, one under
// no drive, the host root, none at all); the rest is the DOS path.
//
// Checked for every input, on the pure translators and again through the host's own open,
// file_exists, path_id and current_dir:
// - a resolved host path lies under the root of the drive the path names, or for a path
//   without a drive under the root of the drive whose root holds the current directory; it is
//   normalised (no ".", "..", empty or rejected component) and differs from the path as spelt
//   only in the case of its letters; an existing spelling wins;
// - without such a drive (an unmapped letter, no current directory, a current directory under
//   no drive) the path names nothing;
// - a descriptor the host opens is on the resolved file; a path the translator refuses is
//   refused by the host the same way, a creating open included;
// - nothing is ever created: the tree is the same after every input.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Tree {
  std::string root;  // the scratch directory holding everything below
  DosDriveMap drives;
  std::vector<std::string> cwds;  // "" stands for a current directory that was deleted
  std::vector<std::string> listing;
};

Tree& tree() {
  static Tree t;
  return t;
}

void list_into(const std::string& dir, std::vector<std::string>* names) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    names->push_back(path);
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) list_into(path, names);
  }
  closedir(listing);
}

std::vector<std::string> list_tree() {
  std::vector<std::string> names;
  list_into(tree().root, &names);
  std::sort(names.begin(), names.end());
  return names;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
  return text;
}

bool names_drive(std::string_view dos_path) {
  return dos_path.size() >= 2 && dos_path[1] == ':' &&
         ((dos_path[0] >= 'A' && dos_path[0] <= 'Z') || (dos_path[0] >= 'a' && dos_path[0] <= 'z'));
}

// The root the path must stay under, told independently of the resolver: the named drive's,
// or the longest root that holds the current directory.  Empty: the path can name nothing.
std::string expected_root(std::string_view cwd, std::string_view dos_path) {
  const DosDriveMap& drives = tree().drives;
  if (names_drive(dos_path)) {
    return drives.roots[static_cast<std::size_t>(ascii_lower(dos_path[0]) - 'a')];
  }
  std::string best;
  for (const std::string& root : drives.roots) {
    if (!root.empty() && fuzz::lies_within(root, cwd) && root.size() > best.size()) best = root;
  }
  return best;
}

bool rejected(char c) {
  return c == '*' || c == '?' || static_cast<unsigned char>(c) < 0x20;
}

void check_resolved(const char* how, std::string_view cwd, std::string_view dos_path,
                    const DosResolved& resolved) {
  const std::string context =
      std::string(how) + " of '" + std::string(dos_path) + "' from '" + std::string(cwd) + "'";
  const DosOpenError error = resolved.error;
  fuzz::check(error == DosOpenError::none || error == DosOpenError::not_found ||
                  error == DosOpenError::ambiguous_name || error == DosOpenError::invalid_request,
              context + ": an error a translation cannot give");
  fuzz::check((error == DosOpenError::invalid_request) == dos_path.empty(),
              context + ": invalid_request is for the empty path alone");
  if (error != DosOpenError::none) {
    fuzz::check(resolved.host_path.empty(), context + ": a host path beside an error");
    return;
  }
  const std::string root = expected_root(cwd, dos_path);
  fuzz::check(!root.empty(), context + ": names " + resolved.host_path + " without a drive");
  fuzz::check(fuzz::lies_within(root, resolved.host_path),
              context + ": " + resolved.host_path + " lies outside " + root);
  std::string_view rest = std::string_view(resolved.host_path).substr(root.size());
  const bool trailing = !rest.empty() && rest.back() == '/';
  if (trailing) {
    rest.remove_suffix(1);
    fuzz::check(!rest.empty(), context + ": a separator after the root itself");
    fuzz::check(dos_path.back() == '\\' || dos_path.back() == '/',
                context + ": ends in a separator the DOS path has not");
  }
  while (!rest.empty()) {
    fuzz::check(rest.front() == '/', context + ": components not separated");
    rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view component = rest.substr(0, end);
    fuzz::check(!component.empty() && component != "." && component != "..",
                context + ": not normalised: " + resolved.host_path);
    fuzz::check(std::none_of(component.begin(), component.end(),
                             [](char c) { return rejected(c) || c == '\\'; }),
                context + ": a component DOS rejects in " + resolved.host_path);
    rest.remove_prefix(end);
  }
}

void check_translators(const std::string& cwd, std::string_view dos_path) {
  const DosDriveMap& drives = tree().drives;
  const DosResolved spelled = dos_spelled_path(drives, cwd, dos_path);
  const DosResolved resolved = dos_resolve_path(drives, cwd, dos_path);
  check_resolved("spelling", cwd, dos_path, spelled);
  check_resolved("resolution", cwd, dos_path, resolved);
  const std::string context = "'" + std::string(dos_path) + "' from '" + cwd + "'";
  fuzz::check(spelled.error != DosOpenError::ambiguous_name,
              context + ": the spelling alone looks at no listing");
  if (resolved.error == DosOpenError::none || resolved.error == DosOpenError::not_found ||
      resolved.error == DosOpenError::invalid_request) {
    fuzz::check(spelled.error == resolved.error, context + ": spelling and resolution disagree");
  }
  if (resolved.error == DosOpenError::none) {
    fuzz::check(lowered(resolved.host_path) == lowered(spelled.host_path),
                context + ": resolved " + resolved.host_path + " is not spelt " +
                    spelled.host_path + " in other case");
    struct stat info;
    if (stat(spelled.host_path.c_str(), &info) == 0) {
      fuzz::check(resolved.host_path == spelled.host_path, context + ": the existing spelling " +
                                                               spelled.host_path + " lost to " +
                                                               resolved.host_path);
    }
  }
  if (dos_path_uses_current_dir(dos_path)) {
    fuzz::check(!names_drive(dos_path), context + ": a drive letter taken for relative");
  } else {
    const DosResolved without_cwd = dos_resolve_path(drives, "", dos_path);
    fuzz::check(without_cwd.error == resolved.error && without_cwd.host_path == resolved.host_path,
                context + ": a path with a drive depends on the current directory");
  }
}

// The process in the current directory `cwd`; "" makes it one that was deleted.
void enter(const std::string& cwd) {
  if (!cwd.empty()) {
    if (chdir(cwd.c_str()) != 0) fuzz::broken("cannot enter " + cwd);
    return;
  }
  const std::string gone = tree().root + "/gone";
  if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) {
    fuzz::broken("cannot leave a deleted current directory");
  }
}

void check_host(const std::string& cwd, const std::string& dos_path) {
  const DosServices& host = dos_host_services();
  const DosResolved resolved = dos_resolve_path(tree().drives, cwd, dos_path);
  const std::string context = "host, '" + dos_path + "' from '" + cwd + "'";
  enter(cwd);

  DosHandle handle = kDosNoHandle;
  const DosOpenError opened = host.open(dos_path.c_str(), DosAccess::read, DosCreate::open_existing,
                                        kDosDenyNone, 0, &handle);
  if (opened == DosOpenError::none) {
    const std::string on = fuzz::descriptor_path(handle);
    host.close(handle);
    fuzz::check(resolved.error == DosOpenError::none,
                context + ": opened " + on + " where the path names nothing");
    fuzz::check(on == resolved.host_path,
                context + ": opened " + on + ", not the resolved " + resolved.host_path);
  } else if (resolved.error != DosOpenError::none) {
    fuzz::check(opened == resolved.error, context + ": refused for another reason");
  }

  const bool exists = host.file_exists(dos_path.c_str());
  DosFileId id;
  const bool has_id = host.path_id(dos_path.c_str(), &id);
  if (resolved.error != DosOpenError::none) {
    fuzz::check(!exists && !has_id, context + ": present where the path names nothing");
    // Whatever the creation mode, a path that names nothing creates nothing.
    for (const DosCreate create :
         {DosCreate::create_new, DosCreate::open_or_create, DosCreate::create_or_truncate}) {
      handle = kDosNoHandle;
      const DosOpenError made =
          host.open(dos_path.c_str(), DosAccess::read_write, create, kDosDenyNone, 0, &handle);
      if (made == DosOpenError::none) {
        const std::string on = fuzz::descriptor_path(handle);
        host.close(handle);
        fuzz::broken(context + ": a creating open reached " + on);
      }
      fuzz::check(made == resolved.error, context + ": a creating open refused otherwise");
    }
  } else if (exists) {
    struct stat info;
    fuzz::check(stat(resolved.host_path.c_str(), &info) == 0 && S_ISREG(info.st_mode),
                context + ": present, but " + resolved.host_path + " is no file");
  }

  char dos_dir[kDosMaxCurrentDir + 1];
  if (host.current_dir(dos_dir, sizeof dos_dir)) {
    fuzz::check(!cwd.empty() && !expected_root(cwd, "").empty(),
                context + ": a current directory reported without a drive");
    const DosResolved back = dos_resolve_path(tree().drives, "", dos_dir);
    fuzz::check(back.error == DosOpenError::none && back.host_path == cwd,
                context + ": the current directory " + dos_dir + " resolves elsewhere");
  } else if (!cwd.empty() && !expected_root(cwd, "").empty()) {
    std::string form;
    fuzz::check(!dos_dir_from_host(tree().drives, cwd, &form),
                context + ": the current directory " + form + " is not reported");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Tree& t = tree();
  t.root = fuzz::scratch_root();
  const std::string c = t.root + "/c";
  const std::string d = c + "/d";  // a drive whose root lies inside another's
  const std::string e = t.root + "/e";
  const std::string outside = t.root + "/outside";  // under no drive
  for (const std::string& dir :
       {c + "/MWORK/Conf", c + "/BOTH", c + "/both", c + "/TRIBBS/NODE1", d + "/files", e + "/sub",
        outside + "/etc", outside + "/MWORK", outside + "/tmp"}) {
    fuzz::make_dirs(dir);
  }
  for (const std::string& file :
       {c + "/MWORK/users.dat", c + "/CASE.DAT", c + "/case.dat", c + "/Case.dat",
        c + "/TRIBBS/NODE1/SYSDAT2.DAT", d + "/files/x.dat", e + "/X.DAT", outside + "/etc/passwd",
        outside + "/MWORK/users.dat", outside + "/SYSDAT2.DAT"}) {
    fuzz::write_bytes(file, "x");
  }
  fuzz::unset_drive_settings();
  unsetenv("TARNWICK_TRACE");
  setenv("TARNWICK_DRIVE_C", c.c_str(), 1);
  setenv("TARNWICK_DRIVE_D", d.c_str(), 1);
  setenv("TARNWICK_DRIVE_E", e.c_str(), 1);
  setenv("TARNWICK_DRIVE_Z", (t.root + "/nowhere").c_str(), 1);
  t.drives = dos_drive_map_from_settings();
  t.cwds = {"",     c,  c + "/MWORK/Conf", c + "/TRIBBS/NODE1", d, d + "/files", e, outside,
            t.root, "/"};
  t.listing = list_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tree& t = tree();
  const std::string& cwd = t.cwds[data[0] % t.cwds.size()];
  const std::string_view dos_path(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_translators(cwd, dos_path);
  // The host's services take C strings: the path up to its first NUL.
  const std::string c_path(dos_path.substr(0, dos_path.find('\0')));
  if (c_path.size() != dos_path.size()) check_translators(cwd, c_path);
  check_host(cwd, c_path);
  fuzz::check(list_tree() == t.listing, "the tree changed after '" + c_path + "'");
  return 0;
}
