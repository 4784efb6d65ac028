// tarnwick-status: its words and its JSON for scripted looks, its JSON for hostile bytes, its
// command line, its exit statuses and its watch, in process under the scripted double; and the
// built program run on a temp tree that a real holder holds.
#include "jump/status.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"
#include "tests/dos_double.h"
#include "tests/test_support.h"

namespace {

// ---------------------------------------------------------------------------------------
// A strict JSON checker (RFC 8259, with its strings held to well-formed UTF-8), so that a
// document that a parser would refuse fails here rather than in a sysop's script.

class JsonChecker {
 public:
  // The checker keeps a view, not a copy, so the text has to outlive it. valid_json() meets this
  // by building and using the checker within one expression.
  explicit JsonChecker(std::string_view text) : text_(text) {}
  // True when the whole text is one JSON value, with white space around it at most.
  bool document() {
    // value() takes no surrounding white space itself, so document() skips it on both sides. The
    // final position test refuses trailing matter: in "[1] [2]" the first value ends at 3, the
    // space moves at_ to 4, and 4 is not the size, 7.
    space();
    if (!value()) return false;
    space();
    return at_ == text_.size();
  }

 private:
  // Chooses by the first byte without consuming it; members(), string(), word() and number() each
  // start on that byte. Anything unrecognised goes to number(), which fails when it finds no
  // digit, so stray punctuation needs no case of its own.
  bool value() {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return members('}', true);
      case '[':
        return members(']', false);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  // Arrays and objects share this loop; an object merely has a quoted key and a colon before each
  // value. On entry at_ is on the opening bracket, and on success it is just past the closing one.
  // Nested containers come back here through value().
  bool members(char close, bool object) {
    ++at_;
    space();
    // The empty container is accepted here, before the loop, because inside the loop a value is
    // required.
    if (peek() == close) return ++at_, true;
    for (;;) {
      if (object) {
        if (peek() != '"' || !string()) return false;
        space();
        if (peek() != ':') return false;
        ++at_;
        space();
      }
      if (!value()) return false;
      space();
      if (peek() == close) return ++at_, true;
      // After a comma the loop goes round and demands another member, so a trailing comma fails:
      // in "[1,]" value() meets the closing bracket, hands it to number(), and gets false.
      if (peek() != ',') return false;
      ++at_;
      space();
    }
  }
  // Expects at_ on the opening quote and leaves it past the closing one. Text that ends before a
  // closing quote falls out of the loop and is refused.
  bool string() {
    ++at_;
    while (at_ < text_.size()) {
      // The cast matters where char is signed: a byte such as 0xc3 would otherwise be negative and
      // be refused below as a control character.
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape. The bounds test here also keeps the
        // read of the next character inside the text.
        if (++at_ >= text_.size()) return false;
        const char e = text_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      } else if (c < 0x80) {
        ++at_;
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
  }
  // Decodes one multi-byte sequence at at_: the lead byte gives its top bits and the number of
  // continuation bytes, and each of those adds six bits. at_ moves only on success, past the whole
  // sequence. A lone continuation byte, 0x80 to 0xbf, matches no lead range and is refused.
  bool utf8() {
    // Past the end this yields 0, which is not a continuation byte, so a sequence cut short is
    // refused by the ordinary test in the loop without reading beyond the text.
    const auto byte = [&](std::size_t i) -> unsigned {
      return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0u;
    };
    const unsigned lead = byte(0);
    std::uint32_t point = 0;
    int more = 0;
    if (lead >= 0xc0 && lead < 0xe0) {
      point = lead & 0x1f, more = 1;
    } else if (lead >= 0xe0 && lead < 0xf0) {
      point = lead & 0x0f, more = 2;
    } else if (lead >= 0xf0 && lead < 0xf8) {
      point = lead & 0x07, more = 3;
    } else {
      return false;
    }
    for (std::size_t i = 1; i <= static_cast<std::size_t>(more); ++i) {
      if ((byte(i) & 0xc0) != 0x80) return false;
      point = point << 6 | (byte(i) & 0x3f);
    }
    // Indexed by the number of continuation bytes, this is the smallest code point that needs that
    // length. The bytes c0 af decode to 0x2f, below 0x80, so the overlong form is refused.
    constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // The other two limits, worked through: ed a0 80 decodes to 0xd800, the first surrogate, and
    // f4 90 80 80 decodes to 0x110000, one past the last code point.
    if (point < kLeast[more] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    at_ += static_cast<std::size_t>(more) + 1;
    return true;
  }
  // Takes an optional minus, the whole part, then an optional fraction and exponent. For -2.5e3 it
  // takes the minus, 2, the point with 5, and the e with 3.
  bool number() {
    const std::size_t start = at_;
    if (peek() == '-') ++at_;
    // A leading zero is taken alone. In "01" the number therefore ends after the 0, and the 1 left
    // over makes document() refuse the text.
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    // The comma operator steps over the point before digits() looks, so a point with no digit
    // after it is refused.
    if (peek() == '.' && (++at_, !digits())) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return at_ > start;
  }
  // Takes the longest run of digits and reports whether there was at least one, which is what lets
  // the callers refuse an empty whole part, fraction or exponent.
  bool digits() {
    const std::size_t start = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }
  bool word(std::string_view w) {
    // substr() clamps at the end of the text, so "nul" is compared as three characters against
    // "null" and differs. value() has already made sure that at_ is inside the text, so substr()
    // does not throw.
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  void space() {
    while (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r') ++at_;
  }
  // The end of the text reads as a NUL, which equals none of the characters the callers look for,
  // so they can compare without a bounds test of their own.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  std::string_view text_;
  // The one cursor that all the methods share. It moves forward and is not put back after a
  // failure, so once a method has returned false the whole check has to end with false, as each
  // caller here does.
  std::size_t at_ = 0;
};

// Makes a new checker for each text, because the cursor starts at 0 and is not reset.
bool valid_json(std::string_view text) {
  return JsonChecker(text).document();
}

TEST(StatusJsonChecker, RefusesWhatAParserRefuses) {
  // The checker is the judge of the tests below: it must say no to each of these.
  const char* const kInvalid[] = {
      "",
      "{",
      "{\"a\":}",
      "[1,]",
      "\"a\nb\"",
      "\"\\x41\"",
      "nul",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "01",
      "\"\\u12\"",
      "{\"a\" 1}",
      "[1] [2]",
  };
  // The text itself is the failure message, so the row that was wrongly accepted can be told from
  // the log.
  for (const char* text : kInvalid) EXPECT_FALSE(valid_json(text)) << text;
  EXPECT_TRUE(valid_json("{\"a\":[1,-2.5e3,true,false,null,\"\xc3\xa9\\u00ff\"]}"));
}

// ---------------------------------------------------------------------------------------
// Scripted holders

DosHolder holder(const std::string& host_path, long pid, const std::string& program,
                 DosHolderKind kind) {
  // Fills in what each holder needs and leaves the mode, client, ranges and detail at their
  // defaults. The cases below rely on that for their "unknown" lines and their JSON nulls.
  DosHolder h;
  h.host_path = host_path;
  // The directory is fixed and just the last part of the host path is used:
  // /srv/bbs/TRIBBS/DOORS.TMP gives C:\TRIBBS\DOORS.TMP. Tests that need another DOS path, or
  // none, overwrite it afterwards.
  h.dos_path = "C:\\TRIBBS\\" + std::filesystem::path(host_path).filename().string();
  h.pid = pid;
  h.program = program;
  h.kind = kind;
  return h;
}

DosHolder with_mode(DosHolder h, DosAccess access, std::uint16_t share, DosModeSource from) {
  // Marks both the access and the sharing mode as known. A case that wants one of them without the
  // other sets the fields by hand instead. The holder is taken by value, so the caller's own copy
  // stays as it was.
  h.access_known = true;
  h.access = access;
  h.share_known = true;
  h.share = share;
  h.mode_from = from;
  return h;
}

DosHolderLook look_of(std::vector<DosHolder> holders, std::vector<std::string> unseen = {}) {
  DosHolderLook look;
  // This flag tells a look that found nothing from one that could not be made: a default
  // DosHolderLook, without it, makes the program end with status 1 rather than say that nothing is
  // held.
  look.looked = true;
  look.holders = std::move(holders);
  look.unseen = std::move(unseen);
  return look;
}

// One holder each: its lines under its file's line, in the words the manual page shows.
struct HolderCase {
  // Names the case in a failure message; it plays no part in the expected output.
  const char* what;
  DosHolder holder;
  const char* lines;  // after the file's line
  const char* json;   // the holder's object
};

// The same holders serve the text test and the JSON test, so a new kind or wording needs both
// expected forms here. They are written out in full rather than built, so that a change in either
// output shows.
std::vector<HolderCase> holder_cases() {
  const std::string path = "/srv/bbs/TRIBBS/USERS.DAT";
  std::vector<HolderCase> cases;
  {
    DosHolder h = with_mode(holder(path, 4242, "tarnwick", DosHolderKind::our_node),
                            DosAccess::read_write, kDosDenyWrite, DosModeSource::marks);
    // A range is offset, length and whether it is exclusive. The text gives the last byte, not the
    // length: 0 with 128 becomes 0 to 127. A length of 1 is worded as a single byte, and JSON
    // keeps offset and length as they are.
    h.ranges = {{0, 128, true}, {256, 1, false}};
    cases.push_back({"our node, marks, two ranges", h,
                     "  pid 4242 tarnwick: a Tarnwick node\n"
                     "    access read/write, sharing mode deny write\n"
                     "    locks bytes 0 to 127 for writing\n"
                     "    locks byte 256 for reading\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":4242,"
                     "\"program\":\"tarnwick\",\"kind\":\"our_node\",\"client\":null,"
                     "\"access\":\"read_write\",\"share\":\"deny_write\",\"mode_from\":\"marks\","
                     "\"locks\":[{\"offset\":0,\"length\":128,\"exclusive\":true},"
                     "{\"offset\":256,\"length\":1,\"exclusive\":false}],\"detail\":null}"});
  }
  {
    // When the mode comes from the marks, the text adds "(or compatibility)" to deny all, while
    // JSON says plain deny_all with its source beside it. The dosemu2 case below names
    // compatibility outright, its source being the claims.
    DosHolder h = with_mode(holder(path, 77, "tarnwick", DosHolderKind::our_node), DosAccess::read,
                            kDosDenyAll, DosModeSource::marks);
    cases.push_back({"our node, deny all from marks", h,
                     "  pid 77 tarnwick: a Tarnwick node\n"
                     "    access read, sharing mode deny all (or compatibility)\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":77,"
                     "\"program\":\"tarnwick\",\"kind\":\"our_node\",\"client\":null,"
                     "\"access\":\"read\",\"share\":\"deny_all\",\"mode_from\":\"marks\","
                     "\"locks\":[],\"detail\":null}"});
  }
  {
    DosHolder h = with_mode(holder(path, 900, "NODE.EXE", DosHolderKind::windows_node),
                            DosAccess::write, kDosDenyRead, DosModeSource::marks);
    // The detail is free text: it becomes the last line under the holder, and a string in JSON
    // where the other cases have null.
    h.detail = "its locks are held by wineserver, pid 812";
    cases.push_back({"Windows node", h,
                     "  pid 900 NODE.EXE: a Windows node under Wine\n"
                     "    access write, sharing mode deny read\n"
                     "    its locks are held by wineserver, pid 812\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":900,"
                     "\"program\":\"NODE.EXE\",\"kind\":\"windows_node\",\"client\":null,"
                     "\"access\":\"write\",\"share\":\"deny_read\",\"mode_from\":\"marks\","
                     "\"locks\":[],\"detail\":\"its locks are held by wineserver, pid 812\"}"});
  }
  {
    DosHolder h = holder(path, 812, "wineserver", DosHolderKind::wine_server);
    // Ten bytes that end just below the mark base, so the last one printed is 4611686018427387903.
    // JSON has to carry such offsets with all their digits, not rounded as a floating-point number
    // would be.
    h.ranges = {{kDosShareMarkBase - 10, 10, true}};
    cases.push_back({"Wine server, nothing of its mode known", h,
                     "  pid 812 wineserver: a Wine server\n"
                     "    access and sharing mode unknown\n"
                     "    locks bytes 4611686018427387894 to 4611686018427387903 for writing\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":812,"
                     "\"program\":\"wineserver\",\"kind\":\"wine_server\",\"client\":null,"
                     "\"access\":null,\"share\":null,\"mode_from\":null,"
                     "\"locks\":[{\"offset\":4611686018427387894,\"length\":10,"
                     "\"exclusive\":true}],\"detail\":null}"});
  }
  {
    DosHolder h = with_mode(holder(path, 3100, "smbd", DosHolderKind::smb_client),
                            DosAccess::read_write, kDosDenyNone, DosModeSource::marks);
    // The address appears both in the holder's sentence and in "client". The next case leaves it
    // empty, which gives "its address unknown" and null.
    h.client = "192.168.1.20";
    cases.push_back({"SMB client with its address", h,
                     "  pid 3100 smbd: an SMB client at 192.168.1.20 through smbd\n"
                     "    access read/write, sharing mode deny none\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":3100,"
                     "\"program\":\"smbd\",\"kind\":\"smb_client\",\"client\":\"192.168.1.20\","
                     "\"access\":\"read_write\",\"share\":\"deny_none\",\"mode_from\":\"marks\","
                     "\"locks\":[],\"detail\":null}"});
  }
  {
    DosHolder h = holder(path, 3101, "smbd", DosHolderKind::smb_client);
    // Access alone is known here, so the two halves of the mode line differ: the access is
    // followed by its source in brackets, and the sharing mode is unknown in the text and null in
    // JSON.
    h.access_known = true;
    h.access = DosAccess::read;
    h.mode_from = DosModeSource::open_flags;
    cases.push_back({"SMB client, address unknown, access from the open's flags", h,
                     "  pid 3101 smbd: an SMB client (its address unknown) through smbd\n"
                     "    access read (by the host's flags of its open), sharing mode unknown\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":3101,"
                     "\"program\":\"smbd\",\"kind\":\"smb_client\",\"client\":null,"
                     "\"access\":\"read\",\"share\":null,\"mode_from\":\"open_flags\","
                     "\"locks\":[],\"detail\":null}"});
  }
  {
    DosHolder h = with_mode(holder(path, 5150, "dosemu2.bin", DosHolderKind::dos_node),
                            DosAccess::read, kDosShareCompat, DosModeSource::dosemu2_claims);
    // A length of 0 means up to the end of the file, however far it grows, so the text names no
    // last byte. JSON passes the 0 on, and its reader has to know that meaning.
    h.ranges = {{1000, 0, true}};
    h.detail = "at its open: holds dosemu2's per-file lock";
    cases.push_back({"DOS node, compatibility mode from its claims, a lock to the end", h,
                     "  pid 5150 dosemu2.bin: a DOS node under dosemu2\n"
                     "    access read, sharing mode compatibility, from its claims in dosemu2's "
                     "lock directories\n"
                     "    locks from byte 1000 to the end for writing\n"
                     "    at its open: holds dosemu2's per-file lock\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":5150,"
                     "\"program\":\"dosemu2.bin\",\"kind\":\"dos_node\",\"client\":null,"
                     "\"access\":\"read\",\"share\":\"compatibility\","
                     "\"mode_from\":\"dosemu2_claims\","
                     "\"locks\":[{\"offset\":1000,\"length\":0,\"exclusive\":true}],"
                     "\"detail\":\"at its open: holds dosemu2's per-file lock\"}"});
  }
  {
    DosHolder h = holder(path, 6000, "cp", DosHolderKind::other_program);
    // Offset 0 with length 0 is the whole file; the text still uses the general "from byte 0 to
    // the end" form.
    h.ranges = {{0, 0, false}};
    cases.push_back({"another program's whole-file lock", h,
                     "  pid 6000 cp: another program\n"
                     "    access and sharing mode unknown\n"
                     "    locks from byte 0 to the end for reading\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":6000,"
                     "\"program\":\"cp\",\"kind\":\"other_program\",\"client\":null,"
                     "\"access\":null,\"share\":null,\"mode_from\":null,"
                     "\"locks\":[{\"offset\":0,\"length\":0,\"exclusive\":false}],"
                     "\"detail\":null}"});
  }
  {
    // Pid 0 and an empty program stand for not known: the text says "pid unknown" and leaves the
    // program out, and JSON has null for both.
    DosHolder h = holder(path, 0, "", DosHolderKind::unknown);
    // An empty DOS path means that the file is on no drive, which changes the file's own line in
    // the text and gives null in JSON.
    h.dos_path.clear();
    h.ranges = {{10, 5, true}};
    h.detail = "an open file description of a process that could not be looked into";
    cases.push_back({"a process that could not be looked into, on no drive", h,
                     "  pid unknown: a process that could not be looked into\n"
                     "    access and sharing mode unknown\n"
                     "    locks bytes 10 to 14 for writing\n"
                     "    an open file description of a process that could not be looked into\n",
                     "{\"dos_path\":null,\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":null,"
                     "\"program\":null,\"kind\":\"unknown\",\"client\":null,"
                     "\"access\":null,\"share\":null,\"mode_from\":null,"
                     "\"locks\":[{\"offset\":10,\"length\":5,\"exclusive\":true}],"
                     "\"detail\":\"an open file description of a process that could not be "
                     "looked into\"}"});
  }
  {
    DosHolder h = holder(path, 41, "tarnwick", DosHolderKind::our_node);
    h.share_known = true;
    h.share = kDosDenyNone;
    h.mode_from = DosModeSource::marks;
    // Adding the length to this offset would pass 2^64 and wrap to a small number. The text has to
    // stop at 18446744073709551615 instead, while JSON repeats the length of 5 as it was given.
    h.ranges = {{UINT64_MAX - 1, 5, false}};
    cases.push_back({"sharing mode alone; a range past the last offset ends there", h,
                     "  pid 41 tarnwick: a Tarnwick node\n"
                     "    access unknown, sharing mode deny none\n"
                     "    locks bytes 18446744073709551614 to 18446744073709551615 for reading\n",
                     "{\"dos_path\":\"C:\\\\TRIBBS\\\\USERS.DAT\","
                     "\"host_path\":\"/srv/bbs/TRIBBS/USERS.DAT\",\"pid\":41,"
                     "\"program\":\"tarnwick\",\"kind\":\"our_node\",\"client\":null,"
                     "\"access\":null,\"share\":\"deny_none\",\"mode_from\":\"marks\","
                     "\"locks\":[{\"offset\":18446744073709551614,\"length\":5,"
                     "\"exclusive\":false}],\"detail\":null}"});
  }
  return cases;
}

TEST(StatusText, EachKindOfHolderInItsWords) {
  for (const HolderCase& c : holder_cases()) {
    // The file's line depends on the DOS path alone: with one, both paths are shown; without one,
    // the host path comes first and the lack of a drive is said.
    const std::string file_line = c.holder.dos_path.empty()
                                      ? "/srv/bbs/TRIBBS/USERS.DAT (on no DOS drive)\n"
                                      : "C:\\TRIBBS\\USERS.DAT  (/srv/bbs/TRIBBS/USERS.DAT)\n";
    EXPECT_EQ(status_text(look_of({c.holder}), {}, "/srv/bbs"), file_line + c.lines) << c.what;
  }
}

TEST(StatusJson, EachKindOfHolderAsOneObject) {
  for (const HolderCase& c : holder_cases()) {
    // An empty time leaves the "time" key out altogether, so the document begins with "holders".
    const std::string json = status_json(look_of({c.holder}), "");
    // The newline at the end belongs to the output: it is what separates one document from the
    // next when a watch writes several.
    EXPECT_EQ(json, std::string("{\"holders\":[") + c.json + "],\"cannot_tell\":[]}\n") << c.what;
    EXPECT_TRUE(valid_json(json)) << c.what;
  }
}

// Two files, their holders given out of order: grouped by file, each file's holders by pid,
// then what could not be told.
DosHolderLook two_files() {
  DosHolder users =
      with_mode(holder("/srv/bbs/TRIBBS/USERS.DAT", 20, "tarnwick", DosHolderKind::our_node),
                DosAccess::read, kDosDenyNone, DosModeSource::marks);
  DosHolder doors = holder("/srv/bbs/TRIBBS/DOORS.TMP", 30, "cp", DosHolderKind::other_program);
  DosHolder users_first = users;
  users_first.pid = 10;
  // The order given is pid 20, then the other file's pid 30, then pid 10, so output that merely
  // kept the order of the look would fail both the grouping and the sorting checks.
  return look_of({users, doors, users_first},
                 {"3 processes of other users could not be looked into: run as root to see "
                  "their opens"});
}

TEST(StatusText, FilesInOrderThenWhatCannotBeTold) {
  // DOORS.TMP comes before USERS.DAT although it was given after it. One blank line parts the
  // files and another sets off the closing list.
  EXPECT_EQ(status_text(two_files(), {"/srv/bbs"}, "/srv/bbs"),
            "C:\\TRIBBS\\DOORS.TMP  (/srv/bbs/TRIBBS/DOORS.TMP)\n"
            "  pid 30 cp: another program\n"
            "    access and sharing mode unknown\n"
            "\n"
            "C:\\TRIBBS\\USERS.DAT  (/srv/bbs/TRIBBS/USERS.DAT)\n"
            "  pid 10 tarnwick: a Tarnwick node\n"
            "    access read, sharing mode deny none\n"
            "  pid 20 tarnwick: a Tarnwick node\n"
            "    access read, sharing mode deny none\n"
            "\n"
            "What this look cannot tell:\n"
            "  - 3 processes of other users could not be looked into: run as root to see their "
            "opens\n");
  const std::string json = status_json(two_files(), "2027-01-04T18:00:00Z");
  EXPECT_TRUE(valid_json(json)) << json;
  // Position 0 makes this a test of how the document begins: the time first, then the holders,
  // with DOORS.TMP leading as it does in the text.
  EXPECT_EQ(json.find("{\"time\":\"2027-01-04T18:00:00Z\",\"holders\":[{\"dos_path\":\"C:\\\\"
                      "TRIBBS\\\\DOORS.TMP\""),
            0u)
      << json;
  EXPECT_NE(json.find("\"pid\":10,"), std::string::npos);
  EXPECT_LT(json.find("\"pid\":10,"), json.find("\"pid\":20,"));
  EXPECT_NE(json.find("],\"cannot_tell\":[\"3 processes of other users could not be looked "
                      "into: run as root to see their opens\"]}\n"),
            std::string::npos)
      << json;
}

TEST(StatusText, LongSentencesAreBrokenAtSpacesWithinTheColumns) {
  // The expected lines below are broken by hand for this width, so a change to the constant should
  // fail here first and explain the failures that follow.
  EXPECT_EQ(kStatusColumns, 100u);
  DosHolder wine =
      holder("/srv/bbs/TRIBBS/USERS.DAT", 812, "wineserver", DosHolderKind::wine_server);
  // A detail that runs over continues two columns deeper than its first line, at six spaces
  // instead of four, so that it is not taken for a new fact.
  wine.detail =
      "its locks are held for the Windows programs NODE1.EXE, pid 900, NODE2.EXE, pid 901, and "
      "NODE3.EXE, pid 902, which have it open";
  // Longer than a whole line and without a space to break at, this word has to come out uncut on a
  // line of its own, with the text before and after it on other lines.
  const std::string long_word(120, 'x');
  const std::string text = status_text(
      look_of({wine}, {"wineserver keeps the Windows programs' share flags to itself: a Windows "
                       "node's sharing mode is what its marks tell",
                       "a word longer than a line " + long_word + " keeps a line of its own"}),
      {}, "/srv/bbs");
  EXPECT_EQ(
      text,
      "C:\\TRIBBS\\USERS.DAT  (/srv/bbs/TRIBBS/USERS.DAT)\n"
      "  pid 812 wineserver: a Wine server\n"
      "    access and sharing mode unknown\n"
      "    its locks are held for the Windows programs NODE1.EXE, pid 900, NODE2.EXE, pid 901, "
      "and\n"
      "      NODE3.EXE, pid 902, which have it open\n"
      "\n"
      "What this look cannot tell:\n"
      "  - wineserver keeps the Windows programs' share flags to itself: a Windows node's sharing "
      "mode is\n"
      "    what its marks tell\n"
      "  - a word longer than a line\n"
      "    " +
          long_word +
          "\n"
          "    keeps a line of its own\n");
  // A line of exactly the columns stays whole; one more column breaks it.
  const std::string y(47, 'y');
  // The list's lead-in takes 4 columns, y 47, the space 1 and z 48, which makes exactly 100. One
  // more z makes 101, and the break falls at the space, with the rest indented by 4.
  const std::string z(48, 'z');
  EXPECT_EQ(status_text(look_of({}, {y + " " + z}), {"/a"}, ""),
            "Nothing under /a is held.\n\nWhat this look cannot tell:\n  - " + y + " " + z + "\n");
  EXPECT_EQ(
      status_text(look_of({}, {y + " " + z + "z"}), {"/a"}, ""),
      "Nothing under /a is held.\n\nWhat this look cannot tell:\n  - " + y + "\n    " + z + "z\n");
  // Every line but the one of the long word fits.
  std::size_t start = 0;
  // The walk relies on the text ending with a newline. Without one, find() would give npos, and
  // adding 1 would wrap start round to 0.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.find(long_word) == std::string::npos) {
      EXPECT_LE(line.size(), 100u) << line;
    }
    start = end + 1;
  }
}

TEST(StatusText, ControlCharactersAreShownAsTheirBytes) {
  struct Case {
    std::string bytes;
    const char* shown;
  };
  // The literals are split after \x9b because a hex escape takes as many hex digits as follow, and
  // the 3 and 1 of "31m" would be read as part of it. The C1 range tested is c2 80 to c2 9f; c2 a0
  // is the first pair beyond it.
  const Case kCases[] = {
      {"plain C:\\TRIBBS", "plain C:\\TRIBBS"},
      {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\xc2\\x9b"
       "31m"},                                                       // C1 in UTF-8
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},  // NBSP passes
      {"caf\xc3\xa9 \xe9\xc2", "caf\xc3\xa9 \xe9\xc2"},              // other bytes as they are
  };
  for (const Case& c : kCases) {
    // The bytes go in as a path with no holders, so they show up inside the sentence that says
    // nothing is held.
    EXPECT_EQ(status_text(look_of({}), {c.bytes}, ""),
              std::string("Nothing under ") + c.shown + " is held.\n")
        << c.shown;
  }
}

TEST(StatusText, NothingHeldIsSaidPlainly) {
  struct Case {
    std::vector<std::string> paths;
    const char* said;
  };
  // With no paths the sentence falls back on drive C: and the root passed as the last argument.
  // Otherwise it names the paths, with commas between them and "or" before the last.
  const Case kCases[] = {
      {{}, "Nothing under drive C: (/srv/bbs) is held.\n"},
      {{"/srv/bbs/TRIBBS"}, "Nothing under /srv/bbs/TRIBBS is held.\n"},
      {{"/a", "/b"}, "Nothing under /a or /b is held.\n"},
      {{"/a", "/b", "/c"}, "Nothing under /a, /b or /c is held.\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(status_text(look_of({}), c.paths, "/srv/bbs"), c.said);
  EXPECT_EQ(status_text(look_of({}, {"smbd keeps its clients' sharing modes to itself"}), {"/a"},
                        "/srv/bbs"),
            "Nothing under /a is held.\n\nWhat this look cannot tell:\n"
            "  - smbd keeps its clients' sharing modes to itself\n");
  EXPECT_EQ(status_json(look_of({}), ""), "{\"holders\":[],\"cannot_tell\":[]}\n");
}

// ---------------------------------------------------------------------------------------
// Hostile bytes

TEST(StatusJson, OutsideBytesBecomeValidStrings) {
  struct Case {
    std::string bytes;
    const char* json;
  };
  // Valid UTF-8 passes through, and a byte that belongs to no valid sequence becomes the escape of
  // its own value: ed a0 80 gives three escapes, while in c3 followed by a bracket just the c3 is
  // escaped. The NUL row passes its length, 5, since a plain literal would end at the NUL.
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\TRIBBS", "\"C:\\\\TRIBBS\""},
      {"line\nfeed\ttab\rret", "\"line\\nfeed\\ttab\\rret\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 passes as it is
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"caf\xe9", "\"caf\\u00e9\""},  // Latin-1: the byte's value
      {"\xff\xfe", "\"\\u00ff\\u00fe\""},
      {"\xc3", "\"\\u00c3\""},                                   // cut short at the end
      {"\xc3(", "\"\\u00c3(\""},                                 // cut short before another
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                        // overlong
      {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},             // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
      {"\xf5\x80", "\"\\u00f5\\u0080\""},
      {"\x80", "\"\\u0080\""},  // a lone continuation
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(status_json_string(c.bytes), c.json) << c.json;
    // The exact comparison proves the wording of the escapes; this proves separately that the
    // result is a legal JSON string by the checker's rules.
    EXPECT_TRUE(valid_json(status_json_string(c.bytes))) << c.json;
  }
}

TEST(StatusJson, AnyBytesInEveryStringGiveAValidDocument) {
  // Every byte alone and in pairs, then runs of pseudo-random bytes, in each string a holder
  // has: a document a parser refuses would fail here.
  std::vector<std::string> hostile;
  // The single bytes include NUL. For the pairs, the second byte goes from 0x80 to 0xfe in steps
  // of 7, 19 values for each first byte, which covers continuation bytes and leads without trying
  // all 65536 pairs.
  for (int a = 0; a < 256; ++a) {
    hostile.emplace_back(1, static_cast<char>(a));
    for (int b = 0x80; b < 256; b += 7) {
      hostile.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The arithmetic is
  // unsigned and wraps, and each byte is taken from bits 16 to 23 of the state.
  std::uint32_t seed = 12345;
  for (int run = 0; run < 2000; ++run) {
    std::string bytes;
    // The lengths cycle from 1 to 9 bytes, long enough for a whole four-byte sequence with other
    // bytes around it.
    for (int i = 0; i < 1 + run % 9; ++i) {
      seed = seed * 1103515245 + 12345;
      bytes += static_cast<char>(seed >> 16);
    }
    hostile.push_back(bytes);
  }
  for (const std::string& bytes : hostile) {
    DosHolder h = holder(bytes, 1, bytes, DosHolderKind::smb_client);
    // holder() builds a DOS path with a fixed directory in front; this replaces it with the raw
    // bytes, so that they begin the string as well. The smb_client kind was chosen so that the
    // client field has a place in the text.
    h.dos_path = bytes;
    h.client = bytes;
    h.detail = bytes;
    const std::string json = status_json(look_of({h}, {bytes}), bytes);
    // An assertion that ends the test at the first bad document: the list holds over seven
    // thousand strings, and one fault would otherwise be reported again and again.
    ASSERT_TRUE(valid_json(json)) << json;
    // And the text for a terminal: no control character but its line ends, in C0, DEL or
    // the UTF-8 form of C1.
    const std::string text = status_text(look_of({h}, {bytes}), {bytes}, bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The next byte is needed because a C1 control takes two bytes in UTF-8. At the end of the
      // text it counts as 0, so a final c2 is not taken for the start of one.
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
      ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7f ||
                   (c == 0xc2 && next >= 0x80 && next <= 0x9f))
          << text;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The command line

TEST(StatusArgs, CommandLinesAsUnderstood) {
  const std::string refused = "--watch wants a whole number of seconds from 1 to 3600, not ";
  const std::string unknown = " (a PATH that begins with - goes after --)";
  struct Case {
    std::vector<const char*> words;  // after the program's name
    bool help;
    bool json;
    unsigned watch;
    std::vector<std::string> paths;
    std::string error;  // "": understood
  };
  // Some rows fix less obvious rules: leading zeros are decimal, so "0007" is 7; "-" alone is a
  // path; after "--" even "--json" is one; and the word after --watch is its value even when it
  // begins with a dash, so "-1" is refused as a number.
  const Case kCases[] = {
      {{}, false, false, 0, {}, ""},
      {{"--help"}, true, false, 0, {}, ""},
      {{"--json"}, false, true, 0, {}, ""},
      {{"/srv/bbs", "/srv/x/USERS.DAT"}, false, false, 0, {"/srv/bbs", "/srv/x/USERS.DAT"}, ""},
      {{"--json", "/a", "--watch", "5", "/b"}, false, true, 5, {"/a", "/b"}, ""},
      {{"--watch=1"}, false, false, 1, {}, ""},
      {{"--watch", "3600"}, false, false, 3600, {}, ""},
      {{"--watch", "0007"}, false, false, 7, {}, ""},
      {{"--", "--json", "-x"}, false, false, 0, {"--json", "-x"}, ""},
      {{"-", "rel/dir"}, false, false, 0, {"-", "rel/dir"}, ""},
      {{"--watch"}, false, false, 0, {}, "--watch wants a number of seconds"},
      {{"--watch", "0"}, false, false, 0, {}, refused + "\"0\""},
      {{"--watch", "3601"}, false, false, 0, {}, refused + "\"3601\""},
      {{"--watch", "1.5"}, false, false, 0, {}, refused + "\"1.5\""},
      {{"--watch", "-1"}, false, false, 0, {}, refused + "\"-1\""},
      {{"--watch", "05x"}, false, false, 0, {}, refused + "\"05x\""},
      {{"--watch", ""}, false, false, 0, {}, refused + "\"\""},
      {{"--watch", "000000001"}, false, false, 1, {}, ""},
      {{"--watch=99999"}, false, false, 0, {}, refused + "\"99999\""},
      {{"--watch", "\x1b[2J"}, false, false, 0, {}, refused + "\"\\x1b[2J\""},
      {{"--jsn"}, false, false, 0, {}, "unknown option --jsn" + unknown},
      {{"-j", "--json"}, false, false, 0, {}, "unknown option -j" + unknown},
  };
  for (const Case& c : kCases) {
    // The program's name goes first, as in a real argv. Unlike a real one, this array has no null
    // pointer at its end, so the parser has to go by the count, as when --watch is the last word.
    std::vector<const char*> argv = {"tarnwick-status"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const StatusArgs args = status_parse_args(static_cast<int>(argv.size()), argv.data());
    std::string line;
    for (const char* word : c.words) line += std::string(word) + " ";
    EXPECT_EQ(args.error, c.error) << line;
    // When a line is refused, the error is all that is compared, so the other columns in those
    // rows carry no expectation.
    if (!c.error.empty()) continue;
    EXPECT_EQ(args.help, c.help) << line;
    EXPECT_EQ(args.json, c.json) << line;
    EXPECT_EQ(args.watch_seconds, c.watch) << line;
    EXPECT_EQ(args.paths, c.paths) << line;
  }
  EXPECT_EQ(kStatusWatchMostSeconds, 3600u);
}

// ---------------------------------------------------------------------------------------
// Runs under the double

// What a run in process wrote, and how it ended.
struct StatusRun {
  // Starts at a value that none of the runs is expected to return, the expected ones being 0, 1
  // and 2.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads back what a run wrote, and closes the file, so the caller must not use it afterwards. The
// rewind is needed both to start at the beginning and because C wants a repositioning between
// writing to a stream and reading from it.
std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, n);
  std::fclose(file);
  return text;
}

// Runs the whole program in process with two temporary files as its output streams. looks_at_most
// is what lets a watch end: the watch tests pass a count, and the others leave it at 0.
StatusRun run_status(const std::vector<std::string>& words, long looks_at_most = 0) {
  std::vector<const char*> argv = {"tarnwick-status"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("no temporary file");
  StatusRun run;
  // The streams must still be open when this returns, because contents() reads them and closes
  // them. The argv pointers refer to the caller's strings, which outlive the call.
  run.status = status_run(static_cast<int>(argv.size()), argv.data(), out, err, looks_at_most);
  run.out = contents(out);
  run.err = contents(err);
  return run;
}

const char kUsage[] =
    "Usage: tarnwick-status [--json] [--watch SECONDS] [PATH...]\n"
    "       tarnwick-status --help\n";

TEST(StatusRun, ExitStatusSaysWhetherItCouldLook) {
  ScriptedDos dos;
  // A look with a failure text and without the looked flag: the text is expected after the
  // program's name on the error stream, with nothing on the output, even under --json.
  DosHolderLook failed;
  failed.failure = "/srv/nowhere is not there";
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::optional<DosHolderLook> look;
    int status;
    const char* out;  // nullptr: not compared
    std::string err;
  };
  const std::vector<Case> kCases = {
      {"something held", {"/srv/bbs"}, two_files(), 0, nullptr, ""},
      {"nothing held", {"/srv/bbs"}, look_of({}), 0, "Nothing under /srv/bbs is held.\n", ""},
      {"nothing held, as JSON",
       {"--json", "/srv/bbs"},
       look_of({}),
       0,
       "{\"holders\":[],\"cannot_tell\":[]}\n",
       ""},
      {"could not look",
       {"/srv/nowhere"},
       failed,
       1,
       "",
       "tarnwick-status: /srv/nowhere is not there\n"},
      {"could not look, as JSON",
       {"--json", "/srv/nowhere"},
       failed,
       1,
       "",
       "tarnwick-status: /srv/nowhere is not there\n"},
      {"could not look, with no cause given",
       {"/x"},
       DosHolderLook{},
       1,
       "",
       "tarnwick-status: the host could not look\n"},
      {"usage error",
       {"--bogus"},
       look_of({}),
       2,
       "",
       std::string("tarnwick-status: unknown option --bogus (a PATH that begins with - goes "
                   "after --)\n") +
           kUsage},
      {"help with an unknown option after it",
       {"--help", "--bogus-after"},
       look_of({}),
       2,
       "",
       std::string("tarnwick-status: unknown option --bogus-after (a PATH that begins with - "
                   "goes after --)\n") +
           kUsage},
      {"help", {"--help"}, look_of({}), 0, nullptr, ""},
  };
  for (const Case& c : kCases) {
    dos.holders_look = c.look;
    // Cleared for each case, so that the count and the paths checked below come from this run
    // alone.
    dos.looked_roots.clear();
    const StatusRun run = run_status(c.words);
    EXPECT_EQ(run.status, c.status) << c.what;
    if (c.out != nullptr) {
      EXPECT_EQ(run.out, c.out) << c.what;
    }
    EXPECT_EQ(run.err, c.err) << c.what;
    // It looks once, at the paths as given, when the line is understood and help not asked.
    const bool looks = c.status != 2 && c.words[0] != "--help";
    EXPECT_EQ(dos.looked_roots.size(), looks ? 1u : 0u) << c.what;
    if (looks) {
      std::vector<std::string> paths = c.words;
      // The recorded roots are the paths without the options. Removing a leading --json is enough,
      // because no case that looks has an option elsewhere.
      if (paths[0] == "--json") paths.erase(paths.begin());
      EXPECT_EQ(dos.looked_roots[0], paths) << c.what;
    }
  }
  dos.holders_look = two_files();
  // Ties the program's output to status_text() itself. The drive root can be empty here because
  // something is held, so the sentence that would name it is not written.
  EXPECT_EQ(run_status({"/srv/bbs"}).out, status_text(two_files(), {"/srv/bbs"}, ""));
  const StatusRun help = run_status({"--help"});
  // Help that was asked for goes to the output with nothing on the error stream; for a usage
  // error, below, it is the other way round, with the cause first and the usage after it.
  EXPECT_EQ(help.out.find(kUsage), 0u) << help.out;
  EXPECT_NE(help.out.find("man tarnwick-status"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  const StatusRun bad = run_status({"--watch", "0"});
  EXPECT_EQ(bad.err.find("tarnwick-status: --watch wants"), 0u) << bad.err;
  EXPECT_NE(bad.err.find(kUsage), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST(StatusRun, NoPathsLookAtDriveCAsTheFrameGivesIt) {
  ScriptedDos dos;
  dos.holders_look = look_of({});
  const ScopedEnv drive_c("TARNWICK_DRIVE_C", nullptr);
  const StatusRun run = run_status({});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(dos.looked_roots.size(), 1u);
  EXPECT_TRUE(dos.looked_roots[0].empty());  // the frame chooses drive C:'s root
  // Index 2 is drive C:, counting from A: at 0. The expected root is worked out from the settings
  // instead of written here, so the test holds whatever root they give.
  EXPECT_EQ(run.out,
            "Nothing under drive C: (" + dos_drive_map_from_settings().roots[2] + ") is held.\n");
}

TEST(StatusRun, WatchLooksEveryIntervalThroughTheWaits) {
  ScriptedDos dos;
  dos.holders_look = two_files();
  // The clock is the DOS services' too: local 19:30 in the text, 18:30 UTC in JSON.
  std::tm local{};
  // tm counts years from 1900, so 127 is 2027, and the month left at 0 is January. The UTC copy
  // differs by one hour, which shows which of the two clocks each format uses.
  local.tm_year = 127;
  local.tm_mday = 4;
  local.tm_hour = 19;
  local.tm_min = 30;
  std::tm utc = local;
  utc.tm_hour = 18;
  dos.date_time = {local, utc};
  struct Case {
    std::vector<std::string> words;
    long looks;
    std::uint64_t wait_ms;
  };
  // The waits are expected in milliseconds, so 5 seconds is 5000 and the longest interval is
  // 3600000. The row with a single look expects no wait at all.
  const Case kCases[] = {
      {{"--watch", "5", "/srv/bbs"}, 3, 5000},
      {{"--watch=1", "/srv/bbs"}, 1, 1000},
      {{"--watch", "3600", "/srv/bbs"}, 2, 3600000},
      {{"--json", "--watch", "2", "/srv/bbs"}, 4, 2000},
  };
  for (const Case& c : kCases) {
    dos.calls.clear();
    dos.looked_roots.clear();
    const StatusRun run = run_status(c.words, c.looks);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dos.looked_roots.size(), static_cast<std::size_t>(c.looks));
    // A wait between each look and the next, none after the last.
    const std::vector<DosCall> waits = dos.of_kind(DosCall::kWait);
    // Asserted rather than expected, since the loop after it would check nothing, or the wrong
    // waits, if the number were off.
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(c.looks - 1));
    for (const DosCall& wait : waits) EXPECT_EQ(wait.length, c.wait_ms);
    // And nothing else: a look opens, locks and reads nothing through the DOS services.
    EXPECT_EQ(dos.calls.size(), waits.size()) << dos.kinds();
    // Each look headed by its time: a text heading, or a JSON document of its own.
    std::size_t headed = 0;
    std::size_t at = 0;
    const std::string head = c.words[0] == "--json" ? "{\"time\":\"2027-01-04T18:30:00Z\""
                                                    : "== 2027-01-04 19:30:00 ==\n";
    while ((at = run.out.find(head, at)) != std::string::npos) ++headed, ++at;
    EXPECT_EQ(headed, static_cast<std::size_t>(c.looks)) << run.out;
    if (c.words[0] == "--json") {
      // In a watch each JSON document takes exactly one line, so a reader can split the stream at
      // newlines. Each line is checked on its own, and start has to finish at the size, so nothing
      // may follow the last document.
      std::size_t start = 0;
      for (long i = 0; i < c.looks; ++i) {
        const std::size_t end = run.out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(valid_json(run.out.substr(start, end - start))) << run.out;
        start = end + 1;
      }
      EXPECT_EQ(start, run.out.size());
    } else {
      EXPECT_EQ(run.out.find("== "), 0u);
      // The first file comes straight after the heading, with no blank line between them.
      EXPECT_NE(run.out.find(" ==\nC:\\TRIBBS\\DOORS.TMP"), std::string::npos) << run.out;
    }
  }
  // A look that fails ends the watch at once, with its cause.
  DosHolderLook failed;
  // Three looks are allowed here, so one look and no wait prove that it was the failure, not the
  // limit, that ended the watch.
  failed.failure = "no /proc here";
  dos.holders_look = failed;
  dos.calls.clear();
  dos.looked_roots.clear();
  const StatusRun run = run_status({"--watch", "5"}, 3);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tarnwick-status: no /proc here\n");
  EXPECT_EQ(dos.looked_roots.size(), 1u);
  EXPECT_EQ(dos.count(DosCall::kWait), 0);
}

}  // namespace
