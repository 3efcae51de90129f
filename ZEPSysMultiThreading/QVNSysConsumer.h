#pragma once
// Producer and consumer: jobs posted from any thread, run one at a time on
// the consumer's own thread.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

#ifndef ERROR_POSSIBLE_DEADLOCK
#define ERROR_POSSIBLE_DEADLOCK 1131u
#endif

// A job: called on the consumer thread with the integer, the data and the
// extra pointer that were posted with it.
typedef void (*QVNSysConsumerJob)(int value, void* data, void* extra);
// Optional routine run once on the consumer thread before its first job.
typedef void (*QVNSysConsumerStartRoutine)(void* parameter);

// Runs posted jobs on its own thread (named "QVNSysConsumer"), one at a
// time, in posting order.
class ZEPMT_API QVNSysConsumer {
 public:
  QVNSysConsumer();
  // Stops the consumer (see Stop). A consumer must not be destroyed by one
  // of its own jobs.
  virtual ~QVNSysConsumer();
  QVNSysConsumer(const QVNSysConsumer&) = delete;
  QVNSysConsumer& operator=(const QVNSysConsumer&) = delete;

  // Starts the thread: priority (-1: the creator's, as for ZEPThreads), an
  // optional routine the thread runs first, and its parameter. Callers pass
  // (-1, null, null). S_OK; S_FALSE when already running; a failure code
  // when the thread cannot be made.
  HRESULT Start(int priority, QVNSysConsumerStartRoutine routine, void* parameter);
  // Stops taking jobs, runs every job posted before the call, ends the
  // thread and waits for it. A consumer never started, or already stopped,
  // gives S_OK at once. From a job (on the consumer thread itself) the call
  // cannot wait for its own thread: it gives
  // HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK) and changes nothing.
  // A stopped consumer can be started again.
  HRESULT Stop();

  bool IsRunning();
  // Jobs posted and not yet finished.
  int GetPendingCount();

 private:
  friend ZEPMT_API HRESULT QVNSysProducer(QVNSysConsumer*, int, QVNSysConsumerJob, void*, void*);
  struct Impl;
  Impl* impl_;
};

// Posts a job to the consumer. S_OK; E_POINTER without consumer or job;
// E_FAIL when the consumer is not running (not started, or stopping): the
// job will not run and the data stay the caller's; E_OUTOFMEMORY.
ZEPMT_API HRESULT QVNSysProducer(QVNSysConsumer* consumer, int value, QVNSysConsumerJob job, void* data, void* extra);
