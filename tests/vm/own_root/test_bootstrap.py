"""What a host without Debian's package tools fetches to make the guest's own
root (vm/own-root/bootstrap.py): used only once Debian's keys vouch for it, the tools
and all they depend on, unpacked as the guest's first root. An archive and
its keys are made here; no guest is started."""

import gzip
import hashlib
import io
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

import pytest

from harness import ROOT

sys.path.insert(0, str(ROOT / "vm" / "own-root"))
import bootstrap  # noqa: E402


def gpg(home, *args, **kwargs):
    return subprocess.run(["gpg", "--homedir", home, "--batch", "--quiet", *args], check=True,
                          capture_output=True, **kwargs).stdout


def archive(top, signer, lists):
    """a suite "s" whose signed index lists Packages.gz; lists: what is
    served in its place (None: the file that was signed for)"""
    text = b"Package: a\nVersion: 1\nFilename: pool/a.deb\nSHA256: 00\n\n"
    packed = gzip.compress(text)
    folder = top / "dists" / "s" / "main" / "binary-amd64"
    folder.mkdir(parents=True)
    (folder / "Packages.gz").write_bytes(lists or packed)
    index = f"Suite: s\nSHA256:\n {hashlib.sha256(packed).hexdigest()} {len(packed)} main/binary-amd64/Packages.gz\n"
    (top / "dists" / "s" / "InRelease").write_bytes(gpg(signer, "--clearsign", input=index.encode()))


@pytest.fixture
def short():
    """a folder for gpg's homes with a short path (its agent's socket is
    there, and a socket's path is at most 107 bytes: test runs nest deep)"""
    folder = Path(tempfile.mkdtemp(prefix="gpg.", dir="/tmp"))
    yield folder
    for home in folder.iterdir() if shutil.which("gpgconf") else ():
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    shutil.rmtree(folder, ignore_errors=True)


CHECKS = [("whole", None, None),
          ("another-list", gzip.compress(b"Package: b\n"), "s's package list does not match"),
          ("another-key", None, "s's InRelease is not signed by Debian's archive keys")]


@pytest.mark.skipif(not shutil.which("gpg"), reason="makes its archive's keys with gpg")
@pytest.mark.parametrize("served, lists, refused", CHECKS, ids=[c[0] for c in CHECKS])
def test_what_the_archive_sends_is_used_only_once_its_keys_vouch_for_it(tmp_path, served, lists, refused, short):
    keys = {}
    for name in ("archive", "other"):
        keys[name] = short / name
        keys[name].mkdir(mode=0o700)
        gpg(keys[name], "--passphrase", "", "--quick-gen-key", name, "ed25519", "sign", "never")
    (tmp_path / "keyring").write_bytes(gpg(keys["archive"], "--export"))
    archive(tmp_path, keys["other" if served == "another-key" else "archive"], lists)
    fetch = lambda: bootstrap.packages(f"file://{tmp_path}", "s", str(tmp_path / "keyring"))
    if refused:
        with pytest.raises(bootstrap.Failed, match=refused):
            fetch()
    else:
        assert fetch()["a"]["Filename"] == f"file://{tmp_path}/pool/a.deb"


def test_the_tools_come_with_all_they_depend_on_as_apt_would_choose():
    index = {name: dict(fields, Package=name) for name, fields in {
        "tool": {"Pre-Depends": "libc (>= 2)", "Depends": "gone | alt, awk:any, conf | other"},
        "libc": {"Depends": "tool"},  # a loop
        "alt": {}, "conf": {}, "other": {}, "mawk": {"Provides": "awk (= 1)"}, "unused": {}}.items()}
    assert sorted(bootstrap.closure(index, ["tool"])) == ["alt", "conf", "libc", "mawk", "tool"]


def deb(members):
    """a package: an ar archive whose data.tar.xz holds members (tarinfo, bytes)"""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:xz") as tar:
        for info, body in members:
            tar.addfile(info, io.BytesIO(body) if body else None)
    out = b"!<arch>\n"
    for name, body in (("debian-binary", b"2.0\n"), ("data.tar.xz", data.getvalue())):
        out += f"{name:<16}{0:<12}{0:<6}{0:<6}{100644:<8}{len(body):<10}`\n".encode() + body
        out += b"\n" * (len(body) % 2)
    return out


def newc(data):
    """the entries of a newc archive: {name: (mode, bytes)}"""
    found, at = {}, 0
    while True:
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        name = data[at + 110:at + 110 + fields[11] - 1].decode()
        at += 110 + fields[11] + (-(110 + fields[11]) % 4)
        if name == "TRAILER!!!":
            return found
        found[name] = (fields[1], data[at:at + fields[6]])
        at += fields[6] + (-fields[6] % 4)


def test_a_package_unpacks_into_the_first_root_as_a_merged_usr_holds_it():
    def info(name, kind=tarfile.REGTYPE, body=b"", link=""):
        member = tarfile.TarInfo(name)
        member.type, member.size, member.linkname, member.mode = kind, len(body), link, 0o755
        return member, body
    package = deb([info("./bin"), info("./bin/tool", body=b"#!/bin/sh\n"),
                   info("./usr/bin/tool2", tarfile.LNKTYPE, link="./bin/tool"),
                   info("./lib/libx.so", tarfile.SYMTYPE, link="libx.so.1"),
                   info("./usr/share/doc/tool/README", body=b"words")])
    out = io.BytesIO()
    cpio = bootstrap.Cpio(out)
    cpio.link("bin", "usr/bin")
    cpio.unpack(bootstrap.deb_data(package))
    cpio.close()
    entries = newc(out.getvalue())
    assert entries["bin"] == (0o120777, b"usr/bin")
    assert entries["usr/bin/tool"] == entries["usr/bin/tool2"] == (0o100755, b"#!/bin/sh\n")
    assert entries["usr/lib/libx.so"] == (0o120777, b"libx.so.1")
    assert not [name for name in entries if name.startswith("usr/share/doc")]
