// The consumer thread and the producer's post.
#include "QVNSysConsumer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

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
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  int inFlight = 0;  // posted and not yet finished
  bool accepting = false;
  bool stopping = false;  // the thread ends once the queue is empty
  QVNSysConsumerStartRoutine routine = nullptr;
  void* parameter = nullptr;
  ConsumerThread* thread = nullptr;
  std::mutex startStop;  // serialises Start and Stop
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
    std::unique_lock<std::mutex> g(impl_->m);
    for (;;) {
      impl_->cv.wait(g, [&] { return !impl_->jobs.empty() || impl_->stopping; });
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
  delete impl_->thread;  // null unless Stop was refused (called from a job)
  delete impl_;
}

HRESULT QVNSysConsumer::Start(int priority, QVNSysConsumerStartRoutine routine, void* parameter) {
  if (!impl_) return E_OUTOFMEMORY;
  std::lock_guard<std::mutex> ss(impl_->startStop);
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->thread) return S_FALSE;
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
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->accepting = true;
  }
  return S_OK;
}

HRESULT QVNSysConsumer::Stop() {
  if (!impl_) return S_OK;
  if (t_currentConsumer == impl_) return HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
  std::lock_guard<std::mutex> ss(impl_->startStop);
  ConsumerThread* t = impl_->thread;
  if (!t) return S_OK;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->accepting = false;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  t->Join();  // the thread runs what was posted, then ends
  delete t;
  impl_->thread = nullptr;
  return S_OK;
}

bool QVNSysConsumer::IsRunning() {
  if (!impl_) return false;
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->accepting;
}

int QVNSysConsumer::GetPendingCount() {
  if (!impl_) return 0;
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->inFlight;
}

HRESULT QVNSysProducer(QVNSysConsumer* consumer, int value, QVNSysConsumerJob job, void* data, void* extra) {
  if (!consumer || !job) return E_POINTER;
  QVNSysConsumer::Impl* impl = consumer->impl_;
  if (!impl) return E_FAIL;
  {
    std::lock_guard<std::mutex> g(impl->m);
    if (!impl->accepting) return E_FAIL;
    try {
      impl->jobs.push_back(Job{value, job, data, extra});
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    ++impl->inFlight;
  }
  impl->cv.notify_one();
  return S_OK;
}
