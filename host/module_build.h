// Which build of the filter module tif2bmp has loaded: the design's, or the
// extended one that reads more formats (codecs/compression_table.h says
// which). The module exports nothing that says so; ProbeBuild asks it.
#pragma once

namespace host {

class FilterModule;

enum class ModuleBuild {
  kDesign,
  kExtended,
};

// "design" or "extended".
const char* BuildName(ModuleBuild build);

// The build of the loaded module, found from its answer to one tiny file.
ModuleBuild ProbeBuild(const FilterModule& module);

}  // namespace host
