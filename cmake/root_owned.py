"""Gives every entry of a release archive that cpack made (.tar.gz or .zip)
to root: cpack records the builder's own user and group. The entries keep
their order, modes, times and contents, so that the archive is still the
same bytes wherever and by whomever it is packed."""
import gzip
import os
import struct
import sys
import tarfile
import zipfile


def tar_gz(old_path, new_path):
    with tarfile.open(old_path, "r:gz") as old, open(new_path, "wb") as raw, \
            gzip.GzipFile("", "wb", 9, raw, mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.GNU_FORMAT) as new:
        for entry in old.getmembers():
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = ""
            new.addfile(entry, old.extractfile(entry) if entry.isfile() else None)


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
        for entry in old.infolist():
            kept = zipfile.ZipInfo(entry.filename, entry.date_time)
            kept.create_system = entry.create_system
            kept.external_attr = entry.external_attr
            kept.compress_type = zipfile.ZIP_DEFLATED
            kept.extra = root_extra(entry.extra)
            new.writestr(kept, old.read(entry), compresslevel=9)


archive = sys.argv[1]
(zip_ if archive.endswith(".zip") else tar_gz)(archive, archive + ".new")
os.replace(archive + ".new", archive)
