// Reply linking as a sysop meets it: "quendal link" and "quendal linkf" on a base another
// program wrote (the tests' own Squish writer), with a thread of replies by MSGID/REPLY in one
// area and a thread by subject in another. Every base must stay valid and carry the links the
// style asks for.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/squish_builder.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

SquishTestMessage threadMessage(const std::string& subject, const std::string& msgid,
                                const std::string& reply = "") {
  SquishTestMessage m = squishTestMessage("Nick", "All", subject, "Text of " + subject);
  m.orig = {2, 5020, 1, 0};
  m.control = reply.empty()
                  ? controlBlock({"MSGID: 2:5020/1 " + msgid})
                  : controlBlock({"MSGID: 2:5020/1 " + msgid, "REPLY: 2:5020/1 " + reply});
  return m;
}

class LinkAcceptance : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    write("compress.cfg", "");
    write("quendal.cfg",
          "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 5\r\nInbound ./in\r\n"
          "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
          "EchoArea THREADS ./echo/threads 2:5020/1\r\n"
          "EchoArea SUBJECTS ./echo/subjects -$l2 2:5020/1\r\n");
    fs::create_directories(dir_ / "echo");
    fs::create_directories(dir_ / "in");
    SquishFixture threads;
    threads.messages = {threadMessage("Question", "00000001"),
                        threadMessage("Re: Question", "00000002", "00000001"),
                        threadMessage("Re: Question", "00000003", "00000001"),
                        threadMessage("Re: Re: Question", "00000004", "00000002")};
    buildSquishBase(dir_ / "echo/threads", threads);
    SquishFixture subjects;
    subjects.messages = {threadMessage("Weather", "00000011"), threadMessage("News", "00000012"),
                         threadMessage("Re: Weather", "00000013"),
                         threadMessage("RE: weather", "00000014"),
                         threadMessage("Re: News", "00000015")};
    buildSquishBase(dir_ / "echo/subjects", subjects);
  }

  // Reply-to and slot 0 of each message.
  std::vector<std::pair<uint32_t, uint32_t>> links(const std::string& base) {
    const SquishBaseCheck check = checkSquishBase(dir_ / base);
    EXPECT_TRUE(check.valid()) << base;
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const SquishTestMessage& m : check.messages) out.emplace_back(m.replyTo, m.replies[0]);
    return out;
  }
};

TEST_P(LinkAcceptance, LinkAndLinkFChainRepliesAndSubjects) {
  for (const char* command : {"link", "linkf"}) {
    SCOPED_TRACE(command);
    const ProgramResult r = run({command});
    ASSERT_EQ(0, r.status) << r.output;
    // The replies style: 1 <- 2 <- 3 (a second reply to 1 joins the chain), 4 replies to 2 and
    // ends it.
    const std::vector<std::pair<uint32_t, uint32_t>> threads = {{0, 2}, {1, 3}, {2, 4}, {3, 0}};
    EXPECT_EQ(threads, links("echo/threads"));
    // By subject (the area's option -$l2): Weather 1 -> 3, News 2 -> 5; "RE: weather" differs in
    // letter case and starts its own chain.
    const std::vector<std::pair<uint32_t, uint32_t>> subjects = {
        {0, 3}, {0, 5}, {1, 0}, {0, 0}, {2, 0}};
    EXPECT_EQ(subjects, links("echo/subjects"));
  }
}

QUENDAL_BOTH_DELIVERABLES(LinkAcceptance);

}  // namespace
}  // namespace quendal::testing
