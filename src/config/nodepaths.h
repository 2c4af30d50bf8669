// Where the notes a run leaves for the next one may point. A note names files the next run
// writes, cuts, renames or deletes (bases, inbound and outbound packets, bundles, flow files,
// *.MSG files); before anything is done to a path a note names, it is checked to lie in the
// node's own directories, so that a note someone else planted cannot make a run touch anything
// else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quendal {

struct RunState;

// Whether path lies below directory (with or without its trailing separator): a lexical test on
// the texts as the configuration and the program build them, with no "." or ".." component
// after the directory and something after it; letters compared ignoring case where the
// platform's file names do.
bool liesInside(std::string_view path, std::string_view directory);

// The node's own places, gathered once from the configuration: its directories and the bases
// of its areas.
class NodePlaces {
 public:
  explicit NodePlaces(RunState& run);

  // Whether stem (a base's path without extension) is the path of one of the configured Squish
  // areas (echo, local, bad or dupe area).
  bool isAreaBase(std::string_view stem) const;
  // Whether path names a file of one of the node's outbound directories: the BinkleyTerm
  // outbounds (the Outbound directory and its zone directories), the work outbound and the
  // outbound staging directory, the file boxes, the flag directory.
  bool isOutboundFile(std::string_view path) const;
  // Whether path lies in the work outbound or the staging directory, where outbound packets are.
  bool isOutboundPacket(std::string_view path) const;
  // Whether path is a packet (".pkt", any case) in the work directory or an inbound directory.
  bool isInboundPacket(std::string_view path) const;
  // Whether path lies in the directory of a netmail area.
  bool isNetmailFile(std::string_view path) const;
  // Whether path is a file a note may write into a base with: the .sqd, .sqi or .sqp file of a
  // configured area, or the duplicate ring of a netmail area.
  bool isBaseFile(std::string_view path) const;

 private:
  std::string outbound_;
  std::vector<std::string> inboundDirs_;   // the work directory first
  std::vector<std::string> outboundDirs_;
  std::vector<std::string> packetDirs_;
  std::vector<std::string> netmailDirs_;
  std::vector<std::string> bases_;
};

// Logs at level 1 and shows that the note at notePath names path, which lies outside the node,
// and is therefore ignored.
void reportForeignNotePath(RunState& run, const std::string& notePath, const std::string& path);

}  // namespace quendal
