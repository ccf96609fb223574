// Shared by the heap and the DIB sections: one per-thread fault injector.
#pragma once

namespace platform {
// Counts an allocation attempt on this thread; true when it is to fail.
bool AllocationShouldFail();
}  // namespace platform
