// Fuzz target of the control-line scanner: the first input byte chooses the message instance
// (packet, base or *.MSG) and the settings, the rest is the message text. The scanner never
// rejects a text; what it leaves behind must be consistent, and a second scan of the same text
// must give the same result.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "message/kludges.h"

namespace quendal {
namespace {

using fuzz::check;

// An attach directory holding a few files an ATTACN line may name, made once per process. The
// work directory has no bundle directory, so nothing is ever moved into it.
const std::string& attachDirectory() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path path = fs::temp_directory_path() / "quendal-fuzz-attach";
    fs::create_directories(path);
    for (const char* name : {"a", "file.txt", "passwd", "x"})
      std::fclose(std::fopen((path / name).string().c_str(), "ab"));
    return (path / "").string();
  }();
  return dir;
}

void configure(RunState& run, uint8_t options, std::string& console) {
  run.consoleCapture = &console;
  run.quiet = true;
  run.version = "0.1";
  // A directory that does not exist: no ATTACN line finds a file to move.
  run.programDir = "/nonexistent-quendal-fuzz/";
  run.areas.Duplicates = options & 0x04 ? 100 : 0;
  run.commandMask = options & 0x08 ? kCmdBad : options & 0x10 ? kCmdPurge : kCmdIn;
  run.tossAndExport = options & 0x20;
  run.settings.DupeLookPath = options & 0x40;
  run.messages.packetOrigin = {2, 5020, 1, 0};
  run.messages.hooks.currentAreaTag = [](RunState&) { return std::string_view("FUZZ.ECHO"); };
  run.messages.hooks.currentAttachDir = [](RunState&) -> std::string_view {
    return attachDirectory();
  };
  run.messages.hooks.selectArea = [](RunState&, std::string_view tag) {
    check(tag.size() <= 59);
    return 0;
  };
}

struct Scanned {
  int result = 0;
  uint32_t controlLength = 0, controlCount = 0, controlEnd = 0;
  std::string areaTag;
  std::vector<std::string> kludges;
  std::array<char, 9> msgid{}, reply{};
  uint16_t origZone = 0, origNet = 0, origNode = 0, origPoint = 0;
};

Scanned scan(RunState& run, std::string_view text, MessageInstance which, uint16_t attr) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.instance(which);
  freeMessage(w, which);
  clearHeader(m.header);
  m.header.attr = attr;
  Scanned s;
  s.result = scanControlLines(run, text, which);
  s.controlLength = m.controlLength;
  s.controlCount = m.controlCount;
  s.controlEnd = w.controlEnd;
  s.areaTag = w.areaTag;
  for (const KludgeNode node : m.kludges) s.kludges.emplace_back(node.text);
  s.msgid = w.msgidSerial;
  s.reply = w.replySerial;
  s.origZone = m.header.origZone;
  s.origNet = m.header.origNet;
  s.origNode = m.header.origNode;
  s.origPoint = m.header.origPoint;
  return s;
}

bool same(const Scanned& a, const Scanned& b) {
  return a.result == b.result && a.controlLength == b.controlLength &&
         a.controlCount == b.controlCount && a.controlEnd == b.controlEnd &&
         a.areaTag == b.areaTag && a.kludges == b.kludges && a.msgid == b.msgid &&
         a.reply == b.reply && a.origZone == b.origZone && a.origNet == b.origNet &&
         a.origNode == b.origNode && a.origPoint == b.origPoint;
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size == 0) return 0;
  const uint8_t options = data[0];
  constexpr MessageInstance kInstances[] = {MessageInstance::kPacket, MessageInstance::kBase,
                                            MessageInstance::kNetmail};
  const MessageInstance which = kInstances[(options & 0x03) % 3];
  const uint16_t attr = options & 0x80 ? kAttrLocal : 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A Squish control block ends with its NUL.
  if (which == MessageInstance::kBase) text.push_back('\0');

  RunState run;
  std::string console;
  configure(run, options, console);
  const Scanned first = scan(run, text, which, attr);
  const MessageWork& w = run.messages;

  check(first.result == 0 || first.result == 1);
  check(first.controlEnd <= text.size());
  // A base message of ours also gets a TID line, which is not one of the lines found.
  check(first.kludges.size() <= first.controlCount + (which == MessageInstance::kBase ? 1 : 0));
  check(first.areaTag.size() <= 59);
  check(w.areaLineRawLength >= 0 && w.areaLineRawLength <= 64);
  check(first.msgid.back() == '\0' && first.reply.back() == '\0');
  check(w.unknownKludgeCount <= first.controlCount);
  if (which == MessageInstance::kPacket) {
    check(first.result == (w.netmail ? 1 : 0));
    // The normalised AREA line is never longer than the line as it stood, so the control
    // lines the packet reader cuts off lie inside the text.
    check(first.controlLength <= first.controlEnd);
  }
  if (which != MessageInstance::kBase) {
    // The scanned control lines are whole lines of the text.
    check(first.controlEnd == text.size() || first.controlEnd == 0 ||
          text[first.controlEnd - 1] == '\r' || text[first.controlEnd - 1] == '\n');
  }
  std::string block, packed;
  for (const std::string& kludge : first.kludges) {
    // Only an ATTACH line keeps a CR, at its end.
    if (which != MessageInstance::kBase && !kludge.starts_with("\001ATTACH: "))
      check(kludge.find('\r') == std::string::npos);
    // No line holds what would start another one in a base or a packet: a ^A after its first
    // byte, a CR before its end, an LF or a NUL.
    const std::string_view inner =
        kludge.ends_with('\r') ? std::string_view(kludge).substr(0, kludge.size() - 1) : kludge;
    check(inner.find('\001', 1) == std::string_view::npos);
    check(inner.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    // The lines as a Squish control block and as the control lines of a packet.
    if (!kludge.starts_with('\001')) block += '\001';
    block += kludge;
    packed += kludge;
    if (!kludge.ends_with('\r')) packed += '\r';
  }
  // Written out, the chain has as many control lines as the text had: none was added.
  check(static_cast<size_t>(std::count(block.begin(), block.end(), '\001')) ==
        first.kludges.size());
  size_t packedLines = 0;
  for (size_t i = 0; i < packed.size(); ++i)
    if (packed[i] == '\001' && (i == 0 || packed[i - 1] == '\r')) ++packedLines;
  const size_t areaLines = static_cast<size_t>(std::count_if(
      first.kludges.begin(), first.kludges.end(),
      [](const std::string& k) { return k.starts_with("AREA:"); }));
  check(packedLines + areaLines == first.kludges.size());

  // Whatever the text names, an attached file is a plain name inside the attach directory.
  const std::string& attachDir = attachDirectory();
  for (const AttachRecord& record : w.attachList) {
    check(which != MessageInstance::kNetmail);
    check(record.targetPath == attachDir + record.fileName);
    check(!record.fileName.empty() && record.fileName.find("..") == std::string::npos);
    check(record.fileName.find_first_of("/\\:") == std::string::npos);
    check(std::filesystem::is_regular_file(std::filesystem::symlink_status(record.targetPath)));
  }

  // The kind of a line is the first table prefix it starts with.
  const int kind = controlLineKind(text);
  for (int k = 0; k < static_cast<int>(controlLineTable.size()); ++k) {
    if (text.starts_with(controlLineTable[k])) {
      check(kind == k);
      break;
    }
    check(kind != k);
  }
  if (kind >= 0) check(text.starts_with(controlLineTable[kind]));

  // The scanner keeps no state between messages that changes the result.
  const Scanned second = scan(run, text, which, attr);
  check(same(first, second));
  return 0;
}
