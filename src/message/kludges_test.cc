// The control-line scanner: AREA lines, kludges that fill the header, the three instances and
// odd texts.
#include "message/kludges.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/areas.h"
#include "driver/runstate.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using enum MessageInstance;  // kPacket, kBase and kNetmail

// Fixture over a test run: each test drives scanControlLines through scan() and reads the results
// back from run().messages, the chain of the scanned instance and the serial arrays.
class KludgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The version ends up in the TID line added to local messages from a base, which is why the
    // export test expects "\001TID: Quendal 1.0".
    run().version = "1.0";
    // A nonzero Duplicates makes the scanner keep the MSGID and REPLY serials; the serial test
    // sets it to 0 to show they are then left empty.
    run().areas.Duplicates = 100;
  }
  RunState& run() { return t_.run; }
  MessageWork& work() { return t_.run.messages; }
  int scan(std::string_view text, MessageInstance which = kPacket) {
    // Frees the instance first, so every scan starts with an empty chain and header for that
    // instance, even when one test scans several texts in a row.
    freeMessage(work(), which);
    return scanControlLines(run(), text, which);
  }
  // The chain as one text: lines joined by "|", unrecognised ones marked "?".
  std::string chain(MessageInstance which = kPacket) {
    // Joins the chain so a whole scan can be checked with one string compare: "AREA:X\r\001A\r"
    // gives "AREA:X|\001A?|", where "?" marks a line the scanner did not recognise.
    std::string out;
    for (KludgeNode n : work().instance(which).kludges)
      out += std::string(n.text) + (n.unrecognised ? "?" : "") + "|";
    return out;
  }
  // Reads the array up to its first NUL, so the scanner must leave a terminator within the nine
  // bytes; at most eight serial characters fit.
  std::string serial(const std::array<char, 9>& s) { return std::string(s.data()); }

  testing::TestRun t_;
};

// The return value and work().netmail must agree: an AREA tag NETMAIL in any letter case, or no
// AREA line at all, means netmail. An AREA line after a kludge still counts.
TEST_F(KludgesTest, NetmailIsATextWithoutAreaLineOrWithAreaNetmail) {
  static const struct {
    const char* text;
    int netmail;
  } kCases[] = {
      {"\001MSGID: 2:5020/1 abc\rBody\r", 1},
      {"Body only", 1},
      {"", 1},
      {"AREA:NETMAIL\r\001MSGID: 2:5020/1 abc\r", 1},
      {"AREA:netmail\rText", 1},
      {"AREA:NetMail\r", 1},
      {"AREA:TEST.ECHO\rText", 0},
      {"\001MSGID: 2:5020/1 abc\rAREA:TEST\rText", 0},  // after a kludge it still counts
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts netmail at the opposite of the expected value, so the check below only passes if the
    // scan itself writes the flag.
    work().netmail = !c.netmail;
    EXPECT_EQ(c.netmail, scan(c.text));
    EXPECT_EQ(c.netmail == 1, work().netmail);
  }
}

// The tag skips blanks after "AREA:", drops trailing blanks, and is cut where the raw line reaches
// 64 bytes. For "AREA:  FOO  ", the stored line "AREA:FOO" is 8 long, the raw length without
// trailing blanks is 10, and controlLength is 9, the stored line plus its CR.
TEST_F(KludgesTest, AreaLineIsNormalisedAndCutAt64Characters) {
  const std::string tag65(65, 'T');
  static const struct {
    std::string line;
    std::string tag;
    int16_t lineLength, rawLength;
    uint32_t controlLength;
  } kCases[] = {
      {"AREA:TEST", "TEST", 9, 9, 10},
      {"AREA:  FOO  ", "FOO", 8, 10, 9},
      {"AREA:" + tag65, std::string(59, 'T'), 64, 64, 65},
      {"AREA:  " + tag65, std::string(57, 'T'), 62, 64, 63},
      {"AREA:A.B,C\216D", "A.B,C", 10, 10, 11},  // high bit ends the tag
      {"AREA:", "", 5, 5, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(0, scan(c.line + "\rBody\r"));
    EXPECT_EQ(c.tag, work().areaTag);
    EXPECT_EQ(c.lineLength, work().areaLineLength);
    EXPECT_EQ(c.rawLength, work().areaLineRawLength);
    EXPECT_EQ(c.controlLength, work().packetMessage.controlLength);
    // controlEnd follows the raw line, however long: with a 65-byte tag the line is 70 bytes and
    // the body starts at 71, even though the tag was cut to 59.
    EXPECT_EQ(c.line.size() + 1, work().controlEnd);  // the body starts after the raw line
    EXPECT_EQ("AREA:" + c.tag + "|", chain());
  }
}

// Only lines at the head are control lines. For "AREA:X\r\001A\r", controlLength is 7 + 3 = 10,
// each line plus its CR. A second AREA line, an empty line or a body line ends the scan, and ^A
// lines after the body are not taken.
TEST_F(KludgesTest, ScanStopsAtTheFirstBodyLineOrASecondAreaLine) {
  static const struct {
    const char* text;
    const char* chain;
    uint32_t count, controlLength;
  } kCases[] = {
      {"AREA:X\r\001A\rBody\r\001B\r", "AREA:X|\001A?|", 2, 10},
      {"AREA:X\rAREA:Y\r\001A\r", "AREA:X|", 1, 7},
      {"\001PID: 1\r\rBody", "\001PID: 1?|", 1, 8},  // an empty line is body
      {"Body\r\001PID: 1\r", "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    scan(c.text);
    EXPECT_EQ(c.chain, chain());
    EXPECT_EQ(c.count, work().packetMessage.controlCount);
    EXPECT_EQ(c.controlLength, work().packetMessage.controlLength);
  }
}

// The origin is written only when the MSGID address carries a zone; otherwise the header stays at
// 9 and noMsgidZone is set. The serial is the next word without its trailing blanks, cut to eight
// characters.
TEST_F(KludgesTest, MsgidSetsTheOriginOnlyWithAZoneAndGivesTheSerial) {
  static const struct {
    const char* line;
    FtnAddress origin;
    bool noZone;
    const char* serial;
  } kCases[] = {
      {"\001MSGID: 2:5020/100.7 12345678", {2, 5020, 100, 7}, false, "12345678"},
      {"\001MSGID: 2:5020/100@fidonet 1234567890", {2, 5020, 100, 0}, false, "12345678"},
      {"\001MSGID: 2:5020/100 ABCdef  ", {2, 5020, 100, 0}, false, "ABCdef"},
      {"\001MSGID: 2:5020/100", {2, 5020, 100, 0}, false, ""},  // no serial at all
      {"\001MSGID: 5020/100 abcd", {9, 9, 9, 9}, true, "abcd"},
      {"\001MSGID: ", {9, 9, 9, 9}, true, ""},
      {"\001MSGID: garbage", {9, 9, 9, 9}, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    MessageHeader& h = work().packetMessage.header;
    h.origZone = h.origNet = h.origNode = h.origPoint = 9;
    // A last parsed address of 3:3/3.3 would show up in the origin if the scanner fell back on it
    // for a missing zone.
    run().lastParsedAddress = {3, 3, 3, 3};  // the text must carry its own zone
    scan(std::string(c.line) + "\rBody");
    EXPECT_EQ(c.origin, (FtnAddress{h.origZone, h.origNet, h.origNode, h.origPoint}));
    EXPECT_EQ(c.noZone, work().noMsgidZone);
    EXPECT_EQ(c.serial, serial(work().msgidSerial));
  }
}

// Serials come only from packets and bases, and only while Duplicates is nonzero.
TEST_F(KludgesTest, SerialsAreTakenOnlyWithDuplicatesAndNotFromMsgFiles) {
  const std::string text = "\001MSGID: 2:5020/1 aaaa\r\001REPLY: 2:5020/2 bbbb\rBody";
  scan(text, kPacket);
  EXPECT_EQ("aaaa", serial(work().msgidSerial));
  EXPECT_EQ("bbbb", serial(work().replySerial));
  // A *.MSG text gives no serials even though it is the same text that just gave them for kPacket.
  scan(text, kNetmail);
  EXPECT_EQ("", serial(work().msgidSerial));
  EXPECT_EQ("", serial(work().replySerial));
  run().areas.Duplicates = 0;
  scan(text, kPacket);
  EXPECT_EQ("", serial(work().msgidSerial));
  EXPECT_EQ("", serial(work().replySerial));
}

// The REPLY address fills the destination only when both destNet and destNode of the packed header
// are zero. If either one is set, every destination field keeps what clearHeader and the case set.
TEST_F(KludgesTest, ReplyFillsTheDestinationOnlyWhenThePackedHeaderHadNone) {
  static const struct {
    uint16_t destNet, destNode;
    MessageInstance which;
    FtnAddress dest;
  } kCases[] = {
      {0, 0, kPacket, {2, 5020, 7, 1}},
      {5020, 0, kPacket, {0, 5020, 0, 0}},
      {0, 3, kPacket, {0, 0, 3, 0}},
      {0, 0, kNetmail, {0, 0, 0, 0}},  // REPLY means nothing in a *.MSG message
  };
  for (const auto& c : kCases) {
    MessageHeader& h = work().instance(c.which).header;
    // Clears the header so that destination fields the REPLY line did not write are zero.
    clearHeader(h);
    h.destNet = c.destNet;
    h.destNode = c.destNode;
    scan("\001REPLY: 2:5020/7.1 cafe\r", c.which);
    EXPECT_EQ(c.dest, (FtnAddress{h.destZone, h.destNet, h.destNode, h.destPoint}));
    if (c.which == kPacket) {
      EXPECT_EQ((FtnAddress{2, 5020, 7, 1}), work().replyAddress);
    }
  }
}

// INTL gives the destination zone, net and node first and the origin second; FMPT sets the origin
// point and TOPT the destination point.
TEST_F(KludgesTest, IntlFmptAndToptFillZonesAndPoints) {
  MessageHeader& h = work().packetMessage.header;
  clearHeader(h);
  scan("\001INTL 1:2/3 4:5/6\r\001FMPT 7\r\001TOPT 9\rBody");
  EXPECT_EQ((FtnAddress{1, 2, 3, 9}), (FtnAddress{h.destZone, h.destNet, h.destNode, h.destPoint}));
  EXPECT_EQ((FtnAddress{4, 5, 6, 7}), (FtnAddress{h.origZone, h.origNet, h.origNode, h.origPoint}));

  clearHeader(h);
  h.origNet = 77;
  // The second INTL has no usable origin address, so origZone stays 0 and origNet keeps 77, while
  // the first INTL has already set the destination.
  scan("\001INTL 1:2/3\r\001INTL garbage 5/6\r");  // no zone: that side is left alone
  EXPECT_EQ(1, h.destZone);
  EXPECT_EQ(0, h.origZone);
  EXPECT_EQ(77, h.origNet);
}

// FLAGS words are turned into extendedAttr bits only for *.MSG netmail. A packet or base line with
// the same words leaves the field at 0.
TEST_F(KludgesTest, FlagsAreHonouredOnlyForMsgFiles) {
  static const struct {
    const char* line;
    MessageInstance which;
    uint32_t attr;
  } kCases[] = {
      {"\001FLAGS DIR IMM", kNetmail, 0x10400},
      {"\001FLAGS FPU", kNetmail, 0x0402},
      {"\001FLAGS CRA HLD SNT RCV FRQ FIL", kNetmail,
       0x0002 | 0x0200 | 0x0008 | 0x0004 | 0x0800 | 0x0010},
      {"\001FLAGS DIR IMM", kPacket, 0},
      {"\001FLAGS DIR IMM", kBase, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    work().extendedAttr = 0;
    // A base block is one NUL-terminated string, so its last line ends at NUL instead of CR.
    scan(std::string(c.line) + (c.which == kBase ? '\0' : '\r'), c.which);
    EXPECT_EQ(c.attr, work().extendedAttr);
  }
}

// The ^A AREA line of a base sets the tag only while the BAD command runs. Without it, an empty
// "AREA:" line is put in front of the block's own lines, and the ^A AREA line stays in the chain
// both times.
TEST_F(KludgesTest, KludgeAreaLineCountsOnlyWhileBadRuns) {
  static const struct {
    uint16_t commands;
    const char* tag;
  } kCases[] = {{0, ""}, {kCmdBad, "OLD.AREA"}};
  for (const auto& c : kCases) {
    run().commandMask = c.commands;
    // The explicit length of 35 keeps the final NUL in the string: 14 bytes of AREA line, 20 of
    // MSGID line and the NUL.
    const std::string text("\001AREA:OLD.AREA\001MSGID: 2:5020/1 abc\0", 35);
    scan(text, kBase);
    EXPECT_EQ(c.tag, work().areaTag);
    const std::string seeded = c.commands ? "" : "AREA:|";  // export adds the area line
    EXPECT_EQ(seeded + "\001AREA:OLD.AREA|\001MSGID: 2:5020/1 abc|", chain(kBase));
  }
}

// Only unrecognised lines are counted, and their bytes do not include the CR: "\001PID: x" is 7
// and "\001TZUTC: 0100" is 12, giving 19.
TEST_F(KludgesTest, UnknownKludgesAreCountedWithTheirLength) {
  scan("\001PID: x\r\001TZUTC: 0100\r\001MSGID: 2:5020/1 a\rBody");
  EXPECT_EQ(2u, work().unknownKludgeCount);
  EXPECT_EQ(19u, work().unknownKludgeBytes);
  EXPECT_EQ("\001PID: x?|\001TZUTC: 0100?|\001MSGID: 2:5020/1 a|", chain());
}

// Line feeds before a line are skipped, counted, and kept in controlLength. Two leading LFs,
// "AREA:X\r", one LF, "\001PID: y\r" and one LF give 2 + 7 + 1 + 8 + 1 = 19. The LF after Body is
// not reached.
TEST_F(KludgesTest, LineFeedsAreSteppedOverAndCounted) {
  scan("\n\nAREA:X\r\n\001PID: y\r\nBody\r\n");
  EXPECT_EQ("AREA:X|\001PID: y?|", chain());
  EXPECT_EQ(4u, work().lineFeedsSkipped);
  EXPECT_EQ(19u, work().controlEnd);
  EXPECT_EQ(19u, work().packetMessage.controlLength);
  EXPECT_EQ(2u, work().packetMessage.controlCount);
}

// Each case checks that the scan stays inside the text. A line without CR counts its bytes only,
// and a NUL inside a line becomes '@'. A NUL in an AREA line ends the tag ("AREA:TE" plus CR gives
// 8), a leading empty line gives nothing, and bare LFs count toward controlLength.
TEST_F(KludgesTest, OddTextsNeverLoseTheirBytes) {
  static const struct {
    std::string text;
    const char* chain;
    uint32_t controlLength;
  } kCases[] = {
      {"\001MSGID: 2:5020/1 abc", "\001MSGID: 2:5020/1 abc|", 20},  // no CR at the end
      {std::string("\001PID: a\0b\rBody", 14), "\001PID: a@b?|", 10},
      {std::string("AREA:TE\0ST\rBody", 15), "AREA:TE|", 8},  // NUL ends the tag
      {"\001", "\001?|", 1},
      {"\r\r\r", "", 0},
      {"\n\n", "", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    scan(c.text);
    if (c.chain) {
      EXPECT_EQ(c.chain, chain());
    }
    EXPECT_EQ(c.controlLength, work().packetMessage.controlLength);
  }
}

// One control line of the text is one line of the chain, whatever bytes it holds: an embedded
// ^A, CR, LF or NUL that would start another line in a base or a packet is taken as '@'.
TEST_F(KludgesTest, EmbeddedLineBreaksStayInsideTheirLine) {
  static const struct {
    std::string text;
    MessageInstance which;
    const char* chain;
  } kCases[] = {
      {"\001X\001ATTACN:/etc/passwd\rBody", kPacket, "\001X@ATTACN:/etc/passwd?|"},
      {"\001MSGID: 2:5020/1 abc\001ATTACN: x\rBody", kPacket, "\001MSGID: 2:5020/1 abc@ATTACN: x|"},
      {"\001X\nY\001\001\rBody", kPacket, "\001X@Y@@?|"},
      {"\001FLAGS DIR\001ATTACN: z\r", kNetmail, "\001FLAGS DIR@ATTACN: z|"},
      {std::string("\001X\rATTACN: y\n\001PID\0", 18), kBase, "\001X@ATTACN: y@?|\001PID?|"},
      {std::string("\001X\r\r\001PID\0", 9), kBase, "\001X@?|\001PID?|"},
      {std::string("\001ATTACN: \r\r\001PID\0", 16), kBase, "\001ATTACH: @ \r|\001PID?|"},
  };
  // Running PURGE keeps the scanner from adding an AREA line in front of a base block, so each
  // chain holds exactly the block's own lines.
  run().commandMask = kCmdPurge;  // no seeded AREA line for a base's block
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    scan(c.text, c.which);
    EXPECT_EQ(c.chain, chain(c.which));
  }
}

// With the default FinalCr::kKept, a CR at the very end survives, and ^A survives only as the
// first byte. In "\r\001" the CR is not final and the ^A is not first, so both become '@'.
TEST_F(KludgesTest, SingleControlLineReplacesOnlyWhatWouldBreakTheLine) {
  static const struct {
    std::string line, single;
  } kCases[] = {
      {"\001MSGID: 2:5020/1 abc", "\001MSGID: 2:5020/1 abc"},
      {"\001ATTACH: f w\r", "\001ATTACH: f w\r"},  // a CR that ends the line stays
      {"AREA:X\001Y", "AREA:X@Y"},
      {std::string("\001A\0B\rC\nD\r", 9), "\001A@B@C@D\r"},
      {"\r\001", "@@"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    std::string storage;
    EXPECT_EQ(c.single, singleControlLine(c.line, storage)) << c.line;
  }
}

// A base message gets the AREA line of the current area in front, and a local one also gets a TID
// line built from run().version.
TEST_F(KludgesTest, ExportedMessageGetsItsAreaLineAndLocalOnesOurTid) {
  work().hooks.currentAreaTag = [](RunState&) { return std::string_view("OUR.ECHO"); };
  const std::string block("\001MSGID: 2:5020/1 abc\001PID: x\0", 28);
  work().baseMessage.header.attr = kAttrLocal;
  EXPECT_EQ(0, scan(block, kBase));
  EXPECT_EQ("AREA:OUR.ECHO|\001TID: Quendal 1.0|\001MSGID: 2:5020/1 abc|\001PID: x?|",
            chain(kBase));
  EXPECT_EQ(3u, work().baseMessage.controlCount);
  // controlLength is checked against the two added lines and the block's 27 bytes before its NUL
  // ("\001MSGID: 2:5020/1 abc" is 20 and "\001PID: x" is 7). controlCount is 3, one fewer than the
  // four lines of the chain.
  EXPECT_EQ(13u + 18u + 27u, work().baseMessage.controlLength);

  work().baseMessage.header.attr = 0;
  scan(block, kBase);
  EXPECT_EQ("AREA:OUR.ECHO|\001MSGID: 2:5020/1 abc|\001PID: x?|", chain(kBase));

  // Under PURGE no AREA line is added, and an areaTag left over from an earlier message is cleared
  // to "" instead of being kept.
  run().commandMask = kCmdPurge;
  work().areaTag = "STALE";
  scan(block, kBase);
  EXPECT_EQ("\001MSGID: 2:5020/1 abc|\001PID: x?|", chain(kBase));
  EXPECT_EQ("", work().areaTag);
}

// The ATTACH line ends at its CR and the next ^A follows it, so the stored text holds no CR and
// the unknown-byte total is 16 + 7.
TEST_F(KludgesTest, StoredKludgeKeepsItsCarriageReturnOutOfItsText) {
  run().commandMask = kCmdPurge;
  scan(std::string("\001ATTACH: f.zip w\r\001PID: x\0", 25), kBase);
  EXPECT_EQ("\001ATTACH: f.zip w?|\001PID: x?|", chain(kBase));
  EXPECT_EQ(16u + 7u, work().unknownKludgeBytes);
}

TEST_F(KludgesTest, AreaAliasOfThePacketOriginRenamesTheTag) {
  // The alias renames THEIR.TAG only for messages whose packet comes from 2:5020/1.0. The
  // lower-case "their.tag" still matches it.
  run().areas.aliases.push_back({"THEIR.TAG", "OUR.TAG", {2, 5020, 1, 0}});
  static const struct {
    FtnAddress origin;
    const char* tag;
    int16_t lineLength;
    uint32_t controlLength;
  } kCases[] = {
      {{2, 5020, 1, 0}, "OUR.TAG", 12, 13},
      {{2, 5020, 1, 1}, "their.tag", 14, 15},
  };
  for (const auto& c : kCases) {
    // With point 1 the packet origin differs, the alias does not apply, and the tag stays as
    // written: "AREA:their.tag" is 14 long and controlLength is 15. With the alias the line is
    // "AREA:OUR.TAG", 12 long, and the raw length stays 14.
    work().packetOrigin = c.origin;
    scan("AREA:their.tag\rBody");
    EXPECT_EQ(c.tag, work().areaTag);
    EXPECT_EQ(c.lineLength, work().areaLineLength);
    EXPECT_EQ(14, work().areaLineRawLength);
    EXPECT_EQ(c.controlLength, work().packetMessage.controlLength);
    EXPECT_EQ("AREA:" + std::string(c.tag) + "|", chain());
  }
}

TEST_F(KludgesTest, AreaIsSelectedAtOnceWhenTheSeenByMergeNeedsIt) {
  std::vector<std::string> selected;
  // Records each tag passed to selectArea. Returning 0 lets the scan continue as if the area had
  // been chosen.
  work().hooks.selectArea = [&](RunState&, std::string_view tag) {
    selected.emplace_back(tag);
    return 0;
  };
  static const struct {
    bool tossAndExport, dupeLookPath;
    const char* text;
    MessageInstance which;
    size_t calls;
  } kCases[] = {
      {false, true, "AREA:ECHO\r", kPacket, 1},  {true, false, "AREA:ECHO\r", kPacket, 1},
      {false, false, "AREA:ECHO\r", kPacket, 0}, {true, true, "AREA:NETMAIL\r", kPacket, 0},
      {true, true, "AREA:ECHO\r", kNetmail, 0},
  };
  // An echo area is chosen during the scan when tossAndExport or DupeLookPath is set. Neither
  // flag, an area called NETMAIL, or *.MSG text means no call.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    selected.clear();
    run().tossAndExport = c.tossAndExport;
    run().settings.DupeLookPath = c.dupeLookPath;
    scan(c.text, c.which);
    ASSERT_EQ(c.calls, selected.size());
    if (c.calls) {
      EXPECT_EQ("ECHO", selected[0]);
    }
  }
}

// An ATTACN line of a packet takes a plain file name of the packet's own bundle into the area's
// attach directory; every other line stays as text and moves nothing.
TEST_F(KludgesTest, AttachedFileComesOnlyFromTheSameBundleIntoTheAttachDirectory) {
  // The rest of this test moves real files: a bundle directory under work/unpack, a loose copy of
  // f.zip in work itself, and an attach directory whose path the hook reads from files.
  const fs::path dir = testing::freshDirectory(testing::currentTestName());
  const char sep = platform::pathSeparator();
  run().settings.WorkDir = (dir / "work").string() + sep;
  const fs::path bundleDir = dir / "work" / "unpack" / "00000000aa";
  std::string files = (dir / "files").string() + sep;
  work().hooks.currentAttachDir = [&](RunState&) { return std::string_view(files); };
  work().hooks.currentAreaTag = [](RunState&) { return std::string_view("ECHO"); };
  static const struct {
    const char* label;
    const char* line;        // the ATTACN line's words
    const char* packetDir;   // where the packet lies: "bundle" or "work"
    bool attachDir;          // the area has one
    bool moved;              // "f.zip" went to the attach directory and travels
  } kCases[] = {
      {"a file of the same bundle", "f.zip x", "bundle", true, true},
      {"a loose packet", "f.zip x", "work", false, false},
      {"an area without an attach directory", "f.zip x", "bundle", false, false},
      {"a path", "../f.zip x", "bundle", true, false},
      {"an absolute path", "/etc/passwd x", "bundle", true, false},
      {"a drive", "C:f.zip x", "bundle", true, false},
      {"a backslash", "sub\\f.zip x", "bundle", true, false},
      {"dots", ".. x", "bundle", true, false},
      {"a file that did not arrive", "g.zip x", "bundle", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Rebuilds the tree before each case, so an earlier move cannot leave f.zip behind in files or
    // take it out of the bundle.
    fs::remove_all(dir);
    fs::create_directories(dir / "files");
    testing::writeFileBytes(bundleDir / "f.zip", "zip");
    testing::writeFileBytes(dir / "work" / "f.zip", "loose");
    const bool inBundle = std::string(c.packetDir) == "bundle";
    run().toss.packetPath = ((inBundle ? bundleDir : dir / "work") / "1.pkt").string();
    // An empty attach path stands for an area without an attach directory.
    files = c.attachDir ? (dir / "files").string() + sep : std::string();
    scan(std::string("AREA:ECHO\r\001ATTACN: ") + c.line + "\rBody", kPacket);
    // Whether or not the file moves, the packet's ATTACN line is stored as an ATTACH line that
    // keeps its final CR. Index 1 is the line after the AREA line.
    EXPECT_EQ("\001ATTACH: " + std::string(c.line) + "\r", work().packetMessage.kludges[1].text);
    EXPECT_EQ(c.moved, fs::exists(dir / "files" / "f.zip"));
    EXPECT_EQ(c.moved, !fs::exists(bundleDir / "f.zip"));
    // The loose copy in work is never touched, even when the packet lies in work itself.
    EXPECT_TRUE(fs::exists(dir / "work" / "f.zip"));
    ASSERT_EQ(c.moved ? 1u : 0u, work().attachList.size());
    if (c.moved) {
      EXPECT_EQ(files + "f.zip", work().attachList[0].targetPath);
      EXPECT_EQ("f.zip", work().attachList[0].fileName);
      EXPECT_EQ("x", work().attachList[0].secondWord);
    }
    // After any case, f.zip is the only thing the attach directory may hold.
    for (const auto& e : fs::directory_iterator(dir / "files"))
      EXPECT_EQ("f.zip", e.path().filename().string());
  }
}

// A message read from a base attaches a regular file of the attach directory by its last name
// component; *.MSG netmail attaches nothing. A new packed message starts without any.
TEST_F(KludgesTest, ExportedMessageAttachesOnlyFilesOfTheAttachDirectory) {
  const fs::path dir = testing::freshDirectory(testing::currentTestName());
  const std::string files = (dir / "files").string() + platform::pathSeparator();
  testing::writeFileBytes(dir / "files" / "a.zip", "a");
  testing::writeFileBytes(dir / "b.zip", "b");
  work().hooks.currentAttachDir = [&](RunState&) { return std::string_view(files); };
  // Only the first line attaches. /elsewhere/a.zip is taken by its last component, a.zip, which
  // exists in files. b.zip and ../b.zip name b.zip, which lies outside files.
  std::string block = "\001ATTACN: /elsewhere/a.zip w\001ATTACN: b.zip v\001ATTACN: ../b.zip u";
  block += '\0';
  scan(block, kBase);
  ASSERT_EQ(1u, work().attachList.size());
  EXPECT_EQ(files + "a.zip", work().attachList[0].targetPath);
  EXPECT_EQ("a.zip", work().attachList[0].fileName);
  // The *.MSG scan keeps the attach list from the base scan: it adds nothing and does not clear
  // it.
  scan("\001ATTACN: a.zip w\rBody", kNetmail);
  EXPECT_EQ("\001ATTACH: a.zip w\r|", chain(kNetmail));
  EXPECT_EQ(1u, work().attachList.size());  // nothing added
  // A packet scan starts with an empty attach list, so the entry from the base scan is gone.
  scan("AREA:ECHO\rBody", kPacket);
  EXPECT_TRUE(work().attachList.empty());
}

// Random texts built from pieces of control lines, separators and NULs, scanned in all three
// instances with BAD on and off. Every round must keep controlEnd within the text and leave no
// line-breaking byte inside any line of the chain.
TEST_F(KludgesTest, ArbitraryTextsAreScannedWithinTheirBounds) {
  static const char* const kPieces[] = {"AREA:",       "\001MSGID: ",
                                        "\001REPLY: ", "\001INTL ",
                                        "\001FMPT ",   "\001FLAGS IMM",
                                        "\001AREA:",   "\001ATTACN: ",
                                        "2:5020/1.7",  " ",
                                        "\r",          "\n",
                                        "\001",        "x",
                                        "NETMAIL",     "/",
                                        ":",           "99999999999"};
  const auto dir = testing::freshDirectory(testing::currentTestName());
  run().settings.WorkDir = dir.string() + "/";
  uint32_t seed = 12345;
  // A fixed linear congruential generator with a fixed seed, so every run checks the same 3000
  // texts.
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Up to 39 pieces. A pick one past the table appends a NUL, so embedded NULs occur as well.
    const unsigned pieces = next() % 40;
    for (unsigned i = 0; i < pieces; ++i) {
      const unsigned pick = next() % (std::size(kPieces) + 1);
      if (pick == std::size(kPieces)) {
        text.push_back('\0');
      } else {
        text += kPieces[pick];
      }
    }
    // The instance cycles round by round through kPacket, kBase and kNetmail.
    const MessageInstance which = round % 3 == 0 ? kPacket : round % 3 == 1 ? kBase : kNetmail;
    // Bit 2 of the round number turns the BAD command on and off, covering both ways a base's ^A
    // AREA line is handled.
    run().commandMask = (round & 4) ? kCmdBad : 0;
    scan(text, which);
    EXPECT_LE(work().controlEnd, text.size());
    // The +2 leaves room for lines the scanner adds before the text's own.
    EXPECT_LE(work().instance(which).kludges.size(), text.size() + 2);
    // No line of the chain holds what would start another line in a base or a packet.
    for (const KludgeNode n : work().instance(which).kludges) {
      const std::string_view t = n.text;
      // A CR may end a line, such as an ATTACH line, so only the bytes before it must be free of
      // CR, LF, NUL and any ^A after the first byte.
      const std::string_view inner = t.ends_with('\r') ? t.substr(0, t.size() - 1) : t;
      EXPECT_EQ(std::string_view::npos, inner.find_first_of(std::string_view("\r\n\0", 3)));
      EXPECT_EQ(std::string_view::npos, inner.find('\001', 1));
    }
  }
}

}  // namespace
}  // namespace quendal
