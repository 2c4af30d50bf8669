// The Echo Manager's lists and reports.
#include "manager/reports.h"

#include <algorithm>
#include <vector>

#include "config/areas.h"
#include "config/links.h"
#include "config/parscomp.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "manager/areachange.h"
#include "manager/configfile.h"
#include "manager/manager.h"
#include "squish/qendsqd.h"

namespace quendal {

namespace {

// writeLinksReport looks up and shows at most this many characters of the tag.
constexpr size_t kLinksTagMax = 60;

// A group is hidden when its letter appears in ManagerHide; the match is exact, letter case
// included.
bool hiddenGroup(const RunState& run, char group) {
  return run.settings.ManagerHide.find(group) != std::string::npos;
}

// With GroupsIgnoreCase, 'a' and 'A' give the same key, so they sort together and share one
// heading.
char groupKey(const RunState& run, char group) {
  return run.settings.GroupsIgnoreCase ? foldUpper(group) : group;
}

// The area's own description, or ManagerDesc when it has none or it cannot be read.
std::string descriptionOf(RunState& run, const AreaIndexEntry& e) {
  // Reads descriptionLength bytes at descriptionOffset in the open description file; an empty
  // length, a closed file or a short read all give ManagerDesc.
  if (e.descriptionLength == 0 || !run.cfd.isOpen()) return run.settings.ManagerDesc;
  std::string text(e.descriptionLength, '\0');
  const size_t got = checkedReadAt(run, run.cfd, text.data(), text.size(), e.descriptionOffset);
  if (got != text.size()) return run.settings.ManagerDesc;
  return text;
}

// Only the first entry with the link's address decides. opt3 marks it locked whatever else is set,
// and opt2 (passive) wins over opt1 (read-only). A link not in the area is unlinked when the group
// is open to it, otherwise restricted.
AreaStatus statusIn(const RunState& run, const AreaEntry& area, const LinkEntry& link,
                    bool& locked) {
  locked = false;
  for (const AddressEntry& l : area.links) {
    if (l.address != link.address.address) continue;
    if (l.opt3 == 1) locked = true;
    if (l.opt2 == 1) return AreaStatus::kPassive;
    if (l.opt1 == 1) return AreaStatus::kReadOnly;
    return AreaStatus::kActive;
  }
  return groupOpen(run, link, area.group) ? AreaStatus::kUnlinked : AreaStatus::kRestricted;
}

// The point is always written, so a node comes out as 1:2/3.0.
std::string addressText(const FtnAddress& a) {
  return textf("%u:%u/%u.%u", unsigned{a.zone}, unsigned{a.net}, unsigned{a.node},
               unsigned{a.point});
}

}  // namespace

const char* areaStatusWord(AreaStatus status) {
  switch (status) {
    case AreaStatus::kActive:
      return "Active";
    case AreaStatus::kUnlinked:
      return "Unlinked";
    case AreaStatus::kRestricted:
      return "Restricted";
    case AreaStatus::kPassive:
      return "Passive";
    case AreaStatus::kReadOnly:
      return "ReadOnly";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string wrapDescription(std::string_view lead, size_t indent, long width,
                            std::string_view description) {
  // Clamping keeps at least one character a line, so a negative width from a long tag cannot loop
  // forever.
  const size_t b = width < 1 ? 1 : static_cast<size_t>(width);
  std::string out(lead);
  std::string_view rest = description;
  for (;;) {
    if (rest.size() <= b) {
      out.append(rest);
      out += '\r';
      return out;
    }
    size_t cut = b;
    // Looks at width+1 characters, so a blank just past a full line still breaks there; a blank at
    // 0 is ignored since cutting there adds nothing. For "abcdefghijklmn op" at width 10,
    // "abcdefghijk" has no blank, so 10 characters are cut and "klmn op" fits next.
    const size_t blank = rest.substr(0, b + 1).find_last_of(' ');
    if (blank != std::string_view::npos && blank > 0) cut = blank;
    out.append(rest.substr(0, cut));
    out += '\r';
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // A description that ended in blanks ends here too.
    if (rest.empty()) return out;
    // The indent is added only when more text follows, so no line is left as bare blanks.
    out.append(indent, ' ');
  }
}

void sortAreaIndex(RunState& run, ListSort mode) {
  if (mode == ListSort::kNone) return;
  AreaTables& areas = run.areas;
  std::vector<AreaIndexEntry> all;
  all.reserve(areas.areaCount);
  // Entries are copied out, stably sorted so equal keys keep their order, and written back over
  // the same positions.
  for (size_t i = 0; i < areas.areaCount; ++i) all.push_back(areaIndexAt(areas, i));
  const auto tagLess = [](const AreaIndexEntry& a, const AreaIndexEntry& b) {
    return std::lexicographical_compare(a.tag.begin(), a.tag.end(), b.tag.begin(), b.tag.end(),
                                        [](char x, char y) {
                                          // Characters are compared upper-folded as unsigned
                                          // bytes, so bytes above 127 sort after ASCII, and a tag
                                          // that is a prefix of another sorts first.
                                          return static_cast<unsigned char>(foldUpper(x)) <
                                                 static_cast<unsigned char>(foldUpper(y));
                                        });
  };
  if (mode == ListSort::kByTag) {
    std::stable_sort(all.begin(), all.end(), tagLess);
  } else {
    std::stable_sort(all.begin(), all.end(), [&](const AreaIndexEntry& a, const AreaIndexEntry& b) {
      const auto ga = static_cast<unsigned char>(groupKey(run, a.group));
      const auto gb = static_cast<unsigned char>(groupKey(run, b.group));
      if (ga != gb) return ga < gb;
      return tagLess(a, b);
    });
  }
  for (size_t i = 0; i < all.size(); ++i) areaIndexAt(areas, i) = std::move(all[i]);
  // Positions by tag were taken in the old order.
  run.areaSlots.tagPositions.clear();
  run.areaSlots.taggedAreas = 0;
}

std::string writeAreaList(RunState& run, const LinkEntry& link, const FtnAddress& system,
                          ListKind kind, ListSort sort) {
  const Settings& s = run.settings;
  // A link's own 1 or -1 overrides ManagerHideRestricted, and any other value leaves it.
  bool hideRestricted = s.ManagerHideRestricted;
  if (link.hideRestricted == 1) hideRestricted = true;
  if (link.hideRestricted == -1) hideRestricted = false;
  if (kind == ListKind::kExtList) hideRestricted = true;

  std::string out;
  switch (kind) {
    case ListKind::kList:
      out = "List of all areas on " + addressText(system) + "\r\n\r\n";
      break;
    case ListKind::kQuery:
      out = "List of areas You are connected to\r\n\r\n";
      break;
    case ListKind::kNotify:
      out = "List of available areas You aren't connected to\r\n\r\n";
      break;
    case ListKind::kExtList:
      break;
  }
  if (sort != ListSort::kNone) sortAreaIndex(run, sort);

  // The width is the longest tag over the whole index, hidden and non-echo areas included.
  size_t width = 0;
  for (size_t i = 0; i < run.areas.areaCount; ++i)
    width = std::max(width, areaIndexAt(run.areas, i).tag.size());

  std::string heading;
  bool headed = false;
  char headedGroup = 0;
  // The heading is held until the next listed area, then written just before it and cleared, so a
  // heading always precedes an area.
  for (size_t i = 0; i < run.areas.areaCount; ++i) {
    const AreaIndexEntry e = areaIndexAt(run.areas, i);
    if (e.kind != kAreaEcho || hiddenGroup(run, e.group)) continue;
    const AreaEntry area = readAreaRecord(run, e.recordOffset);
    bool locked = false;
    const AreaStatus status = statusIn(run, area, link, locked);
    if (locked) continue;
    if (status == AreaStatus::kRestricted && hideRestricted) continue;
    if (sort == ListSort::kByGroup && (!headed || groupKey(run, e.group) != headedGroup)) {
      for (const GroupEntry& g : s.GroupName) {
        // A group with no GroupName entry sets no heading.
        if (groupKey(run, g.letter) != groupKey(run, e.group)) continue;
        heading = "\r\n" + g.description + "\r\n\r\n";
        headed = true;
        headedGroup = groupKey(run, e.group);
        break;
      }
    }
    // Query lists active and read-only areas, and Notify lists unlinked and passive ones;
    // restricted areas appear only in List and ExtList.
    const bool listed = kind == ListKind::kList || kind == ListKind::kExtList ||
                        (kind == ListKind::kQuery &&
                         (status == AreaStatus::kActive || status == AreaStatus::kReadOnly)) ||
                        (kind == ListKind::kNotify &&
                         (status == AreaStatus::kUnlinked || status == AreaStatus::kPassive));
    if (!listed) continue;
    out += heading;
    heading.clear();
    const std::string description = descriptionOf(run, e);
    std::string tag = e.tag;
    tag.resize(width, ' ');
    if (kind == ListKind::kExtList) {
      out += tag + " " + description + "\r\n";
    } else if (kind == ListKind::kList) {
      // The lead is width + 16 characters: tag, blank, status padded to 10 ("Restricted" is the
      // longest at 10), blank, "[G]", blank. With ManagerString 70 and 12-character tags, each
      // line carries 42 description characters and continuations indent to 28.
      const std::string lead =
          textf("%s %-10s [%c] ", tag.c_str(), areaStatusWord(status), e.group);
      // A ManagerString of 0 writes each description unwrapped on one line.
      if (s.ManagerString == 0) {
        out += lead + description + "\r";
      } else {
        out += wrapDescription(lead, width + 16,
                               long{s.ManagerString} - static_cast<long>(width) - 16, description);
      }
    } else if (s.ManagerString == 0) {
      // Passive areas show their group in round brackets, read-only ones in braces, and others in
      // square brackets.
      const char* brackets = status == AreaStatus::kPassive    ? "(%c)"
                             : status == AreaStatus::kReadOnly ? "{%c}"
                                                               : "[%c]";
      out += tag + " " + textf(brackets, e.group) + " " + description + "\r";
    } else {
      out += wrapDescription(tag + " " + textf("[%c] ", e.group), width + 6,
                             long{s.ManagerString} - static_cast<long>(width) - 6, description);
    }
  }
  out += "\r\n";
  return out;
}

std::string writeStatusReport(RunState& run, const LinkEntry& link) {
  std::string out = "Status of Your station\r\n\r\n";
  out += "Address - " + addressText(link.address.address) + "\r";
  // Only a value of 1 counts as enabled or yes; zero sizes and a zero autoSubscribe leave their
  // lines out.
  out +=
      textf("AutoCreate from Your station - %s\r", link.autoCreate == 1 ? "enabled" : "disabled");
  out += textf("Put on hold ArcMail to You - %s\r", link.hold == 1 ? "yes" : "no");
  if (link.autoSubscribe != 0)
    out += "Auto subscribing on echoes with mask " + link.autoSubscribeMask + "\r";
  if (link.maxPacket != 0)
    out += textf("Max packet size - %lu\r", static_cast<unsigned long>(link.maxPacket));
  if (link.maxArchive != 0)
    out += textf("Max archive size - %lu\r", static_cast<unsigned long>(link.maxArchive));
  out += "Archiver used - " + link.packer + "\r";
  out += "Password for Echo Manager - " + maskPassword(link.managerPassword) + "\r";
  out += "Echo groups available to You - " + link.groups + "\r";
  out += "List of available archivers:\r";
  // Each archiver name is followed by a blank.
  for (const ArchiverEntry& archiver : loadArchivers(run)) out += archiver.name + " ";
  out += "\r\r\n";
  return out;
}

std::string writeLinksReport(RunState& run, std::string_view tag) {
  // The tag is cut before lookup, and the heading shows the cut tag as given, not the index's
  // spelling.
  tag = tag.substr(0, std::min(tag.size(), kLinksTagMax));
  std::string out;
  // An empty tag skips the lookup; a negative position means no area, leaving only the closing
  // line.
  const int position = tag.empty() ? -1 : findAreaPosition(run, tag);
  if (position >= 0) {
    const AreaIndexEntry& e = areaIndexAt(run.areas, static_cast<size_t>(position));
    const AreaEntry area = readAreaRecord(run, e.recordOffset);
    out += "Area " + std::string(tag) + " on " + addressText(area.ownAddress.address) +
           " is subscribed to:\r\n\r\n";
    for (const AddressEntry& l : area.links) {
      // Locked links (opt3) are left out; read-only and passive ones are marked.
      if (l.opt3 == 1) continue;
      out += addressText(l.address) + (l.opt1 == 1 ? " (Read-only)" : "") +
             (l.opt2 == 1 ? " (Passive)" : "") + "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

std::string writeHelpText(RunState& run) {
  // An empty ManagerHelp gives the apology without opening anything.
  if (run.settings.ManagerHelp.empty()) return "\r\nHelp file is not available. Sorry.\r\n";
  return readConfigBytes(run, run.settings.ManagerHelp);
}

std::string writeAvailText(RunState& run) {
  const std::vector<UplinkEntry>& uplinks = run.settings.ManagerUpLink;
  if (uplinks.empty()) return "\r\nSubscribe forwards are not allowed\r\n";
  std::string out = "\r\nAvailable areas from all UpLinks:\r\n";
  for (const UplinkEntry& u : uplinks) {
    // Uplinks with no list file, or whose file cannot be read, are skipped silently; when all are
    // skipped, only the heading line is returned.
    if (u.areaListFile.empty()) continue;
    const std::optional<std::string> list = readBytesIfReadable(run, u.areaListFile);
    if (!list) continue;
    out += "\r\nUpLink " + addressText(u.address.address) + "\r\n";
    out += *list;
    out += "\r\n";
  }
  return out;
}

}  // namespace quendal
