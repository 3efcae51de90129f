#pragma once
// Module life cycle: modules register a start and an end routine when they
// are loaded; the host decides when the modules start, and they end when
// the process exits.
#include "ZEPSysMultiThreadingExport.h"

// Start routine of a module; its result is not examined.
typedef int (*QVNSysLifeCycleStartRoutine)(void);
// End routine of a module, given 0 for the normal end at exit or by
// QVNSysLifeCycleEndModules; its result is not examined.
typedef int (*QVNSysLifeCycleEndRoutine)(int reason);

// Registers a module. Modules start in ascending order of `priority` (those
// registered with the same value in registration order) and end in the
// reverse order of their start. The third routine is kept with the
// registration for callers that pass one; the service does not call it.
// Registration only records the routines: nothing runs at load.
// Returns a registration number (1 or more), or 0 when both the start and
// the end routine are null or memory is short.
ZEPMT_API int QVNSysLifeCycleGlobalFactoryPrivate(unsigned int priority, QVNSysLifeCycleStartRoutine start,
                                                  QVNSysLifeCycleEndRoutine end, QVNSysLifeCycleEndRoutine third);

// Called by the host once its own set-up is done (and by tests): runs the
// start routine of every registered module that has not started yet, in
// priority order. The first call also arranges for QVNSysLifeCycleEndModules
// to run at process exit. A module registered later is started by the next
// call. Returns the number of modules started by this call. Routines run
// without the service's lock held, and may register further modules (they
// start in the same call); a call made from inside a start routine does
// nothing and returns 0.
ZEPMT_API int QVNSysLifeCycleStartModules(void);

// Runs the end routine (given 0) of every started module, in the reverse
// order of their start, and marks them ended, so that a module ends once
// even when this is also called at exit; a module whose start routine was
// called ends whatever the start's result. Modules never started do not end.
// Returns the number of modules ended by this call.
ZEPMT_API int QVNSysLifeCycleEndModules(void);
