#pragma once
// Symbol visibility of ZEPSysMultiThreading: everything is hidden unless marked.
#define ZEPMT_API __attribute__((visibility("default")))
