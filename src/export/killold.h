// The Kill command: ArcMail bundles a link has not collected within its kill age are deleted from
// every place the attach step can have put them, with the flow-file lines and file-attach
// netmail that name them, and the link's operator gets a report netmail.
#pragma once

#include <cstdint>
#include <string>

namespace quendal {

struct RunState;
struct LinkEntry;

// The places a link's bundles can lie in.
enum class KillPlace : int {
  kFileBox = 1,  // a file box: the bundle alone
  kStaging = 2,  // the outbound staging directory: file-attach netmail may name the bundle
  kBinkley = 4,  // the link's BinkleyTerm directory: its flow files may name the bundle
};

// What the search for one link works with and gathers.
struct KillPass {
  uint32_t now = 0;    // the moment ages are counted to, as a DOS stamp
  std::string report;  // one line per killed bundle: "name (day Mon year) - size bytes" CR LF
};

// The Kill command: for every link with a kill age (%n), its bundles under every name the attach
// step can have given them between one of our addresses and the link are searched; when any
// were killed, a KillTemplate is set and the link has no +N, the report netmail goes to the
// link's operator.
void killOldBundles(RunState& run);

// Searches every place for bundles of one base name: the link's own box, the file boxes of every
// box style with and without hold, the link's BinkleyTerm directory and the outbound staging
// directory. True when something was killed.
bool killInPlaces(RunState& run, const LinkEntry& link, const std::string& baseName,
                  KillPass& pass);

// Kills the bundles of baseName (directory + baseName + ".mo?" ... ".su?") that are at least the
// link's kill age old by their modification time, removes what names them in a place of that
// kind, and adds their report lines. Empty files are left alone. In a BinkleyTerm directory
// nothing is touched while a mailer's busy flag holds the link, and our own flags are held while
// bundles and flow files change; a flow file is rewritten into a temporary file that takes its
// place in one step (removed when no line is left). True when something was killed.
bool killInPlace(RunState& run, const std::string& directory, KillPlace kind, const LinkEntry& link,
                 const std::string& baseName, KillPass& pass);

}  // namespace quendal
