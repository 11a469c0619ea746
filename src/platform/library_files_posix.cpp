// The dynamic loader's search folders and the ELF class of a file.
#include <glob.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/library_files.h"
#include "platform/platform.h"

namespace patlink::platform {

namespace {

// Folders stay in first-seen order, each once, compared as written after trailing slashes go, so
// "/usr/lib/" and "/usr/lib" are one entry and the first reason given stays; "/" keeps its slash.
// An empty entry, as "a::b" gives between its colons, adds nothing. The one flag fills both
// searched and searched_by_other.
void AddFolder(std::vector<SearchFolder>& folders, std::string folder, SearchReason reason,
               bool searched = true) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto same = [&](const SearchFolder& known) { return known.folder == folder; };
  if (!folder.empty() && std::none_of(folders.begin(), folders.end(), same))
    folders.push_back({std::move(folder), {}, reason, searched, searched, {}});
}

// The folders of an ld.so.conf file and of the files it includes.
void ReadLoaderConfiguration(const std::string& path, std::vector<SearchFolder>& folders,
                             int depth) {
  std::ifstream file(path);
  // The config file's folder with its slash, or empty when the path has none (npos + 1 is 0);
  // relative include patterns are resolved from here.
  const std::string here = path.substr(0, path.find_last_of('/') + 1);
  for (std::string line; std::getline(file, line);) {
    // Text from '#' on is a remark; a line left with no word is skipped.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word == "include") {
      for (std::string pattern; words >> pattern;) {
        if (pattern[0] != '/') pattern = here + pattern;
        glob_t found{};
        // The depth check ends include chains, cycles among them too, four levels below
        // /etc/ld.so.conf; globfree runs whether or not glob matched.
        if (depth < 4 && ::glob(pattern.c_str(), 0, nullptr, &found) == 0)
          for (std::size_t i = 0; i < found.gl_pathc; ++i)
            ReadLoaderConfiguration(found.gl_pathv[i], folders, depth + 1);
        ::globfree(&found);
      }
    } else if (word != "hwcap") {
      // Any other line names a folder by its first word; later words on that line are not read.
      AddFolder(folders, word, SearchReason::kSystemFolder);
    }
  }
}

}  // namespace

const char kLibraryPathVariable[] = "LD_LIBRARY_PATH";

void HardenLibrarySearch() {}

// LD_LIBRARY_PATH, then the loader's configured folders, then its defaults;
// then the folders given and the current folder, which it does not search.
std::vector<SearchFolder> LibraryFolders(const std::vector<std::string>& also) {
  std::vector<SearchFolder> folders;
  if (const char* path = std::getenv(kLibraryPathVariable)) {
    std::istringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');)
      AddFolder(folders, folder, SearchReason::kPath);
  }
  ReadLoaderConfiguration("/etc/ld.so.conf", folders, 0);
  AddFolder(folders, "/lib", SearchReason::kSystemFolder);
  AddFolder(folders, "/usr/lib", SearchReason::kSystemFolder);
  // Given folders and the current folder come last with searched false; one already listed keeps
  // its earlier reason and flags, since AddFolder keeps the first entry.
  for (const std::string& folder : also) AddFolder(folders, folder, SearchReason::kPerimetryFolder, false);
  char current[PATH_MAX];
  if (::getcwd(current, sizeof current)) AddFolder(folders, current, SearchReason::kCurrentFolder, false);
  return folders;
}

int BinaryBits(const std::string& path) {
  char ident[5] = {};
  std::ifstream file(path, std::ios::binary);
  // Reads the four magic bytes and the class byte after them; a file shorter than five bytes, or
  // without the magic, gives 0.
  if (!file.read(ident, sizeof ident) || std::string_view(ident, 4) != "\x7f" "ELF") return 0;
  return ident[4] == 1 ? 32 : ident[4] == 2 ? 64 : 0;
}

std::vector<LibraryFile> FindLibraryFiles(const std::string& name, const std::vector<SearchFolder>& folders) {
  std::vector<LibraryFile> files;
  for (const SearchFolder& searched : folders) {
    const std::string path = searched.folder + "/" + name;
    if (IsFile(path)) files.push_back({name, path, BinaryBits(path), searched});
  }
  return files;
}

}  // namespace patlink::platform
