// patlink-check's rules that need no database: which triggers run before an
// insert, which system folder a program really reads, and what the report
// says of the folder the client library came from.
#include <gtest/gtest.h>

#include "check/catalogue.h"
#include "check/steps.h"
#include "platform/library_files.h"

namespace patlink::check {
namespace {

TEST(FiresBeforeInsertTest, DecodesInterBaseAndFirebirdTriggerTypes) {
  const struct {
    std::int64_t type;
    bool before_insert;
    const char* what;
  } cases[] = {
      {1, true, "BEFORE INSERT"},
      {2, false, "AFTER INSERT"},
      {3, false, "BEFORE UPDATE"},
      {4, false, "AFTER UPDATE"},
      {5, false, "BEFORE DELETE"},
      {6, false, "AFTER DELETE"},
      {17, true, "BEFORE INSERT OR UPDATE"},
      {18, false, "AFTER INSERT OR UPDATE"},
      {25, true, "BEFORE INSERT OR DELETE"},
      {26, false, "AFTER INSERT OR DELETE"},
      {27, false, "BEFORE UPDATE OR DELETE"},
      {28, false, "AFTER UPDATE OR DELETE"},
      {113, true, "BEFORE INSERT OR UPDATE OR DELETE"},
      {114, false, "AFTER INSERT OR UPDATE OR DELETE"},
      // The actions in the order declared: insert in the second, third slot.
      {11, true, "BEFORE UPDATE OR INSERT"},
      {12, false, "AFTER UPDATE OR INSERT"},
      {59, true, "BEFORE UPDATE OR DELETE OR INSERT"},
      {8192, false, "ON CONNECT"},
      {8193, false, "ON DISCONNECT"},
      {8194, false, "ON TRANSACTION START"},
      {8195, false, "ON TRANSACTION COMMIT"},
      {8196, false, "ON TRANSACTION ROLLBACK"},
      {16385, false, "a DDL trigger"},
      {0, false, "no type"},
      {-1, false, "a negative type"},
      {129, false, "beyond three slots"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FiresBeforeInsert(c.type), c.before_insert) << c.type << " " << c.what;
}

// A 32-bit program on 64-bit Windows reads SysWOW64 where it asks for system32.
TEST(SystemFolderReadTest, SysWow64OnlyForA32BitProgramOn64BitWindows) {
  const struct {
    int bits;
    bool windows_64;
    const char* system;
    const char* read;
  } cases[] = {
      {32, true, "C:\\Windows\\system32", "C:\\Windows\\SysWOW64"},
      {32, true, "D:\\WINNT\\System32\\", "D:\\WINNT\\SysWOW64"},
      {32, false, "C:\\Windows\\system32", "C:\\Windows\\system32"},
      {64, true, "C:\\Windows\\system32", "C:\\Windows\\system32"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::SystemFolderRead(c.bits, c.windows_64, c.system), c.read)
        << c.bits << " " << c.windows_64 << " " << c.system;
}

using platform::SearchReason;

// The folders as a 32-bit program on 64-bit Windows searches them.
const std::vector<platform::SearchFolder> kWindowsFolders = {
    {"C:\\Programs\\patlink\\win32", "", SearchReason::kProgramFolder},
    {"C:\\Windows\\SysWOW64", "C:\\Windows\\system32", SearchReason::kSystemFolder},
    {"C:\\Windows", "", SearchReason::kSystemFolder},
    {"C:\\Users\\nurse\\Desktop", "", SearchReason::kCurrentFolder},
    {"D:\\Firebird\\bin", "", SearchReason::kPath},
};

TEST(PlaceOfLibraryTest, WarnsOfAFolderOnlyTheCallerMayShare) {
  const std::string path_variable = platform::kLibraryPathVariable;
  const struct {
    const char* path;
    Status status;
    const char* read;  // the path reported
    std::string note;  // a part of the one note; empty: no note
  } cases[] = {
      {"C:\\Programs\\patlink\\win32\\gds32.dll", Status::kOk, "C:\\Programs\\patlink\\win32\\gds32.dll",
       "Found beside patlink-check.exe, in C:\\Programs\\patlink\\win32: patlink.exe finds it there only "
       "when it lies in this same folder."},
      {"C:\\Windows\\SysWOW64\\gds32.dll", Status::kOk, "C:\\Windows\\SysWOW64\\gds32.dll",
       "Found in the system folder C:\\Windows\\SysWOW64"},
      // As the loader may name it: the folder really read is said instead.
      {"C:\\WINDOWS\\System32\\gds32.dll", Status::kOk, "C:\\Windows\\SysWOW64\\gds32.dll",
       "Found in the system folder C:\\Windows\\SysWOW64"},
      {"C:\\Windows\\fbclient.dll", Status::kOk, "C:\\Windows\\fbclient.dll",
       "Found in the system folder C:\\Windows,"},
      {"c:\\users\\NURSE\\desktop\\gds32.dll", Status::kWarning, "c:\\users\\NURSE\\desktop\\gds32.dll",
       "Found only in the current folder, C:\\Users\\nurse\\Desktop. The records software may start "
       "patlink with another current folder, and then it may find no client library, or another one"},
      {"D:\\Firebird\\bin\\fbclient.dll", Status::kWarning, "D:\\Firebird\\bin\\fbclient.dll",
       "Found through the " + path_variable + ", in D:\\Firebird\\bin. The records software may start "
       "patlink with another " + path_variable},
      {"E:\\elsewhere\\gds32.dll", Status::kOk, "E:\\elsewhere\\gds32.dll", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LibraryPlace place = PlaceOfLibrary(c.path, kWindowsFolders, "patlink");
    EXPECT_EQ(place.status, c.status);
    EXPECT_EQ(place.path, c.read);
    if (c.note.empty()) {
      EXPECT_TRUE(place.notes.empty());
    } else {
      ASSERT_EQ(place.notes.size(), 1u);
      EXPECT_NE(place.notes[0].find(c.note), std::string::npos) << place.notes[0];
    }
  }
}

TEST(PlaceOfLibraryTest, NamesTheProgramCheckedAndWorksWithPosixFolders) {
  const LibraryPlace beside =
      PlaceOfLibrary("C:\\Programs\\patlink\\win32\\gds32.dll", kWindowsFolders, "patlink-local");
  ASSERT_EQ(beside.notes.size(), 1u);
  EXPECT_NE(beside.notes[0].find("patlink-local.exe finds it there only when"), std::string::npos);

  const std::vector<platform::SearchFolder> posix = {
      {"/opt/firebird/lib", "", SearchReason::kPath},
      {"/lib/x86_64-linux-gnu", "", SearchReason::kSystemFolder},
  };
  EXPECT_EQ(PlaceOfLibrary("/lib/x86_64-linux-gnu/libfbclient.so.2", posix, "patlink").status, Status::kOk);
  EXPECT_EQ(PlaceOfLibrary("/opt/firebird/lib/libfbclient.so.2", posix, "patlink").status, Status::kWarning);
}

}  // namespace
}  // namespace patlink::check
