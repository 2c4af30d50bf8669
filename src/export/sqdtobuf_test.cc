#include "export/sqdtobuf.h"

#include <gtest/gtest.h>
