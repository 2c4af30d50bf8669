// The message model: header dates, chains and the freeing of message instances.
#include "message/chains.h"

#include <gtest/gtest.h>

#include <string>

#include "config/areas.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

// The option words default to 0, the value appendUnique treats as not yet set.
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

// A 36-character text goes in and its first 19 characters come out, because setDateTime keeps the
// last of the 20 bytes as NUL.
TEST_F(ChainsTest, DateTextIsCutToNineteenCharacters) {
  MessageHeader h;
  setDateTime(h, "a date text far longer than nineteen");
  EXPECT_EQ("a date text far lon", dateTimeText(h));
}

// The attribute, the body offset, a name and the date are set first, so each of them can be seen
// to come back zero or empty.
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

// Each case starts a new chain, whose first append must return 1. The cases cover a different node
// and a different point, both appended with the first element untouched. A match fills only zero
// words, giving (1,0,1) and (1,6,0), and incoming zeros leave a set word alone.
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
    EXPECT_EQ(1, chain.appendUnique(c.first));
    EXPECT_EQ(c.result, chain.appendUnique(c.second));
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
  // Lines come back in append order, each with its flag marked "?". The three parts of
  // appendJoined form a single line.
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
  constexpr MessageInstance kAll[] = {MessageInstance::kPacket, MessageInstance::kBase,
                                      MessageInstance::kNetmail};
  // Every instance first gets one entry in each of its four chains, so freeing can be checked
  // chain by chain.
  for (MessageInstance which : kAll) {
    MessageBuffer& m = w.instance(which);
    m.kludges.append("x");
    m.seenBy.append(1, 2);
    m.path.append(1, 2);
    m.forwardTo.appendUnique(entry(2, 1, 2, 0));
  }
  for (MessageInstance which : kAll) {
    SCOPED_TRACE(static_cast<int>(which));
    freeMessage(w, which);
    const MessageBuffer& m = w.instance(which);
    EXPECT_TRUE(m.kludges.empty());
    // *.MSG messages carry no SEEN-BY; their chains are not theirs to free.
    EXPECT_EQ(which == MessageInstance::kNetmail, !m.seenBy.empty());
    EXPECT_EQ(which == MessageInstance::kNetmail, !m.path.empty());
    EXPECT_EQ(which == MessageInstance::kNetmail, !m.forwardTo.empty());
  }
  // instance() maps each enum value to its own member, the const and non-const forms alike.
  EXPECT_EQ(&w.packetMessage, &w.instance(MessageInstance::kPacket));
  EXPECT_EQ(&w.baseMessage, &w.instance(MessageInstance::kBase));
  EXPECT_EQ(&w.netmailMessage, &w.instance(MessageInstance::kNetmail));
}

TEST_F(ChainsTest, NameCopiesAreCut) {
  MessageHeader h;
  // 40 characters are cut to 35, "From" is shorter than its limit and stays whole, and 80
  // characters of subject are cut to 71.
  h.toName = std::string(40, 't');
  h.fromName = "From";
  h.subject = std::string(80, 's');
  copyNames(t_.run.messages, h);
  EXPECT_EQ(std::string(35, 't'), t_.run.messages.toNameCopy);
  EXPECT_EQ("From", t_.run.messages.fromNameCopy);
  EXPECT_EQ(std::string(71, 's'), t_.run.messages.subjectCopy);
}

}  // namespace
}  // namespace quendal
