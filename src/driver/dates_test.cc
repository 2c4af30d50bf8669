// Tests of the message date text, the clock text, DOS stamps and day counting.
#include "driver/dates.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal {
namespace {

// Each row pairs a date text with the parts readDateText should give, years counted from 1980.
// Two-digit years below 80 fall in the 2000s ("02" gives 22, "79" gives 99), and 80 or above fall
// in the 1900s ("99" gives 19). Three digits count from 1900 ("102" gives 22), and years before
// 1980 come out as 0. Seconds are halved, so 06 and 07 both give 3. An unknown month word leaves
// month 0, and empty text leaves every part 0.
TEST(DatesTest, ReadDateTextAcceptsBothForms) {
  static const struct {
    const char* text;
    int day, month, years, hours, minutes, halfSeconds;
  } kCases[] = {
      {"03 Mar 02  09:05:06", 3, 3, 22, 9, 5, 3},
      {"03 Mar 02  09:05:07", 3, 3, 22, 9, 5, 3},  // seconds are halved
      {"Sun Mar  3 09:05:07 2002", 3, 3, 22, 9, 5, 3},
      {"31 Dec 99  23:59:59", 31, 12, 19, 23, 59, 29},
      {"01 jan 00  00:00:00", 1, 1, 20, 0, 0, 0},
      {"01 JAN 80  00:00:00", 1, 1, 0, 0, 0, 0},
      {"15 Jun 79  12:00:00", 15, 6, 99, 12, 0, 0},
      {"15 June 2002  12:00", 15, 6, 22, 12, 0, 0},  // no seconds
      {"03 Mar 102  09:05:06", 3, 3, 22, 9, 5, 3},   // the year minus 1900
      {"01 Jan 1975  00:00:00", 1, 1, 0, 0, 0, 0},   // before the first stamp year
      {"03 Foo 02  09:05:06", 3, 0, 22, 9, 5, 3},
      {"", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const DateParts p = readDateText(c.text);
    EXPECT_EQ(c.day, p.day);
    EXPECT_EQ(c.month, p.month);
    EXPECT_EQ(c.years, p.years);
    EXPECT_EQ(c.hours, p.hours);
    EXPECT_EQ(c.minutes, p.minutes);
    EXPECT_EQ(c.halfSeconds, p.halfSeconds);
  }
}

// The first number that can be a day is the day, and the next is the year, wherever the month word
// sits. In "45 Mar 3", 45 cannot be a day, so it becomes the year 2045 (65) and 3 becomes the day.
// "00 Mar 05" still takes 00 as the day.
TEST(DatesTest, FirstSmallNumberIsTheDayAndTheNextTheYear) {
  static const struct {
    const char* text;
    int day, years;
  } kCases[] = {
      {"03 Mar 02", 3, 22},  {"03 Mar 99", 3, 19}, {"03 Mar 2002", 3, 22},
      {"Mar 2002 3", 3, 22}, {"00 Mar 05", 0, 25}, {"45 Mar 3", 3, 65},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const DateParts p = readDateText(c.text);
    EXPECT_EQ(c.day, p.day);
    EXPECT_EQ(c.years, p.years);
  }
}

TEST(DatesTest, FormatWritesNineteenCharactersWithEvenSeconds) {
  DateParts p;
  p.day = 3;
  p.month = 3;
  p.years = 22;
  p.hours = 9;
  p.minutes = 5;
  p.halfSeconds = 3;
  EXPECT_EQ("03 Mar 02  09:05:06", formatDateText(p));
  p.years = 19;
  EXPECT_EQ("03 Mar 99  09:05:06", formatDateText(p));
  p.years = 20;
  p.month = 12;
  p.day = 31;
  EXPECT_EQ("31 Dec 00  09:05:06", formatDateText(p));
  p.month = 0;
  EXPECT_EQ("31 ??? 00  09:05:06", formatDateText(p));
}

TEST(DatesTest, NormaliseChecksTheRangeOfEveryPart) {
  static const struct {
    const char* text;
    bool valid;
    const char* normalised;
  } kCases[] = {
      {"03 Mar 02  09:05:07", true, "03 Mar 02  09:05:06"},
      {"Sun Mar  3 09:05:07 2002", true, "03 Mar 02  09:05:06"},
      {"3 mar 2002 9:5:7", true, "03 Mar 02  09:05:06"},
      {"31 Dec 99  23:59:61", true, "31 Dec 99  23:59:60"},
      {"03 Foo 02  09:05:06", false, "03 ??? 02  09:05:06"},
      {"00 Mar 02  09:05:06", false, "00 Mar 02  09:05:06"},
      {"03 Mar 02  24:00:00", false, "03 Mar 02  24:00:00"},
      {"03 Mar 02  23:60:00", false, "03 Mar 02  23:60:00"},
      {"03 Mar 02  23:59:62", false, "03 Mar 02  23:59:62"},
      {"", false, "00 ??? 80  00:00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The seed text shows that out is replaced, not appended to or kept.
    std::string out = "previous";
    EXPECT_EQ(c.valid, normaliseDateText(c.text, out));
    EXPECT_EQ(c.normalised, out);
  }
}

// Weekday 0 writes "Sun", and a one-digit day is padded with a blank. Reading the clock text back
// gives the same stamp as the message form, because 07 and 06 seconds halve alike.
TEST(DatesTest, ClockTextReadsLikeTheMessageDateText) {
  platform::LocalTime t;
  t.year = 2002;
  t.month = 3;
  t.day = 3;
  t.hour = 9;
  t.minute = 5;
  t.second = 7;
  t.weekday = 0;
  EXPECT_EQ("Sun Mar  3 09:05:07 2002", clockText(t));

  const DateParts fromClock = readDateText(clockText(t));
  const DateParts fromMessage = readDateText("03 Mar 02  09:05:07");
  EXPECT_EQ(stampFromParts(fromMessage), stampFromParts(fromClock));

  t.day = 28;
  t.weekday = 4;
  t.month = 2;
  EXPECT_EQ("Thu Feb 28 09:05:07 2002", clockText(t));
}

// The clock is read before and after, so the test still passes if the date changes between the
// calls.
TEST(DatesTest, CurrentDateTextIsTodayInMessageForm) {
  const platform::LocalTime before = platform::localNow();
  const std::string text = currentDateText();
  const platform::LocalTime after = platform::localNow();
  ASSERT_EQ(19u, text.size());
  std::string normalised;
  EXPECT_TRUE(normaliseDateText(text, normalised));
  EXPECT_EQ(text, normalised);
  // The last seconds digit is even because the text is written from half-seconds.
  EXPECT_EQ(0, (text[18] - '0') % 2);
  const DateParts p = readDateText(text);
  EXPECT_TRUE(p.day == before.day || p.day == after.day);
  EXPECT_TRUE(p.month == before.month || p.month == after.month);
  EXPECT_TRUE(p.years == before.year - 1980 || p.years == after.year - 1980);
}

// The date word holds the day in bits 0 to 4, the month in bits 5 to 8 and the years from bit 9.
// The time word holds half-seconds in bits 0 to 4, minutes in bits 5 to 10 and hours from bit 11.
TEST(DatesTest, StampPacksDateLowAndTimeHigh) {
  // 3 Mar 2002: 3 | 3 << 5 | 22 << 9 = 0x2C63; 09:05:06: 3 | 5 << 5 | 9 << 11 = 0x48A3.
  EXPECT_EQ(0x48A32C63u, stampFromDateText("03 Mar 02  09:05:06"));
  // The clock form of the same moment packs to the same stamp.
  EXPECT_EQ(0x48A32C63u, stampFromDateText("Sun Mar  3 09:05:07 2002"));
  // 31 Dec 2107 23:59:58 is the last stamp.
  EXPECT_EQ(0xBF7DFF9Fu, stampFromDateText("31 Dec 2107  23:59:58"));
  // 1 Jan 1980 00:00:00.
  EXPECT_EQ(0x00000021u, stampFromDateText("01 Jan 80  00:00:00"));
}

// Each field saturates at its bit width rather than spilling into its neighbour. Year 2200 (220
// years) becomes 127, hour 99 becomes 31, minute 99 becomes 63, and second 99 (49 half-seconds)
// becomes 31.
TEST(DatesTest, StampCapsFieldsThatDoNotFit) {
  const DateParts p = partsFromStamp(stampFromDateText("03 Mar 2200  99:99:99"));
  EXPECT_EQ(3, p.day);
  EXPECT_EQ(3, p.month);
  EXPECT_EQ(127, p.years);
  EXPECT_EQ(31, p.hours);
  EXPECT_EQ(63, p.minutes);
  EXPECT_EQ(31, p.halfSeconds);
}

// Round trips cover an ordinary date, the 2000 leap day, and the first and last stamps.
TEST(DatesTest, PartsFromStampInvertsStampFromParts) {
  for (const char* text : {"03 Mar 02  09:05:06", "29 Feb 00  23:59:58", "01 Jan 80  00:00:00",
                           "31 Dec 2107  23:59:58"}) {
    SCOPED_TRACE(text);
    std::string again;
    EXPECT_TRUE(normaliseDateText(text, again));
    EXPECT_EQ(again, formatDateText(partsFromStamp(stampFromDateText(text))));
  }
}

// Only full 24-hour spans count. From 23:00 on 28 Feb 2000 to 22:00 on 1 Mar is one day, because
// 29 Feb makes the gap 47 hours. A later stamp before the earlier one gives 0, and the 1980 to
// 2107 span is capped at 32767.
TEST(DatesTest, DaysBetweenCountsWholeDays) {
  static const struct {
    const char* earlier;
    const char* later;
    unsigned days;
  } kCases[] = {
      {"28 Feb 00  23:00:00", "01 Mar 00  22:00:00", 1},  // leap year, later time of day earlier
      {"28 Feb 00  22:00:00", "01 Mar 00  23:00:00", 2},
      {"28 Feb 01  23:00:00", "01 Mar 01  22:00:00", 0},
      {"28 Feb 01  10:00:00", "01 Mar 01  10:00:00", 1},
      {"28 Feb 04  10:00:00", "01 Mar 04  10:00:00", 2},
      {"03 Mar 02  23:59:58", "03 Mar 02  00:00:00", 0},  // same day, whatever the times
      {"03 Mar 02  00:00:00", "03 Mar 02  23:59:58", 0},
      {"04 Mar 02  00:00:00", "03 Mar 02  00:00:00", 0},  // later before earlier
      {"01 Jan 03  00:00:00", "31 Dec 02  00:00:00", 0},
      {"31 Jan 02  12:00:00", "01 Feb 02  12:00:00", 1},
      {"30 Apr 02  12:00:00", "01 May 02  12:00:00", 1},
      {"30 Nov 02  12:00:00", "01 Dec 02  12:00:00", 1},
      {"31 Dec 99  12:00:00", "01 Jan 00  12:00:00", 1},
      {"01 Jan 00  00:00:00", "01 Jan 01  00:00:00", 366},
      {"01 Jan 01  00:00:00", "01 Jan 02  00:00:00", 365},
      {"01 Jan 02  10:30:00", "02 Jan 02  10:29:58", 0},  // minutes decide
      {"01 Jan 02  10:30:02", "02 Jan 02  10:30:00", 0},  // seconds decide
      {"01 Jan 02  10:30:00", "02 Jan 02  10:30:00", 1},
      {"01 Jan 02  10:30:00", "02 Jan 02  11:00:00", 1},
      {"01 Jan 80  00:00:00", "31 Dec 2107  23:59:58", 32767},  // capped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.earlier) + " -> " + c.later);
    EXPECT_EQ(c.days, daysBetweenStamps(stampFromDateText(c.earlier), stampFromDateText(c.later)));
  }
}

}  // namespace
}  // namespace quendal
