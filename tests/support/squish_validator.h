// Squish bases in tests: a structural check of a whole base and what the base holds, written
// from the record layouts alone so that it shares no code with the program's own reader.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "driver/address.h"

namespace quendal::testing {

// One message of a base: as read by checkSquishBase, or as given to buildSquishBase.
struct SquishTestMessage {
  uint32_t attr = 0;
  // Read: the text up to the first NUL. Built: copied as given (embedded NULs included) up to
  // the field size of 36, 36 or 72 bytes; the rest of the field is zero.
  std::string from, to, subject;
  FtnAddress orig, dest;
  uint32_t dateWritten = 0, dateArrived = 0;
  uint16_t utcOffset = 0;
  uint32_t replyTo = 0;
  // All ten slots at offset 178. With attribute 0x20000 the last one (offset 214) holds the
  // message's unique id; the builder then writes umsgid there.
  std::array<uint32_t, 10> replies{};
  std::string ftscDate;  // up to 19 characters
  // The control information and the text exactly as stored, their ending NULs included
  // (see controlBlock); msgLength = 238 + control.size() + text.size().
  std::string control;
  std::string text;
  // From the index. Built: 0 = one more than the message before (1 for the first).
  uint32_t umsgid = 0;
  uint32_t slack = 0;  // bytes of the frame after msgLength

  // Read only.
  uint32_t frameOffset = 0;
  std::string rawHeader;  // the 238 bytes of the message header
};

// ^A before each kludge, then one NUL: a control block as this program stores it.
std::string controlBlock(std::initializer_list<std::string_view> kludges);

// The To-name hash: h = h * 16 + c over the bytes up to the first NUL, with only 'A'..'Z'
// folded to lower case; when any of the top four bits is set they are copied to bits 4-7;
// the result is h & 0x7FFFFFFF.
uint32_t squishToNameHash(std::string_view name);

// What checkSquishBase found.
struct SquishBaseCheck {
  std::vector<std::string> problems;  // empty: the base is sound
  size_t messageCount = 0;            // messages on the message chain
  // The base header.
  uint16_t headerLength = 0, frameHeaderSize = 0, keepDays = 0;
  uint32_t numMsg = 0, highMsg = 0, skipMsg = 0, highWater = 0, uid = 0, maxMsg = 0;
  uint32_t beginFrame = 0, lastFrame = 0, freeFrame = 0, lastFreeFrame = 0, endFrame = 0;
  std::string baseText;
  std::vector<SquishTestMessage> messages;  // in chain order, as far as the chain was followed
  std::vector<uint32_t> freeFrames;         // offsets along the free chain
  bool valid() const { return problems.empty(); }
};

// Checks the base whose files are base + ".sqd" and base + ".sqi" (a trailing ".sqd" on base
// is ignored): the base header, both frame chains forward and backward, every frame id, type
// and extent, that the frames cover the data file without overlap or gap up to endFrame (the
// file size), the lengths of every message, and one index record per message in chain order
// with the frame offset, a rising unique id below uid and the To-name hash. An index hash
// with bit 31 set is accepted when the message has the received attribute (0x0004).
SquishBaseCheck checkSquishBase(const std::filesystem::path& base);

// For EXPECT_TRUE: fails with every problem found.
::testing::AssertionResult squishBaseIsValid(const std::filesystem::path& base);

// The number of messages on the message chain.
size_t squishMessageCount(const std::filesystem::path& base);

}  // namespace quendal::testing
