// Links: Link, LinkManager and LinkAdvanced lines and their records.
#include "config/links.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "config/areas.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/linereader.h"
#include "driver/runstate.h"
#include "driver/text.h"

namespace quendal {

namespace {

// Offsets of the 372-byte link record; the last field must end at kSize.
constexpr size_t kAddressAt = 0, kAutoCreateAt = 28, kOutboundStyleAt = 30, kHoldAt = 32,
                 kBundleNamingAt = 34, kAutoSubscribeAt = 36, kKillDaysAt = 38, kOptionLAt = 40,
                 kHideRestrictedAt = 42, kAddToArcAt = 44, kNoKillReportAt = 46, kUplinkAt = 48,
                 kRewrittenAt = 50, kManagerRightAt = 52, kBoxStyleAt = 54, kSendRulesAt = 56,
                 kMaxPacketAt = 58, kMaxArchiveAt = 62, kGivenAt = 66, kBytesSentAt = 70,
                 kPackerAt = 74, kManagerPasswordAt = 84, kGroupsAt = 156, kReadOnlyGroupsAt = 209,
                 kSysopNameAt = 262, kPacketPasswordAt = 298, kAutoSubscribeMaskAt = 307,
                 kNextAt = 368;
// Each text field takes its maximum plus one byte for the terminating NUL, and these asserts tie
// every offset to the sizes in LinkEntry. Changing a maximum there stops the build until the
// offsets that follow are moved. The two-byte and four-byte fields from kAutoCreateAt up to
// kPackerAt sit back to back, so the record has no gaps.
static_assert(kAutoCreateAt == kAddressAt + AddressEntry::kSize);
static_assert(kManagerPasswordAt == kPackerAt + LinkEntry::kPackerMax + 1);
static_assert(kGroupsAt == kManagerPasswordAt + LinkEntry::kManagerPasswordMax + 1);
static_assert(kReadOnlyGroupsAt == kGroupsAt + LinkEntry::kGroupsMax + 1);
static_assert(kSysopNameAt == kReadOnlyGroupsAt + LinkEntry::kGroupsMax + 1);
static_assert(kPacketPasswordAt == kSysopNameAt + LinkEntry::kSysopNameMax + 1);
static_assert(kAutoSubscribeMaskAt == kPacketPasswordAt + LinkEntry::kPacketPasswordMax + 1);
static_assert(kNextAt == kAutoSubscribeMaskAt + LinkEntry::kAutoSubscribeMaskMax + 1);
// The record closes with a four-byte next field. encodeLinkEntry always writes it as 0, and
// decodeLinkEntry never reads it.
static_assert(kNextAt + 4 == LinkEntry::kSize);

// Offsets of the 495-byte LinkAdvanced record; bytes not named here are 0.
constexpr size_t kTemplateAreaAt = 36, kBoxPathAt = 96, kLinkAddressAt = 425, kOtherAddressAt = 453,
                 kAdvancedNextAt = 491;
// Unlike the link record, this layout allows gaps: after the box path and after the other address.
// The "<=" checks only keep fields from overlapping, and encodeAdvancedLinkEntry zeroes the gaps.
static_assert(kBoxPathAt == kTemplateAreaAt + AdvancedLinkEntry::kTemplateAreaMax + 1);
static_assert(kBoxPathAt + AdvancedLinkEntry::kBoxPathMax + 1 <= kLinkAddressAt);
static_assert(kOtherAddressAt == kLinkAddressAt + AddressEntry::kSize);
static_assert(kOtherAddressAt + AddressEntry::kSize <= kAdvancedNextAt);
static_assert(kAdvancedNextAt + 4 == AdvancedLinkEntry::kSize);

// Packs zone, net, node and point into 16 bits each, highest first. For example 2:5020/1.0 gives
// 0x0002139C00010000. Only these four numbers form the key, so it serves as the lookup key of
// run.links.byAddress.
uint64_t addressKey(const FtnAddress& a) {
  return uint64_t{a.zone} << 48 | uint64_t{a.net} << 32 | uint64_t{a.node} << 16 | a.point;
}

// Prints the warning between CR LF pairs, naming the file and the reader's current line number.
// outcome tells the user what was done instead.
void warnLine(RunState& run, const LineReader& in, const std::string& what, const char* outcome) {
  consolePrintf(run, "\r\nWARNING! %s in %s (line %u); %s\r\n", what.c_str(), in.fileName().c_str(),
                in.lineNumber(), outcome);
}

// Whether a field's value may be shown in a warning: passwords never are.
enum class Shown { kValue, kHidden };

// Stores text into field, cut to max characters (with a warning) when it is longer: a bad
// option never costs the link its line, and with it the check of its packets' password.
void takeText(RunState& run, const LineReader& in, std::string_view text, size_t max,
              const char* name, std::string& field, Shown shown = Shown::kValue) {
  // The length is counted in bytes of the token. With max 8, "abcdefghij" is stored as "abcdefgh"
  // after one warning. For Shown::kHidden fields the warning leaves the value out, so passwords
  // never reach the console.
  if (text.size() > max) {
    const std::string value = shown == Shown::kValue ? " \"" + std::string(text) + "\"" : "";
    warnLine(run, in,
             std::string(name) + value + " is longer than " + std::to_string(max) + " characters",
             "value cut");
    // The cut keeps the first max bytes; field then receives the shortened text.
    text = text.substr(0, max);
  }
  field = text;
}

// The number at the start of text with an optional K (times 1024) right after its digits;
// rest receives what follows. false, with value the largest 32-bit number, when it does not fit
// in 32 bits.
bool numberWithK(std::string_view text, uint32_t& value, std::string_view& rest) {
  // Saturates at kMax + 1 rather than wrapping. Because number never exceeds 2^32 before a step,
  // number * 10 + 9 and number * 1024 both stay far below 2^64.
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t number = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    number = std::min(number * 10 + static_cast<uint64_t>(text[i] - '0'), kMax + 1);
  // Only one K directly after the digits counts. "64K" gives 65536 with rest "", and "64KB" leaves
  // rest "B". Text with no digits gives 0 with rest equal to the whole text.
  if (i < text.size() && (text[i] == 'K' || text[i] == 'k')) {
    number = std::min(number * 1024, kMax + 1);
    ++i;
  }
  // On overflow the caller still receives a usable value: 4294967295, the largest 32-bit number.
  value = static_cast<uint32_t>(std::min(number, kMax));
  rest = text.substr(i);
  // For example "5000000K" is 5,120,000,000. That exceeds kMax, so value is 4294967295 and the
  // result is false.
  return number <= kMax;
}

// A size that does not fit in 32 bits is clamped to the largest one (with a warning).
void takeSize(RunState& run, const LineReader& in, std::string_view text, uint32_t& value,
              std::string_view& rest) {
  // rest is set by numberWithK in both cases, so callers can go on parsing after a clamped size.
  if (numberWithK(text, value, rest)) return;
  warnLine(run, in, "Size \"" + std::string(text) + "\" does not fit in 32 bits",
           "the largest size taken");
}

// Applies one switch token (+AHC, -H ...) to link.
void applySwitches(std::string_view token, LinkEntry& link) {
  // The caller never passes an empty token. Any first character other than '+' counts as minus.
  // Signed fields take +1 or -1, while L, N and U take 1 or 0.
  const bool plus = token[0] == '+';
  const int16_t value = plus ? 1 : -1;
  for (const char c : token.substr(1)) {
    // Letters are matched without regard to case. Within one token later letters win, so "+BT"
    // leaves outboundStyle 2.
    switch (foldUpper(c)) {
      case 'A':
        link.autoCreate = value;
        link.given |= kGivenAutoCreate;
        break;
      case 'B':
        link.outboundStyle = 1;
        link.given |= kGivenOutboundStyle;
        break;
      case 'T':
        link.outboundStyle = 2;
        link.given |= kGivenOutboundStyle;
        break;
      case 'I':
        link.outboundStyle = 4;
        link.given |= kGivenOutboundStyle;
        break;
      case 'C':
        link.addToArc = value;
        link.given |= kGivenAddToArc;
        break;
      case 'D':
        link.sendRules = value;  // no presence bit: the writer appends it on its own
        break;
      case 'H':
        link.hold = value;
        link.given |= kGivenHold;
        break;
      case 'L':
        link.optionL = plus ? 1 : 0;
        link.given |= kGivenOptionL;
        break;
      case 'N':
        link.noKillReport = plus ? 1 : 0;
        link.given |= kGivenNoKillReport;
        break;
      case 'R':
        link.hideRestricted = value;
        link.given |= kGivenHideRestricted;
        break;
      case 'S':
        link.bundleNaming = value;
        link.given |= kGivenBundleNaming;
        break;
      case 'X':
        // X doubles the sign, giving 2 or -2, in the same field that S sets to 1 or -1.
        link.bundleNaming = static_cast<int16_t>(2 * value);
        link.given |= kGivenBundleNaming;
        break;
      case 'U':
        link.uplink = plus ? 1 : 0;
        link.given |= kGivenUplink;
        break;
      case 'Z':
        // Z sets the field to 10 whatever the sign, and marks it with its own presence bit,
        // kGivenBundleNamingZ.
        link.bundleNaming = 10;
        link.given |= kGivenBundleNamingZ;
        break;
      default:
        break;  // other letters are ignored
    }
  }
}

// One option token. A bad value is cut or clamped, or the option alone is left out, with a
// warning; the line, and the password check it asks for, stays.
void applyLinkOption(RunState& run, const LineReader& in, std::string_view token, LinkEntry& link) {
  // Dispatches on the first character. Tokens whose first character is none of the listed marks
  // and not a digit fall through to applySwitches at the end.
  const std::string_view rest = token.substr(1);
  switch (token[0]) {
    case ',': {
      std::string_view after;
      // A leading comma sets only the archive limit and leaves maxPacket unchanged.
      takeSize(run, in, rest, link.maxArchive, after);
      link.given |= kGivenArchiveLimit;
      return;
    }
    case '#':
      takeText(run, in, rest, LinkEntry::kManagerPasswordMax, "Echo Manager password",
               link.managerPassword, Shown::kHidden);
      link.given |= kGivenManagerPassword;
      return;
    case '$':
      // "$-name" fills the read-only groups; "$name" fills the ordinary groups.
      if (!rest.empty() && rest[0] == '-') {
        takeText(run, in, rest.substr(1), LinkEntry::kGroupsMax, "Read-only groups",
                 link.readOnlyGroups);
        link.given |= kGivenReadOnlyGroups;
        return;
      }
      takeText(run, in, rest, LinkEntry::kGroupsMax, "Groups", link.groups);
      link.given |= kGivenGroups;
      return;
    case '%':
      link.killDays = readNumber16(rest);
      link.given |= kGivenKillDays;
      return;
    case '&':
      takeText(run, in, rest, LinkEntry::kPackerMax, "Packer", link.packer);
      link.given |= kGivenPacker;
      return;
    case '!':
      // A bare "!" stores the mask "*".
      takeText(run, in, rest.empty() ? std::string_view("*") : rest,
               LinkEntry::kAutoSubscribeMaskMax, "Auto-subscription mask", link.autoSubscribeMask);
      link.autoSubscribe = 1;
      link.given |= kGivenAutoSubscribe;
      return;
    case '@': {
      // Values outside 0 to 3 become 3 so the check stays on.
      int32_t mode = readNumber(rest);
      if (mode < 0 || mode > 3) {
        // Sending and checking: a mode nobody can read never switches the check off.
        warnLine(run, in, "Packet password mode \"" + std::string(token) + "\" is not 0 to 3",
                 "mode 3 taken");
        mode = 3;
      }
      // The mode replaces whatever mode an earlier "@" token put in the bits under
      // kPasswordModeMask, starting at bit 20. For example "@1" leaves 1 << 20 there.
      link.given = (link.given & ~kPasswordModeMask) | static_cast<uint32_t>(mode) << 20;
      return;
    }
    case '^': {
      const int32_t style = readNumber(rest);
      // A style outside 0 to 2 leaves boxStyle, the box prefix and the presence bit as they were.
      if (style < 0 || style > 2) {
        warnLine(run, in, "Box style \"" + std::string(token) + "\" is not 0, 1 or 2",
                 "option ignored");
        return;
      }
      // For style 2 the text after the digits is the prefix, so "^2out" stores prefix "out".
      // Styles 0 and 1 keep any prefix already set.
      if (style == 2) {
        size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        std::string prefix;
        takeText(run, in, rest.substr(digits), LinkEntry::kBoxPrefixMax, "Box prefix", prefix);
        // The prefix lives in the address's domain field (see setBoxPrefix).
        link.setBoxPrefix(prefix);
      }
      link.boxStyle = static_cast<uint16_t>(style);
      link.given |= kGivenBoxStyle;
      return;
    }
    case '~': {
      // ~"Name Surname": the opening quote stays in the token, the closing one does not.
      std::string_view name = rest;
      if (!name.empty() && name[0] == '"') name.remove_prefix(1);
      takeText(run, in, name, LinkEntry::kSysopNameMax, "SysOp name", link.sysopName);
      link.given |= kGivenSysopName;
      return;
    }
    case '?':
      takeText(run, in, rest, LinkEntry::kPacketPasswordMax, "Packet password", link.packetPassword,
               Shown::kHidden);
      link.given |= kGivenPacketPassword;
      return;
    default:
      break;
  }
  // "64K,512K" sets maxPacket 65536 and maxArchive 524288 with both presence bits. "64K" alone
  // sets maxArchive to 0 and leaves kGivenArchiveLimit as an earlier token left it.
  if (token[0] >= '0' && token[0] <= '9') {
    std::string_view after;
    takeSize(run, in, token, link.maxPacket, after);
    link.given |= kGivenSizeLimit;
    if (!after.empty() && after[0] == ',') {
      std::string_view tail;
      takeSize(run, in, after.substr(1), link.maxArchive, tail);
      link.given |= kGivenArchiveLimit;
    } else {
      link.maxArchive = 0;
    }
    return;
  }
  applySwitches(token, link);
}

// A second Link or LinkManager line for the same address starts from the stored record. Options
// therefore accumulate, and later tokens override earlier ones.
void linkLine(RunState& run, LineReader& in, bool manager) {
  LinkEntry work;
  parseAddress(in.nextToken(), work.address, run.lastParsedAddress);
  // Zone 0 means the address carried no zone, so the line is dropped before any record is made or
  // changed.
  if (work.address.address.zone == 0) {
    warnLine(run, in, "Link address without zone", "line ignored");
    return;
  }
  const uint64_t key = addressKey(work.address.address);
  const auto existing = run.links.byAddress.find(key);
  if (existing != run.links.byAddress.end()) {
    work = run.links.links[existing->second];
  } else if (run.settings.BoxStyle != 0) {
    work.boxStyle = run.settings.BoxStyle;
    work.setBoxPrefix(run.settings.boxSuffix);
  }
  applyLinkOptions(run, in, work);
  // LinkManager only ever grants the right. A later plain Link line for the address does not take
  // it away.
  if (manager) work.managerRight = 1;
  if (existing != run.links.byAddress.end()) {
    run.links.links[existing->second] = std::move(work);
  } else {
    // The index is taken before push_back, so it equals the new element's position. Links are only
    // ever appended, so indices in byAddress stay valid.
    run.links.byAddress.emplace(key, run.links.links.size());
    run.links.links.push_back(std::move(work));
  }
}

}  // namespace

std::string LinkEntry::boxPrefix() const {
  // strnlen is needed because setBoxPrefix may fill the whole domain buffer with no NUL left.
  return std::string(address.domain, strnlen(address.domain, sizeof address.domain));
}

void LinkEntry::setBoxPrefix(std::string_view prefix) {
  std::memset(address.domain, 0, sizeof address.domain);
  // The buffer is cleared first, so a shorter prefix leaves no tail of the old one. A prefix
  // longer than the buffer is cut silently.
  std::memcpy(address.domain, prefix.data(), std::min(prefix.size(), sizeof address.domain));
}

// Reads every remaining token of the current line and skips empty ones. The password rule below
// runs after all of them, so "@" and "?" may come in either order.
void applyLinkOptions(RunState& run, LineReader& in, LinkEntry& link) {
  while (in.moreTokens()) {
    const std::string_view token = in.nextToken();
    if (token.empty()) continue;
    applyLinkOption(run, in, token, link);
  }
  // A packet password without a mode is sent and also checked in the packets received from the
  // link (a password nobody checks would let anyone send in the link's name; "@1" asks for
  // sending only). Without a password nothing is checked.
  if ((link.given & kGivenPacketPassword) != 0) {
    // With a password but no mode, every bit of the mode mask is set.
    if ((link.given & kPasswordModeMask) == 0) link.given |= kPasswordModeMask;
  } else {
    // Without a packet password the check bit is cleared even if a "@" token asked for checking.
    link.given &= ~kGivenPasswordCheck;
  }
}

void encodeLinkEntry(const LinkEntry& link, std::span<uint8_t, LinkEntry::kSize> out) {
  // The fields cover the whole record back to back, so every byte of out is written and nothing
  // needs clearing first. Signed values are stored through their 16-bit two's-complement patterns,
  // which decodeLinkEntry casts back.
  uint8_t* p = out.data();
  encodeAddressEntry(link.address, out.subspan<kAddressAt, AddressEntry::kSize>());
  putU16(p + kAutoCreateAt, static_cast<uint16_t>(link.autoCreate));
  putU16(p + kOutboundStyleAt, link.outboundStyle);
  putU16(p + kHoldAt, static_cast<uint16_t>(link.hold));
  putU16(p + kBundleNamingAt, static_cast<uint16_t>(link.bundleNaming));
  putU16(p + kAutoSubscribeAt, link.autoSubscribe);
  putU16(p + kKillDaysAt, link.killDays);
  putU16(p + kOptionLAt, link.optionL);
  putU16(p + kHideRestrictedAt, static_cast<uint16_t>(link.hideRestricted));
  putU16(p + kAddToArcAt, static_cast<uint16_t>(link.addToArc));
  putU16(p + kNoKillReportAt, link.noKillReport);
  putU16(p + kUplinkAt, link.uplink);
  putU16(p + kRewrittenAt, link.rewritten);
  putU16(p + kManagerRightAt, link.managerRight);
  putU16(p + kBoxStyleAt, link.boxStyle);
  putU16(p + kSendRulesAt, static_cast<uint16_t>(link.sendRules));
  putU32(p + kMaxPacketAt, link.maxPacket);
  putU32(p + kMaxArchiveAt, link.maxArchive);
  putU32(p + kGivenAt, link.given);
  putU32(p + kBytesSentAt, link.bytesSent);
  // putText pads each text field with NUL up to its size, so no stale bytes remain after a short
  // text.
  putText(p + kPackerAt, LinkEntry::kPackerMax + 1, link.packer);
  putText(p + kManagerPasswordAt, LinkEntry::kManagerPasswordMax + 1, link.managerPassword);
  putText(p + kGroupsAt, LinkEntry::kGroupsMax + 1, link.groups);
  putText(p + kReadOnlyGroupsAt, LinkEntry::kGroupsMax + 1, link.readOnlyGroups);
  putText(p + kSysopNameAt, LinkEntry::kSysopNameMax + 1, link.sysopName);
  putText(p + kPacketPasswordAt, LinkEntry::kPacketPasswordMax + 1, link.packetPassword);
  putText(p + kAutoSubscribeMaskAt, LinkEntry::kAutoSubscribeMaskMax + 1, link.autoSubscribeMask);
  putU32(p + kNextAt, 0);
}

void decodeLinkEntry(std::span<const uint8_t, LinkEntry::kSize> in, LinkEntry& link) {
  // Mirrors encodeLinkEntry field for field. Text fields stop at their first NUL or at their full
  // size.
  const uint8_t* p = in.data();
  decodeAddressEntry(in.subspan<kAddressAt, AddressEntry::kSize>(), link.address);
  link.autoCreate = static_cast<int16_t>(getU16(p + kAutoCreateAt));
  link.outboundStyle = getU16(p + kOutboundStyleAt);
  link.hold = static_cast<int16_t>(getU16(p + kHoldAt));
  link.bundleNaming = static_cast<int16_t>(getU16(p + kBundleNamingAt));
  link.autoSubscribe = getU16(p + kAutoSubscribeAt);
  link.killDays = getU16(p + kKillDaysAt);
  link.optionL = getU16(p + kOptionLAt);
  link.hideRestricted = static_cast<int16_t>(getU16(p + kHideRestrictedAt));
  link.addToArc = static_cast<int16_t>(getU16(p + kAddToArcAt));
  link.noKillReport = getU16(p + kNoKillReportAt);
  link.uplink = getU16(p + kUplinkAt);
  link.rewritten = getU16(p + kRewrittenAt);
  link.managerRight = getU16(p + kManagerRightAt);
  link.boxStyle = getU16(p + kBoxStyleAt);
  link.sendRules = static_cast<int16_t>(getU16(p + kSendRulesAt));
  link.maxPacket = getU32(p + kMaxPacketAt);
  link.maxArchive = getU32(p + kMaxArchiveAt);
  link.given = getU32(p + kGivenAt);
  link.bytesSent = getU32(p + kBytesSentAt);
  link.packer = getText(p + kPackerAt, LinkEntry::kPackerMax + 1);
  link.managerPassword = getText(p + kManagerPasswordAt, LinkEntry::kManagerPasswordMax + 1);
  link.groups = getText(p + kGroupsAt, LinkEntry::kGroupsMax + 1);
  link.readOnlyGroups = getText(p + kReadOnlyGroupsAt, LinkEntry::kGroupsMax + 1);
  link.sysopName = getText(p + kSysopNameAt, LinkEntry::kSysopNameMax + 1);
  link.packetPassword = getText(p + kPacketPasswordAt, LinkEntry::kPacketPasswordMax + 1);
  link.autoSubscribeMask = getText(p + kAutoSubscribeMaskAt, LinkEntry::kAutoSubscribeMaskMax + 1);
}

void encodeAdvancedLinkEntry(const AdvancedLinkEntry& entry,
                             std::span<uint8_t, AdvancedLinkEntry::kSize> out) {
  uint8_t* p = out.data();
  // The record has gaps that no field covers, so the whole span is zeroed before the fields are
  // written.
  std::memset(p, 0, out.size());
  putText(p + kTemplateAreaAt, AdvancedLinkEntry::kTemplateAreaMax + 1, entry.templateArea);
  putText(p + kBoxPathAt, AdvancedLinkEntry::kBoxPathMax + 1, entry.boxPath);
  encodeAddressEntry(entry.linkAddress, out.subspan<kLinkAddressAt, AddressEntry::kSize>());
  encodeAddressEntry(entry.otherAddress, out.subspan<kOtherAddressAt, AddressEntry::kSize>());
}

void decodeAdvancedLinkEntry(std::span<const uint8_t, AdvancedLinkEntry::kSize> in,
                             AdvancedLinkEntry& entry) {
  const uint8_t* p = in.data();
  entry.templateArea = getText(p + kTemplateAreaAt, AdvancedLinkEntry::kTemplateAreaMax + 1);
  entry.boxPath = getText(p + kBoxPathAt, AdvancedLinkEntry::kBoxPathMax + 1);
  decodeAddressEntry(in.subspan<kLinkAddressAt, AddressEntry::kSize>(), entry.linkAddress);
  decodeAddressEntry(in.subspan<kOtherAddressAt, AddressEntry::kSize>(), entry.otherAddress);
}

void handleLink(RunState& run, LineReader& in) { linkLine(run, in, false); }

void handleLinkManager(RunState& run, LineReader& in) { linkLine(run, in, true); }

void handleLinkAdvanced(RunState& run, LineReader& in) {
  AdvancedLinkEntry entry;
  // Each LinkAdvanced line appends a new entry; nothing is merged with an earlier line for the
  // same address. Tokens not starting with '$', '=' or '#' are skipped.
  parseAddress(in.nextToken(), entry.linkAddress, run.lastParsedAddress);
  while (in.moreTokens()) {
    const std::string_view token = in.nextToken();
    if (token.empty()) continue;
    const std::string_view rest = token.substr(1);
    if (token[0] == '$') {
      std::string path(rest);
      // The separator is added before the length check, so it counts against kBoxPathMax.
      addSeparator(path);
      takeText(run, in, path, AdvancedLinkEntry::kBoxPathMax, "Box path", entry.boxPath);
    } else if (token[0] == '=') {
      parseAddress(rest, entry.otherAddress, run.lastParsedAddress);
    } else if (token[0] == '#') {
      takeText(run, in, rest, AdvancedLinkEntry::kTemplateAreaMax, "Template area",
               entry.templateArea);
    }
  }
  run.links.advanced.push_back(std::move(entry));
}

// The flag is only read by finishLinks, so this line may appear anywhere before or after the Link
// lines it affects.
void handlePasswordIgnoreCase(RunState& run, LineReader&) { run.links.PasswordIgnoreCase = true; }

// The returned pointer points into the links vector and stays valid only until another link is
// appended.
LinkEntry* findLink(RunState& run, const FtnAddress& address) {
  const auto it = run.links.byAddress.find(addressKey(address));
  return it == run.links.byAddress.end() ? nullptr : &run.links.links[it->second];
}

const LinkEntry* findLink(const RunState& run, const FtnAddress& address) {
  const auto it = run.links.byAddress.find(addressKey(address));
  return it == run.links.byAddress.end() ? nullptr : &run.links.links[it->second];
}

// Linear search over the advanced entries. With several lines for one address the first one wins.
// Only the address numbers are compared.
const AdvancedLinkEntry* findAdvancedLink(const RunState& run, const FtnAddress& address) {
  for (const AdvancedLinkEntry& entry : run.links.advanced)
    if (entry.linkAddress.address == address) return &entry;
  return nullptr;
}

// Run after all configuration lines. Links without a packer take DefaultPacker cut to kPackerMax.
// With PasswordIgnoreCase every packet password is folded to upper case.
void finishLinks(RunState& run) {
  for (LinkEntry& link : run.links.links) {
    if (link.packer.empty())
      link.packer = run.settings.DefaultPacker.substr(0, LinkEntry::kPackerMax);
    if (run.links.PasswordIgnoreCase)
      for (char& c : link.packetPassword) c = foldUpper(c);
  }
}

}  // namespace quendal
