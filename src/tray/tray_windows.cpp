// tray/tray_windows.cpp: the icon on Windows: Shell_NotifyIconW with a hidden window of
// its own on the running thread, whose messages bring the clicks and the menu's commands.
#include "tray/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <exception>
#include <mutex>
#include <thread>

namespace tray {
namespace {

constexpr wchar_t WINDOW_CLASS[] = L"QuillholdTrayWindow";
constexpr UINT ICON_MESSAGE = WM_APP + 1;  // the notification area's callback
constexpr UINT STOP_MESSAGE = WM_APP + 2;  // stop() asks the running thread to end
constexpr UINT ICON_ID = 1;

std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string last_error() { return "error " + std::to_string(::GetLastError()); }

// An icon handle made from the image's pixels: a 32-bit colour bitmap, fully opaque.
HICON make_icon(const Image& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows, as the image holds them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_RGB;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour) throw Error("cannot make the icon's bitmap: " + last_error());
  auto* pixel = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3, pixel += 4) {
    pixel[0] = image.rgb[i + 2];
    pixel[1] = image.rgb[i + 1];
    pixel[2] = image.rgb[i];
    pixel[3] = 0xff;
  }
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(colour);
  if (!icon) throw Error("cannot make the icon: " + last_error());
  return icon;
}

}  // namespace

struct Icon::Impl {
  explicit Impl(Icon& owner) : m_owner(owner) {}

  Icon& m_owner;
  std::mutex m_state_mutex;  // guards the three fields below
  bool m_started = false;
  bool m_stop_requested = false;
  HWND m_window = nullptr;  // set while the message loop may run
  std::mutex m_action_mutex;            // held while a menu action runs
  std::exception_ptr m_action_failure;  // running thread only

  // The current run (running thread only).
  RunOptions m_options;
  HICON m_icon = nullptr;
  UINT m_taskbar_created = 0;
  bool m_shown = false;

  bool begin_run() {
    std::lock_guard lock(m_state_mutex);
    if (m_started) throw Error("the icon " + m_owner.m_id + " was run before");
    m_started = true;
    return !m_stop_requested;
  }

  bool publish(HWND window) {
    std::lock_guard lock(m_state_mutex);
    m_window = m_stop_requested ? nullptr : window;
    return m_window != nullptr;
  }

  NOTIFYICONDATAW icon_data(HWND window) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = ICON_MESSAGE;
    data.hIcon = m_icon;
    std::wstring tip = to_wide(m_owner.m_id).substr(0, std::size(data.szTip) - 1);
    tip.copy(data.szTip, tip.size());
    return data;
  }

  // Adds the icon to the notification area; tells on_not_shown when there is none (no
  // taskbar: a session without a desktop, or the shell not started yet).
  void show(HWND window) {
    NOTIFYICONDATAW data = icon_data(window);
    m_shown = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (!m_shown && m_options.on_not_shown)
      m_options.on_not_shown("no notification area (the taskbar did not take the icon)");
  }

  void hide(HWND window) {
    if (!m_shown) return;
    NOTIFYICONDATAW data = icon_data(window);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    m_shown = false;
  }

  void show_menu(HWND window) {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    for (std::size_t i = 0; i < m_owner.m_menu.size(); ++i)
      ::AppendMenuW(menu, MF_STRING, i + 1, to_wide(m_owner.m_menu[i].text).c_str());
    POINT cursor{};
    ::GetCursorPos(&cursor);
    // The menu closes when the user clicks elsewhere only if its window is in front.
    ::SetForegroundWindow(window);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  // WM_COMMAND from the menu: entry n is command n (1, 2, 3 ...).
  void on_command(WPARAM command) {
    std::size_t id = LOWORD(command);
    if (id < 1 || id > m_owner.m_menu.size()) return;
    std::lock_guard action(m_action_mutex);
    {
      std::lock_guard lock(m_state_mutex);
      if (m_stop_requested) return;
    }
    const MenuItem& item = m_owner.m_menu[id - 1];
    if (!item.action) return;
    try {
      item.action(m_owner, item);
    } catch (const std::exception&) {
      m_action_failure = std::current_exception();
      m_owner.stop();
    }
  }

  LRESULT on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == ICON_MESSAGE) {
      if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) show_menu(window);
      return 0;
    }
    if (message == WM_COMMAND) {
      on_command(wparam);
      return 0;
    }
    if (message == STOP_MESSAGE) {
      ::PostQuitMessage(0);
      return 0;
    }
    // A restarted shell (or the first one) announces its taskbar: the icon goes on it.
    if (m_taskbar_created && message == m_taskbar_created) {
      m_shown = false;
      show(window);
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    return self ? self->on_message(window, message, wparam, lparam)
                : ::DefWindowProcW(window, message, wparam, lparam);
  }

  HWND make_window() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = WINDOW_CLASS;
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      throw Error("cannot register the icon's window class: " + last_error());
    // A top-level window that is never shown (a message-only window would not hear of a
    // new taskbar); its title is the icon's id, by which tools find it.
    HWND window = ::CreateWindowExW(0, WINDOW_CLASS, to_wide(m_owner.m_id).c_str(), WS_OVERLAPPED,
                                    0, 0, 0, 0, nullptr, nullptr, window_class.hInstance, this);
    if (!window) throw Error("cannot make the icon's window: " + last_error());
    return window;
  }

  void message_loop() {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
};

Icon::Icon(std::string id, std::string title, Image image, std::vector<MenuItem> menu)
    : m_id(std::move(id)),
      m_title(std::move(title)),
      m_image(std::move(image)),
      m_menu(std::move(menu)),
      m_impl(std::make_unique<Impl>(*this)) {}

Icon::~Icon() = default;

void Icon::run(const RunOptions& options) {
  if (!m_impl->begin_run()) return;
  Impl& impl = *m_impl;
  impl.m_options = options;
  impl.m_taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  impl.m_icon = make_icon(m_image);
  HWND window = nullptr;
  try {
    window = impl.make_window();
  } catch (...) {
    ::DestroyIcon(impl.m_icon);
    throw;
  }
  if (impl.publish(window)) {
    impl.show(window);
    impl.message_loop();
  }
  impl.publish(nullptr);
  impl.hide(window);
  ::DestroyWindow(window);
  ::DestroyIcon(impl.m_icon);
  if (impl.m_action_failure) {
    try {
      std::rethrow_exception(impl.m_action_failure);
    } catch (const std::exception&) {
      std::throw_with_nested(Error("a menu action of the icon " + m_id + " failed"));
    }
  }
}

void Icon::stop() {
  bool on_run_thread = false;
  {
    std::lock_guard lock(m_impl->m_state_mutex);
    m_impl->m_stop_requested = true;
    if (m_impl->m_window) {
      on_run_thread = ::GetWindowThreadProcessId(m_impl->m_window, nullptr) == ::GetCurrentThreadId();
      ::PostMessageW(m_impl->m_window, STOP_MESSAGE, 0, 0);
    }
  }
  // A running action finishes before stop() returns; actions are short, so this is bounded.
  if (!on_run_thread) std::lock_guard wait_for_action(m_impl->m_action_mutex);
}

}  // namespace tray
