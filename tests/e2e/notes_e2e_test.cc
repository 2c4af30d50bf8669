// Notes someone else planted in the work directory: written with a right seal, they name files
// outside the node. The run logs them and leaves those files as they were.
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "message/notecodec.h"

namespace quendal::testing {
namespace {

using PlantedNotesEndToEnd = EndToEnd;

std::string bytesOf(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A purge note: "QPRG", the kind (1 replace, 2 drop), the base path, the seal.
std::string purgeNote(const std::string& base, uint16_t kind) {
  std::vector<uint8_t> bytes;
  NoteWriter out(bytes);
  out.raw("QPRG");
  out.u16(kind);
  out.text(base);
  out.seal();
  return bytesOf(bytes);
}

// A checkpoint that writes text at offset 0 of file and deletes packet (of packetSize bytes) as
// a finished packet.
std::string checkpoint(const std::string& file, const std::string& text,
                       const std::string& packet, uint64_t packetSize) {
  std::vector<uint8_t> bytes;
  NoteWriter out(bytes);
  out.raw("QCKP");
  out.text("");
  out.u64(0);
  out.u64(0);
  out.u32(1);
  out.text(packet);
  out.u64(packetSize);
  out.u32(1);
  out.text(file);
  out.u64(0);
  out.u64(UINT64_MAX);
  out.u32(static_cast<uint32_t>(text.size()));
  out.raw(text);
  out.u32(0);
  out.seal();
  return bytesOf(bytes);
}

TEST_P(PlantedNotesEndToEnd, NotesNamingFilesOutsideTheNodeAreLoggedAndNotObeyed) {
  const std::string config =
      "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 3\r\nWorkDir ./work\r\n"
      "Inbound ./in\r\nBadArea BAD ./bad\r\nDupeArea DUPES ./dupes\r\n"
      "EchoArea TEST.ECHO ./echo 2:5020/1\r\n";
  write("compress.cfg", "");
  write("quendal.cfg", config);
  write("victim.sqd", "a file of the operator's");
  write("victim._qd", "bytes of the sender's choice");
  write("in/keep.txt", "not a packet");
  // The run starts in the node directory: relative paths reach the node's own files.
  write("work/purgenote.$$$", purgeNote("victim", 1));
  write("work/checkpnt.$$$", checkpoint("quendal.cfg", "Address 9:9/9", "in/keep.txt", 12));

  const ProgramResult r = run({"in"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ("a file of the operator's", read("victim.sqd"));
  EXPECT_EQ("bytes of the sender's choice", read("victim._qd"));
  EXPECT_EQ(config, read("quendal.cfg"));
  EXPECT_TRUE(exists("in/keep.txt"));
  EXPECT_FALSE(exists("work/purgenote.$$$"));
  EXPECT_FALSE(exists("work/checkpnt.$$$"));
  const std::string log = read("quendal.log");
  EXPECT_NE(std::string::npos, log.find("purgenote.$$$ names")) << log;
  EXPECT_NE(std::string::npos, log.find("checkpnt.$$$ names")) << log;
}

QUENDAL_BOTH_DELIVERABLES(PlantedNotesEndToEnd);

}  // namespace
}  // namespace quendal::testing
