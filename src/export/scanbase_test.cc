#include "export/scanbase.h"

#include <gtest/gtest.h>
