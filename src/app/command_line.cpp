// app/command_line.cpp: the executable's options and their answers.
#include "app/command_line.h"

#include "app/self_test.h"
#include "app/settings.h"

#include <array>
#include <ostream>
#include <string_view>
#include <utility>

namespace app {
namespace {

constexpr std::array<std::pair<std::string_view, Mode>, 3> OPTIONS = {{
    {"--self-test", Mode::self_test},
    {"--version", Mode::version},
    {"--help", Mode::help},
}};

}  // namespace

Mode parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return Mode::service;
  if (args.size() > 1) return Mode::unknown;
  for (const auto& [name, mode] : OPTIONS)
    if (args.front() == name) return mode;
  return Mode::unknown;
}

std::string usage_text() {
  return std::string(APP_NAME) +
         ": Datensicherung mit restic, Berichte per Mail, Updates über TUF.\n"
         "Aufruf: main [--self-test | --version | --help]\n"
         "  (ohne Option)  startet den Dienst im Arbeitsverzeichnis\n"
         "                 (Konfiguration ../config.json)\n"
         "  --self-test    prüft Einstellungen, ../config.json und TLS, nennt die\n"
         "                 Version und endet; sichert nichts, ohne Verbindungen\n"
         "  --version      nennt Name und Version\n"
         "  --help         zeigt diese Hilfe\n";
}

std::optional<int> answer_command_line(Mode mode, std::ostream& out, std::ostream& err) {
  switch (mode) {
    case Mode::service:
    case Mode::self_test:
      return std::nullopt;
    case Mode::version:
      out << version_line(APP_VERSION) << std::endl;
      return 0;
    case Mode::help:
      out << usage_text() << std::flush;
      return 0;
    case Mode::unknown:
      err << usage_text() << std::flush;
      return 2;
  }
  return 2;
}

}  // namespace app
