// The Firebird/InterBase client library, loaded by name at run time, and the
// few owning wrappers the store needs over its C API.
#pragma once

#include <ibase.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "store/database_error.h"

namespace patlink {

// The home of one client handle (attachment, transaction, statement):
// pointer-sized and zero-initialised, because InterBase's 64-bit client
// writes 8-byte handles where Firebird's clients write 4 bytes; on these
// little-endian machines either reads back whole. Never an isc_*_handle,
// whose size follows the header we compile against, not the client loaded.
using HandleSlot = std::uintptr_t;
static_assert(sizeof(FB_API_HANDLE) <= sizeof(HandleSlot));
static_assert(std::endian::native == std::endian::little);

// The slot as the client library's entry points take it.
inline FB_API_HANDLE* ClientHandle(HandleSlot& slot) {
  return reinterpret_cast<FB_API_HANDLE*>(&slot);
}

// The loaded client library with every entry point the program calls.
class ClientLibrary {
 public:
  // Loads the first of the named libraries that loads. Throws DatabaseError
  // when none does, or when one of its entry points is missing.
  explicit ClientLibrary(const std::vector<std::string>& names = platform::ClientLibraryNames());

  // The full path of the library in use.
  std::string Path() const { return library_->Path(); }

  // Throws DatabaseError with the server's message and SQL code when the
  // status vector reports a failure.
  void Check(const ISC_STATUS* status) const;
  // The messages of a status vector, one line each.
  std::string Interpret(const ISC_STATUS* status) const;

  decltype(&isc_attach_database) attach_database;
  decltype(&isc_database_info) database_info;
  decltype(&isc_detach_database) detach_database;
  decltype(&isc_start_multiple) start_multiple;
  decltype(&isc_commit_transaction) commit_transaction;
  decltype(&isc_rollback_transaction) rollback_transaction;
  decltype(&isc_dsql_alloc_statement2) dsql_alloc_statement2;
  decltype(&isc_dsql_prepare) dsql_prepare;
  decltype(&isc_dsql_describe) dsql_describe;
  decltype(&isc_dsql_describe_bind) dsql_describe_bind;
  decltype(&isc_dsql_execute) dsql_execute;
  decltype(&isc_dsql_fetch) dsql_fetch;
  decltype(&isc_dsql_exec_immed2) dsql_exec_immed2;
  decltype(&isc_dsql_free_statement) dsql_free_statement;
  decltype(&isc_sqlcode) sqlcode;
  ISC_LONG(ISC_EXPORT* interprete)(ISC_SCHAR*, ISC_STATUS**);  // deprecated in the header
  decltype(&isc_vax_integer) vax_integer;

 private:
  std::unique_ptr<platform::SharedLibrary> library_;
};

// A calendar date; stored as a timestamp at midnight.
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Date&) const = default;
};

// A value of a column type the program never reads (blobs, scaled
// numbers...): kept only as "present".
struct OtherValue {
  bool operator==(const OtherValue&) const = default;
};

// One column value as the store handles it: NULL, an integer, a text, a
// date, a floating-point number (such as an ID declared NUMERIC(15,0) in a
// dialect-1 database) or another type.
struct Value : std::variant<std::monostate, std::int64_t, std::string, Date, double, OtherValue> {
  using Alternatives = std::variant<std::monostate, std::int64_t, std::string, Date, double, OtherValue>;
  using Alternatives::Alternatives;

  static Value Integer(std::int64_t v) { return Value(v); }
  static Value Text(std::string v) { return Value(std::move(v)); }
  bool is_null() const { return std::holds_alternative<std::monostate>(*this); }
  // The text or date it holds; nothing when it holds another kind.
  const std::string* text() const { return std::get_if<std::string>(this); }
  const Date* date() const { return std::get_if<Date>(this); }
};

// The value as a whole number: an integer, or a real that is one exactly
// (within the 53 bits a double holds without loss). Nothing otherwise.
std::optional<std::int64_t> WholeNumber(const Value& value);

// A text without its trailing blanks, which carry no meaning on the server.
std::string WithoutTrailingBlanks(std::string_view text);

// The character set of texts read as the bytes stored, whatever the
// column's own: no letter can fail their transliteration.
inline constexpr short kOctets = 1;

// Description of one column of a statement's result or parameters.
struct Column {
  std::string name;
  short sqltype = 0;  // without the nullable bit
  short sqlsubtype = 0;
  short sqlscale = 0;
  short length = 0;  // bytes; characters for the 8-bit connection character set
};

// The longest message, a statement's parameters or its row, that the
// program sends or asks for. Old clients (InterBase 6's, Firebird 2.5's) add
// up a message's length in 16 bits: a longer one is declared short, and the
// server writes past its buffer, which ends every connection to it. So
// every text is sized to what it must hold, and a message that would still
// be longer is refused before anything is sent.
inline constexpr std::size_t kMaxMessageLength = 60000;

// The length of the message an XSQLDA describes, laid out as the client
// lays it out: each value at its alignment, then its 2-byte NULL flag.
std::size_t MessageLength(const XSQLDA* da);

// Throws DatabaseError when the message is longer than kMaxMessageLength;
// `what` says which message, for the trace.
void CheckMessageLength(const XSQLDA* da, const char* what);

// An XSQLDA with its data buffers.
class Sqlda {
 public:
  Sqlda();
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(header_.data()); }
  // Makes room for n variables; true when it had to grow.
  bool Reserve(int n);
  // Gives every variable a buffer sized after its description.
  void AllocateBuffers();
  std::vector<Column> Columns();
  Value Read(int index);
  void Write(int index, const Value& value);

 private:
  std::vector<std::int64_t> header_;  // int64 storage keeps the XSQLDA aligned
  std::vector<short> described_types_;  // as the server described them, without the NULL bit
  std::vector<std::vector<std::int64_t>> buffers_;
  std::vector<short> indicators_;
};

// A prepared statement: owns its handle and its parameter and result areas.
class Statement {
 public:
  Statement(const ClientLibrary& client, HandleSlot& db, HandleSlot& tr,
            unsigned short dialect, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  const std::vector<Column>& Columns() const { return columns_; }
  const std::vector<Column>& Parameters() const { return parameters_; }

  // Runs the statement with the parameter values in order.
  void Execute(const std::vector<Value>& parameters);
  // The next row of the result, or nothing at its end.
  std::optional<std::vector<Value>> Fetch();
  // Closes an open cursor; never throws.
  void CloseCursor() noexcept;

 private:
  static constexpr int kDescribedAtOnce = 32;

  // Frees the handle; never throws.
  void Free() noexcept;

  const ClientLibrary& client_;
  HandleSlot& tr_;
  unsigned short dialect_;
  HandleSlot handle_ = 0;
  Sqlda in_;
  Sqlda out_;
  std::vector<Column> columns_;
  std::vector<Column> parameters_;
  bool cursor_open_ = false;
  bool cursor_at_end_ = false;
};

// Runs a statement that gives at most one row in one request, without a
// statement handle of its own: the parameters as Sqlda::Write sends them, the
// row's columns in the types given (sqltype, sqllen; the server converts).
// Nothing when there is no row.
std::optional<std::vector<Value>> ExecuteImmediate(const ClientLibrary& client, HandleSlot& db,
                                                   HandleSlot& tr, unsigned short dialect,
                                                   std::string_view sql,
                                                   const std::vector<Value>& parameters,
                                                   const std::vector<Column>& row);

// Days since 17 November 1858, the client library's date origin.
ISC_DATE EncodeDate(const Date& date);
Date DecodeDate(ISC_DATE days);

}  // namespace patlink
