// The packet reader: checks whom an inbound packet is from and for and its password, and
// reads every packed message into packetMessage for the tosser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "driver/address.h"
#include "driver/lowlevel.h"
#include "export/outbound.h"

namespace quendal {

struct RunState;
struct AreaEntry;
struct AreaSlot;
class FileHandle;

// One inbound packet: its path and the kind of inbound directory it came from (0 an Inbound
// directory, 1 a secure inbound directory, 2 the work directory).
struct InboundFile {
  std::string path;
  uint16_t secure = 0;
};

// Results of tossPacket.
inline constexpr int kPacketDone = 0;
inline constexpr int kPacketDamaged = 1;
inline constexpr int kPacketWrongPassword = 2;
inline constexpr int kPacketNotForUs = 3;
inline constexpr int kPacketCannotOpen = -1;

// Services of other subsystems the packet reader calls. An empty hook is skipped.
struct TossHooks {
  // Handles the message now in packetMessage and releases its chains.
  std::function<void(RunState& run)> tossMessage;
  // The area open in the current-area slot, or nullptr; the SEEN-BY merge of the reader uses it
  // when its tag is the message's.
  std::function<const AreaEntry*(RunState& run)> currentArea;
  // Closes the current area (after a packet whose last message was echomail).
  std::function<void(RunState& run)> closeCurrentArea;
  // After every packet that was read: what its messages changed is saved.
  std::function<void(RunState& run)> packetDone;

  // Forwarding while In and Out run together (the export subsystem fills these in):
  // the pending local messages of an area just selected for tossing are exported, once per run;
  std::function<void(RunState& run, AreaSlot& slot)> exportPending;
  // the packets the message in packetMessage will be forwarded to, with their lengths now
  // (records are made for links that have none yet);
  std::function<std::vector<PacketMark>(RunState& run, const AreaEntry& area)> planForward;
  // the message is written to the packets of the links in its forwardTo list;
  std::function<void(RunState& run, const AreaEntry& area)> forwardToLinks;
  // packets are cut back to the marks of a message whose handling a killed run left unfinished.
  std::function<void(RunState& run, const std::vector<PacketMark>& marks)> cutBackPackets;
  // Netmail in transit (In and Out together, PackNetmail): the packet netmail for target will be
  // written to, with its length now (a record is made when there is none);
  std::function<PacketMark(RunState& run, const FtnAddress& target)> planNetmail;
  // netmailMessage is packed for target;
  std::function<void(RunState& run, const FtnAddress& target)> packNetmail;
  // the netmail areas not yet exported in this run are exported.
  std::function<void(RunState& run)> exportNetmailAreas;
};

// Where the tossing of an inbound packet goes on after a killed run: the packed message at
// offset of the packet at path, when that file still has size bytes.
struct ResumePoint {
  std::string path;
  long long size = 0;
  long long offset = 0;
};

// The packet being read. packetOrigin lives in run.messages, where the control-line scanner
// and the SEEN-BY code read it.
struct TossWork {
  TossHooks hooks;
  FtnAddress packetDest;                   // the packet's destination (4-D)
  std::array<char, 9> receivedPassword{};  // 8 bytes and a NUL; upper case with
                                           // PasswordIgnoreCase
  int variant = 0;                         // PacketVariant of the header
  long long nextMessageOffset = 0;         // file offset of the next packed message
  long long damageOffset = 0;              // the offset reported for a damaged packet
  bool backupPacket = false;               // the packet is "qdbackup.pkt"
  bool mayAutoCreate = false;              // messages of this packet may create areas
  // The destination of the message read last (its zones completed), for the netmail decision.
  FtnAddress messageDest;
  // The read buffer of the packet reader; it keeps its storage from packet to packet.
  std::string readBuffer;
  // The tosser's store note (see completeInterruptedStore), open while tossing.
  FileHandle storeNote;
  // The inbound packet being read, its size, and the file offset of the packed message being
  // tossed: the progress the store note records.
  std::string packetPath;
  long long packetSize = 0;
  long long messageOffset = 0;
  // Set from the store note a killed run left: that packet goes on from there.
  std::optional<ResumePoint> resume;
  // Checkpoints (when stores are deferred): where a rerun goes on in the packet being read (the
  // start of the message being tossed, or the next one once it is done), the packets read to
  // their end and not yet deleted (path and size), those a checkpoint could not delete, whether
  // a store was deferred since the last checkpoint, and the number of checkpoints made.
  long long doneOffset = 0;
  std::vector<ResumePoint> finishedPackets;
  std::vector<std::string> undeletedPackets;
  bool deferredStores = false;
  uint32_t deferredCount = 0;
  uint64_t checkpoints = 0;
  bool inCheckpoint = false;
};

// The size of the pieces the packet is read in: the Buffers setting, 2048 to 64000 (16384
// when it was never set).
size_t packetPieceSize(const RunState& run);

// The bytes of a packet as the reader sees them: read from a source in pieces of the buffer
// size, kept from the current message on. Indexes are positions in data() and stay valid until
// the next chunkAt.
class PacketBuffer {
 public:
  // Fills out with up to length bytes and returns how many; 0 at the end of the packet.
  using Source = std::function<size_t(char* out, size_t length)>;

  // startOffset is the file offset of the first byte the source delivers.
  PacketBuffer(std::string& storage, size_t pieceSize, Source source, long long startOffset = 0);

  // The chunk at the file offset: up to one piece of bytes, fewer only at the end of the
  // packet. offset must not lie before the chunk asked for last.
  std::string_view chunkAt(long long offset);
  // The index in data() of a file offset within the buffered bytes.
  size_t indexOf(long long offset) const { return static_cast<size_t>(offset - base_); }
  // The file offset of an index.
  long long offsetOf(size_t index) const { return base_ + static_cast<long long>(index); }
  // Reads pieces until at least index + 1 bytes are buffered or the packet ends; false when
  // the byte at index does not exist.
  bool have(size_t index);
  // Reads past the bytes before the file offset, which the reader then starts from; false when
  // the packet ends before it.
  bool skipTo(long long offset);
  // Index of the first NUL at or after from and before the index before, reading further
  // pieces as needed but none that starts at or past before; npos when the packet ends first or
  // no NUL lies before before.
  size_t findNul(size_t from, size_t before = std::string_view::npos);
  // Reads on from index from to the first NUL without keeping what it passes; returns the file
  // offset of the byte after that NUL, or the offset of the end of the packet when it has none.
  long long skipPastNul(size_t from);
  // Whether the source has ended (every byte of the packet has been read).
  bool ended() const { return ended_; }
  std::string_view data() const { return storage_; }
  size_t pieceSize() const { return pieceSize_; }

 private:
  bool readPiece();

  std::string& storage_;
  size_t pieceSize_;
  Source source_;
  long long base_;  // file offset of storage_[0]
  bool ended_ = false;
};

// Reads the 58-byte packet header from the file and takes from it packetOrigin, packetDest,
// receivedPassword and the variant. Returns -1 when fewer than 58 bytes could be read, else the
// variant (0 = 2.0, 1 = 2.2, 2 = 2+). A failed read ends the run.
int readPacketHeader(RunState& run, const FileHandle& file);
// The same from the bytes of a header; -1 when there are fewer than 58.
int readPacketHeader(RunState& run, std::span<const uint8_t> bytes);

// The largest packed message read (its 34 fixed bytes, names, subject and text with their NULs):
// a larger one is skipped, never held in memory whole nor stored cut.
inline constexpr size_t kPackedMessageMax = size_t{16} << 20;

// What readPackedMessage found.
enum class PackedRead {
  kWhole,     // every field ended with its NUL: the message is in packetMessage
  kCut,       // the packet ends inside the message: nothing of it is kept
  kTooLarge,  // the message is longer than kPackedMessageMax: skipped, nothing of it is kept
};

// Reads the packed message at index at of in (where its type word 02 00 stands) into
// packetMessage: header, names, text, control lines, lengths, SEEN-BY and PATH, and sets
// nextMessageOffset past the message's NUL (or to the end of the packet when the text has
// none). A message cut by the end of the packet, or longer than kPackedMessageMax, is not
// taken (packetMessage holds no part of it); the longer one is read past without being kept.
//
// What packetMessage holds afterwards: text is the message text as it stood, without its NUL;
// header.body is the index in text of the first byte after the control lines and bodyLength
// the number of bytes from there to the end. controlLength, textLength and seenByOffset count
// the text as it is written out again: the AREA line as "AREA:" + tag, without the LF
// characters the control-line scanner stepped over. So textLength = controlLength +
// bodyLength, and text.substr(header.body, seenByOffset - controlLength) is the body before
// its SEEN-BY lines (seenByOffset = textLength when there are none).
PackedRead readPackedMessage(RunState& run, PacketBuffer& in, size_t at);

// Tosses one inbound packet: 0 done, 1 damaged (bytes were skipped between messages, the packet
// ends inside a message or before the end of its header, or a message was too large),
// 2 wrong password, 3 not for us (under Secure), -1 when the file cannot be opened. Every
// message read is handed to hooks.tossMessage. Read errors end the run.
int tossPacket(RunState& run, const InboundFile& file);
// The same for a packet held in memory (file names the packet in the messages).
int tossPacketBytes(RunState& run, const InboundFile& file, std::string_view bytes);

}  // namespace quendal
