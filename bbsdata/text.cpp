// In-place edits of text lines, and the path join.  Only the space separates words, and only
// the ASCII letters change case, whatever the locale: these are DOS texts in the BBS's own
// code page, whose upper half must come through unchanged.
#include <cstring>

#include "bbsdata/bbsdata.h"

namespace {

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void bbs_strip_newline(char* text) {
  const std::size_t length = std::strlen(text);
  if (length != 0 && text[length - 1] == '\n') text[length - 1] = '\0';
}

void bbs_trim_spaces(char* text) {
  std::size_t leading = 0;
  while (text[leading] == ' ') ++leading;
  std::size_t length = std::strlen(text + leading);
  std::memmove(text, text + leading, length + 1);
  while (length > 1 && text[length - 1] == ' ') text[--length] = '\0';
}

char* bbs_capitalize_words(char* text) {
  bool word_start = true;
  for (char* at = text; *at != '\0'; ++at) {
    if (*at == ' ') {
      word_start = true;
    } else {
      *at = word_start ? ascii_upper(*at) : ascii_lower(*at);
      word_start = false;
    }
  }
  return text;
}

char* bbs_join_path(char* destination, const char* directory, const char* file_name) {
  std::size_t length = std::strlen(directory);
  std::memmove(destination, directory, length);
  if (length == 0 || destination[length - 1] != '\\') destination[length++] = '\\';
  std::strcpy(destination + length, file_name);
  return destination;
}
