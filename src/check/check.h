// patlink-check: the administrator's check of a workstation. It does what a
// run of patlink (or patlink-local) does up to the point of writing, with the
// programs' own configuration, client library and store code, and reports
// each step as OK, WARNING or PROBLEM with what to do. It keeps nothing:
// its statements read, its transaction is rolled back, and the one test
// record it may insert (to see what a BEFORE INSERT trigger does to a
// registration's ID) goes with the roll-back of a transaction of its own.
#pragma once

#include <ostream>

#include "run/run.h"

namespace patlink::check {

// Runs every step as the program would and prints the report. True when
// no step found a problem.
bool CheckWorkstation(const Program& program, std::ostream& out);

// "patlink-check [--local]": the version and bitness, then the report.
// Exit code 0 when there is no problem, 1 otherwise.
int Main(int argc, char** argv);

}  // namespace patlink::check
