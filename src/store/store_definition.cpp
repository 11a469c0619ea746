#include "store/store_definition.h"

namespace patlink {

namespace {

// Guarded in the same request: where IDs carry no key (an import, a
// restore) and the generator is behind them, a drawn number may be taken
// already, and a second record with it would give two patients one number.
// A taken number makes the condition divide by zero (statements go in
// dialect 3: integer division, 1/2 is 0), so the server refuses the insert
// and nothing is stored; a free one gives 1/(1/1).
constexpr std::string_view kInsertSql =
    "insert into PATIENTS\n"
    "  (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH, DATE_IN, \n"
    "OTHER1, \n"
    "   OTHER2, OTHER3, EYE_LEFT, EYE_RIGHT, DOCTOR_NAME)\n"
    "select\n"
    "   :ID, :LAST_NAME, :FIRST_NAME, :PATIENT_ID, :DATE_OF_BIRTH, :DATE_IN, \n"
    "   :OTHER1, :OTHER2, :OTHER3, :EYE_LEFT, :EYE_RIGHT, :DOCTOR_NAME\n"
    "from RDB$DATABASE\n"
    "where 1 / (1 / ((select count(*) from PATIENTS where ID = :ID) + 1)) = 1";

constexpr std::string_view kRefreshSql =
    "Select \n"
    "  ID,\n"
    "  LAST_NAME,\n"
    "  FIRST_NAME,\n"
    "  PATIENT_ID,\n"
    "  DATE_OF_BIRTH,\n"
    "  DATE_IN,\n"
    "  OTHER1,\n"
    "  OTHER2,\n"
    "  OTHER3,\n"
    "  EYE_LEFT,\n"
    "  EYE_RIGHT,\n"
    "  DOCTOR_NAME\n"
    "from PATIENTS \n"
    "where\n"
    "  ID = :ID";

constexpr std::string_view kModifySql =
    "update PATIENTS\n"
    "set\n"
    "  ID = :ID,\n"
    "  LAST_NAME = :LAST_NAME,\n"
    "  FIRST_NAME = :FIRST_NAME,\n"
    "  PATIENT_ID = :PATIENT_ID,\n"
    "  DATE_OF_BIRTH = :DATE_OF_BIRTH,\n"
    "  DATE_IN = :DATE_IN,\n"
    "  OTHER1 = :OTHER1,\n"
    "  OTHER2 = :OTHER2,\n"
    "  OTHER3 = :OTHER3,\n"
    "  EYE_LEFT = :EYE_LEFT,\n"
    "  EYE_RIGHT = :EYE_RIGHT,\n"
    "  DOCTOR_NAME = :DOCTOR_NAME\n"
    "where\n"
    "  ID = :OLD_ID";

constexpr std::string_view kDeleteSql =
    "delete from PATIENTS\n"
    "where\n"
    "  ID = :OLD_ID";

StoreDefinition Common() {
  return {
      .database_name = ":C:\\V_DATABASE\\VDATA.GDB",
      .connection_parameters = {"user_name=sysdba", "lc_ctype=WIN1250", "password=pondglide"},
      .sql_dialect = 3,
      // Each statement commits: a registration's insert is its commit, one
      // round trip fewer over a slow link.
      .transaction_parameters = {"read_committed", "rec_version", "nowait", "autocommit"},
      .table = "PATIENTS",
      .select_sql = "SELECT * FROM PATIENTS ORDER BY LAST_NAME",
      // ID breaks ties in LAST_NAME, so that every run picks the same record.
      .locate_sql_head = "SELECT * FROM PATIENTS WHERE ",
      .locate_sql_tail = " ORDER BY LAST_NAME, ID",
      .insert_sql = kInsertSql,
      .refresh_sql = kRefreshSql,
      .modify_sql = kModifySql,
      .delete_sql = kDeleteSql,
      .generator_field = "ID",
      .generator_name = "MAIN_GENERATOR",
      .generator_increment = 1,
      .trim_compared_texts = false,
      .not_null_counts_with_default = false,
      .refresh_when = RefreshWhen::kComputedOrDefaultColumn,
  };
}

StoreDefinition Local() {
  StoreDefinition local = Common();
  local.database_name = "127.0.0.1:C:\\V_DATABASE\\VDATA.GDB";
  local.trim_compared_texts = true;
  local.not_null_counts_with_default = true;
  local.refresh_when = RefreshWhen::kComputedOrDomainWithoutDefault;
  return local;
}

}  // namespace

const StoreDefinition kPatlinkStore = Common();
const StoreDefinition kPatlinkLocalStore = Local();

}  // namespace patlink
