// Area auto-creation: new echo areas for unknown tags, their definition lines in the area file,
// their area-list lines and the created-areas report.
#include "squish/autocreate.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "config/links.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"

namespace quendal {

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr uint32_t kLastAutoNumber = 0xFFFF;
// "auto" and four hex digits.
constexpr size_t kAutoNameLength = 8;
// The -8 key keeps the last path component at this many characters.
constexpr size_t kShortNameMax = 8;

bool isLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char u = foldUpper(c);
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

std::string hexText(uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
  return buffer;
}

// The tag an area gets: upper case, ending at the first blank or control character (or a character
// with the high bit set, which no tag read from a message carries), at most 59 characters.
std::string newAreaTag(std::string_view tag) {
  std::string result;
  for (const char c : tag) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || result.size() == AreaEntry::kTagMax) break;
    result += foldUpper(c);
  }
  return result;
}

// An area line must give the tag back as its second token: a double quote would open a quoted
// stretch and a leading ";" would make the line a comment.
bool tagFitsAreaLine(const std::string& tag) {
  return !tag.empty() && tag.front() != ';' && tag.find('"') == std::string::npos;
}

std::optional<uint32_t> findAreaIndex(const RunState& run, std::string_view tag) {
  const AreaTables& t = run.areas;
  for (uint32_t i = 0; i < t.areaCount; ++i)
    if (isEqualNoCase(areaIndexAt(t, i).tag, tag)) return i;
  return std::nullopt;
}

bool sameGroup(const RunState& run, char a, char b) {
  return run.settings.GroupsIgnoreCase ? foldUpper(a) == foldUpper(b) : a == b;
}

bool groupAmong(const RunState& run, char group, std::string_view letters) {
  return std::any_of(letters.begin(), letters.end(),
                     [&](char c) { return sameGroup(run, group, c); });
}

// The settings a new area copies, and the directory of its base.
struct AreaTemplate {
  AreaEntry area;
  std::string directory;
};

AreaTemplate chooseTemplate(RunState& run, const FtnAddress& link) {
  if (const AdvancedLinkEntry* advanced = findAdvancedLink(run, link)) {
    logf(run, 14, "Creating area using settings for node %u:%u/%u.%u", link.zone, link.net,
         link.node, link.point);
    if (!advanced->templateArea.empty()) {
      const std::optional<uint32_t> found = findAreaIndex(run, advanced->templateArea);
      // A deleted area is no area to copy.
      if (found && areaIndexAt(run.areas, *found).kind < kAreaDeleted) {
        AreaTemplate t;
        t.area = readAreaRecord(run, areaIndexAt(run.areas, *found).recordOffset);
        t.directory = directoryOf(t.area.path);
        logf(run, 14, "Using area %s as template", t.area.tag.c_str());
        return t;
      }
    }
  } else {
    logf(run, 14, "Creating area using default settings");
  }
  logf(run, 14, "Using DefaultArea as template");
  return {run.areas.defaultArea, run.settings.EchoPath};
}

// Base names of auto-created areas. A name is taken when any area of the configuration has that
// path, or when a file or directory of that path, or one of its Squish files, exists.
class BaseNamer {
 public:
  BaseNamer(RunState& run, std::string directory)
      : run_(run), directory_(std::move(directory)), slots_(run.areaSlots) {
    // Only the areas added since the last new one are read: creation stays linear in the number
    // of areas.
    if (slots_.pathedAreas > run.areas.areaCount) {
      slots_.areaPaths.clear();
      slots_.areaPathsUpper.clear();
      slots_.pathedAreas = 0;
    }
    for (; slots_.pathedAreas < run.areas.areaCount; ++slots_.pathedAreas) {
      std::string path =
          readAreaRecord(run, areaIndexAt(run.areas, slots_.pathedAreas).recordOffset).path;
      slots_.areaPathsUpper.insert(upperText(path));
      slots_.areaPaths.push_back(std::move(path));
    }
    // The path field holds 255 characters; the -8 key cuts the last component when the area line is
    // read again, so a longer name would name another base in the next run.
    maxName_ =
        directory_.size() < AreaEntry::kPathMax ? AreaEntry::kPathMax - directory_.size() : 0;
    if (run.shortAreaPaths) maxName_ = std::min(maxName_, kShortNameMax);
  }

  // LongAreaPath: the tag with every character other than a letter, digit or "." replaced by "_";
  // on a clash "_1" to "_f", then "_0", then "_10" upwards.
  std::string longName(const std::string& tag) {
    std::string stem;
    for (const char c : tag) stem += isLetterOrDigit(c) || c == '.' ? c : '_';
    if (const std::optional<std::string> name = fit(stem, ""); name && !taken(*name)) return *name;
    // 1 to f, then 0 (a one-digit suffix wraps), then two and three digits.
    for (uint32_t i = 0; i <= 0xFFF; ++i) {
      const uint32_t suffix = i < 15 ? i + 1 : i == 15 ? 0 : i;
      // '_' rather than "_": g++ 12 -O3 warns falsely (-Wrestrict) inside std::string there.
      const std::optional<std::string> name = fit(stem, '_' + hexText(suffix, suffix > 0xFF  ? 3
                                                                              : suffix > 0xF ? 2
                                                                                             : 1));
      if (name && !taken(*name)) return *name;
    }
    overflow();
  }

  // "auto" and four hex digits: with FirstGoodName the lowest number no area uses, otherwise one
  // more than the highest one used; numbers whose Squish files exist are skipped.
  std::string autoName() {
    std::vector<bool> used(kLastAutoNumber + 1);
    std::optional<uint32_t> highest;
    for (const std::string& path : slots_.areaPaths) {
      const std::optional<uint32_t> n = autoNumberOf(path);
      if (!n) continue;
      used[*n] = true;
      highest = std::max(highest.value_or(0), *n);
    }
    if (maxName_ < kAutoNameLength) overflow();
    uint32_t n = run_.areas.FirstGoodName || !highest ? 0 : *highest + 1;
    for (; n <= kLastAutoNumber; ++n) {
      const std::string name = "auto" + hexText(n, 4);
      if (!used[n] && !baseFilesExist(directory_ + name)) return name;
    }
    overflow();
  }

  const std::string& directory() const { return directory_; }

 private:
  [[noreturn]] void overflow() {
    logf(run_, 14, "AutoCreate overflow");
    fatalExit(run_, Reason::kEmergency);
  }

  // The number of a path that ends in "auto" and four hex digits.
  static std::optional<uint32_t> autoNumberOf(const std::string& path) {
    if (path.size() < kAutoNameLength) return std::nullopt;
    const std::string_view tail = std::string_view(path).substr(path.size() - kAutoNameLength);
    if (!isEqualNoCase(tail.substr(0, 4), "auto")) return std::nullopt;
    uint32_t n = 0;
    for (const char c : tail.substr(4)) {
      const int v = hexValue(c);
      if (v < 0) return std::nullopt;
      n = n * 16 + static_cast<uint32_t>(v);
    }
    return n;
  }

  // A name made from a tag must stay one plain file name: no leading or trailing dots (".." would
  // name the parent directory, and Win32 drops trailing dots) and no DOS device name (Win32 opens
  // "NUL.sqd" as the null device), so that both builds give the same name.
  static std::string safeName(std::string name) {
    for (size_t i = 0; i < name.size() && name[i] == '.'; ++i) name[i] = '_';
    for (size_t i = name.size(); i > 0 && name[i - 1] == '.'; --i) name[i - 1] = '_';
    static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    bool device = std::any_of(std::begin(kDevices), std::end(kDevices),
                              [&](std::string_view d) { return isEqualNoCase(stem, d); });
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
      device = device || isEqualNoCasePrefix(stem, "COM", 3) ||
               isEqualNoCasePrefix(stem, "LPT", 3);
    if (device) name[stem.size() - 1] = '_';  // the length stays, so a cut name still fits
    return name;
  }

  // stem cut so that stem + suffix fits; nothing when not even one character of it fits.
  std::optional<std::string> fit(const std::string& stem, const std::string& suffix) const {
    if (suffix.size() >= maxName_) return std::nullopt;
    std::string name = stem.substr(0, maxName_ - suffix.size());
    return safeName(std::move(name)) + suffix;
  }

  bool baseFilesExist(const std::string& path) const {
    return platform::fileExists(path + ".sqd") || platform::fileExists(path + ".sqi") ||
           platform::fileExists(path + ".sqp");
  }

  bool taken(const std::string& name) const {
    const std::string path = directory_ + name;
    if (platform::fileExists(path) || baseFilesExist(path)) return true;
    // Paths compare ignoring case: the Win32 file system does, and a base must never be shared.
    return slots_.areaPathsUpper.contains(upperText(path));
  }

  RunState& run_;
  std::string directory_;
  AreaSlots& slots_;
  size_t maxName_ = 0;
};

// Our first address that is in the link's zone (both not points) or on the link's node; otherwise
// our first address.
AddressEntry ourAddressFor(const RunState& run, const FtnAddress& link) {
  const std::vector<AddressEntry>& ours = run.settings.addresses;
  for (const AddressEntry& a : ours) {
    const FtnAddress& o = a.address;
    const bool sameZone = o.zone == link.zone;
    if ((sameZone && o.point == 0 && link.point == 0) ||
        (sameZone && o.net == link.net && o.node == link.node))
      return AddressEntry{o};
  }
  return ours.empty() ? AddressEntry{} : AddressEntry{ours.front().address};
}

void subscribe(AreaEntry& area, const FtnAddress& link) {
  // A link without a zone could not be read back from the area line.
  if (link.zone == 0) return;
  const bool present = std::any_of(area.links.begin(), area.links.end(),
                                   [&](const AddressEntry& e) { return e.address == link; });
  if (!present) area.links.push_back(AddressEntry{link});
}

void chooseLinks(const RunState& run, AreaEntry& area, const AreaCreation& how) {
  switch (how.mode) {
    case CreateMode::kByPacket: {
      subscribe(area, how.link);
      if (const LinkEntry* creator = findLink(run, how.link);
          creator && !creator->groups.empty() && !groupAmong(run, area.group, creator->groups))
        area.group = creator->groups.front();
      for (const LinkEntry& link : run.links.links) {
        if (link.address.address == how.link || link.autoSubscribe != 1) continue;
        if (matchesMask(link.autoSubscribeMask, area.tag) &&
            groupAmong(run, area.group, link.groups))
          subscribe(area, link.address.address);
      }
      break;
    }
    case CreateMode::kByManager:
    case CreateMode::kByManagerPassThrough:
      subscribe(area, how.link);
      subscribe(area, how.requester);
      break;
    case CreateMode::kPersonal:
      break;
  }
  for (AddressEntry& entry : area.links) {
    const LinkEntry* link = findLink(run, entry.address);
    if (link && groupAmong(run, area.group, link->readOnlyGroups)) entry.opt1 = 1;
  }
}

// Appends the area-list line of the area; the list must exist (a warning when it cannot be
// opened).
void appendAreaListLine(RunState& run, const AreaEntry& area) {
  AreaTables& t = run.areas;
  if (t.MakeAreaList.empty()) return;
  if (area.passThrough != 0 && !t.AreaListShowAll) return;
  if (t.EchoOnlyAreaList && area.kind != kAreaEcho) return;
  // The run's description text stands for the area's own, which a new area does not have.
  const std::string line =
      formatAreaListLine(t.areaListFormat, area, t.defaultDescription, t.defaultDescription) +
      "\r\n";
  if (t.areaListFile.isOpen()) {  // still open from reading the configuration
    checkedSeek(run, t.areaListFile, 0, platform::Whence::kEnd);
    writeText(run, t.areaListFile, line);
    return;
  }
  const platform::Opened opened =
      platform::openFile(t.MakeAreaList, platform::Access::kReadWrite, platform::Share::kSharedRead,
                         run.settings.Umask);
  if (opened.handle == 0) {
    consolePrintf(run, "\r\nWARNING! Can't open AreaList %s\r\n", t.MakeAreaList.c_str());
    return;
  }
  FileHandle file(opened.handle);
  checkedSeek(run, file, 0, platform::Whence::kEnd);
  writeText(run, file, line);
  checkedClose(run, file);
}

void appendToAreaFile(RunState& run, const AreaEntry& area, const AreaCreation& how) {
  if (how.mode == CreateMode::kByManager && how.managerOutput && how.managerOutput->isOpen()) {
    writeAreaLine(run, *how.managerOutput, area, "", 1);
    return;
  }
  const std::string name = areaFileName(run);
  FileHandle file = openWait(run, name, OpenMode::kReadWrite);
  if (!file.isOpen()) file = openCreate(run, name, platform::Share::kSharedRead);
  writeAreaLine(run, file, area, "", 1);
  checkedClose(run, file);
}

void reportCreation(RunState& run, const AreaEntry& area, const AreaCreation& how) {
  switch (how.mode) {
    case CreateMode::kByPacket:
      if (run.commandMask & kCmdBad)
        setLogLine(run, "Echo Area %s created from BadArea", area.tag.c_str());
      else
        setLogLine(run, "Echo Area %s created by node %u:%u/%u.%u", area.tag.c_str(), how.link.zone,
                   how.link.net, how.link.node, how.link.point);
      break;
    case CreateMode::kPersonal:
      setLogLine(run, "Echo Area %s created as personal area", area.tag.c_str());
      break;
    case CreateMode::kByManager:
    case CreateMode::kByManagerPassThrough:
      setLogLine(run, "Echo Area %s created by Echo Manager", area.tag.c_str());
      break;
  }
  const std::string text = run.logLine;
  writeLog(run, true, 1);
  if (how.mode == CreateMode::kPersonal) return;
  FileHandle report = openCreate(run, run.reportName, platform::Share::kSharedRead);
  checkedSeek(run, report, 0, platform::Whence::kEnd);
  writeText(run, report, text + "\r\n");
  checkedClose(run, report);
}

// How far a link is from the area's address: same node, same net, same zone, other zone.
int distanceFrom(const FtnAddress& own, const FtnAddress& a) {
  if (a.zone != own.zone) return 3;
  if (a.net != own.net) return 2;
  if (a.node != own.node) return 1;
  return 0;
}

// The shortest form of a relative to the address written before it.
std::string shortForm(const FtnAddress& before, const FtnAddress& a) {
  char buffer[48];
  if (a.zone == before.zone && a.net == before.net && a.node == before.node) {
    std::snprintf(buffer, sizeof buffer, ".%u", a.point);
    return buffer;
  }
  if (a.zone != before.zone)
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u", a.zone, a.net, a.node);
  else if (a.net != before.net)
    std::snprintf(buffer, sizeof buffer, "%u/%u", a.net, a.node);
  else
    std::snprintf(buffer, sizeof buffer, "%u", a.node);
  std::string text = buffer;
  // Two appends rather than "." + ...: g++ 12 -O3 warns falsely (-Wrestrict) inside std::string.
  if (a.point != 0) {
    text += '.';
    text += std::to_string(a.point);
  }
  return text;
}

bool blankTag(std::string_view tag) {
  return std::all_of(tag.begin(), tag.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::string areaLineText(const RunState& run, const AreaEntry& area, std::string_view description,
                         int startNewLine) {
  if (blankTag(area.tag)) return std::string();
  std::string text;
  const auto add = [&](const char* format, auto... values) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, values...);
    text += buffer;
  };
  if (startNewLine == 1) {
    text = "EchoArea   ";
    for (const char c : area.tag) text += foldUpper(c);
    text += " " + area.path + " -$";
  }
  if (area.keepDays != 0) add(" -$d%u", unsigned{area.keepDays});
  if (area.maxMessages != 0) add(" -$m%u", unsigned{area.maxMessages});
  if (area.skipMessages != 0) add(" -$s%u", unsigned{area.skipMessages});
  if (area.killDupesGiven != 0)
    add(" -$b%c%u", area.killDupes != 0 ? 'k' : 'n', unsigned{area.ringSize});
  else if (area.ringSize != run.areas.Duplicates)
    add(" -$b%u", unsigned{area.ringSize});
  if (area.passThrough != 0) text += " -0";
  if (area.linkMode != 0 && area.linkMode != run.settings.LinkType + 1)
    add(" -$l%u", unsigned{area.linkMode});
  if (area.optionAt != 0) text += " -$@";
  text += " -$g";
  text += area.group;
  if (!description.empty()) text += " -$n\"" + std::string(description) + "\"";

  const FtnAddress& own = area.ownAddress.address;
  add(" -p%u:%u/%u", unsigned{own.zone}, unsigned{own.net}, unsigned{own.node});
  if (own.point != 0) add(".%u", unsigned{own.point});

  std::vector<AddressEntry> links = area.links;
  std::stable_sort(links.begin(), links.end(), [&](const AddressEntry& a, const AddressEntry& b) {
    const int da = distanceFrom(own, a.address), db = distanceFrom(own, b.address);
    return da != db ? da < db : compareAddress(a.address, b.address) < 0;
  });
  FtnAddress before = own;
  for (const AddressEntry& link : links) {
    text += ' ';
    // A hidden link (Z) carries all three marks; "z" keeps it hidden when the line is read.
    if (link.opt1 != 0 || link.opt2 != 0 || link.opt3 != 0) {
      text += '-';
      if (link.opt1 != 0) text += 'x';
      if (link.opt2 != 0) text += 'y';
      if (link.opt3 != 0) text += 'z';
    }
    text += shortForm(before, link.address);
    before = link.address;
  }
  if (startNewLine == 1) text += "\r\n";
  return text;
}

void writeAreaLine(RunState& run, const FileHandle& file, const AreaEntry& area,
                   std::string_view description, int startNewLine) {
  std::string text = areaLineText(run, area, description, startNewLine);
  if (text.empty()) return;
  if (startNewLine != 1) {
    checkedSeek(run, file, 0, platform::Whence::kEnd);
    writeText(run, file, text);
    return;
  }
  // Step back over the ^Z characters at the end to the last real character.
  const long long length = fileLength(run, file);
  long long end = length;
  char last = 0;
  std::array<char, 512> block;
  while (end > 0) {
    const long long n = std::min<long long>(end, static_cast<long long>(block.size()));
    checkedSeek(run, file, end - n, platform::Whence::kSet);
    if (checkedRead(run, file, block.data(), static_cast<size_t>(n)) != static_cast<size_t>(n))
      fatalExit(run, Reason::kReadWrite);  // the file shrank while it was read
    long long i = n;
    while (i > 0 && block[static_cast<size_t>(i - 1)] == kCtrlZ) --i;
    if (i > 0) {
      last = block[static_cast<size_t>(i - 1)];
      end = end - n + i;
      break;
    }
    end -= n;
  }
  if (end < length) truncateFile(run, file, end);
  checkedSeek(run, file, end, platform::Whence::kSet);
  if (end > 0 && last != '\r' && last != '\n') text.insert(0, "\r\n");
  writeText(run, file, text);
}

CreatedArea createArea(RunState& run, std::string_view tag, const AreaCreation& how) {
  CreatedArea result;
  result.tag = newAreaTag(tag);
  if (how.closeTargetSlot) how.closeTargetSlot(run);
  if (!tagFitsAreaLine(result.tag)) {
    // The cleaned tag only: the raw one may carry control characters.
    logf(run, 1, "??? Area tag \"%s\" can't be auto-created", result.tag.c_str());
    return result;
  }
  if (const std::optional<uint32_t> existing = findAreaIndex(run, result.tag)) {
    result.index = static_cast<int32_t>(*existing);
    return result;
  }

  const bool personal = how.mode == CreateMode::kPersonal;
  AreaTemplate templ = chooseTemplate(run, how.link);
  BaseNamer namer(run, templ.directory);
  const std::string name = run.areas.LongAreaPath ? namer.longName(result.tag) : namer.autoName();

  AreaEntry area;
  area.tag = result.tag;
  area.path = namer.directory() + name;
  area.kind = kAreaEcho;
  area.keepDays = templ.area.keepDays;
  area.maxMessages = templ.area.maxMessages;
  area.skipMessages = templ.area.skipMessages;
  area.group = templ.area.group;
  area.linkMode = templ.area.linkMode;
  area.optionAt = templ.area.optionAt;
  area.killDupesGiven = templ.area.killDupesGiven;
  // Without an explicit setting an area follows KillDupes, as when its line is read again.
  area.killDupes = area.killDupesGiven != 0 ? templ.area.killDupes : run.settings.KillDupes;
  area.passThrough = personal                                        ? 0
                     : how.mode == CreateMode::kByManagerPassThrough ? 1
                                                                     : templ.area.passThrough;
  area.ringSize = personal ? 0 : templ.area.ringSize;

  const FtnAddress& reference =
      how.mode == CreateMode::kByManager || how.mode == CreateMode::kByManagerPassThrough
          ? how.requester
          : how.link;
  area.ownAddress = ourAddressFor(run, reference);
  chooseLinks(run, area, how);

  const AreaIndexEntry entry = writeAreaRecords(run, area, "", "");
  appendAreaIndex(run.areas, entry);
  run.areas.largestRingSize = std::max(run.areas.largestRingSize, area.ringSize);
  result.index = static_cast<int32_t>(run.areas.areaCount - 1);
  result.created = true;

  appendToAreaFile(run, area, how);
  appendAreaListLine(run, area);
  reportCreation(run, area, how);
  return result;
}

int createAreaForSelection(RunState& run, std::string_view tag, CreateMode mode) {
  AreaCreation how;
  how.mode = mode;
  how.link = run.messages.packetOrigin;
  return createArea(run, tag, how).index;
}

}  // namespace quendal
