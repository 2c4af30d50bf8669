// Link lines written back: a link whose settings the Echo Manager changed gets its Link line
// rebuilt from its record, in every configuration file that holds it.
#pragma once

#include <string>

namespace quendal {

struct RunState;
struct LinkEntry;

// The Link (or LinkManager) line of link without its line end: the address, then each option
// the link's given bits name, in a fixed order, so that the configuration reader reads back the
// same settings.
std::string buildLinkLine(const LinkEntry& link);

// Replaces the first Link/LinkManager line of link's address in the main configuration file and
// its Include files by buildLinkLine, keeping the line end of the old line. Every other byte
// stays; the file is replaced crash-safely. The link's rewritten mark is cleared first, so a
// second change in the same run reaches the file too. Returns whether a line was written.
bool rewriteLinkLines(RunState& run, LinkEntry& link);

}  // namespace quendal
