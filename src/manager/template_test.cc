// The template processor: each macro, the order in which names are recognised, files named by
// a template, the text handed over, and the Russian-letter translation.
#include "manager/template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "message/chains.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::writeFileBytes;

// Each test gets a fresh directory of its own for the files it writes. The To name has three
// blanks between its words, so the first-name and last-name macros can be told apart from
// "@tname", which keeps the blanks.
class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDirectory(testing::currentTestName());
    // "@version" reproduces the version held in the run state, so the cases can expect this exact
    // text.
    run().version = "1.10.05/TEST";
    header_.toName = "John   Smith";
    header_.fromName = "Vasya Pupkin";
    header_.subject = "About it";
    // The destination is 2:5020/1 with its point left 0, and the origin is 1:2/3.4; "@taddr" still
    // writes the zero point, as "2:5020/1.0".
    header_.destZone = 2;
    header_.destNet = 5020;
    header_.destNode = 1;
    header_.origZone = 1;
    header_.origNet = 2;
    header_.origNode = 3;
    header_.origPoint = 4;
  }

  RunState& run() { return t_.run; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Every expansion uses the area tag "AREA.TAG". The handed text defaults to nullopt, so "@text"
  // inserts nothing unless a test passes text.
  std::string expand(std::string_view text, std::optional<std::string_view> handed = std::nullopt) {
    return expandTemplateText(run(), {header_, "AREA.TAG"}, text, handed);
  }

  testing::TestRun t_;
  fs::path dir_;
  MessageHeader header_;
};

TEST_F(TemplateTest, MacrosGiveTheValuesOfTheMessageAndTheRun) {
  static const struct {
    const char* text;
    const char* expanded;
  } kCases[] = {
      {"Dear @tfname,", "Dear John,"},
      {"@tlname|@TLNAME", "Smith|Smith"},  // blanks after the first one are skipped
      {"@tname", "John   Smith"},
      {"@TNAMEs", "John   Smiths"},  // the name ends where the macro's name ends
      {"@ffname @flname @fname", "Vasya Pupkin Vasya Pupkin"},
      {"to @taddr from @faddr", "to 2:5020/1.0 from 1:2/3.4"},
      {"@subj in @Area", "About it in AREA.TAG"},
      {"@version", "1.10.05/TEST"},
      {"a@returnb@RETURN", "a\rb\r"},
      {"@email me @ home @", "@email me @ home @"},  // no macro: the "@" stays
      {"@@tfname", "@John"},
      {"@text", ""},  // no text handed over
      {"@tfnam", "@tfnam"},
      {"\x8D\x65llo @t\x8Dxt", "Hello @tHxt"},  // 0x8D of the template is an "H"
      {"@fil", "@fil"},
  };
  // Each case is expanded on its own; SCOPED_TRACE puts the template text into any failure
  // message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expanded, expand(c.text));
  }
  // With a To name of one word, the first name, the last name and the whole name all come out as
  // that same word.
  header_.toName = "Sysop";
  EXPECT_EQ("Sysop Sysop Sysop", expand("@tfname @tlname @tname"));  // a name without a blank
}

TEST_F(TemplateTest, DateAndTimeInAnyLetterCase) {
  // Date and time follow the clock, so only their shape is matched: "DD Mon YY" for "@date" and
  // "HH:MM:SS" for "@time", in whatever letter case the macro is written.
  const std::string out = expand("@date|@TIME|@time|@Date");
  EXPECT_TRUE(std::regex_match(out, std::regex(R"((\d\d [A-Z][a-z][a-z] \d\d)\|(\d\d:\d\d:\d\d)\|)"
                                               R"(\d\d:\d\d:\d\d\|\d\d [A-Z][a-z][a-z] \d\d)")))
      << out;
}

TEST_F(TemplateTest, FileMacroInsertsTheFileAndTakesTheCharacterAfterItsName) {
  // The file holds a tab, a CR LF, the control bytes 0x01 and 0x1A, and then 0xE0 0x8D. The tab,
  // 0x01 and 0x1A are expected as blanks, while CR, LF and the two high bytes stay as they are.
  writeFileBytes(dir_ / "part.txt", std::string("one\ttwo\r\nthree\x01\x1a") + "\xe0\x8d");
  const std::string name = path("part.txt");
  static const struct {
    const char* before;
    const char* after;
    const char* expanded;
  } kCases[] = {
      {"[@file:", "\r\nnext", "[one two\r\nthree  \xe0\x8d\nnext"},  // the CR goes, the LF stays
      {"[@FILE:", "\nnext", "[one two\r\nthree  \xe0\x8dnext"},
      {"[@file:", " rest", "[one two\r\nthree  \xe0\x8drest"},
      {"[@file:", "", "[one two\r\nthree  \xe0\x8d"},
  };
  // The one character that ends the name is dropped with it. After "\r\n" only the LF survives, an
  // LF or blank vanishes entirely, and a name at the very end of the template needs no terminator.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.before) + c.after);
    EXPECT_EQ(c.expanded, expand(c.before + name + c.after));
  }
  // A missing file, a directory and an empty name each insert nothing. The blank that ends the
  // name is still dropped, leaving "[]".
  EXPECT_EQ("[]", expand("[@file:" + path("missing.txt") + " ]"));
  EXPECT_EQ("[]", expand("[@file:" + dir_.string() + " ]"));  // a directory is no file to read
  EXPECT_EQ("[]", expand("[@file: ]"));

  // With TranslateRusHp the file's trailing 0xE0 0x8D comes out as "pH"; the blanks made from
  // control characters are unaffected.
  run().settings.TranslateRusHp = true;
  EXPECT_EQ("one two\r\nthree  pH", expand("@file:" + name));
}

TEST_F(TemplateTest, TextMacroReproducesTheTextHandedOver) {
  // The text holds a macro, a tab and a 0x01 byte. Unlike a file's contents, the handed text keeps
  // its control characters, and its macros are not expanded.
  const std::string text = std::string("line 1\r\n\tline 2 @tname\x01\r\n") + "\xe0\x8d";
  EXPECT_EQ(text, expand("@text", text));  // as it is: its macros are not expanded
  EXPECT_EQ("<" + text + ">", expand("<@TEXT>", text));
  run().settings.TranslateRusHp = true;
  // Translation reaches the handed text too; only the final 0xE0 0x8D changes, to "pH".
  EXPECT_EQ("line 1\r\n\tline 2 @tname\x01\r\npH", expand("@text", text));
}

// The template has a CR LF after "@text" and the text file ends in CR LF too, so "killed 1" is
// followed by an empty line.
TEST_F(TemplateTest, TemplateFilesAndTheirTextFile) {
  writeFileBytes(dir_ / "report.tpl", "Hello @tfname!\r\n@text\r\nBye\r\n");
  writeFileBytes(dir_ / "report.txt", "killed 1\r\n");
  const std::string tpl = path("report.tpl"), txt = path("report.txt");
  const TemplateContext context{header_, ""};
  EXPECT_EQ("Hello John!\r\nkilled 1\r\n\r\nBye\r\n", expandTemplate(run(), context, tpl, &txt));
  // A null text path and a missing text file both leave "@text" empty while the rest expands; only
  // an unreadable template gives nullopt.
  EXPECT_EQ("Hello John!\r\n\r\nBye\r\n", expandTemplate(run(), context, tpl, nullptr));
  const std::string missing = path("missing.txt");
  EXPECT_EQ("Hello John!\r\n\r\nBye\r\n", expandTemplate(run(), context, tpl, &missing));
  EXPECT_EQ("Hello John!\r\nin memory\r\nBye\r\n",
            expandTemplateWithText(run(), context, tpl, "in memory"));
  EXPECT_EQ(std::nullopt, expandTemplate(run(), context, path("missing.tpl"), &txt));
  EXPECT_EQ(std::nullopt, expandTemplateWithText(run(), context, path("missing.tpl"), ""));
}

TEST_F(TemplateTest, ShortTextsAreCutToTheirCapacity) {
  const TemplateContext context{header_, "AREA.TAG"};
  // This text is shaped like a ForwardString; each "@Return" expands to a single CR, not CR LF.
  const std::string forward = "@Return* Copied from area @Area by Quendal Tosser *@Return@Return";
  EXPECT_EQ("\r* Copied from area AREA.TAG by Quendal Tosser *\r\r",
            expandShortText(run(), context, forward, 512));
  // The cut is applied after expansion: "\r* Copied" is exactly nine characters, with the CR
  // counting as one.
  EXPECT_EQ("\r* Copied", expandShortText(run(), context, forward, 9));
  // Without a macro the text is left as it is.
  EXPECT_EQ("plain \x8D text longer than 5",
            expandShortText(run(), context, "plain \x8D text longer than 5", 5));
}

}  // namespace
}  // namespace quendal
