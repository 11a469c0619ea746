// Where the client library's files lie on this machine, how wide each is,
// and which of the release's programs can load them: what a run traces and
// the check reports when no client library loads.
#pragma once

#include <string>
#include <vector>

#include "platform/library_files.h"

namespace patlink {

// The release's folder of the programs of that bitness, with its installer
// package: "the programs of win32 (the x86 package)".
std::string ReleasePrograms(int bits);

struct ClientFiles {
  std::vector<platform::LibraryFile> files;
  bool other_bits_run = true;  // programs of the other bitness run here (not on 32-bit Windows)
};

// Every file of the names where client libraries live: the folders the
// loader searches, the other bitness's system folder, the perimetry
// application's folder and the current folder.
ClientFiles FindClientFiles(const std::vector<std::string>& names);

// One line for each file found (where, how wide, whether the programs look
// there), then what to do on this workstation; program_bits is the width of
// the program that found no client library to load.
std::vector<std::string> ClientFileAdvice(const ClientFiles& found, const std::vector<std::string>& names,
                                          int program_bits);

}  // namespace patlink
