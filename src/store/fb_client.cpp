#include "store/fb_client.h"

#include "store/client_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace patlink {

namespace {

template <typename Function>
void Resolve(const platform::SharedLibrary& library, Function& function, const char* name,
             const std::string& library_name) {
  function = reinterpret_cast<Function>(library.Symbol(name));
  if (!function)
    throw DatabaseError(std::string("Entry point ") + name + " not found in " + library_name + " (" +
                        library.Path() + "): that file is no InterBase or Firebird client library; remove it, "
                        "or put the client library that came with the server beside the programs");
}

}  // namespace

ClientLibrary::ClientLibrary(const std::vector<std::string>& names) {
  std::string tried;
  std::vector<std::string> errors;
  std::string name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto library = std::make_unique<platform::SharedLibrary>(names[i].c_str());
    if (library->loaded()) {
      library_ = std::move(library);
      name = names[i];
      break;
    }
    tried += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    errors.push_back(library->error());
  }
  if (!library_) {
    // Where files of those names lie and how wide they are: a client of the
    // other bitness fails to load as if it were missing. The system's reason
    // for each name a file was found of; for all when none was.
    const ClientFiles found = FindClientFiles(names);
    std::string reasons;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      const auto named = [&](const platform::LibraryFile& file) { return file.name == names[i]; };
      if (found.files.empty() || std::any_of(found.files.begin(), found.files.end(), named))
        reasons += (reasons.empty() ? " (" : "; ") + names[i] + ": " + errors[i];
    }
    std::string message = "No client library loads: " + tried + (reasons.empty() ? "" : reasons + ")");
    for (const std::string& line : ClientFileAdvice(found, names, platform::kProgramBits)) message += "\n" + line;
    throw DatabaseError(message);
  }
  const platform::SharedLibrary& library = *library_;
  Resolve(library, attach_database, "isc_attach_database", name);
  Resolve(library, database_info, "isc_database_info", name);
  Resolve(library, detach_database, "isc_detach_database", name);
  Resolve(library, start_multiple, "isc_start_multiple", name);
  Resolve(library, commit_transaction, "isc_commit_transaction", name);
  Resolve(library, rollback_transaction, "isc_rollback_transaction", name);
  Resolve(library, dsql_alloc_statement2, "isc_dsql_alloc_statement2", name);
  Resolve(library, dsql_prepare, "isc_dsql_prepare", name);
  Resolve(library, dsql_describe, "isc_dsql_describe", name);
  Resolve(library, dsql_describe_bind, "isc_dsql_describe_bind", name);
  Resolve(library, dsql_execute, "isc_dsql_execute", name);
  Resolve(library, dsql_fetch, "isc_dsql_fetch", name);
  Resolve(library, dsql_exec_immed2, "isc_dsql_exec_immed2", name);
  Resolve(library, dsql_free_statement, "isc_dsql_free_statement", name);
  Resolve(library, sqlcode, "isc_sqlcode", name);
  Resolve(library, interprete, "isc_interprete", name);
  Resolve(library, vax_integer, "isc_vax_integer", name);
}

namespace {

// The status vector with every text argument replaced by "***": what the
// server quotes (a refused value, a constraint's or column's name, a file's
// path) may be a name or a date of birth, and no filter on the formatted
// message can tell where a quoted value ends.
std::vector<ISC_STATUS> WithoutTexts(const ISC_STATUS* status) {
  static const char kHidden[] = "***";
  const ISC_STATUS hidden = reinterpret_cast<ISC_STATUS>(kHidden);
  std::vector<ISC_STATUS> copy;
  const ISC_STATUS* const end = status + ISC_STATUS_LENGTH - 1;
  for (const ISC_STATUS* item = status; item < end && *item != isc_arg_end;) {
    const ISC_STATUS kind = item[0];
    if (kind == isc_arg_cstring) {
      if (item + 2 > end) break;
      copy.insert(copy.end(), {isc_arg_string, hidden});
      item += 3;
      continue;
    }
    copy.push_back(kind);
    copy.push_back(kind == isc_arg_string || kind == isc_arg_interpreted ? hidden : item[1]);
    item += 2;
  }
  // Old clients may read a whole vector's length.
  copy.resize(std::max<std::size_t>(copy.size() + 1, ISC_STATUS_LENGTH), isc_arg_end);
  return copy;
}

}  // namespace

std::string ClientLibrary::Interpret(const ISC_STATUS* status) const {
  std::string message;
  char line[1024];
  // Walks the vector without changing it, whatever the old signature says.
  ISC_STATUS* cursor = const_cast<ISC_STATUS*>(status);
  while (interprete(line, &cursor) > 0) {
    if (!message.empty()) message += '\n';
    message += line;
  }
  return message;
}

void ClientLibrary::Check(const ISC_STATUS* status) const {
  if (status[0] != 1 || status[1] == 0) return;
  // The status codes, skipping each argument by its kind.
  std::vector<long> codes;
  const ISC_STATUS* const end = status + ISC_STATUS_LENGTH - 1;
  for (const ISC_STATUS* item = status; item < end && *item != isc_arg_end;) {
    if (*item == isc_arg_gds) codes.push_back(static_cast<long>(item[1]));
    item += *item == isc_arg_cstring ? 3 : 2;
  }
  const std::vector<ISC_STATUS> hidden = WithoutTexts(status);
  throw DatabaseError(Interpret(status), sqlcode(status), std::move(codes), Interpret(hidden.data()));
}

// --- Sqlda -------------------------------------------------------------------

Sqlda::Sqlda() { Reserve(1); }

bool Sqlda::Reserve(int n) {
  if (!header_.empty() && get()->sqln >= n) return false;
  header_.assign((XSQLDA_LENGTH(n) + sizeof(std::int64_t) - 1) / sizeof(std::int64_t), 0);
  get()->version = SQLDA_VERSION1;
  get()->sqln = static_cast<ISC_SHORT>(n);
  return true;
}

void Sqlda::AllocateBuffers() {
  XSQLDA* da = get();
  described_types_.assign(static_cast<std::size_t>(da->sqld), 0);
  buffers_.assign(static_cast<std::size_t>(da->sqld), {});
  indicators_.assign(static_cast<std::size_t>(da->sqld), 0);
  for (int i = 0; i < da->sqld; ++i) {
    XSQLVAR& var = da->sqlvar[i];
    described_types_[i] = static_cast<short>(var.sqltype & ~1);
    std::size_t bytes = static_cast<std::size_t>(var.sqllen) + 2;  // VARCHAR's length word
    buffers_[i].assign(bytes / sizeof(std::int64_t) + 1, 0);
    var.sqldata = reinterpret_cast<ISC_SCHAR*>(buffers_[i].data());
    var.sqlind = &indicators_[i];
    var.sqltype |= 1;  // always pass an indicator, NULL or not
  }
}

std::vector<Column> Sqlda::Columns() {
  std::vector<Column> columns;
  XSQLDA* da = get();
  for (int i = 0; i < da->sqld; ++i) {
    const XSQLVAR& var = da->sqlvar[i];
    columns.push_back({std::string(var.sqlname, static_cast<std::size_t>(var.sqlname_length)),
                       static_cast<short>(var.sqltype & ~1), var.sqlsubtype, var.sqlscale,
                       var.sqllen});
  }
  return columns;
}

Value Sqlda::Read(int index) {
  const XSQLVAR& var = get()->sqlvar[index];
  if (*var.sqlind < 0) return {};
  const char* data = var.sqldata;
  switch (var.sqltype & ~1) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      if (var.sqlscale != 0) return OtherValue{};
      std::int64_t v = 0;
      if ((var.sqltype & ~1) == SQL_SHORT) {
        std::int16_t s;
        std::memcpy(&s, data, sizeof s);
        v = s;
      } else if ((var.sqltype & ~1) == SQL_LONG) {
        std::int32_t l;
        std::memcpy(&l, data, sizeof l);
        v = l;
      } else {
        std::memcpy(&v, data, sizeof v);
      }
      return v;
    }
    case SQL_TEXT:
      return std::string(data, static_cast<std::size_t>(var.sqllen));
    case SQL_VARYING: {
      std::uint16_t length;
      std::memcpy(&length, data, sizeof length);
      return std::string(data + 2, length);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double d;
      std::memcpy(&d, data, sizeof d);
      return d;
    }
    case SQL_FLOAT: {
      float f;
      std::memcpy(&f, data, sizeof f);
      return static_cast<double>(f);
    }
    case SQL_TYPE_DATE:
    case SQL_TIMESTAMP: {
      // A timestamp's first word is its date.
      ISC_DATE days;
      std::memcpy(&days, data, sizeof days);
      return DecodeDate(days);
    }
    default:
      return OtherValue{};
  }
}

void Sqlda::Write(int index, const Value& value) {
  XSQLVAR& var = get()->sqlvar[index];
  auto& buffer = buffers_[index];
  auto fit = [&](std::size_t bytes) {
    if (buffer.size() * sizeof(std::int64_t) < bytes)
      buffer.assign(bytes / sizeof(std::int64_t) + 1, 0);
    var.sqldata = reinterpret_cast<ISC_SCHAR*>(buffer.data());
  };
  // A number in the given type, unscaled.
  auto put = [&](short type, auto number) {
    var.sqltype = static_cast<short>(type | 1);
    var.sqlscale = 0;
    var.sqllen = sizeof number;
    fit(sizeof number);
    std::memcpy(var.sqldata, &number, sizeof number);
  };
  *var.sqlind = 0;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    // In the parameter's own type where it can hold the value: the old
    // servers of dialect 1 know no 64-bit integer parameters there.
    const short described = described_types_[index];
    if (described == SQL_DOUBLE || described == SQL_FLOAT || described == SQL_D_FLOAT)
      put(SQL_DOUBLE, static_cast<double>(*integer));
    else if (described != SQL_INT64 && *integer >= std::numeric_limits<std::int32_t>::min() &&
             *integer <= std::numeric_limits<std::int32_t>::max())
      put(SQL_LONG, static_cast<std::int32_t>(*integer));
    else
      put(SQL_INT64, *integer);
  } else if (const auto* real = std::get_if<double>(&value)) {
    put(SQL_DOUBLE, *real);
  } else if (const std::string* text = value.text()) {
    if (text->size() > 32767) throw DatabaseError("text too long for a parameter");
    // The text keeps the parameter's character set: the connection's.
    const short type = static_cast<short>(var.sqltype & ~1);
    if (type != SQL_TEXT && type != SQL_VARYING) var.sqlsubtype = 0;
    var.sqltype = SQL_TEXT | 1;
    var.sqllen = static_cast<ISC_SHORT>(text->size());
    fit(text->size());
    std::memcpy(var.sqldata, text->data(), text->size());
  } else if (const Date* date = value.date()) {
    // A timestamp at midnight converts to DATE and TIMESTAMP columns alike,
    // in both dialects.
    ISC_TIMESTAMP stamp{EncodeDate(*date), 0};
    var.sqltype = SQL_TIMESTAMP | 1;
    var.sqllen = sizeof stamp;
    fit(sizeof stamp);
    std::memcpy(var.sqldata, &stamp, sizeof stamp);
  } else {
    *var.sqlind = -1;  // NULL, or a value of a type never written
  }
}

std::size_t MessageLength(const XSQLDA* da) {
  std::size_t length = 0;
  const auto align = [&](std::size_t to) { length = (length + to - 1) / to * to; };
  for (int i = 0; i < da->sqld; ++i) {
    const XSQLVAR& var = da->sqlvar[i];
    const auto bytes = static_cast<std::size_t>(static_cast<unsigned short>(var.sqllen));
    switch (var.sqltype & ~1) {
      case SQL_TEXT:
        length += bytes;
        break;
      case SQL_VARYING:
        align(2);
        length += bytes + 2;
        break;
      default:
        // Numbers, dates, blob IDs: at the larger of their size and 8, which
        // no client exceeds.
        align(std::clamp<std::size_t>(bytes, 1, 8));
        length += bytes;
    }
    align(2);
    length += 2;
  }
  return length;
}

void CheckMessageLength(const XSQLDA* da, const char* what) {
  const std::size_t length = MessageLength(da);
  if (length > kMaxMessageLength)
    throw DatabaseError(std::string("not sent: ") + what + " would be a message of " + std::to_string(length) +
                        " bytes, more than the " + std::to_string(kMaxMessageLength) +
                        " an old client library can describe");
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(const ClientLibrary& client, HandleSlot& db, HandleSlot& tr,
                     unsigned short dialect, std::string_view sql)
    : client_(client), tr_(tr), dialect_(dialect) {
  ISC_STATUS_ARRAY status;
  client_.dsql_alloc_statement2(status, ClientHandle(db), ClientHandle(handle_));
  client_.Check(status);
  try {
    // Room for every column and parameter of the store's statements, so that
    // the prepare's own description serves and no describe follows it: old
    // clients pay a round trip for each.
    out_.Reserve(kDescribedAtOnce);
    in_.Reserve(kDescribedAtOnce);
    const std::string text(sql);
    client_.dsql_prepare(status, ClientHandle(tr_), ClientHandle(handle_), 0, text.c_str(),
                         dialect_, out_.get());
    client_.Check(status);
    if (out_.Reserve(out_.get()->sqld)) {
      client_.dsql_describe(status, ClientHandle(handle_), dialect_, out_.get());
      client_.Check(status);
    }
    // Each fetch asks for the row as described: a row too long for the
    // message is refused here, before any fetch.
    CheckMessageLength(out_.get(), "the statement's row");
    // A text without a placeholder has no parameters to describe.
    if (text.find('?') != std::string::npos) {
      client_.dsql_describe_bind(status, ClientHandle(handle_), dialect_, in_.get());
      client_.Check(status);
      if (in_.Reserve(in_.get()->sqld)) {
        client_.dsql_describe_bind(status, ClientHandle(handle_), dialect_, in_.get());
        client_.Check(status);
      }
    }
  } catch (...) {
    Free();  // the destructor does not run for a constructor that throws
    throw;
  }
  columns_ = out_.Columns();
  parameters_ = in_.Columns();
  out_.AllocateBuffers();
  in_.AllocateBuffers();
}

Statement::~Statement() { Free(); }

void Statement::Free() noexcept {
  ISC_STATUS_ARRAY status;
  if (handle_) client_.dsql_free_statement(status, ClientHandle(handle_), DSQL_drop);
  handle_ = 0;
}

void Statement::Execute(const std::vector<Value>& parameters) {
  if (parameters.size() != parameters_.size())
    throw DatabaseError("statement expects " + std::to_string(parameters_.size()) +
                        " parameters, got " + std::to_string(parameters.size()));
  for (std::size_t i = 0; i < parameters.size(); ++i) in_.Write(static_cast<int>(i), parameters[i]);
  CheckMessageLength(in_.get(), "the statement's parameters");
  CloseCursor();
  ISC_STATUS_ARRAY status;
  client_.dsql_execute(status, ClientHandle(tr_), ClientHandle(handle_), dialect_,
                       parameters_.empty() ? nullptr : in_.get());
  client_.Check(status);
  cursor_open_ = !columns_.empty();
  cursor_at_end_ = false;
}

std::optional<std::vector<Value>> Statement::Fetch() {
  if (!cursor_open_ || cursor_at_end_) return std::nullopt;
  ISC_STATUS_ARRAY status;
  const ISC_STATUS result = client_.dsql_fetch(status, ClientHandle(handle_), dialect_, out_.get());
  if (result == 100) {
    // Left open: the next execute closes it, or the drop does, with no
    // request of its own where the statement is not run again.
    cursor_at_end_ = true;
    return std::nullopt;
  }
  client_.Check(status);
  std::vector<Value> row;
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) row.push_back(out_.Read(i));
  return row;
}

void Statement::CloseCursor() noexcept {
  if (!cursor_open_) return;
  ISC_STATUS_ARRAY status;
  client_.dsql_free_statement(status, ClientHandle(handle_), DSQL_close);
  cursor_open_ = false;
}

std::optional<std::vector<Value>> ExecuteImmediate(const ClientLibrary& client, HandleSlot& db,
                                                   HandleSlot& tr, unsigned short dialect,
                                                   std::string_view sql,
                                                   const std::vector<Value>& parameters,
                                                   const std::vector<Column>& row) {
  const auto areas = [](Sqlda& area, std::size_t n, auto describe) {
    area.Reserve(static_cast<int>(std::max<std::size_t>(n, 1)));
    area.get()->sqld = static_cast<ISC_SHORT>(n);
    for (std::size_t i = 0; i < n; ++i) describe(area.get()->sqlvar[i], i);
    area.AllocateBuffers();
  };
  Sqlda in;
  Sqlda out;
  // Texts go in the connection's character set, as bytes.
  areas(in, parameters.size(), [](XSQLVAR& var, std::size_t) { var.sqltype = SQL_TEXT; });
  areas(out, row.size(), [&](XSQLVAR& var, std::size_t i) {
    var.sqltype = row[i].sqltype;
    var.sqllen = row[i].length;
  });
  for (std::size_t i = 0; i < parameters.size(); ++i) in.Write(static_cast<int>(i), parameters[i]);
  CheckMessageLength(in.get(), "the request's parameters");
  CheckMessageLength(out.get(), "the request's row");
  const std::string text(sql);
  ISC_STATUS_ARRAY status;
  const ISC_STATUS result =
      client.dsql_exec_immed2(status, ClientHandle(db), ClientHandle(tr), 0, text.c_str(), dialect,
                              parameters.empty() ? nullptr : in.get(), row.empty() ? nullptr : out.get());
  if (result == 100) return std::nullopt;
  client.Check(status);
  std::vector<Value> values;
  for (std::size_t i = 0; i < row.size(); ++i) values.push_back(out.Read(static_cast<int>(i)));
  return values;
}

std::optional<std::int64_t> WholeNumber(const Value& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  const auto* real = std::get_if<double>(&value);
  if (!real) return std::nullopt;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  const double d = *real;
  if (!(d >= -kExact && d <= kExact) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string WithoutTrailingBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

ISC_DATE EncodeDate(const Date& date) {
  // Days from the civil calendar (proleptic Gregorian), after H. Hinnant.
  const int y = date.year - (date.month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (date.month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + date.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days_since_1970 = static_cast<long>(era) * 146097 + doe - 719468;
  return static_cast<ISC_DATE>(days_since_1970 + 40587);  // 1970-01-01 is day 40587
}

Date DecodeDate(ISC_DATE days) {
  // The civil calendar from a day count, after H. Hinnant.
  const long z = static_cast<long>(days) - 40587 + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

}  // namespace patlink
