// Reply linking: the links each style gives a small thread, with the text linker (Link) and the
// serial linker (LinkF), what another program keeps in the last reply slot, and *.MSG areas.
#include "maint/linkbase.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/runstate.h"
#include "squish/squish_test_support.h"
#include "support/ftn_msg.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::buildSquishBase;
using testing::checkSquishBase;
using testing::SquishFixture;
using testing::squishTestMessage;
using testing::SquishTestMessage;

// A message with a MSGID serial and, when reply is set, a REPLY to that serial.
SquishTestMessage threadMessage(const std::string& subject, const std::string& msgid,
                                const std::string& reply = "") {
  SquishTestMessage m = squishTestMessage("Nick", "All", subject, "Text of " + subject);
  if (reply.empty())
    m.control = testing::controlBlock({"MSGID: 2:5020/1 " + msgid});
  else
    m.control = testing::controlBlock({"MSGID: 2:5020/1 " + msgid, "REPLY: 2:5020/1 " + reply});
  return m;
}

// The links of a message: its reply-to and the reply slots in use, as unique ids.
struct Links {
  uint32_t replyTo = 0;
  std::vector<uint32_t> slots;
  bool operator==(const Links&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Links& l) {
  out << "replyTo " << l.replyTo << " slots";
  for (uint32_t s : l.slots) out << " " << s;
  return out;
}

class LinkbaseTest : public testing::SquishRunTest {
 protected:
  void configure(const std::string& options = "") {
    areas("EchoArea ECHO.TAG " + path("echo") + " 2:5020/1 " + options + "\r\n");
  }
  void build(const std::vector<SquishTestMessage>& messages) {
    SquishFixture f;
    f.messages = messages;
    buildSquishBase(path("echo"), f);
  }
  void link(bool serials) {
    run().fullLink = serials;
    linkArea(run(), 0);
  }
  std::vector<Links> links() {
    std::vector<Links> out;
    for (const SquishTestMessage& m : checkSquishBase(path("echo")).messages) {
      Links l{m.replyTo, {}};
      size_t used = 10;
      while (used > 0 && m.replies[used - 1] == 0) --used;
      l.slots.assign(m.replies.begin(), m.replies.begin() + static_cast<long>(used));
      out.push_back(l);
    }
    return out;
  }
};

// A (uid 1), B and C replying to A (uids 2, 3), D with no thread (uid 4): each style with each
// linker.
TEST_F(LinkbaseTest, EachStyleLinksAThreadAsItSays) {
  static const struct {
    const char* what;
    uint16_t linkType;  // LinkType setting: 0 none given, 1 Subj, 2 Flat, 3 TimEd
    bool serials;
    std::vector<Links> expected;
  } kCases[] = {
      {"flat, text", 2, false, {{0, {2}}, {1, {3}}, {2, {}}, {0, {}}}},
      {"flat, serials", 2, true, {{0, {2}}, {1, {3}}, {2, {}}, {0, {}}}},
      {"replies, text", 0, false, {{0, {2}}, {1, {3}}, {2, {}}, {0, {}}}},
      {"replies, serials", 0, true, {{0, {2}}, {1, {3}}, {2, {}}, {0, {}}}},
      {"slots, text", 3, false, {{0, {2, 3}}, {1, {}}, {1, {}}, {0, {}}}},
      {"slots, serials", 3, true, {{0, {2, 3}}, {1, {}}, {1, {}}, {0, {}}}},
      // By subject: "Re: Re: Hello" is Hello; "hello" is another subject.
      {"subject, text", 1, false, {{0, {2}}, {1, {4}}, {0, {}}, {2, {}}}},
      {"subject, serials", 1, true, {{0, {2}}, {1, {4}}, {0, {}}, {2, {}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    configure();
    run().settings.LinkType = c.linkType;
    build({threadMessage("Hello", "0000000a"), threadMessage("Re: Re: Hello", "0000000b", "0000000a"),
           threadMessage("hello", "0000000c", "0000000a"), threadMessage("Re:Hello", "0000000d")});
    link(c.serials);
    EXPECT_EQ(c.expected, links());
    // Linking again changes nothing.
    link(c.serials);
    EXPECT_EQ(c.expected, links());
  }
}

TEST_F(LinkbaseTest, OldLinksAreReplacedAndAReplyToItselfIsNoLink) {
  for (bool serials : {false, true}) {
    SCOPED_TRACE(serials ? "serials" : "text");
    SetUp();
    configure();
    run().settings.LinkType = 2;  // flat
    SquishTestMessage a = threadMessage("A", "0000000a");
    a.replies = {3, 4, 0, 0, 0, 0, 0, 0, 0, 0};  // stale links of another program
    SquishTestMessage self = threadMessage("Self", "0000000f", "0000000f");
    self.replyTo = 1;
    build({a, threadMessage("B", "0000000b", "0000000a"), self});
    link(serials);
    const std::vector<Links> expected = {{0, {2}}, {1, {}}, {0, {}}};
    EXPECT_EQ(expected, links());
  }
}

// Replies whose parent is not in the area join one chain in the replies style.
TEST_F(LinkbaseTest, RepliesToAMissingParentAreChainedInTheRepliesStyleOnly) {
  static const struct {
    uint16_t linkType;
    std::vector<Links> expected;
  } kCases[] = {
      {0, {{0, {2}}, {1, {}}}},
      {2, {{0, {}}, {0, {}}}},
  };
  for (const auto& c : kCases) {
    for (bool serials : {false, true}) {
      SCOPED_TRACE(std::to_string(c.linkType) + (serials ? " serials" : " text"));
      SetUp();
      configure();
      run().settings.LinkType = c.linkType;
      build({threadMessage("B", "0000000b", "00000099"), threadMessage("C", "0000000c", "00000099")});
      link(serials);
      EXPECT_EQ(c.expected, links());
    }
  }
}

// Another program keeps the message's own unique id in the last slot (attribute 0x20000): it is
// no reply link, and linking leaves it as it is.
TEST_F(LinkbaseTest, TheUniqueIdInTheLastSlotIsKept) {
  configure();
  run().settings.LinkType = 3;  // up to ten replies in the slots
  std::vector<SquishTestMessage> messages = {threadMessage("A", "0000000a")};
  for (int i = 0; i < 11; ++i)
    messages.push_back(threadMessage("R" + std::to_string(i), "0000010" + std::to_string(i), "0000000a"));
  messages[0].attr = 0x20000;
  messages[0].umsgid = 1;
  build(messages);
  for (bool serials : {false, true}) {
    link(serials);
    const SquishTestMessage a = checkSquishBase(path("echo")).messages[0];
    EXPECT_EQ(1u, a.replies[9]) << "the unique id slot";
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(i + 2, a.replies[i]);
  }
}

TEST_F(LinkbaseTest, LinkTypeNoneLeavesTheAreaAlone) {
  configure();
  run().settings.LinkType = 4;
  SquishTestMessage a = threadMessage("A", "0000000a");
  a.replies[0] = 7;
  build({a, threadMessage("B", "0000000b", "0000000a")});
  link(false);
  const std::vector<Links> expected = {{0, {7}}, {0, {}}};
  EXPECT_EQ(expected, links());
}

TEST(LinkKeys, SubjectsAndSerials) {
  EXPECT_EQ("Hello", subjectKey("  Re: RE:re:Hello", 0));
  EXPECT_EQ("Hel", subjectKey("Re: Hello", 3));
  EXPECT_EQ("Rex", subjectKey("Rex", 0));
  EXPECT_EQ(0x1234abcdu, serialValue(" 2:5020/1 1234abcd"));
  EXPECT_EQ(0u, serialValue(" 2:5020/1 1234abcd "));
  EXPECT_EQ(35u * 16 + 1, serialValue("Z1"));
}

TEST_F(LinkbaseTest, MsgAreasAreLinkedBySubjectWhenLinkNetMailIsSet) {
  fs::create_directories(path("net"));
  areas("NetArea NETMAIL " + path("net") + "\r\n");
  const auto write = [&](int n, const std::string& subject) {
    testing::TestMessage m;
    m.subject = subject;
    std::string bytes = testing::msgFileBytes(m);
    bytes[184] = 9;  // a stale reply-to
    testing::writeFileBytes(fs::path(path("net")) / (std::to_string(n) + ".msg"), bytes);
  };
  write(1, "Hello");
  write(2, "Other");
  write(5, "Re: Hello");
  const auto words = [&](int n) {
    const std::string bytes = testing::readFileBytes(fs::path(path("net")) / (std::to_string(n) + ".msg"));
    return std::array<int, 2>{static_cast<unsigned char>(bytes[184]) | static_cast<unsigned char>(bytes[185]) << 8,
                              static_cast<unsigned char>(bytes[188]) | static_cast<unsigned char>(bytes[189]) << 8};
  };
  linkArea(run(), 0);
  EXPECT_EQ((std::array<int, 2>{9, 0}), words(1)) << "untouched without LinkNetMail";
  run().settings.LinkNetMail = true;
  linkArea(run(), 0);
  EXPECT_EQ((std::array<int, 2>{0, 5}), words(1));
  EXPECT_EQ((std::array<int, 2>{0, 0}), words(2));
  EXPECT_EQ((std::array<int, 2>{1, 0}), words(5));
}

}  // namespace
}  // namespace quendal
