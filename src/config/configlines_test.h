// Test helper for the link and area keywords: feeds configuration text to their handlers
// through the real line reader, and opens the compiled files in a test directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "config/areas.h"
#include "config/links.h"
#include "driver/linereader.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "support/testsupport.h"

namespace quendal::testing {

struct OwnKeyword {
  const char* name;
  void (*handler)(RunState& run, LineReader& in);
};

inline constexpr OwnKeyword kOwnKeywords[] = {
    {"Duplicates", handleDuplicates},
    {"NetArea", handleNetArea},
    {"EchoArea", handleEchoArea},
    {"BadArea", handleBadArea},
    {"DupeArea", handleDupeArea},
    {"LocalArea", handleLocalArea},
    {"Link", handleLink},
    {"ManagerGroup", handleManagerGroup},
    {"DefaultDays", handleDefaultDays},
    {"DefaultMessages", handleDefaultMessages},
    {"DefaultSkip", handleDefaultSkip},
    {"DefaultPassThrough", handleDefaultPassThrough},
    {"AreaFile", handleAreaFile},
    {"DefaultArea", handleDefaultArea},
    {"MakeAreaList", handleMakeAreaList},
    {"LinkAdvanced", handleLinkAdvanced},
    {"LinkManager", handleLinkManager},
    {"AreaListShowAll", handleAreaListShowAll},
    {"EchoOnlyAreaList", handleEchoOnlyAreaList},
    {"LongAreaPath", handleLongAreaPath},
    {"PasswordIgnoreCase", handlePasswordIgnoreCase},
    {"DeletedArea", handleDeletedArea},
    {"AreaAlias", handleAreaAlias},
    {"FirstGoodName", handleFirstGoodName},
};

// Writes text (lines ended by CR LF unless they carry their own ends) to file and hands every
// line to the handler of its first token, as the configuration reader does.
inline void feedLines(RunState& run, const std::filesystem::path& file, const std::string& text) {
  writeFileBytes(file, text);
  FileHandle handle = openWait(run, file.string(), OpenMode::kReadMustExist);
  LineReader in(run, handle, file.string(), 4096);
  while (in.readChunk()) {
    while (in.nextLine()) {
      const std::string_view keyword = in.nextToken();
      bool found = false;
      for (const OwnKeyword& k : kOwnKeywords) {
        if (isEqualNoCase(keyword, k.name)) {
          k.handler(run, in);
          found = true;
          break;
        }
      }
      EXPECT_TRUE(found) << "not a link or area keyword: " << keyword;
    }
  }
}

// Opens empty .cfa, .cfi, .cfd and .cfp files named "quendal.*" in dir.
inline void openTestCompiledFiles(RunState& run, const std::filesystem::path& dir) {
  const auto open = [&](const char* ext) {
    const std::string path = (dir / (std::string("quendal.") + ext)).string();
    writeFileBytes(path, "");
    return openCreate(run, path, platform::Share::kShared);
  };
  run.cfaName = (dir / "quendal.cfa").string();
  run.cfa = open("cfa");
  run.cfi = open("cfi");
  run.cfd = open("cfd");
  run.cfp = open("cfp");
}

}  // namespace quendal::testing
