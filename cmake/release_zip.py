#!/usr/bin/env python3
"""Writes the release zip so that the same files give the same bytes: the
entries in the order given, each with the commit's time (the version
header's PATLINK_SOURCE_DATE_EPOCH, as UTC), the same permissions and no
extra fields (no access or change times, no owner).

    release_zip.py ARCHIVE VERSION_HEADER FOLDER ENTRY...

With --stamp it only gives the files the commit's time (for the MSI
packages' cabinets, which keep each file's time):

    release_zip.py --stamp VERSION_HEADER FILE...
"""
import os
import re
import sys
import time
import zipfile


def source_date_epoch(header):
    with open(header) as text:
        found = re.search(r"#define PATLINK_SOURCE_DATE_EPOCH (\d+)", text.read())
    if not found:
        raise SystemExit(f"{header}: no PATLINK_SOURCE_DATE_EPOCH")
    return int(found.group(1))


def main(archive, header, folder, entries):
    # Zip times start in 1980 and have two-second steps.
    stamp = time.gmtime(max(source_date_epoch(header), 315532800))[:6]
    partial = archive + ".part"
    with zipfile.ZipFile(partial, "w") as z:
        for entry in entries:
            info = zipfile.ZipInfo(entry, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, wherever it is made
            info.external_attr = 0o100644 << 16
            with open(os.path.join(folder, entry), "rb") as data:
                z.writestr(info, data.read(), compresslevel=9)
    os.replace(partial, archive)


def stamp(header, files):
    epoch = source_date_epoch(header)
    for name in files:
        os.utime(name, (epoch, epoch))


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--stamp":
        stamp(sys.argv[2], sys.argv[3:])
        sys.exit(0)
    if len(sys.argv) < 5:
        print(__doc__)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
