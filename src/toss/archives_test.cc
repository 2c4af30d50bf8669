// Archiver invocation: choosing the archiver, building its command, running it and dealing with its
// input afterwards.
#include "toss/archives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/control.h"
#include "driver/runstate.h"
#include "platform/platform.h"
#include "support/testsupport.h"
#include "toss/bundles_test.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::readFileBytes;
using testing::writeFileBytes;

// Builds an entry with only a name, a signature and its offset, leaving every other field at its
// default. The list must not be longer than the signature array; bytes past it keep their default
// value, and the "no signature" case below relies on an empty list giving a signature of size
// zero.
ArchiverEntry archiver(const std::string& name, std::initializer_list<uint8_t> signature,
                       int32_t offset) {
  ArchiverEntry e;
  e.name = name;
  std::copy(signature.begin(), signature.end(), e.signature.begin());
  e.signatureOffset = offset;
  return e;
}

// Each test gets a fresh directory of its own, with the run's program, archiver, work and log
// paths all pointing into it; "in" holds inbound bundles and "work/u" is where they are unpacked.
class ArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDotlessDirectory();
    RunState& r = run();
    r.programDir = dir_.string() + platform::pathSeparator();
    r.cfaName = (dir_ / "quendal.cfa").string();
    r.settings.Compress = (dir_ / "compress.cfg").string();
    // With WorkDir set, workDirectory returns it unchanged, so it becomes the %P of runArchiver.
    r.settings.WorkDir = (dir_ / "work").string() + platform::pathSeparator();
    r.settings.LogFile = (dir_ / "quendal.log").string();
    // Level 2 lets the "Un…ing" and "…ing N bytes" lines reach the log, where log() reads them
    // back.
    r.settings.LogLevel = 2;
    fs::create_directories(dir_ / "work" / "u");
    fs::create_directories(dir_ / "in");
  }
  RunState& run() { return t_.run; }
  std::string& console() { return t_.console; }

  // Compiles text as the archiver file of the run.
  void useArchivers(const std::string& text) {
    // The text goes to the compress.cfg named in the settings and is compiled at once, so that
    // loadArchivers in the code under test sees these definitions.
    writeFileBytes(dir_ / "compress.cfg", text);
    readArchiverFile(run());
  }
  std::string path(const std::string& name) const {
    // make_preferred turns the "/" of test names into the platform separator, so expected paths
    // compare equal to the ones the code builds.
    return (dir_ / fs::path(name).make_preferred()).string();
  }
  std::vector<std::string> log() const { return testing::logEntries(dir_ / "quendal.log"); }

  testing::TestRun t_;
  fs::path dir_;
};

// The bundle is 16 bytes, so a negative offset n reads from 16 + n - 1: -2 reads from 13 (0d 0e
// 0f), -1 from 14 (0e 0f), and -17 from -2, which lies outside the file. Offset 15 yields one
// byte, too short for a two-byte signature, and offset 16 yields none.
TEST_F(ArchivesTest, ArchiverIsChosenBySignatureInFileOrder) {
  // The bundle: 16 bytes 00 01 02 ... 0f.
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i);
  writeFileBytes(dir_ / "b.mo0", bytes);
  static const struct {
    const char* what;
    std::vector<ArchiverEntry> archivers;
    int expected;
  } kCases[] = {
      {"at offset 0", {archiver("A", {0x05}, 0), archiver("B", {0x01, 0x02}, 0)}, -1},
      {"at offset 1", {archiver("A", {0x01, 0x02, 0x03}, 1)}, 0},
      {"first match wins", {archiver("A", {0x02}, 2), archiver("B", {0x02}, 2)}, 0},
      {"later record", {archiver("A", {0x07}, 2), archiver("B", {0x02, 0x03}, 2)}, 1},
      // -2 reads from 3 bytes before the end: 0d 0e 0f.
      {"offset -2", {archiver("A", {0x0d, 0x0e, 0x0f}, -2)}, 0},
      {"offset -2 is not the last two", {archiver("A", {0x0e, 0x0f}, -2)}, -1},
      {"offset -1", {archiver("A", {0x0e, 0x0f}, -1)}, 0},
      {"runs past the end", {archiver("A", {0x0f, 0x10}, 15)}, -1},
      {"starts before the file", {archiver("A", {0x01}, -17)}, -1},
      {"starts after the file", {archiver("A", {0x01}, 16)}, -1},
      {"no signature", {archiver("A", {}, 0), archiver("B", {0x01}, 1)}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, archiverForBundle(run(), c.archivers, path("b.mo0")));
  }
  // A bundle that cannot be opened matches nothing, even for a signature that would match.
  EXPECT_EQ(-1, archiverForBundle(run(), {archiver("A", {0x01}, 1)}, path("missing.mo0")));
}

// A prefix ("ZI") or a longer name ("ZIPX") does not match.
TEST_F(ArchivesTest, PackerIsChosenByWholeNameIgnoringCase) {
  const std::vector<ArchiverEntry> archivers = {archiver("ARJ", {}, 0), archiver("ZIP", {}, 0)};
  EXPECT_EQ(1, archiverForPacker(archivers, "zip"));
  EXPECT_EQ(0, archiverForPacker(archivers, "Arj"));
  EXPECT_EQ(-1, archiverForPacker(archivers, "ZI"));
  EXPECT_EQ(-1, archiverForPacker(archivers, "ZIPX"));
}

// The word-by-word cases show the macro rules. "%%A": the first "%" is followed by "%" and stays,
// then "%A" is replaced, giving "%b.mo0". "%x", a trailing "%" and a lone "%" stay as written. A
// word holding %F together with other text ("-f%F.lst") becomes the fileArgument as a whole. A
// template without %F leaves fileArgument empty, and an empty template gives no words at all.
TEST_F(ArchivesTest, MacrosAreReplacedWordByWordWithoutShell) {
  const ArchiverMacros macros{"b.mo0", "p.pkt", "/w/"};
  static const struct {
    const char* templ;
    std::vector<std::string> argv;
    const char* fileArgument;
  } kCases[] = {
      {"pack -a %A %F", {"pack", "-a", "b.mo0", "p.pkt"}, "p.pkt"},
      {"pack  -a\t%a   %f ", {"pack", "-a", "b.mo0", "p.pkt"}, "p.pkt"},
      {"unpack -d%P %A", {"unpack", "-d/w/", "b.mo0"}, ""},
      {"x %%A %x 100% %", {"x", "%b.mo0", "%x", "100%", "%"}, ""},
      {"x -f%F.lst", {"x", "-fp.pkt.lst"}, "-fp.pkt.lst"},
      {"", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.templ);
    const ArchiverCommand command = buildArchiverCommand(c.templ, false, macros);
    EXPECT_EQ(c.argv, command.argv);
    EXPECT_EQ(c.fileArgument, command.fileArgument);
  }
}

// Values full of shell characters are quoted one by one, while the template's own "x.bat -e" stays
// unquoted; %P%F in one word gives two quoted pieces side by side. fileArgument keeps the unquoted
// values.
TEST_F(ArchivesTest, ShellTemplateIsOneCommandLineWithEveryValueQuoted) {
  const ArchiverMacros macros{"a;b $(c).mo0", "*.pkt", "w d/"};
  const ArchiverCommand command = buildArchiverCommand("x.bat -e %A %P%F", true, macros);
  const std::string expected = "x.bat -e " + platform::quoteForShell("a;b $(c).mo0") + " " +
                               platform::quoteForShell("w d/") + platform::quoteForShell("*.pkt");
  EXPECT_EQ(platform::shellCommand(expected), command.argv);
  EXPECT_EQ("w d/*.pkt", command.fileArgument);
}

// freeName tries 0-9 then a-z in the last character: with x.bkt and x.bk0 taken, it stops at
// x.bk1.
TEST_F(ArchivesTest, NamesForSettingFilesAside) {
  EXPECT_EQ(path("x.bo0"), withExtensionLetter(path("x.mo0"), 'b'));
  EXPECT_EQ(path("x.bkt"), withExtensionLetter(path("x.pkt"), 'b'));
  EXPECT_EQ("", withExtensionLetter(path("noext"), 'b'));
  EXPECT_EQ(path("x.out"), withExtension(path("x.pkt"), "out"));
  EXPECT_EQ("p.ouf", listFileName("p.pkt"));
  EXPECT_EQ("", listFileName("p"));

  EXPECT_EQ(path("x.bkt"), freeName(path("x.bkt")));
  writeFileBytes(dir_ / "x.bkt", "1");
  writeFileBytes(dir_ / "x.bk0", "2");
  EXPECT_EQ(path("x.bk1"), freeName(path("x.bkt")));
}

// The bundle starts with a signature no tiny definition has, so chooseCommand reports it at level
// 1, shows it on the console because the run is not quiet, and no archiver runs.
TEST_F(ArchivesTest, UnknownArchiveTypeIsReportedAndLeftUntouched) {
  useArchivers(testing::tinyArchiverLines(false));
  writeFileBytes(dir_ / "in" / "b.mo0", "PK\x03\x04 not ours");
  const std::string bundle = (dir_ / "in" / "b.mo0").string();
  EXPECT_EQ(kArchiverNotRun, unpackBundle(run(), bundle, path("work/u")));
  EXPECT_EQ("??? Unknown archive type - " + bundle + "\r\n", console());
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_EQ(std::vector<std::string>{"??? Unknown archive type - " + bundle}, log());
}

TEST_F(ArchivesTest, ArchiverFileWithoutDefinitionsKnowsNoBundle) {
  // Without End the definition is never written, so loadArchivers finds none and no bundle can
  // match.
  useArchivers("Archiver ZIP\r\nIdent 0,504b0304\r\n");  // no End: nothing is written
  writeFileBytes(dir_ / "in" / "b.mo0", "PK\x03\x04");
  EXPECT_EQ(kArchiverNotRun, unpackBundle(run(), path("in/b.mo0"), path("work/u")));
}

// The %F of an extraction is "*.pkt", so 2.PKT comes out as well while readme.txt stays in the
// bundle. With QuietArc off nothing is printed by the run itself, and only the level-2 "UnTINYing"
// line is logged.
TEST_F(ArchivesTest, UnpackingPutsThePacketsIntoTheDirectoryAndLeavesTheBundle) {
  useArchivers(testing::tinyArchiverLines(false));
  const std::string bundle = path("in/0000abcd.mo0");
  writeFileBytes(bundle,
                 testing::tinyBundle({{"1.pkt", "one"}, {"readme.txt", "x"}, {"2.PKT", "two"}}));
  EXPECT_EQ(0, unpackBundle(run(), bundle, path("work/u")));
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_EQ("one", readFileBytes(dir_ / "work" / "u" / "1.pkt"));
  EXPECT_EQ("two", readFileBytes(dir_ / "work" / "u" / "2.PKT"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "u" / "readme.txt"));
  EXPECT_EQ("", console());
  EXPECT_EQ(std::vector<std::string>{"UnTINYing " + bundle}, log());
}

// Cutting off the last 6 bytes breaks the second packet; the archiver's exit code 3 comes back
// unchanged, and even with RenameBad set unpackBundle leaves the bundle in place.
TEST_F(ArchivesTest, FailedUnpackLeavesTheBundleToTheCaller) {
  useArchivers(testing::tinyArchiverLines(false));
  // The first packet is sound, then the bundle breaks off: the archiver extracts it and exits 3.
  const std::string damaged = testing::tinyBundle({{"1.pkt", "one"}, {"2.pkt", "two"}});
  const std::string bundle = path("in/b.mo0");
  writeFileBytes(bundle, damaged.substr(0, damaged.size() - 6));
  run().settings.RenameBad = true;
  EXPECT_EQ(3, unpackBundle(run(), bundle, path("work/u")));
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_EQ("", console());
}

// An Extract line without a command gives an empty argument vector, so unpackBundle returns -1
// without starting anything.
TEST_F(ArchivesTest, EmptyCommandRunsNothingAndKeepsTheInput) {
  useArchivers("Archiver TINY\r\nIdent 0,544e5941\r\nExtract\r\nEnd\r\n");
  const std::string bundle = path("in/b.mo0");
  writeFileBytes(bundle, testing::tinyBundle({{"1.pkt", "one"}}));
  EXPECT_NE(0, unpackBundle(run(), bundle, path("work/u")));
  EXPECT_TRUE(fs::exists(bundle));
}

// CaptureStdout catches what the archiver itself writes; console() only catches the run's own
// output. With QuietArc the archiver's output goes to the null device and the "Decompressing" line
// is shown in its place.
TEST_F(ArchivesTest, QuietArcSilencesTheArchiverAndReportsInstead) {
  useArchivers(testing::tinyArchiverLines(false));
  const std::string bundle = path("in/b.mo0");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    console().clear();
    run().settings.QuietArc = quiet;
    writeFileBytes(bundle, testing::tinyBundle({{"1.pkt", "one"}}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, unpackBundle(run(), bundle, path("work/u")));
    const std::string archiverOutput = ::testing::internal::GetCapturedStdout();
    if (quiet) {
      EXPECT_EQ("", archiverOutput);
      EXPECT_EQ("Decompressing archive " + bundle + "\r\n", console());
    } else {
      EXPECT_NE(std::string::npos, archiverOutput.find("Extracting 1.pkt"));
      EXPECT_EQ("", console());
    }
  }
}

// The list file shares the packet's name with "ouf" as its extension, and its names are split at
// white space, so "\r" separates them; each name gets a run of its own. Once the bundle exists,
// the packet and the list file are both deleted. "tiny" matches TINY because names are compared
// ignoring case.
TEST_F(ArchivesTest, PackingAddsThePacketAndTheFilesOfItsListFile) {
  useArchivers(testing::tinyArchiverLines(false));
  run().settings.QuietArc = true;
  const std::string bundle = path("out/00000063.mo0");
  const std::string packet = path("work/1234abcd.pkt");
  fs::create_directories(dir_ / "out");
  writeFileBytes(packet, "packet");
  writeFileBytes(dir_ / "files" / "a.zip", "a");
  writeFileBytes(dir_ / "files" / "b.zip", "b");
  writeFileBytes(dir_ / "work" / "1234abcd.ouf",
                 path("files/a.zip") + "\r" + path("files/b.zip") + "\r");
  const PackInfo pack{"tiny", {2, 5020, 1, 0}, 6};

  EXPECT_EQ(0, runArchiver(run(), bundle, packet, pack));
  EXPECT_EQ((std::vector<std::string>{"1234abcd.pkt", "a.zip", "b.zip"}),
            testing::tinyBundleNames(readFileBytes(bundle)));
  EXPECT_FALSE(fs::exists(packet));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "1234abcd.ouf"));
  EXPECT_EQ("Compressing 6 bytes for 2:5020/1.0\r\n", console());
  EXPECT_EQ(std::vector<std::string>{"TINYing 6 bytes for 2:5020/1.0"}, log());
}

// A size of 0 returns before any archiver is chosen, so nothing is reported, no bundle is made and
// the packet stays.
TEST_F(ArchivesTest, PackingWithNothingToPackRunsNothing) {
  useArchivers(testing::tinyArchiverLines(false));
  const std::string packet = path("work/1.pkt");
  writeFileBytes(packet, "");
  EXPECT_EQ(kArchiverNotRun, runArchiver(run(), path("b.mo0"), packet,
                                         {"TINY", {2, 5020, 1, 0}, 0}));
  EXPECT_FALSE(fs::exists(path("b.mo0")));
  EXPECT_TRUE(fs::exists(packet));
  EXPECT_EQ("", console());
}

// For packing, the unknown-type message names the link's packer, not the bundle.
TEST_F(ArchivesTest, UnknownPackerIsReported) {
  useArchivers(testing::tinyArchiverLines(false));
  const std::string packet = path("work/1.pkt");
  writeFileBytes(packet, "p");
  EXPECT_EQ(kArchiverNotRun, runArchiver(run(), path("b.mo0"), packet,
                                         {"RAR", {2, 5020, 1, 0}, 1}));
  EXPECT_EQ("??? Unknown archive type - RAR\r\n", console());
  EXPECT_TRUE(fs::exists(packet));
}

// The archiver fails with 3 on the damaged bundle, and the packet is renamed to work/1.out. On the
// second run 1.out already exists, so the target is cleared, the new packet stays where it is and
// the message ends in "fails".
TEST_F(ArchivesTest, FailedPackingSetsThePacketAsideAsOut) {
  useArchivers(testing::tinyArchiverLines(false));
  const std::string bundle = path("b.mo0");
  writeFileBytes(bundle, "TNYA\x05");  // a damaged bundle cannot be added to
  const std::string packet = path("work/1.pkt");
  writeFileBytes(packet, "p");
  const PackInfo pack{"TINY", {2, 5020, 1, 0}, 1};

  EXPECT_EQ(3, runArchiver(run(), bundle, packet, pack));
  EXPECT_EQ("p", readFileBytes(path("work/1.out")));
  EXPECT_FALSE(fs::exists(packet));
  EXPECT_EQ("??? Rename of file " + packet + " (Archiver's error 3)\r\n", console());

  // A packet of that name already waiting is not replaced.
  console().clear();
  writeFileBytes(packet, "q");
  EXPECT_EQ(3, runArchiver(run(), bundle, packet, pack));
  EXPECT_EQ("p", readFileBytes(path("work/1.out")));
  EXPECT_EQ("q", readFileBytes(packet));
  EXPECT_EQ("??? Rename of file " + packet + " (Archiver's error 3) fails\r\n", console());
}

// The tiny definitions made with the shell flag run through the wrapper scripts; the check on
// extractViaShell shows the flag was compiled into the single definition.
TEST_F(ArchivesTest, ShellTemplateRunsThroughTheCommandInterpreter) {
  testing::writeWrapperScripts(dir_);
  useArchivers(testing::tinyArchiverLines(true, dir_));
  ASSERT_EQ(1u, loadArchivers(run()).size());
  EXPECT_EQ(1, loadArchivers(run()).front().extractViaShell);
  const std::string bundle = path("in/b.mo0");
  writeFileBytes(bundle, testing::tinyBundle({{"1.pkt", "one"}}));
  EXPECT_EQ(0, unpackBundle(run(), bundle, path("work/u")));
  EXPECT_EQ("one", readFileBytes(dir_ / "work" / "u" / "1.pkt"));
  EXPECT_TRUE(fs::exists(bundle));
}

// Debian's zip, unzip, arj and lhasa packages; the Win32 build cannot call them.
TEST_F(ArchivesTest, RealZipArjAndLhaBundlesAreUnpackedIntoTheDirectory) {
  // These archivers are external programs only the POSIX build can run.
  if (!testing::isPosixBuild()) GTEST_SKIP() << "Debian's archivers run in the POSIX build";
  useArchivers(testing::kDebianArchivers);
  writeFileBytes(dir_ / "src" / "0000aaaa.pkt", "zip packet");
  writeFileBytes(dir_ / "src" / "0000bbbb.pkt", "arj packet");
  writeFileBytes(dir_ / "src" / "notes.txt", "not a packet");
  // -j stores the files without their directories, so they unpack straight into work/u.
  ASSERT_EQ(0, platform::runChild({"zip", "-q", "-j", path("in/a.mo0"), path("src/0000aaaa.pkt"),
                                   path("src/notes.txt")}));
  ASSERT_EQ(
      0, platform::runChild({"arj", "a", "-e", "-y", path("in/b.tu0"), path("src/0000bbbb.pkt")}));
  writeFileBytes(dir_ / "in" / "c.we0",
                 testing::lhaBundle({{"0000cccc.pkt", "lha packet"}, {"notes.txt", "x"}}));
  static const struct {
    const char* bundle;
    const char* packet;
    const char* bytes;
    const char* name;
  } kCases[] = {
      {"in/a.mo0", "0000aaaa.pkt", "zip packet", "ZIP"},
      {"in/b.tu0", "0000bbbb.pkt", "arj packet", "ARJ"},
      {"in/c.we0", "0000cccc.pkt", "lha packet", "LHA"},
  };
  // Keeps the archivers' own output off the test's console.
  run().settings.QuietArc = true;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bundle);
    console().clear();
    EXPECT_EQ(0, unpackBundle(run(), path(c.bundle), path("work/u")));
    EXPECT_EQ(c.bytes, readFileBytes(dir_ / "work" / "u" / c.packet));
    EXPECT_TRUE(fs::exists(path(c.bundle)));
    // Each bundle is identified by its signature; the last log line names the archiver that was
    // chosen.
    EXPECT_EQ("Un" + std::string(c.name) + "ing " + path(c.bundle), log().back());
  }
  // The notes.txt stored in the zip and lha bundles does not match "*.pkt", so it is never
  // extracted.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "u" / "notes.txt"));
}

}  // namespace
}  // namespace quendal
