// make_sample_bbs.cpp - writes a small, self-consistent TriBBS tree to try tarnwick on.
//
// The tree is built from nothing but the record layouts, byte by byte, and deliberately does
// not share any code with the library: a sample made by the code under test would only ever
// agree with it.  Every byte we do not give a meaning is filled with a non-zero pattern that
// depends on the file, the record and the offset, so that a run of tarnwick can be checked to
// have carried those bytes through unchanged rather than zeroed or shifted them.

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Users stop where USERS.IDX (six bytes an entry) would outgrow a 64 KB DOS buffer, and a
// USERS.SUP record must stay within what TriBBS sizes with a signed 16-bit length.
constexpr std::int64_t kMaxUsers = 10922;
constexpr std::int64_t kMaxSupRecord = 32767;
constexpr std::int64_t kMaxNodes = 99;

constexpr std::size_t kSysdat1Size = 256;
constexpr std::size_t kAliasFlagOffset = 157;
constexpr std::size_t kConfSize = 256;
constexpr std::size_t kAreaSize = 1280;
constexpr std::size_t kUserSize = 256;
constexpr std::size_t kUserCounterOffset = 181;
constexpr std::size_t kSupConfEntry = 10;
constexpr std::size_t kSupConfCounterOffset = 8;
constexpr std::size_t kSupAreaEntry = 2;
constexpr std::size_t kIndexEntry = 6;
constexpr std::size_t kSysdat2Size = 256;
constexpr std::size_t kNodeSize = 256;
constexpr std::size_t kDoorsSize = 256;
constexpr std::size_t kReturnMenuOffset = 28;

struct Options {
  std::int64_t users = 25;
  std::int64_t conferences = 5;
  std::int64_t areas = 4;
  std::int64_t nodes = 2;
  bool alias = true;
  std::string root;
};

// Thrown for anything wrong on the command line; the message goes out above the usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown for a value outside what the data files can hold; reported on its own.
struct LimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::string_view kUsage =
    "Usage: tarnwick-sample-bbs [options] ROOT\n"
    "Writes a sample TriBBS tree to ROOT/TRIBBS, ROOT standing for drive C:.\n"
    "  --users N        users (0..10922, default 25)\n"
    "  --conferences N  message conferences (default 5)\n"
    "  --areas N        file areas (default 4); conferences*10 + areas*2 <= 32767\n"
    "  --nodes N        nodes (1..99, default 2)\n"
    "  --alias on|off   whether SYSDAT1.DAT says the alias index is in use (default on)\n"
    "  --help           show this text\n";

// Never zero, so a zeroed byte in a later run stands out.  The salt keeps two files (or two
// nodes) from holding the same bytes, so a block copied to the wrong place is noticed too.
unsigned char pattern(std::size_t record, std::size_t offset, std::size_t salt) {
  return static_cast<unsigned char>((record * 31 + offset * 7 + salt) % 255 + 1);
}

Bytes patterned(std::size_t records, std::size_t record_size, std::size_t salt) {
  Bytes bytes(records * record_size);
  for (std::size_t r = 0; r < records; ++r) {
    for (std::size_t i = 0; i < record_size; ++i) {
      bytes[r * record_size + i] = pattern(r, i, salt);
    }
  }
  return bytes;
}

void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<unsigned char>(value & 0xFFu);
  bytes.at(at + 1) = static_cast<unsigned char>(value >> 8);
}

void put_i16(Bytes& bytes, std::size_t at, std::int16_t value) {
  put_u16(bytes, at, static_cast<std::uint16_t>(value));
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes.at(at + i) = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
  }
}

// Only the text and its terminator are written; the rest of the field keeps the pattern,
// as a DOS program leaves whatever followed the NUL in its buffer.
void put_text(Bytes& bytes, std::size_t at, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes.at(at + i) = static_cast<unsigned char>(text[i]);
  }
  bytes.at(at + text.size()) = 0;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
  }
  if (!out) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
}

std::uint32_t name_key(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    hash ^= (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
    hash *= 16777619u;
  }
  return hash;
}

// One entry per user, keyed on "<prefix> <n>", sorted on the key as an unsigned 32-bit value.
// A key that is already taken is bumped until it is free, so keys stay distinct and the
// record numbers remain a permutation of 1..users.
Bytes make_index(std::string_view prefix, std::size_t users) {
  std::set<std::pair<std::uint32_t, std::int16_t>> entries;
  std::set<std::uint32_t> taken;
  for (std::size_t n = 1; n <= users; ++n) {
    std::uint32_t key = name_key(std::string(prefix) + " " + std::to_string(n));
    while (!taken.insert(key).second) {
      ++key;
    }
    entries.emplace(key, static_cast<std::int16_t>(n));
  }
  Bytes bytes(entries.size() * kIndexEntry);
  std::size_t at = 0;
  for (const auto& [key, record] : entries) {
    put_u32(bytes, at, key);
    put_i16(bytes, at + 4, record);
    at += kIndexEntry;
  }
  return bytes;
}

std::int64_t parse_count(std::string_view option, std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (text.empty() || end != last ||
      (error != std::errc{} && error != std::errc::result_out_of_range)) {
    throw UsageError(std::string(option) + ": not a number: '" + std::string(text) + "'");
  }
  if (error == std::errc::result_out_of_range) {
    // Far past every limit either way; let the limit check name the one broken.
    value = text.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  return value;
}

Options parse_options(int argc, char** argv, bool& help) {
  Options options;
  std::vector<std::string_view> positional;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg.substr(0, 2) != "--") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help") {
      help = true;
      return options;
    }
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--users" && name != "--conferences" && name != "--areas" && name != "--nodes" &&
        name != "--alias") {
      throw UsageError("unknown option: " + std::string(arg));
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        throw UsageError(std::string(name) + " needs a value");
      }
      value = argv[++i];
    }
    if (name == "--alias") {
      if (value != "on" && value != "off") {
        throw UsageError("--alias must be on or off, not '" + std::string(value) + "'");
      }
      options.alias = value == "on";
    } else {
      const std::int64_t count = parse_count(name, value);
      if (name == "--users") {
        options.users = count;
      } else if (name == "--conferences") {
        options.conferences = count;
      } else if (name == "--areas") {
        options.areas = count;
      } else {
        options.nodes = count;
      }
    }
  }
  if (positional.size() != 1) {
    throw UsageError(positional.empty() ? "ROOT is missing" : "only one ROOT may be given");
  }
  if (positional.front().empty()) {
    throw UsageError("ROOT is empty");
  }
  options.root = positional.front();
  return options;
}

void check_limits(const Options& o) {
  if (o.users < 0 || o.users > kMaxUsers) {
    throw LimitError("--users must be 0.." + std::to_string(kMaxUsers) +
                     " (USERS.IDX and ALIAS.IDX must stay within 64 KB)");
  }
  if (o.conferences < 0 || o.conferences > kMaxSupRecord) {
    throw LimitError("--conferences must be 0.." + std::to_string(kMaxSupRecord));
  }
  if (o.areas < 0 || o.areas > kMaxSupRecord) {
    throw LimitError("--areas must be 0.." + std::to_string(kMaxSupRecord));
  }
  // Both are at most 32767 here, so the sum cannot overflow 64 bits.
  const std::int64_t sup = o.conferences * 10 + o.areas * 2;
  if (sup > kMaxSupRecord) {
    throw LimitError("conferences*10 + areas*2 must be <= " + std::to_string(kMaxSupRecord) +
                     " (the USERS.SUP record size); it is " + std::to_string(sup));
  }
  if (o.nodes < 1 || o.nodes > kMaxNodes) {
    throw LimitError("--nodes must be 1.." + std::to_string(kMaxNodes));
  }
}

// Quoted only when it has to be, so the hint can be pasted into a shell as printed.
[[maybe_unused]] std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+,:@%") == std::string::npos;
  if (plain) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

void write_tree(const Options& o, const fs::path& root) {
  const auto users = static_cast<std::size_t>(o.users);
  const auto conferences = static_cast<std::size_t>(o.conferences);
  const auto areas = static_cast<std::size_t>(o.areas);
  const auto nodes = static_cast<std::size_t>(o.nodes);

  const fs::path main_dir = root / "TRIBBS";
  const fs::path mwork = main_dir / "MWORK";
  fs::create_directories(mwork);

  Bytes sysdat1 = patterned(1, kSysdat1Size, 11);
  put_text(sysdat1, 0, "Tarnwick Sample BBS");
  put_u16(sysdat1, kAliasFlagOffset, o.alias ? 1 : 0);
  write_file(main_dir / "SYSDAT1.DAT", sysdat1);

  Bytes mconf = patterned(conferences, kConfSize, 23);
  for (std::size_t c = 0; c < conferences; ++c) {
    put_text(mconf, c * kConfSize, "Conference " + std::to_string(c + 1));
  }
  write_file(mwork / "MCONF.DAT", mconf);

  Bytes farea = patterned(areas, kAreaSize, 37);
  for (std::size_t a = 0; a < areas; ++a) {
    put_text(farea, a * kAreaSize, "File area " + std::to_string(a + 1));
  }
  write_file(mwork / "FAREA.DAT", farea);

  Bytes users_dat = patterned(users, kUserSize, 41);
  for (std::size_t u = 0; u < users; ++u) {
    put_text(users_dat, u * kUserSize, "User " + std::to_string(u + 1));
    put_u32(users_dat, u * kUserSize + kUserCounterOffset, static_cast<std::uint32_t>(u + 1) * 10);
  }
  write_file(mwork / "USERS.DAT", users_dat);

  const std::size_t sup_size = conferences * kSupConfEntry + areas * kSupAreaEntry;
  Bytes sup = patterned(users, sup_size, 53);
  for (std::size_t u = 0; u < users; ++u) {
    for (std::size_t c = 0; c < conferences; ++c) {
      const auto counter = static_cast<std::int16_t>((u * 3 + c) % 50);
      put_i16(sup, u * sup_size + c * kSupConfEntry + kSupConfCounterOffset, counter);
    }
  }
  write_file(mwork / "USERS.SUP", sup);

  write_file(mwork / "USERS.IDX", make_index("User", users));
  write_file(mwork / "ALIAS.IDX", make_index("Alias", users));

  for (std::size_t k = 1; k <= nodes; ++k) {
    const fs::path node = main_dir / ("NODE" + std::to_string(k));
    fs::create_directories(node / "NWORK");

    Bytes sysdat2 = patterned(1, kSysdat2Size, 61 + k);
    put_text(sysdat2, 0, "C:\\TRIBBS");
    write_file(node / "SYSDAT2.DAT", sysdat2);

    write_file(node / "NODE.DAT", patterned(1, kNodeSize, 71 + k));

    Bytes doors = patterned(1, kDoorsSize, 83 + k);
    put_u16(doors, kReturnMenuOffset, 0);
    write_file(node / "NWORK" / "DOORS.TMP", doors);
  }
}

// The command as the hint should name it: beside this tool once installed, in jump/ of the
// build tree before that (it is not on the PATH then); else by its name.
[[maybe_unused]] std::string command_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    for (const fs::path& candidate : {self.parent_path() / "tarnwick",
                                      self.parent_path().parent_path() / "jump" / "tarnwick"}) {
      if (fs::is_regular_file(candidate, error)) return shell_word(candidate.string());
    }
  }
  return "tarnwick";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    bool help = false;
    options = parse_options(argc, argv, help);
    if (help) {
      std::cout << kUsage;
      return 0;
    }
    check_limits(options);
  } catch (const UsageError& e) {
    std::cerr << "tarnwick-sample-bbs: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const LimitError& e) {
    std::cerr << "tarnwick-sample-bbs: " << e.what() << "\n";
    return 2;
  }

  // Absolute, because the hint below cds into the node before the drive setting is read.
  fs::path root;
  try {
    root = fs::absolute(fs::path(options.root)).lexically_normal();
    if (root.has_relative_path() && !root.has_filename()) {
      root = root.parent_path();
    }
    write_tree(options, root);
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-sample-bbs: " << e.what() << "\n";
    return 1;
  }

  const fs::path main_dir = root / "TRIBBS";
  std::cout << "Sample BBS in " << main_dir.string() << ": " << options.users << " users, "
            << options.conferences << " conferences, " << options.areas << " file areas, "
            << options.nodes << " nodes (alias index " << (options.alias ? "on" : "off") << ")\n";
#ifdef _WIN32
  // The line is for cmd.exe, where a setting is made by `set` and a path is quoted in double
  // quotes; the zip holds the manual as text.
  std::cout << "Run (cmd.exe): cd /d \"" << (main_dir / "NODE1").string()
            << "\" && set \"TARNWICK_DRIVE_C=" << root.string() << "\" && tarnwick MAIN\n"
            << "Under Wine, from a shell: TARNWICK_DRIVE_C='" << root.string()
            << "' wine tarnwick.exe MAIN, from the node's directory (README.txt, Under Wine)\n"
            << "Manual: tarnwick.txt, beside tarnwick.exe in the zip\n";
#else
  std::cout << "Run: cd " << shell_word((main_dir / "NODE1").string())
            << " && TARNWICK_DRIVE_C=" << shell_word(root.string()) << " " << command_path()
            << " MAIN\n"
            << "Manual: man -l jump/tarnwick.1 in the source tree, man tarnwick once installed\n";
#endif
  return 0;
}
