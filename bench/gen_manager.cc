// Writes a node for the Echo Manager benchmark: quendal.cfg with N echo areas in group A, every
// one linked to the uplink 2:5020/1, a downlink 2:5020/10 allowed group A, and in netmail/1.msg a
// request from that downlink to the robot with the single line "*" (subscribe to every area).
// Written from the stored-message layout alone (a 190-byte header, the text, a NUL), sharing no
// code with the program.
//
//   gen_manager --out DIR [--areas N]

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void put16(std::string& out, size_t at, unsigned value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>(value >> 8 & 0xFF);
}

void putText(std::string& out, size_t at, const std::string& text) {
  out.replace(at, text.size(), text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string outDir;
  unsigned areas = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--out") outDir = value;
    else if (key == "--areas") areas = static_cast<unsigned>(std::stoul(value));
    else {
      std::cerr << "gen_manager: unknown option " << key << "\n";
      return 2;
    }
  }
  if (outDir.empty()) {
    std::cerr << "usage: gen_manager --out DIR [--areas N]\n";
    return 2;
  }
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(outDir) / "netmail");
  fs::create_directories(fs::path(outDir) / "echo");
  std::ofstream config(fs::path(outDir) / "quendal.cfg", std::ios::binary);
  config << "Address 2:5020/2\r\nLogLevel 3\r\nWorkDir ./work/\r\n"
            "Outbound ./out\r\nNetArea NETMAIL ./netmail\r\nManagerName AreaFix\r\n"
            "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
            "Link 2:5020/1 +U\r\nLink 2:5020/10 #secret $A\r\n";
  for (unsigned a = 0; a < areas; ++a) {
    char line[96];
    std::snprintf(line, sizeof line, "EchoArea BENCH.%05u ./echo/b%05u -$gA 2:5020/1\r\n", a, a);
    config << line;
  }
  std::string msg(190, '\0');
  putText(msg, 0, "Downlink Sysop");
  putText(msg, 36, "AreaFix");
  putText(msg, 72, "secret");
  putText(msg, 144, "14 Dec 26  12:00:00");
  put16(msg, 166, 2);     // destination node
  put16(msg, 168, 10);    // origin node
  put16(msg, 172, 5020);  // origin net
  put16(msg, 174, 5020);  // destination net
  put16(msg, 176, 2);     // destination zone
  put16(msg, 178, 2);     // origin zone
  put16(msg, 186, 0x0101);  // Private, Local
  msg += "\001INTL 2:5020/2 2:5020/10\r\001MSGID: 2:5020/10 12345678\r*\r";
  msg.push_back('\0');
  std::ofstream(fs::path(outDir) / "netmail" / "1.msg", std::ios::binary) << msg;
  return 0;
}
