// Outbound attach: the packets of the packet list are packed into ArcMail bundles named by the
// day of the week and handed to the mailer in the link's outbound style (BinkleyTerm flow files,
// FrontDoor file-attach netmail, file boxes), with the mailers' busy flags honoured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/address.h"
#include "driver/lowlevel.h"
#include "platform/platform.h"

namespace quendal {

struct RunState;

// Packs and attaches the packets of run.outbound.packetList that are not sent yet (with onlyFull,
// only those marked full). Packets of a link whose mailer is busy stay as ".out" for a later run.
// Our own busy flags are held only while one packet is packed and attached, and are removed
// however that ends (also when the run ends through fatalExit).
void packAndAttach(RunState& run, bool onlyFull);
// The same with the local time taken as now: its weekday names the bundles, and a bundle is
// appended to only when it was written less than a day before it.
void packAndAttach(RunState& run, bool onlyFull, const platform::LocalTime& now);

// A bundle as the mailer is told of it (flow lines, file-attach subjects): by its full path. A
// path relative to ours (a relative Outbound) gets the current directory in front.
std::string fullPathOf(const std::string& path);

// Where the BinkleyTerm mailer keeps a link's mail: the Outbound path, with the zone as the
// extension outside our main zone, and for a point its boss's ".pnt" directory; the busy flags
// and flow files there are named by the node (or the point).
struct BinkleyNames {
  std::string directory;  // with its separator
  std::string stem;       // "nnnnffff", or "0000pppp" for a point
};
BinkleyNames binkleyNamesFor(const RunState& run, const FtnAddress& dest);

// A busy flag of ours. It is created only when no file has its name, and deleted when the work
// on the link is done, also while an ending run unwinds; a flag of another program is never
// touched.
class OwnFlag {
 public:
  OwnFlag() = default;
  OwnFlag(const OwnFlag&) = delete;
  OwnFlag& operator=(const OwnFlag&) = delete;
  ~OwnFlag() { drop(); }

  // Creates path with the flag text; false when it exists or cannot be made. The flag appears
  // whole in one step (written under another name first), so that a run killed at any moment
  // leaves either no flag or one with our text, which the next run knows as its own.
  bool take(const std::string& path, unsigned umask);
  // Removes the flag. The handle stays open while the flag is held, so that a file another
  // program made under the same name after removing ours (as stale) is not deleted.
  void drop();

 private:
  std::string path_;
  FileHandle file_;
};

// The busy state of a link, with the flags we hold while we change its outbound.
struct LinkFlags {
  bool busy = false;
  OwnFlag binkley, frontDoor;
};

// Looks for the mailers' busy flags of dest (BinkleyTerm ".bsy" and ".csy" beside its flow
// files, unless DoNotCheckBSY / DoNotCheckCSY; FrontDoor flags in FlagDirectory) and takes our
// own when there are none; flags.busy when a mailer holds the link or ours cannot be made. The
// BinkleyTerm directory is created when missing.
void takeFlags(RunState& run, const FtnAddress& dest, const BinkleyNames& names, LinkFlags& flags);

// The flow files of every flavour ("<stem>.?lo") of directory (with its separator).
std::vector<std::string> flowFilesOf(const std::string& directory, const std::string& stem);

// The whole text of a flow file, waiting while another program holds it; nullopt when it cannot
// be opened for another reason.
std::optional<std::string> readFlowFile(RunState& run, const std::string& path);

// The first two letters of the weekday's English name, upper-cased ("SU" for 0 ... "SA" for 6).
std::string_view dayLetters(int weekday);

// The 8-character bundle base name of a packet from orig to dest under the link's bundle naming
// (1 standard, 2 point form a/b, other values point form p/n, 10 CRC form).
std::string bundleBaseName(const FtnAddress& orig, const FtnAddress& dest, int16_t naming);

// The file-box directory of a link below the box root, ending with a separator (style 0: base-32
// name, 1: dotted address, 2: prefix and dotted address, others: empty).
std::string boxDirectoryName(const FtnAddress& address, uint16_t style, bool hold,
                             std::string_view prefix);

// The name of the FrontDoor busy flags of a link: the CRC-32 (initial value 0xFFFFFFFF, not
// inverted) of "zone:net/node.point" ("zone:net/node" for point 0) as 8 upper-case hex digits.
std::string frontDoorFlagName(const FtnAddress& address);

// The bundle name chosen by nextBundleName.
struct BundleName {
  std::string path;
  bool newBundle = true;  // the file did not exist: the bundle is made, not appended to
  bool existed = false;   // some name of the search existed
};
// How a bundle may be appended to: AddToArc in force, and the largest size still appended to
// (0: no limit).
struct AppendRules {
  bool addToArc = false;
  uint32_t maxArchive = 0;
};
// Advances the last character of path (0-9, then a-z) until a usable name is found: a free one,
// or, under AddToArc, a non-empty bundle within the size limit. At z the name is taken if free or
// non-empty; an empty z starts again at 0.
BundleName nextBundleName(const std::string& path, const AppendRules& rules);

// The pack note "packnote.$$$" in the work directory: written before the archiver adds a packet
// to its bundle, removed once the packet is gone and the bundle attached. A run killed in between
// leaves it, and the next run finishes that packet (completeInterruptedPack), so that the packet
// does not go into a second bundle and reach the link twice. The file holds notes back to back:
// the note of the packing at work, and those of interrupted attaches that wait for a busy link.
inline constexpr const char* kPackNoteName = "packnote.$$$";
struct PackNote {
  std::string packet;             // the packet as packed (".pkt")
  std::string bundle;             // the bundle it is added to
  int64_t bundleSizeBefore = -1;  // the bundle's size before; -1: it did not exist
  std::string stagingName;        // empty file kept in the outbound staging directory, or empty
  std::string flowFile;           // flow file that is to name the bundle, or empty
  std::string flowLine;           // the line for it: "^" or "#" and the bundle path
  bool attachMessage = false;     // a file-attach netmail names the (new) bundle
  FtnAddress orig, dest;          // the packet's addresses, for that netmail
  uint16_t attributes = 0;        // its attribute word
};
// The note's bytes: "QPCK", packet, bundle (each a 16-bit length and the text), the size before
// (64-bit), staging name, flow file, flow line (texts), flags (16-bit, bit 0 attachMessage), orig
// and dest (zone, net, node, point, 16-bit each), attributes (16-bit), and a CRC-32 (initial
// value 0) of every byte before it; all little-endian.
std::vector<uint8_t> encodePackNote(const PackNote& note);
// The note at the start of bytes; nullopt when they do not start with a whole note (torn, or not
// a note at all). used, when given, receives the note's length.
std::optional<PackNote> decodePackNote(std::span<const uint8_t> bytes, size_t* used = nullptr);

// Before packing (also at the start of packAndAttach): the notes left by a killed run are dealt
// with. When a note's bundle exists, is not empty and has another size than before, the packet
// went into it: the packet (if still there) and its companion list are deleted and the bundle is
// attached (a flow line is never written twice), with our busy flags held; while a mailer's flag
// holds the link, the note stays for a later call. Otherwise the packet is left for normal
// packing. A flag holding our own text was left by a killed run of ours: it keeps the mailer out
// as well, and it is left in place.
void completeInterruptedPack(RunState& run);

}  // namespace quendal
