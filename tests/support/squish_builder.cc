// Squish bases in tests: builds a base from a list of messages, as another program might have
// left it (free frames, frames out of chain order, larger headers).
#include "support/squish_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/testsupport.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

// Every frame header starts with this id, and the validator expects the same value.
constexpr uint32_t kFrameId = 0xAFAE4453;
constexpr uint32_t kAttrUmsgid = 0x00020000;
constexpr size_t kMessageHeaderSize = 238;
// Slack space and free frames are filled with this byte, so a reader that wrongly trusts them gets
// visible garbage rather than zeros.
constexpr char kOldData = '\xEE';

void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}
void putText(std::string& s, size_t at, const std::string& text, size_t size) {
  // Copies at most size bytes and adds no NUL, so a text that fills its field exactly has no
  // terminator; shorter texts end on the zero-filled header.
  std::copy_n(text.begin(), std::min(text.size(), size), s.begin() + static_cast<long>(at));
}
void putAddress(std::string& s, size_t at, const FtnAddress& a) {
  put16(s, at, a.zone);
  put16(s, at + 2, a.net);
  put16(s, at + 4, a.node);
  put16(s, at + 6, a.point);
}

std::string messageHeader(const SquishTestMessage& m, uint32_t umsgid) {
  std::string h(kMessageHeaderSize, '\0');
  put32(h, 0, m.attr);
  putText(h, 4, m.from, 36);
  putText(h, 40, m.to, 36);
  putText(h, 76, m.subject, 72);
  putAddress(h, 148, m.orig);
  putAddress(h, 156, m.dest);
  put32(h, 164, m.dateWritten);
  put32(h, 168, m.dateArrived);
  put16(h, 172, m.utcOffset);
  put32(h, 174, m.replyTo);
  for (size_t i = 0; i < m.replies.size(); ++i) put32(h, 178 + 4 * i, m.replies[i]);
  // The unique id goes at offset 214 only when the attribute flag is set. That offset is 178 + 4 *
  // 9, the slot the validator reads back as replies[9].
  if ((m.attr & kAttrUmsgid) != 0) put32(h, 214, umsgid);
  putText(h, 218, m.ftscDate, 19);
  return h;
}

}  // namespace

SquishBuilt buildSquishBase(const fs::path& base, const SquishFixture& fixture) {
  // With no layout given, each message gets one frame in message order and there are no free
  // frames.
  std::vector<SquishFixture::Frame> layout = fixture.layout;
  if (layout.empty()) {
    for (size_t i = 0; i < fixture.messages.size(); ++i)
      layout.push_back(SquishFixture::messageFrame(static_cast<int>(i)));
  }
  // Counts how often the layout names each message, skipping free frames (-1); an index past the
  // end fails the test at once.
  std::vector<int> uses(fixture.messages.size(), 0);
  for (const auto& f : layout) {
    if (f.message >= static_cast<int>(uses.size())) {
      ADD_FAILURE() << "layout names message " << f.message << " of " << uses.size();
      return {};
    }
    if (f.message >= 0) ++uses[static_cast<size_t>(f.message)];
  }
  if (std::any_of(uses.begin(), uses.end(), [](int n) { return n != 1; })) {
    ADD_FAILURE() << "layout must hold every message exactly once";
    return {};
  }

  std::vector<uint32_t> umsgids;
  for (const auto& m : fixture.messages)
    umsgids.push_back(m.umsgid != 0 ? m.umsgid : (umsgids.empty() ? 1 : umsgids.back() + 1));

  const size_t fhs = fixture.frameHeaderSize;
  // The base header takes headerLength zero bytes, so the first frame starts right after it;
  // header bytes past those filled below stay zero.
  std::string sqd(fixture.headerLength, '\0');
  SquishBuilt built;
  built.messageFrames.resize(fixture.messages.size());
  for (const auto& f : layout) {
    // A frame's offset is the data file's size before the frame is appended.
    const size_t at = sqd.size();
    // The frame header takes frameHeaderSize zero bytes, so any bytes past the 28 filled ones stay
    // zero.
    std::string frame(fhs, '\0');
    put32(frame, 0, kFrameId);
    if (f.message >= 0) {
      const size_t n = static_cast<size_t>(f.message);
      const SquishTestMessage& m = fixture.messages[n];
      const size_t msgLength = kMessageHeaderSize + m.control.size() + m.text.size();
      // frameLength includes the slack and msgLength does not. With 20 bytes of control, 30 of
      // text and 10 of slack, msgLength is 288 and frameLength is 298.
      put32(frame, 12, static_cast<uint32_t>(msgLength + m.slack));
      put32(frame, 16, static_cast<uint32_t>(msgLength));
      put32(frame, 20, static_cast<uint32_t>(m.control.size()));
      put16(frame, 24, 0);
      frame += messageHeader(m, umsgids[n]) + m.control + m.text + std::string(m.slack, kOldData);
      built.messageFrames[n] = static_cast<uint32_t>(at);
    } else {
      put32(frame, 12, f.freeLength);
      // Type 1 marks a free frame, and the message frame above wrote type 0.
      put16(frame, 24, 1);
      frame += std::string(f.freeLength, kOldData);
      built.freeFrames.push_back(static_cast<uint32_t>(at));
    }
    sqd += frame;
  }

  // Chain links: messages in message order, free frames in file order.
  for (const std::vector<uint32_t>* chain : {&built.messageFrames, &built.freeFrames}) {
    for (size_t i = 0; i < chain->size(); ++i) {
      // nextFrame is at +4 and prevFrame at +8, and both ends of a chain hold 0.
      put32(sqd, (*chain)[i] + 4, i + 1 < chain->size() ? (*chain)[i + 1] : 0);
      put32(sqd, (*chain)[i] + 8, i > 0 ? (*chain)[i - 1] : 0);
    }
  }

  const uint32_t count = static_cast<uint32_t>(fixture.messages.size());
  // endFrame is the whole data file's length, which the validator compares with the file size.
  built.endFrame = static_cast<uint32_t>(sqd.size());
  put16(sqd, 0, fixture.headerLength);
  put32(sqd, 4, count);
  // numMsg and highMsg both hold the message count, which the validator requires.
  put32(sqd, 8, count);
  put32(sqd, 12, fixture.skipMsg);
  put32(sqd, 16, fixture.highWater);
  // uid defaults to one more than the last umsgid, or 1 when there are no messages, so it stays
  // above every id in the index.
  put32(sqd, 20, fixture.uid != 0 ? fixture.uid : (umsgids.empty() ? 1 : umsgids.back() + 1));
  // At most 79 bytes are written, leaving the 80-byte field's last byte NUL.
  putText(sqd, 24, fixture.baseText, 79);
  put32(sqd, 104, built.messageFrames.empty() ? 0 : built.messageFrames.front());
  put32(sqd, 108, built.messageFrames.empty() ? 0 : built.messageFrames.back());
  put32(sqd, 112, built.freeFrames.empty() ? 0 : built.freeFrames.front());
  put32(sqd, 116, built.freeFrames.empty() ? 0 : built.freeFrames.back());
  put32(sqd, 120, built.endFrame);
  put32(sqd, 124, fixture.maxMsg);
  put16(sqd, 128, fixture.keepDays);
  put16(sqd, 130, fixture.frameHeaderSize);

  // The index holds one 12-byte record per message in message order: frame offset, umsgid and
  // To-name hash.
  std::string sqi(count * 12, '\0');
  for (size_t n = 0; n < count; ++n) {
    put32(sqi, n * 12, built.messageFrames[n]);
    put32(sqi, n * 12 + 4, umsgids[n]);
    // The name is cut to 36 characters, as in the header's To field, so the hash matches what the
    // validator computes from the header.
    std::string to = fixture.messages[n].to.substr(0, 36);
    put32(sqi, n * 12 + 8, squishToNameHash(to));
  }

  const std::string stem = base.string();
  writeFileBytes(stem + ".sqd", sqd);
  writeFileBytes(stem + ".sqi", sqi);
  return built;
}

SquishTestMessage squishTestMessage(const std::string& from, const std::string& to,
                                    const std::string& subject, const std::string& line) {
  SquishTestMessage m;
  m.from = from;
  m.to = to;
  m.subject = subject;
  m.orig = FtnAddress{2, 5020, 1, 0};
  m.dest = FtnAddress{2, 5020, 2, 0};
  m.ftscDate = "01 Jan 24  12:00:00";
  m.control = controlBlock({"MSGID: 2:5020/1 " + std::string("0badcafe")});
  // The text ends with CR and then a NUL, as a stored message text does.
  m.text = line + "\r" + std::string(1, '\0');
  return m;
}

}  // namespace quendal::testing
