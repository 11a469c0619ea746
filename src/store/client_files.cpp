/*
 * Finds files of the client library's names on this machine and turns what was found into advice
 * for an administrator. FindClientFiles asks the platform for the loader's search folders, with
 * the program folder added, and gathers every file of each name from them. It also records whether
 * programs of the other width can run here. ClientFileAdvice writes one line per file, sorting
 * each by its width and by whether a loader searches its folder. It then adds at most one
 * recommendation, chosen in a fixed order of preference. Where and Copy build the phrases those
 * lines share.
 */
#include "store/client_files.h"

#include <algorithm>

#include "handoff/handoff.h"
#include "platform/platform.h"

namespace patlink {

namespace {

std::string Width(int bits) { return std::to_string(bits) + "-bit"; }

std::string Where(const platform::LibraryFile& file, int program_bits) {
  using platform::SearchReason;
  // Assumes the path ends in a separator and then the name: "C:\fb\fbclient.dll" with name
  // "fbclient.dll" gives "C:\fb".
  const std::string folder = file.path.substr(0, file.path.size() - file.name.size() - 1);
  const std::string in = file.name + " is in " + folder;
  switch (file.where.reason) {
    case SearchReason::kProgramFolder: return in + ", this program's folder";
    case SearchReason::kSystemFolder: return in;
    case SearchReason::kPath: return in + ", on the " + platform::kLibraryPathVariable;
    case SearchReason::kOtherSystemFolder:
      // Names the width opposite the program's: program_bits 64 gives "the system folder of 32-bit
      // programs".
      return in + ", the system folder of " + Width(program_bits == 64 ? 32 : 64) + " programs";
    case SearchReason::kPerimetryFolder:
      return in + ", the perimetry application's folder, where the programs do not look";
    case SearchReason::kCurrentFolder:
      return in + ", the current folder, which the programs never load a client library from";
  }
  // Reached only for a reason value that none of the cases lists.
  return in;
}

std::string Copy(const platform::LibraryFile& file, const std::string& beside) {
  const std::string folder = file.path.substr(0, file.path.size() - file.name.size() - 1);
  return "copy " + file.name + " from " + folder + " beside " + beside +
         " (with the files beside it that it needs), or install the " + Width(file.bits) +
         " client library with its own setup";
}

}  // namespace

std::string ReleasePrograms(int bits) {
  // Any width other than 64 is called the x86 package: 64 gives "the programs of win64 (the x64
  // package)".
  return "the programs of win" + std::to_string(bits) + " (the " + (bits == 64 ? "x64" : "x86") + " package)";
}

ClientFiles FindClientFiles(const std::vector<std::string>& names) {
  const std::vector<platform::SearchFolder> folders =
      platform::LibraryFolders({platform::LocalPath(kProgramFolder)});
  ClientFiles found;
  // A 64-bit program implies that 32-bit programs run here. A 32-bit program infers it from the
  // presence of the other system folder among its search folders.
  found.other_bits_run = platform::kProgramBits == 64 ||
                         std::any_of(folders.begin(), folders.end(), [](const platform::SearchFolder& f) {
                           return f.reason == platform::SearchReason::kOtherSystemFolder;
                         });
  // Files are kept grouped by name, in the order of names.
  for (const std::string& name : names)
    for (platform::LibraryFile& file : platform::FindLibraryFiles(name, folders))
      found.files.push_back(std::move(file));
  return found;
}

std::vector<std::string> ClientFileAdvice(const ClientFiles& found, const std::vector<std::string>& names,
                                          int program_bits) {
  const int other = program_bits == 64 ? 32 : 64;
  std::vector<std::string> lines;
  const platform::LibraryFile* loadable = nullptr;     // this width, where the loader looks
  const platform::LibraryFile* elsewhere = nullptr;    // this width, where it does not
  const platform::LibraryFile* other_loads = nullptr;  // the other width, where its programs look
  // Other width, in any folder but the current one.
  const platform::LibraryFile* other_any = nullptr;
  for (const platform::LibraryFile& file : found.files) {
    // A width of 0 gets its own line and takes no part in the choice below.
    if (file.bits == 0) {
      lines.push_back(Where(file, program_bits) + ": no library this system loads");
      continue;
    }
    std::string line = "a " + Width(file.bits) + " " + Where(file, program_bits);
    // Whoever may write to the current folder must not choose the client:
    // a file there is named, never proposed for copying.
    const bool trusted = file.where.reason != platform::SearchReason::kCurrentFolder;
    // Same width, in a folder the loader searches: it was found, so the load failed for another
    // reason.
    if (file.bits == program_bits && file.where.searched) {
      line += ": like this program, yet it does not load: a file it needs is missing (reason above); install "
              "the client library with its own setup";
      if (!loadable) loadable = &file;
    } else if (file.bits == program_bits) {
      if (!elsewhere && trusted) elsewhere = &file;
    } else {
      // The width is stated only for folders this program searches.
      if (file.where.searched) line += "; this program is " + Width(program_bits);
      if (!other_loads && file.where.searched_by_other) other_loads = &file;
      if (!other_any && trusted) other_any = &file;
    }
    lines.push_back(line);
  }
  std::string names_list;
  for (std::size_t i = 0; i < names.size(); ++i)
    names_list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  // A file the loader already sees is not helped by copying, so only the per-file lines are
  // returned.
  if (loadable) return lines;
  // Preference order: the other width's programs already load a file; otherwise copy a same-width
  // file; otherwise switch width and copy; otherwise install.
  if (found.other_bits_run && other_loads) {
    lines.push_back("Use " + ReleasePrograms(other) + " on this workstation: they load the " +
                    Width(other) + " " + other_loads->name + " found there.");
  } else if (elsewhere) {
    lines.push_back("Keep " + ReleasePrograms(program_bits) + ": " + Copy(*elsewhere, "the programs") + ".");
  } else if (found.other_bits_run && other_any) {
    lines.push_back("Use " + ReleasePrograms(other) + " on this workstation, and " +
                    Copy(*other_any, "them") + ".");
  } else {
    // The "none found" sentence appears only when no file at all was found. Files of width 0 or
    // files only in the current folder lead straight to the install line.
    if (found.files.empty())
      lines.push_back("None of " + names_list + " is in the programs' folder, the system folders, the " +
                      "perimetry application's folder, the current folder or on the " +
                      platform::kLibraryPathVariable + ".");
    lines.push_back("Install the " + Width(program_bits) + " InterBase or Firebird client library that came "
                    "with the perimetry application's server, or copy it beside the programs.");
  }
  return lines;
}

}  // namespace patlink
