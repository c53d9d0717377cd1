"""Packs again what cpack packed, so that each package is the same bytes
wherever and by whomever it is packed, on any file system (ext4, btrfs, a
tmpfs). cpack records the builder's own user and group as the owners of
an archive's entries (.tar.gz, .zip), takes them in the order the file
system lists them, and counts a .deb's folders, for its Installed-Size,
at the size they take on the disk it packs on. An archive's entries are
given to root and put in the order of their paths, each keeping its mode,
time and contents; a .deb's Installed-Size is counted from what it holds,
as dpkg-gencontrol counts it (each file and link in KiB, rounded up; one
for each folder)."""
import gzip
import io
import os
import struct
import sys
import tarfile
import zipfile


def path_order(name):
    return name.rstrip("/").split("/")


def write_tar_gz(raw, entries, read):
    """The entries, with their contents from read, as a .tar.gz into raw."""
    with gzip.GzipFile("", "wb", 9, raw, mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.GNU_FORMAT) as new:
        for entry in entries:
            new.addfile(entry, read(entry) if entry.isfile() else None)


def tar_gz(old_path, new_path):
    with tarfile.open(old_path, "r:gz") as old, open(new_path, "wb") as raw:
        entries = sorted(old.getmembers(), key=lambda e: path_order(e.name))
        for entry in entries:
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = ""
        write_tar_gz(raw, entries, old.extractfile)


def root_extra(extra):
    """The extra fields with Info-ZIP's owner field (0x7875) set to 0/0."""
    fields, at = b"", 0
    while at + 4 <= len(extra):
        kind, size = struct.unpack_from("<HH", extra, at)
        data = extra[at + 4:at + 4 + size]
        if kind == 0x7875:
            data = b"\x01\x04\0\0\0\0\x04\0\0\0\0"
        fields += struct.pack("<HH", kind, len(data)) + data
        at += 4 + size
    return fields


def zip_(old_path, new_path):
    with zipfile.ZipFile(old_path) as old, zipfile.ZipFile(new_path, "w") as new:
        for entry in sorted(old.infolist(), key=lambda e: path_order(e.filename)):
            kept = zipfile.ZipInfo(entry.filename, entry.date_time)
            kept.create_system = entry.create_system
            kept.external_attr = entry.external_attr
            kept.compress_type = zipfile.ZIP_DEFLATED
            kept.extra = root_extra(entry.extra)
            new.writestr(kept, old.read(entry), compresslevel=9)


def installed_size(data):
    """Installed-Size of the package whose data archive is data."""
    kib = 1  # its top folder
    with tarfile.open(fileobj=io.BytesIO(data)) as files:
        for entry in files:
            if entry.isfile() or entry.issym():
                size = entry.size if entry.isfile() else len(entry.linkname)
                kib += (size + 1023) // 1024
            elif not entry.islnk():  # a hard link counts once
                kib += 1
    return kib


def control_with(control, kib):
    """The control archive, its control file's Installed-Size kib."""
    with tarfile.open(fileobj=io.BytesIO(control)) as old:
        entries = old.getmembers()
        texts = {e.name: old.extractfile(e).read() for e in entries if e.isfile()}
    name = next(n for n in texts if n.rsplit("/", 1)[-1] == "control")
    texts[name] = "".join(f"Installed-Size: {kib}\n" if f.startswith("Installed-Size:") else f
                          for f in texts[name].decode().splitlines(keepends=True)).encode()
    for entry in entries:
        if entry.isfile():
            entry.size = len(texts[entry.name])
    raw = io.BytesIO()
    write_tar_gz(raw, entries, lambda e: io.BytesIO(texts[e.name]))
    return raw.getvalue()


def deb(old_path, new_path):
    """The .deb (an ar archive) with its control archive made again."""
    with open(old_path, "rb") as f:
        package = f.read()
    if package[:8] != b"!<arch>\n":
        sys.exit(f"{old_path}: not a .deb")
    members, at = [], 8
    while at < len(package):
        header = package[at:at + 60]
        size = int(header[48:58])
        members.append((header, package[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    data = next(body for header, body in members if header.startswith(b"data.tar"))
    with open(new_path, "wb") as out:
        out.write(b"!<arch>\n")
        for header, body in members:
            if header.startswith(b"control.tar.gz"):
                body = control_with(body, installed_size(data))
                header = header[:48] + str(len(body)).ljust(10).encode() + header[58:]
            out.write(header + body + b"\n" * (len(body) % 2))


package = sys.argv[1]
made = deb if package.endswith(".deb") else zip_ if package.endswith(".zip") else tar_gz
made(package, package + ".new")
os.replace(package + ".new", package)
