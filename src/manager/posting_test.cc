// The Post command: what a posted echomail message and a posted netmail hold, the once-a-day
// rule, the rerun of a run killed while posting, the created-areas report, and the text files
// that cannot be posted.
#include "manager/posting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "squish/squish_test_support.h"
#include "support/ftn_msg.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::readFileBytes;
using testing::SquishTestMessage;
using testing::writeFileBytes;

// An echo entry, then a netmail entry for two recipients (one without an address).
const char* const kPosting =
    "When Daily\r\n"
    "Area COMMON\r\n"
    "From \"Area Robot\"\r\n"
    "Subj \"Rules of @area\"\r\n"
    "Text rules.txt\r\n"
    "When Daily\r\n"
    "Area NETMAIL\r\n"
    "From Robot 2:5020/100\r\n"
    "To \"John Smith\" 2:5020/1\r\n"
    "To Nobody\r\n"
    "To Jane 2:5020/2.3\r\n"
    "Subj \"Hello @tname\"\r\n"
    "Flags Pvt IMM\r\n"
    "Text rules.txt\r\n";
// The line numbers of kPosting's two "Text" lines, counted from 1. A post note names an entry by
// this line, so these build notes the run will match.
constexpr unsigned kEchoTextLine = 5, kNetmailTextLine = 14;

class PostTest : public testing::SquishRunTest {
 protected:
  void SetUp() override {
    SquishRunTest::SetUp();
    RunState& r = run();
    r.version = "1.0/TEST";
    r.programDir = dir_.string() + platform::pathSeparator();
    // The post note lives in the work directory; pointing that at the test directory lets the
    // tests write and check postnote.$$$ at path("postnote.$$$").
    r.settings.WorkDir = r.programDir;
    r.settings.Origin = "Default origin";
    r.settings.PostingFile = path("post.cfg");
    r.areas.netmailOutboundDir = path("netmail") + platform::pathSeparator();
    r.areas.netmailInboundDir = r.areas.netmailOutboundDir;
    fs::create_directories(dir_ / "netmail");
    logAt(10);
    areas("NetArea NETMAIL " + path("netmail") + "\r\nEchoArea COMMON " + path("common") +
          " 2:5020/1\r\n");
    writeFileBytes(dir_ / "post.cfg", kPosting);
    // "@area" in the text becomes the entry's area tag, so the echo text reads "The rules of
    // COMMON." and the netmail text reads "The rules of NETMAIL.".
    writeFileBytes(dir_ / "rules.txt", "The rules of @area.\r");
    // The posting file's date records the day it last posted, so dating it back makes the first
    // kOnceADay run of each test due.
    yesterday("post.cfg");
  }
  // Thirty hours is more than a day, so the new date is always an earlier calendar day than now.
  void yesterday(const std::string& name) {
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::hours(30));
  }
  // Empty when the run never created the base, that is, when nothing was posted to COMMON.
  std::vector<SquishTestMessage> echoMessages() {
    closeAllAreas(run());
    if (!fs::exists(path("common.sqd"))) return {};
    return testing::checkSquishBase(path("common")).messages;
  }
  std::vector<testing::ParsedMsgFile> netmails() const {
    // In number order; a run goes on counting from the numbers it wrote.
    std::map<int, testing::ParsedMsgFile> byNumber;
    // Every file in the netmail directory must have a numeric stem, or std::stoi throws.
    for (const auto& entry : fs::directory_iterator(dir_ / "netmail"))
      byNumber[std::stoi(entry.path().stem().string())] =
          testing::parseMsgFile(readFileBytes(entry.path()));
    std::vector<testing::ParsedMsgFile> out;
    for (auto& [number, message] : byNumber) out.push_back(std::move(message));
    return out;
  }
  // Packs the local date as a DOS date, the form of PostNote::day: years since 1980 in bits 9 to
  // 15, the month in bits 5 to 8 and the day in bits 0 to 4.
  uint16_t today() const {
    const platform::LocalTime t = platform::localNow();
    return static_cast<uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  }
};

TEST_F(PostTest, EntriesBecomeEchomailAndNetmailWithTheirHeaderTearLineAndOrigin) {
  // Both entries are due, through "When Daily" and a posting file dated yesterday.
  EXPECT_EQ(1, runPost(run(), PostMode::kOnceADay));
  const auto echo = echoMessages();
  ASSERT_EQ(1u, echo.size());
  EXPECT_EQ("Area Robot", echo[0].from);
  EXPECT_EQ("All", echo[0].to);
  EXPECT_EQ("Rules of COMMON", echo[0].subject);
  EXPECT_EQ(0x0100u, echo[0].attr & 0xFFFFu);  // local, not yet scanned
  EXPECT_NE(std::string::npos, echo[0].control.find("\001MSGID: 2:5020/100.0 ")) << echo[0].control;
  // The entry has no TearLine or Origin, so the tear line carries run.version and the origin line
  // carries settings.Origin. The stored text ends in a NUL.
  EXPECT_EQ(std::string("The rules of COMMON.\r\r--- Quendal 1.0/TEST\r"
                        " * Origin: Default origin (2:5020/100)\r") + '\0',
            echo[0].text);

  const auto mail = netmails();
  ASSERT_EQ(2u, mail.size());  // "Nobody" has no address
  EXPECT_EQ("John Smith", mail[0].to);
  EXPECT_EQ("Hello John Smith", mail[0].subject);
  // From "To \"John Smith\" 2:5020/1", which gives node 1.
  EXPECT_EQ(1u, mail[0].destNode);
  // The 0x0100 seen in the echo header plus 0x0001 from "Pvt". "IMM" is no attribute bit; it is a
  // word of the FLAGS control line, checked next.
  EXPECT_EQ(0x0101u, mail[0].attributes);
  EXPECT_NE(std::string::npos, mail[0].text.find("\001FLAGS IMM\rThe rules of NETMAIL.\r\r--- "))
      << mail[0].text;
  EXPECT_EQ(std::string::npos, mail[0].text.find("Origin"));  // none given for netmail
  EXPECT_EQ("Jane", mail[1].to);
  // Jane's address 2:5020/2.3 names point 3, which is written as a TOPT line.
  EXPECT_NE(std::string::npos, mail[1].text.find("\001TOPT 3\r"));
  EXPECT_NE(std::string::npos, log().find("Post message to area COMMON"));
  EXPECT_NE(std::string::npos, log().find("Message's Subj is \"Rules of COMMON\""));
  EXPECT_FALSE(fs::exists(path("postnote.$$$")));
}

TEST_F(PostTest, PostRunsOnceADayAndPostFPostsAgain) {
  ASSERT_EQ(1, runPost(run(), PostMode::kOnceADay));
  // Same day and already posted: the run returns 0 and adds no message.
  EXPECT_EQ(0, runPost(run(), PostMode::kOnceADay));
  EXPECT_EQ(1u, echoMessages().size());
  // kForced skips the once-a-day check and posts both entries again. That gives two echo messages
  // and four netmails, two per run.
  EXPECT_EQ(1, runPost(run(), PostMode::kForced));
  EXPECT_EQ(2u, echoMessages().size());
  EXPECT_EQ(4u, netmails().size());
  run().settings.PostingFile.clear();
  // With no posting file configured, the run returns -1.
  EXPECT_EQ(-1, runPost(run(), PostMode::kOnceADay));
}

// A run killed while posting left the note: the echo message was stored (the base's next id has
// moved past the one noted, or the note lists it as done), the netmail was not written. The rerun
// writes only the netmail.
class PostRerunTest : public PostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PostRerunTest, TheRerunOfAKilledRunPostsWhatIsLeftAndNothingTwice) {
  const bool echoInFlight = GetParam();  // else the echo entry is noted as done
  // Stands for the store made by the killed run. It is forced so that the once-a-day check does
  // not stop it.
  ASSERT_EQ(1, runPost(run(), PostMode::kForced));  // the message the killed run stored
  ASSERT_EQ(1u, echoMessages().size());
  // The killed run wrote no netmail.
  for (const auto& entry : fs::directory_iterator(dir_ / "netmail")) fs::remove(entry.path());
  // Dates post.cfg back again, so the once-a-day check does not stop the kOnceADay rerun and only
  // the note decides what it skips.
  yesterday("post.cfg");

  PostNote note;
  note.day = today();
  note.mode = static_cast<int>(PostMode::kOnceADay);
  note.file = path("post.cfg");
  if (echoInFlight) {
    note.flight = PostNote::Unit{kEchoTextLine, 0};
    // One below the base's next id: the id noted before the store, which the store has since moved
    // past. The rerun therefore counts the echo message as stored.
    note.flightUid = testing::checkSquishBase(path("common")).uid - 1;
  } else {
    note.done.push_back({kEchoTextLine, 0});
  }
  writeFileBytes(dir_ / "postnote.$$$", encodePostNote(note));

  // Only the two netmails are written, and that is still a return of 1.
  EXPECT_EQ(1, runPost(run(), PostMode::kOnceADay));
  EXPECT_EQ(1u, echoMessages().size());
  EXPECT_EQ(2u, netmails().size());
  EXPECT_FALSE(fs::exists(path("postnote.$$$")));
  // The posting file now records today, so a further run posts nothing.
  EXPECT_EQ(0, runPost(run(), PostMode::kOnceADay));
}

INSTANTIATE_TEST_SUITE_P(EchoInFlightOrDone, PostRerunTest, ::testing::Bool());

TEST_F(PostTest, ANoteOfAnotherDayIsDroppedAndEverythingIsPosted) {
  PostNote note;
  // Any day value other than today's. On the first of a month this gives a day field of 0, which
  // still differs from today.
  note.day = static_cast<uint16_t>(today() - 1);
  note.mode = static_cast<int>(PostMode::kOnceADay);
  note.file = path("post.cfg");
  // Recipients 0 and 2 of the netmail entry are John Smith and Jane. Recipient 1, Nobody, has no
  // address and is never posted. Taken as valid, this note would cover every message.
  note.done = {{kEchoTextLine, 0}, {kNetmailTextLine, 0}, {kNetmailTextLine, 2}};
  writeFileBytes(dir_ / "postnote.$$$", encodePostNote(note));
  EXPECT_EQ(1, runPost(run(), PostMode::kOnceADay));
  EXPECT_EQ(1u, echoMessages().size());
  // Everything is posted despite the done list, because the note of an earlier day was dropped.
  EXPECT_EQ(2u, netmails().size());
}

// A report run between a killed Post and its rerun leaves the Post command's note alone.
TEST_F(PostTest, TheReportKeepsItsOwnNote) {
  PostNote note;
  note.day = today();
  note.mode = static_cast<int>(PostMode::kOnceADay);
  note.file = path("post.cfg");
  note.done = {{kEchoTextLine, 0}};
  writeFileBytes(dir_ / "postnote.$$$", encodePostNote(note));
  run().reportName = path("crtreprt.$$$");
  run().settings.CreateList = path("create.cfg");
  writeFileBytes(dir_ / "crtreprt.$$$", "NEW.AREA\r\n");
  // create.cfg has no "When" line. In kCreatedAreas an "Area" line alone makes an entry due.
  writeFileBytes(dir_ / "create.cfg", "Area NETMAIL\r\nTo Sysop 2:5020/100\r\nText rules.txt\r\n");
  EXPECT_EQ(1, runPost(run(), PostMode::kCreatedAreas));
  // The report kept its own note as crtnote.$$$, so the Post command's note still exists.
  EXPECT_TRUE(fs::exists(path("postnote.$$$")));
  // Resumes from the note: the echo entry is listed as done, so only the netmail entry posts, and
  // that is enough for a return of 1.
  EXPECT_EQ(1, runPost(run(), PostMode::kOnceADay));
  EXPECT_TRUE(echoMessages().empty());  // noted as posted by the killed run
}

TEST(PostNoteCodec, ANoteReadsBackAndAnUnfinishedOneIsRefused) {
  PostNote note;
  note.day = 0x5a8e;
  note.mode = 2;
  // A blank in the path must survive encoding and decoding.
  note.file = "/var/spool/ftn/post with blank.cfg";
  note.done = {{5, 0}, {14, 2}};
  note.flight = PostNote::Unit{20, 1};
  // A uid above the signed 32-bit range checks that the value comes back as unsigned 32 bits.
  note.flightUid = 4000000000u;
  note.flightMsg = "/var/spool/ftn/netmail/12.msg";
  const std::string text = encodePostNote(note);
  const auto back = decodePostNote(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(note.day, back->day);
  EXPECT_EQ(note.mode, back->mode);
  EXPECT_EQ(note.file, back->file);
  EXPECT_EQ(note.done, back->done);
  EXPECT_EQ(note.flight, back->flight);
  EXPECT_EQ(note.flightUid, back->flightUid);
  EXPECT_EQ(note.flightMsg, back->flightMsg);
  // Cuts at 0 bytes, at 7 bytes and at three bytes before the end all lose the end line, and each
  // truncated note is refused.
  for (const size_t cut : {size_t{0}, size_t{7}, text.size() - 3})
    EXPECT_FALSE(decodePostNote(text.substr(0, cut)).has_value()) << cut;
  EXPECT_FALSE(decodePostNote("day 1\r\ngarbage\r\nend\r\n").has_value());
  // A note that is not sealed by its own writer is not taken: one written by hand, or changed.
  EXPECT_FALSE(decodePostNote("day 1\r\nmode 0\r\nfile x\r\nend\r\n").has_value());
  std::string changed = text;
  changed[changed.find("done 5") + 5] = '6';
  EXPECT_FALSE(decodePostNote(changed).has_value());
  // What follows the end line (the tail of a longer, older note) is not part of the note.
  const auto tailed = decodePostNote(text + "0 4000000000 /x.msg\r\nend\r\n");
  ASSERT_TRUE(tailed.has_value());
  EXPECT_EQ(note.done, tailed->done);
}

// Each case puts an entry with an unusable text file before kPosting's entries. One echo message
// and a return of 1 show that only that entry was dropped.
TEST_F(PostTest, AnUnusableTextFileSkipsItsEntryOnly) {
  static const struct {
    const char* name;
    std::string bytes;  // "-": no file
    const char* logged;
  } kCases[] = {
      {"missing", "-", "POST failed: file "},
      {"empty", "", " is empty"},
      {"binary", std::string("text\0more", 9), " is not a text file"},
  };
  for (const auto& c : kCases) {
    // For each case, rewrites post.cfg and rules.txt and dates the posting file back.
    SetUp();
    writeFileBytes(dir_ / "post.cfg", "When Daily\r\nArea COMMON\r\nText " + std::string(c.name) +
                                          ".txt\r\n" + kPosting);
    // The "missing" case never gets its file.
    if (c.bytes != "-") writeFileBytes(dir_ / (std::string(c.name) + ".txt"), c.bytes);
    // kForced is used so that an earlier case's posting does not make the once-a-day check stop a
    // later case.
    EXPECT_EQ(1, runPost(run(), PostMode::kForced)) << c.name;
    EXPECT_EQ(1u, echoMessages().size()) << c.name;
    EXPECT_NE(std::string::npos, log().find(c.logged)) << c.name << "\n" << log();
  }
}

TEST_F(PostTest, KillDeletesTheTextOnlyOnceItIsPosted) {
  // "kill" and "Kill" both count, because the option is compared without regard to case.
  writeFileBytes(dir_ / "post.cfg",
                 "When Daily\r\nArea COMMON\r\nText once.txt kill\r\n"
                 "When Daily\r\nArea NOWHERE\r\nText kept.txt Kill\r\n");
  writeFileBytes(dir_ / "once.txt", "Posted once.\r");
  writeFileBytes(dir_ / "kept.txt", "For an area we do not have.\r");
  EXPECT_EQ(1, runPost(run(), PostMode::kForced));
  EXPECT_FALSE(fs::exists(dir_ / "once.txt"));
  // NOWHERE is not a configured area, so that entry is not posted and its text stays despite Kill.
  EXPECT_TRUE(fs::exists(dir_ / "kept.txt"));
  EXPECT_EQ(1u, echoMessages().size());
}

TEST_F(PostTest, TheCreatedAreasReportIsPostedThroughCreateListAndThenDeleted) {
  run().reportName = path("crtreprt.$$$");
  writeFileBytes(dir_ / "crtreprt.$$$", "NEW.AREA created by 2:5020/1\r\n");
  // No CreateList: the report stays.
  EXPECT_EQ(-1, runPost(run(), PostMode::kCreatedAreas));
  EXPECT_TRUE(fs::exists(path("crtreprt.$$$")));

  run().settings.CreateList = path("create.cfg");
  writeFileBytes(dir_ / "create.cfg", "Area COMMON\r\nSubj \"New areas\"\r\nText report.txt\r\n");
  // "@text" becomes the content of the report.
  writeFileBytes(dir_ / "report.txt", "Created:\r@text");
  EXPECT_EQ(1, runPost(run(), PostMode::kCreatedAreas));
  const auto echo = echoMessages();
  ASSERT_EQ(1u, echo.size());
  EXPECT_EQ("New areas", echo[0].subject);
  EXPECT_NE(std::string::npos, echo[0].text.find("Created:\rNEW.AREA created by 2:5020/1"))
      << echo[0].text;
  EXPECT_FALSE(fs::exists(path("crtreprt.$$$")));
}

}  // namespace
}  // namespace quendal
