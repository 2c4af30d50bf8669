// Fuzz target of the template processor: the first input byte chooses TranslateRusHp and whether
// a text is handed over, the rest is the template. Files the template names are looked up in a
// scratch directory that holds two small files; path separators of the input are taken as "_",
// so that a template never names a file outside it. The expansion must keep the text between
// the macros as it is, and with TranslateRusHp it never holds the byte 0x8D.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "driver/runstate.h"
#include "fuzz_support.h"
#include "manager/template.h"
#include "message/chains.h"

namespace quendal {
namespace {

using fuzz::check;

constexpr char kRussianEn = static_cast<char>(0x8D);
constexpr size_t kShortCapacity = 80;

// The scratch directory, made the working directory once for the whole process.
const fuzz::ScratchDirectory& scratch() {
  static const fuzz::ScratchDirectory directory("template");
  return directory;
}

void prepareFiles() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::filesystem::path& dir = scratch().path();
  std::filesystem::current_path(dir);
  for (const auto& [name, bytes] :
       {std::pair<const char*, std::string>{"a.txt", "line\r\nwith\ttab\x01\x8d\xe0 end\n"},
        std::pair<const char*, std::string>{"b", std::string(5000, 'b')}}) {
    FILE* f = std::fopen((dir / name).c_str(), "wb");
    check(f != nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

MessageHeader header() {
  MessageHeader h;
  h.toName = "John Smith";
  h.fromName = "Vasya  Pupkin";
  h.subject = "Subject";
  h.destZone = 2;
  h.destNet = 5020;
  h.destNode = 1;
  h.origZone = 2;
  h.origNet = 5020;
  h.origNode = 100;
  h.origPoint = 5;
  return h;
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size == 0) return 0;
  prepareFiles();
  const uint8_t choice = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '\\', '_');

  RunState run;
  std::string console;
  run.consoleCapture = &console;
  run.quiet = true;
  run.version = "0.1/FUZZ";
  run.settings.TranslateRusHp = (choice & 1) != 0;
  const MessageHeader h = header();
  const TemplateContext context{h, "FUZZ.AREA"};
  const std::string handed = "handed\r\n\x8d\xe0 text";
  const std::optional<std::string_view> given =
      (choice & 2) != 0 ? std::optional<std::string_view>(handed) : std::nullopt;

  const std::string out = expandTemplateText(run, context, text, given);
  if (run.settings.TranslateRusHp) check(out.find(kRussianEn) == std::string::npos);

  // Without macros the template comes back as it is, 0x8D taken as "H".
  std::string plain = text;
  std::replace(plain.begin(), plain.end(), '@', '#');
  std::string expected = plain;
  std::replace(expected.begin(), expected.end(), kRussianEn, 'H');
  check(expandTemplateText(run, context, plain, given) == expected);

  const std::string shortText = expandShortText(run, context, text, kShortCapacity);
  check(text.find('@') == std::string::npos ? shortText == text
                                            : shortText.size() <= kShortCapacity);
  return 0;
}
