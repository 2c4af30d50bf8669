// The configuration settings of one run: one field per keyword, named after the keyword.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/address.h"

namespace quendal {

struct Settings {
  // Run, log and platform.
  std::string LogFile;
  unsigned LogLevel = 0;
  bool LogLevelShow = false;
  bool KeepLogFileOpened = false;
  bool VisualSleep = false;
  bool Kamikadze = true;  // SafeWrites turns it off
  bool TossStatistic = false;
  bool SendStatistic = false;
  bool SaveTempEchoLog = false;
  unsigned Umask = 0;  // POSIX build only
  std::vector<std::pair<std::string, std::string>> mapPaths;  // MapPath/SoftMapPath, in order

  // Addresses.
  std::vector<AddressEntry> addresses;  // the AKA list; the first is the main address

  // Directories and files.
  std::string WorkDir;  // with separator; the program directory when empty
  std::string Outbound;
  std::string WorkOutbound;
  std::string BadLogFile;      // BadLog path (resolved)
  std::string BadLogTemplate;  // BadLog template text
  std::string PostingFile, ManagerHelp, ManagerTemplate, CreateList;

  // Tossing.
  bool Secure = false;
  bool KillDupes = false;
  bool ScanPassThrough = false;
  bool PackNetmail = false;
};

}  // namespace quendal
