#!/usr/bin/env python3
"""Checks the Windows release archive: exactly the six programs and the
guide, each folder's programs of its bitness, the check a console program
and the two others GUI programs, every program's version resource with the
build's one full version, and a guide that covers what it must. Also what
makes the archive the same for the same commit: no link time in the
programs, no resource time, entries in a fixed order with the commit's time.

    check-archive.py ARCHIVE VERSION_HEADER COMPANY_NAME
"""
import os
import re
import struct
import sys
import time
import zipfile

PROGRAMS = ("patlink", "patlink-local", "patlink-check")
MACHINES = {"win32": 0x014C, "win64": 0x8664}  # IMAGE_FILE_MACHINE_I386, _AMD64
GUI, CONSOLE = 2, 3  # IMAGE_SUBSYSTEM_WINDOWS_GUI, _CUI
GUIDE = "administrator-guide.txt"
ORDER = [f"{folder}/{p}.exe" for folder in ("win32", "win64") for p in PROGRAMS] + [GUIDE]
# What the guide must tell an administrator.
GUIDE_TOPICS = ["C:\\V_ZADEVAVAD\\Server.cfg", "clinic-db:D", "gds32.dll", "fbclient.dll",
                "ibclient64.dll", "patlink-check.exe --local", "OK, WARNING or PROBLEM",
                "exit code", "DebugView", "CREATE UNIQUE INDEX", "win32", "win64"]
RT_VERSION = 16
RESOURCE, SECURITY = 2, 4  # data directory entries


class Pe:
    """What the checks read of a PE file."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        self.data = data
        self.machine, sections, self.timestamp = struct.unpack_from("<HHI", data, pe + 4)
        optional_size = struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.checksum = struct.unpack_from("<I", data, optional + 64)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]  # same place in PE32 and PE32+
        directories = optional + (96 if magic == 0x10B else 112)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(sections):
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, optional + optional_size + 40 * i + 8)
            self.sections.append((address, max(size, raw_size), raw))

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} in no section")

    def resources(self):
        """[(type, name, language, bytes)] and the directories' time stamps."""
        rva = self.directories[RESOURCE][0]
        if not rva:
            return [], []
        base = self.offset(rva)
        found, stamps = [], []

        def walk(offset, path):
            stamps.append(struct.unpack_from("<I", self.data, base + offset + 4)[0])
            named, numbered = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + [name])
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    found.append((*path, name, self.data[start:start + size]))

        walk(0, [])
        return found, stamps

    def version_info(self):
        """The fixed version and the strings of the version resource."""
        blocks = [r[3] for r in self.resources()[0] if r[0] == RT_VERSION]
        if not blocks:
            return None, {}
        fixed, strings = None, {}

        def parse(block, offset, depth):
            length, value_length, kind = struct.unpack_from("<HHH", block, offset)
            end = offset + length
            key_end = offset + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[offset + 6:key_end].decode("utf-16-le")
            position = (key_end + 2 + 3) & ~3
            value = block[position:position + (value_length * 2 if kind == 1 else value_length)]
            if depth == 0:
                nonlocal fixed
                ms, ls = struct.unpack_from("<II", value, 8)
                fixed = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
            elif depth == 3:
                strings[key] = value.decode("utf-16-le").rstrip("\0")
            position = (position + len(value) + 3) & ~3
            while position < end:
                position = (parse(block, position, depth + 1) + 3) & ~3
            return end

        parse(blocks[0], 0, 0)
        return fixed, strings


def full_version(header):
    with open(header) as text:
        found = re.search(r'#define PATLINK_VERSION "([^"]+)"', text.read())
    if not found:
        raise SystemExit(f"{header}: no PATLINK_VERSION")
    return found.group(1)


def source_date_epoch(header):
    with open(header) as text:
        return int(re.search(r"#define PATLINK_SOURCE_DATE_EPOCH (\d+)", text.read()).group(1))


def check(archive, header, company):
    failures = []
    version = full_version(header)
    project_version = version.split("+")[0]
    expected_name = f"patlink-{project_version}-windows.zip"
    if os.path.basename(archive) != expected_name:
        failures.append(f"archive named {os.path.basename(archive)}, not {expected_name}")
    stamp = time.gmtime(max(source_date_epoch(header), 315532800))[:6]
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        if names != ORDER:
            failures.append(f"entries {names}, expected {ORDER} in this order")
        for info in z.infolist():
            # Zip times have two-second steps.
            if info.date_time[:5] != stamp[:5] or abs(info.date_time[5] - stamp[5]) > 1:
                failures.append(f"{info.filename}: time {info.date_time}, not the commit's {stamp}")
            if info.extra:
                failures.append(f"{info.filename}: extra fields {info.extra.hex()} (times or owners)")
        files = set(names)
        versions = {}
        for folder, machine in MACHINES.items():
            for program in PROGRAMS:
                name = f"{folder}/{program}.exe"
                if name not in files:
                    continue
                pe = Pe(z.read(name))
                if pe.machine != machine:
                    failures.append(f"{name}: machine {pe.machine:#x}, expected {machine:#x}")
                wanted = CONSOLE if program == "patlink-check" else GUI
                if pe.subsystem != wanted:
                    failures.append(f"{name}: subsystem {pe.subsystem}, expected {wanted}")
                if pe.timestamp != 0:
                    failures.append(f"{name}: link time {pe.timestamp} in the PE header")
                stamps = [s for s in pe.resources()[1] if s]
                if stamps:
                    failures.append(f"{name}: resource times {stamps}")
                fixed, strings = pe.version_info()
                expected = {"CompanyName": company, "ProductName": "patlink", "ProductVersion": version,
                            "FileVersion": version, "InternalName": program,
                            "OriginalFilename": f"{program}.exe"}
                for key, value in expected.items():
                    if strings.get(key) != value:
                        failures.append(f"{name}: {key} {strings.get(key)!r}, expected {value!r}")
                bits = "64" if folder == "win64" else "32"
                description = strings.get("FileDescription", "")
                if not (description.startswith(f"{program}: ") and description.endswith(f"({bits}-bit)")):
                    failures.append(f"{name}: FileDescription {description!r}")
                if fixed != f"{project_version}.0":
                    failures.append(f"{name}: fixed version {fixed}, expected {project_version}.0")
                versions[name] = (fixed, strings.get("FileVersion"), strings.get("ProductVersion"))
        if len(set(versions.values())) > 1:
            failures.append(f"the programs carry different versions: {versions}")
        if GUIDE in files:
            guide = z.read(GUIDE).decode("ascii")
            if "\n" in guide.replace("\r\n", ""):
                failures.append(f"{GUIDE}: line ends other than CR LF")
            if f"patlink {project_version}" not in guide:
                failures.append(f"{GUIDE}: no version {project_version}")
            for topic in GUIDE_TOPICS:
                if topic not in guide:
                    failures.append(f"{GUIDE}: nothing on {topic!r}")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{archive} ({version}): {'bad' if failures else 'as expected'}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(*sys.argv[1:]))
