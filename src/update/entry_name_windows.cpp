// update/entry_name_windows.cpp: entry names are read as Windows paths here.
#include "update/entry_name.h"

namespace update {

PathFlavour system_path_flavour() { return PathFlavour::WINDOWS; }

}  // namespace update
