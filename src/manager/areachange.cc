// Subscription changes: the change queue and the rewriting of EchoArea lines.
#include "manager/areachange.h"

#include <chrono>
#include <optional>
#include <utility>

#include "config/areas.h"
#include "config/links.h"
#include "config/settings.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "manager/configfile.h"
#include "squish/autocreate.h"
#include "squish/qendsqd.h"

namespace quendal {

namespace {

// Applies queued subscription changes (add, remove, passive, active) by rewriting EchoArea lines
// of the main configuration and its included files token by token. ChangeQueue keeps one pending
// change per upper-cased tag, and applyAreaChanges runs rewriteAreaLines over each file in turn,
// handing the address context from Include lines to the files they name. Each address token is
// read against the context the reader carries from line to line, so an edit that moves that
// context makes keepAddressReadings rewrite later addresses in full. The same pass drops expired
// DeletedArea lines and turns orphaned pass-through areas into DeletedArea lines. Adds that match
// no line may create a pass-through area from an uplink's area list, and they queue ForwardRequest
// entries for the uplink.
bool startsAddress(char c) { return (c >= '0' && c <= '9') || c == ':' || c == '/' || c == '.'; }

// The kind of line for the address walk.
enum class LineKind {
  kOther,
  kArea,
  kDeletedArea,
  kFirstToken,
  kAllTokens,
  kLinkAdvanced,
  kInclude
};

// Keywords match case-insensitively; a keyword not listed here is kOther and adds no address
// tokens, so it leaves the context as it is.
LineKind lineKindOf(std::string_view keyword) {
  static constexpr const char* kAreaWords[] = {"EchoArea", "NetArea",   "BadArea",
                                               "DupeArea", "LocalArea", "DefaultArea"};
  for (const char* word : kAreaWords)
    if (isEqualNoCase(keyword, word)) return LineKind::kArea;
  if (isEqualNoCase(keyword, "DeletedArea")) return LineKind::kDeletedArea;
  static constexpr const char* kFirstWords[] = {
      "Address", "Link", "LinkManager", "ManagerUpLink", "AreaAlias", "DelFromSeen", "ZoneGate"};
  for (const char* word : kFirstWords)
    if (isEqualNoCase(keyword, word)) return LineKind::kFirstToken;
  if (isEqualNoCase(keyword, "AddToSeen") || isEqualNoCase(keyword, "TinySeenBys"))
    return LineKind::kAllTokens;
  if (isEqualNoCase(keyword, "LinkAdvanced")) return LineKind::kLinkAdvanced;
  if (isEqualNoCase(keyword, "Include")) return LineKind::kInclude;
  return LineKind::kOther;
}

// The address tokens of a line, as the configuration reader reads them, the context advanced
// over them.
std::vector<AddressToken> addressTokensOfKind(const std::vector<ConfigToken>& tokens, LineKind kind,
                                              FtnAddress& context) {
  std::vector<AddressToken> found;
  // Each take parses from the token's text past prefix and moves context on, so tokens must be
  // taken in line order; the returned pointer is used at once, before the next push_back can move
  // the vector's elements.
  const auto take = [&](size_t i, size_t prefix) {
    AddressToken a;
    a.token = i;
    a.prefix = prefix;
    a.value = parseAddress(tokens[i].value.substr(prefix), context);
    found.push_back(a);
    return &found.back();
  };
  switch (kind) {
    case LineKind::kOther:
    case LineKind::kInclude:
      break;
    case LineKind::kFirstToken:
      // Only the token right after the keyword is an address for these keywords; any later tokens
      // are ignored.
      if (tokens.size() > 1) take(1, 0);
      break;
    case LineKind::kAllTokens:
      for (size_t i = 1; i < tokens.size(); ++i) take(i, 0);
      break;
    case LineKind::kLinkAdvanced:
      if (tokens.size() > 1) take(1, 0);
      // LinkAdvanced reads its first argument and then every later token written as "=" followed
      // by an address, skipping the "=".
      for (size_t i = 2; i < tokens.size(); ++i)
        if (!tokens[i].value.empty() && tokens[i].value[0] == '=') take(i, 1);
      break;
    case LineKind::kArea:
    case LineKind::kDeletedArea: {
      // Keyword, (date,) tag and path come first; then options and links.
      const size_t first = kind == LineKind::kDeletedArea ? 4 : 3;
      for (size_t i = first; i < tokens.size(); ++i) {
        const std::string_view t = tokens[i].value;
        if (t.empty()) continue;
        // A token without a leading dash is a plain link, read whole.
        if (t[0] != '-') {
          take(i, 0)->isLink = true;
          continue;
        }
        // A lone "-" carries nothing to read.
        if (t.size() < 2) continue;
        const char second = t[1];
        // These three option letters take no address, so they neither add a token nor move the
        // context.
        if (second == '$' || second == '0' || second == '+') continue;
        if (second == 'p' || second == 'P') {
          // An address after "-p" or "-P" is read past the two characters and moves the context,
          // but it is not a link.
          take(i, 2);
          continue;
        }
        // Any other dash token counts as a link only when readLinkMarks stops past the dash, still
        // inside the token, on a character that can start an address; hidden implies read-only and
        // passive as well.
        const LinkMarks marks = readLinkMarks(t);
        const size_t k = marks.end;
        if (k > 1 && k < t.size() && startsAddress(t[k])) {
          AddressToken* a = take(i, k);
          a->isLink = true;
          a->readOnly = marks.readOnly || marks.hidden;
          a->passive = marks.passive || marks.hidden;
          a->hidden = marks.hidden;
        }
      }
      break;
    }
  }
  return found;
}

}  // namespace

// Comment lines and empty lines give no tokens and leave context untouched.
std::vector<AddressToken> lineAddressTokens(const std::vector<ConfigToken>& tokens,
                                            FtnAddress& context) {
  if (tokens.empty() || tokens[0].value.starts_with(';')) return {};
  return addressTokensOfKind(tokens, lineKindOf(tokens[0].value), context);
}

bool isIncludeLine(const std::vector<ConfigToken>& tokens) {
  return !tokens.empty() && lineKindOf(tokens[0].value) == LineKind::kInclude;
}

// Gives the context after a whole file has been read from start; a missing file gives start back
// unchanged. Over-long lines are skipped as the reader skips them, and Include lines inside the
// file add nothing.
FtnAddress walkContext(RunState& run, const std::string& path, FtnAddress start) {
  if (!platform::fileExists(path)) return start;
  for (const ConfigLine& line : splitConfigLines(readConfigBytes(run, path))) {
    if (line.text.size() > kConfigLineMax) continue;
    const std::vector<ConfigToken> tokens = tokenizeConfigLine(line.text);
    if (tokens.empty() || tokens[0].value.starts_with(';')) continue;
    addressTokensOfKind(tokens, lineKindOf(tokens[0].value), start);
  }
  return start;
}

namespace {

// An edit of one line: tokens replaced, removed or added, assembled back around the untouched
// bytes.
class LineEdit {
 public:
  // Holds a view of text and a reference to tokens, so both must outlive the edit; the token
  // offsets index into text.
  LineEdit(std::string_view text, const std::vector<ConfigToken>& tokens)
      : text_(text), tokens_(tokens), replaced_(tokens.size()), removed_(tokens.size(), false) {}
  void replace(size_t token, std::string text) { replaced_[token] = std::move(text); }
  void remove(size_t token) { removed_[token] = true; }
  // A later append overwrites the earlier one: only one link can be added per line.
  void append(std::string text) { appended_ = std::move(text); }
  bool removed(size_t token) const { return removed_[token]; }
  // Gives the replacement if there is one, otherwise the token's original bytes.
  std::string_view textOf(size_t token) const {
    if (replaced_[token]) return *replaced_[token];
    return text_.substr(tokens_[token].begin, tokens_[token].end - tokens_[token].begin);
  }
  bool changed() const {
    if (!appended_.empty()) return true;
    for (size_t i = 0; i < tokens_.size(); ++i)
      if (removed_[i] || replaced_[i]) return true;
    return false;
  }
  // Copies the untouched bytes between edited tokens and splices the edits in. For "EchoArea T p
  // 1:2/3 2:3/4", removing token 3 copies up to the end of "p", skips " 1:2/3", and the tail "
  // 2:3/4" follows.
  std::string assemble() const {
    std::string out;
    size_t pos = 0;
    for (size_t i = 0; i < tokens_.size(); ++i) {
      if (removed_[i]) {
        // The token goes with the blanks before it.
        const size_t gap = i == 0 ? tokens_[i].begin : tokens_[i - 1].end;
        // When the previous token was removed too, gap equals pos and nothing is copied.
        if (gap > pos) out.append(text_.substr(pos, gap - pos));
        pos = tokens_[i].end;
      } else if (replaced_[i]) {
        out.append(text_.substr(pos, tokens_[i].begin - pos));
        out += *replaced_[i];
        pos = tokens_[i].end;
      }
    }
    if (appended_.empty()) {
      out.append(text_.substr(pos));
    } else {
      // An appended link goes after the last token with one space, ahead of any trailing bytes
      // such as blanks or a line end.
      const size_t lastEnd = tokens_.empty() ? text_.size() : tokens_.back().end;
      out.append(text_.substr(pos, lastEnd - pos));
      out += ' ';
      out += appended_;
      out.append(text_.substr(lastEnd));
    }
    return out;
  }

 private:
  std::string_view text_;
  const std::vector<ConfigToken>& tokens_;
  std::vector<std::optional<std::string>> replaced_;
  std::vector<bool> removed_;
  std::string appended_;
};

// The mark prefix of a link token: "-" and the letters, or nothing.
std::string markPrefix(bool readOnly, bool passive, bool hidden) {
  // Hidden is written as "-Z" alone; otherwise read-only and passive give "-X", "-Y" or "-XY", and
  // a plain link gets no prefix.
  if (hidden) return "-Z";
  std::string prefix;
  if (readOnly) prefix += 'X';
  if (passive) prefix += 'Y';
  return prefix.empty() ? prefix : "-" + prefix;
}

// After an edit the context of the reader may differ from the one the old text had: every
// address token whose reading changed is written in full. oldContext and newContext are the
// contexts before the line; both are advanced over it.
void keepAddressReadings(LineEdit& edit, const std::vector<AddressToken>& old,
                         FtnAddress& newContext) {
  // Removed tokens drop out of the reading, so they do not move the new context.
  for (const AddressToken& a : old) {
    if (edit.removed(a.token)) continue;
    const std::string_view text = edit.textOf(a.token);
    // A link's marks may have changed, and with them the length of its prefix.
    size_t prefix = a.prefix;
    if (a.isLink) {
      // The prefix is counted afresh from the current text: a dash and up to three of X, Y, Z in
      // either case, so "-XY1:2/3" gives 3.
      prefix = 0;
      if (!text.empty() && text[0] == '-') {
        prefix = 1;
        while (prefix < text.size() && prefix <= 3 &&
               std::string_view("XYZxyz").find(text[prefix]) != std::string_view::npos)
          ++prefix;
      }
    }
    // The probe is a copy, so a reading that differs does not disturb newContext.
    FtnAddress probe = newContext;
    const FtnAddress reading = parseAddress(text.substr(prefix), probe);
    // When the token would now read as a different address, it is written out in full after its
    // marks, and so reads the same from any context.
    if (reading != a.value)
      edit.replace(a.token, std::string(text.substr(0, prefix)) + fullAddressText(a.value));
    // After each token the context is the address the token held in the old text, which the
    // rewritten token now also reads as.
    newContext = a.value;
  }
}

// The tag is the only argument the format receives, for its single %s.
void addReport(std::string& report, const char* format, std::string_view tag) {
  report += textf(format, std::string(tag).c_str());
}

}  // namespace

void ChangeQueue::queue(std::string_view tag, ChangeAction action, bool silent) {
  // The tag is cut to kTagMax first, so a longer tag shares its entry with any other tag that has
  // the same leading characters.
  if (tag.size() > PendingChange::kTagMax) tag = tag.substr(0, PendingChange::kTagMax);
  if (tag.empty()) return;
  std::string upper = upperText(tag);
  // emplace keys the entry by the upper-cased tag; for a tag already present it returns the
  // existing position, and that entry keeps its place in the order.
  const auto [it, added] = positions_.emplace(upper, changes_.size());
  if (added) {
    changes_.push_back({std::move(upper), action, silent, false, false, false});
    return;
  }
  // A repeated tag keeps its first position, but the latest action and silent flag win, and the
  // results from any earlier pass are cleared.
  PendingChange& change = changes_[it->second];
  change.action = action;
  change.silent = silent;
  change.found = false;
  change.wasPassive = false;
  change.applied = false;
}

// The lookup ignores case; the pointer stays valid only until queue adds a new tag and changes_
// grows.
PendingChange* ChangeQueue::find(std::string_view tag) {
  if (changes_.empty()) return nullptr;
  const auto it = positions_.find(upperText(tag));
  return it == positions_.end() ? nullptr : &changes_[it->second];
}

// A group is open when it is one of the link's group characters, compared ignoring case only if
// GroupsIgnoreCase is set.
bool groupOpen(const RunState& run, const LinkEntry& link, char group) {
  for (const char c : link.groups) {
    if (c == group) return true;
    if (run.settings.GroupsIgnoreCase && foldUpper(c) == foldUpper(group)) return true;
  }
  return false;
}

namespace {

bool readOnlyGroup(const RunState& run, const LinkEntry& link, char group) {
  for (const char c : link.readOnlyGroups) {
    if (c == group) return true;
    if (run.settings.GroupsIgnoreCase && foldUpper(c) == foldUpper(group)) return true;
  }
  return false;
}

// Applies change to the EchoArea line in edit (its address tokens links, read with the old
// context). Writes the report lines; returns nothing, edit holds the result.
void changeAreaLine(RunState& run, const ChangeRequester& requester, PendingChange& change,
                    const std::vector<AddressToken>& tokens, LineEdit& edit, std::string& report,
                    size_t lineLength) {
  // Looks the tag up in the area index loaded for this run, not in the line itself.
  const int position = findAreaPosition(run, change.tag);
  if (position < 0) {
    // A line the configuration reader refused: nothing to change, the request is told no more
    // than that the area is not here.
    change.found = false;
    return;
  }
  const AreaIndexEntry& entry = areaIndexAt(run.areas, static_cast<size_t>(position));
  const std::string& tag = entry.tag;
  bool present = false, passive = false, hidden = false;
  // The requester may appear more than once on a line; passive and hidden hold if any of its
  // tokens carries them.
  for (const AddressToken& a : tokens) {
    if (!a.isLink || a.value != requester.target) continue;
    present = true;
    passive = passive || a.passive;
    hidden = hidden || a.hidden;
  }
  if (hidden) return;  // a locked link keeps its subscription, and hears nothing about it
  if (!groupOpen(run, requester.rights, entry.group)) {
    // The report names the area by the index's spelling of the tag, not by the spelling in the
    // request.
    if (!change.silent) addReport(report, "Area %s is not available for You\r\n", tag);
    return;
  }
  const char* done = nullptr;
  switch (change.action) {
    case ChangeAction::kAdd: {
      if (present) {
        if (!change.silent) addReport(report, "Area %s already connected for You\r\n", tag);
        return;
      }
      // A link added in a read-only group gets the "-X" mark.
      const bool readOnly = readOnlyGroup(run, requester.rights, entry.group);
      std::string text = markPrefix(readOnly, false, false) + fullAddressText(requester.target);
      // The 1 is the space assemble puts before the appended link, so the finished line never goes
      // past kConfigLineMax; a refused add is only logged, and the requester gets no report line.
      if (lineLength + text.size() + 1 > kConfigLineMax) {
        logf(run, 1, "??? Area line of %s would be longer than %u characters: link not added",
             tag.c_str(), static_cast<unsigned>(kConfigLineMax));
        return;
      }
      edit.append(std::move(text));
      done = "added";
      break;
    }
    case ChangeAction::kRemove:
      if (!present) {
        if (!change.silent) addReport(report, "Area %s is not connected for You\r\n", tag);
        return;
      }
      for (const AddressToken& a : tokens)
        if (a.isLink && a.value == requester.target) edit.remove(a.token);
      done = "deleted";
      break;
    case ChangeAction::kPassive:
    case ChangeAction::kActive: {
      const bool toPassive = change.action == ChangeAction::kPassive;
      // A passive or active request for a link that is not on the line ends without any report.
      if (!present) return;
      if (passive == toPassive) {
        if (!change.silent)
          addReport(report,
                    toPassive ? "Area %s is already passive for You\r\n"
                              : "Area %s is already active for You\r\n",
                    tag);
        return;
      }
      for (const AddressToken& a : tokens) {
        if (!a.isLink || a.value != requester.target) continue;
        const std::string_view text = edit.textOf(a.token);
        // The marks are rebuilt from the token's read-only flag and the wanted state; hidden is
        // known to be false here, and the address bytes after the old prefix are kept as written.
        edit.replace(a.token,
                     markPrefix(a.readOnly, toPassive, false) + std::string(text.substr(a.prefix)));
      }
      // wasPassive records that this change woke a link that had been passive.
      if (!toPassive) change.wasPassive = true;
      done = toPassive ? "passivated" : "activated";
      break;
    }
  }
  // applied is set only on this path; every early return above leaves it as it was.
  change.applied = true;
  report += textf("Area %s %s\r\n", tag.c_str(), done);
}

}  // namespace

// Reads the first eight characters as year, month and day digits and gives the days from that date
// to the given day. Later characters are ignored. A short or non-digit field, or either date not
// being a real calendar day, gives nullopt. A date after today gives a negative count.
std::optional<long> deletedAreaAge(std::string_view date, int year, int month, int day) {
  if (date.size() < 8) return std::nullopt;
  for (size_t i = 0; i < 8; ++i)
    if (!isDigit(date[i])) return std::nullopt;
  const auto number = [&](size_t at, size_t length) {
    int n = 0;
    for (size_t i = at; i < at + length; ++i) n = n * 10 + (date[i] - '0');
    return n;
  };
  const std::chrono::year_month_day marked{std::chrono::year{number(0, 4)},
                                           std::chrono::month{static_cast<unsigned>(number(4, 2))},
                                           std::chrono::day{static_cast<unsigned>(number(6, 2))}};
  const std::chrono::year_month_day today{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
  if (!marked.ok() || !today.ok()) return std::nullopt;
  return (std::chrono::sys_days{today} - std::chrono::sys_days{marked}).count();
}

namespace {

// The pass-through test of an orphan: the area's record as loaded at the start of the run.
struct OrphanFacts {
  // Whether the area record is pass-through, and how many links it had.
  bool passThrough = false;
  size_t links = 0;
};

// Areas that are missing from the index, or are not echo areas, give no facts and so are never
// treated as orphans.
std::optional<OrphanFacts> orphanFacts(RunState& run, std::string_view tag) {
  const int position = findAreaPosition(run, tag);
  if (position < 0) return std::nullopt;
  const AreaIndexEntry& e = areaIndexAt(run.areas, static_cast<size_t>(position));
  if (e.kind != kAreaEcho) return std::nullopt;
  const AreaEntry area = readAreaRecord(run, e.recordOffset);
  return OrphanFacts{area.passThrough != 0, area.links.size()};
}

// Turns the EchoArea line into a DeletedArea line dated today, reports it and asks the uplink
// that is its first link to stop sending the area.
void markOrphanArea(RunState& run, ConfigLine& line, const std::vector<ConfigToken>& tokens,
                    const std::vector<AddressToken>& addresses,
                    std::vector<ForwardRequest>& forwards) {
  const std::string tag(tokens[1].value);
  const std::vector<UplinkEntry>& uplinks = run.settings.ManagerUpLink;
  // Only the first link of the line is checked: the outer loop ends after it, and a forward
  // request is queued only if that link is one of the ManagerUpLink addresses.
  for (const AddressToken& a : addresses) {
    if (!a.isLink) continue;
    for (size_t i = 0; i < uplinks.size(); ++i) {
      if (uplinks[i].address.address != a.value) continue;
      forwards.push_back({i, upperText(tag), false, false});
      break;
    }
    break;
  }
  logf(run, 6, "Echo Area %s (orphaned) marked as DeletedArea by Echo Manager", tag.c_str());
  // The notice is added to the end of the report file, which other readers may share while it is
  // open.
  FileHandle report = openCreate(run, run.reportName, platform::Share::kSharedRead);
  checkedSeek(run, report, 0, platform::Whence::kEnd);
  writeText(
      run, report,
      textf("Echo Area %s (orphaned) marked as DeletedArea by Echo Manager\r\n", tag.c_str()));
  checkedClose(run, report);
  const platform::LocalTime now = platform::localNow();
  // The keyword and the one character after it give way to the keyword and the date.
  const size_t rest = std::min(line.text.size(), tokens[0].end + 1);
  line.text = textf("DeletedArea  %04u%02u%02u ", static_cast<unsigned>(now.year),
                    static_cast<unsigned>(now.month), static_cast<unsigned>(now.day)) +
              line.text.substr(rest);
}

// True when the DeletedArea line has outlived DeletedAreaDays: it is logged and its base files
// are deleted with DelKilledPassThru. A line whose date cannot be read stays.
bool expireDeletedArea(RunState& run, const std::vector<ConfigToken>& tokens) {
  // The line needs the keyword, a date and a tag to be judged.
  if (tokens.size() < 3) return false;
  const platform::LocalTime now = platform::localNow();
  const std::optional<long> age = deletedAreaAge(tokens[1].value, now.year, now.month, now.day);
  // An age equal to DeletedAreaDays still stays; only a longer one expires.
  if (!age || *age <= long{run.settings.DeletedAreaDays}) return false;
  const std::string tag(tokens[2].value);
  const int position = findAreaPosition(run, tag);
  // A DeletedArea tag missing from the area index ends the run.
  if (position < 0) fatalExitFor(run, Reason::kUnknownArea, tag);
  logf(run, 6, "Expired DeletedArea %s keyword (%li days) killed by Echo Manager", tag.c_str(),
       *age);
  if (run.settings.DelKilledPassThru) {
    const AreaEntry area =
        readAreaRecord(run, areaIndexAt(run.areas, static_cast<size_t>(position)).recordOffset);
    // The four base files are deleted next to the area's path; the result of each delete is not
    // checked.
    for (const char* extension : {".sqd", ".sqi", ".sql", ".sqp"})
      platform::deleteFile(area.path + extension);
  }
  return true;
}

}  // namespace

bool rewriteAreaLines(RunState& run, const std::string& path, const ChangeRequester& requester,
                      ChangeQueue& queue, std::string& report, AddressContext& context,
                      std::vector<ForwardRequest>& forwards) {
  const std::string oldBytes = readConfigBytes(run, path);
  std::vector<ConfigLine> lines = splitConfigLines(oldBytes);
  // oldContext follows the file as the reader read it before this pass, and matches it against the
  // area index; newContext follows the file as rewritten.
  FtnAddress oldContext = context.current, newContext = context.current;
  bool changed = false;
  const Settings& settings = run.settings;
  // Orphans are removed only when ManagerKillOrphan is set, uplinks exist, and the requester is
  // not itself an uplink.
  const bool orphansGo =
      settings.ManagerKillOrphan && !settings.ManagerUpLink.empty() && requester.rights.uplink == 0;
  // Expired lines are only marked here; they are left out when the file is written back, so the
  // line indices stay stable during the loop.
  std::vector<bool> dropped(lines.size(), false);
  for (size_t at = 0; at < lines.size(); ++at) {
    ConfigLine& line = lines[at];
    if (line.text.size() > kConfigLineMax) continue;  // the reader ignores it
    const std::vector<ConfigToken> tokens = tokenizeConfigLine(line.text);
    if (tokens.empty() || tokens[0].value.starts_with(';')) continue;
    const LineKind kind = lineKindOf(tokens[0].value);
    if (kind == LineKind::kInclude) {
      if (tokens.size() > 1) {
        const std::string name = resolveName(run, std::string(tokens[1].value));
        // The context at the Include is kept for the later pass over that file in
        // applyAreaChanges.
        context.atInclude[name] = oldContext;
        // The included file is read at this place: its addresses lead on.
        oldContext = newContext = walkContext(run, name, oldContext);
      }
      continue;
    }
    if (kind == LineKind::kOther) continue;
    if (kind == LineKind::kDeletedArea && expireDeletedArea(run, tokens)) {
      // The line goes: the old reading moves on over it, the new one does not.
      addressTokensOfKind(tokens, kind, oldContext);
      dropped[at] = true;
      changed = true;
      continue;
    }
    const FtnAddress before = oldContext;
    const std::vector<AddressToken> addresses = addressTokensOfKind(tokens, kind, oldContext);
    LineEdit edit(line.text, tokens);
    const bool echoArea =
        kind == LineKind::kArea && isEqualNoCase(tokens[0].value, "EchoArea") && tokens.size() > 2;
    // The tokens point into the line's old text, which the change replaces.
    const std::string tag = echoArea ? std::string(tokens[1].value) : std::string();
    bool acted = false;
    if (echoArea) {
      if (PendingChange* change = queue.find(tokens[1].value)) {
        change->found = true;
        // applied is cleared so that acted reflects this line alone, then the earlier result is
        // restored, in case the tag appears on more than one line.
        const bool appliedBefore = change->applied;
        change->applied = false;
        changeAreaLine(run, requester, *change, addresses, edit, report, line.text.size());
        acted = change->applied;
        change->applied = change->applied || appliedBefore;
      }
    }
    // A line needs rewriting when the context reaching it has moved or when it was edited;
    // otherwise it reads the same as before.
    if (before != newContext || edit.changed()) {
      const FtnAddress newBefore = newContext;
      FtnAddress reading = newBefore;
      keepAddressReadings(edit, addresses, reading);
      if (edit.changed()) {
        std::string text = edit.assemble();
        // An edit can assemble to the same bytes, which does not count as a change.
        if (text != line.text) {
          line.text = std::move(text);
          changed = true;
        }
      }
      // The context after the line as it now stands (an appended link is read last).
      newContext = newBefore;
      addressTokensOfKind(tokenizeConfigLine(line.text), kind, newContext);
    } else {
      // An unedited line reached by the same context ends in the same context as the old reading.
      newContext = oldContext;
    }
    if (!echoArea || !orphansGo) continue;
    // The orphan test uses the record as loaded at the start of the run, and so ignores links
    // changed earlier in this pass.
    const std::optional<OrphanFacts> facts = orphanFacts(run, tag);
    if (!facts || !facts->passThrough) continue;
    // The line as it now stands, read from the context before it.
    const std::vector<ConfigToken> now = tokenizeConfigLine(line.text);
    FtnAddress reading = before;
    const std::vector<AddressToken> nowAddresses = addressTokensOfKind(now, kind, reading);
    size_t links = 0;
    for (const AddressToken& a : nowAddresses) links += a.isLink ? 1 : 0;
    // After this line's change took effect, the area is an orphan when exactly one link remains,
    // for example when a removal leaves only the uplink; on a line the change did not touch, it is
    // an orphan when the record had fewer than two links.
    if (acted ? links != 1 : facts->links >= 2) continue;
    markOrphanArea(run, line, now, nowAddresses, forwards);
    changed = true;
  }
  // The old reading after the file is left in context.current for the caller.
  context.current = oldContext;
  if (changed) {
    std::vector<ConfigLine> kept;
    kept.reserve(lines.size());
    // Dropped DeletedArea lines are left out here, and the file is written only when some line
    // changed.
    for (size_t i = 0; i < lines.size(); ++i)
      if (!dropped[i]) kept.push_back(std::move(lines[i]));
    replaceConfigFile(run, path, oldBytes, joinConfigLines(kept));
  }
  return changed;
}

int UplinkLists::offering(RunState& run, std::string_view tag) {
  const std::vector<UplinkEntry>& uplinks = run.settings.ManagerUpLink;
  // The lists are read once per UplinkLists object, on the first call; an uplink with no list
  // path, or whose list cannot be read, offers nothing.
  if (!loaded_) {
    loaded_ = true;
    tags_.resize(uplinks.size());
    for (size_t i = 0; i < uplinks.size(); ++i) {
      const std::string& path = uplinks[i].areaListFile;
      const std::optional<std::string> list =
          path.empty() ? std::nullopt : readBytesIfReadable(run, path);
      if (!list) continue;
      for (const ConfigLine& line : splitConfigLines(*list)) {
        const std::vector<ConfigToken> tokens = tokenizeConfigLine(line.text);
        // Only the first token of each list line is taken as a tag, upper-cased so the lookup
        // ignores case.
        if (!tokens.empty() && !tokens[0].value.empty())
          tags_[i].insert(upperText(tokens[0].value));
      }
    }
  }
  const std::string wanted = upperText(tag);
  // The first uplink in ManagerUpLink order that offers the tag wins; -1 means no uplink offers
  // it.
  for (size_t i = 0; i < tags_.size(); ++i)
    if (tags_[i].contains(wanted)) return static_cast<int>(i);
  return -1;
}

std::string applyAreaChanges(RunState& run, const ChangeRequester& requester, ChangeQueue& queue,
                             std::vector<ForwardRequest>& forwards) {
  // An empty queue gives an empty string, so there is no report header either.
  if (queue.empty()) return std::string();
  std::string report = "Report of areas add/remove\r\n\r\n";
  AddressContext context;
  rewriteAreaLines(run, run.configName, requester, queue, report, context, forwards);
  // Included files are handled in the settings' order, each starting from the context recorded at
  // its Include line, or from a default address when no such line was met.
  for (const std::string& include : run.settings.includedFiles) {
    const auto at = context.atInclude.find(include);
    context.current = at == context.atInclude.end() ? FtnAddress{} : at->second;
    if (platform::fileExists(include))
      rewriteAreaLines(run, include, requester, queue, report, context, forwards);
  }
  UplinkLists lists;
  for (PendingChange& change : queue.changes()) {
    // Changes that matched some EchoArea line were handled above; this loop takes only tags that
    // no file holds.
    if (change.found) continue;
    // An area that exists outside the files (made earlier in this run) is never asked for again.
    const bool known = findAreaPosition(run, change.tag) >= 0;
    // Only an add from a non-uplink requester, for a tag absent from the index, is looked up in
    // the uplink lists; all other cases are reported as not found.
    const int uplink = change.action == ChangeAction::kAdd && requester.rights.uplink == 0 && !known
                           ? lists.offering(run, change.tag)
                           : -1;
    if (uplink < 0) {
      report += textf("Area %s not found\r\n", change.tag.c_str());
      continue;
    }
    AreaCreation how;
    how.mode = CreateMode::kByManagerPassThrough;
    how.link = run.settings.ManagerUpLink[static_cast<size_t>(uplink)].address.address;
    how.requester = requester.target;
    // The area is created as a pass-through area linked to the chosen uplink and the requester.
    const CreatedArea created = createArea(run, change.tag, how);
    if (created.index < 0) {
      report += textf("Area %s not found\r\n", change.tag.c_str());
      continue;
    }
    report += textf("Area %s added\r\n", created.tag.c_str());
    change.applied = true;
    // The uplink is asked for the new area under the tag that createArea returned.
    forwards.push_back({static_cast<size_t>(uplink), created.tag, true, false});
  }
  return report;
}

}  // namespace quendal
