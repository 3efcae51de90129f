#pragma once
// The layer's annotated mutex is the project's (platform/text/KT7LocksInternal.h),
// which clang's lock checker (-Wthread-safety) follows: fields name the lock
// that guards them, functions the locks they need. The names below keep the
// layer's spelling.
#include "KT7LocksInternal.h"

namespace kt7inet {

using Mutex = kt7::Mutex;
using MutexLock = kt7::MutexLock;
using UniqueLock = kt7::UniqueLock;
using CondVar = kt7::CondVar;

}  // namespace kt7inet
