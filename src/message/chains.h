// The message model: message header and buffers, the kludge, SEEN-BY/PATH and address chains,
// and the per-run message state shared by the readers and writers of every message format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/address.h"
#include "driver/lowlevel.h"

namespace quendal {

struct RunState;
struct AreaEntry;
struct LinkEntry;

// The header of a message in memory. Its fields up to dateTime are the 34-byte fixed part of a
// packed message in a packet (toss/headers.h reads and writes it); the rest is filled from
// control lines and by the readers.
struct MessageHeader {
  static constexpr size_t kDateSize = 20;

  uint16_t type = 0;  // packed-message type, 2
  uint16_t origNode = 0;
  uint16_t destNode = 0;
  uint16_t origNet = 0;
  uint16_t destNet = 0;
  uint16_t attr = 0;  // FTS-0001 attribute word
  uint16_t cost = 0;
  std::array<char, kDateSize> dateTime{};  // "DD Mon YY  HH:MM:SS" and a NUL
  uint16_t origZone = 0;                   // 0 = absent
  uint16_t origPoint = 0;
  uint16_t destZone = 0;  // 0 = absent
  uint16_t destPoint = 0;
  uint32_t written = 0;  // SquishStamp of dateTime
  uint32_t arrived = 0;  // SquishStamp of the moment the message was read in
  std::string toName;
  std::string fromName;
  std::string subject;
  uint32_t body = 0;  // offset in the instance's text of the first byte after the control lines
};

// Attribute bits of MessageHeader::attr.
enum MessageAttr : uint16_t {
  kAttrPrivate = 0x0001,
  kAttrCrash = 0x0002,
  kAttrReceived = 0x0004,
  kAttrSent = 0x0008,
  kAttrFileAttached = 0x0010,
  kAttrInTransit = 0x0020,
  kAttrOrphan = 0x0040,
  kAttrKillSent = 0x0080,
  kAttrLocal = 0x0100,
  kAttrHold = 0x0200,
  kAttrDirect = 0x0400,
  kAttrFileRequest = 0x0800,
};
// extendedAttr only: "immediate" has no place in the 16-bit word.
inline constexpr uint32_t kAttrImmediate = 0x10000;

// Zeroes every field; the name strings keep their storage for the next message.
void clearHeader(MessageHeader& h);
// The four parts of the origin (origZone ... origPoint) or of the destination.
void setOrigin(MessageHeader& h, const FtnAddress& a);
void setDestination(MessageHeader& h, const FtnAddress& a);

// The date text as a view: up to its NUL, at most 20 characters.
std::string_view dateTimeText(const MessageHeader& h);
// Stores text as the date, cut to 19 characters and NUL-filled.
void setDateTime(MessageHeader& h, std::string_view text);

// One SEEN-BY or PATH entry: only net and node are stored.
struct NetNodeEntry {
  uint16_t net = 0;
  uint16_t node = 0;
  int16_t flag = 0;  // always 0 when appended
  bool sameNetNode(uint16_t n, uint16_t f) const { return net == n && node == f; }
};

// SEEN-BY or PATH entries in order. Appending never fails softly (an exhausted heap ends the run
// like every other allocation); the chain is freed as a whole and keeps its storage.
class NetNodeChain {
 public:
  NetNodeEntry& append(uint16_t net, uint16_t node) {
    return entries_.emplace_back(NetNodeEntry{net, node, 0});
  }
  bool contains(uint16_t net, uint16_t node) const;
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const NetNodeEntry& operator[](size_t i) const { return entries_[i]; }
  NetNodeEntry& operator[](size_t i) { return entries_[i]; }
  const NetNodeEntry& back() const { return entries_.back(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<NetNodeEntry> entries_;
};

// Address lists whose append keeps every 4-D address once.
class AddressChain {
 public:
  // 1 and the entry appended when no element has its 4-D address; otherwise 0, and each of the
  // element's opt1, opt2 and opt3 that is 0 takes the entry's value.
  int appendUnique(const AddressEntry& entry);
  const AddressEntry* find(const FtnAddress& address) const;
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const AddressEntry& operator[](size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<AddressEntry> entries_;
};

// One control line of a message, as the chain hands it out.
struct KludgeNode {
  std::string_view text;     // without its line terminator
  int16_t unrecognised = 0;  // 1: the line matched no entry of the control-line table
};

// The control lines of a message, in order. The texts live in one store that the chain reuses
// from message to message, so appending a line costs no allocation once the store has grown.
class KludgeChain {
 public:
  void append(std::string_view text, int16_t unrecognised = 0);
  // Appends the concatenation of parts as one line.
  void appendJoined(std::initializer_list<std::string_view> parts, int16_t unrecognised = 0);
  // Replaces the text of line i (point stripping shortens a MSGID line, for one).
  void replaceText(size_t i, std::string_view text);
  KludgeNode operator[](size_t i) const {
    const Entry& e = entries_[i];
    return {std::string_view(store_).substr(e.offset, e.length), e.unrecognised};
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    store_.clear();
  }

  class Iterator {
   public:
    Iterator(const KludgeChain* chain, size_t i) : chain_(chain), i_(i) {}
    KludgeNode operator*() const { return (*chain_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }

   private:
    const KludgeChain* chain_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, entries_.size()}; }

 private:
  struct Entry {
    size_t offset = 0;
    size_t length = 0;
    int16_t unrecognised = 0;
  };
  std::string store_;
  std::vector<Entry> entries_;
};

// One message in memory. Texts of any length are held in memory: the text grows with the
// message, so no message is ever spilled to a file.
struct MessageBuffer {
  MessageHeader header;
  // The message as read: control lines, body, SEEN-BY and PATH. header.body, seenByOffset
  // and the lengths below are offsets and lengths in it.
  std::string text;
  int32_t textLength = 0;    // the whole text (control lines, body, SEEN-BY and PATH)
  int32_t bodyLength = 0;    // the text after the control lines, as the reader sets it
  int32_t seenByOffset = 0;  // where the SEEN-BY block begins; textLength when there is none
  // The leading control lines, the AREA line counted as "AREA:" + tag. 32 bits, so that a huge
  // block of control lines cannot wrap it.
  uint32_t controlLength = 0;
  uint32_t controlCount = 0;  // control lines found
  KludgeChain kludges;
  NetNodeChain seenBy;     // packetMessage and baseMessage only
  NetNodeChain path;       // packetMessage and baseMessage only
  AddressChain forwardTo;  // the links the message goes to (packetMessage and baseMessage only)
  uint32_t magic = 0;      // duplicate magic number; 0 = none computed
  // The 20 bytes of the date field as they stood in the packet or the base header, before any
  // repair; the duplicate magic number of a message without MSGID and REPLY is taken over them.
  std::array<char, MessageHeader::kDateSize> receivedDate{};

  int32_t toLength() const { return static_cast<int32_t>(header.toName.size()); }
  int32_t fromLength() const { return static_cast<int32_t>(header.fromName.size()); }
  int32_t subjectLength() const { return static_cast<int32_t>(header.subject.size()); }
};

// One ATTACN record of the current message: the file travels with an echomail message.
struct AttachRecord {
  std::string targetPath;  // where the file lies
  std::string fileName;
  std::string secondWord;
};

// The duplicate ring of the open area (or of a netmail directory), as in its file: count, top
// and one magic number per entry (0 = empty).
struct DupeRing {
  static constexpr uint32_t kMaxEntries = 0xFFFF;  // count and top are 16-bit
  uint16_t count = 0;                              // entries in use
  uint16_t top = 0;                                // 1-based position of the entry written last
  std::vector<uint32_t> entries;                   // the ring size; empty: no ring
  bool ringDirty = false;                          // changed since it was read
  bool lastAdded = false;                          // the last check stored an entry (undoLastMagic)
  bool dirtyBeforeAdd = false;                     // ringDirty as it was before that entry
  bool wrongFileSize = false;  // the file is not count, top and one entry per place yet
  FileHandle file;  // the open ring file, when the ring came from one
  std::string fileName;
};

// What the last duplicate check found out about the message.
enum class DupeState : int {
  kNew = 0,
  kCrcMatch = 1,  // its magic number is in the area's ring
  kPathLoop = 2,  // its PATH passed us already
};

// Services of other subsystems that the message model calls. Each stays empty until its
// subsystem provides it; an empty hook is skipped.
struct MessageHooks {
  // Selects and opens the area of this tag in the current-area slot, creating none; the result
  // as the area selection's (0 open, -1 unknown, -2 deleted, >0 locked).
  std::function<int(RunState& run, std::string_view tag)> selectArea;
  // The tag of the area now open in the current-area slot (valid until the next selection).
  std::function<std::string_view(RunState& run)> currentAreaTag;
  // The attach directory of that area, with a separator at its end; empty when it has none.
  std::function<std::string_view(RunState& run)> currentAttachDir;
  // Runs the carbon-copy rules on the netmail in netmailMessage as if it were tossed into the
  // netmail area of this tag; true when a move rule took the message.
  std::function<bool(RunState& run, std::string_view tag)> carbonNetmail;
  // Stores packetMessage, found to be a netmail duplicate, in the DupeArea.
  std::function<void(RunState& run)> netmailToDupeArea;
};

// The three message instances of MessageWork, named by where their messages come from. The
// scanner, the SEEN-BY code and the duplicate check are told which one to work on; the scanner
// also takes from it the form of the text it reads.
enum class MessageInstance {
  kPacket,   // packetMessage: a packed message read from a packet
  kBase,     // baseMessage: a message read back from a Squish base
  kNetmail,  // netmailMessage: a *.MSG netmail message, read or about to be written
};

// The three message instances and the state the control-line scanner shares between them.
struct MessageWork {
  // The next *.MSG number of each netmail directory written to in this run: the directory is
  // scanned once, not once per message.
  std::map<std::string, uint64_t> nextMsgNumbers;
  // A *.MSG file for another system was written in this run (it waits in the outbound netmail
  // directory to be packed).
  bool outboundNetmailWritten = false;

  MessageBuffer packetMessage;   // MessageInstance::kPacket: filled from packets
  MessageBuffer baseMessage;     // MessageInstance::kBase: filled from Squish bases
  MessageBuffer netmailMessage;  // MessageInstance::kNetmail: filled from *.MSG files

  // Shared by the three instances: they describe the message scanned last.
  std::string areaTag;                // the echo tag of the AREA line, at most 59 characters
  int16_t areaLineLength = 0;         // 5 + the length of areaTag; 0 without an AREA line
  int16_t areaLineRawLength = 0;      // "AREA:" to the end of the tag as it stood, at most 64
  std::array<char, 9> msgidSerial{};  // last word of the MSGID line, NUL-filled
  std::array<char, 9> replySerial{};  // last word of the REPLY line, NUL-filled
  uint32_t unknownKludgeCount = 0;    // control lines not in the control-line table
  uint32_t unknownKludgeBytes = 0;    // their total length
  uint32_t extendedAttr = 0;      // the attribute word widened; kAttrImmediate has no 16-bit bit
  bool noMsgidZone = false;       // the MSGID line carried no zone
  uint32_t lineFeedsSkipped = 0;  // LF characters the scanner stepped over (texts with CR ends)
  // Offset in the scanned text of the first byte after the control lines, as they stood.
  uint32_t controlEnd = 0;
  std::string toNameCopy;    // cut to 35 characters
  std::string fromNameCopy;  // cut to 35 characters
  std::string subjectCopy;   // cut to 71 characters
  FtnAddress replyAddress;   // the address of the last REPLY line
  std::vector<AttachRecord> attachList;

  // The run's netmail flag: the packed message scanned last is netmail.
  bool netmail = false;
  // The originating address of the packet being read (4-D); area aliases and the sender test
  // of the SEEN-BY merge compare with it.
  FtnAddress packetOrigin;

  // The SEEN-BY merge ran for the packed message scanned last (its area was open while it was
  // read); otherwise the tosser merges once the area is open.
  bool seenByMerged = false;

  // Duplicate detection: the ring of the area now open, and the result of the last check.
  DupeRing dupeRing;
  DupeState dupeState = DupeState::kNew;

  MessageHooks hooks;

  MessageBuffer& instance(MessageInstance which) {
    return which == MessageInstance::kPacket ? packetMessage
           : which == MessageInstance::kBase ? baseMessage
                                             : netmailMessage;
  }
  const MessageBuffer& instance(MessageInstance which) const {
    return which == MessageInstance::kPacket ? packetMessage
           : which == MessageInstance::kBase ? baseMessage
                                             : netmailMessage;
  }
};

// Copies the three names of the message into the shared copies, cut to 35, 35 and 71.
void copyNames(MessageWork& work, const MessageHeader& h);

// Frees the chains of an instance: the kludges of every instance, and seenBy, path and forwardTo
// of packetMessage and baseMessage (a *.MSG message has none of its own). The storage is kept
// for the next message.
void freeMessage(MessageWork& work, MessageInstance which);

}  // namespace quendal
