// The control-line scanner: splits the head of a message text into control lines, fills the
// header from them and takes the AREA line.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "message/chains.h"

namespace quendal {

struct RunState;

// Kinds of control line: the position of their prefix in controlLineTable.
enum ControlKind : int {
  kControlUnknown = -1,
  kControlArea = 0,        // "AREA:" (no ^A): the echo area line
  kControlMsgid = 1,       // ^A "MSGID: "
  kControlReply = 2,       // ^A "REPLY: "
  kControlIntl = 3,        // ^A "INTL "
  kControlFmpt = 4,        // ^A "FMPT "
  kControlTopt = 5,        // ^A "TOPT "
  kControlFlags = 6,       // ^A "FLAGS "
  kControlKludgeArea = 7,  // ^A "AREA:": the area line kept in the BadArea
  kControlAttach = 8,      // ^A "ATTACN:": a file travelling with an echomail message
};

// The recognised control-line prefixes; the index is the kind.
inline constexpr std::array<std::string_view, 9> controlLineTable = {
    "AREA:",     "\001MSGID: ", "\001REPLY: ", "\001INTL ",  "\001FMPT ",
    "\001TOPT ", "\001FLAGS ",  "\001AREA:",   "\001ATTACN:"};

// The kind of the line that starts text: the first prefix of controlLineTable it begins with,
// or kControlUnknown.
ControlKind controlLineKind(std::string_view text);

// A control line as it may be written to a base or a packet: every byte that would end it or
// start another control line there (^A after the first byte, CR, LF, NUL) is replaced by '@';
// with FinalCr::kKept a CR that ends the line stays (the ATTACH line of the chain keeps one).
// Returns line itself when nothing had to be replaced, else a view of storage holding the copy.
inline constexpr char kControlByteReplacement = '@';
enum class FinalCr { kKept, kReplaced };
std::string_view singleControlLine(std::string_view line, std::string& storage,
                                   FinalCr finalCr = FinalCr::kKept);

// Scans the control lines at the start of text into the instance which and the shared fields of
// run.messages. Lines end at CR in the text of a packed message (kPacket) or a *.MSG file
// (kNetmail), at the next ^A in a message from a base (kBase), whose text is the
// control-information block of a Squish message with its final NUL. Never rejects a text: a
// line without terminator ends at the end of text. Returns 1 for netmail (AREA tag NETMAIL, or
// no AREA line), else 0; for kPacket it also sets run.messages.netmail to the result.
int scanControlLines(RunState& run, std::string_view text, MessageInstance which);

}  // namespace quendal
