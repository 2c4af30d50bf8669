// Link lines written back from the link's record.
#include "manager/linkrewrite.h"

#include <vector>

#include "config/links.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "manager/areachange.h"
#include "manager/configfile.h"

namespace quendal {

// The keyword follows managerRight. The address is always written with its point, as in
// "2:5020/2.0", so a short form read before it cannot change its meaning. Options follow in a
// fixed order, each only when its given bit is set, and each ends with a space unless the @ or D
// option closes the line.
std::string buildLinkLine(const LinkEntry& link) {
  const FtnAddress& a = link.address.address;
  std::string line = textf("%s %u:%u/%u.%u ", link.managerRight != 0 ? "LinkManager" : "Link",
                           unsigned{a.zone}, unsigned{a.net}, unsigned{a.node}, unsigned{a.point});
  const uint32_t g = link.given;
  if (g & kGivenSysopName) line += "~\"" + link.sysopName + "\" ";
  // The archive limit is written only together with the size limit, joined as "packet,archive" (5
  // and 7 give "5,7").
  if (g & kGivenSizeLimit) {
    line += textf("%lu", static_cast<unsigned long>(link.maxPacket));
    if (g & kGivenArchiveLimit) line += textf(",%lu", static_cast<unsigned long>(link.maxArchive));
    line += ' ';
  }
  if (g & kGivenManagerPassword) line += "#" + link.managerPassword + " ";
  if (g & kGivenGroups) {
    line += "$" + link.groups + " ";
    // Read-only groups are written only when groups are.
    if (g & kGivenReadOnlyGroups) line += "$-" + link.readOnlyGroups + " ";
  }
  if (g & kGivenPacker) line += "&" + link.packer + " ";
  if (g & kGivenAutoSubscribe) line += "!" + link.autoSubscribeMask + " ";
  if (g & kGivenKillDays) line += textf("%%%u ", unsigned{link.killDays});
  if (g & kGivenPacketPassword) line += "?" + link.packetPassword + " ";
  if (g & kGivenAutoCreate) line += link.autoCreate == 1 ? "+A " : "-A ";
  // A given outbound style other than 1, 2 or 4 writes nothing.
  if (g & kGivenOutboundStyle) {
    if (link.outboundStyle == 1) line += "+B ";
    if (link.outboundStyle == 2) line += "+T ";
    if (link.outboundStyle == 4) line += "+I ";
  }
  if (g & kGivenAddToArc) line += link.addToArc == 1 ? "+C " : "-C ";
  if (g & kGivenHold) line += link.hold == 1 ? "+H " : "-H ";
  if ((g & kGivenOptionL) && link.optionL == 1) line += "+L ";
  if ((g & kGivenNoKillReport) && link.noKillReport == 1) line += "+N ";
  if (g & kGivenHideRestricted) line += link.hideRestricted == 1 ? "+R " : "-R ";
  if (g & kGivenBundleNaming) {
    if (link.bundleNaming == 1) line += "+S ";
    if (link.bundleNaming == 2) line += "+X ";
    if (link.bundleNaming == -2) line += "-X ";
    if (link.bundleNaming == -1) line += "-S ";
  }
  if ((g & kGivenUplink) && link.uplink == 1) line += "+U ";
  if (g & kGivenBundleNamingZ) line += "+Z ";
  // A box style above 2 writes nothing even when given.
  if ((g & kGivenBoxStyle) && link.boxStyle <= 2)
    line += textf("^%u%s ", unsigned{link.boxStyle}, link.boxPrefix().c_str());
  // The password mode and send rules depend on no given bit and are written with a leading space
  // instead of a trailing one.
  if (link.passwordMode() != 0) line += textf("@%u", link.passwordMode());
  if (link.sendRules == 1) line += " +D";
  if (link.sendRules == -1) line += " -D";
  return line;
}

// The main file is walked first, then each Include file in order, with the address context
// advanced as the configuration reader advances it. The first Link or LinkManager line whose first
// address is the link's is replaced by the built line; later lines for the same address stay.
// Returns whether a line was replaced.
bool rewriteLinkLines(RunState& run, LinkEntry& link) {
  link.rewritten = 0;
  std::vector<std::string> files{run.configName};
  files.insert(files.end(), run.settings.includedFiles.begin(), run.settings.includedFiles.end());
  AddressContext context;
  for (const std::string& path : files) {
    if (path != run.configName) {
      const auto at = context.atInclude.find(path);
      // An include file starts from the context at its Include line in the main file, or from an
      // empty address when none was met. A missing include is skipped, while an unreadable main
      // file ends the run.
      context.current = at == context.atInclude.end() ? FtnAddress{} : at->second;
      if (!platform::fileExists(path)) continue;
    }
    const std::string oldBytes = readConfigBytes(run, path);
    std::vector<ConfigLine> lines = splitConfigLines(oldBytes);
    bool changed = false;
    for (ConfigLine& line : lines) {
      // The reader ignores overlong lines, so they are neither rewritten nor read for addresses.
      if (line.text.size() > kConfigLineMax) continue;
      const std::vector<ConfigToken> tokens = tokenizeConfigLine(line.text);
      if (isIncludeLine(tokens)) {
        if (tokens.size() > 1 && path == run.configName) {
          const std::string name = resolveName(run, std::string(tokens[1].value));
          // The context at the Include line is kept for that file. The walk over the file gives
          // the lines after the Include the context that file leaves.
          context.atInclude[name] = context.current;
          context.current = walkContext(run, name, context.current);
        }
        continue;
      }
      // The context is advanced over each line before the checks below, so later short addresses
      // keep their meaning even after the rewrite is done.
      const std::vector<AddressToken> addresses = lineAddressTokens(tokens, context.current);
      if (link.rewritten != 0 || tokens.size() < 2 || addresses.empty()) continue;
      if (!isEqualNoCase(tokens[0].value, "Link") && !isEqualNoCase(tokens[0].value, "LinkManager"))
        continue;
      if (addresses.front().value != link.address.address) continue;
      std::string built = buildLinkLine(link);
      // A built line too long for the reader is not written, and the old line stays.
      if (built.size() > kConfigLineMax) continue;
      line.text = std::move(built);
      link.rewritten = 1;
      changed = true;
    }
    // Only a file with a replaced line is rewritten, with the old bytes kept as its backup.
    if (changed) replaceConfigFile(run, path, oldBytes, joinConfigLines(lines));
  }
  return link.rewritten != 0;
}

}  // namespace quendal
