// The plug-in's own module handle, recorded by the module entry; null until then.
#pragma once

#include <windows.h>

namespace m4a {
HMODULE PluginModule();
}
