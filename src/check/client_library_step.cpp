#include <algorithm>
#include <cctype>
#include <sstream>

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

}  // namespace

LibraryPlace PlaceOfLibrary(const std::string& path, const std::vector<platform::SearchFolder>& folders,
                            std::string_view program_name) {
  const std::string key = FolderKey(FolderOf(path));
  const auto searched = std::find_if(folders.begin(), folders.end(), [&](const platform::SearchFolder& f) {
    return f.searched && (FolderKey(f.folder) == key || (!f.named.empty() && FolderKey(f.named) == key));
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
    case platform::SearchReason::kPath:
      return {Status::kWarning, read,
              {"Found through the " + std::string(platform::kLibraryPathVariable) + ", in " + folder + ". " +
               startup + platform::kLibraryPathVariable + remedy}};
    default:  // not searched: not where a loaded library came from
      break;
  }
  return {Status::kOk, path, {}};
}

std::unique_ptr<TDM> CheckClientLibrary(const Program& program, Report& report) {
  try {
    auto dm = std::make_unique<TDM>(program.store);
    const LibraryPlace place =
        PlaceOfLibrary(dm->Client().Path(), platform::LibraryFolders(), program.name);
    report.Step(place.status, kStep, place.path, place.notes);
    return dm;
  } catch (const DatabaseError& error) {
    // Its first line says what failed; the others, as a run traces them,
    // which files lie where and what to do.
    std::vector<std::string> lines;
    std::istringstream text(error.what());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    const std::string failure = lines.empty() ? std::string() : lines.front();
    if (!lines.empty()) lines.erase(lines.begin());
    report.Step(Status::kProblem, kStep, failure, lines);
  }
  return nullptr;
}

}  // namespace patlink::check
