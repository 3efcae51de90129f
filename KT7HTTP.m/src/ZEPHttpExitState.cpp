#include "ZEPHttpExitState.h"

// The on-exit flag lives with the environment tools; until they are part of
// this library the callback sees no exit.
bool ZEPHttpOnExitSeen() { return false; }
