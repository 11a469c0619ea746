// patlink-check's rules that need no database: which triggers run before an
// insert, which system folders a program reads, what the report says of the
// folder the client library came from, of the client files found when none
// loads, and of a refused connection.
#include <gtest/gtest.h>

#include "check/catalogue.h"
#include "check/steps.h"
#include "platform/library_files.h"
#include "store/client_files.h"
#include "store/connection_refusal.h"

namespace patlink::check {
namespace {

// Each type is checked against the kind named beside it. Only a BEFORE trigger with insert in any
// of its up to three action slots counts: 11 and 59 put insert second or third. Database,
// transaction and DDL triggers, zero, a negative type and 129, beyond three slots, all count as
// no.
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
  // The type and its description are streamed, so a failure names the kind that was misread.
  for (const auto& c : cases)
    EXPECT_EQ(FiresBeforeInsert(c.type), c.before_insert) << c.type << " " << c.what;
}

// A 32-bit program on 64-bit Windows reads SysWOW64 where it asks for system32.
TEST(SystemFolderReadTest, SysWow64OnlyForA32BitProgramOn64BitWindows) {
  // Each case gives the program's bitness, whether Windows is 64-bit, the system folder Windows
  // reports, and the folder the program really reads.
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
  // The second case keeps the drive and the Windows folder's name, accepts System32 in any letter
  // case and drops the trailing backslash. Only a 32-bit program on 64-bit Windows is sent to
  // SysWOW64.
  for (const auto& c : cases)
    EXPECT_EQ(platform::SystemFolderRead(c.bits, c.windows_64, c.system), c.read)
        << c.bits << " " << c.windows_64 << " " << c.system;
}

using platform::SearchReason;

// Both bitnesses' system folders, as each program reads them; only its own
// is searched, and only the other's programs search the other.
TEST(SystemFoldersTest, BothBitnessesAsEachProgramReadsThem) {
  // These are the expected SearchFolder fields. They hold the folder, the name the program asks
  // for when it differs, why it is searched, whether this program and the other bitness's programs
  // search it, and the path it can be reached through when that is not the folder itself.
  struct Folder {
    const char* folder;
    const char* named;
    SearchReason reason;
    bool searched;
    bool searched_by_other;
    const char* read;
  };
  const struct {
    int bits;
    bool windows_64;
    std::vector<Folder> folders;
  } cases[] = {
      {64, true,
       {{"C:\\Windows\\system32", "", SearchReason::kSystemFolder, true, false, ""},
        {"C:\\Windows\\SysWOW64", "", SearchReason::kOtherSystemFolder, false, true, ""}}},
      // System32 only through Sysnative, which the file system does not redirect.
      {32, true,
       {{"C:\\Windows\\SysWOW64", "C:\\Windows\\system32", SearchReason::kSystemFolder, true, false, ""},
        {"C:\\Windows\\system32", "", SearchReason::kOtherSystemFolder, false, true, "C:\\Windows\\Sysnative"}}},
      {32, false, {{"C:\\Windows\\system32", "", SearchReason::kSystemFolder, true, false, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.windows_64 ? " on 64-bit Windows" : " on 32-bit Windows"));
    // The reported system folder ends in a backslash, but the expected folders do not, so the
    // trailing separator must be stripped.
    const auto folders = platform::SystemFolders(c.bits, c.windows_64, "C:\\Windows\\system32\\");
    // ASSERT ends this case before the loop could index past a shorter result.
    ASSERT_EQ(folders.size(), c.folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
      EXPECT_EQ(folders[i].folder, c.folders[i].folder);
      EXPECT_EQ(folders[i].named, c.folders[i].named);
      EXPECT_EQ(folders[i].reason, c.folders[i].reason);
      EXPECT_EQ(folders[i].searched, c.folders[i].searched);
      EXPECT_EQ(folders[i].searched_by_other, c.folders[i].searched_by_other);
      EXPECT_EQ(folders[i].read, c.folders[i].read);
    }
  }
}

// Where client files lie decides which of the release's folders to use: a
// 32-bit client set up for 32-bit programs (SysWOW64) or only in the
// perimetry application's folder is no reason to install a 64-bit one.
TEST(ClientFileAdviceTest, SaysWhichProgramsToUseAndWhatToCopy) {
  // One sample folder per search reason, flagged as a 64-bit program on 64-bit Windows would see
  // them. Only the PATH folder is searched by both bitnesses.
  const platform::SearchFolder own_system{"C:\\Windows\\system32", "", SearchReason::kSystemFolder, true, false, ""};
  const platform::SearchFolder wow64{"C:\\Windows\\SysWOW64", "", SearchReason::kOtherSystemFolder, false, true, ""};
  const platform::SearchFolder perimetry{"C:\\AUTOMATED_PERIMETER", "", SearchReason::kPerimetryFolder, false, false, ""};
  const platform::SearchFolder current{"C:\\Users\\nurse", "", SearchReason::kCurrentFolder, false, false, ""};
  const platform::SearchFolder path{"D:\\Firebird\\bin", "", SearchReason::kPath, true, true, ""};
  // Builds a found file of the given bitness in where.folder, joined with a backslash. Bitness 0
  // stands for a file no system loads, as the case of a file that is no library shows.
  const auto file = [](const platform::SearchFolder& where, int bits, const std::string& name = "gds32.dll") {
    return platform::LibraryFile{name, where.folder + "\\" + name, bits, where};
  };
  // The client names, in the order the nothing-found line lists them.
  const std::vector<std::string> names = {"gds32.dll", "fbclient.dll", "ibclient64.dll"};
  // Each case gives the program's bitness, whether programs of the other bitness can run (false
  // for 32-bit Windows), the files found and the lines expected.
  const struct {
    const char* what;
    int bits;
    bool other_bits_run;
    std::vector<platform::LibraryFile> files;
    std::vector<std::string> lines;
  } cases[] = {
      {"a 32-bit client in SysWOW64, as 32-bit set-ups put it", 64, true, {file(wow64, 32)},
       {"a 32-bit gds32.dll is in C:\\Windows\\SysWOW64, the system folder of 32-bit programs",
        "Use the programs of win32 (the x86 package) on this workstation: they load the 32-bit gds32.dll found there."}},
      {"a 32-bit client only in the perimetry application's folder", 64, true, {file(perimetry, 32)},
       {"a 32-bit gds32.dll is in C:\\AUTOMATED_PERIMETER, the perimetry application's folder, where the programs "
        "do not look",
        "Use the programs of win32 (the x86 package) on this workstation, and copy gds32.dll from "
        "C:\\AUTOMATED_PERIMETER beside them (with the files beside it that it needs), or install the 32-bit "
        "client library with its own setup."}},
      // Where 32-bit programs never look: they read SysWOW64 for it.
      {"a 32-bit client in System32", 64, true, {file(own_system, 32)},
       {"a 32-bit gds32.dll is in C:\\Windows\\system32; this program is 64-bit",
        "Use the programs of win32 (the x86 package) on this workstation, and copy gds32.dll from "
        "C:\\Windows\\system32 beside them (with the files beside it that it needs), or install the 32-bit "
        "client library with its own setup."}},
      {"a client of this width only in the current folder", 64, true, {file(current, 64, "fbclient.dll")},
       {"a 64-bit fbclient.dll is in C:\\Users\\nurse, the current folder, which the programs never load a "
        "client library from",
        "Install the 64-bit InterBase or Firebird client library that came with the perimetry application's "
        "server, or copy it beside the programs."}},
      // Nor is a copy of the other width there a reason to change programs.
      {"a client of the other width only in the current folder", 64, true, {file(current, 32)},
       {"a 32-bit gds32.dll is in C:\\Users\\nurse, the current folder, which the programs never load a "
        "client library from",
        "Install the 64-bit InterBase or Firebird client library that came with the perimetry application's "
        "server, or copy it beside the programs."}},
      // Installed for 32-bit programs beats a stray copy of this width.
      {"a stray 64-bit copy and a 32-bit client installed", 64, true, {file(current, 64), file(wow64, 32)},
       {"a 64-bit gds32.dll is in C:\\Users\\nurse, the current folder, which the programs never load a client "
        "library from",
        "a 32-bit gds32.dll is in C:\\Windows\\SysWOW64, the system folder of 32-bit programs",
        "Use the programs of win32 (the x86 package) on this workstation: they load the 32-bit gds32.dll found there."}},
      {"a client of this width where the loader looks, yet not loading", 64, true, {file(path, 64)},
       {"a 64-bit gds32.dll is in D:\\Firebird\\bin, on the " + std::string(platform::kLibraryPathVariable) +
        ": like this program, yet it does not load: a file it needs is missing (reason above); install "
        "the client library with its own setup"}},
      // 32-bit Windows runs no 64-bit program.
      {"32-bit Windows, a 64-bit client", 32, false, {file(perimetry, 64)},
       {"a 64-bit gds32.dll is in C:\\AUTOMATED_PERIMETER, the perimetry application's folder, where the programs "
        "do not look",
        "Install the 32-bit InterBase or Firebird client library that came with the perimetry application's "
        "server, or copy it beside the programs."}},
      {"a file that is no library", 32, true, {file(own_system, 0)},
       {"gds32.dll is in C:\\Windows\\system32: no library this system loads",
        "Install the 32-bit InterBase or Firebird client library that came with the perimetry application's "
        "server, or copy it beside the programs."}},
      {"nothing anywhere", 64, true, {},
       {"None of gds32.dll, fbclient.dll or ibclient64.dll is in the programs' folder, the system folders, the "
        "perimetry application's folder, the current folder or on the " + std::string(platform::kLibraryPathVariable) + ".",
        "Install the 64-bit InterBase or Firebird client library that came with the perimetry application's "
        "server, or copy it beside the programs."}},
  };
  // One line is expected per found file, then a closing line of advice. A file of this width where
  // the loader looks gets a single line that already holds the advice. An empty list gives the
  // nothing-found line plus advice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClientFileAdvice({c.files, c.other_bits_run}, names, c.bits), c.lines);
  }
}


// The folders as a 32-bit program on 64-bit Windows searches them.
const std::vector<platform::SearchFolder> kWindowsFolders = {
    {"C:\\Programs\\patlink\\win32", "", SearchReason::kProgramFolder},
    {"C:\\Windows\\SysWOW64", "C:\\Windows\\system32", SearchReason::kSystemFolder},
    {"C:\\Windows", "", SearchReason::kSystemFolder},
    {"C:\\Users\\nurse\\Desktop", "", SearchReason::kCurrentFolder, false},
    {"D:\\Firebird\\bin", "", SearchReason::kPath},
};

// Uses kWindowsFolders with program name patlink. A library beside the check program stays ok but
// notes that patlink.exe must lie in that folder. A System32 path as the loader spells it is
// reported as SysWOW64. A PATH folder warns, because the caller may start patlink with another
// PATH. The current folder, marked unsearched and matched regardless of letter case, and an
// unknown folder give no note.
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
      // Never searched: no library that loaded came from there.
      {"c:\\users\\NURSE\\desktop\\gds32.dll", Status::kOk, "c:\\users\\NURSE\\desktop\\gds32.dll", ""},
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
      // A place carries at most one note here; asserting the count guards notes[0].
      ASSERT_EQ(place.notes.size(), 1u);
      // Only a part of the note is sought anywhere in it, so the wording around that part can
      // change.
      EXPECT_NE(place.notes[0].find(c.note), std::string::npos) << place.notes[0];
    }
  }
}

// The program name given is the one the beside-note names, with .exe added. POSIX folders with
// forward slashes are matched the same way: a system folder is ok, a folder from the library path
// variable a warning.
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

// A wrong drive is no stopped service: whether the server answered decides.
TEST(RefusalTest, TellsAnUnreachedServerFromOneWithoutTheDatabase) {
  // A server name before the colon, optionally with /port, marks a remote connection. A string
  // that is only a path means a local server. So an unavailable answer means no database on the
  // remote server, but no server reached on the local machine.
  const struct {
    const char* what;
    std::vector<long> codes;
    const char* database_name;
    Refusal refusal;
  } cases[] = {
      {"no server listening", {isc_network_error, isc_net_connect_err}, "clinic-db:D:\\V_DATABASE\\VDATA.GDB",
       Refusal::kServerNotReached},
      {"an unknown server name", {isc_network_error, isc_net_lookup_err}, "clinic-db:\\V_DATABASE\\VDATA.GDB",
       Refusal::kServerNotReached},
      {"a Windows server without the file", {isc_io_error, isc_io_open_err}, "clinic-db:D:\\V_DATABASE\\VDATA.GDB",
       Refusal::kNoDatabaseThere},
      {"a POSIX server given a drive letter", {isc_unavailable}, "clinic-db/3051:D:\\V_DATABASE\\VDATA.GDB",
       Refusal::kNoDatabaseThere},
      {"no local server", {isc_unavailable}, "C:\\V_DATABASE\\VDATA.GDB", Refusal::kServerNotReached},
      {"a refused login", {isc_login}, "clinic-db:D:\\V_DATABASE\\VDATA.GDB", Refusal::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share the message and the SQL code, so only the error codes and the connection
    // string decide the class.
    EXPECT_EQ(ClassifyRefusal(DatabaseError("refused", -902, c.codes), c.database_name), c.refusal);
  }
  const DatabaseError no_file("I/O error", -902, {isc_io_error});
  // The third argument picks the remote wording: true names the answering server and the path it
  // was given, then explains the drive letter after the server's name. With false and a loopback
  // address, the text ends saying the database must be at that path on this machine.
  const std::string patlink = ExplainRefusal(no_file, "clinic-db:D:\\V_DATABASE\\VDATA.GDB", true);
  EXPECT_TRUE(patlink.starts_with("the server clinic-db answered, but opened no database file at the path it was "
                                  "asked for, D:\\V_DATABASE\\VDATA.GDB: the drive letter after the server's name in "))
      << patlink;
  EXPECT_TRUE(ExplainRefusal(no_file, "127.0.0.1:C:\\V_DATABASE\\VDATA.GDB", false)
                  .ends_with("the database must be at that path on this machine"));
  // A refused login is not explained: the explanation is empty.
  EXPECT_EQ(ExplainRefusal(DatabaseError("refused", -902, {isc_login}), "clinic-db:D:\\X", true), "");
  // The fourth argument is the masked trace text. The explained error must keep its codes, and its
  // trace must be that masked text, a line break, then the explanation, never the message with the
  // real file name.
  const DatabaseError explained = WithRefusalExplained(
      DatabaseError("I/O error for file \"D:\\V\"", -902, {isc_io_error}, "I/O error for file \"***\""),
      "clinic-db:D:\\V_DATABASE\\VDATA.GDB", true);
  EXPECT_EQ(explained.TraceMessage(), "I/O error for file \"***\"\n" + patlink);
  EXPECT_EQ(explained.codes(), std::vector<long>{isc_io_error});
}

}  // namespace
}  // namespace patlink::check
