// Links: Link, LinkManager and LinkAdvanced lines and their records.
#pragma once

#include <vector>

namespace quendal {

// The links of the configuration, in configuration order.
struct LinkTables {};

}  // namespace quendal
