// The text and path utilities over texts that come from the BBS's files and from sysops: each
// result is checked against what the function promises, byte for byte, on buffers of exactly
// the size the text needs, so that a byte read or written past the text is a sanitizer report.
//
// Input: the text, up to its first NUL; for the path join, the directory up to the first NUL
// and the file name up to the second.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "fuzz/fuzz_support.h"

namespace {

// A NUL-terminated copy on the heap with no room to spare.
std::vector<char> exact(std::string_view text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void check_strip_newline(std::string_view text) {
  std::vector<char> buffer = exact(text);
  bbs_strip_newline(buffer.data());
  const std::string_view expected =
      !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
  fuzz::check(std::string_view(buffer.data()) == expected, "bbs_strip_newline");
}

void check_trim_spaces(std::string_view text) {
  std::vector<char> buffer = exact(text);
  bbs_trim_spaces(buffer.data());
  const std::size_t first = text.find_first_not_of(' ');
  const std::string_view expected =
      first == std::string_view::npos ? std::string_view()
                                      : text.substr(first, text.find_last_not_of(' ') - first + 1);
  fuzz::check(std::string_view(buffer.data()) == expected, "bbs_trim_spaces");
  // Trimming what is trimmed changes nothing.
  bbs_trim_spaces(buffer.data());
  fuzz::check(std::string_view(buffer.data()) == expected, "bbs_trim_spaces twice");
}

void check_capitalize_words(std::string_view text) {
  std::vector<char> buffer = exact(text);
  fuzz::check(bbs_capitalize_words(buffer.data()) == buffer.data(),
              "bbs_capitalize_words returns its text");
  std::string expected(text);
  bool word_start = true;
  for (char& c : expected) {
    if (c == ' ') {
      word_start = true;
      continue;
    }
    c = word_start ? ascii_upper(c) : ascii_lower(c);
    word_start = false;
  }
  fuzz::check(std::string_view(buffer.data(), text.size()) == expected && buffer[text.size()] == 0,
              "bbs_capitalize_words");
  bbs_capitalize_words(buffer.data());
  fuzz::check(std::string_view(buffer.data()) == expected, "bbs_capitalize_words twice");
}

void check_join_path(std::string_view directory, std::string_view file_name) {
  std::string expected(directory);
  if (expected.empty() || expected.back() != '\\') expected += '\\';
  expected += file_name;
  const std::vector<char> dir = exact(directory);
  const std::vector<char> name = exact(file_name);
  std::vector<char> destination(expected.size() + 1, '\x5a');
  fuzz::check(bbs_join_path(destination.data(), dir.data(), name.data()) == destination.data(),
              "bbs_join_path returns its destination");
  fuzz::check(std::string_view(destination.data()) == expected, "bbs_join_path");
  // Into the directory's own buffer, with just the room the result needs.
  std::vector<char> in_place(expected.size() + 1, '\x5a');
  std::copy(dir.begin(), dir.end(), in_place.begin());
  bbs_join_path(in_place.data(), in_place.data(), name.data());
  fuzz::check(std::string_view(in_place.data()) == expected, "bbs_join_path in place");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(0, input.find('\0'));
  check_strip_newline(text);
  check_trim_spaces(text);
  check_capitalize_words(text);
  const std::string_view rest =
      text.size() < input.size() ? input.substr(text.size() + 1) : std::string_view();
  check_join_path(text, rest.substr(0, rest.find('\0')));
  return 0;
}
