/*
 * Gives the tests their files, settings and trace capture on the host. The file helpers throw when
 * a read or write fails, so a broken fixture ends the test at once. The scoped objects save the
 * old state in their constructor and put it back in their destructor, so nested ones must end in
 * reverse order.
 */
#include "tests/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

std::string TempDir::operator/(const std::string& relative) const {
  std::string path = path_ + kHostSeparator + relative;
  for (char& c : path) {
    if (c == '/') c = kHostSeparator;
  }
  return path;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::uint8_t> read_file(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + host_path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& host_path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + host_path);
}

void make_dirs(const std::string& host_path) {
  fs::create_directories(host_path);
}

bool file_exists(const std::string& host_path) {
  return fs::exists(host_path);
}

std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The remainder is 0 to 254, so adding 1 gives 1 to 255 and never zero: with salt 0 the bytes
    // start 2, 9, 16.
    bytes[i] = static_cast<std::uint8_t>(((i * 7 + salt * 13 + 1) % 255) + 1);
  }
  return bytes;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before set_env, which may invalidate the pointer getenv returned.
  if (had_) old_ = old;
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() {
  set_env(name_.c_str(), had_ ? old_.c_str() : nullptr);
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(fs::current_path().string()) {
  fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  fs::current_path(old_, ignored);
}

namespace {
// One pointer for the whole process, so only one KeptTrace may live at a time.
std::vector<std::string>* kept_lines = nullptr;

void keep_trace(const char* line) {
  kept_lines->push_back(line);
  dos_host_services().trace(line);
}
}  // namespace

KeptTrace::KeptTrace() : table_(dos_host_services()) {
  table_.trace = keep_trace;
  // Set before the table is installed, since keep_trace uses it unchecked.
  kept_lines = &lines_;
  previous_ = dos_install(&table_);
}

KeptTrace::~KeptTrace() {
  dos_install(previous_);
  kept_lines = nullptr;
}

bool KeptTrace::says(const std::string& words) const {
  for (const std::string& line : lines_) {
    if (line.find(words) != std::string::npos) return true;
  }
  return false;
}

int KeptTrace::looks() const {
  // Newest line first; "..., 12 looks" steps back from " look" over 2 and 1, and atoi stops at the
  // space.
  for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
    const std::size_t word = line->rfind(" look");
    if (word == std::string::npos) continue;
    std::size_t digits = word;
    while (digits > 0 && (*line)[digits - 1] >= '0' && (*line)[digits - 1] <= '9') --digits;
    return std::atoi(line->c_str() + digits);
  }
  return 0;
}

std::string KeptTrace::all() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}
