#pragma once
// The opened workspace: `Workspace` and `load_workspace` live with the registry they hold.
#include "workspace/registry.h"
