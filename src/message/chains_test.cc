// The message model: packed header codec, chains and the freeing of message instances.
#include "message/chains.h"

#include <gtest/gtest.h>

#include <string>

#include "config/areas.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

AddressEntry entry(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, uint16_t opt1 = 0,
                   uint16_t opt2 = 0, uint16_t opt3 = 0) {
  AddressEntry e;
  e.address = {zone, net, node, point};
  e.opt1 = opt1;
  e.opt2 = opt2;
  e.opt3 = opt3;
  return e;
}

class ChainsTest : public ::testing::Test {
 protected:
  testing::TestRun t_;
};

TEST_F(ChainsTest, PackedHeaderIsEncodedByteByByte) {
  MessageHeader h;
  h.type = 2;
  h.origNode = 0x0102;
  h.destNode = 0x0304;
  h.origNet = 0x0506;
  h.destNet = 0x0708;
  h.attr = 0x8181;
  h.cost = 0x0A0B;
  setDateTime(h, "03 Mar 02  09:05:06");
  h.origZone = 2;  // not part of the packed header
  uint8_t out[MessageHeader::kPackedSize];
  encodePackedHeader(h, out);
  const std::string expected =
      std::string("\x02\x00\x02\001\x04\x03\x06\x05\x08\x07\x81\x81\x0B\x0A", 14) +
      std::string("03 Mar 02  09:05:06\0", 20);
  EXPECT_EQ(expected, std::string(reinterpret_cast<const char*>(out), sizeof out));

  MessageHeader back;
  back.origZone = 7;
  decodePackedHeader(out, back);
  EXPECT_EQ(2, back.type);
  EXPECT_EQ(0x0102, back.origNode);
  EXPECT_EQ(0x0304, back.destNode);
  EXPECT_EQ(0x0506, back.origNet);
  EXPECT_EQ(0x0708, back.destNet);
  EXPECT_EQ(0x8181, back.attr);
  EXPECT_EQ(0x0A0B, back.cost);
  EXPECT_EQ("03 Mar 02  09:05:06", dateTimeText(back));
  EXPECT_EQ(7, back.origZone);  // fields after the date are left alone
}

TEST_F(ChainsTest, DateWithoutNulIsReadAsItsTwentyBytes) {
  uint8_t in[MessageHeader::kPackedSize] = {2, 0};
  for (size_t i = 14; i < 34; ++i) in[i] = 'x';
  MessageHeader h;
  decodePackedHeader(in, h);
  EXPECT_EQ(std::string(20, 'x'), dateTimeText(h));
  setDateTime(h, "a date text far longer than nineteen");
  EXPECT_EQ("a date text far lon", dateTimeText(h));
}

TEST_F(ChainsTest, ClearHeaderZeroesEveryField) {
  MessageHeader h;
  h.attr = 5;
  h.toName = "To";
  h.body = 9;
  setDateTime(h, "x");
  clearHeader(h);
  EXPECT_EQ(0, h.attr);
  EXPECT_EQ(0u, h.body);
  EXPECT_TRUE(h.toName.empty());
  EXPECT_EQ("", dateTimeText(h));
}

TEST_F(ChainsTest, AppendAddressUniqueMergesOptionWords) {
  static const struct {
    AddressEntry first, second;
    int result;
    size_t size;
    uint16_t opt1, opt2, opt3;
  } kCases[] = {
      {entry(2, 5020, 1, 0), entry(2, 5020, 2, 0, 1, 1, 1), 1, 2, 0, 0, 0},
      {entry(2, 5020, 1, 0), entry(2, 5020, 1, 1), 1, 2, 0, 0, 0},  // the point counts
      {entry(2, 5020, 1, 0), entry(2, 5020, 1, 0, 1, 0, 1), 0, 1, 1, 0, 1},
      {entry(2, 5020, 1, 0, 1, 0, 0), entry(2, 5020, 1, 0, 5, 6, 0), 0, 1, 1, 6, 0},
      {entry(2, 5020, 1, 0, 0, 1, 0), entry(2, 5020, 1, 0, 0, 0, 0), 0, 1, 0, 1, 0},
  };
  for (const auto& c : kCases) {
    AddressChain chain;
    EXPECT_EQ(1, appendAddressUnique(chain, c.first));
    EXPECT_EQ(c.result, appendAddressUnique(chain, c.second));
    ASSERT_EQ(c.size, chain.size());
    EXPECT_EQ(c.opt1, chain[0].opt1);
    EXPECT_EQ(c.opt2, chain[0].opt2);
    EXPECT_EQ(c.opt3, chain[0].opt3);
  }
}

TEST_F(ChainsTest, KludgeChainKeepsLinesInOrder) {
  KludgeChain chain;
  chain.append("AREA:TEST");
  chain.append("\001PID: x", 1);
  chain.appendJoined({"\001", "TID: ", "Quendal 1.0"});
  ASSERT_EQ(3u, chain.size());
  std::string joined;
  for (KludgeNode n : chain) joined += std::string(n.text) + (n.unrecognised ? "?" : "") + "|";
  EXPECT_EQ("AREA:TEST|\001PID: x?|\001TID: Quendal 1.0|", joined);
}

TEST_F(ChainsTest, KludgeLineCanBeReplacedByShorterOrLongerText) {
  KludgeChain chain;
  chain.append("\001MSGID: 2:5020/100.7 12345678");
  chain.append("after");
  chain.replaceText(0, "\001MSGID: 2:5020/100.0 12345678");
  EXPECT_EQ("\001MSGID: 2:5020/100.0 12345678", chain[0].text);
  chain.replaceText(0, chain[0].text.substr(0, 10));  // a view of the line itself
  EXPECT_EQ("\001MSGID: 2:", chain[0].text);
  chain.replaceText(0, "a line longer than every line before it, by some margin");
  EXPECT_EQ("a line longer than every line before it, by some margin", chain[0].text);
  EXPECT_EQ("after", chain[1].text);
}

TEST_F(ChainsTest, FreeMessageEmptiesTheChainsOfItsMode) {
  MessageWork& w = t_.run.messages;
  for (int mode : {1, 2, 3}) {
    MessageBuffer& m = w.instance(mode);
    m.kludges.append("x");
    m.seenBy.append(1, 2);
    m.path.append(1, 2);
    m.forwardTo.appendUnique(entry(2, 1, 2, 0));
  }
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    freeMessage(w, mode);
    const MessageBuffer& m = w.instance(mode);
    EXPECT_TRUE(m.kludges.empty());
    // *.MSG messages carry no SEEN-BY; their chains are not theirs to free.
    EXPECT_EQ(mode == 3, !m.seenBy.empty());
    EXPECT_EQ(mode == 3, !m.path.empty());
    EXPECT_EQ(mode == 3, !m.forwardTo.empty());
  }
  EXPECT_EQ(&w.packetMessage, &w.instance(1));
  EXPECT_EQ(&w.baseMessage, &w.instance(2));
  EXPECT_EQ(&w.netmailMessage, &w.instance(3));
}

TEST_F(ChainsTest, NameCopiesAreCut) {
  MessageHeader h;
  h.toName = std::string(40, 't');
  h.fromName = "From";
  h.subject = std::string(80, 's');
  copyNames(t_.run.messages, h);
  EXPECT_EQ(std::string(35, 't'), t_.run.messages.toNameCopy);
  EXPECT_EQ("From", t_.run.messages.fromNameCopy);
  EXPECT_EQ(std::string(71, 's'), t_.run.messages.subjectCopy);
}

TEST_F(ChainsTest, AppendedAreaIsNotOpen) {
  AreaEntry area;
  area.tag = "TEST";
  area.isOpen = 1;
  std::vector<AreaEntry> chain;
  AreaEntry& copy = appendArea(chain, area);
  EXPECT_EQ("TEST", copy.tag);
  EXPECT_EQ(0, copy.isOpen);
  EXPECT_EQ(1, area.isOpen);
}

}  // namespace
}  // namespace quendal
