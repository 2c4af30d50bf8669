// Tests of the *.MSG reader: header fields, control lines, the export decision and damaged
// files.
#include "netmail/msgtobuf.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "driver/runstate.h"
#include "message/chains.h"
#include "netmail/buftomsg.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::readFileBytes;
using testing::writeFileBytes;

// Copies text into a fixed char field after zero-filling it, cutting at N characters; a text of N
// or more characters leaves the field with no terminating NUL.
template <size_t N>
void put(std::array<char, N>& field, const std::string& text) {
  field.fill(0);
  std::copy_n(text.begin(), std::min(text.size(), N), field.begin());
}

// The bytes of a *.MSG file: a header from "Ivan Petrov" at 5020/1 to "Sysop" at 5020/100 with
// attr, then text (which brings its own NUL where a test wants one).
std::string msgFile(uint16_t attr, const std::string& text) {
  MsgFileHeader h;
  put(h.from, "Ivan Petrov");
  put(h.to, "Sysop");
  put(h.subject, "Hello");
  // Nineteen characters, so the date fits its 20-byte field with a NUL after it.
  put(h.date, "03 Mar 02  09:05:06");
  h.origNet = 5020;
  h.origNode = 1;
  h.destNet = 5020;
  h.destNode = 100;
  // Distinct byte patterns for the two stamps, so swapped or truncated fields would show up as a
  // mismatch.
  h.dateWritten = 0x11223344;
  h.dateArrived = 0x55667788;
  h.attr = attr;
  std::array<uint8_t, MsgFileHeader::kSize> bytes;
  encodeMsgHeader(h, bytes);
  // The text is appended unchanged, so a text without a NUL gives a file that simply ends.
  return std::string(bytes.begin(), bytes.end()) + text;
}

class MsgtobufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDirectory(testing::currentTestName());
    // The first AKA, 2:5020/100, is the destination msgFile writes, so a message without INTL is
    // for us; its zone 2 also fills missing zones. The second AKA lets a test address 3:1/1.
    for (const FtnAddress& a : {FtnAddress{2, 5020, 100, 0}, FtnAddress{3, 1, 1, 0}}) {
      AddressEntry e;
      e.address = a;
      run().settings.addresses.push_back(e);
    }
    // The log goes into the test's own directory, so the short-file test can search it for the
    // warning line.
    run().settings.LogFile = (dir_ / "quendal.log").string();
    run().settings.LogLevel = 5;
  }
  RunState& run() { return t_.run; }
  MessageBuffer& netmail() { return t_.run.messages.netmailMessage; }
  const MessageHeader& header() { return t_.run.messages.netmailMessage.header; }
  std::string body() {
    // The body is the part of the text from header().body, bodyLength bytes long, after the
    // control lines.
    return netmail().text.substr(header().body, static_cast<size_t>(netmail().bodyLength));
  }
  int16_t read(const std::string& bytes) {
    // Every call overwrites the same 1.msg, so each read sees only the bytes given here.
    writeFileBytes(dir_ / "1.msg", bytes);
    return readMsgFile(run(), (dir_ / "1.msg").string());
  }

  testing::TestRun t_;
  fs::path dir_;
};

TEST_F(MsgtobufTest, HeaderFieldsAndBodyAreRead) {
  // Addressed to us, so it stays here.
  EXPECT_EQ(kMsgNotForExport,
            read(msgFile(0x0101, "\001MSGID: 2:5020/1 1234abcd\r\001PID: Ed\rHello\rBye\r\0"s)));
  // MSGID 2:5020/1 supplies the origin zone, and the destination zone is copied from it; the
  // message is for our first AKA, hence not exported.
  const MessageHeader& h = header();
  EXPECT_EQ("Ivan Petrov", h.fromName);
  EXPECT_EQ("Sysop", h.toName);
  EXPECT_EQ("Hello", h.subject);
  EXPECT_EQ("03 Mar 02  09:05:06", dateTimeText(h));
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}),
            (FtnAddress{h.origZone, h.origNet, h.origNode, h.origPoint}));
  EXPECT_EQ((FtnAddress{2, 5020, 100, 0}),
            (FtnAddress{h.destZone, h.destNet, h.destNode, h.destPoint}));
  EXPECT_EQ(0x0101, h.attr);
  EXPECT_EQ(0x0101u, run().messages.extendedAttr);
  EXPECT_EQ(0x11223344u, h.written);
  EXPECT_EQ(0x55667788u, h.arrived);
  // Control lines become kludges without their carriage returns; the body starts after the last
  // one.
  ASSERT_EQ(2u, netmail().kludges.size());
  EXPECT_EQ("\001MSGID: 2:5020/1 1234abcd", netmail().kludges[0].text);
  EXPECT_EQ("\001PID: Ed", netmail().kludges[1].text);
  EXPECT_EQ("Hello\rBye\r", body());
  // textLength counts the whole text, control lines included, not just the body.
  EXPECT_EQ(static_cast<int32_t>(netmail().text.size()), netmail().textLength);
}

TEST_F(MsgtobufTest, IntlFmptAndToptGiveZonesAndPoints) {
  // INTL names the destination first and the origin second; FMPT and TOPT add the points; MSGID
  // gives the origin zone and point, which the destination zone then copies (3 in the fourth
  // case).
  static const struct {
    const char* control;
    FtnAddress orig, dest;
  } kCases[] = {
      {"", {2, 5020, 1, 0}, {2, 5020, 100, 0}},  // zones from our first AKA
      {"\001INTL 1:2/3 4:5/6\r", {4, 5, 6, 0}, {1, 2, 3, 0}},
      {"\001INTL 1:2/3 4:5/6\r\001FMPT 7\r\001TOPT 8\r", {4, 5, 6, 7}, {1, 2, 3, 8}},
      {"\001MSGID: 3:5020/1.4 1\r", {3, 5020, 1, 4}, {3, 5020, 100, 0}},
      {"\001TOPT 9\r", {2, 5020, 1, 0}, {2, 5020, 100, 9}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.control);
    // Each case overwrites the same file, so nothing from the previous case may survive in the
    // result.
    read(msgFile(0, c.control + "Text\0"s));
    const MessageHeader& h = header();
    EXPECT_EQ(c.orig, (FtnAddress{h.origZone, h.origNet, h.origNode, h.origPoint}));
    EXPECT_EQ(c.dest, (FtnAddress{h.destZone, h.destNet, h.destNode, h.destPoint}));
    EXPECT_EQ("Text", body());
  }
}

// FLAGS tokens only add bits to extendedAttr; FPU maps to direct plus crash, and KFS and CFM add
// no bits at all.
TEST_F(MsgtobufTest, FlagsLineAddsBitsToExtendedAttr) {
  static const struct {
    const char* flags;
    uint32_t bits;
  } kCases[] = {
      {"IMM", kAttrImmediate},
      {"DIR", kAttrDirect},
      {"CRA HLD", kAttrCrash | kAttrHold},
      {"FPU", kAttrDirect | kAttrCrash},
      {"SNT RCV FRQ FIL", kAttrSent | kAttrReceived | kAttrFileRequest | kAttrFileAttached},
      {"KFS CFM", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    read(msgFile(kAttrLocal, "\001FLAGS "s + c.flags + "\rText\0"s));
    EXPECT_EQ(kAttrLocal | c.bits, run().messages.extendedAttr);
    // extendedAttr gets the FLAGS bits, while h.attr keeps the 16-bit attribute word read from the
    // header.
    EXPECT_EQ(kAttrLocal, header().attr);  // the word in the header stays as it was
  }
}

TEST_F(MsgtobufTest, ExportDecision) {
  static const struct {
    const char* what;
    uint16_t attr;
    std::string text;
    int16_t result;
  } kCases[] = {
      {"local", kAttrLocal, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgExport},
      {"kill/sent", kAttrLocal | kAttrKillSent, "\001INTL 1:2/3 2:5020/1\rText\0"s,
       kMsgExportAndDelete},
      {"in transit", kAttrInTransit, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgExport},
      {"for us", kAttrLocal, "Text\0"s, kMsgNotForExport},
      {"for another AKA", 0, "\001INTL 3:1/1 2:5020/1\rText\0"s, kMsgNotForExport},
      {"for our point", 0, "\001INTL 2:5020/100 2:5020/1\r\001TOPT 1\rText\0"s, kMsgExport},
      {"control lines only", 0, "\001INTL 1:2/3 2:5020/1\r\001PID: X\r"s, kMsgNotForExport},
      {"blank body", 0, "\001INTL 1:2/3 2:5020/1\r \t\r\n\r  \0junk"s, kMsgNotForExport},
      {"crash", kAttrCrash, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgNotForExport},
      {"hold", kAttrHold, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgNotForExport},
      {"sent", kAttrSent | kAttrKillSent, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgNotForExport},
      {"file attached", kAttrFileAttached, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgNotForExport},
      {"update request", 0x8000, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgNotForExport},
      {"return receipt", 0x1000, "\001INTL 1:2/3 2:5020/1\rText\0"s, kMsgExport},
      {"FLAGS IMM", 0, "\001INTL 1:2/3 2:5020/1\r\001FLAGS IMM\rText\0"s, kMsgNotForExport},
      {"FLAGS DIR", 0, "\001INTL 1:2/3 2:5020/1\r\001FLAGS DIR\rText\0"s, kMsgNotForExport},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, read(msgFile(c.attr, c.text)));
  }
}

// The text stops at the first NUL; with none it runs to the end of the file, and an empty text
// gives a zero body length.
TEST_F(MsgtobufTest, TextEndsAtItsNulOrAtTheEndOfTheFile) {
  read(msgFile(0, "Body\0garbage after the NUL"s));
  EXPECT_EQ("Body", netmail().text);
  read(msgFile(0, "No NUL at all\r"));
  EXPECT_EQ("No NUL at all\r", body());
  read(msgFile(0, ""));
  EXPECT_EQ("", netmail().text);
  EXPECT_EQ(0, netmail().bodyLength);
}

TEST_F(MsgtobufTest, FileShorterThanAHeaderIsLoggedAndNotExported) {
  // Sizes 0, 1 and one byte short of a header; a full message is read first so the test shows it
  // is wiped.
  for (const size_t size : {size_t{0}, size_t{1}, MsgFileHeader::kSize - 1}) {
    SCOPED_TRACE(size);
    read(msgFile(0, "\001MSGID: 1:1/1 1\rOld text\0"s));  // the message before it
    // The truncated header is never decoded, so its kAttrLocal does not reach h.attr, which stays
    // 0.
    EXPECT_EQ(kMsgNotForExport, read(msgFile(kAttrLocal, "").substr(0, size)));
    EXPECT_EQ("", header().fromName);
    EXPECT_EQ(0, header().attr);
    EXPECT_TRUE(netmail().kludges.empty());
    EXPECT_EQ("", netmail().text);
  }
  EXPECT_NE(std::string::npos, readFileBytes(dir_ / "quendal.log").find("??? Message file"));
}

// Name fields filled to the last byte have no NUL; the reader stops one short: 35 of 36, 35 of 36,
// 71 of 72 and 19 of 20.
TEST_F(MsgtobufTest, FieldsWithoutNulAreReadOnlyToTheirLastCharacter) {
  MsgFileHeader h;
  h.from.fill('F');
  h.to.fill('T');
  h.subject.fill('S');
  h.date.fill('D');
  std::array<uint8_t, MsgFileHeader::kSize> bytes;
  encodeMsgHeader(h, bytes);
  read(std::string(bytes.begin(), bytes.end()) + "x");
  EXPECT_EQ(std::string(35, 'F'), header().fromName);
  EXPECT_EQ(std::string(35, 'T'), header().toName);
  EXPECT_EQ(std::string(71, 'S'), header().subject);
  EXPECT_EQ(std::string(19, 'D'), dateTimeText(header()));
}

TEST_F(MsgtobufTest, ShortDateIsPaddedWithBlanks) {
  std::string bytes = msgFile(0, "x");
  // Offset 144 is where the 20-byte date field starts in the encoded header.
  std::fill_n(bytes.begin() + 144, 20, '\0');
  std::copy_n("03 Mar 02", 9, bytes.begin() + 144);
  read(bytes);
  // A 9-character date is padded with 10 blanks to the 19 characters setDateTime is given.
  EXPECT_EQ("03 Mar 02          ", dateTimeText(header()));
}

TEST_F(MsgtobufTest, HugeTextIsReadWhole) {
  std::string text = "\001INTL 1:2/3 2:5020/1\r";
  std::string bodyText;
  // About three million bytes, far beyond one 65536-byte read chunk, so readMsgFile must loop over
  // many chunks and append them.
  for (int i = 0; bodyText.size() < 3'000'000; ++i) bodyText += "Line " + std::to_string(i) + "\r";
  EXPECT_EQ(kMsgExport, read(msgFile(0, text + bodyText + '\0')));
  EXPECT_EQ(bodyText.size(), static_cast<size_t>(netmail().bodyLength));
  EXPECT_EQ(bodyText, body());
  // The in-memory reader must reach the same result and body from the same bytes.
  EXPECT_EQ(readMsgBytes(run(), msgFile(0, text + bodyText + '\0'), "huge"), kMsgExport);
  EXPECT_EQ(bodyText, body());
}

TEST_F(MsgtobufTest, MissingFileEndsTheRun) {
  // openWait with kReadMustExist ends the run on a missing file; exitStatusOf runs it and captures
  // the exit status.
  EXPECT_EQ(exitStatusFor(Reason::kMissingFile),
            testing::exitStatusOf([&] { readMsgFile(run(), (dir_ / "404.msg").string()); }));
}

// The writer and the reader agree: what one writes the other reads back.
TEST_F(MsgtobufTest, WrittenMessageReadsBack) {
  // Inbound and outbound both point at the test directory, so writeMsgFile's file lands there and
  // its path is returned.
  run().areas.netmailInboundDir = dir_.string() + platform::pathSeparator();
  run().areas.netmailOutboundDir = run().areas.netmailInboundDir;
  MessageHeader& h = netmail().header;
  h.fromName = "Echo Manager";
  h.toName = "Point Sysop";
  h.subject = "Reply";
  setDateTime(h, "03 Mar 02  09:05:06");
  h.origZone = 2;
  h.origNet = 5020;
  h.origNode = 100;
  h.origPoint = 1;
  h.destZone = 1;
  h.destNet = 2;
  h.destNode = 3;
  h.destPoint = 4;
  h.attr = kAttrPrivate | kAttrLocal | kAttrKillSent;
  h.written = 0x2C634B46;
  netmail().kludges.append("\001PID: Quendal");
  netmail().text = "Your request\rwas done.\r";
  netmail().bodyLength = static_cast<int32_t>(netmail().text.size());
  MsgWriteOptions options;
  options.tailText = "--- Quendal\r";
  // directReply makes the writer add FLAGS DIR, which later adds kAttrDirect to extendedAttr and
  // keeps the message from export.
  options.directReply = true;
  const std::string path = writeMsgFile(run(), kMsgGenerated, options);

  // h refers to the same header, so clearing it and the text ensures the checks below see only
  // what was read back.
  clearHeader(netmail().header);
  netmail().text.clear();
  EXPECT_EQ(kMsgNotForExport, readMsgFile(run(), path));  // FLAGS DIR keeps it here
  EXPECT_EQ("Echo Manager", h.fromName);
  EXPECT_EQ("Point Sysop", h.toName);
  EXPECT_EQ("Reply", h.subject);
  EXPECT_EQ("03 Mar 02  09:05:06", dateTimeText(h));
  EXPECT_EQ((FtnAddress{2, 5020, 100, 1}),
            (FtnAddress{h.origZone, h.origNet, h.origNode, h.origPoint}));
  EXPECT_EQ((FtnAddress{1, 2, 3, 4}), (FtnAddress{h.destZone, h.destNet, h.destNode, h.destPoint}));
  EXPECT_EQ(kAttrPrivate | kAttrLocal | kAttrKillSent, h.attr);
  EXPECT_EQ(h.attr | kAttrDirect, run().messages.extendedAttr);
  EXPECT_EQ(0x2C634B46u, h.written);
  // The writer emits MSGID, INTL, FMPT, TOPT and FLAGS before the caller's PID, so PID ends up at
  // index 5.
  ASSERT_EQ(6u, netmail().kludges.size());  // MSGID, INTL, FMPT, TOPT, FLAGS, PID
  EXPECT_EQ("\001PID: Quendal", netmail().kludges[5].text);
  // The tail text is appended to the body by the writer and reads back as part of it.
  EXPECT_EQ("Your request\rwas done.\r--- Quendal\r", body());
}

}  // namespace
}  // namespace quendal
