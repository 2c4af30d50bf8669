// Tests of the *.MSG writer: the header bytes, numbering, directories, control lines, point
// stripping, duplicates, statistics and the semaphore.
#include "netmail/buftomsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/configlines_test.h"
#include "driver/dates.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::readFileBytes;
using testing::writeFileBytes;

// text followed by NULs up to size bytes.
std::string padded(const std::string& text, size_t size) {
  std::string out = text;
  // resize both cuts a longer text to size bytes and fills a shorter one with NULs; the golden
  // header only uses the padding.
  out.resize(size, '\0');
  return out;
}

// Directories are kept with a trailing separator because writeMsgFile and nextFreeNumber append
// "<number>.msg" straight to them; this builds that form from a path.
std::string withSeparator(const fs::path& path) {
  return path.string() + platform::pathSeparator();
}

// The header bytes of the message most tests write, spelled out field by field.
const std::string kGoldenHeader = padded("Ivan Petrov", 36) + padded("Sysop", 36) +
                                  padded("Hello", 72) + "03 Mar 02  09:05:06\0"s +
                                  "\x00\x00"s            // timesRead
                                  + "\x64\x00"s          // destNode 100
                                  + "\x01\x00"s          // origNode 1
                                  + "\x00\x00"s          // cost
                                  + "\x9C\x13"s          // origNet 5020
                                  + "\x9C\x13"s          // destNet 5020
                                  + "\x44\x33\x22\x11"s  // dateWritten
                                  + "\x88\x77\x66\x55"s  // dateArrived
                                  + "\x00\x00"s          // replyTo
                                  + "\x01\x01"s          // attr: private, local
                                  + "\x00\x00"s;         // nextReply

// Each test starts from fresh(): a TestRun whose netmail directories are set directly, with no
// configuration, plus two addresses of ours. Tests that need area index entries, counts or
// duplicate rings call configureAreas first.
class BuftomsgTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new run in a new directory, with our addresses 2:5020/100 and 2:5020/100.5.
  void fresh() {
    t_.reset();  // closes the files of the last run before its directory goes
    t_ = std::make_unique<testing::TestRun>();
    dir_ = testing::freshDirectory(testing::currentTestName());
    fs::create_directories(dir_ / "netin");
    fs::create_directories(dir_ / "netout");
    // Set directly, so writeMsgFile has a target directory without any NetArea line being read.
    run().areas.netmailInboundDir = withSeparator(dir_ / "netin");
    run().areas.netmailOutboundDir = withSeparator(dir_ / "netout");
    // Both addresses share zone, net and node. OnlyAFullFourPartMatchMakesNetmailOurs relies on
    // point 5 being ours and point 6 not.
    for (const FtnAddress& a : {FtnAddress{2, 5020, 100, 0}, FtnAddress{2, 5020, 100, 5}}) {
      AddressEntry e;
      e.address = a;
      run().settings.addresses.push_back(e);
    }
  }
  RunState& run() { return t_->run; }
  MessageBuffer& netmail() { return t_->run.messages.netmailMessage; }

  // Netmail from orig to dest with the names and dates of kGoldenHeader, the control lines
  // (without their CRs) and the body.
  void setMessage(const FtnAddress& orig, const FtnAddress& dest, uint16_t attr,
                  const std::vector<std::string>& kludges, const std::string& body) {
    MessageBuffer& m = netmail();
    // Tests reuse the same netmailMessage for several writes, so it is cleared before each message
    // is filled.
    clearHeader(m.header);
    freeMessage(run().messages, MessageInstance::kNetmail);
    MessageHeader& h = m.header;
    h.fromName = "Ivan Petrov";
    h.toName = "Sysop";
    h.subject = "Hello";
    // writeMsgFile copies this text through dateTimeText into the 20-byte date field;
    // kGoldenHeader expects it unchanged.
    setDateTime(h, "03 Mar 02  09:05:06");
    h.origZone = orig.zone;
    h.origNet = orig.net;
    h.origNode = orig.node;
    h.origPoint = orig.point;
    h.destZone = dest.zone;
    h.destNet = dest.net;
    h.destNode = dest.node;
    h.destPoint = dest.point;
    h.attr = attr;
    // Distinct bytes show the stored order in the golden header: 0x11223344 is written as 44 33 22
    // 11.
    h.written = 0x11223344;
    h.arrived = 0x55667788;
    // Control lines are given without CR; appendOwnControlLines adds one to each line that lacks
    // it.
    for (const std::string& k : kludges) m.kludges.append(k);
    m.text = body;
    // The whole text is the body, from offset 0. writeMsgFile ends the run when body and
    // bodyLength do not lie within the text.
    h.body = 0;
    m.bodyLength = static_cast<int32_t>(body.size());
    m.textLength = static_cast<int32_t>(body.size());
  }
  // An inbound netmail from 2:5020/1 to us (2:5020/100).
  void setInbound(uint16_t attr = 0x0121) {
    // The same message on every call, so two calls give two identical messages, which the
    // duplicate tests need.
    setMessage({2, 5020, 1, 0}, {2, 5020, 100, 0}, attr, {"\001MSGID: 2:5020/1 1234abcd"},
               "Hello\rBye\r");
  }
  // The configuration's netmail areas NETIN and NETOUT with the given Duplicates size.
  void configureAreas(unsigned ringSize) {
    // Opens the compiled area files, so ringSizeOf can read the Duplicates value from the area's
    // .cfa record.
    testing::openTestCompiledFiles(run(), dir_);
    run().settings.NetMailInbound = "NETIN";
    run().settings.NetMailOutbound = "NETOUT";
    // NETIN comes before NETOUT, so the counting tests read them as index entries 0 and 1.
    testing::feedLines(run(), dir_ / "quendal.cfg",
                       "Duplicates " + std::to_string(ringSize) + "\r\nNetArea NETIN " +
                           (dir_ / "netin").string() + "\r\nNetArea NETOUT " +
                           (dir_ / "netout").string() + "\r\n");
    loadAreaIndex(run());
    deriveNetmailDirectories(run());
  }
  // Sorted, so tests can compare against fixed lists; every entry counts, dupcheck included.
  std::vector<std::string> filesIn(const char* sub) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / sub))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The control lines of a written file: the bytes after its header up to the first line
  // that does not start with ^A.
  static std::vector<std::string> controlLinesOf(const std::string& file) {
    std::vector<std::string> lines;
    // Starts right after the 190-byte header. Each line is cut before its CR, so expected lines
    // are written without it. A file with no control lines gives an empty list.
    size_t pos = MsgFileHeader::kSize;
    while (pos < file.size() && file[pos] == '\001') {
      const size_t cr = file.find('\r', pos);
      lines.push_back(file.substr(pos, cr - pos));
      pos = cr + 1;
    }
    return lines;
  }

  std::unique_ptr<testing::TestRun> t_;
  fs::path dir_;
};

// Each numeric field gets its own distinct bytes, so a field at a wrong offset or in the wrong
// byte order shows up in the comparison.
TEST_F(BuftomsgTest, HeaderCodecPutsEveryFieldAtItsOffset) {
  MsgFileHeader h;
  // 35 letters fill from up to its last byte, which stays NUL.
  for (size_t i = 0; i < 35; ++i) h.from[i] = static_cast<char>('A' + i % 26);
  std::copy_n("To", 2, h.to.begin());
  std::copy_n("Subj", 4, h.subject.begin());
  std::copy_n("03 Mar 02  09:05:06", 19, h.date.begin());
  h.timesRead = 0x0102;
  h.destNode = 0x0304;
  h.origNode = 0x0506;
  h.cost = 0x0708;
  h.origNet = 0x090A;
  h.destNet = 0x0B0C;
  h.dateWritten = 0x11121314;
  h.dateArrived = 0x21222324;
  h.replyTo = 0x3132;
  h.attr = 0x4142;
  h.nextReply = 0x5152;
  // 0x0102 is stored as 02 01: every word and long is little-endian.
  const std::string expected =
      padded("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHI", 36) + padded("To", 36) + padded("Subj", 72) +
      "03 Mar 02  09:05:06\0"s + "\x02\x01\x04\x03\x06\x05\x08\x07"s +
      "\x0A\x09\x0C\x0B\x14\x13\x12\x11\x24\x23\x22\x21"s + "\x32\x31\x42\x41\x52\x51"s;
  ASSERT_EQ(MsgFileHeader::kSize, expected.size());
  std::array<uint8_t, MsgFileHeader::kSize> bytes;
  encodeMsgHeader(h, bytes);
  EXPECT_EQ(expected, std::string(bytes.begin(), bytes.end()));

  // Decoding and encoding again must give the same bytes, because the text fields are kept as they
  // stand.
  MsgFileHeader back;
  decodeMsgHeader(bytes, back);
  std::array<uint8_t, MsgFileHeader::kSize> again;
  encodeMsgHeader(back, again);
  EXPECT_EQ(bytes, again);
  EXPECT_EQ(0x4142, back.attr);
  EXPECT_EQ(0x21222324u, back.dateArrived);
}

TEST_F(BuftomsgTest, NetmailForUsIsWrittenIntoTheInboundDirectoryWithoutInTransitBit) {
  setInbound(0x0121);  // private, in transit, local
  const std::string path = writeMsgFile(run(), kMsgFromPacket);
  EXPECT_EQ(withSeparator(dir_ / "netin") + "1.msg", path);
  const std::string file = readFileBytes(path);
  // attr 0x0121 turned into 0x0101 in the golden header: the in-transit bit was cleared because
  // 2:5020/100.0 is ours. The file ends with the body's CR and one NUL.
  EXPECT_EQ(kGoldenHeader + "\001MSGID: 2:5020/1 1234abcd\rHello\rBye\r\0"s, file);
  EXPECT_TRUE(filesIn("netout").empty());
}

TEST_F(BuftomsgTest, NetmailInTransitKeepsItsInTransitBitInTheOutboundDirectory) {
  setMessage({2, 5020, 1, 0}, {2, 5020, 200, 0}, 0x0121, {}, "Text\r");
  const std::string path = writeMsgFile(run(), kMsgFromPacket);
  EXPECT_EQ(withSeparator(dir_ / "netout") + "1.msg", path);
  const std::string file = readFileBytes(path);
  // 190 header bytes plus "Text\r" and the NUL. There are no control lines, because kMsgFromPacket
  // adds none and the message has none.
  ASSERT_EQ(MsgFileHeader::kSize + 6, file.size());
  // The attribute 0x0121 is kept as it was, stored little-endian at offset 186.
  EXPECT_EQ("\x21\x01"s, file.substr(186, 2));
  EXPECT_EQ("\xC8\x00"s, file.substr(166, 2));  // destNode 200
  EXPECT_TRUE(filesIn("netin").empty());
}

TEST_F(BuftomsgTest, OnlyAFullFourPartMatchMakesNetmailOurs) {
  static const struct {
    FtnAddress dest;
    const char* directory;
  } kCases[] = {
      {{2, 5020, 100, 0}, "netin"},
      {{2, 5020, 100, 5}, "netin"},   // a point that is one of our AKAs
      {{2, 5020, 100, 6}, "netout"},  // our point, but not among our addresses
      {{1, 5020, 100, 0}, "netout"},
      {{2, 5021, 100, 0}, "netout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.dest));
    // Only the name of the parent directory is checked, so the file numbers left by earlier rounds
    // do not matter.
    setMessage({2, 5020, 1, 0}, c.dest, 0, {}, "x");
    const fs::path written = writeMsgFile(run(), kMsgFromPacket);
    EXPECT_EQ(c.directory, written.parent_path().filename().string());
  }
}

TEST_F(BuftomsgTest, NewFileTakesTheHighestNumberPlusOne) {
  // 007.msg counts as 7. Names with letters, other extensions and the 30-digit name (over 18
  // digits) are ignored. The last case shows numbers going past 32 bits.
  static const struct {
    std::vector<const char*> present;
    const char* next;
  } kCases[] = {
      {{}, "1.msg"},
      {{"1.msg", "7.msg", "3.msg"}, "8.msg"},
      {{"7.MSG", "2.Msg"}, "8.msg"},  // letter case does not hide a message
      {{"007.msg", "abc.msg", "12.txt", "5.msg.bak", "x12.msg"}, "8.msg"},
      {{"123456789012345678901234567890.msg", "41.msg"}, "42.msg"},  // no number of ours
      {{"4294967295.msg"}, "4294967296.msg"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.next);
    // Each case gets its own subdirectory, because the remembered next number is kept per
    // directory string; a new string forces a fresh scan.
    const fs::path sub = dir_ / ("case" + std::to_string(++round));
    fs::create_directories(sub);
    for (const char* name : c.present) writeFileBytes(sub / name, std::string("old ") + name);
    run().areas.netmailInboundDir = withSeparator(sub);
    setInbound();
    const fs::path written = writeMsgFile(run(), kMsgFromPacket);
    EXPECT_EQ(c.next, written.filename().string());
    // Existing files keep their contents: publishing never replaces a file.
    for (const char* name : c.present)
      EXPECT_EQ(std::string("old ") + name, readFileBytes(sub / name));
  }
}

// The directory is scanned once per run; later messages count on from the last one written,
// passing over names another program took meanwhile, and never replace a file.
TEST_F(BuftomsgTest, LaterMessagesOfARunCountOnWithoutReplacingAnything) {
  writeFileBytes(dir_ / "netin" / "5.msg", "old 5");
  setInbound();
  // The first write scans: highest number 5 gives 6, and the run then remembers 7.
  EXPECT_EQ("6.msg", fs::path(writeMsgFile(run(), kMsgFromPacket)).filename().string());
  writeFileBytes(dir_ / "netin" / "7.msg", "old 7");  // another program
  // 7.msg now exists, so nextFreeNumber passes over it to 8.
  EXPECT_EQ("8.msg", fs::path(writeMsgFile(run(), kMsgFromPacket)).filename().string());
  // 9 comes from the remembered number, with no rescan.
  EXPECT_EQ("9.msg", fs::path(writeMsgFile(run(), kMsgFromPacket)).filename().string());
  EXPECT_EQ("old 5", readFileBytes(dir_ / "netin" / "5.msg"));
  EXPECT_EQ("old 7", readFileBytes(dir_ / "netin" / "7.msg"));
}

TEST_F(BuftomsgTest, ANameThatIsTakenByADirectoryIsPassedOver) {
  writeFileBytes(dir_ / "netin" / "1.msg", "old");
  // Whether the scan or the existence check catches it, the name 2.msg is not free, so the message
  // becomes 3.msg.
  fs::create_directories(dir_ / "netin" / "2.msg");
  setInbound();
  const fs::path written = writeMsgFile(run(), kMsgFromPacket);
  EXPECT_EQ("3.msg", written.filename().string());
  EXPECT_EQ("old", readFileBytes(dir_ / "netin" / "1.msg"));
}

TEST_F(BuftomsgTest, GeneratedMessageGetsMsgidIntlAndFmptButNoTopt) {
  // Origin point 1 gives FMPT; zone 2 against destination zone 1 gives INTL; destination point 0
  // gives no TOPT.
  setMessage({2, 5020, 100, 1}, {1, 2, 3, 0}, 0x0181, {}, "Report\r");
  // The serial is unixNow() plus msgidCounter as eight hex digits. With the counter at 0 it lies
  // between the times taken before and after, cut to 32 bits.
  const long long before = platform::unixNow();
  const std::string file = readFileBytes(writeMsgFile(run(), kMsgGenerated));
  const long long after = platform::unixNow();
  const std::vector<std::string> lines = controlLinesOf(file);
  ASSERT_EQ(3u, lines.size());
  ASSERT_EQ(0u, lines[0].find("\001MSGID: 2:5020/100.1 "));
  const std::string serial = lines[0].substr(lines[0].size() - 8);
  EXPECT_EQ(std::string::npos, serial.find_first_not_of("0123456789abcdef")) << serial;
  const long long value = std::stoll(serial, nullptr, 16);
  EXPECT_GE(value, before & 0xFFFFFFFF);
  EXPECT_LE(value, after & 0xFFFFFFFF);
  EXPECT_EQ("\001INTL 1:2/3 2:5020/100", lines[1]);
  EXPECT_EQ("\001FMPT 1", lines[2]);
  EXPECT_EQ("Report\r\0"s, file.substr(file.size() - 8));
  // The counter rose once, for the one MSGID line.
  EXPECT_EQ(1, run().msgidCounter);
}

TEST_F(BuftomsgTest, NewControlLinesFollowZonesPointsAndOptions) {
  static const struct {
    MsgKind kind;
    FtnAddress orig, dest;
    bool forceIntl, directReply;
    std::vector<std::string> afterMsgid;  // the lines after the MSGID line
    // 1 when a MSGID line is expected first; 0 for kMsgFromPacket, which gets no new control
    // lines.
    size_t msgidLines;
  } kCases[] = {
      {kMsgGenerated, {2, 5020, 100, 0}, {2, 5020, 1, 0}, false, false, {}, 1},
      {kMsgGenerated,
       {2, 5020, 100, 0},
       {2, 5020, 1, 0},
       true,
       false,
       {"\001INTL 2:5020/1 2:5020/100"},
       1},
      {kMsgGenerated, {2, 5020, 100, 0}, {2, 5020, 1, 4}, false, false, {"\001TOPT 4"}, 1},
      {kMsgFileAttach,
       {2, 5020, 100, 2},
       {3, 1, 1, 9},
       false,
       true,
       {"\001INTL 3:1/1 2:5020/100", "\001FMPT 2", "\001TOPT 9"},
       1},  // no FLAGS DIR on a file attach
      {kMsgGenerated, {2, 5020, 100, 0}, {2, 5020, 1, 0}, false, true, {"\001FLAGS DIR"}, 1},
      {kMsgFromPacket, {2, 5020, 1, 0}, {2, 5020, 100, 0}, true, true, {}, 0},  // none at all
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.orig) + " -> " + formatAddress(c.dest));
    run().settings.ForceINTL = c.forceIntl;
    setMessage(c.orig, c.dest, 0, {}, "x");
    MsgWriteOptions options;
    options.directReply = c.directReply;
    const std::vector<std::string> lines =
        controlLinesOf(readFileBytes(writeMsgFile(run(), c.kind, options)));
    ASSERT_EQ(c.msgidLines + c.afterMsgid.size(), lines.size());
    if (c.msgidLines == 1) {
      // The MSGID address always prints its point, ".0 " included. For every MSGID case the first
      // ten characters of the formatted address are "2:5020/100", so the point is checked
      // separately.
      char point[8];
      std::snprintf(point, sizeof point, ".%u ", c.orig.point);
      EXPECT_EQ(0u, lines[0].find("\001MSGID: " + formatAddress(c.orig).substr(0, 10)));
      EXPECT_NE(std::string::npos, lines[0].find(point));
    }
    for (size_t i = 0; i < c.afterMsgid.size(); ++i)
      EXPECT_EQ(c.afterMsgid[i], lines[c.msgidLines + i]);
  }
}

TEST_F(BuftomsgTest, SerialsOfOneRunNeverRepeat) {
  std::vector<std::string> serials;
  for (int i = 0; i < 3; ++i) {
    setMessage({2, 5020, 100, 0}, {2, 5020, 1, 0}, 0, {}, "x");
    const std::vector<std::string> lines =
        controlLinesOf(readFileBytes(writeMsgFile(run(), kMsgGenerated)));
    ASSERT_FALSE(lines.empty());
    // The last eight characters of the MSGID line are the serial.
    serials.push_back(lines[0].substr(lines[0].size() - 8));
  }
  // unixNow plus a counter that rises by one per MSGID keeps the serials apart, even within one
  // second.
  EXPECT_NE(serials[0], serials[1]);
  EXPECT_NE(serials[1], serials[2]);
  EXPECT_NE(serials[0], serials[2]);
  EXPECT_EQ(3, run().msgidCounter);
}

TEST_F(BuftomsgTest, OwnControlLinesAreWrittenInOrderEachEndedByOneCarriageReturn) {
  // The ATTACH line already ends with CR and gets no second one; the other lines get one each. The
  // body, which has no CR, is written as it is.
  setMessage({2, 5020, 1, 0}, {2, 5020, 100, 0}, 0,
             {"\001MSGID: 2:5020/1 1", "\001ATTACH: a.zip x\r", "\001PID: Editor"}, "Body");
  const std::string file = readFileBytes(writeMsgFile(run(), kMsgFromPacket));
  EXPECT_EQ("\001MSGID: 2:5020/1 1\r\001ATTACH: a.zip x\r\001PID: Editor\rBody\0"s,
            file.substr(MsgFileHeader::kSize));
}

TEST_F(BuftomsgTest, TailTextFollowsTheBodyAndOneNulEndsTheFile) {
  setMessage({2, 5020, 100, 0}, {2, 5020, 1, 0}, 0, {}, "Body\r");
  MsgWriteOptions options;
  // Written after the body and before the closing NUL.
  options.tailText = "--- Quendal\r";
  const std::string file = readFileBytes(writeMsgFile(run(), kMsgFromPacket, options));
  EXPECT_EQ("Body\r--- Quendal\r\0"s, file.substr(MsgFileHeader::kSize));
}

TEST_F(BuftomsgTest, NamesAreCutToTheirFieldsAndAnEmptyDateBecomesTheCurrentTime) {
  setMessage({2, 5020, 1, 0}, {2, 5020, 100, 0}, 0, {}, "x");
  // 50 and 100 characters are cut to 35 and 71: setField keeps the last byte of each field as NUL.
  netmail().header.fromName = std::string(50, 'F');
  netmail().header.subject = std::string(100, 'S');
  // With no date in the header, writeMsgFile stores the current date text. The test only checks
  // that it parses to a nonzero stamp and ends with NUL.
  netmail().header.dateTime.fill(0);
  const std::string file = readFileBytes(writeMsgFile(run(), kMsgFromPacket));
  EXPECT_EQ(padded(std::string(35, 'F'), 36), file.substr(0, 36));
  EXPECT_EQ(padded(std::string(71, 'S'), 72), file.substr(72, 72));
  const std::string date = file.substr(144, 20);
  EXPECT_EQ('\0', date[19]);
  EXPECT_TRUE(stampFromDateText(date.substr(0, 19)) != 0) << date;
}

TEST_F(BuftomsgTest, MessageOfAPointStrippedLinkLosesItsPoint) {
  testing::openTestCompiledFiles(run(), dir_);
  // The +L option makes findLink return a link with optionL set for 2:5020/1.7, which turns on
  // point stripping for its messages.
  testing::feedLines(run(), dir_ / "quendal.cfg", "Link 2:5020/1.7 +L\r\n");
  setMessage({2, 5020, 1, 7}, {2, 5020, 100, 0}, 0,
             {"\001MSGID: 2:5020/1.7 abcd0001", "\001FMPT 7", "\001PID: X"},
             "Hi\r * Origin: My BBS (2:5020/1.7)\r");
  std::string file = readFileBytes(writeMsgFile(run(), kMsgFromPacket));
  // The FMPT line is dropped, and the MSGID and origin points become 0. ".7" becomes ".0", so the
  // origin line keeps its length without padding.
  EXPECT_EQ("\001MSGID: 2:5020/1.0 abcd0001\r\001PID: X\rHi\r * Origin: My BBS (2:5020/1.0)\r\0"s,
            file.substr(MsgFileHeader::kSize));

  // A generated message from the link gets point 0 in its MSGID and no FMPT line.
  setMessage({2, 5020, 1, 7}, {2, 5020, 100, 0}, 0, {}, "x");
  // Origin point 0 is passed to newControlLines, so the MSGID shows .0 and no FMPT line is made.
  file = readFileBytes(writeMsgFile(run(), kMsgGenerated));
  const std::vector<std::string> lines = controlLinesOf(file);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].find("\001MSGID: 2:5020/1.0 "));

  // Without +L nothing changes.
  setMessage({2, 5020, 1, 8}, {2, 5020, 100, 0}, 0, {"\001FMPT 8"}, " * Origin: X (2:5020/1.8)");
  file = readFileBytes(writeMsgFile(run(), kMsgFromPacket));
  EXPECT_EQ("\001FMPT 8\r * Origin: X (2:5020/1.8)\0"s, file.substr(MsgFileHeader::kSize));
}

TEST_F(BuftomsgTest, StripMsgidPointTouchesOnlyThePointOfTheAddress) {
  // The address word ends at a blank, tab, '@' or CR. A dot after it (in a domain or a serial) is
  // left alone, and a dot with no digits after it changes nothing. Unlike the origin line, the
  // MSGID line gets shorter: .1234 becomes .0.
  static const struct {
    const char* line;
    const char* stripped;
  } kCases[] = {
      {"\001MSGID: 2:5020/100.7 12345678", "\001MSGID: 2:5020/100.0 12345678"},
      {"\001MSGID: 2:5020/100.1234 12345678", "\001MSGID: 2:5020/100.0 12345678"},
      {"\001MSGID: 2:5020/100.7@fidonet 1a", "\001MSGID: 2:5020/100.0@fidonet 1a"},
      {"\001MSGID: 2:5020/100 1.2.3", "\001MSGID: 2:5020/100 1.2.3"},  // no point
      {"\001MSGID: 2:5020/100@fido.net 1", "\001MSGID: 2:5020/100@fido.net 1"},
      {"\001MSGID: 2:5020/100.0 1", "\001MSGID: 2:5020/100.0 1"},
      {"\001MSGID: 2:5020/100.", "\001MSGID: 2:5020/100."},
      {"\001MSGID: ", "\001MSGID: "},
      {"\001REPLY: 2:5020/100.7 1", "\001REPLY: 2:5020/100.7 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.stripped, stripMsgidPoint(c.line));
  }
}

TEST_F(BuftomsgTest, StripOriginPointKeepsTheLineLength) {
  // ".123" becomes ".0" plus two blanks before the CR. The last '(' of the line is used, and the
  // last origin line is the one changed. When the ')' lies past the line end, nothing changes.
  static const struct {
    const char* body;
    const char* stripped;
  } kCases[] = {
      {" * Origin: BBS (2:5020/100.7)\r", " * Origin: BBS (2:5020/100.0)\r"},
      {" * Origin: BBS (2:5020/100.123)\rSEEN-BY: 1/2\r",
       " * Origin: BBS (2:5020/100.0)  \rSEEN-BY: 1/2\r"},
      {" * Origin: BBS (2:5020/100)\r", " * Origin: BBS (2:5020/100)\r"},
      {" * Origin: A (b) (2:5020/1.12)", " * Origin: A (b) (2:5020/1.0) "},
      {"> * Origin: Q (1:1/1.5)\r * Origin: BBS (2:5020/1.55)\r",
       "> * Origin: Q (1:1/1.5)\r * Origin: BBS (2:5020/1.0) \r"},
      {"No origin (2:5020/1.5)\r", "No origin (2:5020/1.5)\r"},
      {" * Origin: broken (2:5020/1.5\r(x)", " * Origin: broken (2:5020/1.5\r(x)"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    stripOriginPoint(body);
    EXPECT_EQ(c.stripped, body);
  }
}

TEST_F(BuftomsgTest, NetmailSemaphoreIsCreatedAfterWriting) {
  run().settings.NetMailSemaphore = (dir_ / "netmail.sem").string();
  setInbound();
  // The semaphore is opened with open-create and closed after the message is published.
  writeMsgFile(run(), kMsgFromPacket);
  EXPECT_TRUE(fs::exists(dir_ / "netmail.sem"));
  writeFileBytes(dir_ / "netmail.sem", "kept");
  writeMsgFile(run(), kMsgFromPacket);
  EXPECT_EQ("kept", readFileBytes(dir_ / "netmail.sem"));  // an existing one is not truncated
}

TEST_F(BuftomsgTest, WithoutANetmailDirectoryTheRunEnds) {
  // 2:5020/100 is ours, so only the inbound directory counts here; the outbound one stays set.
  run().areas.netmailInboundDir.clear();
  setInbound();
  // The run ends with the open-create reason, as it would for a file that cannot be created.
  EXPECT_EQ(exitStatusFor(Reason::kOpenCreate),
            testing::exitStatusOf([&] { writeMsgFile(run(), kMsgFromPacket); }));
}

TEST_F(BuftomsgTest, BodyOutsideTheTextEndsTheRunInsteadOfWritingGarbage) {
  setInbound();
  // The body is 10 bytes, so 1000 goes past the text. The check runs before the header is built
  // and before any file is written.
  netmail().bodyLength = 1000;
  EXPECT_EQ(exitStatusFor(Reason::kEmergency),
            testing::exitStatusOf([&] { writeMsgFile(run(), kMsgFromPacket); }));
  EXPECT_TRUE(filesIn("netin").empty());
}

TEST_F(BuftomsgTest, WrittenMessageIsCountedInItsNetmailArea) {
  // Duplicates 0 gives the areas no ring, so no duplicate check happens.
  configureAreas(0);
  run().settings.TossStatistic = true;
  setInbound();
  writeMsgFile(run(), kMsgFromPacket);
  // 2:5020/1 is not ours, so these two messages are counted in NETOUT.
  setMessage({2, 5020, 100, 0}, {2, 5020, 1, 0}, 0, {}, "x");
  writeMsgFile(run(), kMsgGenerated);
  writeMsgFile(run(), kMsgGenerated);
  const AreaIndexEntry& in = areaIndexAt(run().areas, 0);
  const AreaIndexEntry& out = areaIndexAt(run().areas, 1);
  EXPECT_EQ(1, in.tossCount);
  // "Hello\rBye\r" is 10 bytes, and each message adds 265 besides its text.
  EXPECT_EQ(10u + 265u, in.tossBytes);
  EXPECT_EQ(2, out.tossCount);
  // Each "x" body is 1 byte.
  EXPECT_EQ(2u * (1 + 265), out.tossBytes);
}

TEST_F(BuftomsgTest, NetmailDuplicateIsCountedAndNeverWritten) {
  static const struct {
    bool killDupes;
    int storedInDupeArea;
  } kCases[] = {{false, 1}, {true, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.killDupes);
    fresh();
    configureAreas(3);
    run().settings.NetMailDupes = true;
    run().settings.KillDupes = c.killDupes;
    int stored = 0;
    run().messages.hooks.netmailToDupeArea = [&](RunState&) { ++stored; };
    run().messages.packetMessage.magic = 0x12345678;
    // A tossed count of 2 lets the test see the duplicate take one back.
    run().totals.tossed = 2;

    setInbound();
    // The first message is new and is written; the check leaves a dupcheck file in the netmail
    // directory.
    EXPECT_FALSE(writeMsgFile(run(), kMsgFromPacket).empty());
    EXPECT_TRUE(fs::exists(dir_ / "netin" / "dupcheck"));
    setInbound();
    // The same message again is found in the ring: nothing is written and the result is empty.
    EXPECT_TRUE(writeMsgFile(run(), kMsgFromPacket).empty());
    EXPECT_EQ(DupeState::kCrcMatch, run().messages.dupeState);
    // netmailToDupeArea is called only when KillDupes is off.
    EXPECT_EQ(c.storedInDupeArea, stored);
    EXPECT_EQ(1, run().totals.dupes);
    EXPECT_EQ(1, run().totals.tossed);  // counted as a dupe instead of as tossed
    EXPECT_EQ(1, areaIndexAt(run().areas, 0).dupeCount);
    // tossCount stays 1, because a duplicate returns before the toss counting.
    EXPECT_EQ(1, areaIndexAt(run().areas, 0).tossCount);
    EXPECT_EQ((std::vector<std::string>{"1.msg", "dupcheck"}), filesIn("netin"));

    // Messages made here are never checked.
    setInbound();
    // kMsgGenerated skips the duplicate check, even for the same message.
    EXPECT_FALSE(writeMsgFile(run(), kMsgGenerated).empty());
  }
}

// With Duplicates 0, ringSizeOf gives 0 and checkNetmailDupe is not called, so both copies are
// written and no dupcheck file appears.
TEST_F(BuftomsgTest, NetmailAreaWithoutRingKeepsNoDupcheckFile) {
  configureAreas(0);
  run().settings.NetMailDupes = true;
  run().messages.packetMessage.magic = 0x12345678;
  setInbound();
  writeMsgFile(run(), kMsgFromPacket);
  setInbound();
  writeMsgFile(run(), kMsgFromPacket);
  EXPECT_EQ((std::vector<std::string>{"1.msg", "2.msg"}), filesIn("netin"));
}

TEST_F(BuftomsgTest, CarbonMoveRuleTakesNetmailFromAPacket) {
  configureAreas(0);
  std::vector<std::string> tags;
  bool move = true;
  run().messages.hooks.carbonNetmail = [&](RunState&, std::string_view tag) {
    tags.emplace_back(tag);
    return move;
  };
  setInbound();
  // The hook is asked only when CarbonFromNetMail is set.
  EXPECT_FALSE(writeMsgFile(run(), kMsgFromPacket).empty());  // CarbonFromNetMail is off
  EXPECT_TRUE(tags.empty());

  run().settings.CarbonFromNetMail = true;
  setInbound();
  // The hook gets the tag of the NETIN index entry; returning true takes the message, so nothing
  // is written.
  EXPECT_TRUE(writeMsgFile(run(), kMsgFromPacket).empty());
  move = false;
  // 2:5020/200 is not ours, so the hook is asked with NETOUT. It returns false and the message is
  // written to netout.
  setMessage({2, 5020, 1, 0}, {2, 5020, 200, 0}, 0x20, {}, "x");
  EXPECT_FALSE(writeMsgFile(run(), kMsgFromPacket).empty());
  setInbound();
  // Only kMsgFromPacket reaches the hook, so tags hold just the two packet messages' areas, and
  // netin holds 1.msg and this 2.msg.
  EXPECT_FALSE(writeMsgFile(run(), kMsgGenerated).empty());  // only netmail from packets
  EXPECT_EQ((std::vector<std::string>{"NETIN", "NETOUT"}), tags);
  EXPECT_EQ((std::vector<std::string>{"1.msg", "2.msg"}), filesIn("netin"));
}

}  // namespace
}  // namespace quendal
