// Archiver definitions: compress.cfg and the compiled archiver file (.cfc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quendal {

struct RunState;

// One archiver definition; stored as 634 bytes in the compiled archiver file.
struct ArchiverEntry {
  static constexpr size_t kSize = 634;
  static constexpr size_t kNameLength = 9;
  static constexpr size_t kExtensionLength = 3;
  static constexpr size_t kCommandLength = 300;
  static constexpr size_t kSignatureLength = 10;  // bytes of the field; 5 signature bytes fit
  static constexpr size_t kSignatureDigits = 10;  // hex digits an Ident line may give

  std::string name;            // at most 9 characters; links name their packer by it
  std::string extension;       // at most 3 characters; stored only
  std::string addCommand;      // at most 300 characters
  std::string extractCommand;  // at most 300 characters
  // The signature bytes end at the first zero byte.
  std::array<uint8_t, kSignatureLength> signature = {};
  uint16_t addViaShell = 0;      // 1: the Add command runs through the command shell
  uint16_t extractViaShell = 0;  // 1: the Extract command runs through the command shell
  int32_t signatureOffset = 0;   // negative: counted from the end of the bundle

  // Number of signature bytes before the first zero byte.
  size_t signatureSize() const;
};

// Writes the 634-byte form of entry (texts cut to their fields and zero-padded).
void encodeArchiverEntry(const ArchiverEntry& entry, std::span<uint8_t, ArchiverEntry::kSize> out);
void decodeArchiverEntry(std::span<const uint8_t, ArchiverEntry::kSize> in, ArchiverEntry& entry);

struct ArchiverTable {
  uint32_t count = 0;  // records written to .cfc by readArchiverFile
};

// Creates (or empties) the compiled archiver file beside the .cfa file, keeps it open in
// run.cfc and fills it from the Compress file, one record per definition closed by End. Ends
// the run with Reason::kMissingFile when the Compress file is missing and with
// Reason::kOpenCreate when the .cfc file cannot be opened or created (after the wait of
// openWaiting while another program holds it). Unknown keywords and lines whose values do not
// fit their fields are reported on the console and skipped.
void readArchiverFile(RunState& run);

// The name of the compiled archiver file: run.cfaName with its last letter replaced by 'c'.
std::string archiverFileName(const RunState& run);

// Every record of run.cfc in file order (the position of the file is left at its end).
std::vector<ArchiverEntry> loadArchivers(RunState& run);

}  // namespace quendal
