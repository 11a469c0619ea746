#!/usr/bin/env python3
"""Checks the Windows release archive: exactly the six programs and the
guide, each folder's programs of its bitness, the check a console program
and the two others GUI programs, and a guide that covers what it must.

    check-archive.py ARCHIVE VERSION
"""
import os
import struct
import sys
import zipfile

PROGRAMS = ("patlink", "patlink-local", "patlink-check")
MACHINES = {"win32": 0x014C, "win64": 0x8664}  # IMAGE_FILE_MACHINE_I386, _AMD64
GUI, CONSOLE = 2, 3  # IMAGE_SUBSYSTEM_WINDOWS_GUI, _CUI
GUIDE = "administrator-guide.txt"
# What the guide must tell an administrator.
GUIDE_TOPICS = ["C:\\V_ZADEVAVAD\\Server.cfg", "clinic-db:D", "gds32.dll", "fbclient.dll",
                "ibclient64.dll", "patlink-check.exe --local", "OK, WARNING or PROBLEM",
                "exit code", "DebugView", "CREATE UNIQUE INDEX", "win32", "win64"]


def pe_header(data):
    """(machine, subsystem) of a PE file."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]  # same place in PE32 and PE32+
    return machine, subsystem


def check(archive, version):
    failures = []
    expected_name = f"patlink-{version}-windows.zip"
    if os.path.basename(archive) != expected_name:
        failures.append(f"archive named {os.path.basename(archive)}, not {expected_name}")
    with zipfile.ZipFile(archive) as z:
        files = {n for n in z.namelist() if not n.endswith("/")}
        expected = {f"{folder}/{p}.exe" for folder in MACHINES for p in PROGRAMS} | {GUIDE}
        if files != expected:
            failures.append(f"files {sorted(files)}, expected {sorted(expected)}")
        for folder, machine in MACHINES.items():
            for program in PROGRAMS:
                name = f"{folder}/{program}.exe"
                if name not in files:
                    continue
                found_machine, subsystem = pe_header(z.read(name))
                if found_machine != machine:
                    failures.append(f"{name}: machine {found_machine:#x}, expected {machine:#x}")
                wanted = CONSOLE if program == "patlink-check" else GUI
                if subsystem != wanted:
                    failures.append(f"{name}: subsystem {subsystem}, expected {wanted}")
        if GUIDE in files:
            guide = z.read(GUIDE).decode("ascii")
            if "\n" in guide.replace("\r\n", ""):
                failures.append(f"{GUIDE}: line ends other than CR LF")
            if f"patlink {version}" not in guide:
                failures.append(f"{GUIDE}: no version {version}")
            for topic in GUIDE_TOPICS:
                if topic not in guide:
                    failures.append(f"{GUIDE}: nothing on {topic!r}")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{archive}: {'bad' if failures else 'as expected'}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[1], sys.argv[2]))
