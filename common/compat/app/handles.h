// The handle owners under their former path, for the companion sources that still include it
// (spool.h, http_client.cpp, under another change now). Only the companion's build sees this
// folder; remove it once they include "common/handles.h".
#pragma once

#include "../../handles.h"
