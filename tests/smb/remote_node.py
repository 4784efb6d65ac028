#!/usr/bin/python3
"""A remote BBS node: an SMB client of the test's private smbd, driven line by line.

Started by the Samba tests and the remote hand-off benchmark.  It speaks SMB through impacket's
client (Debian's python3-impacket): an open there names its NT access and share access, which
is what a DOS sharing mode becomes on the wire, and an SMB2 LOCK names the byte range, its kind
and whether to wait.  impacket's own lock() cannot be used under Python 3 (it joins its packed
lock elements as text), so the request is packed here from impacket's structures and sent
through its connection; nothing of the protocol is ours.

    remote_node.py probe PORT SHARE MILLISECONDS   tree-connects until it works or time is up
    remote_node.py serve PORT SHARE                answers commands from standard input

Commands, one a line, each answered by one line ("ok ..." or "error STATUS_NAME"):
    open NAME r|w|rw deny-all|deny-write|deny-read|deny-none [batch]   -> ok FILE
        "batch" asks for a batch oplock, with which a client may cache the file.
    close FILE
    lock FILE OFFSET LENGTH shared|exclusive now|wait                  -> ok
    unlock FILE OFFSET LENGTH                                          -> ok SENT_NS
    hold FILE OFFSET LENGTH MICROSECONDS      -> ok locked, and after the hold: ok SENT_NS
        takes an exclusive lock that must be granted at once, holds it, and unlocks
    read FILE OFFSET LENGTH                                            -> ok HEX
    write FILE OFFSET HEX
    increment TIMES wait|poll FILE OFFSET LENGTH FIELD WIDTH [FILE OFFSET LENGTH FIELD WIDTH ...]
        TIMES rounds of locked read-change-writes, one of each record named in turn: lock
        [OFFSET, +LENGTH) exclusively, read it, add one to the little-endian field of WIDTH
        bytes at FIELD within it, write it back, unlock.  "wait" asks the server to wait for
        the lock; "poll" asks it not to and asks again a millisecond later, as a DOS program
        does (its lock call never waits).
    quit
SENT_NS is CLOCK_MONOTONIC just before the unlock request went out.
"""
import sys
import time

from impacket import nt_errors
from impacket import smb3structs as smb2
from impacket.smbconnection import SMBConnection, SessionError

ACCESS = {
    "r": smb2.FILE_READ_DATA,
    "w": smb2.FILE_WRITE_DATA,
    "rw": smb2.FILE_READ_DATA | smb2.FILE_WRITE_DATA,
}
# What each DOS sharing mode leaves to other opens.
SHARE = {
    "deny-all": 0,
    "deny-write": smb2.FILE_SHARE_READ,
    "deny-read": smb2.FILE_SHARE_WRITE,
    "deny-none": smb2.FILE_SHARE_READ | smb2.FILE_SHARE_WRITE,
}

# What a lock request that meets another's lock is told.
HELD = (nt_errors.STATUS_LOCK_NOT_GRANTED, nt_errors.STATUS_FILE_LOCK_CONFLICT)


def status_name(code):
    return nt_errors.ERROR_MESSAGES.get(code, ("STATUS_0x%08x" % code,))[0]


class Node:
    def __init__(self, port, share):
        self.connection = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, timeout=30)
        self.connection.login("", "")
        self.tree = self.connection.connectTree(share)
        self.smb = self.connection.getSMBServer()
        self.files = {}
        self.next_file = 1

    def file(self, name):
        return self.files[int(name)]

    def open(self, name, access, share, *oplock):
        level = smb2.SMB2_OPLOCK_LEVEL_BATCH if oplock == ("batch",) else smb2.SMB2_OPLOCK_LEVEL_NONE
        file_id = self.connection.openFile(
            self.tree, name, desiredAccess=ACCESS[access], shareMode=SHARE[share],
            oplockLevel=level)
        number = self.next_file
        self.next_file += 1
        self.files[number] = file_id
        return "ok %d" % number

    def close(self, number):
        self.connection.closeFile(self.tree, self.files.pop(int(number)))
        return "ok"

    def request_lock(self, file_id, offset, length, flags):
        element = smb2.SMB2_LOCK_ELEMENT()
        element["Offset"] = offset
        element["Length"] = length
        element["Flags"] = flags
        body = smb2.SMB2Lock()
        body["FileID"] = file_id
        body["LockCount"] = 1
        body["LockSequence"] = 0
        body["Locks"] = element.getData()
        packet = self.smb.SMB_PACKET()
        packet["Command"] = smb2.SMB2_LOCK
        packet["TreeID"] = self.tree
        packet["Data"] = body
        sent_ns = time.monotonic_ns()
        answer = self.smb.recvSMB(self.smb.sendSMB(packet))
        if answer["Status"] != 0:
            raise SessionError(answer["Status"])
        return sent_ns

    def lock(self, number, offset, length, kind, wait):
        flags = smb2.SMB2_LOCKFLAG_SHARED_LOCK if kind == "shared" else smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK
        if wait == "now":
            flags |= smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY
        self.request_lock(self.file(number), int(offset), int(length), flags)
        return "ok"

    def unlock(self, number, offset, length):
        sent_ns = self.request_lock(self.file(number), int(offset), int(length),
                                    smb2.SMB2_LOCKFLAG_UNLOCK)
        return "ok %d" % sent_ns

    def hold(self, number, offset, length, microseconds):
        file_id = self.file(number)
        self.request_lock(file_id, int(offset), int(length),
                          smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)
        print("ok locked", flush=True)
        time.sleep(int(microseconds) / 1e6)
        return self.unlock(number, offset, length)

    def read(self, number, offset, length):
        data = self.connection.readFile(self.tree, self.file(number), int(offset), int(length))
        return "ok " + data.hex()

    def write(self, number, offset, hex_bytes):
        self.connection.writeFile(self.tree, self.file(number), bytes.fromhex(hex_bytes), int(offset))
        return "ok"

    def lock_record(self, file_id, offset, length, wait):
        if wait == "wait":
            self.request_lock(file_id, offset, length, smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK)
            return
        deadline = time.monotonic() + 30
        while True:
            try:
                self.request_lock(file_id, offset, length, smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK |
                                  smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)
                return
            except SessionError as error:
                if error.getErrorCode() not in HELD or time.monotonic() >= deadline:
                    raise
            time.sleep(0.001)

    def increment(self, times, wait, *targets):
        records = []
        for at in range(0, len(targets), 5):
            number, offset, length, field, width = targets[at:at + 5]
            records.append((self.file(number), int(offset), int(length), int(field), int(width)))
        for _ in range(int(times)):
            for file_id, offset, length, field, width in records:
                self.lock_record(file_id, offset, length, wait)
                record = bytearray(self.connection.readFile(self.tree, file_id, offset, length))
                value = int.from_bytes(record[field:field + width], "little") + 1
                record[field:field + width] = (value % (1 << (8 * width))).to_bytes(width, "little")
                self.connection.writeFile(self.tree, file_id, bytes(record), offset)
                self.request_lock(file_id, offset, length, smb2.SMB2_LOCKFLAG_UNLOCK)
        return "ok"


def serve(port, share):
    try:
        node = Node(port, share)
    except Exception as error:  # the server is not there: say so on the first line
        print("error %s" % error, flush=True)
        return 1
    print("ok ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            print("ok", flush=True)
            break
        try:
            reply = getattr(node, words[0])(*words[1:])
        except SessionError as error:
            reply = "error " + status_name(error.getErrorCode())
        except Exception as error:
            reply = "error %s: %s" % (type(error).__name__, error)
        print(reply, flush=True)
    return 0


def probe(port, share, milliseconds):
    deadline = time.monotonic() + milliseconds / 1000.0
    while True:
        try:
            connection = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, timeout=2)
            connection.login("", "")
            connection.disconnectTree(connection.connectTree(share))
            connection.close()
            return 0
        except Exception as error:
            if time.monotonic() >= deadline:
                print("no tree connect within %d ms: %s" % (milliseconds, error), file=sys.stderr)
                return 1
            time.sleep(0.01)


def main(argv):
    if len(argv) >= 3 and argv[0] == "serve":
        return serve(int(argv[1]), argv[2])
    if len(argv) >= 4 and argv[0] == "probe":
        return probe(int(argv[1]), argv[2], int(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
