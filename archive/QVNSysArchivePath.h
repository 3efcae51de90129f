#pragma once
// Packed file trees: a list of paths packed into one file of custom-pack
// records behind the magic "CU0" (0x00305543), and unpacked again below a
// destination folder.
//
//   QVNSysArchivePathList* list = nullptr;
//   QVNSysArchivePathListCreateA(list);
//   QVNSysArchivePathListAddA(list, "/data/tree/a.txt");
//   QVNSysArchivePathListAddA(list, "/data/tree/sub");
//   QVNSysArchivePathPackFileTreeCustomA("/tmp/tree.pack", list);
//   QVNSysArchivePathListDeleteA(list);
//   QVNSysArchiveUnpackA("/restore", "/tmp/tree.pack");
//
// The records' paths are relative to the folder that all listed paths share
// and use '/'; listed paths may use '\' or '/'. Every result is 0 or -1.
//
// Unpacking reads files that users hand over: every length is checked
// against what the file holds before anything is read or allocated, and
// nothing is written outside the destination: a record whose path has a
// ".." or "." part or a drive letter is refused, and links (symbolic or
// hard) already in the destination are never written through. Refused
// records make the result -1; the other records are still unpacked.
#include "KT7Export.h"

struct QVNSysArchivePathList;

// One listed path, as handed out by QVNSysArchivePathListAttachToArrayA:
// only path and size are set.
struct QVNSysArchivePathRecord {
  unsigned int index;
  int group;
  char* path;         // the list's text
  unsigned int size;  // the file's size (0xFFFFFFFF for 4 GiB and more)
  unsigned char mark1;
  unsigned char mark2;
  unsigned short position;
  const char* start;
  const char* end;
};

KT7_CAPI int QVNSysArchivePathListCreateA(QVNSysArchivePathList*& list);
KT7_CAPI int QVNSysArchivePathListAddA(QVNSysArchivePathList* list, const char* path);
// The records in list order (the same array on later calls): -1 for an
// empty list.
KT7_CAPI int QVNSysArchivePathListAttachToArrayA(QVNSysArchivePathRecord*& records, unsigned int& count,
                                                 QVNSysArchivePathList* list);
KT7_CAPI int QVNSysArchivePathListDeleteA(QVNSysArchivePathList*& list);

// Packs the listed files and folders into `output` (replacing what it
// held). Paths that are neither, or cannot be read, are passed over; a file
// of 4 GiB or more does not fit a record and makes the result -1. Shows
// progress through the QVNSysProgressHandler module when it is there.
KT7_CAPI int QVNSysArchivePathPackFileTreeCustomA(const char* output, QVNSysArchivePathList* list);
// Not supported: -1.
KT7_CAPI int QVNSysArchivePathPackArchivedSectionA();
KT7_CAPI int QVNSysArchivePathPackExpandableSectionCustomA(void* ignored, QVNSysArchivePathRecord* records,
                                                           unsigned int count);
// Unpacks below the existing folder `destination` (it is not created).
KT7_CAPI int QVNSysArchiveUnpackA(const char* destination, const char* packedTree);
