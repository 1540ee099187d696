// Forwards to the header's new place while work begun before the move still includes
// this path; it goes once nothing does.
#pragma once
#include "app_lib/pet_floating/pet_config.h"
