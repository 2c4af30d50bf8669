// Fuzz target of Squish base access: the input is a base as another program might have left it
// (first byte: settings; then a 32-bit little-endian length and that many bytes of .sqd; the
// rest is the .sqi). The base is opened, every message is read through the index and the chain
// is walked, one message is stored (with the maximum-count rule of the settings) and the base
// is closed and opened again. No input may end the run; a stored message must be found again
// through the index.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <source_location>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "squish/buftosqd.h"
#include "squish/qendsqd.h"
#include "squish/sqformat.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

using fuzz::check;
using fuzz::writeFile;

const fs::path& workDirectory() {
  static const fuzz::ScratchDirectory dir("squish");
  return dir.path();
}

void configure(RunState& run, uint8_t options, std::string& console) {
  run.consoleCapture = &console;
  run.quiet = true;
  run.settings.ExternalLimits = options & 0x01;
  run.tossAndExport = options & 0x02;
  static constexpr uint16_t kMaxMessages[] = {0, 1, 2, 5};
  AreaSlot& slot = run.areaSlots.currentArea;
  slot.area.tag = "FUZZ.ECHO";
  slot.area.path = (workDirectory() / "base").string();
  slot.area.kind = kAreaEcho;
  slot.area.maxMessages = kMaxMessages[(options >> 2) & 3];
  slot.area.skipMessages = (options >> 4) & 1;
}

void fillMessage(RunState& run, uint8_t options) {
  MessageBuffer& m = run.messages.packetMessage;
  m.header.fromName = "Fuzz";
  m.header.toName = "Sysop";
  m.header.subject = "Stored";
  m.header.origNet = 5020;
  m.header.origNode = 1;
  setDateTime(m.header, "01 Jan 24  12:00:00");
  m.kludges.append("\001MSGID: 2:5020/1 12345678");
  // Short messages fit free frames; long ones need a new frame.
  m.text = std::string(options & 0x20 ? 700 : 10, 'x') + "\r";
  m.textLength = static_cast<int32_t>(m.text.size());
  m.seenByOffset = m.textLength;
}

// Reads every message the index names, and walks the message chain a bounded number of steps.
void readAll(RunState& run, AreaSlot& slot) {
  const BaseHeader& h = slot.base->header;
  for (uint32_t n = 0; n < h.numMsg; ++n) {
    IndexRecord record;
    if (!indexRecordAt(run, slot, n, record)) break;
    FrameHeader frame;
    if (readFrameHeader(run, slot, record.frameOffset, frame) != 0) return;
    if (frame.frameType != FrameHeader::kMessageFrame) continue;
    std::string bytes(std::min<uint32_t>(frame.msgLength, 1 << 16), '\0');
    if (!readAt(run, slot.base->dataHandle, uint64_t{record.frameOffset} + h.frameHeaderSize,
                bytes.data(), bytes.size()))
      continue;
    if (bytes.size() >= SquishMessageHeader::kSize) {
      SquishMessageHeader message;
      decodeMessageHeader(
          std::span<const uint8_t, SquishMessageHeader::kSize>(
              reinterpret_cast<const uint8_t*>(bytes.data()), SquishMessageHeader::kSize),
          message);
      check(fieldText(message.to).size() < SquishMessageHeader::kNameSize + 1);
    }
  }
  std::set<uint32_t> seen;
  for (uint32_t at = h.beginFrame; at != 0 && seen.insert(at).second;) {
    FrameHeader frame;
    if (readFrameHeader(run, slot, at, frame) != 0) return;
    at = frame.nextFrame;
  }
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size < 5) return 0;
  const uint8_t options = data[0];
  const uint32_t sqdLength = static_cast<uint32_t>(std::min<size_t>(getU32(data + 1), size - 5));
  const std::string_view sqd(reinterpret_cast<const char*>(data + 5), sqdLength);
  const std::string_view sqi(reinterpret_cast<const char*>(data + 5 + sqdLength),
                             size - 5 - sqdLength);

  RunState run;
  std::string console;
  configure(run, options, console);
  AreaSlot& slot = run.areaSlots.currentArea;
  writeFile(slot.area.path + ".sqd", sqd);
  writeFile(slot.area.path + ".sqi", sqi);

  try {
    if (openBase(run, slot, true, false) != 0) return 0;
    readAll(run, slot);
    fillMessage(run, options);
    const int stored = storeMessage(run, slot, StoreSource::kPacket);
    check(stored == 0 || stored == -1);
    if (stored == 0) {
      // The message is the last one of the index, in a sound frame of its own.
      const uint32_t count = slot.base->header.numMsg;
      check(count >= 1);
      IndexRecord record;
      check(indexRecordAt(run, slot, count - 1, record));
      FrameHeader frame;
      check(readFrameHeader(run, slot, record.frameOffset, frame) == 0);
      check(frame.frameType == FrameHeader::kMessageFrame && frame.nextFrame == 0);
      check(record.umsgid != 0 && record.umsgid < slot.base->header.uid);
      closeBase(run, slot, true);
      if (openBase(run, slot, true, false) == 0) readAll(run, slot);
    }
    closeBase(run, slot, true);
  } catch (const RunEnded&) {
    std::abort();  // a base, however damaged, never ends the run
  }
  return 0;
}
