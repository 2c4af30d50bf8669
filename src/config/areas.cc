// Areas: area lines, their options and links, the compiled area records and the area index.
#include "config/areas.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "driver/bytes.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/linereader.h"
#include "driver/runstate.h"
#include "driver/text.h"

namespace quendal {

// Scans at most the first four characters for the mark letters X, Y and Z, in either case and in
// any order; end stops at the first other character. For example "xZ2:5020/1" gives readOnly and
// hidden with end 2, and a token whose first character is no mark gives end 0 with no marks set.
LinkMarks readLinkMarks(std::string_view token) {
  LinkMarks marks;
  for (; marks.end < token.size() && marks.end <= 3; ++marks.end) {
    const char mark = foldUpper(token[marks.end]);
    if (mark == 'X') {
      marks.readOnly = true;
    } else if (mark == 'Y') {
      marks.passive = true;
    } else if (mark == 'Z') {
      marks.hidden = true;
    } else {
      break;
    }
  }
  return marks;
}

namespace {

// Offsets of the 28-byte address-list element.
constexpr size_t kZoneAt = 0, kNetAt = 2, kNodeAt = 4, kPointAt = 6, kDomainAt = 8, kMarkAt = 16,
                 kOpt1At = 18, kOpt2At = 20, kOpt3At = 22, kEntryNextAt = 24;
// Domain takes the eight bytes from 8 to 16, and the next-entry pointer is the final four bytes,
// so the element ends exactly at kSize (28).
static_assert(kEntryNextAt + 4 == AddressEntry::kSize);

// Offsets of the 425-byte area record; the last field must end at kSize.
constexpr size_t kTagAt = 0, kPathAt = 60, kGroupAt = 316, kKindAt = 317, kKeepDaysAt = 319,
                 kMaxMessagesAt = 321, kSkipMessagesAt = 323, kPassThroughAt = 325,
                 kLinkCountAt = 327, kSlotWordAt = 329, kLinkModeAt = 331, kRingDirtyAt = 333,
                 kIsOpenAt = 335, kEchologNotedAt = 337, kKillDupesAt = 339,
                 kKillDupesGivenAt = 341, kOptionAtAt = 343, kRingSizeAt = 345,
                 kIndexWindowStartAt = 349, kAttachDirOffsetAt = 353, kAttachDirLengthAt = 357,
                 kDeletedDateAt = 361, kOwnAddressAt = 365, kExtraSeenByAt = 393,
                 kDataHandleAt = 403, kLinksAt = 415;
// Used for the extra SEEN-BY and link chains: the file keeps only these headers at their offsets,
// and encodeAreaEntry leaves them zero.
constexpr size_t kChainHeaderSize = 10;  // head, tail, count
// Each text field holds kTagMax or kPathMax characters plus a terminating byte; with kPathAt at 60
// and kGroupAt at 316 these give a tag of at most 59 and a path of at most 255 characters.
static_assert(kPathAt == kTagAt + AreaEntry::kTagMax + 1);
static_assert(kGroupAt == kPathAt + AreaEntry::kPathMax + 1);
static_assert(kExtraSeenByAt == kOwnAddressAt + AddressEntry::kSize);
static_assert(kDataHandleAt == kExtraSeenByAt + kChainHeaderSize);
// The links chain header is the last field of the record, so the link elements that
// writeAreaRecords appends start right at kSize.
static_assert(kLinksAt + kChainHeaderSize == AreaEntry::kSize);

// Offsets of the 85-byte index record.
constexpr size_t kIndexTagAt = 0, kRecordOffsetAt = 60, kDescriptionOffsetAt = 64,
                 kTossBytesAt = 68, kIndexZeroAt = 72, kIndexKindAt = 74, kTossCountAt = 76,
                 kSentCountAt = 78, kDupeCountAt = 80, kDescriptionLengthAt = 82,
                 kIndexGroupAt = 84;
// The index keeps the tag in a field of the same width as the area record.
static_assert(kRecordOffsetAt == kIndexTagAt + AreaEntry::kTagMax + 1);
static_assert(kIndexGroupAt + 1 == AreaIndexEntry::kSize);

// Packs the four 16-bit address parts into one key, so two addresses share a key only when all
// four parts match; the domain is not part of it. For example 2:5020/1.0 gives 0x0002139C00010000.
uint64_t addressKey(const FtnAddress& a) {
  return uint64_t{a.zone} << 48 | uint64_t{a.net} << 32 | uint64_t{a.node} << 16 | a.point;
}

void warn(RunState& run, const LineReader& in, const std::string& what, const char* outcome) {
  consolePrintf(run, "\r\nWARNING! %s in %s (line %u); %s\r\n", what.c_str(), in.fileName().c_str(),
                in.lineNumber(), outcome);
}

void refuseLine(RunState& run, const LineReader& in, const std::string& what) {
  warn(run, in, what, "line ignored");
}

// For example tooLong("Area tag", "X", 59) gives: Area tag "X" is longer than 59 characters.
std::string tooLong(const char* name, std::string_view text, size_t max) {
  return std::string(name) + " \"" + std::string(text) + "\" is longer than " +
         std::to_string(max) + " characters";
}

// A quoted option text: the opening quote stays in the token, the closing one does not.
std::string_view unquote(std::string_view text) {
  // The two quotes are stripped independently, so a text with only one of them still loses that
  // one; a lone quote character becomes empty.
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

bool startsAddress(char c) { return (c >= '0' && c <= '9') || c == ':' || c == '/' || c == '.'; }

// Relies on the area kind numbering: only kinds numbered at or below kAreaLocal read link
// addresses and "-+" SEEN-BY entries.
bool takesLinks(uint16_t kind) { return kind <= kAreaLocal; }

// What an area line gives besides its record.
struct AreaLineTexts {
  std::string description;
  bool descriptionGiven = false;
  std::string attachDir;
  bool attachDirGiven = false;
};

// The area's links while its line is read: append-unique, a repeated link merges its marks.
class LinkCollector {
 public:
  // The collector writes into area.links and area.linkCount directly; positions_ knows only the
  // links added through it.
  explicit LinkCollector(AreaEntry& area) : area_(area) {}
  void add(const AddressEntry& link) {
    // The value stored is the index the link will have after push_back, because size() is read
    // before the append.
    const auto [it, added] = positions_.emplace(addressKey(link.address), area_.links.size());
    if (added) {
      area_.links.push_back(link);
      ++area_.linkCount;
      return;
    }
    // A repeated address adds no element: each mark already set stays set, and one still zero
    // takes the new value, so marks only accumulate.
    AddressEntry& old = area_.links[it->second];
    if (old.opt1 == 0) old.opt1 = link.opt1;
    if (old.opt2 == 0) old.opt2 = link.opt2;
    if (old.opt3 == 0) old.opt3 = link.opt3;
  }

 private:
  AreaEntry& area_;
  std::unordered_map<uint64_t, size_t> positions_;
};

void addLink(RunState& run, const LineReader& in, LinkCollector& links, std::string_view text,
             bool readOnly, bool passive, bool hidden) {
  AddressEntry link;
  // run.lastParsedAddress is passed to the parser as shared state across the lines being read.
  parseAddress(text, link, run.lastParsedAddress);
  // A zone of 0 counts as an address the parser could not complete, and such a link is skipped
  // with a warning rather than refusing the whole line.
  if (link.address.zone == 0) {
    warn(run, in, "Link \"" + std::string(text) + "\" has no zone", "link not added");
    return;
  }
  // A hidden link gets all three marks; read-only sets only opt1 and passive only opt2.
  if (readOnly || hidden) link.opt1 = 1;
  if (passive || hidden) link.opt2 = 1;
  if (hidden) link.opt3 = 1;
  links.add(link);
}

// One "-$" option; false when the line must be refused.
bool applyDollarOption(RunState& run, const LineReader& in, std::string_view token, AreaEntry& area,
                       AreaLineTexts& texts) {
  // A bare "-$" has no letter and is ignored without refusing the line; the value is whatever
  // follows the letter at index 2.
  if (token.size() < 3) return true;
  const std::string_view value = token.substr(3);
  switch (foldLower(token[2])) {
    case 'd':
      area.keepDays = readNumber16(value);
      break;
    case 'm':
      area.maxMessages = readNumber16(value);
      break;
    case 's':
      area.skipMessages = readNumber16(value);
      break;
    case 'l':
      area.linkMode = readNumber16(value);
      break;
    case 'g':
      if (!value.empty()) area.group = value[0];
      break;
    case 'b': {
      // With K or N right after the letter the kill choice is explicit and the number follows it:
      // "-$bK1000" gives ring size 1000 with killDupes 1 and killDupesGiven 1, while "-$b500"
      // gives 500 with the global KillDupes and killDupesGiven 0.
      const char mode = value.empty() ? '\0' : foldUpper(value[0]);
      const bool explicitKill = mode == 'K' || mode == 'N';
      const int32_t size = readNumber(explicitKill ? value.substr(1) : value);
      // A negative ring size refuses the whole area line, so none of its records are written.
      if (size < 0) {
        refuseLine(run, in, "Duplicate ring size \"" + std::string(token) + "\" is negative");
        return false;
      }
      area.ringSize = static_cast<uint32_t>(size);
      area.killDupes = explicitKill ? (mode == 'K') : run.settings.KillDupes;
      area.killDupesGiven = explicitKill ? 1 : 0;
      break;
    }
    case '@':
      area.optionAt = 1;
      break;
    case 'n': {
      const std::string_view text = unquote(value);
      // The length limit is checked after the quotes are removed, so the quotes do not count
      // against kDescriptionMax.
      if (text.size() > AreaEntry::kDescriptionMax) {
        refuseLine(run, in, tooLong("Description", text, AreaEntry::kDescriptionMax));
        return false;
      }
      texts.description = text;
      texts.descriptionGiven = true;
      break;
    }
    case 'f': {
      std::string dir(unquote(value));
      // The separator is added before the length check, so a directory of exactly kPathMax
      // characters without a separator is refused.
      addSeparator(dir);
      if (dir.size() > AreaEntry::kPathMax) {
        refuseLine(run, in, tooLong("Attach directory", dir, AreaEntry::kPathMax));
        return false;
      }
      texts.attachDir = std::move(dir);
      texts.attachDirGiven = true;
      break;
    }
    default:
      break;  // unknown letters are ignored
  }
  return true;
}

// The options after tag and path; false when the line must be refused.
bool applyAreaOptions(RunState& run, LineReader& in, AreaEntry& area, AreaLineTexts& texts) {
  LinkCollector links(area);
  const bool withLinks = takesLinks(area.kind);
  // Tokens are read in order, so a later "-$" option overrides an earlier one for the same field,
  // and links keep the order of their first appearance.
  while (in.moreTokens()) {
    const std::string_view token = in.nextToken();
    if (token.empty()) continue;
    // A token without a leading dash is a link address, but only for kinds that take links;
    // otherwise it is dropped silently.
    if (token[0] != '-') {
      if (withLinks) addLink(run, in, links, token, false, false, false);
      continue;
    }
    if (token.size() < 2) continue;
    const char second = token[1];
    if (second == '$') {
      if (!applyDollarOption(run, in, token, area, texts)) return false;
    } else if (second == '0') {
      area.passThrough = 1;
    } else if (second == 'p' || second == 'P') {
      // The address is parsed over whatever the area already holds, so a partial address is read
      // against run.lastParsedAddress like a link.
      parseAddress(token.substr(2), area.ownAddress, run.lastParsedAddress);
    } else if (second == '+') {
      if (!withLinks) continue;
      const std::string_view pair = token.substr(2);
      const size_t slash = pair.find('/');
      if (slash == std::string_view::npos) {
        warn(run, in, "SEEN-BY \"" + std::string(token) + "\" is not net/node", "ignored");
        continue;
      }
      // For example "-+5020/999" adds net 5020, node 999; text after the slash is read with
      // readNumber16 without further checks.
      area.extraSeenBy.push_back(
          {readNumber16(pair.substr(0, slash)), readNumber16(pair.substr(slash + 1))});
    } else if (withLinks) {
      const LinkMarks marks = readLinkMarks(token);
      const size_t i = marks.end;
      if (i > 1 && i < token.size() && startsAddress(token[i]))
        addLink(run, in, links, token.substr(i), marks.readOnly, marks.passive, marks.hidden);
    }
  }
  return true;
}

// Appends text and a zero byte to file; its position goes to offset.
void appendText(RunState& run, const FileHandle& file, const std::string& text, uint32_t& offset) {
  // The offset is the end of the file before the write, cut to 32 bits; the zero byte comes from
  // writing size()+1 bytes of c_str().
  offset = static_cast<uint32_t>(checkedSeek(run, file, 0, platform::Whence::kEnd));
  checkedWrite(run, file, text.c_str(), text.size() + 1);
}

void writeAreaListLine(RunState& run, const AreaEntry& area, const std::string& description) {
  const AreaTables& t = run.areas;
  // Deleted areas never appear in the list, and areas are written only while a list file opened by
  // MakeAreaList is still open.
  if (!t.areaListFile.isOpen() || area.kind == kAreaDeleted) return;
  // Pass-through areas are left out unless AreaListShowAll is set; EchoOnlyAreaList then leaves
  // out every kind except echo areas.
  if (area.passThrough != 0 && !t.AreaListShowAll) return;
  if (t.EchoOnlyAreaList && area.kind != kAreaEcho) return;
  writeText(run, t.areaListFile,
            formatAreaListLine(t.areaListFormat, area, description, t.defaultDescription) + "\r\n");
}

// The last path component cut to 8 characters (the -8 key).
void shortenLastComponent(std::string& path) {
  // start ends just after the last separator, so a path without any separator is cut as a whole.
  // For example "/mail/verylongname" becomes "/mail/verylong".
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (platform::isPathSeparator(path[i])) start = i + 1;
  if (path.size() - start > 8) path.resize(start + 8);
}

// year * 512 + month * 32 + day of an eight-digit YYYYMMDD date, kept in 16 bits and
// sign-extended.
int32_t deletedDateOf(std::string_view date) {
  // A part starting beyond the text counts as 0, and substr clips a part that runs past the end,
  // so short or empty dates still give a number.
  const auto part = [&](size_t at, size_t length) {
    return at < date.size() ? readNumber(date.substr(at, length)) : 0;
  };
  const int32_t packed = part(0, 4) * 512 + part(4, 2) * 32 + part(6, 2);
  // Only the year modulo 128 survives the 16-bit cut, since 512 times 128 is 65536. For example
  // year 80, month 1, day 1 packs to 40993, which sign-extends to -24543.
  return static_cast<int16_t>(static_cast<uint16_t>(packed));
}

void areaLine(RunState& run, LineReader& in, uint16_t kind) {
  AreaTables& t = run.areas;
  // A DefaultArea line starts from the current default so that its options add to it; every other
  // kind starts empty and gets no default links or options.
  AreaEntry area = kind == kAreaDefault ? t.defaultArea : AreaEntry{};
  area.kind = kind;
  // Netmail and echo areas start with the Duplicates ring size; other kinds keep the ring size of
  // their starting record, which for these is zero-initialised unless an option sets it.
  if (kind == kAreaNetmail || kind == kAreaEcho) area.ringSize = t.Duplicates;
  // Deleted areas have a date token before the tag, which is why it is taken first.
  if (kind == kAreaDeleted) area.deletedDate = deletedDateOf(in.nextToken());

  const std::string_view tag = in.nextToken();
  if (tag.size() > AreaEntry::kTagMax) {
    refuseLine(run, in, tooLong("Area tag", tag, AreaEntry::kTagMax));
    return;
  }
  // Only the default area may have no tag, since it never gets records of its own.
  if (tag.empty() && kind != kAreaDefault) {
    refuseLine(run, in, "Area without tag");
    return;
  }
  area.tag = tag;
  std::string path(in.nextToken());
  // On systems with '/' as separator the path first goes through the path mapping; a mapped path
  // of 255 characters or more is refused, as the mapping may have cut it.
  if (platform::pathSeparator() == '/') {
    // The path mapping cuts its result at 255 characters: one that long may have lost its tail.
    path = mapPath(run, path);
    if (path.size() >= AreaEntry::kPathMax) {
      refuseLine(run, in, tooLong("Mapped area path", path, AreaEntry::kPathMax - 1));
      return;
    }
  }
  // Group and kill mode are set here, before the options, so that "-$g" and "-$b" can still
  // override them; for a DefaultArea line this also replaces the values copied from the default.
  area.group = t.ManagerGroup;
  area.killDupes = run.settings.KillDupes;
  if (kind == kAreaNetmail)
    addSeparator(path);
  else if (run.shortAreaPaths)
    shortenLastComponent(path);
  // The length is checked again because addSeparator may have made the path one character longer.
  if (path.size() > AreaEntry::kPathMax) {
    refuseLine(run, in, tooLong("Area path", path, AreaEntry::kPathMax));
    return;
  }
  area.path = std::move(path);

  AreaLineTexts texts;
  if (!applyAreaOptions(run, in, area, texts)) return;

  // An area without its own address, where both net and node are 0, takes the first configured
  // address; with no configured address it stays as parsed.
  if (area.ownAddress.address.net == 0 && area.ownAddress.address.node == 0 &&
      !run.settings.addresses.empty())
    area.ownAddress.address = run.settings.addresses.front().address;
  // The largest ring size is tracked for every area line, the default area included.
  t.largestRingSize = std::max(t.largestRingSize, area.ringSize);

  // The default area only updates the defaults for later lines; nothing is written to the area
  // files or the list.
  if (kind == kAreaDefault) {
    if (texts.descriptionGiven) t.defaultDescription = texts.description;
    if (texts.attachDirGiven) t.defaultAttachDir = texts.attachDir;
    t.defaultArea = std::move(area);
    return;
  }
  const std::string description = texts.descriptionGiven ? texts.description : std::string();
  writeAreaRecords(run, area, description, texts.attachDirGiven ? texts.attachDir : "");
  writeAreaListLine(run, area, description);
}

// The whole text of a path argument, resolved; false (with a warning) when it is too long.
bool takePath(RunState& run, const LineReader& in, std::string_view text, const char* name,
              std::string& path) {
  // The limit of 256 characters applies to the argument as given, before resolveName.
  constexpr size_t kPathArgumentMax = 256;
  if (text.size() > kPathArgumentMax) {
    refuseLine(run, in, tooLong(name, text, kPathArgumentMax));
    return false;
  }
  path = resolveName(run, std::string(text));
  return true;
}

}  // namespace

// The next-entry field is always written as 0, and decodeAddressEntry never reads it.
void encodeAddressEntry(const AddressEntry& entry, std::span<uint8_t, AddressEntry::kSize> out) {
  uint8_t* p = out.data();
  putU16(p + kZoneAt, entry.address.zone);
  putU16(p + kNetAt, entry.address.net);
  putU16(p + kNodeAt, entry.address.node);
  putU16(p + kPointAt, entry.address.point);
  std::memcpy(p + kDomainAt, entry.domain, sizeof entry.domain);
  putU16(p + kMarkAt, entry.mark);
  putU16(p + kOpt1At, entry.opt1);
  putU16(p + kOpt2At, entry.opt2);
  putU16(p + kOpt3At, entry.opt3);
  putU32(p + kEntryNextAt, 0);
}

void decodeAddressEntry(std::span<const uint8_t, AddressEntry::kSize> in, AddressEntry& entry) {
  const uint8_t* p = in.data();
  entry.address = {getU16(p + kZoneAt), getU16(p + kNetAt), getU16(p + kNodeAt),
                   getU16(p + kPointAt)};
  std::memcpy(entry.domain, p + kDomainAt, sizeof entry.domain);
  entry.mark = getU16(p + kMarkAt);
  entry.opt1 = getU16(p + kOpt1At);
  entry.opt2 = getU16(p + kOpt2At);
  entry.opt3 = getU16(p + kOpt3At);
}

void encodeAreaEntry(const AreaEntry& area, std::span<uint8_t, AreaEntry::kSize> out) {
  uint8_t* p = out.data();
  // The memset also zeroes the extraSeenBy chain, which is never written, so extra SEEN-BY entries
  // do not survive a write and read of the record.
  std::memset(p, 0, out.size());  // chain headers and run-time handles stay 0 in the file
  putText(p + kTagAt, AreaEntry::kTagMax + 1, area.tag);
  putText(p + kPathAt, AreaEntry::kPathMax + 1, area.path);
  p[kGroupAt] = static_cast<uint8_t>(area.group);
  putU16(p + kKindAt, area.kind);
  putU16(p + kKeepDaysAt, area.keepDays);
  putU16(p + kMaxMessagesAt, area.maxMessages);
  putU16(p + kSkipMessagesAt, area.skipMessages);
  putU16(p + kPassThroughAt, area.passThrough);
  putU16(p + kLinkCountAt, area.linkCount);
  putU16(p + kSlotWordAt, area.slotWord);
  putU16(p + kLinkModeAt, area.linkMode);
  putU16(p + kRingDirtyAt, area.ringDirty);
  putU16(p + kIsOpenAt, area.isOpen);
  putU16(p + kEchologNotedAt, area.echologNoted);
  putU16(p + kKillDupesAt, area.killDupes);
  putU16(p + kKillDupesGivenAt, area.killDupesGiven);
  putU16(p + kOptionAtAt, area.optionAt);
  putU32(p + kRingSizeAt, area.ringSize);
  putU32(p + kIndexWindowStartAt, area.indexWindowStart);
  putU32(p + kAttachDirOffsetAt, area.attachDirOffset);
  putU32(p + kAttachDirLengthAt, area.attachDirLength);
  // The cast keeps the bit pattern, and decodeAreaEntry casts it back, so a negative deleted date
  // reads back unchanged.
  putU32(p + kDeletedDateAt, static_cast<uint32_t>(area.deletedDate));
  encodeAddressEntry(area.ownAddress, out.subspan<kOwnAddressAt, AddressEntry::kSize>());
}

void decodeAreaEntry(std::span<const uint8_t, AreaEntry::kSize> in, AreaEntry& area) {
  const uint8_t* p = in.data();
  area.tag = getText(p + kTagAt, AreaEntry::kTagMax + 1);
  area.path = getText(p + kPathAt, AreaEntry::kPathMax + 1);
  area.group = static_cast<char>(p[kGroupAt]);
  area.kind = getU16(p + kKindAt);
  area.keepDays = getU16(p + kKeepDaysAt);
  area.maxMessages = getU16(p + kMaxMessagesAt);
  area.skipMessages = getU16(p + kSkipMessagesAt);
  area.passThrough = getU16(p + kPassThroughAt);
  area.linkCount = getU16(p + kLinkCountAt);
  area.slotWord = getU16(p + kSlotWordAt);
  area.linkMode = getU16(p + kLinkModeAt);
  area.ringDirty = getU16(p + kRingDirtyAt);
  area.isOpen = getU16(p + kIsOpenAt);
  area.echologNoted = getU16(p + kEchologNotedAt);
  area.killDupes = getU16(p + kKillDupesAt);
  area.killDupesGiven = getU16(p + kKillDupesGivenAt);
  area.optionAt = getU16(p + kOptionAtAt);
  area.ringSize = getU32(p + kRingSizeAt);
  area.indexWindowStart = getU32(p + kIndexWindowStartAt);
  area.attachDirOffset = getU32(p + kAttachDirOffsetAt);
  area.attachDirLength = getU32(p + kAttachDirLengthAt);
  area.deletedDate = static_cast<int32_t>(getU32(p + kDeletedDateAt));
  decodeAddressEntry(in.subspan<kOwnAddressAt, AddressEntry::kSize>(), area.ownAddress);
  // The record holds only chain headers, so both lists start empty; readAreaRecord then reads the
  // links that follow the record.
  area.extraSeenBy.clear();
  area.links.clear();
}

void encodeAreaIndexEntry(const AreaIndexEntry& entry,
                          std::span<uint8_t, AreaIndexEntry::kSize> out) {
  uint8_t* p = out.data();
  putText(p + kIndexTagAt, AreaEntry::kTagMax + 1, entry.tag);
  putU32(p + kRecordOffsetAt, entry.recordOffset);
  putU32(p + kDescriptionOffsetAt, entry.descriptionOffset);
  putU32(p + kTossBytesAt, entry.tossBytes);
  // The word at kIndexZeroAt is always written as 0 and not read back by decodeAreaIndexEntry.
  putU16(p + kIndexZeroAt, 0);
  putU16(p + kIndexKindAt, entry.kind);
  putU16(p + kTossCountAt, entry.tossCount);
  putU16(p + kSentCountAt, entry.sentCount);
  putU16(p + kDupeCountAt, entry.dupeCount);
  putU16(p + kDescriptionLengthAt, entry.descriptionLength);
  p[kIndexGroupAt] = static_cast<uint8_t>(entry.group);
}

void decodeAreaIndexEntry(std::span<const uint8_t, AreaIndexEntry::kSize> in,
                          AreaIndexEntry& entry) {
  const uint8_t* p = in.data();
  entry.tag = getText(p + kIndexTagAt, AreaEntry::kTagMax + 1);
  entry.recordOffset = getU32(p + kRecordOffsetAt);
  entry.descriptionOffset = getU32(p + kDescriptionOffsetAt);
  entry.tossBytes = getU32(p + kTossBytesAt);
  entry.kind = getU16(p + kIndexKindAt);
  entry.tossCount = getU16(p + kTossCountAt);
  entry.sentCount = getU16(p + kSentCountAt);
  entry.dupeCount = getU16(p + kDupeCountAt);
  entry.descriptionLength = getU16(p + kDescriptionLengthAt);
  entry.group = static_cast<char>(p[kIndexGroupAt]);
}

// Appends one area to the four files: the description to cfd, the attach directory to cfp, the
// record and its link elements to cfa, and the index entry to cfi. The index entry is also
// returned.
AreaIndexEntry writeAreaRecords(RunState& run, AreaEntry& area, const std::string& description,
                                const std::string& attachDir) {
  AreaIndexEntry index;
  index.tag = area.tag;
  index.kind = area.kind;
  index.group = area.group;
  // The texts are appended first so that their offsets are known before the record and index entry
  // are encoded.
  if (!description.empty()) {
    appendText(run, run.cfd, description, index.descriptionOffset);
    index.descriptionLength = static_cast<uint16_t>(description.size());
  }
  // Both attach fields are reset so that an area without a directory does not keep offsets from
  // its starting record.
  area.attachDirOffset = area.attachDirLength = 0;
  if (!attachDir.empty()) {
    appendText(run, run.cfp, attachDir, area.attachDirOffset);
    area.attachDirLength = static_cast<uint32_t>(attachDir.size());
  }
  // The count is taken from the list, cut to 16 bits, so that the record tells readAreaRecord how
  // many 28-byte elements follow it.
  area.linkCount = static_cast<uint16_t>(area.links.size());

  std::vector<uint8_t> record(AreaEntry::kSize + area.links.size() * AddressEntry::kSize);
  encodeAreaEntry(area, std::span<uint8_t, AreaEntry::kSize>(record.data(), AreaEntry::kSize));
  for (size_t i = 0; i < area.links.size(); ++i)
    encodeAddressEntry(
        area.links[i],
        std::span<uint8_t, AddressEntry::kSize>(
            record.data() + AreaEntry::kSize + i * AddressEntry::kSize, AddressEntry::kSize));
  // The record offset is the end of cfa before the write, which is where readAreaRecord later
  // seeks to.
  index.recordOffset = static_cast<uint32_t>(checkedSeek(run, run.cfa, 0, platform::Whence::kEnd));
  checkedWrite(run, run.cfa, record.data(), record.size());

  std::array<uint8_t, AreaIndexEntry::kSize> indexBytes;
  encodeAreaIndexEntry(index, indexBytes);
  // Index entries are appended in the order of the area lines, so the index order is the
  // configuration order.
  checkedSeek(run, run.cfi, 0, platform::Whence::kEnd);
  checkedWrite(run, run.cfi, indexBytes.data(), indexBytes.size());
  return index;
}

void handleNetArea(RunState& run, LineReader& in) { areaLine(run, in, kAreaNetmail); }
void handleEchoArea(RunState& run, LineReader& in) { areaLine(run, in, kAreaEcho); }
void handleBadArea(RunState& run, LineReader& in) { areaLine(run, in, kAreaBad); }
void handleDupeArea(RunState& run, LineReader& in) { areaLine(run, in, kAreaDupe); }
void handleLocalArea(RunState& run, LineReader& in) { areaLine(run, in, kAreaLocal); }
void handleDefaultArea(RunState& run, LineReader& in) { areaLine(run, in, kAreaDefault); }
void handleDeletedArea(RunState& run, LineReader& in) { areaLine(run, in, kAreaDeleted); }

// A negative count refuses the line and keeps the previous Duplicates value.
void handleDuplicates(RunState& run, LineReader& in) {
  const int32_t size = readNumber(in.nextToken());
  if (size < 0) {
    refuseLine(run, in, "Duplicates \"" + std::string(in.token()) + "\" is negative");
    return;
  }
  run.areas.Duplicates = static_cast<uint32_t>(size);
  // The default area takes the size too, so later DefaultArea lines start from it.
  run.areas.defaultArea.ringSize = run.areas.Duplicates;
}

void handleManagerGroup(RunState& run, LineReader& in) {
  const std::string_view letter = in.nextToken();
  // A missing letter sets a space as the group.
  run.areas.ManagerGroup = letter.empty() ? ' ' : letter[0];
}

void handleDefaultDays(RunState& run, LineReader& in) {
  run.areas.defaultArea.keepDays = readNumber16(in.nextToken());
}

void handleDefaultMessages(RunState& run, LineReader& in) {
  run.areas.defaultArea.maxMessages = readNumber16(in.nextToken());
}

void handleDefaultSkip(RunState& run, LineReader& in) {
  run.areas.defaultArea.skipMessages = readNumber16(in.nextToken());
}

void handleDefaultPassThrough(RunState& run, LineReader&) { run.areas.defaultArea.passThrough = 1; }

void handleAreaFile(RunState& run, LineReader& in) {
  const std::string_view path = in.nextToken();
  // An empty argument leaves AreaFile unchanged; one too long gives a warning and also leaves it
  // unchanged.
  if (path.empty()) return;
  takePath(run, in, path, "AreaFile", run.areas.AreaFile);
}

void handleMakeAreaList(RunState& run, LineReader& in) {
  AreaTables& t = run.areas;
  const std::string_view name = in.nextToken();
  if (name.empty()) return;
  std::string path;
  if (!takePath(run, in, name, "MakeAreaList", path)) return;
  // Any earlier list is closed and its name cleared before the new file is opened, so a failed
  // open leaves no list active.
  closeAreaList(run);
  t.MakeAreaList.clear();
  // The format is the optional next token; without it the format is empty.
  t.areaListFormat = in.moreTokens() ? std::string(in.nextToken()) : std::string();

  const platform::Opened opened = platform::openFile(
      path, platform::Access::kReadWriteCreate, platform::Share::kSharedRead, run.settings.Umask);
  FileHandle file(opened.handle);
  // The file is opened without truncation and then cut to length 0; failing either step gives only
  // a warning.
  if (!file.isOpen() || !platform::truncateFile(file.get(), 0)) {
    consolePrintf(run, "\r\nWARNING! Can't create AreaList %s\r\n", path.c_str());
    return;
  }
  t.MakeAreaList = std::move(path);
  t.areaListFile = std::move(file);
}

void handleAreaListShowAll(RunState& run, LineReader&) { run.areas.AreaListShowAll = true; }
void handleEchoOnlyAreaList(RunState& run, LineReader&) { run.areas.EchoOnlyAreaList = true; }
void handleLongAreaPath(RunState& run, LineReader&) { run.areas.LongAreaPath = true; }
void handleFirstGoodName(RunState& run, LineReader&) { run.areas.FirstGoodName = true; }

void handleAreaAlias(RunState& run, LineReader& in) {
  AreaAliasEntry alias;
  alias.linkAddress = parseAddress(in.nextToken(), run.lastParsedAddress);
  const std::string_view linkTag = in.nextToken();
  const std::string_view ourTag = in.nextToken();
  if (linkTag.empty() || ourTag.empty()) {
    refuseLine(run, in, "AreaAlias needs a link address and two tags");
    return;
  }
  // Both tags are checked before any field of alias is filled, and a too-long tag refuses the
  // line.
  for (const std::string_view tag : {linkTag, ourTag}) {
    if (tag.size() > AreaAliasEntry::kTagMax) {
      refuseLine(run, in, tooLong("Area tag", tag, AreaAliasEntry::kTagMax));
      return;
    }
  }
  alias.linkTag = linkTag;
  alias.ourTag = ourTag;
  // Before the first entry whose linkTag is greater: equal tags keep their order.
  auto& aliases = run.areas.aliases;
  // The upper bound keeps aliases sorted by linkTag ignoring case, which the binary search in
  // aliasToOurTag needs.
  const auto at = std::upper_bound(aliases.begin(), aliases.end(), alias,
                                   [](const AreaAliasEntry& a, const AreaAliasEntry& b) {
                                     return equalNoCase(a.linkTag, b.linkTag) < 0;
                                   });
  aliases.insert(at, std::move(alias));
}

std::string_view aliasToOurTag(const RunState& run, const FtnAddress& link, std::string_view tag) {
  const auto& aliases = run.areas.aliases;
  // The lower bound finds the first alias whose linkTag equals the tag ignoring case; among those
  // the first added for this link wins, and with none the tag comes back unchanged.
  auto it = std::lower_bound(
      aliases.begin(), aliases.end(), tag,
      [](const AreaAliasEntry& a, std::string_view t) { return equalNoCase(a.linkTag, t) < 0; });
  for (; it != aliases.end() && isEqualNoCase(it->linkTag, tag); ++it)
    if (it->linkAddress == link) return it->ourTag;
  return tag;
}

std::string_view aliasToLinkTag(const RunState& run, const FtnAddress& link, std::string_view tag) {
  // A linear scan, since the list is sorted by linkTag and not by ourTag; the first alias in
  // sorted order that matches wins.
  for (const AreaAliasEntry& alias : run.areas.aliases)
    if (alias.linkAddress == link && isEqualNoCase(alias.ourTag, tag)) return alias.linkTag;
  return tag;
}

std::string areaFileName(const RunState& run) {
  // Without an AreaFile setting the areas are taken from the configuration file itself.
  return run.areas.AreaFile.empty() ? run.configName : run.areas.AreaFile;
}

std::string formatAreaListLine(std::string_view format, const AreaEntry& area,
                               std::string_view description, std::string_view defaultDescription) {
  std::string line;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '@') {
      line += format[i];
      continue;
    }
    // A '@' at the end of the format is dropped; an unknown letter after '@' is copied as it is,
    // so "@@" gives "@".
    if (++i == format.size()) break;
    switch (foldUpper(format[i])) {
      case 'A':
        line += formatAddress(area.ownAddress.address);
        break;
      case 'D':
        line += '"';
        line += description.empty() ? defaultDescription : description;
        line += '"';
        break;
      // Only the last path component is written: tag "ECHO" with path "/base/echo" and format "@T
      // @F" gives "ECHO echo".
      case 'F': {
        size_t start = 0;
        for (size_t j = 0; j < area.path.size(); ++j)
          if (platform::isPathSeparator(area.path[j])) start = j + 1;
        line += area.path.substr(start);
        break;
      }
      case 'G':
        line += area.group;
        break;
      case 'K':
        // The three names are padded to nine characters; every kind other than netmail and echo is
        // written as LocalArea.
        line += area.kind == kAreaNetmail ? "NetArea  "
                : area.kind == kAreaEcho  ? "EchoArea "
                                          : "LocalArea";
        break;
      case 'O':
        line += '"';
        line += description.empty() ? std::string_view(area.tag) : description;
        line += '"';
        break;
      case 'P':
        line += area.path;
        break;
      case 'T':
        line += area.tag;
        break;
      case 'Y':
        // For kinds 1 to 9 this adds "-$"; for other kinds it adds nothing.
        if (area.kind >= 1 && area.kind <= 9) line += "-$";
        break;
      default:
        line += format[i];
        break;
    }
  }
  return line;
}

void closeAreaList(RunState& run) {
  if (run.areas.areaListFile.isOpen()) checkedClose(run, run.areas.areaListFile);
}

void appendAreaIndex(AreaTables& areas, const AreaIndexEntry& entry) {
  // Every block except the last is full, which areaIndexAt relies on to find entry i by division.
  if (areas.blocks.empty() || areas.blocks.back().count >= areas.areasPerBlock) {
    areas.blocks.emplace_back();
    areas.blocks.back().records.reserve(areas.areasPerBlock);
  }
  AreaIndexBlock& last = areas.blocks.back();
  last.records.push_back(entry);
  ++last.count;
  ++areas.areaCount;
}

AreaIndexEntry& areaIndexAt(AreaTables& areas, size_t i) {
  // For example with 256 areas per block, entry 300 is record 44 of block 1.
  return areas.blocks[i / areas.areasPerBlock].records[i % areas.areasPerBlock];
}

const AreaIndexEntry& areaIndexAt(const AreaTables& areas, size_t i) {
  return areas.blocks[i / areas.areasPerBlock].records[i % areas.areasPerBlock];
}

void loadAreaIndex(RunState& run) {
  AreaTables& t = run.areas;
  // The area list is closed first, since the index is loaded only after all area lines have been
  // written.
  closeAreaList(run);
  // AreaBuffer gives a power of two: 1 to 8 give 2 to 256 areas per block, while 0 or anything
  // above 8 gives 256.
  const unsigned power =
      run.settings.AreaBuffer == 0 || run.settings.AreaBuffer > 8 ? 8 : run.settings.AreaBuffer;
  t.areasPerBlock = 1u << power;
  // A trailing partial entry is not counted.
  t.areaCount = static_cast<uint32_t>(fileLength(run, run.cfi) / AreaIndexEntry::kSize);
  // All three files are rewound; cfi because it is read here, cfa and cfd for the reads that
  // follow.
  checkedSeek(run, run.cfa, 0, platform::Whence::kSet);
  checkedSeek(run, run.cfi, 0, platform::Whence::kSet);
  checkedSeek(run, run.cfd, 0, platform::Whence::kSet);

  t.blocks.clear();
  std::vector<uint8_t> buffer(size_t{t.areasPerBlock} * AreaIndexEntry::kSize);
  for (;;) {
    AreaIndexBlock& block = t.blocks.emplace_back();
    block.records.reserve(t.areasPerBlock);
    const size_t got = checkedRead(run, run.cfi, buffer.data(), buffer.size());
    const size_t entries = got / AreaIndexEntry::kSize;
    for (size_t i = 0; i < entries; ++i)
      decodeAreaIndexEntry(std::span<const uint8_t, AreaIndexEntry::kSize>(
                               buffer.data() + i * AreaIndexEntry::kSize, AreaIndexEntry::kSize),
                           block.records.emplace_back());
    block.count = static_cast<uint16_t>(entries);
    // A short read ends the loop, so the last block may be empty: 512 entries with 256 per block
    // give blocks of 256, 256 and 0.
    if (got < buffer.size()) break;  // the last block; it may be empty
  }
}

AreaEntry readAreaRecord(RunState& run, uint32_t offset) {
  std::array<uint8_t, AreaEntry::kSize> bytes;
  checkedSeek(run, run.cfa, offset, platform::Whence::kSet);
  // A record shorter than kSize, or links shorter than linkCount elements, ends the run through
  // fatalExit.
  if (checkedRead(run, run.cfa, bytes.data(), bytes.size()) != bytes.size())
    fatalExit(run, Reason::kEmergency);  // the index points past the records
  AreaEntry area;
  decodeAreaEntry(bytes, area);
  // The links are read straight after the record, as writeAreaRecords placed them.
  std::vector<uint8_t> links(size_t{area.linkCount} * AddressEntry::kSize);
  if (checkedRead(run, run.cfa, links.data(), links.size()) != links.size())
    fatalExit(run, Reason::kEmergency);
  area.links.resize(area.linkCount);
  for (size_t i = 0; i < area.linkCount; ++i)
    decodeAddressEntry(std::span<const uint8_t, AddressEntry::kSize>(
                           links.data() + i * AddressEntry::kSize, AddressEntry::kSize),
                       area.links[i]);
  return area;
}

void deriveNetmailDirectories(RunState& run) {
  AreaTables& t = run.areas;
  Settings& s = run.settings;
  // A tag matches a setting when both have the same length and are equal ignoring case.
  struct Wanted {
    const std::string& tag;
    std::string& directory;
    bool matched = false;
    bool pending() const { return !tag.empty() && !matched; }
  };
  // Each element refers to a setting tag and to the directory it fills; an empty setting is never
  // pending.
  std::array<Wanted, 3> wanted = {Wanted{s.NetMailInbound, t.netmailInboundDir},
                                  Wanted{s.NetMailOutbound, t.netmailOutboundDir},
                                  Wanted{s.NetMailManager, t.managerNetmailDir}};
  std::string firstTag;
  bool firstSeen = false;
  for (uint32_t i = 0; i < t.areaCount; ++i) {
    const AreaIndexEntry& entry = areaIndexAt(t, i);
    if (entry.kind != kAreaNetmail) continue;
    const AreaEntry area = readAreaRecord(run, entry.recordOffset);
    // The first netmail area in index order gives the default inbound and outbound directories,
    // and its tag is kept for settings left empty.
    if (!firstSeen) {
      firstSeen = true;
      t.netmailInboundDir = area.path;
      t.netmailOutboundDir = area.path;
      firstTag = area.tag;
    }
    for (Wanted& w : wanted) {
      // Only the first netmail area whose tag matches fills each directory.
      if (w.pending() && isEqualNoCase(area.tag, w.tag)) {
        w.directory = area.path;
        w.matched = true;
      }
    }
    // The scan stops once no setting is pending; the first netmail area has been handled by then,
    // since the check comes after it.
    if (std::none_of(wanted.begin(), wanted.end(), [](const Wanted& w) { return w.pending(); }))
      break;
  }
  // Without any netmail area firstTag stays empty, so both settings stay empty too.
  if (s.NetMailInbound.empty()) s.NetMailInbound = firstTag;
  if (s.NetMailOutbound.empty()) s.NetMailOutbound = firstTag;
}

}  // namespace quendal
