// The configuration settings of one run: one field per keyword, named after the keyword, and the
// rule and name lists the keywords build (kept in configuration order).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/areas.h"
#include "driver/address.h"
#include "driver/runcore.h"
#include "driver/text.h"

namespace quendal {

// Outbound styles: FileBoxes (also the default), ArcMailAttach, BinkMode.
enum OutboundStyle : uint16_t {
  kStyleFileBoxes = 1,
  kStyleArcMailAttach = 2,
  kStyleBinkley = 4,
};

// Area-lock behaviour: MultiTaskNoLock / NoLock, LockedAsBad / ToBad, BackUp.
enum LockedBehavior : uint16_t {
  kLockedNoLock = 1,
  kLockedToBad = 2,
  kLockedBackUp = 4,
};

// Which message fields a CarbonRule compares.
enum CarbonField : uint16_t {
  kCarbonTo = 1,
  kCarbonFrom = 2,
  kCarbonSubject = 4,
};

// One SysOpName/CarbonCopy/CarbonMove line (and their Exact forms).
struct CarbonRule {
  static constexpr size_t kNameMax = 35, kTargetAreaMax = 59;
  std::string name;            // empty when the rule gives an address mask
  std::string targetArea;      // tag of the area that receives the copy
  std::string notifyTemplate;  // resolved; a copy also sends a notice built from it
  uint16_t fields = kCarbonTo;
  uint16_t move = 0;         // 1: the message is moved instead of copied
  uint16_t exact = 0;        // 1: the whole field must equal name, letter case included
  AddressEntry addressMask;  // components 0xFFFF match any value
};

// One ZoneGate line: the SEEN-BY sent to a link of another zone.
struct ZoneGateRule {
  AddressEntry gate;
  std::vector<NetNode> seenBy;  // sorted by net, then node
  uint16_t count = 0;           // pairs given on the line
};

// DomainGate flags.
enum DomainGateFlag : uint8_t {
  kGateUseAddress = 1,  // H: the gate address becomes the origin AKA
  kGateNewMsgid = 2,    // M
  kGateOrigin = 4,      // O: rewrite the origin line
  kGateSeenBy = 8,      // S: rebuild SEEN-BY and PATH for the gate zone
};

// One DomainGate line. Address components 0xFFFF mean any; zone 0 means no condition.
struct DomainGateRule {
  static constexpr size_t kOriginTextMax = 70, kAreaSpecMax = 40;
  FtnAddress origMask;     // "<mask"
  FtnAddress destMask;     // ">mask"
  FtnAddress gateAddress;  // "=address"; a point 0xFFFF keeps the message's own point
  uint16_t byGroup = 0;    // 1: areaSpec holds group letters
  uint8_t flags = 0;       // DomainGateFlag bits
  std::string originText;  // empty: keep the message's own origin text
  std::string areaSpec;    // group letters or an area-tag mask ("*" for every area)
};

// One NetFile/Inbound/SecureInbound directory.
struct InboundDirEntry {
  std::string path;  // with separator
  uint16_t secure = 0;
};

// One Semaphore file.
struct SemaphoreEntry {
  std::string name;  // as written
};

// One ManagerName or ManagerIgnoreFrom name.
struct NameEntry {
  static constexpr size_t kNameMax = 35;
  std::string name;
};

// One GroupName line.
struct GroupEntry {
  static constexpr size_t kDescriptionMax = 256;
  char letter = 0;
  std::string description;
};

// One ManagerUpLink line.
struct UplinkEntry {
  static constexpr size_t kRobotNameMax = 35, kRobotPasswordMax = 71, kAreaListFileMax = 256;
  std::string robotName;      // the To name of forwarded requests
  std::string areaListFile;   // resolved
  std::string robotPassword;  // the subject of forwarded requests
  AddressEntry address;
};

// The log, BadLog, wait and file-system settings the runtime reads are in RuntimeSettings.
struct Settings : RuntimeSettings {
  // Addresses and SEEN-BY.
  std::vector<AddressEntry> addresses;  // Address: the AKA list; the first is the main address
  std::vector<AddressEntry> AddToSeen;
  std::vector<AddressEntry> TinySeenBys;
  NetNode DelFromSeen;
  std::vector<ZoneGateRule> ZoneGate;
  std::vector<DomainGateRule> DomainGate;
  bool EnableSelfAKAs = false;
  bool PreservePath = false;

  // Directories and files.
  std::string Outbound;                      // no trailing separator, no extension
  std::string WorkOutbound;                  // with separator after loading
  std::string WorkDir;                       // with separator; the program directory when empty
  std::string FileBoxes;                     // with separator
  std::string FlagDirectory;                 // with separator
  std::string EchoPath;                      // with separator
  std::vector<InboundDirEntry> inboundDirs;  // NetFile, Inbound, SecureInbound
  std::string Compress;                      // resolved
  std::string Routing;                       // resolved
  std::string PostingFile;                   // resolved
  std::string CreateList;                    // resolved
  std::string KillTemplate;
  std::string UnTossDir;  // with separator
  bool UnTossKill = false;
  std::vector<SemaphoreEntry> Semaphore;
  std::string NetMailSemaphore;
  std::string EchoMailSemaphore;
  std::string NetMailInbound;   // area tag
  std::string NetMailOutbound;  // area tag
  std::string AreasBBS;         // resolved; no effect
  std::string Swap;             // with separator; no effect

  // Outbound, packing and archives.
  uint16_t outboundStyle = kStyleFileBoxes;  // FileBoxes, ArcMailAttach, BinkMode
  uint16_t BoxStyle = 0;
  std::string boxSuffix;  // BoxStyle 2: the box name suffix, at most 8 characters
  std::string DefaultPacker;
  uint32_t MaxPktSize = 0;
  uint32_t MaxArchiveSize = 0;
  bool AddToArc = false;
  bool QuietArc = false;
  bool AutoSend = false;
  bool BinkGenerateDLO = false;
  bool DoNotCheckBSY = false;
  bool DoNotCheckCSY = false;
  bool SortArcMailBundles = false;
  bool SinglePass = false;
  bool BatchUnArc = false;
  uint16_t BinkSentBehavior = 0;  // 1: Truncate
  uint16_t PackFrequency = 0;     // 1: Packet
  uint16_t ExtensionShift = 0;
  bool RenameBad = false;
  std::string BeforeUnPack, AfterUnPack, AfterUnPackAll, BeforePack, AfterPack;
  uint16_t Swaptype = 0;  // no effect

  // Tossing, export and netmail.
  bool Secure = false;
  bool AutoCreate = false;
  bool AutoCreateFromBad = false;
  bool KillDupes = false;
  bool DupeLookPath = true;
  bool NetMailDupes = false;
  bool KillInTransit = false;
  bool StripAttributes = false;
  bool AddKillSent = false;
  bool StripExtended = false;
  bool StripToFTS = false;
  bool DoNotTossIfDamaged = false;
  bool DoNotCarbonFromPassThru = false;
  bool DoNotSearchInboundPKT = false;
  std::vector<CarbonRule> carbonRules;  // SysOpName, CarbonCopy, CarbonMove and Exact forms
  bool CarbonFromNetMail = false;
  bool CarbonSetLocal = false;
  std::string ForwardString = "@Return* Copied from area @Area by Quendal Tosser *@Return@Return";
  std::string Origin;
  uint16_t SaveControlInfo = 0;  // 1: No, 2: Path
  uint16_t SaveLeftKludges = 0;  // 1: No
  bool PackNetmail = false;
  bool ForceINTL = false;
  uint16_t ExportStyle = 0;  // 1: Safe
  bool ScanPassThrough = false;
  bool PurgePassThrough = false;
  bool FixedOutAddress = false;
  bool TranslateRusHp = false;

  // Base handling, linking and purging.
  uint32_t Buffers = 0;     // bytes of each message text buffer, 2048..64000 after reading
  uint16_t AreaBuffer = 0;  // 1..8 after reading: 2^AreaBuffer index entries per block
  uint16_t LinkType = 0;    // 1 Subj, 2 Flat, 3 TimEd, 4 None
  uint16_t Linklength = 0;
  bool LinkNetMail = false;
  uint16_t linkNetMailCount = 0;  // the number given with LinkNetMail (0 or missing: 1024)
  uint16_t LinkFVerbStep = 0;
  uint16_t PurgeAnalyse = 0;  // 1, 2 (Improved) or 3 (PurgeProcents)
  uint16_t PurgeProcents = 0;
  bool PurgeKillTrash = false;
  bool ExternalLimits = false;
  uint16_t LockedAreaBehavior = 0;  // LockedBehavior

  // Run, log and platform.
  bool SafeWrites = false;
  bool TossStatistic = false;
  bool SendStatistic = false;
  bool SaveTempEchoLog = false;
  bool GroupsIgnoreCase = false;
  uint16_t ScreenOutput = 0;    // no effect
  uint32_t UnPackMinSpace = 0;  // free space (bytes) a bundle must leave after unpacking
  uint32_t TossMinSpace = 0;    // no effect
  bool TestForMustDie = false;  // no effect

  // Echo Manager.
  std::vector<NameEntry> ManagerName;
  std::vector<NameEntry> ManagerIgnoreFrom;
  std::string NetMailManager;  // area tag
  bool ManagerKill = false;
  bool ManagerReplyDirect = false;
  std::string ManagerFromName = "Quendal Tosser";
  std::string ManagerSubj = "Reply from Quendal Tosser Echo Manager";
  std::string ManagerForwardName = "Quendal Tosser";
  uint32_t ManagerSize = 0;        // 0: replies are not split
  std::string ManagerTemplate;     // resolved
  std::string ManagerBadTemplate;  // resolved
  std::string ManagerHelp;         // resolved
  std::string ManagerDesc;
  std::string ManagerHide;  // also set by ManagerUnVisible
  bool ManagerHideRestricted = false;
  uint16_t ManagerString = 0;      // 60..78, 0: no wrapping
  uint16_t ManagerSortEnable = 0;  // 1, 2 Name, 4 Group
  std::vector<GroupEntry> GroupName;
  bool ListAsAvail = false;
  bool ListAsFull = false;
  bool ManagerReScan = false;
  uint16_t ManagerReScanDays = 0;
  bool ManagerSendRules = false;
  std::vector<UplinkEntry> ManagerUpLink;
  bool ManagerKillOrphan = false;
  uint16_t DeletedAreaDays = 0;
  bool DelKilledPassThru = false;
  char ManagerGuardCharacter = '#';

  // Derived at start.
  std::string outboundStaging;  // Outbound + ".sq" + separator
  // Include files in Include order, kept for the Echo Manager, which rewrites every file.
  std::vector<std::string> includedFiles;
  // Reader state: 1 while an included file is read, whose own Include lines are refused.
  unsigned includeLevel = 0;
};

// Whether a netmail to toName goes to an Echo Manager, ours (a ManagerName) or an uplink's: its
// subject is then a password and is never shown.
inline bool isRobotName(const Settings& s, std::string_view toName) {
  const auto named = [&](const std::string& name) { return isEqualNoCase(toName, name); };
  return std::any_of(s.ManagerName.begin(), s.ManagerName.end(),
                     [&](const NameEntry& e) { return named(e.name); }) ||
         std::any_of(s.ManagerUpLink.begin(), s.ManagerUpLink.end(),
                     [&](const UplinkEntry& e) { return named(e.robotName); });
}

}  // namespace quendal
