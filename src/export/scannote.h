// The export note "scannote.$$$" in the work directory: written before a message found in a base
// is written to its links' packets, it names the area, the message's unique id and each packet
// with its length before the message. The message is marked scanned only after it went out; a
// run killed in between leaves the note, and the next export phase cuts those packets back so
// that the message, still unscanned, goes out once. A netmail message packed from a *.MSG file
// leaves the same note naming the file instead: it is marked sent (or deleted) only after it went
// out, and a file still unmarked when a killed run is rerun has its packets cut back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/outbound.h"

namespace quendal {

struct RunState;

struct ExportNote {
  std::string tag;
  uint32_t umsgid = 0;
  std::vector<PacketMark> marks;
  std::string msgFile;  // not empty: the note is about this *.MSG file (tag and umsgid unused)
};

// The note's bytes: "QSCN", tag (16-bit length and text), unique id (32-bit), the number of marks
// (16-bit), each mark's path (16-bit length and text) and length (64-bit), and a CRC-32 of every
// byte before it; all little-endian. A note about a *.MSG file has "QMSG" and the file's path in
// place of the mark, the tag and the unique id.
std::vector<uint8_t> encodeExportNote(const ExportNote& note);
// nullopt when the bytes are not a whole note (torn, or not a note at all).
std::optional<ExportNote> decodeExportNote(std::span<const uint8_t> bytes);

// Writes the note before the message goes out (the file stays open for the next one).
void writeExportNote(RunState& run, const ExportNote& note);
// After an export: the note is closed and deleted.
void finishExportNotes(RunState& run);
// Before exporting or tossing with export: a note left by a killed run is dealt with. When its
// message is not marked scanned in its base (or cannot be found), its packets are cut back to the
// marks; the note is then deleted.
void completeInterruptedExport(RunState& run);

}  // namespace quendal
