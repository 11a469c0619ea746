#!/usr/bin/env python3
"""Checks the statements that the programs prepared, as a Firebird trace
session (fbtracemgr, log_statement_prepare) recorded them, for SQL that an
InterBase 6 server would refuse.

    check-statements.py TRACE_LOG [BUILD...]
                                      exit 1 on any construct newer than InterBase 6,
                                      or when no statement came from one of the
                                      BUILDs named (linux, win64, win32)
    check-statements.py --self-test   the rules against statements known either way
"""
import re
import sys

# Constructs that InterBase 6 (and Firebird 1.0, where noted by the rule)
# does not understand, as patterns over the statement with its literals,
# quoted identifiers and comments blanked out.
FORBIDDEN = [
    (r"\bIIF\s*\(", "IIF"),
    (r"\bCASE\b", "CASE"),
    (r"\bCOALESCE\s*\(", "COALESCE"),
    (r"\bNULLIF\s*\(", "NULLIF"),
    (r"\bDECODE\s*\(", "DECODE"),
    (r"\bSELECT\s+(FIRST|SKIP)\b", "FIRST/SKIP"),
    (r"\bROWS\b", "ROWS"),
    (r"\bRETURNING\b", "RETURNING"),
    (r"\bEXECUTE\s+BLOCK\b", "EXECUTE BLOCK"),
    (r"\b(TRUE|FALSE|UNKNOWN|BOOLEAN)\b", "boolean"),
    (r"\bTRIM\s*\(", "TRIM"),
    (r"\b(CHAR_LENGTH|CHARACTER_LENGTH|OCTET_LENGTH|BIT_LENGTH)\s*\(", "length function"),
    (r"\b(SUBSTRING|LOWER|LEFT|RIGHT|REPLACE|POSITION|OVERLAY|LPAD|RPAD|REVERSE|HASH|"
     r"DATEADD|DATEDIFF|ABS|CEIL|CEILING|FLOOR|MOD|ROUND|TRUNC|SIGN|POWER|SQRT|"
     r"LN|LOG|LOG10|EXP|PI|RAND|ASCII_CHAR|ASCII_VAL|GEN_UUID|UUID_TO_CHAR|"
     r"CHAR_TO_UUID|MAXVALUE|MINVALUE|BIN_AND|BIN_OR|BIN_XOR|BIN_NOT|BIN_SHL|BIN_SHR|"
     r"ROW_NUMBER|RANK|DENSE_RANK|LIST|RDB\$GET_CONTEXT|RDB\$SET_CONTEXT)\s*\(",
     "function newer than InterBase 6"),
    (r"\bWITH\s+LOCK\b", "WITH LOCK"),
    (r"^\s*WITH\b", "common table expression"),
    (r"\bOVER\s*\(", "window function"),
    (r"\bMERGE\b", "MERGE"),
    (r"\bUPDATE\s+OR\s+INSERT\b", "UPDATE OR INSERT"),
    (r"\b(CREATE\s+OR\s+ALTER|RECREATE)\b", "CREATE OR ALTER/RECREATE"),
    (r"\bNEXT\s+VALUE\s+FOR\b", "NEXT VALUE FOR"),
    (r"\bIS\s+(NOT\s+)?DISTINCT\s+FROM\b", "IS DISTINCT FROM"),
    (r"\bSIMILAR\s+TO\b", "SIMILAR TO"),
    (r"\b(CROSS|NATURAL)\s+JOIN\b", "CROSS/NATURAL JOIN"),
    (r"\bJOIN\b[^()]*\bUSING\s*\(", "JOIN USING"),
    (r"\bFROM\s*\(\s*SELECT\b", "derived table"),
    (r"\b(BIGINT|INT128|DECFLOAT|TIME\s+ZONE)\b", "data type newer than InterBase 6"),
    (r"\b(CURRENT_CONNECTION|CURRENT_TRANSACTION|CURRENT_ROLE|ROW_COUNT|SQLCODE|GDSCODE|"
     r"SQLSTATE|LOCALTIME|LOCALTIMESTAMP)\b", "context variable newer than InterBase 6"),
    (r"\b(MON|SEC|RDB)\$(ATTACHMENTS|STATEMENTS|TRANSACTIONS|DATABASE_|USERS|AUTH_MAPPING|"
     r"CONFIG|TIME_ZONES|PUBLICATIONS|PACKAGES|BACKUP_HISTORY)", "system table newer than InterBase 6"),
    (r"\bMON\$", "monitoring table"),
    (r"--", "line comment"),
]


def blank_out(sql):
    """The statement with literals, quoted identifiers and block comments
    replaced by blanks, so that their contents never match a rule."""
    out = []
    i = 0
    while i < len(sql):
        c = sql[i]
        if c in "'\"":
            end = i + 1
            while end < len(sql):
                if sql[end] == c:
                    if end + 1 < len(sql) and sql[end + 1] == c:  # doubled quote
                        end += 2
                        continue
                    break
                end += 1
            out.append(c + " " * (end - i - 1) + c)
            i = end + 1
        elif sql.startswith("/*", i):
            end = sql.find("*/", i + 2)
            end = len(sql) if end < 0 else end + 2
            out.append(" " * (end - i))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings(sql):
    text = blank_out(sql).upper()
    return [name for pattern, name in FORBIDDEN if re.search(pattern, text, re.MULTILINE)]


EVENT_HEAD = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+ \(\d+:0x[0-9a-f]+\) (.*)$")


def prepared_statements(log):
    """(process, statement) for every PREPARE_STATEMENT event of the log."""
    events = []
    current = None
    for line in log.splitlines():
        head = EVENT_HEAD.match(line)
        if head:
            current = {"kind": head.group(1).strip(), "lines": []}
            events.append(current)
        elif current is not None:
            current["lines"].append(line)
    for event in events:
        if not event["kind"].endswith("PREPARE_STATEMENT"):
            continue
        lines = event["lines"]
        # A tab-indented attachment line, then the client process "path:pid".
        process = lines[1].strip() if len(lines) > 1 and lines[1].startswith("\t") else ""
        try:
            start = next(i for i, l in enumerate(lines) if l.startswith("-----")) + 1
        except StopIteration:
            continue
        body = []
        for l in lines[start:]:
            if re.match(r"^\s+\d+ ms$", l):
                break
            body.append(l)
        events_sql = "\n".join(body).strip()
        yield process, events_sql


def is_program(process):
    """The programs under test (patlink-check too): the Linux builds and the
    Windows ones under Wine; not the tests' own tools."""
    path = re.sub(r":\d+$", "", process)
    base = re.split(r"[\\/]", path)[-1].lower()
    return (base in ("patlink", "patlink-local", "patlink-check") or "wine" in base or
            base.endswith(".exe"))


def build_of(process):
    """Which build a program's process is: the client library names the
    Windows programs' process after the Wine loader that runs them, the
    x86_64 one "wine64", the i386 one "wine"."""
    path = re.sub(r":\d+$", "", process)
    base = re.split(r"[\\/]", path)[-1].lower()
    if base.startswith("wine64"):
        return "win64"
    if base.startswith("wine"):
        return "win32"
    return "windows" if base.endswith(".exe") else "linux"


def check(log, builds=()):
    statements = [(p, s) for p, s in prepared_statements(log) if is_program(p)]
    if not statements:
        print("no statement of the programs was captured: the trace saw nothing")
        return 1
    seen_builds = {build_of(p) for p, _ in statements}
    missing = [b for b in builds if b not in seen_builds]
    for build in missing:
        print(f"no statement of the {build} programs was captured, though their tests ran")
    bad = 0
    seen = set()
    for process, sql in statements:
        if sql in seen:
            continue
        seen.add(sql)
        found = findings(sql)
        if found:
            bad += 1
            print(f"newer than InterBase 6 ({', '.join(found)}), from {process}:\n    " +
                  sql.replace("\n", "\n    "))
    print(f"{len(statements)} statements prepared by the programs, {len(seen)} distinct, "
          f"{bad} newer than InterBase 6")
    return 1 if bad or missing else 0


def self_test():
    accepted = [
        "SELECT * FROM PATIENTS WHERE PATIENT_ID = ? ORDER BY LAST_NAME",
        "SELECT GEN_ID(\"MAIN_GENERATOR\", 1) FROM RDB$DATABASE",
        "SELECT RF.RDB$FIELD_NAME, RF.RDB$NULL_FLAG, F.RDB$NULL_FLAG, RF.RDB$DEFAULT_VALUE\n"
        " FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE\n"
        " WHERE RF.RDB$RELATION_NAME = ?",
        "SELECT A FROM T LEFT JOIN U ON U.X = T.X WHERE T.Y = 'CASE WHEN -- IIF(' ",
        "SELECT \"FIRST\", \"ROWS\" FROM T /* COALESCE( */",
        "SELECT UPPER(A), CAST(B AS VARCHAR(10)), EXTRACT(YEAR FROM C) FROM T",
    ]
    refused = {
        "SELECT IIF(A = 1, 1, 0) FROM T": "IIF",
        "SELECT CASE WHEN A IS NULL THEN 0 ELSE 1 END FROM T": "CASE",
        "SELECT COALESCE(A, B) FROM T": "COALESCE",
        "SELECT FIRST 1 A FROM T": "FIRST/SKIP",
        "SELECT A FROM T ROWS 1": "ROWS",
        "INSERT INTO T (A) VALUES (1) RETURNING A": "RETURNING",
        "EXECUTE BLOCK AS BEGIN END": "EXECUTE BLOCK",
        "SELECT A FROM T WHERE B = TRUE": "boolean",
        "SELECT TRIM(A) FROM T": "TRIM",
        "SELECT CHAR_LENGTH(A) FROM T": "length function",
        "SELECT A FROM T WHERE B = 1 WITH LOCK": "WITH LOCK",
        "SELECT A FROM T -- note": "line comment",
        "SELECT A FROM (SELECT A FROM T)": "derived table",
        "UPDATE OR INSERT INTO T (A) VALUES (1)": "UPDATE OR INSERT",
        "SELECT NEXT VALUE FOR G FROM RDB$DATABASE": "NEXT VALUE FOR",
    }
    failures = 0
    for sql in accepted:
        if findings(sql):
            failures += 1
            print(f"wrongly refused: {sql!r}: {findings(sql)}")
    for sql, name in refused.items():
        if name not in findings(sql):
            failures += 1
            print(f"not refused as {name}: {sql!r}")
    log = ("2026-01-01T10:00:00.0000 (1:0x1) PREPARE_STATEMENT\n"
           "\t/db (ATT_1, SYSDBA:NONE, WIN1250, TCPv4:127.0.0.1/1)\n"
           "\t/build/patlink:42\n\t\t(TRA_1, READ_COMMITTED)\n\nStatement 1:\n" + "-" * 79 +
           "\nSELECT IIF(A = 1, 1, 0)\n FROM T\n      0 ms\n\n"
           "2026-01-01T10:00:00.0000 (1:0x1) PREPARE_STATEMENT\n"
           "\t/db (ATT_2, SYSDBA:NONE, UTF8, TCPv4:127.0.0.1/2)\n"
           "\t/usr/bin/isql-fb:43\n\t\t(TRA_2, CONCURRENCY)\n\nStatement 2:\n" + "-" * 79 +
           "\nSELECT COALESCE(A, 1) FROM T\n      0 ms\n")
    captured = list(prepared_statements(log))
    if captured != [("/build/patlink:42", "SELECT IIF(A = 1, 1, 0)\n FROM T"),
                    ("/usr/bin/isql-fb:43", "SELECT COALESCE(A, 1) FROM T")]:
        failures += 1
        print(f"trace log read wrongly: {captured}")
    if [p for p, _ in captured if is_program(p)] != ["/build/patlink:42"]:
        failures += 1
        print("the tests' own tools counted as programs")
    builds = {"/build/patlink:42": "linux", "/usr/lib/wine/wine64:7": "win64",
              "/opt/patlink-wine32/root/usr/lib/wine/wine:8": "win32"}
    for process, build in builds.items():
        if build_of(process) != build:
            failures += 1
            print(f"{process} taken for {build_of(process)}, not {build}")
    clean = log.replace("IIF(A = 1, 1, 0)", "A")
    if check(clean, ["linux"]) != 0 or check(clean, ["linux", "win32"]) != 1:
        failures += 1
        print("a build whose statements are missing not noticed")
    print("self-test:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    if sys.argv[1] == "--self-test":
        sys.exit(self_test())
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        sys.exit(check(f.read(), sys.argv[2:]))
