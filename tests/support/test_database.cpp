/*
 * Creates, fills, queries and drops a Firebird test database through the client library's C calls.
 * TestDatabase either attaches to an existing database or, when fresh, drops any leftover, creates
 * a new one and reattaches with the WIN1250 connection character set. Exec and Query each run
 * inside a transaction of their own, committed at the end. Query turns each value into text or
 * nullopt, and Scalar, Patients and CreatePatients are built on Query and Exec. The destructor
 * drops the database, retrying while it is in use.
 */
#include "support/test_database.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "cmdline/command_line.h"

namespace patlink::testing {

namespace {

// The programs' user and password; with their character set when asked.
std::string Dpb(bool win1250) {
  // The buffer starts with the version byte, then each item is a code, one length byte and the
  // value bytes, so each value must stay under 256 bytes.
  std::string dpb{isc_dpb_version1};
  auto add = [&](char code, const std::string& value) {
    dpb += code;
    dpb += static_cast<char>(value.size());
    dpb += value;
  };
  add(isc_dpb_user_name, "SYSDBA");
  add(isc_dpb_password, "pondglide");
  if (win1250) add(isc_dpb_lc_ctype, "WIN1250");
  return dpb;
}

std::string ToText(const Value& value) {
  // Whole numbers go first, then text, then doubles through std::to_string, so 2.5 gives
  // "2.500000"; any other kind gives "?".
  if (const auto whole = WholeNumber(value)) return std::to_string(*whole);
  if (const std::string* text = value.text()) return *text;
  if (const auto* real = std::get_if<double>(&value)) return std::to_string(*real);
  return "?";
}

// Whether the failure is "object ... is in use".
bool InUse(const ISC_STATUS* status) {
  // Status entries are type/value pairs, except isc_arg_cstring, which carries a length and a
  // pointer and so takes three slots; the walk stops at isc_arg_end.
  for (const ISC_STATUS* p = status; *p != isc_arg_end; p += *p == isc_arg_cstring ? 3 : 2)
    if (p[0] == isc_arg_gds && p[1] == isc_obj_in_use) return true;
  return false;
}

}  // namespace

TestDatabase::TestDatabase(std::string connection_string, int dialect, bool fresh)
    : connection_string_(std::move(connection_string)), dialect_(dialect) {
  ISC_STATUS_ARRAY status;
  // Attaching to an existing database is all that happens; nothing is created or dropped.
  if (!fresh) {
    const std::string dpb = Dpb(true);
    isc_attach_database(status, 0, connection_string_.c_str(), ClientHandle(db_),
                        static_cast<short>(dpb.size()), dpb.data());
    client_.Check(status);
    return;
  }
  HandleSlot tr = 0;
  const std::string create = "CREATE DATABASE '" + connection_string_ +
                             "' USER 'SYSDBA' PASSWORD 'pondglide' PAGE_SIZE 8192"
                             " DEFAULT CHARACTER SET WIN1250";
  // A database left behind by an interrupted run is dropped first.
  const std::string plain = Dpb(false);
  HandleSlot old = 0;
  // A successful attach (return 0) means a leftover database exists; a failed attach's status is
  // overwritten by the next call.
  if (isc_attach_database(status, 0, connection_string_.c_str(), ClientHandle(old),
                          static_cast<short>(plain.size()), plain.data()) == 0)
    Drop(old);
  // With null database and transaction handles, CREATE DATABASE through execute_immediate leaves
  // db_ attached to the new database.
  isc_dsql_execute_immediate(status, ClientHandle(db_), ClientHandle(tr), 0, create.c_str(),
                             static_cast<unsigned short>(dialect_), nullptr);
  client_.Check(status);
  // Reconnect with the connection character set the programs use, so texts
  // travel as raw WIN1250 bytes.
  isc_detach_database(status, ClientHandle(db_));
  const std::string dpb = Dpb(true);
  isc_attach_database(status, 0, connection_string_.c_str(), ClientHandle(db_),
                      static_cast<short>(dpb.size()), dpb.data());
  client_.Check(status);
}

TestDatabase::~TestDatabase() {
  // Only an attached handle is dropped.
  if (db_) Drop(db_);
}

// A program that a test ended may still be attached for a moment, until the
// server has seen its connection close (Firebird 4 can take a while): the
// drop is tried again, and the database never left attached here, which
// would keep it in use for every later test.
void TestDatabase::Drop(HandleSlot& db) {
  ISC_STATUS_ARRAY status;
  // Up to 50 tries 100 ms apart, about 5 s; any failure other than in-use stops the retries at
  // once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (isc_drop_database(status, ClientHandle(db)) == 0) return;
    if (!InUse(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Detaching after a failed drop releases this handle.
  isc_detach_database(status, ClientHandle(db));
}

void TestDatabase::Exec(std::string_view sql) {
  ISC_STATUS_ARRAY status;
  HandleSlot tr = 0;
  isc_start_transaction(status, ClientHandle(tr), 1, ClientHandle(db_), 0, nullptr);
  client_.Check(status);
  const std::string text(sql);
  isc_dsql_execute_immediate(status, ClientHandle(db_), ClientHandle(tr), 0, text.c_str(),
                             static_cast<unsigned short>(dialect_), nullptr);
  // A status with first word 1 and a nonzero second word is an error; rollback uses its own vector
  // so the original error still reaches Check.
  if (status[0] == 1 && status[1]) {
    ISC_STATUS_ARRAY ignored;
    isc_rollback_transaction(ignored, ClientHandle(tr));
    client_.Check(status);
  }
  isc_commit_transaction(status, ClientHandle(tr));
  client_.Check(status);
}

std::vector<Row> TestDatabase::Query(std::string_view sql) {
  ISC_STATUS_ARRAY status;
  HandleSlot tr = 0;
  isc_start_transaction(status, ClientHandle(tr), 1, ClientHandle(db_), 0, nullptr);
  client_.Check(status);
  std::vector<Row> rows;
  {
    // The block ends the statement's life before the commit.
    Statement statement(client_, db_, tr, static_cast<unsigned short>(dialect_), sql);
    statement.Execute({});
    while (auto values = statement.Fetch()) {
      Row row;
      for (const Value& value : *values)
        row.push_back(value.is_null() ? std::nullopt : std::optional(ToText(value)));
      rows.push_back(std::move(row));
    }
  }
  isc_commit_transaction(status, ClientHandle(tr));
  client_.Check(status);
  return rows;
}

std::string TestDatabase::Scalar(std::string_view sql) {
  const auto rows = Query(sql);
  // Exactly one row holding one non-null column is required.
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0])
    throw std::runtime_error("expected one value from: " + std::string(sql));
  return *rows[0][0];
}

std::vector<std::string> TestDatabase::Patients() {
  std::vector<std::string> lines;
  for (const Row& row :
       Query("SELECT ID, LAST_NAME, FIRST_NAME, PATIENT_ID, CAST(DATE_OF_BIRTH AS VARCHAR(30)) "
             "FROM PATIENTS ORDER BY ID")) {
    std::string line;
    // Each value is followed by "|" and nulls read "<null>", so a row 1, A, B, NULL, 1970-01-01
    // gives "1|A|B|<null>|1970-01-01|".
    for (const auto& value : row) line += (value ? *value : "<null>") + "|";
    lines.push_back(line);
  }
  return lines;
}

void TestDatabase::CreatePatients(const Schema& s) {
  const std::string text = s.text_type;
  // text_type VARCHAR with name_width 30 gives VARCHAR(30) for both name columns.
  const std::string name = text + "(" + std::to_string(s.name_width) + ")";
  Exec("CREATE GENERATOR MAIN_GENERATOR");
  Exec("CREATE TABLE PATIENTS (ID " + s.id_type + s.id_constraint + ", LAST_NAME " + name +
       ", FIRST_NAME " + name + ", PATIENT_ID " + text + "(" +
       std::to_string(s.patient_id_width) + "), DATE_OF_BIRTH " + s.birth_type +
       ", DATE_IN " + s.birth_type +
       ", OTHER1 VARCHAR(20), OTHER2 VARCHAR(20), OTHER3 VARCHAR(20),"
       " EYE_LEFT VARCHAR(20), EYE_RIGHT VARCHAR(20), DOCTOR_NAME VARCHAR(40)" +
       s.extra_columns + ")");
  // extra_sql holds statements separated by ";;", so "A;;B" runs Exec("A") then Exec("B"); a
  // trailing ";;" leaves rest empty and ends the loop.
  std::string_view rest = s.extra_sql;
  while (!rest.empty()) {
    const auto end = rest.find(";;");
    Exec(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
}

std::string Win1250(std::string_view utf8) { return Utf8ToWin1250(utf8); }

}  // namespace patlink::testing
