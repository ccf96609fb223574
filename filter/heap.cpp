#include "filter/heap.h"


#include "filter/errors.h"

HANDLE moduleHeap = nullptr;

bool CreateModuleHeap(SIZE_T initialSize) {
  if (!moduleHeap) moduleHeap = HeapCreate(0, initialSize, 0);
  return moduleHeap != nullptr;
}

void DestroyModuleHeap() {
  if (moduleHeap) {
    HeapDestroy(moduleHeap);
    moduleHeap = nullptr;
  }
}

void* ModuleAllocOrNull(SIZE_T bytes, DWORD flags) {
  try {
    if (!moduleHeap && !CreateModuleHeap(1)) return nullptr;
    return HeapAlloc(moduleHeap, flags, bytes);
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
  void* grown = HeapReAlloc(moduleHeap, flags, *block, bytes);
  if (!grown) RaiseError(ERR_NO_MEMORY);
  *block = grown;
  return grown;
}

void ModuleFree(void* block) {
  if (block && moduleHeap) HeapFree(moduleHeap, 0, block);
}

