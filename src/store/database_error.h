// The one failure family of the patient store: refusals of the server or the
// client library and failed checks of the store itself.
#pragma once

#include <ibase.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace patlink {

class DatabaseError : public std::runtime_error {
 public:
  // sqlcode is the server's SQL code, 0 for the store's own checks; codes
  // are the status codes of the server's status vector, the primary first.
  // trace_message is the message with every text the server quoted in it
  // (values, names, paths) replaced by "***"; the store's own messages
  // quote nothing and serve as both.
  explicit DatabaseError(const std::string& message, long sqlcode = 0,
                         std::vector<long> codes = {}, std::string trace_message = {})
      : std::runtime_error(message),
        sqlcode_(sqlcode),
        codes_(std::move(codes)),
        trace_message_(trace_message.empty() ? message : std::move(trace_message)) {}
  long sqlcode() const { return sqlcode_; }
  const std::vector<long>& codes() const { return codes_; }
  bool HasCode(long code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
  }
  // Another transaction's record stands in the way: a unique index refusing
  // a second record, or another's uncommitted record under "nowait".
  bool IsConflict() const {
    for (long code : {isc_unique_key_violation, isc_no_dup, isc_lock_conflict, isc_deadlock,
                      isc_update_conflict})
      if (HasCode(code)) return true;
    return false;
  }
  // The connection to the server was lost after the request may have
  // reached it: whether the server carried it out is unknown. A request the
  // client could not even send is not one of them.
  bool IsAnswerLost() const {
    if (HasCode(isc_net_write_err)) return false;
    for (long code : {isc_network_error, isc_net_read_err, isc_lost_db_connection, isc_conn_lost,
                      isc_att_shutdown, isc_net_server_shutdown})
      if (HasCode(code)) return true;
    return false;
  }
  // What a trace may say: nothing a caller typed.
  const std::string& TraceMessage() const { return trace_message_; }

 private:
  long sqlcode_;
  std::vector<long> codes_;
  std::string trace_message_;
};

}  // namespace patlink
