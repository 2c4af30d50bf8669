// Areas: area lines, their options and links, the compiled area records and the area index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/address.h"
#include "driver/lowlevel.h"

namespace quendal {

struct RunState;
class LineReader;

// The kind of an area, stored in its records.
enum AreaKind : uint16_t {
  kAreaNetmail = 0,
  kAreaEcho = 1,
  kAreaBad = 2,
  kAreaDupe = 3,
  kAreaLocal = 4,
  kAreaDefault = 66,   // the template of auto-created areas; never written
  kAreaDeleted = 149,  // marked deleted by the Echo Manager
};

// One net/node pair of the -+ option.
struct NetNode {
  uint16_t net = 0, node = 0;
  friend bool operator==(const NetNode&, const NetNode&) = default;
};

// One area; 425 bytes when encoded, followed in the .cfa file by linkCount link records of 28
// bytes. The run-time words of the area slots are written as 0 by the configuration reader.
struct AreaEntry {
  static constexpr size_t kSize = 425;
  // A path fills at most 255 bytes of its 256-byte field, so it stays NUL-terminated.
  static constexpr size_t kTagMax = 59, kPathMax = 255, kDescriptionMax = 256;

  std::string tag;
  std::string path;
  char group = ' ';
  uint16_t kind = kAreaEcho;
  uint16_t keepDays = 0;
  uint16_t maxMessages = 0;
  uint16_t skipMessages = 0;
  uint16_t passThrough = 0;
  uint16_t linkCount = 0;
  uint16_t slotWord = 0;  // offset 329, run time of the area slots
  uint16_t linkMode = 0;
  uint16_t ringDirty = 0;
  uint16_t isOpen = 0;
  uint16_t echologNoted = 0;
  uint16_t killDupes = 0;
  uint16_t killDupesGiven = 0;
  uint16_t optionAt = 0;
  uint32_t ringSize = 0;
  uint32_t indexWindowStart = 0;
  uint32_t attachDirOffset = 0;
  uint32_t attachDirLength = 0;
  int32_t deletedDate = 0;
  AddressEntry ownAddress;
  std::vector<NetNode> extraSeenBy;  // memory only; its chain header is written as 0
  std::vector<AddressEntry> links;   // memory only; in the file they follow the record
};

// Encodes the 425 bytes of the record (chain headers and run-time handles as 0).
void encodeAreaEntry(const AreaEntry& area, std::span<uint8_t, AreaEntry::kSize> out);
// Decodes the record; links and extraSeenBy stay empty (the links follow in the file).
void decodeAreaEntry(std::span<const uint8_t, AreaEntry::kSize> in, AreaEntry& area);

// A link record of an area: an AddressEntry as 28 bytes (list link 0).
void encodeAddressEntry(const AddressEntry& entry, std::span<uint8_t, AddressEntry::kSize> out);
void decodeAddressEntry(std::span<const uint8_t, AddressEntry::kSize> in, AddressEntry& entry);

// One area of the index; 85 bytes when encoded.
struct AreaIndexEntry {
  static constexpr size_t kSize = 85;
  std::string tag;
  uint32_t recordOffset = 0;
  uint32_t descriptionOffset = 0;
  uint32_t tossBytes = 0;
  uint16_t kind = kAreaEcho;
  uint16_t tossCount = 0;
  uint16_t sentCount = 0;
  uint16_t dupeCount = 0;
  uint16_t descriptionLength = 0;
  char group = ' ';
};

void encodeAreaIndexEntry(const AreaIndexEntry& entry,
                          std::span<uint8_t, AreaIndexEntry::kSize> out);
void decodeAreaIndexEntry(std::span<const uint8_t, AreaIndexEntry::kSize> in,
                          AreaIndexEntry& entry);

// One block of the in-memory area index: room for areasPerBlock entries, count in use. Every
// block but the last is full; the last holds the rest and may be empty.
struct AreaIndexBlock {
  std::vector<AreaIndexEntry> records;
  uint16_t count = 0;
};

// One AreaAlias: a link's name of an area and ours.
struct AreaAliasEntry {
  static constexpr size_t kTagMax = 59;
  std::string linkTag;
  std::string ourTag;
  FtnAddress linkAddress;
};

// The in-memory area index, the area defaults and the area aliases.
struct AreaTables {
  // Keyword settings.
  uint32_t Duplicates = 0;
  char ManagerGroup = ' ';   // the group letter of the areas that follow
  std::string AreaFile;      // resolved; empty: the main configuration file
  std::string MakeAreaList;  // resolved path of the area list, empty when none is made
  std::string areaListFormat;
  bool AreaListShowAll = false;
  bool EchoOnlyAreaList = false;
  bool LongAreaPath = false;
  bool FirstGoodName = false;

  // The DefaultArea record and texts (DefaultDays, DefaultMessages... change it too).
  AreaEntry defaultArea = [] {
    AreaEntry area;
    area.kind = kAreaDefault;
    return area;
  }();
  std::string defaultDescription = "Description not available";
  std::string defaultAttachDir;  // -$f of DefaultArea; stored, not used

  uint32_t largestRingSize = 0;  // sizes the dupe ring of the run

  // The area list being written while the configuration is read.
  FileHandle areaListFile;

  // The area index.
  unsigned areasPerBlock = 256;
  uint32_t areaCount = 0;
  std::vector<AreaIndexBlock> blocks;

  // The netmail directories (with separator, as their areas' paths).
  std::string netmailInboundDir;
  std::string netmailOutboundDir;
  std::string managerNetmailDir;

  std::vector<AreaAliasEntry> aliases;  // sorted by linkTag, ignoring case
};

// Appends the area to the compiled files: the description (when not empty) to .cfd, the attach
// directory (when not empty) to .cfp, the record with its links to .cfa (linkCount, attachDir
// position and length are set in area first) and the index entry to .cfi, which is returned.
// The in-memory index is not changed (see appendAreaIndex). A failed write ends the run.
AreaIndexEntry writeAreaRecords(RunState& run, AreaEntry& area, const std::string& description,
                                const std::string& attachDir);

// Handlers of the keyword table; each reads the rest of the current line from in.
// The link marks that may lead a link token of an area line after its "-": X read-only, Y
// passive, Z hidden (which is also read-only and passive), up to three, in either case.
struct LinkMarks {
  bool readOnly = false, passive = false, hidden = false;
  // The position in token after the marks: the address starts there when it is above 1.
  size_t end = 1;
};
LinkMarks readLinkMarks(std::string_view token);

void handleDuplicates(RunState& run, LineReader& in);
void handleNetArea(RunState& run, LineReader& in);
void handleEchoArea(RunState& run, LineReader& in);
void handleBadArea(RunState& run, LineReader& in);
void handleDupeArea(RunState& run, LineReader& in);
void handleLocalArea(RunState& run, LineReader& in);
void handleManagerGroup(RunState& run, LineReader& in);
void handleDefaultDays(RunState& run, LineReader& in);
void handleDefaultMessages(RunState& run, LineReader& in);
void handleDefaultSkip(RunState& run, LineReader& in);
void handleDefaultPassThrough(RunState& run, LineReader& in);
void handleAreaFile(RunState& run, LineReader& in);
void handleDefaultArea(RunState& run, LineReader& in);
void handleMakeAreaList(RunState& run, LineReader& in);
void handleAreaListShowAll(RunState& run, LineReader& in);
void handleEchoOnlyAreaList(RunState& run, LineReader& in);
void handleLongAreaPath(RunState& run, LineReader& in);
void handleDeletedArea(RunState& run, LineReader& in);
void handleAreaAlias(RunState& run, LineReader& in);
void handleFirstGoodName(RunState& run, LineReader& in);

// The area file of auto-created areas: AreaFile, or the main configuration file.
std::string areaFileName(const RunState& run);

// One line of the area list for an area, without its CR LF.
// description is the area's own (empty when it has none).
std::string formatAreaListLine(std::string_view format, const AreaEntry& area,
                               std::string_view description, std::string_view defaultDescription);

// Closes the area list written while the configuration was read (nothing when none is open).
void closeAreaList(RunState& run);

// Loads the .cfi file into the in-memory area index (blocks of 2^AreaBuffer entries) and
// closes the area list. A failed read ends the run.
void loadAreaIndex(RunState& run);
// Appends an area to the in-memory index, opening a further block when the last is full.
void appendAreaIndex(AreaTables& areas, const AreaIndexEntry& entry);
// Index entry number i (0-based) in configuration order.
AreaIndexEntry& areaIndexAt(AreaTables& areas, size_t i);
const AreaIndexEntry& areaIndexAt(const AreaTables& areas, size_t i);

// Reads the AreaEntry at position offset of the .cfa file with its links.
AreaEntry readAreaRecord(RunState& run, uint32_t offset);

// Finds the netmail directories and completes NetMailInbound/NetMailOutbound.
void deriveNetmailDirectories(RunState& run);

// aliasToOurTag: the tag used here for a link's tag (tag itself when no alias applies).
std::string_view aliasToOurTag(const RunState& run, const FtnAddress& link, std::string_view tag);
// aliasToLinkTag: the tag a link uses for our tag (tag itself when no alias applies).
std::string_view aliasToLinkTag(const RunState& run, const FtnAddress& link, std::string_view tag);

}  // namespace quendal
