#include "export/packets.h"

namespace quendal {}  // namespace quendal
