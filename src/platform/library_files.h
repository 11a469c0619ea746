// Where the system looks for a shared library loaded by name, and how wide
// the files found there are: for telling an administrator where the client
// library came from, or why it did not load. One header, two implementations
// beside platform_win32.cpp and platform_posix.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace patlink::platform {

// This program's own width in bits.
inline constexpr int kProgramBits = static_cast<int>(sizeof(void*) * 8);

// The variable that lists further library folders: "PATH" on Windows,
// "LD_LIBRARY_PATH" on POSIX.
extern const char kLibraryPathVariable[];

// 32 or 64: the machine code width of a program or library file, from the
// PE header's machine field on Windows and the ELF class on POSIX; 0 when
// the file cannot be read or is no such file.
int BinaryBits(const std::string& path);

// Why a folder is looked at for a library loaded by bare name.
enum class SearchReason {
  kProgramFolder,  // the program's own folder (Windows)
  kSystemFolder,   // the system's folders: the same whoever starts the program
  kPath,           // kLibraryPathVariable of whoever started it
  // Where client libraries often lie, though the loader of this program
  // never searches there:
  kOtherSystemFolder,  // the system folder of the other bitness (64-bit Windows)
  kPerimetryFolder,    // the perimetry application's folder
  kCurrentFolder,      // the current folder of whoever started it
};

struct SearchFolder {
  std::string folder;  // as an administrator finds it
  std::string named;   // as the loader may name it, when that differs (see SystemFolderRead)
  SearchReason reason = SearchReason::kSystemFolder;
  bool searched = true;             // by this program's loader
  bool searched_by_other = false;   // by the loader of the programs of the other bitness
  std::string read;    // how this program reads it, when that differs (Sysnative)
};

// The folders the system searches for a library loaded by bare name, in its
// order, each once; then, with searched false, the other bitness's system
// folder, the folders given and the current folder.
std::vector<SearchFolder> LibraryFolders(const std::vector<std::string>& also = {});

struct LibraryFile {
  std::string name;
  std::string path;  // in the folder as an administrator finds it
  int bits = 0;      // as BinaryBits
  SearchFolder where;
};

// Every file of that name in those folders, in their order.
std::vector<LibraryFile> FindLibraryFiles(const std::string& name, const std::vector<SearchFolder>& folders);

// The search for libraries loaded by bare name without the current folder,
// which the caller chooses and its user may write to: no client library, or
// anything it loads, comes from there. The program's folder, the system
// folders and the PATH stay. Called first thing in every program; nothing to
// do on POSIX, whose loader never searches the current folder.
void HardenLibrarySearch();

// The system folder a program really reads. On 64-bit Windows, the file
// system redirects a 32-bit program that asks for the system folder
// (C:\Windows\system32) to SysWOW64 beside it, where the 32-bit libraries
// lie.
inline std::string SystemFolderRead(int program_bits, bool windows_is_64bit,
                                    std::string_view system_folder) {
  if (program_bits != 32 || !windows_is_64bit) return std::string(system_folder);
  while (system_folder.size() > 1 && (system_folder.back() == '\\' || system_folder.back() == '/'))
    system_folder.remove_suffix(1);
  const auto separator = system_folder.find_last_of("\\/");
  if (separator == std::string_view::npos) return std::string(system_folder);
  return std::string(system_folder.substr(0, separator + 1)) + "SysWOW64";
}

// The system folders of both bitnesses as a program of program_bits sees
// them, its own first. On 64-bit Windows, System32 holds the 64-bit
// libraries and SysWOW64 the 32-bit ones; a 32-bit program asking for
// System32 gets SysWOW64 and reaches System32 only as Sysnative.
inline std::vector<SearchFolder> SystemFolders(int program_bits, bool windows_is_64bit,
                                               std::string_view system_folder) {
  std::string system(system_folder);
  while (system.size() > 3 && (system.back() == '\\' || system.back() == '/')) system.pop_back();
  const std::string wow64 = SystemFolderRead(32, true, system);
  const std::string parent = wow64.substr(0, wow64.size() - 8);  // "SysWOW64"
  if (!windows_is_64bit) return {{system, "", SearchReason::kSystemFolder, true, false, ""}};
  if (program_bits == 64)
    return {{system, "", SearchReason::kSystemFolder, true, false, ""},
            {wow64, "", SearchReason::kOtherSystemFolder, false, true, ""}};
  return {{wow64, system, SearchReason::kSystemFolder, true, false, ""},
          {system, "", SearchReason::kOtherSystemFolder, false, true, parent + "Sysnative"}};
}

}  // namespace patlink::platform
