// Forwards to the provider keys' header in the agent provider module.
#pragma once
#include "app_lib/agent_provider/provider.h"
