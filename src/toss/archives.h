// Running the external archivers: unpacking inbound bundles and adding packets to outbound bundles,
// with the command line built from the archiver's template in compress.cfg.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/parscomp.h"
#include "driver/address.h"

namespace quendal {

struct RunState;

enum class ArchiverMode : int { kUnpack = 1, kPack = 2 };

// What packing needs besides the bundle and the packet: the link and how much goes to it.
struct PackInfo {
  std::string packer;  // the link's packer name, compared with the archiver names
  FtnAddress link;
  long long size = 0;  // bytes to compress; 0 or less: nothing is run
};

// runArchiver's result when no archiver was run: the bundle's type is unknown, no archiver has the
// packer's name, or there was nothing to pack.
inline constexpr int kArchiverNotRun = -1;

// The file argument (%F) of an Extract command: the packets of the bundle.
inline constexpr std::string_view kPacketMask = "*.pkt";
// No file an archiver writes while unpacking may grow beyond this (256 MiB); where the system
// can stop it (POSIX), the archiver is stopped and fails. The bundle driver also refuses a
// bundle whose files together exceed it.
inline constexpr long long kUnpackFileLimit = 256LL * 1024 * 1024;

// Adds the packet files to bundle with the archiver named pack.packer (%P is the work
// directory). Returns the archiver's exit code (0 success), or kArchiverNotRun. On success the
// packet is deleted once the bundle exists; on failure it is set aside under the extension
// "out". A program that cannot be started counts as failed (-1).
int runArchiver(RunState& run, const std::string& bundle, const std::string& files,
                const PackInfo& pack);

// Unpacks bundle with the archiver whose signature stands in it, running that archiver in
// directory, which is also its %P (the mask "*.pkt" is its %F); the bundle is left as it is.
// Returns the archiver's exit code (0 success), kArchiverNotRun when no archiver knows the bundle
// (reported), or -1 when the command is empty or cannot be started.
int unpackBundle(RunState& run, const std::string& bundle, const std::string& directory);

// Logs at level 1, and shows unless quiet, that the archiver failed with code on input (a bundle
// or a packet) and whether input was renamed aside.
void reportFailedInput(RunState& run, const std::string& input, int code, bool renamed);

// The index of the first archiver whose signature stands in bundle at its offset (a negative offset
// counts from the end: offset - 1 bytes before it), or -1 when none does or the bundle cannot be
// read. A definition without a signature never matches.
int archiverForBundle(RunState& run, const std::vector<ArchiverEntry>& archivers,
                      const std::string& bundle);
// The index of the first archiver named packer (ignoring case, whole name), or -1.
int archiverForPacker(const std::vector<ArchiverEntry>& archivers, std::string_view packer);

// The values of the template macros %A, %F and %P.
struct ArchiverMacros {
  std::string bundle;   // %A
  std::string files;    // %F
  std::string workDir;  // %P
};

// One archiver command, ready for runChild.
struct ArchiverCommand {
  std::vector<std::string> argv;
  // The word that held %F, with its macros replaced (unquoted); empty when no word held it.
  std::string fileArgument;
};

// Splits templ at blanks and replaces the macros in each word (letters ignoring case; "%" and any
// other character stay as written). Without the shell the words are the argument vector, so no
// character of a value can change the command. Through the shell, the words are joined with blanks
// into one command line for the command interpreter, and every replaced value is quoted for it
// (platform::quoteForShell); the template's own text is left for the interpreter.
ArchiverCommand buildArchiverCommand(std::string_view templ, bool viaShell,
                                     const ArchiverMacros& macros);

// The list file beside a packet: fileArgument with everything after its last "." replaced by "ouf";
// empty when the argument has no ".".
std::string listFileName(const std::string& fileArgument);

// path with the first letter of its extension replaced by letter ("x.mo0" -> "x.bo0"), or with the
// whole extension replaced by extension; empty when the file name has no extension.
std::string withExtensionLetter(const std::string& path, char letter);
std::string withExtension(const std::string& path, std::string_view extension);

// A name for setting a file aside that destroys nothing: wanted when no file has that name, else
// wanted with its last character replaced by the first of 0-9, a-z that gives a free name; empty
// when all are taken.
std::string freeName(const std::string& wanted);

// The work directory with its separator: WorkDir, else the program directory, else the current
// directory ("." and a separator).
std::string workDirectory(const RunState& run);

}  // namespace quendal
