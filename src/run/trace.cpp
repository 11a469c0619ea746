#include "run/trace.h"

#include "store/database_error.h"

namespace patlink {

std::string DescribeFailure(const std::exception& failure) {
  const auto* database = dynamic_cast<const DatabaseError*>(&failure);
  // One line: the server's messages come as several.
  std::string text;
  for (char c : database ? database->TraceMessage() : std::string(failure.what())) {
    if (c == '\n')
      text += "; ";
    else
      text += c;
  }
  if (database && database->sqlcode() != 0) {
    // The codes tell support what the hidden names would have.
    text += " (SQL code " + std::to_string(database->sqlcode());
    for (std::size_t i = 0; i < database->codes().size(); ++i)
      text += (i ? ", " : "; status ") + std::to_string(database->codes()[i]);
    text += ")";
  }
  return text;
}

// Enough to see a caller's quoting mistake, without names or dates of birth.
std::string DescribeParameters(const std::vector<std::string>& parameters) {
  std::string text = "parameters: " + std::to_string(parameters.size()) + " (lengths";
  for (std::size_t i = 0; i < parameters.size(); ++i)
    text += (i ? ", " : " ") + std::to_string(parameters[i].size());
  return text + ")";
}

}  // namespace patlink
