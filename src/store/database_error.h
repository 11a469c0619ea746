// The one failure family of the patient store: refusals of the server or the
// client library and failed checks of the store itself.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace patlink {

class DatabaseError : public std::runtime_error {
 public:
  // sqlcode is the server's SQL code, 0 for the store's own checks; codes
  // are the status codes of the server's status vector, the primary first.
  explicit DatabaseError(const std::string& message, long sqlcode = 0,
                         std::vector<long> codes = {})
      : std::runtime_error(message), sqlcode_(sqlcode), codes_(std::move(codes)) {}
  long sqlcode() const { return sqlcode_; }
  bool HasCode(long code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
  }

 private:
  long sqlcode_;
  std::vector<long> codes_;
};

}  // namespace patlink
