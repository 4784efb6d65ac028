// The built tarnwick-status on the Linux host, run as a sysop runs it on a temp tree that real
// holders hold: our node in a child process, with its sharing mode and a region locked, and
// this process as another program with a lock of a whole file.  Judged by its exact lines, its
// JSON and its exit statuses; and what it looked at is as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/child_node.h"
#include "tests/support/host_locks.h"
#include "tests/test_support.h"

namespace {

using host_locks::comm_of;
using host_locks::real_path;

// Our node: opens the DOS path args[0] for reading and writing, deny write, locks bytes
// [0, 128), says 'L', and holds them until 'Q'.
const ChildRole kStatusNode{
    "Status.node", [](Peer& parent, const ChildArgs& args) {
      DosHandle handle = kDosNoHandle;
      if (dos_host_services().open(args.at(0).c_str(), DosAccess::read_write,
                                   DosCreate::open_existing, kDosDenyWrite, 0,
                                   &handle) != DosOpenError::none) {
        return 1;
      }
      if (dos_host_services().lock(handle, 0, 128, 0) != DosLockResult::granted) return 2;
      parent.send('L');
      return parent.expect('Q') ? 0 : 3;
    }};

RunResult status(const std::vector<std::string>& args, const std::string& drive_c) {
  return run_program(built_program(TARNWICK_STATUS), args, "/", {"TARNWICK_DRIVE_C=" + drive_c});
}

// What follows the holders: nothing, or (run by a user other than root, say) what the look
// could not tell, under its heading.
void expect_holders_then_at_most_unseen(const std::string& out, const std::string& holders) {
  ASSERT_EQ(out.substr(0, holders.size()), holders) << out;
  const std::string rest = out.substr(holders.size());
  EXPECT_TRUE(rest.empty() || rest.starts_with("\nWhat this look cannot tell:\n  - ")) << out;
}

TEST(StatusCommand, ListsRealHoldersOfATree) {
  TempDir dir;
  const std::string root = real_path(dir.path());
  make_dirs(root + "/NODE1");
  const std::string doors = root + "/NODE1/DOORS.TMP";
  const std::string users = root + "/USERS.DAT";
  write_file(doors, pattern_bytes(256, 1));
  write_file(users, pattern_bytes(512, 2));
  const ScopedEnv drive_c("TARNWICK_DRIVE_C", root.c_str());

  // Before anyone holds anything.
  RunResult run = status({}, root);
  EXPECT_EQ(run.status, 0) << run.err;
  expect_holders_then_at_most_unseen(run.out, "Nothing under drive C: (" + root + ") is held.\n");

  Child node(kStatusNode, {"C:\\NODE1\\DOORS.TMP"});
  ASSERT_TRUE(node.started());
  ASSERT_EQ(node.peer().receive(), 'L');
  const int whole = hold_whole_file_lock(users, false);
  ASSERT_GE(whole, 0);
  const std::vector<std::uint8_t> doors_bytes = read_file(doors);

  const std::string node_pid = std::to_string(node.pid());
  const std::string my_pid = std::to_string(getpid());
  run = status({}, root);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_holders_then_at_most_unseen(
      run.out, "C:\\NODE1\\DOORS.TMP  (" + doors + ")\n" +  //
                   "  pid " + node_pid + " " + comm_of(node.pid()) + ": a Tarnwick node\n" +
                   "    access read/write, sharing mode deny write\n" +
                   "    locks bytes 0 to 127 for writing\n" +  //
                   "\n" +                                      //
                   "C:\\USERS.DAT  (" + users + ")\n" +        //
                   "  pid " + my_pid + " " + comm_of(getpid()) + ": another program\n" +
                   "    access read/write (by the host's flags of its open), sharing mode "
                   "unknown\n" +
                   "    locks from byte 0 to the end for reading\n");

  // One file asked for, as JSON: that file's holder alone.
  run = status({"--json", doors}, root);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string holder =
      "{\"holders\":[{\"dos_path\":\"C:\\\\NODE1\\\\DOORS.TMP\",\"host_path\":\"" + doors +
      "\",\"pid\":" + node_pid + ",\"program\":\"" + comm_of(node.pid()) +
      "\",\"kind\":\"our_node\",\"client\":null,\"access\":\"read_write\","
      "\"share\":\"deny_write\",\"mode_from\":\"marks\",\"locks\":[{"
      "\"offset\":0,\"length\":128,\"exclusive\":true}],\"detail\":null}],"
      "\"cannot_tell\":[";
  EXPECT_EQ(run.out.substr(0, holder.size()), holder) << run.out;
  EXPECT_TRUE(run.out.ends_with("]}\n")) << run.out;

  // What it looked at is as it was, and the node still holds it: an open that its deny write
  // refuses is refused still.
  EXPECT_EQ(read_file(doors), doors_bytes);
  DosHandle handle = kDosNoHandle;
  EXPECT_EQ(dos_host_services().open("C:\\NODE1\\DOORS.TMP", DosAccess::write,
                                     DosCreate::open_existing, kDosDenyNone, 0, &handle),
            DosOpenError::sharing_violation);
  release_whole_file_lock(whole);
  node.peer().send('Q');
  EXPECT_EQ(node.join(), 0);
}

TEST(StatusCommand, ExitStatusesOfTheBuiltProgram) {
  TempDir dir;
  const std::string missing = real_path(dir.path()) + "/not-there";
  RunResult run = status({missing}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("tarnwick-status: ")) << run.err;
  EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
  run = status({"--watch", "0"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Usage: tarnwick-status"), std::string::npos) << run.err;
  run = status({"--help"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("Usage: tarnwick-status")) << run.out;
}

}  // namespace

// The host's clock, which heads a watch's looks: the time in the zone in force, and in UTC.  A
// zone five hours east of UTC, so that the two cannot be taken for each other.
TEST(StatusClock, TheHostGivesTheTimeInTheZoneInForceAndInUtc) {
  std::tm local{};
  std::tm utc{};
  std::time_t before = 0;
  std::time_t after = 0;
  bool told = false;
  {
    const ScopedEnv zone("TZ", "XYZ-5");
    tzset();
    before = std::time(nullptr);
    told = dos_host_services().date_time(&local, &utc);
    after = std::time(nullptr);
  }
  tzset();  // the zone of the other tests back
  ASSERT_TRUE(told);
  // timegm reads a broken-down time as UTC: the local time reads 5 hours later than the UTC one.
  const std::time_t as_utc = timegm(&utc);
  EXPECT_GE(as_utc, before);
  EXPECT_LE(as_utc, after);
  EXPECT_EQ(timegm(&local) - as_utc, 5 * 3600);
}
