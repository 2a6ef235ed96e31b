"""Reports written with --out, where the old file is at stake: written in
place (another user's file in a folder that takes no new one) it keeps its
old text until the new one fits and is finished once begun, on a real full
file system and under a real SIGTERM; replaced by a new file, that file is
never readable by others while it is written, and it keeps the old file's
extended attributes and ACL.

The tool runs through `run_cli` in a forked child of this process, so it can
become the user nobody (the interpreter of the test environment may sit
where nobody cannot read it). A signal that must land at an exact step comes
from the kernel: a directory notice (F_NOTIFY) sends the child SIGTERM the
moment the folder changes."""

import errno
import fcntl
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from cli_support import NOBODY, as_user, run_as



def robots(lines):
    return "User-agent: *\n" + "".join(f"Disallow: /section-{i}/private/page-{i}.html\n" for i in range(lines))


@pytest.fixture
def open_folder():
    """A root-owned folder that everyone may enter and read but only root
    may write: user nobody may write a file in it but not make one."""
    folder = Path(tempfile.mkdtemp(prefix="korvex-out-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def old_report(path, size):
    text = ("old report line\n" * (size // 16 + 1))[:size]
    path.write_text(text)
    path.chmod(0o666)
    return text


def whole_report(text):
    """A report cut short does not parse."""
    assert isinstance(json.loads(text), dict)


# ---------------------------------------------------------------- in place


def test_a_file_written_in_place_is_finished_once_begun(open_folder):
    """SIGTERM the moment the file in place begins to change: the file holds
    the complete new report and the command its own result; before the fix it
    was emptied and the command reported a stop. Once the command has ended,
    the signal goes on to the program's own disposition, the default action,
    which ends the child by it."""
    target = open_folder / "big.txt"
    target.write_text(robots(20_000))
    out = open_folder / "report.json"
    old = old_report(out, 11_000)
    inode = out.stat().st_ino
    code, err = run_as(NOBODY, ["audit", str(target), "--format", "json", "--out", str(out)],
                       notice=(open_folder, fcntl.DN_MODIFY))
    text = out.read_text()
    if text == old:
        # The signal may only land before the write began: then nothing changed.
        assert (code, err) == (-signal.SIGTERM, "korvex: stopped by SIGTERM\n")
    else:
        assert (code, err) == (-signal.SIGTERM, "")
        whole_report(text)
    assert out.stat().st_ino == inode, "written in place"
    assert out.stat().st_uid == 0
    assert sorted(p.name for p in open_folder.iterdir()) == ["big.txt", "report.json"]


@pytest.fixture
def small_disk(open_folder):
    """A 512 KiB file system of its own, root-owned and closed to others like
    `open_folder`, unmounted after."""
    mount = open_folder / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


def fill(folder):
    """Fills the file system that holds `folder`; returns the filler."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"f" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC
    return filler


def test_a_file_written_in_place_keeps_its_old_text_on_a_full_disk(open_folder, small_disk):
    target = open_folder / "robots.txt"
    target.write_text(robots(300))  # a report of about 240 KB
    out = small_disk / "report.json"
    old = old_report(out, 55_000)
    filler = fill(small_disk)
    args = ["audit", str(target), "--format", "json", "--out", str(out)]

    code, err = run_as(NOBODY, args)
    assert (code, err) == (2, f"korvex: {out}: No space left on device\n")
    assert out.read_text() == old  # was 57,344 bytes of cut JSON
    assert out.stat().st_size == len(old)

    filler.unlink()
    code, err = run_as(NOBODY, args)
    assert (code, err) == (0, "")
    whole_report(out.read_text())
    assert sorted(p.name for p in small_disk.iterdir()) == ["report.json"]


# ---------------------------------------------------------------- replaced


def test_a_replacement_is_never_readable_by_others_while_written(tmp_path):
    target = tmp_path / "big.txt"
    target.write_text(robots(60_000))  # a report of about 36 MB
    out = tmp_path / "report.json"
    out.write_text("the old, private report\n")
    out.chmod(0o600)
    seen = {}  # temporary name: every mode seen
    done = threading.Event()

    def watch():
        while not done.is_set():
            for entry in os.scandir(tmp_path):
                if entry.name.startswith(".report.json."):
                    try:
                        seen.setdefault(entry.name, set()).add(stat.S_IMODE(os.stat(entry.path).st_mode))
                    except FileNotFoundError:
                        pass

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        code, err = run_as(None, ["audit", str(target), "--format", "json", "--out", str(out)])
    finally:
        done.set()
        watcher.join()
    assert (code, err) == (0, "")
    assert seen, "the new file was never seen while written"
    assert {name: modes for name, modes in seen.items() if any(m & 0o077 for m in modes)} == {}
    assert stat.S_IMODE(out.stat().st_mode) == 0o600


ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def acl(*entries):
    """A POSIX ACL as the system.posix_acl_access attribute holds it."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, qualifier) for tag, perm, qualifier in entries)


# user::rw-, user:nobody:rw-, group::r--, mask::rw-, other::---
SHARED_WITH_NOBODY = acl((ACL_USER_OBJ, 6, NO_ID), (ACL_USER, 6, NOBODY), (ACL_GROUP_OBJ, 4, NO_ID),
                         (ACL_MASK, 6, NO_ID), (ACL_OTHER, 0, NO_ID))


@pytest.mark.parametrize("case", [
    # Replaced by a new file, which is given the attributes and the ACL.
    dict(uid=None, folder_mode=0o755, attributes={"user.tag": b"kept", "system.posix_acl_access": SHARED_WITH_NOBODY},
         replaced=True),
    # nobody may not set a security attribute on a new file: the old one is
    # written in place, keeping it, though the folder would take a new file.
    dict(uid=NOBODY, folder_mode=0o777, attributes={"user.tag": b"kept", "security.korvex": b"label"},
         replaced=False),
], ids=["acl-replaced", "written-in-place"])
def test_extended_attributes_and_the_acl_are_kept(open_folder, case):
    target = open_folder / "robots.txt"
    target.write_text(robots(10))
    folder = open_folder / "reports"
    folder.mkdir()
    folder.chmod(case["folder_mode"])
    out = folder / "report.json"
    out.write_text("the old report\n")
    out.chmod(0o666)
    for name, value in case["attributes"].items():
        try:
            os.setxattr(out, name, value)
        except OSError as e:
            if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
                pytest.skip(f"{name} is not supported here")
            raise
    before = out.stat()

    code, err = run_as(case["uid"], ["audit", str(target), "--format", "json", "--out", str(out)])
    assert (code, err) == (0, "")
    whole_report(out.read_text())
    after = out.stat()
    assert (after.st_ino != before.st_ino) == case["replaced"]
    assert stat.S_IMODE(after.st_mode) == stat.S_IMODE(before.st_mode)  # 0660 with the ACL: its mask
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
    assert {name: os.getxattr(out, name) for name in os.listxattr(out)} == case["attributes"]
    assert sorted(p.name for p in folder.iterdir()) == ["report.json"]


# ---------------------------------------------------------------- leftovers


def hold_lock(path):
    """Opens `path` and holds a write lock on it, as a live write holds its
    new file; returns the descriptor, whose closing lets go."""
    fd = os.open(path, os.O_RDWR)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    return fd


def plant_leftovers(folder, name):
    """What killed writes of `name` left in `folder` (to go), one a live write
    holds, and files of a like look that are not the writer's (to stay):
    another user's file of the very same look among them."""
    dead = [folder / f".{name}.0123456789abcdef.tmp", folder / f".{name}.00000000deadbeef.tmp"]
    live = folder / f".{name}.fedcba9876543210.tmp"
    others = folder / f".{name}.1111111111111111.tmp"
    kept = [folder / f".{name}.0123.tmp", folder / f".{name}.0123456789ABCDEF.tmp",
            folder / f"{name}.0123456789abcdef.tmp", folder / f".other.0123456789abcdef.tmp", others]
    for p in dead + [live] + kept:
        p.write_text("x")
    os.chown(others, NOBODY, NOBODY)
    return dead, live, kept


@pytest.mark.parametrize("command", ["audit --out", "crawl --summary"])
def test_a_write_clears_what_killed_writes_of_its_file_left(tmp_path, command):
    """Before, the hidden new files of a run killed while it wrote stayed for
    good; now the next write of the same file removes them, but not one a
    live write holds, nor any other file."""
    out = tmp_path / "out" / "report.json"
    out.parent.mkdir()
    dead, live, kept = plant_leftovers(out.parent, out.name)
    held = hold_lock(live)
    try:
        if command == "audit --out":
            rules = tmp_path / "robots.txt"
            rules.write_text(robots(3))
            code, err = run_as(None, ["audit", str(rules), "--format", "json", "--out", str(out)])
        else:
            listing = tmp_path / "domains.txt"
            listing.write_text("")
            code, err = run_as(None, ["crawl", "-i", str(listing), "-o", str(tmp_path / "census.jsonl.gz"),
                                      "--summary", str(out)])
    finally:
        os.close(held)
    assert code == 0, err
    whole_report(out.read_text())
    assert [p.exists() for p in dead] == [False] * len(dead)
    assert live.exists() and all(p.exists() for p in kept)


# ---------------------------------------------------------------- links


@pytest.mark.parametrize("link_owner, folder_owner, followed", [
    (NOBODY, 0, False),      # another user's link in root's sticky folder
    (0, 0, True),            # the link of the user korvex runs as
    (NOBODY, NOBODY, True),  # the folder's owner's link
])
def test_a_link_in_a_sticky_folder_is_followed_only_where_the_kernel_would(open_folder, link_owner, folder_owner,
                                                                          followed):
    """Root writes --out into a sticky folder writable by all, where the
    name is a link to a file elsewhere. korvex follows links by hand to write
    beside the target; before, it followed one planted by any user and
    replaced the file it named. Now it follows one only where the kernel's
    own rule would (protected symbolic links): made by the folder's owner or
    by the user running korvex; else it ends 2 naming the link."""
    shared = open_folder / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    os.chown(shared, folder_owner, folder_owner)
    system = open_folder / "system.conf"
    system.write_text("precious\n")
    link = shared / "r.json"
    as_user(link_owner, lambda: link.symlink_to(system))
    assert link.lstat().st_uid == link_owner
    rules = open_folder / "robots.txt"
    rules.write_text(robots(3))
    code, err = run_as(None, ["audit", str(rules), "--format", "json", "--out", str(link)])
    if followed:
        assert code == 0, err
        whole_report(system.read_text())
    else:
        assert (code, err) == (2, f"korvex: {link}: is a symbolic link in a sticky folder writable by all, owned by "
                                  "neither the folder's owner nor this user; not followed\n")
        assert system.read_text() == "precious\n"
    assert link.is_symlink()
