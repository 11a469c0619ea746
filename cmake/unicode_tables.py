#!/usr/bin/env python3
"""Writes the Unicode tables of the caller's input rules (canonical
composition, white space, invisible characters and the stand-ins of letters
code page 1250 lacks) as C++ source, from the Unicode Character Database
files of Debian's unicode-data package and CLDR's Latin-ASCII transform of
its unicode-cldr-core package.

    unicode_tables.py UnicodeData.txt CompositionExclusions.txt PropList.txt \
        DerivedCoreProperties.txt Latin-ASCII.xml OUTPUT

Only what those rules need is kept: the non-zero canonical combining
classes, the canonical decompositions (with whether the character is a
letter), the pairs that canonical composition joins, the ranges of white
space (White_Space and the controls) and of invisible characters
(Default_Ignorable_Code_Point and the format characters), and the
transform's rules that map one character to ASCII.
"""
import os
import re
import sys


def read_unicode_data(path):
    """code point -> (general category, combining class, canonical decomposition or None)"""
    characters = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            fields = line.rstrip("\n").split(";")
            if len(fields) != 15:
                sys.exit(f"{path}: unexpected line: {line!r}")
            # Ranges (<CJK Ideograph, First> ... Last>) are letters and marks
            # without decompositions and with class 0: nothing to keep.
            code = int(fields[0], 16)
            mapping = fields[5]
            decomposition = None
            if mapping and not mapping.startswith("<"):  # <compat>, <font>...: not canonical
                decomposition = [int(part, 16) for part in mapping.split()]
            characters[code] = (fields[2], int(fields[3]), decomposition)
    return characters


def read_ranges(path):
    """Each data line of a code point file (CompositionExclusions.txt,
    PropList.txt...): its range of code points and its property, if any."""
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            match = re.fullmatch(r"([0-9A-F]+)(?:\.\.([0-9A-F]+))?(?:\s*;\s*(\w+))?", data)
            if not match:
                sys.exit(f"{path}: unexpected line: {line!r}")
            first = int(match.group(1), 16)
            last = int(match.group(2) or match.group(1), 16)
            yield range(first, last + 1), match.group(3)


def read_exclusions(path):
    return {code for codes, _ in read_ranges(path) for code in codes}


def read_property(path, name):
    """The code points a property file (PropList.txt...) gives the property."""
    codes = {code for codes, named in read_ranges(path) if named == name for code in codes}
    if not codes:
        sys.exit(f"{path}: no code point has {name}")
    return codes


def unescape_rule_text(text, where):
    """The characters of one side of a transform rule: 'quoted' stretches,
    \\uXXXX and \\x escapes, blanks outside quotes ignored."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "'":
            end = text.find("'", i + 1)
            if end < 0:
                sys.exit(f"{where}: unterminated quote")
            out.append(text[i + 1:end] if end > i + 1 else "'")
            i = end + 1
        elif c == "\\":
            if text[i + 1:i + 2] == "u":
                out.append(chr(int(text[i + 2:i + 6], 16)))
                i += 6
            else:
                out.append(text[i + 1])
                i += 2
        elif c.isspace():
            i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_latin_ascii(path):
    """code point -> ASCII text, from the transform's rules of one character."""
    with open(path, encoding="utf-8") as xml:
        content = xml.read()
    match = re.search(r"<tRule><!\[CDATA\[(.*?)\]\]></tRule>", content, re.S)
    if not match:
        sys.exit(f"{path}: no rules")
    mappings = {}
    for number, line in enumerate(match.group(1).splitlines(), 1):
        rule = re.fullmatch(r"\s*(\S+)\s*→\s*(.*?)\s*;\s*(?:#.*)?", line)
        if not rule or rule.group(1).startswith(("[", "::")):
            continue  # comments, filters, and rules with a context
        where = f"{path}: rule {number}"
        source = unescape_rule_text(rule.group(1), where)
        target = unescape_rule_text(rule.group(2), where)
        if len(source) != 1:
            continue
        if not target.isascii() or any(ord(c) < 0x20 for c in target):
            sys.exit(f"{where}: not printable ASCII: {target!r}")
        mappings[ord(source)] = target
    if len(mappings) < 100:
        sys.exit(f"{path}: only {len(mappings)} rules of one character")
    return mappings


def ranges_of(codes):
    runs = []
    for code in sorted(codes):
        if runs and runs[-1][1] == code - 1:
            runs[-1][1] = code
        else:
            runs.append([code, code])
    return runs


def cpp_string(text):
    """A C++ literal of printable ASCII."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def version_of(path):
    with open(path, encoding="utf-8") as lines:
        match = re.search(r"-(\d+\.\d+\.\d+)\.txt", lines.readline())
    return match.group(1) if match else "unknown"


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    data_path, exclusions_path, proplist_path, derived_path, latin_ascii_path, output = sys.argv[1:]
    characters = read_unicode_data(data_path)
    excluded = read_exclusions(exclusions_path)
    controls = {code for code, (category, _, _) in characters.items() if category == "Cc"}
    formats = {code for code, (category, _, _) in characters.items() if category == "Cf"}
    white_space = read_property(proplist_path, "White_Space") | controls
    invisible = (read_property(derived_path, "Default_Ignorable_Code_Point") | formats) - white_space
    latin_ascii = read_latin_ascii(latin_ascii_path)
    letters_and_digits = {code for code, (category, _, _) in characters.items()
                          if category.startswith("L") or category == "Nd"}

    def combining_class(code):
        return characters.get(code, ("Cn", 0, None))[1]

    # Runs of code points of one non-zero class.
    classes = []
    for code in sorted(characters):
        value = combining_class(code)
        if value == 0:
            continue
        if classes and classes[-1][1] == code - 1 and classes[-1][2] == value:
            classes[-1][1] = code
        else:
            classes.append([code, code, value])

    decompositions = []
    compositions = []
    for code in sorted(characters):
        category, value, decomposition = characters[code]
        if decomposition is None:
            continue
        if len(decomposition) not in (1, 2):
            sys.exit(f"U+{code:04X}: a canonical decomposition of {len(decomposition)} code points")
        first = decomposition[0]
        second = decomposition[1] if len(decomposition) == 2 else 0
        decompositions.append((code, first, second, category.startswith("L")))
        # Full composition exclusion: the listed characters, singletons and
        # decompositions that start with (or are) a non-starter.
        if (second and code not in excluded and value == 0
                and combining_class(first) == 0):
            compositions.append((first, second, code))
    compositions.sort()

    lines = [
        "// Generated by cmake/unicode_tables.py from UnicodeData.txt and",
        f"// CompositionExclusions.txt, Unicode {version_of(exclusions_path)}. Do not edit.",
        "",
        "// First, last, canonical combining class; sorted, classes 0 left out.",
        "constexpr CombiningClassRun kCombiningClasses[] = {",
    ]
    lines += [f"    {{0x{a:04X}, 0x{b:04X}, {c}}}," for a, b, c in classes]
    lines += [
        "};",
        "",
        "// Code point, first and second code point (0: none) of its canonical",
        "// decomposition, whether it is a letter; sorted by code point.",
        "constexpr Decomposition kDecompositions[] = {",
    ]
    lines += [f"    {{0x{c:04X}, 0x{f:04X}, 0x{s:04X}, {'true' if letter else 'false'}}},"
              for c, f, s, letter in decompositions]
    lines += [
        "};",
        "",
        "// First, second, the primary composite they compose to; sorted by pair.",
        "constexpr Composition kCompositions[] = {",
    ]
    lines += [f"    {{0x{f:04X}, 0x{s:04X}, 0x{c:04X}}}," for f, s, c in compositions]
    range_tables = [
        ("kWhiteSpace", white_space,
         ["White space: White_Space and the controls (Cc); first, last, sorted."]),
        ("kInvisible", invisible,
         ["Invisible: Default_Ignorable_Code_Point and the format characters (Cf),",
          "white space aside; first, last, sorted."]),
        ("kLettersAndDigits", letters_and_digits,
         ["Letters (L*) and decimal digits (Nd) of UnicodeData.txt's own lines; first,",
          "last, sorted."]),
    ]
    for name, codes, comment in range_tables:
        lines += ["};", ""] + [f"// {line}" for line in comment]
        lines += [f"constexpr CodeRange {name}[] = {{"]
        lines += [f"    {{0x{a:04X}, 0x{b:04X}}}," for a, b in ranges_of(codes)]
    lines += [
        "};",
        "",
        "// CLDR's Latin-ASCII transform, its rules of one character: the code",
        "// point and its ASCII text (possibly empty); sorted by code point.",
        "constexpr AsciiStandIn kLatinAscii[] = {",
    ]
    lines += [f"    {{0x{c:04X}, {cpp_string(t)}}}," for c, t in sorted(latin_ascii.items())]
    lines += ["};", ""]

    temporary = output + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(temporary, "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(lines))
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
