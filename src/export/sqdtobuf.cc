#include "export/sqdtobuf.h"

namespace quendal {}  // namespace quendal
