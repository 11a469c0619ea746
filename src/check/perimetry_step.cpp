/*
 * Reports whether the perimetry application's program file exists at its local path, which is
 * built from kProgramFolder and kProgramFile; a missing file is a problem.
 */
#include "check/steps.h"
#include "handoff/handoff.h"
#include "platform/platform.h"

namespace patlink::check {

void CheckPerimetryApplication(Report& report) {
  const std::string program = platform::LocalPath(std::string(kProgramFolder) + "\\" + kProgramFile);
  if (platform::IsFile(program))
    report.Step(Status::kOk, "perimetry application", program + " is present");
  else
    report.Step(Status::kProblem, "perimetry application", program + " is not there",
                {"The programs start it from there when it is not running: install the perimetry "
                 "application in that folder."});
  // Both states of the window are reported OK, only worded differently.
  report.Step(Status::kOk, "perimetry window",
              platform::FindWindowByClass(kMainWindowClass)
                  ? "open now: the programs hand patients to it"
                  : "not open now: a run starts the application and waits for it");
}

}  // namespace patlink::check
