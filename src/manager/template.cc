// The template processor: "@" macros of a template replaced by the values of the message being
// built, the text handed over and the files the template names.
#include "manager/template.h"

#include <array>
#include <cstdint>

#include "config/settings.h"
#include "driver/address.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/chains.h"
#include "platform/platform.h"

namespace quendal {

namespace {

constexpr char kMacroStart = '@';
constexpr size_t kReadChunk = 4096;
// Bytes of the Russian code page that some editors write where a Latin letter was meant.
constexpr unsigned char kRussianEn = 0x8D, kRussianEr = 0xE0;

// The whole content of a file; nullopt when it cannot be opened or read (a directory, a missing
// file, one another program refuses to share).
std::optional<std::string> readWholeFile(const std::string& path) {
  if (path.empty() || platform::isDirectory(path)) return std::nullopt;
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return std::nullopt;
  FileHandle file(opened.handle);
  std::string content;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    const platform::IoResult got = platform::readFile(file.get(), chunk.data(), chunk.size());
    if (got.bytes < 0) return std::nullopt;
    if (got.bytes == 0) break;
    content.append(chunk.data(), static_cast<size_t>(got.bytes));
  }
  return content;
}

void translateRusHp(std::string& text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == kRussianEn) c = 'H';
    if (byte == kRussianEr) c = 'p';
  }
}

// A word of a name: up to its first blank, or after it with leading blanks skipped; the whole
// name when it has no blank.
std::string_view firstName(std::string_view name) {
  const size_t blank = name.find(' ');
  return blank == std::string_view::npos ? name : name.substr(0, blank);
}
std::string_view lastName(std::string_view name) {
  const size_t blank = name.find(' ');
  if (blank == std::string_view::npos) return name;
  const size_t rest = name.find_first_not_of(' ', blank);
  return rest == std::string_view::npos ? std::string_view() : name.substr(rest);
}

enum class Macro {
  kToFirst,
  kToLast,
  kTo,
  kFromFirst,
  kFromLast,
  kFrom,
  kToAddress,
  kFromAddress,
  kDate,
  kTime,
  kText,
  kSubject,
  kArea,
  kVersion,
  kReturn,
  kFile,
};

struct MacroName {
  std::string_view name;
  Macro macro;
};
// In the order of recognition: a longer name that starts like a shorter one comes first.
constexpr std::array<MacroName, 16> kMacros = {{
    {"tfname", Macro::kToFirst},
    {"tlname", Macro::kToLast},
    {"tname", Macro::kTo},
    {"ffname", Macro::kFromFirst},
    {"flname", Macro::kFromLast},
    {"fname", Macro::kFrom},
    {"taddr", Macro::kToAddress},
    {"faddr", Macro::kFromAddress},
    {"date", Macro::kDate},
    {"time", Macro::kTime},
    {"text", Macro::kText},
    {"subj", Macro::kSubject},
    {"area", Macro::kArea},
    {"version", Macro::kVersion},
    {"return", Macro::kReturn},
    {"file:", Macro::kFile},
}};

const MacroName* macroAt(std::string_view rest) {
  for (const MacroName& m : kMacros)
    if (rest.size() >= m.name.size() && isEqualNoCase(rest.substr(0, m.name.size()), m.name))
      return &m;
  return nullptr;
}

// The content of a file a template names: control characters other than CR and LF as blanks.
std::string fileMacroValue(const RunState& run, const std::string& path) {
  std::optional<std::string> content = readWholeFile(path);
  if (!content) return {};
  for (char& c : *content)
    if (static_cast<unsigned char>(c) < 32 && c != '\r' && c != '\n') c = ' ';
  if (run.settings.TranslateRusHp) translateRusHp(*content);
  return std::move(*content);
}

}  // namespace

std::string expandTemplateText(RunState& run, const TemplateContext& context,
                               std::string_view templateText,
                               std::optional<std::string_view> text) {
  const MessageHeader& h = context.header;
  const std::string now = currentDateText();  // "DD Mon YY  HH:MM:SS"
  std::string out;
  out.reserve(templateText.size());
  size_t i = 0;
  auto plain = [](char c) { return static_cast<unsigned char>(c) == kRussianEn ? 'H' : c; };
  while (i < templateText.size()) {
    const size_t at = templateText.find(kMacroStart, i);
    const size_t end = at == std::string_view::npos ? templateText.size() : at;
    for (; i < end; ++i) out += plain(templateText[i]);
    if (at == std::string_view::npos) break;
    // Names are compared over the template as it is read, with 0x8D taken as "H".
    std::string rest;
    for (size_t k = at + 1; k < templateText.size() && rest.size() < 8; ++k)
      rest += plain(templateText[k]);
    const MacroName* m = macroAt(rest);
    if (m == nullptr) {
      out += kMacroStart;
      i = at + 1;
      continue;
    }
    i = at + 1 + m->name.size();
    switch (m->macro) {
      case Macro::kToFirst:
        out += firstName(h.toName);
        break;
      case Macro::kToLast:
        out += lastName(h.toName);
        break;
      case Macro::kTo:
        out += h.toName;
        break;
      case Macro::kFromFirst:
        out += firstName(h.fromName);
        break;
      case Macro::kFromLast:
        out += lastName(h.fromName);
        break;
      case Macro::kFrom:
        out += h.fromName;
        break;
      case Macro::kToAddress:
        out += formatAddress({h.destZone, h.destNet, h.destNode, h.destPoint});
        break;
      case Macro::kFromAddress:
        out += formatAddress({h.origZone, h.origNet, h.origNode, h.origPoint});
        break;
      case Macro::kDate:
        out += std::string_view(now).substr(0, 9);
        break;
      case Macro::kTime:
        if (now.size() >= 19) out += std::string_view(now).substr(11, 8);
        break;
      case Macro::kText:
        if (text) {
          std::string copy(*text);
          if (run.settings.TranslateRusHp) translateRusHp(copy);
          out += copy;
        }
        break;
      case Macro::kSubject:
        out += h.subject;
        break;
      case Macro::kArea:
        out += context.areaTag;
        break;
      case Macro::kVersion:
        out += run.version;
        break;
      case Macro::kReturn:
        out += '\r';
        break;
      case Macro::kFile: {
        std::string path;
        while (i < templateText.size() && templateText[i] != ' ' && templateText[i] != '\r' &&
               templateText[i] != '\n')
          path += plain(templateText[i++]);
        if (i < templateText.size()) ++i;  // the blank or line end after the name goes with it
        out += fileMacroValue(run, path);
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> expandTemplate(RunState& run, const TemplateContext& context,
                                          const std::string& templatePath,
                                          const std::string* textPath) {
  const std::optional<std::string> templateText = readWholeFile(templatePath);
  if (!templateText) return std::nullopt;
  std::optional<std::string> text;
  if (textPath != nullptr) text = readWholeFile(*textPath);
  return expandTemplateText(run, context, *templateText,
                            text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::optional<std::string> expandTemplateWithText(RunState& run, const TemplateContext& context,
                                                  const std::string& templatePath,
                                                  std::string_view text) {
  const std::optional<std::string> templateText = readWholeFile(templatePath);
  if (!templateText) return std::nullopt;
  return expandTemplateText(run, context, *templateText, text);
}

std::string expandShortText(RunState& run, const TemplateContext& context, std::string_view text,
                            size_t capacity) {
  if (text.find(kMacroStart) == std::string_view::npos) return std::string(text);
  std::string out = expandTemplateText(run, context, text, std::nullopt);
  if (out.size() > capacity) out.resize(capacity);
  return out;
}

}  // namespace quendal
