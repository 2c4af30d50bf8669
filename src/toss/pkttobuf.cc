// The packet reader: checks whom an inbound packet is from and for and its password, and
// reads every packed message into packetMessage for the tosser.
#include "toss/pkttobuf.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "config/areas.h"
#include "config/links.h"
#include "config/settings.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "message/kludges.h"
#include "message/seenby.h"
#include "toss/backupnote.h"
#include "toss/headers.h"

namespace quendal {

namespace {

constexpr size_t kPieceDefault = 16384;  // "Small", for a run whose configuration set none
constexpr size_t kPieceMin = 2048, kPieceMax = 64000;
// The largest read of a packet file.
constexpr long long kReadBlock = 1 << 20;
constexpr size_t kDateAt = 14;  // the date text in a packed message
constexpr size_t kRepairedYearAt = 7;
// A date text longer than this is no date any reader understands; only its start is looked at.
constexpr size_t kDateTextMax = 64;
constexpr std::string_view kTypeWord{"\x02\x00", 2};

// Attribute filtering.
constexpr uint16_t kFtsAttributes = 0x7413;
constexpr uint16_t kCrashHold = kAttrCrash | kAttrHold;
constexpr uint16_t kExtendedAttributes = kAttrLocal | kAttrHold | kAttrDirect;

// The label of the kind of inbound directory a packet came from.
const char* inboundLabel(uint16_t kind) {
  switch (kind) {
    case 1:
      return "Secure ";
    case 2:
      return "WorkDir";
    default:
      return "Inbound";
  }
}

uint32_t stampNow() { return stampFromDateText(currentDateText()); }

uint16_t filterAttributes(const Settings& s, uint16_t attr) {
  attr &= static_cast<uint16_t>(~kAttrLocal);
  if (s.StripToFTS) attr &= kFtsAttributes;
  if (s.StripAttributes) attr &= static_cast<uint16_t>(~kCrashHold);
  if (s.StripExtended) attr &= static_cast<uint16_t>(~kExtendedAttributes);
  if (s.AddKillSent) attr |= kAttrKillSent;
  return attr;
}

// Repairs the date of a packed message whose date text, as received, is received (n bytes up
// to its NUL); sets written.
void repairDate(MessageHeader& h, std::string_view received) {
  auto& d = h.dateTime;
  if (received.size() == d.size()) {
    // A year written with three digits ("100" for 2000): the first of them goes.
    std::copy(d.begin() + kRepairedYearAt + 1, d.end(), d.begin() + kRepairedYearAt);
    d.back() = '\0';
  }
  const bool valid = std::find(d.begin(), d.end() - 1, '\0') == d.end() - 1 && d.back() != ' ';
  d.back() = '\0';  // the date is always 19 characters and a NUL from here on
  if (valid) {
    h.written = stampFromDateText(dateTimeText(h));
    return;
  }
  h.written = stampNow();
  std::string normal;
  if (!normaliseDateText(received.substr(0, kDateTextMax), normal)) normal = currentDateText();
  setDateTime(h, normal);
}

bool isOurDestination(const RunState& run, const FtnAddress& dest, int variant) {
  const auto& ours = run.settings.addresses;
  return std::any_of(ours.begin(), ours.end(), [&](const AddressEntry& e) {
    const FtnAddress& a = e.address;
    if (variant == kPacketType20)
      return a.zone == dest.zone && a.net == dest.net && a.node == dest.node;
    return a == dest;
  });
}

// The received password against the link's: same length, same characters; with
// PasswordIgnoreCase both in upper case.
bool passwordMatches(const RunState& run, const LinkEntry& link) {
  std::string_view received(run.toss.receivedPassword.data());
  std::string expected = link.packetPassword;
  if (run.links.PasswordIgnoreCase)
    std::transform(expected.begin(), expected.end(), expected.begin(), foldUpper);
  return received == expected;
}

// Only a link may create areas: a system without a Link line never does, whatever AutoCreate
// says; its messages for unknown areas go to the BadArea.
bool mayAutoCreate(const RunState& run, const LinkEntry* link) {
  if (link == nullptr) return false;
  if (run.settings.AutoCreate) return link->autoCreate != -1;
  return link->autoCreate == 1;
}

// The SEEN-BY and PATH merge of an echomail message, against the area the control-line scanner
// selected when that area is really the message's and has more than one link.
void mergeWithArea(RunState& run, std::string_view seenByText) {
  MessageWork& w = run.messages;
  if (!run.tossAndExport && !run.settings.DupeLookPath) return;
  if (!run.toss.hooks.currentArea) return;
  const AreaEntry* area = run.toss.hooks.currentArea(run);
  if (area == nullptr || area->links.size() <= 1 || !isEqualNoCase(area->tag, w.areaTag)) return;
  mergeSeenBy(run, seenByText, MessageInstance::kPacket, seenByArea(*area));
}

// The loop over the packed messages from offset 58; returns 0, or 1 when bytes were skipped.
int readMessages(RunState& run, PacketBuffer& in) {
  TossWork& t = run.toss;
  bool damaged = false;
  bool lastEcho = false;
  t.nextMessageOffset = PacketHeader::kSize;
  // A packet a killed run was tossing goes on with the message it had not finished.
  if (t.resume && t.resume->path == t.packetPath) {
    if (t.resume->size == t.packetSize && t.resume->offset > t.nextMessageOffset) {
      logf(run, 3, "Tossing of %s goes on at offset %lld after an interrupted run",
           t.packetPath.c_str(), t.resume->offset);
      if (in.skipTo(t.resume->offset)) t.nextMessageOffset = t.resume->offset;
    }
    t.resume.reset();
  }
  t.doneOffset = t.nextMessageOffset;
  const auto damagedAt = [&](long long offset) {
    // The first damage is where the operator should look; later skips of the same garbage
    // (or of more) keep it.
    if (!damaged) t.damageOffset = offset;
    damaged = true;
  };
  const auto cutAt = [&](long long offset) {
    logf(run, 1, "??? Inbound packet %s ends inside the message at offset %llx",
         t.packetPath.c_str(), static_cast<unsigned long long>(offset));
    damagedAt(offset);
  };
  for (;;) {
    const std::string_view chunk = in.chunkAt(t.nextMessageOffset);
    if (chunk.size() < kPackedFixedSize) {
      // The end of the packet: its terminator, or nothing after a whole message. A type word
      // there starts a message the packet cuts.
      if (!chunk.empty() && kTypeWord.starts_with(chunk.substr(0, kTypeWord.size())))
        cutAt(t.nextMessageOffset);
      break;
    }
    const size_t p = chunk.find(kTypeWord);
    if (p != 0) {
      damagedAt(t.nextMessageOffset);
      if (run.settings.DoNotTossIfDamaged) break;
    }
    const bool lastChunk = chunk.size() < in.pieceSize();
    if (p == std::string_view::npos) {
      // Garbage through the whole chunk: go on with its last byte, which may start a type word.
      t.nextMessageOffset += static_cast<long long>(chunk.size() - 1);
      continue;
    }
    if (p + kPackedFixedSize >= chunk.size()) {
      if (lastChunk) {
        // A message whose fixed part the packet cuts.
        cutAt(t.nextMessageOffset + static_cast<long long>(p));
        break;
      }
      // The message starts near the end of a full chunk: read again from it.
      t.nextMessageOffset += static_cast<long long>(p);
      continue;
    }
    t.messageOffset = t.nextMessageOffset + static_cast<long long>(p);
    const PackedRead read = readPackedMessage(run, in, in.indexOf(t.nextMessageOffset) + p);
    if (read == PackedRead::kCut) {
      cutAt(t.messageOffset);
      break;
    }
    if (read == PackedRead::kTooLarge) {
      logf(run, 1,
           "??? Message at offset %llx of inbound packet %s has %lld bytes, more than the %u a "
           "message may have: skipped",
           static_cast<unsigned long long>(t.messageOffset), t.packetPath.c_str(),
           t.nextMessageOffset - t.messageOffset, static_cast<unsigned>(kPackedMessageMax));
      damagedAt(t.messageOffset);
      continue;
    }
    lastEcho = !run.messages.netmail;
    if (t.hooks.tossMessage) {
      t.hooks.tossMessage(run);
    } else {
      freeMessage(run.messages, MessageInstance::kPacket);
    }
  }
  if (lastEcho) {
    if (t.hooks.closeCurrentArea) t.hooks.closeCurrentArea(run);
    run.messages.areaTag.clear();
  }
  if (t.hooks.packetDone) t.hooks.packetDone(run);
  return damaged ? kPacketDamaged : kPacketDone;
}

// tossPacket from the header on, the packet's bytes coming from source.
int tossFrom(RunState& run, const InboundFile& file, long long size, PacketBuffer::Source source) {
  TossWork& t = run.toss;
  t.damageOffset = 0;
  t.backupPacket = false;
  t.mayAutoCreate = false;
  t.packetPath = file.path;
  t.packetSize = size;
  PacketBuffer in(t.readBuffer, packetPieceSize(run), std::move(source));
  const std::string_view head = in.chunkAt(0);
  const int variant =
      readPacketHeader(run, std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (variant < 0) {
    logf(run, 1, "??? Inbound packet %s has %lld bytes, fewer than its %u-byte header",
         file.path.c_str(), size, static_cast<unsigned>(PacketHeader::kSize));
    return kPacketDamaged;
  }

  if (!isOurDestination(run, t.packetDest, variant) && run.settings.Secure) return kPacketNotForUs;
  // Only the program's own record makes a packet the backup packet, never the name it has.
  t.backupPacket = isOwnBackupPacket(run, file.path);

  const FtnAddress& o = run.messages.packetOrigin;
  const FtnAddress& d = t.packetDest;
  consolePrintf(run, "\r\n[%s] %s (%ld bytes) - %u:%u/%u.%u\r\n", inboundLabel(file.secure),
                file.path.c_str(), static_cast<long>(size), o.zone, o.net, o.node, o.point);
  logf(run, 3, "[%s] %s (%ld bytes) from %u:%u/%u.%u to %u:%u/%u.%u", inboundLabel(file.secure),
       file.path.c_str(), static_cast<long>(size), o.zone, o.net, o.node, o.point, d.zone, d.net,
       d.node, d.point);

  const LinkEntry* link = findLink(std::as_const(run), o);
  if (link != nullptr && !link->packetPassword.empty() && (link->given & kGivenPasswordCheck) &&
      !passwordMatches(run, *link))
    return kPacketWrongPassword;
  t.mayAutoCreate = mayAutoCreate(run, link);

  return readMessages(run, in);
}

}  // namespace

size_t packetPieceSize(const RunState& run) {
  const uint32_t configured = run.settings.Buffers;
  if (configured == 0) return kPieceDefault;
  return std::clamp<size_t>(configured, kPieceMin, kPieceMax);
}

PacketBuffer::PacketBuffer(std::string& storage, size_t pieceSize, Source source,
                           long long startOffset)
    : storage_(storage),
      pieceSize_(std::max<size_t>(pieceSize, 1)),
      source_(std::move(source)),
      base_(startOffset) {
  storage_.clear();
}

bool PacketBuffer::readPiece() {
  if (ended_) return false;
  const size_t old = storage_.size();
  storage_.resize(old + pieceSize_);
  const size_t n = std::min(source_(storage_.data() + old, pieceSize_), pieceSize_);
  storage_.resize(old + n);
  if (n == 0) ended_ = true;
  return n > 0;
}

std::string_view PacketBuffer::chunkAt(long long offset) {
  if (offset < base_ || offset > offsetOf(storage_.size())) {
    // Not a position the reader moves to; nothing is buffered there.
    return {};
  }
  size_t at = indexOf(offset);
  // Drop what lies before the chunk once it is a piece long, so that each byte is moved at
  // most a few times whatever the number of messages.
  if (at >= pieceSize_) {
    storage_.erase(0, at);
    base_ = offset;
    at = 0;
  }
  while (storage_.size() - at < pieceSize_ && readPiece()) {
  }
  return std::string_view(storage_).substr(at, pieceSize_);
}

bool PacketBuffer::skipTo(long long offset) {
  while (offsetOf(storage_.size()) < offset) {
    base_ = offsetOf(storage_.size());
    storage_.clear();
    if (!readPiece()) return false;
  }
  if (offset > base_) {
    storage_.erase(0, indexOf(offset));
    base_ = offset;
  }
  return true;
}

bool PacketBuffer::have(size_t index) {
  while (index >= storage_.size()) {
    if (!readPiece()) return false;
  }
  return true;
}

size_t PacketBuffer::findNul(size_t from, size_t before) {
  size_t at = from;
  for (;;) {
    const size_t end = std::min(storage_.size(), before);
    if (at < end) {
      const void* nul = std::memchr(storage_.data() + at, 0, end - at);
      if (nul != nullptr)
        return static_cast<size_t>(static_cast<const char*>(nul) - storage_.data());
      at = end;
    }
    if (storage_.size() >= before || !readPiece()) return std::string_view::npos;
  }
}

long long PacketBuffer::skipPastNul(size_t from) {
  size_t at = std::min(from, storage_.size());
  for (;;) {
    const void* nul = std::memchr(storage_.data() + at, 0, storage_.size() - at);
    if (nul != nullptr)
      return offsetOf(static_cast<size_t>(static_cast<const char*>(nul) - storage_.data()) + 1);
    // What was looked at goes: the buffer holds at most one piece while skipping.
    base_ = offsetOf(storage_.size());
    storage_.clear();
    at = 0;
    if (!readPiece()) return base_;
  }
}

int readPacketHeader(RunState& run, std::span<const uint8_t> bytes) {
  if (bytes.size() < PacketHeader::kSize) return -1;
  PacketHeader h;
  decodePacketHeader(bytes.first<PacketHeader::kSize>(), h);
  const PacketAddressing a = packetAddressing(h);
  TossWork& t = run.toss;
  run.messages.packetOrigin = a.origin;
  t.packetDest = a.dest;
  t.variant = a.variant;
  t.receivedPassword = a.password;
  if (run.links.PasswordIgnoreCase) {
    for (char& c : t.receivedPassword) c = foldUpper(c);
  }
  return a.variant;
}

int readPacketHeader(RunState& run, const FileHandle& file) {
  std::array<uint8_t, PacketHeader::kSize> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t n = checkedRead(run, file, bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  return readPacketHeader(run, std::span<const uint8_t>(bytes.data(), got));
}

PackedRead readPackedMessage(RunState& run, PacketBuffer& in, size_t at) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.packetMessage;
  MessageHeader& h = m.header;
  TossWork& t = run.toss;
  const Settings& s = run.settings;

  // The caller found the type word with at least the 34 fixed bytes behind it.
  in.have(at + kPackedFixedSize - 1);
  // The tosser releases the chains of every message; a message it never saw must not leave
  // its control lines to the next one either.
  freeMessage(w, MessageInstance::kPacket);
  clearHeader(h);
  const auto fixed =
      std::span(reinterpret_cast<const uint8_t*>(in.data().data()) + at, kPackedFixedSize);
  decodePackedHeader(fixed.first<kPackedFixedSize>(), h);

  h.attr = filterAttributes(s, h.attr);
  w.extendedAttr = h.attr;

  std::copy_n(in.data().data() + at + kDateAt, m.receivedDate.size(), m.receivedDate.begin());
  // Each field ends at its NUL. A packet that ends first cuts the message; one that has no NUL
  // within the largest message makes it too large: it is read past without being kept.
  size_t pos = at + kDateAt;
  const size_t bound = at + kPackedMessageMax;
  std::optional<PackedRead> failed;
  const auto takeField = [&]() -> std::string_view {
    if (failed) {
      // The fields after a too large one are read past as well.
      if (*failed == PackedRead::kTooLarge)
        t.nextMessageOffset = in.skipPastNul(in.indexOf(t.nextMessageOffset));
      return {};
    }
    const size_t start = std::min(pos, in.data().size());
    const size_t nul = in.findNul(start, bound);
    if (nul != std::string_view::npos) {
      pos = nul + 1;
      return in.data().substr(start, nul - start);
    }
    if (in.ended() && in.data().size() <= bound) {
      failed = PackedRead::kCut;
      t.nextMessageOffset = in.offsetOf(in.data().size());
    } else {
      failed = PackedRead::kTooLarge;
      t.nextMessageOffset = in.skipPastNul(start);
    }
    return {};
  };
  // Views into the buffer stay valid only until the next field is read, which may grow it.
  const std::string received(takeField());
  // The date is a fixed field of 20 bytes. A writer that pads a shorter date with NULs up to
  // its 20 bytes puts the To name after the field; one that writes the names right after the
  // date's NUL is read as it stands.
  const size_t dateFieldEnd = at + kDateAt + MessageHeader::kDateSize;
  if (pos < dateFieldEnd && dateFieldEnd <= in.data().size()) {
    const std::string_view padding = in.data().substr(pos, dateFieldEnd - pos);
    if (padding.find_first_not_of('\0') == std::string_view::npos) pos = dateFieldEnd;
  }
  h.toName.assign(takeField());
  h.fromName.assign(takeField());
  h.subject.assign(takeField());
  m.text.assign(takeField());
  if (failed) {
    // Nothing of a message that is not whole goes on.
    clearHeader(h);
    m.text.clear();
    return *failed;
  }
  t.nextMessageOffset = in.offsetOf(pos);
  repairDate(h, received);
  h.arrived = stampNow();
  copyNames(w, h);

  const std::string_view text = m.text;
  const bool netmail = scanControlLines(run, text, MessageInstance::kPacket) == 1;
  computeMagic(run, MessageInstance::kPacket);
  const size_t bodyAt = std::min<size_t>(w.controlEnd, text.size());
  h.body = static_cast<uint32_t>(bodyAt);
  size_t seenByAt = text.size();
  if (netmail) {
    // The subject of a request to an Echo Manager (ours or an uplink's) is its password.
    const bool toRobot = isRobotName(s, w.toNameCopy);
    setLogLine(run, "Netmail message from %s, %u:%u/%u.%u to %s, %u:%u/%u.%u about \"%s\"",
               w.fromNameCopy.c_str(), h.origZone, h.origNet, h.origNode, h.origPoint,
               w.toNameCopy.c_str(), h.destZone, h.destNet, h.destNode, h.destPoint,
               toRobot ? "********" : w.subjectCopy.c_str());
    writeLog(run, true, 3);
    if (!run.quiet) consolePrintf(run, "%s\r\n", run.logLine.c_str());
  } else {
    const size_t found = findSeenBy(text.substr(bodyAt));
    if (found != std::string_view::npos) seenByAt = bodyAt + found;
    mergeWithArea(run, text.substr(seenByAt));
  }

  if (h.origZone == 0 && !s.addresses.empty()) h.origZone = s.addresses.front().address.zone;
  if (h.destZone == 0) h.destZone = h.origZone;
  t.messageDest = {h.destZone, h.destNet, h.destNode, h.destPoint};

  // The lengths count the text as it is written out again: the AREA line normalised, without
  // the LF characters the scanner stepped over (all of them lie in the control block).
  m.controlLength -= std::min(m.controlLength, w.lineFeedsSkipped);
  m.bodyLength = static_cast<int32_t>(text.size() - bodyAt);
  m.textLength = static_cast<int32_t>(m.controlLength) + m.bodyLength;
  m.seenByOffset = static_cast<int32_t>(m.controlLength + (seenByAt - bodyAt));
  return PackedRead::kWhole;
}

int tossPacket(RunState& run, const InboundFile& file) {
  const platform::Opened opened =
      platform::openFile(file.path, platform::Access::kRead, platform::Share::kSharedRead);
  if (opened.handle == 0) return kPacketCannotOpen;
  FileHandle handle(opened.handle);
  const long long size = fileLength(run, handle);
  // The file is read in large blocks, whatever the piece size the reader scans by: each read is
  // a system call, and a packet of a few megabytes then takes a handful of them.
  std::vector<char> block(static_cast<size_t>(std::clamp<long long>(size, 1, kReadBlock)));
  size_t blockAt = 0, blockEnd = 0;
  const int result = tossFrom(run, file, size, [&](char* out, size_t length) {
    if (blockAt == blockEnd) {
      blockAt = 0;
      blockEnd = checkedRead(run, handle, block.data(), block.size());
    }
    const size_t n = std::min(length, blockEnd - blockAt);
    if (n > 0) std::memcpy(out, block.data() + blockAt, n);
    blockAt += n;
    return n;
  });
  checkedClose(run, handle);
  return result;
}

int tossPacketBytes(RunState& run, const InboundFile& file, std::string_view bytes) {
  size_t at = 0;
  return tossFrom(run, file, static_cast<long long>(bytes.size()), [&](char* out, size_t length) {
    const size_t n = std::min(length, bytes.size() - at);
    if (n > 0) std::memcpy(out, bytes.data() + at, n);
    at += n;
    return n;
  });
}

}  // namespace quendal
