// The *.MSG netmail reader: one stored message into netmailMessage, and whether to export it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendal {

struct RunState;

// What readMsgFile found the message to be.
enum MsgReadResult : int16_t {
  kMsgNotForExport = 0,     // for us, without text, or with a flag that keeps it here
  kMsgExport = 1,           // to be exported and then marked sent
  kMsgExportAndDelete = 2,  // to be exported and then deleted (kill/sent)
};

// Reads the *.MSG file at path into netmailMessage: the names, date, attributes and net/node
// numbers from the 190-byte header, the text up to its NUL (or the end of the file), whose
// control lines are scanned for zones, points, MSGID and FLAGS (extendedAttr). A missing zone
// becomes our first AKA's (origin) or the origin's (destination). The body follows the control
// lines.
//
// kMsgNotForExport when the destination is one of our addresses, the body holds nothing but
// blanks, tabs and line ends, or extendedAttr has any of crash, received, sent, file attached,
// orphan, hold, direct, file request, update request or immediate; otherwise
// kMsgExportAndDelete with kill/sent, else kMsgExport. A file shorter than the header is logged
// and read as an empty message (kMsgNotForExport). A missing file ends the run
// (Reason::kMissingFile).
MsgReadResult readMsgFile(RunState& run, const std::string& path);

// The same over the bytes of a *.MSG file held in memory; name is used in log lines only.
MsgReadResult readMsgBytes(RunState& run, std::string_view bytes, const std::string& name);

}  // namespace quendal
