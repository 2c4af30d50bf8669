// The Post command and the created-areas report: the due entries of a posting file become
// messages in their echo areas (noted in the echolog for the export scan) or *.MSG netmail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manager/qendpost.h"

namespace quendal {

struct RunState;

// The PostMode of the Post command word: run.postMode 0 (Post), 1 (PostF), 2 (PostD).
PostMode postModeOf(int postMode);

// Posts the due entries of PostingFile (the Post command) or, with kCreatedAreas, those of
// CreateList with the created-areas report "crtreprt.$$$" as the text of "@text" (the report is
// deleted once posted). Returns 1 when at least one message was posted, 0 when none was, -1
// when the mode's posting file is not configured.
//
// The Post command posts once a day: the posting file's date records the day. While it posts,
// the post note "postnote.$$$" in the work directory records the day, the mode, the posting
// file, every message already posted (by the line of its entry's "Text" and the recipient) and
// the message being written (the echo base's next unique id, or the *.MSG path it takes). A
// rerun of a killed run on the same day resumes from the note: it posts what was not posted
// and nothing twice; the note goes when the run is done. The report keeps the same kind of note
// as "crtnote.$$$".
int runPost(RunState& run, PostMode mode);

// The post note, kept in memory while a run posts.
struct PostNote {
  uint16_t day = 0;  // DOS date
  int mode = 0;
  std::string file;
  struct Unit {
    unsigned line = 0, recipient = 0;
    friend bool operator==(const Unit&, const Unit&) = default;
  };
  std::vector<Unit> done;
  // The message being written: its unit with the echo base's next unique id before the store,
  // or the *.MSG path it takes.
  std::optional<Unit> flight;
  uint32_t flightUid = 0;
  std::string flightMsg;
};
std::string encodePostNote(const PostNote& note);
std::optional<PostNote> decodePostNote(std::string_view text);

}  // namespace quendal
