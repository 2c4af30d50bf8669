#include "export/buftopkt.h"

#include <gtest/gtest.h>
