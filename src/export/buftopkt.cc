#include "export/buftopkt.h"

namespace quendal {}  // namespace quendal
