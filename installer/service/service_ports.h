// Plugs the package service into the foundation's ports (app/event_ports.h). The entry point calls
// both; a test calls only what it means to exercise.
#pragma once

// Usage events (logs and clicks) go to the process-wide service binding.
void ConnectEventReportsToBinding();
// The origin size is the process-wide package information's (which starts the package request).
void ConnectOriginSizeToPackageInfo();
