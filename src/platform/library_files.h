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

// Why the system searches a folder for a library loaded by bare name.
enum class SearchReason {
  kProgramFolder,  // the program's own folder (Windows)
  kSystemFolder,   // the system's folders: the same whoever starts the program
  kCurrentFolder,  // the current folder of whoever started it (Windows)
  kPath,           // kLibraryPathVariable of whoever started it
};

struct SearchFolder {
  std::string folder;  // as the program really reads it
  std::string named;   // as the program asks for it, when that differs (see SystemFolderRead)
  SearchReason reason = SearchReason::kSystemFolder;
};

// The folders the system searches for a library loaded by bare name, in its
// order, each once.
std::vector<SearchFolder> LibrarySearchFolders();

struct LibraryFile {
  std::string folder;
  std::string path;
  int bits = 0;  // as BinaryBits
};

// Every file of that name in those folders, in the system's order.
std::vector<LibraryFile> FindLibraryFiles(const std::string& name);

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

}  // namespace patlink::platform
