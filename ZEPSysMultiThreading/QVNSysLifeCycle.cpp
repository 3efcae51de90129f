// The table of module start and end routines.
#include "QVNSysLifeCycle.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "KT7LocksInternal.h"
#include "KT7NeverDestroyed.h"

namespace {
struct Module {
  int id;
  unsigned int priority;
  QVNSysLifeCycleStartRoutine start;
  QVNSysLifeCycleEndRoutine end;
  QVNSysLifeCycleEndRoutine third;
  bool started;
  bool ended;
  int startOrder;  // position in the order of starting
};

struct Table {
  kt7::Mutex m;  // the table itself
  std::vector<Module> modules KT7_GUARDED_BY(m);
  int nextId KT7_GUARDED_BY(m) = 1;
  int nextStartOrder KT7_GUARDED_BY(m) = 0;
  bool exitHandlerSet KT7_GUARDED_BY(m) = false;
  // One start or end pass at a time. Recursive, because a start or end
  // routine may start or end the modules again; the checker knows no
  // recursive lock, so what it guards is not named to it.
  std::recursive_mutex running;
  bool inStartPass = false;  // under running
};

// Built on first use and never destroyed: modules register from the static
// initialisers of other libraries, in any order, and the end pass may run
// from an exit handler after static destructors of this library ran.
Table& TheTable() {
  static kt7text::NeverDestroyed<Table> t;
  return *t;
}

void EndAtExit() { QVNSysLifeCycleEndModules(); }
}  // namespace

int QVNSysLifeCycleGlobalFactoryPrivate(unsigned int priority, QVNSysLifeCycleStartRoutine start,
                                        QVNSysLifeCycleEndRoutine end, QVNSysLifeCycleEndRoutine third) {
  if (!start && !end) return 0;
  Table& t = TheTable();
  kt7::MutexLock g(t.m);
  try {
    t.modules.push_back(Module{t.nextId, priority, start, end, third, false, false, -1});
  } catch (...) {
    return 0;
  }
  return t.nextId++;
}

int QVNSysLifeCycleStartModules(void) {
  Table& t = TheTable();
  std::lock_guard<std::recursive_mutex> run(t.running);
  if (t.inStartPass) return 0;  // called from a start routine
  t.inStartPass = true;
  {
    kt7::MutexLock g(t.m);
    if (!t.exitHandlerSet) t.exitHandlerSet = std::atexit(EndAtExit) == 0;
  }
  int count = 0;
  for (;;) {
    // The next module: lowest priority, then earliest registration, among
    // those not started. Re-read each time: a start routine may register.
    QVNSysLifeCycleStartRoutine routine = nullptr;
    bool any = false;
    {
      kt7::MutexLock g(t.m);
      Module* best = nullptr;
      for (auto& mod : t.modules)
        if (!mod.started && (!best || mod.priority < best->priority)) best = &mod;
      if (best) {
        any = true;
        best->started = true;
        best->startOrder = t.nextStartOrder++;
        routine = best->start;
      }
    }
    if (!any) break;
    ++count;
    if (routine) routine();
  }
  t.inStartPass = false;
  return count;
}

int QVNSysLifeCycleEndModules(void) {
  Table& t = TheTable();
  std::lock_guard<std::recursive_mutex> run(t.running);
  int count = 0;
  for (;;) {
    QVNSysLifeCycleEndRoutine routine = nullptr;
    bool any = false;
    {
      kt7::MutexLock g(t.m);
      Module* last = nullptr;
      for (auto& mod : t.modules)
        if (mod.started && !mod.ended && (!last || mod.startOrder > last->startOrder)) last = &mod;
      if (last) {
        any = true;
        last->ended = true;
        routine = last->end;
      }
    }
    if (!any) break;
    ++count;
    if (routine) routine(0);
  }
  return count;
}
