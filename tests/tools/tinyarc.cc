// Test tool: a tiny archiver with a format of its own, so that tests of both builds can run an
// archiver through compress.cfg, the command search path and the command interpreter.
//   tinyarc a <bundle> <file>...         adds the files (under their own names) to the bundle
//   tinyarc x <bundle> <dir> [<mask>]... extracts the entries matching a mask ("*", "?", letter
//                                        case ignored; all without masks) into dir
// Format: "TNYA", then per entry a 16-bit name length, the name, a 32-bit size and the bytes
// (little-endian), then "TEND". Like a real archiver it names each file on standard output. Exit
// status: 0 done, 1 usage, 2 a file cannot be read or written, 3 the bundle is damaged (the entries
// before the damage are extracted).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "TNYA";
constexpr std::string_view kEnd = "TEND";

struct Entry {
  std::string name;
  std::string bytes;
};

bool readFile(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

uint32_t getLe(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

void putLe(std::string& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i) & 0xFF);
}

// Decodes bytes into entries; false when the bundle is damaged (entries holds the sound ones).
bool decode(const std::string& b, std::vector<Entry>& entries) {
  if (b.compare(0, kMagic.size(), kMagic) != 0) return false;
  size_t at = kMagic.size();
  for (;;) {
    if (b.compare(at, kEnd.size(), kEnd) == 0 && at + kEnd.size() == b.size()) return true;
    if (at + 2 > b.size()) return false;
    const size_t nameLength = getLe(b, at, 2);
    at += 2;
    if (at + nameLength + 4 > b.size()) return false;
    Entry e;
    e.name = b.substr(at, nameLength);
    at += nameLength;
    const size_t size = getLe(b, at, 4);
    at += 4;
    if (at + size > b.size()) return false;
    e.bytes = b.substr(at, size);
    at += size;
    entries.push_back(std::move(e));
  }
}

std::string encode(const std::vector<Entry>& entries) {
  std::string b(kMagic);
  for (const Entry& e : entries) {
    putLe(b, static_cast<uint32_t>(e.name.size()), 2);
    b += e.name;
    putLe(b, static_cast<uint32_t>(e.bytes.size()), 4);
    b += e.bytes;
  }
  b += kEnd;
  return b;
}

bool matches(std::string_view mask, std::string_view name) {
  if (mask.empty()) return name.empty();
  if (mask[0] == '*') {
    for (size_t skip = 0; skip <= name.size(); ++skip)
      if (matches(mask.substr(1), name.substr(skip))) return true;
    return false;
  }
  if (name.empty()) return false;
  const bool same = mask[0] == '?' || std::tolower(static_cast<unsigned char>(mask[0])) ==
                                          std::tolower(static_cast<unsigned char>(name[0]));
  return same && matches(mask.substr(1), name.substr(1));
}

int add(const fs::path& bundle, const std::vector<std::string>& files) {
  std::vector<Entry> entries;
  std::string old;
  if (readFile(bundle, old) && !old.empty() && !decode(old, entries)) return 3;
  for (const std::string& file : files) {
    Entry e;
    e.name = fs::path(file).filename().string();
    if (!readFile(file, e.bytes)) return 2;
    std::printf("Adding %s\n", e.name.c_str());
    entries.push_back(std::move(e));
  }
  return writeFile(bundle, encode(entries)) ? 0 : 2;
}

int extract(const fs::path& bundle, const fs::path& dir, const std::vector<std::string>& masks) {
  std::string bytes;
  if (!readFile(bundle, bytes)) return 2;
  std::vector<Entry> entries;
  const bool sound = decode(bytes, entries);
  for (const Entry& e : entries) {
    bool wanted = masks.empty();
    for (const std::string& mask : masks) wanted = wanted || matches(mask, e.name);
    // Entry names are plain file names; anything else is not written outside dir.
    if (!wanted || e.name.empty() || fs::path(e.name).filename().string() != e.name) continue;
    std::printf("Extracting %s\n", e.name.c_str());
    if (!writeFile(dir / e.name, e.bytes)) return 2;
  }
  return sound ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "a")
    return add(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  if (args.size() >= 3 && args[0] == "x")
    return extract(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  return 1;
}
