// The main configuration file: reading quendal.cfg and its Include files through the keyword
// table, the settings defaults and corrections, and the compiled configuration files with the
// lock that keeps two runs on one configuration apart.
#include "config/parsmain.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "config/areas.h"
#include "config/links.h"
#include "driver/control.h"
#include "driver/linereader.h"
#include "driver/lowlevel.h"
#include "driver/text.h"

namespace quendal {

namespace {

// Limits on token lengths and numeric settings. Text fields such as tags, origin and templates are
// cut to their limit by copyToken or substr, while a path longer than kPathMax refuses the whole
// line.
constexpr size_t kPathMax = 256;
constexpr size_t kShownTokenMax = 512;
constexpr size_t kTagMax = 59;
constexpr size_t kOriginMax = 80;
constexpr size_t kForwardStringMax = 512;
constexpr size_t kTemplateTextMax = 256;
constexpr size_t kPackerMax = 9;
constexpr size_t kBoxSuffixMax = 8;
constexpr size_t kManagerSubjMax = 71;
constexpr size_t kManagerDescMax = 256;
constexpr size_t kGroupLettersMax = 26;
// Bounds for Buffers. handleBuffers caps a number at kBuffersMax as it is read, and
// correctSettings later raises anything under kBuffersMin, so "Buffers 1K" ends at 2048.
constexpr uint32_t kBuffersMin = 2048, kBuffersMax = 64000;
// correctSettings turns 0, or anything above this, into 8, and areasPerBlock becomes 1 <<
// AreaBuffer, so at most 256.
constexpr uint16_t kAreaBufferMax = 8;
constexpr uint16_t kLinklengthMax = 72;
constexpr uint16_t kPurgeProcentsMax = 100;
constexpr uint32_t kManagerSizeMin = 2048;
constexpr uint16_t kManagerStringMin = 60, kManagerStringMax = 78;
// The count that LinkNetMail stores when the keyword has no number or has 0.
constexpr uint16_t kLinkNetMailDefault = 1024;

// The run lock is one byte far beyond anything the .cfa file ever holds, so it never stands in
// the way of reading or writing the records.
constexpr long long kRunLockOffset = 0x7FFFFFFF;

// The platform is told apart at run time by its path separator. The POSIX-only keywords and the
// Win32 sharing refusal in tryOpenLocked depend on this test.
bool onWin32() { return platform::pathSeparator() == '\\'; }

// Word comparisons of the keyword arguments, all ignoring case. A prefix accepts any leading
// part of the word; "first n" needs the first n characters of the token to equal the word's.
bool isPrefixOf(std::string_view token, std::string_view word) {
  // An empty token is a prefix of every word, so callers that must not match a missing argument
  // test for emptiness first, as handleBuffers does. "Med" matches "Medium"; "Mediums" is longer
  // than the word and does not.
  return token.size() <= word.size() && isEqualNoCasePrefix(token, word, token.size());
}
bool firstMatch(std::string_view token, std::string_view word, size_t n) {
  // Only the first n characters are compared, so extra letters are accepted: with n = 8,
  // "Truncated" matches "Truncate", while "Trunc" is too short.
  return token.size() >= n && isEqualNoCasePrefix(token, word, n);
}
bool sameWord(std::string_view token, std::string_view word) {
  // Whole-word comparison. findKeyword uses it, so "Swap" finds only Swap, never Swaptype.
  return sameTextNoCase(token, word);
}

// The line is not taken: says why, naming file and line.
void refuseLine(RunState& run, const LineReader& in, const char* why) {
  // The message goes only to the console. Every caller returns before storing anything, so a
  // refused line leaves the settings as the earlier lines left them.
  consolePrintf(run, "\r\nWARNING! %s in %s (line %u); line ignored\r\n", why,
                in.fileName().c_str(), in.lineNumber());
}

void reportIncorrectKeyword(RunState& run, const LineReader& in) {
  // At most 512 characters of the token are shown, so a long garbage word cannot flood the
  // console.
  const std::string token(in.token().substr(0, kShownTokenMax));
  consolePrintf(run, "Incorrect keyword \"%s\" in %s (line %d)\r\n", token.c_str(),
                in.fileName().c_str(), static_cast<int>(in.lineNumber()));
}

// Reads the next token as a path of at most 256 characters. A longer one refuses the line
// rather than naming some other file.
bool nextPath(RunState& run, LineReader& in, std::string& out) {
  // An empty token is passed on as an empty path. Callers that need a name, such as Include,
  // Semaphore and MapPath, check for that themselves.
  const std::string_view token = in.nextToken();
  if (token.size() > kPathMax) {
    refuseLine(run, in, "Path longer than 256 characters");
    return false;
  }
  out = std::string(token);
  return true;
}

// Position after the optional sign and the digits that readNumber takes.
size_t numberEnd(std::string_view text) {
  // Leading blanks and tabs are skipped first. For " -12K" the end is 4, which points at the K.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i;
}

// A number; a K or k right after the digits multiplies it by 1024.
int64_t numberWithK(std::string_view token) {
  // Example: for "64K", readNumber gives 64 and numberEnd gives 2, which points at 'K', so the
  // result is 65536. Only the character right after the digits is looked at, so "64KB" also counts
  // as 64K.
  int64_t value = readNumber(token);
  const size_t end = numberEnd(token);
  if (end < token.size() && (token[end] == 'K' || token[end] == 'k')) value *= 1024;
  return value;
}

uint32_t clampToU32(int64_t value) {
  // Negative values become 0 and anything over 4294967295 becomes UINT32_MAX. So "-5" gives 0, and
  // "5000000K" (5120000000) gives 4294967295.
  if (value < 0) return 0;
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Appends unless the list has the address; then each of its option words that is 0 takes the
// new entry's value.
void appendAddressUnique(std::vector<AddressEntry>& list, const AddressEntry& entry) {
  // Linear scan. When the address is already listed, the older entry keeps its nonzero option
  // words and only its zero ones are filled from the new entry.
  for (AddressEntry& e : list) {
    if (e.address != entry.address) continue;
    if (e.opt1 == 0) e.opt1 = entry.opt1;
    if (e.opt2 == 0) e.opt2 = entry.opt2;
    if (e.opt3 == 0) e.opt3 = entry.opt3;
    return;
  }
  list.push_back(entry);
}

// The next token as an address; zone 0 (also a missing address) is not wanted by the lists.
bool nextZonedAddress(RunState& run, LineReader& in, AddressEntry& out) {
  // Reset first, so nothing from an earlier call is left in an entry whose token does not parse.
  out = AddressEntry{};
  // run.lastParsedAddress is handed to parseAddress with every token, here and in the other
  // address keywords.
  parseAddress(in.nextToken(), out, run.lastParsedAddress);
  return out.address.zone != 0;
}

// Generic handlers for the many keywords of one shape. Their Field is an auto parameter because
// a pointer to a member Settings inherits from RuntimeSettings has the base's type, and cannot be
// a template argument of type "T Settings::*"; SettingOfType keeps the field's type checked.
template <auto Field, typename T>
concept SettingOfType = std::is_same_v<decltype(std::declval<Settings&>().*Field), T&>;

// A flag can only be switched on from the file. A setting is off only through the defaults of
// setDefaultSettings or a handler that clears it, as SafeWrites does with Kamikadze.
template <auto Flag>
  requires SettingOfType<Flag, bool>
void setFlag(RunState& run, LineReader&) {
  run.settings.*Flag = true;
}

template <auto Field>
void setNumber(RunState& run, LineReader& in) {
  using T = std::remove_reference_t<decltype(run.settings.*Field)>;
  // readNumber's result is cast to the field's own type with no range check. Fields that need
  // bounds, such as AreaBuffer, get them in correctSettings.
  run.settings.*Field = static_cast<T>(readNumber(in.nextToken()));
}

template <auto Field>
  requires SettingOfType<Field, uint32_t>
void setNumberWithK(RunState& run, LineReader& in) {
  // Takes a K suffix and clamps to 32 bits: "MaxPktSize 512K" stores 524288.
  run.settings.*Field = clampToU32(numberWithK(in.nextToken()));
}

template <auto Field, size_t Max>
  requires SettingOfType<Field, std::string>
void setText(RunState& run, LineReader& in) {
  // The token is read first because copyToken copies the reader's current token, cut to Max
  // characters. Unlike a path, a long text is kept in part rather than refused.
  in.nextToken();
  run.settings.*Field = in.copyToken(Max);
}

// A path as written (also file names and command lines: a cut one would name something else).
template <auto Field>
  requires SettingOfType<Field, std::string>
void setPath(RunState& run, LineReader& in) {
  std::string path;
  // Only a path that passed the 256-character check replaces the field; an empty token stores an
  // empty path.
  if (nextPath(run, in, path)) run.settings.*Field = path;
}

template <auto Field>
  requires SettingOfType<Field, std::string>
void setResolvedPath(RunState& run, LineReader& in) {
  std::string path;
  // The stored value is the resolveName of the path as written, not the path itself.
  if (nextPath(run, in, path)) run.settings.*Field = resolveName(run, path);
}

template <auto Field>
  requires SettingOfType<Field, std::string>
void setDirectory(RunState& run, LineReader& in) {
  std::string path;
  // Same length rule as setPath; the stored directory has also gone through addSeparator, which
  // handleOutbound does not do.
  if (!nextPath(run, in, path)) return;
  addSeparator(path);
  run.settings.*Field = path;
}

template <uint16_t Style>
void setOutboundStyle(RunState& run, LineReader&) {
  // ArcMailAttach, BinkMode and FileBoxes all write the same outboundStyle field, so the last such
  // line in the file wins.
  run.settings.outboundStyle = Style;
}

template <uint16_t Behavior>
void setLockedBehavior(RunState& run, LineReader&) {
  // LockedAsBad and MultiTaskNoLock are shorthands that write the same field as
  // LockedAreaBehavior, so whichever line comes last stands.
  run.settings.LockedAreaBehavior = Behavior;
}

// Keywords of the addresses and SEEN-BY.

void handleAddress(RunState& run, LineReader& in) {
  // Only the first token is read. A repeated address is merged by appendAddressUnique rather than
  // listed twice.
  AddressEntry entry;
  // An empty argument is skipped silently, while a non-empty token that yields zone 0 is refused
  // with a warning.
  if (nextZonedAddress(run, in, entry)) {
    appendAddressUnique(run.settings.addresses, entry);
  } else if (!in.token().empty()) {
    // An AKA without a zone would leave the system without the address it was given.
    refuseLine(run, in, "Address without a zone");
  }
}

void handleAddToSeen(RunState& run, LineReader& in) {
  // Every remaining token is taken as an address. Unlike Address, tokens without a zone are
  // dropped with no warning.
  while (in.moreTokens()) {
    AddressEntry entry;
    if (nextZonedAddress(run, in, entry)) appendAddressUnique(run.settings.AddToSeen, entry);
  }
}

void handleTinySeenBys(RunState& run, LineReader& in) {
  AddressEntry entry;
  // One address per line, unlike AddToSeen; a zoneless one is dropped silently.
  if (nextZonedAddress(run, in, entry)) appendAddressUnique(run.settings.TinySeenBys, entry);
}

void handleDelFromSeen(RunState& run, LineReader& in) {
  // Only net and node are kept, and each DelFromSeen line replaces the previous one instead of
  // adding to a list.
  const FtnAddress a = parseAddress(in.nextToken(), run.lastParsedAddress);
  run.settings.DelFromSeen = NetNode{a.net, a.node};
}

// ZoneGate <address> <net/node | node>...: a node alone takes the net of the pair before it.
void handleZoneGate(RunState& run, LineReader& in) {
  // When the gate address has zone 0 the loop is skipped, and the rule is still appended with no
  // net/node pairs.
  ZoneGateRule rule;
  parseAddress(in.nextToken(), rule.gate, run.lastParsedAddress);
  if (rule.gate.address.zone != 0) {
    // net starts at the gate's own net, so a bare node right after the address belongs to that
    // net. "ZoneGate 2:5020/0 100 463/1 5" gives 5020/100, 463/1 and 463/5.
    uint16_t net = rule.gate.address.net;
    while (in.moreTokens()) {
      const std::string_view token = in.nextToken();
      if (token.empty()) continue;
      const size_t slash = token.find('/');
      uint16_t node;
      if (slash != std::string_view::npos) {
        net = readNumber16(token.substr(0, slash));
        node = readNumber16(token.substr(slash + 1));
      } else {
        node = readNumber16(token);
      }
      rule.seenBy.push_back(NetNode{net, node});
      // count grows together with seenBy, one for each pair.
      ++rule.count;
    }
    // Pairs are ordered by net, then node, packed into one 32-bit key. 463/5 is 0x01CF0005 and
    // 5020/100 is 0x139C0064, so 463/5 sorts first. stable_sort keeps equal pairs in their written
    // order.
    std::stable_sort(rule.seenBy.begin(), rule.seenBy.end(), [](NetNode a, NetNode b) {
      return (uint32_t{a.net} << 16 | a.node) < (uint32_t{b.net} << 16 | b.node);
    });
  }
  run.settings.ZoneGate.push_back(std::move(rule));
}

// DomainGate tokens in any order: <mask >mask =address %flags $"origin &%Group letters, &%All
// or &mask. An area list or mask longer than its 40 characters refuses the line, since a cut
// one would select other areas.
void handleDomainGate(RunState& run, LineReader& in) {
  // The first character of each token picks its part. A later token of the same kind overwrites an
  // earlier one, and tokens starting with any other character are ignored.
  DomainGateRule rule;
  while (in.moreTokens()) {
    const std::string_view token = in.nextToken();
    if (token.empty()) continue;
    const std::string_view rest = token.substr(1);
    switch (token.front()) {
      case '<':
        rule.origMask = parseAddress(rest, run.lastParsedAddress);
        break;
      case '>':
        rule.destMask = parseAddress(rest, run.lastParsedAddress);
        break;
      case '=':
        rule.gateAddress = parseAddress(rest, run.lastParsedAddress);
        break;
      case '%':
        // Letters match in either case and unknown ones are skipped, so "%hs" sets kGateUseAddress
        // and kGateSeenBy.
        for (char c : rest) {
          switch (foldUpper(c)) {
            case 'H':
              rule.flags |= kGateUseAddress;
              break;
            case 'M':
              rule.flags |= kGateNewMsgid;
              break;
            case 'O':
              rule.flags |= kGateOrigin;
              break;
            case 'S':
              rule.flags |= kGateSeenBy;
              break;
            default:
              break;
          }
        }
        break;
      case '$':
        // "$" and the opening quote; the reader has taken the closing quote off.
        rule.originText = std::string(
            token.substr(std::min<size_t>(2, token.size()), DomainGateRule::kOriginTextMax));
        break;
      case '&':
        // "&%Group" takes the following token as the group letters, so the outer loop never sees
        // that token.
        if (sameWord(rest, "%Group")) {
          rule.byGroup = 1;
          rule.areaSpec = std::string(in.nextToken());
        } else if (sameWord(rest, "%All")) {
          rule.byGroup = 0;
          // A whole string, not the literal: g++ 12 warns falsely (-Wrestrict) about the latter.
          rule.areaSpec = std::string("*");
        } else {
          rule.byGroup = 0;
          rule.areaSpec = std::string(rest);
        }
        // The length is checked for all three forms. The refusal returns before the rule is
        // appended, so none of the line's tokens take effect.
        if (rule.areaSpec.size() > DomainGateRule::kAreaSpecMax) {
          refuseLine(run, in, "Area list longer than 40 characters");
          return;
        }
        break;
      default:
        break;
    }
  }
  run.settings.DomainGate.push_back(std::move(rule));
}

// Keywords of directories and files.

// Outbound keeps no trailing separator and no extension of up to three characters.
void handleOutbound(RunState& run, LineReader& in) {
  std::string path;
  if (!nextPath(run, in, path)) return;
  while (!path.empty() && platform::isPathSeparator(path.back())) path.pop_back();
  // Only a dot among the last four characters counts, which is what limits the extension to three
  // characters. "outbound.001" loses ".001", while "outbound.abcd" keeps its dot because it lies
  // five from the end.
  const size_t from = path.size() > 4 ? path.size() - 4 : 0;
  const size_t dot = path.find('.', from);
  // A dot at position 0, or one followed by a separator, is not treated as an extension, so ".out"
  // and "a.b/c" are left whole.
  if (dot != std::string::npos && dot > 0 &&
      std::none_of(path.begin() + static_cast<long>(dot), path.end(), platform::isPathSeparator))
    path.resize(dot);
  run.settings.Outbound = path;
}

void handleFileBoxes(RunState& run, LineReader& in) {
  // The directory is taken the way setDirectory takes it, and then the FileBoxes style is forced;
  // a later ArcMailAttach or BinkMode line changes the style again.
  setDirectory<&Settings::FileBoxes>(run, in);
  run.settings.outboundStyle = kStyleFileBoxes;
}

// NetFile, Inbound, SecureInbound: a directory, optionally followed by the word Secure.
void addInboundDir(RunState& run, LineReader& in, bool secure) {
  InboundDirEntry entry;
  if (!nextPath(run, in, entry.path)) return;
  addSeparator(entry.path);
  // The trailing word is only looked for when the keyword is not SecureInbound. Any other word
  // after the directory is read and ignored.
  if (!secure && in.moreTokens() && sameWord(in.nextToken(), "Secure")) secure = true;
  entry.secure = secure ? 1 : 0;
  run.settings.inboundDirs.push_back(std::move(entry));
}
void handleInbound(RunState& run, LineReader& in) { addInboundDir(run, in, false); }
void handleSecureInbound(RunState& run, LineReader& in) { addInboundDir(run, in, true); }

void handleBadLog(RunState& run, LineReader& in) {
  std::string path;
  if (!nextPath(run, in, path)) return;
  // When the path is refused, BadLog stores neither the file nor the template.
  run.settings.BadLogFile = resolveName(run, path);
  in.nextToken();
  // The template is the token after the file name, cut to 256 characters.
  run.settings.BadLogTemplate = in.copyToken(kTemplateTextMax);
}

void handleUnTossDir(RunState& run, LineReader& in) {
  setDirectory<&Settings::UnTossDir>(run, in);
  // The four-letter test accepts any word starting with Kill in either case. UnTossKill is never
  // cleared here.
  if (in.moreTokens() && firstMatch(in.nextToken(), "Kill", 4)) run.settings.UnTossKill = true;
}

void handleSemaphore(RunState& run, LineReader& in) {
  SemaphoreEntry entry;
  // Empty names are not added, so a bare "Semaphore" line changes nothing.
  if (nextPath(run, in, entry.name) && !entry.name.empty())
    run.settings.Semaphore.push_back(std::move(entry));
}

// Keywords of the outbound, packing and archives.

// BoxStyle n; for 2 the same token goes on with the box name suffix (at most 8 characters).
void handleBoxStyle(RunState& run, LineReader& in) {
  const std::string_view token = in.nextToken();
  // For style 2 the suffix is whatever follows the digits in the same token: "2bsy" gives style 2
  // and suffix "bsy". Any other style clears boxSuffix.
  const uint16_t style = readNumber16(token);
  std::string suffix;
  if (style == 2) {
    suffix = std::string(token.substr(numberEnd(token)));
    // A suffix that is too long refuses the line before either field is written, so the previous
    // BoxStyle stays.
    if (suffix.size() > kBoxSuffixMax) {
      refuseLine(run, in, "Box name suffix longer than 8 characters");
      return;
    }
  }
  run.settings.BoxStyle = style;
  run.settings.boxSuffix = suffix;
}

void handleDoNotCheckBSY(RunState& run, LineReader&) {
  // DoNotCheckBSY implies the CSY check as well; DoNotCheckCSY on its own sets only the latter.
  run.settings.DoNotCheckBSY = true;
  run.settings.DoNotCheckCSY = true;
}

void handleBinkSentBehavior(RunState& run, LineReader& in) {
  // 1 only for a word starting with all eight letters of Truncate. Anything else, including a
  // missing word, gives 0.
  run.settings.BinkSentBehavior = firstMatch(in.nextToken(), "Truncate", 8) ? 1 : 0;
}

void handlePackFrequency(RunState& run, LineReader& in) {
  run.settings.PackFrequency = firstMatch(in.nextToken(), "Packet", 6) ? 1 : 0;
}

// Swaptype letters: X bit 1, E bit 2, both also 0x10.
void handleSwaptype(RunState& run, LineReader& in) {
  uint16_t value = 0;
  while (in.moreTokens()) {
    for (char c : in.nextToken()) {
      // Case is ignored and other letters are skipped. The letters may be spread over several
      // tokens, so "x e" and "XE" both yield 0x13.
      if (foldUpper(c) == 'X') value |= 1;
      if (foldUpper(c) == 'E') value |= 2;
    }
  }
  if ((value & 3) == 3) value |= 0x10;
  run.settings.Swaptype = value;
}

void handleSwapLib(RunState& run, LineReader&) {
  // The line counts as known and is only reported; nothing is stored.
  consolePrint(run, "Keyword \"SwapLib\" no longer supported\r\n");
}

// Keywords of tossing, export and netmail.

void handleDupeLookPath(RunState& run, LineReader& in) {
  // Any argument except one starting with "No", including a missing argument, turns it on.
  run.settings.DupeLookPath = !firstMatch(in.nextToken(), "No", 2);
}

// SysOpName, CarbonCopy, CarbonMove and their Exact forms: a name or "%" and an address mask,
// the target area, an optional field word and, for To, From or Both, a template file.
void addCarbonRule(RunState& run, LineReader& in, bool move, bool exact) {
  CarbonRule rule;
  rule.move = move ? 1 : 0;
  rule.exact = exact ? 1 : 0;
  // A first token starting with % is an address mask; anything else is a name. Either way it
  // counts as a token, so the target area is always the second token.
  const std::string_view first = in.nextToken();
  if (!first.empty() && first.front() == '%') {
    parseAddress(first.substr(1), rule.addressMask, run.lastParsedAddress);
  } else {
    rule.name = in.copyToken(CarbonRule::kNameMax);
  }
  // Moves to the target-area token, so that copyToken copies it.
  in.nextToken();
  rule.targetArea = in.copyToken(CarbonRule::kTargetAreaMax);
  // An unknown field word leaves rule.fields at its default and allows no template.
  if (in.moreTokens()) {
    const std::string_view word = in.nextToken();
    bool templateAllowed = false;
    if (firstMatch(word, "From", 4)) {
      rule.fields = kCarbonFrom;
      templateAllowed = true;
    } else if (firstMatch(word, "To", 2)) {
      rule.fields = kCarbonTo;
      templateAllowed = true;
    } else if (firstMatch(word, "Both", 3)) {
      rule.fields = kCarbonTo | kCarbonFrom;
      templateAllowed = true;
    } else if (firstMatch(word, "Subj", 3)) {
      rule.fields = kCarbonSubject;
    } else if (firstMatch(word, "All", 3)) {
      rule.fields = kCarbonTo | kCarbonFrom | kCarbonSubject;
    }
    // Only To, From or Both may be followed by a template file. A template path over 256
    // characters drops the whole rule, not just the template.
    if (templateAllowed && in.moreTokens()) {
      std::string path;
      if (!nextPath(run, in, path)) return;
      if (!path.empty()) rule.notifyTemplate = resolveName(run, path);
    }
  }
  run.settings.carbonRules.push_back(std::move(rule));
}
// SysOpName and CarbonCopy build identical rules. The Exact forms differ only in rule.exact, and
// the Move forms only in rule.move.
void handleSysOpName(RunState& run, LineReader& in) { addCarbonRule(run, in, false, false); }
void handleCarbonCopy(RunState& run, LineReader& in) { addCarbonRule(run, in, false, false); }
void handleCarbonMove(RunState& run, LineReader& in) { addCarbonRule(run, in, true, false); }
void handleSysOpNameExact(RunState& run, LineReader& in) { addCarbonRule(run, in, false, true); }
void handleCarbonCopyExact(RunState& run, LineReader& in) { addCarbonRule(run, in, false, true); }
void handleCarbonMoveExact(RunState& run, LineReader& in) { addCarbonRule(run, in, true, true); }

// Origin and ForwardString: a quoted text, or everything from the argument to the line end.
std::string restOfLineArgument(LineReader& in, size_t max) {
  // restOfLine is inspected before any token is taken, so the unquoted form keeps its inner
  // spaces: "Origin Some BBS, Some Town" stores the whole text, cut to max characters.
  const std::string_view rest = in.restOfLine();
  if (!rest.empty() && rest.front() == '"') {
    in.nextToken();
    // A quoted argument goes through the token reader instead, and copyToken cuts it to max.
    return in.copyToken(max);
  }
  return std::string(rest.substr(0, max));
}
void handleOrigin(RunState& run, LineReader& in) {
  run.settings.Origin = restOfLineArgument(in, kOriginMax);
}
void handleForwardString(RunState& run, LineReader& in) {
  run.settings.ForwardString = restOfLineArgument(in, kForwardStringMax);
}

void handleSaveControlInfo(RunState& run, LineReader& in) {
  const std::string_view word = in.nextToken();
  // "No" gives 1, "Path" gives 2, and anything else, including no word, gives 0.
  run.settings.SaveControlInfo = firstMatch(word, "No", 2)     ? 1
                                 : firstMatch(word, "Path", 4) ? 2
                                                               : 0;
}

void handleSaveLeftKludges(RunState& run, LineReader& in) {
  // "No" gives 1; any other word, or none, gives 0.
  run.settings.SaveLeftKludges = firstMatch(in.nextToken(), "No", 2) ? 1 : 0;
}

void handleExportStyle(RunState& run, LineReader& in) {
  const std::string_view word = in.nextToken();
  // "Safe" maps to 1; otherwise the word is read as a number.
  run.settings.ExportStyle = firstMatch(word, "Safe", 4) ? 1 : readNumber16(word);
}

// Keywords of base handling, linking and purging.

// Buffers Small, Medium, Large (any leading part) or a number with K, at most 64000.
void handleBuffers(RunState& run, LineReader& in) {
  const std::string_view word = in.nextToken();
  uint32_t size;
  // The emptiness tests matter because an empty token is a prefix of every word; without them, a
  // missing argument would pick Small. A word longer than the name, such as "Smaller", falls
  // through to the number branch.
  if (!word.empty() && isPrefixOf(word, "Small")) {
    size = 16384;
  } else if (!word.empty() && isPrefixOf(word, "Medium")) {
    size = 24576;
  } else if (!word.empty() && isPrefixOf(word, "Large")) {
    size = 32768;
  } else {
    // Numbers are capped at 64000 here, so "100K" (102400) stores 64000. A number that is too
    // small is raised to 2048 only later, in correctSettings.
    size = std::min(clampToU32(numberWithK(word)), kBuffersMax);
  }
  run.settings.Buffers = size;
}

void handleLinkType(RunState& run, LineReader& in) {
  const std::string_view word = in.nextToken();
  uint16_t& type = run.settings.LinkType;
  // An unknown or missing word leaves LinkType as it was.
  if (firstMatch(word, "Subj", 4)) {
    type = 1;
  } else if (firstMatch(word, "Flat", 4)) {
    type = 2;
  } else if (firstMatch(word, "TimEd", 5)) {
    type = 3;
  } else if (firstMatch(word, "None", 4)) {
    type = 4;
  }
}

void handleLinklength(RunState& run, LineReader& in) {
  const uint16_t length = readNumber16(in.nextToken());
  // Anything above 72 is stored as 0, not as 72: "Linklength 80" stores 0.
  run.settings.Linklength = length > kLinklengthMax ? 0 : length;
}

void handleLinkNetMail(RunState& run, LineReader& in) {
  run.settings.LinkNetMail = true;
  // A missing count, or 0, is replaced by kLinkNetMailDefault (1024).
  const uint16_t count = in.moreTokens() ? readNumber16(in.nextToken()) : 0;
  run.settings.linkNetMailCount = count == 0 ? kLinkNetMailDefault : count;
}

void handlePurgeAnalyse(RunState& run, LineReader& in) {
  run.settings.PurgeAnalyse = 1;
  // "Improved" needs all eight letters; any other word leaves the plain mode 1.
  if (in.moreTokens() && firstMatch(in.nextToken(), "Improved", 8)) run.settings.PurgeAnalyse = 2;
}

void handlePurgeProcents(RunState& run, LineReader& in) {
  const int32_t value = readNumber(in.nextToken());
  // Negative values become 0 and anything over 100 becomes 100: "150" stores 100, "-3" stores 0.
  const uint16_t procents =
      value < 0 ? 0 : static_cast<uint16_t>(std::min<int32_t>(value, kPurgeProcentsMax));
  run.settings.PurgeProcents = procents;
  // A nonzero percentage switches PurgeAnalyse to 3 whatever it held before. A PurgeAnalyse line
  // further down sets it back to 1 or 2.
  if (procents != 0) run.settings.PurgeAnalyse = 3;
}

// LockedAreaBehavior NoLock | ToBad | BackUp ...: the last known word wins.
void handleLockedAreaBehavior(RunState& run, LineReader& in) {
  // A line with no known word leaves the setting unchanged.
  while (in.moreTokens()) {
    const std::string_view word = in.nextToken();
    if (firstMatch(word, "NoLock", 4)) {
      run.settings.LockedAreaBehavior = kLockedNoLock;
    } else if (firstMatch(word, "ToBad", 5)) {
      run.settings.LockedAreaBehavior = kLockedToBad;
    } else if (firstMatch(word, "BackUp", 6)) {
      run.settings.LockedAreaBehavior = kLockedBackUp;
    }
  }
}

// Keywords of the run, the log and the platform.

void handleSafeWrites(RunState& run, LineReader&) {
  run.settings.SafeWrites = true;
  // Kamikadze is cleared here, but a Kamikadze line after SafeWrites sets it again, so their order
  // in the file decides.
  run.settings.Kamikadze = false;
}

// MapPath and SoftMapPath exist in the POSIX build only.
void handleMapPath(RunState& run, LineReader& in) {
  // On Win32 the keyword is reported exactly like an unknown one. SoftMapPath shares this handler,
  // so both keywords store plain pairs.
  if (onWin32()) {
    reportIncorrectKeyword(run, in);
    return;
  }
  std::string from, to;
  // Each path follows the 256-character rule, and a refusal of either one stores nothing.
  if (!nextPath(run, in, from) || !nextPath(run, in, to)) return;
  if (from.empty() || to.empty()) {
    refuseLine(run, in, "MapPath needs two paths");
    return;
  }
  run.settings.mapPaths.emplace_back(std::move(from), std::move(to));
}

// Umask (POSIX build only): an octal number.
void handleUmask(RunState& run, LineReader& in) {
  if (onWin32()) {
    reportIncorrectKeyword(run, in);
    return;
  }
  unsigned mask = 0;
  // Digits are read as octal up to the first character outside 0-7: "022" gives 022, "0755" gives
  // 0755, and "08" stops at 8 and gives 0.
  for (char c : in.nextToken()) {
    if (c < '0' || c > '7') break;
    // Only twelve bits are kept, that is the last four octal digits, so "123456" ends as 03456.
    mask = (mask << 3 | static_cast<unsigned>(c - '0')) & 07777;
  }
  // Umask is the value passed to the platform::openFile calls in openWorkFile and tryOpenLocked.
  run.settings.Umask = mask;
}

void handleScreenOutput(RunState& run, LineReader& in) {
  // "Memory" needs all six letters; anything else gives 0.
  run.settings.ScreenOutput = firstMatch(in.nextToken(), "Memory", 6) ? 1 : 0;
}

// Echo Manager keywords.

void addName(LineReader& in, std::vector<NameEntry>& list) {
  // Moves to the name token so that copyToken copies it, cut to NameEntry::kNameMax.
  in.nextToken();
  NameEntry entry{in.copyToken(NameEntry::kNameMax)};
  // An empty robot name would make netmail without a To name a request.
  if (!entry.name.empty()) list.push_back(std::move(entry));
}
void handleManagerName(RunState& run, LineReader& in) { addName(in, run.settings.ManagerName); }
void handleManagerIgnoreFrom(RunState& run, LineReader& in) {
  addName(in, run.settings.ManagerIgnoreFrom);
}

void handleManagerSize(RunState& run, LineReader& in) {
  // The size is at least 2048: "ManagerSize 1K" stores 2048 and "ManagerSize 16K" stores 16384.
  run.settings.ManagerSize = std::max(clampToU32(numberWithK(in.nextToken())), kManagerSizeMin);
}

// ManagerDesc is stored whole or not at all: its field holds 256 characters.
void handleManagerDesc(RunState& run, LineReader& in) {
  // A single token, checked whole against the limit before anything is stored.
  const std::string_view text = in.nextToken();
  if (text.size() > kManagerDescMax) {
    refuseLine(run, in, "ManagerDesc longer than 256 characters");
    return;
  }
  run.settings.ManagerDesc = std::string(text);
}

void handleManagerString(RunState& run, LineReader& in) {
  const int32_t width = readNumber(in.nextToken());
  // Example: 40 becomes 60 and 100 becomes 78.
  run.settings.ManagerString =
      static_cast<uint16_t>(std::clamp<int32_t>(width, kManagerStringMin, kManagerStringMax));
}

void handleManagerSortEnable(RunState& run, LineReader& in) {
  uint16_t value = 1;
  if (in.moreTokens()) {
    const std::string_view word = in.nextToken();
    // "Name" gives 2 and "Group" gives 4; any other word, or none, keeps 1.
    if (firstMatch(word, "Name", 4)) value = 2;
    if (firstMatch(word, "Group", 5)) value = 4;
  }
  run.settings.ManagerSortEnable = value;
}

void handleGroupName(RunState& run, LineReader& in) {
  const std::string_view letter = in.nextToken();
  // With no letter token nothing is added, and the description is not read.
  if (letter.empty()) return;
  GroupEntry entry;
  // Only the first character of the token is kept, so "ABC" is group A.
  entry.letter = letter.front();
  in.nextToken();
  entry.description = in.copyToken(GroupEntry::kDescriptionMax);
  run.settings.GroupName.push_back(std::move(entry));
}

// ManagerUpLink <address> <robot name> <robot password> <area-list file>; zone 0 drops the line.
void handleManagerUpLink(RunState& run, LineReader& in) {
  UplinkEntry entry;
  parseAddress(in.nextToken(), entry.address, run.lastParsedAddress);
  // A missing or zoneless address ends the line silently, before the other tokens are read.
  if (entry.address.address.zone == 0) return;
  in.nextToken();
  entry.robotName = in.copyToken(UplinkEntry::kRobotNameMax);
  in.nextToken();
  entry.robotPassword = in.copyToken(UplinkEntry::kRobotPasswordMax);
  std::string file;
  // An area-list path over 256 characters drops the whole uplink; an empty one keeps the uplink
  // with no file.
  if (!nextPath(run, in, file)) return;
  if (!file.empty()) entry.areaListFile = resolveName(run, file);
  run.settings.ManagerUpLink.push_back(std::move(entry));
}

void handleManagerGuardCharacter(RunState& run, LineReader& in) {
  const std::string_view token = in.nextToken();
  // Only the first character is kept; a missing token keeps the previous character.
  if (!token.empty()) run.settings.ManagerGuardCharacter = token.front();
}

// Include <file>: one level deep only.
void handleInclude(RunState& run, LineReader& in) {
  // includeLevel is nonzero only while readConfigFile reads an included file, and it is restored
  // afterwards, so Include lines later in the main file still work.
  if (run.settings.includeLevel != 0) {
    consolePrintf(run, "Include in included file (%s, line %u) isn't allowed\r\n",
                  in.fileName().c_str(), in.lineNumber());
    return;
  }
  std::string name;
  if (!nextPath(run, in, name)) return;
  if (name.empty()) {
    refuseLine(run, in, "Include without a file name");
    return;
  }
  const std::string resolved = resolveName(run, name);
  // The name is recorded in includedFiles, and the file is then parsed at level 1 through the same
  // keyword table. Its lines land in run.settings at the point of the Include, so lines that come
  // after it can override them.
  run.settings.includedFiles.push_back(resolved);
  readConfigFile(run, resolved, 1);
}

// Maps each keyword name to a handler taking (RunState&, LineReader&), searched by findKeyword
// ignoring case. Several names share a handler or field: NetFile and Inbound, MapPath and
// SoftMapPath, ManagerHide and ManagerUnVisible.
constexpr Keyword kKeywords[] = {
    {"Address", handleAddress},
    {"AddToSeen", handleAddToSeen},
    {"ArcMailAttach", setOutboundStyle<kStyleArcMailAttach>},
    {"AreasBBS", setResolvedPath<&Settings::AreasBBS>},
    {"BatchUnArc", setFlag<&Settings::BatchUnArc>},
    {"Buffers", handleBuffers},
    {"Compress", setResolvedPath<&Settings::Compress>},
    {"DefaultPacker", setText<&Settings::DefaultPacker, kPackerMax>},
    {"Duplicates", handleDuplicates},
    {"LogFile", setResolvedPath<&Settings::LogFile>},
    {"LogLevel", setNumber<&Settings::LogLevel>},
    {"NetFile", handleInbound},
    {"Origin", handleOrigin},
    {"Outbound", handleOutbound},
    {"SysOpName", handleSysOpName},
    {"ZoneGate", handleZoneGate},
    {"NetArea", handleNetArea},
    {"EchoArea", handleEchoArea},
    {"BadArea", handleBadArea},
    {"DupeArea", handleDupeArea},
    {"LocalArea", handleLocalArea},
    {"EchoPath", setDirectory<&Settings::EchoPath>},
    {"Secure", setFlag<&Settings::Secure>},
    {"AutoCreate", setFlag<&Settings::AutoCreate>},
    {"Routing", setResolvedPath<&Settings::Routing>},
    {"Swap", setDirectory<&Settings::Swap>},
    {"Swaptype", handleSwaptype},
    {"Killdupes", setFlag<&Settings::KillDupes>},
    {"RenameBad", setFlag<&Settings::RenameBad>},
    {"FileBoxes", handleFileBoxes},
    {"WorkDir", setDirectory<&Settings::WorkDir>},
    {"Link", handleLink},
    {"SaveControlInfo", handleSaveControlInfo},
    {"AddToArc", setFlag<&Settings::AddToArc>},
    {"QuietArc", setFlag<&Settings::QuietArc>},
    {"MaxPktSize", setNumberWithK<&Settings::MaxPktSize>},
    {"AutoSend", setFlag<&Settings::AutoSend>},
    {"PackNetmail", setFlag<&Settings::PackNetmail>},
    {"BinkMode", setOutboundStyle<kStyleBinkley>},
    {"LinkType", handleLinkType},
    {"Linklength", handleLinklength},
    {"SecureInbound", handleSecureInbound},
    {"KillInTransit", setFlag<&Settings::KillInTransit>},
    {"StripAttributes", setFlag<&Settings::StripAttributes>},
    {"TinySeenBys", handleTinySeenBys},
    {"PostingFile", setResolvedPath<&Settings::PostingFile>},
    {"Inbound", handleInbound},
    {"Semaphore", handleSemaphore},
    {"ManagerName", handleManagerName},
    {"ManagerHelp", setResolvedPath<&Settings::ManagerHelp>},
    {"ManagerDesc", handleManagerDesc},
    {"ManagerKill", setFlag<&Settings::ManagerKill>},
    {"ManagerGroup", handleManagerGroup},
    {"ManagerSubj", setText<&Settings::ManagerSubj, kManagerSubjMax>},
    {"ManagerSize", handleManagerSize},
    {"ManagerReScan", setFlag<&Settings::ManagerReScan>},
    {"ManagerTemplate", setResolvedPath<&Settings::ManagerTemplate>},
    {"CreateList", setResolvedPath<&Settings::CreateList>},
    {"SwapLib", handleSwapLib},
    {"PackFrequency", handlePackFrequency},
    {"DefaultDays", handleDefaultDays},
    {"DefaultMessages", handleDefaultMessages},
    {"DefaultSkip", handleDefaultSkip},
    {"ManagerHide", setText<&Settings::ManagerHide, kGroupLettersMax>},
    {"ManagerUnVisible", setText<&Settings::ManagerHide, kGroupLettersMax>},
    {"AreaBuffer", setNumber<&Settings::AreaBuffer>},
    {"KillTemplate", setPath<&Settings::KillTemplate>},
    {"CarbonCopy", handleCarbonCopy},
    {"DefaultPassThrough", handleDefaultPassThrough},
    {"ManagerGuardCharacter", handleManagerGuardCharacter},
    {"NetMailInbound", setText<&Settings::NetMailInbound, kTagMax>},
    {"NetMailOutbound", setText<&Settings::NetMailOutbound, kTagMax>},
    {"SaveLeftKludges", handleSaveLeftKludges},
    {"ScreenOutput", handleScreenOutput},
    {"ManagerUpLink", handleManagerUpLink},
    {"ManagerKillOrphan", setFlag<&Settings::ManagerKillOrphan>},
    {"ManagerHideRestricted", setFlag<&Settings::ManagerHideRestricted>},
    {"ManagerSortEnable", handleManagerSortEnable},
    {"ManagerString", handleManagerString},
    {"ExportStyle", handleExportStyle},
    {"Include", handleInclude},
    {"AreaFile", handleAreaFile},
    {"DefaultArea", handleDefaultArea},
    {"ExternalLimits", setFlag<&Settings::ExternalLimits>},
    {"FlagDirectory", setDirectory<&Settings::FlagDirectory>},
    {"ScanPassThrough", setFlag<&Settings::ScanPassThrough>},
    {"ForwardString", handleForwardString},
    {"MaxArchiveSize", setNumberWithK<&Settings::MaxArchiveSize>},
    {"MakeAreaList", handleMakeAreaList},
    {"DomainGate", handleDomainGate},
    {"DupeLookPath", handleDupeLookPath},
    {"CarbonMove", handleCarbonMove},
    {"PurgeAnalyse", handlePurgeAnalyse},
    {"PurgeKillTrash", setFlag<&Settings::PurgeKillTrash>},
    {"NetMailDupes", setFlag<&Settings::NetMailDupes>},
    {"VisualSleep", setFlag<&Settings::VisualSleep>},
    {"PurgePassThrough", setFlag<&Settings::PurgePassThrough>},
    {"LockedAsBad", setLockedBehavior<kLockedToBad>},
    {"DelKilledPassThru", setFlag<&Settings::DelKilledPassThru>},
    {"MultiTaskNoLock", setLockedBehavior<kLockedNoLock>},
    {"ManagerFromName", setText<&Settings::ManagerFromName, NameEntry::kNameMax>},
    {"ManagerBadTemplate", setResolvedPath<&Settings::ManagerBadTemplate>},
    {"LockedAreaBehavior", handleLockedAreaBehavior},
    {"SaveTempEchoLog", setFlag<&Settings::SaveTempEchoLog>},
    {"BinkSentBehavior", handleBinkSentBehavior},
    {"NetMailManager", setText<&Settings::NetMailManager, kTagMax>},
    {"ManagerForwardName", setText<&Settings::ManagerForwardName, NameEntry::kNameMax>},
    {"ForceINTL", setFlag<&Settings::ForceINTL>},
    {"Kamikadze", setFlag<&Settings::Kamikadze>},
    {"SortArcMailBundles", setFlag<&Settings::SortArcMailBundles>},
    {"LinkNetMail", handleLinkNetMail},
    {"LinkAdvanced", handleLinkAdvanced},
    {"AddKillSent", setFlag<&Settings::AddKillSent>},
    {"FixedOutAddress", setFlag<&Settings::FixedOutAddress>},
    {"BinkGenerateDLO", setFlag<&Settings::BinkGenerateDLO>},
    {"UnPackMinSpace", setNumberWithK<&Settings::UnPackMinSpace>},
    {"TossMinSpace", setNumberWithK<&Settings::TossMinSpace>},
    {"BadLog", handleBadLog},
    {"UnTossDir", handleUnTossDir},
    {"PurgeProcents", handlePurgeProcents},
    {"GroupsIgnoreCase", setFlag<&Settings::GroupsIgnoreCase>},
    {"TossStatistic", setFlag<&Settings::TossStatistic>},
    {"SendStatistic", setFlag<&Settings::SendStatistic>},
    {"LinkManager", handleLinkManager},
    {"GroupName", handleGroupName},
    {"AreaListShowAll", handleAreaListShowAll},
    {"AutoCreateFromBad", setFlag<&Settings::AutoCreateFromBad>},
    {"PreservePath", setFlag<&Settings::PreservePath>},
    {"SysOpNameExact", handleSysOpNameExact},
    {"CarbonCopyExact", handleCarbonCopyExact},
    {"CarbonMoveExact", handleCarbonMoveExact},
    {"WorkOutbound", setPath<&Settings::WorkOutbound>},
    {"DelFromSeen", handleDelFromSeen},
    {"ManagerIgnoreFrom", handleManagerIgnoreFrom},
    {"EnableSelfAKAs", setFlag<&Settings::EnableSelfAKAs>},
    {"ListAsAvail", setFlag<&Settings::ListAsAvail>},
    {"CarbonFromNetMail", setFlag<&Settings::CarbonFromNetMail>},
    {"StripExtended", setFlag<&Settings::StripExtended>},
    {"NetMailSemaphore", setPath<&Settings::NetMailSemaphore>},
    {"SafeWrites", handleSafeWrites},
    {"EchoOnlyAreaList", handleEchoOnlyAreaList},
    {"SinglePass", setFlag<&Settings::SinglePass>},
    {"LinkFVerbStep", setNumber<&Settings::LinkFVerbStep>},
    {"TranslateRusHp", setFlag<&Settings::TranslateRusHp>},
    {"ExtensionShift", setNumber<&Settings::ExtensionShift>},
    {"ManagerReScanDays", setNumber<&Settings::ManagerReScanDays>},
    {"LongAreaPath", handleLongAreaPath},
    {"EchoMailSemaphore", setPath<&Settings::EchoMailSemaphore>},
    {"CarbonSetLocal", setFlag<&Settings::CarbonSetLocal>},
    {"ListAsFull", setFlag<&Settings::ListAsFull>},
    {"DoNotCheckCSY", setFlag<&Settings::DoNotCheckCSY>},
    {"BeforeUnPack", setPath<&Settings::BeforeUnPack>},
    {"BeforePack", setPath<&Settings::BeforePack>},
    {"AfterUnPackAll", setPath<&Settings::AfterUnPackAll>},
    {"AfterUnPack", setPath<&Settings::AfterUnPack>},
    {"AfterPack", setPath<&Settings::AfterPack>},
    {"LogLevelShow", setFlag<&Settings::LogLevelShow>},
    {"BoxStyle", handleBoxStyle},
    {"TestForMustDie", setFlag<&Settings::TestForMustDie>},
    {"DoNotCheckBSY", handleDoNotCheckBSY},
    {"DoNotTossIfDamaged", setFlag<&Settings::DoNotTossIfDamaged>},
    {"ManagerReplyDirect", setFlag<&Settings::ManagerReplyDirect>},
    {"PasswordIgnoreCase", handlePasswordIgnoreCase},
    {"ManagerSendRules", setFlag<&Settings::ManagerSendRules>},
    {"DoNotCarbonFromPassThru", setFlag<&Settings::DoNotCarbonFromPassThru>},
    {"DeletedArea", handleDeletedArea},
    {"DeletedAreaDays", setNumber<&Settings::DeletedAreaDays>},
    {"MapPath", handleMapPath},
    {"SoftMapPath", handleMapPath},
    {"AreaAlias", handleAreaAlias},
    {"FirstGoodName", handleFirstGoodName},
    {"Umask", handleUmask},
    {"DoNotSearchInboundPKT", setFlag<&Settings::DoNotSearchInboundPKT>},
    {"KeepLogFileOpened", setFlag<&Settings::KeepLogFileOpened>},
    {"StripToFTS", setFlag<&Settings::StripToFTS>},
};
// The table size is fixed at compile time, so adding or removing a keyword must also change this
// count.
static_assert(std::size(kKeywords) == 175);

// One line of the main file: a comment, a keyword line or an incorrect keyword.
void handleLine(RunState& run, LineReader& in) {
  // The handler receives the reader positioned after the keyword and reads its own arguments.
  const std::string_view token = in.nextToken();
  // Blank lines, and lines whose first token starts with ';', are comments.
  if (token.empty() || token.front() == ';') return;
  const Keyword* keyword = findKeyword(token);
  if (keyword == nullptr) {
    reportIncorrectKeyword(run, in);
    return;
  }
  keyword->handler(run, in);
}

// Opens (creating when missing) one of the .cfi, .cfd and .cfp files, waiting while another
// program holds it (openWaiting).
FileHandle openWorkFile(RunState& run, const std::string& name) {
  // The first try does not create the file; only a kNotFound failure leads to the create mode.
  auto attempt = [&] {
    auto opened = platform::openFile(name, platform::Access::kReadWrite,
                                     platform::Share::kSharedRead, run.settings.Umask);
    if (opened.handle == 0 && opened.error == platform::OsError::kNotFound) {
      opened = platform::openFile(name, platform::Access::kReadWriteCreate,
                                  platform::Share::kSharedRead, run.settings.Umask);
    }
    return opened;
  };
  return openWaiting(run, name, attempt);
}

// Opens the .cfa file and takes the run lock on it; an empty handle when another run holds it.
// The lock must sit on the file that still carries the name: a run that ends deletes its .cfa
// file, and a lock on the deleted file would keep nobody out.
FileHandle tryOpenLocked(RunState& run, const std::string& name) {
  // An existing .cfa file is opened with Share::kShared. Only when it is missing is it created,
  // and then with kSharedRead.
  auto opened = platform::openFile(name, platform::Access::kReadWrite, platform::Share::kShared,
                                   run.settings.Umask);
  if (opened.handle == 0 && opened.error == platform::OsError::kNotFound) {
    opened = platform::openFile(name, platform::Access::kReadWriteCreate,
                                platform::Share::kSharedRead, run.settings.Umask);
  }
  if (opened.handle == 0) {
    // Only Win32's sharing modes refuse an open because another run has the file; on POSIX a
    // refusal is a permission problem.
    if (isRefusedOpen(opened.error) && onWin32()) return FileHandle();
    fatalExitFor(run, Reason::kOpenCreate, name, opened.osCode);
  }
  FileHandle file(opened.handle);
  // The lock covers one byte at kRunLockOffset. When another run holds it, tryLockRange fails and
  // the caller retries.
  if (!platform::tryLockRange(file.get(), kRunLockOffset, 1)) return FileHandle();
  if (!platform::isSameFile(file.get(), name)) return FileHandle();
  return file;
}

}  // namespace

// Exposes kKeywords as a read-only span.
std::span<const Keyword> keywordTable() { return kKeywords; }

const Keyword* findKeyword(std::string_view token) {
  // Linear search. It returns the first entry whose name equals the token ignoring case, and
  // nullptr when none does.
  for (const Keyword& k : kKeywords) {
    if (sameWord(token, k.name)) return &k;
  }
  return nullptr;
}

std::string compiledFileName(const std::string& configName) {
  // fileStart ends one past the last separator, or at 0 when there is none.
  size_t fileStart = 0;
  for (size_t i = 0; i < configName.size(); ++i)
    if (platform::isPathSeparator(configName[i])) fileStart = i + 1;
  const size_t dot = configName.rfind('.');
  std::string name = configName;
  // Only a dot in the file name starts an extension; one in a directory name does not.
  if (dot != std::string::npos && dot >= fileStart) name.resize(dot);
  // "/etc/quendal/quendal.cfg" gives "/etc/quendal/quendal.cfa", while "/opt/q.d/config" keeps its
  // whole name and gives "/opt/q.d/config.cfa".
  return name + ".cfa";
}

void setDefaultSettings(RunState& run) {
  // Everything is reset to the defaults of Settings before the file is read, so each keyword line
  // overrides these values.
  run.settings = Settings{};
  // Compress and Routing start from the resolveName of these file names, and a Compress or Routing
  // line replaces them.
  run.settings.Compress = resolveName(run, "compress.cfg");
  run.settings.Routing = resolveName(run, "route.cfg");
  // The address handed to each parseAddress call starts out empty for a new reading.
  run.lastParsedAddress = FtnAddress{};
}

void openCompiledFiles(RunState& run, const std::string& cfaName) {
  FileHandle cfa;
  // Polls every 5 seconds until the lock is taken. With singleInstance, a lock held by another run
  // ends the program instead of waiting.
  for (;;) {
    cfa = tryOpenLocked(run, cfaName);
    if (cfa.isOpen()) break;
    if (run.singleInstance) fatalExit(run, Reason::kAlreadyRunning);
    sleepSeconds(run, 5);
  }
  run.cfa = std::move(cfa);
  run.cfaName = cfaName;
  // The files are emptied only after the lock is held, so a waiting run never truncates files that
  // another run is writing.
  truncateFile(run, run.cfa, 0);
  checkedSeek(run, run.cfa, 0, platform::Whence::kSet);

  FileHandle* files[] = {&run.cfi, &run.cfd, &run.cfp};
  const char letters[] = {'i', 'd', 'p'};
  // The sibling names replace the last character of cfaName, so "quendal.cfa" gives quendal.cfi,
  // quendal.cfd and quendal.cfp. Each one is emptied and rewound like the .cfa file.
  for (int i = 0; i < 3; ++i) {
    std::string name = cfaName;
    name.back() = letters[i];
    *files[i] = openWorkFile(run, name);
    truncateFile(run, *files[i], 0);
    checkedSeek(run, *files[i], 0, platform::Whence::kSet);
  }
}

void readConfigFile(RunState& run, const std::string& name, unsigned level) {
  const std::string resolved = resolveName(run, name);
  FileHandle file = openWait(run, resolved, OpenMode::kReadMustExist);
  LineReader in(run, file, resolved, kConfigChunkSize);
  // The level is saved and restored around the read: an included file runs at level 1, and its
  // caller's level comes back afterwards. handleInclude relies on this.
  const unsigned savedLevel = run.settings.includeLevel;
  run.settings.includeLevel = level;
  // The file is read in chunks of kConfigChunkSize, and each chunk is split into lines that are
  // handled one by one.
  while (in.readChunk()) {
    while (in.nextLine()) {
      handleLine(run, in);
      // The line number advances only after the handler, so warnings name the line being handled.
      in.advanceLineNumber();
    }
  }
  run.settings.includeLevel = savedLevel;
  checkedClose(run, file);
}

void correctSettings(RunState& run) {
  Settings& s = run.settings;
  // Example: AreaBuffer 0 or 12 becomes 8, while 3 stays 3.
  if (s.AreaBuffer == 0 || s.AreaBuffer > kAreaBufferMax) s.AreaBuffer = kAreaBufferMax;
  // Buffers ends within 2048..64000 whatever the file said.
  s.Buffers = std::clamp(s.Buffers, kBuffersMin, kBuffersMax);
  // areasPerBlock is derived after the correction: AreaBuffer 3 gives 8 areas per block, and 8
  // gives 256.
  run.areas.areasPerBlock = 1u << s.AreaBuffer;
}

void readMainConfiguration(RunState& run, const std::string& cfaName) {
  // Order matters. Defaults come first so the file overrides them, and the compiled files and run
  // lock come before any parsing. correctSettings comes last so it sees the values of every line,
  // including those of Include files.
  setDefaultSettings(run);
  openCompiledFiles(run, cfaName);
  // Level 0 marks the main file, the only one allowed to Include.
  readConfigFile(run, run.configName, 0);
  correctSettings(run);
}

}  // namespace quendal
