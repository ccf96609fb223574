// Kept until every test includes tests/support/reference_bitmap.h directly.
#pragma once

#include "tests/support/reference_bitmap.h"
