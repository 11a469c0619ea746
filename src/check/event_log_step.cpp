/*
 * Reports, as an OK or warning step, whether the program's event source is registered and whether
 * its message file exists. When the platform reports no event log at all, no step is added.
 */
#include "check/steps.h"
#include "platform/platform.h"

namespace patlink::check {

void CheckEventLogSource(Report& report) {
  const std::optional<platform::EventLogSource> source = platform::RegisteredEventLogSource();
  if (!source) return;  // no event log on this system
  constexpr std::string_view step = "event log source";
  const std::string remedy =
      "From a command prompt started with \"Run as administrator\", run: patlink-check.exe "
      "--register-event-source";
  const std::string effect =
      "Runs that do nothing still write their trace to the Application log, but Event Viewer "
      "shows it after a \"description cannot be found\" preamble.";
  const std::string name = platform::kEventSource;
  // Both warning cases give the same effect and remedy: first a name that is not registered, then
  // a registration whose message file is unnamed or is not a file on disk.
  if (!source->registered)
    report.Step(Status::kWarning, step, name + " is not registered", {effect, remedy});
  else if (!platform::IsFile(source->message_file))
    report.Step(Status::kWarning, step,
                name + " is registered, but its message file " +
                    (source->message_file.empty() ? "is not named" : source->message_file + " is missing"),
                {effect, remedy});
  else
    report.Step(Status::kOk, step, name + " is registered, messages from " + source->message_file);
}

}  // namespace patlink::check
