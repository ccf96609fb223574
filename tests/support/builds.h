// Which build of the module the tests run against. The extended build reads
// more formats, so a few outcomes differ between the two; a test names both
// through ByBuild instead of branching on the build in its body.
#pragma once

#include "codecs/compression_table.h"

namespace test {

// The design build's outcome, or the extended build's where it differs.
template <typename T>
T ByBuild(const T& design, const T& extended) {
  return kExtendedBuild ? extended : design;
}

}  // namespace test
