// Fuzz target of the *.MSG netmail reader: the input is the whole file. The reader never rejects
// a file; what it leaves in netmailMessage must be consistent, and a second read of the same
// bytes must give the same result. A message the reader finds to be for export is then packed
// for its destination as the netmail export packs it: the packet must hold it whole, followed by
// the terminator, and nothing may end the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "driver/control.h"
#include "driver/runstate.h"
#include "export/netexport.h"
#include "export/packets.h"
#include "fuzz_support.h"
#include "message/chains.h"
#include "netmail/msgtobuf.h"

namespace quendal {
namespace {

using fuzz::check;

void configure(RunState& run, std::string& console) {
  run.consoleCapture = &console;
  run.quiet = true;
  run.version = "0.1";
  run.programDir = "/nonexistent-quendal-fuzz/";
  for (const FtnAddress& a : {FtnAddress{2, 5020, 100, 0}, FtnAddress{2, 5020, 100, 5}}) {
    AddressEntry e;
    e.address = a;
    run.settings.addresses.push_back(e);
  }
}

struct Read {
  MsgReadResult result = kMsgNotForExport;
  std::string from, to, subject, text;
  int32_t textLength = 0, bodyLength = 0;
  uint32_t body = 0;
  uint16_t origZone = 0, origNet = 0, origNode = 0, origPoint = 0;
  uint16_t destZone = 0, destNet = 0, destNode = 0, destPoint = 0;
  bool operator==(const Read&) const = default;
};

Read readOnce(RunState& run, std::string_view bytes) {
  Read r;
  r.result = readMsgBytes(run, bytes, "fuzz.msg");
  const MessageBuffer& m = run.messages.netmailMessage;
  const MessageHeader& h = m.header;
  r.from = h.fromName;
  r.to = h.toName;
  r.subject = h.subject;
  r.text = m.text;
  r.textLength = m.textLength;
  r.bodyLength = m.bodyLength;
  r.body = h.body;
  r.origZone = h.origZone;
  r.origNet = h.origNet;
  r.origNode = h.origNode;
  r.origPoint = h.origPoint;
  r.destZone = h.destZone;
  r.destNet = h.destNet;
  r.destNode = h.destNode;
  r.destPoint = h.destPoint;
  freeMessage(run.messages, MessageInstance::kNetmail);
  return r;
}

const std::filesystem::path& outbound() {
  static const fuzz::ScratchDirectory dir("msg");
  static const std::filesystem::path out = dir.path() / "out";
  return out;
}

// Packs the message read from bytes for its destination into a new packet of an empty work
// outbound and checks the packet.
void packOnce(std::string_view bytes) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::remove_all(outbound(), ignored);
  fs::create_directories(outbound());
  RunState run;
  std::string console;
  configure(run, console);
  run.settings.WorkOutbound = outbound().string() + "/";
  run.settings.outboundStaging = run.settings.WorkOutbound;
  run.settings.WorkDir = run.settings.WorkOutbound;
  try {
    if (readMsgBytes(run, bytes, "fuzz.msg") == kMsgNotForExport) return;
    const MessageHeader& h = run.messages.netmailMessage.header;
    packNetmail(run, {h.destZone, h.destNet, h.destNode, h.destPoint}, "", "");
    closeAllPackets(run);
  } catch (const RunEnded& ended) {
    std::fprintf(stderr, "run ended with status %d: %s\n", ended.status, run.logLine.c_str());
    std::abort();
  }
  size_t packets = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(outbound())) {
    if (e.path().extension() != ".out") continue;
    ++packets;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string packet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header, one whole message, the terminator and nothing after it.
    check(packet.size() > 60 && wholeMessagesEnd(packet) + 2 == packet.size());
  }
  check(packets == 1);
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RunState run;
  std::string console;
  configure(run, console);
  const Read first = readOnce(run, bytes);
  check(first.result == kMsgNotForExport || first.result == kMsgExport ||
        first.result == kMsgExportAndDelete);
  // The names come from fixed fields of 36, 36 and 72 bytes, each cut at its NUL.
  check(first.from.size() <= 36 && first.to.size() <= 36 && first.subject.size() <= 72);
  check(first.textLength >= 0 && static_cast<size_t>(first.textLength) <= first.text.size());
  check(first.bodyLength >= 0 && first.bodyLength <= first.textLength);
  check(first.body <= static_cast<uint32_t>(first.textLength));
  // Nothing the reader keeps from one message shapes how it reads the next.
  check(readOnce(run, bytes) == first);
  if (first.result != kMsgNotForExport) packOnce(bytes);
  return 0;
}
