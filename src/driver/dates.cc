// Message dates: the 19-character date text, DOS/Squish stamps and day counting.
#include "driver/dates.h"

#include <algorithm>
#include <cstdio>

#include "driver/text.h"

namespace quendal {

namespace {

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Day counting stops here; the result must fit a signed 16-bit day count.
constexpr unsigned kMaxDays = 32767;

// What separates the words of a date text: blank, tab and the line ends.
bool isSpaceTabOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The decimal digits at pos, moving pos past them; capped so that no text can overflow.
int takeDigits(std::string_view word, size_t& pos) {
  int value = 0;
  for (; pos < word.size() && isDigit(word[pos]); ++pos) {
    value = std::min(value * 10 + (word[pos] - '0'), 99999);
  }
  return value;
}

// Years since 1980 of a year number as dates write it.
int yearsSince1980(int number) {
  if (number >= 1980) return number - 1980;
  if (number < 80) return number + 20;  // 00-79: 2000-2079
  // 80-99 are 1980-1999; 100-199 are written by programs that print the year minus 1900.
  if (number < 200) return number - 80;
  return 0;  // a full year before 1980: the earliest date a stamp can hold
}

void readNumberWord(std::string_view word, DateParts& parts, bool& haveDay) {
  size_t pos = 0;
  const int number = takeDigits(word, pos);
  if (pos < word.size() && word[pos] == ':') {
    parts.hours = number;
    ++pos;
    parts.minutes = takeDigits(word, pos);
    int seconds = 0;
    if (pos < word.size() && word[pos] == ':') {
      ++pos;
      seconds = takeDigits(word, pos);
    }
    parts.halfSeconds = seconds / 2;
  } else if (!haveDay && number <= 31) {
    parts.day = number;
    haveDay = true;
  } else {
    parts.years = yearsSince1980(number);
  }
}

void appendTwoDigits(std::string& out, int value) {
  value = (value % 100 + 100) % 100;
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// Fields wider than their bits are capped rather than let spill into their neighbours.
uint32_t field(int value, int bits) {
  return static_cast<uint32_t>(std::clamp(value, 0, (1 << bits) - 1));
}

int daysInMonth(int month, int years) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return years % 4 == 0 ? 29 : 28;
    default:
      return 31;
  }
}

// Date and time of day as numbers that compare in calendar order.
int dateKey(const DateParts& p) { return (p.years * 16 + p.month) * 32 + p.day; }
int timeKey(const DateParts& p) { return (p.hours * 64 + p.minutes) * 32 + p.halfSeconds; }

}  // namespace

DateParts readDateText(std::string_view text) {
  DateParts parts;
  bool haveDay = false;
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  size_t pos = 0;
  while (pos < text.size()) {
    if (isSpaceTabOrLineEnd(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !isSpaceTabOrLineEnd(text[end])) ++end;
    const std::string_view word = text.substr(pos, end - pos);
    if (isDigit(word[0])) {
      readNumberWord(word, parts, haveDay);
    } else {
      // Month names are compared over three letters; other words (weekdays) are skipped.
      for (int m = 0; m < 12; ++m) {
        if (isEqualNoCasePrefix(word, kMonthNames[m], 3)) parts.month = m + 1;
      }
    }
    pos = end;
  }
  return parts;
}

std::string formatDateText(const DateParts& parts) {
  std::string out;
  out.reserve(19);
  appendTwoDigits(out, parts.day);
  out += ' ';
  // A text without a month keeps a visible mark; it is reported as not valid anyway.
  out += parts.month >= 1 && parts.month <= 12 ? kMonthNames[parts.month - 1] : "???";
  out += ' ';
  appendTwoDigits(out, parts.years + 80);
  out += "  ";
  appendTwoDigits(out, parts.hours);
  out += ':';
  appendTwoDigits(out, parts.minutes);
  out += ':';
  appendTwoDigits(out, parts.halfSeconds * 2);
  return out;
}

bool normaliseDateText(std::string_view text, std::string& out) {
  const DateParts p = readDateText(text);
  out = formatDateText(p);
  return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31 && p.hours >= 0 &&
         p.hours <= 23 && p.minutes >= 0 && p.minutes <= 59 && p.halfSeconds >= 0 &&
         p.halfSeconds <= 30;
}

std::string clockText(const platform::LocalTime& t) {
  const char* weekday = t.weekday >= 0 && t.weekday <= 6 ? kWeekdayNames[t.weekday] : "???";
  const char* month = t.month >= 1 && t.month <= 12 ? kMonthNames[t.month - 1] : "???";
  char text[96];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", weekday, month, t.day, t.hour,
                t.minute, t.second, t.year);
  return text;
}

std::string currentDateText() {
  std::string out;
  normaliseDateText(clockText(platform::localNow()), out);
  return out;
}

uint32_t stampFromParts(const DateParts& parts) {
  const uint32_t date =
      field(parts.day, 5) | field(parts.month, 4) << 5 | field(parts.years, 7) << 9;
  const uint32_t time =
      field(parts.halfSeconds, 5) | field(parts.minutes, 6) << 5 | field(parts.hours, 5) << 11;
  return date | time << 16;
}

uint32_t stampFromDateText(std::string_view text) { return stampFromParts(readDateText(text)); }

DateParts partsFromStamp(uint32_t stamp) {
  DateParts p;
  p.day = static_cast<int>(stamp & 0x1F);
  p.month = static_cast<int>(stamp >> 5 & 0x0F);
  p.years = static_cast<int>(stamp >> 9 & 0x7F);
  p.halfSeconds = static_cast<int>(stamp >> 16 & 0x1F);
  p.minutes = static_cast<int>(stamp >> 21 & 0x3F);
  p.hours = static_cast<int>(stamp >> 27 & 0x1F);
  return p;
}

unsigned daysBetweenStamps(uint32_t earlier, uint32_t later) {
  const DateParts from = partsFromStamp(earlier);
  const DateParts to = partsFromStamp(later);
  DateParts d = from;
  unsigned days = 0;
  // One day at a time, so that stamps holding impossible dates still give a bounded answer.
  while (dateKey(d) < dateKey(to) && days < kMaxDays) {
    if (++d.day > daysInMonth(d.month, d.years)) {
      d.day = 1;
      if (++d.month > 12) {
        d.month = 1;
        ++d.years;
      }
    }
    ++days;
  }
  if (days > 0 && timeKey(to) < timeKey(from)) --days;
  return days;
}

}  // namespace quendal
