// Which of dosemu2's lock-directory bases an open of ours claims in, and the host path a DOS
// node names a file by: the rule is written in dosemu2_share.cpp's opening.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/dosemu2_share.h"
#include "dos/linux/posix.h"
#include "dos/paths.h"

namespace {

constexpr const char* kSetting = kDosemu2Setting;

// The mode dosemu2 makes a base with.
constexpr mode_t kBaseMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

bool all_digits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool names(const std::vector<uid_t>& users, uid_t user) {
  for (const uid_t named : users) {
    if (named == user) return true;
  }
  return false;
}

bool has_base(const std::vector<Dosemu2Base>& bases, const std::string& path) {
  for (const Dosemu2Base& base : bases) {
    if (base.path == path) return true;
  }
  return false;
}

// Makes another user's base as their own node would have made it, made by root working as
// them (AsFileUser): it is theirs from the moment it appears, so that no node of theirs ever
// meets a base of root's it cannot write, and mkdir() never makes it over one that a node made
// meanwhile.  No chown() or chmod() by name follows, which a link swapped in between could
// turn on another file.
bool make_base_for(const std::string& path, uid_t owner, gid_t group) {
  const dos_linux::AsFileUser as_owner(owner, group);
  return mkdir(path.c_str(), kBaseMode) == 0;
}

// Makes a missing base: this process's own as dosemu2 makes it (its mkdir, under the umask),
// another user's through make_base_for.  A base that appeared meanwhile is taken as it is.
void make_missing_base(const std::string& path, uid_t owner, gid_t group, uid_t self,
                       std::vector<Dosemu2Base>* bases, Dosemu2BaseFindings* findings) {
  if (has_base(*bases, path)) return;
  const bool made =
      owner == self ? mkdir(path.c_str(), kBaseMode) == 0 : make_base_for(path, owner, group);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  // One that appeared meanwhile counts only as the scan would have counted it.
  if (!made && info.st_uid != owner) return;
  if (made) findings->made.push_back(path);
  bases->push_back({path, info.st_uid, info.st_gid});
}

std::string parent_of(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  return cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
}

// The base the setting names, made when missing as a node makes it.
std::vector<Dosemu2Base> named_base(const char* setting, Dosemu2BaseFindings* findings) {
  const std::string path = setting;
  if (mkdir(path.c_str(), kBaseMode) == 0) findings->made.push_back(path);
  const int error = errno;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return {{path, info.st_uid, info.st_gid}};
  }
  const std::string named = std::string(kSetting) + "=" + setting;
  struct stat parent;
  if (error == ENOENT && stat(parent_of(path).c_str(), &parent) != 0) {
    findings->failure = named + ": its directory " + parent_of(path) +
                        " is missing, so the lock directories cannot be made there";
  } else if (error == EEXIST) {
    findings->failure = named + ": not a directory";
  } else {
    findings->failure = named + ": cannot be made: " + std::strerror(error);
  }
  return {};
}

}  // namespace

std::vector<Dosemu2Base> dosemu2_lock_bases(const Dosemu2BaseQuery& query,
                                            Dosemu2BaseFindings* findings) {
  *findings = {};
  const DosSwitch word = dos_switch_word(query.setting);
  const bool automatic = word == DosSwitch::unset || std::strcmp(query.setting, "auto") == 0;
  if (word == DosSwitch::off) return {};
  if (!automatic && word != DosSwitch::on) {
    if (query.setting[0] == '/') return named_base(query.setting, findings);
    findings->setting_understood = false;
  }
  std::vector<Dosemu2Base> bases;
  DIR* listing = opendir(query.tmp.c_str());
  while (const struct dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
    const std::vector<uid_t> users = dosemu2_base_users(entry->d_name);
    if (users.empty()) continue;
    const std::string path = query.tmp + "/" + entry->d_name;
    // Not followed: a link in /tmp is anyone's to make.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // A base another user made under a name that is not theirs is none of dosemu2's: taking
    // it would have us (and as root, for its owner) claim where no node looks.
    if (!names(users, info.st_uid)) {
      findings->untrusted.push_back(path);
      continue;
    }
    const Dosemu2Base base{path, info.st_uid, info.st_gid};
    // A setuid install's node makes its base as the user who started it, and gives the
    // install's user the run of it by an access list: that user may claim there too.
    const bool granted =
        users.size() == 2 && users[1] == query.uid && access(path.c_str(), W_OK | X_OK) == 0;
    if (query.uid == 0 || info.st_uid == query.uid || granted) {
      bases.push_back(base);
    } else {
      findings->unusable.push_back(base);
    }
  }
  if (listing != nullptr) closedir(listing);
  const std::string own = query.tmp + "/" + kDosemu2BasePrefix + std::to_string(query.uid);
  std::vector<std::pair<uid_t, gid_t>> missing;
  if (!has_base(bases, own)) missing.emplace_back(query.uid, query.gid);
  if (query.uid == 0) {
    for (const auto& [user, group] : query.drive_owners) {
      if (user == 0) continue;
      if (!has_base(bases, query.tmp + "/" + kDosemu2BasePrefix + std::to_string(user))) {
        missing.emplace_back(user, group);
      }
    }
  }
  if (missing.empty()) return bases;
  // "On" says DOS nodes run here; otherwise a node could start here only where dosemu2 is.
  if (word != DosSwitch::on && (query.dosemu2_installed == nullptr || !query.dosemu2_installed())) {
    return bases;
  }
  for (const auto& [user, group] : missing) {
    make_missing_base(query.tmp + "/" + kDosemu2BasePrefix + std::to_string(user), user, group,
                      query.uid, &bases, findings);
  }
  return bases;
}

std::string dosemu2_normal_path(const std::string& path, const std::string& cwd) {
  const std::string whole = !path.empty() && path.front() == '/' ? path : cwd + "/" + path;
  std::string normal;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    const std::string component = whole.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      const std::size_t cut = normal.find_last_of('/');
      normal.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    normal += "/" + component;
  }
  return normal.empty() ? "/" : normal;
}

std::string dosemu2_node_path(const std::string& host_path,
                              const std::array<std::string, 26>& settings,
                              const std::array<std::string, 26>& roots, const std::string& cwd) {
  DosDriveMap set;
  for (std::size_t drive = 0; drive < 26; ++drive) {
    if (!settings[drive].empty()) set.roots[drive] = roots[drive];
  }
  const int drive = dos_containing_drive(dos_host_path_rules(), set, host_path);
  if (drive < 0) return host_path;
  const auto index = static_cast<std::size_t>(drive);
  const std::string& root = roots[index];
  std::string below = host_path.substr(root.size());
  if (!below.empty() && below.front() != '/') below.insert(below.begin(), '/');
  const std::string spelt = dosemu2_normal_path(settings[index], cwd);
  return spelt == "/" ? (below.empty() ? spelt : below) : spelt + below;
}

// ---------------------------------------------------------------------------------------
// The process's bases
// ---------------------------------------------------------------------------------------

namespace {

// Whether a DOS node could start here: a dosemu start script or its binary on the PATH.
bool dosemu2_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    start = end + 1;
    for (const char* program : {"dosemu", "dosemu2.bin"}) {
      if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
  }
  return false;
}

// A user's name and group from /etc/passwd (not through the name service, which a statically
// linked program cannot load).
struct Account {
  std::string name;
  gid_t group = 0;
  bool found = false;
};
Account account_of(uid_t uid) {
  Account account;
  FILE* passwd = fopen("/etc/passwd", "re");
  if (passwd == nullptr) return account;
  char line[1024];
  while (!account.found && fgets(line, sizeof line, passwd) != nullptr) {
    // name:password:uid:gid:...
    std::vector<std::string> fields;
    std::string field;
    for (const char* c = line; *c != '\0' && *c != '\n' && fields.size() < 4; ++c) {
      if (*c == ':') {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(*c);
      }
    }
    if (fields.size() < 4 || !all_digits(fields[2]) || !all_digits(fields[3])) continue;
    if (static_cast<uid_t>(std::strtoul(fields[2].c_str(), nullptr, 10)) != uid) continue;
    account = {fields[0], static_cast<gid_t>(std::strtoul(fields[3].c_str(), nullptr, 10)), true};
  }
  fclose(passwd);
  return account;
}

struct Found {
  bool filled = false;
  bool set = false;
  std::string setting;
  std::vector<Dosemu2Base> bases;
  Dosemu2BaseFindings findings;
  bool setting_noted = false;
  bool unusable_noted = false;
  std::string unusable_line;
};

std::mutex found_lock;
Found found;

// As root, the owners of the drives' directories: the users whose DOS nodes use the drives.
std::vector<std::pair<uid_t, gid_t>> drive_owners() {
  std::vector<std::pair<uid_t, gid_t>> owners;
  const DosDriveMap& drives = dos_host().drives();
  const std::array<std::string, 26> settings = dos_drive_settings_read().values;
  for (std::size_t drive = 0; drive < 26; ++drive) {
    struct stat info;
    if (settings[drive].empty() || stat(drives.roots[drive].c_str(), &info) != 0) continue;
    bool known = false;
    for (const auto& owner : owners) known = known || owner.first == info.st_uid;
    if (known || info.st_uid == 0) continue;
    const Account account = account_of(info.st_uid);
    owners.emplace_back(info.st_uid, account.found ? account.group : info.st_gid);
  }
  return owners;
}

void look(const char* setting) {
  Dosemu2BaseQuery query;
  query.setting = setting;
  query.uid = getuid();
  query.gid = getgid();
  if (query.uid == 0) query.drive_owners = drive_owners();
  query.dosemu2_installed = dosemu2_on_path;
  found.findings = {};
  found.bases = dosemu2_lock_bases(query, &found.findings);
  for (const std::string& path : found.findings.untrusted) {
    dos_trace("%s: not used as a dosemu2 lock base: its owner is not the user it names",
              path.c_str());
  }
  for (const std::string& path : found.findings.made) {
    dos_trace("%s: made as dosemu2 makes it, for DOS nodes that start later", path.c_str());
  }
  found.unusable_line.clear();
  for (const Dosemu2Base& base : found.findings.unusable) {
    found.unusable_line += (found.unusable_line.empty() ? "" : "; ") +
                           std::string("DOS nodes of ") + dosemu2_user_words(base.owner) +
                           " keep their sharing modes in " + base.path;
  }
  if (!found.unusable_line.empty()) {
    found.unusable_line += ", which this run (" + dosemu2_user_words(query.uid) +
                           ") cannot claim in, so sharing modes between those nodes and this "
                           "run are not enforced: run as that user, or as root";
  }
}

// The notes a look owes the sysop, each once per process, said where a hook listens.
void note_findings() {
  if (!dos_noting()) return;
  if (!found.findings.setting_understood && !found.setting_noted) {
    found.setting_noted = true;
    DosNote note;
    note.kind = DosNoteKind::warning;
    note.request = DosNoteRequest::setting;
    note.setting = kSetting;
    note.setting_value = found.setting.c_str();
    note.setting_words = "0, no, false or off; 1, yes, true, on or auto; or an absolute directory";
    note.setting_used = "auto";
    dos_note(note);
  }
  if (!found.unusable_line.empty() && !found.unusable_noted) {
    found.unusable_noted = true;
    DosNote note;
    note.kind = DosNoteKind::warning;
    note.request = DosNoteRequest::unseen_nodes;
    note.host_reason = found.unusable_line.c_str();
    dos_note(note);
  }
}

}  // namespace

std::string dosemu2_user_words(uid_t uid) {
  const Account account = account_of(uid);
  return account.found ? account.name + " (uid " + std::to_string(uid) + ")"
                       : "uid " + std::to_string(uid);
}

bool dosemu2_bases_in_force(std::vector<Dosemu2Base>* bases, std::string* why) {
  const char* setting = std::getenv(kSetting);
  const std::lock_guard<std::mutex> guard(found_lock);
  if (!found.filled || found.set != (setting != nullptr) ||
      (setting != nullptr && found.setting != setting)) {
    if (found.setting != (setting != nullptr ? setting : "")) found.setting_noted = false;
    found.filled = true;
    found.set = setting != nullptr;
    found.setting = setting != nullptr ? setting : "";
    look(setting);
  }
  note_findings();
  if (!found.findings.failure.empty()) {
    *why = found.findings.failure;
    return false;
  }
  *bases = found.bases;
  return true;
}

void dosemu2_forget_bases() {
  const std::lock_guard<std::mutex> guard(found_lock);
  found.filled = false;
}

std::vector<uid_t> dosemu2_base_users(const char* entry) {
  const std::size_t prefix = sizeof kDosemu2BasePrefix - 1;
  if (std::strncmp(entry, kDosemu2BasePrefix, prefix) != 0) return {};
  const std::string rest = entry + prefix;
  const std::size_t cut = rest.find('_');
  std::vector<std::string> numbers{rest.substr(0, cut)};
  if (cut != std::string::npos) numbers.push_back(rest.substr(cut + 1));
  std::vector<uid_t> users;
  for (const std::string& number : numbers) {
    if (!all_digits(number)) return {};
    users.push_back(static_cast<uid_t>(std::strtoul(number.c_str(), nullptr, 10)));
  }
  return users;
}
