// The Kill command: bundles a link left uncollected past its kill age are deleted with the flow
// lines and file-attach netmail naming them, and the link's operator gets a report.
#include "export/killold.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "config/links.h"
#include "config/settings.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "export/attach.h"
#include "manager/template.h"
#include "message/chains.h"
#include "netmail/buftomsg.h"
#include "platform/platform.h"

namespace quendal {

namespace {

// The weekday letters of bundle extensions, in the order they are searched.
constexpr std::array<std::string_view, 7> kWeekdays = {"mo", "tu", "we", "th", "fr", "sa", "su"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kReportSubject = "Killed ArcMail report";
constexpr std::string_view kDefaultSysop = "SysOp";
// private, kill/sent, local
constexpr uint16_t kReportAttributes = kAttrPrivate | kAttrKillSent | kAttrLocal;
static_assert(kReportAttributes == 0x0181);
// The first character of a flow line may say what the mailer does with the file after sending.
constexpr std::string_view kFlowPrefixes = "#^~-!@";
// Where the subject field of a *.MSG header starts: after the From and To names.
constexpr long long kSubjectAt = 2 * MsgFileHeader::kNameSize;
static_assert(kSubjectAt == 72);
// Directory entries that are no netmail to change: read-only, hidden, system.
constexpr uint8_t kUntouchableAttributes = 0x07;

std::string hexName(uint32_t value) {
  char text[9] = {};
  toHex8(value, text);
  return std::string(text, 8);
}

// The base names the attach step can have given bundles between one of our addresses and the
// link: the CRC form, the standard form, and the point forms built from either address.
std::vector<std::string> baseNamesFor(const FtnAddress& aka, const FtnAddress& link) {
  std::vector<std::string> names;
  names.push_back(bundleBaseName(aka, link, 10));
  FtnAddress akaNode = aka, linkNode = link;
  akaNode.point = linkNode.point = 0;
  names.push_back(bundleBaseName(akaNode, linkNode, 1));
  const std::array<char, 2> letters =
      aka.point != 0 ? std::array<char, 2>{'b', 'n'} : std::array<char, 2>{'a', 'p'};
  for (const FtnAddress* a : {&aka, &link}) {
    for (char letter : letters) {
      std::string name = hexName(uint32_t{a->node} * 4096 + a->point % 4096);
      name[0] = letter;
      names.push_back(name);
    }
  }
  return names;
}

// Paths compared as the file system of a mailer's outbound does: letter case ignored, and "/"
// and "\" the same separator.
bool samePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool separators = (a[i] == '/' || a[i] == '\\') && (b[i] == '/' || b[i] == '\\');
    if (!separators && foldLower(a[i]) != foldLower(b[i])) return false;
  }
  return true;
}

// The forms a bundle's path is written in by the attach step (its full path) and as found here.
std::vector<std::string> namesOfBundle(const std::string& bundle) {
  std::vector<std::string> forms = {fullPathOf(bundle)};
  if (!samePath(forms[0], bundle)) forms.push_back(bundle);
  return forms;
}

// Whether a flow line (without its line end) names the bundle: the whole line, after the
// mailer's prefix character and blanks around it, is one of the bundle's paths.
bool lineNamesBundle(std::string_view line, const std::vector<std::string>& forms) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  line.remove_prefix(first);
  line.remove_suffix(line.size() - (line.find_last_not_of(" \t") + 1));
  if (!line.empty() && kFlowPrefixes.find(line[0]) != std::string_view::npos) line.remove_prefix(1);
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::string& form) { return samePath(line, form); });
}

bool onlyBlanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return isWhiteSpace(c); });
}

// Leaves out of the link's flow files (any flavour) every line naming the bundle. A flow file is
// written anew under a temporary name, forced to the disk and then put in the old one's place in
// one step, so that the mailer reads either file whole and a run killed meanwhile loses none of
// its other lines; a flow file left without a line is deleted.
void removeFlowLines(RunState& run, const std::string& directory, const std::string& stem,
                     const std::string& bundle) {
  const std::vector<std::string> forms = namesOfBundle(bundle);
  for (const std::string& flow : flowFilesOf(directory, stem)) {
    logf(run, 10, "Try to clean %s from %s", bundle.c_str(), flow.c_str());
    const std::optional<std::string> text = readFlowFile(run, flow);
    if (!text) continue;
    std::string kept;
    bool changed = false;
    for (size_t start = 0; start < text->size();) {
      size_t end = text->find('\n', start);
      end = end == std::string::npos ? text->size() : end + 1;
      const std::string_view line = std::string_view(*text).substr(start, end - start);
      const size_t content = line.find_first_of("\r\n");
      if (lineNamesBundle(line.substr(0, content), forms))
        changed = true;
      else
        kept += line;
      start = end;
    }
    if (!changed) continue;
    if (onlyBlanks(kept)) {
      if (!platform::deleteFile(flow))
        logf(run, 1, "??? Flow file %s cannot be deleted", flow.c_str());
      continue;
    }
    std::string temporary = flow;
    temporary.back() = '_';
    platform::deleteFile(temporary);  // left by a run that was killed here
    FileHandle file = openCreate(run, temporary, platform::Share::kSharedRead);
    if (writeText(run, file, kept) != static_cast<long long>(kept.size())) {
      checkedClose(run, file);
      platform::deleteFile(temporary);
      logf(run, 1, "??? Flow file %s cannot be rewritten", flow.c_str());
      continue;
    }
    // Whatever Kamikadze says: the new file must be whole on the disk before it replaces the
    // old one.
    platform::flushFile(file.get());
    checkedClose(run, file);
    if (!platform::replaceFile(temporary, flow)) {
      platform::deleteFile(temporary);
      logf(run, 1, "??? Flow file %s cannot be replaced", flow.c_str());
    }
  }
}

// Blanks out every whole word of subject that is one of the bundle's paths; true when it did.
bool blankBundleInSubject(std::string& subject, const std::vector<std::string>& forms) {
  bool changed = false;
  size_t start = 0;
  while (start < subject.size()) {
    if (subject[start] == ' ') {
      ++start;
      continue;
    }
    size_t end = subject.find(' ', start);
    if (end == std::string::npos) end = subject.size();
    const std::string_view word = std::string_view(subject).substr(start, end - start);
    if (std::any_of(forms.begin(), forms.end(),
                    [&](const std::string& form) { return samePath(word, form); })) {
      std::fill(subject.begin() + static_cast<std::ptrdiff_t>(start),
                subject.begin() + static_cast<std::ptrdiff_t>(end), ' ');
      changed = true;
    }
    start = end;
  }
  return changed;
}

// The file-attach netmail of the outbound netmail directory that names the bundle: the bundle's
// path in its subject becomes blanks, written back in place; a message that names nothing else
// is deleted.
void removeAttachSubjects(RunState& run, const std::string& bundle) {
  std::string directory = run.areas.netmailOutboundDir;
  if (directory.empty()) return;
  addSeparator(directory);
  std::vector<std::string> messages;
  platform::FindEntry entry;
  for (int r = platform::findFirst(directory + "*.msg", entry); r == 0;
       r = platform::findNext(entry))
    if ((entry.attribute & kUntouchableAttributes) == 0) messages.push_back(directory + entry.name);
  platform::findClose(entry);
  const std::vector<std::string> forms = namesOfBundle(bundle);
  for (const std::string& path : messages) {
    FileHandle file = openWaiting(run, path, [&]() -> platform::Opened {
      const platform::Opened opened =
          platform::openFile(path, platform::Access::kReadWrite, platform::Share::kSharedRead);
      if (opened.handle == 0 && !isRefusedOpen(opened.error)) return {};  // gone meanwhile
      return opened;
    });
    if (!file.isOpen()) continue;
    std::array<uint8_t, MsgFileHeader::kSize> bytes{};
    if (checkedReadAt(run, file, bytes.data(), bytes.size(), 0) != bytes.size()) continue;
    MsgFileHeader header;
    decodeMsgHeader(bytes, header);
    if ((header.attr & kAttrFileAttached) == 0) continue;
    const auto& field = header.subject;
    std::string subject(field.data(), std::find(field.begin(), field.end(), '\0') - field.begin());
    if (!blankBundleInSubject(subject, forms)) continue;
    if (onlyBlanks(subject)) {
      checkedClose(run, file);
      if (!platform::deleteFile(path))
        logf(run, 1, "??? File-attach message %s cannot be deleted", path.c_str());
      continue;
    }
    // The field keeps its length and whatever followed the subject's NUL.
    std::array<char, MsgFileHeader::kSubjectSize> written = field;
    std::copy(subject.begin(), subject.end(), written.begin());
    checkedWriteAt(run, file, written.data(), written.size(), kSubjectAt);
    checkedClose(run, file);
  }
}

// The address the report to a link comes from: a point's boss; otherwise an address of ours in
// the link's net, then one with its node, then one in its zone; else our main address.
FtnAddress reportAddress(const RunState& run, const FtnAddress& link) {
  const std::vector<AddressEntry>& ours = run.settings.addresses;
  auto first = [&](auto fits) -> const FtnAddress* {
    for (const AddressEntry& e : ours)
      if (fits(e.address)) return &e.address;
    return nullptr;
  };
  const FtnAddress* found = nullptr;
  if (link.point != 0)
    found = first([&](const FtnAddress& a) {
      return a.zone == link.zone && a.net == link.net && a.node == link.node && a.point == 0;
    });
  if (found == nullptr)
    found = first([&](const FtnAddress& a) {
      return a.zone == link.zone && a.net == link.net && a.point == 0;
    });
  if (found == nullptr)
    found = first([&](const FtnAddress& a) {
      return a.zone == link.zone && a.net == link.net && a.node == link.node;
    });
  if (found == nullptr)
    found = first([&](const FtnAddress& a) { return a.zone == link.zone && a.point == 0; });
  if (found != nullptr) return *found;
  return ours.empty() ? FtnAddress{} : ours.front().address;
}

// KillTemplate as a path: a relative one lies below the program's directory.
std::string killTemplatePath(const RunState& run) {
  const std::string& name = run.settings.KillTemplate;
  const bool absolute =
      !name.empty() && (platform::isPathSeparator(name[0]) || (name.size() >= 2 && name[1] == ':'));
  return absolute ? name : run.programDir + name;
}

// The report netmail to the link's operator, its text the KillTemplate expanded with the report
// lines as "@text".
void sendKillReport(RunState& run, const LinkEntry& link, const std::string& report) {
  const FtnAddress& dest = link.address.address;
  const FtnAddress orig = reportAddress(run, dest);
  MessageHeader h;
  setOrigin(h, orig);
  setDestination(h, dest);
  h.attr = kReportAttributes;
  h.fromName = run.settings.ManagerFromName;
  h.toName = link.sysopName.empty() ? std::string(kDefaultSysop) : link.sysopName;
  h.subject = kReportSubject;
  const std::string now = currentDateText();
  setDateTime(h, now);
  h.written = h.arrived = stampFromDateText(now);
  if (run.areas.netmailOutboundDir.empty()) {
    logf(run, 1, "??? No netmail area for the Kill report to %u:%u/%u.%u", dest.zone, dest.net,
         dest.node, dest.point);
    return;
  }
  const std::string templatePath = killTemplatePath(run);
  std::optional<std::string> text = expandTemplateWithText(run, {h, ""}, templatePath, report);
  if (!text) {
    logf(run, 1, "??? Template %s cannot be read: no Kill report for %u:%u/%u.%u",
         templatePath.c_str(), dest.zone, dest.net, dest.node, dest.point);
    return;
  }
  writeGeneratedNetmail(run, std::move(h), std::move(*text));
}

// One bundle old enough to go.
struct OldBundle {
  std::string path;
  std::string name;
  uint32_t stamp = 0;
  uint32_t size = 0;
};

std::string reportLine(const OldBundle& b) {
  const DateParts d = partsFromStamp(b.stamp);
  const char* month =
      d.month >= 1 && d.month <= 12 ? kMonths[static_cast<size_t>(d.month - 1)] : "???";
  char text[64];
  std::snprintf(text, sizeof text, " (%u %s %u) - %ld bytes\r\n", static_cast<unsigned>(d.day),
                month, static_cast<unsigned>(d.years + 1980), static_cast<long>(b.size));
  return b.name + text;
}

}  // namespace

bool killInPlace(RunState& run, const std::string& directory, KillPlace kind, const LinkEntry& link,
                 const std::string& baseName, KillPass& pass) {
  const FtnAddress& a = link.address.address;
  logf(run, 12, "Search %s (%u:%u/%u.%u)", (directory + baseName + ".???").c_str(), a.zone, a.net,
       a.node, a.point);
  std::vector<OldBundle> old;
  for (std::string_view day : kWeekdays) {
    platform::FindEntry entry;
    for (int r = platform::findFirst(directory + baseName + "." + std::string(day) + "?", entry);
         r == 0; r = platform::findNext(entry)) {
      // Empty files are bundles the mailer sent and truncated; packing deletes them.
      if (entry.size == 0 || entry.name.size() != baseName.size() + 4) continue;
      const uint32_t stamp = uint32_t{entry.date} | uint32_t{entry.time} << 16;
      if (daysBetweenStamps(stamp, pass.now) < link.killDays) continue;
      old.push_back({directory + entry.name, entry.name, stamp, entry.size});
    }
    platform::findClose(entry);
  }
  if (old.empty()) return false;

  // A mailer at work on the link may be sending these very bundles, and reads its flow files.
  LinkFlags flags;  // ours go when this place is done
  const BinkleyNames names = binkleyNamesFor(run, a);
  if (kind == KillPlace::kBinkley) {
    takeFlags(run, a, names, flags);
    if (flags.busy) {
      logf(run, 3, "Link %u:%u/%u.%u is busy: its old bundles in %s stay for a later Kill", a.zone,
           a.net, a.node, a.point, directory.c_str());
      return false;
    }
  }
  bool killed = false;
  for (const OldBundle& b : old) {
    if (!platform::deleteFile(b.path)) {
      logf(run, 1, "??? Bundle %s cannot be deleted", b.path.c_str());
      continue;
    }
    pass.report += reportLine(b);
    if (kind == KillPlace::kBinkley) removeFlowLines(run, directory, names.stem, b.path);
    if (kind == KillPlace::kStaging) removeAttachSubjects(run, b.path);
    logf(run, 1, "Killed %s for %u:%u/%u.%u", b.path.c_str(), a.zone, a.net, a.node, a.point);
    if (!run.quiet) consolePrint(run, run.logLine + "\r\n");
    killed = true;
  }
  return killed;
}

bool killInPlaces(RunState& run, const LinkEntry& link, const std::string& baseName,
                  KillPass& pass) {
  const Settings& s = run.settings;
  const FtnAddress& a = link.address.address;
  bool killed = false;
  if (const AdvancedLinkEntry* advanced = findAdvancedLink(run, a);
      advanced != nullptr && !advanced->boxPath.empty()) {
    std::string box = advanced->boxPath;
    addSeparator(box);
    killed |= killInPlace(run, box, KillPlace::kFileBox, link, baseName, pass);
  }
  const std::string prefix = (link.given & kGivenBoxStyle) != 0 ? link.boxPrefix() : s.boxSuffix;
  for (uint16_t style : {0, 1, 2})
    for (bool hold : {false, true})
      killed |= killInPlace(run, s.FileBoxes + boxDirectoryName(a, style, hold, prefix),
                            KillPlace::kFileBox, link, baseName, pass);
  killed |= killInPlace(run, binkleyNamesFor(run, a).directory, KillPlace::kBinkley, link, baseName,
                        pass);
  killed |= killInPlace(run, s.outboundStaging, KillPlace::kStaging, link, baseName, pass);
  return killed;
}

void killOldBundles(RunState& run) {
  const uint32_t now = stampFromDateText(currentDateText());
  for (size_t i = 0; i < run.links.links.size(); ++i) {
    const LinkEntry& link = run.links.links[i];
    if (link.killDays == 0) continue;
    KillPass pass;
    pass.now = now;
    std::vector<std::string> searched;
    bool killed = false;
    for (const AddressEntry& aka : run.settings.addresses) {
      for (const std::string& base : baseNamesFor(aka.address, link.address.address)) {
        if (std::any_of(searched.begin(), searched.end(),
                        [&](const std::string& done) { return sameTextNoCase(done, base); }))
          continue;
        searched.push_back(base);
        killed |= killInPlaces(run, link, base, pass);
      }
    }
    if (killed && !run.settings.KillTemplate.empty() && link.noKillReport == 0)
      sendKillReport(run, link, pass.report);
  }
}

}  // namespace quendal
