// The polish context lives with the polish module now; this path stays until its last
// includers (the voice session, the program's entry) include the new one.
#pragma once

#include "app_lib/polish/polish_context/context.h"
