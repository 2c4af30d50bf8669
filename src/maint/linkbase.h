// Reply linking (Link, LinkF): the reply-to word and reply slots of the messages of Squish areas,
// and the reply-to and next-reply words of *.MSG areas, rebuilt from MSGID/REPLY lines or from
// subjects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quendal {

struct RunState;

// How an area is linked: by MSGID/REPLY with the replies of a parent chained (kReplies), by
// subject, flat by MSGID/REPLY, with up to ten direct replies in the parent's slots (kSlots), or
// not at all. The area's own mode when it has one, else the LinkType setting.
enum class LinkStyle : uint16_t { kReplies = 1, kSubject = 2, kFlat = 3, kSlots = 4, kNone = 5 };

// The per-area operation of the Link command (the area loop in link mode): the area at position
// of the area index. Squish areas are linked in memory (the whole index and the link fields of
// every message) and only the messages whose links change are written back: with LinkF by
// MSGID and REPLY serials, else by the texts of those lines. *.MSG areas are linked by subject
// when LinkNetMail is set. BadArea, DupeArea and pass-through areas are left alone.
void linkArea(RunState& run, size_t position);

// The subject a subject thread is known by: leading blanks and any number of "Re:" prefixes
// (letter case ignored, each with the blanks after it) removed, cut to length characters (0: the
// whole subject).
std::string subjectKey(std::string_view subject, size_t length);
// A MSGID or REPLY line's last word read as a hexadecimal number: from the end of the line
// backwards, each digit or letter adds its value (letters upper-cased, "A" = 10, ... "Z" = 35)
// times the next power of 16, up to the first other character.
uint32_t serialValue(std::string_view line);

}  // namespace quendal
