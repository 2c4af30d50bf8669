// A small *.MSG writer and reader for tests, written from the stored-message layout (a 190-byte
// header, the text, a NUL) and sharing no code with the program's own netmail files.
#pragma once

#include <cstdint>
#include <string>

#include "support/ftn_packet.h"

namespace quendal::testing {

// The bytes of a *.MSG file holding message (netmail): the header with its names, date, net and
// node numbers and attributes; INTL (always), FMPT and TOPT (when the points are not 0) and
// MSGID (when message.msgid is set) control lines; the body with a CR after it; a NUL.
std::string msgFileBytes(const TestMessage& message);

// A *.MSG file read back by the layout alone.
struct ParsedMsgFile {
  std::string from, to, subject, date, text;  // the fields up to their NUL; text up to its NUL
  uint16_t origNet = 0, origNode = 0, destNet = 0, destNode = 0, attributes = 0;
  bool valid = false;  // at least a whole header
};
ParsedMsgFile parseMsgFile(const std::string& bytes);

}  // namespace quendal::testing
