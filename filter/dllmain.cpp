// Load and unload of the module. On Linux the shared object's constructor
// and destructor stand in for the loader's calls of DllMain.
#include "filter/dllmain.h"
#include "filter/heap.h"
#include "platform/guarded_call.h"

#ifndef _WIN32
namespace {
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
}  // namespace
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      if (!CreateModuleHeap(1)) return FALSE;
      PlatformAttach();
      return TRUE;
    case DLL_PROCESS_DETACH:
      PlatformDetach();
      DestroyModuleHeap();
      return TRUE;
    default:
      return TRUE;
  }
}

#ifndef _WIN32
// A shared object cannot refuse its own load from a constructor. If the
// heap cannot be created here, moduleHeap stays null, the module heap is
// created on demand by the first allocation, and a call that still gets no
// heap fails with ERR_NO_MEMORY.
__attribute__((constructor)) static void ModuleAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) static void ModuleDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
#endif
