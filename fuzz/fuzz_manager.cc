// Fuzz target of the Echo Manager: the input is the text of one request to the robot; its first
// byte chooses the verdict, the LinkManager right and a few settings. A small node (links, areas
// in two groups, one area in an Include file) is written into a private directory for every
// input and the request is handled as the Serv phase would. The request may change area and Link
// lines only: every other line of both files stays byte for byte, and the files still load with
// the same areas and links. No reply, no log line (at LogLevel 255) and no console line shows
// a link's password unless the request itself holds that text, and the replies are bounded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/qendset.h"
#include "driver/control.h"
#include "driver/runstate.h"
#include "fuzz_support.h"
#include "manager/configfile.h"
#include "manager/manager.h"
#include "message/chains.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using fuzz::check;
using fuzz::writeFile;
using fuzz::readFile;

const fs::path& workDirectory() {
  static const fuzz::ScratchDirectory dir("manager");
  return dir.path();
}

std::string mainConfig(uint8_t choice) {
  std::string text =
      "Address 2:5020/100\r\n"
      "LogFile quendal.log\r\nLogLevel 255\r\n"
      "NetArea NETMAIL netmail\r\n"
      "ManagerName AreaFix\r\n";
  if (choice & 4) text += "ManagerSendRules\r\n";
  if (choice & 8) text += "GroupsIgnoreCase\r\n";
  if (choice & 16) text += "ManagerReScan\r\n";
  text +=
      "; links\r\n"
      "Link 2:5020/1 #secret $AbB $-B ~\"A Sysop\" 64K,1M &ZIP +H\r\n"
      "LinkManager 2:5020/2 #pw2 $A\n"
      "\r\n"
      "EchoArea A.ONE a1 -$gA 2:5020/3 2:5020/1 4\r\n"
      "EchoArea A.TWO a2 -$gA -Y2:5020/1 -Z2:5020/2\r\n"
      "EchoArea B.ONE b1 -$gB\r\n"
      "EchoArea b.low b2 -$gb 5\r\n"
      "Include areas.inc\r\n"
      "EchoArea C.ONE c1 -$gC\n";
  return text;
}

constexpr std::string_view kInclude = "EchoArea INC.ONE i1 -$gA 2:5020/9\r\n; end\x1A";
constexpr std::string_view kCompress =
    "Archiver ZIP\r\nExtension zip\r\nIdent 0,504b0304\r\nAdd zip %a %f\r\nExtract unzip "
    "%a\r\nEnd\r\nArchiver ARJ\r\nExtension arj\r\nIdent 0,60ea\r\nAdd arj %a %f\r\nExtract "
    "arj %a\r\nEnd\r\n";

// The lines that are neither area lines nor Link lines.
std::vector<std::string> otherLines(std::string_view bytes) {
  std::vector<std::string> kept;
  for (const ConfigLine& line : splitConfigLines(bytes)) {
    const std::vector<ConfigToken> tokens = tokenizeConfigLine(line.text);
    const std::string_view first = tokens.empty() ? std::string_view() : tokens[0].value;
    if (first == "EchoArea" || first == "Link" || first == "LinkManager") continue;
    kept.push_back(line.text + line.end);
  }
  return kept;
}

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

struct Loaded {
  size_t areas = 0, links = 0;
};

Loaded load(const fs::path& dir) {
  RunState run;
  std::string console;
  run.consoleCapture = &console;
  run.quiet = true;
  run.programDir = dir.string() + "/";
  run.configName = (dir / "quendal.cfg").string();
  Loaded loaded;
  try {
    loadConfiguration(run);
    loaded = {run.areas.areaCount, run.links.links.size()};
    fatalExit(run, Reason::kNormal);
  } catch (const RunEnded&) {
  }
  return loaded;
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size == 0) return 0;
  const fs::path& dir = workDirectory();
  static const fs::path started = fs::current_path();
  std::error_code ignored;
  fs::current_path(dir, ignored);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ignored))
    fs::remove_all(entry.path(), ignored);
  fs::create_directories(dir / "netmail");
  const uint8_t choice = data[0];
  const std::string config = mainConfig(choice);
  writeFile(dir / "quendal.cfg", config);
  writeFile(dir / "areas.inc", kInclude);
  writeFile(dir / "compress.cfg", kCompress);
  writeFile(dir / "a1.sqr", "rules\r");
  const Loaded before = load(dir);

  ManagerRequest request;
  MessageHeader& h = request.header;
  h.origZone = h.destZone = 2;
  h.origNet = h.destNet = 5020;
  h.origNode = (choice & 32) ? 2 : 1;
  h.destNode = 100;
  h.fromName = "Sysop";
  h.toName = "AreaFix";
  h.subject = "secret";
  request.text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto verdict = static_cast<RequestVerdict>((choice & 3) % 3);

  RunState run;
  std::string console;
  run.consoleCapture = &console;
  run.quiet = true;
  run.version = "0.1";
  run.programDir = dir.string() + "/";
  run.configName = (dir / "quendal.cfg").string();
  try {
    loadConfiguration(run);
    handleManagerRequest(run, request, verdict, (choice & 64) != 0);
    fatalExit(run, Reason::kNormal);
  } catch (const RunEnded&) {
  }

  const std::string configAfter = readFile(dir / "quendal.cfg");
  const std::string includeAfter = readFile(dir / "areas.inc");
  check(otherLines(configAfter) == otherLines(config));
  check(otherLines(includeAfter) == otherLines(kInclude));
  if (verdict != RequestVerdict::kAccepted)
    check(configAfter == config && includeAfter == kInclude);
  const Loaded after = load(dir);
  check(after.areas == before.areas && after.links == before.links);

  // The links' passwords (the request's subject among them) stay out of every text the run
  // wrote, unless the request's own lines hold them. At most a few dozen replies are written
  // (ten lists and reports, each split in parts, the subscription, status and refusal replies).
  std::string written = readFile(dir / "quendal.log") + console;
  size_t replies = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / "netmail", ignored)) {
    written += readFile(entry.path());
    ++replies;
  }
  written = lowerCase(written);
  const std::string asked = lowerCase(request.text);
  for (const std::string_view secret : {"secret", "pw2"})
    check(asked.find(secret) != std::string::npos || written.find(secret) == std::string::npos);
  check(replies <= 200);

  fs::current_path(started, ignored);
  return 0;
}
