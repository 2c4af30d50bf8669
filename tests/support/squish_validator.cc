// Squish bases in tests: a structural check of a whole base and what the base holds, written
// from the record layouts alone so that it shares no code with the program's own reader.
#include "support/squish_validator.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <utility>

#include "support/testsupport.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

// Layout facts, straight from the format tables.
constexpr uint32_t kFrameId = 0xAFAE4453;
// A frame header holds 28 bytes and each index record holds 12.
constexpr size_t kBaseHeaderSize = 256, kFrameHeaderSize = 28, kMessageHeaderSize = 238,
                 kIndexRecordSize = 12;
constexpr uint16_t kMessageFrame = 0, kFreeFrame = 1;
// kAttrReceived lets an index hash carry its top bit; kAttrUmsgid says the header holds its unique
// id at offset 214.
constexpr uint32_t kAttrReceived = 0x0004, kAttrUmsgid = 0x00020000;

uint32_t le16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}
// A 32-bit value is read as two 16-bit little-endian halves, low half first.
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

// Returns the field up to its first NUL, or all size bytes when it has none.
std::string upToNul(const std::string& s, size_t at, size_t size) {
  const std::string field = s.substr(at, size);
  return field.substr(0, field.find('\0'));
}

// vsnprintf cuts the result to 511 characters and the buffer, so a longer problem text is
// truncated.
std::string format(const char* pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

// Only ASCII letters are lowered, so "BASE.SQD" and "base.sqd" both lose their extension, and any
// other path is used as the stem unchanged.
fs::path withoutSqd(const fs::path& base) {
  std::string ext = base.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return ext == ".sqd" ? fs::path(base).replace_extension() : base;
}

// Holds one frame header as read: id, next, prev, frameLength, msgLength and controlLength at
// offsets 0 to 20, and the type at 24.
struct Frame {
  uint32_t offset = 0, id = 0, next = 0, prev = 0, frameLength = 0, msgLength = 0,
           controlLength = 0;
  uint16_t type = 0;
};

// Checks a Squish base in stages, in the order checkSquishBase calls them: readHeader, walkChains,
// checkFrames, readMessages, checkIndex. Each stage uses what earlier ones stored: walkChains
// fills the frame lists that checkFrames and readMessages use, and readMessages fills
// out_.messages, whose umsgids checkIndex sets. Every finding goes to out_.problems.
class Checker {
 public:
  Checker(std::string sqd, SquishBaseCheck& out) : sqd_(std::move(sqd)), out_(out) {}

  // False when the header is too broken to go on.
  bool readHeader() {
    // A data file shorter than the header gives nothing to read, so no field is filled.
    if (sqd_.size() < kBaseHeaderSize) {
      problem("data file of %zu bytes is shorter than the 256-byte header", sqd_.size());
      return false;
    }
    out_.headerLength = static_cast<uint16_t>(le16(sqd_, 0));
    out_.numMsg = le32(sqd_, 4);
    out_.highMsg = le32(sqd_, 8);
    out_.skipMsg = le32(sqd_, 12);
    out_.highWater = le32(sqd_, 16);
    out_.uid = le32(sqd_, 20);
    out_.baseText = upToNul(sqd_, 24, 80);
    out_.beginFrame = le32(sqd_, 104);
    out_.lastFrame = le32(sqd_, 108);
    out_.freeFrame = le32(sqd_, 112);
    out_.lastFreeFrame = le32(sqd_, 116);
    out_.endFrame = le32(sqd_, 120);
    out_.maxMsg = le32(sqd_, 124);
    out_.keepDays = static_cast<uint16_t>(le16(sqd_, 128));
    out_.frameHeaderSize = static_cast<uint16_t>(le16(sqd_, 130));
    // The header length and frame header size are taken from the file rather than the constants,
    // so a base with larger headers is walked by its own sizes.
    len_ = out_.headerLength;
    frameHeaderSize_ = out_.frameHeaderSize;

    bool usable = true;
    // Only a bad header length or frame header size stops the checks; the mismatches below are
    // reported and checking goes on.
    if (len_ < kBaseHeaderSize) {
      problem("header length %u is below 256", len_);
      usable = false;
    } else if (len_ > sqd_.size()) {
      problem("header length %u is beyond the data file of %zu bytes", len_, sqd_.size());
      usable = false;
    }
    if (frameHeaderSize_ < kFrameHeaderSize) {
      problem("frame header size %u is below 28", frameHeaderSize_);
      usable = false;
    }
    if (out_.endFrame != sqd_.size())
      problem("endFrame %u is not the data file size %zu", out_.endFrame, sqd_.size());
    if (out_.highMsg != out_.numMsg)
      problem("highMsg %u differs from numMsg %u", out_.highMsg, out_.numMsg);
    if (out_.uid == 0) problem("uid is 0");
    // Every umsgid must be below uid, so highWater must be below it too; a uid of 0 fails both
    // checks.
    if (out_.highWater >= out_.uid)
      problem("highWater %u is not below uid %u", out_.highWater, out_.uid);
    // Both ends of a chain are 0 (empty) or both are set.
    if ((out_.beginFrame == 0) != (out_.lastFrame == 0))
      problem("beginFrame %u and lastFrame %u: one end of the message chain is missing",
              out_.beginFrame, out_.lastFrame);
    if ((out_.freeFrame == 0) != (out_.lastFreeFrame == 0))
      problem("freeFrame %u and lastFreeFrame %u: one end of the free chain is missing",
              out_.freeFrame, out_.lastFreeFrame);
    return usable;
  }

  void walkChains() {
    // Only frames met on the forward walk feed the later stages; messageCount is the length of the
    // forward message chain.
    messageFrames_ = walk("message", out_.beginFrame, out_.lastFrame, kMessageFrame);
    freeFrames_ = walk("free", out_.freeFrame, out_.lastFreeFrame, kFreeFrame);
    for (const Frame& f : freeFrames_) out_.freeFrames.push_back(f.offset);
    out_.messageCount = messageFrames_.size();
    if (messageFrames_.size() != out_.numMsg)
      problem("numMsg is %u, the message chain holds %zu", out_.numMsg, messageFrames_.size());
  }

  void checkFrames() {
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (const std::vector<Frame>* chain : {&messageFrames_, &freeFrames_}) {
      for (const Frame& f : *chain) {
        // The end is computed in 64 bits, so an offset and lengths near 4 GiB cannot wrap around.
        const uint64_t end = uint64_t{f.offset} + frameHeaderSize_ + f.frameLength;
        if (end > out_.endFrame)
          problem("frame at %u ends at %llu, past endFrame %u", f.offset,
                  static_cast<unsigned long long>(end), out_.endFrame);
        extents.emplace_back(f.offset, end);
      }
    }
    std::sort(extents.begin(), extents.end());
    // Sweeps the frames sorted by offset from the end of the header: a frame starting before the
    // cursor overlaps, and one starting after it leaves a gap. With a 256-byte header and frames
    // at [256,300), [300,350) and [360,400), bytes 350 to 359 belong to no frame.
    uint64_t cursor = len_;
    for (const auto& [begin, end] : extents) {
      if (begin < cursor)
        problem("frame at %llu overlaps the header or the frame before it",
                static_cast<unsigned long long>(begin));
      else if (begin > cursor)
        problem("bytes %llu to %llu belong to no frame", static_cast<unsigned long long>(cursor),
                static_cast<unsigned long long>(begin - 1));
      // max keeps a frame that lies inside an earlier one from moving the cursor back.
      cursor = std::max(cursor, end);
    }
    // Catches unowned bytes after the last frame, up to endFrame.
    if (cursor < out_.endFrame)
      problem("bytes %llu to %u belong to no frame", static_cast<unsigned long long>(cursor),
              out_.endFrame - 1);
  }

  void readMessages() {
    for (size_t n = 0; n < messageFrames_.size(); ++n) {
      const Frame& f = messageFrames_[n];
      const unsigned number = static_cast<unsigned>(n + 1);
      SquishTestMessage m;
      m.frameOffset = f.offset;
      if (f.msgLength > f.frameLength)
        problem("message %u: msgLength %u exceeds frameLength %u", number, f.msgLength,
                f.frameLength);
      // When msgLength cannot hold the 238-byte header plus the control block, an empty message is
      // still pushed, so out_.messages stays aligned with chain positions. Its empty rawHeader
      // tells checkIndex to skip it.
      if (f.msgLength < uint64_t{kMessageHeaderSize} + f.controlLength) {
        problem("message %u: msgLength %u is below 238 + controlLength %u", number, f.msgLength,
                f.controlLength);
        out_.messages.push_back(m);
        continue;
      }
      const uint64_t at = uint64_t{f.offset} + frameHeaderSize_;
      if (at + f.msgLength > sqd_.size()) {
        problem("message %u runs past the end of the data file", number);
        out_.messages.push_back(m);
        continue;
      }
      // Slack is counted only when the message fits its frame; an oversized message has already
      // been reported above.
      m.slack = f.msgLength <= f.frameLength ? f.frameLength - f.msgLength : 0;
      const size_t h = static_cast<size_t>(at);
      m.rawHeader = sqd_.substr(h, kMessageHeaderSize);
      m.attr = le32(sqd_, h);
      m.from = upToNul(sqd_, h + 4, 36);
      m.to = upToNul(sqd_, h + 40, 36);
      m.subject = upToNul(sqd_, h + 76, 72);
      m.orig = address(h + 148);
      m.dest = address(h + 156);
      m.dateWritten = le32(sqd_, h + 164);
      m.dateArrived = le32(sqd_, h + 168);
      m.utcOffset = static_cast<uint16_t>(le16(sqd_, h + 172));
      m.replyTo = le32(sqd_, h + 174);
      // Each replies entry is read from 178 + 4 * i; the entry at offset 214 also serves as the
      // unique id that checkIndex checks.
      for (size_t i = 0; i < m.replies.size(); ++i) m.replies[i] = le32(sqd_, h + 178 + 4 * i);
      m.ftscDate = upToNul(sqd_, h + 218, 20);
      m.control = sqd_.substr(h + kMessageHeaderSize, f.controlLength);
      m.text = sqd_.substr(h + kMessageHeaderSize + f.controlLength,
                           f.msgLength - kMessageHeaderSize - f.controlLength);

      static const struct {
        const char* name;
        size_t at, size;
      } kTexts[] = {{"from", 4, 36}, {"to", 40, 36}, {"subject", 76, 72}};
      // Each fixed text field must hold a NUL within its size.
      for (const auto& t : kTexts) {
        if (m.rawHeader.substr(t.at, t.size).find('\0') == std::string::npos)
          problem("message %u: the %s field has no NUL", number, t.name);
      }
      // The control block may be empty or start with ^A or NUL; any other first byte is reported.
      if (!m.control.empty() && m.control[0] != '\x01' && m.control[0] != '\0')
        problem("message %u: control information starts with byte 0x%02X, not ^A", number,
                static_cast<uint8_t>(m.control[0]));
      out_.messages.push_back(std::move(m));
    }
  }

  void checkIndex(const std::string& sqi) {
    // A trailing partial record is reported and then ignored by the record count.
    if (sqi.size() % kIndexRecordSize != 0)
      problem("index file of %zu bytes is not a whole number of 12-byte records", sqi.size());
    const size_t records = sqi.size() / kIndexRecordSize;
    if (records != out_.numMsg)
      problem("index holds %zu records, numMsg is %u", records, out_.numMsg);
    uint32_t previous = 0;
    for (size_t n = 0; n < records; ++n) {
      const unsigned number = static_cast<unsigned>(n + 1);
      const size_t at = n * kIndexRecordSize;
      const uint32_t frameOffset = le32(sqi, at), umsgid = le32(sqi, at + 4),
                     hash = le32(sqi, at + 8);
      if (umsgid == 0) problem("index record %u: umsgid 0", number);
      // umsgids must rise strictly from one record to the next: 3 after 3 is reported.
      if (n > 0 && umsgid <= previous)
        problem("index record %u: umsgid %u does not rise above %u", number, umsgid, previous);
      if (umsgid >= out_.uid)
        problem("index record %u: umsgid %u is not below uid %u", number, umsgid, out_.uid);
      previous = umsgid;
      // Records beyond the chain's messages are counted and their ids checked, but there is
      // nothing to compare them with.
      if (n >= out_.messages.size()) {
        problem("index record %u has no message on the chain", number);
        continue;
      }
      SquishTestMessage& m = out_.messages[n];
      m.umsgid = umsgid;
      // When the record points at another frame, the hash and unique-id checks would compare
      // unrelated data, so they are skipped.
      if (frameOffset != m.frameOffset) {
        problem("index record %u points at %u, message %u is at %u", number, frameOffset, number,
                m.frameOffset);
        continue;
      }
      if (m.rawHeader.empty()) continue;  // the message itself is already reported
      const uint32_t expected = squishToNameHash(m.rawHeader.substr(40, 36));
      // A received message may carry bit 31 in its hash: with expected 0x00001234, 0x80001234
      // passes only when the received attribute is set.
      const bool receivedMark = (m.attr & kAttrReceived) != 0 && hash == (expected | 0x80000000);
      if (hash != expected && !receivedMark)
        problem("index record %u: hash 0x%08X, the To name \"%s\" hashes to 0x%08X", number, hash,
                m.to.c_str(), expected);
      // With the unique-id flag set, the id stored in the header at offset 214 must equal the
      // index's umsgid.
      if ((m.attr & kAttrUmsgid) != 0 && m.replies[9] != umsgid)
        problem("message %u: unique id %u at offset 214 differs from the index's %u", number,
                m.replies[9], umsgid);
    }
  }

 private:
  // Each problem once, though both walks of a chain may meet it.
  void problem(const char* pattern, auto... args) {
    // A problem text already recorded is dropped, since the forward and backward walks can meet
    // the same fault.
    std::string text = format(pattern, args...);
    if (std::find(out_.problems.begin(), out_.problems.end(), text) == out_.problems.end())
      out_.problems.push_back(std::move(text));
  }

  FtnAddress address(size_t at) const {
    return FtnAddress{
        static_cast<uint16_t>(le16(sqd_, at)), static_cast<uint16_t>(le16(sqd_, at + 2)),
        static_cast<uint16_t>(le16(sqd_, at + 4)), static_cast<uint16_t>(le16(sqd_, at + 6))};
  }

  // The frame header at offset, or false (reported) when it is outside the data or its id is
  // wrong.
  bool readFrame(const char* chain, uint32_t offset, Frame& f) {
    // The frame must start after the base header, and its whole header must fit in the file,
    // before any field is read.
    if (offset < len_ || uint64_t{offset} + frameHeaderSize_ > sqd_.size()) {
      problem("%s chain: frame offset %u is outside the frames", chain, offset);
      return false;
    }
    f.offset = offset;
    f.id = le32(sqd_, offset);
    if (f.id != kFrameId) {
      problem("%s chain: frame at %u has id 0x%08X", chain, offset, f.id);
      return false;
    }
    f.next = le32(sqd_, offset + 4);
    f.prev = le32(sqd_, offset + 8);
    f.frameLength = le32(sqd_, offset + 12);
    f.msgLength = le32(sqd_, offset + 16);
    f.controlLength = le32(sqd_, offset + 20);
    f.type = static_cast<uint16_t>(le16(sqd_, offset + 24));
    return true;
  }

  // Follows the chain from first along nextFrame, then from last along prevFrame, and reports
  // every disagreement. Returns the frames met going forward.
  std::vector<Frame> walk(const char* chain, uint32_t first, uint32_t last, uint16_t type) {
    std::vector<Frame> forward;
    std::set<uint32_t> seen;
    uint32_t previous = 0;
    bool complete = true;
    for (uint32_t offset = first; offset != 0;) {
      // seen stops the walk at a loop. onAnyChain_ is shared by both chains' walks, so it catches
      // a frame that sits on both.
      if (!seen.insert(offset).second) {
        problem("%s chain: loops back to frame %u", chain, offset);
        complete = false;
        break;
      }
      if (!onAnyChain_.insert(offset).second)
        problem("%s chain: frame %u is also on the other chain", chain, offset);
      Frame f;
      if (!readFrame(chain, offset, f)) {
        complete = false;
        break;
      }
      if (f.type != type) problem("%s chain: frame at %u has type %u", chain, offset, f.type);
      // Each frame's prevFrame must name the frame walked just before it, and 0 for the first
      // frame.
      if (f.prev != previous)
        problem("%s chain: frame at %u has prevFrame %u, the frame before it is %u", chain, offset,
                f.prev, previous);
      forward.push_back(f);
      previous = offset;
      offset = f.next;
    }
    // The recorded last frame is compared only when the walk reached a 0 link rather than breaking
    // off.
    if (complete && previous != last)
      problem("%s chain ends at %u, its last frame is recorded as %u", chain, previous, last);

    std::vector<uint32_t> backward;
    std::set<uint32_t> seenBack;
    bool completeBack = true;
    uint32_t following = 0;
    // The backward walk checks nextFrame against the frame met just before it going backward, and
    // 0 for the last frame; it does not update onAnyChain_.
    for (uint32_t offset = last; offset != 0;) {
      if (!seenBack.insert(offset).second) {
        problem("%s chain walked backward: loops back to frame %u", chain, offset);
        completeBack = false;
        break;
      }
      Frame f;
      if (!readFrame(chain, offset, f)) {
        completeBack = false;
        break;
      }
      if (f.next != following)
        problem("%s chain: frame at %u has nextFrame %u, the frame after it is %u", chain, offset,
                f.next, following);
      backward.push_back(offset);
      following = offset;
      offset = f.prev;
    }
    if (completeBack && following != first)
      problem("%s chain walked backward ends at %u, its first frame is recorded as %u", chain,
              following, first);
    std::reverse(backward.begin(), backward.end());
    std::vector<uint32_t> offsets;
    for (const Frame& f : forward) offsets.push_back(f.offset);
    // The two orders are compared only when both walks ran to the end.
    if (complete && completeBack && offsets != backward)
      problem("%s chain: %zu frames forward, %zu backward, in another order", chain, offsets.size(),
              backward.size());
    // Only frames met going forward are returned, so a frame reachable only backward is never read
    // as a message.
    return forward;
  }

  const std::string sqd_;
  SquishBaseCheck& out_;
  uint32_t len_ = 0, frameHeaderSize_ = 0;
  std::vector<Frame> messageFrames_, freeFrames_;
  std::set<uint32_t> onAnyChain_;
};

}  // namespace

// Each kludge gets a ^A in front, with nothing between kludges and one NUL after the last; an
// empty list gives a single NUL.
std::string controlBlock(std::initializer_list<std::string_view> kludges) {
  std::string block;
  for (const std::string_view k : kludges) {
    block += '\x01';
    block += k;
  }
  block += '\0';
  return block;
}

// Lowers ASCII capitals, then folds each byte in as h * 16 + c, stopping at the first NUL. "Ab"
// gives 97, then 97 * 16 + 98 = 1650.
uint32_t squishToNameHash(std::string_view name) {
  uint32_t h = 0;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    h = h * 16 + (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // When any of the top four bits are set, they are ORed down into bits 4 to 7.
    if ((h & 0xF0000000) != 0) h |= (h >> 24) & 0xF0;
  }
  // Bit 31 is always cleared, which is what lets the index use it as the received mark.
  return h & 0x7FFFFFFF;
}

SquishBaseCheck checkSquishBase(const fs::path& base) {
  SquishBaseCheck out;
  // The base may be named with or without its .sqd extension.
  const fs::path stem = withoutSqd(base);
  const fs::path sqdPath = stem.string() + ".sqd", sqiPath = stem.string() + ".sqi";
  if (!fs::exists(sqdPath)) {
    out.problems.push_back("no data file " + sqdPath.string());
    return out;
  }
  Checker checker(readFileBytes(sqdPath), out);
  // With an unusable header, the frames cannot be located, so only the header problems are
  // returned.
  if (!checker.readHeader()) return out;
  checker.walkChains();
  checker.checkFrames();
  checker.readMessages();
  // The index is checked even when earlier stages found problems; a missing index is itself a
  // problem.
  if (!fs::exists(sqiPath))
    out.problems.push_back("no index file " + sqiPath.string());
  else
    checker.checkIndex(readFileBytes(sqiPath));
  return out;
}

::testing::AssertionResult squishBaseIsValid(const fs::path& base) {
  const SquishBaseCheck check = checkSquishBase(base);
  // Fails with the base's path and each problem on its own indented line.
  if (check.valid()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "Squish base " << base.string() << ":";
  for (const auto& p : check.problems) failure << "\n  " << p;
  return failure;
}

// This is the forward message chain's length, even in a base with other problems, and 0 when the
// data file is missing or its header is unusable.
size_t squishMessageCount(const fs::path& base) { return checkSquishBase(base).messageCount; }

}  // namespace quendal::testing
