#pragma once
// The download worker ("HttpDownload"): reads an answer body from the
// network in blocks of 32,768 bytes and pushes one record per block onto
// the queue of the request, which the driver or a callback worker pops.
// Workers live in a process-wide pool and are never stopped.
#include <atomic>
#include <cstdint>
#include <memory>

#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "ZEPBwkTime.h"
#include "ZEPThreads.h"

class QVNBwkBlockCache;
class QVNBwkDataQueue;
class QVNSysHTTPPerfInfoCB;
class QVNSysTrace;
class ZEPHttpDriverBase;
class ZEPHttpQVDriver;
class ZEPHttpRecordBound;
class ZEPHttpWDriver;
struct ZEPEvent;

// One piece of an answer body. The pusher allocates the record (malloc),
// the popper frees it; the data block passes to whoever pops the record.
struct ZEPHttpDownloadChunkRecord {
  int32_t result;          // 0 data or end, a failure for an error record, 210 stopped
  uint64_t contentLength;  // the HEAD answer's length (callback worker), else 0
  uint32_t pieceLength;
  char* data;      // 32,769-byte block of which pieceLength is used; null when empty
  uint64_t total;  // body bytes pushed so far, this piece included
  int32_t reserved1;
  int32_t reserved2;
};

#define ZEPHTTP_RECORD_STOPPED 210
#define ZEPHTTP_RECORD_BLOCK 32768

// A record and, when it has one, its data.
KT7_API void ZEPHttpFreeChunkRecord(ZEPHttpDownloadChunkRecord* record);

// The freed record blocks (ZEPHTTP_RECORD_BLOCK + 1 bytes) kept for the
// download workers' next reads, 64 at most per process: a body streaming
// from a worker to the thread that reads it reuses the same few blocks
// instead of each being allocated, faulted in and given back to the
// system. Its blocks are plain malloc blocks: one handed to a caller and
// freed there with free() is freed correctly. Whatever the library frees
// of a record's data goes through Give, which keeps only blocks of this
// size.
KT7_API QVNBwkBlockCache* ZEPHttpRecordBlocks();

class ZEPThreadHttpDownload : public ZEPThreads {
 public:
  ZEPThreadHttpDownload();
  ~ZEPThreadHttpDownload() override;

  // Binds a driver (one reference); the previous one gets its release
  // event set and its reference back. Null unbinds.
  void Bind(ZEPHttpDriverBase* driver);
  // A new output queue for the current request, returned with one more
  // reference for the driver. `renewed`, when not null, is a queue made
  // as new again (QVNBwkDataQueue::Renew) whose one reference the worker
  // takes over: it serves instead of a new one. `bound`, when not null,
  // receives the bound made with the queue (what GetBound answers next).
  QVNBwkDataQueue* GetInputQueue(QVNBwkDataQueue* renewed = nullptr,
                                 std::shared_ptr<ZEPHttpRecordBound>* bound = nullptr);
  // The bound of what this request's records may hold while they wait for
  // a callback worker (made with the queue); null before the first queue.
  std::shared_ptr<ZEPHttpRecordBound> GetBound();
  void SetPerfCallBack(QVNSysHTTPPerfInfoCB* callback);
  // Go on (true: download the body; false: give up) and wake the worker.
  int Start(bool goOn);
  int Stop();
  int Terminate();
  // Runs the bound request's download on the calling thread; this
  // worker's thread stays asleep. Meant for a body the transport already
  // holds whole, where waking a thread costs more than copying the bytes.
  // It ends as a pass of the worker does: the same records, the driver
  // released, the worker back in its pool. The result of the pass.
  // `wholeLength`, when not 0: the transport holds exactly that many bytes
  // of the body and its transfer is over, so the pass ends with the last
  // of them instead of a read that finds nothing more.
  int DownloadOnCaller(uint64_t wholeLength = 0);

  std::atomic<uint8_t> _CallbackBound;
  std::atomic<uint8_t> _Running;
  std::atomic<uint8_t> _GoOn;
  // Set by Start and taken by the worker: a wake-up without it (a late
  // Stop of a previous driver) starts nothing.
  std::atomic<uint8_t> _Pending{0};

 protected:
  DWORD ThreadBody() override;

 private:
  int RealDownload(bool& end);
  // One download pass for `driver` and the end of the request: records
  // until the end, a failure or a stop, then everything released and the
  // worker given back to its pool. `onCaller`: the pass runs on the
  // caller's thread (DownloadOnCaller).
  int RunPass(ZEPHttpDriverBase* driver, bool onCaller);
  // Pushes a record; `last` (the end, a failure) wakes the consumer at
  // once, other data records may be handed over in a batch.
  int Push(ZEPHttpDownloadChunkRecord* record, bool last);

  QVNSysTrace* _Trace;
  ZEPEvent* _Event;
  QVNBwkDataQueue* _Queue;
  ZEPBwkTime _Time;
  QVNSysHTTPPerfInfoCB* _PerfCallBack;
  ZEPHttpDriverBase* _Driver;
  uint64_t _Total;
  // This pass hands its data records over in batches (see RunPass).
  bool _Batching = false;
  // Blocks beyond the current one that a read of this pass may fill, and
  // the bytes each holds (in order: only a prefix of them holds any). Four
  // blocks per read take what a fast connection holds at once; more would
  // only keep more memory in flight between the worker and its consumer,
  // which the allocator then gives back to the system and faults in again.
  // A WinInet driver's read takes what libcurl brings in one round (often
  // more than four blocks behind a busy connection), and once its blocks
  // are full libcurl keeps the piece it read last for the next read, which
  // copies that piece twice: the more blocks a read has, the smaller that
  // share, so its reads get as many as the layer takes.
  static const int kReadAheadD = 3;
  static const int kReadAheadW = 15;
  static const int kReadAhead = kReadAheadW > kReadAheadD ? kReadAheadW : kReadAheadD;
  char* _AheadBlocks[kReadAhead] = {};
  DWORD _AheadFill[kReadAhead] = {};
  // The driver whose body this pass reads ahead (both null: block by
  // block): a socket driver, or a WinInet driver.
  ZEPHttpQVDriver* _ReadAhead = nullptr;
  ZEPHttpWDriver* _ReadAheadW = nullptr;
  // One read of the pass's driver into the block and those ahead of it;
  // false when that driver does not read this answer so.
  bool ReadAhead(char* at, DWORD room, int count, DWORD& read, int* result);
  // The current request's bound, under a lock of its own: Stop reaches it
  // from the driver's thread.
  struct BoundSlot;
  BoundSlot* _BoundSlot;
  // The bound of the pass under way when a callback worker takes its
  // records (the worker's own thread only).
  std::shared_ptr<ZEPHttpRecordBound> _PassBound;
  // The record that ends a pass when memory runs out: allocated before
  // the pass reads, so that its consumer always learns how the answer
  // ended instead of waiting for a record that never comes.
  ZEPHttpDownloadChunkRecord* _Spare = nullptr;
  // The pass has queued the record that ends its answer.
  bool _Ended = false;
  // The body's whole length when the pass knows its end without reading
  // for it (DownloadOnCaller); 0 otherwise.
  uint64_t _EndAt = 0;
  // Queues the spare record with `result` as the pass's last; when even
  // that cannot be queued, closes the queue, which wakes the consumer.
  void EndWithSpare(int result);
};
