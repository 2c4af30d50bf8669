// Tests of the Link, LinkManager and LinkAdvanced lines and the link records.
#include "config/links.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "config/configlines_test.h"
#include "driver/runstate.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

using testing::feedLines;
using testing::freshDirectory;
using testing::TestRun;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = freshDirectory(testing::currentTestName()); }
  void read(const std::string& text) { feedLines(t_.run, dir_ / "quendal.cfg", text); }
  // Returns the first link after expecting that the line or lines produced exactly one.
  const LinkEntry& only() {
    EXPECT_EQ(1u, t_.run.links.links.size());
    return t_.run.links.links.front();
  }

  TestRun t_;
  std::filesystem::path dir_;
};

// Sizes with K are multiplied by 1024: 100K gives 102400 and 200K gives 204800. The packet
// password alone, with no @ token, yields mode 3. A plain Link leaves managerRight at 0.
TEST_F(LinksTest, FullLinkLineSetsEveryNamedOption) {
  read("Link 2:5020/1 #secret $AB &ZIP +AH ?pktpw 100K,200K\r\n");
  const LinkEntry& link = only();
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), link.address.address);
  EXPECT_EQ("secret", link.managerPassword);
  EXPECT_EQ("AB", link.groups);
  EXPECT_EQ("ZIP", link.packer);
  EXPECT_EQ(1, link.autoCreate);
  EXPECT_EQ(1, link.hold);
  EXPECT_EQ("pktpw", link.packetPassword);
  // passwordMode shifts given right by 20, so the two bits 0x100000 and 0x200000 become 1 and 2;
  // both set gives 3.
  EXPECT_EQ(3u, link.passwordMode());  // sent and checked
  EXPECT_EQ(102400u, link.maxPacket);
  EXPECT_EQ(204800u, link.maxArchive);
  EXPECT_EQ(0u, link.managerRight);
  // The exact equality also shows that no other bit is set, such as kGivenOutboundStyle or
  // kGivenKillDays.
  EXPECT_EQ(kGivenSizeLimit | kGivenArchiveLimit | kGivenManagerPassword | kGivenGroups |
                kGivenPacker | kGivenPacketPassword | kGivenAutoCreate | kGivenHold |
                kPasswordModeMask,
            link.given);
}

// Each case holds one option token, the single LinkGiven bit it must set (0 where none), and a
// check of the field it fills.
TEST_F(LinksTest, OptionTokensSetTheirFieldAndPresenceBit) {
  static const struct {
    const char* option;
    uint32_t bit;
    void (*check)(const LinkEntry&);
  } kCases[] = {
      {"%14", kGivenKillDays, [](const LinkEntry& l) { EXPECT_EQ(14, l.killDays); }},
      {"$-CD", kGivenReadOnlyGroups,
       [](const LinkEntry& l) {
         // $- fills only the read-only groups; the plain groups stay empty.
         EXPECT_EQ("CD", l.readOnlyGroups);
         EXPECT_EQ("", l.groups);
       }},
      {"!", kGivenAutoSubscribe,
       [](const LinkEntry& l) {
         // A bare ! turns auto-subscribe on with the mask "*".
         EXPECT_EQ(1, l.autoSubscribe);
         EXPECT_EQ("*", l.autoSubscribeMask);
       }},
      {"!R50.*", kGivenAutoSubscribe,
       [](const LinkEntry& l) { EXPECT_EQ("R50.*", l.autoSubscribeMask); }},
      {"^2FIDOBOX", kGivenBoxStyle,
       [](const LinkEntry& l) {
         // After ^ the digit is the style and the remaining text is the box prefix.
         EXPECT_EQ(2, l.boxStyle);
         EXPECT_EQ("FIDOBOX", l.boxPrefix());
       }},
      {"^2ABCDEFGH", kGivenBoxStyle,
       [](const LinkEntry& l) { EXPECT_EQ("ABCDEFGH", l.boxPrefix()); }},
      {"^1", kGivenBoxStyle, [](const LinkEntry& l) { EXPECT_EQ(1, l.boxStyle); }},
      {"~\"Vasya Pupkin\"", kGivenSysopName,
       [](const LinkEntry& l) { EXPECT_EQ("Vasya Pupkin", l.sysopName); }},
      {"~Sysop", kGivenSysopName, [](const LinkEntry& l) { EXPECT_EQ("Sysop", l.sysopName); }},
      {",300K", kGivenArchiveLimit,
       [](const LinkEntry& l) {
         // A size with only the part after the comma sets the archive limit, 300 times 1024 =
         // 307200, and leaves the packet limit 0.
         EXPECT_EQ(307200u, l.maxArchive);
         EXPECT_EQ(0u, l.maxPacket);
       }},
      {"64", kGivenSizeLimit,
       [](const LinkEntry& l) {
         // A number without K is taken as bytes: 64 stays 64.
         EXPECT_EQ(64u, l.maxPacket);
         EXPECT_EQ(0u, l.maxArchive);
       }},
      {"+B", kGivenOutboundStyle, [](const LinkEntry& l) { EXPECT_EQ(1, l.outboundStyle); }},
      {"+T", kGivenOutboundStyle, [](const LinkEntry& l) { EXPECT_EQ(2, l.outboundStyle); }},
      {"-i", kGivenOutboundStyle, [](const LinkEntry& l) { EXPECT_EQ(4, l.outboundStyle); }},
      {"-C", kGivenAddToArc, [](const LinkEntry& l) { EXPECT_EQ(-1, l.addToArc); }},
      {"-A", kGivenAutoCreate, [](const LinkEntry& l) { EXPECT_EQ(-1, l.autoCreate); }},
      {"+L", kGivenOptionL, [](const LinkEntry& l) { EXPECT_EQ(1, l.optionL); }},
      {"-L", kGivenOptionL, [](const LinkEntry& l) { EXPECT_EQ(0, l.optionL); }},
      {"+N", kGivenNoKillReport, [](const LinkEntry& l) { EXPECT_EQ(1, l.noKillReport); }},
      {"-R", kGivenHideRestricted, [](const LinkEntry& l) { EXPECT_EQ(-1, l.hideRestricted); }},
      {"-S", kGivenBundleNaming, [](const LinkEntry& l) { EXPECT_EQ(-1, l.bundleNaming); }},
      {"+X", kGivenBundleNaming, [](const LinkEntry& l) { EXPECT_EQ(2, l.bundleNaming); }},
      {"-x", kGivenBundleNaming, [](const LinkEntry& l) { EXPECT_EQ(-2, l.bundleNaming); }},
      {"+Z", kGivenBundleNamingZ, [](const LinkEntry& l) { EXPECT_EQ(10, l.bundleNaming); }},
      {"+U", kGivenUplink, [](const LinkEntry& l) { EXPECT_EQ(1, l.uplink); }},
      {"+D", 0, [](const LinkEntry& l) { EXPECT_EQ(1, l.sendRules); }},
      {"-D", 0, [](const LinkEntry& l) { EXPECT_EQ(-1, l.sendRules); }},
      {"+Q", 0, [](const LinkEntry&) {}},  // unknown letters are ignored
  };
  // The cases below include -i and -x: lower case and the minus sign still select outbound style
  // 4, and -x gives -2. +D and -D set sendRules with no presence bit, and the unknown +Q changes
  // nothing.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    // A fresh TestRun per case, so each option is read into an empty link list and an empty
    // console.
    TestRun t;
    feedLines(t.run, dir_ / "quendal.cfg", std::string("Link 2:5020/1 ") + c.option + "\r\n");
    ASSERT_EQ(1u, t.run.links.links.size());
    const LinkEntry& link = t.run.links.links.front();
    EXPECT_EQ(c.bit, link.given);
    c.check(link);
    // No valid option, and not even the unknown +Q, writes anything to the console.
    EXPECT_EQ("", t.console);
  }
}

// One sign applies to every letter that follows it in the token: +AHC sets autoCreate, hold and
// addToArc to 1.
TEST_F(LinksTest, SeveralSwitchLettersShareOneToken) {
  read("Link 2:5020/1 +AHC\r\n");
  const LinkEntry& link = only();
  EXPECT_EQ(1, link.autoCreate);
  EXPECT_EQ(1, link.hold);
  EXPECT_EQ(1, link.addToArc);
  EXPECT_EQ(kGivenAutoCreate | kGivenHold | kGivenAddToArc, link.given);
}

// How @n and ?password combine: with a password, @1 to @3 are taken as given, while @0 or no @ at
// all gives 3. Without a password the check bit is dropped, so @3 gives 1 and @2 gives 0.
TEST_F(LinksTest, PacketPasswordModeFollowsTheRules) {
  static const struct {
    const char* options;
    unsigned mode;
  } kCases[] = {
      {"?pw", 3},     // a password alone is sent and checked
      {"?pw @3", 3},  // sent and checked
      {"?pw @2", 2},  // checked only
      {"?pw @1", 1},  // sent only
      {"?pw @0", 3},  // no bit: as without a mode
      {"@3", 1},      // no password: nothing to check
      {"@2", 0},     {"", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    TestRun t;
    feedLines(t.run, dir_ / "quendal.cfg", std::string("Link 2:5020/1 ") + c.options + "\r\n");
    ASSERT_EQ(1u, t.run.links.links.size());
    EXPECT_EQ(c.mode, t.run.links.links.front().passwordMode());
  }
}

// The third line names 2:5020/1 again, so it updates the first entry instead of adding one. Only
// hold flips to -1; every other value from the first line stays.
TEST_F(LinksTest, SecondLineForTheSameAddressChangesOnlyWhatItNames) {
  read(
      "Link 2:5020/1 #secret $AB &ZIP +AH ?pktpw @3 100K,200K\r\n"
      "Link 2:5020/2 +H\r\n"
      "Link 2:5020/1 -H\r\n");
  // Two entries, not three, because the repeated address found its existing link.
  ASSERT_EQ(2u, t_.run.links.links.size());
  const LinkEntry& link = t_.run.links.links.front();
  EXPECT_EQ(-1, link.hold);
  EXPECT_EQ("secret", link.managerPassword);
  EXPECT_EQ("AB", link.groups);
  EXPECT_EQ("ZIP", link.packer);
  EXPECT_EQ(1, link.autoCreate);
  EXPECT_EQ("pktpw", link.packetPassword);
  EXPECT_EQ(3u, link.passwordMode());
  EXPECT_EQ(102400u, link.maxPacket);
  EXPECT_EQ(204800u, link.maxArchive);
  // The line for 2:5020/2 in between is not touched by the update of 2:5020/1.
  EXPECT_EQ(1, t_.run.links.links[1].hold);
}

// LinkManager adds the link the same way as Link, but with managerRight 1.
TEST_F(LinksTest, LinkManagerGivesManagerRight) {
  read("LinkManager 2:5020/1 #pw\r\nLink 2:5020/2\r\n");
  ASSERT_EQ(2u, t_.run.links.links.size());
  EXPECT_EQ(1u, t_.run.links.links[0].managerRight);
  EXPECT_EQ(0u, t_.run.links.links[1].managerRight);
}

// "garbage", "5020/1" with no zone, and a line with no address all add no link.
TEST_F(LinksTest, LinkWithoutZoneAddsNothing) {
  read("Link garbage +H\r\nLink 5020/1 +H\r\nLink\r\n");
  EXPECT_TRUE(t_.run.links.links.empty());
}

// Short forms fill their missing parts from the address read just before. "2" after 2:5020/1
// becomes node 2 in 2:5020, and ".7" after that becomes point 7 of 2:5020/2.
TEST_F(LinksTest, ShortAddressFormsFollowTheAddressBefore) {
  read("Link 2:5020/1\r\nLink 2\r\nLink .7\r\n");
  ASSERT_EQ(3u, t_.run.links.links.size());
  EXPECT_EQ((FtnAddress{2, 5020, 2, 0}), t_.run.links.links[1].address.address);
  EXPECT_EQ((FtnAddress{2, 5020, 2, 7}), t_.run.links.links[2].address.address);
}

// A bad option never costs the link its line: the value is cut or clamped, or the option alone
// is left out, with a warning naming file and line; the packet password stays checked.
TEST_F(LinksTest, ABadOptionKeepsTheLinkAndItsPasswordCheck) {
  // Each case gives an option, a word its warning must contain, and a check of the value kept.
  // Texts one longer than their field are cut to the field: 9 to 8, 10 to 9, 72 to 71, 53 to 52,
  // 36 to 35, 9 to 8 prefix letters, 61 to 60. 5000000K is 5120000000 and 4194304K is exactly
  // 4294967296, both beyond 32 bits, so each becomes 0xFFFFFFFF. @4 and @-1 fall outside 0 to 3,
  // and ^3 outside 0 to 2.
  static const struct {
    const char* option;
    const char* outcome;
    void (*check)(const LinkEntry&);
  } kCases[] = {
      {"?123456789", "value cut",
       [](const LinkEntry& l) { EXPECT_EQ("12345678", l.packetPassword); }},
      {"&ABCDEFGHIJ", "value cut", [](const LinkEntry& l) { EXPECT_EQ("ABCDEFGHI", l.packer); }},
      {"#123456789012345678901234567890123456789012345678901234567890123456789012", "value cut",
       [](const LinkEntry& l) { EXPECT_EQ(71u, l.managerPassword.size()); }},
      {"$ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0", "value cut",
       [](const LinkEntry& l) { EXPECT_EQ(52u, l.groups.size()); }},
      {"$-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0", "value cut",
       [](const LinkEntry& l) { EXPECT_EQ(52u, l.readOnlyGroups.size()); }},
      {"~123456789012345678901234567890123456", "value cut",
       [](const LinkEntry& l) { EXPECT_EQ("12345678901234567890123456789012345", l.sysopName); }},
      {"^2ABCDEFGHI", "value cut",
       [](const LinkEntry& l) {
         EXPECT_EQ(2, l.boxStyle);
         EXPECT_EQ("ABCDEFGH", l.boxPrefix());
       }},
      {"!1234567890123456789012345678901234567890123456789012345678901", "value cut",
       [](const LinkEntry& l) { EXPECT_EQ(60u, l.autoSubscribeMask.size()); }},
      {"5000000K", "the largest size taken",
       [](const LinkEntry& l) { EXPECT_EQ(0xFFFFFFFFu, l.maxPacket); }},
      {"99999999999999999999,1K", "the largest size taken",
       [](const LinkEntry& l) {
         EXPECT_EQ(0xFFFFFFFFu, l.maxPacket);
         EXPECT_EQ(1024u, l.maxArchive);
       }},
      {"1K,4194304K", "the largest size taken",
       [](const LinkEntry& l) { EXPECT_EQ(0xFFFFFFFFu, l.maxArchive); }},
      {",4194304K", "the largest size taken",
       [](const LinkEntry& l) { EXPECT_EQ(0xFFFFFFFFu, l.maxArchive); }},
      {"@4", "mode 3 taken", [](const LinkEntry&) {}},
      {"@-1", "mode 3 taken", [](const LinkEntry&) {}},
      {"^3", "option ignored", [](const LinkEntry& l) { EXPECT_EQ(0, l.boxStyle); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    TestRun t;
    feedLines(t.run, dir_ / "quendal.cfg",
              std::string("Link 2:5020/1 +H\r\nLink 2:5020/1 -H ?secret ") + c.option + "\r\n");
    ASSERT_EQ(1u, t.run.links.links.size());
    const LinkEntry& link = t.run.links.links.front();
    EXPECT_EQ(-1, link.hold);  // the rest of the line was taken
    // Even a bad @ value leaves the check bit set, because it is taken as mode 3.
    EXPECT_NE(0u, link.given & kGivenPasswordCheck);
    EXPECT_FALSE(link.packetPassword.empty());
    c.check(link);
    EXPECT_NE(std::string::npos, t.console.find("quendal.cfg (line 2)")) << t.console;
    EXPECT_NE(std::string::npos, t.console.find(c.outcome)) << t.console;
    // No warning may say the whole line was dropped.
    EXPECT_EQ(std::string::npos, t.console.find("line ignored")) << t.console;
  }
}

// A password too long for its field is not shown in the warning.
TEST_F(LinksTest, WarningsNeverShowAPassword) {
  // The 15-character packet password is cut to 8 and the 80-character manager password to 71. The
  // console may name the problem but must contain neither text.
  read("Link 2:5020/1 ?toolongpassword #" + std::string(80, 'm') + "\r\n");
  EXPECT_EQ("toolongp", only().packetPassword);
  EXPECT_NE(std::string::npos, t_.console.find("Packet password is longer")) << t_.console;
  EXPECT_EQ(std::string::npos, t_.console.find("toolong")) << t_.console;
  EXPECT_EQ(std::string::npos, t_.console.find("mmmm")) << t_.console;
}

// Texts exactly at their maximum (8, 9 and 8 characters) are kept whole and give no warning.
TEST_F(LinksTest, TextsExactlyAsLongAsTheirFieldsAreKept) {
  read("Link 2:5020/1 ?12345678 &ABCDEFGHI ^2ABCDEFGH\r\n");
  const LinkEntry& link = only();
  EXPECT_EQ("12345678", link.packetPassword);
  EXPECT_EQ("ABCDEFGHI", link.packer);
  EXPECT_EQ("ABCDEFGH", link.boxPrefix());
  EXPECT_EQ("", t_.console);
}

// The global BoxStyle and boxSuffix become the starting style and prefix of each new link. given
// stays 0 because the line named neither, while ^1 on the second line replaces the style.
TEST_F(LinksTest, GlobalBoxStyleIsTheStartingValue) {
  t_.run.settings.BoxStyle = 2;
  t_.run.settings.boxSuffix = "GLOBAL";
  read("Link 2:5020/1\r\nLink 2:5020/2 ^1\r\n");
  ASSERT_EQ(2u, t_.run.links.links.size());
  EXPECT_EQ(2, t_.run.links.links[0].boxStyle);
  EXPECT_EQ("GLOBAL", t_.run.links.links[0].boxPrefix());
  EXPECT_EQ(0u, t_.run.links.links[0].given);
  EXPECT_EQ(1, t_.run.links.links[1].boxStyle);
}

// 2:5020/1 and its point 2:5020/1.1 are separate links. A point-0 lookup returns the node, not the
// point, and a different zone finds nothing.
TEST_F(LinksTest, FindLinkComparesAllFourParts) {
  read("Link 2:5020/1\r\nLink 2:5020/1.1\r\n");
  const RunState& run = t_.run;
  ASSERT_NE(nullptr, findLink(run, FtnAddress{2, 5020, 1, 1}));
  EXPECT_EQ(1u, findLink(run, FtnAddress{2, 5020, 1, 1})->address.address.point);
  EXPECT_EQ(0u, findLink(run, FtnAddress{2, 5020, 1, 0})->address.address.point);
  EXPECT_EQ(nullptr, findLink(run, FtnAddress{1, 5020, 1, 0}));
}

// PasswordIgnoreCase is named before the Link lines, but the upper-casing happens in finishLinks.
// DefaultPacker fills only the link with no &, and ZIP stays.
TEST_F(LinksTest, FinishLinksFillsPackerAndUpperCasesPasswords) {
  t_.run.settings.DefaultPacker = "ARJ";
  read("PasswordIgnoreCase\r\nLink 2:5020/1 ?secret\r\nLink 2:5020/2 &ZIP ?MiXed1\r\n");
  finishLinks(t_.run);
  EXPECT_EQ("ARJ", t_.run.links.links[0].packer);
  EXPECT_EQ("SECRET", t_.run.links.links[0].packetPassword);
  EXPECT_EQ("ZIP", t_.run.links.links[1].packer);
  EXPECT_EQ("MIXED1", t_.run.links.links[1].packetPassword);
}

// Without PasswordIgnoreCase, finishLinks leaves the password's case unchanged.
TEST_F(LinksTest, PasswordsKeepTheirCaseWithoutPasswordIgnoreCase) {
  read("Link 2:5020/1 ?secret\r\n");
  finishLinks(t_.run);
  EXPECT_EQ("secret", only().packetPassword);
}

// $path gets the platform separator appended, =address is stored, and #tag becomes the template
// area. The stray token "junk" does not stop the entry from being added, and findAdvancedLink
// returns a pointer to that same vector element.
TEST_F(LinksTest, LinkAdvancedStoresBoxTemplateAndOtherAddress) {
  read("LinkAdvanced 2:5020/1 $/fido/boxes/l1 =2:5020/99 #TEMPLATE.AREA junk\r\n");
  ASSERT_EQ(1u, t_.run.links.advanced.size());
  const AdvancedLinkEntry& entry = t_.run.links.advanced.front();
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), entry.linkAddress.address);
  EXPECT_EQ((FtnAddress{2, 5020, 99, 0}), entry.otherAddress.address);
  EXPECT_EQ("TEMPLATE.AREA", entry.templateArea);
  EXPECT_EQ(std::string("/fido/boxes/l1") + platform::pathSeparator(), entry.boxPath);
  EXPECT_EQ(&entry, findAdvancedLink(t_.run, FtnAddress{2, 5020, 1, 0}));
}

TEST_F(LinksTest, EncodedLinkEntryHasTheTableLayout) {
  read("Link 2:5020/1 #pw ?pk +H 100K,2K &ZIP\r\n");
  std::array<uint8_t, LinkEntry::kSize> bytes;
  encodeLinkEntry(only(), bytes);

  // Every byte not set below must be zero, including the domain bytes when there is no box prefix.
  // The address is four 16-bit little-endian parts: 5020 is 0x139C, so 9C 13. 102400 is 0x19000
  // and 2048 is 0x800. given 0x302227 is bits 0x1, 0x2, 0x4, 0x20, 0x200, 0x2000 and 0x300000, the
  // last being both password bits set by ?pk without @.
  std::vector<uint8_t> expected(LinkEntry::kSize, 0);
  const auto set = [&](size_t at, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) expected[at++] = v;
  };
  set(0, {0x02, 0x00, 0x9C, 0x13, 0x01, 0x00, 0x00, 0x00});  // 2:5020/1.0
  set(32, {0x01, 0x00});                                     // hold
  set(58, {0x00, 0x90, 0x01, 0x00});                         // maxPacket 102400
  set(62, {0x00, 0x08, 0x00, 0x00});                         // maxArchive 2048
  set(66, {0x27, 0x22, 0x30, 0x00});                         // given 0x302227
  set(74, {'Z', 'I', 'P'});                                  // packer
  set(84, {'p', 'w'});                                       // managerPassword
  set(298, {'p', 'k'});                                      // packetPassword
  EXPECT_EQ(expected, std::vector<uint8_t>(bytes.begin(), bytes.end()));

  // Decoding the bytes gives back the address, the presence bits, the texts and hold.
  LinkEntry back;
  decodeLinkEntry(bytes, back);
  EXPECT_EQ(only().address.address, back.address.address);
  EXPECT_EQ(only().given, back.given);
  EXPECT_EQ("ZIP", back.packer);
  EXPECT_EQ("pw", back.managerPassword);
  EXPECT_EQ("pk", back.packetPassword);
  EXPECT_EQ(1, back.hold);
}

// A prefix of the full eight characters fills domain bytes 8 to 15 with no NUL after it. The
// signed -1 of bundleNaming is stored as FF FF. The quoted sysop name keeps its space and ends
// with a NUL.
TEST_F(LinksTest, EncodedLinkEntryKeepsBoxPrefixInTheDomainBytes) {
  read("Link 2:5020/1 ^2ABCDEFGH -S ~\"A B\"\r\n");
  std::array<uint8_t, LinkEntry::kSize> bytes;
  encodeLinkEntry(only(), bytes);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 8, "ABCDEFGH", 8));
  EXPECT_EQ(0x02, bytes[54]);  // boxStyle
  EXPECT_EQ(0xFF, bytes[34]);  // bundleNaming -1
  EXPECT_EQ(0xFF, bytes[35]);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 262, "A B\0", 4));  // sysopName
  LinkEntry back;
  decodeLinkEntry(bytes, back);
  EXPECT_EQ("ABCDEFGH", back.boxPrefix());
  EXPECT_EQ(-1, back.bundleNaming);
  EXPECT_EQ("A B", back.sysopName);
}

// The template area starts at byte 36, the box path at 96, the link address at 425 and the other
// address at 453. The other address uses the same four little-endian 16-bit parts as the link
// address, and all other bytes are zero.
TEST_F(LinksTest, EncodedAdvancedLinkEntryHasTheTableLayout) {
  AdvancedLinkEntry entry;
  entry.templateArea = "TPL";
  entry.boxPath = "/b/";
  entry.linkAddress.address = {2, 5020, 1, 0};
  entry.otherAddress.address = {1, 2, 3, 4};
  std::array<uint8_t, AdvancedLinkEntry::kSize> bytes;
  encodeAdvancedLinkEntry(entry, bytes);
  std::vector<uint8_t> expected(AdvancedLinkEntry::kSize, 0);
  const auto set = [&](size_t at, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) expected[at++] = v;
  };
  set(36, {'T', 'P', 'L'});
  set(96, {'/', 'b', '/'});
  set(425, {0x02, 0x00, 0x9C, 0x13, 0x01, 0x00, 0x00, 0x00});
  set(453, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00});
  EXPECT_EQ(expected, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  AdvancedLinkEntry back;
  decodeAdvancedLinkEntry(bytes, back);
  EXPECT_EQ("TPL", back.templateArea);
  EXPECT_EQ("/b/", back.boxPath);
  EXPECT_EQ((FtnAddress{1, 2, 3, 4}), back.otherAddress.address);
}

}  // namespace
}  // namespace quendal
