// The inbound phase of the In command: finds the day-named bundles and the loose packets of the
// inbound directories and the work directory, unpacks the bundles, tosses the packets oldest first,
// sets damaged ones aside and retosses what had to wait in the backup packet.
#include "toss/tossarcs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string_view>
#include <vector>

#include "driver/control.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "driver/unpackdir.h"
#include "message/dupes.h"
#include "message/kludges.h"
#include "message/notecodec.h"
#include "platform/platform.h"
#include "squish/qendsqd.h"
#include "toss/archives.h"
#include "toss/backupnote.h"
#include "toss/headers.h"
#include "toss/tossmsg.h"

namespace quendal {

namespace {

// The day codes of ArcMail bundle extensions, Monday first; the third letter is the sequence.
constexpr std::array<std::string_view, 7> kWeekdayCodes = {"mo", "tu", "we", "th",
                                                           "fr", "sa", "su"};
// DOS attributes that make a found file no plain file: read-only, hidden, system, volume label,
// directory.
constexpr uint8_t kNotPlainAttributes = 0x1F;

// What the passes of one inbound phase remember.
struct InboundState {
  // Bundles whose unpacking failed in this run. They are not unpacked again before the next run: an
  // archiver that extracts some packets and then fails would otherwise hand out the same packets in
  // every pass, and the passes would never end.
  std::set<std::string> failedBundles;
  // Packets that could neither be deleted after tossing nor set aside: tossing them again in a
  // later pass would toss their messages twice.
  std::set<std::string> stuckPackets;
  int bundlesUnpacked = 0;  // in the current pass
};

bool isPlainFile(const platform::FindEntry& entry) {
  return (entry.attribute & kNotPlainAttributes) == 0;
}

std::string_view fileNameOf(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (platform::isPathSeparator(path[i])) start = i + 1;
  return path.substr(start);
}

bool hasExtension(std::string_view name, std::string_view extension) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return extension.empty() ? ext.size() == 3
                           : sameTextNoCase(ext, extension);
}

// The plain files matching pattern whose extension has three characters, in the order found.
std::vector<platform::FindEntry> findBundles(const std::string& pattern) {
  std::vector<platform::FindEntry> found;
  platform::FindEntry entry;
  for (int r = platform::findFirst(pattern, entry); r == 0; r = platform::findNext(entry))
    if (isPlainFile(entry) && hasExtension(entry.name, "")) found.push_back(entry);
  platform::findClose(entry);
  return found;
}

// Runs an operator's command line through the command interpreter.
void runCommandLine(const std::string& line) { platform::runChild(platform::shellCommand(line)); }

void logAndShow(RunState& run, unsigned level) {
  writeLog(run, true, level);
  consolePrint(run, "\r\n" + run.logLine + "\r\n");
}

int tossPackets(RunState& run, const InboundHooks& hooks, InboundState& state);

// Bundle directories. A bundle is unpacked into "<unpack>/<name>.tmp", a directory made for it
// alone; only once its archiver succeeded and what it wrote was sorted out does the directory
// get its name "<name>" (the packets in it are then tossed like loose ones), and only then is
// the bundle deleted. The bundle's path stands meanwhile in the note "<name>.del" beside it;
// once the bundle is gone the note becomes "<name>.src", which names the bundle in the log
// lines of the files deleted with the directory. A killed run leaves either a ".tmp" directory
// while its bundle still exists (wiped at the next start, and the bundle unpacked again) or a
// named directory and, perhaps, the ".del" note whose bundle the next start deletes.
constexpr std::string_view kUnpackingSuffix = ".tmp";
constexpr std::string_view kBundleNoteSuffix = ".del";
constexpr std::string_view kSourceNoteSuffix = ".src";
constexpr std::string_view kNoteTempSuffix = ".de$";
// Bundle directories are private to the program: no other local user reads or plants files.
constexpr unsigned kPrivateDirMask = 077;

std::string unpackRoot(const RunState& run) { return unpackRootOf(workDirectory(run)); }

bool isPacketName(std::string_view name) { return hasExtension(name, "pkt"); }

std::string withoutSeparator(std::string path) {
  if (!path.empty() && platform::isPathSeparator(path.back())) path.pop_back();
  return path;
}

// Deletes path and, when it is a directory, everything below it; links are deleted, never
// followed.
void removeTree(const std::string& path) {
  if (platform::fileStatus(path).kind == platform::FileKind::kDirectory) {
    for (const std::string& name : platform::directoryEntries(path))
      removeTree(path + platform::pathSeparator() + name);
    platform::removeDirectory(path);
  } else {
    platform::deleteFile(path);
  }
}

// The text of a small note; empty when it cannot be read.
std::string readNote(RunState& run, const std::string& path) {
  const std::vector<uint8_t> bytes = readNoteFile(run, path);
  return std::string(bytes.begin(), bytes.end());
}

// Writes a note whole under a temporary name, flushed, and renames it into place.
bool writeNote(RunState& run, const std::string& path, const std::string& text) {
  const std::string temp = path.substr(0, path.size() - kBundleNoteSuffix.size()) +
                           std::string(kNoteTempSuffix);
  {
    FileHandle file = openCreate(run, temp, platform::Share::kSharedRead);
    truncateFile(run, file, 0);
    checkedWrite(run, file, text.data(), text.size());
    flushFile(run, file);
    checkedClose(run, file);
  }
  return platform::replaceFile(temp, path);
}

// What tells a bundle from another of the same name that arrived later: its size and its file
// time ("<size> <DOS date> <DOS time>"); empty when it cannot be read.
std::string bundleIdentity(const std::string& bundle) {
  const platform::FileStatus status = platform::fileStatus(bundle);
  if (status.kind != platform::FileKind::kRegular) return {};
  const platform::Opened opened =
      platform::openFile(bundle, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return {};
  uint16_t date = 0, time = 0;
  const bool dated = platform::getFileTime(opened.handle, date, time);
  platform::closeFile(opened.handle);
  if (!dated) return {};
  return std::to_string(status.size) + " " + std::to_string(date) + " " + std::to_string(time);
}

// The note's first line: the bundle's path.
std::string firstLine(std::string text) {
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// The bundle a note names, when it lies in one of the inbound directories and is still the one
// that was unpacked (same size and time); else empty.
std::string bundleOfNote(RunState& run, const std::string& notePath) {
  const std::string text = readNote(run, notePath);
  const std::string bundle = firstLine(text);
  const size_t second = text.find('\n');
  const std::string identity = bundleIdentity(bundle);
  if (second == std::string::npos || identity.empty() ||
      firstLine(text.substr(second + 1)) != identity)
    return {};
  const std::string dir = directoryOf(bundle);
  for (const InboundDirEntry& inbound : run.settings.inboundDirs) {
    std::string d = inbound.path;
    addSeparator(d);
    if (sameTextNoCase(d, dir) && !hasPathSeparator(bundle.substr(dir.size()))) return bundle;
  }
  return {};
}

// What a killed run left in the unpack directory: half-filled directories are wiped, bundles
// whose packets were already put in place are deleted.
void finishInterruptedUnpacking(RunState& run) {
  const std::string root = unpackRoot(run);
  std::vector<std::string> names = platform::directoryEntries(root);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = root + name;
    if (name.ends_with(kUnpackingSuffix)) {
      logf(run, 2, "Unpacking into %s was cut off: its files go, the bundle is unpacked again",
           path.c_str());
      removeTree(path);
    } else if (name.ends_with(kNoteTempSuffix)) {
      platform::deleteFile(path);
    }
  }
  for (const std::string& name : names) {
    if (!name.ends_with(kBundleNoteSuffix)) continue;
    const std::string path = root + name;
    const std::string stem = name.substr(0, name.size() - kBundleNoteSuffix.size());
    if (platform::fileStatus(root + stem).kind != platform::FileKind::kDirectory) {
      platform::deleteFile(path);  // its directory never got its name: the bundle stays
      continue;
    }
    const std::string bundle = bundleOfNote(run, path);
    if (!bundle.empty() && platform::fileExists(bundle)) {
      logf(run, 2, "Bundle %s was unpacked into %s before: deleted", bundle.c_str(),
           (root + stem).c_str());
      platform::deleteFile(bundle);
    }
    platform::replaceFile(path, root + stem + std::string(kSourceNoteSuffix));
  }
}

// Makes a fresh directory of its own for one bundle ("<name>.tmp") and returns its name, or an
// empty name (logged) when none can be made.
std::string makeBundleDirectory(RunState& run, const std::string& bundle) {
  const std::string root = unpackRoot(run);
  const std::string rootPath = withoutSeparator(root);
  if (platform::fileStatus(rootPath).kind == platform::FileKind::kMissing)
    platform::makeDirectory(rootPath, kPrivateDirMask);
  if (platform::fileStatus(rootPath).kind == platform::FileKind::kDirectory) {
    const unsigned long long now = static_cast<unsigned long long>(platform::unixNow());
    for (unsigned sequence = 0; sequence < 256; ++sequence) {
      char name[kBundleDirNameLength + 1];
      std::snprintf(name, sizeof name, "%08llx%02x", now & 0xFFFFFFFFULL, sequence);
      bool taken = false;
      for (std::string_view suffix :
           {std::string_view(), kUnpackingSuffix, kBundleNoteSuffix, kSourceNoteSuffix})
        taken |= platform::fileStatus(root + name + std::string(suffix)).kind !=
                 platform::FileKind::kMissing;
      if (taken) continue;
      const std::string path = root + name + std::string(kUnpackingSuffix);
      if (platform::makeDirectory(path, kPrivateDirMask) == 0 &&
          platform::fileStatus(path).kind == platform::FileKind::kDirectory &&
          platform::directoryEntries(path).empty())
        return name;
    }
  }
  setLogLine(run, "??? Can't make a directory in %s to unpack %s", root.c_str(), bundle.c_str());
  logAndShow(run, 1);
  return {};
}

// Gives a bundle that is not to be unpacked again a new name beside it (the first letter of its
// extension "b"), keeping any earlier one; returns whether it was renamed.
bool setBundleAside(RunState& run, const std::string& bundle, std::string& target) {
  target = freeName(withExtensionLetter(bundle, 'b'));
  return !target.empty() && renameFile(run, bundle, target) == 0;
}

// Sorts out what the archiver wrote into dir: everything that is no regular file goes at once
// with a log line, regular files stay (those that are no packets may be attached by one of the
// bundle's packets). Returns the bytes of the regular files.
long long sortOutUnpacked(RunState& run, const std::string& dir, const std::string& bundle) {
  long long total = 0;
  for (const std::string& name : platform::directoryEntries(withoutSeparator(dir))) {
    const std::string path = dir + name;
    const platform::FileStatus status = platform::fileStatus(path);
    if (status.kind == platform::FileKind::kRegular) {
      total += status.size;
      continue;
    }
    setLogLine(run, "??? %s of bundle %s is no file: deleted", name.c_str(), bundle.c_str());
    logAndShow(run, 2);
    removeTree(path);
  }
  return total;
}

// Unpacks one bundle into a directory of its own; true when its packets are in place (and the
// bundle deleted).
bool unpackIntoOwnDirectory(RunState& run, InboundState& state, const std::string& bundle) {
  const Settings& s = run.settings;
  const long long minSpace = static_cast<long long>(s.UnPackMinSpace);
  const std::string root = unpackRoot(run);
  if (minSpace > 0) {
    const long long free = platform::freeSpace(workDirectory(run));
    if (free >= 0 && free < minSpace) {
      setLogLine(run, "??? Not enough free space to unpack %s: it waits", bundle.c_str());
      logAndShow(run, 1);
      state.failedBundles.insert(bundle);
      return false;
    }
  }
  const std::string name = makeBundleDirectory(run, bundle);
  if (name.empty()) {
    state.failedBundles.insert(bundle);
    return false;
  }
  const std::string unpacking = root + name + std::string(kUnpackingSuffix);
  const std::string dir = unpacking + platform::pathSeparator();
  ++state.bundlesUnpacked;
  const int code = unpackBundle(run, bundle, dir);
  // A bundle that unpacks too far is refused whether or not its archiver was stopped by the
  // limit: set aside, so that no later run unpacks it again.
  const long long unpacked = sortOutUnpacked(run, dir, bundle);
  const long long free = minSpace > 0 ? platform::freeSpace(workDirectory(run)) : -1;
  if (unpacked >= kUnpackFileLimit || (free >= 0 && free < minSpace)) {
    removeTree(unpacking);
    state.failedBundles.insert(bundle);
    std::string target;
    const bool renamed = setBundleAside(run, bundle, target);
    if (unpacked >= kUnpackFileLimit)
      setLogLine(run, "??? Bundle %s unpacks to %lld bytes or more: refused, %s%s",
                 bundle.c_str(), kUnpackFileLimit, renamed ? "renamed to " : "rename fails",
                 renamed ? target.c_str() : "");
    else
      setLogLine(run, "??? Bundle %s leaves less than %lld bytes free: refused, %s%s",
                 bundle.c_str(), minSpace, renamed ? "renamed to " : "rename fails",
                 renamed ? target.c_str() : "");
    logAndShow(run, 1);
    return false;
  }
  if (code != 0) {
    // Nothing of a bundle that failed is tossed: it stays whole (or set aside), and its
    // packets are tossed once, when it unpacks.
    removeTree(unpacking);
    state.failedBundles.insert(bundle);
    if (code != kArchiverNotRun && s.RenameBad) {
      std::string target;
      reportFailedInput(run, bundle, code, setBundleAside(run, bundle, target));
    }
    return false;
  }
  // Its packets are put in place, then the bundle goes.
  const std::string note = root + name + std::string(kBundleNoteSuffix);
  const std::string identity = bundleIdentity(bundle);
  if (identity.empty() || !writeNote(run, note, bundle + "\n" + identity + "\n") ||
      !platform::moveFile(unpacking, root + name)) {
    removeTree(unpacking);
    platform::deleteFile(note);
    state.failedBundles.insert(bundle);
    setLogLine(run, "??? Can't put the packets of %s in place", bundle.c_str());
    logAndShow(run, 1);
    return false;
  }
  platform::deleteFile(bundle);
  platform::replaceFile(note, root + name + std::string(kSourceNoteSuffix));
  return true;
}

// The named bundle directories, in the order the system lists them.
std::vector<std::string> bundleDirectories(const RunState& run) {
  const std::string root = unpackRoot(run);
  std::vector<std::string> dirs;
  for (const std::string& name : platform::directoryEntries(withoutSeparator(root)))
    if (isBundleDirName(name) &&
        platform::fileStatus(root + name).kind == platform::FileKind::kDirectory)
      dirs.push_back(root + name + platform::pathSeparator());
  return dirs;
}

// Removes the bundle directories that hold no packet any more: the files left in them (no
// packets, or attachments no packet took) are deleted with a log line each.
void removeFinishedBundleDirectories(RunState& run) {
  for (const std::string& dir : bundleDirectories(run)) {
    const std::vector<std::string> names = platform::directoryEntries(withoutSeparator(dir));
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return isPacketName(n); }))
      continue;
    const std::string stem = withoutSeparator(dir);
    std::string bundle = firstLine(readNote(run, stem + std::string(kSourceNoteSuffix)));
    if (bundle.empty()) bundle = stem;
    for (const std::string& name : names) {
      setLogLine(run, "??? %s of bundle %s is no packet: deleted", name.c_str(), bundle.c_str());
      logAndShow(run, 2);
      removeTree(dir + name);
    }
    if (platform::removeDirectory(stem)) {
      platform::deleteFile(stem + std::string(kSourceNoteSuffix));
      platform::deleteFile(stem + std::string(kBundleNoteSuffix));
    }
  }
  // An unpack directory that holds nothing is not left behind.
  platform::removeDirectory(withoutSeparator(unpackRoot(run)));
}

// Unpacks one bundle with the commands around it; returns 1 when its packets were tossed at once
// and something was tossed.
int processBundle(RunState& run, const InboundHooks& hooks, InboundState& state,
                  const std::string& bundle) {
  if (state.failedBundles.contains(bundle)) return 0;
  const Settings& s = run.settings;
  // The bundle's name comes from another system: it reaches the interpreter quoted.
  if (!s.BeforeUnPack.empty())
    runCommandLine(s.BeforeUnPack + "  " + platform::quoteForShell(bundle));
  unpackIntoOwnDirectory(run, state, bundle);
  if (!s.AfterUnPack.empty()) {
    consolePrintf(run, "Execute [%s]\r\n", s.AfterUnPack.c_str());
    runCommandLine(s.AfterUnPack);
  }
  return s.BatchUnArc ? 0 : tossPackets(run, hooks, state);
}

// The bundles of every weekday, with the shifted day codes, in every
// inbound directory.
int unpackBundles(RunState& run, const InboundHooks& hooks, InboundState& state) {
  const Settings& s = run.settings;
  int tossed = 0;
  FileList bundles;
  for (std::string_view code : kWeekdayCodes) {
    for (unsigned shift = 0; shift <= s.ExtensionShift; ++shift) {
      const char second = static_cast<char>(code[1] + shift);
      if (second > 'z') break;
      const std::string mask = std::string("*.") + code[0] + second + "?";
      for (const InboundDirEntry& dir : s.inboundDirs) {
        std::string directory = dir.path;
        addSeparator(directory);
        const uint16_t kind = dir.secure ? kKindSecureInbound : kKindInbound;
        for (const platform::FindEntry& entry : findBundles(directory + mask)) {
          if (s.SortArcMailBundles)
            addToFileList(bundles, directory, entry, kind);
          else
            tossed |= processBundle(run, hooks, state, directory + entry.name);
        }
      }
    }
  }
  if (s.SortArcMailBundles) {
    sortFileList(bundles);
    for (const FileListEntry& entry : bundles)
      tossed |= processBundle(run, hooks, state, entry.name);
  }
  return tossed;
}

// The console and log lines of a packet that is set aside, and the rename to ".bkt".
void setPacketAside(RunState& run, InboundState& state, const std::string& path, int result) {
  if (result == kPacketDamaged)
    setLogLine(run, "??? Inbound packet %s is damaged, look near offset %lx", path.c_str(),
               static_cast<unsigned long>(run.toss.damageOffset));
  else if (result == kPacketWrongPassword)
    setLogLine(run, "??? Inbound packet %s - wrong password", path.c_str());
  else
    setLogLine(run, "??? Inbound packet %s - not for us", path.c_str());
  logAndShow(run, 1);
  // An earlier packet set aside under the same name is kept: the new one takes the next free name.
  // A packet of a bundle is set aside in the work directory, where its directory does not last.
  const std::string workDir = workDirectory(run);
  const std::string from = bundleDirectoryOf(workDir, path).empty()
                               ? path
                               : workDir + std::string(fileNameOf(path));
  const std::string target = freeName(withExtensionLetter(from, 'b'));
  if (!target.empty() && renameFile(run, path, target) == 0) {
    setLogLine(run, "??? Renamed to %s for Your intervence", target.c_str());
    logAndShow(run, 1);
  } else {
    state.stuckPackets.insert(path);
  }
}

bool packsWhileTossing(const RunState& run) {
  return run.tossAndExport && ((run.commandMask & kCmdPack) != 0 || run.settings.AutoSend);
}

// A checkpoint waits for this many finished packets at most.
constexpr size_t kCheckpointPackets = 64;

int tossPackets(RunState& run, const InboundHooks& hooks, InboundState& state) {
  const Settings& s = run.settings;
  FileList packets;
  if (!s.DoNotSearchInboundPKT) {
    for (const InboundDirEntry& dir : s.inboundDirs)
      collectPackets(run, packets, dir.path, dir.secure ? kKindSecureInbound : kKindInbound);
  }
  collectPackets(run, packets, workDirectory(run), kKindWorkDir);
  for (const std::string& dir : bundleDirectories(run))
    collectPackets(run, packets, dir, kKindWorkDir);
  sortFileList(packets);

  int tossed = 0;
  // With checkpoints a tossed packet is deleted by the checkpoint that writes its messages.
  const bool deferring = checkpointsStores(run);
  TossWork& t = run.toss;
  const auto checkpoint = [&] {
    checkpointToss(run);
    for (const std::string& name : t.undeletedPackets) {
      setLogLine(run, "??? Can't delete inbound packet %s", name.c_str());
      logAndShow(run, 1);
      state.stuckPackets.insert(name);
    }
    t.undeletedPackets.clear();
  };
  for (const FileListEntry& entry : packets) {
    if (state.stuckPackets.contains(entry.name) || !hooks.tossPacket) continue;
    const int result = hooks.tossPacket(run, InboundFile{entry.name, entry.flag});
    if (result == kPacketDone && deferring) {
      t.finishedPackets.push_back(ResumePoint{entry.name, t.packetSize, 0});
      if (!isEqualNoCasePrefix(fileNameOf(entry.name), "qdbackup", 8)) tossed = 1;
      if (t.finishedPackets.size() >= kCheckpointPackets) checkpoint();
    } else if (result == kPacketDone) {
      if (platform::deleteFile(entry.name)) {
        if (!isEqualNoCasePrefix(fileNameOf(entry.name), "qdbackup", 8)) tossed = 1;
      } else {
        setLogLine(run, "??? Can't delete inbound packet %s", entry.name.c_str());
        logAndShow(run, 1);
        state.stuckPackets.insert(entry.name);
      }
    } else if (result == kPacketDamaged || result == kPacketWrongPassword ||
               result == kPacketNotForUs) {
      // The messages tossed from a damaged packet are written before it is renamed.
      if (deferring && result == kPacketDamaged) checkpoint();
      setPacketAside(run, state, entry.name, result);
    } else if (result == kPacketCannotOpen) {
      setLogLine(run, "??? Can't open inbound packet %s", entry.name.c_str());
      logAndShow(run, 1);
    }
    if (packsWhileTossing(run) && s.PackFrequency != 0 && hooks.packAndAttach)
      hooks.packAndAttach(run, 1);
  }
  if (deferring && (t.deferredStores || !t.finishedPackets.empty())) checkpoint();
  if (packsWhileTossing(run) && s.PackFrequency == 0 && hooks.packAndAttach)
    hooks.packAndAttach(run, 1);
  removeFinishedBundleDirectories(run);
  return tossed;
}

// One pass of the inbound phase; returns 1 when something other than the backup packet was tossed.
int tossPass(RunState& run, const InboundHooks& hooks, InboundState& state) {
  const Settings& s = run.settings;
  const std::string workDir = workDirectory(run);

  // Last pass's backup packet is tossed in this one. A "qdbackup.pkt" still waiting is
  // never replaced; the collected messages then wait for the next pass or run.
  const std::string collecting = workDir + kBackupCollecting;
  const std::string backup = workDir + kBackupPacket;
  if (platform::fileExists(collecting) && !run.areaSlots.damagedAreaMet &&
      !platform::fileExists(backup))
    promoteBackupPacket(run, collecting, backup);
  if (hooks.collectOutbound) hooks.collectOutbound(run);

  // The spill files start empty.
  if (run.spillFile.isOpen()) truncateFile(run, run.spillFile, 0);
  if (run.tossAndExport && hooks.openBaseSpill) hooks.openBaseSpill(run);

  // The run's own echolog, when no -f file is open.
  if (!run.echologFile.isOpen()) {
    run.echologFile = openCreate(run, workDir + kRunEcholog, platform::Share::kShared);
    truncateFile(run, run.echologFile, 0);
    run.echologState = -1;
  }

  // The bundles, the command after all of them, then the loose packets.
  state.bundlesUnpacked = 0;
  int tossed = unpackBundles(run, hooks, state);
  if (!s.AfterUnPackAll.empty() && state.bundlesUnpacked > 0) runCommandLine(s.AfterUnPackAll);
  tossed |= tossPackets(run, hooks, state);

  // A pass that tossed nothing leaves the bases closed; the outbound is packed when asked.
  if (!tossed && hooks.closeAreas) hooks.closeAreas(run);
  if (((run.commandMask & kCmdPack) != 0 || s.AutoSend) && hooks.packAndAttach)
    hooks.packAndAttach(run, 0);
  if (hooks.closeAllPackets) hooks.closeAllPackets(run);
  if (run.tossAndExport && hooks.closeBaseSpill) hooks.closeBaseSpill(run);
  if (hooks.closeAllPackets) hooks.closeAllPackets(run);
  return tossed;
}

// Closes the area slots after a pass that tossed nothing: the BadArea and the DupeArea without
// saving their rings, then the second and the current area with theirs saved.
void closeAreasAfterPass(RunState& run) {
  closeBase(run, areaSlot(run, SlotId::kBad), false);
  if (!run.settings.KillDupes) closeBase(run, areaSlot(run, SlotId::kDupe), false);
  closeBase(run, areaSlot(run, SlotId::kSecond), true);
  closeBase(run, areaSlot(run, SlotId::kCurrent), true);
  closeParkedAreas(run);
}

}  // namespace

InboundHooks defaultInboundHooks() {
  InboundHooks hooks;
  hooks.tossPacket = [](RunState& run, const InboundFile& file) { return tossPacket(run, file); };
  hooks.closeAreas = closeAreasAfterPass;
  // The outbound packet files (collectOutbound, closeAllPackets) belong to the export subsystem,
  // which adds them (export/exporter.h); packing (packAndAttach) is not built yet. Messages are
  // held in memory whole, so baseMessage needs no spill file (openBaseSpill, closeBaseSpill).
  return hooks;
}

void tossInbound(RunState& run) { tossInbound(run, defaultInboundHooks()); }

void tossInbound(RunState& run, const InboundHooks& hooks) {
  InboundState state;
  finishInterruptedUnpacking(run);
  while (tossPass(run, hooks, state) && !run.settings.SinglePass) {
  }
}

int tossAllPackets(RunState& run, const InboundHooks& hooks) {
  InboundState state;
  return tossPackets(run, hooks, state);
}

void collectPackets(RunState& run, FileList& list, const std::string& directory, uint16_t kind) {
  std::string dir = directory;
  addSeparator(dir);
  const std::string mask = dir + "*.pkt";
  logf(run, 11, "Processing inbound directory %s", mask.c_str());
  platform::FindEntry entry;
  for (int r = platform::findFirst(mask, entry); r == 0; r = platform::findNext(entry)) {
    // The search may also match longer extensions through short names.
    if (!isPlainFile(entry) || !hasExtension(entry.name, "pkt")) continue;
    logf(run, 11, "--- Adding of %s", (dir + entry.name).c_str());
    addToFileList(list, dir, entry, kind);
  }
  platform::findClose(entry);
}

void saveToBackup(RunState& run, bool undoDupe) {
  const std::string path = workDirectory(run) + kBackupCollecting;
  FileHandle file = openCreate(run, path, platform::Share::kSharedRead);
  const long long size = fileLength(run, file);
  const FtnAddress ours =
      run.settings.addresses.empty() ? FtnAddress{} : run.settings.addresses.front().address;

  std::string out;
  // A file too short to hold a header and its terminator is started anew.
  if (size < static_cast<long long>(PacketHeader::kSize + kPacketTerminator.size())) {
    setLogLine(run, "??? Create temporary packet");
    writeLog(run, true, 3);
    if (!run.quiet) consolePrint(run, "\r\n" + run.logLine + "\r\n");
    truncateFile(run, file, 0);
    const std::string_view password(run.toss.receivedPassword.data());
    const PacketHeader header =
        makePacketHeader(run.messages.packetOrigin, ours, password, platform::localNow());
    std::array<uint8_t, PacketHeader::kSize> bytes;
    encodePacketHeader(header, bytes);
    out.assign(bytes.begin(), bytes.end());
    checkedSeek(run, file, 0, platform::Whence::kSet);
  } else {
    // The next message overwrites the terminator.
    checkedSeek(run, file, size - static_cast<long long>(kPacketTerminator.size()),
                platform::Whence::kSet);
  }

  // The message as it came, addressed from the packet's origin to us; its attributes, date, control
  // lines, SEEN-BY and PATH stay as they were.
  const MessageBuffer& m = run.messages.packetMessage;
  MessageHeader h = m.header;
  h.destZone = ours.zone;
  h.destNet = ours.net;
  h.destNode = ours.node;
  h.destPoint = ours.point;
  h.origNet = run.messages.packetOrigin.net;
  h.origNode = run.messages.packetOrigin.node;
  std::string text;
  std::string single;
  for (const KludgeNode line : m.kludges) {
    text += singleControlLine(line.text, single);
    if (line.text.empty() || line.text.back() != '\r') text += '\r';
  }
  std::string_view body(m.text);
  body = body.substr(std::min<size_t>(h.body, body.size()));
  if (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  text += body;
  if (!body.empty() && body.back() != '\r') text += '\r';
  appendPackedMessage(out, h, text);
  out += kPacketTerminator;

  checkedWrite(run, file, out.data(), out.size());
  flushFile(run, file);
  checkedClose(run, file);
  if (undoDupe) undoLastMagic(run);
}

}  // namespace quendal
