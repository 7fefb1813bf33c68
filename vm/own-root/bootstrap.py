"""vm/own-root/bootstrap.py -- what the guest boots that makes the guest's own root
on a host without Debian's package tools: Debian's kernel, and an initramfs
that holds Debian's own tools (apt, dpkg, kmod, squashfs-tools-ng, bash ...)
unpacked, with lab's scripts that make the root. Nothing that it fetches is
used before it is checked: the signed index of each suite (InRelease) by
gpgv with Debian's archive keys, the package lists by the sums that it
gives, each package by the sums that they give.

    python3 -I vm/own-root/bootstrap.py OUT KEYRING RELEASE MAIN SECURITY NAME=FILE...

Takes: KEYRING, Debian's archive keys; RELEASE, the release's codename;
MAIN and SECURITY, the archive's and its security suite's addresses; each
NAME=FILE, a file of lab's that the guest reads, put at /NAME (the guest's
init at /init). A line "lab: ..." on standard error says what it does; a
failure ends in one such line and status 1.

Gives, in the folder OUT: vmlinuz, the kernel that linux-image-amd64 depends
on; initrd, a newc cpio of the tools (their manuals and translations left
out), the kernel's drivers for the guest's network card and ports, and
lab's files; debs/, the packages fetched, kept for the next try.
"""

import gzip
import hashlib
import io
import lzma
import os
import re
import subprocess
import sys
import tarfile
import urllib.request
from concurrent.futures import ThreadPoolExecutor

# What the guest runs to make the root (vm/own-root/make.bash), with what they
# depend on: Debian's tools that a Debian host would have.
TOOLS = ["bash", "coreutils", "apt", "dpkg", "tar", "gzip", "xz-utils", "zstd", "findutils",
         "grep", "sed", "mawk", "util-linux", "kmod", "squashfs-tools-ng", "busybox-static",
         "libc-bin", "diffutils"]
# The kernel's drivers that the guest needs, as paths under its modules'
# folder: the network card, and the ports that carry the made root out.
DRIVERS = re.compile(r"kernel/(drivers/virtio/|drivers/net/(virtio_net|net_failover)\.|"
                     r"net/core/failover\.|drivers/char/virtio_console\.)")
LEFT_OUT = re.compile(r"usr/share/(doc|man|info|locale|lintian|bash-completion)/")
MERGED = {"bin": "usr/bin", "sbin": "usr/sbin", "lib": "usr/lib", "lib64": "usr/lib64"}


class Failed(Exception):
    pass


def say(line):
    print(f"lab: {line}", file=sys.stderr, flush=True)


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=60) as answer:
            return answer.read()
    except OSError as e:
        raise Failed(f"{url}: {e}") from e


def checked(data, sha256, what):
    if hashlib.sha256(data).hexdigest() != sha256:
        raise Failed(f"{what} does not match the archive's signed index")
    return data


def release_index(base, suite, keyring):
    """the SHA-256 lines of SUITE's InRelease, once gpgv has checked it:
    {path: (sha256, size)}, and whether the archive serves files by hash"""
    signed = fetch(f"{base}/dists/{suite}/InRelease")
    gpgv = subprocess.run(["gpgv", "--keyring", keyring, "--output", "-", "-"], input=signed,
                          capture_output=True)
    if gpgv.returncode != 0:
        raise Failed(f"{suite}'s InRelease is not signed by Debian's archive keys ({keyring})")
    text = gpgv.stdout.decode()
    sums, section = {}, ""
    for line in text.splitlines():
        if not line.startswith(" "):
            section = line.split(":")[0]
        elif section == "SHA256":
            sha, size, path = line.split()
            sums[path] = (sha, int(size))
    return sums, "\nAcquire-By-Hash: yes" in text


def packages(base, suite, keyring):
    """SUITE's amd64 packages, {name: fields}, the file's address in Filename"""
    sums, by_hash = release_index(base, suite, keyring)
    path = "main/binary-amd64/Packages.gz"
    if path not in sums:
        return {}
    sha, _ = sums[path]
    url = f"{base}/dists/{suite}/{path}"
    if by_hash:  # (a mirror halfway through an update still serves the right file)
        url = f"{base}/dists/{suite}/main/binary-amd64/by-hash/SHA256/{sha}"
    text = gzip.decompress(checked(fetch(url), sha, f"{suite}'s package list")).decode()
    found = {}
    for record in text.split("\n\n"):
        fields = dict(re.findall(r"^([\w-]+): ?(.*)$", record, re.M))
        if "Package" in fields:
            fields["Filename"] = f"{base}/{fields['Filename']}"
            found.setdefault(fields["Package"], fields)
    return found


def closure(index, roots):
    """roots and all they depend on, as apt would mostly choose: each
    alternative's first package that the index has, or provides"""
    provided = {}
    for name, fields in index.items():
        for p in fields.get("Provides", "").split(","):
            if p.strip():
                provided.setdefault(p.split("(")[0].strip(), name)
    chosen, todo = [], list(roots)
    while todo:
        name = todo.pop()
        if name in chosen:
            continue
        chosen.append(name)
        fields = index[name]
        for group in (fields.get("Pre-Depends", "") + "," + fields.get("Depends", "")).split(","):
            for alternative in group.split("|"):
                alt = alternative.split("(")[0].split(":")[0].strip()
                alt = alt if alt in index or not alt else provided.get(alt)
                if alt:
                    todo.append(alt)
                    break
    return chosen


def fetched(fields, debs):
    """the package's file, in the folder debs, checked"""
    path = os.path.join(debs, os.path.basename(fields["Filename"]))
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        if hashlib.sha256(data).hexdigest() == fields["SHA256"]:
            return data
    data = checked(fetch(fields["Filename"]), fields["SHA256"], fields["Filename"])
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)
    return data


def deb_data(deb):
    """the files of a package (its data.tar) as a tarfile, from the ar archive"""
    if not deb.startswith(b"!<arch>\n"):
        raise Failed("a package is no ar archive")
    at = 8
    while at + 60 <= len(deb):
        name, size = deb[at:at + 16].decode().strip().rstrip("/"), int(deb[at + 48:at + 58])
        body = deb[at + 60:at + 60 + size]
        if name.startswith("data.tar"):
            if name.endswith(".xz"):
                body = lzma.decompress(body)
            elif name.endswith(".gz"):
                body = gzip.decompress(body)
            elif name != "data.tar":
                raise Failed(f"a package's {name} is compressed in a way lab does not know")
            return tarfile.open(fileobj=io.BytesIO(body))
        at += 60 + size + size % 2
    raise Failed("a package holds no data.tar")


class Cpio:
    """a newc archive, as the kernel unpacks it into its first root"""

    def __init__(self, out):
        self.out, self.ino, self.names = out, 1, set()

    def add(self, name, mode, data=b"", device=(0, 0)):
        if name in self.names:
            return
        self.names.add(name)
        raw = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, *device, len(raw), 0]
        self.ino += 1
        head = b"070701" + b"".join(b"%08X" % v for v in fields) + raw
        self.out.write(head + b"\0" * (-len(head) % 4) + data + b"\0" * (-len(data) % 4))

    def folder(self, name):
        parts = name.split("/") if name else []
        for i in range(1, len(parts) + 1):
            self.add("/".join(parts[:i]), 0o40755)

    def file(self, name, data, mode=0o644):
        self.folder(os.path.dirname(name))
        self.add(name, 0o100000 | mode, data)

    def link(self, name, target):
        self.folder(os.path.dirname(name))
        self.add(name, 0o120777, target.encode())

    def unpack(self, tar, keep=lambda name: True):
        """a package's files, its folders' paths as a merged /usr has them"""
        for member in tar.getmembers():
            name = os.path.normpath(member.name).lstrip("./")
            top, _, rest = name.partition("/")
            if top in MERGED:
                name = MERGED[top] + ("/" + rest if rest else "")
            if not name or LEFT_OUT.match(name + "/") or not keep(name):
                continue
            if member.isdir():
                self.folder(name)
            elif member.issym():
                self.link(name, member.linkname)
            elif member.isfile() or member.islnk():
                self.file(name, tar.extractfile(member).read(), member.mode & 0o7777)

    def close(self):
        self.add("TRAILER!!!", 0)


def kernel_parts(index):
    """the packages of the kernel that linux-image-amd64 depends on (where it
    is split, each part of that same kernel that it depends on too)"""
    image = re.match(r"(linux-image-\S+)", index["linux-image-amd64"]["Depends"]).group(1)
    version = image[len("linux-image-"):]
    depends = [d.split("(")[0].strip() for d in index[image].get("Depends", "").split(",")]
    return [image] + [d for d in depends if d.startswith("linux-") and d.endswith("-" + version)]


def main(out, keyring, release, main_uri, security_uri, *files):
    index = {}
    say(f"checking Debian's signed package lists of {release} (gpgv, {keyring})")
    for base, suite in ((security_uri, f"{release}-security"), (main_uri, f"{release}-updates"),
                        (main_uri, release)):
        for name, fields in packages(base, suite, keyring).items():
            index.setdefault(name, fields)
    if "linux-image-amd64" not in index:
        raise Failed(f"{main_uri} has no {release} for amd64")
    tools, kernel = closure(index, TOOLS), kernel_parts(index)
    debs = os.path.join(out, "debs")
    os.makedirs(debs, exist_ok=True)
    size = sum(int(index[n]["Size"]) for n in tools + kernel)
    say(f"fetching the {len(tools)} packages of Debian's tools and its kernel ({size >> 20} MB)")
    with ThreadPoolExecutor(4) as pool:
        data = dict(zip(tools + kernel, pool.map(lambda n: fetched(index[n], debs), tools + kernel)))
    with open(os.path.join(out, "initrd.part"), "wb") as f:
        cpio = Cpio(f)
        cpio.folder("dev")  # (the kernel opens it for init's output)
        cpio.add("dev/console", 0o20600, device=(5, 1))
        for top, target in MERGED.items():
            cpio.folder(target)
            cpio.link(top, target)
        for name in tools:
            cpio.unpack(deb_data(data[name]))
        for name in kernel:
            tar = deb_data(data[name])
            for member in tar.getmembers():
                if re.search(r"(^|/)boot/vmlinuz-|lib/modules/[^/]+/vmlinuz$", member.name):
                    with open(os.path.join(out, "vmlinuz"), "wb") as k:
                        k.write(tar.extractfile(member).read())
            cpio.unpack(tar, lambda n: re.search(r"lib/modules/[^/]+/(modules\.(order|builtin)$|"
                                                 + DRIVERS.pattern + ")", n) is not None)
        for put in files:
            name, path = put.split("=", 1)
            with open(path, "rb") as f:
                cpio.file(name, f.read(), os.stat(path).st_mode & 0o755 | (0o755 if name == "init" else 0))
        cpio.close()
    if not os.path.exists(os.path.join(out, "vmlinuz")):
        raise Failed(f"{' '.join(kernel)} hold no kernel")
    os.replace(os.path.join(out, "initrd.part"), os.path.join(out, "initrd"))


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except (Failed, KeyError, ValueError, tarfile.TarError, lzma.LZMAError) as e:
        say(f"the guest's root was not made: {e}")
        sys.exit(1)
