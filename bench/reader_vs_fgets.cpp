// reader_vs_fgets - lines per second of the buffered text reader against a stdio fgets loop,
// both over one text file of CR LF lines.
//
// Usage: reader_vs_fgets [MEGABYTES] [ROUNDS]        (defaults: 100 7)
//
// The reader folds each CR LF into an LF and watches for Ctrl-Z; fgets only looks for the LF.
// Both run in this one process over the same file, warm in the page cache, in interleaved
// rounds; the medians are compared.  The reader runs with file sharing active, so each load is
// a locked block read.  It prints the ratio last, and exits 0 whatever it is.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "share/share.h"

namespace {

constexpr int kLineRoom = 256;

// Lines of 10 to 119 characters of printable text, each ending in CR LF: like a bulletin or a
// log, which is what the reader is for.
void make_text(const std::string& path, long megabytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(2);
  }
  const long target = megabytes * 1024 * 1024;
  std::uint32_t seed = 12345;
  std::string line;
  for (long written = 0; written < target;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 10 + (seed >> 16) % 110;
    line.clear();
    for (std::size_t i = 0; i < length; ++i) line += static_cast<char>(' ' + (seed + i * 7) % 94);
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), out);
    written += static_cast<long>(line.size());
  }
  std::fclose(out);
}

long reader_lines(const std::string& dos_path) {
  TextReader* reader = sh_reader_open(dos_path.c_str());
  if (reader == nullptr) {
    std::fprintf(stderr, "reader_vs_fgets: cannot open %s\n", dos_path.c_str());
    std::exit(2);
  }
  char line[kLineRoom];
  long lines = 0;
  while (sh_reader_gets(line, kLineRoom, reader) != nullptr) ++lines;
  sh_reader_close(reader);
  return lines;
}

long fgets_lines(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    std::perror(path.c_str());
    std::exit(2);
  }
  char line[kLineRoom];
  long lines = 0;
  while (std::fgets(line, kLineRoom, in) != nullptr) ++lines;
  std::fclose(in);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "[MEGABYTES] [ROUNDS]";
  const long megabytes = argument(argc, argv, 1, 100, usage);
  const long rounds = argument(argc, argv, 2, 7, usage);
  ScratchDir scratch("reader_vs_fgets");
  const std::string path = scratch / "BULLETIN.TXT";
  const std::string dos_path = host_root_dos_path(path);
  make_text(path, megabytes);
  sh_detect_share();

  // One of each first, to bring the file into the page cache and check that the counts agree.
  const long expected = fgets_lines(path);
  if (reader_lines(dos_path) != expected) {
    std::fprintf(stderr, "reader_vs_fgets: the two sides count different lines\n");
    return 2;
  }
  std::vector<double> reader_rates;
  std::vector<double> fgets_rates;
  for (long round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool reader_side = (round + side) % 2 == 0;  // alternate which side goes first
      const auto start = std::chrono::steady_clock::now();
      const long lines = reader_side ? reader_lines(dos_path) : fgets_lines(path);
      const double rate = static_cast<double>(lines) / seconds_since(start);
      (reader_side ? reader_rates : fgets_rates).push_back(rate);
    }
  }
  const double reader_rate = median(reader_rates);
  const double fgets_rate = median(fgets_rates);
  std::printf("file: %ld MB, %ld CR LF lines; %ld interleaved rounds; share %s\n", megabytes,
              expected, rounds, share_active != 0 ? "active" : "not active");
  std::printf("sh_reader_gets: %.2f M lines/s (median)\n", reader_rate / 1e6);
  std::printf("fgets:          %.2f M lines/s (median)\n", fgets_rate / 1e6);
  std::printf("ratio reader / fgets, lines per second: %.2f\n", reader_rate / fgets_rate);
  return 0;
}
