// The *.MSG netmail writer: the 190-byte stored-message header and new numbered *.MSG files
// written from netmailMessage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quendal {

struct RunState;
struct MessageHeader;

// The 190 bytes at the start of every *.MSG file. Zones and points are not in it: they travel
// in the INTL, FMPT and TOPT control lines. The texts are kept as their fields stand, so that
// a header read and written back is unchanged.
struct MsgFileHeader {
  static constexpr size_t kSize = 190;
  static constexpr size_t kNameSize = 36, kSubjectSize = 72, kDateSize = 20;
  // Where the fields rewritten in place lie: the subject and the attribute word.
  static constexpr size_t kSubjectOffset = 72, kAttrOffset = 186;
  std::array<char, kNameSize> from{};
  std::array<char, kNameSize> to{};
  std::array<char, kSubjectSize> subject{};  // for file attaches the file path
  std::array<char, kDateSize> date{};        // "DD Mon YY  HH:MM:SS" and a NUL
  uint16_t timesRead = 0;
  uint16_t destNode = 0;
  uint16_t origNode = 0;
  uint16_t cost = 0;
  uint16_t origNet = 0;
  uint16_t destNet = 0;
  uint32_t dateWritten = 0;  // SquishStamp
  uint32_t dateArrived = 0;  // SquishStamp
  uint16_t replyTo = 0;
  uint16_t attr = 0;  // FTS-0001 attribute word
  uint16_t nextReply = 0;
};

void encodeMsgHeader(const MsgFileHeader& h, std::span<uint8_t, MsgFileHeader::kSize> out);
void decodeMsgHeader(std::span<const uint8_t, MsgFileHeader::kSize> in, MsgFileHeader& h);

// Who made the message writeMsgFile is asked to write.
enum MsgKind : int {
  kMsgFileAttach = 1,  // a file-attach message of the packing step
  kMsgFromPacket = 2,  // netmail taken from an inbound packet
  kMsgGenerated = 4,   // reports, notices, postings and Echo Manager replies made here
};

// What the caller of writeMsgFile adds to a message beyond netmailMessage.
struct MsgWriteOptions {
  std::string_view tailText;  // written after the body (a tear or origin line); empty: none
  bool directReply = false;   // kMsgGenerated only: adds the FLAGS DIR control line
};

// Writes netmailMessage as a new *.MSG file and returns its path. The caller fills the header
// (names, addresses with zones and points, attr, dateTime, written, arrived), the kludges chain
// and the body (header.body and bodyLength in text).
//
// Netmail to one of our addresses (all four parts) goes to the inbound netmail directory with
// the in-transit bit cleared, all other netmail to the outbound netmail directory. The file
// takes the highest number among the directory's *.msg files plus one and never replaces an
// existing file. Messages made here (kMsgFileAttach, kMsgGenerated) get MSGID, INTL, FMPT and
// TOPT lines first. The file is written under a temporary name and then given its number, so it
// exists only whole. Netmail from a packet may instead be taken by a carbon move rule
// (hooks.carbonNetmail) or be a duplicate under NetMailDupes; then nothing is written and the
// result is empty. A duplicate is counted as a dupe (run and area), the tossed count the caller
// made for it is taken back, and unless KillDupes is set it goes to the DupeArea
// (hooks.netmailToDupeArea).
//
// Ends the run with "File %s open/create error" (Reason::kOpenCreate) when the file or the
// NetMailSemaphore cannot be created, also when no netmail directory is configured, and through
// the file layer on write errors.
std::string writeMsgFile(RunState& run, MsgKind kind, const MsgWriteOptions& options = {});

// A message made here (a report, a notice, a reply) with header and text as its whole body,
// written as a new *.MSG file through netmailMessage (kMsgGenerated); returns its path.
std::string writeGeneratedNetmail(RunState& run, MessageHeader header, std::string text,
                                  const MsgWriteOptions& options = {});

// The number of a file named "<decimal number>.msg" (letter case ignored, at most 18 digits);
// nullopt for any other name.
std::optional<uint64_t> msgFileNumber(std::string_view name);

// A "<number>.msg" file of a directory.
struct NumberedMsgFile {
  uint64_t number = 0;
  std::string name;       // as the directory holds it
  uint8_t attribute = 0;  // DOS attributes (read-only, hidden, system ...); 0 on POSIX
};
// The "<number>.msg" files of directory (with its separator), letter case ignored, lowest number
// first; other names are left out.
std::vector<NumberedMsgFile> numberedMsgFiles(const std::string& directory);

// The path the next writeMsgFile of netmailMessage takes when it writes a file (its directory
// by the message's destination, its number the next free one); empty without a netmail
// directory. A note written before the message names it, so that a rerun after a kill knows
// whether the message was written: a *.MSG file appears only whole.
std::string plannedMsgPath(RunState& run);

// The next free *.MSG number of directory (which ends with a separator): the highest number of
// its files named "<decimal number>.msg", letter case ignored, plus one; 1 when there is none.
uint64_t nextMsgNumber(const std::string& directory);

// Point stripping of a message from a link with option +L. A MSGID line whose address has a
// point gets point 0 (the serial and the rest of the line stay); other lines come back as they
// are.
std::string stripMsgidPoint(std::string_view line);
// In the line of body that contains " * Origin", the point of the address in parentheses at
// its end becomes 0, the rest of the line moves left and blanks fill it to its old length. An
// address without a point and a body without an origin line are left alone.
void stripOriginPoint(std::string& body);

}  // namespace quendal
