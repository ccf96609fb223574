#include "filter/heap.h"

#include "filter/errors.h"

HANDLE moduleHeap = nullptr;

namespace {
HANDLE CurrentHeap() { return __atomic_load_n(&moduleHeap, __ATOMIC_ACQUIRE); }
}  // namespace

bool CreateModuleHeap(SIZE_T initialSize) {
  if (CurrentHeap()) return true;
  HANDLE created = HeapCreate(0, initialSize, 0);
  if (!created) return false;
  // Threads that find no heap at the same moment (only when the creation at
  // load failed) each make one; one wins and the others destroy theirs, so
  // that every block of the module lives in, and is freed to, one heap.
  HANDLE expected = nullptr;
  if (!__atomic_compare_exchange_n(&moduleHeap, &expected, created, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    HeapDestroy(created);
  return true;
}

void DestroyModuleHeap() {
  HANDLE heap = __atomic_exchange_n(&moduleHeap, nullptr, __ATOMIC_ACQ_REL);
  if (heap) HeapDestroy(heap);
}

void* ModuleAllocOrNull(SIZE_T bytes, DWORD flags) {
  try {
    if (!CreateModuleHeap(1)) return nullptr;
    return HeapAlloc(CurrentHeap(), flags, bytes);
  } catch (...) {
    return nullptr;
  }
}

void* ModuleAlloc(SIZE_T bytes, DWORD flags) {
  void* block = ModuleAllocOrNull(bytes, flags);
  if (!block) RaiseError(ERR_NO_MEMORY);
  return block;
}

void* ModuleRealloc(void** block, SIZE_T bytes, DWORD flags) {
  if (!block || !*block) RaiseError(ERR_INTERNAL);
  HANDLE heap = CurrentHeap();
  void* grown = heap ? HeapReAlloc(heap, flags, *block, bytes) : nullptr;
  if (!grown) RaiseError(ERR_NO_MEMORY);
  *block = grown;
  return grown;
}

void ModuleFree(void* block) {
  HANDLE heap = CurrentHeap();
  if (block && heap) HeapFree(heap, 0, block);
}
