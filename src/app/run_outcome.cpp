// app/run_outcome.cpp: the meanings of restic's exit statuses.
#include "app/run_outcome.h"

#include <utility>

namespace app {

// Negative statuses are answered before the table is searched; a status the table lacks, such as
// 2, still gets a general text, so the result is never empty.
std::string exit_status_meaning(int status) {
  static constexpr std::pair<int, const char*> MEANINGS[] = {
      {0, "ohne Fehler"},
      {1, "schwerer Fehler"},
      {3, "Snapshot unvollständig, Dateien konnten nicht gelesen werden"},
      {10, "Repository existiert nicht"},
      {11, "Repository konnte nicht gesperrt werden"},
      {12, "falsches Passwort"},
      {130, "abgebrochen"},
  };
  // Negating again restores the signal's number: -9 gives "durch Signal 9 beendet".
  if (status < 0) return "durch Signal " + std::to_string(-status) + " beendet";
  for (const auto& [code, meaning] : MEANINGS)
    if (code == status) return meaning;
  return "unbekannter Status";
}

}  // namespace app
