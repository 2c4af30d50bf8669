// Squish tests: a run with areas from configuration lines, packed messages as the packet reader
// leaves them, and the base files of an area.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "config/areas.h"
#include "config/configlines_test.h"
#include "driver/dates.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "message/kludges.h"
#include "message/seenby.h"
#include "squish/buftosqd.h"
#include "squish/qendsqd.h"
#include "support/squish_builder.h"
#include "support/squish_validator.h"
#include "support/testsupport.h"

namespace quendal::testing {

namespace fs = std::filesystem;

class SquishRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (t_) finish();  // a test that starts over checks what it made so far
    t_ = std::make_unique<TestRun>();
    dir_ = freshDirectory(currentTestName());
    openTestCompiledFiles(run(), dir_);
    AddressEntry main;
    main.address = {2, 5020, 100, 0};
    run().settings.addresses.push_back(main);
    initAreaSlots(run());
  }
  void TearDown() override {
    if (t_) finish();
  }

  // Closes the slots and runs the validator over every base of the test directory but those
  // the test damaged on purpose.
  void finish() {
    closeAllAreas(run());
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.path().extension() != ".sqd") continue;
      const fs::path base = fs::path(entry.path()).replace_extension();
      if (damaged_.count(base.string()) == 0) {
        EXPECT_TRUE(squishBaseIsValid(base));
      }
    }
    damaged_.clear();
  }
  // The base of name is damaged on purpose and not validated.
  void damaged(const std::string& name) { damaged_.insert(path(name)); }

  RunState& run() { return t_->run; }
  AreaSlots& slots() { return t_->run.areaSlots; }
  AreaSlot& current() { return slots().currentArea; }
  const std::string& console() const { return t_->console; }

  // Area lines of the configuration, compiled and loaded into the area index.
  void areas(const std::string& lines) {
    feedLines(run(), dir_ / "quendal.cfg", lines);
    loadAreaIndex(run());
  }
  // The base path of an area named name in the test directory.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void logAt(unsigned level) {
    run().settings.LogFile = path("quendal.log");
    run().settings.LogLevel = static_cast<uint16_t>(level);
  }
  std::string log() const { return readFileBytes(dir_ / "quendal.log"); }

  // Fills packetMessage as the packet reader leaves a packed message whose text (control
  // lines, body, SEEN-BY, PATH) is text.
  void packed(const std::string& from, const std::string& to, const std::string& subject,
              const std::string& text, uint16_t attr = 0) {
    MessageWork& w = run().messages;
    MessageBuffer& m = w.packetMessage;
    clearHeader(m.header);
    freeMessage(w, MessageInstance::kPacket);
    m.header.fromName = from;
    m.header.toName = to;
    m.header.subject = subject;
    m.header.attr = attr;
    m.header.origZone = 2;
    m.header.origNet = 5020;
    m.header.origNode = 1;
    m.header.destNet = 5020;
    m.header.destNode = 100;
    setDateTime(m.header, "01 Jan 24  12:00:00");
    m.header.written = stampFromDateText("01 Jan 24  12:00:00");
    m.header.arrived = stampFromDateText("02 Jan 24  13:30:00");
    m.text = text;
    m.textLength = static_cast<int32_t>(text.size());
    scanControlLines(run(), text, MessageInstance::kPacket);
    m.header.body = w.controlEnd;
    const size_t seenBy = findSeenBy(std::string_view(text).substr(m.header.body));
    m.seenByOffset = static_cast<int32_t>(
        seenBy == std::string_view::npos ? text.size() : m.header.body + seenBy);
    m.bodyLength = m.textLength - static_cast<int32_t>(m.header.body);
  }

  std::unique_ptr<TestRun> t_;
  fs::path dir_;
  std::set<std::string> damaged_;
};

}  // namespace quendal::testing
