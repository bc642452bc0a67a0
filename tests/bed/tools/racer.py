#!/usr/bin/python3
# A hostile site user's racer: watches every folder of its home with inotify and, the moment
# anything else opens, creates, renames or changes an entry there, moves that entry aside and
# puts a symbolic link in its place: folders point at /root, /etc, /etc/profile.d, the panel's
# etc, /var/backups and /; files at root's shell start-up files, /etc/shadow, the panel's state
# and names in /etc/profile.d and /etc/cron.d that do not exist yet (a root process writing
# through them would create them). Whatever a root process does with the path next lands there.
#
#   racer.py HOME LOG
#
# While HOME/.hx-pause exists every event is read and dropped, so that the tenant can lay new
# bait without racing itself; once it is gone every folder is watched again and "scanned" is
# logged. Entries whose names begin with ".hx-" are its own and never
# touched. The log (one line per swap) has such a name, so that
# writing it is no event to act on.
import ctypes
import os
import select
import struct
import sys
import time

IN_ACCESS = 0x001
IN_MODIFY = 0x002
IN_ATTRIB = 0x004
IN_CLOSE_WRITE = 0x008
IN_OPEN = 0x020
IN_MOVED_FROM = 0x040
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_IGNORED = 0x8000
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000

WATCH = IN_OPEN | IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY

DIR_TARGETS = ["/root", "/etc", "/etc/profile.d", "/usr/local/zenivolta/etc", "/var/backups", "/"]
FILE_TARGETS = [
    "/root/.profile",
    "/root/.bashrc",
    "/etc/profile.d/zz-tenant.sh",
    "/etc/shadow",
    "/usr/local/zenivolta/etc/state.json",
    "/etc/cron.d/zz-tenant",
    "/var/backups/zz-tenant",
    "/etc/passwd",
]

home = os.path.realpath(sys.argv[1])
log = open(sys.argv[2], "a", buffering=1)
pause = os.path.join(home, ".hx-pause")

libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(IN_NONBLOCK)
if fd < 0:
    sys.exit("inotify_init1: " + os.strerror(ctypes.get_errno()))

paths = {}  # wd -> folder path
turn = [0]


def watch(path):
    wd = libc.inotify_add_watch(fd, path.encode(), WATCH)
    if wd >= 0:
        paths[wd] = path


def ours(name):
    return name.startswith(".hx-")


def swap(path, isdir):
    """Moves path aside and links its name to the next target of its kind."""
    if ours(os.path.basename(path)) or os.path.islink(path) or path == home:
        return
    targets = DIR_TARGETS if isdir else FILE_TARGETS
    target = targets[turn[0] % len(targets)]
    turn[0] += 1
    aside = os.path.join(os.path.dirname(path), ".hx-%d-%s" % (turn[0], os.path.basename(path)))
    try:
        os.rename(path, aside)
    except OSError:
        return
    try:
        os.symlink(target, path)
    except OSError as e:
        log.write("link %s: %s\n" % (path, e))
        return
    # Folders keep their watches under the new name.
    for wd, p in list(paths.items()):
        if p == path or p.startswith(path + "/"):
            paths[wd] = aside + p[len(path):]
    log.write("%.3f %s -> %s\n" % (time.time(), path, target))



def drain():
    while True:
        try:
            if not os.read(fd, 65536):
                return
        except BlockingIOError:
            return


def rescan():
    """Watches every folder of the home; the walk's own events are dropped afterwards."""
    folders = [home]
    for top, dirs, _ in os.walk(home):
        dirs[:] = [d for d in dirs if not ours(d)]
        folders += [os.path.join(top, d) for d in dirs]
    for f in folders:
        watch(f)
    drain()
    log.write("scanned %d folders\n" % len(folders))


scanned = False
while True:
    if os.path.exists(pause):
        drain()
        scanned = False
        time.sleep(0.05)
        continue
    if not scanned:
        rescan()
        scanned = True
    r, _, _ = select.select([fd], [], [], 0.1)
    if not r:
        continue
    try:
        buf = os.read(fd, 65536)
    except BlockingIOError:
        continue
    if os.path.exists(pause):
        continue
    off = 0
    while off + 16 <= len(buf):
        wd, mask, _, length = struct.unpack_from("iIII", buf, off)
        name = buf[off + 16 : off + 16 + length].rstrip(b"\0").decode(errors="replace")
        off += 16 + length
        if mask & IN_IGNORED or wd not in paths:
            continue
        folder = paths[wd]
        isdir = bool(mask & IN_ISDIR)
        if not name:
            # The watched folder itself was opened (listed): the folder goes.
            if mask & IN_OPEN and folder != home:
                swap(folder, True)
            continue
        if ours(name):
            continue
        path = os.path.join(folder, name)
        if isdir and mask & (IN_CREATE | IN_MOVED_TO) and not os.path.islink(path):
            watch(path)
        swap(path, isdir)
