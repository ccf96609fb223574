// The module's private heap. Every block of a call comes from here and is
// freed before the call returns.
#pragma once

#include <cstddef>

#include "platform/win32.h"

extern HANDLE moduleHeap;

bool CreateModuleHeap(SIZE_T initialSize);
void DestroyModuleHeap();
void* ModuleAllocOrNull(SIZE_T bytes, DWORD flags);
void* ModuleAlloc(SIZE_T bytes, DWORD flags);  // raises ERR_NO_MEMORY
void* ModuleRealloc(void** block, SIZE_T bytes, DWORD flags);
void ModuleFree(void* block);

