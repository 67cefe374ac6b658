// The DLL's load-time entry point. The module keeps no state of its own, so there is nothing to set up
// or tear down: every notification (process and thread attach and detach) reports success.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
