// Fuzz target of the packet reader: the first input byte chooses the settings, the rest is the
// packet. Every message that comes out must be consistent, and must read back the same after
// it has been written into a packet again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "config/areas.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "toss/headers.h"
#include "toss/pkttobuf.h"

namespace quendal {
namespace {

using fuzz::check;

void configure(RunState& run, uint8_t options, std::string& console) {
  run.consoleCapture = &console;
  AddressEntry ours;
  ours.address = {2, 5020, 2, 0};
  run.settings.addresses.push_back(ours);
  run.settings.Secure = options & 0x01;
  run.links.PasswordIgnoreCase = options & 0x02;
  run.settings.StripToFTS = options & 0x04;
  run.settings.AddKillSent = options & 0x08;
  run.settings.DoNotTossIfDamaged = options & 0x10;
  run.settings.DupeLookPath = options & 0x20;
  run.areas.Duplicates = options & 0x40 ? 100 : 0;
  // The smallest buffer makes long names and texts cross many pieces.
  run.settings.Buffers = options & 0x80 ? 16384 : 2048;
}

struct Received {
  std::string to, from, subject, text, date;
  uint16_t attr = 0;
};

Received received(const RunState& run) {
  const MessageBuffer& m = run.messages.packetMessage;
  return {m.header.toName,
          m.header.fromName,
          m.header.subject,
          m.text,
          std::string(dateTimeText(m.header)),
          m.header.attr};
}

// The lengths and offsets the writers rely on.
void checkMessage(const RunState& run) {
  const MessageBuffer& m = run.messages.packetMessage;
  check(m.header.body <= m.text.size());
  check(m.bodyLength >= 0 && static_cast<size_t>(m.bodyLength) == m.text.size() - m.header.body);
  check(m.textLength == static_cast<int32_t>(m.controlLength) + m.bodyLength);
  check(m.seenByOffset >= static_cast<int32_t>(m.controlLength));
  check(m.seenByOffset <= m.textLength);
  check(m.header.dateTime.back() == '\0');
  check(m.text.find('\0') == std::string::npos);
  check(m.text.size() <= kPackedMessageMax);
  // Every control line stays one line when it is written to a base (lines separated by ^A) or a
  // packet (lines ended by CR): nothing inside it starts another.
  for (const KludgeNode node : m.kludges) {
    std::string_view inner = node.text;
    if (inner.ends_with('\r')) inner.remove_suffix(1);
    check(inner.find('\001', 1) == std::string_view::npos);
    check(inner.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  }
}

// Writes the message into a packet of its own and reads it back with the same settings.
void checkRoundTrip(uint8_t options, const Received& first, const MessageHeader& header) {
  std::array<uint8_t, PacketHeader::kSize> head{};
  encodePacketHeader(makePacketHeader({2, 5020, 1, 0}, {2, 5020, 2, 0}, "", {}), head);
  std::string bytes(head.begin(), head.end());
  appendPackedMessage(bytes, header, first.text);
  bytes.append(kPacketTerminator);

  RunState again;
  std::string console;
  configure(again, options, console);
  int count = 0;
  again.toss.hooks.tossMessage = [&](RunState& run) {
    const Received second = received(run);
    check(second.to == first.to.substr(0, kPackedNameMax));
    check(second.from == first.from.substr(0, kPackedNameMax));
    check(second.subject == first.subject.substr(0, kPackedSubjectMax));
    check(second.text == first.text);
    check(second.attr == first.attr);
    // A date of 19 characters reads back as it is; others were replaced by one.
    if (first.date.size() == 19) check(second.date == first.date);
    ++count;
    freeMessage(run.messages, MessageInstance::kPacket);
  };
  check(tossPacketBytes(again, {"again.pkt", 0}, bytes) == kPacketDone);
  check(count == 1);
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string_view packet(reinterpret_cast<const char*>(data + 1), size - 1);

  RunState run;
  std::string console;
  configure(run, options, console);
  AreaEntry area;
  area.tag = "TEST";
  area.ownAddress.address = {2, 5020, 2, 0};
  AddressEntry a, b;
  a.address = {2, 5020, 1, 0};
  b.address = {2, 5020, 3, 0};
  area.links = {a, b};
  run.toss.hooks.currentArea = [&](RunState&) { return &area; };
  run.toss.hooks.tossMessage = [&](RunState& r) {
    checkMessage(r);
    checkRoundTrip(options, received(r), r.messages.packetMessage.header);
    freeMessage(r.messages, MessageInstance::kPacket);
  };
  const int result = tossPacketBytes(run, {"fuzz.pkt", 0}, packet);
  check(result >= 0 && result <= 3);
  return 0;
}
