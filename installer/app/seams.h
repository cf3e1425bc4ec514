// The former name of app/event_ports.h, kept only for the download benchmark and the download
// integration test until they include the new name.
#pragma once

#include "app/event_ports.h"
