// Links: Link, LinkManager and LinkAdvanced lines and their records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/address.h"

namespace quendal {

struct RunState;
class LineReader;

// Option-presence bits of LinkEntry::given; the Echo Manager writes back exactly the options
// whose bit is set.
enum LinkGiven : uint32_t {
  kGivenSizeLimit = 0x1,
  kGivenArchiveLimit = 0x2,
  kGivenManagerPassword = 0x4,     // #
  kGivenReadOnlyGroups = 0x8,      // $-
  kGivenGroups = 0x10,             // $
  kGivenPacker = 0x20,             // &
  kGivenAutoSubscribe = 0x40,      // !
  kGivenKillDays = 0x80,           // %
  kGivenSysopName = 0x100,         // ~
  kGivenPacketPassword = 0x200,    // ?
  kGivenAutoCreate = 0x400,        // A
  kGivenOutboundStyle = 0x800,     // B/T/I
  kGivenAddToArc = 0x1000,         // C
  kGivenHold = 0x2000,             // H
  kGivenOptionL = 0x4000,          // L
  kGivenNoKillReport = 0x8000,     // N
  kGivenHideRestricted = 0x10000,  // R
  kGivenBundleNaming = 0x20000,    // S/X
  kGivenUplink = 0x40000,          // U
  kGivenBundleNamingZ = 0x80000,   // Z
  kGivenPasswordSend = 0x100000,   // @ bit 0: put packetPassword into our packets
  kGivenPasswordCheck = 0x200000,  // @ bit 1: check the password of received packets
  kGivenBoxStyle = 0x400000,       // ^
};
inline constexpr uint32_t kPasswordModeMask = kGivenPasswordSend | kGivenPasswordCheck;

// One link; 372 bytes when encoded. Texts hold at most the field size minus one characters.
struct LinkEntry {
  static constexpr size_t kSize = 372;
  static constexpr size_t kPackerMax = 9, kManagerPasswordMax = 71, kGroupsMax = 52,
                          kSysopNameMax = 35, kPacketPasswordMax = 8, kAutoSubscribeMaskMax = 60,
                          kBoxPrefixMax = 8;

  AddressEntry address;        // its 8 domain bytes hold boxPrefix (not NUL-terminated when full)
  int16_t autoCreate = 0;      // +A 1, -A -1
  uint16_t outboundStyle = 0;  // 1 +B, 2 +T, 4 +I; 0: the global style
  int16_t hold = 0;            // +H 1, -H -1
  int16_t bundleNaming = 0;    // +S/-S 1/-1, +X/-X 2/-2, +Z 10
  uint16_t autoSubscribe = 0;  // !
  uint16_t killDays = 0;       // %n
  uint16_t optionL = 0;        // +L 1, -L 0
  int16_t hideRestricted = 0;  // +R 1, -R -1
  int16_t addToArc = 0;        // +C 1, -C -1
  uint16_t noKillReport = 0;   // +N 1, -N 0
  uint16_t uplink = 0;         // +U 1, -U 0
  uint16_t rewritten = 0;      // run time: the line was written back already
  uint16_t managerRight = 0;   // 1 for LinkManager
  uint16_t boxStyle = 0;       // ^n
  int16_t sendRules = 0;       // +D 1, -D -1
  uint32_t maxPacket = 0;      // bytes, 0 = the global MaxPktSize
  uint32_t maxArchive = 0;     // bytes, 0 = the global MaxArchiveSize
  uint32_t given = 0;          // LinkGiven bits
  uint32_t bytesSent = 0;      // run time
  std::string packer;
  std::string managerPassword;
  std::string groups;
  std::string readOnlyGroups;
  std::string sysopName;
  std::string packetPassword;
  std::string autoSubscribeMask;

  std::string boxPrefix() const;
  void setBoxPrefix(std::string_view prefix);  // at most kBoxPrefixMax characters
  // The packet-password mode of the @ option: bit 0 send, bit 1 check.
  unsigned passwordMode() const { return (given & kPasswordModeMask) >> 20; }
};

// Encodes the record as the 372 bytes of its layout; the list link is written as 0.
void encodeLinkEntry(const LinkEntry& link, std::span<uint8_t, LinkEntry::kSize> out);
void decodeLinkEntry(std::span<const uint8_t, LinkEntry::kSize> in, LinkEntry& link);

// Further settings of one link (LinkAdvanced); 495 bytes when encoded.
struct AdvancedLinkEntry {
  static constexpr size_t kSize = 495;
  static constexpr size_t kTemplateAreaMax = 59, kBoxPathMax = 256;
  std::string templateArea;  // #tag
  std::string boxPath;       // $path, with separator
  AddressEntry linkAddress;
  AddressEntry otherAddress;  // =address; stored, not used
};

void encodeAdvancedLinkEntry(const AdvancedLinkEntry& entry,
                             std::span<uint8_t, AdvancedLinkEntry::kSize> out);
void decodeAdvancedLinkEntry(std::span<const uint8_t, AdvancedLinkEntry::kSize> in,
                             AdvancedLinkEntry& entry);

// The links of the configuration, in configuration order.
struct LinkTables {
  std::vector<LinkEntry> links;
  std::vector<AdvancedLinkEntry> advanced;
  bool PasswordIgnoreCase = false;
  // Position in links by address, so a second line for an address finds its link at once.
  std::unordered_map<uint64_t, size_t> byAddress;
};

// Handlers of the keyword table; each reads the rest of the current line from in.
void handleLink(RunState& run, LineReader& in);
void handleLinkManager(RunState& run, LineReader& in);
void handleLinkAdvanced(RunState& run, LineReader& in);
void handlePasswordIgnoreCase(RunState& run, LineReader& in);

// Parses the options of one Link line (the tokens after the address) into link, as a second
// line for the same address would. A bad option never costs the link its line: a text longer
// than its field is cut, a size beyond 32 bits clamped, a packet-password mode outside 0 to 3
// taken as 3, a box style outside 0 to 2 left out, each with a console warning naming the file
// and line (the run driver writes it to the log as well).
void applyLinkOptions(RunState& run, LineReader& in, LinkEntry& link);

// The link whose address equals address in all four parts, or nullptr. The pointer stays
// valid until the next link is added.
LinkEntry* findLink(RunState& run, const FtnAddress& address);
const LinkEntry* findLink(const RunState& run, const FtnAddress& address);
// The LinkAdvanced entry of a link (all four parts), or nullptr.
const AdvancedLinkEntry* findAdvancedLink(const RunState& run, const FtnAddress& address);

// After all configuration files are read: links without a packer get DefaultPacker; with
// PasswordIgnoreCase every packet password is upper-cased.
void finishLinks(RunState& run);

}  // namespace quendal
