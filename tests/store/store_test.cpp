// The patient store against the private Firebird server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "registration/registration.h"
#include "store/DMUnit.h"
#include "support/test_database.h"

namespace patlink {
namespace {

using testing::Schema;
using testing::TestDatabase;
using testing::Win1250;

// Builds a connection string to the local server. For example, with FIREBIRD=/fb and file
// store.fdb it gives "localhost:/fb/data/store.fdb". It throws when the variable is unset, which
// fails the test instead of reaching some other server.
std::string ServerPath(const std::string& file) {
  const char* root = std::getenv("FIREBIRD");
  if (!root) throw std::runtime_error("FIREBIRD must name the test server's root folder");
  return "localhost:" + std::string(root) + "/data/" + file;
}

// Owns one test database and at most one store on it. The store is always released before the
// database, both when a test creates a new database and at tear-down.
class StoreTest : public ::testing::Test {
 protected:
  // A fresh database with PATIENTS as the schema says, and a store on it.
  void Create(const Schema& schema = {}, const StoreDefinition& base = kPatlinkStore) {
    // Called again within a test, as the dialect loop does, this releases the old store before its
    // database is replaced.
    dm_.reset();
    db_.reset();
    db_ = std::make_unique<TestDatabase>(ServerPath("store.fdb"), schema.dialect);
    db_->CreatePatients(schema);
    // Each call restores the definition from its base, so one case's changes never reach the next.
    definition_ = base;
    definition_.database_name = db_->connection_string();
  }
  // Replaces any earlier store. The returned reference stays valid only until the next OpenStore,
  // Create or tear-down. The database is opened first, then the transaction is started, then the
  // dataset is opened.
  TDM& OpenStore() {
    dm_ = std::make_unique<TDM>(definition_);
    dm_->IBDatabase.Open();
    dm_->IBTransaction.StartTransaction();
    dm_->PatientsIBDataSet.Open();
    return *dm_;
  }
  // Writes straight through the test database, bypassing the store. A null pointer becomes SQL
  // NULL. Texts are pasted between quotes as they are, so callers pass none that contain a quote
  // character.
  void Insert(int id, const char* last, const char* pid) {
    db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (" + std::to_string(id) +
              ", " + (last ? "'" + std::string(last) + "'" : "NULL") + ", " +
              (pid ? "'" + std::string(pid) + "'" : "NULL") + ")");
  }
  // Returns nothing when no record matches. Otherwise it returns the ID of the row Locate moved
  // to, and FieldAsInteger throws when that ID is not a whole 32-bit number.
  std::optional<std::int32_t> LocateId(TDM& dm, const std::string& pid) {
    if (!dm.PatientsIBDataSet.Locate("PATIENT_ID", Value::Text(pid))) return std::nullopt;
    return dm.PatientsIBDataSet.FieldAsInteger("ID");
  }
  // GEN_ID with a step of 0 reads the generator without advancing it, so checking it does not
  // change what is being checked.
  long Generator() { return std::stol(db_->Scalar("SELECT GEN_ID(MAIN_GENERATOR, 0) FROM RDB$DATABASE")); }

  void TearDown() override {
    dm_.reset();
    db_.reset();
  }

  std::unique_ptr<TestDatabase> db_;
  StoreDefinition definition_ = kPatlinkStore;
  std::unique_ptr<TDM> dm_;
};

// No request for the database's dialect: statements go in dialect 3 to
// databases of either, and read what they stored.
TEST_F(StoreTest, ConnectsInDialect3ToDatabasesOfEitherDialect) {
  for (const int dialect : {3, 1}) {
    SCOPED_TRACE(dialect);
    Create({.dialect = dialect});
    Insert(7, "A", "K-7");
    // Expects dialect 3 even for the database created in dialect 1.
    EXPECT_EQ(OpenStore().IBDatabase.SQLDialect(), 3);
    EXPECT_TRUE(dm_->IBTransaction.InTransaction());
    EXPECT_EQ(LocateId(*dm_, "K-7"), 7);
  }
}

// All three cases must throw DatabaseError with a server code and a message, and must leave the
// store disconnected.
TEST_F(StoreTest, ConnectionFailuresCarryTheServersMessageAndCode) {
  Create();
  struct Case {
    const char* what;
    std::string database_name;
    std::vector<std::string_view> parameters;
  } cases[] = {
      {"wrong password", std::string(definition_.database_name),
       {"user_name=sysdba", "lc_ctype=WIN1250", "password=wrong"}},
      {"missing database file", ServerPath("missing.fdb"), definition_.connection_parameters},
      {"unreachable server", "127.0.0.1/1:/nowhere.fdb", definition_.connection_parameters},
  };
  for (const Case& c : cases) {
    // Each case copies the working definition and changes only the database name and the
    // connection parameters.
    StoreDefinition definition = definition_;
    definition.database_name = c.database_name;
    definition.connection_parameters = c.parameters;
    TDM dm(definition);
    try {
      dm.IBDatabase.Open();
      ADD_FAILURE() << c.what << " connected";
    } catch (const DatabaseError& error) {
      EXPECT_NE(error.sqlcode(), 0) << c.what;
      EXPECT_FALSE(std::string(error.what()).empty()) << c.what;
    }
    EXPECT_FALSE(dm.IBDatabase.Connected()) << c.what;
  }
}

TEST(ClientLibraryTest, TheFirstLibraryThatLoadsIsUsedAndNamedWithItsPath) {
  // The first name fails to load and the second loads, so the third is never tried. Path must be
  // absolute.
  const ClientLibrary client({"libfbclient-missing.so.2", "libfbclient.so.2", "libgds.so"});
  EXPECT_EQ(client.Path().front(), '/');
  EXPECT_TRUE(client.Path().ends_with("/libfbclient.so.2")) << client.Path();
}

TEST(ClientLibraryTest, WhenNoneLoadsTheFailureNamesWhatWasTriedAndWhy) {
  try {
    ClientLibrary client({"libfbclient-missing.so.2", "libgds-missing.so", "libc.so.6"});
    FAIL() << "loaded a library that is no client";
  } catch (const DatabaseError& error) {
    // libc loads, and then lacks the entry points: the first that loads wins.
    // The file's full path: of several copies, support must know which one.
    const std::string what = error.what();
    EXPECT_TRUE(what.starts_with("Entry point isc_attach_database not found in libc.so.6 (/")) << what;
    EXPECT_NE(what.find("libc.so.6): that file is no InterBase or Firebird client library"), std::string::npos)
        << what;
  }
  try {
    // With nothing loadable, the message names each library with its own reason, separated by ";
    // ", and then adds a line about the programs' folder.
    ClientLibrary client({"libfbclient-missing.so.2", "libgds-missing.so"});
    FAIL() << "loaded a missing library";
  } catch (const DatabaseError& error) {
    const std::string what = error.what();
    EXPECT_TRUE(what.starts_with(
        "No client library loads: libfbclient-missing.so.2 or libgds-missing.so (libfbclient-missing.so.2: "))
        << what;
    EXPECT_NE(what.find("; libgds-missing.so: "), std::string::npos) << what;
    // Then where files of those names lie, here none, and what to do.
    EXPECT_NE(what.find("\nNone of libfbclient-missing.so.2 or libgds-missing.so is in the programs' folder"),
              std::string::npos)
        << what;
  }
}

// Every text argument of the server's status vector is hidden in the
// traced message, whatever its kind; numbers and codes stay.
TEST(ClientLibraryTest, TheTracedMessageHidesEveryTextTheStatusVectorQuotes) {
  const ClientLibrary client;
  static const char kValue[] = "O'Brien";
  static const char kCounted[] = "K-1001 and more";
  // Each argument is a kind followed by its value. isc_arg_cstring carries a length and then a
  // pointer, so only 6 bytes, "K-1001", are quoted. The three texts become the three "***" in the
  // expected trace, while -803 stays. Entries after isc_arg_end are zero.
  const ISC_STATUS status[ISC_STATUS_LENGTH] = {
      isc_arg_gds, isc_no_dup, isc_arg_string, reinterpret_cast<ISC_STATUS>(kValue),
      isc_arg_gds, isc_random, isc_arg_cstring, 6, reinterpret_cast<ISC_STATUS>(kCounted),
      isc_arg_interpreted, reinterpret_cast<ISC_STATUS>(kValue),
      isc_arg_gds, isc_sqlerr, isc_arg_number, -803,
      isc_arg_end};
  try {
    client.Check(status);
    FAIL() << "no failure raised";
  } catch (const DatabaseError& error) {
    // Only TraceMessage hides the texts; what() still carries them in full.
    const std::string full = error.what();
    EXPECT_NE(full.find("O'Brien"), std::string::npos) << full;
    EXPECT_NE(full.find("K-1001"), std::string::npos) << full;
    EXPECT_EQ(error.TraceMessage(),
              "attempt to store duplicate value (visible to active transactions) in unique index "
              "\"***\"\n***\n***\nSQL error code = -803");
    // codes() lists only the isc_arg_gds entries, in the order they appear.
    EXPECT_EQ(error.codes(), (std::vector<long>{isc_no_dup, isc_random, isc_sqlerr}));
  }
}

TEST_F(StoreTest, LocateOnAnEmptyTableFindsNothing) {
  Create();
  EXPECT_EQ(LocateId(OpenStore(), "X1"), std::nullopt);
  // Locating by an integer ID on the empty table also finds nothing.
  EXPECT_FALSE(dm_->PatientsIBDataSet.Locate("ID", Value::Integer(1)));
}

TEST_F(StoreTest, LocateComparesWholeValuesWithLetterCase) {
  Create();
  Insert(1, "Novak", "abc");
  Insert(2, "Novak", "ABC");
  Insert(3, "Novak", NULL);
  Insert(4, "Novak", "");
  Insert(5, "Novak", "abcd");
  Insert(6, "Novak", "ab");
  // The rows differ only by letter case, NULL, empty text, or one character more or less, so each
  // kind of partial match is tried against a whole-value match.
  TDM& dm = OpenStore();
  EXPECT_EQ(LocateId(dm, "abc"), 1);
  EXPECT_EQ(LocateId(dm, "ABC"), 2);
  EXPECT_EQ(LocateId(dm, "Abc"), std::nullopt);
  EXPECT_EQ(LocateId(dm, ""), 4);  // an empty text matches an empty one, never NULL
  EXPECT_EQ(LocateId(dm, "abc "), 1);  // trailing blanks carry no meaning, as on the server
  EXPECT_EQ(LocateId(dm, "abc\t"), std::nullopt);  // other characters do, in patlink
  // A failed locate keeps the current row.
  EXPECT_EQ(LocateId(dm, "ab"), 6);
  // Row 6 was current before this failed locate.
  EXPECT_FALSE(dm.PatientsIBDataSet.Locate("PATIENT_ID", Value::Text("zz")));
  EXPECT_EQ(dm.PatientsIBDataSet.FieldAsInteger("ID"), 6);
}

TEST_F(StoreTest, NullNeverMatches) {
  Create();
  Insert(1, "Novak", NULL);
  // The NULL identifier is not found even by an empty text.
  EXPECT_EQ(LocateId(OpenStore(), ""), std::nullopt);
}

TEST_F(StoreTest, LocateStandsOnTheFirstInLastNameOrderThenIdOrder) {
  Create();
  Insert(1, "Zeman", "dup");
  Insert(5, "Adam", "dup");
  Insert(3, "Kral", "dup");
  Insert(4, "Adam", "dup");
  Insert(9, "Adam", "dup ");  // the same identifier for the server and for us
  // The matching IDs are 1, 5, 3, 4 and 9. "Adam" sorts first, holding IDs 4, 5 and 9, where 9's
  // "dup " counts as "dup". The least of these, 4, wins.
  EXPECT_EQ(LocateId(OpenStore(), "dup"), 4);
}

TEST_F(StoreTest, PatlinkLocalIgnoresTrailingControlCharactersAndBlanks) {
  Create({}, kPatlinkLocalStore);
  Insert(1, "Novak", "abc  ");
  TDM& dm = OpenStore();
  EXPECT_EQ(LocateId(dm, "abc"), 1);
  // The trailing tab is ignored here, unlike in the other store, but "ab" still matches no longer
  // value.
  EXPECT_EQ(LocateId(dm, "abc\t"), 1);
  EXPECT_EQ(LocateId(dm, "ab"), std::nullopt);
}

TEST_F(StoreTest, AFixedWidthIdentifierIsFoundWithoutItsPadding) {
  for (const StoreDefinition* program : {&kPatlinkStore, &kPatlinkLocalStore}) {
    // CHAR(10) pads "P7" with eight blanks. Under both definitions it must still be found by "P7",
    // and never by the shorter "P" or by "p7" in another case.
    Create({.text_type = "CHAR", .patient_id_width = 10}, *program);
    Insert(1, "Novak", "P7");
    Insert(2, "Novak", "P7x");
    TDM& dm = OpenStore();
    EXPECT_EQ(LocateId(dm, "P7"), 1);
    EXPECT_EQ(LocateId(dm, "P7x"), 2);
    EXPECT_EQ(LocateId(dm, "P"), std::nullopt);
    EXPECT_EQ(LocateId(dm, "p7"), std::nullopt);
  }
}

TEST_F(StoreTest, AppendDrawsOneGeneratorValueEvenWhenTheRecordIsAbandoned) {
  Create();
  // Append then draws 42. The roll-back does not return that number, so the generator stays at 42
  // while the table stays empty.
  db_->Exec("SET GENERATOR MAIN_GENERATOR TO 41");
  TDM& dm = OpenStore();
  dm.PatientsIBDataSet.Append();
  EXPECT_EQ(dm.PatientsIBDataSet.FieldAsInteger("ID"), 42);
  dm.IBTransaction.Rollback();
  EXPECT_EQ(Generator(), 42);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "0");
}

TEST_F(StoreTest, ANotNullColumnWithoutDefaultIsRefusedBeforeAnythingIsSent) {
  Create({.extra_columns = ", EXTRA INTEGER NOT NULL"});
  TDM& dm = OpenStore();
  dm.PatientsIBDataSet.Append();
  dm.PatientsIBDataSet.SetFieldAsText("PATIENT_ID", "X");
  try {
    dm.PatientsIBDataSet.Post();
    FAIL() << "posted without EXTRA";
  } catch (const DatabaseError& error) {
    EXPECT_STREQ(error.what(), "Field 'EXTRA' must have a value");
    // An error code of 0 here means the failure came from the store's own check.
    EXPECT_EQ(error.sqlcode(), 0);  // the store's own check: nothing reached the server
  }
}

TEST_F(StoreTest, ANotNullColumnWithDefaultCountsOnlyInPatlinkLocal) {
  const Schema schema{.extra_columns = ", EXTRA INTEGER DEFAULT 5 NOT NULL"};
  Create(schema, kPatlinkStore);
  {
    TDM& dm = OpenStore();
    dm.PatientsIBDataSet.Append();
    // Under kPatlinkStore the record is posted without EXTRA, and the server fills in its default
    // of 5.
    dm.PatientsIBDataSet.Post();
    dm.IBTransaction.Commit();
    EXPECT_EQ(db_->Scalar("SELECT EXTRA FROM PATIENTS"), "5");
  }
  // A fresh database with the same schema, now under kPatlinkLocalStore, where the default does
  // not excuse the empty column.
  Create(schema, kPatlinkLocalStore);
  TDM& dm = OpenStore();
  dm.PatientsIBDataSet.Append();
  EXPECT_THROW(dm.PatientsIBDataSet.Post(), DatabaseError);
}

TEST_F(StoreTest, AnInsertRefusedByATriggerFailsWithTheServersCode) {
  Create({.extra_sql = "CREATE EXCEPTION NO_NEW 'no new patients';;"
                       "CREATE TRIGGER REFUSE FOR PATIENTS BEFORE INSERT AS "
                       "BEGIN EXCEPTION NO_NEW; END"});
  TDM& dm = OpenStore();
  dm.PatientsIBDataSet.Append();
  try {
    dm.PatientsIBDataSet.Post();
    FAIL() << "trigger did not refuse";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.sqlcode(), -836);
    EXPECT_NE(std::string(error.what()).find("no new patients"), std::string::npos);
  }
  // The refused insert leaves nothing behind once the transaction is rolled back.
  dm.IBTransaction.Rollback();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "0");
}

TEST_F(StoreTest, TextsAreCutToTheColumnWidthAndKeepTheirBytes) {
  Create({.name_width = 8});
  TDM& dm = OpenStore();
  // Win1250 gives one byte per letter here. The 8-byte column therefore keeps "Šťastná-" of the
  // last name, while the 7-letter first name fits whole.
  const std::string last = Win1250("Šťastná-Dvořáková");
  const std::string first = Win1250("Łucja ő");
  dm.PatientsIBDataSet.Append();
  dm.PatientsIBDataSet.SetFieldAsText("LAST_NAME", last);
  dm.PatientsIBDataSet.SetFieldAsText("FIRST_NAME", first);
  dm.PatientsIBDataSet.SetFieldAsText("PATIENT_ID", "ID-1");
  dm.PatientsIBDataSet.Post();
  dm.IBTransaction.Commit();
  EXPECT_EQ(db_->Scalar("SELECT LAST_NAME FROM PATIENTS"), last.substr(0, 8));
  EXPECT_EQ(db_->Scalar("SELECT FIRST_NAME FROM PATIENTS"), first);
}

// The transaction commits each statement: a posted record is stored for
// good, and a roll-back after it undoes nothing.
TEST_F(StoreTest, CommitRollbackAndRelease) {
  Create();
  {
    TDM& dm = OpenStore();
    dm.PatientsIBDataSet.Append();
    dm.PatientsIBDataSet.SetFieldAsText("PATIENT_ID", "posted");
    dm.PatientsIBDataSet.Post();
    // The posted record is visible to a separate connection before any commit.
    EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "1");
    // The roll-back ends the transaction and closes the dataset. It does not remove the record,
    // and a second roll-back throws.
    dm.IBTransaction.Rollback();
    EXPECT_FALSE(dm.IBTransaction.InTransaction());
    EXPECT_FALSE(dm.PatientsIBDataSet.Active());
    try {
      dm.IBTransaction.Rollback();
      FAIL() << "rolled back twice";
    } catch (const DatabaseError& error) {
      EXPECT_STREQ(error.what(), "Transaction is not active");
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "1");
  {
    TDM& dm = OpenStore();
    dm.PatientsIBDataSet.Append();
    dm.PatientsIBDataSet.SetFieldAsText("PATIENT_ID", "committed");
    dm.PatientsIBDataSet.Post();
    dm.IBTransaction.Commit();
    EXPECT_FALSE(dm.PatientsIBDataSet.Active());
    // Reopening after a commit is how the same store gets a new transaction.
    dm.PatientsIBDataSet.Open();  // starts a new transaction
    EXPECT_TRUE(dm.IBTransaction.InTransaction());
    dm.PatientsIBDataSet.Append();
    dm.PatientsIBDataSet.SetFieldAsText("PATIENT_ID", "released");
    dm.PatientsIBDataSet.Post();
    // Destroying the store commits "released", so all three records are present afterwards.
    dm_.reset();  // release commits the active transaction
  }
  EXPECT_EQ(db_->Query("SELECT PATIENT_ID FROM PATIENTS ORDER BY ID"),
            (std::vector<testing::Row>{{"posted"}, {"committed"}, {"released"}}));
}

// The lookup in one request reads IDs by the same rule: the server's
// number, never rounded (7006.6 is no 7007), a failure beyond 32 bits.
TEST_F(StoreTest, TheSummaryOfAnIdentifierReadsItsIdExactly) {
  // Dialect 1 with NUMERIC(15,0) makes IDs arrive as doubles, so every case below goes through the
  // double-to-key rule.
  Create({.dialect = 1, .id_type = "NUMERIC(15,0)"});
  struct Case {
    const char* id;
    const char* pid;
    std::optional<std::int32_t> key;  // nothing: a failure
  } cases[] = {{"2147483647", "max", 2147483647}, {"-2147483648", "min", -2147483648},
               {"2147483648", "over", std::nullopt}, {"100000000000001", "far", std::nullopt},
               {"7006.6", "fraction", std::nullopt}, {"7006", "whole", 7006}};
  for (const Case& c : cases)
    db_->Exec(std::string("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (") + c.id + ", 'A', '" +
              c.pid + "')");
  TDM& dm = OpenStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    // The row holds the count of matches, the least ID read as a double as the column list asks,
    // and the count of records holding that ID. KeyValue accepts only a whole value within 32
    // bits: 2147483648 is one beyond the maximum, so it fails.
    const std::vector<Value> row = dm.PatientsIBDataSet.Summarize(
        "PATIENT_ID", Value::Text(c.pid), {{"ID", SQL_DOUBLE, 0, 0, sizeof(double)}});
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(WholeNumber(row[0]), 1);
    EXPECT_EQ(WholeNumber(row[2]), 1);  // the ID held by that record alone
    if (c.key)
      EXPECT_EQ(KeyValue(row[1], "ID"), *c.key);
    else
      EXPECT_THROW(KeyValue(row[1], "ID"), DatabaseError);
  }
  // An identifier nobody holds gives a count of 0.
  EXPECT_EQ(WholeNumber(dm.PatientsIBDataSet.Summarize("PATIENT_ID", Value::Text("none"), {})[0]), 0);
}

// The lookup ahead of a registration draws the number in the same request,
// but only when nothing matched and the insert fits the table: a known
// patient, or a table no registration fits, leaves the generator alone. The
// registration then takes that number and the columns' widths from it,
// with no request of its own.
TEST_F(StoreTest, TheLookupDrawsANumberOnlyWhenNothingMatchedAndTheInsertFitsTheTable) {
  // The lookup reads only the least ID, as a double. The second list names the columns a
  // registration would set.
  const std::vector<Column> least{{"ID", SQL_DOUBLE, 0, 0, sizeof(double)}};
  const std::vector<std::string_view> set{"LAST_NAME", "FIRST_NAME", "DATE_OF_BIRTH", "PATIENT_ID"};
  struct Case {
    const char* what;
    Schema schema;
    const StoreDefinition* definition;
    bool known;  // a record holds the identifier
    bool draws;
    const char* refused;  // what Post says when the insert does not fit
  } cases[] = {
      {"nothing matched", {}, &kPatlinkStore, false, true, nullptr},
      {"dialect 1", {.dialect = 1, .id_type = "NUMERIC(15,0)"}, &kPatlinkStore, false, true, nullptr},
      {"a record matched", {}, &kPatlinkStore, true, false, nullptr},
      {"a column the insert names is missing", {.extra_sql = "ALTER TABLE PATIENTS DROP DOCTOR_NAME"},
       &kPatlinkStore, false, false, "Field 'DOCTOR_NAME' not found"},
      {"a NOT NULL column left empty", {.extra_columns = ", EXTRA INTEGER NOT NULL"}, &kPatlinkStore, false,
       false, "Field 'EXTRA' must have a value"},
      {"a NOT NULL column with a default", {.extra_columns = ", EXTRA INTEGER DEFAULT 5 NOT NULL"},
       &kPatlinkStore, false, true, nullptr},
      {"the same, where a default does not count", {.extra_columns = ", EXTRA INTEGER DEFAULT 5 NOT NULL"},
       &kPatlinkLocalStore, false, false, "Field 'EXTRA' must have a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schema schema = c.schema;
    // Every case gets 12-character names, so the 16-letter last name below is stored as
    // "Abcdefghijkl".
    schema.name_width = 12;
    Create(schema, *c.definition);
    // Starting at 500 makes a draw visible as 501.
    db_->Exec("SET GENERATOR MAIN_GENERATOR TO 500");
    if (c.known) Insert(7, "A", "K-1");
    TDM& dm = OpenStore();
    const std::vector<Value> row =
        dm.PatientsIBDataSet.SummarizeForRegistration("PATIENT_ID", Value::Text("K-1"), least, set);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(WholeNumber(row[0]), c.known ? 1 : 0);
    EXPECT_EQ(WholeNumber(row[2]), c.known ? 1 : 0);  // the holders of the least ID
    EXPECT_EQ(Generator(), c.draws ? 501 : 500);
    // A known patient leads to no registration, so nothing more is checked.
    if (c.known) continue;
    try {
      dm.PatientsIBDataSet.Append();
      // The width comes from what the lookup learned, with no request of its own.
      EXPECT_EQ(dm.PatientsIBDataSet.FieldWidth("LAST_NAME"), 12);
      dm.PatientsIBDataSet.SetFieldAsText("LAST_NAME", "Abcdefghijklmnop");
      dm.PatientsIBDataSet.SetFieldAsText("PATIENT_ID", "K-1");
      dm.PatientsIBDataSet.Post();
      EXPECT_FALSE(c.refused);
      // The number drawn by the lookup, no other.
      EXPECT_EQ(dm.PatientsIBDataSet.FieldAsInteger("ID"), 501);
      EXPECT_EQ(Generator(), 501);
      EXPECT_EQ(db_->Scalar("SELECT LAST_NAME FROM PATIENTS WHERE ID = 501"), "Abcdefghijkl");
    } catch (const DatabaseError& error) {
      ASSERT_TRUE(c.refused) << error.what();
      EXPECT_STREQ(error.what(), c.refused);
      EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "0");
      EXPECT_EQ(Generator(), 500);
    }
  }
}

// An ID that arrives as a double is read only when it is a whole 32-bit
// number: anything else fails rather than hand off a wrong patient.
TEST_F(StoreTest, ADoubleIdIsReadOnlyAsAWhole32BitNumber) {
  // 2147483648 is one above the largest 32-bit value, and 100000000000001 lies far beyond it. Both
  // are located, but reading their IDs must throw.
  Create({.dialect = 1, .id_type = "NUMERIC(15,0)"});
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (2147483647, 'A', 'max')");
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (-2147483648, 'A', 'min')");
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (2147483648, 'A', 'over')");
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (100000000000001, 'A', 'far')");
  TDM& dm = OpenStore();
  EXPECT_EQ(LocateId(dm, "max"), 2147483647);
  EXPECT_EQ(LocateId(dm, "min"), -2147483648);
  EXPECT_TRUE(dm.PatientsIBDataSet.Locate("ID", Value::Integer(-2147483648LL)));
  for (const char* pid : {"over", "far"}) {
    ASSERT_TRUE(dm.PatientsIBDataSet.Locate("PATIENT_ID", Value::Text(pid))) << pid;
    EXPECT_THROW(dm.PatientsIBDataSet.FieldAsInteger("ID"), DatabaseError) << pid;
  }
  // A fresh database with a DOUBLE PRECISION ID. Here 7.5 is not a whole number, so reading it
  // throws, and locating ID 7 does not match it.
  Create({.id_type = "DOUBLE PRECISION"});
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7.5, 'A', 'fraction')");
  ASSERT_TRUE(OpenStore().PatientsIBDataSet.Locate("PATIENT_ID", Value::Text("fraction")));
  EXPECT_THROW(dm_->PatientsIBDataSet.FieldAsInteger("ID"), DatabaseError);
  EXPECT_FALSE(dm_->PatientsIBDataSet.Locate("ID", Value::Integer(7)));
}

// A known identifier with other particulars is used as it is, but noted.
TEST_F(StoreTest, AKnownIdentifierWithOtherParticularsIsNotedAndLeftUnchanged) {
  // Names are cut to 6 characters and birth dates are real dates. The particulars give the birth
  // date as day, month, year, so "05031950" is the stored 1950-03-05.
  Create({.name_width = 6, .birth_type = "DATE"});
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID, DATE_OF_BIRTH) "
            "VALUES (7, 'Dvorak', 'K-1', '1950-03-05')");
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (8, 'Novak', 'K-2')");
  // The table's state is taken before any lookup and compared after the store is released, proving
  // no lookup wrote anything.
  const std::vector<std::string> before = db_->Patients();
  const struct {
    PatientParticulars patient;
    bool differ;
  } cases[] = {
      {{"Dvorak", "Any", "05031950", "K-1"}, false},
      {{"Dvorakova", "Any", "05031950", "K-1"}, false},  // cut to the column, as it was stored
      {{"Dvorak", "Any", "05031950trailing", "K-1"}, false},
      {{"Novak", "Any", "05031950", "K-1"}, true},
      {{"dvorak", "Any", "05031950", "K-1"}, true},
      {{"Dvorak", "Any", "06031950", "K-1"}, true},
      {{"Dvorak", "Any", "99999999", "K-1"}, true},  // no date at all
      {{"Novak", "Any", "05031950", "K-2"}, true},   // the record has no date
  };
  TDM& dm = OpenStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patient.ParamLastName + " " + c.patient.ParamBirthDate);
    // Every case names an identifier that is already stored, so no case registers a patient. Only
    // the differ flag changes between cases.
    const PatientLookup lookup = FindOrRegisterPatient(dm, c.patient);
    EXPECT_FALSE(lookup.registered);
    EXPECT_EQ(lookup.particulars_differ, c.differ);
  }
  dm_.reset();
  EXPECT_EQ(db_->Patients(), before);
}

// Registration works on the schema as the perimetry application has it,
// whatever the exact column types.
class SchemaVariantTest : public StoreTest, public ::testing::WithParamInterface<Schema> {};

TEST_P(SchemaVariantTest, RegistersAndFindsAPatient) {
  Create(GetParam());
  // With the generator at 99, the registration must draw 100, and SMALLINT still holds it.
  db_->Exec("SET GENERATOR MAIN_GENERATOR TO 99");
  // "29022000" is 29 February 2000, a leap day. The date must survive each birth-date column type.
  const PatientParticulars patient{Win1250("Dvořák"), Win1250("Jiří"), "29022000", "P-100"};
  {
    TDM& dm = OpenStore();
    const PatientLookup lookup = FindOrRegisterPatient(dm, patient);
    EXPECT_EQ(lookup.PatientKey, 100);
    EXPECT_TRUE(lookup.registered);
    EXPECT_TRUE(lookup.confirmed);
  }
  // Releasing the store commits the registration before it is read back.
  dm_.reset();
  const auto rows = db_->Query(
      "SELECT ID, LAST_NAME, FIRST_NAME, PATIENT_ID, EXTRACT(YEAR FROM DATE_OF_BIRTH),"
      " EXTRACT(MONTH FROM DATE_OF_BIRTH), EXTRACT(DAY FROM DATE_OF_BIRTH), DATE_IN FROM PATIENTS");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "100");
  // Only the prefix is compared, because CHAR columns come back padded. "Dvořák" is 6 bytes in
  // Win1250, and "P-100" is 5.
  EXPECT_EQ(rows[0][1]->substr(0, 6), patient.ParamLastName);
  EXPECT_EQ(rows[0][3]->substr(0, 5), "P-100");
  EXPECT_EQ(rows[0][4], "2000");
  EXPECT_EQ(rows[0][5], "2");
  EXPECT_EQ(rows[0][6], "29");
  EXPECT_EQ(rows[0][7], std::nullopt);
  // A second lookup with the same particulars must find record 100 rather than register a new one.
  const PatientLookup again = FindOrRegisterPatient(OpenStore(), patient);
  EXPECT_EQ(again.PatientKey, 100);
  EXPECT_FALSE(again.registered);
}

// Each schema runs the whole registration test on a database of its own.
INSTANTIATE_TEST_SUITE_P(
    Variants, SchemaVariantTest,
    ::testing::Values(Schema{}, Schema{.id_type = "SMALLINT"}, Schema{.id_type = "BIGINT"},
                      Schema{.text_type = "CHAR"}, Schema{.birth_type = "DATE"},
                      Schema{.dialect = 1}, Schema{.dialect = 1, .text_type = "CHAR"},
                      // IDs that arrive as doubles.
                      Schema{.dialect = 1, .id_type = "NUMERIC(15,0)"},
                      Schema{.id_type = "DOUBLE PRECISION"},
                      // A default and a computed column: the record is read back.
                      Schema{.extra_columns = ", CREATED INTEGER DEFAULT 7,"
                                              " UPPER_NAME COMPUTED BY (UPPER(LAST_NAME))"}));

}  // namespace
}  // namespace patlink
