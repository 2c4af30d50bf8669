// Writes a netmail directory of *.MSG files for the netmail-speed benchmark: 1.msg to N.msg, each
// a local netmail from 2:5020/9999 to a node of net 5030 (--nodes different ones), with INTL and
// MSGID lines and a body of 300 to 2000 bytes. Written from the stored-message layout alone (a
// 190-byte header, the text, a NUL), sharing no code with the program. The same seed gives the
// same bytes.
//
//   gen_msgs --out DIR [--messages N] [--nodes K] [--seed S]

#include <cstdint>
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

}  // namespace

int main(int argc, char** argv) {
  std::string outDir;
  unsigned messages = 10000, nodes = 50;
  uint32_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--out") outDir = value;
    else if (key == "--messages") messages = static_cast<unsigned>(std::stoul(value));
    else if (key == "--nodes") nodes = static_cast<unsigned>(std::stoul(value));
    else if (key == "--seed") seed = static_cast<uint32_t>(std::stoul(value));
    else {
      std::cerr << "gen_msgs: unknown option " << key << "\n";
      return 2;
    }
  }
  if (outDir.empty() || nodes == 0) {
    std::cerr << "usage: gen_msgs --out DIR [--messages N] [--nodes K] [--seed S]\n";
    return 2;
  }
  std::filesystem::create_directories(outDir);
  uint32_t state = seed;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (unsigned n = 1; n <= messages; ++n) {
    const unsigned node = 1 + n % nodes;
    std::string out(190, '\0');
    const std::string from = "Bench Sysop", to = "Reader " + std::to_string(node);
    const std::string subject = "Netmail number " + std::to_string(n);
    const std::string date = "05 Mar 24  06:07:08";
    out.replace(0, from.size(), from);
    out.replace(36, to.size(), to);
    out.replace(72, subject.size(), subject);
    out.replace(144, date.size(), date);
    put16(out, 166, node);   // destNode
    put16(out, 168, 9999);   // origNode
    put16(out, 172, 5020);   // origNet
    put16(out, 174, 5030);   // destNet
    put16(out, 186, 0x0101); // private, local
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08x", n);
    out += "\001INTL 2:5030/" + std::to_string(node) + " 2:5020/9999\r";
    out += "\001MSGID: 2:5020/9999 " + std::string(serial) + "\r";
    const unsigned length = 300 + next() % 1700;
    std::string body;
    while (body.size() < length) body += "A line of netmail text, number " + std::to_string(next() % 1000) + ".\r";
    out += body;
    out += '\0';
    std::ofstream(std::filesystem::path(outDir) / (std::to_string(n) + ".msg"), std::ios::binary)
        .write(out.data(), static_cast<std::streamsize>(out.size()));
  }
  return 0;
}
