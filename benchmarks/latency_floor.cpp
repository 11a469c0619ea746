// The least a run can do through the client library, to measure patlink
// against over a slow link:
//   latency_floor found DATABASE ID   attach, look the identifier up, detach
//   latency_floor new DATABASE ID     the same, then register it and read it back
// Prints the number and then each entry point with the times it was called.
#include <ibase.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, int> calls;

// Calls an entry point, counting it; stops the program on a failure.
#define CALL(name, ...)                                   \
  do {                                                    \
    ++calls[#name];                                       \
    name(status, __VA_ARGS__);                            \
    if (status[0] == 1 && status[1]) Fail(#name, status); \
  } while (0)

ISC_STATUS_ARRAY status;

[[noreturn]] void Fail(const char* what, const ISC_STATUS* vector) {
  std::fprintf(stderr, "%s failed:\n", what);
  isc_print_status(vector);
  std::exit(1);
}

struct Select {
  isc_stmt_handle statement = 0;
  XSQLDA* out = static_cast<XSQLDA*>(::operator new(XSQLDA_LENGTH(1)));
  ISC_INT64 value = 0;
  short null = 0;
  Select() {
    std::memset(out, 0, XSQLDA_LENGTH(1));
    out->version = SQLDA_VERSION1;
    out->sqln = 1;
  }
  ~Select() { ::operator delete(out); }
};

// Prepares and runs a one-column select of an integer, with an optional text
// parameter; fetches up to its row. The statement stays allocated.
ISC_INT64 SelectNumber(isc_db_handle& db, isc_tr_handle& tr, Select& s, const char* sql,
                       const char* text = nullptr, const ISC_INT64* number = nullptr) {
  CALL(isc_dsql_allocate_statement, &db, &s.statement);
  CALL(isc_dsql_prepare, &tr, &s.statement, 0, sql, 3, s.out);
  s.out->sqlvar[0].sqltype = SQL_INT64 + 1;
  s.out->sqlvar[0].sqlscale = 0;
  s.out->sqlvar[0].sqllen = sizeof s.value;
  s.out->sqlvar[0].sqldata = reinterpret_cast<char*>(&s.value);
  s.out->sqlvar[0].sqlind = &s.null;
  alignas(XSQLDA) char in_buffer[XSQLDA_LENGTH(1)] = {};
  XSQLDA* in = reinterpret_cast<XSQLDA*>(in_buffer);
  in->version = SQLDA_VERSION1;
  in->sqln = in->sqld = 1;
  short in_null = 0;
  ISC_INT64 in_number = number ? *number : 0;
  if (text) {
    in->sqlvar[0].sqltype = SQL_TEXT + 1;
    in->sqlvar[0].sqllen = static_cast<short>(std::strlen(text));
    in->sqlvar[0].sqldata = const_cast<char*>(text);
  } else {
    in->sqlvar[0].sqltype = SQL_INT64 + 1;
    in->sqlvar[0].sqllen = sizeof in_number;
    in->sqlvar[0].sqldata = reinterpret_cast<char*>(&in_number);
  }
  in->sqlvar[0].sqlind = &in_null;
  CALL(isc_dsql_execute, &tr, &s.statement, 3, text || number ? in : nullptr);
  ++calls["isc_dsql_fetch"];
  const ISC_STATUS fetched = isc_dsql_fetch(status, &s.statement, 3, s.out);
  if (fetched != 0 && fetched != 100) Fail("isc_dsql_fetch", status);
  return fetched == 0 ? s.value : -1;
}

void Free(Select& s) { CALL(isc_dsql_free_statement, &s.statement, DSQL_drop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "found") != 0 && std::strcmp(argv[1], "new") != 0)) {
    std::fprintf(stderr, "usage: latency_floor found|new DATABASE ID\n");
    return 2;
  }
  const bool registers = std::strcmp(argv[1], "new") == 0;
  const char* database = argv[2];
  const char* id = argv[3];

  std::string dpb(1, isc_dpb_version1);
  for (const auto& [code, value] : std::vector<std::pair<char, std::string>>{
           {isc_dpb_user_name, "sysdba"}, {isc_dpb_lc_ctype, "WIN1250"}, {isc_dpb_password, "pondglide"}}) {
    dpb += code;
    dpb += static_cast<char>(value.size());
    dpb += value;
  }
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  CALL(isc_attach_database, 0, database, &db, static_cast<short>(dpb.size()), dpb.data());
  static char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
  CALL(isc_start_transaction, &tr, 1, &db, sizeof tpb, tpb);

  Select lookup;
  ISC_INT64 number = SelectNumber(db, tr, lookup, "SELECT ID FROM PATIENTS WHERE PATIENT_ID = ?", id);
  Free(lookup);
  if (registers) {
    Select generator;
    number = SelectNumber(db, tr, generator, "SELECT GEN_ID(MAIN_GENERATOR, 1) FROM RDB$DATABASE");
    Free(generator);
    isc_stmt_handle insert = 0;
    CALL(isc_dsql_allocate_statement, &db, &insert);
    CALL(isc_dsql_prepare, &tr, &insert, 0,
         "INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)"
         " VALUES (?, 'Floor', 'Program', ?, '1950-03-05')",
         3, nullptr);
    alignas(XSQLDA) char in_buffer[XSQLDA_LENGTH(2)] = {};
    XSQLDA* in = reinterpret_cast<XSQLDA*>(in_buffer);
    in->version = SQLDA_VERSION1;
    in->sqln = in->sqld = 2;
    short no_null = 0;
    in->sqlvar[0].sqltype = SQL_INT64 + 1;
    in->sqlvar[0].sqllen = sizeof number;
    in->sqlvar[0].sqldata = reinterpret_cast<char*>(&number);
    in->sqlvar[0].sqlind = &no_null;
    in->sqlvar[1].sqltype = SQL_TEXT + 1;
    in->sqlvar[1].sqllen = static_cast<short>(std::strlen(id));
    in->sqlvar[1].sqldata = const_cast<char*>(id);
    in->sqlvar[1].sqlind = &no_null;
    CALL(isc_dsql_execute, &tr, &insert, 3, in);
    CALL(isc_commit_transaction, &tr);
    CALL(isc_start_transaction, &tr, 1, &db, sizeof tpb, tpb);
    Select confirm;
    number = SelectNumber(db, tr, confirm, "SELECT ID FROM PATIENTS WHERE ID = ?", nullptr, &number);
    Free(confirm);
    // The insert's handle goes with the attachment, as a bare program leaves it.
  }
  CALL(isc_commit_transaction, &tr);
  CALL(isc_detach_database, &db);
  std::printf("number %lld\n", static_cast<long long>(number));
  for (const auto& [name, count] : calls) std::printf("%s %d\n", name.c_str(), count);
  return number > 0 ? 0 : 1;
}
