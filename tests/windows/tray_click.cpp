// tests/windows/tray_click.cpp: chooses an entry of the icon's menu, as a click on it
// would: the menu's command sent to the icon's hidden window.
//
// Usage: tray_click.exe ICON_ID COMMAND   (COMMAND 1, 2, 3: the menu's entries in order)
// Waits up to 30 s for the window; exits 1 when there is none.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 100;
  for (int i = 0; i < 300; ++i) {
    if (HWND window = ::FindWindowW(L"QuillholdTrayWindow", argv[1])) {
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(std::stoi(argv[2]), 0), 0);
      return 0;
    }
    ::Sleep(100);
  }
  return 1;
}
