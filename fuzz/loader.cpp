// The environment loader over system and data files that TriBBS, another program or a sysop
// wrote: SYSDAT2.DAT (whose main directory says where everything else lies), SYSDAT1.DAT, the
// lengths of MCONF.DAT, FAREA.DAT and USERS.DAT, the index files and USERS.SUP.
//
// Each input is laid out as a fresh tree, C:\TRIBBS with NODE1 (the current directory, holding
// SYSDAT2.DAT) and MWORK, under a drive C: of the target's own; the node then reads SYSDAT2.DAT,
// takes the main directory from it and loads, as the command does.  Checked:
// - the load ends in success or in a fatal error of the library with a cause that the files
//   bear out (a limit passed, a file too short), never in a crash, a sanitizer report, a hang or
//   a wait (the table's wait returns at once, and one process never meets a lock or a sharing
//   mode of its own);
// - after a success the counts, the record size of USERS.SUP and the index tables are what
//   the files hold, every user of an ascending index is found, and the first and the last
//   user's USERS.SUP records read back as the file's bytes (or end the run as a read error);
// - every file the library opens or creates lies in the tree;
// - the clean-up leaves no stream and no descriptor open.
//
// Input: one byte of flags (bit 0: TARNWICK_SHARE=off; bit 1: no MWORK directory), then
// sections, each a tag byte, a u16 length and that many bytes of a file ('1' SYSDAT1.DAT,
// '2' SYSDAT2.DAT, 'C' MCONF.DAT, 'F' FAREA.DAT, 'U' USERS.DAT, 'I' USERS.IDX, 'A' ALIAS.IDX,
// 'S' USERS.SUP), or the tag 'L', a file's tag and a u32: that file's length, its bytes beyond
// those given being a sparse run of zeros.  A file without a section is absent.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "fuzz/fuzz_support.h"

namespace {

// A fatal error with the cause the hook was given, its texts copied.
struct Fatal : std::runtime_error {
  Fatal(const char* text, const BbsFatalCause& given)
      : std::runtime_error(text),
        cause(given),
        file_name(given.file_name),
        dos_path(given.dos_path) {}
  BbsFatalCause cause;
  std::string file_name;
  std::string dos_path;
};

void throwing_fatal(const char* format, ...) {
  const BbsFatalCause* cause = bbs_fatal_cause();
  if (cause == nullptr) fuzz::broken(std::string("a fatal error without a cause: ") + format);
  throw Fatal(format, *cause);
}

std::string drive_root() {
  return fuzz::scratch_root() + "/c";
}

std::string node_dir() {
  return drive_root() + "/TRIBBS/NODE1";
}

// Where each tag's file is laid out.
const std::map<char, std::string>& file_places() {
  static const std::map<char, std::string> places = {
      {'1', "TRIBBS/SYSDAT1.DAT"},     {'2', "TRIBBS/NODE1/SYSDAT2.DAT"},
      {'C', "TRIBBS/MWORK/MCONF.DAT"}, {'F', "TRIBBS/MWORK/FAREA.DAT"},
      {'U', "TRIBBS/MWORK/USERS.DAT"}, {'I', "TRIBBS/MWORK/USERS.IDX"},
      {'A', "TRIBBS/MWORK/ALIAS.IDX"}, {'S', "TRIBBS/MWORK/USERS.SUP"},
  };
  return places;
}

// The host table with the waits taken out and every open and lock watched.
std::vector<std::uint32_t> waits;

DosOpenError watched_open(const char* dos_path, DosAccess access, DosCreate create,
                          std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  const DosOpenError error =
      dos_host_services().open(dos_path, access, create, share, window_ms, handle);
  fuzz::check(!dos_open_error_is_transient(error),
              std::string("the open of ") + dos_path +
                  " met something worth waiting for: " + dos_open_error_text(error));
  if (error == DosOpenError::none) {
    const std::string on = fuzz::descriptor_path(*handle);
    fuzz::check(fuzz::lies_within(drive_root(), on),
                std::string(dos_path) + " opened " + on + ", outside the tree");
  }
  return error;
}

DosLockResult watched_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                           std::uint32_t window_ms) {
  const DosLockResult result = dos_host_services().lock(handle, offset, length, window_ms);
  fuzz::check(result == DosLockResult::granted, "a lock of [" + std::to_string(offset) + ", +" +
                                                    std::to_string(length) +
                                                    ") refused in a process alone with its files");
  return result;
}

DosLockResult watched_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                  std::uint32_t block, std::uint32_t window_ms) {
  const DosLockResult result =
      dos_host_services().lock_blocks(handle, offset, length, block, window_ms);
  fuzz::check(result == DosLockResult::granted, "a run of locks refused in a process alone");
  return result;
}

const DosServices& watched_services() {
  static const DosServices table = [] {
    DosServices copy = dos_host_services();
    copy.open = watched_open;
    copy.lock = watched_lock;
    copy.lock_blocks = watched_lock_blocks;
    copy.wait_ms = [](std::uint32_t milliseconds) { waits.push_back(milliseconds); };
    return copy;
  }();
  return table;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return 0;
  while (const dirent* entry = readdir(listing)) count += entry->d_name[0] != '.';
  closedir(listing);
  return count;
}

// At most `size` bytes of the file from `offset` on: the files may be sparse runs of gigabytes.
std::string file_bytes(const std::string& host_path, std::size_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  if (FILE* file = std::fopen(host_path.c_str(), "rb")) {
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) {
      got = std::fread(bytes.data(), 1, size, file);
    }
    std::fclose(file);
  }
  bytes.resize(got);
  return bytes;
}

std::int64_t file_size(const std::string& host_path) {
  struct stat info;
  return stat(host_path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

struct Layout {
  bool sharing_off = false;
  bool no_mwork = false;
};

Layout lay_out(std::string_view input) {
  std::error_code ignored;
  std::filesystem::remove_all(drive_root(), ignored);
  Layout layout;
  if (!input.empty()) {
    const auto flags = static_cast<std::uint8_t>(input[0]);
    layout.sharing_off = (flags & 1) != 0;
    layout.no_mwork = (flags & 2) != 0;
    input.remove_prefix(1);
  }
  fuzz::make_dirs(node_dir());
  if (!layout.no_mwork) fuzz::make_dirs(drive_root() + "/TRIBBS/MWORK");
  const auto place = [](char tag) -> std::string {
    const auto found = file_places().find(tag);
    return found == file_places().end() ? std::string() : drive_root() + "/" + found->second;
  };
  while (input.size() >= 3) {
    const char tag = input[0];
    if (tag == 'L') {
      if (input.size() < 6) break;
      const std::string path = place(input[1]);
      const std::uint32_t length = fuzz::get_u32(input, 2);
      input.remove_prefix(6);
      struct stat info;
      if (path.empty() || stat(path.substr(0, path.rfind('/')).c_str(), &info) != 0) continue;
      if (FILE* file = std::fopen(path.c_str(), "ab")) std::fclose(file);
      if (truncate(path.c_str(), static_cast<off_t>(length)) != 0) fuzz::broken("truncate");
      continue;
    }
    const std::size_t length = std::min<std::size_t>(fuzz::get_u16(input, 1), input.size() - 3);
    const std::string path = place(tag);
    struct stat info;
    if (!path.empty() && stat(path.substr(0, path.rfind('/')).c_str(), &info) == 0) {
      fuzz::write_bytes(path, input.substr(3, length));
    }
    input.remove_prefix(3 + length);
  }
  return layout;
}

// The host directory of the main BBS directory's MWORK, found by the translator.
std::string host_mwork(const std::string& file_name) {
  const DosResolved resolved =
      dos_resolve_path(dos_drive_map_from_settings(), node_dir(),
                       std::string(bbs_main_dir) + "\\MWORK\\" + file_name);
  fuzz::check(resolved.error == DosOpenError::none,
              std::string("the loaded main directory ") + bbs_main_dir + " resolves to nothing");
  return resolved.host_path;
}

void check_table(const void* table, std::int16_t entries, const std::string& host_path,
                 const char* what) {
  fuzz::check(table != nullptr, std::string(what) + ": no table for the users counted");
  const std::size_t size = static_cast<std::size_t>(entries) * kUserIndexEntrySize;
  const std::string bytes = file_bytes(host_path, 0, size);
  fuzz::check(bytes.size() >= size && std::memcmp(table, bytes.data(), size) == 0,
              std::string(what) + ": the table is not the file's first entries");
}

void check_loaded() {
  const std::int64_t conferences = file_size(host_mwork("MCONF.DAT"));
  const std::int64_t areas = file_size(host_mwork("FAREA.DAT"));
  const std::int64_t users = file_size(host_mwork("USERS.DAT"));
  fuzz::check(
      conferences >= 0 && areas >= 0 && users >= 0 && file_size(host_mwork("USERS.SUP")) >= 0,
      "a data file is missing after the load");
  fuzz::check(bbs_conference_count == conferences / 256, "the conference count");
  fuzz::check(bbs_file_area_count == areas / 1280, "the file area count");
  fuzz::check(bbs_user_count == users / 256, "the user count");
  fuzz::check(bbs_supp_record_size == bbs_conference_count * 10 + bbs_file_area_count * 2,
              "the USERS.SUP record size");
  fuzz::check((bbs_conf_stats != nullptr) == (bbs_conference_count != 0), "the conference table");
  fuzz::check((bbs_area_stats != nullptr) == (bbs_file_area_count != 0), "the area table");
  fuzz::check(bbs_users_file != nullptr && bbs_users_sup_file != nullptr,
              "USERS.DAT and USERS.SUP stay open after the load");
  const std::string sysdat1 =
      file_bytes(std::string(host_mwork("..")) + "/SYSDAT1.DAT", 0, kSystemRecordSize);
  fuzz::check(sysdat1.size() >= kSystemRecordSize &&
                  std::memcmp(sysdat1.data(), bbs_sysdat1.raw, kSystemRecordSize) == 0,
              "SYSDAT1.DAT's record is not the file's first 256 bytes");
  if (bbs_user_count == 0) {
    fuzz::check(bbs_user_index == nullptr && bbs_alias_index == nullptr,
                "an index table without users");
    return;
  }
  check_table(bbs_user_index, bbs_user_count, host_mwork("USERS.IDX"), "USERS.IDX");
  if (bbs_alias_index_in_use(bbs_sysdat1) != 0) {
    check_table(bbs_alias_index, bbs_user_count, host_mwork("ALIAS.IDX"), "ALIAS.IDX");
  } else {
    fuzz::check(bbs_alias_index == nullptr, "an alias table with alias_index_in_use 0");
  }
}

// The users the index tables name are found in them, and USERS.SUP records come whole from the
// file: the conference part, then the area part.
void check_users() {
  for (const UserIndexEntry* table : {bbs_user_index, bbs_alias_index}) {
    if (table == nullptr) continue;
    bool ascending = true;
    for (std::int16_t i = 1; i < bbs_user_count; ++i) {
      ascending = ascending && bbs_user_key(table[i - 1]) < bbs_user_key(table[i]);
    }
    for (std::int16_t i = 0; i < bbs_user_count; ++i) {
      const std::uint32_t key = bbs_user_key(table[i]);
      const std::int16_t found = bbs_search_user_index(table, key);
      if (ascending) {
        fuzz::check(found == bbs_user_record(table[i]), "a user of an ascending index not found");
      } else if (found != -1) {
        bool named = false;
        for (std::int16_t j = 0; j < bbs_user_count; ++j) {
          named = named || (bbs_user_key(table[j]) == key && bbs_user_record(table[j]) == found);
        }
        fuzz::check(named, "a search found a record that no entry of the key names");
      }
    }
  }
  if (bbs_user_count == 0) return;
  const std::string sup_path = host_mwork("USERS.SUP");
  const auto record_bytes = static_cast<std::size_t>(bbs_supp_record_size);
  const auto conference_bytes = static_cast<std::size_t>(bbs_conference_count) * 10;
  for (const std::int16_t n : {std::int16_t{1}, bbs_user_count}) {
    bbs_read_user_sup(n);
    const std::string sup =
        file_bytes(sup_path, static_cast<std::size_t>(n - 1) * record_bytes, record_bytes);
    fuzz::check(sup.size() == record_bytes, "a USERS.SUP record read past the file's end");
    fuzz::check(
        (conference_bytes == 0 || std::memcmp(bbs_conf_stats, sup.data(), conference_bytes) == 0) &&
            (record_bytes == conference_bytes ||
             std::memcmp(bbs_area_stats, sup.data() + conference_bytes,
                         record_bytes - conference_bytes) == 0),
        "a USERS.SUP record is not the file's bytes");
  }
}

// The host file of a DOS path the library formed, found by the translator; "" when none.
std::string host_file(const std::string& dos_path) {
  const DosResolved resolved =
      dos_resolve_path(dos_drive_map_from_settings(), node_dir(), dos_path);
  return resolved.error == DosOpenError::none ? resolved.host_path : std::string();
}

// What a fatal error's cause says must be so in the files.
void check_fatal(const Fatal& fatal) {
  const BbsFatalCause& cause = fatal.cause;
  const std::string& name = fatal.file_name;
  const std::string what = std::string(fatal.what()) + " (" + name + ")";
  // Only the files of a load, by their names in the tree.
  bool of_the_load = false;
  for (const auto& [tag, place] : file_places()) {
    of_the_load = of_the_load || place.substr(place.rfind('/') + 1) == name;
  }
  fuzz::check(of_the_load, "a fatal error about a file the load does not use: " + what);
  // A text that names a file names this one.
  const std::string text = fatal.what();
  fuzz::check(text == "Not enough memory!" || (text.size() > name.size() + 2 &&
                                               text.compare(text.size() - name.size() - 2,
                                                            std::string::npos, ": " + name) == 0),
              "the text names another file than its cause: " + what);
  const std::int64_t size = file_size(host_file(fatal.dos_path));
  switch (cause.kind) {
    case BbsFailure::cannot_open:
      break;
    case BbsFailure::record_unreadable:
      fuzz::check(size < cause.record * cause.record_size,
                  "the file holds the whole record, and its read failed: " + what);
      if (name == "USERS.SUP") {
        fuzz::check(cause.record_size == bbs_supp_record_size &&
                        (cause.record == 1 || cause.record == bbs_user_count),
                    "USERS.SUP: the record read is not the first or the last user's");
      } else {
        fuzz::check(cause.record == 1 && cause.record_size == 256, "a system record: " + what);
      }
      break;
    case BbsFailure::index_short:
      fuzz::check(cause.count == bbs_user_count && cause.record_size == 6 &&
                      cause.bytes_needed == bbs_user_count * 6 && size < cause.bytes_needed &&
                      cause.bytes_had == size / 6 * 6,
                  "the index holds every user's entry, or the cause tells other sizes: " + what);
      break;
    case BbsFailure::too_many_records:
      fuzz::check(
          cause.limit == 32767 && cause.count > 32767 && cause.count == size / cause.record_size,
          "the file's records are not those the cause counts: " + what);
      break;
    case BbsFailure::record_too_large:
      fuzz::check(cause.limit == 32767 && cause.record_size > 32767 &&
                      cause.record_size == cause.conferences * 10 + cause.file_areas * 2 &&
                      cause.conferences == bbs_conference_count &&
                      cause.file_areas == bbs_file_area_count,
                  "a USERS.SUP record that fits, or sizes that are not the counts': " + what);
      break;
    case BbsFailure::too_many_users:
      fuzz::check(cause.limit == 10922 && cause.count > 10922 && cause.count == size / 256,
                  "the users of USERS.DAT fit an index table: " + what);
      break;
    case BbsFailure::main_dir_too_long:
      fuzz::check(cause.limit == 80 && cause.count > 80 &&
                      std::memchr(bbs_sysdat2.raw, 0, 256) == bbs_sysdat2.raw + cause.count,
                  "the main directory is not as long as the cause says: " + what);
      break;
    case BbsFailure::main_dir_unterminated:
      fuzz::check(std::memchr(bbs_sysdat2.raw, 0, 256) == nullptr,
                  "the main directory has its NUL, and was refused: " + what);
      break;
    default:
      fuzz::broken("a fatal error that a load cannot give: " + what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::unset_drive_settings();
  unsetenv("TARNWICK_TRACE");
  setenv("TARNWICK_DRIVE_C", drive_root().c_str(), 1);
  dos_install(&watched_services());
  bbs_fatal = throwing_fatal;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Layout layout = lay_out(std::string_view(reinterpret_cast<const char*>(data), size));
  if (layout.sharing_off) {
    setenv("TARNWICK_SHARE", "off", 1);
  } else {
    unsetenv("TARNWICK_SHARE");
  }
  if (chdir(node_dir().c_str()) != 0) fuzz::broken("cannot enter the node directory");
  const std::size_t descriptors = open_descriptors();
  waits.clear();
  bool record_fault = false;
  std::string message;
  try {
    bbs_read_sysdat2();
    bbs_take_main_dir();
    bbs_load();
    check_loaded();
    check_users();
  } catch (const Fatal& fatal) {
    message = fatal.what();
    check_fatal(fatal);
    record_fault = fatal.cause.kind == BbsFailure::record_unreadable;
  }
  // A record that cannot be read is tried three times, a second apart; nothing else waits.
  fuzz::check(waits == (record_fault ? std::vector<std::uint32_t>{1000, 1000}
                                     : std::vector<std::uint32_t>{}),
              "waited " + std::to_string(waits.size()) + " times, ending with '" + message + "'");
  bbs_cleanup();
  fuzz::check(dos_stream_open_count() == 0, "streams left open by the clean-up");
  fuzz::check(open_descriptors() == descriptors, "descriptors left open by the clean-up");
  return 0;
}
