#!/usr/bin/env python3
"""patlink over a slow link: its two paths (a patient found, a new patient)
against the floor programs doing the same work with the fewest calls,
through latency_proxy.py at 0 and 10 ms each way. Prints, for each, the
round trips, the median time of a run, its peak memory and the calls per
client entry point (what an old client would pay a round trip for each).

    latency.py BUILD_DIR [PROGRAMS_BUILD_DIR]   (FIREBIRD names a running private server)
    latency.py --check BUILD_DIR

--check: the round trips only, without delay, as a test: fails unless each
path of patlink takes fewer than its floor program (counts, never times).

PROGRAMS_BUILD_DIR: where patlink and the stand-in come from, when not from
BUILD_DIR; for comparing an older build's figures with the same floor.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = {0: 15, 10: 7}
DATABASE = "localhost:\\V_DATABASE\\VDATA.GDB"
SCHEMA = r"""
CREATE DATABASE 'localhost:\V_DATABASE\VDATA.GDB'
  USER 'SYSDBA' PASSWORD 'pondglide' DEFAULT CHARACTER SET WIN1250;
CREATE GENERATOR MAIN_GENERATOR;
CREATE TABLE PATIENTS (
  ID INTEGER NOT NULL PRIMARY KEY, LAST_NAME VARCHAR(30), FIRST_NAME VARCHAR(30),
  PATIENT_ID VARCHAR(20), DATE_OF_BIRTH TIMESTAMP, DATE_IN TIMESTAMP,
  OTHER1 VARCHAR(40), OTHER2 VARCHAR(40), OTHER3 VARCHAR(40),
  EYE_LEFT VARCHAR(20), EYE_RIGHT VARCHAR(20), DOCTOR_NAME VARCHAR(40));
CREATE INDEX PATIENTS_PID ON PATIENTS (PATIENT_ID);
INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)
  VALUES (GEN_ID(MAIN_GENERATOR, 1), 'Kowalski', 'Jan', 'K-1002', '1948-11-30');
COMMIT;
"""


def isql(sql, root):
    env = dict(os.environ, FIREBIRD=root)
    subprocess.run(["isql-fb", "-q"], input=sql.encode(), env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def drop_database(root):
    try:
        isql("CONNECT '%s' USER 'SYSDBA' PASSWORD 'pondglide'; DROP DATABASE;" % DATABASE, root)
    except subprocess.CalledProcessError:
        pass


def client_root(server_root, port, folder):
    """A client root like the server's whose clients reach the given port."""
    os.makedirs(folder, exist_ok=True)
    for name in ("firebird.msg", "plugins", "plugins.conf", "intl"):
        link = os.path.join(folder, name)
        if not os.path.lexists(link):
            os.symlink(os.path.join(server_root, name), link)
    with open(os.path.join(server_root, "firebird.conf")) as conf:
        text = re.sub(r"(?m)^RemoteServicePort = .*$", "RemoteServicePort = %d" % port, conf.read())
    with open(os.path.join(folder, "firebird.conf"), "w") as conf:
        conf.write(text)
    return folder


class StandIn:
    """The perimetry stand-in, running with its window made: a hand-off is a
    message to a running application, as at a workstation."""

    def __init__(self, build):
        drive_c = re.search(r"(?m)^PATLINK_DRIVE_C:PATH=(.*)$",
                            open(os.path.join(build, "CMakeCache.txt")).read()).group(1)
        self.folder = os.path.join(drive_c, "AUTOMATED_PERIMETER")
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(os.path.join(drive_c, "V_ZADEVAVAD"), ignore_errors=True)
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "perimeter-standin.cfg"), "w") as cfg:
            cfg.write("lifetime_s=3600\n")
        self.process = subprocess.Popen([os.path.join(build, "perimeter-standin")], cwd=self.folder)
        for _ in range(500):
            if "window" in self.log():
                return
            time.sleep(0.01)
        raise RuntimeError("the stand-in made no window")

    def log(self):
        try:
            return open(os.path.join(self.folder, "perimeter-standin.log")).read().split("\n")
        except FileNotFoundError:
            return []

    def stop(self):
        for line in self.log():
            if line.startswith("start pid=") and int(line[10:].split()[0]) != self.process.pid:
                try:
                    os.kill(int(line[10:].split()[0]), 15)
                except ProcessLookupError:
                    pass
        self.process.terminate()
        self.process.wait()


class Proxy:
    def __init__(self, here, server_port, delay_ms, log):
        self.log = log
        open(log, "w").close()
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(here, "latency_proxy.py"), str(server_port), str(delay_ms), log],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def connections(self):
        return [int(line.split()[1]) for line in open(self.log) if line.startswith("round_trips")]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run(command, env):
    """Runs one program: its time, its peak memory in KiB and its output."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.monotonic()
        process = subprocess.Popen(command, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        took = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if process.returncode != 0:
            raise RuntimeError("%s failed: %s" % (command, err.read()))
        return took, usage.ru_maxrss, out.read()


def counts_of(lines):
    counts = {}
    for line in lines:
        parts = line.split()
        if len(parts) == 2 and parts[0].startswith("isc_"):
            counts[parts[0]] = int(parts[1])
    return counts


# What each path of patlink must save against its floor program.
FEWER_THAN_FLOOR = {"found": 1, "new": 6}


def main():
    check = sys.argv[1] == "--check"
    if check:
        del sys.argv[1]
        RUNS.clear()
        RUNS[0] = 2
    build = os.path.abspath(sys.argv[1])
    programs = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else build
    most_trips = {}
    here = os.path.dirname(os.path.abspath(__file__))
    server_root = os.environ["FIREBIRD"]
    server_port = int(re.search(r"(?m)^RemoteServicePort = (\d+)",
                                open(os.path.join(server_root, "firebird.conf")).read()).group(1))
    work = tempfile.mkdtemp(prefix="patlink-latency-")
    stand_in = StandIn(programs)
    drop_database(server_root)
    isql(SCHEMA, server_root)
    try:
        print("%-8s %-13s %-16s %11s %9s %10s  %s" % ("delay", "path", "program", "round trips",
                                                      "median", "memory", "calls per entry point"))
        for delay in RUNS:
            proxy = Proxy(here, server_port, delay, os.path.join(work, "proxy-%d.log" % delay))
            env = dict(os.environ, FIREBIRD=client_root(server_root, proxy.port,
                                                        os.path.join(work, "client-%d" % delay)))
            try:
                for path in ("found", "new"):
                    for program in ("floor", "patlink"):
                        times, trips, memory, calls = [], set(), 0, {}
                        most_trips[(delay, path, program)] = trips
                        for i in range(RUNS[delay]):
                            pid = "K-1002" if path == "found" else "N%d-%s-%d" % (delay, program, i)
                            counts = os.path.join(work, "counts")
                            if program == "floor":
                                command = [os.path.join(build, "latency_floor"), path, DATABASE, pid]
                                run_env = env
                            else:
                                command = [os.path.join(programs, "patlink"), "Nowak", "Anna", "05031950", pid]
                                run_env = dict(env, LD_LIBRARY_PATH=os.path.join(build, "faults"),
                                               PATLINK_CALL_COUNTS=counts)
                            seen = len(proxy.connections())
                            took, peak, output = run(command, run_env)
                            memory = max(memory, peak)
                            for _ in range(200):
                                if len(proxy.connections()) > seen:
                                    break
                                time.sleep(0.01)
                            trips.update(proxy.connections()[seen:])
                            times.append(took)
                            calls = counts_of(output.split("\n") if program == "floor"
                                              else open(counts).read().split("\n"))
                        shown = ", ".join("%s %d" % (name[4:], n) for name, n in sorted(calls.items())
                                          if name not in ("isc_sqlcode", "isc_interprete",
                                                          "isc_vax_integer", "isc_print_status"))
                        print("%-8s %-13s %-16s %11s %7.1f ms %7.1f MB  %s" % (
                            "%d ms" % delay, "patient found" if path == "found" else "new patient",
                            "floor program" if program == "floor" else "patlink",
                            "/".join(str(t) for t in sorted(trips)), statistics.median(times) * 1000,
                            memory / 1024, shown), flush=True)
            finally:
                proxy.stop()
    finally:
        stand_in.stop()
        drop_database(server_root)
        shutil.rmtree(work, ignore_errors=True)
    if check:
        failed = False
        for path, fewer in FEWER_THAN_FLOOR.items():
            floor, patlink = min(most_trips[(0, path, "floor")]), max(most_trips[(0, path, "patlink")])
            if patlink > floor - fewer:
                print("FAILED: %s: patlink took %d round trips, its floor program %d; at most %d allowed"
                      % (path, patlink, floor, floor - fewer))
                failed = True
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
