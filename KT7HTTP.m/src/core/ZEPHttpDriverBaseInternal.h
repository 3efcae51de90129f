#pragma once
// The driver base's record of its download and callback workers: whether
// each still works for the driver and how the download worker left the
// answer. The workers write it from their own threads, the driver reads it
// to decide whether to wait for them and whether the connection is still
// in step, so every field is touched with the lock held.
#include "KT7LocksInternal.h"
#include "ZEPHttpDriverBase.h"

struct ZEPHttpDriverBase::WorkerState {
  kt7::Mutex lock;
  // Told whenever a worker has finished with the driver.
  kt7::CondVar done;
  bool dlActive KT7_GUARDED_BY(lock) = false;
  bool dlBodyComplete KT7_GUARDED_BY(lock) = true;
  // The answer handed to the worker had nothing left to read on the wire:
  // however the worker ends, the connection stays clean.
  bool dlNothingToRead KT7_GUARDED_BY(lock) = false;
  bool cbActive KT7_GUARDED_BY(lock) = false;
};
