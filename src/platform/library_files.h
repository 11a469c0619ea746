// Where the system looks for a shared library loaded by name, and how wide
// the files found there are: for telling an administrator why the client
// library did not load. One header, two implementations beside
// platform_win32.cpp and platform_posix.cpp.
#pragma once

#include <string>
#include <vector>

namespace patlink::platform {

// This program's own width in bits.
inline constexpr int kProgramBits = static_cast<int>(sizeof(void*) * 8);

// 32 or 64: the machine code width of a program or library file, from the
// PE header's machine field on Windows and the ELF class on POSIX; 0 when
// the file cannot be read or is no such file.
int BinaryBits(const std::string& path);

struct LibraryFile {
  std::string folder;
  std::string path;
  int bits = 0;  // as BinaryBits
};

// Every file of that name in the folders the system searches for a library
// loaded by bare name, in the system's order.
std::vector<LibraryFile> FindLibraryFiles(const std::string& name);

}  // namespace patlink::platform
