// Squish bases in tests: builds a base from a list of messages, as another program might have
// left it (free frames, frames out of chain order, larger headers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/squish_validator.h"

namespace quendal::testing {

struct SquishFixture {
  // One frame of the data file, in file order: a message (its position in messages) or a
  // free frame of freeLength bytes after its header.
  struct Frame {
    int message = -1;
    uint32_t freeLength = 0;
  };
  static Frame messageFrame(int message) { return Frame{message, 0}; }
  static Frame freeFrame(uint32_t length) { return Frame{-1, length}; }

  std::vector<SquishTestMessage> messages;  // in message order (chain and index)
  // The frames in file order; each message exactly once. Empty: the messages in order and no
  // free frames. Free frames are chained in file order.
  std::vector<Frame> layout;
  uint16_t headerLength = 256;    // the bytes after the first 256 are zero
  uint16_t frameHeaderSize = 28;  // the bytes after the first 28 are zero
  uint32_t skipMsg = 0, highWater = 0, maxMsg = 0;
  uint32_t uid = 0;  // 0: one more than the last message's umsgid
  uint16_t keepDays = 0;
  std::string baseText;
};

// Where buildSquishBase put the frames.
struct SquishBuilt {
  std::vector<uint32_t> messageFrames;  // offset of each message's frame, in message order
  std::vector<uint32_t> freeFrames;     // offsets of the free frames, in file order
  uint32_t endFrame = 0;
};

// Writes base + ".sqd" and base + ".sqi" (replacing them), a sound base unless the fixture asks
// for something unsound. Unused frame bytes and free frames are filled with 0xEE, as old data
// would be. A layout that does not hold every message exactly once fails the current test.
SquishBuilt buildSquishBase(const std::filesystem::path& base, const SquishFixture& fixture);

// A message with the given names, a one-kludge control block and a one-line text.
SquishTestMessage squishTestMessage(const std::string& from, const std::string& to,
                                    const std::string& subject, const std::string& line);

}  // namespace quendal::testing
