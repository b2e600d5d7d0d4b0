// What the renderer's own code needs of its messages: the severities and
// the counts that decide whether a render goes on. The sinks and levels
// that programs set live in the host API (host_include/render_host.h).
#pragma once

#include <string>

// Severity of a logged message (the host API defines the same values).
#ifndef AI_SEVERITY_DEBUG
#define AI_SEVERITY_DEBUG 0
#define AI_SEVERITY_INFO 1
#define AI_SEVERITY_WARNING 2
#define AI_SEVERITY_ERROR 3
#endif
