#include <algorithm>
#include <cctype>

#include "check/steps.h"
#include "platform/platform.h"

namespace patlink::check {

namespace {

constexpr std::string_view kStep = "client library";

std::string FolderOf(std::string_view path) {
  const auto separator = path.find_last_of("\\/");
  return std::string(separator == std::string_view::npos ? std::string_view() : path.substr(0, separator));
}

// A folder as compared: one separator, none at the end, one case (Windows
// ignores it, and on POSIX no two search folders differ only in it).
std::string FolderKey(std::string_view folder) {
  std::string key;
  for (char c : folder)
    key += c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Why no client library loaded: the files of those names on the search path,
// and whether their bitness is the program's.
std::vector<std::string> ExplainMissingClientLibrary() {
  const int bits = platform::kProgramBits;
  const int other = bits == 64 ? 32 : 64;
  const std::vector<std::string> names = platform::ClientLibraryNames();
  std::vector<std::string> notes;
  for (const std::string& name : names) {
    for (const platform::LibraryFile& file : platform::FindLibraryFiles(name)) {
      if (file.bits == other)
        notes.push_back(name + " in " + file.folder + " is " + Bits(other) + "; this program is " +
                        Bits(bits) + ": use the win" + std::to_string(other) +
                        " programs, or install a " + Bits(bits) + " client library");
      else if (file.bits == bits)
        notes.push_back(name + " in " + file.folder + " is " + Bits(bits) +
                        " like this program, yet does not load: a file it needs is missing "
                        "(reason above); install the client library with its own setup");
      else
        notes.push_back(name + " in " + file.folder + " is not a library this system loads");
    }
  }
  if (notes.empty())
    notes.push_back("None of " + Join(names, ", ") +
                    " is in the program's folder or on the library search path: install the " +
                    Bits(bits) + " InterBase or Firebird client library, or copy it beside the programs.");
  return notes;
}

}  // namespace

LibraryPlace PlaceOfLibrary(const std::string& path, const std::vector<platform::SearchFolder>& folders,
                            std::string_view program_name) {
  const std::string key = FolderKey(FolderOf(path));
  const auto searched = std::find_if(folders.begin(), folders.end(), [&](const platform::SearchFolder& f) {
    return FolderKey(f.folder) == key || (!f.named.empty() && FolderKey(f.named) == key);
  });
  // A folder the system finds libraries in by other means: nothing to add.
  if (searched == folders.end()) return {Status::kOk, path, {}};
  const std::string& folder = searched->folder;
  const std::string read =
      FolderKey(folder) == key ? path : folder + path.substr(FolderOf(path).size());
  const std::string program(program_name);
  const std::string startup = "The records software may start " + program + " with another ";
  const std::string remedy = ", and then it may find no client library, or another one: copy it beside " +
                             program + ".exe, or install the client library with its own setup.";
  switch (searched->reason) {
    case platform::SearchReason::kProgramFolder:
      return {Status::kOk, read,
              {"Found beside patlink-check.exe, in " + folder + ": " + program +
               ".exe finds it there only when it lies in this same folder."}};
    case platform::SearchReason::kSystemFolder:
      return {Status::kOk, read,
              {"Found in the system folder " + folder + ", where every program finds it."}};
    case platform::SearchReason::kCurrentFolder:
      return {Status::kWarning, read, {"Found only in the current folder, " + folder + ". " + startup +
                                 "current folder" + remedy}};
    case platform::SearchReason::kPath:
      return {Status::kWarning, read,
              {"Found through the " + std::string(platform::kLibraryPathVariable) + ", in " + folder + ". " +
               startup + platform::kLibraryPathVariable + remedy}};
  }
  return {Status::kOk, path, {}};
}

std::unique_ptr<TDM> CheckClientLibrary(const Program& program, Report& report) {
  try {
    auto dm = std::make_unique<TDM>(program.store);
    const LibraryPlace place =
        PlaceOfLibrary(dm->Client().Path(), platform::LibrarySearchFolders(), program.name);
    report.Step(place.status, kStep, place.path, place.notes);
    return dm;
  } catch (const DatabaseError& error) {
    report.Step(Status::kProblem, kStep, error.what(), ExplainMissingClientLibrary());
  }
  return nullptr;
}

}  // namespace patlink::check
