// update/entry_name_posix.cpp: entry names are read as POSIX paths here.
#include "update/entry_name.h"

namespace update {

PathFlavour system_path_flavour() { return PathFlavour::POSIX; }

}  // namespace update
