#include "input/particulars.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "cmdline/code_page_1250.h"
#include "cmdline/command_line.h"
#include "cmdline/transliteration.h"

namespace patlink {

namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int Digits(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// The identifier rule on code points. Throws RegistrationRefused naming the
// rule that refused it; the messages never hold the identifier.
std::string NormalizeIdentifier(const std::u32string& text) {
  const std::u32string composed = ComposeNfc(text);
  // Anywhere, not only at the ends: "K-1\u00AD001" looks like K-1001 on
  // screen, yet would be a patient of its own.
  if (std::any_of(composed.begin(), composed.end(), IsInvisible))
    throw RegistrationRefused(
        "the patient identifier holds an invisible character (a soft hyphen, zero-width space, "
        "joiner, byte-order mark or direction mark)");
  const auto begin = std::find_if_not(composed.begin(), composed.end(), IsWhiteSpace);
  const auto end = std::find_if_not(composed.rbegin(), std::make_reverse_iterator(begin),
                                    IsWhiteSpace).base();
  // Nothing visible would match whichever record was once stored without an
  // identifier, and open the wrong patient.
  if (begin == end) throw RegistrationRefused("the patient identifier is empty or blank");
  std::string normalized;
  for (auto c = begin; c != end; ++c) {
    // "K 1001" and "K<no-break space>1001" look the same: one identifier.
    const std::optional<char> byte = Win1250Byte(IsWhiteSpace(*c) ? U' ' : *c);
    if (!byte) throw RegistrationRefused("the patient identifier holds a character outside code page 1250");
    normalized += *byte;
  }
  return normalized;
}

bool IsBirthDate(std::string_view utf8) {
  try {
    ParseBirthDate(Utf8ToWin1250(utf8));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

CallerIdentifier ReadIdentifier(std::string_view utf8) {
  const std::optional<std::u32string> text = DecodeUtf8Text(utf8);
  if (!text) throw RegistrationRefused("the patient identifier is not valid UTF-8");
  CallerIdentifier id;
  id.normalized = NormalizeIdentifier(*text);
  try {
    if (std::string as_sent = Utf8ToWin1250(utf8); as_sent != id.normalized) id.as_sent = std::move(as_sent);
  } catch (const EncodingError&) {
    // Composed or not, a text code page 1250 cannot hold was never stored as sent.
  }
  return id;
}

std::optional<std::string> NormalizeStoredIdentifier(std::string_view win1250) {
  std::u32string text;
  for (const char byte : win1250) text += Win1250Char(static_cast<unsigned char>(byte));
  try {
    return NormalizeIdentifier(text);
  } catch (const RegistrationRefused&) {
    return std::nullopt;
  }
}

StoredCharacterSet StoredCharacterSetById(std::int64_t id) {
  switch (id) {
    case 0:   // NONE
    case 1:   // OCTETS
    case 2:   // ASCII
    case 51:  // WIN1250
      return StoredCharacterSet::kCodePage1250;
    case 3:  // UNICODE_FSS
    case 4:  // UTF8
      return StoredCharacterSet::kUtf8;
    default:
      return StoredCharacterSet::kOther;
  }
}

StoredCharacterSet StoredCharacterSetByName(std::string_view name) {
  if (name == "NONE" || name == "OCTETS" || name == "ASCII" || name == "WIN1250") return StoredCharacterSet::kCodePage1250;
  if (name == "UTF8" || name == "UNICODE_FSS") return StoredCharacterSet::kUtf8;
  return StoredCharacterSet::kOther;
}

namespace {

std::optional<std::u32string> DecodeStored(std::string_view bytes, StoredCharacterSet set) {
  const bool ascii =
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (set == StoredCharacterSet::kUtf8) return DecodeUtf8Text(bytes);
  if (set == StoredCharacterSet::kOther && !ascii) return std::nullopt;
  std::u32string text;
  for (const char byte : bytes) text += Win1250Char(static_cast<unsigned char>(byte));
  return text;
}

}  // namespace

std::optional<std::string> NormalizeStoredIdentifier(std::string_view bytes, StoredCharacterSet set) {
  const std::optional<std::u32string> text = DecodeStored(bytes, set);
  if (!text) return std::nullopt;
  try {
    return NormalizeIdentifier(*text);
  } catch (const RegistrationRefused&) {
    return std::nullopt;
  }
}

const ChangedByTheRule& WhatTheIdentifierRuleChanges() {
  static const ChangedByTheRule changed = [] {
    ChangedByTheRule c;
    for (int byte = 0; byte < 256; ++byte) {
      if (byte == ' ') continue;
      const std::string probe = std::string("a") + static_cast<char>(byte) + "a";
      if (NormalizeStoredIdentifier(probe) != probe) c.win1250_bytes += static_cast<char>(byte);
    }
    std::set<char> leads;
    std::set<char> ascii;
    // Every new patient's run pays for this: each character is asked only
    // what is still unknown, and composed only where it could change.
    for (char32_t code = 0x80; code < 0x10000; ++code) {
      if (code >= 0xD800 && code < 0xE000) continue;
      const char lead = static_cast<char>(code < 0x800 ? 0xC0 | (code >> 6) : 0xE0 | (code >> 12));
      bool changes = false;
      if (Decomposes(code)) {
        const std::u32string composed = ComposeNfc(std::u32string(1, code));
        changes = composed != std::u32string(1, code);
        if (changes && composed.size() == 1 && composed[0] < 0x80) ascii.insert(static_cast<char>(composed[0]));
      }
      if (changes || (!leads.count(lead) && (IsWhiteSpace(code) || IsMark(code)))) leads.insert(lead);
    }
    c.utf8_lead_bytes.assign(leads.begin(), leads.end());
    c.ascii_composed_from_others.assign(ascii.begin(), ascii.end());
    return c;
  }();
  return changed;
}

std::string MaskedStoredIdentifier(std::string_view bytes, StoredCharacterSet set) {
  const std::u32string text = DecodeStored(WithoutTrailingBlanks(bytes), set).value_or(U"?");
  std::string masked;
  bool leading = true;
  for (const char32_t c : text) {
    const bool changed = IsInvisible(c) || IsMark(c) || (IsWhiteSpace(c) && (c != U' ' || leading));
    leading = leading && IsWhiteSpace(c);
    char shown[16];
    if (changed && set == StoredCharacterSet::kUtf8) {
      std::snprintf(shown, sizeof shown, "<U+%04X>", static_cast<unsigned>(c));
      masked += shown;
    } else if (changed) {
      std::snprintf(shown, sizeof shown, "<%02X>", static_cast<unsigned char>(Win1250Byte(c).value_or('?')));
      masked += shown;
    } else if (c >= U'0' && c <= U'9') {
      masked += '9';
    } else if (IsLetterOrDigit(c)) {
      masked += 'A';
    } else {
      masked += c < 0x80 ? static_cast<char>(c) : '?';
    }
  }
  return masked;
}

std::optional<StorableName> ReadName(std::string_view utf8) {
  std::optional<std::u32string> text = DecodeUtf8Text(utf8);
  if (!text) return std::nullopt;
  // Dropped before composing: one left between a letter and its accent
  // would keep them apart, and the lone accent would refuse the name.
  std::erase_if(*text, IsInvisible);
  StorableName name;
  bool blank_pending = false;
  const auto append = [&](std::string_view piece) {
    for (const char c : piece) {
      if (c == ' ') {
        blank_pending = !name.win1250.empty();
        continue;
      }
      if (blank_pending) name.win1250 += ' ';
      blank_pending = false;
      name.win1250 += c;
    }
  };
  bool after_letter_or_digit = false;
  for (const char32_t c : ComposeNfc(*text)) {
    if (IsWhiteSpace(c)) {
      append(" ");
    } else if (const std::optional<char> byte = Win1250Byte(c)) {
      append(std::string_view(&*byte, 1));
    } else if (const std::optional<std::string> stand_in = StandIn(c)) {
      append(*stand_in);
      name.transliterated = true;
    } else if (IsMark(c) && after_letter_or_digit) {
      // An accent that composed with nothing code page 1250 holds, after a
      // letter it was stored with: dropped, as CLDR's Latin-ASCII does.
      // Turkish İ lowercased by default casing arrives as i + dot above.
      name.transliterated = true;
      continue;
    } else {
      return std::nullopt;
    }
    after_letter_or_digit = IsLetterOrDigit(c);
  }
  return name;
}

Date ParseBirthDate(std::string_view text) {
  // The message never repeats the text: it is a date of birth.
  const RegistrationRefused refused("date of birth is not a valid DDMMYYYY date");
  if (text.size() < 8) throw refused;
  for (char c : text.substr(0, 8))
    if (c < '0' || c > '9') throw refused;
  const Date date{Digits(text.substr(4, 4)), Digits(text.substr(2, 2)), Digits(text.substr(0, 2))};
  if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > DaysInMonth(date.year, date.month))
    throw refused;
  return date;
}

PatientParticulars ReadParticulars(const std::vector<std::string>& parameters,
                                   const StoreDefinition& store) {
  const auto parameter = [&](std::size_t i) { return i < parameters.size() ? parameters[i] : ""; };
  // "Nowak Anna Maria 01011990 K-5" would look up 01011990: another patient.
  // Moved means a date further on; an unknown date in its place ("00000000",
  // empty) with a fifth parameter is a call of four.
  const auto moved = [&] {
    for (std::size_t i = 3; i < parameters.size(); ++i)
      if (IsBirthDate(parameters[i])) return true;
    return false;
  };
  if (parameters.size() > 4 && !IsBirthDate(parameter(2)) && moved())
    throw RegistrationRefused(
        "more than four parameters and the third is no DDMMYYYY date: the command line moved "
        "(a name with a blank, not quoted); nothing looked up");
  // Fewer than four is how the caller was set up, not what a user typed.
  if (parameters.size() < 4)
    throw RegistrationRefused("the patient identifier is missing: " + std::to_string(parameters.size()) +
                              " of the four parameters arrived; nothing looked up");
  PatientParticulars patient;
  CallerIdentifier id = ReadIdentifier(parameter(3));
  patient.ParamPatientId = std::move(id.normalized);
  if (id.as_sent) {
    // As the store compares it: the server ignores trailing blanks, and
    // patlink-local any trailing characters below 33.
    std::string as_sent = WithoutTrailingBlanks(*id.as_sent);
    if (store.trim_compared_texts)
      while (!as_sent.empty() && static_cast<unsigned char>(as_sent.back()) < 33) as_sent.pop_back();
    if (!as_sent.empty() && as_sent != patient.ParamPatientId) patient.patient_id_as_sent = std::move(as_sent);
  }
  const auto name = [&](std::size_t i, std::string& text, bool& unstorable) {
    if (const auto stored = ReadName(parameter(i))) {
      text = stored->win1250;
      patient.transliterated = patient.transliterated || stored->transliterated;
    } else {
      unstorable = true;
    }
  };
  name(0, patient.ParamLastName, patient.last_name_unstorable);
  name(1, patient.ParamFirstName, patient.first_name_unstorable);
  // A date that is not code page 1250 is no date: left empty, it is refused
  // where a date is needed.
  try {
    patient.ParamBirthDate = Utf8ToWin1250(parameter(2));
  } catch (const EncodingError&) {
  }
  return patient;
}

}  // namespace patlink
