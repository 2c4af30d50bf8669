// The template processor: a user-written text in which "@" macros stand for the names, addresses
// and subject of the message being built, the date, the area, a text handed over and files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quendal {

struct RunState;
struct MessageHeader;

// What the macros of one expansion take their values from.
struct TemplateContext {
  const MessageHeader& header;  // To and From names, subject, origin and destination
  std::string_view areaTag;     // "@area": the area the message belongs to (empty: none)
};

// The macros in the order they are recognised ("@" followed by the name, letter case ignored):
// tfname, tlname, tname, ffname, flname, fname, taddr, faddr, date, time, text, subj, area,
// version, return, file:. The first name that matches is taken, so "@TNAMEs" is the To name
// followed by "s"; an "@" that starts none of them is copied as it is. "file:" names a file up to
// the first blank, CR or LF, which is dropped with the name; the file's control characters other
// than CR and LF become blanks, and a file that cannot be read inserts nothing. Every byte 0x8D
// of the template is taken as "H"; with TranslateRusHp the inserted text and files also get "H"
// for 0x8D and "p" for 0xE0.
//
// The expansion of templateText; text is what "@text" inserts (nothing when absent).
std::string expandTemplateText(RunState& run, const TemplateContext& context,
                               std::string_view templateText, std::optional<std::string_view> text);

// The expansion of the template file at templatePath, with the file at textPath (when given) as
// what "@text" inserts; a text file that cannot be read inserts nothing. nullopt when the
// template itself cannot be read: the caller says so and sends nothing.
std::optional<std::string> expandTemplate(RunState& run, const TemplateContext& context,
                                          const std::string& templatePath,
                                          const std::string* textPath);
// The same with the text for "@text" handed over in memory.
std::optional<std::string> expandTemplateWithText(RunState& run, const TemplateContext& context,
                                                  const std::string& templatePath,
                                                  std::string_view text);

// A short configured text (ForwardString, posted header fields) with its macros expanded and cut
// to capacity characters; a text without "@" comes back unchanged.
std::string expandShortText(RunState& run, const TemplateContext& context, std::string_view text,
                            size_t capacity);

}  // namespace quendal
