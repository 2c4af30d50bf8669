// Areas: area lines, their options and links, the compiled area records and the area index.
#pragma once

#include <vector>

namespace quendal {

// The in-memory area index and the area aliases.
struct AreaTables {};

}  // namespace quendal
