// The consumer thread and the producer's post.
#include "QVNSysConsumer.h"

#include <deque>
#include <new>

#include "KT7LocksInternal.h"
#include "ZEPThreads.h"

namespace {
struct Job {
  int value;
  QVNSysConsumerJob fn;
  void* data;
  void* extra;
};

class ConsumerThread;

struct ConsumerState {
  kt7::Mutex m;
  kt7::CondVar cv;
  std::deque<Job> jobs KT7_GUARDED_BY(m);
  int inFlight KT7_GUARDED_BY(m) = 0;  // posted and not yet finished
  bool accepting KT7_GUARDED_BY(m) = false;
  bool stopping KT7_GUARDED_BY(m) = false;  // the thread ends once the queue is empty
  // Set by Start before it starts the thread, which alone reads them.
  QVNSysConsumerStartRoutine routine = nullptr;
  void* parameter = nullptr;
  kt7::Mutex startStop;  // serialises Start and Stop
  ConsumerThread* thread KT7_GUARDED_BY(startStop) = nullptr;
};

// The consumer whose jobs the calling thread runs, if any.
thread_local const void* t_currentConsumer = nullptr;
}  // namespace

struct QVNSysConsumer::Impl : ConsumerState {};

namespace {
class ConsumerThread : public ZEPThreads {
 public:
  ConsumerThread(ConsumerState* impl, int priority)
      : ZEPThreads("QVNSysConsumer", nullptr, priority, 0, 0), impl_(impl) {}
  ~ConsumerThread() override { Join(); }

 protected:
  DWORD ThreadBody() override {
    t_currentConsumer = impl_;
    if (impl_->routine) impl_->routine(impl_->parameter);
    kt7::UniqueLock g(impl_->m);
    for (;;) {
      while (impl_->jobs.empty() && !impl_->stopping) impl_->cv.Wait(impl_->m);
      if (impl_->jobs.empty()) break;  // stopping and drained
      Job job = impl_->jobs.front();
      impl_->jobs.pop_front();
      g.unlock();
      try {
        job.fn(job.value, job.data, job.extra);
      } catch (...) {
        // A job must not take the consumer down with it; the next job runs.
      }
      g.lock();
      --impl_->inFlight;
    }
    return 0;
  }

 private:
  ConsumerState* impl_;
};
}  // namespace

QVNSysConsumer::QVNSysConsumer() : impl_(new (std::nothrow) Impl) {}

QVNSysConsumer::~QVNSysConsumer() {
  if (!impl_) return;
  Stop();
  ConsumerThread* t;
  {
    kt7::MutexLock ss(impl_->startStop);
    t = impl_->thread;  // null unless Stop was refused (called from a job)
  }
  delete t;
  delete impl_;
}

HRESULT QVNSysConsumer::Start(int priority, QVNSysConsumerStartRoutine routine, void* parameter) {
  if (!impl_) return E_OUTOFMEMORY;
  kt7::MutexLock ss(impl_->startStop);
  if (impl_->thread) return S_FALSE;
  {
    kt7::MutexLock g(impl_->m);
    impl_->routine = routine;
    impl_->parameter = parameter;
    impl_->stopping = false;
  }
  ConsumerThread* t = new (std::nothrow) ConsumerThread(impl_, priority);
  if (!t) return E_OUTOFMEMORY;
  HRESULT hr = t->Run();
  if (FAILED(hr)) {
    delete t;
    return hr;
  }
  impl_->thread = t;
  {
    kt7::MutexLock g(impl_->m);
    impl_->accepting = true;
  }
  return S_OK;
}

HRESULT QVNSysConsumer::Stop() {
  if (!impl_) return S_OK;
  if (t_currentConsumer == impl_) return HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
  kt7::MutexLock ss(impl_->startStop);
  ConsumerThread* t = impl_->thread;
  if (!t) return S_OK;
  {
    kt7::MutexLock g(impl_->m);
    impl_->accepting = false;
    impl_->stopping = true;
  }
  impl_->cv.NotifyAll();
  t->Join();  // the thread runs what was posted, then ends
  delete t;
  impl_->thread = nullptr;
  return S_OK;
}

bool QVNSysConsumer::IsRunning() {
  if (!impl_) return false;
  kt7::MutexLock g(impl_->m);
  return impl_->accepting;
}

int QVNSysConsumer::GetPendingCount() {
  if (!impl_) return 0;
  kt7::MutexLock g(impl_->m);
  return impl_->inFlight;
}

HRESULT QVNSysProducer(QVNSysConsumer* consumer, int value, QVNSysConsumerJob job, void* data, void* extra) {
  if (!consumer || !job) return E_POINTER;
  QVNSysConsumer::Impl* impl = consumer->impl_;
  if (!impl) return E_FAIL;
  {
    kt7::MutexLock g(impl->m);
    if (!impl->accepting) return E_FAIL;
    try {
      impl->jobs.push_back(Job{value, job, data, extra});
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    ++impl->inFlight;
  }
  impl->cv.NotifyOne();
  return S_OK;
}
