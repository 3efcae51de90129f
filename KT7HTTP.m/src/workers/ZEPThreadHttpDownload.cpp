#include "ZEPThreadHttpDownload.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KT7NeverDestroyed.h"
#include "QVNBwkBlockCache.h"
#include "QVNBwkDataQueue.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"
#include "ZEPEvent.h"
#include "ZEPHttpChunkRecordInternal.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPHttpRecordBoundInternal.h"
#include "ZEPHttpThreadPools.h"
#include "ZEPHttpWDriver.h"

namespace {
// Most processes trace nowhere: a line nobody listens to costs the one
// question, not a formatted call.
inline QVNSysTrace* Heard(QVNSysTrace* trace) { return trace && trace->IsListened() ? trace : nullptr; }
}  // namespace

QVNBwkBlockCache* ZEPHttpRecordBlocks() {
  static kt7text::NeverDestroyed<QVNBwkBlockCache> blocks(ZEPHTTP_RECORD_BLOCK + 1, 64);
  return blocks.get();
}

void ZEPHttpFreeChunkRecord(ZEPHttpDownloadChunkRecord* record) {
  if (!record) return;
  ZEPHttpRecordBlocks()->Give(record->data);
  free(record);
}

namespace {
// Data records handed over together at most: a consumer asleep while the
// body streams in is woken once per this many records (1 MiB), or sooner
// when the network pauses (see the transports' reads), not once per record.
// Each wake-up costs both threads a switch; the records held meanwhile are
// blocks the body needs anyway.
const int kRecordBatch = 32;

// Whether the driver's transport wakes the consumer before each wait for
// bytes (WakeBeforeNetworkWait), which batched hand-over needs: the socket
// drivers and the WinInet driver.
bool TransportSignalsWaits(ZEPHttpDriverBase* driver) {
  if (!driver) return false;
  switch (driver->GetType()) {
    case 'D':
    case 's':
      return dynamic_cast<ZEPHttpQVDriver*>(driver) != nullptr;
    case 'W':
      return dynamic_cast<ZEPHttpWDriver*>(driver) != nullptr;
    default:
      return false;
  }
}

ZEPHttpDownloadChunkRecord* NewRecord(int32_t result, uint32_t length, char* data, uint64_t total) {
  return ZEPHttpNewChunkRecord(result, length, data, total);
}
}  // namespace

ZEPHttpDownloadChunkRecord* ZEPHttpNewChunkRecord(int32_t result, uint32_t length, char* data, uint64_t total) {
  // Every field is set here: calloc's clearing costs more than a small
  // malloc from the thread's cache, twice per answer.
  auto* r = static_cast<ZEPHttpDownloadChunkRecord*>(malloc(sizeof(ZEPHttpDownloadChunkRecord)));
  if (!r) return nullptr;
  *r = ZEPHttpDownloadChunkRecord{};
  r->result = result;
  r->pieceLength = length;
  r->data = data;
  r->total = total;
  return r;
}

struct ZEPThreadHttpDownload::BoundSlot {
  kt7::Mutex lock;
  std::shared_ptr<ZEPHttpRecordBound> bound KT7_GUARDED_BY(lock);
};

ZEPThreadHttpDownload::ZEPThreadHttpDownload()
    : ZEPThreads("HttpDownload"),
      _CallbackBound(0),
      _Running(1),
      _GoOn(1),
      _Trace(nullptr),
      _Event(CreateZEPEvent(0)),
      _Queue(nullptr),
      _PerfCallBack(nullptr),
      _Driver(nullptr),
      _Total(0),
      _BoundSlot(new BoundSlot) {
  QVNSysTraceCreate__(&_Trace, "HTTPDLThread");
  if (QVNSysTrace* heard = Heard(_Trace)) heard->Info("[%08u]\tZEPThreadHttpDownload::ZEPThreadHttpDownload", 0u);
}

ZEPThreadHttpDownload::~ZEPThreadHttpDownload() {
  Terminate();
  Join();
  if (QVNSysTrace* heard = Heard(_Trace))
    heard->Info("[%08u]\tZEPThreadHttpDownload::~ZEPThreadHttpDownload", _Driver ? ZEPHTTP_ID() : 0u);
  if (_Queue) _Queue->Release();
  if (_PerfCallBack) _PerfCallBack->Release();
  if (_Driver) _Driver->Release();
  for (char* block : _AheadBlocks) ZEPHttpRecordBlocks()->Give(block);
  ZEPHttpFreeChunkRecord(_Spare);
  DeleteZEPEvent(_Event);
  QVNSysTraceDestroy__(_Trace);
  delete _BoundSlot;
}

void ZEPThreadHttpDownload::Bind(ZEPHttpDriverBase* driver) {
  if (driver) {
    driver->AddRef();
    _CallbackBound = driver->GetCallbackObject() ? 1 : 0;
  }
  ZEPHttpDriverBase* old = _Driver;
  _Driver = driver;
  if (old) {
    old->SetRelease();
    old->Release();
  }
}

QVNBwkDataQueue* ZEPThreadHttpDownload::GetInputQueue(QVNBwkDataQueue* renewed,
                                                      std::shared_ptr<ZEPHttpRecordBound>* bound) {
  if (_Queue) _Queue->Release();
  _Queue = renewed ? renewed : QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  _Total = 0;
  {
    kt7::MutexLock lock(_BoundSlot->lock);
    // The last request's bound serves this one when nobody else holds it
    // (a copy is only ever made from this slot, under this lock): one
    // allocation less per answer.
    if (_BoundSlot->bound && _BoundSlot->bound.use_count() == 1)
      _BoundSlot->bound->Renew();
    else
      _BoundSlot->bound = std::make_shared<ZEPHttpRecordBound>();
    if (bound) *bound = _BoundSlot->bound;
  }
  if (QVNSysTrace* heard = Heard(_Trace))
    heard->Info("[%08u]\tZEPThreadHttpDownload::GetInputQueue (Queue=<0x%p>)", ZEPHTTP_ID(), (void*)_Queue);
  if (_Queue) _Queue->AddRef();
  return _Queue;
}

std::shared_ptr<ZEPHttpRecordBound> ZEPThreadHttpDownload::GetBound() {
  kt7::MutexLock lock(_BoundSlot->lock);
  return _BoundSlot->bound;
}

void ZEPThreadHttpDownload::SetPerfCallBack(QVNSysHTTPPerfInfoCB* callback) {
  if (callback) callback->AddRef();
  if (_PerfCallBack) _PerfCallBack->Release();
  _PerfCallBack = callback;
}

int ZEPThreadHttpDownload::Start(bool goOn) {
  _GoOn = goOn ? 1 : 0;
  if (!_Event) return E_FAIL;
  _Pending = 1;
  SetZEPEvent(_Event);
  return 0;
}

int ZEPThreadHttpDownload::Stop() {
  _GoOn = 0;
  // A pass waiting for the callback worker to take its records gives up.
  if (std::shared_ptr<ZEPHttpRecordBound> bound = GetBound()) bound->Wake();
  if (_Event) SetZEPEvent(_Event);
  return 0;
}

int ZEPThreadHttpDownload::Terminate() {
  _Running = 0;
  if (_Event) SetZEPEvent(_Event);
  return 0;
}

int ZEPThreadHttpDownload::Push(ZEPHttpDownloadChunkRecord* record, bool last) {
  // Records for a callback worker wait at the bound of what it has not
  // taken yet; the end and failures always go through.
  const uint64_t cost = _PassBound ? ZEPHttpRecordBound::CostOf(record) : 0;
  if (cost) {
    if (!_PassBound->WaitForRoom(_GoOn)) {
      ZEPHttpFreeChunkRecord(record);
      _GoOn = 0;
      return E_ABORT;
    }
    _PassBound->Added(cost);
  }
  int r = _Batching && !last ? _Queue->PushFirstBatched(record, -1, kRecordBatch) : _Queue->PushFirst(record, -1);
  if (r == E_OUTOFMEMORY) {
    // The queue could not grow: the consumer is still there and learns it
    // from the pass's end (see RunPass).
    if (cost) _PassBound->Taken(cost);
    ZEPHttpFreeChunkRecord(record);
    return E_OUTOFMEMORY;
  }
  if (r != 0) {
    // The consumer closed the queue: nobody reads this answer any more.
    if (cost) _PassBound->Taken(cost);
    ZEPHttpFreeChunkRecord(record);
    _GoOn = 0;
    return E_ABORT;
  }
  if (last) _Ended = true;
  return 0;
}

void ZEPThreadHttpDownload::EndWithSpare(int result) {
  ZEPHttpDownloadChunkRecord* spare = _Spare;
  _Spare = nullptr;
  if (spare) {
    spare->result = result;
    if (_Queue->PushFirst(spare, -1) == 0) {
      _Ended = true;
      return;
    }
    ZEPHttpFreeChunkRecord(spare);
  }
  if (_Trace)
    _Trace->Error("ZEPThreadHttpDownload", __LINE__,
                  "[%08u]\tZEPThreadHttpDownload::RunPass (no end record: queue closed)", ZEPHTTP_ID());
  _Queue->Close();
}

bool ZEPThreadHttpDownload::ReadAhead(char* at, DWORD room, int count, DWORD& read, int* result) {
  if (_ReadAhead) return _ReadAhead->ReadBodyAhead(at, room, _AheadBlocks, count, ZEPHTTP_RECORD_BLOCK, read, result);
  if (_ReadAheadW) return _ReadAheadW->ReadBodyAhead(at, room, _AheadBlocks, count, ZEPHTTP_RECORD_BLOCK, read, result);
  read = 0;
  *result = 0;
  return false;
}

int ZEPThreadHttpDownload::RealDownload(bool& end) {
  end = false;
  if (QVNSysTrace* heard = Heard(_Trace)) heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload", ZEPHTTP_ID());
  if (!_Queue) return E_FAIL;
  // Not cleared: the reads fill it, and the byte after the data is set
  // below, so that the piece always reads as a text.
  char* block = nullptr;
  DWORD filled = 0;
  if (_AheadFill[0] > 0) {
    // The bytes an earlier read took beyond its block: the next record.
    block = _AheadBlocks[0];
    filled = _AheadFill[0];
    for (int i = 1; i < kReadAhead; ++i) {
      _AheadBlocks[i - 1] = _AheadBlocks[i];
      _AheadFill[i - 1] = _AheadFill[i];
    }
    _AheadBlocks[kReadAhead - 1] = nullptr;
    _AheadFill[kReadAhead - 1] = 0;
  } else {
    block = static_cast<char*>(ZEPHttpRecordBlocks()->Take());
  }
  if (!block) return E_OUTOFMEMORY;
  if (QVNSysTrace* heard = Heard(_Trace))
    heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload (Allocated Buffer=<0x%p>)", ZEPHTTP_ID(), (void*)block);
  int rc = 0;
  while (filled < ZEPHTTP_RECORD_BLOCK) {
    if (!_Driver) {
      rc = E_INVALIDARG;
      break;
    }
    // Past the first record of a body, one read may fill the blocks of the
    // next records too (a small body never takes blocks for that).
    if ((_ReadAhead || _ReadAheadW) && _Total >= ZEPHTTP_RECORD_BLOCK) {
      int count = 0;
      const int most = _ReadAheadW ? kReadAheadW : kReadAheadD;
      while (count < most) {
        if (!_AheadBlocks[count]) _AheadBlocks[count] = static_cast<char*>(ZEPHttpRecordBlocks()->Take());
        if (!_AheadBlocks[count]) break;
        ++count;
      }
      if (_PerfCallBack) _PerfCallBack->ReadStarted(_Time.GetTime());
      DWORD read = 0;
      bool done = ReadAhead(block + filled, ZEPHTTP_RECORD_BLOCK - filled, count, read, &rc);
      if (_PerfCallBack) _PerfCallBack->ReadEnded(_Time.GetTime());
      if (done) {
        if (rc < 0) break;
        if (QVNSysTrace* heard = Heard(_Trace))
          heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload Status: Request receive (%d Bytes)", ZEPHTTP_ID(),
                      (int)read);
        if (read == 0) {
          end = true;
          break;
        }
        const DWORD mine = std::min<DWORD>(read, ZEPHTTP_RECORD_BLOCK - filled);
        filled += mine;
        DWORD rest = read - mine;
        for (int i = 0; i < count && rest > 0; ++i) {
          _AheadFill[i] = std::min<DWORD>(rest, ZEPHTTP_RECORD_BLOCK);
          rest -= _AheadFill[i];
        }
        continue;
      }
      // Not this answer: it is read block by block from now on.
      _ReadAhead = nullptr;
      _ReadAheadW = nullptr;
    }
    if (_PerfCallBack) _PerfCallBack->ReadStarted(_Time.GetTime());
    ULONGLONG size = 0;
    char* at = block + filled;
    DWORD read = 0;
    rc = _Driver->QVInternetReadFileNetwork(&size, &at, ZEPHTTP_RECORD_BLOCK - filled, read);
    if (_PerfCallBack) _PerfCallBack->ReadEnded(_Time.GetTime());
    if (rc < 0) break;
    if (read > ZEPHTTP_RECORD_BLOCK - filled) read = ZEPHTTP_RECORD_BLOCK - filled;
    if (QVNSysTrace* heard = Heard(_Trace))
      heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload Status: Request receive (%d Bytes)", ZEPHTTP_ID(),
                  (int)read);
    if (read == 0) {
      end = true;
      break;
    }
    filled += read;
    // A body the transport holds whole, its transfer over, ends with its
    // last byte: the read after it could only find nothing.
    if (_EndAt && _Total + filled >= _EndAt) {
      end = true;
      break;
    }
    // A stream without length (the messages of a WebSocket) is handed on
    // as it comes: its next bytes may not come before the peer's answer.
    if (_Driver->_BodyLengthState == ZEPHTTP_BODYLEN_STREAM) break;
  }
  block[filled] = '\0';
  if (QVNSysTrace* heard = Heard(_Trace))
    heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload Status: Break (%d Bytes)", ZEPHTTP_ID(), (int)filled);
  _Total += filled;
  if (filled == 0) {
    if (QVNSysTrace* heard = Heard(_Trace))
      heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload (Delete Buffer=<0x%p>)", ZEPHTTP_ID(), (void*)block);
    ZEPHttpRecordBlocks()->Give(block);
    block = nullptr;
  }
  if (rc < 0) {
    end = false;
    if (filled) {
      ZEPHttpDownloadChunkRecord* data = NewRecord(0, filled, block, _Total);
      if (!data) {
        ZEPHttpRecordBlocks()->Give(block);
        return E_OUTOFMEMORY;
      }
      if (QVNSysTrace* heard = Heard(_Trace))
        heard->Info(
            "[%08u]\tZEPThreadHttpDownload::RealDownload Before Error Size=<%u Bytes>, total pushed=<%lld Bytes>",
            ZEPHTTP_ID(), (unsigned)filled, (long long)_Total);
      if (Push(data, false) != 0) return rc;
    }
    ZEPHttpDownloadChunkRecord* error = NewRecord(rc, 0, nullptr, 0);
    if (!error) return E_OUTOFMEMORY;
    if (QVNSysTrace* heard = Heard(_Trace))
      heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload Error=<0x%X>", ZEPHTTP_ID(), (unsigned)rc);
    Push(error, true);
    return rc;
  }
  ZEPHttpDownloadChunkRecord* data = NewRecord(0, filled, block, _Total);
  if (!data) {
    ZEPHttpRecordBlocks()->Give(block);
    return E_OUTOFMEMORY;
  }
  if (QVNSysTrace* heard = Heard(_Trace))
    heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload Push in Queue Size=<%u Bytes>, total pushed=<%lld Bytes>",
                ZEPHTTP_ID(), (unsigned)filled, (long long)_Total);
  // The last piece (a pass that read nothing, or the end) wakes the
  // consumer at once.
  int pushed = Push(data, end && !filled);
  if (pushed != 0) return pushed == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_ABORT;
  if (end && filled) {
    ZEPHttpDownloadChunkRecord* last = NewRecord(0, 0, nullptr, _Total);
    if (!last) return E_OUTOFMEMORY;
    if (QVNSysTrace* heard = Heard(_Trace))
      heard->Info(
          "[%08u]\tZEPThreadHttpDownload::RealDownload Push End in Queue Size=<%d Bytes>, total pushed=<%lld Bytes>",
          ZEPHTTP_ID(), 0, (long long)_Total);
    pushed = Push(last, true);
    if (pushed != 0) return pushed == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_ABORT;
  }
  return 0;
}

int ZEPThreadHttpDownload::RunPass(ZEPHttpDriverBase* driver, bool onCaller) {
  int rc = 0;
  bool complete = false;
  if (_Queue) {
    _Ended = false;
    if (!_Spare) _Spare = NewRecord(0, 0, nullptr, 0);
    // Bounded when the consumer of this queue's records (a callback
    // worker, or the driver) tells the bound what it takes; a pass run on
    // the caller's thread is never bounded by that same caller's reads,
    // which come only after it.
    std::shared_ptr<ZEPHttpRecordBound> bound = GetBound();
    if (bound && bound->HasConsumer() && !(onCaller && !_CallbackBound.load())) _PassBound = std::move(bound);
    // A stream without length (messages that may wait for the peer's
    // answer) is always handed over record by record.
    const int type = driver->GetType();
    _ReadAhead = type == 'D' ? dynamic_cast<ZEPHttpQVDriver*>(driver) : nullptr;
    _ReadAheadW = type == 'W' ? dynamic_cast<ZEPHttpWDriver*>(driver) : nullptr;
    // (A 'W' driver's class is known from the cast just made.)
    _Batching = driver->_BodyLengthState != ZEPHTTP_BODYLEN_STREAM &&
                (type == 'W' ? _ReadAheadW != nullptr : TransportSignalsWaits(driver));
    if (_Batching) zephttp::t_batchingQueue = _Queue;
    while (_GoOn) {
      bool end = false;
      rc = RealDownload(end);
      if (rc < 0 || end) {
        complete = rc >= 0 && end;
        break;
      }
    }
    // A pass that failed before it could queue its error (out of memory
    // for a block or a record) still ends its answer for the consumer.
    if (rc < 0 && _GoOn && !_Ended) EndWithSpare(rc);
    _ReadAhead = nullptr;
    _ReadAheadW = nullptr;
    // Bytes read ahead of a pass that was stopped belong to an answer that
    // nobody reads any more.
    // (A pass that never read ahead, any body of one record, has none.)
    for (int i = 0; i < kReadAhead; ++i) {
      if (!_AheadBlocks[i]) continue;
      ZEPHttpRecordBlocks()->Give(_AheadBlocks[i]);
      _AheadBlocks[i] = nullptr;
      _AheadFill[i] = 0;
    }
    if (_Batching) {
      zephttp::t_batchingQueue = nullptr;
      _Batching = false;
      _Queue->WakeConsumer();
    }
    if (!_GoOn && !complete) {
      if (QVNSysTrace* heard = Heard(_Trace))
        heard->Info("[%08u]\tZEPThreadHttpDownload::RealDownload Stoped", ZEPHTTP_ID());
      ZEPHttpDownloadChunkRecord* stopped = NewRecord(ZEPHTTP_RECORD_STOPPED, 0, nullptr, 0);
      if (!stopped) {
        if (_Trace)
          _Trace->Error("ZEPThreadHttpDownload", __LINE__,
                        "[%08u]\tZEPThreadHttpDownload::RealDownload Stoped NO CB STOP (out of memory)", ZEPHTTP_ID());
        EndWithSpare(ZEPHTTP_RECORD_STOPPED);
      } else if (_Queue->PushFirst(stopped, -1) != 0) {
        ZEPHttpFreeChunkRecord(stopped);
      }
    }
    if (QVNSysTrace* heard = Heard(_Trace))
      heard->Info(
          "[%08u]\tZEPThreadHttpDownload::EXIT THREAD: Queue size = <%d> ; Total Size read = <%lld> ; rc = <%x>",
          ZEPHTTP_ID(), _Queue->GetCurrentLength(), (long long)_Total, (unsigned)rc);
  } else if (_Trace) {
    _Trace->Info("[%08u]\tZEPThreadHttpDownload::EXIT THREAD: Queue = NULL ; Total Size read = <%lld> ; rc = <%x>",
                 ZEPHTTP_ID(), (long long)_Total, (unsigned)rc);
  }
  _PassBound.reset();
  _EndAt = 0;
  if (_PerfCallBack) _PerfCallBack->RequestEnded(_Time.GetTime(), 0, 0);
  ZEPHttpThreadPools* pools = ZEPHttpThreadPools::Get();
  if (!pools) return E_FAIL;
  // Everything the request held goes first; the worker goes back to its
  // pool last, when no other driver can be handed a half-released worker.
  if (_Queue) {
    _Queue->Release();
    _Queue = nullptr;
  }
  SetPerfCallBack(nullptr);
  bool callbackBound = _CallbackBound.load() != 0;
  _Driver = nullptr;
  if (!callbackBound) {
    driver->_Busy = 0;
    driver->SetRelease();
  }
  driver->DownloadWorkerDone(complete);
  driver->Release();
  if (ZEPHttpDownloadThreadPool* pool = pools->Download()) pool->GiveBack(this);
  return rc;
}

int ZEPThreadHttpDownload::DownloadOnCaller(uint64_t wholeLength) {
  ZEPHttpDriverBase* driver = _Driver;
  if (!driver) return E_FAIL;
  _GoOn = 1;
  _EndAt = wholeLength;
  // Nothing of the worker may be touched once the pass is over: it has
  // gone back to its pool and may serve another driver already.
  return RunPass(driver, true);
}

DWORD ZEPThreadHttpDownload::ThreadBody() {
  if (QVNSysTrace* heard = Heard(_Trace)) heard->Info("[%08u]\tZEPThreadHttpDownload::DownloadThread", 0u);
  for (;;) {
    if (!_Event) {
      _Running = 0;
      return 0;
    }
    WaitForSingleEvent(_Event, -1);
    ResetZEPEvent(_Event);
    if (!_Running) return 0;
    // A wake-up without a start (a late Stop meant for a pass that is over,
    // or for one run on the caller's thread) touches nothing of the worker.
    if (!_Pending.exchange(0)) continue;
    ZEPHttpDriverBase* driver = _Driver;
    if (!driver) continue;
    if (RunPass(driver, false) == E_FAIL && !ZEPHttpThreadPools::Get()) return E_FAIL;
    if (!_Running) return 0;
  }
}
