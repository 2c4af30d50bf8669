// The Post command and the created-areas report.
#include "manager/posting.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "config/areas.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "manager/template.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "netmail/buftomsg.h"
#include "platform/platform.h"
#include "squish/buftosqd.h"
#include "squish/qendsqd.h"

namespace quendal {
namespace {

// Runs the Post command: each entry of a posting file becomes one echomail message in its area, or
// one netmail *.MSG per recipient that has an address, and the created-areas report takes the same
// path with its text filling "@text". Progress is kept in a note file in the work directory.
// runPost reads the note a run left and resumes only when its day, mode and file match. Each
// message is recorded in the note as "flight" before it is stored and as "done" after, and
// writeNote rewrites the whole note each time. encodePostNote and decodePostNote give the note a
// line format closed by a CRC-32 seal and "end", so a torn note is rejected. After the entries,
// all areas are closed, the report file is deleted or the posting file's date touched, and the
// note is removed.
constexpr const char* kPostNote = "postnote.$$$";
// The report has a note of its own, so that a report run never drops a Post command's note.
constexpr const char* kReportNote = "crtnote.$$$";
// The run's own echolog, opened by openRunEcholog only when Out or Link is in the command mask.
constexpr const char* kRunEchologName = "echolog.$$$";
// Limit passed to expandShortText for subjects; kLineTextLength bounds the tear and origin texts
// and cuts the FLAGS line.
constexpr size_t kShortTextLength = 71;
constexpr size_t kLineTextLength = 80;

// The name is appended as it is, with no separator added; programDir is used when no WorkDir is
// set.
std::string workPath(const RunState& run, const char* name) {
  return (run.settings.WorkDir.empty() ? run.programDir : run.settings.WorkDir) + name;
}

// Packs the date in DOS form: years since 1980 in bits 9-15, month in bits 5-8, day in bits 0-4.
// The note's day and the file dates read by postedToday are compared in this form.
uint16_t dosDate(const platform::LocalTime& t) {
  return static_cast<uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
}

// What one run of the command shares between its entries.
struct PostRun {
  PostMode mode;
  std::string notePath;
  PostNote note;
  std::string dateText;  // the time the command started
  // Written and arrived time of every header, taken from dateText.
  uint32_t stamp = 0;
  // Unix seconds at the command's start; nextSerial adds the run's MSGID counter to it.
  uint32_t serialBase = 0;
  std::optional<std::string> reportText;  // the created-areas report for "@text"
  // Messages stored in this run; units found already done on a resume are not counted.
  int posted = 0;
};

// The note is written whole under the temporary name (the note's name with "n" for its last
// character) and then renamed over the old one: a kill leaves the old note or the new one, never a
// note cut short or one with the old note's tail after it.
std::string noteTempPath(const std::string& notePath) {
  // Drops the last character and appends "n", so "postnote.$$$" becomes "postnote.$$n" and
  // "crtnote.$$$" becomes "crtnote.$$n".
  return notePath.substr(0, notePath.size() - 1) + "n";
}

void writeNote(RunState& run, const PostRun& post) {
  const std::string text = encodePostNote(post.note);
  const std::string temp = noteTempPath(post.notePath);
  {
    FileHandle file = openCreate(run, temp, platform::Share::kSharedRead);
    truncateFile(run, file, 0);
    checkedWriteAt(run, file, text.data(), text.size(), 0);
    flushFile(run, file);
    checkedClose(run, file);
  }
  // The temporary file is closed before the rename, and a failed rename ends the run through
  // fatalExitFor.
  if (!platform::replaceFile(temp, post.notePath)) fatalExitFor(run, Reason::kRename, temp);
}

// Gives nullopt when the note is absent, cannot be opened, or fails decodePostNote; at most 1 MiB
// (1 << 20 bytes) is read.
std::optional<PostNote> readNote(RunState& run, const std::string& path) {
  if (!platform::fileExists(path)) return std::nullopt;
  FileHandle file = openWait(run, path, OpenMode::kRead);
  if (!file.isOpen()) return std::nullopt;
  std::string text(static_cast<size_t>(std::min<long long>(fileLength(run, file), 1 << 20)), '\0');
  text.resize(checkedReadAt(run, file, text.data(), text.size(), 0));
  checkedClose(run, file);
  return decodePostNote(text);
}

bool isDone(const PostNote& note, PostNote::Unit unit) {
  return std::find(note.done.begin(), note.done.end(), unit) != note.done.end();
}

FtnAddress mainAddress(const RunState& run) {
  // With no configured address the zero address is used.
  return run.settings.addresses.empty() ? FtnAddress{} : run.settings.addresses.front().address;
}

// The tear line, then the origin line when it belongs to the message.
std::string trailer(RunState& run, const PostEntry& entry, const TemplateContext& context,
                    const FtnAddress& origin, bool withOrigin) {
  std::string tail;
  if (entry.tearLine) {
    // An entry's own tear line is expanded as a template; otherwise the default names the program
    // and run.version.
    tail = "\r--- " + expandShortText(run, context, *entry.tearLine, kLineTextLength) + "\r";
  } else {
    tail = "\r--- Quendal " + run.version + "\r";
  }
  // Netmail passes withOrigin only when the entry has its own origin, so its default message has
  // no origin line.
  if (!withOrigin) return tail;
  const std::string text =
      expandShortText(run, context, entry.origin ? *entry.origin : run.settings.Origin,
                      kLineTextLength);
  char address[64];
  // The address is written as zone:net/node, with ".point" added only when the point is nonzero.
  if (origin.point != 0) {
    std::snprintf(address, sizeof address, " (%u:%u/%u.%u)\r", origin.zone, origin.net,
                  origin.node, origin.point);
  } else {
    std::snprintf(address, sizeof address, " (%u:%u/%u)\r", origin.zone, origin.net, origin.node);
  }
  tail += " * Origin: " + text + address;
  return tail;
}

// The message text: the text file expanded as a template (with the report as "@text").
std::optional<std::string> expandText(RunState& run, const PostRun& post,
                                      const TemplateContext& context, const std::string& path) {
  // A report run hands the report text to the template as "@text"; a Post run expands the file
  // alone.
  if (post.reportText) return expandTemplateWithText(run, context, path, *post.reportText);
  return expandTemplate(run, context, path, nullptr);
}

void fillHeader(const PostRun& post, const PostEntry& entry, const FtnAddress& origin,
                MessageHeader& h) {
  // The header is reset first, so no field of an earlier message remains. The date text is cut to
  // the dateTime array's size.
  h = MessageHeader{};
  h.type = 2;
  h.attr = kAttrLocal;
  std::snprintf(h.dateTime.data(), h.dateTime.size(), "%s", post.dateText.c_str());
  h.written = post.stamp;
  h.arrived = post.stamp;
  h.fromName = entry.fromName;
  h.origZone = origin.zone;
  h.origNet = origin.net;
  h.origNode = origin.node;
  h.origPoint = origin.point;
}

// The next MSGID serial: the command's start time plus the run's counter.
std::string nextSerial(RunState& run, const PostRun& post) {
  // Eight hex digits plus the terminator. The counter is part of the run, so two messages in the
  // same second still get different serials; the uint32 sum wraps.
  char serial[9] = {};
  toHex8(post.serialBase + run.msgidCounter, serial);
  ++run.msgidCounter;
  return serial;
}

// Stores the echomail message of entry in the current area. The note names the message before
// the store; a rerun that finds the base's next unique id moved on knows it was stored.
bool postEchomail(RunState& run, PostRun& post, const PostEntry& entry, const FtnAddress& origin,
                  const std::string& textPath) {
  AreaSlot& slot = run.areaSlots.currentArea;
  const PostNote::Unit unit{entry.line, 0};
  // A done unit is skipped and is not counted again.
  if (isDone(post.note, unit)) return false;
  // The note named this message in flight, and the base's next uid has moved past the uid recorded
  // before the store. The store therefore happened, and the unit is marked done without storing a
  // duplicate.
  if (post.note.flight == unit && slot.base && slot.base->header.uid > post.note.flightUid) {
    post.note.done.push_back(unit);
    post.note.flight.reset();
    writeNote(run, post);
    return false;
  }
  MessageWork& w = run.messages;
  // The packet buffer is cleared before it is filled, and cleared again after the store, whatever
  // its result.
  freeMessage(w, MessageInstance::kPacket);
  MessageBuffer& m = w.packetMessage;
  fillHeader(post, entry, origin, m.header);
  // Echomail goes to the last recipient's name, or to "All" when there is none; the destination
  // address is the origin's.
  m.header.toName = entry.recipients.empty() ? "All" : entry.recipients.back().name;
  m.header.destZone = origin.zone;
  m.header.destNet = origin.net;
  m.header.destNode = origin.node;
  m.header.destPoint = origin.point;
  const TemplateContext context{m.header, entry.areaTag};
  m.header.subject = expandShortText(run, context, entry.subject, kShortTextLength);
  logf(run, 4, "Post message to area %s", entry.areaTag.c_str());
  logf(run, 6, "Message's Subj is \"%s\"", m.header.subject.c_str());
  std::optional<std::string> text = expandText(run, post, context, textPath);
  // The note is not touched, so a rerun on the same day tries this entry again.
  if (!text) {
    logf(run, 6, "POST failed: file %s not found", textPath.c_str());
    return false;
  }
  char msgid[128];
  std::snprintf(msgid, sizeof msgid, "\001MSGID: %u:%u/%u.%u %s", origin.zone, origin.net,
                origin.node, origin.point, nextSerial(run, post).c_str());
  m.kludges.append(msgid);
  m.text = std::move(*text);
  m.textLength = static_cast<int32_t>(m.text.size());
  m.bodyLength = m.textLength;
  // Body and SEEN-BY offset both sit at the end of the text, as no SEEN-BY lines exist yet.
  m.seenByOffset = m.textLength;
  m.header.body = 0;

  StoreOptions options;
  options.keepLocal = true;
  options.touchEchoSemaphore = true;
  options.postTrailer = trailer(run, entry, context, origin, true);
  options.explicitAddresses = true;
  options.orig = origin;
  options.dest = origin;

  // The uid is recorded before the store so that a rerun can compare it with the base. flightMsg
  // is cleared because echomail is traced by uid, not by a file.
  post.note.flight = unit;
  post.note.flightUid = slot.base ? slot.base->header.uid : 0;
  post.note.flightMsg.clear();
  writeNote(run, post);
  const int stored = storeMessage(run, slot, StoreSource::kPacket, options);
  freeMessage(w, MessageInstance::kPacket);
  post.note.flight.reset();
  // A failed store leaves the unit not done, with no flight, so a later run retries it.
  if (stored != 0) {
    logf(run, 2, "POST failed: message to area %s could not be stored", entry.areaTag.c_str());
    writeNote(run, post);
    return false;
  }
  post.note.done.push_back(unit);
  writeNote(run, post);
  return true;
}

// One *.MSG per recipient with an address, in the order of the "To" lines.
int postNetmail(RunState& run, PostRun& post, const PostEntry& entry, const FtnAddress& origin,
                const std::string& textPath) {
  int written = 0;
  // A unit's recipient index is the position in the "To" list, counting recipients without an
  // address, so the indexes stay the same across reruns.
  for (unsigned i = 0; i < entry.recipients.size(); ++i) {
    const PostRecipient& to = entry.recipients[i];
    if (!to.address) continue;
    const PostNote::Unit unit{entry.line, i};
    if (isDone(post.note, unit)) continue;
    // A planned *.MSG path that exists means the earlier run wrote this message, so it is marked
    // done and not written again.
    if (post.note.flight == unit && !post.note.flightMsg.empty() &&
        platform::fileExists(post.note.flightMsg)) {
      post.note.done.push_back(unit);
      post.note.flight.reset();
      writeNote(run, post);
      continue;
    }
    MessageHeader h;
    fillHeader(post, entry, origin, h);
    h.attr |= entry.attributes;
    h.toName = to.name;
    h.destZone = to.address->zone;
    h.destNet = to.address->net;
    h.destNode = to.address->node;
    h.destPoint = to.address->point;
    const TemplateContext context{h, entry.areaTag};
    h.subject = expandShortText(run, context, entry.subject, kShortTextLength);
    // The area and subject are logged for each recipient until one message has been written in
    // this call.
    if (i == 0 || written == 0) {
      logf(run, 4, "Post message to area %s", entry.areaTag.c_str());
      logf(run, 6, "Message's Subj is \"%s\"", h.subject.c_str());
    }
    std::optional<std::string> text = expandText(run, post, context, textPath);
    if (!text) {
      logf(run, 6, "POST failed: file %s not found", textPath.c_str());
      // The count written so far is returned; later recipients stay not done for a rerun.
      return written;
    }
    std::string body;
    if (!entry.flagWords.empty()) {
      std::string flags = "\001FLAGS";
      for (const std::string& word : entry.flagWords) flags += " " + word;
      // The FLAGS kludge line is cut to 80 characters before its CR.
      body = flags.substr(0, kLineTextLength) + "\r";
    }
    body += *text;
    body += trailer(run, entry, context, origin, entry.origin.has_value());

    // The path the message will take, for the note: the netmail buffer holds its header.
    run.messages.netmailMessage.header = h;
    post.note.flight = unit;
    post.note.flightUid = 0;
    // The path is kept so that a rerun can check whether writeGeneratedNetmail finished.
    post.note.flightMsg = plannedMsgPath(run);
    writeNote(run, post);
    writeGeneratedNetmail(run, h, std::move(body));
    post.note.flight.reset();
    post.note.done.push_back(unit);
    writeNote(run, post);
    ++written;
  }
  return written;
}

// Echomail is posted when unit (line, 0) is done. Netmail is posted only when every addressed
// recipient is done and at least one exists, so an entry with no addressed recipient gives false
// and its text is kept.
bool entryPosted(const PostNote& note, const PostEntry& entry, bool netmail) {
  if (!netmail) return isDone(note, {entry.line, 0});
  bool any = false;
  for (unsigned i = 0; i < entry.recipients.size(); ++i) {
    if (!entry.recipients[i].address) continue;
    if (!isDone(note, {entry.line, i})) return false;
    any = true;
  }
  return any;
}

void postEntry(RunState& run, PostRun& post, const PostEntry& entry) {
  // An area that cannot be selected skips the entry without touching the note.
  const int selected = selectArea(run, entry.areaTag, SelectMode::kCurrent, false);
  if (selected != 0) {
    logf(run, 6, "POST: area %s cannot be opened; entry of line %u skipped",
         entry.areaTag.c_str(), entry.line);
    return;
  }
  const AreaEntry& area = run.areaSlots.currentArea.area;
  const bool netmail = area.kind == kAreaNetmail;
  // The origin is the entry's From address, else the area's own address when nonzero, else the
  // first configured address.
  FtnAddress origin = entry.fromAddress ? *entry.fromAddress
                      : !area.ownAddress.address.isZero() ? area.ownAddress.address
                                                          : mainAddress(run);
  const std::string textPath = resolveName(run, entry.textPath);
  // The text is opened only to be inspected and is closed at once; the template code reads it
  // again by path.
  FileHandle textFile = openWait(run, textPath, OpenMode::kRead);
  const PostFileProblem problem = inspectPostFile(run, textFile);
  if (textFile.isOpen()) checkedClose(run, textFile);
  if (problem == PostFileProblem::kMissing) {
    logf(run, 6, "POST failed: file %s not found", textPath.c_str());
    return;
  }
  if (problem != PostFileProblem::kNone) {
    logf(run, 2, "POST failed: text file %s %s", textPath.c_str(),
         describePostFileProblem(problem));
    return;
  }
  post.posted += netmail ? postNetmail(run, post, entry, origin, textPath)
                         : (postEchomail(run, post, entry, origin, textPath) ? 1 : 0);
  // "Kill" deletes the text only once every message of the entry is posted: a text that could
  // not be posted stays for the next attempt.
  if (entry.killText && entryPosted(post.note, entry, netmail)) platform::deleteFile(textPath);
}

// Makes the posting file's date today: its first two bytes are written back unchanged.
void touchPostingFile(RunState& run, const std::string& path) {
  // Rewriting the first bytes updates the file's date, which postedToday reads for once-a-day
  // mode. An empty file gets no write, so its date stays.
  FileHandle file = openWait(run, path, OpenMode::kReadWrite);
  if (!file.isOpen()) return;
  char head[2] = {};
  const size_t n = checkedReadAt(run, file, head, sizeof head, 0);
  if (n > 0) checkedWriteAt(run, file, head, n, 0);
  checkedClose(run, file);
}

bool postedToday(RunState& run, const std::string& path, uint16_t today) {
  FileHandle file = openWait(run, path, OpenMode::kRead);
  if (!file.isOpen()) return false;
  uint16_t date = 0, time = 0;
  // When the date cannot be read the file counts as not posted today.
  const bool known = platform::getFileTime(file.get(), date, time);
  checkedClose(run, file);
  return known && date == today;
}

// With Out or Link in the run and no echolog open, the run's own echolog takes the posted areas
// so that they are exported in the same run.
void openRunEcholog(RunState& run) {
  if (run.echologFile.isOpen() || (run.commandMask & (kCmdOut | kCmdLink)) == 0) return;
  run.echologFile = openCreate(run, workPath(run, kRunEchologName), platform::Share::kShared);
  // The run's echolog is truncated so that it starts empty.
  truncateFile(run, run.echologFile, 0);
  run.echologState = -1;
}

std::optional<std::string> readWholeFile(RunState& run, const std::string& path) {
  FileHandle file = openWait(run, path, OpenMode::kRead);
  if (!file.isOpen()) return std::nullopt;
  // Reading is capped at kMaxPostFileSize bytes.
  std::string text(static_cast<size_t>(std::min<long long>(fileLength(run, file), kMaxPostFileSize)),
                   '\0');
  text.resize(checkedReadAt(run, file, text.data(), text.size(), 0));
  checkedClose(run, file);
  return text;
}

}  // namespace

PostMode postModeOf(int postMode) {
  // 1 is forced, 2 is daily-only, and any other value, 0 and negatives included, is once a day;
  // kCreatedAreas never comes from here.
  switch (postMode) {
    case 1: return PostMode::kForced;
    case 2: return PostMode::kDailyOnly;
    default: return PostMode::kOnceADay;
  }
}

// Returns -1 when no file is configured, 1 when at least one message was posted, and 0 otherwise,
// also when the run is skipped.
int runPost(RunState& run, PostMode mode) {
  const bool report = mode == PostMode::kCreatedAreas;
  const std::string& configured = report ? run.settings.CreateList : run.settings.PostingFile;
  if (configured.empty()) return -1;
  const std::string path = resolveName(run, configured);
  const platform::LocalTime now = platform::localNow();
  const uint16_t today = dosDate(now);

  PostRun post;
  post.mode = mode;
  post.notePath = workPath(run, report ? kReportNote : kPostNote);
  platform::deleteFile(noteTempPath(post.notePath));  // a note a killed run did not finish
  const std::optional<PostNote> left = readNote(run, post.notePath);
  // Only a note from today, for the same mode and the same resolved file, is resumed; any other
  // note is deleted.
  const bool resuming = left && left->day == today && left->mode == static_cast<int>(mode) &&
                        left->file == path;
  if (left && !resuming) platform::deleteFile(post.notePath);
  if (resuming) {
    post.note = *left;
    logf(run, 2, "POST: resuming the posting of %s that an earlier run left unfinished",
         path.c_str());
  } else {
    post.note.day = today;
    post.note.mode = static_cast<int>(mode);
    post.note.file = path;
    // Outside a resume, once-a-day mode stops when the posting file's date is today, which
    // touchPostingFile sets after a full run.
    if (mode == PostMode::kOnceADay && postedToday(run, path, today)) return 0;
  }

  openRunEcholog(run);
  if (report) {
    post.reportText = readWholeFile(run, run.reportName);
    // A report run with no report file posts nothing and writes no note.
    if (!post.reportText) return 0;
  }
  post.dateText = currentDateText();
  post.stamp = stampFromDateText(post.dateText);
  // The serial base is taken fresh on every run, resumes included.
  post.serialBase = static_cast<uint32_t>(platform::unixNow());

  const std::optional<std::vector<PostEntry>> entries =
      readPostingFile(run, path, mode, {static_cast<unsigned>(now.weekday),
                                        static_cast<unsigned>(now.day)});
  if (!entries) {
    // A posting file that gives no entries ends the run; a resumed note is deleted too.
    if (resuming) platform::deleteFile(post.notePath);
    return 0;
  }
  // The note is written before the first entry, so a kill during the entries leaves a note that
  // today's next run resumes.
  writeNote(run, post);
  for (const PostEntry& entry : *entries) postEntry(run, post, entry);
  closeAllAreas(run);
  if (report) {
    platform::deleteFile(run.reportName);
  } else {
    touchPostingFile(run, path);
  }
  // The note is removed even when some entries failed, so the next run starts with no done units.
  platform::deleteFile(post.notePath);
  return post.posted > 0 ? 1 : 0;
}

std::string encodePostNote(const PostNote& note) {
  // Each line ends in CRLF, for example "done 12 0"; the flight line carries line, recipient, uid
  // and the planned *.MSG path.
  std::string text = "day " + std::to_string(note.day) + "\r\nmode " + std::to_string(note.mode) +
                     "\r\nfile " + note.file + "\r\n";
  for (const PostNote::Unit& u : note.done)
    text += "done " + std::to_string(u.line) + " " + std::to_string(u.recipient) + "\r\n";
  if (note.flight) {
    text += "flight " + std::to_string(note.flight->line) + " " +
            std::to_string(note.flight->recipient) + " " + std::to_string(note.flightUid) + " " +
            note.flightMsg + "\r\n";
  }
  char seal[32];
  // The seal is the CRC-32, seeded with 0, of every byte before it; "end" follows the seal.
  std::snprintf(seal, sizeof seal, "seal %08x\r\n", static_cast<unsigned>(crc32Update(0, text)));
  text += seal;
  text += "end\r\n";
  return text;
}

std::optional<PostNote> decodePostNote(std::string_view text) {
  PostNote note;
  bool ended = false, sealed = false;
  const std::string_view whole = text;
  while (!text.empty()) {
    const size_t lineAt = whole.size() - text.size();
    const size_t eol = text.find("\r\n");
    // A line without a CRLF rejects the whole note.
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string line(text.substr(0, eol));
    text.remove_prefix(eol + 2);
    unsigned a = 0, b = 0, day = 0;
    unsigned long uid = 0;
    int mode = 0, used = 0;
    // Each line is tried against the keywords in turn; a line that matches none rejects the note.
    if (std::sscanf(line.c_str(), "day %u", &day) == 1) {
      note.day = static_cast<uint16_t>(day);
    } else if (std::sscanf(line.c_str(), "mode %d", &mode) == 1) {
      note.mode = mode;
    } else if (line.starts_with("file ")) {
      note.file = line.substr(5);
    } else if (std::sscanf(line.c_str(), "done %u %u", &a, &b) == 2) {
      note.done.push_back({a, b});
    } else if (std::sscanf(line.c_str(), "flight %u %u %lu %n", &a, &b, &uid, &used) == 3) {
      note.flight = PostNote::Unit{a, b};
      note.flightUid = static_cast<uint32_t>(uid);
      note.flightMsg = used > 0 ? line.substr(static_cast<size_t>(used)) : std::string();
    } else if (std::sscanf(line.c_str(), "seal %lx", &uid) == 1) {
      // The CRC-32 of every line before it: a note someone else wrote, or one a kill tore,
      // is not taken.
      sealed = !sealed && uid == crc32Update(0, whole.substr(0, lineAt));
      if (!sealed) return std::nullopt;
    } else if (line == "end") {
      ended = true;
      break;  // the note ends here, whatever follows
    } else {
      return std::nullopt;
    }
  }
  // A note without its last line was never written whole.
  if (!ended || !sealed) return std::nullopt;
  return note;
}

}  // namespace quendal
