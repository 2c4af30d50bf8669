#include "export/packets.h"

#include <gtest/gtest.h>
