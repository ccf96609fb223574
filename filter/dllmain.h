/*
 * Declares the load and unload hook that creates and destroys the module heap.
 */
#pragma once

#include "platform/win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved);
