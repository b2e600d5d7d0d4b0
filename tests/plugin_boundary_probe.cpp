// Compiled with the plug-in's include path only, by the test
// PluginSeesOnlyTheRendererInterface, which expects this to fail: the host
// API must not be reachable from plug-in code.
#include "render_host.h"
