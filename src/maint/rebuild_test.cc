// Purge (which bases are rewritten and which messages stay, byte for byte), UnToss (file names,
// directories and text) and the retoss of the BadArea.
#include "maint/rebuild.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/dates.h"
#include "export/scanbase.h"
#include "maint/maintenance.h"
#include "squish/squish_test_support.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::buildSquishBase;
using testing::checkSquishBase;
using testing::readFileBytes;
using testing::SquishBaseCheck;
using testing::SquishFixture;
using testing::squishTestMessage;
using testing::SquishTestMessage;
using testing::writeFileBytes;

// The Squish stamp of the local time days ago.
uint32_t stampDaysAgo(int days) {
  // Steps back whole days of 86400 seconds from the current time, then breaks the result into
  // local-time parts for the Squish stamp.
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  const std::tm tm = *std::localtime(&t);  // one thread: the shared result is safe
  DateParts p;
  // The stamp counts years from 1980 while tm_year counts from 1900, so for example tm_year 124
  // gives years 44.
  p.years = tm.tm_year + 1900 - 1980;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hours = tm.tm_hour;
  p.minutes = tm.tm_min;
  // Seconds are kept in two-second steps, so 59 becomes 29 and an odd second is lost.
  p.halfSeconds = tm.tm_sec / 2;
  return stampFromParts(p);
}

// A message that arrived days ago (the subject names its age).
SquishTestMessage aged(int days, const std::string& name = "Nick") {
  // The subject and text carry the age, so subjects() can show which messages a purge kept.
  SquishTestMessage m = squishTestMessage(name, "All", "Age " + std::to_string(days),
                                          "Text " + std::to_string(days));
  // Arrival and written date are set alike, so the result does not depend on which of the two the
  // purge decision reads.
  m.dateArrived = stampDaysAgo(days);
  m.dateWritten = m.dateArrived;
  return m;
}

// Subjects in the order checkSquishBase lists the messages; the tests compare them as an ordered
// vector, so the order of kept messages is checked too.
std::vector<std::string> subjects(const SquishBaseCheck& check) {
  std::vector<std::string> result;
  for (const SquishTestMessage& m : check.messages) result.push_back(m.subject);
  return result;
}

class RebuildTest : public testing::SquishRunTest {
 protected:
  // Tests that loop call SetUp again for each case, so every setting below is applied again before
  // each case.
  void SetUp() override {
    SquishRunTest::SetUp();
    installMaintenance(run());
    // The purge note "purgenote.$$$" is written in WorkDir, so the tests look for it in the
    // fixture directory; the directory paths end in a slash.
    run().settings.WorkDir = dir_.string() + "/";
    run().settings.WorkOutbound = path("out") + "/";
    run().settings.outboundStaging = path("outbound.sq") + "/";
    fs::create_directories(path("out"));
    fs::create_directories(path("outbound.sq"));
    run().version = "9.9";
    logAt(6);
  }
  void configure(int days) {
    // The ECHO area gets days as its -$d purge days; BadArea and DupeArea are needed by the retoss
    // tests.
    areas("EchoArea ECHO " + path("echo") + " 2:5020/1 -$d" + std::to_string(days) +
          "\r\nBadArea BAD " + path("bad") + "\r\nDupeArea DUPES " + path("dupes") + "\r\n");
  }
  void purge() {
    // The command mask is set before the scan so the Purge run is the one in force while scanAreas
    // walks the areas.
    run().commandMask = kCmdPurge;
    scanAreas(run(), "", ScanMode::kPurge);
  }
  bool exists(const std::string& name) const { return fs::exists(path(name)); }
};

// A fresh base is only its 256-byte header with an empty index; it must stay as it is, with no
// temporary data file and no "Purge ECHO" line.
TEST_F(RebuildTest, AnEmptyBaseIsNotRewritten) {
  configure(30);
  buildSquishBase(path("echo"), SquishFixture{});
  ASSERT_EQ(256u, fs::file_size(path("echo.sqd")));
  purge();
  EXPECT_EQ(256u, fs::file_size(path("echo.sqd")));
  EXPECT_EQ(0u, fs::file_size(path("echo.sqi")));
  EXPECT_FALSE(exists("echo._qd"));
  EXPECT_EQ(std::string::npos, console().find("Purge ECHO"));
}

// Messages of 29 days stay and those of 30 go, whichever way the decision is taken.
TEST_F(RebuildTest, PurgeDaysKeepTwentyNineDropThirty) {
  // PurgeAnalyse modes 0, 1 and 2 must all give the same kept set.
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    SetUp();
    configure(30);
    run().settings.PurgeAnalyse = static_cast<uint16_t>(mode);
    SquishFixture f;
    // Ages 31 and 30 go because a message stays only when it arrived less than 30 days before now;
    // 29 and 0 stay in their order.
    f.messages = {aged(31), aged(29), aged(30), aged(0)};
    buildSquishBase(path("echo"), f);
    purge();
    const SquishBaseCheck check = checkSquishBase(path("echo"));
    EXPECT_TRUE(check.valid());
    EXPECT_EQ((std::vector<std::string>{"Age 29", "Age 0"}), subjects(check));
    // "4 -> 2" is the message count before and after the rewrite.
    EXPECT_NE(std::string::npos, console().find("Purge ECHO: 4 -> 2 ("));
    // After a completed switch neither "._qd" nor "._qi" is left next to the base.
    EXPECT_FALSE(exists("echo._qd"));
    EXPECT_FALSE(exists("echo._qi"));
  }
}

// Plain Purge with purge days rewrites a base whose messages are all young; it says nothing then.
TEST_F(RebuildTest, PlainPurgeRewritesSilentlyWhenNothingIsOld) {
  configure(30);
  SquishFixture f;
  f.messages = {aged(1), aged(2)};
  // A free frame between the two messages and 40 bytes of slack after the first give the rewrite
  // space to win back.
  f.layout = {SquishFixture::messageFrame(0), SquishFixture::freeFrame(0),
              SquishFixture::messageFrame(1)};
  f.messages[0].slack = 40;
  buildSquishBase(path("echo"), f);
  const auto before = fs::file_size(path("echo.sqd"));
  purge();
  // A smaller data file shows that the base was rewritten although no message was old.
  EXPECT_LT(fs::file_size(path("echo.sqd")), before);
  EXPECT_EQ(2u, checkSquishBase(path("echo")).messageCount);
  EXPECT_TRUE(checkSquishBase(path("echo")).freeFrames.empty());
  // The space of the free frame and of the slack came back, so the purge is reported.
  EXPECT_NE(std::string::npos, console().find("Purge ECHO: 2 -> 2 ("));
}

// PurgeProcents 50 rewrites a base of 100 messages only when half of it can go (old messages and
// free frames together).
TEST_F(RebuildTest, PurgeProcentsNeedsTheShareOfRemovable) {
  // With 5 free frames of 100 messages, 40 old messages make 45 removable, under the 50 percent
  // asked; 45 old make exactly 50 and 50 old make 55, so those two are rewritten.
  struct Case {
    int old;
    bool rewritten;
  } const kCases[] = {{40, false}, {45, true}, {50, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.old);
    SetUp();
    configure(30);
    run().settings.PurgeAnalyse = 3;
    run().settings.PurgeProcents = 50;
    SquishFixture f;
    // The first c.old messages are 40 days old, past the 30 purge days; the rest are 1 day old.
    for (int i = 0; i < 100; ++i) f.messages.push_back(aged(i < c.old ? 40 : 1));
    // The five free frames of 16 bytes come before all message frames in the data file.
    for (int i = 0; i < 5; ++i) f.layout.push_back(SquishFixture::freeFrame(16));
    for (int i = 0; i < 100; ++i) f.layout.push_back(SquishFixture::messageFrame(i));
    buildSquishBase(path("echo"), f);
    purge();
    const SquishBaseCheck check = checkSquishBase(path("echo"));
    EXPECT_TRUE(check.valid());
    // When rewritten only the young messages remain and no free frame; otherwise the base is
    // untouched.
    EXPECT_EQ(c.rewritten ? 100u - c.old : 100u, check.messageCount);
    EXPECT_EQ(c.rewritten ? 0u : 5u, check.freeFrames.size());
  }
}

// A damaged free chain that loops back on itself: each free frame is counted once, and the
// rewritten base has no free chain at all.
TEST_F(RebuildTest, PurgeProcentsCountsALoopingFreeChainOnce) {
  // No purge days, so only free frames count as removable; PurgeProcents 100 asks for the whole
  // base.
  configure(0);
  run().settings.PurgeAnalyse = 3;
  run().settings.PurgeProcents = 100;
  SquishFixture f;
  f.messages = {aged(1), aged(2)};
  f.layout = {SquishFixture::freeFrame(16), SquishFixture::messageFrame(0),
              SquishFixture::freeFrame(16), SquishFixture::messageFrame(1)};
  const testing::SquishBuilt built = buildSquishBase(path("echo"), f);
  ASSERT_EQ(2u, built.freeFrames.size());
  std::string data = readFileBytes(path("echo.sqd"));
  const uint32_t back = built.freeFrames[0];
  // Overwrites the 32-bit little-endian link at offset 4 of the second free frame's header with
  // the offset of the first, so the free chain leads back to its start.
  for (int i = 0; i < 4; ++i) data[built.freeFrames[1] + 4 + i] = static_cast<char>(back >> (8 * i));
  writeFileBytes(path("echo.sqd"), data);
  // The purge must end although the chain never reaches its end, and the rewrite drops the chain
  // altogether.
  purge();
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid());
  EXPECT_EQ(2u, check.messageCount);
  EXPECT_TRUE(check.freeFrames.empty());
}

// Both messages are older than the 10 purge days, so nothing is kept.
TEST_F(RebuildTest, KeepingNothingDeletesTheBase) {
  configure(10);
  SquishFixture f;
  f.messages = {aged(20), aged(11)};
  buildSquishBase(path("echo"), f);
  // Filler bytes: the .sql must be deleted with the base while the .sqp must come through
  // unchanged.
  writeFileBytes(path("echo.sql"), std::string(8, '\x01'));
  writeFileBytes(path("echo.sqp"), std::string(12, '\x02'));
  purge();
  for (const char* name : {"echo.sqd", "echo.sqi", "echo.sql", "echo._qd", "echo._qi"})
    EXPECT_FALSE(exists(name)) << name;
  // The duplicate ring stays: copies of the dropped messages are still known.
  EXPECT_EQ(std::string(12, '\x02'), readFileBytes(path("echo.sqp")));
  // The note for dropping the base is removed once the files are gone.
  EXPECT_FALSE(exists("purgenote.$$$"));
}

// A base another program wrote: a longer header, larger frame headers, frames out of order,
// free frames, slack, and unique ids in the last reply slot. The kept messages are the same bytes.
TEST_F(RebuildTest, KeptMessagesStayByteForByte) {
  configure(30);
  SquishFixture f;
  // A header of 300 bytes, 36-byte frame headers, a high-water mark and base text that must
  // survive the rewrite as they are.
  f.headerLength = 300;
  f.frameHeaderSize = 36;
  f.highWater = 3;
  f.baseText = "made elsewhere";
  for (int i = 0; i < 6; ++i) {
    // Even-numbered messages are 3 days old and kept, odd ones 45 days old and dropped.
    SquishTestMessage m = aged(i % 2 == 0 ? 3 : 45);
    // Attribute bits the rewrite must copy unchanged; the first message carries one bit more than
    // the others.
    m.attr = 0x20000 | 0x0100 | (i == 0 ? 0x10000u : 0u);
    // Unique ids 10, 13, 16 and so on, with gaps, so a renumbering would show.
    m.umsgid = 10 + 3 * static_cast<uint32_t>(i);
    // The last of the ten reply slots holds the message's own unique id.
    m.replies = {7, 0, 0, 0, 0, 0, 0, 0, 0, m.umsgid};
    m.replyTo = 4;
    m.control = testing::controlBlock({"MSGID: 2:5020/1 " + std::to_string(i), "X-ODD: yes"});
    // Slack of 0 to 25 bytes in steps of 5 after each message.
    m.slack = static_cast<uint32_t>(i * 5);
    f.messages.push_back(m);
  }
  // The message frames are out of number order and two free frames lie among them.
  f.layout = {SquishFixture::messageFrame(3), SquishFixture::freeFrame(50),
              SquishFixture::messageFrame(0), SquishFixture::messageFrame(5),
              SquishFixture::messageFrame(1), SquishFixture::freeFrame(8),
              SquishFixture::messageFrame(4), SquishFixture::messageFrame(2)};
  // The base's next unique id, which the rewrite must keep.
  f.uid = 99;
  buildSquishBase(path("echo"), f);
  writeFileBytes(path("echo.sqp"), std::string(16, '\x05'));
  const SquishBaseCheck before = checkSquishBase(path("echo"));
  ASSERT_TRUE(before.valid());
  // Bytes 256 to 299, the part of the 300-byte header after the first 256 bytes, compared after
  // the purge.
  const std::string headerTail = readFileBytes(path("echo.sqd")).substr(256, 44);

  run().settings.PurgeAnalyse = 2;
  purge();
  const SquishBaseCheck after = checkSquishBase(path("echo"));
  ASSERT_TRUE(after.valid()) << after.problems.front();
  ASSERT_EQ(3u, after.messageCount);
  for (size_t k = 0; k < 3; ++k) {
    // The kept messages are numbers 0, 2 and 4 of the old base, now 0, 1 and 2 in the same order.
    const SquishTestMessage& was = before.messages[k * 2];
    const SquishTestMessage& is = after.messages[k];
    EXPECT_EQ(was.rawHeader, is.rawHeader);
    EXPECT_EQ(was.control, is.control);
    EXPECT_EQ(was.text, is.text);
    EXPECT_EQ(was.umsgid, is.umsgid);
  }
  EXPECT_EQ(99u, after.uid);
  EXPECT_EQ(3u, after.highWater);
  EXPECT_EQ(300, after.headerLength);
  EXPECT_EQ(36, after.frameHeaderSize);
  EXPECT_EQ("made elsewhere", after.baseText);
  EXPECT_EQ(headerTail, readFileBytes(path("echo.sqd")).substr(256, 44));
  EXPECT_EQ(std::string(16, '\x05'), readFileBytes(path("echo.sqp")));
}

// With -0 the area is pass-through and with -$d5 the 9-day-old message is old; it goes only when
// PurgePassThrough is set.
TEST_F(RebuildTest, PassThroughAreasArePurgedOnlyWhenAsked) {
  for (const bool purgePassThrough : {false, true}) {
    SCOPED_TRACE(purgePassThrough);
    SetUp();
    areas("EchoArea PASS " + path("pass") + " 2:5020/1 -0 -$d5\r\nBadArea BAD " + path("bad") +
          "\r\n");
    run().settings.PurgePassThrough = purgePassThrough;
    SquishFixture f;
    f.messages = {aged(9), aged(1)};
    buildSquishBase(path("pass"), f);
    purge();
    EXPECT_EQ(purgePassThrough ? 1u : 2u, checkSquishBase(path("pass")).messageCount);
  }
}

// A run killed while a purge switched files leaves the note; the next run's start finishes the
// switch from whatever step it stopped at, or leaves the old base alone when the note is torn.
TEST_F(RebuildTest, AnInterruptedSwitchIsCompletedFromEveryStep) {
  // The steps are where the killed run stopped: before any rename, after the data file, after both
  // files, with a note short by one byte, and a drop that had deleted only the .sqd.
  enum Step { kNoneMoved, kDataMoved, kBothMoved, kTornNote, kDropHalfDone };
  for (const Step step : {kNoneMoved, kDataMoved, kBothMoved, kTornNote, kDropHalfDone}) {
    SCOPED_TRACE(step);
    SetUp();
    configure(30);
    SquishFixture before, after;
    // The messages 40 and 50 days old go, so the young base built from the other two is the output
    // the purge would have made.
    before.messages = {aged(40), aged(1), aged(50), aged(2)};
    after.messages = {before.messages[1], before.messages[3]};
    after.messages[0].umsgid = 2;
    after.messages[1].umsgid = 4;
    buildSquishBase(path("echo"), before);
    buildSquishBase(path("young"), after);
    const std::string echo = path("echo");
    // A file of the young base in place of one of the old (mingw's copy_file cannot overwrite).
    const auto replaceWith = [&](const std::string& from, const std::string& to) {
      fs::remove(to);
      fs::copy_file(from, to);
    };
    // The note is written first, as before any switch; for kDropHalfDone it says the base files
    // are to be deleted.
    writePurgeNote(run(), echo, step == kDropHalfDone);
    switch (step) {
      case kTornNote:
        // A torn note is one byte short; the case then falls through to lay out the temporary
        // files as in kNoneMoved.
        fs::resize_file(path("purgenote.$$$"), fs::file_size(path("purgenote.$$$")) - 1);
        [[fallthrough]];
      case kNoneMoved:
        fs::copy_file(path("young.sqd"), echo + "._qd");
        fs::copy_file(path("young.sqi"), echo + "._qi");
        break;
      case kDataMoved:
        replaceWith(path("young.sqd"), echo + ".sqd");
        fs::copy_file(path("young.sqi"), echo + "._qi");
        damaged("echo");  // until the switch is completed
        break;
      case kBothMoved:
        replaceWith(path("young.sqd"), echo + ".sqd");
        replaceWith(path("young.sqi"), echo + ".sqi");
        break;
      case kDropHalfDone:
        // Half of a drop: the .sqd is gone and the .sqi still there.
        fs::remove(echo + ".sqd");
        damaged("echo");
        break;
    }
    completeInterruptedPurge(run());
    EXPECT_FALSE(exists("purgenote.$$$"));
    if (step == kDropHalfDone) {
      EXPECT_FALSE(exists("echo.sqd"));
      EXPECT_FALSE(exists("echo.sqi"));
      continue;
    }
    const SquishBaseCheck check = checkSquishBase(path("echo"));
    EXPECT_TRUE(check.valid());
    // A torn note leaves the old base of 4 messages; every other step ends with the 2 young ones.
    EXPECT_EQ(step == kTornNote ? 4u : 2u, check.messageCount);
    if (step != kTornNote) {
      EXPECT_FALSE(exists("echo._qd"));
      EXPECT_FALSE(exists("echo._qi"));
    }
  }
}

// A purge note names the base whose files it renames and deletes: a note naming anything but
// a configured area's base (planted by someone else) is ignored and the files stay.
TEST_F(RebuildTest, APurgeNoteNamingNoAreaBaseIsIgnored) {
  for (const bool dropAll : {false, true}) {
    SCOPED_TRACE(dropAll);
    SetUp();
    configure(30);
    // "victim" is no configured area's base, so its files must survive a note that names it.
    damaged("victim");  // no base: a file the note must leave alone
    testing::writeFileBytes(path("victim.sqd"), "kept");
    testing::writeFileBytes(path("victim._qd"), "sender's bytes");
    writePurgeNote(run(), path("victim"), dropAll);
    completeInterruptedPurge(run());
    EXPECT_FALSE(exists("purgenote.$$$"));
    EXPECT_EQ("kept", testing::readFileBytes(path("victim.sqd")));
    EXPECT_TRUE(exists("victim._qd"));
    // The refusal is logged with this text.
    EXPECT_NE(std::string::npos, log().find("outside the node's directories")) << log();
  }
}

TEST(PurgeTotals, ReportedInBytesBelowOneK) {
  testing::TestRun t;
  // 300 of 500 bytes is 60 percent; below 1K sizes are shown in bytes with "b".
  reportPurgeTotals(t.run, PurgeTotals{500, 300});
  EXPECT_NE(std::string::npos, t.console.find("Total compressing: 500b -> 300b, 60%"));
  // 204800 and 102400 bytes are 200K and 100K, 50 percent.
  reportPurgeTotals(t.run, PurgeTotals{204800, 102400});
  EXPECT_NE(std::string::npos, t.console.find("Total compressing: 200K -> 100K, 50%"));
}

// ---------------------------------------------------------------------------------------------

TEST_F(RebuildTest, UnTossWritesOneFilePerMessageByDateAndSender) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill);
    SetUp();
    configure(0);
    run().settings.UnTossDir = path("untoss") + "/";
    run().settings.UnTossKill = kill;
    // The two-digit year 02 gives directory 20020305 and 99 below gives 19991231.
    const uint32_t written = stampFromDateText("05 Mar 02  10:20:30");
    SquishFixture f;
    for (const char* subject : {"First", "Second"}) {
      SquishTestMessage m = squishTestMessage("Bob", "Alice", subject, "");
      m.dateWritten = written;
      m.control = testing::controlBlock({"MSGID: 2:5020/1 1"});
      // The text has a SEEN-BY line, a PATH kludge and a trailing NUL, none of which appear in the
      // exported file.
      m.text = std::string("Line of ") + subject + "\rSecond line\rSEEN-BY: 5020/1\r\001PATH: 5020/1\r";
      m.text += '\0';
      f.messages.push_back(m);
    }
    // The length 11 keeps the 0xE9 byte in the name; '.', that byte and the space become '_' and
    // the name is cut to 8 characters, "A_b_z_12".
    SquishTestMessage odd = squishTestMessage(std::string("A.b\xE9z 12345", 11), "X", "Odd", "T");
    odd.dateWritten = stampFromDateText("31 Dec 99  23:59:58");
    f.messages.push_back(odd);
    buildSquishBase(path("echo"), f);

    run().commandMask = kCmdUnToss;
    scanAreas(run(), "", ScanMode::kUnToss);
    const std::string day = path("untoss") + "/20020305/";
    // A file starts with To, From and Subj lines and a blank line; names are the sender padded
    // with '_' to 8 characters, numbered .000, .001 in each directory.
    EXPECT_EQ("To: Alice\rFrom: Bob\rSubj: First\r\rLine of First\rSecond line\r",
              readFileBytes(day + "Bob_____.000"));
    EXPECT_EQ("To: Alice\rFrom: Bob\rSubj: Second\r\rLine of Second\rSecond line\r",
              readFileBytes(day + "Bob_____.001"));
    EXPECT_TRUE(fs::exists(path("untoss") + "/19991231/A_b_z_12.000"));
    // The temporary export file must not be left in the directory.
    EXPECT_FALSE(fs::exists(day + "quendal.$$u"));
    // With UnTossKill the base is emptied to its 256-byte header and an empty index; without it
    // all 3 messages stay.
    EXPECT_EQ(kill ? 0u : 3u, checkSquishBase(path("echo")).messageCount);
    if (kill) {
      EXPECT_EQ(256u, fs::file_size(path("echo.sqd")));
      EXPECT_EQ(0u, fs::file_size(path("echo.sqi")));
    }
  }
}

// ---------------------------------------------------------------------------------------------

// A message the BadArea holds for tag, with the reason it was put there.
SquishTestMessage badMessage(const std::string& tag, const std::string& subject) {
  // The control block holds the AREA kludge the retoss reads, and the reason the message was put
  // aside.
  SquishTestMessage m = squishTestMessage("Nick", "All", subject, "Text of " + subject);
  m.control = testing::controlBlock(
      {"AREA:" + tag, "MSGID: 2:5020/1 " + subject, "Reason: Unknown area"});
  return m;
}

// The tag "echo" in lower case also reaches ECHO, and the message for the unknown NOWHERE stays in
// the BadArea.
TEST_F(RebuildTest, BadRetossStoresKnownAreasAndKeepsTheUnknown) {
  configure(0);
  SquishFixture f;
  f.messages = {badMessage("NOWHERE", "Lost"), badMessage("ECHO", "Found"),
                badMessage("echo", "Found too")};
  buildSquishBase(path("bad"), f);
  run().commandMask = kCmdBad;
  retossBadArea(run());
  // The bases the retoss wrote are closed before their files are read.
  closeAllAreas(run());

  const SquishBaseCheck echo = checkSquishBase(path("echo"));
  EXPECT_EQ((std::vector<std::string>{"Found", "Found too"}), subjects(echo));
  // Stored messages lose their AREA kludge.
  for (const SquishTestMessage& m : echo.messages)
    EXPECT_EQ(std::string::npos, m.control.find("AREA:")) << m.control;
  const SquishBaseCheck bad = checkSquishBase(path("bad"));
  ASSERT_EQ(1u, bad.messageCount);
  EXPECT_EQ("Lost", bad.messages[0].subject);
  // The message that went back keeps its AREA kludge and its reason.
  EXPECT_NE(std::string::npos, bad.messages[0].control.find("\001AREA:NOWHERE"));
  EXPECT_NE(std::string::npos, bad.messages[0].control.find("Reason: Unknown area"));
  // No note or temporary data file of the BadArea's rewrite is left.
  EXPECT_FALSE(exists("badnote.$$$"));
  EXPECT_FALSE(exists("bad._qd"));
}

TEST_F(RebuildTest, BadRetossOfAnEmptyBadAreaSaysSo) {
  configure(0);
  buildSquishBase(path("bad"), SquishFixture{});
  // Log level 4 is enough for the "Bad Area is empty" line.
  logAt(4);
  run().commandMask = kCmdBad;
  retossBadArea(run());
  EXPECT_NE(std::string::npos, log().find("Bad Area is empty"));
}

}  // namespace
}  // namespace quendal
