// Message dates: the 19-character date text, DOS/Squish stamps and day counting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quendal {

// Result of reading a date text. month is 0 when no month word was found.
struct DateParts {
  int halfSeconds = 0, minutes = 0, hours = 0, day = 0, month = 0, years = 0;  // years since 1980
};

// Reads "DD Mon YY  HH:MM:SS" or the clock form "Sun Mar  3 09:05:07 2002".
DateParts readDateText(std::string_view text);

// Writes the 19-character date text of parts into out.
std::string formatDateText(const DateParts& parts);

// readDateText, then formatDateText into out; returns whether the parts form a valid date.
bool normaliseDateText(std::string_view text, std::string& out);

// The platform clock text of a local time: "Sun Mar  3 09:05:07 2002".
std::string clockText(const platform::LocalTime& t);

// The current local time as a 19-character date text (even seconds).
std::string currentDateText();

// DOS date in the low word, DOS time in the high word.
uint32_t stampFromParts(const DateParts& parts);
uint32_t stampFromDateText(std::string_view text);
DateParts partsFromStamp(uint32_t stamp);

// Whole days from earlier to later, 0 ... 32767.
unsigned daysBetweenStamps(uint32_t earlier, uint32_t later);

}  // namespace quendal
