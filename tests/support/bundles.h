// Bundles made by hand for tests: the tiny test archiver's format and stored LHA archives, which
// Debian's lhasa unpacks although it has no packer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendal::testing {

// One file inside a bundle.
struct BundleFile {
  std::string name;
  std::string bytes;
};

inline void putLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// The tiny archiver's format: "TNYA", per file a 16-bit name length, the name, a 32-bit size and
// the bytes, then "TEND".
inline std::string tinyBundle(const std::vector<BundleFile>& files) {
  std::string out = "TNYA";
  for (const auto& f : files) {
    putLe(out, static_cast<uint32_t>(f.name.size()), 2);
    out += f.name;
    putLe(out, static_cast<uint32_t>(f.bytes.size()), 4);
    out += f.bytes;
  }
  return out + "TEND";
}

// The names stored in a tiny bundle, in order.
inline std::vector<std::string> tinyBundleNames(const std::string& bytes) {
  std::vector<std::string> names;
  size_t at = 4;
  while (at + 2 <= bytes.size() && bytes.compare(at, 4, "TEND") != 0) {
    const size_t n = static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
    names.push_back(bytes.substr(at + 2, n));
    at += 2 + n;
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(bytes[at + i]);
    at += 4 + size;
  }
  return names;
}

// An LHA archive of stored (-lh0-) files with level-0 headers; lhasa unpacks it, so tests need no
// LHA packer.
inline std::string lhaBundle(const std::vector<BundleFile>& files) {
  const auto crc16 = [](const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
      crc ^= c;
      for (int i = 0; i < 8; ++i)
        crc = (crc & 1) ? static_cast<uint16_t>(crc >> 1 ^ 0xA001) : crc >> 1;
    }
    return crc;
  };
  std::string out;
  for (const auto& f : files) {
    std::string head = "-lh0-";
    putLe(head, static_cast<uint32_t>(f.bytes.size()), 4);  // packed size
    putLe(head, static_cast<uint32_t>(f.bytes.size()), 4);  // original size
    putLe(head, 0x5A8C6000, 4);                             // DOS stamp
    head += '\x20';                                         // attribute
    head += '\0';                                           // header level 0
    head += static_cast<char>(f.name.size());
    head += f.name;
    putLe(head, crc16(f.bytes), 2);
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    out += static_cast<char>(head.size());
    out += static_cast<char>(sum & 0xFF);
    out += head + f.bytes;
  }
  return out + '\0';
}

// Debian's archivers as an operator of the POSIX build configures them (zip, unzip, arj and lhasa's
// lha).
inline const char* const kDebianArchivers =
    "; Debian's archivers\r\n"
    "Archiver ZIP\r\n"
    "Extension zip\r\n"
    "Ident 0,504b0304\r\n"
    "LNX Add zip -9 -j -q %A %F\r\n"
    "LNX Extract unzip -o -j -qq -C %A %F -d %P\r\n"
    "End\r\n"
    "Archiver ARJ\r\n"
    "Extension arj\r\n"
    "Ident 0,60ea\r\n"
    "LNX Add arj a -e -y %A %F\r\n"
    "LNX Extract arj e -y %A %P %F *.PKT\r\n"
    "End\r\n"
    "Archiver LHA\r\n"
    "Extension lzh\r\n"
    "Ident 2, 2d6c68\r\n"
    "LNX Extract lha -efiq2w=%P %A %F\r\n"
    "End\r\n";

}  // namespace quendal::testing
