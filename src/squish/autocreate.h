// Area auto-creation: new echo areas for unknown tags, their definition lines in the area file,
// their area-list lines and the created-areas report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/areas.h"
#include "driver/address.h"
#include "driver/lowlevel.h"
#include "squish/areaslots.h"

namespace quendal {

struct RunState;

// The inputs of createArea besides the tag.
struct AreaCreation {
  CreateMode mode = CreateMode::kByPacket;
  // kByPacket and kPersonal: the packet's origin. kByManager and kByManagerPassThrough: the link
  // whose LinkAdvanced settings the area takes (the uplink); it is subscribed.
  FtnAddress link;
  // The Echo Manager modes: the link that asked for the area. It is subscribed, and our address
  // for the area is chosen for it. Not used from a packet or for a personal area.
  FtnAddress requester;
  // kByManager: the definition line is written to this open file instead of the area file.
  const FileHandle* managerOutput = nullptr;
  // Closes the base open in the slot the new area will be loaded into (secondArea for a personal
  // area, currentArea otherwise); called first, when set.
  std::function<void(RunState& run)> closeTargetSlot;
};

// What createArea did. index is the area's position in the area index (areaIndexAt); the caller
// loads the area from there.
struct CreatedArea {
  int32_t index = -1;    // -1: no area (the tag cannot name an area)
  bool created = false;  // false when an area with the tag existed already
  std::string tag;       // the tag as registered (upper case)
};

// Creates the echo area of tag and registers it for the rest of the run: template settings (the
// link's LinkAdvanced template area or DefaultArea), a new base name in the template's directory or
// EchoPath, our address for the area, its links, its records in the compiled area files and the
// in-memory index, its definition line in the area file (AreaFile, or the main configuration file),
// its area-list line, and the log and "crtreprt.$$$" report lines. The tag is upper-cased and ends
// at its first blank or control character (at most 59 characters). A tag that an area line could
// not hold (empty, with a double quote, or starting with ";") creates nothing. An area that has the
// tag already is returned as it is. Ends the run with Reason::kEmergency when no base name
// is left ("AutoCreate overflow") and with Reason::kOpenCreate when the area file or the report
// file can be neither opened nor created.
CreatedArea createArea(RunState& run, std::string_view tag, const AreaCreation& how);

// The form area selection calls once it has closed the target slot: kByPacket or kPersonal, the
// link being the packet's origin (run.messages.packetOrigin). Returns the area's position in the
// area index, or -1 when there is no area.
int createAreaForSelection(RunState& run, std::string_view tag, CreateMode mode);

// The text of an area definition line. startNewLine 1: the whole line "EchoArea   TAG path -$" with
// its options, our address and the links, ended by CR LF. Any other value: only the options, our
// address and the links, for a line whose "-$" the caller has written; no line end. An area whose
// tag is empty or blank gives an empty text.
std::string areaLineText(const RunState& run, const AreaEntry& area, std::string_view description,
                         int startNewLine);

// Writes areaLineText to file. With startNewLine 1 the line is appended after the last character
// that is not ^Z (the ^Z characters are dropped), preceded by CR LF when that character is neither
// CR nor LF; otherwise the text goes at the end of the file. A failed write ends the run.
void writeAreaLine(RunState& run, const FileHandle& file, const AreaEntry& area,
                   std::string_view description, int startNewLine);

}  // namespace quendal
