// The language-model catalog lives with the language-model module now; this path stays
// until its last includers (the local API's model procedures) include the new one.
#pragma once

#include "app_lib/llm/llm_catalog.h"
