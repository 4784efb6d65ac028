// What refused a sharing step, from the host's decision to the words of the trace and the note:
// each reason has its words, and a lock of another program, told apart from another open, is
// said to be one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"

namespace {

// Checks the refusal wording twice: first by handing reasons straight to dos_refusal_text, then
// through a full dos_ops().open on a scripted host that opens the file and refuses it at the
// sharing step. The scripted step reads its answer from the global refusing, while the note and
// trace hooks append to global vectors. A row must therefore set refusing and clear the vectors
// before it opens, or it would be judged on an earlier row's output.
TEST(Refusal, EachReasonHasItsWords) {
  // clang-format off
  const struct {
    DosRefusal why;
    const char* words;
  } rows[] = {
      {DosRefusal::none,                  ""},
      {DosRefusal::another_open,          "another open's sharing mode"},
      {DosRefusal::another_hosts_open,    "an exclusive lock among the sharing marks (another host's open)"},
      {DosRefusal::another_open_or_test,  "another open's sharing mode, or another open at its test"},
      {DosRefusal::another_open_at_test,  "another open at its test of the sharing marks"},
      {DosRefusal::foreign_lock,          "a lock of another program covers the sharing marks"},
      {DosRefusal::mark_refused,          "the host refused a sharing mark"},
      {DosRefusal::mark_test_refused,     "the host refused a test of a sharing mark"},
      {DosRefusal::dosemu2_node,          "a dosemu2 node's open of the file (its sharing mode)"},
      {DosRefusal::dosemu2_per_file_lock, "dosemu2's per-file lock stays held (a node in the middle of an open)"},
      {DosRefusal::dosemu2_directories,   "dosemu2's lock directories refused us"},
      {DosRefusal::dosemu2_setting,       "SETTING'S OWN WORDS"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "reason " << static_cast<int>(row.why));
    // The same caller's words go in with each reason, so a fixed reason that let them through
    // would fail on its own row, and none must still give an empty text.
    EXPECT_EQ(dos_refusal_text(row.why, "SETTING'S OWN WORDS"), row.words);
  }
  // Fixed words are not replaced by a caller's, and a setting's words are only its own.
  EXPECT_EQ(dos_refusal_text(DosRefusal::another_open, "ignored"), "another open's sharing mode");
  // Without a second argument a setting's refusal has no fallback wording: the text is empty.
  EXPECT_EQ(dos_refusal_text(DosRefusal::dosemu2_setting), "");
}

// A host whose sharing step refuses every look with the reason given.
struct Refusing {
  DosOpenError error = DosOpenError::sharing_violation;
  DosRefusal why = DosRefusal::none;
  std::string words;
};
// Global because the scripted share hook captures nothing; each row replaces it whole before
// opening.
Refusing refusing;

std::vector<DosNote> notes;
std::vector<std::string> notes_reasons;
std::vector<std::string> traced;

void keep_note(const DosNote& note) {
  notes.push_back(note);
  // The reason is copied into a string while the hook runs, so the later checks don't depend on
  // how long the note's own text lasts.
  notes_reasons.emplace_back(note.host_reason);
}

void keep_line(const char* line) {
  traced.emplace_back(line);
}

class RefusalThroughTheFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the real host, so an entry not replaced below keeps its own behaviour.
    host_ = dos_host_own();
    host_.sharing = [] { return true; };
    host_.tracing = [] { return true; };
    // The clock stands still and pauses return at once, so a wait inside the open costs the test
    // no real time.
    host_.now_us = [] { return 0LL; };
    host_.pause = [](std::size_t, long long) {};
    host_.open = [](const char*, DosAccess, DosCreate, std::uint16_t, bool) {
      DosHostOpen opened;
      // An arbitrary number: the replaced close, open_holder and share ignore it and touch no real
      // file.
      opened.file = 7;
      opened.host_path = "/scripted/USERS.DAT";
      return opened;
    };
    host_.close = [](DosHostFile) {};
    host_.open_holder = [](DosHostFile, DosAccess, std::uint16_t) { return std::string{}; };
    host_.share = [](DosHostFile, const std::string&, DosAccess, std::uint16_t, bool, std::uint32_t,
                     long long) {
      DosHostSharing step;
      step.error = refusing.error;
      step.why = refusing.why;
      step.why_words = refusing.words;
      return step;
    };
    // The address of a member is installed, so TearDown must put the previous host back before the
    // fixture is destroyed.
    previous_host_ = dos_install_host(&host_);
    services_ = dos_host_services();
    services_.trace = keep_line;
    previous_services_ = dos_install(&services_);
    previous_hook_ = dos_set_note_hook(keep_note);
    notes.clear();
    notes_reasons.clear();
    traced.clear();
  }
  // Undoes SetUp in reverse order: note hook, services, then host.
  void TearDown() override {
    dos_set_note_hook(previous_hook_);
    dos_install(previous_services_);
    dos_install_host(previous_host_);
  }

  DosHost host_{};
  const DosHost* previous_host_ = nullptr;
  DosServices services_{};
  const DosServices* previous_services_ = nullptr;
  DosNoteHook previous_hook_ = nullptr;
};

TEST_F(RefusalThroughTheFrame, TheNoteAndTheTraceSayWhatRefusedTheOpen) {
  const struct {
    DosOpenError error;
    DosRefusal why;
    const char* words;
    // In these rows a sharing_violation is noted as waited, and other as failed.
    DosNoteKind kind;
    bool foreign_lock;
    const char* note_reason;  // another open in the way is said by the error alone
    const char* traced_reason;
  } rows[] = {
      {DosOpenError::sharing_violation, DosRefusal::foreign_lock, "", DosNoteKind::waited, true,
       "a lock of another program covers the sharing marks",
       "a lock of another program covers the sharing marks"},
      {DosOpenError::sharing_violation, DosRefusal::another_open, "", DosNoteKind::waited, false,
       "", "another open's sharing mode"},
      {DosOpenError::sharing_violation, DosRefusal::dosemu2_node, "", DosNoteKind::waited, false,
       "", "a dosemu2 node's open of the file (its sharing mode)"},
      {DosOpenError::other, DosRefusal::dosemu2_setting, "the base cannot be made",
       DosNoteKind::failed, false, "the base cannot be made", "the base cannot be made"},
      {DosOpenError::other, DosRefusal::dosemu2_directories, "", DosNoteKind::failed, false,
       "dosemu2's lock directories refused us", "dosemu2's lock directories refused us"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "reason " << static_cast<int>(row.why));
    refusing = {row.error, row.why, row.words};
    notes.clear();
    notes_reasons.clear();
    traced.clear();
    DosHandle handle = kDosNoHandle;
    EXPECT_EQ(dos_ops().open("C:\\USERS.DAT", DosAccess::read_write, DosCreate::open_existing,
                             kDosDenyNone, 0, &handle),
              row.error);
    // Exactly one note per open; asserted, since the next lines index the first entry.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, row.kind);
    EXPECT_EQ(notes[0].foreign_lock, row.foreign_lock);
    EXPECT_EQ(notes_reasons[0], row.note_reason);
    ASSERT_FALSE(traced.empty());
    // The first row, for example, must end its trace with the error's text, then ": a lock of
    // another program covers the sharing marks, 1 look".
    EXPECT_EQ(traced.back(), std::string("open C:\\USERS.DAT -> /scripted/USERS.DAT: ") +
                                 dos_open_error_text(row.error) + ": " + row.traced_reason +
                                 ", 1 look");
  }
}

}  // namespace
