// Archiver definitions: the keyword reader, own and foreign lines, the compiled record.
#include "config/parscomp.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/control.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::exitStatusOf;
using testing::readFileBytes;
using testing::writeFileBytes;

// The platform words as this build sees them.
std::string ownWord() { return platform::platformTag(); }
// The foreign word used by the cases is never the build's own word.
std::string foreignWord() { return ownWord() == "LNX" ? "W32" : "LNX"; }
// The last of the three foreign words of the keyword table.
std::string lastForeignWord() { return ownWord() == "LNX" ? "OS2" : "LNX"; }

// Replaces {O} by the own word and {F} by a foreign word.
std::string withWords(std::string text) {
  // Every mark is replaced, each occurrence in turn, until none is left.
  for (auto [mark, word] :
       {std::pair{std::string("{O}"), ownWord()}, std::pair{std::string("{F}"), foreignWord()},
        std::pair{std::string("{L}"), lastForeignWord()}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), word);
  }
  return text;
}

std::vector<uint8_t> signatureOf(std::initializer_list<uint8_t> bytes) {
  // Pads to the 10-byte signature field with zeros, matching the form stored in a record.
  std::vector<uint8_t> v(bytes);
  v.resize(ArchiverEntry::kSignatureLength, 0);
  return v;
}

class ParscompTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDirectory(testing::currentTestName());
    // The paths are absolute under a fresh directory, so the .cfc file lands at dir_/quendal.cfc
    // beside the .cfa name.
    run().programDir = dir_.string() + platform::pathSeparator();
    run().cfaName = (dir_ / "quendal.cfa").string();
    run().settings.Compress = (dir_ / "compress.cfg").string();
  }
  RunState& run() { return t_.run; }

  // Reads text as the archiver file and returns the records of .cfc.
  std::vector<ArchiverEntry> read(const std::string& text) {
    writeFileBytes(dir_ / "compress.cfg", text);
    readArchiverFile(run());
    return loadArchivers(run());
  }
  // The single definition of text, closed by End.
  ArchiverEntry readOne(const std::string& lines) {
    // Wraps lines in a single "Archiver ZIP" … "End" definition and expects exactly one record
    // back.
    const auto entries = read("Archiver ZIP\r\n" + lines + "End\r\n");
    EXPECT_EQ(1u, entries.size());
    return entries.empty() ? ArchiverEntry{} : entries.front();
  }
  std::string cfcBytes() const { return readFileBytes(dir_ / "quendal.cfc"); }

  testing::TestRun t_;
  fs::path dir_;
};

TEST_F(ParscompTest, EncodedRecordMatchesBytesWrittenByHand) {
  ArchiverEntry e;
  e.name = "ZIP";
  e.extension = "zip";
  e.addCommand = "zip -j %A %F";
  e.extractCommand = "x.bat %A";
  e.signature = {0x50, 0x4B, 0x03, 0x04};
  e.addViaShell = 0;
  e.extractViaShell = 1;
  e.signatureOffset = -2;

  // The record is built byte by byte at the offsets of the layout: texts zero-terminated, flags as
  // 16-bit and the offset as 32-bit little-endian numbers.
  std::array<uint8_t, 634> expected = {};
  auto put = [&](size_t at, std::string_view text) {
    for (char c : text) expected[at++] = static_cast<uint8_t>(c);
  };
  put(0, "ZIP");
  put(10, "zip");
  put(14, "zip -j %A %F");
  put(315, "x.bat %A");
  expected[616] = 0x50, expected[617] = 0x4B, expected[618] = 0x03, expected[619] = 0x04;
  expected[626] = 0x00, expected[627] = 0x00;  // addViaShell
  expected[628] = 0x01, expected[629] = 0x00;  // extractViaShell
  // −2 as a little-endian 32-bit two's-complement number.
  expected[630] = 0xFE, expected[631] = 0xFF, expected[632] = 0xFF, expected[633] = 0xFF;

  std::array<uint8_t, ArchiverEntry::kSize> bytes;
  // Filling with 0xAA shows that encoding writes all 634 bytes, with gaps zeroed rather than left
  // as they were.
  bytes.fill(0xAA);  // every byte must be written, padding included
  encodeArchiverEntry(e, bytes);
  EXPECT_EQ(expected, bytes);

  ArchiverEntry back;
  decodeArchiverEntry(bytes, back);
  EXPECT_EQ("ZIP", back.name);
  EXPECT_EQ("zip", back.extension);
  EXPECT_EQ("zip -j %A %F", back.addCommand);
  EXPECT_EQ("x.bat %A", back.extractCommand);
  EXPECT_EQ(e.signature, back.signature);
  EXPECT_EQ(4u, back.signatureSize());
  EXPECT_EQ(0, back.addViaShell);
  EXPECT_EQ(1, back.extractViaShell);
  EXPECT_EQ(-2, back.signatureOffset);
}

TEST_F(ParscompTest, FullLengthTextsKeepTheirTerminator) {
  ArchiverEntry e;
  e.name = std::string(9, 'N');
  e.addCommand = std::string(300, 'a');
  e.extractCommand = std::string(300, 'x');
  std::array<uint8_t, ArchiverEntry::kSize> bytes;
  encodeArchiverEntry(e, bytes);
  // Bytes 9, 314 and 615 are the last bytes of the name, Add and Extract fields, and they stay
  // zero even for texts of full length.
  EXPECT_EQ(0, bytes[9]);
  EXPECT_EQ(0, bytes[314]);
  EXPECT_EQ(0, bytes[615]);
  ArchiverEntry back;
  decodeArchiverEntry(bytes, back);
  EXPECT_EQ(e.name, back.name);
  EXPECT_EQ(e.addCommand, back.addCommand);
  EXPECT_EQ(e.extractCommand, back.extractCommand);
}

TEST_F(ParscompTest, DefinitionIsWrittenFieldByField) {
  // A comment line and a View line among the fields leave no trace. The whole file gives exactly
  // one record of 634 bytes and prints nothing.
  const std::string text =
      "; archivers of the node\r\n"
      "Archiver ZIP\r\n"
      "Extension zip\r\n"
      "Ident 0,504b0304\r\n"
      "Add zip -j %A %F\r\n"
      "Extract unzip -joLqq %A -d %P\r\n"
      "View unzip -l %A\r\n"
      "End\r\n";
  const auto entries = read(text);
  ASSERT_EQ(1u, entries.size());
  const ArchiverEntry& e = entries[0];
  EXPECT_EQ("ZIP", e.name);
  EXPECT_EQ("zip", e.extension);
  EXPECT_EQ(signatureOf({0x50, 0x4B, 0x03, 0x04}),
            std::vector<uint8_t>(e.signature.begin(), e.signature.end()));
  EXPECT_EQ(0, e.signatureOffset);
  EXPECT_EQ("zip -j %A %F", e.addCommand);
  EXPECT_EQ("unzip -joLqq %A -d %P", e.extractCommand);
  EXPECT_EQ(0, e.addViaShell);
  EXPECT_EQ(0, e.extractViaShell);
  EXPECT_EQ(ArchiverEntry::kSize, cfcBytes().size());
  EXPECT_EQ("", t_.console);
}

TEST_F(ParscompTest, IdentGivesOffsetAndSignatureBytes) {
  static const struct {
    const char* line;
    int32_t offset;
    std::vector<uint8_t> signature;
  } kCases[] = {
      {"Ident 0,504b0304", 0, signatureOf({0x50, 0x4B, 0x03, 0x04})},
      {"Ident 2, 2d6c68", 2, signatureOf({0x2D, 0x6C, 0x68})},  // signature is the next token
      {"Ident -2,1a", -2, signatureOf({0x1A})},
      {"Ident 0,4A4b", 0, signatureOf({0x4A, 0x4B})},
      {"Ident 1,abc", 1, signatureOf({0xAB, 0xC0})},  // a lone last digit is the high nibble
      {"Ident 0,60ea", 0, signatureOf({0x60, 0xEA})},
      {"Ident 0,1234567890", 0, signatureOf({0x12, 0x34, 0x56, 0x78, 0x90})},  // 10 digits fit
      {"Ident 0,", 0, signatureOf({})},  // nothing after the comma: no signature
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const ArchiverEntry e = readOne(std::string(c.line) + "\r\n");
    EXPECT_EQ(c.offset, e.signatureOffset);
    EXPECT_EQ(c.signature, std::vector<uint8_t>(e.signature.begin(), e.signature.end()));
  }
  EXPECT_EQ("", t_.console);
}

TEST_F(ParscompTest, OwnLinesTakePrecedenceOverForeignLines) {
  static const struct {
    const char* lines;
    const char* add;
    const char* extract;
    int32_t offset;
    uint8_t signature;
  } kCases[] = {
      // Add and Extract: a foreign line counts only until an own line has given the command.
      {"{F} Add foreign\r\nAdd plain\r\n", "plain", "", 0, 0},
      {"Add plain\r\n{F} Add foreign\r\n", "plain", "", 0, 0},
      {"{O} Add own\r\n{F} Add foreign\r\n", "own", "", 0, 0},
      {"{F} Add foreign\r\n{O} Add own\r\n", "own", "", 0, 0},
      {"{F} Add first\r\n{F} Add last\r\n", "last", "", 0, 0},
      {"Add one\r\nAdd two\r\n", "two", "", 0, 0},
      {"{O} Add\r\n{F} Add foreign\r\n", "", "", 0, 0},  // an empty own line blocks them too
      {"{F} Extract foreign\r\nAdd plain\r\n{F} Extract again\r\n", "plain", "again", 0, 0},
      {"Extract own\r\n{F} Extract foreign\r\n{F} Add foreign\r\n", "foreign", "own", 0, 0},
      // Ident: the first foreign line counts, an own line always replaces it.
      {"{F} Ident 1,aa\r\n{F} Ident 2,bb\r\n", "", "", 1, 0xAA},
      {"{F} Ident 1,aa\r\nIdent 3,cc\r\n", "", "", 3, 0xCC},
      {"Ident 3,cc\r\n{F} Ident 1,aa\r\n", "", "", 3, 0xCC},
      {"Ident 3,cc\r\n{O} Ident 4,dd\r\n", "", "", 4, 0xDD},
  };
  for (const auto& c : kCases) {
    const std::string lines = withWords(c.lines);
    SCOPED_TRACE(lines);
    const ArchiverEntry e = readOne(lines);
    EXPECT_EQ(c.add, e.addCommand);
    EXPECT_EQ(c.extract, e.extractCommand);
    EXPECT_EQ(c.offset, e.signatureOffset);
    EXPECT_EQ(c.signature, e.signature[0]);
  }
  EXPECT_EQ("", t_.console);
}

TEST_F(ParscompTest, LinuxLineAgainstPlainLineDependsOnTheBuild) {
  // In the POSIX build both lines are own lines and the later one counts; in the Win32 build
  // the plain line wins wherever it stands.
  const bool posix = ownWord() == "LNX";
  // In both builds the later plain line wins here: in the POSIX build both lines are own lines,
  // and in the Win32 build the plain line blocks nothing before it.
  EXPECT_EQ("pkzip -a %A %F", readOne("LNX Add zip -j %A %F\r\nAdd pkzip -a %A %F\r\n").addCommand);
  EXPECT_EQ(posix ? "zip -j %A %F" : "pkzip -a %A %F",
            readOne("Add pkzip -a %A %F\r\nLNX Add zip -j %A %F\r\n").addCommand);
}

TEST_F(ParscompTest, OwnMarksStartAgainWithEachArchiver) {
  // The Archiver line clears the own marks, so the second archiver's foreign Add is taken although
  // the first one had a plain Add.
  const auto entries =
      read(withWords("Archiver ONE\r\nAdd own\r\nEnd\r\n"
                     "Archiver TWO\r\n{F} Add foreign\r\nEnd\r\n"));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("own", entries[0].addCommand);
  EXPECT_EQ("foreign", entries[1].addCommand);
}

TEST_F(ParscompTest, ShellMarkFollowsTheProgramName) {
  static const struct {
    const char* lines;
    uint16_t addViaShell, extractViaShell;
  } kCases[] = {
      {"Add c:\\arc\\pack.bat -a %A %F\r\n", 1, 0},
      {"Add pack.exe -a %A %F\r\n", 0, 0},
      {"Add pack -o x.bat\r\n", 0, 0},  // the dot is not in the program name
      {"Extract UNPACK.CMD %A\r\n", 0, 1},
      {"Add c:\\arc.d\\pack.bat %A\r\n", 0, 0},     // only the first dot counts
      {"Add pack.bat %A\r\nAdd zip %A\r\n", 1, 0},  // the mark stays once set
      {"{F} Extract pack.cmd %A\r\nExtract unzip %A\r\n", 0, 1},
  };
  for (const auto& c : kCases) {
    const std::string lines = withWords(c.lines);
    SCOPED_TRACE(lines);
    const ArchiverEntry e = readOne(lines);
    EXPECT_EQ(c.addViaShell, e.addViaShell);
    EXPECT_EQ(c.extractViaShell, e.extractViaShell);
  }
}

TEST_F(ParscompTest, CommandIsTheRestOfTheLineAsWritten) {
  // The opening quote is kept in the command. The program name spans the quoted text up to its
  // closing quote, so the ".bat" inside it sets the shell mark.
  EXPECT_EQ("\"c:\\my arcs\\pkzip.bat\" -a %A %F",
            readOne("Add \"c:\\my arcs\\pkzip.bat\" -a %A %F\r\n").addCommand);
  const ArchiverEntry e = readOne("Add \"c:\\my arcs\\pkzip.bat\" -a %A %F\r\n");
  EXPECT_EQ(1, e.addViaShell);
}

TEST_F(ParscompTest, KeywordsMatchByTheirBeginning) {
  // "extensions" begins with "Extension" and "ADD" matches "Add" ignoring case, so both are taken
  // without a report.
  const ArchiverEntry e = readOne("extensions ZIP\r\nADD zip %A\r\n");
  EXPECT_EQ("ZIP", e.extension);
  EXPECT_EQ("zip %A", e.addCommand);
  EXPECT_EQ("", t_.console);
}

TEST_F(ParscompTest, NameAndExtensionAreCut) {
  // The name is cut to 9 characters and the extension to 3 when they are copied from their tokens.
  const auto entries = read("Archiver VERYLONGNAME\r\nExtension abcd\r\nEnd\r\n");
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("VERYLONGN", entries[0].name);
  EXPECT_EQ("abc", entries[0].extension);
}

TEST_F(ParscompTest, OnlyDefinitionsClosedByEndAreWrittenInFileOrder) {
  // A record is written for every End, starting from the zeroed entry when no Archiver came first.
  // The definition left without End is never written.
  const auto entries = read(
      "Add before %A\r\nEnd\r\n"  // lines before the first Archiver fill the zeroed record
      "Archiver ARJ\r\nAdd arj a %A\r\nEnd\r\n"
      "Archiver ZIP\r\nAdd zip %A\r\nEnd\r\n"
      "Archiver LHA\r\nAdd lha %A\r\n");  // no End: not written
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("", entries[0].name);
  EXPECT_EQ("before %A", entries[0].addCommand);
  EXPECT_EQ("ARJ", entries[1].name);
  EXPECT_EQ("ZIP", entries[2].name);
  EXPECT_EQ(3 * ArchiverEntry::kSize, cfcBytes().size());
  EXPECT_EQ(3u, run().archivers.count);
}

TEST_F(ParscompTest, FileWithoutEndGivesAnEmptyCompiledFile) {
  // 700 bytes of a leftover file must be gone after reading, even though no record is written.
  writeFileBytes(dir_ / "quendal.cfc", std::string(700, 'x'));  // left over by an earlier run
  EXPECT_TRUE(read("Archiver ZIP\r\nAdd zip %A\r\n").empty());
  EXPECT_EQ(0u, cfcBytes().size());
  // The compiled file stays open after reading, for loadArchivers.
  EXPECT_TRUE(run().cfc.isOpen());
}

TEST_F(ParscompTest, BadLinesAreReportedAndSkipped) {
  const std::string tooLong(301, 'c');
  static const struct {
    const char* lines;
    const char* message;  // {C} is the Compress setting, {N} the resolved file name;
                          // the lines start at line 4
  } kCases[] = {
      {"Ad ZIP\r\n", "Incorrect keyword \"Ad\" in {C} (line 4)\r\n"},
      {";comment\r\n\r\nfoo bar\r\n", "Incorrect keyword \"foo\" in {C} (line 6)\r\n"},
      {"{O} Bogus\r\n", "Incorrect keyword \"Bogus\" in {C} (line 4)\r\n"},
      {"{F} {O} Add x\r\n", "Incorrect keyword \"{O}\" in {C} (line 4)\r\n"},
      {"{O} {O} Add x\r\n", "Incorrect keyword \"{O}\" in {C} (line 4)\r\n"},
      {"{F} {L} Add x\r\n", "Incorrect keyword \"{L}\" in {C} (line 4)\r\n"},
      {"DOS DOS Add x\r\n", ""},  // neither the own nor the last word: ignored silently
      {"Ident 0 504b\r\n",
       "WARNING! Ident without a comma between offset and signature in {N} (line 4), line "
       "ignored\r\n"},
      {"Ident 0,504b03040506\r\n",
       "WARNING! Signature longer than 10 hexadecimal digits in {N} (line 4), line ignored\r\n"},
      {"Ident 0, 504b03040506\r\n",
       "WARNING! Signature longer than 10 hexadecimal digits in {N} (line 4), line ignored\r\n"},
      {"Add {LONG}\r\n",
       "WARNING! Add command longer than 300 characters in {N} (line 4), line ignored\r\n"},
      {"Extract {LONG}\r\n",
       "WARNING! Extract command longer than 300 characters in {N} (line 4), line ignored\r\n"},
  };
  for (const auto& c : kCases) {
    auto expand = [&](std::string text) {
      text = withWords(text);
      // Both {C} and {N} expand to the Compress setting here.
      for (auto [mark, value] : {std::pair{std::string("{C}"), run().settings.Compress},
                                 std::pair{std::string("{N}"), run().settings.Compress},
                                 std::pair{std::string("{LONG}"), tooLong}}) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
          text.replace(at, mark.size(), value);
      }
      return text;
    };
    const std::string lines = expand(c.lines);
    SCOPED_TRACE(lines);
    t_.console.clear();
    // Each case follows an Add and an Ident, so it can show that a skipped line changes neither of
    // them.
    const ArchiverEntry e = readOne("Add keep\r\nIdent 5,ee\r\n" + lines);
    EXPECT_EQ(expand(c.message), t_.console);
    // A skipped line changes nothing already given.
    EXPECT_EQ("keep", e.addCommand);
    EXPECT_EQ("", e.extractCommand);
    EXPECT_EQ(5, e.signatureOffset);
    EXPECT_EQ(signatureOf({0xEE}), std::vector<uint8_t>(e.signature.begin(), e.signature.end()));
  }
}

TEST_F(ParscompTest, CommandOfExactlyThreeHundredCharactersIsTaken) {
  const std::string command(300, 'c');
  // 300 characters is the largest command taken, one below the length that warns.
  EXPECT_EQ(command, readOne("Add " + command + "\r\n").addCommand);
  EXPECT_EQ("", t_.console);
}

TEST_F(ParscompTest, MissingArchiverFileEndsTheRunNamingIt) {
  run().settings.Compress = (dir_ / "none.cfg").string();
  // The missing Compress file ends the run with kMissingFile and names the file on the console.
  EXPECT_EQ(exitStatusFor(Reason::kMissingFile), exitStatusOf([&] { readArchiverFile(run()); }));
  EXPECT_NE(std::string::npos, t_.console.find("!!! Can't find file " + run().settings.Compress));
}

TEST_F(ParscompTest, UncreatableCompiledFileEndsTheRunWithAnOpenError) {
  // The .cfa name points into a directory that does not exist, so the .cfc file beside it cannot
  // be created and the run ends with kOpenCreate.
  run().cfaName = (dir_ / "nodir" / "quendal.cfa").string();
  writeFileBytes(dir_ / "compress.cfg", "Archiver ZIP\r\nEnd\r\n");
  EXPECT_EQ(exitStatusFor(Reason::kOpenCreate), exitStatusOf([&] { readArchiverFile(run()); }));
}

}  // namespace
}  // namespace quendal
