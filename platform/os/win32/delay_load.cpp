/*
 * win32/delay_load.cpp: the DLLs zorxa.dll needs come from zorxa.dll's own folder.
 *
 * A transaction manager loads zorxa.dll by its full path from a folder of its own. The loader
 * looks for the DLLs a DLL imports beside the program and along the search path, never beside
 * that DLL, and the load fails with error 126. So zorxa.dll delay-loads the client library
 * (cmake/Windows.cmake): the first call into it asks here, and it is loaded by its full path
 * in zorxa.dll's folder, with that folder searched first for what it needs in turn (SQLite).
 * Where it is not there, the loader's own search follows, as for a DLL linked as usual.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <delayimp.h>

#include <cstring>

namespace {

HMODULE this_module() {
  HMODULE self = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&this_module), &self);
  return self;
}

FARPROC WINAPI load_beside_this_dll(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  char path[32768];
  const DWORD n = GetModuleFileNameA(this_module(), path, sizeof path);
  if (n == 0 || n >= sizeof path) return nullptr;
  char *end = path + n;
  while (end > path && end[-1] != '\\' && end[-1] != '/') --end;
  const size_t name = std::strlen(info->szDll);
  if (end == path || static_cast<size_t>(path + sizeof path - end) <= name) return nullptr;
  std::memcpy(end, info->szDll, name + 1);
  // Null: the helper goes on to load the name through the loader's search.
  return reinterpret_cast<FARPROC>(LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace

// The delay-load helper asks this hook before it loads a DLL.
PfnDliHook __pfnDliNotifyHook2 = load_beside_this_dll;
