// The handle owners under their former path, for the companion sources that still include it
// (spool.h, http_client.cpp, crash.cpp, system.cpp, snq_exe.cpp; the first two are under another
// change now). Only the companion's build sees this folder; remove it once they include
// "common/handles.h".
#pragma once

#include "../../handles.h"
