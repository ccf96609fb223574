#pragma once

#include "platform/win32.h"

BOOL DllMain(HINSTANCE instance, DWORD reason, void* reserved);
