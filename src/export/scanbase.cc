#include "export/scanbase.h"

namespace quendal {}  // namespace quendal
